/*
 * Drives many HTTP event-stream requests from a single thread over epoll and records, per request,
 * status, body size, time to first body byte and total time. Each Conn is a small state machine:
 * Connect starts a non-blocking connect to loopback, SendRequest pushes the prepared bytes once
 * the socket is writable, and Read passes received bytes to Feed, which splits headers from an
 * identity or chunked body and hands body bytes to Body. RunSseLoad starts connections in start_at
 * order and dispatches epoll events to them. A shared `open` counter, raised at a stream's first
 * body byte and lowered at its end, yields the peak of concurrently streaming answers.
 */
#include "sse_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace vrn::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDone = "data: [DONE]\n\n";

// One connection's progress through its answer.
class Conn {
 public:
  // kConnecting lasts until the socket is writable and the request is fully sent; kIdentity reads
  // until the peer closes; kEnd is terminal, and RunSseLoad skips events for it.
  enum class State { kWaiting, kConnecting, kHeaders, kChunkSize, kChunkData, kChunkEnd, kIdentity, kEnd };

  Conn(const SseRequest* req, SseStream* out) : req_(req), out_(out) {}
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  State state = State::kWaiting;
  Clock::time_point started;

  int Fd() const { return fd_; }
  const SseRequest& Request() const { return *req_; }

  // `started` is set before anything can fail, so a failed stream still measures from its own
  // start. EINPROGRESS is the normal result of a non-blocking connect; its outcome arrives as
  // EPOLLOUT and is read through SO_ERROR in RunSseLoad. On false the state is already kEnd, so
  // the caller does not count the connection as live.
  bool Connect(int epfd, Clock::time_point now) {
    started = now;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Fail("socket: " + std::string(std::strerror(errno)));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(req_->port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      return Fail("connect: " + std::string(std::strerror(errno)));
    }
    state = State::kConnecting;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    // epoll hands back this pointer, so the Conn must stay at one address while registered, which
    // is why RunSseLoad holds each one through a unique_ptr.
    ev.data.ptr = this;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd_, &ev);
    return true;
  }

  // Sends what is left of the request; true while the connection lives.
  bool SendRequest(int epfd) {
    // sent_ keeps progress across calls: after a partial send on EAGAIN the state stays
    // kConnecting, and the next EPOLLOUT calls this again.
    while (sent_ < req_->raw.size()) {
      ssize_t n = ::send(fd_, req_->raw.data() + sent_, req_->raw.size() - sent_, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return Fail("send: " + std::string(std::strerror(errno)));
      }
      sent_ += static_cast<std::size_t>(n);
    }
    // Dropping EPOLLOUT once everything is sent keeps a level-triggered, always-writable socket
    // from waking the loop on every wait.
    state = State::kHeaders;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = this;
    ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd_, &ev);
    return true;
  }

  // Reads what is there; false once the stream ended (well or not).
  bool Read(char* buf, std::size_t cap, Clock::time_point now, int& open) {
    // Drains the socket until EAGAIN, so the shared buffer holds nothing once this returns.
    for (;;) {
      ssize_t n = ::recv(fd_, buf, cap, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        Fail("recv: " + std::string(std::strerror(errno)));
        return End(now, open);
      }
      if (n == 0) {
        // With no chunking, the close is the only end of the body; in chunked mode a close is fine
        // only after the zero-size chunk has set kEnd.
        if (state == State::kIdentity) state = State::kEnd;
        else if (state != State::kEnd) Fail("the connection closed mid-answer");
        return End(now, open);
      }
      Feed(std::string_view(buf, static_cast<std::size_t>(n)), now, open);
      if (state == State::kEnd) return End(now, open);
    }
  }

  bool Fail(std::string why) {
    // Only the first reason is kept, so a later "closed mid-answer" cannot hide the real cause;
    // returning false lets callers write `return Fail(...)`.
    if (out_->error.empty()) out_->error = std::move(why);
    state = State::kEnd;
    return false;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // counted_ makes the decrement of `open` happen at most once, and only for streams that reached
  // Body. Example: status 200 with a tail ending in kDone gives ok; status 503 gives the error
  // "HTTP 503".
  bool End(Clock::time_point now, int& open) {
    out_->total = std::chrono::duration<double>(now - started).count();
    if (counted_) --open;
    counted_ = false;
    out_->ok = out_->error.empty() && out_->status == 200 && tail_.ends_with(kDone);
    if (out_->error.empty() && !out_->ok) {
      out_->error = out_->status != 200 ? "HTTP " + std::to_string(out_->status) : "no [DONE] at the end";
    }
    Close();
    return false;
  }

  // The first non-empty body piece stamps first_byte and enters the stream into `open`. tail_
  // keeps the last 64 bytes, enough for kDone even when it is split across reads: 60 kept plus 10
  // new gives 70, and the first 6 are erased.
  void Body(std::string_view data, Clock::time_point now, int& open) {
    if (data.empty()) return;
    if (out_->first_byte < 0) {
      out_->first_byte = std::chrono::duration<double>(now - started).count();
      counted_ = true;
      ++open;
    }
    out_->bytes += data.size();
    if (data.size() >= 64) {
      tail_.assign(data.substr(data.size() - 64));
    } else {
      tail_.append(data);
      if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
    }
  }

  void Feed(std::string_view in, Clock::time_point now, int& open) {
    while (!in.empty() && state != State::kEnd) {
      switch (state) {
        case State::kHeaders: {
          head_.append(in);
          // Headers can arrive over several reads, so they accumulate in head_ until the blank
          // line.
          const auto end = head_.find("\r\n\r\n");
          if (end == std::string::npos) return;
          std::string_view rest = std::string_view(head_).substr(end + 4);
          const auto sp = head_.find(' ');
          // The status is the number after the first space, e.g. "HTTP/1.1 200 OK" gives atoi("200
          // OK") = 200.
          out_->status = sp == std::string::npos ? 0 : std::atoi(head_.c_str() + sp + 1);
          std::string lower = head_.substr(0, end);
          std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
          state = lower.find("transfer-encoding: chunked") != std::string::npos ? State::kChunkSize : State::kIdentity;
          // `rest` views head_, which is cleared next, so the body bytes that came with the
          // headers are copied before being fed back through the body states.
          std::string keep(rest);
          head_.clear();
          Feed(keep, now, open);
          return;
        }
        case State::kIdentity:
          Body(in, now, open);
          return;
        case State::kChunkSize: {
          const auto nl = in.find('\n');
          // A size line can be split across reads; line_ gathers it. strtoull in base 16 stops at
          // '\r' or ';', so "1a\r\n" gives 26. A zero size ends the stream without reading
          // trailers.
          line_.append(in.substr(0, nl));
          if (nl == std::string_view::npos) return;
          in.remove_prefix(nl + 1);
          left_ = std::strtoull(line_.c_str(), nullptr, 16);
          line_.clear();
          state = left_ == 0 ? State::kEnd : State::kChunkData;
          break;
        }
        case State::kChunkData: {
          // Example: 26 bytes left and 10 in hand takes 10 and leaves 16 for the next read.
          const std::size_t take = std::min<std::size_t>(left_, in.size());
          Body(in.substr(0, take), now, open);
          in.remove_prefix(take);
          left_ -= take;
          if (left_ == 0) state = State::kChunkEnd;
          break;
        }
        case State::kChunkEnd: {
          // Skips the CRLF after a chunk's data, up to and including the newline.
          const auto nl = in.find('\n');
          if (nl == std::string_view::npos) return;
          in.remove_prefix(nl + 1);
          state = State::kChunkSize;
          break;
        }
        default:
          return;
      }
    }
  }

  // Both point into the caller's vectors, which must outlive the Conn.
  const SseRequest* req_;
  SseStream* out_;
  int fd_ = -1;
  std::size_t sent_ = 0;
  std::string head_, line_, tail_;
  std::uint64_t left_ = 0;
  bool counted_ = false;
};

}  // namespace

