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

std::string ClientVersionHeader() { return "vrn-cli/" + std::string(kClientVersion); }

// The caller's context as a shared pointer, to hang a child on it that a
// ChatStream can own. Every Context lives in a shared_ptr (Context::make).
ContextPtr ChildOf(const Context& ctx) {
  return std::const_pointer_cast<Context>(ctx.shared_from_this())->child();
}

// The background reader of one chat answer. Closes the body, then the queue,
// on every way out.
void ReadStream(const ContextPtr& ctx, Response resp, EventQueue& queue) {
  std::string request_id = resp.headers.get("X-Request-ID");
  bool forbidden = wire::retryHeaderForbidden(resp.headers.entries());

  std::string piece;
  std::size_t offset = 0;
  wire::ByteReader reader = [&](std::span<char> buf) -> Result<std::size_t> {
    while (offset >= piece.size()) {
      auto next = resp.next(*ctx);
      if (!next) return tl::unexpected(next.error());
      if (!*next) return 0;
      piece = std::move(**next);
      offset = 0;
    }
    std::size_t n = std::min(buf.size(), piece.size() - offset);
    std::memcpy(buf.data(), piece.data() + offset, n);
    offset += n;
    return n;
  };

  auto parsed = wire::parseSSEWithMetadata(*ctx, reader, queue, request_id, forbidden, false);
  if (!parsed && !ctx->cancelled()) {
    wire::APIError broken;
    broken.Code = "STREAM_BROKEN";
    broken.Message = parsed.error().message();
    broken.RequestID = request_id;
    broken.RetryForbidden = forbidden;
    wire::Event ev;
    ev.Type = wire::EventError;
    ev.Err = std::move(broken);
    queue.push(std::move(ev), *ctx);
  }
  resp.close();
  queue.close();
}

// The body of an error status, for parseHTTPError; a body that cannot be
// read counts as empty.
std::string ErrorBody(const Context& ctx, Response& resp) {
  auto body = resp.read_all(ctx, wire::kMaxErrorBody);
  resp.close();
  return body ? std::move(*body) : std::string();
}

}  // namespace

bool nonRetryableDPoPCode(std::string_view code) { return code == kDPoPInvalid || code == kDPoPReplay; }

bool requestMayHaveReachedServer(const Error& err) {
  if (is<wire::APIError>(err)) return false;
  return http::requestMayHaveReachedServer(err);
}

// ---- Response -------------------------------------------------------------------

Result<std::optional<std::string>> Response::next(const Context& ctx) {
  if (replay_) {
    if (replay_->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::exchange(*replay_, std::string()));
  }
  return body_.next(ctx);
}

Result<std::string> Response::read_all(const Context& ctx, std::size_t limit) {
  if (replay_) {
    std::string out = std::exchange(*replay_, std::string());
    if (limit > 0 && out.size() > limit) out.resize(limit);
    return out;
  }
  return body_.read_all(ctx, limit);
}

void Response::close() {
  if (replay_) replay_->clear();
  body_.close();
}

// ---- ChatStream -------------------------------------------------------------------

ChatStream::ChatStream(ContextPtr ctx, Response resp)
    : ctx_(std::move(ctx)), request_id_(resp.headers.get("X-Request-ID")) {
  reader_ = std::jthread([ctx = ctx_, resp = std::move(resp), this]() mutable {
    ReadStream(ctx, std::move(resp), queue_);
  });
}

ChatStream::~ChatStream() {
  ctx_->cancel();
  if (reader_.joinable()) reader_.join();
}

// ---- Client ---------------------------------------------------------------------------

std::string_view Client::chatPath(Channel ch) {
  return ch == ChannelSubscription ? wire::kChatPathSubscription : wire::kChatPathBalance;
}

std::string_view Client::executionsPath(Channel ch) {
  return ch == ChannelSubscription ? wire::kExecutionsPathSubscription : wire::kExecutionsPathBalance;
}

