// Concurrent streams of vrn-backend.
//
// Starts the real `vrn-backend serve` (demo model, fault mode, a private
// database) and measures:
//   1. one paced stream alone (the reference);
//   2. N paced streams at once (default 256): every stream must end with
//      [DONE], all N must be open at the same moment, and the wall time is
//      reported as a ratio to the reference (1.0 would be perfect overlap);
//   3. N unpaced "bench K" streams at once: aggregate throughput.
// Exits 1 when a stream fails or fewer than N were open together.
//
//   backend_streams [--streams N] [--kib K] [--binary PATH]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct StreamStats {
  bool ok = false;
  std::size_t bytes = 0;
  double first_byte = 0;  // seconds from start
  double total = 0;
};

struct Run {
  std::vector<StreamStats> streams;
  double wall = 0;
  int peak = 0;
};

Run RunStreams(const std::string& api, const std::string& key, int n, const std::string& prompt) {
  Run run;
  run.streams.resize(static_cast<std::size_t>(n));
  std::atomic<int> open{0}, peak{0}, ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      StreamStats& st = run.streams[static_cast<std::size_t>(i)];
      httplib::Client cli(api);
      cli.set_connection_timeout(30);
      cli.set_read_timeout(120);
      httplib::Request req;
      req.method = "POST";
      req.path = "/v1/chat/completions";
      req.headers = {{"Authorization", "Bearer " + key}};
      req.set_header("Content-Type", "application/json");
      req.body = json({{"model", "demo"},
                       {"stream", true},
                       {"messages", {{{"role", "user"}, {"content", prompt}}}}})
                     .dump();
      std::string tail;
      bool counted = false;
      const auto start = Clock::now();
      req.content_receiver = [&](const char* data, std::size_t len, std::uint64_t, std::uint64_t) {
        if (!counted) {
          counted = true;
          st.first_byte = Seconds(Clock::now() - start);
          int now = ++open;
          int p = peak.load();
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
        }
        st.bytes += len;
        tail.append(data, len);
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
        return true;
      };
      ++ready;
      while (!go) std::this_thread::yield();
      httplib::Response res;
      httplib::Error err;
      bool sent = cli.send(req, res, err);
      if (counted) --open;
      st.total = Seconds(Clock::now() - start);
      st.ok = sent && res.status == 200 && tail.ends_with("data: [DONE]\n\n");
    });
  }
  while (ready < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  run.wall = Seconds(Clock::now() - start);
  run.peak = peak;
  return run;
}

void Report(const char* name, const Run& r) {
  std::vector<double> fb;
  std::size_t ok = 0, bytes = 0;
  for (const auto& s : r.streams) {
    if (s.ok) ++ok;
    bytes += s.bytes;
    fb.push_back(s.first_byte);
  }
  std::sort(fb.begin(), fb.end());
  auto pct = [&](double q) { return fb.empty() ? 0.0 : fb[std::min(fb.size() - 1, static_cast<std::size_t>(q * fb.size()))]; };
  std::printf("%-28s streams %4zu  ok %4zu  peak open %4d  wall %7.3f s  %8.2f MiB/s  first byte p50 %6.1f ms p99 %6.1f ms\n",
              name, r.streams.size(), ok, r.peak, r.wall, bytes / r.wall / (1024.0 * 1024.0), pct(0.5) * 1000,
              pct(0.99) * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  int n = 256;
  int kib = 64;
  std::string binary = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/vrn-backend";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--streams") n = std::atoi(argv[i + 1]);
    if (a == "--kib") kib = std::atoi(argv[i + 1]);
    if (a == "--binary") binary = argv[i + 1];
  }
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/vrn-backend-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  vrn::test_support::BackendOptions opts;
  opts.binary = binary;
  opts.dir = dir;
  opts.extra_args = {"--faults"};
  auto backend = vrn::test_support::BackendProcess::Start(opts);
  if (!backend) {
    std::fprintf(stderr, "vrn-backend did not start: %s\n", backend.error().Message().c_str());
    return 1;
  }
  const std::string api = (*backend)->Api();
  const std::string key = (*backend)->Key();

  // Paced streams: 20 ms before each event (about 180 events), so every
  // stream stays open for some seconds, as a model's answer does, and all of
  // them overlap.
  httplib::Client ctl(api);
  ctl.Post("/_faults", R"({"on":"chat","times":0,"match":{"prompt_contains":"bench 8"},"event_delay_ms":20})",
           "application/json");
  std::printf("vrn-backend concurrent streams (%s)\n", api.c_str());
  Run one = RunStreams(api, key, 1, "bench 8");
  Report("1 paced stream (reference)", one);
  Run many = RunStreams(api, key, n, "bench 8");
  Report((std::to_string(n) + " paced streams").c_str(), many);
  ctl.Delete("/_faults");
  Run bulk = RunStreams(api, key, n, "bench " + std::to_string(kib));
  Report((std::to_string(n) + " x " + std::to_string(kib) + " KiB unpaced").c_str(), bulk);
  std::printf("ratio: %d concurrent paced streams took %.2f x the time of one\n", n, many.wall / one.wall);

  backend->reset();  // stops the service before its directory goes
  std::filesystem::remove_all(dir);

  auto all_ok = [](const Run& r) {
    return std::all_of(r.streams.begin(), r.streams.end(), [](const StreamStats& s) { return s.ok; });
  };
  if (!all_ok(one) || !all_ok(many) || !all_ok(bulk) || many.peak < n) {
    std::fprintf(stderr, "FAILED: not every stream completed, or fewer than %d were open together\n", n);
    return 1;
  }
  return 0;
}
