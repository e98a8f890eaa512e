// The streamable HTTP transport: every JSON-RPC message is one POST to the
// server's URL; a request is answered with a JSON body (one message or a
// batch) or with an event stream that ends with the response and may carry
// the server's own requests on the way.
//
// Headers: the configured ones (names in canonical form) on every request,
// then Content-Type and Accept, then Mcp-Session-Id once the server gave one
// and Mcp-Protocol-Version once the handshake agreed one. A 404 while a
// session exists clears it and reports ErrSessionExpired (the Client repeats
// the handshake). Close sends a DELETE for the session.
//
// An event stream that ends or breaks before the response, after the server
// gave event ids, is resumed with a GET carrying Last-Event-ID (a few times
// at most); without event ids it is an error.
//
// Server requests found in a stream ("ping" answered with {}, anything else
// refused with -32601) are answered by a worker thread of the transport, in
// POSTs of their own, each under 5 s.
//
// Proxies: the program's HTTP client rule (loopback and "localhost" direct,
// otherwise the usual environment variables).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "mcp/jsonrpc.h"
#include "platform/http.h"

namespace vrn::mcp {

// Bodies and event-stream lines longer than this are cut or refused.
inline constexpr std::size_t kMaxHttpBody = 10 * 1024 * 1024;

class HttpTransport : public Transport {
 public:
  explicit HttpTransport(ServerConfig cfg);
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  Result<std::string> Call(const Context& ctx, std::string_view method, std::string_view params) override;
  Result<void> Notify(const Context& ctx, std::string_view method, std::string_view params) override;
  void Close() override;
  void SetProtocolVersion(std::string version) override;

  // The session id the server gave last; "" when there is none.
  std::string SessionID() const;

 private:
  http::Request MakeRequest(std::string method, std::string body, bool version_header = true) const;
  Result<http::StreamResponse> Post(const Context& ctx, std::string body);
  void CaptureSession(const http::Headers& headers);
  Error StatusError(const Context& ctx, http::StreamResponse& res) const;
  Result<std::string> ReadSSE(const Context& ctx, http::StreamResponse res, const std::string& id);
  void QueueReply(WireMessage request);
  void ReplyLoop(std::stop_token stop);

  const ServerConfig cfg_;
  const std::chrono::milliseconds exchange_limit_;  // timeout + 5 s per exchange
  IdGen ids_;

  mutable std::mutex mu_;
  std::string session_id_;     // guarded by mu_
  std::string proto_version_;  // guarded by mu_

  std::mutex reply_mu_;
  std::condition_variable_any reply_cv_;
  std::deque<WireMessage> replies_;  // guarded by reply_mu_
  ContextPtr life_;                  // cancelled on Close: ends reply posts
  std::jthread replier_;             // started with the first server request
};

}  // namespace vrn::mcp
