#include "upstream_model.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "platform/bounded_queue.h"

namespace vrn::backend {

namespace {

using json = nlohmann::json;

// At most this much of an upstream error body is kept.
constexpr std::size_t kMaxErrorBody = 65536;
// Pieces of the upstream body in flight between its reader and the service.
constexpr std::size_t kQueueDepth = 64;
// Longest line accepted in the upstream stream.
constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

wire::APIError UpstreamError(std::string_view code, std::string message, bool safe, bool attempted) {
  wire::APIError e = ApiError(code, std::move(message));
  SetRetryFacts(e, safe, attempted);
  return e;
}

// Whether a transport failure happened before the request left this machine.
bool BeforeSend(httplib::Error err) {
  switch (err) {
    case httplib::Error::Connection:
    case httplib::Error::BindIPAddress:
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLServerVerification:
    case httplib::Error::ConnectionTimeout:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::UnsupportedMultipartBoundaryChars:
    case httplib::Error::Compression:
      return true;
    default:
      return false;
  }
}

wire::APIError TransportError(httplib::Error err) {
  const std::string what = httplib::to_string(err);
  if (BeforeSend(err)) {
    return UpstreamError("UPSTREAM_UNAVAILABLE", "cannot reach the upstream model server: " + what, true, false);
  }
  return UpstreamError("UPSTREAM_ERROR", "the upstream model server failed: " + what, false, true);
}

std::string ErrorMessageOf(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (auto e = j.find("error"); e != j.end()) {
      if (e->is_object() && e->contains("message") && (*e)["message"].is_string()) {
        return (*e)["message"].get<std::string>();
      }
      if (e->is_string()) return e->get<std::string>();
    }
    if (auto m = j.find("message"); m != j.end() && m->is_string()) return m->get<std::string>();
  }
  return wire::Snippet(body);
}

std::optional<long> RetryAfter(const httplib::Headers& headers) {
  auto it = headers.find("Retry-After");
  if (it == headers.end()) return std::nullopt;
  try {
    std::size_t used = 0;
    long v = std::stol(it->second, &used);
    if (used == it->second.size() && v >= 0) return v;
  } catch (...) {
  }
  return std::nullopt;
}

// The error an upstream HTTP error status becomes.
wire::APIError StatusError(int status, const httplib::Headers& headers, std::string_view body) {
  std::string msg = ErrorMessageOf(body);
  std::string suffix = " (upstream HTTP " + std::to_string(status) + (msg.empty() ? ")" : "): " + msg);
  wire::APIError e;
  if (status == 429) {
    e = UpstreamError("RATE_LIMITED", "the upstream model server is rate limiting" + suffix, true, false);
  } else if (status == 503) {
    e = UpstreamError("UPSTREAM_UNAVAILABLE", "the upstream model server is unavailable" + suffix, true, false);
  } else if (status == 400 || status == 422) {
    e = UpstreamError("BAD_REQUEST", "the upstream model server refused the request" + suffix, false, false);
  } else if (status == 404) {
    e = UpstreamError("MODEL_NOT_FOUND", "the upstream model server does not know the model" + suffix, false, false);
  } else if (status == 401 || status == 403) {
    e = UpstreamError("UPSTREAM_AUTH_FAILED", "the upstream model server refused the gateway's credentials" + suffix,
                       false, false);
  } else {
    e = UpstreamError("UPSTREAM_ERROR", "the upstream model server failed" + suffix, false, true);
  }
  e.SetDetail("upstream_status", status);
  if (auto secs = RetryAfter(headers); secs && (status == 429 || status == 503)) {
    e.SetDetail("retry_after_seconds", static_cast<std::int64_t>(*secs));
  }
  return e;
}

}  // namespace

// Threads that read upstream answers, kept for later requests: a thread
// made and ended per request cost more than the rest of the request's
// set-up. One thread per answer being read; idle ones wait for the next.
// The destructor joins them all (every answer has ended by then: each
// generation holds the pool).
class UpstreamReaders {
 public:
  UpstreamReaders() = default;
  ~UpstreamReaders() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joins
  }
  UpstreamReaders(const UpstreamReaders&) = delete;
  UpstreamReaders& operator=(const UpstreamReaders&) = delete;

  // Runs `task` on an idle thread, or on a new one when none is idle.
  void Run(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
      return;
    }
    threads_.emplace_back([this] { Loop(); });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // stopping
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the thread waits again
      lock.lock();
    }
  }

  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

