#include "platform/strings.h"
#include "service.h"

#include <algorithm>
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
#include "execution_run.h"
#include "lease_keeper.h"
#include "listener.h"
#include "platform/text.h"
#include "sign_in_api.h"
#include "sign_in_pages.h"
#include "sign_in_store.h"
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

std::string RequestIdOf(const httplib::Response& res) { return res.get_header_value("X-Request-ID"); }

template <class Json>
void SendJsonValue(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}
void SendJson(httplib::Response& res, int status, const json& body) { SendJsonValue(res, status, body); }
void SendOrderedJson(httplib::Response& res, int status, const ojson& body) { SendJsonValue(res, status, body); }

// Answers `e`: its status, its JSON body, Retry-After from
// details["retry_after_seconds"], and x-should-retry: false when the error
// forbids retries.
void SendError(httplib::Response& res, wire::APIError e) {
  if (e.status == 0) e.status = wire::StatusOfCode(e.code);
  if (e.request_id.empty()) e.request_id = RequestIdOf(res);
  if (auto secs = e.DetailNumber("retry_after_seconds"); secs && *secs >= 0) {
    // Held within range before the conversion, which is undefined beyond it.
    const double capped = std::min(*secs, 9e18);
    res.set_header("Retry-After", std::to_string(static_cast<long long>(capped)));
  }
  if (e.retry_forbidden) res.set_header("x-should-retry", "false");
  SendOrderedJson(res, e.status, ErrorBody(e));
}

void SendFaultResponse(httplib::Response& res, const FaultResponse& f) {
  for (const auto& [k, v] : f.headers) res.set_header(k, v);
  if (f.raw_body) {
    res.status = f.status;
    res.set_content(*f.raw_body, f.content_type);
    return;
  }
  wire::APIError e = f.error;
  e.status = f.status;
  if (e.request_id.empty()) e.request_id = RequestIdOf(res);
  SendOrderedJson(res, f.status, ErrorBody(e));
}

// RFC 7386 merge patch.
void MergePatch(json& target, const json& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = json::object();
  for (const auto& [k, v] : patch.items()) {
    if (v.is_null()) {
      target.erase(k);
    } else {
      MergePatch(target[k], v);
    }
  }
}

json DetailsOf(const std::string& text) {
  if (text.empty()) return json::object();
  json d = json::parse(text, nullptr, false);
  return d.is_object() ? d : json::object();
}

// The APIError a failed or held execution answers with when repeated.
wire::APIError ErrorOfExecution(const Execution& e) {
  wire::APIError err;
  err.code = e.error_code.empty() ? (e.status == "needs_review" ? "NEEDS_REVIEW" : "INFERENCE_FAILED") : e.error_code;
  err.status = e.http_status != 0 ? e.http_status : wire::StatusOfCode(err.code);
  err.message = e.error_message;
  const json details = DetailsOf(e.error_details);
  for (const auto& [k, v] : details.items()) err.details[k] = v.dump();
  err.SetDetail("execution_id", e.id);
  if (!e.idempotency_key.empty()) err.SetDetail("idempotency_key", e.idempotency_key);
  if (e.safe_to_retry) err.SetDetail("safe_to_retry", *e.safe_to_retry);
  if (e.upstream_attempted) err.SetDetail("upstream_attempted", *e.upstream_attempted);
  return err;
}

bool ResultAvailable(const Execution& e) { return e.status == "completed" && e.result_body.has_value(); }

