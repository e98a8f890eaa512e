/*
 * Carries JSON-RPC over HTTP: each request is a POST to the configured URL, answered by a plain
 * JSON body, a JSON batch or an event stream that ReadSSE reads. The id the server returns in
 * Mcp-Session-Id is stored under mu_ and sent on each later request; a 404 while a session was
 * held clears it and reports SessionExpired so the Client can repeat the handshake. Requests the
 * server sends inside an event stream are queued for a background thread that answers ping and
 * rejects anything else. Close stops that thread first, then ends the session with a DELETE when
 * one exists.
 */
#include "mcp/http_transport.h"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wire/stream.h"

namespace vrn::mcp {
namespace {

using namespace std::chrono_literals;

// Resumptions of one request's event stream at most.
constexpr int kMaxResumes = 5;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "mcp-session-id" -> "Mcp-Session-Id".
std::string Canonical(std::string_view name) {
  // Capitalises the first letter and each letter after "-", lowers the rest: "x-API-key" becomes
  // "X-Api-Key".
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

// Rejects CR, LF and NUL; the explicit length 3 is needed because the literal would otherwise end
// at its NUL.
bool SafeHeader(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// The value of an event-stream field line "name:value" (one space after the
// colon dropped), or nullopt for another field.
std::optional<std::string_view> Field(std::string_view line, std::string_view name) {
  // A bare "data" with no colon fails this test and is handled by the caller. "data: x" gives "x",
  // "data:  x" gives " x", "data:" gives "".
  if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') {
    return std::nullopt;
  }
  line.remove_prefix(name.size() + 1);
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

// A JSON-RPC error becomes the call's error; an empty result becomes "null".
Result<std::string> ResultOf(const WireMessage& m) {
  if (m.error) return Fail(MakeRpcError(*m.error));
  return m.result.empty() ? std::string("null") : m.result;
}

}  // namespace

// exchange_limit_, the server timeout plus five seconds, bounds both the headers and the whole
// exchange, above the deadline Client derives from the same timeout. life_ is the transport's own
// context; cancelling it ends the reply thread's waits and posts.
HttpTransport::HttpTransport(ServerConfig cfg)
    : cfg_(std::move(cfg)),
      exchange_limit_(std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.Timeout() + 5s)),
      life_(Context::Make()) {}

// Cancel first so a pending reply post gives up; assigning an empty jthread then requests stop and
// joins before the members ReplyLoop uses are destroyed.
HttpTransport::~HttpTransport() {
  life_->Cancel();
  replier_ = {};
}

void HttpTransport::SetProtocolVersion(std::string version) {
  std::lock_guard lock(mu_);
  proto_version_ = std::move(version);
}

std::string HttpTransport::SessionID() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

http::Request HttpTransport::MakeRequest(std::string method, std::string body, bool version_header) const {
  http::Request req(std::move(method), std::string(Trim(cfg_.url)), std::move(body));
  for (const auto& [name, value] : cfg_.headers) {
    // Configured headers with an empty name or a CR, LF or NUL in name or value are skipped.
    if (name.empty() || !SafeHeader(name) || !SafeHeader(value)) continue;
    req.headers.Set(Canonical(name), value);
  }
  std::string session, version;
  {
    std::lock_guard lock(mu_);
    session = session_id_;
    version = proto_version_;
  }
  // A DELETE carries no body, so it gets neither Content-Type nor Accept.
  if (req.method != "DELETE") {
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
  }
  if (!session.empty()) req.headers.Set("Mcp-Session-Id", session);
  // The version is empty until SetProtocolVersion, so the initialize request carries no version
  // header; Close passes false.
  if (version_header && !version.empty()) req.headers.Set("Mcp-Protocol-Version", version);
  req.limits.headers = exchange_limit_;
  req.limits.total = exchange_limit_;
  return req;
}

Result<http::StreamResponse> HttpTransport::Post(const Context& ctx, std::string body) {
  return http::Stream(ctx, MakeRequest("POST", std::move(body)));
}

// A response without the header keeps the previous id.
void HttpTransport::CaptureSession(const http::Headers& headers) {
  std::string id = headers.get("Mcp-Session-Id");
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  session_id_ = std::move(id);
}

// At most 300 bytes of the body go into the message.
Error HttpTransport::StatusError(const Context& ctx, http::StreamResponse& res) const {
  auto body = res.body.ReadAll(ctx, 300);
  std::string text = body ? std::string(Trim(*body)) : "";
  return Error(fmt::format("mcp: http {} from {}: {}", res.status, Trim(cfg_.url), text));
}

Result<std::string> HttpTransport::Call(const Context& ctx, std::string_view method, std::string_view params) {
  // This id is what a batch member or stream event must carry to count as the answer.
  const std::string id = ids_.Next();
  auto res = Post(ctx, EncodeRequest(id, method, params));
  if (!res) return Fail(res.error());
  // A 404 without a session falls through to the ordinary status error; with one, the id is
  // dropped so the repeated initialize starts a fresh session.
  if (res->status == 404) {
    bool had = false;
    {
      std::lock_guard lock(mu_);
      had = !session_id_.empty();
      session_id_.clear();
    }
    if (had) return Fail(ErrSessionExpired());
  }
  if (!Is2xx(res->status)) return Fail(StatusError(ctx, *res));
  CaptureSession(res->headers);
  // A substring test, so "text/event-stream; charset=utf-8" also counts.
  if (res->headers.get("Content-Type").find("text/event-stream") != std::string::npos) {
    return ReadSSE(ctx, std::move(*res), id);
  }

  auto body = res->body.ReadAll(ctx, kMaxHttpBody);
  if (!body) return Fail(Error::Wrap("mcp: read response", body.error()));
  std::string_view text = Trim(*body);
  if (text.empty()) return Fail("mcp: empty response body");
  // Members are decoded in order until one carries our id; an undecodable member before that fails
  // the whole call, and members after it are not looked at.
  if (text.front() == '[') {
    auto list = nlohmann::ordered_json::parse(text, nullptr, false);
    if (list.is_discarded() || !list.is_array()) {
      return Fail(Error::Wrap("mcp: decode batch response", Error("invalid JSON")));
    }
    for (const auto& item : list) {
      auto m = DecodeMessageValue(item);
      if (!m) return Fail(Error::Wrap("mcp: decode batch response", m.error()));
      if (!m->id.empty() && IdsEqual(m->id, id)) return ResultOf(*m);
    }
    return Fail(fmt::format("mcp: no response with id {} in batch", id));
  }
  auto m = DecodeMessage(text);
  if (!m) return Fail(Error::Wrap("mcp: decode response", m.error()));
  return ResultOf(*m);
}

// The event ids and retry delay live outside the loop, so they carry over when the stream is
// resumed with a GET.
Result<std::string> HttpTransport::ReadSSE(const Context& ctx, http::StreamResponse res, const std::string& id) {
  std::string last_event_id;
  std::chrono::milliseconds retry{0};
  for (int resumes = 0;; ++resumes) {
    wire::LineSplitter lines(kMaxHttpBody);
    std::vector<std::string> data;
    std::optional<Result<std::string>> answer;
    std::optional<Error> read_err;
    // Returning false stops the splitter; `answer` is set whenever that happens, either to the
    // response or to the cancellation error.
    auto on_line = [&](std::string_view line) {
      if (ctx.Cancelled()) {
        answer = Fail(ctx.Error());
        return false;
      }
      // A blank line ends an event; its data lines are joined by "\n", so "data: a" and "data: b"
      // give "a\nb". Undecodable events and responses to other ids are dropped; server requests go
      // to QueueReply.
      if (line.empty()) {
        if (!data.empty()) {
          std::string joined;
          for (std::size_t i = 0; i < data.size(); ++i) joined += (i ? "\n" : "") + data[i];
          data.clear();
          if (auto m = DecodeMessage(joined)) {
            if (m->IsResponse() && IdsEqual(m->id, id)) {
              answer = ResultOf(*m);
              return false;
            }
            if (m->IsRequest()) QueueReply(std::move(*m));
          }
        }
        return true;
      }
      if (auto v = Field(line, "data")) {
        data.emplace_back(*v);
      } else if (line == "data") {
        data.emplace_back();
      } else if (auto ev = Field(line, "id")) {
        // An id containing NUL is ignored and the previous one kept.
        if (ev->find('\0') == std::string_view::npos) last_event_id = std::string(*ev);
      } else if (auto r = Field(line, "retry")) {
        long ms = 0;
        // Non-digits are skipped and the value is capped at 5000 ms: "retry: 12000" gives 5000,
        // "1a2" gives 12.
        for (char c : *r) ms = std::isdigit(static_cast<unsigned char>(c)) ? std::min(ms * 10 + (c - '0'), 5000L) : ms;
        retry = std::chrono::milliseconds(ms);
      }
      return true;
    };
    for (;;) {
      auto chunk = res.body.Next(ctx);
      if (!chunk) {
        read_err = chunk.error();
        break;
      }
      if (!*chunk) break;  // the clean end; an unfinished event is dropped
      auto outcome = lines.Feed(**chunk, on_line);
      // Checked after each chunk, so the rest of the stream is not read once the answer has come.
      if (answer) return std::move(*answer);
      if (outcome == wire::LineSplitter::Outcome::kTooLong) {
        read_err = Error("line longer than 10 MiB");
        break;
      }
    }
    res.body.Close();
    if (ctx.Cancelled()) return Fail(ctx.Error());
    // Without an event id there is nothing to resume from. The first stream runs with resumes 0,
    // so at most five GETs are sent before the error becomes final.
    if (last_event_id.empty() || resumes >= kMaxResumes) {
      if (read_err) return Fail(Error::Wrap("mcp: sse stream", *read_err));
      return Fail(fmt::format("mcp: sse stream ended before response id {}", id));
    }
    // The server keeps the stream's events: ask for the rest of it.
    if (retry.count() > 0 && !ctx.SleepFor(retry)) return Fail(ctx.Error());
    http::Request get = MakeRequest("GET", "");
    get.headers.Remove("Content-Type");
    get.headers.Set("Accept", "text/event-stream");
    get.headers.Set("Last-Event-ID", last_event_id);
    auto again = http::Stream(ctx, std::move(get));
    if (!again) return Fail(Error::Wrap("mcp: sse stream: resume", again.error()));
    if (!Is2xx(again->status)) return Fail(Error::Wrap("mcp: sse stream: resume", StatusError(ctx, *again)));
    if (again->headers.get("Content-Type").find("text/event-stream") == std::string::npos) {
      return Fail(fmt::format("mcp: sse stream: resume: not an event stream ({})", again->headers.get("Content-Type")));
    }
    res = std::move(*again);
  }
}

Result<void> HttpTransport::Notify(const Context& ctx, std::string_view method, std::string_view params) {
  auto res = Post(ctx, EncodeNotification(method, params));
  if (!res) return Fail(res.error());
  if (!Is2xx(res->status)) return Fail(StatusError(ctx, *res));
  CaptureSession(res->headers);
  return {};
}

// Close cancels life_ under this same lock, so after it no request is queued and no new thread is
// started. The thread starts on the first queued request.
void HttpTransport::QueueReply(WireMessage request) {
  std::lock_guard lock(reply_mu_);
  if (life_->Cancelled()) return;
  replies_.push_back(std::move(request));
  if (!replier_.joinable()) replier_ = std::jthread([this](std::stop_token st) { ReplyLoop(st); });
  reply_cv_.notify_all();
}

void HttpTransport::ReplyLoop(std::stop_token stop) {
  for (;;) {
    WireMessage request;
    {
      std::unique_lock lock(reply_mu_);
      // The stop-token wait returns false only when stop is requested and the queue is empty;
      // otherwise queued requests are still answered, each post under the already cancelled life_.
      if (!reply_cv_.wait(lock, stop, [&] { return !replies_.empty(); })) return;
      request = std::move(replies_.front());
      replies_.pop_front();
    }
    WireMessage reply;
    reply.jsonrpc = "2.0";
    reply.id = request.id;
    // Only "ping" gets an empty result; any other method gets -32601.
    if (request.method == "ping") {
      reply.result = "{}";
    } else {
      reply.error = RpcError{-32601, "method not found: " + request.method, ""};
    }
    // Not tied to the request being read: the answer goes out even when
    // that request has given up.
    auto ctx = Below(*life_, 5s);
    if (auto res = Post(*ctx, Encode(reply))) res->body.Close();
  }
}

// Cancelling under reply_mu_ blocks a new reply thread, and the replier is joined before the
// DELETE. The DELETE needs a fresh five-second context because life_ is already cancelled;
// clearing the id afterwards means a second Close sends nothing.
void HttpTransport::Close() {
  {
    std::lock_guard lock(reply_mu_);
    life_->Cancel();
  }
  replier_ = {};
  if (SessionID().empty()) return;
  auto ctx = Context::Make()->WithTimeout(5s);
  http::Request del = MakeRequest("DELETE", "", /*version_header=*/false);
  if (auto res = http::Stream(*ctx, std::move(del))) res->body.Close();
  std::lock_guard lock(mu_);
  session_id_.clear();
}

}  // namespace vrn::mcp
