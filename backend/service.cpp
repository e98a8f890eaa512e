#include "service.h"

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "errors.h"
#include "listener.h"
#include "platform/text.h"
#include "wire/exec.h"
#include "wire/routes.h"
#include "wire/stream.h"
#include "platform/base64.h"

namespace vrn::backend {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr const char* kProtocol = "openai.chat.completions";
// Web listener threads: it serves small pages only.
constexpr std::size_t kWebThreads = 16;

std::string request_id_of(const httplib::Response& res) { return res.get_header_value("X-Request-ID"); }

template <class Json>
void SendJsonValue(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}
void send_json(httplib::Response& res, int status, const json& body) { SendJsonValue(res, status, body); }
void SendOrderedJson(httplib::Response& res, int status, const ojson& body) { SendJsonValue(res, status, body); }

// Answers `e`: its status, its JSON body, Retry-After from
// details["retry_after_seconds"], and x-should-retry: false when the error
// forbids retries.
void send_error(httplib::Response& res, wire::APIError e) {
  if (e.Status == 0) e.Status = wire::StatusOfCode(e.Code);
  if (e.RequestID.empty()) e.RequestID = request_id_of(res);
  if (auto secs = e.DetailNumber("retry_after_seconds"); secs && *secs >= 0) {
    res.set_header("Retry-After", std::to_string(static_cast<long long>(*secs)));
  }
  if (e.RetryForbidden) res.set_header("x-should-retry", "false");
  SendOrderedJson(res, e.Status, error_body(e));
}

void send_fault_response(httplib::Response& res, const FaultResponse& f) {
  for (const auto& [k, v] : f.headers) res.set_header(k, v);
  if (f.raw_body) {
    res.status = f.status;
    res.set_content(*f.raw_body, f.content_type);
    return;
  }
  wire::APIError e = f.error;
  e.Status = f.status;
  if (e.RequestID.empty()) e.RequestID = request_id_of(res);
  SendOrderedJson(res, f.status, error_body(e));
}

// RFC 7386 merge patch.
void merge_patch(json& target, const json& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = json::object();
  for (const auto& [k, v] : patch.items()) {
    if (v.is_null()) {
      target.erase(k);
    } else {
      merge_patch(target[k], v);
    }
  }
}

json details_of(const std::string& text) {
  if (text.empty()) return json::object();
  json d = json::parse(text, nullptr, false);
  return d.is_object() ? d : json::object();
}

std::string dump_details(const wire::APIError& e) {
  json d = json::object();
  for (const auto& [k, v] : e.Details) d[k] = json::parse(v, nullptr, false);
  return d.empty() ? std::string() : d.dump();
}

// The APIError a failed or held execution answers with when repeated.
wire::APIError error_of_execution(const Execution& e) {
  wire::APIError err;
  err.Code = e.error_code.empty() ? (e.status == "needs_review" ? "NEEDS_REVIEW" : "INFERENCE_FAILED") : e.error_code;
  err.Status = e.http_status != 0 ? e.http_status : wire::StatusOfCode(err.Code);
  err.Message = e.error_message;
  const json details = details_of(e.error_details);
  for (const auto& [k, v] : details.items()) err.Details[k] = v.dump();
  err.SetDetail("execution_id", e.id);
  if (!e.idempotency_key.empty()) err.SetDetail("idempotency_key", e.idempotency_key);
  if (e.safe_to_retry) err.SetDetail("safe_to_retry", *e.safe_to_retry);
  if (e.upstream_attempted) err.SetDetail("upstream_attempted", *e.upstream_attempted);
  return err;
}

bool result_available(const Execution& e) { return e.status == "completed" && e.result_body.has_value(); }

// The wire form of an execution, as lookups and fetches answer it.
wire::Execution WireExecution(const Execution& e, bool with_result) {
  wire::Execution w;
  w.ExecutionID = e.id;
  w.RequestID = e.request_id;
  w.IdempotencyKey = e.idempotency_key;
  w.Status = e.status;
  w.Model = e.model;
  w.Protocol = e.protocol;
  w.Stream = e.stream;
  w.HTTPStatus = e.http_status;
  w.ErrorCode = e.error_code;
  w.ErrorMessage = e.error_message;
  w.SafeToRetry = e.safe_to_retry;
  w.UpstreamAttempted = e.upstream_attempted;
  w.ResultAvailable = result_available(e);
  if (with_result && w.ResultAvailable) {
    const bool utf8 = text::valid_utf8(*e.result_body);
    w.Result = wire::ExecutionResult{e.result_content_type, utf8 ? "utf-8" : "base64",
                                     utf8 ? *e.result_body : Base64Encode(*e.result_body)};
  }
  w.UsageRaw = e.usage;
  w.Attempts = e.attempts;
  w.CreatedAt = e.created_at;
  w.StartedAt = e.started_at;
  w.CompletedAt = e.completed_at;
  w.UpdatedAt = e.updated_at;
  return w;
}

// Who sent a request.
struct Principal {
  std::string owner;
};

// Checks the credentials of a request for one channel.
using Authenticate = std::function<Result<Principal>(const httplib::Request&)>;

// The recorded state of an execution that failed with `e`. Completes `e`
// with the facts a client needs to decide on a retry or a lookup.
Outcome failure_outcome(wire::APIError& e, const Execution& exec, bool safe, bool attempted) {
  if (e.Status == 0) e.Status = wire::StatusOfCode(e.Code);
  Outcome o;
  o.status = "failed";
  o.http_status = e.Status;
  o.error_code = e.Code;
  o.error_message = e.Message;
  o.error_details = dump_details(e);  // before the facts kept in columns of their own
  o.safe_to_retry = safe;
  o.upstream_attempted = attempted;
  set_retry_facts(e, safe, attempted);
  e.SetDetail("execution_id", exec.id);
  if (!exec.idempotency_key.empty()) e.SetDetail("idempotency_key", exec.idempotency_key);
  return o;
}

// Stores `o` as the final state of execution `id`, as a fault rule may
// have rewritten it. A failure is reported on standard error and returned.
Result<void> record_outcome(Store& store, const std::string& id, Outcome o, const std::optional<ChatFault>& fault) {
  if (fault && fault->outcome) {
    const OutcomeOverride& ov = *fault->outcome;
    if (ov.status) o.status = *ov.status;
    if (ov.http_status) o.http_status = *ov.http_status;
    if (ov.error_code) o.error_code = *ov.error_code;
    if (ov.error_message) o.error_message = *ov.error_message;
    if (ov.safe_to_retry) o.safe_to_retry = *ov.safe_to_retry;
    if (ov.upstream_attempted) o.upstream_attempted = *ov.upstream_attempted;
    if (ov.drop_result) {
      o.result_body.reset();
      o.result_content_type.clear();
    }
  }
  auto r = store.finish(id, o);
  if (!r) {
    std::fprintf(stderr, "vrn-backend: cannot record execution %s: %s\n", id.c_str(), r.error().message().c_str());
  }
  return r;
}

}  // namespace