// The wire form of an execution, as lookups and fetches answer it.
wire::Execution WireExecution(const Execution& e, bool with_result) {
  wire::Execution w;
  w.execution_id = e.id;
  w.request_id = e.request_id;
  w.idempotency_key = e.idempotency_key;
  w.status = e.status;
  w.model = e.model;
  w.protocol = e.protocol;
  w.stream = e.stream;
  w.http_status = e.http_status;
  w.error_code = e.error_code;
  w.error_message = e.error_message;
  w.safe_to_retry = e.safe_to_retry;
  w.upstream_attempted = e.upstream_attempted;
  w.result_available = ResultAvailable(e);
  if (with_result && w.result_available) {
    const bool utf8 = text::ValidUtf8(*e.result_body);
    w.result = wire::ExecutionResult{e.result_content_type, utf8 ? "utf-8" : "base64",
                                     utf8 ? *e.result_body : Base64Encode(*e.result_body)};
  }
  w.usage_raw = e.usage;
  w.attempts = e.attempts;
  w.created_at = e.created_at;
  w.started_at = e.started_at;
  w.completed_at = e.completed_at;
  w.updated_at = e.updated_at;
  return w;
}

// Who sent a request.
struct Principal {
  std::string owner;
};

// Checks the credentials of a request for one channel.
using Authenticate = std::function<Result<Principal>(const httplib::Request&)>;

}  // namespace

// ---- The service -----------------------------------------------------------------

class Service::Impl {
 public:
  explicit Impl(ServiceOptions o)
      : opts(std::move(o)), api(opts.threads, opts.read_limits), web(kWebThreads, opts.read_limits) {}

  ServiceOptions opts;
  std::unique_ptr<vrn::backend::Store> store;
  std::unique_ptr<LeaseKeeper> keeper;  // after store: stopped before it closes
  std::unique_ptr<vrn::backend::Faults> faults;
  // The sign-in service: its state, its API handlers, and the desk that the
  // web pages use. After store: destroyed before it.
  std::unique_ptr<SignInStore> sign_in_store;
  std::unique_ptr<SignInApi> sign_in;
  std::unique_ptr<SignInDesk> desk;
  ContextPtr ctx = Context::Make();  // cancelled by stop()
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
  // takes them. Their executions stay pending under this instance, so the
  // keeper renews their leases while it lives; after that they lapse and
  // are failed as abandoned.
  std::mutex unrecorded_mu;
  std::map<std::string, std::pair<Outcome, std::int64_t>> unrecorded;  // by id: outcome, when

  void KeepUnrecorded(const std::string& id, const Outcome& o);
  // Applies an unrecorded final state to `e`, after trying once more to
  // store it.
  void ApplyUnrecorded(Execution& e);

  Result<void> Setup();
  void Routes();
  void Stop();

  // Handlers. The chat and execution handlers serve every channel; each
  // channel's routes bind them to its own authenticator.
  void Chat(const httplib::Request& req, httplib::Response& res, const Authenticate& auth);
  void Lookup(const httplib::Request& req, httplib::Response& res, const Authenticate& auth);
  void Fetch(const httplib::Request& req, httplib::Response& res, const Authenticate& auth);
  void Models(const httplib::Request& req, httplib::Response& res);
  void FaultsGet(const httplib::Request& req, httplib::Response& res);
  void FaultsPost(const httplib::Request& req, httplib::Response& res);
  void FaultsDelete(const httplib::Request& req, httplib::Response& res);

  Result<Principal> AuthenticateKey(const httplib::Request& req);
  Result<Principal> AuthenticateSubscription(const httplib::Request& req);
  void Run(const httplib::Request& req, httplib::Response& res, Execution exec, ChatCall call,
           std::optional<ChatFault> fault);
  // Applies a read fault's delay and error answer; true when it answered.
  bool ReadFaultAnswers(httplib::Response& res, const std::optional<ReadFault>& f);
  void SendExecution(httplib::Response& res, const wire::Execution& e, const std::optional<ReadFault>& f);
};

// ---- Handlers --------------------------------------------------------------------

void Service::Impl::KeepUnrecorded(const std::string& id, const Outcome& o) {
  std::lock_guard lock(unrecorded_mu);
  unrecorded[id] = {o, UnixNow()};
}

void Service::Impl::ApplyUnrecorded(Execution& e) {
  std::lock_guard lock(unrecorded_mu);
  auto it = unrecorded.find(e.id);
  if (it == unrecorded.end()) return;
  const auto& [o, at] = it->second;
  if (e.status != "pending" || (o.attempt > 0 && e.attempts != o.attempt)) {
    // The database knows better: the lease lapsed and the execution was
    // failed, or started again, elsewhere.
    unrecorded.erase(it);
    return;
  }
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
  if (store->Finish(e.id, o)) unrecorded.erase(it);
}

