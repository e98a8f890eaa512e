/*
 * Implements the loopback HTTP test server on raw sockets. The acceptor thread wraps each accepted
 * socket in a shared Conn and gives it a handler thread, and keeps both so the destructor can
 * interrupt and join them. Conn buffers received bytes in pending_, so ReadRequest returns one
 * request and keeps any bytes that follow for the next call. RequestServer's handler reads one
 * request, records it under mu_, then calls the test's handler.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vrn::test_support {
namespace {

// A TCP socket bound to an ephemeral loopback port; the port through `port`.
int BindLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

void Signal::Notify() {
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

bool Signal::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate lets a Notify that came before Wait still count, and set_ is never cleared, so
  // every later Wait returns true at once.
  return cv_.wait_for(lock, limit, [&] { return set_; });
}

bool Conn::ReadRequest(Received& r) {
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return false;
  }
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  std::size_t pos = head.find("\r\n");
  std::string line = head.substr(0, pos);
  auto sp1 = line.find(' ');
  // For `GET /page HTTP/1.1`, sp1 is 3 and sp2 is 9, which gives method `GET` and target `/page`.
  auto sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // pos sits on the CRLF before each field, and the last field runs to the end of the head; a line
  // without a colon is skipped.
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string field = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = field.find(':');
    if (colon != std::string::npos) {
      std::string value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.Add(field.substr(0, colon), value);
    }
    pos = next;
  }
  std::size_t length = r.headers.Has("Content-Length") ? std::stoul(r.headers.get("Content-Length")) : 0;
  while (pending_.size() < length) {
    if (!Fill()) return false;
  }
  r.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return true;
}

bool Conn::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; short
    // writes loop until everything is sent.
    ssize_t n = ::send(Fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Conn::Respond(int status, std::string_view body, std::string_view extra_headers) {
  // Each extra header must carry its own CRLF; the blank line that ends the head is added here.
  return Send("HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body));
}

bool Conn::StartStream(std::string_view extra_headers) {
  return Send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n" +
              std::string(extra_headers) + "\r\n");
}

void Conn::WaitClosed() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(Fd(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

void Conn::Reset() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes close() send a TCP reset.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

void Conn::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Conn::Interrupt() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

int Conn::Fd() {
  std::lock_guard lock(mu_);
  // After Close this returns -1, so the next recv fails and the read loops end.
  return fd_;
}

bool Conn::Fill() {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(Fd(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

LoopbackServer::LoopbackServer(Handler handler, int backlog) : handler_(std::move(handler)) {
  listen_fd_ = BindLoopback(port_);
  ::listen(listen_fd_, backlog);
  // Without a handler nothing accepts, so connections stay queued in the backlog.
  if (handler_) acceptor_ = std::jthread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Interrupt();
    // Interrupting unblocks handlers stuck in recv or send; the threads are moved out so they can
    // be joined without holding mu_.
    threads = std::move(threads_);
  }
  threads.clear();  // joins
  ::close(listen_fd_);
}

std::string LoopbackServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR && !stopping_) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // A socket accepted once shutdown has begun is closed, and the loop ends.
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto conn = std::make_shared<Conn>(fd);
    conns_.push_back(conn);
    // The Conn is shared between conns_ and this thread, so the destructor can still interrupt it
    // while the handler runs.
    threads_.emplace_back([this, conn] {
      handler_(*conn);
      conn->Close();
    });
  }
}

RequestServer::RequestServer(Handler handler)
    : handler_(std::move(handler)),
      server_(std::make_unique<LoopbackServer>([this](Conn& c) { Serve(c); })) {}

void RequestServer::Serve(Conn& conn) {
  Received req;
  if (!conn.ReadRequest(req)) return;
  int index;
  {
    std::lock_guard lock(mu_);
    index = static_cast<int>(received_.size());
    received_.push_back(req);
  }
  // Indexes follow the order in which requests were read whole, and only the first request fires
  // the signal.
  if (index == 0) first_.Notify();
  handler_(conn, req, index);
}

std::vector<Received> RequestServer::Requests() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t RequestServer::Count() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

int ClosedPort() {
  int port = 0;
  ::close(BindLoopback(port));
  return port;
}

RefusingPort::RefusingPort() { fd_ = BindLoopback(port_); }
RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace vrn::test_support