// ---- One running execution -------------------------------------------------------

// Produces one execution's answer from its generation, writes it to the
// client while the client listens, and records the outcome. Owned by the
// handler and, for streams, by the response's content provider.
class ExecutionRun {
 public:
  ExecutionRun(Service::Impl& svc, Execution exec, ChatCall call, std::optional<ChatFault> fault,
               ContextPtr ctx, std::unique_ptr<Generation> gen, bool remote)
      : svc_(svc),
        exec_(std::move(exec)),
        call_(std::move(call)),
        fault_(std::move(fault)),
        ctx_(std::move(ctx)),
        gen_(std::move(gen)),
        remote_(remote) {
    chunk_id_ = "chatcmpl-" + exec_.id.substr(exec_.id.find('_') + 1);
    ojson head = {{"id", chunk_id_}, {"object", "chat.completion.chunk"}, {"created", exec_.started_at},
                  {"model", exec_.model}};
    chunk_head_ = head.dump(-1, ' ', false, ojson::error_handler_t::replace);
    chunk_head_.pop_back();  // the closing brace: the chunk's members follow
  }

  // Runs the generation to its end, writing to `sink` (nullptr: nobody is
  // listening) and the request behind `req` (for cutting the connection).
  // Returns false when the connection must be closed without a proper end.
  bool pump(httplib::DataSink* sink, const httplib::Request* req);
  // Runs the generation to its end if pump() never ran (the response could
  // not even begin).
  void ensure_finished() {
    if (!pumped_) pump(nullptr, nullptr);
  }

  const std::optional<ChatFault>& fault() const { return fault_; }
  bool streamed() const { return call_.stream; }

  // After a non-streamed pump(): the answer to send.
  bool completed() const { return completed_; }
  const wire::APIError& error() const { return error_; }
  const std::string& json_answer() const { return json_answer_; }
  const Outcome& outcome() const { return outcome_; }

 private:
  // Appends `bytes` to the stored stream and sends them to the client.
  bool write(const std::string& bytes);
  // Sends without storing; applies the cut faults.
  bool send(std::string_view bytes);
  std::string chunk_text(const ojson& chunk) const;
  void emit(const ojson& chunk);
  void end_with_error(wire::APIError e, bool safe, bool attempted);
  void accumulate(const Delta& d);
  void finish_completed();
  void finish_failed(wire::APIError e, bool safe, bool attempted);
  Result<void> record();
  std::string build_json_answer() const;

  Service::Impl& svc_;
  Execution exec_;
  ChatCall call_;
  std::optional<ChatFault> fault_;
  ContextPtr ctx_;
  std::unique_ptr<Generation> gen_;
  bool remote_;
  std::string chunk_id_;
  std::string chunk_head_;  // `{"id":…,"object":…,"created":…,"model":…` without the closing brace

  httplib::DataSink* sink_ = nullptr;
  const httplib::Request* req_ = nullptr;
  bool pumped_ = false;
  std::int64_t produced_ = 0;  // pieces of the answer so far
  std::int64_t events_ = 0;    // events sent to the client
  std::int64_t bytes_ = 0;     // bytes sent to the client
  std::string transcript_;

  // The answer as accumulated, for the non-streamed form.
  std::string content_, reasoning_, finish_reason_;
  wire::ToolCallMerger calls_;
  std::optional<wire::Usage> usage_;

