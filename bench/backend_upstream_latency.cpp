// Added first-byte latency of vrn-backend in front of a model server.
//
// A cheap OpenAI-compatible streaming model server runs in this process
// (one epoll thread, prepared bytes, no JSON parsing): it answers every chat
// request with its first event at once, then one event every --interval-ms
// until --events events, usage and [DONE]. The same load is sent straight
// to it (the reference) and through `vrn-backend serve --model upstream:URL`
// (measured): open-loop arrivals spread so that about N streams (default
// 256) are open at any moment, --rounds x N requests in all; then a burst
// of N requests at once. Reported: first-byte latency (request start to the
// first body byte) p50/p99 of each, and what the gateway adds.
//
//   backend_upstream_latency [--streams N] [--rounds R] [--events E]
//                            [--interval-ms MS] [--binary PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "backend_process.h"
#include "sse_load.h"

namespace {

using Clock = std::chrono::steady_clock;

// Frames a payload as an HTTP/1.1 chunk: its size in hex, CRLF, the payload, CRLF. A 5-byte
// payload becomes "5\r\n" + payload + "\r\n".
std::string Chunk(const std::string& payload) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
  return size + payload + "\r\n";
}

// Wraps one SSE event, "data: ...\n\n", in a single chunk.
std::string Event(const std::string& json) { return Chunk("data: " + json + "\n\n"); }

