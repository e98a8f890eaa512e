// Whole-process figures of vrn, each as a ratio against a reference measured
// in the same run (these machines are noisy):
//   1. start-up: `vrn --version` against `git --version`;
//   2. streaming: vrn printing a long demo answer ("bench K", K KiB) against
//      `curl -N` reading the same kind of stream from the same backend;
//   3. peak resident memory of that single-shot turn (from wait4).
//
//   agent_bench [--bin DIR] [--runs N] [--kib K]
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"


namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  auto env = vrn::bench::BaseEnv();

  // 1. Start-up.
  std::vector<double> t_vrn, t_git;
  for (int i = 0; i < runs; ++i) {
    t_vrn.push_back(vrn::bench::RunMeasured({vrn, "--version"}, env).seconds);
    t_git.push_back(vrn::bench::RunMeasured({"git", "--version"}, env).seconds);
  }
  double sv = Median(t_vrn), sg = Median(t_git);
  std::printf("start-up: vrn --version %.2f ms, git --version %.2f ms, ratio %.2f\n", sv * 1e3,
              sg * 1e3, sv / sg);

  // 2. A backend with the demo model, unpaced.
  auto user = vrn::bench::StartDemoUser(bin, env);
  if (!user) {
    std::fprintf(stderr, "%s\n", user.error().Message().c_str());
    return 1;
  }
  const std::string api = (*user)->backend->Api();
  const std::string key = (*user)->backend->Key();
  const std::vector<std::string>& uenv = (*user)->env;

  const std::string prompt = "bench " + std::to_string(kib);
  const std::string body = "{\"model\":\"demo\",\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"" +
                           prompt + "\"}]}";
  // A typical turn: a short answer.
  long typical_rss = 0;
  for (int i = 0; i < 5; ++i) {
    typical_rss = std::max(typical_rss, vrn::bench::RunMeasured({vrn, "hello there"}, uenv).max_rss_kib);
  }
  std::printf("peak resident memory of a typical single-shot turn: %.1f MB\n", typical_rss / 1024.0);

  std::vector<double> t_stream, t_curl;
  long rss = 0;
  const int stream_runs = 7;
  for (int i = 0; i < stream_runs; ++i) {
    vrn::bench::Measured v = vrn::bench::RunMeasured({vrn, "--no-tools", prompt}, uenv);
    if (v.status != 0) std::fprintf(stderr, "vrn exited %d\n", v.status);
    t_stream.push_back(v.seconds);
    rss = std::max(rss, v.max_rss_kib);
    vrn::bench::Measured k = vrn::bench::RunMeasured({"curl", "-sN", "-X", "POST", api + "/v1/chat/completions", "-H",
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

  user->reset();
  return 0;
}
