/*
 * Turns a JSON body of fault rules into FaultRule values and keeps them in a mutex-guarded list
 * that request handlers draw from. ParseRules accepts one rule object or {"rules":[…]}, and each
 * Read helper validates one nested object through Reader, which refuses unknown members and wrong
 * types with a VALIDATION_ERROR naming the path, such as rules[2].reply.usage. A chat rule fills a
 * ChatFault; a lookup or execution rule fills a ReadFault. Take hands out the first matching rule
 * and counts down its times, while counters of requests and model calls sit beside the rules and
 * State reports both.
 */
#include "faults.h"

#include <functional>
#include <set>

#include "errors.h"

namespace vrn::backend {

namespace {

using json = nlohmann::json;

// Caps the distinct idempotency keys counted in calls_by_key_; once reached, only keys already
// present keep counting, so the map cannot grow without bound.
constexpr std::size_t kMaxCountedKeys = 100000;

// The message and the "field" detail both carry the path: Bad("rules[0].on", "…") gives the
// message "fault rule: rules[0].on: …".
Error Bad(const std::string& where, const std::string& what) {
  wire::APIError e = ApiError("VALIDATION_ERROR", "fault rule: " + where + ": " + what);
  e.SetDetail("field", where);
  return wire::ToError(std::move(e));
}

// Reads the members of one JSON object, refusing any it does not know.
class Reader {
 public:
  Reader(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  // Also the only check here that obj_ is an object, so callers run it before reading members.
  Result<void> Only(std::initializer_list<const char*> known) const {
    if (!obj_.is_object()) return Fail(Bad(where_, "must be an object"));
    std::set<std::string> names(known.begin(), known.end());
    for (const auto& [k, v] : obj_.items()) {
      if (!names.count(k)) return Fail(Bad(where_ + "." + k, "unknown member"));
    }
    return {};
  }
  // A member set to null counts as absent, so every reader below leaves its output untouched for
  // both missing and null members.
  const json* get(const char* key) const {
    auto it = obj_.find(key);
    return it == obj_.end() || it->is_null() ? nullptr : &*it;
  }
  std::string At(const char* key) const { return where_ + "." + key; }

  Result<void> Str(const char* key, std::string& out) const {
    if (const json* v = get(key)) {
      if (!v->is_string()) return Fail(Bad(At(key), "must be a string"));
      out = v->get<std::string>();
    }
    return {};
  }
  Result<void> Str(const char* key, std::optional<std::string>& out) const {
    if (const json* v = get(key)) {
      if (!v->is_string()) return Fail(Bad(At(key), "must be a string"));
      out = v->get<std::string>();
    }
    return {};
  }
  template <class Int>
  Result<void> Integer(const char* key, Int& out, std::int64_t min = 0) const {
    if (const json* v = get(key)) {
      if (!v->is_number_integer() || v->get<std::int64_t>() < min) {
        return Fail(Bad(At(key), "must be an integer of at least " + std::to_string(min)));
      }
      out = static_cast<Int>(v->get<std::int64_t>());
    }
    return {};
  }
  template <class Int>
  Result<void> Integer(const char* key, std::optional<Int>& out, std::int64_t min = 0) const {
    if (get(key)) {
      Int v{};
      if (auto r = Integer(key, v, min); !r) return r;
      out = v;
    }
    return {};
  }
  Result<void> Boolean(const char* key, bool& out) const {
    if (const json* v = get(key)) {
      if (!v->is_boolean()) return Fail(Bad(At(key), "must be a boolean"));
      out = v->get<bool>();
    }
    return {};
  }
  Result<void> Boolean(const char* key, std::optional<bool>& out) const {
    if (const json* v = get(key)) {
      if (!v->is_boolean()) return Fail(Bad(At(key), "must be a boolean"));
      out = v->get<bool>();
    }
    return {};
  }

 private:
  const json& obj_;
  std::string where_;
};

// Returns the failure from the enclosing function, wrapped again with Fail, so functions with any
// Result type can use it.
#define TRY(expr)                              \
  do {                                         \
    if (auto _r = (expr); !_r) return Fail(_r.error()); \
  } while (0)

// The code an error status gets when a rule names none, as the client
// derives it from a bare status.
std::string CodeForStatus(int status) {
  // Example: a rule with only "status": 503 gets the code UPSTREAM_UNAVAILABLE; 418 falls to
  // HTTP_ERROR.
  switch (status) {
    case 401: return "UNAUTHORIZED";
    case 403: return "FORBIDDEN";
    case 404: return "NOT_FOUND";
    case 429: return "RATE_LIMIT_EXCEEDED";
    case 502:
    case 503:
    case 504: return "UPSTREAM_UNAVAILABLE";
    default: return "HTTP_ERROR";
  }
}

// A status given must be at least 100. Either member is enough: {"status":429} gets
// RATE_LIMIT_EXCEEDED from CodeForStatus, {"code":"X"} gets its status from wire::StatusOfCode,
// and an object with neither is refused. status_hint only fills a missing status before the code
// is derived.
Result<wire::APIError> ReadError(const json& j, const std::string& where, int status_hint) {
  Reader r(j, where);
  TRY(r.Only({"status", "code", "message", "details", "request_id", "body", "content_type", "headers"}));
  wire::APIError e;
  TRY(r.Integer("status", e.status, 100));
  TRY(r.Str("code", e.code));
  TRY(r.Str("message", e.message));
  TRY(r.Str("request_id", e.request_id));
  if (e.status == 0) e.status = status_hint;
  if (e.code.empty() && e.status != 0) e.code = CodeForStatus(e.status);
  if (e.code.empty()) return Fail(Bad(where, "needs a status or a code"));
  if (e.status == 0) e.status = wire::StatusOfCode(e.code);
  if (const json* d = r.get("details")) {
    if (!d->is_object()) return Fail(Bad(r.At("details"), "must be an object"));
    // Each detail value is kept as its JSON text, so a string keeps its quotes: "a" is stored as
    // "\"a\"" and 5 as "5".
    for (const auto& [k, v] : d->items()) e.details[k] = v.dump();
  }
  return e;
}

// Reads the object twice: ReadError checks the whole member set and the error fields, then a
// second Reader takes body, content_type and headers. A given body means raw text, so the default
// content type switches from JSON to plain text.
Result<FaultResponse> ReadResponse(const json& j, const std::string& where) {
  FaultResponse out;
  auto e = ReadError(j, where, 0);
  if (!e) return Fail(e.error());
  out.error = std::move(*e);
  out.status = out.error.status;
  Reader r(j, where);
  std::optional<std::string> body;
  TRY(r.Str("body", body));
  out.raw_body = body;
  TRY(r.Str("content_type", out.content_type));
  if (out.content_type.empty()) out.content_type = body ? "text/plain; charset=utf-8" : "application/json";
  if (const json* h = r.get("headers")) {
    if (!h->is_object()) return Fail(Bad(r.At("headers"), "must be an object"));
    for (const auto& [k, v] : h->items()) {
      if (!v.is_string()) return Fail(Bad(r.At("headers") + "." + k, "must be a string"));
      const std::string value = v.get<std::string>();
      // Refuses CR, LF and colon in names and CR or LF in values, so a rule cannot turn one header
      // into several lines of the response.
      if (k.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
        return Fail(Bad(r.At("headers") + "." + k, "header names and values must be single-line"));
      }
      out.headers.emplace_back(k, value);
    }
  }
  return out;
}

// Without usage, counts are estimated: content "hello world" (11 bytes) and one call give prompt
// 10, completion (11+3)/4 + 8 = 11, total 21. The finish reason defaults to tool_calls when there
// are calls, else stop.
Result<DemoAnswer> ReadReply(const json& j, const std::string& where) {
  Reader r(j, where);
  TRY(r.Only({"content", "reasoning", "tool_calls", "finish_reason", "usage"}));
  DemoAnswer a;
  TRY(r.Str("content", a.content));
  TRY(r.Str("reasoning", a.reasoning));
  if (const json* calls = r.get("tool_calls")) {
    if (!calls->is_array()) return Fail(Bad(r.At("tool_calls"), "must be a list"));
    for (std::size_t i = 0; i < calls->size(); ++i) {
      const std::string at = r.At("tool_calls") + "[" + std::to_string(i) + "]";
      Reader c((*calls)[i], at);
      TRY(c.Only({"id", "name", "arguments"}));
      DemoAnswer::Call call;
      TRY(c.Str("id", call.id));
      TRY(c.Str("name", call.name));
      if (call.name.empty()) return Fail(Bad(at + ".name", "is required"));
      if (const json* args = c.get("arguments")) {
        // Arguments given as an object or other JSON value are kept as its compact text; a string
        // is taken as it is.
        call.arguments = args->is_string() ? args->get<std::string>() : args->dump();
      } else {
        call.arguments = "{}";
      }
      // Default ids follow list position: the third call without an id becomes call_fault_2.
      if (call.id.empty()) call.id = "call_fault_" + std::to_string(i);
      a.calls.push_back(std::move(call));
    }
  }
  TRY(r.Str("finish_reason", a.finish_reason));
  if (a.finish_reason.empty()) a.finish_reason = a.calls.empty() ? "stop" : "tool_calls";
  if (const json* u = r.get("usage")) {
    Reader ur(*u, r.At("usage"));
    TRY(ur.Only({"prompt_tokens", "completion_tokens", "total_tokens", "charged_rub"}));
    TRY(ur.Integer("prompt_tokens", a.usage.prompt_tokens));
    TRY(ur.Integer("completion_tokens", a.usage.completion_tokens));
    TRY(ur.Integer("total_tokens", a.usage.total_tokens));
    TRY(ur.Str("charged_rub", a.usage.charged_rub));
  } else {
    a.usage.prompt_tokens = 10;
    a.usage.completion_tokens = static_cast<std::int64_t>((a.content.size() + 3) / 4 + a.calls.size() * 8);
  }
  // A total of 0 is recomputed even when the rule gave 0 explicitly.
  if (a.usage.total_tokens == 0) a.usage.total_tokens = a.usage.prompt_tokens + a.usage.completion_tokens;
  return a;
}

// Members left out stay unset in the override; "result": false sets drop_result, and the default
// true keeps it false.
Result<OutcomeOverride> ReadOutcome(const json& j, const std::string& where) {
  Reader r(j, where);
  TRY(r.Only({"status", "http_status", "error_code", "error_message", "safe_to_retry", "upstream_attempted",
              "result"}));
  OutcomeOverride o;
  TRY(r.Str("status", o.status));
  if (o.status && *o.status != "completed" && *o.status != "failed" && *o.status != "needs_review" &&
      *o.status != "pending") {
    return Fail(Bad(r.At("status"), "must be completed, failed, needs_review or pending"));
  }
  TRY(r.Integer("http_status", o.http_status));
  TRY(r.Str("error_code", o.error_code));
  TRY(r.Str("error_message", o.error_message));
  TRY(r.Boolean("safe_to_retry", o.safe_to_retry));
  TRY(r.Boolean("upstream_attempted", o.upstream_attempted));
  bool result = true;
  TRY(r.Boolean("result", result));
  o.drop_result = !result;
  return o;
}

// source keeps the rule as sent so State can show it back. on is read first because it decides
// which members are allowed; match accepts prompt_contains only for chat rules and execution_id
// only for the others, so the reads of the other field find nothing.
Result<FaultRule> ReadRule(const json& j, const std::string& where) {
  Reader r(j, where);
  FaultRule rule;
  rule.source = j;
  if (!j.is_object()) return Fail(Bad(where, "must be an object"));
  TRY(r.Str("on", rule.on));
  if (rule.on != "chat" && rule.on != "lookup" && rule.on != "execution") {
    return Fail(Bad(r.At("on"), "must be \"chat\", \"lookup\" or \"execution\""));
  }
  if (rule.on == "chat") {
    TRY(r.Only({"on", "times", "match", "delay_ms", "respond", "record", "drop", "cut_after_events",
                "cut_after_bytes", "event_delay_ms", "stream_error", "reply", "outcome"}));
  } else {
    TRY(r.Only({"on", "times", "match", "delay_ms", "respond", "patch", "wrap"}));
  }
  TRY(r.Integer("times", rule.times));
  if (const json* m = r.get("match")) {
    Reader mr(*m, r.At("match"));
    if (rule.on == "chat") {
      TRY(mr.Only({"idempotency_key", "prompt_contains"}));
    } else {
      TRY(mr.Only({"idempotency_key", "execution_id"}));
    }
    TRY(mr.Str("idempotency_key", rule.match_key));
    TRY(mr.Str("prompt_contains", rule.match_prompt));
    TRY(mr.Str("execution_id", rule.match_execution));
  }
  if (rule.on == "chat") {
    ChatFault& f = rule.chat;
    TRY(r.Integer("delay_ms", f.delay_ms));
    TRY(r.Integer("event_delay_ms", f.event_delay_ms));
    TRY(r.Boolean("record", f.record));
    TRY(r.Boolean("drop", f.drop));
    TRY(r.Integer("cut_after_events", f.cut_after_events));
    TRY(r.Integer("cut_after_bytes", f.cut_after_bytes));
    if (const json* v = r.get("respond")) {
      auto resp = ReadResponse(*v, r.At("respond"));
      if (!resp) return Fail(resp.error());
      f.respond = std::move(*resp);
    }
    if (const json* v = r.get("stream_error")) {
      Reader sr(*v, r.At("stream_error"));
      TRY(sr.Only({"after_events", "status", "code", "message", "details", "request_id"}));
      TRY(sr.Integer("after_events", f.stream_error_after));
      // stream_error shares ReadError's members plus after_events, so after_events is read here
      // and erased from a copy before ReadError checks the rest.
      json err = *v;
      err.erase("after_events");
      auto e = ReadError(err, r.At("stream_error"), 0);
      if (!e) return Fail(e.error());
      f.stream_error = std::move(*e);
    }
    if (const json* v = r.get("reply")) {
      auto a = ReadReply(*v, r.At("reply"));
      if (!a) return Fail(a.error());
      f.reply = std::move(*a);
    }
    if (const json* v = r.get("outcome")) {
      auto o = ReadOutcome(*v, r.At("outcome"));
      if (!o) return Fail(o.error());
      f.outcome = std::move(*o);
    }
    // record is accepted only together with respond.
    if (f.record && !f.respond) return Fail(Bad(r.At("record"), "needs respond"));
  } else {
    ReadFault& f = rule.read;
    TRY(r.Integer("delay_ms", f.delay_ms));
    TRY(r.Boolean("wrap", f.wrap));
    if (const json* v = r.get("respond")) {
      auto resp = ReadResponse(*v, r.At("respond"));
      if (!resp) return Fail(resp.error());
      f.respond = std::move(*resp);
    }
    if (const json* v = r.get("patch")) {
      if (!v->is_object()) return Fail(Bad(r.At("patch"), "must be an object"));
      f.patch = *v;
    }
  }
  return rule;
}

}  // namespace

// An object with a rules member is the list form and may have no other member; anything else is
// read as a single rule under the path "rule". Invalid JSON is a BAD_REQUEST, and the first bad
// rule fails the whole body, returning none of the rules.
Result<std::vector<FaultRule>> ParseRules(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail(ErrorOf("BAD_REQUEST", "fault rules are not valid JSON"));
  std::vector<FaultRule> out;
  if (j.is_object() && j.contains("rules")) {
    Reader top(j, "body");
    TRY(top.Only({"rules"}));
    const json& rules = j["rules"];
    if (!rules.is_array()) return Fail(Bad("rules", "must be a list"));
    for (std::size_t i = 0; i < rules.size(); ++i) {
      auto rule = ReadRule(rules[i], "rules[" + std::to_string(i) + "]");
      if (!rule) return Fail(rule.error());
      out.push_back(std::move(*rule));
    }
    return out;
  }
  auto rule = ReadRule(j, "rule");
  if (!rule) return Fail(rule.error());
  out.push_back(std::move(*rule));
  return out;
}

// Appends after the existing rules; since Take scans in order, an older rule wins when several
// match.
void Faults::Add(std::vector<FaultRule> rules) {
  std::lock_guard lock(mu_);
  for (auto& r : rules) rules_.push_back(std::move(r));
}

// Clears the counters and per-key counts along with the rules.
void Faults::Reset() {
  std::lock_guard lock(mu_);
  rules_.clear();
  calls_by_key_.clear();
  chat_requests_ = model_calls_ = lookups_ = fetches_ = replays_ = 0;
}

// Returns a copy made before the count-down. A rule with times 2 matches twice and is then erased;
// times 0 never counts down, so such a rule matches until Reset.
std::optional<FaultRule> Faults::Take(const std::function<bool(const FaultRule&)>& matches) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!matches(*it)) continue;
    FaultRule rule = *it;
    if (it->times > 0 && --it->times == 0) rules_.erase(it);
    return rule;
  }
  return std::nullopt;
}

