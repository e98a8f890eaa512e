// Test helpers: a small HTTP/1.1 server on 127.0.0.1 built on plain sockets,
// so that a test controls exactly what goes on the wire and when it breaks
// (a reset, an answer that never comes, a body sent in pieces).
//
// LoopbackServer runs the test's handler on a thread of its own for every
// connection; the connection closes when the handler returns. The destructor
// stops accepting, shuts every open connection down (which ends handlers
// blocked in reads or writes) and joins every thread. RequestServer reads
// one request per connection first and records it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http.h"

namespace vrn::test_support {

using namespace std::chrono_literals;

// One request as it arrived.
struct Received {
  std::string method;
  std::string target;
  http::Headers headers;
  std::string body;
};

// A one-shot signal with a bounded wait, so a broken test fails instead of hanging.
class Signal {
 public:
  void Notify();
  // False when `limit` passed first.
  bool Wait(std::chrono::milliseconds limit = 20s);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// One accepted connection. Its methods are used by the handler's thread;
// interrupt() may come from any thread.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads one request (Content-Length bodies only); false when the peer
  // closed or the connection broke first.
  bool ReadRequest(Received& r);
  // Reads whatever arrives next; false when the peer closed.
  bool ReadSome() { return Fill(); }
  bool Send(std::string_view data);
  // A complete answer; the connection closes after it.
  bool Respond(int status, std::string_view body, std::string_view extra_headers = "");
  // Status line and headers of an event stream delimited by the end of the connection.
  bool StartStream(std::string_view extra_headers = "");
  // Waits until the peer closes the connection (or the server stops).
  void WaitClosed();
  // Closes at once with a TCP reset instead of an orderly end.
  void Reset();
  void Close();
  // Unblocks a handler stuck in recv or send (server shutdown).
  void Interrupt();

 private:
  int Fd();
  bool Fill();

  std::mutex mu_;  // guards fd_ against close() racing interrupt()
  int fd_;
  std::string pending_;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(Conn&)>;

  // Listens on an ephemeral loopback port; a null handler accepts nothing
  // (connections wait in the backlog).
  explicit LoopbackServer(Handler handler, int backlog = 64);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }
  std::string Url(std::string_view path = "") const;
  int ListenFd() const { return listen_fd_; }

 private:
  void AcceptLoop();

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards conns_ and threads_
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::jthread> threads_;
  std::jthread acceptor_;  // last: started once everything it uses exists
};

// Reads one request per connection, records it, then hands it to the handler
// with its number (from 0, in arrival order).
class RequestServer {
 public:
  using Handler = std::function<void(Conn& conn, const Received& req, int index)>;

  explicit RequestServer(Handler handler);

  std::string Url() const { return server_->Url(); }
  std::vector<Received> Requests() const;
  std::size_t Count() const;
  // Notified when the first request has been read whole.
  Signal& FirstRequest() { return first_; }

 private:
  void Serve(Conn& conn);

  Handler handler_;
  mutable std::mutex mu_;  // guards received_
  std::vector<Received> received_;
  Signal first_;
  std::unique_ptr<LoopbackServer> server_;  // last: stops before the rest goes
};

// A loopback port with nothing listening on it (it may be taken again later).
int ClosedPort();

// A loopback port that refuses connections: bound, never listening, held
// for the object's lifetime so that no one else takes it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vrn::test_support
