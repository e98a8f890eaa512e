#include "listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include <httplib.h>

namespace vrn::backend {

namespace {

// Pending connections the kernel may hold for us; cpp-httplib listens with a
// backlog of 5, too few for a burst of hundreds of clients.
constexpr int kBacklog = 1024;

struct Endpoint {
  std::string addr;
  int port = -1;
};

Endpoint EndpointOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    e.port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    e.port = ntohs(in6->sin6_port);
  }
  e.addr = buf;
  return e;
}

int PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

// Calls `fn(fd, local, peer)` for every connected TCP socket of the process
// whose local port is `port`. The guard runs this ten times a second over
// every descriptor of the process (streams, upstream connections, the other
// listener's): sockets of other ports cost one system call and no strings.
template <class F>
void ForEachConnection(int port, F&& fn) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (dirent* ent = ::readdir(dir)) {
    int fd = std::atoi(ent->d_name);
    if (fd <= 2 || fd == own) continue;
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
    if (PortOf(local) != port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    fn(fd, EndpointOf(local), EndpointOf(peer));
  }
  ::closedir(dir);
}

class RawServer : public httplib::Server {
 public:
  int RawSocket() const { return svr_sock_; }
  // After cpp-httplib gave up on a failed listening socket it has closed it
  // but still holds its number; forgetting it keeps stop() from closing a
  // descriptor that may since belong to someone else.
  void ForgetSocket() { svr_sock_ = INVALID_SOCKET; }
};

using Clock = std::chrono::steady_clock;

// How often the guard looks at the open connections.
constexpr auto kGuardInterval = std::chrono::milliseconds(100);

std::string PeerKey(const std::string& addr, int port) { return addr + " " + std::to_string(port); }