  Outcome outcome_;
  bool completed_ = false;  // the answer completed (whatever a fault records)
  wire::APIError error_;
  std::string json_answer_;
};

// ---- The service -----------------------------------------------------------------

class Service::Impl {
 public:
  explicit Impl(ServiceOptions o)
      : opts(std::move(o)), api(opts.threads, opts.read_limits), web(kWebThreads, opts.read_limits) {}

  ServiceOptions opts;
  fs::UniqueFd db_lock;  // before store: released after the database is closed
  std::unique_ptr<Store> store;
  std::unique_ptr<Faults> faults;
  ContextPtr ctx = Context::make();  // cancelled by stop()
  std::string instance = crypto::RandomHex(8);
  Listener api;
  Listener web;
  std::string api_url, web_url;
  std::jthread housekeeping;
  std::mutex stop_mu;  // serialises stop()
  bool stopped = false;
  std::atomic<bool> failed{false};  // a listener stopped serving by itself
  // Final states the database refused even as failures (read-only, full):
  // answered from here and written again at each look, until the database
  // takes them; the next start marks what is left failed.
  std::mutex unrecorded_mu;
  std::map<std::string, std::pair<Outcome, std::int64_t>> unrecorded;  // by id: outcome, when

  void KeepUnrecorded(const std::string& id, const Outcome& o);
  // Applies an unrecorded final state to `e`, after trying once more to
  // store it.
  void ApplyUnrecorded(Execution& e);

  Result<void> setup();
  void routes();
  void stop();

  // Handlers. The chat and execution handlers serve every channel; each
  // channel's routes bind them to its own authenticator.
  void chat(const httplib::Request& req, httplib::Response& res, const Authenticate& auth);
  void lookup(const httplib::Request& req, httplib::Response& res, const Authenticate& auth);
  void fetch(const httplib::Request& req, httplib::Response& res, const Authenticate& auth);
  void models(const httplib::Request& req, httplib::Response& res);
  void faults_get(const httplib::Request& req, httplib::Response& res);
  void faults_post(const httplib::Request& req, httplib::Response& res);
  void faults_delete(const httplib::Request& req, httplib::Response& res);

  Result<Principal> authenticate_key(const httplib::Request& req);
  void run(const httplib::Request& req, httplib::Response& res, Execution exec, ChatCall call,
           std::optional<ChatFault> fault);
  // Applies a read fault's delay and error answer; true when it answered.
  bool read_fault_answers(httplib::Response& res, const std::optional<ReadFault>& f);
  void send_execution(httplib::Response& res, const wire::Execution& e, const std::optional<ReadFault>& f);
};

// ---- ExecutionRun ----------------------------------------------------------------

bool ExecutionRun::write(const std::string& bytes) {
  transcript_ += bytes;
  return send(bytes);
}

bool ExecutionRun::send(std::string_view out) {
  if (!sink_) return false;
  bool cut = false;
  if (fault_ && fault_->cut_after_bytes && bytes_ + static_cast<std::int64_t>(out.size()) >= *fault_->cut_after_bytes) {
    out = out.substr(0, static_cast<std::size_t>(*fault_->cut_after_bytes - bytes_));
    cut = true;
  }
  bool ok = out.empty() || sink_->write(out.data(), out.size());
  bytes_ += static_cast<std::int64_t>(out.size());
  ++events_;
  if (!cut && fault_ && fault_->cut_after_events && events_ >= *fault_->cut_after_events) cut = true;
  if (cut) {
    if (req_) drop_connection(*req_);
    ok = false;
  }
  if (!ok) sink_ = nullptr;  // the client is gone; the answer is still produced and stored
  return ok;
}

std::string ExecutionRun::chunk_text(const ojson& chunk) const {
  // The chunk's own members follow the fixed head: {"id":…,"object":…,
  // "created":…,"model":…, then the members of `chunk`.
  std::string body = chunk.dump(-1, ' ', false, ojson::error_handler_t::replace);
  std::string out;
  out.reserve(chunk_head_.size() + body.size() + 8);
  out.append("data: ").append(chunk_head_);
  if (body.size() > 2) out.append(",").append(body, 1);
  else out.append("}");
  out.append("\n\n");
  return out;
}

void ExecutionRun::end_with_error(wire::APIError e, bool safe, bool attempted) {
  std::string text;
  if (call_.stream) {
    wire::StreamChunk chunk;
    chunk.Error = e;
    text = chunk_text(wire::Encode(chunk));
    transcript_ += text;
  }
  // Recorded before the client hears of it, so a lookup made as soon as the
  // stream ends finds the final state.
  finish_failed(std::move(e), safe, attempted);
  if (!text.empty() && send(text) && sink_) sink_->done();
}

void ExecutionRun::emit(const ojson& chunk) { write(chunk_text(chunk)); }

void ExecutionRun::accumulate(const Delta& d) {
  content_ += d.content;
  reasoning_ += d.reasoning;
  for (const auto& tc : d.tool_calls) calls_.Add(tc);
  if (!d.finish_reason.empty()) finish_reason_ = d.finish_reason;
  if (d.usage) usage_ = d.usage;
}