std::optional<ChatFault> Faults::TakeChat(const ChatCall& call) {
  std::string prompt;
  // Matches against the last user message; with none, the prompt is empty and only rules without
  // prompt_contains can match.
  for (auto it = call.messages.rbegin(); it != call.messages.rend(); ++it) {
    if (it->role == "user") {
      prompt = it->content;
      break;
    }
  }
  auto rule = Take([&](const FaultRule& r) {
    return r.on == "chat" && (r.match_key.empty() || r.match_key == call.idempotency_key) &&
           (r.match_prompt.empty() || prompt.find(r.match_prompt) != std::string::npos);
  });
  if (!rule) return std::nullopt;
  return std::move(rule->chat);
}

std::optional<ReadFault> Faults::TakeRead(const std::string& kind, const std::string& idempotency_key,
                                           const std::string& execution_id) {
  auto rule = Take([&](const FaultRule& r) {
    return r.on == kind && (r.match_key.empty() || r.match_key == idempotency_key) &&
           (r.match_execution.empty() || r.match_execution == execution_id);
  });
  if (!rule) return std::nullopt;
  return std::move(rule->read);
}

void Faults::CountModelCall(const std::string& idempotency_key) {
  // model_calls_ is counted before the lock is taken, and calls without a key count only in this
  // total.
  model_calls_++;
  if (idempotency_key.empty()) return;
  std::lock_guard lock(mu_);
  if (calls_by_key_.size() < kMaxCountedKeys || calls_by_key_.count(idempotency_key)) {
    calls_by_key_[idempotency_key]++;
  }
}

json Faults::State() const {
  std::lock_guard lock(mu_);
  json rules = json::array();
  for (const FaultRule& r : rules_) {
    json j = r.source;
    // Shows the remaining count, overwriting the times the rule was sent with.
    j["times"] = r.times;
    rules.push_back(std::move(j));
  }
  json by_key = json::object();
  for (const auto& [k, n] : calls_by_key_) by_key[k] = n;
  return {{"rules", std::move(rules)},
          {"counters",
           {{"chat_requests", chat_requests_.load()},
            {"model_calls", model_calls_.load()},
            {"lookups", lookups_.load()},
            {"fetches", fetches_.load()},
            {"replays", replays_.load()}}},
          {"model_calls_by_key", std::move(by_key)}};
}

}  // namespace vrn::backend
