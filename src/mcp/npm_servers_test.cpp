// The official example MCP servers from npm, installed by scripts/bootstrap
// into a cache of the tests ($VRN_NPM_CACHE, else ~/.cache/vrn-test-npm).
// Each test skips when its server is not installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "loopback_server.h"
#include "mcp/adapter.h"
#include "mcp/client.h"
#include "mcp/manager.h"
#include "platform/process.h"

namespace vrn::mcp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Returns the path of an installed npm binary, or "" when it is not executable or node cannot be
// run, which makes the test skip.
std::string NpmBin(const std::string& name) {
  const char* cache = std::getenv("VRN_NPM_CACHE");
  const char* home = std::getenv("HOME");
  // An empty VRN_NPM_CACHE counts as unset; without HOME the path becomes relative to "/.cache".
  std::string dir = cache && *cache ? cache : std::string(home ? home : "") + "/.cache/vrn-test-npm";
  std::string bin = dir + "/node_modules/.bin/" + name;
  return ::access(bin.c_str(), X_OK) == 0 && std::system("node --version >/dev/null 2>&1") == 0 ? bin : "";
}

// Declares `var` in the test's scope and skips the test when the binary is missing.
#define VRN_REQUIRE_NPM(var, name)                                                          \
  const std::string var = NpmBin(name);                                                     \
  if (var.empty()) GTEST_SKIP() << name << " is not installed (run scripts/bootstrap)"

// A directory that exists for the test's lifetime and is removed with its contents afterwards.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vrn-mcp-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Folds transport failures and tool error results into distinct prefixes, so one comparison checks
// the outcome.
std::string Call(Client& c, const std::string& tool, const std::string& args) {
  auto r = c.CallTool(*Context::Make(), tool, args);
  if (!r) return "error: " + r.error().Message();
  return (r->is_error ? "tool error: " : "") + r->text;
}

// Only the first tool with that name is checked: it must exist and have the given read-only flag.
bool HasTool(const std::vector<ToolInfo>& tools, const std::string& name, bool read_only) {
  for (const auto& t : tools) {
    if (t.name == name) return t.read_only == read_only;
  }
  return false;
}

void CheckEverything(Client& c) {
  auto ctx = Context::Make();
  auto tools = c.ListTools(*ctx);
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_TRUE(HasTool(*tools, "echo", true));
  // Either flag is accepted for this tool; only its presence is required.
  EXPECT_TRUE(HasTool(*tools, "get-tiny-image", false) || HasTool(*tools, "get-tiny-image", true));
  EXPECT_EQ(Call(c, "echo", R"({"message":"hello from vrn"})"), "Echo: hello from vrn");
  const std::string image = Call(c, "get-tiny-image", "{}");
  // Image content blocks are rendered as a text placeholder starting with the MIME type.
  EXPECT_NE(image.find("[image image/png, "), std::string::npos) << image;
  EXPECT_NE(Call(c, "get-sum", R"({"a":2,"b":3})").find('5'), std::string::npos);
}

TEST(NpmServers, EverythingOverStdio) {
  VRN_REQUIRE_NPM(bin, "mcp-server-everything");
  ServerConfig cfg;
  cfg.name = "every";
  cfg.command = bin;
  cfg.args = {"stdio"};
  auto client = Client::Dial(*Context::Make()->WithTimeout(60s), cfg);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_FALSE((*client)->Info().name.empty());
  CheckEverything(**client);
}

TEST(NpmServers, EverythingOverStreamableHttp) {
  VRN_REQUIRE_NPM(bin, "mcp-server-everything");
  const int port = test_support::ClosedPort();
  process::SpawnOptions opts;
  opts.program = bin;
  opts.args = {"streamableHttp"};
  std::vector<std::string> env;
  // The child gets this program's whole environment plus PORT, which tells the server where to
  // listen.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("PORT=" + std::to_string(port));
  opts.env = env;
  opts.output = process::Output::kDiscard;
  auto server = process::Child::Start(opts);
  ASSERT_TRUE(server) << server.error().Message();
  // Wait until it listens.
  bool up = false;
  // Tries a loopback connect every 100 ms for up to 60 s; a fresh socket each round, since a
  // failed connect leaves a socket unusable.
  for (auto until = Clock::now() + 60s; !up && Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
  }
  ASSERT_TRUE(up) << "the server did not listen on " << port;
  ServerConfig cfg;
  cfg.name = "every-http";
  cfg.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  auto client = Client::Dial(*Context::Make()->WithTimeout(60s), cfg);
  ASSERT_TRUE(client) << client.error().Message();
  CheckEverything(**client);
  (*client)->Close();  // ends the session with a DELETE
}

TEST(NpmServers, FilesystemAndMemoryThroughTheManager) {
  VRN_REQUIRE_NPM(files_bin, "mcp-server-filesystem");
  VRN_REQUIRE_NPM(memory_bin, "mcp-server-memory");
  TempDir dir;
  std::ofstream(dir.path + "/a.txt") << "alpha\n";
  // The only argument given to the filesystem server is the temporary directory, which the listing
  // of /etc below must fall outside.
  ServerConfig files{"files", files_bin, {dir.path}, {}, "", {}, 0, false};
  // The memory server is told through its environment where to keep its file, which the test later
  // finds in the temporary directory.
  ServerConfig memory{"memory", memory_bin, {}, {{"MEMORY_FILE_PATH", dir.path + "/memory.jsonl"}}, "", {}, 0, false};
  Manager m({files, memory});
  m.Start(*Context::Make()->WithTimeout(60s));
  auto st = m.Statuses();
  ASSERT_EQ(st[0].state, "ok") << st[0].error;
  ASSERT_EQ(st[1].state, "ok") << st[1].error;
  std::map<std::string, std::unique_ptr<tools::Tool>> by_name;
  // Keyed by registry name, so each adapter can be looked up whatever the server's tool order.
  for (auto& t : m.Tools()) by_name[t->Name()] = std::move(t);
  ASSERT_TRUE(by_name.count("mcp__files__list_directory"));
  ASSERT_TRUE(by_name.count("mcp__files__write_file"));
  ASSERT_TRUE(by_name.count("mcp__memory__create_entities"));
  EXPECT_FALSE(by_name["mcp__files__list_directory"]->Mutating());
  EXPECT_TRUE(by_name["mcp__files__write_file"]->Mutating());
  EXPECT_TRUE(by_name["mcp__memory__create_entities"]->Mutating());

  auto ctx = Context::Make();
  auto listing = by_name["mcp__files__list_directory"]->Run(*ctx, "/", R"({"path":")" + dir.path + R"("})");
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_NE(listing->find("[FILE] a.txt"), std::string::npos) << *listing;
  auto outside = by_name["mcp__files__list_directory"]->Run(*ctx, "/", R"({"path":"/etc"})");
  // The /etc listing is refused by the server, and that refusal, not a transport failure, is what
  // makes Run fail.
  ASSERT_FALSE(outside);  // the server's own error result becomes the tool's error
  EXPECT_NE(outside.error().Message().find("denied"), std::string::npos) << outside.error().Message();

  auto created = by_name["mcp__memory__create_entities"]->Run(
      *ctx, "/", R"({"entities":[{"name":"vrn","entityType":"program","observations":["speaks MCP"]}]})");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(fs::exists(dir.path + "/memory.jsonl"));  // the configured environment reached the server
  m.Close();
}

}  // namespace
}  // namespace vrn::mcp