namespace {

bool ValidKeyFormat(std::string_view key) {
  if (key.size() != 35 || !key.starts_with("sk-")) return false;
  for (char ch : key.substr(3)) {
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum) return false;
  }
  return true;
}

std::string ClipPath(const std::string& path) {
  return path.size() <= 200 ? path : path.substr(0, 200) + "…";
}

}  // namespace

Result<Principal> Service::Impl::AuthenticateKey(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  if (header.empty()) {
    return Fail(ErrorOf("CREDENTIAL_MISSING", "an API key is required: Authorization: Bearer sk-…"));
  }
  if (!strings::StartsWithFold(header, "Bearer ")) {
    return Fail(ErrorOf("CREDENTIAL_INVALID", "the Authorization header must be \"Bearer\" and an API key"));
  }
  std::string_view key = std::string_view(header).substr(7);
  while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  if (!ValidKeyFormat(key)) return Fail(ErrorOf("CREDENTIAL_INVALID", "invalid or revoked API key"));
  auto found = store->Authenticate(key);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrorOf("CREDENTIAL_INVALID", "invalid or revoked API key"));
  return Principal{(*found)->owner};
}

Result<Principal> Service::Impl::AuthenticateSubscription(const httplib::Request& req) {
  auto owner = sign_in->AuthenticateSubscription(req);
  if (!owner) return Fail(owner.error());
  return Principal{std::move(*owner)};
}

void Service::Impl::Chat(const httplib::Request& req, httplib::Response& res, const Authenticate& auth) {
  auto who = auth(req);
  if (!who) return SendError(res, ApiErrorOf(who.error()));
  if (faults) faults->CountChatRequest();
  std::optional<std::string_view> header_key;
  const std::string header_value = req.get_header_value("Idempotency-Key");
  if (req.has_header("Idempotency-Key")) header_key = header_value;
  auto call = ParseChatCall(req.body, header_key);
  if (!call) return SendError(res, ApiErrorOf(call.error()));

  std::optional<ChatFault> fault;
  if (faults) fault = faults->TakeChat(*call);
  if (fault && fault->delay_ms > 0 && !ctx->SleepFor(std::chrono::milliseconds(fault->delay_ms))) {
    wire::APIError e = ApiError("SERVICE_UNAVAILABLE", "the service is stopping");
    SetRetryFacts(e, true, false);
    return SendError(res, std::move(e));
  }
  if (fault && fault->respond && !fault->record) return SendFaultResponse(res, *fault->respond);

  Execution e;
  e.owner = who->owner;
  e.idempotency_key = call->idempotency_key;
  e.request_hash = call->request_hash;
  e.model = call->model;
  e.protocol = kProtocol;
  e.stream = call->stream;
  e.request_id = RequestIdOf(res);
  e.instance = instance;
  auto begun = store->Begin(std::move(e), opts.lease);
  if (!begun) return SendError(res, ApiErrorOf(begun.error()));
  Execution& x = begun->execution;
  res.set_header("X-Execution-ID", x.id);

  switch (begun->kind) {
    case BeginKind::kRunning: {
      ApplyUnrecorded(x);
      if (x.status != "pending") return SendError(res, ErrorOfExecution(x));
      wire::APIError err = ApiError("IDEMPOTENT_REQUEST_IN_PROGRESS",
                                         "a request with this idempotency key is still running");
      err.SetDetail("execution_id", x.id);
      err.SetDetail("idempotency_key", x.idempotency_key);
      err.SetDetail("retry_after_seconds", 2);
      return SendError(res, std::move(err));
    }
    case BeginKind::kConflict: {
      wire::APIError err = ApiError("IDEMPOTENCY_KEY_CONFLICT",
                                         "this idempotency key was already used for a different request");
      err.SetDetail("idempotency_key", x.idempotency_key);
      return SendError(res, std::move(err));
    }
    case BeginKind::kNeedsReview:
    case BeginKind::kFailed:
      return SendError(res, ErrorOfExecution(x));
    case BeginKind::kCompleted: {
      if (faults) faults->CountReplay();
      if (!x.result_body) {
        wire::APIError err = ErrorOfExecution(x);
        err.code = "EXECUTION_RESULT_UNAVAILABLE";
        err.status = wire::StatusOfCode(err.code);
        err.message = "the execution completed but its result is not stored";
        SetRetryFacts(err, false, true);
        return SendError(res, std::move(err));
      }
      res.status = 200;
      res.set_header("X-Idempotent-Replay", "true");
      res.set_content(*x.result_body, x.result_content_type);
      return;
    }
    case BeginKind::kStarted:
    case BeginKind::kRestarted:
      break;
  }

  if (fault && fault->respond) {  // record: the execution fails with the scripted answer
    wire::APIError err = fault->respond->error;
    err.status = fault->respond->status;
    Outcome o = FailureOutcome(err, x, err.DetailBool("safe_to_retry").value_or(false),
                                err.DetailBool("upstream_attempted").value_or(true));
    if (!fault->respond->error.DetailBool("safe_to_retry")) o.safe_to_retry.reset();
    if (!fault->respond->error.DetailBool("upstream_attempted")) o.upstream_attempted.reset();
    if (!RecordOutcome(*store, x.id, o, fault)) KeepUnrecorded(x.id, o);  // the client hears the error
    return SendFaultResponse(res, *fault->respond);
  }
  Run(req, res, std::move(x), std::move(*call), std::move(fault));
}

