// Whole-process figures of vrn, each as a ratio against a reference measured
// in the same run (these machines are noisy):
//   1. start-up: `vrn --version` against `git --version`;
//   2. streaming: vrn printing a long demo answer ("bench K", K KiB) against
//      `curl -N` reading the same kind of stream from the same backend;
//   3. peak resident memory of that single-shot turn (from wait4).
//
//   agent_bench [--bin DIR] [--runs N] [--kib K]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

// Runs argv with standard output to /dev/null (or to `out_path`), waits, and
// measures wall time and peak memory.
Outcome RunOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const char* out_path = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Outcome o;
  pid_t pid;
  auto start = Clock::now();
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) return o;
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  o.max_rss_kib = ru.ru_maxrss;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  posix_spawn_file_actions_destroy(&fa);
  return o;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::string> BaseEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.starts_with("VRN_") || kv.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    env.push_back(kv);
  }
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = "build/bin";
  int runs = 50;
  int kib = 8192;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bin") bin = argv[i + 1];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--kib") kib = std::atoi(argv[i + 1]);
  }
  bin = std::filesystem::absolute(bin).string();
  const std::string vrn = bin + "/vrn";
  auto env = BaseEnv();

  // 1. Start-up.
  std::vector<double> t_vrn, t_git;
  for (int i = 0; i < runs; ++i) {
    t_vrn.push_back(RunOnce({vrn, "--version"}, env).seconds);
    t_git.push_back(RunOnce({"git", "--version"}, env).seconds);
  }
  double sv = Median(t_vrn), sg = Median(t_git);
  std::printf("start-up: vrn --version %.2f ms, git --version %.2f ms, ratio %.2f\n", sv * 1e3,
              sg * 1e3, sv / sg);

  // 2. A backend with the demo model, unpaced.
  char tmpl[] = "/tmp/vrn-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto backend = vrn::bench::StartDemoBackend(bin, dir);
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().Message().c_str());
    return 1;
  }
  const std::string api = (*backend)->api;
  const std::string key = (*backend)->key;
  std::vector<std::string> uenv = env;
  uenv.push_back("HOME=" + dir);
  uenv.push_back("XDG_CONFIG_HOME=" + dir + "/config");
  uenv.push_back("VRN_BASE_URL=" + api);
  RunOnce({vrn, "login", "--key", key}, uenv);

  const std::string prompt = "bench " + std::to_string(kib);
  const std::string body = "{\"model\":\"demo\",\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"" +
                           prompt + "\"}]}";
  // A typical turn: a short answer.
  long typical_rss = 0;
  for (int i = 0; i < 5; ++i) {
    typical_rss = std::max(typical_rss, RunOnce({vrn, "hello there"}, uenv).max_rss_kib);
  }
  std::printf("peak resident memory of a typical single-shot turn: %.1f MB\n", typical_rss / 1024.0);

  std::vector<double> t_stream, t_curl;
  long rss = 0;
  const int stream_runs = 7;
  for (int i = 0; i < stream_runs; ++i) {
    Outcome v = RunOnce({vrn, "--no-tools", prompt}, uenv);
    if (v.status != 0) std::fprintf(stderr, "vrn exited %d\n", v.status);
    t_stream.push_back(v.seconds);
    rss = std::max(rss, v.max_rss_kib);
    Outcome k = RunOnce({"curl", "-sN", "-X", "POST", api + "/v1/chat/completions", "-H",
                         "Authorization: Bearer " + key, "-H", "Content-Type: application/json",
                         "--data", body},
                        env);
    t_curl.push_back(k.seconds);
  }
  double ms = Median(t_stream), mc = Median(t_curl);
  std::printf("streaming %d KiB: vrn %.1f ms, curl -N %.1f ms, ratio %.2f\n", kib, ms * 1e3,
              mc * 1e3, ms / mc);
  std::printf("peak resident memory of that turn (the answer is kept in the history): %.1f MB\n",
              rss / 1024.0);

  backend->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
