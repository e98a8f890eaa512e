// One HTTP listener of the service (cpp-httplib underneath).
//
// cpp-httplib serves each connection on a pool thread; the pool is sized for
// the concurrent streams the service promises. Its own stop() neither
// interrupts a handler nor an idle keep-alive connection, so stop() here
// also shuts down every open connection of the listener: handlers blocked on
// a write fail at once, and every handler checks the service's stop flag.
//
// Thread-safety: bind() and start() on one thread before use; stop() from
// any thread, once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/error.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace vrn::backend {

// How long and how many connections may take to send their requests. A
// connection is "reading" from its accept (or the end of its last answer)
// until its request (headers and body) has been read whole; a request being
// handled or streamed is not reading.
struct ReadLimits {
  // A request must arrive whole within this; the connection is closed
  // otherwise.
  std::chrono::milliseconds deadline{30000};
  // Reading connections per client address; beyond it, that address's
  // oldest reading connections are closed.
  std::size_t per_address = 32;
  // Reading connections in all; 0: half the listener's threads. Beyond it,
  // the oldest reading connections are closed, so that slow clients never
  // hold every thread.
  std::size_t total = 0;
};

class Listener {
 public:
  explicit Listener(std::size_t threads, ReadLimits limits = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  httplib::Server& Server();

  // Binds `host`:`port` (port 0 picks a free one) and returns the port.
  Result<int> Bind(const std::string& host, int port);
  // Serves on a thread of its own until stop(). Should serving end by
  // itself (the listening socket fails), the failure is reported on standard
  // error and `on_failure` is called on that thread.
  void Start(std::function<void()> on_failure = {});
  // Stops accepting, shuts down open connections and joins the serving
  // thread and the pool.
  void Stop();

  // Notes that the request of `req`'s connection has been read whole; the
  // listener's pre-routing handler must call it.
  void RequestRead(const httplib::Request& req);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Closes the connection that carries `req` at once, without an answer (both
// directions shut down). Used by fault mode to simulate a lost connection.
void DropConnection(const httplib::Request& req);

// Splits "HOST:PORT" ("[::1]:7433" for IPv6). Fails on a missing or bad port.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr);

}  // namespace vrn::backend