// Whether a whole request head has arrived on `fd` and waits to be read:
// then the client is not slow, the service is (a burst of clients behind one
// address on a busy machine), and the connection is not closed for a limit.
bool HeadWaiting(int fd) {
  char buf[8192];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace

class Listener::Impl {
 public:
  explicit Impl(ReadLimits l) : limits(l) {}

  RawServer svr;
  ReadLimits limits;
  std::jthread thread;
  std::jthread guard;
  std::size_t threads = 0;
  int port = -1;
  std::atomic<bool> stopped{false};

  // What the guard knows of each connection, by peer address and port.
  struct Conn {
    bool in_handler = false;
    bool closed = false;  // shut down by the guard; gone soon
    Clock::time_point since;  // of the current state
  };
  std::mutex mu;  // guards conns
  std::map<std::string, Conn> conns;

  void SetState(const httplib::Request& req, bool in_handler) {
    std::lock_guard lock(mu);
    Conn& c = conns[PeerKey(req.remote_addr, req.remote_port)];
    c.in_handler = in_handler;
    c.since = Clock::now();
  }
  void Guard(std::stop_token st);
  void Check();
};

// Closes connections that take too long to send their request, and the
// oldest reading ones beyond the limits: slow clients cannot hold the
// listener's threads, and a new request always finds one.
void Listener::Impl::Guard(std::stop_token st) {
  std::mutex wait_mu;
  std::condition_variable_any cv;
  std::unique_lock lock(wait_mu);
  for (;;) {
    cv.wait_for(lock, st, kGuardInterval, [] { return false; });
    if (st.stop_requested()) return;
    Check();
  }
}

void Listener::Impl::Check() {
  struct Reading {
    int fd;
    std::string key, addr;
    Clock::time_point since;
  };
  const auto now = Clock::now();
  std::vector<Reading> reading;
  std::vector<std::pair<int, std::string>> doomed;  // fd, peer key
  std::lock_guard lock(mu);
  std::set<std::string> seen;
  ForEachConnection(port, [&](int fd, const Endpoint&, const Endpoint& peer) {
    std::string key = PeerKey(peer.addr, peer.port);
    auto it = conns.try_emplace(key, Conn{false, false, now}).first;
    seen.insert(key);
    const Conn& c = it->second;
    if (c.in_handler || c.closed) return;
    if (now - c.since >= limits.deadline) {
      doomed.emplace_back(fd, key);
    } else {
      reading.push_back({fd, key, peer.addr, c.since});
    }
  });
  std::erase_if(conns, [&](const auto& kv) { return !seen.contains(kv.first); });
  // Oldest first: a request that is merely slow is the likeliest to be an
  // attack, and the newest is the one a real client waits for.
  std::sort(reading.begin(), reading.end(), [](const Reading& a, const Reading& b) { return a.since < b.since; });
  const std::size_t total = limits.total != 0 ? limits.total : std::max<std::size_t>(1, threads / 2);
  std::map<std::string, std::size_t> per_address;
  for (const Reading& r : reading) ++per_address[r.addr];
  std::size_t left = reading.size();
  for (const Reading& r : reading) {
    // A connection first seen now has had no chance yet: it stays.
    if (r.since == now) continue;
    std::size_t& mine = per_address[r.addr];
    if ((left > total || mine > limits.per_address) && !HeadWaiting(r.fd)) {
      doomed.emplace_back(r.fd, r.key);
      --left;
      --mine;
    }
  }
  for (const auto& [fd, key] : doomed) {
    // The descriptor may have been closed and reused since the scan.
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    const Endpoint e = EndpointOf(peer);
    if (PeerKey(e.addr, e.port) != key) continue;
    ::shutdown(fd, SHUT_RDWR);
    conns[key].closed = true;
  }
}

Listener::Listener(std::size_t threads, ReadLimits limits) : impl_(std::make_unique<Impl>(limits)) {
  impl_->threads = threads;
  impl_->svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // The end of an answer (cpp-httplib logs it once written) starts the wait
  // for the connection's next request.
  impl_->svr.set_logger([impl = impl_.get()](const httplib::Request& req, const httplib::Response&) {
    impl->SetState(req, false);
  });
  // SO_REUSEADDR only: a restarted server may bind while connections of the
  // last one linger in TIME_WAIT. cpp-httplib's default adds SO_REUSEPORT,
  // with which a second server binds the same port and the kernel splits
  // the connections between the two.
  impl_->svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

Listener::~Listener() { Stop(); }

httplib::Server& Listener::Server() { return impl_->svr; }

Result<int> Listener::Bind(const std::string& host, int port) {
  int bound = port;
  // cpp-httplib reports only success; errno still holds why bind() failed.
  errno = 0;
  const bool ok = port == 0 ? (bound = impl_->svr.bind_to_any_port(host)) > 0 : impl_->svr.bind_to_port(host, port);
  if (!ok) {
    const int err = errno;
    const std::string where = "cannot listen on " + host + ":" + std::to_string(port);
    if (err == EADDRINUSE) return Fail(where + ": address already in use");
    if (err != 0) return Fail(MakeSystemError(where, err));
    return Fail(where + ": the address is not available");
  }
  if (::listen(impl_->svr.RawSocket(), kBacklog) != 0) {
    return Fail(MakeSystemError("listen on " + host + ":" + std::to_string(bound), errno));
  }
  impl_->port = bound;
  return bound;
}

void Listener::Start(std::function<void()> on_failure) {
  impl_->thread = std::jthread([this, on_failure = std::move(on_failure)] {
    // cpp-httplib answers false when accept() fails for good; after stop()
    // it answers true.
    if (impl_->svr.listen_after_bind() || impl_->stopped) return;
    impl_->svr.ForgetSocket();
    std::fprintf(stderr, "vrn-backend: the listener on port %d stopped accepting connections\n", impl_->port);
    if (on_failure) on_failure();
  });
  impl_->guard = std::jthread([this](std::stop_token st) { impl_->Guard(st); });
}

void Listener::RequestRead(const httplib::Request& req) { impl_->SetState(req, true); }

void Listener::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->guard.joinable()) {
    impl_->guard.request_stop();
    impl_->guard.join();
  }
  impl_->svr.stop();
  // cpp-httplib's stop() does nothing while its accept loop has not begun
  // yet (a stop right after start); a listening socket that is shut down
  // ends that loop whenever it begins.
  if (const int sock = impl_->svr.RawSocket(); sock != INVALID_SOCKET) ::shutdown(sock, SHUT_RDWR);
  // Connections still open belong to handlers or to idle keep-alive waits;
  // ending them lets the pool finish now instead of after its time-outs.
  const int port = impl_->port;
  ForEachConnection(port, [](int fd, const Endpoint&, const Endpoint&) { ::shutdown(fd, SHUT_RDWR); });
  if (impl_->thread.joinable()) impl_->thread.join();
}

void DropConnection(const httplib::Request& req) {
  ForEachConnection(req.local_port, [&](int fd, const Endpoint&, const Endpoint& peer) {
    if (peer.port == req.remote_port && peer.addr == req.remote_addr) {
      ::shutdown(fd, SHUT_RDWR);
    }
  });
}

Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("address \"" + std::string(addr) + "\" has no port (HOST:PORT)");
  std::string host(addr.substr(0, colon));
  std::string_view port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Fail("address \"" + std::string(addr) + "\" has no host (HOST:PORT)");
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return Fail("address \"" + std::string(addr) + "\" has a bad port");
  }
  return std::make_pair(host, port);
}

}  // namespace vrn::backend
