// The single-shot agent end to end: the real vrn against a real vrn-backend
// (demo model, fault mode) on loopback, each user with its own home.
#include <filesystem>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "backend_fixture.h"

namespace vrn::e2e {
namespace {

using nlohmann::json;

// True when `part` occurs in `s`. An empty `part` always matches, which lets ExitStatusClasses
// give cases with no message to check.
bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Google Test builds a new fixture for each test, so each test gets its own backend, database and
// counters.
class Agent : public ::testing::Test {
 protected:
  // Backend's constructor only records a failure, so this stops the test before any user runs
  // against a backend that is not up.
  void SetUp() override { ASSERT_TRUE(backend_.Up()); }
  // Reads one counter, such as chat_requests or lookups, from the backend's GET /_faults state.
  std::int64_t Counter(const char* name) { return backend_.State()["counters"][name].get<std::int64_t>(); }

  Backend backend_;
};

TEST_F(Agent, AnswerStreamsToStandardOutput) {
  User user(backend_);
  // The words after the flags are joined into the prompt, which the demo model echoes back.
  auto r = user.Vrn({"--lang", "en", "hello", "there"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "## Demo answer")) << r.out;
  EXPECT_TRUE(Has(r.out, "hello there"));
  EXPECT_FALSE(Has(r.err, "Demo answer"));  // the answer goes to standard output only

  // The prompt can also come on standard input.
  auto piped = user.Vrn({}, "  hello from a pipe \n");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(Has(piped.out, "hello from a pipe"));
}

TEST_F(Agent, ToolRoundTripWritesThenReadsAFile) {
  User user(backend_);
  // In accept-edits mode the write tool runs without a question, and its trace line goes to
  // standard error, not into the answer.
  auto w = user.Vrn({"--mode", "accept-edits", "write", "a", "file", "notes.txt", "with", "text", "hello", "world"});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_TRUE(Has(w.err, "⚙ write notes.txt")) << w.err;
  std::ifstream in(user.Workdir() + "/notes.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "hello world");

  // Reading runs in a new process in the default mode, so the tool sees the file written by the
  // run above.
  auto r = user.Vrn({"read", "the", "file", "notes.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "hello world")) << r.out;
}

TEST_F(Agent, DemoModelSearchesTheTreeWithGrepAndGlob) {
  User user(backend_);
  auto put = [&](const std::string& rel, const std::string& text) {
    std::filesystem::path p = user.Workdir() + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  put("src/main.cpp", "int main() {\n  // TODO: first\n}\n");
  put("docs/notes.md", "nothing to do\n");
  // A match is planted under node_modules to show that the search leaves that tree out.
  put("node_modules/dep/index.js", "// TODO: not ours\n");

  auto r = user.Vrn({"--lang", "en", "search", "for", "TODO"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "grep /TODO/")) << r.err;
  // The demo model quotes the tool result back.
  EXPECT_TRUE(Has(r.out, "src/main.cpp:2:  // TODO: first")) << r.out;
  EXPECT_FALSE(Has(r.out, "not ours")) << r.out;

  // A Russian prompt with a glob pattern makes the demo model call glob instead of grep.
  auto ru = user.Vrn({"найди", "файлы", "**/*.md"});
  ASSERT_EQ(ru.status, 0) << ru.err;
  EXPECT_TRUE(Has(ru.err, "glob **/*.md")) << ru.err;
  EXPECT_TRUE(Has(ru.out, "docs/notes.md")) << ru.out;

  // A search with no hits still exits 0, and the answer quotes the tool's (no matches) result.
  auto none = user.Vrn({"--lang", "en", "search", "for", "no_such_text_anywhere"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(Has(none.out, "(no matches)")) << none.out;
}

TEST_F(Agent, NoToolsOffersNoTools) {
  User user(backend_);
  // The prompt asks for a write, but with --no-tools no tool call happens: no file is created and
  // no tool marker appears on standard error.
  auto r = user.Vrn({"--no-tools", "write", "a", "file", "x.txt", "with", "text", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(user.Workdir() + "/x.txt"));
  EXPECT_FALSE(Has(r.err, "⚙"));
}

TEST_F(Agent, ExitStatusClasses) {
  User user(backend_);
  struct Case {
    const char* name;
    json rule;
    int status;
    const char* err_part;
  } cases[] = {
      {"exhausted quota", {{"on", "chat"}, {"respond", {{"status", 403}, {"code", "API_KEY_QUOTA_EXHAUSTED"}}}}, 4, ""},
      {"risk refusal", {{"on", "chat"}, {"respond", {{"status", 403}, {"code", "RISK_CHECK_DENIED"}}}}, 5, ""},
      {"empty answer", {{"on", "chat"}, {"reply", {{"content", ""}}}}, 1, ""},
      {"revoked key", {{"on", "chat"}, {"respond", {{"status", 401}, {"code", "UNAUTHORIZED"}, {"request_id", "req-42"}}}}, 2,
       "Session invalid or key revoked. Run vrn login.\nrequest id: req-42"},
  };
  for (const auto& c : cases) {
    // One fault rule is posted before each run. Each case then checks the exit status, the
    // standard error text and an empty standard output: quota gives 4, risk refusal 5, an empty
    // answer 1, and a revoked key 2 with its request id.
    ASSERT_EQ(backend_.Faults(c.rule), 200) << c.name;
    auto r = user.Vrn({"--lang", "en", "hi"});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_TRUE(Has(r.err, c.err_part)) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST_F(Agent, CredentialsAndPromptErrors) {
  // Without login the home has no stored credentials, so the run fails with exit 2 and the exact
  // sign-in message.
  User nobody(backend_, /*login=*/false);
  auto r = nobody.Vrn({"--lang", "en"}, "hello");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Not signed in. Run vrn login\n");

  User user(backend_);
  // A whitespace-only prompt is rejected locally with exit 1, and the zero chat_requests counter
  // shows nothing was sent.
  auto empty = user.Vrn({"--lang", "en"}, "   \n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Bad request: empty prompt\n");
  EXPECT_EQ(Counter("chat_requests"), 0);
}

TEST_F(Agent, BrokenStoredDPoPKeyAsksToSignInAgain) {
  User user(backend_, /*login=*/false);
  std::filesystem::create_directories(user.Home() + "/.config/vrn");
  // A token file is written directly into the config home with a dpop_key that is not valid key
  // text.
  std::ofstream(user.Home() + "/.config/vrn/token")
      << R"({"mode":"session","access_token":"at","refresh_token":"rt","dpop_key":"{not a key"})";
  auto r = user.Vrn({"--lang", "en", "hello"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Local credentials are corrupted or outdated. Run vrn login.\n");
  // Exit 2 with no chat request shows the agent stops before sending anything.
  EXPECT_EQ(Counter("chat_requests"), 0);
}

TEST_F(Agent, RateLimitIsRetriedAfterRetryAfterWithTheSameKey) {
  User user(backend_);
  // The 429 carries retry_after_seconds 1, which the agent waits out once before resending.
  ASSERT_EQ(backend_.Faults({{"on", "chat"},
                             {"respond", {{"status", 429}, {"code", "RATE_LIMITED"}, {"details", {{"retry_after_seconds", 1}}}}}}),
            200);
  auto r = user.Vrn({"--lang", "en", "hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Too many requests. Retrying in 1 s…")) << r.err;
  EXPECT_TRUE(Has(r.out, "## Demo answer"));
  // Two chat requests but one model call: the rate-limited request never reached the model.
  EXPECT_EQ(Counter("chat_requests"), 2);
  EXPECT_EQ(Counter("model_calls"), 1);
}

TEST_F(Agent, BrokenStreamIsRecoveredFromTheStoredExecution) {
  User user(backend_);
  // The connection drops before any answer, but the execution runs on and
  // is stored: the agent looks it up instead of sending the request again.
  ASSERT_EQ(backend_.Faults({{"on", "chat"}, {"drop", true}}), 200);
  auto r = user.Vrn({"--lang", "en", "hello", "recovery"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "hello recovery")) << r.out;
  // One model call and one chat request show the answer came from the stored execution, found by
  // at least one lookup.
  EXPECT_EQ(Counter("model_calls"), 1);
  EXPECT_EQ(Counter("chat_requests"), 1);
  EXPECT_GE(Counter("lookups"), 1);
}

TEST_F(Agent, BrokenStreamWhoseLookupNeverSettlesExitsThree) {
  User user(backend_);
  // Two rules apply here: the chat stream is dropped, and lookups are patched to report the
  // execution as pending.
  ASSERT_EQ(backend_.Faults({{"rules",
                              {{{"on", "chat"}, {"drop", true}},
                               {{"on", "lookup"}, {"times", 0}, {"patch", {{"status", "pending"}}}}}}}),
            200);
  auto r = user.Vrn({"--lang", "en", "hello"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(Has(r.err, "The request is still running on the server.")) << r.err;
  EXPECT_EQ(Counter("chat_requests"), 1);  // never sent twice
  // With the execution still pending, the agent stops after five lookups and exits 3 instead of
  // resending the chat request.
  EXPECT_EQ(Counter("lookups"), 5);
}

TEST_F(Agent, InterruptEndsTheTurnWith130) {
  User user(backend_);
  // A slow answer (a second an event): 2.5 s in, late enough that even a
  // program built with sanitizers has its signal handling in place, the
  // user presses Ctrl-C.
  ASSERT_EQ(backend_.Faults({{"on", "chat"}, {"event_delay_ms", 1000}}), 200);
  // The signal comes 2.5 s in, while the answer is still streaming at one event a second. The 20 s
  // limit ends the run if the signal has no effect.
  RunOptions opts;
  opts.signal_after_ms = 2500;
  opts.timeout_sec = 20;
  auto r = user.Vrn({"hello", "slow"}, opts);
  EXPECT_EQ(r.status, 130) << r.err;
  // These runs have no --lang en, and the interrupt notice is checked in Russian at the end of
  // standard error.
  EXPECT_TRUE(r.err.ends_with("Прервано.\n")) << r.err;

  // SIGTERM must give the same status 130, and the slow-answer rule is posted again for this
  // second run.
  opts.signal = SIGTERM;
  ASSERT_EQ(backend_.Faults({{"on", "chat"}, {"event_delay_ms", 1000}}), 200);
  auto t = user.Vrn({"hello", "slow"}, opts);
  EXPECT_EQ(t.status, 130) << t.err;
}

}  // namespace
}  // namespace vrn::e2e
