// Slow clients against the API listener of vrn-backend.
//
// Starts the service in-process (demo model, in-memory database, the
// production thread count and read limits) and, for a rising number N of
// slow connections (each sends part of its request headers and then nothing
// more, as a client sending one byte every few seconds would), measures the
// latency of /healthz on a fresh connection. The reference is /healthz with
// no slow connection open, measured in the same run. The figure is the
// largest N at which every /healthz answered in under 100 ms, for slow
// connections from one address and from 200 loopback addresses.
//
//   backend_slow_clients [--max N]   (default 1500; bounded by the descriptor limit)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "demo_model.h"
#include "service.h"

namespace {

using Clock = std::chrono::steady_clock;
using vrn::backend::DemoModel;
using vrn::backend::DemoOptions;
using vrn::backend::Service;
using vrn::backend::ServiceOptions;

class SlowConn {
 public:
  SlowConn(int port, const std::string& source) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    static constexpr char kHead[] = "GET /healthz HTTP/1.1\r\nHost: a\r\n";
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
          ::send(fd_, kHead, sizeof kHead - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kHead - 1);
  }
  ~SlowConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  SlowConn(const SlowConn&) = delete;
  SlowConn& operator=(const SlowConn&) = delete;
  bool Ok() const { return ok_; }
  bool Open() const {
    char b;
    ssize_t n = ::recv(fd_, &b, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_;
  bool ok_ = false;
};

struct Figures {
  double p50_ms = 0, max_ms = 0;
  int failed = 0;
};

Figures MeasureHealth(const std::string& url, int rounds) {
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < rounds; ++i) {
    httplib::Client c(url);
    c.set_connection_timeout(2);
    c.set_read_timeout(2);
    const auto t0 = Clock::now();
    auto r = c.Get("/healthz");
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r || r->status != 200) ++f.failed;
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  f.p50_ms = ms[ms.size() / 2];
  f.max_ms = ms.back();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int max_slow = 1500;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--max") == 0) max_slow = std::atoi(argv[++i]);
  }
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  // Both ends of every connection live in this process.
  max_slow = std::min<int>(max_slow, static_cast<int>(rl.rlim_cur / 2) - 100);

  ServiceOptions o;
  o.api_port = 0;
  o.web_port = 0;
  o.db_path = ":memory:";
  o.model = std::make_shared<DemoModel>(DemoOptions{std::chrono::milliseconds(0)});
  auto svc = Service::Start(std::move(o));
  if (!svc) {
    std::fprintf(stderr, "start: %s\n", svc.error().Message().c_str());
    return 1;
  }
  const std::string url = (*svc)->ApiUrl();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  constexpr int kRounds = 20;
  (void)MeasureHealth(url, 5);  // warm-up: the pool's first threads
  const Figures ref = MeasureHealth(url, kRounds);
  std::printf("reference /healthz: p50 %.2f ms, max %.2f ms\n", ref.p50_ms, ref.max_ms);

  int status = 0;
  for (int addresses : {1, 200}) {
    int survived = 0;
    std::printf("slow connections from %d address%s (%d threads, at most %d reading):\n", addresses,
                addresses == 1 ? "" : "es", 512, 256);
    for (int n : {100, 250, 500, 750, 1000, 1500}) {
      if (n > max_slow) break;
      std::vector<std::unique_ptr<SlowConn>> slow;
      for (int i = 0; i < n; ++i) {
        std::string from = addresses == 1 ? "127.0.0.1" : "127.0.0." + std::to_string(2 + i % addresses);
        slow.push_back(std::make_unique<SlowConn>(port, from));
        if (!slow.back()->Ok()) {
          std::fprintf(stderr, "cannot open slow connection %d\n", i);
          return 1;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const Figures f = MeasureHealth(url, kRounds);
      int open = 0;
      for (const auto& c : slow) open += c->Open() ? 1 : 0;
      const bool ok = f.failed == 0 && f.max_ms < 100;
      if (ok) survived = n;
      std::printf("  %5d slow: /healthz p50 %.2f ms (%.1fx reference), max %.2f ms, %d failed; %d slow still open\n",
                  n, f.p50_ms, f.p50_ms / std::max(ref.p50_ms, 0.001), f.max_ms, f.failed, open);
      if (f.failed > 0) status = 1;
    }
    std::printf("  survived: %d slow connections with /healthz under 100 ms\n", survived);
  }
  (*svc)->Stop();
  return status;
}