void Service::Impl::Run(const httplib::Request& req, httplib::Response& res, Execution x, ChatCall call,
                        std::optional<ChatFault> fault) {
  ContextPtr rctx = ctx->Child();
  const bool scripted = fault && fault->reply;
  const bool remote = opts.model->Remote() && !scripted;
  if (fault && fault->drop) DropConnection(req);
  if (faults) faults->CountModelCall(call.idempotency_key);
  if (remote) {
    if (auto r = store->MarkUpstreamAttempted(x.id); !r) {
      wire::APIError err = ApiErrorOf(r.error());
      Outcome o = FailureOutcome(err, x, true, false);
      if (!RecordOutcome(*store, x.id, o, std::nullopt)) KeepUnrecorded(x.id, o);  // the client hears the error
      return SendError(res, std::move(err));
    }
  }
  Result<std::unique_ptr<Generation>> gen =
      scripted ? Result<std::unique_ptr<Generation>>(StreamDemoAnswer(*fault->reply, DemoOptions{std::chrono::milliseconds(0)}))
               : opts.model->Start(rctx, call);
  if (!gen) {
    wire::APIError err = ApiErrorOf(gen.error());
    Outcome o = FailureOutcome(err, x, err.DetailBool("safe_to_retry").value_or(!remote),
                                err.DetailBool("upstream_attempted").value_or(remote));
    if (!RecordOutcome(*store, x.id, o, fault)) KeepUnrecorded(x.id, o);  // the client hears the error
    return SendError(res, std::move(err));
  }
  auto run = std::make_shared<ExecutionRun>(
      *store, [this](const std::string& id, const Outcome& o) { KeepUnrecorded(id, o); }, std::move(x),
      std::move(call), std::move(fault), rctx, std::move(*gen), remote);
  const std::optional<ChatFault>& f = run->Fault();
  if (f && f->drop) {
    run->Pump(nullptr, nullptr);  // nobody listens; the answer is still stored
    return;
  }
  if (!run->Streamed()) {
    run->Pump(nullptr, &req);
    if (f && (f->cut_after_events || f->cut_after_bytes)) return DropConnection(req);
    if (run->Completed()) {
      res.status = 200;
      res.set_content(run->JsonAnswer(), "application/json");
    } else {
      SendError(res, run->Error());
    }
    return;
  }
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [run, &req](std::size_t, httplib::DataSink& sink) { return run->Pump(&sink, &req); },
      [run](bool) { run->EnsureFinished(); });
}

