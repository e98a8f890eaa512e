// The backend client: one authenticated request path (do_) for every call
// of the inference API, the chat call (Stream) with its background stream
// reader, the execution lookups and the account usage.
//
// Two billing channels exist. The balance channel authenticates with
// "Bearer <API key>". The subscription channel authenticates with
// "DPoP <access token>" plus a fresh DPoP proof per request and, when a
// proof key is held, the request proof X-VRN-Proof. Every request also
// carries Accept-Language, X-Client-Version and X-Client-Context.
//
// Token refresh (subscription channel only): before a request whose token
// expires within 60 s, and once after a 401 that is not a DPoP rejection,
// do_ calls Reauth and rebuilds the request; a second 401 is returned as is.
//
// Errors: prepare's fixed texts ("no api key", "no access token", "no dpop
// key", "unknown channel") and DPoP/proof errors; Reauth's error; transport
// errors (NetworkError payload, see platform/http.h); APIErrors decoded from
// error statuses. Stream returns errors that arose before the request was
// handed to the transport unchanged; only a transport failure after which
// the request may have reached the server becomes the APIError
// "STREAM_BROKEN", so that a request that was never sent is never looked up.
//
// Thread-safety: a Client is used by one turn at a time and has no lock;
// Reauth runs on the caller's thread inside do_. A ChatStream's reader runs
// beside its consumer and touches only the response and the event queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "dpop/dpop.h"
#include "platform/bounded_queue.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "wire/api_error.h"
#include "wire/chat.h"
#include "client/client_context.h"
#include "wire/exec.h"
#include "wire/stream.h"
#include "wire/routes.h"
#include "wire/usage.h"

namespace vrn::client {

// The billing channel of a request.
enum Channel : int { kChannelBalance = 0, kChannelSubscription = 1 };

// Codes of a 401 that a token refresh cannot cure.
inline constexpr std::string_view kDPoPInvalid = "CLI_DPOP_INVALID";
inline constexpr std::string_view kDPoPReplay = "CLI_DPOP_REPLAY";
bool NonRetryableDPoPCode(std::string_view code);

// At most this many bytes of a first 401's body are kept for its replay.
inline constexpr std::size_t kMax401Body = 65536;

// The events of one chat answer.
using EventQueue = BoundedQueue<wire::Event>;
inline constexpr std::size_t kEventQueueCapacity = 8;

// Whether a failed request may have reached the server: false for an
// APIError (the server answered) and for failures to resolve, connect,
// reach the proxy or finish the TLS handshake; true for every other error,
// including errors that carry no network detail.
bool RequestMayHaveReachedServer(const Error& err);

// A response of do_: status and headers received, body still to be read.
// The body is bound to the context given to do_. Move-only; destroying or
// closing it ends the transfer.
class Response {
 public:
  int status = 0;
  http::Headers headers;
  std::string url;  // the URL that answered

  Response() = default;
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;

  // The next piece of the body, or nullopt at its end (see http::Body).
  Result<std::optional<std::string>> Next(const Context& ctx);
  // The rest of the body up to `limit` bytes (0: all); the rest is dropped.
  Result<std::string> ReadAll(const Context& ctx, std::size_t limit = 0);
  // Ends the body early; later reads report its end.
  void Close();

 private:
  friend class Client;
  http::Body body_;
  // Set when the live body was read ahead and closed: the bytes still to be
  // handed out. Replaying them gives callers the body they would have read.
  std::optional<std::string> replay_;
};

// One chat answer being read. Owns the response body and the background
// reader that parses it into events(). The queue closes when the answer
// ended, broke (one EventError with code "STREAM_BROKEN" comes first, unless
// the context was cancelled) or the stream was destroyed.
class ChatStream {
 public:
  // The queue of events; the consumer pops until it reports the end.
  EventQueue& Events() { return queue_; }
  // The X-Request-ID header of the response ("" when absent).
  const std::string& RequestID() const { return request_id_; }