namespace {

// What the reader thread and the service share.
struct Exchange {
  std::mutex mu;  // guards the members below up to `queue`
  std::condition_variable_any cv;
  bool headers = false;    // the status line and headers arrived
  bool finished = false;   // the exchange ended
  bool abandoned = false;  // nobody waits for it any more: do not begin it
  int status = 0;
  httplib::Headers response_headers;
  std::string error_body;
  httplib::Error error = httplib::Error::Success;

  BoundedQueue<std::string> queue{kQueueDepth};
};

// Ends the exchange: a read not yet begun never begins, one under way
// fails at once.
void Abandon(httplib::Client& client, Exchange& ex) {
  {
    std::lock_guard lock(ex.mu);
    ex.abandoned = true;
  }
  ex.queue.Close();
  client.stop();
}

class UpstreamGeneration : public Generation {
 public:
  UpstreamGeneration(std::unique_ptr<httplib::Client> client, std::shared_ptr<Exchange> ex,
                     std::shared_ptr<UpstreamReaders> readers)
      : client_(std::move(client)), ex_(std::move(ex)), readers_(std::move(readers)) {}

  // Starts reading the answer on a reader thread; then `hook` ends it when
  // the service stops.
  void Read(httplib::Request req, CancelHook hook) {
    hook_ = std::move(hook);
    reading_ = true;
    readers_->Run([raw = client_.get(), ex = ex_, req = std::move(req)]() mutable {
      httplib::Response res;
      httplib::Error err = httplib::Error::Canceled;
      bool begin;
      {
        std::lock_guard lock(ex->mu);
        begin = !ex->abandoned;
      }
      if (begin) {
        err = httplib::Error::Success;
        raw->send(req, res, err);
      }
      {
        std::lock_guard lock(ex->mu);
        ex->finished = true;
        ex->error = err;
      }
      ex->cv.notify_all();
      ex->queue.Close();
    });
  }

  ~UpstreamGeneration() override {
    hook_.Reset();
    Abandon(*client_, *ex_);
    if (!reading_) return;
    // The reader uses the client until it has finished: a stopped client
    // ends its read at once.
    std::unique_lock lock(ex_->mu);
    ex_->cv.wait(lock, [this] { return ex_->finished; });
  }

  Result<std::optional<Delta>> Next(const Context& ctx) override {
    if (ahead_) {
      Answer a = std::move(*ahead_);
      ahead_.reset();
      return a;
    }
    for (;;) {
      if (auto a = FromLines()) return std::move(*a);
      auto piece = ex_->queue.Pop(ctx);
      if (!piece) return AtEnd(ctx);
      if (auto a = Feed(*piece)) return std::move(*a);
    }
  }

  // Parses what has arrived, without waiting, up to the next answer.
  bool Ready() override {
    if (ahead_) return true;
    for (;;) {
      if (auto a = FromLines()) {
        ahead_ = std::move(*a);
        return true;
      }
      auto piece = ex_->queue.TryPop();
      if (!piece) return false;  // at the end too: Next() tells why
      if (auto a = Feed(*piece)) {
        ahead_ = std::move(*a);
        return true;
      }
    }
  }

 private:
  using Answer = Result<std::optional<Delta>>;

