// Start-up cost of MCP servers: a single-shot session with three stdio
// servers against one with none. The servers start in parallel, so the
// extra time should be the slowest server's own start, not the sum of all.
//
// Each server is the scripted test server delaying its handshake answer by
// 0.2 s, 0.4 s and 0.6 s. Reported: the median wall time of `vrn hello`
// without servers, the extra time of each server started alone, and the
// extra time of all three together as a ratio to the slowest one alone
// (1 when the start is fully parallel) and to the sum of the three.
//
//   mcp_bench [--bin DIR] [--runs N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double RunOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  auto start = Clock::now();
  double seconds = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  posix_spawn_file_actions_destroy(&fa);
  return seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// config.yaml with one stdio server per delay.
void Configure(const std::string& dir, const std::vector<double>& delays) {
  std::filesystem::create_directories(dir + "/config/vrn");
  std::ofstream f(dir + "/config/vrn/config.yaml");
  f << "mcp_servers:\n";
  if (delays.empty()) f << "  []\n";
  int n = 0;
  for (double d : delays) {
    f << "  - name: s" << n++ << "\n    command: " << Python() << "\n    args: [\"" << VRN_SOURCE_DIR
      << "/src/mcp/testdata/fake_server.py\", \"ok\", \"" << d << "\"]\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();  // beside vrn
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bin") bin = argv[i + 1];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string vrn = bin + "/vrn";
  char tmpl[] = "/tmp/vrn-mcp-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto backend = vrn::bench::StartDemoBackend(bin, dir);
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().Message().c_str());
    return 1;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!kv.starts_with("VRN_") && !kv.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.push_back(kv);
  }
  env.push_back("HOME=" + dir);
  env.push_back("XDG_CONFIG_HOME=" + dir + "/config");
  env.push_back("VRN_BASE_URL=" + (*backend)->Api());
  RunOnce({vrn, "login", "--key", (*backend)->Key()}, env);

  auto measure = [&](const std::vector<double>& delays) {
    Configure(dir, delays);
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) t.push_back(RunOnce({vrn, "hello"}, env));
    return Median(t);
  };
  const double none = measure({});
  const std::vector<double> delays = {0.2, 0.4, 0.6};
  double slowest = 0, sum = 0;  // extras of each server started alone
  for (double d : delays) {
    const double extra = measure({d}) - none;
    slowest = std::max(slowest, extra);
    sum += extra;
  }
  const double three = measure(delays) - none;
  std::filesystem::remove_all(dir);
  std::printf("session start without servers: %.0f ms (median of %d)\n", none * 1e3, runs);
  std::printf("extra time: three servers together %.0f ms; each alone: slowest %.0f ms, sum %.0f ms\n", three * 1e3,
              slowest * 1e3, sum * 1e3);
  std::printf("ratio to the slowest alone %.2f (1 = fully parallel), to the sum %.2f\n", three / slowest, three / sum);
  return 0;
}