std::string ExecutionRun::build_json_answer() const {
  ojson msg = ojson::object();
  msg["role"] = "assistant";
  msg["content"] = content_;
  if (!reasoning_.empty()) msg["reasoning_content"] = reasoning_;
  if (!calls_.empty()) {
    ojson calls = ojson::array();
    for (const wire::ToolCall& call : calls_.Merged()) calls.push_back(wire::Encode(call));
    msg["tool_calls"] = std::move(calls);
  }
  ojson answer = ojson::object();
  answer["id"] = chunk_id_;
  answer["object"] = "chat.completion";
  answer["created"] = exec_.started_at;
  answer["model"] = exec_.model;
  ojson choice = ojson::object();
  choice["index"] = 0;
  choice["message"] = std::move(msg);
  choice["finish_reason"] = finish_reason_.empty() ? ojson(nullptr) : ojson(finish_reason_);
  answer["choices"] = ojson::array({std::move(choice)});
  if (usage_) answer["usage"] = wire::Encode(*usage_);
  return answer.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

bool ExecutionRun::pump(httplib::DataSink* sink, const httplib::Request* req) {
  pumped_ = true;
  sink_ = sink;
  req_ = req;
  const int event_delay = fault_ ? fault_->event_delay_ms : 0;
  for (;;) {
    if (fault_ && fault_->stream_error && produced_ >= fault_->stream_error_after) {
      wire::APIError e = *fault_->stream_error;
      if (e.RequestID.empty()) e.RequestID = exec_.request_id;
      const bool safe = e.DetailBool("safe_to_retry").value_or(false);
      const bool attempted = e.DetailBool("upstream_attempted").value_or(true);
      end_with_error(std::move(e), safe, attempted);
      return true;
    }
    if (event_delay > 0 && !ctx_->sleep_for(std::chrono::milliseconds(event_delay))) break;
    auto next = gen_->next(*ctx_);
    if (!next) {
      if (ctx_->cancelled()) break;
      wire::APIError e = api_error_of(next.error());
      if (e.RequestID.empty()) e.RequestID = exec_.request_id;
      const bool safe = e.DetailBool("safe_to_retry").value_or(false);
      const bool attempted = e.DetailBool("upstream_attempted").value_or(remote_);
      end_with_error(std::move(e), safe, attempted);
      return true;
    }
    if (!*next) break;
    const Delta& d = **next;
    ++produced_;
    accumulate(d);
    if (call_.stream) {
      wire::StreamChunk chunk;
      if (!d.reasoning.empty() || !d.content.empty() || !d.tool_calls.empty() || !d.finish_reason.empty()) {
        wire::ChunkChoice choice;
        choice.ReasoningContent = d.reasoning;
        choice.Content = d.content;
        choice.ToolCalls = d.tool_calls;
        choice.FinishReason = d.finish_reason;
        chunk.Choices.push_back(std::move(choice));
      }
      chunk.Usage = d.usage;
      emit(wire::Encode(chunk));
    }
  }
  if (ctx_->cancelled()) {
    // The service is stopping: the answer is abandoned half-way.
    wire::APIError e = api_error("INFERENCE_FAILED", "the service stopped before the execution finished");
    finish_failed(std::move(e), !remote_, remote_);
    return false;
  }
  if (call_.stream) transcript_ += wire::kSSEDone;
  finish_completed();  // before the end marker: see end_with_error
  if (!completed_) {
    // The answer could not be stored: the client hears an error instead of
    // the end marker, as a lookup would report the execution.
    if (call_.stream) {
      wire::StreamChunk chunk;
      chunk.Error = error_;
      if (send(chunk_text(wire::Encode(chunk))) && sink_) sink_->done();
    }
    return sink_ != nullptr || !call_.stream;
  }
  if (call_.stream) {
    send(std::string(wire::kSSEDone));
    if (sink_) sink_->done();
  }
  return sink_ != nullptr || !call_.stream;
}

void ExecutionRun::finish_completed() {
  completed_ = true;
  outcome_ = Outcome{};
  outcome_.status = "completed";
  outcome_.http_status = 200;
  if (call_.stream) {
    outcome_.result_content_type = "text/event-stream";
    outcome_.result_body = transcript_;
  } else {
    json_answer_ = build_json_answer();
    outcome_.result_content_type = "application/json";
    outcome_.result_body = json_answer_;
  }
  outcome_.upstream_attempted = remote_;
  if (usage_) outcome_.usage = wire::ToJSON(*usage_);
  auto stored = record();
  if (stored) return;
  // A success nobody can replay is no success: the execution fails (a small
  // write that still fits where the answer did not), and the client is told.
  completed_ = false;
  json_answer_.clear();
  wire::APIError e = api_error("INTERNAL_ERROR", "the answer could not be stored: " + stored.error().message());
  if (e.RequestID.empty()) e.RequestID = exec_.request_id;
  finish_failed(std::move(e), !remote_, remote_);
}

void ExecutionRun::finish_failed(wire::APIError e, bool safe, bool attempted) {
  outcome_ = failure_outcome(e, exec_, safe, attempted);
  if (usage_) outcome_.usage = wire::ToJSON(*usage_);
  error_ = std::move(e);
  // The client hears error_ either way; what the database refused is kept
  // in memory, so that neither a lookup nor a repeat finds it pending.
  if (!record()) svc_.KeepUnrecorded(exec_.id, outcome_);
}

Result<void> ExecutionRun::record() { return record_outcome(*svc_.store, exec_.id, outcome_, fault_); }

// ---- Handlers --------------------------------------------------------------------

void Service::Impl::KeepUnrecorded(const std::string& id, const Outcome& o) {
  std::lock_guard lock(unrecorded_mu);
  unrecorded[id] = {o, unix_now()};
}

void Service::Impl::ApplyUnrecorded(Execution& e) {
  std::lock_guard lock(unrecorded_mu);
  auto it = unrecorded.find(e.id);
  if (it == unrecorded.end()) return;
  const auto& [o, at] = it->second;
  e.status = o.status;
  e.http_status = o.http_status;
  e.error_code = o.error_code;
  e.error_message = o.error_message;
  e.error_details = o.error_details;
  e.safe_to_retry = o.safe_to_retry;
  e.upstream_attempted = o.upstream_attempted;
  e.result_content_type = o.result_content_type;
  e.result_body = o.result_body;
  e.usage = o.usage;
  e.completed_at = e.updated_at = at;
  if (store->finish(e.id, o)) unrecorded.erase(it);
}

namespace {

bool valid_key_format(std::string_view key) {
  if (key.size() != 35 || !key.starts_with("sk-")) return false;
  for (char ch : key.substr(3)) {
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string clip_path(const std::string& path) {
  return path.size() <= 200 ? path : path.substr(0, 200) + "…";
}

}  // namespace

Result<Principal> Service::Impl::authenticate_key(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  if (header.empty()) {
    return fail(error_of("CREDENTIAL_MISSING", "an API key is required: Authorization: Bearer sk-…"));
  }
  if (!starts_with_ci(header, "Bearer ")) {
    return fail(error_of("CREDENTIAL_INVALID", "the Authorization header must be \"Bearer\" and an API key"));
  }
  std::string_view key = std::string_view(header).substr(7);
  while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  if (!valid_key_format(key)) return fail(error_of("CREDENTIAL_INVALID", "invalid or revoked API key"));
  auto found = store->authenticate(key);
  if (!found) return fail(found.error());
  if (!*found) return fail(error_of("CREDENTIAL_INVALID", "invalid or revoked API key"));
  return Principal{(*found)->owner};
}

void Service::Impl::chat(const httplib::Request& req, httplib::Response& res, const Authenticate& auth) {
  auto who = auth(req);
  if (!who) return send_error(res, api_error_of(who.error()));
  if (faults) faults->count_chat_request();
  std::optional<std::string_view> header_key;
  const std::string header_value = req.get_header_value("Idempotency-Key");
  if (req.has_header("Idempotency-Key")) header_key = header_value;
  auto call = parse_chat_call(req.body, header_key);
  if (!call) return send_error(res, api_error_of(call.error()));

  std::optional<ChatFault> fault;
  if (faults) fault = faults->take_chat(*call);
  if (fault && fault->delay_ms > 0 && !ctx->sleep_for(std::chrono::milliseconds(fault->delay_ms))) {
    wire::APIError e = api_error("SERVICE_UNAVAILABLE", "the service is stopping");
    set_retry_facts(e, true, false);
    return send_error(res, std::move(e));
  }
  if (fault && fault->respond && !fault->record) return send_fault_response(res, *fault->respond);

  Execution e;
  e.owner = who->owner;
  e.idempotency_key = call->idempotency_key;
  e.request_hash = call->request_hash;
  e.model = call->model;
  e.protocol = kProtocol;
  e.stream = call->stream;
  e.request_id = request_id_of(res);
  e.instance = instance;
  auto begun = store->begin(std::move(e));
  if (!begun) return send_error(res, api_error_of(begun.error()));
  Execution& x = begun->execution;
  res.set_header("X-Execution-ID", x.id);

  switch (begun->kind) {
    case BeginKind::Running: {
      ApplyUnrecorded(x);
      if (x.status != "pending") return send_error(res, error_of_execution(x));
      wire::APIError err = api_error("IDEMPOTENT_REQUEST_IN_PROGRESS",
                                         "a request with this idempotency key is still running");
      err.SetDetail("execution_id", x.id);
      err.SetDetail("idempotency_key", x.idempotency_key);
      err.SetDetail("retry_after_seconds", 2);
      return send_error(res, std::move(err));
    }
    case BeginKind::Conflict: {
      wire::APIError err = api_error("IDEMPOTENCY_KEY_CONFLICT",
                                         "this idempotency key was already used for a different request");
      err.SetDetail("idempotency_key", x.idempotency_key);
      return send_error(res, std::move(err));
    }
    case BeginKind::NeedsReview:
    case BeginKind::Failed:
      return send_error(res, error_of_execution(x));
    case BeginKind::Completed: {
      if (faults) faults->count_replay();
      if (!x.result_body) {
        wire::APIError err = error_of_execution(x);
        err.Code = "EXECUTION_RESULT_UNAVAILABLE";
        err.Status = wire::StatusOfCode(err.Code);
        err.Message = "the execution completed but its result is not stored";
        set_retry_facts(err, false, true);
        return send_error(res, std::move(err));
      }
      res.status = 200;
      res.set_header("X-Idempotent-Replay", "true");
      res.set_content(*x.result_body, x.result_content_type);
      return;
    }
    case BeginKind::Started:
    case BeginKind::Restarted:
      break;
  }

  if (fault && fault->respond) {  // record: the execution fails with the scripted answer
    wire::APIError err = fault->respond->error;
    err.Status = fault->respond->status;
    Outcome o = failure_outcome(err, x, err.DetailBool("safe_to_retry").value_or(false),
                                err.DetailBool("upstream_attempted").value_or(true));
    if (!fault->respond->error.DetailBool("safe_to_retry")) o.safe_to_retry.reset();
    if (!fault->respond->error.DetailBool("upstream_attempted")) o.upstream_attempted.reset();
    if (!record_outcome(*store, x.id, o, fault)) KeepUnrecorded(x.id, o);  // the client hears the error
    return send_fault_response(res, *fault->respond);
  }
  run(req, res, std::move(x), std::move(*call), std::move(fault));
}

void Service::Impl::run(const httplib::Request& req, httplib::Response& res, Execution x, ChatCall call,
                        std::optional<ChatFault> fault) {
  ContextPtr rctx = ctx->child();
  const bool scripted = fault && fault->reply;
  const bool remote = opts.model->remote() && !scripted;
  if (fault && fault->drop) drop_connection(req);
  if (faults) faults->count_model_call(call.idempotency_key);
  if (remote) {
    if (auto r = store->mark_upstream_attempted(x.id); !r) {
      wire::APIError err = api_error_of(r.error());
      Outcome o = failure_outcome(err, x, true, false);
      if (!record_outcome(*store, x.id, o, std::nullopt)) KeepUnrecorded(x.id, o);  // the client hears the error
      return send_error(res, std::move(err));
    }
  }
  Result<std::unique_ptr<Generation>> gen =
      scripted ? Result<std::unique_ptr<Generation>>(stream_demo_answer(*fault->reply, DemoOptions{std::chrono::milliseconds(0)}))
               : opts.model->start(rctx, call);
  if (!gen) {
    wire::APIError err = api_error_of(gen.error());
    Outcome o = failure_outcome(err, x, err.DetailBool("safe_to_retry").value_or(!remote),
                                err.DetailBool("upstream_attempted").value_or(remote));
    if (!record_outcome(*store, x.id, o, fault)) KeepUnrecorded(x.id, o);  // the client hears the error
    return send_error(res, std::move(err));
  }
  auto run = std::make_shared<ExecutionRun>(*this, std::move(x), std::move(call), std::move(fault), rctx,
                                            std::move(*gen), remote);
  const std::optional<ChatFault>& f = run->fault();
  if (f && f->drop) {
    run->pump(nullptr, nullptr);  // nobody listens; the answer is still stored
    return;
  }
  if (!run->streamed()) {
    run->pump(nullptr, &req);
    if (f && (f->cut_after_events || f->cut_after_bytes)) return drop_connection(req);
    if (run->completed()) {
      res.status = 200;
      res.set_content(run->json_answer(), "application/json");
    } else {
      send_error(res, run->error());
    }
    return;
  }
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [run, &req](std::size_t, httplib::DataSink& sink) { return run->pump(&sink, &req); },
      [run](bool) { run->ensure_finished(); });
}

bool Service::Impl::read_fault_answers(httplib::Response& res, const std::optional<ReadFault>& f) {
  if (!f) return false;
  if (f->delay_ms > 0 && !ctx->sleep_for(std::chrono::milliseconds(f->delay_ms))) {
    send_error(res, api_error("SERVICE_UNAVAILABLE", "the service is stopping"));
    return true;
  }
  if (!f->respond) return false;
  send_fault_response(res, *f->respond);
  return true;
}

void Service::Impl::send_execution(httplib::Response& res, const wire::Execution& e,
                                   const std::optional<ReadFault>& f) {
  json body = json::parse(wire::ToJSON(e), nullptr, false);
  if (f && f->patch.is_object()) merge_patch(body, f->patch);
  if (f && f->wrap) body = json{{"success", true}, {"data", std::move(body)}};
  send_json(res, 200, body);
}

void Service::Impl::lookup(const httplib::Request& req, httplib::Response& res, const Authenticate& auth) {
  auto who = auth(req);
  if (!who) return send_error(res, api_error_of(who.error()));
  if (faults) faults->count_lookup();
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return send_error(res, api_error("BAD_REQUEST", "request body must be a JSON object with idempotency_key"));
  }
  auto k = body.find("idempotency_key");
  if (k == body.end() || !k->is_string() || k->get<std::string>().empty()) {
    wire::APIError e = api_error("VALIDATION_ERROR", "idempotency_key is required and must be a non-empty string");
    e.SetDetail("field", "idempotency_key");
    return send_error(res, std::move(e));
  }
  const std::string key = k->get<std::string>();
  std::optional<ReadFault> f;
  if (faults) f = faults->take_read("lookup", key, "");
  if (read_fault_answers(res, f)) return;
  auto found = store->find_by_key(who->owner, key);
  if (!found) return send_error(res, api_error_of(found.error()));
  if (*found) ApplyUnrecorded(**found);
  if (!*found) {
    wire::APIError e = api_error("NOT_FOUND", "no execution is known for this idempotency key");
    e.SetDetail("idempotency_key", key);
    return send_error(res, std::move(e));
  }
  send_execution(res, WireExecution(**found, false), f);
}

void Service::Impl::fetch(const httplib::Request& req, httplib::Response& res, const Authenticate& auth) {
  auto who = auth(req);
  if (!who) return send_error(res, api_error_of(who.error()));
  if (faults) faults->count_fetch();
  const std::string id = req.matches[1];
  auto found = store->find_by_id(who->owner, id);
  if (!found) return send_error(res, api_error_of(found.error()));
  if (*found) ApplyUnrecorded(**found);
  std::optional<ReadFault> f;
  if (faults) f = faults->take_read("execution", *found ? (*found)->idempotency_key : "", id);
  if (read_fault_answers(res, f)) return;
  if (!*found) {
    wire::APIError e = api_error("NOT_FOUND", "no such execution");
    e.SetDetail("execution_id", id);
    return send_error(res, std::move(e));
  }
  send_execution(res, WireExecution(**found, true), f);
}

void Service::Impl::models(const httplib::Request&, httplib::Response& res) {
  auto list = opts.model->list(*ctx);
  if (!list) return send_error(res, api_error_of(list.error()));
  json data = json::array();
  for (const std::string& id : *list) {
    data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "vrn-backend"}, {"enabled", true}});
  }
  send_json(res, 200, {{"object", "list"}, {"data", std::move(data)}});
}