// The model server: one thread, one epoll set, every answer made of
// prepared bytes.
class ModelServer {
 public:
  // piece_ and tail_ are built once, and every connection sends the same bytes. The tail reports
  // completion_tokens = events and total_tokens = events + 3 (50 gives 53), then [DONE], then the
  // zero-size chunk that ends the body.
  ModelServer(int events, std::chrono::milliseconds interval) : events_(events), interval_(interval) {
    const std::string head = R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m",)";
    piece_ = Event(head + R"("choices":[{"index":0,"delta":{"content":"word "},"finish_reason":null}]})");
    tail_ = Event(head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") +
            Event(head + R"("choices":[],"usage":{"prompt_tokens":3,"completion_tokens":)" +
                  std::to_string(events) + R"(,"total_tokens":)" + std::to_string(events + 3) + "}}") +
            Chunk("data: [DONE]\n\n") + "0\r\n\r\n";
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back into
    // port_.
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    // The eventfd, tagged &wake_, lets the destructor wake epoll_wait at once instead of after its
    // time-out of up to 100 ms.
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // A null tag marks the listening socket. Loop tells the listener, the wake-up and connections
    // apart only by these tags.
    Watch(listen_, nullptr);
    Watch(wake_, &wake_);
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  // The stop is requested and the loop woken before join. conns_ is cleared only after join,
  // because only the loop thread touches it.
  ~ModelServer() {
    thread_.request_stop();
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    conns_.clear();
    ::close(listen_);
    ::close(wake_);
    ::close(epfd_);
  }
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  int Port() const { return port_; }

 private:
  struct Conn {
    int fd = -1;
    std::uint64_t id = 0;
    std::string in;
    // Starts at -1 while the request is still being gathered, then counts the pieces sent.
    int sent = 0;       // events sent; -1 before the request is whole
    // After the tail the Conn stays in conns_ until the peer closes and Readable sees end of file.
    bool done = false;  // the answer is written whole
    ~Conn() {
      if (fd >= 0) ::close(fd);
    }
  };

  void Watch(int fd, void* tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = tag;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  }

  // Writes `bytes` whole: the answers are small, the socket buffer takes them.
  static bool Put(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      // When the socket buffer is full, Put spins with yield, which holds up the whole loop thread
      // meanwhile.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        std::this_thread::yield();
        continue;
      }
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  void Accept() {
    for (;;) {
      // Accepts until accept4 fails. EAGAIN and any other error both end the loop.
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // conns_ owns each Conn, and epoll holds only a raw pointer to it. The pointer stays valid
      // until Close, which removes the descriptor from epoll before erasing.
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      // Ids are never reused, so a timer left behind by a closed connection finds nothing in Tick.
      c->id = ++ids_;
      c->sent = -1;
      Watch(fd, c.get());
      conns_[c->id] = std::move(c);
    }
  }

  void Readable(Conn& c) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      // Close erases the Conn, so c must not be touched after it. Hence the immediate return.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return Close(c);
      if (n < 0) break;
      // Bytes arriving after the request is whole are read and dropped.
      if (c.sent < 0) c.in.append(buf, static_cast<std::size_t>(n));
    }
    if (c.sent >= 0) return;
    const auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::size_t length = 0;
    std::string head = c.in.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // 15 is the length of "content-length:". If the headers end at offset 100 and give a length of
    // 80, the request is whole at 100 + 4 + 80 = 184 bytes.
    if (auto at = head.find("content-length:"); at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    if (c.in.size() < end + 4 + length) return;
    // Any GET gets the model list and the connection is closed. Any other request starts a stream.
    // The path is not looked at.
    if (head.starts_with("get ")) {
      const std::string body = R"({"object":"list","data":[{"id":"m","object":"model"}]})";
      Put(c.fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
      return Close(c);
    }
    // The first piece goes out with the headers, so one event counts as sent.
    c.sent = 1;
    if (!Put(c.fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                   "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + piece_)) {
      return Close(c);
    }
    timers_.push({Clock::now() + interval_, c.id});
  }

  // Starting from 1, each tick adds a piece until sent equals events_, so events_ pieces go out
  // one interval apart. The tick after that sends the tail: 50 events every 20 ms end about 1.0 s
  // after the request, matching stream_seconds in main.
  void Tick(std::uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    if (c.sent < events_) {
      ++c.sent;
      if (!Put(c.fd, piece_)) return Close(c);
      timers_.push({Clock::now() + interval_, c.id});
      return;
    }
    Put(c.fd, tail_);
    ::shutdown(c.fd, SHUT_WR);
    c.done = true;  // closed when the peer closes
  }

  void Close(Conn& c) {
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
    conns_.erase(c.id);
  }

  void Loop(std::stop_token st) {
    std::vector<epoll_event> events(512);
    while (!st.stop_requested()) {
      // The wait is at most 100 ms, or less when a timer is due sooner. The +1 rounds up: 7.4 ms
      // left casts to 7 and waits 8, so the loop does not wake just before a timer is due.
      int timeout = 100;
      if (!timers_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timers_.top().due - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long>(left + 1, 0, 100));
      }
      const int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < n; ++i) {
        void* tag = events[static_cast<std::size_t>(i)].data.ptr;
        if (tag == nullptr) {
          Accept();
        } else if (tag != &wake_) {
          Readable(*static_cast<Conn*>(tag));
        }
      }
      const auto now = Clock::now();
      // std::greater<> with operator> makes timers_ a min-heap, so due timers fire earliest first.
      while (!timers_.empty() && timers_.top().due <= now) {
        const std::uint64_t id = timers_.top().id;
        timers_.pop();
        Tick(id);
      }
    }
  }

  struct Timer {
    Clock::time_point due;
    std::uint64_t id;
    bool operator>(const Timer& o) const { return due > o.due; }
  };

  int events_;
  std::chrono::milliseconds interval_;
  std::string piece_, tail_;
  int listen_ = -1, epfd_ = -1, wake_ = -1, port_ = 0;
  std::uint64_t ids_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::jthread thread_;
};

int backend_pid = 0;

struct Figures {
  double p50 = 0, p99 = 0;
  // For reference runs the load does not go through vrn-backend, so this stays near zero.
  double cpu = 0;  // CPU seconds vrn-backend used meanwhile
  std::size_t ok = 0, total = 0;
  // The largest number of streams that were open at the same moment.
  int peak = 0;
  std::string failure;
};

Figures Measure(int port, const std::string& headers, int n, int rounds, double stream_seconds) {
  const std::string body =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"Say something."}]})";
  // rounds 0: a burst of n requests at once.
  const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(std::max(rounds, 1));
  std::vector<vrn::bench::SseRequest> reqs(count);
  // Open-loop arrivals, one every stream_seconds / n: about n streams open
  // at any moment once the first ones are under way.
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    reqs[i].port = port;
    reqs[i].raw = vrn::bench::PostRequest("/v1/chat/completions", body, headers);
    // With n = 256 and stream_seconds = 1.0, a request starts about every 3.9 ms. Each stream
    // lasts about 1 s, so roughly 256 overlap.
    reqs[i].start_at = rounds == 0 ? 0 : stream_seconds * static_cast<double>(i) / n;
  }
  const double cpu = vrn::bench::CpuSeconds(backend_pid);
  vrn::bench::SseRun run = vrn::bench::RunSseLoad(reqs);
  Figures f;
  f.cpu = vrn::bench::CpuSeconds(backend_pid) - cpu;
  std::vector<double> fb;
  for (const auto& s : run.streams) {
    ++f.total;
    if (s.ok) {
      ++f.ok;
      // Only completed streams feed the latency figures. Failures show up in the ok count and the
      // first failure text.
      fb.push_back(s.first_byte);
    } else if (f.failure.empty()) {
      f.failure = s.error;
    }
  }
  f.p50 = vrn::bench::Quantile(fb, 0.5) * 1000;
  f.p99 = vrn::bench::Quantile(fb, 0.99) * 1000;
  f.peak = run.peak;
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("  %-34s ok %5zu/%-5zu peak open %4d  first byte p50 %7.2f ms  p99 %7.2f ms  vrn-backend cpu %.2f s\n",
              name, f.ok, f.total, f.peak, f.p50, f.p99, f.cpu);
  if (!f.failure.empty()) std::printf("    first failure: %s\n", f.failure.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int n = 256, rounds = 4, events = 50, interval_ms = 20;
  std::string binary = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/vrn-backend";
  // Options come in pairs, and a trailing option without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--streams") n = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--events") events = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--interval-ms") interval_ms = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--binary") binary = argv[i + 1];
  }
  // Writes to sockets closed by the peer then return errors instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    // The soft descriptor limit is raised to the hard one, because the load client's sockets and
    // the model server's connections all live in this process.
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // The model server starts first so that its port can go into the backend's --model option.
  ModelServer model(events, std::chrono::milliseconds(interval_ms));
  char tmpl[] = "/tmp/vrn-backend-upstream-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  vrn::test_support::BackendOptions opts;
  opts.binary = binary;
  opts.dir = dir;
  opts.model = "upstream:http://127.0.0.1:" + std::to_string(model.Port()) + "/v1";
  auto backend = vrn::test_support::BackendProcess::Start(opts);
  if (!backend) {
    std::fprintf(stderr, "vrn-backend did not start: %s\n", backend.error().Message().c_str());
    return 1;
  }
  const std::string api = (*backend)->Api();
  backend_pid = (*backend)->Child().Pid();
  const int api_port = std::stoi(api.substr(api.rfind(':') + 1));
  const std::string auth = "Authorization: Bearer " + (*backend)->Key() + "\r\n";
  // 50 events every 20 ms gives 1.0 s.
  const double stream_seconds = events * interval_ms / 1000.0;

  std::printf("vrn-backend upstream first-byte latency: %d streams open, %d requests, %d events every %d ms\n", n,
              n * rounds, events, interval_ms);
  (void)Measure(api_port, auth, 16, 0, 0);  // warm-up: the gateway's pool threads, the database pages
  // The reference goes straight to the model server, which needs no Authorization header.
  const Figures ref = Measure(model.Port(), "", n, rounds, stream_seconds);
  Print("model server alone (reference)", ref);
  const Figures via = Measure(api_port, auth, n, rounds, stream_seconds);
  Print("through vrn-backend", via);
  // What the gateway adds is the difference of the two percentiles, not a percentile of
  // per-request differences.
  std::printf("  added: p50 %.2f ms, p99 %.2f ms\n", via.p50 - ref.p50, via.p99 - ref.p99);
  std::printf("burst of %d requests at once:\n", n);
  const Figures ref_burst = Measure(model.Port(), "", n, 0, 0);
  Print("model server alone (reference)", ref_burst);
  const Figures via_burst = Measure(api_port, auth, n, 0, 0);
  Print("through vrn-backend", via_burst);
  std::printf("  added: p50 %.2f ms, p99 %.2f ms\n", via_burst.p50 - ref_burst.p50, via_burst.p99 - ref_burst.p99);

  // The backend is stopped before its directory is removed.
  backend->reset();
  std::filesystem::remove_all(dir);
  // Only failed streams make the run fail. The latency figures are reported but never judged.
  const bool ok = ref.ok == ref.total && via.ok == via.total && ref_burst.ok == ref_burst.total &&
                  via_burst.ok == via_burst.total;
  if (!ok) {
    std::fprintf(stderr, "FAILED: not every stream completed\n");
    return 1;
  }
  return 0;
}
