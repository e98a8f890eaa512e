/*
 * Sends authenticated requests to the inference backend and turns the answers into responses, chat
 * event streams, execution records and usage. Every call goes through Exchange. Exchange builds
 * the request, lets Prepare add identity and channel credentials, and hands the request to the
 * HTTP transport. On the subscription channel it also refreshes the token before expiry, or once
 * after a 401. The body of a first 401 is read ahead into Response::replay_, and Next, ReadAll and
 * Close then serve that copy. Stream wraps a good response in a ChatStream whose thread runs
 * ReadStream, which parses server-sent events into a bounded queue.
 */
#include "client/client.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "wire/json_util.h"
#include "client/proof.h"
#include "platform/crypto.h"

namespace vrn::client {
namespace {

// A proactive refresh happens this long before the token expires.
constexpr auto kRefreshMargin = std::chrono::seconds(60);

// Sent as X-Client-Version: the fixed prefix followed by kClientVersion.
std::string ClientVersionHeader() { return "vrn-cli/" + std::string(kClientVersion); }

// The caller's context as a shared pointer, to hang a child on it that a
// ChatStream can own. Every Context lives in a shared_ptr (Context::make).
ContextPtr ChildOf(const Context& ctx) {
  // shared_from_this on a const Context gives a pointer to const, and the cast lets Child be
  // called on it. The stream gets its own child context, which ~ChatStream cancels.
  return std::const_pointer_cast<Context>(ctx.shared_from_this())->Child();
}

// The background reader of one chat answer. Closes the body, then the queue,
// on every way out.
void ReadStream(const ContextPtr& ctx, Response resp, EventQueue& queue) {
  // Read before the body is consumed, so that a STREAM_BROKEN error can carry the request id and
  // the server's retry header.
  std::string request_id = resp.headers.get("X-Request-ID");
  bool forbidden = wire::RetryHeaderForbidden(resp.headers.Entries());

  std::string piece;
  std::size_t offset = 0;
  // Adapts the chunked body to the pull reader the SSE parser expects. piece is the current chunk
  // and offset is how much of it was handed out. The loop fetches chunks until one has unread
  // bytes, which also skips empty chunks. A transport error is passed through, and the end of the
  // body returns 0.
  wire::ByteReader reader = [&](std::span<char> buf) -> Result<std::size_t> {
    while (offset >= piece.size()) {
      auto next = resp.Next(*ctx);
      if (!next) return tl::unexpected(next.error());
      if (!*next) return 0;
      piece = std::move(**next);
      offset = 0;
    }
    // Copies as much as fits. A 10-byte buffer over a 25-byte piece yields 10, 10, then 5 before
    // the next chunk is fetched.
    std::size_t n = std::min(buf.size(), piece.size() - offset);
    std::memcpy(buf.data(), piece.data() + offset, n);
    offset += n;
    return n;
  };

  auto parsed = wire::ParseSSEWithMetadata(*ctx, reader, queue, request_id, forbidden, false);
  // A failure caused by cancelling the context, for example from ~ChatStream, ends the stream
  // without an error event. Any other failure pushes exactly one STREAM_BROKEN event.
  if (!parsed && !ctx->Cancelled()) {
    wire::APIError broken;
    broken.code = "STREAM_BROKEN";
    broken.message = parsed.error().Message();
    broken.request_id = request_id;
    broken.retry_forbidden = forbidden;
    wire::Event ev;
    ev.type = wire::kEventError;
    ev.err = std::move(broken);
    queue.Push(std::move(ev), *ctx);
  }
  // The queue is closed last, so the consumer's Pop reports the end only after any error event was
  // pushed.
  resp.Close();
  queue.Close();
}

// The body of an error status, for parseHTTPError; a body that cannot be
// read counts as empty.
std::string ErrorBody(const Context& ctx, Response& resp) {
  // Capped at kMaxErrorBody so a large error page is not buffered whole. The body is closed
  // whether or not the read succeeded.
  auto body = resp.ReadAll(ctx, wire::kMaxErrorBody);
  resp.Close();
  return body ? std::move(*body) : std::string();
}

}  // namespace

// Exchange uses this to skip the refresh-and-repeat after a 401 that carries one of these two
// codes.
bool NonRetryableDPoPCode(std::string_view code) { return code == kDPoPInvalid || code == kDPoPReplay; }

bool RequestMayHaveReachedServer(const Error& err) {
  if (Is<wire::APIError>(err)) return false;
  return http::RequestMayHaveReachedServer(err);
}

// ---- Response -------------------------------------------------------------------

Result<std::optional<std::string>> Response::Next(const Context& ctx) {
  // After a read-ahead, the body is served from replay_. The whole saved text comes as one piece,
  // and the next call reports the end, because exchange leaves an empty string behind. An empty
  // saved body reports its end at once.
  if (replay_) {
    if (replay_->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::exchange(*replay_, std::string()));
  }
  return body_.Next(ctx);
}

Result<std::string> Response::ReadAll(const Context& ctx, std::size_t limit) {
  if (replay_) {
    // Takes everything saved, so a second ReadAll returns an empty string. The limit trims the
    // result: 100 saved bytes with limit 40 give 40 bytes and drop the other 60.
    std::string out = std::exchange(*replay_, std::string());
    if (limit > 0 && out.size() > limit) out.resize(limit);
    return out;
  }
  return body_.ReadAll(ctx, limit);
}

void Response::Close() {
  // Both are cleared, so later Next calls report the end whether or not a replay was set.
  if (replay_) replay_->clear();
  body_.Close();
}

// ---- ChatStream -------------------------------------------------------------------

ChatStream::ChatStream(ContextPtr ctx, Response resp)
    : ctx_(std::move(ctx)), request_id_(resp.headers.get("X-Request-ID")) {
  // The response is moved into the thread. this is captured only to reach queue_, which is
  // declared before reader_ and so exists when the thread starts.
  reader_ = std::jthread([ctx = ctx_, resp = std::move(resp), this]() mutable {
    ReadStream(ctx, std::move(resp), queue_);
  });
}

ChatStream::~ChatStream() {
  // Cancelling first lets the reader's context-bound reads return, so the join does not wait for
  // the server. Joining keeps queue_ alive for as long as the reader may touch it.
  ctx_->Cancel();
  if (reader_.joinable()) reader_.join();
}

// ---- Client ---------------------------------------------------------------------------

std::string_view Client::ChatPath(Channel ch) {
  // Any value other than subscription, including invalid ones, maps to the balance path. Prepare
  // rejects an invalid channel before anything is sent.
  return ch == kChannelSubscription ? wire::kChatPathSubscription : wire::kChatPathBalance;
}

std::string_view Client::ExecutionsPath(Channel ch) {
  return ch == kChannelSubscription ? wire::kExecutionsPathSubscription : wire::kExecutionsPathBalance;
}

Result<void> Client::Prepare(http::Request& req, Channel ch) const {
  // The identity headers are set before the channel switch, so they are present even when the
  // switch fails. The request is discarded in that case.
  req.headers.Set("Accept-Language", locale);
  req.headers.Set("X-Client-Version", ClientVersionHeader());
  req.headers.Set("X-Client-Context", BuildContext(locale, kClientVersion));
  switch (ch) {
    case kChannelBalance:
      if (api_key.empty()) return Fail("no api key");
      req.headers.Set("Authorization", "Bearer " + api_key);
      return {};
    case kChannelSubscription: {
      if (access.empty()) return Fail("no access token");
      if (dpop == nullptr || !*dpop) return Fail("no dpop key");
      // The proof covers the method, the HTU of the final URL and the access token. It is rebuilt
      // on every pass of Exchange, so a refreshed token gets a new proof.
      auto proof = dpop->Proof(req.method, dpop::HTU(req.url), access);
      if (!proof) return tl::unexpected(proof.error());
      req.headers.Set("DPoP", std::move(*proof));
      req.headers.Set("Authorization", "DPoP " + access);
      // An empty result means no request proof, and the header is left out. An error aborts the
      // request before sending.
      auto request_proof = client::ProofKid(proof_key, proof_kid);
      if (!request_proof) return tl::unexpected(request_proof.error());
      if (!request_proof->empty()) req.headers.Set(kProofHeader, std::move(*request_proof));
      return {};
    }
  }
  // Reached only for values outside the enum, such as a Channel cast from 7.
  return Fail("unknown channel");
}

bool Client::NeedsProactiveRefresh() const {
  // An unset expiry and the zero time point both mean unknown, and neither triggers a refresh.
  if (!access_expires_at || *access_expires_at == std::chrono::system_clock::time_point{}) return false;
  // Refreshes once at most kRefreshMargin remains. Expiry in 59 s gives now >= now - 1 s, which is
  // true. Expiry in 61 s gives now >= now + 1 s, which is false. An expiry already past is always
  // true.
  return std::chrono::system_clock::now() >= *access_expires_at - kRefreshMargin;
}

Result<Response> Client::Do(const Context& ctx, Channel ch, std::string_view method,
                             std::string_view path, std::optional<std::string> body,
                             std::string_view accept) {
  bool transport_failed = false;
  return Exchange(ctx, ch, method, path, body, accept, transport_failed);
}

Result<Response> Client::Exchange(const Context& ctx, Channel ch, std::string_view method,
                                  std::string_view path, const std::optional<std::string>& body,
                                  std::string_view accept, bool& transport_failed) {
  // refreshed allows only one refresh after a 401. Once it is set, the proactive check is skipped
  // too, and the next response is returned whatever its status.
  transport_failed = false;
  bool refreshed = false;
  for (;;) {
    // A reauth error aborts before anything is sent, which leaves transport_failed false.
    if (!refreshed && ch == kChannelSubscription && reauth && NeedsProactiveRefresh()) {
      if (auto r = reauth(ctx, kChannelSubscription); !r) return tl::unexpected(r.error());
    }

    // Rebuilt from scratch on every pass so the new token and a fresh proof go out, with the same
    // body sent again. An absent body is sent as an empty string, without Content-Type.
    http::Request req(std::string(method), base_url + std::string(path), body.value_or(std::string()));
    if (body) req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", std::string(accept));
    req.limits = http;
    if (auto r = Prepare(req, ch); !r) return tl::unexpected(r.error());

    // Only here does transport_failed become true. Stream uses it to tell a request that may have
    // been sent from one that failed during preparation or refresh.
    auto sent = http::Stream(ctx, std::move(req));
    if (!sent) {
      transport_failed = true;
      return tl::unexpected(sent.error());
    }
    Response resp;
    resp.status = sent->status;
    resp.headers = std::move(sent->headers);
    resp.url = std::move(sent->url);
    resp.body_ = std::move(sent->body);
    // Returned as is: any status other than 401, any balance-channel response, and a 401 that
    // follows a refresh.
    if (resp.status != 401 || ch != kChannelSubscription || refreshed) return resp;

    // First 401 on the subscription channel: keep its body so that it can
    // still be decoded by whoever gets this response.
    auto head = resp.body_.ReadAll(ctx, kMax401Body);
    // The live body is closed once read, because replay_ now stands in for it. A failed read
    // leaves an empty replay. A body that does not decode as an envelope counts as refreshable.
    resp.body_.Close();
    resp.replay_ = head ? std::move(*head) : std::string();
    auto envelope = wire::DecodeEnvelope(*resp.replay_);
    // Without a reauth callback, the 401 goes back with its body replayable. A DPoP rejection code
    // also goes back, and reauth is never called for it.
    if (!reauth || (envelope && NonRetryableDPoPCode(envelope->code))) return resp;
    // A failed refresh replaces the 401 as the result.
    if (auto r = reauth(ctx, ch); !r) return tl::unexpected(r.error());
    refreshed = true;
  }
}

Result<std::unique_ptr<ChatStream>> Client::Stream(const Context& ctx, Channel ch, wire::ChatRequest& req) {
  // Set before anything can fail, so the caller holds the key even when nothing went out. A retry
  // with the same req reuses it.
  if (req.idempotency_key.empty()) req.idempotency_key = crypto::NewUUID();
  req.stream = true;
  std::string json = ToJSON(req);

  // The exchange runs on the child context, so the transfer belongs to the ChatStream and is cut
  // when the stream cancels the child.
  ContextPtr stream_ctx = ChildOf(ctx);
  bool transport_failed = false;
  auto resp = Exchange(*stream_ctx, ch, "POST", ChatPath(ch), json, "text/event-stream", transport_failed);
  if (!resp) {
    const Error& err = resp.error();
    // Cancellation by the caller is excluded, so it stays a Cancelled error. The STREAM_BROKEN
    // built here has no status or request id, because no response was received.
    if (transport_failed && !ctx.Cancelled() && RequestMayHaveReachedServer(err)) {
      wire::APIError broken;
      broken.code = "STREAM_BROKEN";
      broken.message = err.Message();
      return tl::unexpected(wire::ToError(std::move(broken)));
    }
    return tl::unexpected(err);
  }
  if (resp->status >= 400) {
    // Read on the child context. Here the replayed body of a first 401 reaches ParseHTTPError.
    std::string body = ErrorBody(*stream_ctx, *resp);
    return tl::unexpected(wire::ToError(wire::ParseHTTPError(resp->status, resp->headers.Entries(), body)));
  }
  // new is used because the constructor is private and reachable only through Client's friendship.
  // The stream takes ownership of the child context and the response.
  return std::unique_ptr<ChatStream>(new ChatStream(std::move(stream_ctx), std::move(*resp)));
}

// ---- Executions and usage ----------------------------------------------------------------

Result<wire::Execution> Client::DecodeExecution(const Context& ctx, Response& resp) {
  // Reads one byte past the cap so an oversized body is detected instead of cut short. A body of
  // exactly kMaxExecutionBody bytes passes; one byte more fails.
  auto raw = resp.ReadAll(ctx, wire::kMaxExecutionBody + 1);
  resp.Close();
  if (!raw) return tl::unexpected(raw.error());
  if (raw->size() > wire::kMaxExecutionBody) {
    return Fail("execution response exceeds " + std::to_string(wire::kMaxExecutionBody) + " bytes");
  }
  // The parser and the error snippet both see the text after UnwrapData.
  std::string unwrapped = wire::UnwrapData(*raw);
  auto e = wire::ParseExecution(unwrapped);
  if (!e) {
    wire::APIError bad;
    bad.status = resp.status;
    bad.code = "HTTP_ERROR";
    bad.message = "executions: " + wire::Snippet(unwrapped);
    return tl::unexpected(wire::ToError(std::move(bad)));
  }
  // The request id in the body wins. The header fills it only when the body's id is empty.
  if (e->request_id.empty()) e->request_id = resp.headers.get("X-Request-ID");
  e->status = wire::NormalizeExecutionStatus(e->status);
  return e;
}

Result<wire::Execution> Client::Lookup(const Context& ctx, Channel ch, std::string_view idempotency_key) {
  wire::json_util::ojson body = wire::json_util::ojson::object();
  body["idempotency_key"] = std::string(idempotency_key);
  auto resp = Do(ctx, ch, "POST", std::string(ExecutionsPath(ch)) + "/lookup", wire::json_util::Dump(body),
                  "application/json");
  if (!resp) return tl::unexpected(resp.error());
  // Handled before any body is read. The body is closed, and the "unknown" record is built locally
  // with the response's request id.
  if (resp->status == 404) {
    resp->Close();
    wire::Execution unknown;
    unknown.status = "unknown";
    unknown.request_id = resp->headers.get("X-Request-ID");
    return unknown;
  }
  if (resp->status < 400) return DecodeExecution(ctx, *resp);
  std::string err_body = ErrorBody(ctx, *resp);
  return tl::unexpected(wire::ToError(wire::ParseHTTPError(resp->status, resp->headers.Entries(), err_body)));
}

Result<wire::Execution> Client::GetExecution(const Context& ctx, Channel ch, std::string_view execution_id) {
  auto resp = Do(ctx, ch, "GET", std::string(ExecutionsPath(ch)) + "/" + wire::PathEscape(execution_id),
                  std::nullopt, "application/json");
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status < 400) return DecodeExecution(ctx, *resp);
  std::string err_body = ErrorBody(ctx, *resp);
  return tl::unexpected(wire::ToError(wire::ParseHTTPError(resp->status, resp->headers.Entries(), err_body)));
}

Result<wire::AccountUsage> Client::Usage(const Context& ctx) {
  // Always on the subscription channel, so it can trigger a proactive or 401-driven refresh.
  auto resp = Do(ctx, kChannelSubscription, "GET", wire::kUsagePath, std::nullopt, "application/json");
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status >= 400) {
    std::string err_body = ErrorBody(ctx, *resp);
    return tl::unexpected(wire::ToError(wire::ParseHTTPError(resp->status, resp->headers.Entries(), err_body)));
  }
  // Unlike DecodeExecution, an oversized body is cut at kMaxUsageBody and the parse decides.
  auto raw = resp->ReadAll(ctx, wire::kMaxUsageBody);
  resp->Close();
  if (!raw) return tl::unexpected(raw.error());
  auto usage = wire::ParseAccountUsage(wire::UnwrapData(*raw));
  if (!usage) {
    wire::APIError bad;
    // status is still set: Close ended only the body.
    bad.status = resp->status;
    bad.code = "HTTP_ERROR";
    bad.message = "cli usage: " + wire::Snippet(*raw);
    return tl::unexpected(wire::ToError(std::move(bad)));
  }
  return usage;
}

}  // namespace vrn::client
