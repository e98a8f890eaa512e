// MCP servers through the real vrn against a real vrn-backend: the scripted
// model calls their tools, the gate judges the calls, and servers that
// misbehave end in their own errors while the session goes on.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend_fixture.h"

namespace vrn::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

std::string FakeScript() {
  const char* src = std::getenv("VRN_SOURCE_DIR");
  return std::string(src ? src : ".") + "/src/mcp/testdata/fake_server.py";
}

std::string NpmBin(const std::string& name) {
  const char* cache = std::getenv("VRN_NPM_CACHE");
  const char* home = std::getenv("HOME");
  std::string dir = cache && *cache ? cache : std::string(home ? home : "") + "/.cache/vrn-test-npm";
  std::string bin = dir + "/node_modules/.bin/" + name;
  return ::access(bin.c_str(), X_OK) == 0 ? bin : "";
}

// One mcp_servers record of config.yaml.
json Server(const std::string& name, const std::string& command, std::vector<std::string> args,
            std::map<std::string, std::string> env = {}) {
  json s = {{"name", name}, {"command", command}, {"args", args}};
  if (!env.empty()) s["env"] = env;
  return s;
}

json Fake(const std::string& name, const std::string& mode) { return Server(name, Python(), {FakeScript(), mode}); }

// A scripted model answer that calls `calls` ({name, arguments} pairs) at once.
json ToolReply(std::vector<std::pair<std::string, json>> calls) {
  json list = json::array();
  for (auto& [name, args] : calls) list.push_back({{"name", name}, {"arguments", args}});
  return {{"on", "chat"}, {"times", 1}, {"reply", {{"tool_calls", list}}}};
}

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class Mcp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system((Python() + " -c pass >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(backend_.Up());
  }
  // config.yaml with these servers (JSON is YAML).
  static void Configure(const User& user, const json& servers) {
    fs::create_directories(user.Home() + "/.config/vrn");
    std::ofstream(user.Home() + "/.config/vrn/config.yaml") << json{{"mcp_servers", servers}}.dump(2);
  }
  Backend backend_;
};

TEST_F(Mcp, ToolsAreCalledUnderTheGate) {
  User user(backend_);
  Configure(user, json::array({Fake("fake", "ok")}));
  // Listed and called: the server's text comes back (network class: asked
  // in the default mode, so --yes here).
  ASSERT_EQ(backend_.Faults(ToolReply({{"mcp__fake__echo", {{"message", "hi from the model"}}}})), 200);
  auto r = user.Vrn({"--lang", "en", "--yes", "call", "echo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, R"(echo: {"message": "hi from the model"})")) << r.out;
  EXPECT_TRUE(Has(r.err, R"(mcp fake/echo {"message":"hi from the model"})")) << r.err;

  // A mutating one (no read-only mark) is refused without a terminal ...
  ASSERT_EQ(backend_.Faults(ToolReply({{"mcp__fake__env", json::object()}})), 200);
  auto refused = user.Vrn({"--lang", "en", "call", "env"}, "", {{"FAKE_VAR", "secret-value"}});
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_FALSE(Has(refused.out, "secret-value")) << refused.out;
  EXPECT_TRUE(Has(refused.out, "failed")) << refused.out;
  // ... and runs with --yes.
  ASSERT_EQ(backend_.Faults(ToolReply({{"mcp__fake__env", json::object()}})), 200);
  auto allowed = user.Vrn({"--lang", "en", "--yes", "call", "env"}, "", {{"FAKE_VAR", "secret-value"}});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_TRUE(Has(allowed.out, "secret-value")) << allowed.out;
}

TEST_F(Mcp, MemoryServerFromNpm) {
  const std::string bin = NpmBin("mcp-server-memory");
  if (bin.empty()) GTEST_SKIP() << "mcp-server-memory is not installed (run scripts/bootstrap)";
  User user(backend_);
  const std::string store = user.Home() + "/memory.jsonl";
  Configure(user, json::array({Server("mem", bin, {}, {{"MEMORY_FILE_PATH", store}})}));
  const json entity = {{"entities", {{{"name", "vrn-entity"}, {"entityType", "program"}, {"observations", {"x"}}}}}};
  ASSERT_EQ(backend_.Faults(ToolReply({{"mcp__mem__create_entities", entity}})), 200);
  auto refused = user.Vrn({"--lang", "en", "remember", "it"});
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_FALSE(fs::exists(store));
  ASSERT_EQ(backend_.Faults(ToolReply({{"mcp__mem__create_entities", entity}})), 200);
  auto done = user.Vrn({"--lang", "en", "--yes", "remember", "it"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_TRUE(fs::exists(store));
  EXPECT_TRUE(Has(done.out, "vrn-entity")) << done.out;
}

// Every misbehaving server ends in its own error within the start's limits;
// the session goes on with the good one, also after a server died mid-call.
TEST_F(Mcp, HostileServersDoNotStopTheSession) {
  User user(backend_);
  Configure(user, json::array({Fake("silent", "silent"), Fake("exits", "exit1"), Fake("huge", "huge_line"),
                               Fake("garbage", "invalid_json"), Fake("mute", "close_stdout"),
                               Fake("crashy", "crash_mid_call"), Fake("good", "ok"),
                               Server("absent", "/nonexistent/mcp-server", {})}));
  ASSERT_EQ(backend_.Faults(ToolReply({{"mcp__crashy__echo", {{"message", "x"}}},
                                       {"mcp__good__echo", {{"message", "still here"}}}})),
            200);
  RunOptions opts;
  opts.timeout_sec = 90;
  auto r = user.Vrn({"--lang", "en", "--yes", "go"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* line : {
           R"(MCP silent: failed to connect — mcp: initialize "silent": deadline exceeded)",
           R"(MCP exits: failed to connect — mcp: initialize "exits": mcp: server process exited: exit status 1 (stderr: boom: bad configuration))",
           R"(MCP huge: failed to connect — mcp: initialize "huge": mcp: server stopped responding: line longer than 10 MiB (stderr: ))",
           R"(MCP garbage: failed to connect — mcp: initialize "garbage": deadline exceeded)",
           R"(MCP mute: failed to connect — mcp: initialize "mute": mcp: server stopped responding: EOF (stderr: ))",
           R"(MCP absent: failed to connect — mcp: start "/nonexistent/mcp-server": fork/exec /nonexistent/mcp-server: no such file or directory)",
       }) {
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  }
  EXPECT_FALSE(Has(r.err, "MCP good:"));
  EXPECT_FALSE(Has(r.err, "MCP crashy:"));
  EXPECT_TRUE(Has(r.out, R"(echo: {"message": "still here"})")) << r.out;
  EXPECT_TRUE(Has(r.out, "Some calls failed: 1 of 2")) << r.out;
}

TEST_F(Mcp, OffStartsNothing) {
  User user(backend_);
  const std::string marker = user.Home() + "/started";
  Configure(user, json::array({Server("probe", "/bin/sh", {"-c", "touch " + marker})}));
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {{{"--no-mcp", "hello"}, {}}, {{"hello"}, {{"VRN_MCP", "Off"}}}, {{"hello"}, {{"VRN_MCP", "0"}}}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--lang", "en"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = user.Vrn(args, "", c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(marker)) << c.args[0];
    EXPECT_FALSE(Has(r.err, "MCP")) << r.err;
  }
  // The control: without the switch the server is started (and fails its handshake).
  auto r = user.Vrn({"--lang", "en", "hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace vrn::e2e