void Service::Impl::faults_get(const httplib::Request&, httplib::Response& res) {
  send_json(res, 200, faults->state());
}

void Service::Impl::faults_post(const httplib::Request& req, httplib::Response& res) {
  auto rules = parse_rules(req.body);
  if (!rules) return send_error(res, api_error_of(rules.error()));
  faults->add(std::move(*rules));
  send_json(res, 200, faults->state());
}

void Service::Impl::faults_delete(const httplib::Request&, httplib::Response& res) {
  faults->reset();
  send_json(res, 200, faults->state());
}

// ---- Set-up and shutdown -----------------------------------------------------------

namespace {

// One serving process per database: a second one would take the first one's
// running executions for abandoned and fail them, and a repeat of their
// requests would run the model again. The lock is an flock() on the database
// file itself, held for the server's lifetime; SQLite's own locks are
// fcntl() locks, which flock() does not touch, and the key commands do not
// take it, so they keep working beside a server.
Result<fs::UniqueFd> LockDatabase(const std::string& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(system_error("open " + path, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail("the database " + path + " is in use by another vrn-backend serve (one server per database)");
    }
    return fail(system_error("lock " + path, errno));
  }
  return fd;
}

// cpp-httplib's own limit for form-encoded bodies (built into the library).
constexpr std::size_t kMaxFormBody = 8192;

bool is_form_encoded(const httplib::Request& req) {
  return starts_with_ci(req.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
}

bool has_body(const httplib::Request& req) {
  const std::string length = req.get_header_value("Content-Length");
  return (!length.empty() && length != "0") || req.has_header("Transfer-Encoding");
}

// Behaviour every listener shares: a request id on every answer, errors in
// the service's shape for everything cpp-httplib refuses by itself.
void common_handlers(Listener& listener) {
  httplib::Server& srv = listener.server();
  srv.set_pre_routing_handler([&listener](const httplib::Request& req, httplib::Response& res) {
    // cpp-httplib calls this before it reads a body; a request with a body
    // is read whole when its handler runs (see routes()).
    if (!has_body(req)) listener.RequestRead(req);
    res.set_header("X-Request-ID", "req_" + crypto::RandomHex(12));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  srv.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                               httplib::Response& res) {
    if (!res.has_header("X-Request-ID")) res.set_header("X-Request-ID", "req_" + crypto::RandomHex(12));
    if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
    wire::APIError e;
    switch (res.status) {
      case 404:
        e = api_error("NOT_FOUND", "no route for " + req.method + " " + clip_path(req.path));
        break;
      case 413:
        if (is_form_encoded(req) && !req.body.empty() && req.body.size() <= kMaxRequestBody) {
          // cpp-httplib refuses form-encoded bodies over 8 KiB by itself
          // (what `curl -d` sends). Not a size limit of ours: say what to do.
          e = api_error("BAD_REQUEST", "a body sent as application/x-www-form-urlencoded may not exceed " +
                                           std::to_string(kMaxFormBody) +
                                           " bytes; send JSON with Content-Type: application/json");
          e.Status = 415;
        } else {
          e = api_error("BAD_REQUEST", "request body exceeds " + std::to_string(kMaxRequestBody) + " bytes");
        }
        break;
      case 414:
        e = api_error("BAD_REQUEST", "request line too long");
        break;
      case 400:
        e = api_error("BAD_REQUEST", "malformed or incomplete HTTP request");
        break;
      default:
        if (res.status >= 500) {
          e = api_error("INTERNAL_ERROR", "internal error");
        } else {
          e = api_error("BAD_REQUEST", "request refused (HTTP " + std::to_string(res.status) + ")");
        }
    }
    send_error(res, std::move(e));
    return httplib::Server::HandlerResponse::Handled;
  }));
  srv.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    send_error(res, api_error("INTERNAL_ERROR", "internal error"));
  });
  srv.set_payload_max_length(kMaxRequestBody);
  srv.set_read_timeout(10);
  srv.set_write_timeout(30);
  srv.set_keep_alive_timeout(5);
  srv.set_tcp_nodelay(true);
}

