// Session logs end to end: the real vrn against a real vrn-backend whose
// model is an upstream server of the test. The upstream records what the
// model was sent and, like real model servers, refuses a conversation that
// holds a tool call without its result.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "backend_fixture.h"
#include "scripted_upstream.h"

namespace vrn::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// role:content of each message.
std::vector<std::string> Summary(const json& messages) {
  std::vector<std::string> out;
  for (const json& m : messages) {
    std::string s = m.value("role", "") + ":" + (m["content"].is_string() ? m["content"].get<std::string>() : "");
    if (m.contains("tool_calls")) s += " +calls";
    out.push_back(s);
  }
  return out;
}

class SessionLog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.Up()); }
  std::vector<fs::path> Logs(const User& user) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Dir(user), ec)) out.push_back(e.path());
    return out;
  }
  std::string Dir(const User& user) { return user.Home() + "/.config/vrn/sessions"; }

  ScriptedUpstream upstream_;
  Backend backend_{upstream_.Model()};
};

TEST_F(SessionLog, SingleShotWritesAPrivateLogAndContinueResumesIt) {
  User user(backend_);
  const std::string work = fs::canonical(user.Workdir()).string();
  const std::string prompt = "remember my key " + backend_.Key() + " please";
  auto r = user.Vrn({"--lang", "en", prompt});
  ASSERT_EQ(r.status, 0) << r.err;

  auto logs = Logs(user);
  ASSERT_EQ(logs.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(Dir(user).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(logs[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(logs[0]);
  EXPECT_FALSE(Has(text, backend_.Key())) << text;
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  json meta = json::parse(lines[0]);
  EXPECT_EQ(logs[0].filename().string(), meta["id"].get<std::string>() + ".jsonl");
  EXPECT_EQ(meta["cwd"], work);
  EXPECT_EQ(meta["model"], "deepseek-chat");
  EXPECT_EQ(lines[1], R"({"role":"user","content":"remember my key [secret] please"})");
  EXPECT_EQ(lines[2], R"({"role":"assistant","content":"ok"})");
  EXPECT_FALSE(Has(text, "\"system\""));

  // -c continues that log: the model gets the earlier messages, and the
  // new ones join the same file.
  auto c = user.Vrn({"--lang", "en", "-c", "next"});
  ASSERT_EQ(c.status, 0) << c.err;
  json sent = upstream_.LastMessages();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["role"], "system");
  sent.erase(sent.begin());
  EXPECT_EQ(Summary(sent), (std::vector<std::string>{"user:remember my key [secret] please", "assistant:ok",
                                                      "user:next"}));
  ASSERT_EQ(Logs(user).size(), 1u);
  EXPECT_EQ(Lines(ReadFile(logs[0])).size(), 5u);

  // Without -c a new log starts.
  ASSERT_EQ(user.Vrn({"--lang", "en", "other"}).status, 0);
  EXPECT_EQ(Logs(user).size(), 2u);
  EXPECT_EQ(Summary(upstream_.LastMessages()).size(), 2u);
}

// vrn killed (kill -9) while a tool call runs, and the log then cut in the
// middle of a line: -c still resumes, tells of the damaged line, and the
// conversation it sends is one the model server accepts.
TEST_F(SessionLog, KilledDuringAToolCallStillResumes) {
  User user(backend_);
  // The call kills vrn itself, so it dies with the call in flight.
  auto killed = user.Vrn({"--lang", "en", "--yes", "run kill -9 $PPID"});
  ASSERT_EQ(killed.status, 128 + 9) << killed.err;
  auto logs = Logs(user);
  ASSERT_EQ(logs.size(), 1u);
  const auto lines = Lines(ReadFile(logs[0]));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(Has(lines[2], R"("tool_calls":[{"id":"call_0")")) << lines[2];
  // What a crash in the middle of a write leaves.
  std::ofstream(logs[0], std::ios::app) << R"({"role":"tool","content":"half a li)";

  auto c = user.Vrn({"--lang", "en", "--yes", "-c", "next"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(Has(c.err, "Damaged lines of the session log were skipped: 1")) << c.err;
  json sent = upstream_.LastMessages();
  ASSERT_EQ(sent.size(), 5u) << sent.dump();
  EXPECT_EQ(sent[3]["role"], "tool");
  EXPECT_EQ(sent[3]["tool_call_id"], "call_0");
  EXPECT_EQ(sent[3]["content"], "error: the result of this call was lost (the session ended before it finished)");
  EXPECT_EQ(sent[4]["content"], "next");

  // The new messages are lines of their own after the cut one, and the log
  // resumes again.
  auto again = user.Vrn({"--lang", "en", "--yes", "-c", "once more"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Summary(upstream_.LastMessages()).size(), 7u) << upstream_.LastMessages().dump();
}

}  // namespace
}  // namespace vrn::e2e