Result<void> Client::prepare(http::Request& req, Channel ch) const {
  req.headers.set("Accept-Language", Locale);
  req.headers.set("X-Client-Version", ClientVersionHeader());
  req.headers.set("X-Client-Context", BuildContext(Locale, kClientVersion));
  switch (ch) {
    case ChannelBalance:
      if (APIKey.empty()) return fail("no api key");
      req.headers.set("Authorization", "Bearer " + APIKey);
      return {};
    case ChannelSubscription: {
      if (Access.empty()) return fail("no access token");
      if (DPoP == nullptr || !*DPoP) return fail("no dpop key");
      auto proof = DPoP->Proof(req.method, dpop::HTU(req.url), Access);
      if (!proof) return tl::unexpected(proof.error());
      req.headers.set("DPoP", std::move(*proof));
      req.headers.set("Authorization", "DPoP " + Access);
      auto request_proof = client::ProofKid(ProofKey, ProofKid);
      if (!request_proof) return tl::unexpected(request_proof.error());
      if (!request_proof->empty()) req.headers.set(kProofHeader, std::move(*request_proof));
      return {};
    }
  }
  return fail("unknown channel");
}

bool Client::needsProactiveRefresh() const {
  if (!AccessExpiresAt || *AccessExpiresAt == std::chrono::system_clock::time_point{}) return false;
  return std::chrono::system_clock::now() >= *AccessExpiresAt - kRefreshMargin;
}

Result<Response> Client::do_(const Context& ctx, Channel ch, std::string_view method,
                             std::string_view path, std::optional<std::string> body,
                             std::string_view accept) {
  bool transport_failed = false;
  return exchange(ctx, ch, method, path, body, accept, transport_failed);
}

Result<Response> Client::exchange(const Context& ctx, Channel ch, std::string_view method,
                                  std::string_view path, const std::optional<std::string>& body,
                                  std::string_view accept, bool& transport_failed) {
  transport_failed = false;
  bool refreshed = false;
  for (;;) {
    if (!refreshed && ch == ChannelSubscription && Reauth && needsProactiveRefresh()) {
      if (auto r = Reauth(ctx, ChannelSubscription); !r) return tl::unexpected(r.error());
    }

    http::Request req(std::string(method), BaseURL + std::string(path), body.value_or(std::string()));
    if (body) req.headers.set("Content-Type", "application/json");
    req.headers.set("Accept", std::string(accept));
    req.limits = HTTP;
    if (auto r = prepare(req, ch); !r) return tl::unexpected(r.error());

    auto sent = http::stream(ctx, std::move(req));
    if (!sent) {
      transport_failed = true;
      return tl::unexpected(sent.error());
    }
    Response resp;
    resp.status = sent->status;
    resp.headers = std::move(sent->headers);
    resp.url = std::move(sent->url);
    resp.body_ = std::move(sent->body);
    if (resp.status != 401 || ch != ChannelSubscription || refreshed) return resp;

    // First 401 on the subscription channel: keep its body so that it can
    // still be decoded by whoever gets this response.
    auto head = resp.body_.read_all(ctx, kMax401Body);
    resp.body_.close();
    resp.replay_ = head ? std::move(*head) : std::string();
    auto envelope = wire::decodeEnvelope(*resp.replay_);
    if (!Reauth || (envelope && nonRetryableDPoPCode(envelope->Code))) return resp;
    if (auto r = Reauth(ctx, ch); !r) return tl::unexpected(r.error());
    refreshed = true;
  }
}

Result<std::unique_ptr<ChatStream>> Client::Stream(const Context& ctx, Channel ch, wire::ChatRequest& req) {
  if (req.IdempotencyKey.empty()) req.IdempotencyKey = crypto::NewUUID();
  req.Stream = true;
  std::string json = ToJSON(req);

  ContextPtr stream_ctx = ChildOf(ctx);
  bool transport_failed = false;
  auto resp = exchange(*stream_ctx, ch, "POST", chatPath(ch), json, "text/event-stream", transport_failed);
  if (!resp) {
    const Error& err = resp.error();
    if (transport_failed && !ctx.cancelled() && requestMayHaveReachedServer(err)) {
      wire::APIError broken;
      broken.Code = "STREAM_BROKEN";
      broken.Message = err.message();
      return tl::unexpected(wire::ToError(std::move(broken)));
    }
    return tl::unexpected(err);
  }
  if (resp->status >= 400) {
    std::string body = ErrorBody(*stream_ctx, *resp);
    return tl::unexpected(wire::ToError(wire::parseHTTPError(resp->status, resp->headers.entries(), body)));
  }
  return std::unique_ptr<ChatStream>(new ChatStream(std::move(stream_ctx), std::move(*resp)));
}