  // Stops the reader (cancels its context, which ends the transfer) and
  // joins it. Events not yet consumed are dropped.
  ~ChatStream();
  ChatStream(const ChatStream&) = delete;
  ChatStream& operator=(const ChatStream&) = delete;

 private:
  friend class Client;
  ChatStream(ContextPtr ctx, Response resp);

  ContextPtr ctx_;  // child of the caller's context; bounds transfer and reader
  std::string request_id_;
  EventQueue queue_{kEventQueueCapacity};
  std::jthread reader_;  // last: started once everything it uses exists
};

class Client {
 public:
  std::string base_url;         // API origin; request paths are appended as text
  std::string locale = "ru";   // "ru" or "en"; sent as Accept-Language
  std::string api_key;          // channel 0 credential
  std::string access;          // channel 1 access token
  std::string proof_key;        // request-proof key; empty: no X-VRN-Proof
  std::string proof_kid;        // its identifier
  const dpop::Key* dpop = nullptr;  // channel 1 key; not owned, must outlive the Client
  // Transport limits of every request; the defaults are the driver's
  // (connect 10 s, TLS 10 s, headers 60 s, keep-alive 30 s, no overall limit).
  // Proxies come from the environment.
  http::Limits http;
  // Expiry of Access; nullopt (or the epoch) means unknown.
  std::optional<std::chrono::system_clock::time_point> access_expires_at;
  // Refreshes channel 1 credentials and writes Access, ProofKey, ProofKid and
  // AccessExpiresAt back into this Client. Absent for channel 0.
  std::function<Result<void>(const Context&, Channel)> reauth;

  // Adds identity and authorization headers to `req` (method and URL set).
  Result<void> Prepare(http::Request& req, Channel ch) const;

  // Whether AccessExpiresAt is known and less than 60 s away (or past).
  bool NeedsProactiveRefresh() const;

  // One authenticated exchange with at most one refresh-and-repeat after a
  // 401. `body`, when given, is sent as application/json; `accept` is the
  // Accept header. Returns the response whatever its status (a first 401
  // that is returned has its body replayable, see Response).
  Result<Response> Do(const Context& ctx, Channel ch, std::string_view method,
                       std::string_view path, std::optional<std::string> body,
                       std::string_view accept);

  // Posts `req` as a streamed chat request. `req` is updated in place, on
  // success and failure alike, with the idempotency key (a new UUID when it
  // was empty) and stream flag actually sent. An error status gives its
  // APIError; see the header comment for the other errors. The stream lives
  // until the returned object is destroyed, and never longer than `ctx`.
  Result<std::unique_ptr<ChatStream>> Stream(const Context& ctx, Channel ch, wire::ChatRequest& req);

  // POST <executions prefix>/lookup {"idempotency_key":…}. A 404 is no
  // error: an Execution with status "unknown" and the X-Request-ID header.
  Result<wire::Execution> Lookup(const Context& ctx, Channel ch, std::string_view idempotency_key);

  // GET <executions prefix>/<id, escaped as one path segment>.
  Result<wire::Execution> GetExecution(const Context& ctx, Channel ch, std::string_view execution_id);

  // GET /api/v1/cli/usage, always on channel 1. A body that cannot be
  // decoded gives the APIError HTTP_ERROR "cli usage: <snippet of body>".
  Result<wire::AccountUsage> Usage(const Context& ctx);

  // The chat path and the executions prefix of a channel (unknown channels
  // get the balance paths; prepare rejects them).
  static std::string_view ChatPath(Channel ch);
  static std::string_view ExecutionsPath(Channel ch);

 private:
  // do_, telling through `transport_failed` whether an error came from
  // sending the request (as opposed to preparing it or refreshing).
  Result<Response> Exchange(const Context& ctx, Channel ch, std::string_view method,
                            std::string_view path, const std::optional<std::string>& body,
                            std::string_view accept, bool& transport_failed);
  Result<wire::Execution> DecodeExecution(const Context& ctx, Response& resp);
};

}  // namespace vrn::client
