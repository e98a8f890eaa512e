// Test helpers: a small HTTP/1.1 server on 127.0.0.1 built on plain sockets,
// so that a test controls exactly what goes on the wire and when it breaks
// (a reset, an answer that never comes, a body sent in pieces).
//
// Each connection runs the handler on a thread of its own; every answer
// closes its connection (the connection thread closes its socket when the
// handler returns). The destructor shuts every open socket down, which ends
// handlers blocked in reads, and joins all threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http.h"

namespace vrn::client::testing {

using namespace std::chrono_literals;

struct Received {
  std::string method;
  std::string target;
  http::Headers headers;
  std::string body;
};

// A one-shot signal with a bounded wait, so a broken test fails instead of hanging.
class Signal {
 public:
  void notify() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}

  // Reads one request (Content-Length bodies only); false when the peer
  // closed or the connection broke first.
  bool read_request(Received& r) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    std::size_t pos = head.find("\r\n");
    std::string line = head.substr(0, pos);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (pos != std::string::npos) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string field =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = field.find(':');
      if (colon != std::string::npos) {
        std::string value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.add(field.substr(0, colon), value);
      }
      pos = next;
    }
    std::size_t length =
        r.headers.has("Content-Length") ? std::stoul(r.headers.get("Content-Length")) : 0;
    while (pending_.size() < length) {
      if (!fill()) return false;
    }
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return true;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // A complete answer; the connection closes after it.
  bool respond(int status, std::string_view body, std::string_view extra_headers = "") {
    return send("HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n" +
                std::string(body));
  }

  // Status line and headers of a body delimited by the end of the connection.
  bool start_stream(std::string_view extra_headers = "") {
    return send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n" +
                std::string(extra_headers) + "\r\n");
  }

  // Waits until the peer closes the connection (or the server stops).
  void wait_closed() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  }

  // Makes the close that follows the handler a TCP reset instead of an
  // orderly end. Return from the handler right after calling it.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

  int fd() const { return fd_; }

 private:
  bool fill() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string pending_;
};

class Server {
 public:
  // Handles request number `index` (from 0) that arrived on `conn`.
  using Handler = std::function<void(Conn& conn, const Received& req, int index)>;

  explicit Server(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~Server() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Received> requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  // Notified when the first request has been read whole.
  Signal& first_request() { return first_; }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Conn conn(fd);
    Received req;
    if (conn.read_request(req)) {
      int index;
      {
        std::lock_guard lock(mu_);
        index = static_cast<int>(received_.size());
        received_.push_back(req);
      }
      if (index == 0) first_.notify();
      handler_(conn, req, index);
    }
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards fds_, threads_, received_
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<Received> received_;
  Signal first_;
};

// A loopback port that refuses connections: bound, never listening, held
// for the object's lifetime so that no one else takes it meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vrn::client::testing