constexpr const char* kWebPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>vrn-backend</title></head>
<body><h1>vrn-backend</h1><p>The vrn backend service is running.</p></body></html>
)";

}  // namespace

void Service::Impl::routes() {
  httplib::Server& a = api.server();
  common_handlers(api);
  // The balance channel: Bearer API keys. (The subscription channel adds
  // "/api/v1/inference/cli/subscription/chat/completions" and the executions
  // under "/api/v1/inference/cli/executions" with a DPoP authenticator.)
  Authenticate balance = [this](const httplib::Request& q) { return authenticate_key(q); };
  // A POST handler runs once its body has been read whole: from then on the
  // listener's guard leaves the connection alone.
  auto read = [this](auto handler) {
    return [this, handler](const httplib::Request& q, httplib::Response& r) {
      api.RequestRead(q);
      handler(q, r);
    };
  };
  a.Post(std::string(wire::kChatPathBalance), read([this, balance](const auto& q, auto& r) { chat(q, r, balance); }));
  a.Post(std::string(wire::kExecutionsPathBalance) + "/lookup",
         read([this, balance](const auto& q, auto& r) { lookup(q, r, balance); }));
  a.Get(std::string(wire::kExecutionsPathBalance) + "/([^/]+)",
        [this, balance](const auto& q, auto& r) { fetch(q, r, balance); });
  a.Get(std::string(wire::kModelsPath), [this](const auto& q, auto& r) { models(q, r); });
  a.Get(std::string(wire::kModelsPathOpenAI), [this](const auto& q, auto& r) { models(q, r); });
  a.Get("/healthz", [](const auto&, auto& r) { send_json(r, 200, {{"status", "ok"}}); });
  if (faults) {
    a.Get("/_faults", [this](const auto& q, auto& r) { faults_get(q, r); });
    a.Post("/_faults", read([this](const auto& q, auto& r) { faults_post(q, r); }));
    a.Delete("/_faults", [this](const auto& q, auto& r) { faults_delete(q, r); });
  }

  httplib::Server& w = web.server();
  common_handlers(web);
  w.Get("/", [](const auto&, auto& r) { r.set_content(kWebPage, "text/html; charset=utf-8"); });
  w.Get("/healthz", [](const auto&, auto& r) { send_json(r, 200, {{"status", "ok"}}); });
}