  // The next answer from the complete lines at hand: a piece, the end
  // ([DONE]) or a failure; nullopt once they are used up.
  std::optional<Answer> FromLines() {
    while (!done_ && !lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      std::optional<std::string_view> data = wire::SSEDataPayload(line);
      if (!data) continue;
      std::string_view l = *data;
      if (l == "[DONE]") {
        done_ = true;
        break;
      }
      auto chunk = wire::ParseStreamChunk(l);
      if (!chunk) {
        return Answer(Fail(wire::ToError(UpstreamError(
            "UPSTREAM_ERROR", "the upstream sent a malformed chunk: " + chunk.error().Message(), false, true))));
      }
      if (chunk->error) {
        wire::APIError e = UpstreamError(
            "UPSTREAM_ERROR", "the upstream reported an error: " + chunk->error->code + " " + chunk->error->message,
            false, true);
        return Answer(Fail(wire::ToError(std::move(e))));
      }
      Delta d;
      for (const wire::ChunkChoice& c : chunk->choices) {
        d.reasoning += c.reasoning_content;
        d.content += c.content;
        d.tool_calls.insert(d.tool_calls.end(), c.tool_calls.begin(), c.tool_calls.end());
        if (!c.finish_reason.empty()) d.finish_reason = c.finish_reason;
      }
      d.usage = chunk->usage;
      if (!d.empty()) return Answer(std::optional<Delta>(std::move(d)));
    }
    if (done_) return Answer(std::optional<Delta>());
    return std::nullopt;
  }

  // Splits `piece` of the body into lines; a failure when a line is too long.
  std::optional<Answer> Feed(const std::string& piece) {
    auto out = splitter_.Feed(piece, [this](std::string_view l) {
      lines_.emplace_back(l);
      return true;
    });
    if (out == wire::LineSplitter::Outcome::kTooLong) {
      return Answer(
          Fail(wire::ToError(UpstreamError("UPSTREAM_ERROR", "the upstream sent an over-long line", false, true))));
    }
    return std::nullopt;
  }

  // The body ended (or the wait was cancelled) with no answer at hand.
  Answer AtEnd(const Context& ctx) {
    if (std::optional<std::string> rest = splitter_.TakeRest()) {
      lines_.push_back(std::move(*rest));
      if (auto a = FromLines()) return std::move(*a);
    }
    if (ctx.Cancelled()) return Fail(ctx.Error());
    std::lock_guard lock(ex_->mu);
    if (ex_->error != httplib::Error::Success && ex_->error != httplib::Error::Canceled) {
      return Fail(wire::ToError(UpstreamError(
          "UPSTREAM_ERROR", "the upstream stream broke: " + httplib::to_string(ex_->error), false, true)));
    }
    return Fail(wire::ToError(UpstreamError("UPSTREAM_ERROR", "the upstream stream ended without [DONE]", false, true)));
  }

  std::unique_ptr<httplib::Client> client_;
  std::shared_ptr<Exchange> ex_;
  std::shared_ptr<UpstreamReaders> readers_;
  CancelHook hook_;
  bool reading_ = false;  // a reader thread uses client_ until ex_->finished
  wire::LineSplitter splitter_{kMaxLine};
  std::deque<std::string> lines_;  // complete lines not yet handed out
  std::optional<Answer> ahead_;    // what Ready() parsed and Next() answers next
  bool done_ = false;               // [DONE] arrived
};

void Configure(httplib::Client& client, const UpstreamOptions& opts) {
  client.set_connection_timeout(opts.connect_timeout);
  client.set_read_timeout(opts.read_timeout);
  client.set_write_timeout(std::chrono::seconds(60));
  client.set_keep_alive(false);
  if (!opts.api_key.empty()) client.set_bearer_token_auth(opts.api_key);
}

}  // namespace

Result<std::unique_ptr<UpstreamModel>> UpstreamModel::Create(UpstreamOptions opts) {
  std::string url = opts.url;
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos || (url.substr(0, scheme_end) != "http" && url.substr(0, scheme_end) != "https")) {
    return Fail("upstream URL \"" + url + "\" must begin with http:// or https://");
  }
  std::size_t path_start = url.find('/', scheme_end + 3);
  std::string origin = path_start == std::string::npos ? url : url.substr(0, path_start);
  std::string prefix = path_start == std::string::npos ? "" : url.substr(path_start);
  if (origin.size() <= scheme_end + 3) return Fail("upstream URL \"" + url + "\" has no host");
  if (prefix.find_first_of("?#") != std::string::npos) {
    return Fail("upstream URL \"" + url + "\" must not have a query or fragment");
  }
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix.ends_with("/chat/completions")) prefix.resize(prefix.size() - std::string_view("/chat/completions").size());
  {
    httplib::Client probe(origin);
    if (!probe.is_valid()) return Fail("upstream URL \"" + url + "\" is not usable");
  }
  auto m = std::unique_ptr<UpstreamModel>(new UpstreamModel());
  m->opts_ = std::move(opts);
  m->origin_ = std::move(origin);
  m->prefix_ = std::move(prefix);
  m->readers_ = std::make_shared<UpstreamReaders>();
  return m;
}

