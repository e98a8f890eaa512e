// Concurrent streams of vrn-backend.
//
// Starts the real `vrn-backend serve` (demo model, fault mode, a private
// database) and measures:
//   1. one paced stream alone (the reference);
//   2. N paced streams at once (default 256): every stream must end with
//      [DONE], all N must be open at the same moment, and the wall time is
//      reported as a ratio to the reference (1.0 would be perfect overlap);
//   3. N unpaced "bench K" streams at once: aggregate throughput;
//   4. one unpaced 8 MiB stream alone: the throughput of one stream.
// The client is one epoll thread that decodes the chunked body without
// parsing its events (sse_load.h), so that it leaves the cores to the server.
// Exits 1 when a stream fails or fewer than N were open together.
//
//   backend_streams [--streams N] [--kib K] [--binary PATH] [--no-paced]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend_process.h"
#include "sse_load.h"

namespace {

using json = nlohmann::json;

using vrn::bench::SseRequest;
using vrn::bench::SseRun;

// N requests for `prompt`, all started at once.
SseRun RunStreams(int port, const std::string& key, int n, const std::string& prompt) {
  const std::string body = json({{"model", "demo"},
                                 {"stream", true},
                                 {"messages", {{{"role", "user"}, {"content", prompt}}}}})
                               .dump();
  std::vector<SseRequest> reqs(static_cast<std::size_t>(n));
  for (SseRequest& r : reqs) {
    r.port = port;
    r.raw = vrn::bench::PostRequest("/v1/chat/completions", body, "Authorization: Bearer " + key + "\r\n");
  }
  return vrn::bench::RunSseLoad(reqs);
}

int backend_pid = 0;

void Report(const char* name, const SseRun& r, double cpu) {
  std::vector<double> fb;
  std::size_t ok = 0, bytes = 0;
  for (const auto& s : r.streams) {
    if (s.ok) ++ok;
    bytes += s.bytes;
    fb.push_back(s.first_byte);
  }
  const double p50 = vrn::bench::Quantile(fb, 0.5), p99 = vrn::bench::Quantile(fb, 0.99);
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("%-28s streams %4zu  ok %4zu  peak open %4d  wall %7.3f s  %8.2f MiB/s  first byte p50 %6.1f ms p99 %6.1f ms"
              "  server cpu %6.3f s (%.1f MiB per cpu-s)\n",
              name, r.streams.size(), ok, r.peak, r.wall, mib / r.wall, p50 * 1000, p99 * 1000, cpu,
              cpu > 0 ? mib / cpu : 0.0);
  for (const auto& s : r.streams) {
    if (!s.ok) {
      std::printf("  first failure: %s\n", s.error.c_str());
      break;
    }
  }
}

// Runs `n` streams of `prompt` and reports them with the server's CPU time.
SseRun Phase(const char* name, int port, const std::string& key, int n, const std::string& prompt) {
  const double cpu = vrn::bench::CpuSeconds(backend_pid);
  SseRun r = RunStreams(port, key, n, prompt);
  Report(name, r, vrn::bench::CpuSeconds(backend_pid) - cpu);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 256;
  int kib = 64;
  bool paced = true;  // --no-paced: only the unpaced runs (for profiling)
  std::string binary = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/vrn-backend";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-paced") paced = false;
    if (i + 1 >= argc) break;
    if (a == "--streams") n = std::atoi(argv[++i]);
    if (a == "--kib") kib = std::atoi(argv[++i]);
    if (a == "--binary") binary = argv[++i];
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
  const int port = std::stoi(api.substr(api.rfind(':') + 1));
  const std::string key = (*backend)->Key();

  // Paced streams: 20 ms before each event (about 180 events), so every
  // stream stays open for some seconds, as a model's answer does, and all of
  // them overlap.
  httplib::Client ctl(api);
  ctl.Post("/_faults", R"({"on":"chat","times":0,"match":{"prompt_contains":"bench 8"},"event_delay_ms":20})",
           "application/json");
  std::printf("vrn-backend concurrent streams (%s)\n", api.c_str());
  backend_pid = (*backend)->Child().Pid();
  SseRun one, many;
  if (paced) {
    one = Phase("1 paced stream (reference)", port, key, 1, "bench 8");
    many = Phase((std::to_string(n) + " paced streams").c_str(), port, key, n, "bench 8");
  }
  ctl.Delete("/_faults");
  SseRun bulk = Phase((std::to_string(n) + " x " + std::to_string(kib) + " KiB unpaced").c_str(), port, key, n,
                      "bench " + std::to_string(kib));
  SseRun big = Phase("1 x 8 MiB unpaced", port, key, 1, "bench 8192");
  std::printf("one stream: %.1f MB/s\n", big.streams[0].bytes / big.wall / 1e6);
  if (paced) std::printf("ratio: %d concurrent paced streams took %.2f x the time of one\n", n, many.wall / one.wall);

  backend->reset();  // stops the service before its directory goes
  std::filesystem::remove_all(dir);

  auto all_ok = [](const SseRun& r) {
    return std::all_of(r.streams.begin(), r.streams.end(), [](const vrn::bench::SseStream& s) { return s.ok; });
  };
  if (!all_ok(one) || !all_ok(many) || !all_ok(bulk) || !all_ok(big) || (paced && many.peak < n)) {
    std::fprintf(stderr, "FAILED: not every stream completed, or fewer than %d were open together\n", n);
    return 1;
  }
  return 0;
}