SseRun RunSseLoad(const std::vector<SseRequest>& requests, double limit_seconds) {
  SseRun run;
  run.streams.resize(requests.size());
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::size_t> order(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    conns.push_back(std::make_unique<Conn>(&requests[i], &run.streams[i]));
    order[i] = i;
  }
  // The stable sort keeps requests with equal start_at in their given order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return requests[a].start_at < requests[b].start_at; });
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  // One buffer serves every connection, since each Read consumes fully before the next event.
  std::vector<char> buf(256 * 1024);
  std::vector<epoll_event> events(1024);
  const auto t0 = Clock::now();
  const auto limit = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_seconds));
  std::size_t next = 0, live = 0;
  int open = 0;
  auto last_end = t0;
  while (next < order.size() || live > 0) {
    auto now = Clock::now();
    if (now >= limit) break;
    // Starts every request whose time has come, including any that fell due while the loop waited.
    while (next < order.size() &&
           t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(requests[order[next]].start_at)) <= now) {
      Conn& c = *conns[order[next++]];
      if (c.Connect(epfd, now)) ++live;
    }
    int timeout_ms = 100;
    if (next < order.size()) {
      const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(requests[order[next]].start_at));
      // Waits at most 100 ms, less when the next start is sooner: due in 30 ms gives 30, overdue
      // gives 0.
      timeout_ms = static_cast<int>(std::clamp<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count(), 0, 100));
    }
    const int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeout_ms);
    now = Clock::now();
    for (int i = 0; i < n; ++i) {
      Conn& c = *static_cast<Conn*>(events[static_cast<std::size_t>(i)].data.ptr);
      if (c.state == Conn::State::kEnd) continue;
      bool alive = true;
      if (c.state == Conn::State::kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.Fd(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          alive = c.Fail("connect: " + std::string(std::strerror(err)));
        } else {
          alive = c.SendRequest(epfd);
        }
      }
      // A request sent in full has moved to kHeaders, so the same event also reads; a partial send
      // leaves kConnecting and skips the read.
      if (alive && c.state != Conn::State::kConnecting) {
        alive = c.Read(buf.data(), buf.size(), now, open);
      }
      if (!alive) {
        c.Close();
        --live;
        last_end = now;
      }
      run.peak = std::max(run.peak, open);
    }
  }
  // Streams still open at the limit fail here without End, so their total stays 0 and ok stays
  // false.
  for (std::size_t i = 0; i < conns.size(); ++i) {
    if (conns[i]->state != Conn::State::kEnd) conns[i]->Fail("not finished within the time limit");
  }
  // Destroying the Conns closes their sockets before the epoll descriptor.
  conns.clear();
  ::close(epfd);
  // Measured from the run's start, not the first request's, to the last end seen; 0 if nothing
  // ended.
  run.wall = std::chrono::duration<double>(last_end - t0).count();
  return run;
}

std::string PostRequest(const std::string& path, const std::string& body, const std::string& headers) {
  // "Connection: close" lets a server without chunking end the body by closing, which Read accepts
  // as the end.
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAccept: text/event-stream\r\n" +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
         "\r\n" + body;
}

double Quantile(std::vector<double>& values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The index is floor(q·n) clamped to the last element: n = 10 and q = 0.5 give index 5; q = 1
  // gives 9.
  const auto i = std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())));
  return values[i];
}

double CpuSeconds(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // The fields after the command name (which may hold blanks): state is
  // field 3, utime 14, stime 15.
  const char* p = std::strrchr(buf, ')');
  if (!p || static_cast<std::size_t>(p - buf) >= n) return 0;
  unsigned long long utime = 0, stime = 0;
  // Skips the state (%c), five signed and five unsigned fields (4 to 13) to reach utime and stime,
  // in clock ticks: 250 ticks at 100 per second are 2.5 s.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace vrn::bench