Result<void> Service::Impl::setup() {
  if (!opts.model) return fail("no model configured");
  if (opts.db_path != ":memory:") {
    auto lock = LockDatabase(opts.db_path);
    if (!lock) return fail(lock.error());
    db_lock = std::move(*lock);
  }
  auto st = Store::open(opts.db_path);
  if (!st) return fail(st.error());
  store = std::move(*st);
  if (opts.faults) faults = std::make_unique<Faults>();
  if (auto r = store->fail_abandoned(instance); !r) return fail(r.error());
  const std::int64_t keep = opts.retention_days * 86400;
  if (auto r = store->prune(unix_now() - keep); !r) return fail(r.error());

  routes();
  auto ap = api.bind(opts.api_host, opts.api_port);
  if (!ap) return fail(ap.error());
  auto wp = web.bind(opts.web_host, opts.web_port);
  if (!wp) return fail(wp.error());
  auto url = [](const std::string& host, int port) {
    return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  };
  api_url = url(opts.api_host, *ap);
  web_url = url(opts.web_host, *wp);
  auto listener_failed = [this] {
    failed = true;
    if (opts.on_failure) opts.on_failure();
  };
  api.start(listener_failed);
  web.start(listener_failed);
  housekeeping = std::jthread([this, keep] {
    while (ctx->sleep_for(std::chrono::hours(1))) {
      if (auto r = store->prune(unix_now() - keep); !r) {
        std::fprintf(stderr, "vrn-backend: cannot delete old executions: %s\n", r.error().message().c_str());
      }
    }
  });
  return {};
}

void Service::Impl::stop() {
  std::lock_guard lock(stop_mu);
  if (stopped) return;
  stopped = true;
  ctx->cancel();
  api.stop();
  web.stop();
  if (housekeeping.joinable()) housekeeping.join();
}

// ---- Service ----------------------------------------------------------------------

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() { stop(); }

Result<std::unique_ptr<Service>> Service::start(ServiceOptions opts) {
  auto impl = std::make_unique<Impl>(std::move(opts));
  if (auto r = impl->setup(); !r) {
    impl->stop();
    return fail(r.error());
  }
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

std::string Service::api_url() const { return impl_->api_url; }
std::string Service::web_url() const { return impl_->web_url; }
void Service::stop() {
  if (impl_) impl_->stop();
}
bool Service::failed() const { return impl_->failed; }
Store& Service::store() { return *impl_->store; }
Faults* Service::faults() { return impl_->faults.get(); }

}  // namespace vrn::backend