bool Service::Impl::ReadFaultAnswers(httplib::Response& res, const std::optional<ReadFault>& f) {
  if (!f) return false;
  if (f->delay_ms > 0 && !ctx->SleepFor(std::chrono::milliseconds(f->delay_ms))) {
    SendError(res, ApiError("SERVICE_UNAVAILABLE", "the service is stopping"));
    return true;
  }
  if (!f->respond) return false;
  SendFaultResponse(res, *f->respond);
  return true;
}

void Service::Impl::SendExecution(httplib::Response& res, const wire::Execution& e,
                                   const std::optional<ReadFault>& f) {
  json body = json::parse(wire::ToJSON(e), nullptr, false);
  if (f && f->patch.is_object()) MergePatch(body, f->patch);
  if (f && f->wrap) body = json{{"success", true}, {"data", std::move(body)}};
  SendJson(res, 200, body);
}

void Service::Impl::Lookup(const httplib::Request& req, httplib::Response& res, const Authenticate& auth) {
  auto who = auth(req);
  if (!who) return SendError(res, ApiErrorOf(who.error()));
  if (faults) faults->CountLookup();
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return SendError(res, ApiError("BAD_REQUEST", "request body must be a JSON object with idempotency_key"));
  }
  auto k = body.find("idempotency_key");
  if (k == body.end() || !k->is_string() || k->get<std::string>().empty()) {
    wire::APIError e = ApiError("VALIDATION_ERROR", "idempotency_key is required and must be a non-empty string");
    e.SetDetail("field", "idempotency_key");
    return SendError(res, std::move(e));
  }
  const std::string key = k->get<std::string>();
  std::optional<ReadFault> f;
  if (faults) f = faults->TakeRead("lookup", key, "");
  if (ReadFaultAnswers(res, f)) return;
  auto found = store->FindByKey(who->owner, key, instance);
  if (!found) return SendError(res, ApiErrorOf(found.error()));
  if (*found) ApplyUnrecorded(**found);
  if (!*found) {
    wire::APIError e = ApiError("NOT_FOUND", "no execution is known for this idempotency key");
    e.SetDetail("idempotency_key", key);
    return SendError(res, std::move(e));
  }
  SendExecution(res, WireExecution(**found, false), f);
}

void Service::Impl::Fetch(const httplib::Request& req, httplib::Response& res, const Authenticate& auth) {
  auto who = auth(req);
  if (!who) return SendError(res, ApiErrorOf(who.error()));
  if (faults) faults->CountFetch();
  const std::string id = req.matches[1];
  auto found = store->FindById(who->owner, id, instance);
  if (!found) return SendError(res, ApiErrorOf(found.error()));
  if (*found) ApplyUnrecorded(**found);
  std::optional<ReadFault> f;
  if (faults) f = faults->TakeRead("execution", *found ? (*found)->idempotency_key : "", id);
  if (ReadFaultAnswers(res, f)) return;
  if (!*found) {
    wire::APIError e = ApiError("NOT_FOUND", "no such execution");
    e.SetDetail("execution_id", id);
    return SendError(res, std::move(e));
  }
  SendExecution(res, WireExecution(**found, true), f);
}

void Service::Impl::Models(const httplib::Request&, httplib::Response& res) {
  auto list = opts.model->List(*ctx);
  if (!list) return SendError(res, ApiErrorOf(list.error()));
  json data = json::array();
  for (const std::string& id : *list) {
    data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "vrn-backend"}, {"enabled", true}});
  }
  SendJson(res, 200, {{"object", "list"}, {"data", std::move(data)}});
}

void Service::Impl::FaultsGet(const httplib::Request&, httplib::Response& res) {
  SendJson(res, 200, faults->State());
}

