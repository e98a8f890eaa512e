/*
 * Exercises the session log through real files in fresh temporary directories. It covers Open on
 * hand-made damaged files, New and Append with masking, two forked processes appending at once,
 * AnswerLostCalls on message lists, and List and Last on directories ordered by modification time.
 * WriteRaw and SetMtime give exact file contents and ages. Every write test reads its file back,
 * either as bytes through ReadAll or as a conversation through Open.
 */
#include "session/session.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fs.h"

namespace vrn::session {
namespace {

namespace stdfs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vrn-session-XXXXXX";
    // The path is kept as mkdtemp returns it; the destructor removes the whole tree, ignoring
    // errors.
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteRaw(const std::string& path, const std::string& data) {
  // Truncating replaces any earlier content, so a case's bytes are exactly the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Sets the modification time to `seconds` after the epoch.
void SetMtime(const std::string& path, long seconds) {
  // The first entry sets the access time and the second the modification time; both get the same
  // value.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

wire::ChatMessage Msg(std::string role, std::string content) {
  wire::ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// An assistant message with empty content and one bash call per id, the shape a turn has while
// tools run.
wire::ChatMessage WithCalls(std::vector<std::string> ids) {
  wire::ChatMessage m = Msg("assistant", "");
  for (auto& id : ids) m.tool_calls.push_back({id, "function", {"bash", R"({"command":"sleep 60"})"}});
  return m;
}

wire::ChatMessage ToolResult(std::string id, std::string content) {
  wire::ChatMessage m = Msg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  m.name = "bash";
  return m;
}

// The same JSON-plus-line-feed form Append writes, minus masking.
std::string Line(const wire::ChatMessage& m) { return wire::ToJSON(m) + "\n"; }

// A valid Meta line whose id matches the file name the cases use.
const std::string kMetaLine =
    R"({"id":"0badf00d","cwd":"/w","model":"demo","created_at":"2026-03-05T14:07:09.5+03:00"})" "\n";

// Reduces messages to "role:content" so whole conversations compare in one EXPECT.
std::vector<std::string> Contents(const std::vector<wire::ChatMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.role + ":" + m.content);
  return out;
}

// The reading rules: what Open gives back for files as a crash, a disk
// error or an older program may have left them.
TEST(SessionRead, DamagedFilesStillResume) {
  const std::string u1 = Line(Msg("user", "first"));
  const std::string a1 = Line(Msg("assistant", "answer"));
  // 9 MiB of content is over kMaxLine (8 MiB). Its line is counted in skipped and never held, and
  // a1 after it still reads. In the other cases, a cut last line fails to decode and counts 1,
  // while a complete last line without its line feed decodes and counts 0. The first non-empty
  // line is always taken as Meta, so a garbage one leaves the id empty and is not counted as
  // skipped. In the last case, the second Meta line and the system, empty-role and numeric-content
  // lines make 4.
  const std::string huge = Line(Msg("user", std::string(9 * 1024 * 1024, 'x')));
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> want;
    int skipped;
    std::string meta_id;
  } cases[] = {
      {"cut last line", kMetaLine + u1 + a1 + R"({"role":"user","con)", {"user:first", "assistant:answer"}, 1,
       "0badf00d"},
      {"last line without its line feed", kMetaLine + u1 + a1.substr(0, a1.size() - 1),
       {"user:first", "assistant:answer"}, 0, "0badf00d"},
      {"damaged middle line", kMetaLine + u1 + "{\"role\":\"user\",\"content\":\"\xff\n" + "not json\n" + a1,
       {"user:first", "assistant:answer"}, 2, "0badf00d"},
      {"9 MB line is skipped, reading goes on", kMetaLine + u1 + huge + a1, {"user:first", "assistant:answer"}, 1,
       "0badf00d"},
      {"only meta", kMetaLine, {}, 0, "0badf00d"},
      {"blank lines", kMetaLine + "\n\n" + u1 + "  \n" + a1 + "\n", {"user:first", "assistant:answer"}, 0, "0badf00d"},
      {"damaged meta line", "{garbage\n" + u1 + a1, {"user:first", "assistant:answer"}, 0, ""},
      {"meta line in the middle, wrong roles", kMetaLine + u1 + kMetaLine + Line(Msg("system", "s")) +
           Line(Msg("", "x")) + R"({"role":"user","content":42})" "\n" + a1,
       {"user:first", "assistant:answer"}, 4, "0badf00d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Path() + "/0badf00d.jsonl";
    // Each case gets a fresh directory, so no file is left from an earlier case.
    WriteRaw(path, c.data);
    auto opened = Open(path);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(Contents(opened->messages), c.want);
    EXPECT_EQ(opened->skipped, c.skipped);
    EXPECT_EQ(opened->session.GetMeta().id, c.meta_id);
    EXPECT_TRUE(opened->session.IsOpen());

    // Whatever the file ended with, the next message is a line of its own
    // and reads back.
    opened->session.Append(Msg("user", "after"));
    // Closing before reopening leaves the "after" line as the file's last bytes. In the cut cases,
    // Append first wrote a line feed there, which keeps "after" out of the broken line.
    opened->session.Close();
    auto again = Open(path);
    ASSERT_TRUE(again);
    auto want = c.want;
    want.push_back("user:after");
    EXPECT_EQ(Contents(again->messages), want);
  }
}

TEST(SessionRead, MissingFileFails) {
  TempDir dir;
  auto opened = Open(dir.Path() + "/none.jsonl");
  ASSERT_FALSE(opened);
  // The error is the open(2) errno of the missing file, wrapped as a SystemError.
  EXPECT_EQ(As<SystemError>(opened.error())->code, ENOENT);
}

TEST(SessionWrite, NewWritesMetaPrivately) {
  TempDir home;
  // Two levels are missing here, so New has to create both.
  const std::string dir = home.Path() + "/cfg/sessions";
  auto s = New(dir, "/work", "demo");
  ASSERT_TRUE(s) << s.error().Message();
  const Meta& meta = s->GetMeta();
  EXPECT_TRUE(std::regex_match(meta.id, std::regex("[0-9a-f]{8}"))) << meta.id;
  EXPECT_TRUE(std::regex_match(meta.created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")))
      << meta.created_at;
  EXPECT_EQ(s->Path(), dir + "/" + meta.id + ".jsonl");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only the permission bits are compared, so file type bits in st_mode do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(s->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Keys come out in the order id, cwd, model, created_at, and the line ends in exactly one line
  // feed.
  EXPECT_EQ(ReadAll(s->Path()), R"({"id":")" + meta.id + R"(","cwd":"/work","model":"demo","created_at":")" +
                                    meta.created_at + "\"}\n");
}

TEST(SessionWrite, RoundTripAndClose) {
  TempDir dir;
  auto s = New(dir.Path(), "/w", "m");
  ASSERT_TRUE(s);
  const wire::ChatMessage calls = WithCalls({"c1", "c2"});
  s->Append(Msg("user", "run it"));
  s->Append(calls);
  s->Append(ToolResult("c1", "done"));
  s->Append(ToolResult("c2", "done too"));
  s->Close();
  s->Close();                       // twice is harmless
  // After Close the descriptor is gone, so Append returns without writing, and only four messages
  // read back.
  s->Append(Msg("user", "ignored"));  // closed: nothing is written

  const std::string text = ReadAll(s->Path());
  // Empty content is still written as "content":"" ahead of tool_calls.
  EXPECT_NE(text.find(R"({"role":"assistant","content":"","tool_calls":[)"), std::string::npos) << text;
  auto opened = Open(s->Path());
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->messages.size(), 4u);
  // The assistant message with its calls reads back equal field for field.
  EXPECT_EQ(opened->messages[1], calls);
  // Both calls have results, so AnswerLostCalls has nothing to add or drop.
  EXPECT_EQ(opened->repaired, 0);
  EXPECT_EQ(opened->session.GetMeta(), s->GetMeta());
}

TEST(SessionWrite, SecretsAreMaskedWithTheCurrentTokens) {
  TempDir dir;
  auto s = New(dir.Path(), "/w", "m");
  ASSERT_TRUE(s);
  std::string token = "access-token-one";
  // The lambda captures token by reference, so each Append sees whatever token holds at that
  // moment.
  s->SetSecrets([&token] { return std::vector<std::string>{"sk-0123456789abcdefghijklmnopqrstuv", token}; });
  wire::ChatMessage call = WithCalls({"c1"});
  call.tool_calls[0].function.arguments = R"({"command":"curl -H 'Authorization: Bearer access-token-one' x"})";
  s->Append(Msg("user", "my key is sk-0123456789abcdefghijklmnopqrstuv"));
  s->Append(call);
  // From here on, only the second token is a secret; the first is written as is.
  token = "access-token-two";  // refreshed during the session
  s->Append(ToolResult("c1", "echo access-token-two access-token-one"));
  s->Close();
  const std::string text = ReadAll(s->Path());
  EXPECT_EQ(text.find("sk-0123"), std::string::npos) << text;
  EXPECT_EQ(text.find("access-token-two"), std::string::npos) << text;
  EXPECT_NE(text.find("my key is [secret]"), std::string::npos) << text;
  EXPECT_NE(text.find("Bearer [secret]' x"), std::string::npos) << text;
  // The first token was no longer current when the result was written.
  EXPECT_NE(text.find("echo [secret] access-token-one"), std::string::npos) << text;
  auto opened = Open(s->Path());
  ASSERT_TRUE(opened);
  // Masking changes only text inside fields, so all three lines still decode.
  EXPECT_EQ(opened->messages.size(), 3u);
}

// Two processes appending to one log: every line whole, nothing lost.
TEST(SessionWrite, TwoProcessesNeverInterleaveWithinALine) {
  TempDir dir;
  auto s = New(dir.Path(), "/w", "m");
  ASSERT_TRUE(s);
  // The parent closes its own descriptor; each child opens the file again and appends through its
  // own descriptor.
  s->Close();
  constexpr int kLines = 40;
  constexpr std::size_t kSize = 256 * 1024;  // far beyond a pipe's or a page's size
  std::vector<pid_t> kids;
  for (char fill : {'a', 'b'}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto opened = Open(s->Path());
      // _exit ends the child without unwinding, so its copy of TempDir never removes the directory
      // the parent still reads, and gtest does not report from the child.
      if (!opened) ::_exit(2);
      for (int i = 0; i < kLines; ++i) opened->session.Append(Msg("user", std::string(kSize, fill)));
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto opened = Open(s->Path());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->skipped, 0);
  // 80 lines of 256 KiB each must read back whole. A line mixed with the other process's bytes
  // would either fail to decode or show a second letter below.
  ASSERT_EQ(opened->messages.size(), 2u * kLines);
  int a = 0;
  for (const auto& m : opened->messages) {
    ASSERT_EQ(m.content.size(), kSize);
    ASSERT_EQ(m.content.find_first_not_of(m.content[0]), std::string::npos);
    a += m.content[0] == 'a';
  }
  EXPECT_EQ(a, kLines);
}

// A log cut by a crash in the middle of a tool call resumes as a
// conversation a backend accepts.
TEST(SessionRead, LostToolResultsAreAnswered) {
  auto roles = [](const std::vector<wire::ChatMessage>& ms) {
    std::string out;
    // Each message becomes its role's first letter, plus the tool_call_id in parentheses when
    // there is one: "uat(c1)" means user, assistant, tool answering c1.
    for (const auto& m : ms) out += m.role.substr(0, 1) + (m.tool_call_id.empty() ? "" : "(" + m.tool_call_id + ")");
    return out;
  };
  struct Case {
    const char* name;
    std::vector<wire::ChatMessage> in;
    std::string want;
    // Counts come from the traces. In "result of a lost call, and a duplicate", t(c0) comes before
    // any assistant and is dropped (1), the second c1 result is a duplicate (2), and c9 was never
    // asked (3).
    int changes;
  } cases[] = {
      {"trailing calls, one answered", {Msg("user", "go"), WithCalls({"c1", "c2"}), ToolResult("c1", "ok")},
       "uat(c1)t(c2)", 1},
      {"trailing calls, none answered", {Msg("user", "go"), WithCalls({"c1"})}, "uat(c1)", 1},
      {"calls in the middle, then a new prompt", {Msg("user", "go"), WithCalls({"c1"}), Msg("user", "next")},
       "uat(c1)u", 1},
      {"result of a lost call, and a duplicate",
       {Msg("user", "go"), ToolResult("c0", "?"), WithCalls({"c1"}), ToolResult("c1", "ok"), ToolResult("c1", "again"),
        ToolResult("c9", "?")},
       "uat(c1)", 3},
      {"ends in a user message", {Msg("user", "go"), Msg("assistant", "hi"), Msg("user", "next")}, "uau", 0},
      {"complete", {Msg("user", "go"), WithCalls({"c1"}), ToolResult("c1", "ok"), Msg("assistant", "done")}, "uat(c1)a",
       0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnswerLostCalls(c.in), c.changes);
    EXPECT_EQ(roles(c.in), c.want);
  }
  std::vector<wire::ChatMessage> ms = {Msg("user", "go"), WithCalls({"c1"})};
  AnswerLostCalls(ms);
  ASSERT_EQ(ms.size(), 3u);
  // The added result carries kLostResult and takes its name from the call's function, bash here.
  EXPECT_EQ(ms[2].content, kLostResult);
  EXPECT_EQ(ms[2].name, "bash");
}

TEST(SessionList, NewestWithMessagesExcludingTheCurrent) {
  TempDir dir;
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    // Ids are the index in eight hexadecimal digits, and a later index gets a later modification
    // time.
    const std::string id = fmt::format("{:08x}", i);
    const std::string path = dir.Path() + "/" + id + ".jsonl";
    std::string data = R"({"id":")" + id + R"(","cwd":"/w","model":"m","created_at":"x"})" "\n";
    // Every third file holds only its meta line.
    if (i % 3 != 0) data += Line(Msg("assistant", "a")) + Line(Msg("user", "")) + Line(Msg("user", "prompt " + id));
    WriteRaw(path, data);
    SetMtime(path, 1'000'000 + i);
    ids.push_back(id);
  }
  // Both decoys are newer than every log. One is a directory with the right extension and the
  // other a file with the wrong one, and neither may show up.
  stdfs::create_directory(dir.Path() + "/zz.jsonl");  // a directory is no log
  SetMtime(dir.Path() + "/zz.jsonl", 2'000'000);
  WriteRaw(dir.Path() + "/notes.txt", kMetaLine + Line(Msg("user", "x")));
  SetMtime(dir.Path() + "/notes.txt", 2'000'000);

  // The excluded id is skipped before anything is counted, so it does not use up the limit of 10.
  // Meta-only files (indexes divisible by 3) are left out the same way.
  auto list = List(dir.Path(), 10, ids[28]);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> got;
  for (const Info& info : *list) got.push_back(info.meta.id);
  // Newest first: 29, (28 excluded), (27 meta only), 26, 25, (24), 23, ...
  EXPECT_EQ(got, (std::vector<std::string>{ids[29], ids[26], ids[25], ids[23], ids[22], ids[20], ids[19], ids[17],
                                           ids[16], ids[14]}));
  ASSERT_FALSE(list->empty());
  EXPECT_EQ(list->front().messages, 3);
  // The preview skips the earlier user message with empty content.
  EXPECT_EQ(list->front().preview, "prompt " + ids[29]);
  EXPECT_EQ(list->front().path, dir.Path() + "/" + ids[29] + ".jsonl");

  auto all = List(dir.Path(), 0, "");
  ASSERT_TRUE(all);
  // 30 files, less the 10 that hold only their Meta line.
  EXPECT_EQ(all->size(), 20u);

  // The newest file holds only its meta line: not listed, but Last opens it.
  SetMtime(dir.Path() + "/" + ids[0] + ".jsonl", 1'500'000);
  // Last takes the newest file whatever it holds, so a log with no messages is still opened.
  auto last = Last(dir.Path());
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(last->session.GetMeta().id, ids[0]);
  EXPECT_TRUE(last->messages.empty());
}

TEST(SessionList, EmptyOrMissingDirectory) {
  TempDir dir;
  stdfs::create_directory(dir.Path() + "/only.jsonl");
  // A directory named like a log is no log, so Last finds none and fails with ENOENT, while List
  // just comes back empty.
  auto last = Last(dir.Path());
  ASSERT_FALSE(last);
  EXPECT_EQ(As<SystemError>(last.error())->code, ENOENT);
  auto list = List(dir.Path(), 10, "");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // A missing directory makes opendir fail, so both calls return an error.
  EXPECT_FALSE(List(dir.Path() + "/missing", 10, ""));
  EXPECT_FALSE(Last(dir.Path() + "/missing"));
}

}  // namespace
}  // namespace vrn::session
