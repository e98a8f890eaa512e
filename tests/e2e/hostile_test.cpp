// The real vrn against a real vrn-backend when its surroundings misbehave:
// closed standard streams, hostile server answers, broken configuration, a
// keyring that never answers.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "backend_fixture.h"

namespace vrn::e2e {
namespace {

using nlohmann::json;

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.Up()); }
  std::int64_t ChatRequests() { return backend_.State()["counters"]["chat_requests"].get<std::int64_t>(); }

  Backend backend_;
};

TEST_F(Hostile, ClosedStandardStreamsLeaveTheAnswerAndCtrlCWorking) {
  User user(backend_);
  RunOptions opts;
  opts.close_stdin = true;
  opts.close_stdout = true;
  opts.timeout_sec = 20;
  auto done = user.Vrn({"--lang", "en", "hello"}, opts);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");

  // Without words the prompt is read from a closed standard input: that is
  // an empty prompt, not a read from whatever descriptor took number 0.
  auto empty = user.Vrn({"--lang", "en"}, opts);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Bad request: empty prompt\n");

  // A slow answer interrupted 1.5 s in: late enough that even a program
  // built with sanitizers (slow to start) has its signal handling in place,
  // early enough that the answer (200 ms an event) is still streaming.
  ASSERT_EQ(backend_.Faults({{"on", "chat"}, {"event_delay_ms", 200}}), 200);
  opts.signal_after_ms = 1500;
  auto stopped = user.Vrn({"--lang", "en", "hello", "slow"}, opts);
  EXPECT_EQ(stopped.status, 130) << stopped.err;
  EXPECT_TRUE(stopped.err.ends_with("Aborted.\n")) << stopped.err;
}

TEST_F(Hostile, ToolLinesShowTheModelsTextEscaped) {
  // The model names a file whose name retitles and clears the terminal; the
  // tool line and the tool's error both quote it. The answer itself goes to
  // a pipe here, where it stays exactly as the model wrote it.
  User user(backend_);
  const std::string evil = "x\x1b]0;PWNED\a\x1b[2J";
  ASSERT_EQ(backend_.Faults(json{{"rules",
                                  {{{"on", "chat"}, {"reply", {{"tool_calls", json::array({{{"name", "read"}, {"arguments", {{"path", evil}}}}})}}}},
                                   {{"on", "chat"}, {"reply", {{"content", "done " + evil}}}}}}}),
            200);
  auto r = user.Vrn({"--lang", "en", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\a'), std::string::npos) << r.err;
  EXPECT_TRUE(Has(r.err, "read x\\e]0;PWNED\\a\\e[2J\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "error: open " + user.Workdir() + "/x\\e]0;PWNED\\a\\e[2J: No such file")) << r.err;
  EXPECT_TRUE(r.out.starts_with("done " + evil)) << r.out;
}

TEST_F(Hostile, RateLimitsThatCannotBeWaitedForEndWithStatusThree) {
  User user(backend_);
  auto respond = [](json r) { return json{{"on", "chat"}, {"respond", std::move(r)}}; };
  struct Case {
    const char* name;
    json rule;
  } cases[] = {
      // An unknown code is judged by its status: 429 is transient.
      {"unknown code", respond({{"status", 429}, {"code", "SLOW_DOWN"}, {"headers", {{"x-should-retry", "false"}}}})},
      // Waits beyond the longest the client will wait: no retry at all.
      {"retry_after_seconds 1e300", respond({{"status", 429}, {"code", "RATE_LIMITED"}, {"details", {{"retry_after_seconds", 1e300}}}})},
      {"Retry-After 2e9", respond({{"status", 429}, {"code", "RATE_LIMITED"}, {"headers", {{"Retry-After", "2000000000"}}}})},
      {"Retry-After beyond int64",
       respond({{"status", 429}, {"code", "RATE_LIMITED"}, {"headers", {{"Retry-After", "99999999999999999999999"}}}})},
      {"safe 503 with 1e300",
       respond({{"status", 503}, {"code", "UPSTREAM_UNAVAILABLE"},
                {"details", {{"retry_after_seconds", 1e300}, {"safe_to_retry", true}, {"upstream_attempted", false}}}})},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(backend_.Faults(c.rule), 200) << c.name;
    const std::int64_t before = ChatRequests();
    RunOptions opts;
    opts.timeout_sec = 30;
    auto r = user.Vrn({"--lang", "en", "hi"}, opts);
    EXPECT_EQ(r.status, 3) << c.name << ": " << r.err;
    EXPECT_FALSE(Has(r.err, "Retrying")) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(ChatRequests() - before, 1) << c.name;
  }
}

TEST_F(Hostile, BlankPromptsAreRefusedHoweverTheyCome) {
  User user(backend_);
  struct Case {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {{"--lang", "en", ""}, ""},
      {{"--lang", "en", " ", "\t"}, ""},
      {{"--lang", "en"}, "   \n"},
  };
  for (const auto& c : cases) {
    auto r = user.Vrn(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.args.size();
    EXPECT_EQ(r.err, "Bad request: empty prompt\n");
  }
  EXPECT_EQ(ChatRequests(), 0);
}

TEST_F(Hostile, BaseUrlThatIsNoUrlIsAConfigurationError) {
  User user(backend_);
  for (const char* url : {"notaurl", "ftp://127.0.0.1/", "http://", "http://user:s3cret@:80/"}) {
    auto r = user.Vrn({"--lang", "en", "hello"}, "", {{"VRN_BASE_URL", url}});
    EXPECT_EQ(r.status, 1) << url << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("invalid base_url \"")) << url << ": " << r.err;
    EXPECT_FALSE(Has(r.err, "s3cret")) << r.err;
    EXPECT_FALSE(Has(r.err, "connection dropped")) << r.err;
  }
  EXPECT_EQ(ChatRequests(), 0);
}

TEST_F(Hostile, AuthStatusMasksPasswordsInUrls) {
  User user(backend_);
  auto r = user.Vrn({"--lang", "en", "auth", "status"}, "",
                    {{"VRN_BASE_URL", "http://user:s3cret@127.0.0.1:9/api"},
                     {"VRN_WEB_BASE", "https://me:pa55@example.com"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "base_url: http://user:***@127.0.0.1:9/api\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "web_base: https://me:***@example.com/\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "s3cret")) << r.out;
  EXPECT_FALSE(Has(r.out, "pa55")) << r.out;
}

TEST_F(Hostile, SilentKeyringFallsBackToTheTokenFileWithANote) {
  // A session bus that accepts connections and never says a word: the
  // listening socket is never accepted from, so every client waits.
  TempDir dir;
  const std::string path = dir.Path() + "/bus";
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 16), 0);

  User user(backend_);  // signed in without a bus: the key is in the token file
  RunOptions opts;
  opts.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path}};
  opts.timeout_sec = 60;
  auto r = user.Vrn({"--lang", "en", "auth", "status"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "The keyring did not answer within 3 s; using the token file.\n");
  EXPECT_TRUE(Has(r.out, "Storage: file:")) << r.out;
  ::close(sock);
}

}  // namespace
}  // namespace vrn::e2e