void Service::Impl::FaultsPost(const httplib::Request& req, httplib::Response& res) {
  auto rules = ParseRules(req.body);
  if (!rules) return SendError(res, ApiErrorOf(rules.error()));
  faults->Add(std::move(*rules));
  SendJson(res, 200, faults->State());
}

void Service::Impl::FaultsDelete(const httplib::Request&, httplib::Response& res) {
  faults->Reset();
  SendJson(res, 200, faults->State());
}

// ---- Set-up and shutdown -----------------------------------------------------------

namespace {

// cpp-httplib's own limit for form-encoded bodies (built into the library).
constexpr std::size_t kMaxFormBody = 8192;

bool IsFormEncoded(const httplib::Request& req) {
  return strings::StartsWithFold(req.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
}

bool HasBody(const httplib::Request& req) {
  const std::string length = req.get_header_value("Content-Length");
  return (!length.empty() && length != "0") || req.has_header("Transfer-Encoding");
}

// Behaviour every listener shares: a request id on every answer, errors in
// the service's shape for everything cpp-httplib refuses by itself.
void CommonHandlers(Listener& listener) {
  httplib::Server& srv = listener.Server();
  srv.set_pre_routing_handler([&listener](const httplib::Request& req, httplib::Response& res) {
    // cpp-httplib calls this before it reads a body; a request with a body
    // is read whole when its handler runs (see routes()).
    if (!HasBody(req)) listener.RequestRead(req);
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
        e = ApiError("NOT_FOUND", "no route for " + req.method + " " + ClipPath(req.path));
        break;
      case 413:
        if (IsFormEncoded(req) && !req.body.empty() && req.body.size() <= kMaxRequestBody) {
          // cpp-httplib refuses form-encoded bodies over 8 KiB by itself
          // (what `curl -d` sends). Not a size limit of ours: say what to do.
          e = ApiError("BAD_REQUEST", "a body sent as application/x-www-form-urlencoded may not exceed " +
                                           std::to_string(kMaxFormBody) +
                                           " bytes; send JSON with Content-Type: application/json");
          e.status = 415;
        } else {
          e = ApiError("BAD_REQUEST", "request body exceeds " + std::to_string(kMaxRequestBody) + " bytes");
        }
        break;
      case 414:
        e = ApiError("BAD_REQUEST", "request line too long");
        break;
      case 400:
        e = ApiError("BAD_REQUEST", "malformed or incomplete HTTP request");
        break;
      default:
        if (res.status >= 500) {
          e = ApiError("INTERNAL_ERROR", "internal error");
        } else {
          e = ApiError("BAD_REQUEST", "request refused (HTTP " + std::to_string(res.status) + ")");
        }
    }
    SendError(res, std::move(e));
    return httplib::Server::HandlerResponse::Handled;
  }));
  srv.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    SendError(res, ApiError("INTERNAL_ERROR", "internal error"));
  });
  srv.set_payload_max_length(kMaxRequestBody);
  srv.set_read_timeout(10);
  srv.set_write_timeout(30);
  srv.set_keep_alive_timeout(5);
  srv.set_tcp_nodelay(true);
}

// Sends a sign-in handler's answer: its JSON, or its error.
void SendAnswer(httplib::Response& res, const Result<ojson>& answer) {
  if (!answer) return SendError(res, ApiErrorOf(answer.error()));
  SendOrderedJson(res, 200, *answer);
}

constexpr const char* kWebPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>vrn-backend</title></head>
<body><h1>vrn-backend</h1><p>The vrn backend service is running.</p></body></html>
)";

}  // namespace