Result<std::unique_ptr<Generation>> UpstreamModel::Start(const ContextPtr& ctx, const ChatCall& call) {
  json body = call.body;
  body.erase("idempotency_key");
  body["stream"] = true;
  if (!body.contains("stream_options")) body["stream_options"] = {{"include_usage", true}};

  auto client = std::make_unique<httplib::Client>(origin_);
  Configure(*client, opts_);
  auto ex = std::make_shared<Exchange>();

  httplib::Request req;
  req.method = "POST";
  req.path = prefix_ + "/chat/completions";
  req.headers = {{"Accept", "text/event-stream"}};
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  req.set_header("Content-Type", "application/json");
  req.response_handler = [ex](const httplib::Response& r) {
    std::lock_guard lock(ex->mu);
    ex->headers = true;
    ex->status = r.status;
    ex->response_headers = r.headers;
    ex->cv.notify_all();
    return true;
  };
  // The reader's own context: the queue waits end when the generation is
  // closed (queue closed) or the service stops (client stopped).
  ContextPtr reader_ctx = ctx;
  req.content_receiver = [ex, reader_ctx](const char* data, std::size_t len, std::uint64_t, std::uint64_t) {
    int status;
    {
      std::lock_guard lock(ex->mu);
      status = ex->status;
      if (status >= 400) {
        if (ex->error_body.size() < kMaxErrorBody) ex->error_body.append(data, std::min(len, kMaxErrorBody - ex->error_body.size()));
        return true;
      }
    }
    return ex->queue.Push(std::string(data, len), *reader_ctx);
  };

  httplib::Client* raw = client.get();
  auto gen = std::make_unique<UpstreamGeneration>(std::move(client), ex, readers_);
  gen->Read(std::move(req), ctx->OnCancel([raw, ex] { Abandon(*raw, *ex); }));

  // Wait for the status: a refusal must become an HTTP error, not a stream.
  std::unique_lock lock(ex->mu);
  ctx->Wait(lock, ex->cv, [&] { return ex->headers || ex->finished; });
  if (ctx->Cancelled()) return Fail(ctx->Error());
  if (!ex->headers) return Fail(wire::ToError(TransportError(ex->error)));
  if (ex->status >= 200 && ex->status < 300) {
    lock.unlock();
    return std::unique_ptr<Generation>(std::move(gen));
  }
  ctx->Wait(lock, ex->cv, [&] { return ex->finished; });
  if (ctx->Cancelled()) return Fail(ctx->Error());
  return Fail(wire::ToError(StatusError(ex->status, ex->response_headers, ex->error_body)));
}

Result<std::vector<std::string>> UpstreamModel::List(const Context& ctx) {
  if (ctx.Cancelled()) return Fail(ctx.Error());
  httplib::Client client(origin_);
  Configure(client, opts_);
  client.set_read_timeout(std::chrono::seconds(10));
  auto res = client.Get(prefix_ + "/models", httplib::Headers{{"Accept", "application/json"}});
  if (!res) return Fail(wire::ToError(TransportError(res.error())));
  if (res->status < 200 || res->status >= 300) {
    return Fail(wire::ToError(StatusError(res->status, res->headers, res->body)));
  }
  json j = json::parse(res->body, nullptr, false);
  std::vector<std::string> ids;
  if (j.is_object() && j.contains("data") && j["data"].is_array()) {
    for (const json& m : j["data"]) {
      if (m.is_string()) {
        ids.push_back(m.get<std::string>());
      } else if (m.is_object() && m.contains("id") && m["id"].is_string()) {
        ids.push_back(m["id"].get<std::string>());
      }
    }
    return ids;
  }
  return Fail(wire::ToError(
      UpstreamError("UPSTREAM_ERROR", "the upstream model list is not in the expected form", true, false)));
}

}  // namespace vrn::backend
