/*
 * Tests the pieces around MCP servers as the tool registry sees them: adapters cutting and
 * escaping tool results, a client encoding tool-call parameters, the manager starting a mix of
 * good, disabled, missing and silent servers, and the attach layer turning the manager's states
 * into registry entries, error lines and /mcp command texts. The first two tests script the
 * transport directly; the rest need Python for the fake servers and skip without it.
 */
#include "mcp/manager.h"

#include <gtest/gtest.h>

#include "mcp/adapter.h"
#include "mcp/attach.h"
#include "mcp/test_util.h"
#include "tools/registry.h"

namespace vrn::mcp {
namespace {

using namespace std::chrono_literals;
using testing::Fake;

// A transport whose answers a test scripts.
class Scripted : public Transport {
 public:
  // The function receives each request's method and raw JSON parameters and returns the response
  // result text or an error.
  explicit Scripted(std::function<Result<std::string>(std::string_view, std::string_view)> fn) : fn_(std::move(fn)) {}
  Result<std::string> Call(const Context&, std::string_view method, std::string_view params) override {
    return fn_(method, params);
  }
  // Notifications always succeed and are not recorded.
  Result<void> Notify(const Context&, std::string_view, std::string_view) override { return {}; }
  void Close() override {}

 private:
  std::function<Result<std::string>(std::string_view, std::string_view)> fn_;
};

// A tools/call result with one text block (`text` needs no JSON escaping).
std::string ToolText(const std::string& text, bool is_error) {
  // Builds the body by concatenation, so quotes or backslashes in `text` would break the JSON.
  return R"({"content":[{"type":"text","text":")" + text + R"("}],"isError":)" + (is_error ? "true" : "false") + "}";
}

// Plain results are limited to 61440 bytes with "\n[truncated]" appended; error texts to 4096
// bytes with "\n… [truncated]".
TEST(Adapter, ResultsAreCutAtTheirLimits) {
  struct Case {
    std::string text;
    bool is_error;
    std::string want;  // the result, or "error: " and the error text
  } cases[] = {
      {std::string(61440, 'a'), false, std::string(61440, 'a')},
      {std::string(61441, 'a'), false, std::string(61440, 'a') + "\n[truncated]"},
      {std::string(61439, 'a') + "я", false, std::string(61439, 'a') + "\n[truncated]"},  // no half character
      {std::string(5000, 'e'), true, "error: " + std::string(4096, 'e') + "\n… [truncated]"},
      {"short failure", true, "error: short failure"},
  };
  for (const auto& c : cases) {
    std::string body = ToolText(c.text, c.is_error);
    // A fresh client per case, so each case sees only its own scripted body.
    auto client = std::make_shared<Client>(
        ServerConfig{}, std::make_unique<Scripted>([&](std::string_view, std::string_view) -> Result<std::string> {
          return body;
        }));
    ToolInfo info;
    info.name = "t";
    Adapter a("srv", info, client);
    auto ctx = Context::Make();
    auto r = a.Run(*ctx, "/", "{}");
    // Folds success and failure into one string so a single comparison checks both paths.
    std::string got = r ? *r : "error: " + r.error().Message();
    // Checked separately so a length mismatch is reported even when the long strings are
    // unreadable in the failure output.
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_EQ(got, c.want);
  }
}

TEST(Client, ToolCallParamsAndEscapedResults) {
  std::string seen;
  auto client = std::make_shared<Client>(
      ServerConfig{}, std::make_unique<Scripted>([&](std::string_view, std::string_view params) -> Result<std::string> {
        seen = std::string(params);
        return std::string(R"({"content":[{"type":"text","text":"\u001b[31mred\r\n"}]})");
      }));
  ToolInfo info;
  info.name = "own-name";
  Adapter a("srv", info, client);
  auto ctx = Context::Make();
  auto r = a.Run(*ctx, "/", R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(r);
  // The escape byte becomes "\e" and the carriage return "\r", while the line feed is kept as is.
  EXPECT_EQ(*r, "\\e[31mred\\r\n");
  // The adapter sends the tool's own name, not the prefixed registry name, and re-encodes the
  // arguments with keys sorted at every depth.
  EXPECT_EQ(seen, R"({"name":"own-name","arguments":{"a":{"b":3,"y":2},"z":1}})");
  ASSERT_TRUE(a.Run(*ctx, "/", "{}"));
  EXPECT_EQ(seen, R"({"name":"own-name"})");  // empty arguments left out
}

TEST(Manager, StartsServersInParallelAndRecordsTheirStates) {
  VRN_REQUIRE_PYTHON();
  ServerConfig off = Fake("ok", "off");
  off.disabled = true;
  ServerConfig missing{"missing", "/nonexistent/server", {}, {}, "", {}, 0, false};
  // Five entries, in an order the statuses must keep: two working servers around a disabled one,
  // one whose command does not exist and one that never answers.
  Manager m({Fake("ok", "one", {"0.5"}), off, missing, Fake("silent", "mute"), Fake("ok", "two", {"0.5"})});
  // The per-step limit is 15 s, so this 10 s context is what ends the handshake of "mute".
  auto ctx = Context::Make()->WithTimeout(10s);  // the start's overall limit: ends "mute"
  m.Start(*ctx);
  auto st = m.Statuses();
  ASSERT_EQ(st.size(), 5u);
  EXPECT_EQ(st[0].state, "ok");
  EXPECT_EQ(st[0].server, "fake 1.2");
  EXPECT_EQ(st[0].tools.size(), 8u);
  EXPECT_EQ(st[1].state, "disabled");
  EXPECT_EQ(st[2].state, "failed");
  EXPECT_EQ(st[2].error, R"(mcp: start "/nonexistent/server": fork/exec /nonexistent/server: no such file or directory)");
  EXPECT_EQ(st[3].state, "failed");
  EXPECT_EQ(st[3].error, R"(mcp: initialize "mute": deadline exceeded)");
  EXPECT_EQ(st[4].state, "ok");
  auto tools = m.Tools();
  // Two "ok" servers with 8 tools each give 16 adapters; the three other servers contribute none.
  ASSERT_EQ(tools.size(), 16u);
  EXPECT_EQ(tools[0]->Name(), "mcp__one__echo");
  EXPECT_FALSE(tools[0]->Mutating());
  // Index 8 is the first tool of the second running server, since the first server's 8 come before
  // it.
  EXPECT_EQ(tools[8]->Name(), "mcp__two__echo");
  // The server's error result turns into a failed Run whose message is the server's text.
  auto r = tools[9]->Run(*Context::Make(), "/", "{}");  // two/fail
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "it failed");
  m.Close();
}

class Attach : public ::testing::Test {
 protected:
  void TearDown() override {
    CloseMCP();
    ::unsetenv("VRN_MCP");
  }
  // Copies only the fields the attach layer reads from a server configuration.
  static config::MCPServer Server(const ServerConfig& c) {
    config::MCPServer s;
    s.name = c.name;
    s.command = c.command;
    s.args = c.args;
    s.disabled = c.disabled;
    return s;
  }
};

// Both "a b" and "a.b" become "a_b" in tool names, so only the first server's 8 tools are
// registered and each of the second's is reported as a clash.
TEST_F(Attach, ToolsClashesFailuresAndTheCommandTexts) {
  VRN_REQUIRE_PYTHON();
  config::MCPServer off = Server(Fake("ok", "off"));
  off.disabled = true;
  // The server name carries a terminal escape sequence, which every shown text must print escaped.
  config::MCPServer broken = Server(Fake("exit1", "bro\x1b[2Jken"));
  // Two servers whose names sanitise alike: the second one's tools clash.
  std::vector<config::MCPServer> servers = {Server(Fake("ok", "a b")), Server(Fake("ok", "a.b")), off, broken};
  tools::Registry registry;
  std::string err;
  AttachOptions opts;
  opts.locale = "en";
  opts.write_err = [&](std::string_view line) { err += line; };
  // Output goes through write_err, so the clash and failure lines can be checked as text.
  AttachMCP(&registry, servers, opts);
  ASSERT_TRUE(McpAttached());
  EXPECT_EQ(registry.Names().size(), 8u);
  EXPECT_TRUE(registry.Has("mcp__a_b__echo"));
  EXPECT_NE(err.find("MCP: tool mcp__a_b__echo already exists (server/tool name clash) — skipped\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("MCP bro\\e[2Jken: failed to connect — mcp: initialize \"bro\\x1b[2Jken\": mcp: server process "
                     "exited: exit status 1 (stderr: boom: bad configuration)\n"),
            std::string::npos)
      << err;
  // The summary counts the tools of both running servers, 16, even though only 8 were registered.
  EXPECT_EQ(McpSummary("en"), "servers: 2 · tools: 16");

  const ui::Theme plain;
  const std::string list = McpCommand("", "en", plain);
  EXPECT_NE(list.find("  ● a b              fake 1.2  tools: 8\n"), std::string::npos) << list;
  EXPECT_NE(list.find("  ○ off              disabled (disabled: true)\n"), std::string::npos) << list;
  EXPECT_NE(list.find("  ✗ bro\\e[2Jken      mcp: initialize"), std::string::npos) << list;
  EXPECT_TRUE(list.ends_with("/mcp tools [server] lists the tools; rules: /permissions deny mcp__<server>__*\n"));
  // The subcommand and the server name are matched without regard to case.
  const std::string tools = McpCommand("TOOLS A.B", "en", plain);
  EXPECT_TRUE(tools.starts_with("a.b\n  echo                             Echoes its message (read-only)\n")) << tools;
  EXPECT_EQ(McpCommand("tools nobody", "en", plain), "");

  // After closing, the attach state is gone and the command falls back to its "not configured"
  // text.
  CloseMCP();
  EXPECT_FALSE(McpAttached());
  EXPECT_EQ(McpSummary("en"), "");
  EXPECT_EQ(McpCommand("", "en", plain),
            "No MCP servers configured (mcp_servers in config.yaml) or they are off (--no-mcp).\n");
}

// Each case must leave nothing attached: VRN_MCP set to "OFF" or "0", the no_mcp option, or no
// registry given.
TEST_F(Attach, OffStartsNothing) {
  const std::vector<config::MCPServer> servers = {Server(Fake("ok"))};
  tools::Registry registry;
  struct Case {
    const char* env;
    bool no_mcp;
    bool registry;
  } cases[] = {{"OFF", false, true}, {"0", false, true}, {nullptr, true, true}, {nullptr, false, false}};
  for (const auto& c : cases) {
    if (c.env) ::setenv("VRN_MCP", c.env, 1); else ::unsetenv("VRN_MCP");
    AttachOptions opts;
    opts.no_mcp = c.no_mcp;
    // The last case passes a null registry, so the local registry must stay empty there too.
    AttachMCP(c.registry ? &registry : nullptr, servers, opts);
    EXPECT_FALSE(McpAttached());
    EXPECT_TRUE(registry.Names().empty());
  }
}

}  // namespace
}  // namespace vrn::mcp