void Service::Impl::Routes() {
  httplib::Server& a = api.Server();
  CommonHandlers(api);
  // The balance channel: Bearer API keys.
  Authenticate balance = [this](const httplib::Request& q) { return AuthenticateKey(q); };
  // A POST handler runs once its body has been read whole: from then on the
  // listener's guard leaves the connection alone.
  auto read = [this](auto handler) {
    return [this, handler](const httplib::Request& q, httplib::Response& r) {
      api.RequestRead(q);
      handler(q, r);
    };
  };
  a.Post(std::string(wire::kChatPathBalance), read([this, balance](const auto& q, auto& r) { Chat(q, r, balance); }));
  a.Post(std::string(wire::kExecutionsPathBalance) + "/lookup",
         read([this, balance](const auto& q, auto& r) { Lookup(q, r, balance); }));
  a.Get(std::string(wire::kExecutionsPathBalance) + "/([^/]+)",
        [this, balance](const auto& q, auto& r) { Fetch(q, r, balance); });
  // The subscription channel: DPoP-bound access tokens of a sign-in, with
  // the request proof.
  Authenticate subscription = [this](const httplib::Request& q) { return AuthenticateSubscription(q); };
  a.Post(std::string(wire::kChatPathSubscription),
         read([this, subscription](const auto& q, auto& r) { Chat(q, r, subscription); }));
  a.Post(std::string(wire::kExecutionsPathSubscription) + "/lookup",
         read([this, subscription](const auto& q, auto& r) { Lookup(q, r, subscription); }));
  a.Get(std::string(wire::kExecutionsPathSubscription) + "/([^/]+)",
        [this, subscription](const auto& q, auto& r) { Fetch(q, r, subscription); });
  a.Get(std::string(wire::kUsagePath), [this](const auto& q, auto& r) { SendAnswer(r, sign_in->Usage(q)); });
  // Device sign-in and the session's calls.
  a.Post("/api/v1/cli/device/authorize", read([this](const auto& q, auto& r) { SendAnswer(r, sign_in->Authorize(q)); }));
  a.Post("/api/v1/cli/token", read([this](const auto& q, auto& r) { SendAnswer(r, sign_in->Token(q)); }));
  a.Get("/api/v1/cli/session", [this](const auto& q, auto& r) { SendAnswer(r, sign_in->Session(q)); });
  a.Post("/api/v1/cli/revoke", read([this](const auto& q, auto& r) { SendAnswer(r, sign_in->Revoke(q)); }));
  a.Get(std::string(wire::kModelsPath), [this](const auto& q, auto& r) { Models(q, r); });
  a.Get(std::string(wire::kModelsPathOpenAI), [this](const auto& q, auto& r) { Models(q, r); });
  a.Get("/healthz", [](const auto&, auto& r) { SendJson(r, 200, {{"status", "ok"}}); });
  if (faults) {
    a.Get("/_faults", [this](const auto& q, auto& r) { FaultsGet(q, r); });
    a.Post("/_faults", read([this](const auto& q, auto& r) { FaultsPost(q, r); }));
    a.Delete("/_faults", [this](const auto& q, auto& r) { FaultsDelete(q, r); });
  }

  httplib::Server& w = web.Server();
  CommonHandlers(web);
  w.Get("/", [](const auto&, auto& r) { r.set_content(kWebPage, "text/html; charset=utf-8"); });
  w.Get("/healthz", [](const auto&, auto& r) { SendJson(r, 200, {{"status", "ok"}}); });
  // The device confirmation and account pages. The service speaks plain
  // HTTP; behind a TLS-terminating proxy --public-web-url names the https
  // origin, and the cookie becomes Secure with the __Host- prefix.
  SignInPagesOptions pages;
  pages.origin = opts.public_web_url;
  pages.https = opts.public_web_url.starts_with("https://");
  pages.request_read = [this](const httplib::Request& q) { web.RequestRead(q); };
  RegisterSignInPages(w, *desk, std::move(pages));
  // The request-proof key: no credentials; errors are plain texts.
  w.Post("/guard/key", [this](const httplib::Request& q, httplib::Response& r) {
    web.RequestRead(q);
    auto key = sign_in->GuardKey(q);
    if (!key) {
      r.status = 400;
      r.set_content(key.error().Message(), "text/plain; charset=utf-8");
      return;
    }
    SendOrderedJson(r, 200, *key);
  });
}