// ---- Executions and usage ----------------------------------------------------------------

Result<wire::Execution> Client::decodeExecution(const Context& ctx, Response& resp) {
  auto raw = resp.read_all(ctx, wire::kMaxExecutionBody + 1);
  resp.close();
  if (!raw) return tl::unexpected(raw.error());
  if (raw->size() > wire::kMaxExecutionBody) {
    return fail("execution response exceeds " + std::to_string(wire::kMaxExecutionBody) + " bytes");
  }
  std::string unwrapped = wire::unwrapData(*raw);
  auto e = wire::ParseExecution(unwrapped);
  if (!e) {
    wire::APIError bad;
    bad.Status = resp.status;
    bad.Code = "HTTP_ERROR";
    bad.Message = "executions: " + wire::snippet(unwrapped);
    return tl::unexpected(wire::ToError(std::move(bad)));
  }
  if (e->RequestID.empty()) e->RequestID = resp.headers.get("X-Request-ID");
  e->Status = wire::NormalizeExecutionStatus(e->Status);
  return e;
}

Result<wire::Execution> Client::Lookup(const Context& ctx, Channel ch, std::string_view idempotency_key) {
  wire::json_util::ojson body = wire::json_util::ojson::object();
  body["idempotency_key"] = std::string(idempotency_key);
  auto resp = do_(ctx, ch, "POST", std::string(executionsPath(ch)) + "/lookup", wire::json_util::Dump(body),
                  "application/json");
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status == 404) {
    resp->close();
    wire::Execution unknown;
    unknown.Status = "unknown";
    unknown.RequestID = resp->headers.get("X-Request-ID");
    return unknown;
  }
  if (resp->status < 400) return decodeExecution(ctx, *resp);
  std::string err_body = ErrorBody(ctx, *resp);
  return tl::unexpected(wire::ToError(wire::parseHTTPError(resp->status, resp->headers.entries(), err_body)));
}

Result<wire::Execution> Client::GetExecution(const Context& ctx, Channel ch, std::string_view execution_id) {
  auto resp = do_(ctx, ch, "GET", std::string(executionsPath(ch)) + "/" + wire::PathEscape(execution_id),
                  std::nullopt, "application/json");
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status < 400) return decodeExecution(ctx, *resp);
  std::string err_body = ErrorBody(ctx, *resp);
  return tl::unexpected(wire::ToError(wire::parseHTTPError(resp->status, resp->headers.entries(), err_body)));
}

Result<wire::AccountUsage> Client::Usage(const Context& ctx) {
  auto resp = do_(ctx, ChannelSubscription, "GET", wire::kUsagePath, std::nullopt, "application/json");
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status >= 400) {
    std::string err_body = ErrorBody(ctx, *resp);
    return tl::unexpected(wire::ToError(wire::parseHTTPError(resp->status, resp->headers.entries(), err_body)));
  }
  auto raw = resp->read_all(ctx, wire::kMaxUsageBody);
  resp->close();
  if (!raw) return tl::unexpected(raw.error());
  auto usage = wire::ParseAccountUsage(wire::unwrapData(*raw));
  if (!usage) {
    wire::APIError bad;
    bad.Status = resp->status;
    bad.Code = "HTTP_ERROR";
    bad.Message = "cli usage: " + wire::snippet(*raw);
    return tl::unexpected(wire::ToError(std::move(bad)));
  }
  return usage;
}

}  // namespace vrn::client
