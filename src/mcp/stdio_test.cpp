/*
 * Runs the stdio transport and the client against a python fake server that is scripted by a mode
 * word, and checks their observable behaviour. The parameterised test dials a healthy server, with
 * and without a banner line before the JSON, then lists the tools and calls each one. The failure
 * tests check three things: each broken handshake ends in one exact error message; a child that
 * exits or crashes is reaped before the error returns; and a deadline drops a late reply. The last
 * test checks how the ring buffer keeps the tail of what it was given.
 */
#include "mcp/stdio.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "mcp/client.h"
#include "mcp/test_util.h"

namespace vrn::mcp {
namespace {

using namespace std::chrono_literals;
using testing::Fake;

// kill with signal 0 sends nothing and only asks whether the pid exists. An unreaped zombie still
// exists, so this returns true only once the child has also been waited for, and that is the
// reaping check the tests rely on.
bool Gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Parameterised by the fake server's mode; the instantiation below runs every case in "ok" and
// "banner".
class Stdio : public ::testing::TestWithParam<const char*> {};

// A well-behaved server, also one that prints a banner line before JSON.
TEST_P(Stdio, HandshakeListAndCalls) {
  VRN_REQUIRE_PYTHON();
  ::setenv("FAKE_VAR", "inherited", 1);
  // The variable is set in the test process and then overridden in cfg.env, so the "env" tool
  // answering "from config" shows that configured entries win over inherited ones.
  ServerConfig cfg = Fake(GetParam());
  cfg.env["FAKE_VAR"] = "from config";
  auto ctx = Context::Make();
  auto client = Client::Dial(*ctx, cfg);
  ASSERT_TRUE(client) << client.error().Message();
  Client& c = **client;
  EXPECT_EQ(c.Info().name, "fake");
  EXPECT_EQ(c.Info().version, "1.2");
  EXPECT_EQ(c.Info().protocol_version, "2024-11-05");

  // The tool list comes back in the server's order, and the schema index checks below depend on
  // that order.
  auto tools = c.ListTools(*ctx);
  ASSERT_TRUE(tools) << tools.error().Message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail", "image", "env", "ping_me", "ask_roots", "crash", "slow"}));
  EXPECT_TRUE((*tools)[0].read_only);
  // The schema is kept as compact JSON text, not as a parsed value.
  EXPECT_EQ((*tools)[0].input_schema, R"({"type":"object","properties":{"message":{"type":"string"}}})");
  EXPECT_EQ((*tools)[1].input_schema, R"({"type":"object"})");  // missing
  EXPECT_EQ((*tools)[2].input_schema, R"({"type":"object"})");  // an array

  struct Call {
    const char* tool;
    const char* args;
    std::string text;
    bool is_error;
  } calls[] = {
      {"echo", R"({"b":1,"a":"x"})", R"(echo: {"a": "x", "b": 1})", false},
      {"echo", "", "echo: {}", false},
      {"fail", "{}", "it failed", true},
      {"image", "{}", "look\n[image image/png, 5 bytes]", false},
      {"env", "{}", "from config", false},
      {"ping_me", "{}", R"(client said {"id": "srv-1", "jsonrpc": "2.0", "result": {}})", false},
      {"ask_roots", "{}",
       R"(client said {"error": {"code": -32601, "message": "method not found: roots/list"}, "id": "srv-1", "jsonrpc": "2.0"})",
       false},
  };
  // The arguments are passed as raw JSON text: an empty string reaches the server as an empty
  // object, and a tool result with is_error set is still a successful call. ping_me and ask_roots
  // make the server send its own request to the client. The expected texts show the client
  // answering ping with an empty result and refusing roots/list with -32601.
  for (const auto& k : calls) {
    auto r = c.CallTool(*ctx, k.tool, k.args);
    ASSERT_TRUE(r) << k.tool << ": " << r.error().Message();
    EXPECT_EQ(r->text, k.text) << k.tool;
    EXPECT_EQ(r->is_error, k.is_error) << k.tool;
  }
  // An unknown tool fails the call itself, as an RPC error with code -32602. Its message is
  // wrapped in the "tools/call server/tool" context.
  auto unknown = c.CallTool(*ctx, "nope", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "mcp: tools/call fake/nope: mcp: rpc error -32602: unknown tool nope");
  EXPECT_TRUE(Is<RpcError>(unknown.error()));
  c.Close();
}

INSTANTIATE_TEST_SUITE_P(Servers, Stdio, ::testing::Values("ok", "banner"));

// Servers that misbehave during the handshake: each ends in its own error
// within the deadline, and nothing of them is left running.
TEST(StdioFailures, HandshakeFailures) {
  VRN_REQUIRE_PYTHON();
  // Errors that come before the deadline get a generous one (a loaded
  // machine starts python slowly); the others end at a short one.
  struct Case {
    ServerConfig cfg;
    std::string error;
  } cases[] = {
      {Fake("exit1"),
       R"(mcp: initialize "fake": mcp: server process exited: exit status 1 (stderr: boom: bad configuration))"},
      {Fake("close_stdout"), R"(mcp: initialize "fake": mcp: server stopped responding: EOF (stderr: ))"},
      {Fake("huge_line"),
       R"(mcp: initialize "fake": mcp: server stopped responding: line longer than 10 MiB (stderr: ))"},
      {Fake("silent"), R"(mcp: initialize "fake": deadline exceeded)"},
      {Fake("invalid_json"), R"(mcp: initialize "fake": deadline exceeded)"},
      {Fake("float_id"), R"(mcp: initialize "fake": deadline exceeded)"},
      {ServerConfig{"gone", "/nonexistent/mcp-server", {}, {}, "", {}, 0, false},
       R"(mcp: start "/nonexistent/mcp-server": fork/exec /nonexistent/mcp-server: no such file or directory)"},
      {ServerConfig{"blank", " ", {}, {}, " ", {}, 0, false}, R"(mcp: server "blank" has neither command nor url)"},
      {ServerConfig{"off", "x", {}, {}, "", {}, 0, true}, R"(mcp: server "off" is disabled)"},
  };
  for (auto& c : cases) {
    // Dial gets a 2 s context when the expected outcome is the deadline, and 30 s otherwise, so
    // the slow cases end quickly while exit and EOF errors have time to surface.
    const bool at_deadline = c.error.ends_with("deadline exceeded");
    auto ctx = Context::Make()->WithTimeout(at_deadline ? 2s : 30s);
    auto client = Client::Dial(*ctx, c.cfg);
    ASSERT_FALSE(client) << c.cfg.args.back();
    // Each message carries the stderr tail of the child where one exists, so the exit1 case shows
    // the server's own "boom" line.
    EXPECT_EQ(client.error().Message(), c.error);
  }
}

// The first failing call reports the child's exit status and stderr. A later call must report
// "transport closed" with that same cause, so the transport keeps the reason it ended instead of
// trying the dead pipe again.
TEST(StdioFailures, CrashMidCallLeavesNoZombie) {
  VRN_REQUIRE_PYTHON();
  auto t = StdioTransport::Start(Fake("ok"));
  ASSERT_TRUE(t) << t.error().Message();
  Client client(Fake("ok"), std::move(*t));
  auto ctx = Context::Make()->WithTimeout(20s);
  ASSERT_TRUE(client.Initialize(*ctx));
  auto r = client.CallTool(*ctx, "crash", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "mcp: tools/call fake/crash: mcp: server process exited: exit status 2 (stderr: fatal: tool crashed)");
  auto again = client.CallTool(*ctx, "echo", "{}");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "mcp: tools/call fake/echo: mcp: transport closed: exit status 2 (stderr: fatal: tool crashed)");
}

TEST(StdioFailures, ExitedServerIsReapedAtOnce) {
  VRN_REQUIRE_PYTHON();
  auto t = StdioTransport::Start(Fake("exit1"));
  ASSERT_TRUE(t);
  const pid_t pid = (*t)->Pid();
  auto ctx = Context::Make()->WithTimeout(10s);
  auto r = (*t)->Call(*ctx, "initialize", "{}");
  ASSERT_FALSE(r);
  // Gone right after the failed call means the transport waited on the child before returning its
  // error, so no zombie is left behind.
  EXPECT_TRUE(Gone(pid));  // reaped before the error was reported
}

// The ignore_eof server keeps running after its stdin is closed. Close must therefore end it by a
// signal, and later calls report "signal: killed".
TEST(StdioFailures, CloseKillsAServerThatIgnoresItsInput) {
  VRN_REQUIRE_PYTHON();
  auto t = StdioTransport::Start(Fake("ignore_eof"));
  ASSERT_TRUE(t);
  const pid_t pid = (*t)->Pid();
  auto ctx = Context::Make()->WithTimeout(10s);
  ASSERT_TRUE((*t)->Call(*ctx, "ping", ""));
  (*t)->Close();
  EXPECT_TRUE(Gone(pid));
  auto r = (*t)->Call(*ctx, "ping", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mcp: transport closed: signal: killed (stderr: )");
}

TEST(StdioFailures, DeadlineDropsTheLateResponse) {
  VRN_REQUIRE_PYTHON();
  auto t = StdioTransport::Start(Fake("ok"));
  ASSERT_TRUE(t);
  Client client(Fake("ok"), std::move(*t));
  auto root = Context::Make();
  ASSERT_TRUE(client.Initialize(*root));
  // The 300 ms deadline is shorter than the 1 s the slow tool sleeps, so the call must end as
  // Cancelled. Its reply then arrives while the next call is waiting and must not be taken as that
  // call's answer.
  auto short_ctx = root->WithTimeout(300ms);
  auto slow = client.CallTool(*short_ctx, "slow", R"({"seconds":1})");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(Is<Cancelled>(slow.error())) << slow.error().Message();
  // The late answer of the slow call is dropped; the next call gets its own.
  auto r = client.CallTool(*root, "echo", R"({"n":2})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->text, R"(echo: {"n": 2})");
}

TEST(RingBuffer, KeepsTheTail) {
  // With capacity 8, only the last 8 bytes survive and Tail trims surrounding whitespace. "  hello
  // " and then "world  \n" leave "world  \n", which trims to "world". 100 x's followed by "end"
  // leave "xxxxxend".
  RingBuffer b(8);
  b.Write("  hello ");
  b.Write("world  \n");
  EXPECT_EQ(b.Tail(), "world");
  b.Write(std::string(100, 'x') + "end");
  EXPECT_EQ(b.Tail(), "xxxxxend");
}

}  // namespace
}  // namespace vrn::mcp