Result<void> Service::Impl::Setup() {
  if (!opts.model) return Fail("no model configured");
  auto st = vrn::backend::Store::Open(opts.db_path);
  if (!st) return Fail(st.error());
  store = std::move(*st);
  if (opts.faults) faults = std::make_unique<vrn::backend::Faults>();
  auto sis = SignInStore::Open(*store);
  if (!sis) return Fail(sis.error());
  sign_in_store = std::move(*sis);
  sign_in = std::make_unique<SignInApi>(*sign_in_store, opts.public_api_url);
  desk = std::make_unique<StoreSignInDesk>(*sign_in_store);
  // Several instances may serve one database: what another one runs is
  // left alone while its lease is renewed; only lapsed leases are failed.
  if (auto r = store->FailAbandoned(); !r) return Fail(r.error());
  const std::int64_t keep = opts.retention_days * 86400;
  if (auto r = store->Prune(UnixNow() - keep); !r) return Fail(r.error());

  Routes();
  auto ap = api.Bind(opts.api_host, opts.api_port);
  if (!ap) return Fail(ap.error());
  auto wp = web.Bind(opts.web_host, opts.web_port);
  if (!wp) return Fail(wp.error());
  auto url = [](const std::string& host, int port) {
    return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  };
  api_url = url(opts.api_host, *ap);
  web_url = url(opts.web_host, *wp);
  auto listener_failed = [this] {
    failed = true;
    if (opts.on_failure) opts.on_failure();
  };
  auto checkpointer =
      store->WithDatabase([&](sql::Database& db) { return sql::Checkpointer::Start(db, opts.db_path); });
  if (!checkpointer) return Fail(checkpointer.error());
  keeper = std::make_unique<LeaseKeeper>(*store, instance, opts.lease, ctx);
  api.Start(listener_failed);
  web.Start(listener_failed);
  // Log checkpoints every second (off the request path), old executions hourly.
  housekeeping = std::jthread([this, keep, cp = std::move(*checkpointer)]() mutable {
    constexpr auto kPruneEvery = std::chrono::hours(1);
    auto next_prune = std::chrono::steady_clock::now() + kPruneEvery;
    bool checkpoint_warned = false;
    while (ctx->SleepFor(cp ? std::chrono::seconds(1) : std::chrono::seconds(kPruneEvery))) {
      if (auto r = cp ? cp->Run() : Result<void>(); !r && !checkpoint_warned) {
        checkpoint_warned = true;
        std::fprintf(stderr, "vrn-backend: cannot checkpoint the database log: %s\n", r.error().Message().c_str());
      }
      if (std::chrono::steady_clock::now() < next_prune) continue;
      next_prune += kPruneEvery;
      if (auto r = store->Prune(UnixNow() - keep); !r) {
        std::fprintf(stderr, "vrn-backend: cannot delete old executions: %s\n", r.error().Message().c_str());
      }
    }
  });
  return {};
}

void Service::Impl::Stop() {
  std::lock_guard lock(stop_mu);
  if (stopped) return;
  stopped = true;
  ctx->Cancel();
  api.Stop();
  web.Stop();
  if (housekeeping.joinable()) housekeeping.join();
  keeper.reset();
}

// ---- Service ----------------------------------------------------------------------

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() { Stop(); }

Result<std::unique_ptr<Service>> Service::Start(ServiceOptions opts) {
  auto impl = std::make_unique<Impl>(std::move(opts));
  if (auto r = impl->Setup(); !r) {
    impl->Stop();
    return Fail(r.error());
  }
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

std::string Service::ApiUrl() const { return impl_->api_url; }
std::string Service::WebUrl() const { return impl_->web_url; }
void Service::Stop() {
  if (impl_) impl_->Stop();
}
bool Service::Failed() const { return impl_->failed; }
vrn::backend::Store& Service::Store() { return *impl_->store; }
vrn::backend::Faults* Service::Faults() { return impl_->faults.get(); }
SignInDesk& Service::Desk() { return *impl_->desk; }
SignInStore& Service::SignIn() { return *impl_->sign_in_store; }

}  // namespace vrn::backend
