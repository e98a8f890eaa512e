#include "faults.h"

#include <functional>
#include <set>

#include "errors.h"

namespace vrn::backend {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxCountedKeys = 100000;

Error bad(const std::string& where, const std::string& what) {
  wire::APIError e = api_error("VALIDATION_ERROR", "fault rule: " + where + ": " + what);
  e.SetDetail("field", where);
  return wire::ToError(std::move(e));
}

// Reads the members of one JSON object, refusing any it does not know.
class Reader {
 public:
  Reader(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  Result<void> only(std::initializer_list<const char*> known) const {
    if (!obj_.is_object()) return fail(bad(where_, "must be an object"));
    std::set<std::string> names(known.begin(), known.end());
    for (const auto& [k, v] : obj_.items()) {
      if (!names.count(k)) return fail(bad(where_ + "." + k, "unknown member"));
    }
    return {};
  }
  const json* get(const char* key) const {
    auto it = obj_.find(key);
    return it == obj_.end() || it->is_null() ? nullptr : &*it;
  }
  std::string at(const char* key) const { return where_ + "." + key; }

  Result<void> str(const char* key, std::string& out) const {
    if (const json* v = get(key)) {
      if (!v->is_string()) return fail(bad(at(key), "must be a string"));
      out = v->get<std::string>();
    }
    return {};
  }
  Result<void> str(const char* key, std::optional<std::string>& out) const {
    if (const json* v = get(key)) {
      if (!v->is_string()) return fail(bad(at(key), "must be a string"));
      out = v->get<std::string>();
    }
    return {};
  }
  template <class Int>
  Result<void> integer(const char* key, Int& out, std::int64_t min = 0) const {
    if (const json* v = get(key)) {
      if (!v->is_number_integer() || v->get<std::int64_t>() < min) {
        return fail(bad(at(key), "must be an integer of at least " + std::to_string(min)));
      }
      out = static_cast<Int>(v->get<std::int64_t>());
    }
    return {};
  }
  template <class Int>
  Result<void> integer(const char* key, std::optional<Int>& out, std::int64_t min = 0) const {
    if (get(key)) {
      Int v{};
      if (auto r = integer(key, v, min); !r) return r;
      out = v;
    }
    return {};
  }
  Result<void> boolean(const char* key, bool& out) const {
    if (const json* v = get(key)) {
      if (!v->is_boolean()) return fail(bad(at(key), "must be a boolean"));
      out = v->get<bool>();
    }
    return {};
  }
  Result<void> boolean(const char* key, std::optional<bool>& out) const {
    if (const json* v = get(key)) {
      if (!v->is_boolean()) return fail(bad(at(key), "must be a boolean"));
      out = v->get<bool>();
    }
    return {};
  }

 private:
  const json& obj_;
  std::string where_;
};

#define TRY(expr)                              \
  do {                                         \
    if (auto _r = (expr); !_r) return fail(_r.error()); \
  } while (0)

// The code an error status gets when a rule names none, as the client
// derives it from a bare status.
std::string code_for_status(int status) {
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

Result<wire::APIError> read_error(const json& j, const std::string& where, int status_hint) {
  Reader r(j, where);
  TRY(r.only({"status", "code", "message", "details", "request_id", "body", "content_type", "headers"}));
  wire::APIError e;
  TRY(r.integer("status", e.Status, 100));
  TRY(r.str("code", e.Code));
  TRY(r.str("message", e.Message));
  TRY(r.str("request_id", e.RequestID));
  if (e.Status == 0) e.Status = status_hint;
  if (e.Code.empty() && e.Status != 0) e.Code = code_for_status(e.Status);
  if (e.Code.empty()) return fail(bad(where, "needs a status or a code"));
  if (e.Status == 0) e.Status = wire::StatusOfCode(e.Code);
  if (const json* d = r.get("details")) {
    if (!d->is_object()) return fail(bad(r.at("details"), "must be an object"));
    for (const auto& [k, v] : d->items()) e.Details[k] = v.dump();
  }
  return e;
}

Result<FaultResponse> read_response(const json& j, const std::string& where) {
  FaultResponse out;
  auto e = read_error(j, where, 0);
  if (!e) return fail(e.error());
  out.error = std::move(*e);
  out.status = out.error.Status;
  Reader r(j, where);
  std::optional<std::string> body;
  TRY(r.str("body", body));
  out.raw_body = body;
  TRY(r.str("content_type", out.content_type));
  if (out.content_type.empty()) out.content_type = body ? "text/plain; charset=utf-8" : "application/json";
  if (const json* h = r.get("headers")) {
    if (!h->is_object()) return fail(bad(r.at("headers"), "must be an object"));
    for (const auto& [k, v] : h->items()) {
      if (!v.is_string()) return fail(bad(r.at("headers") + "." + k, "must be a string"));
      const std::string value = v.get<std::string>();
      if (k.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
        return fail(bad(r.at("headers") + "." + k, "header names and values must be single-line"));
      }
      out.headers.emplace_back(k, value);
    }
  }
  return out;
}

Result<DemoAnswer> read_reply(const json& j, const std::string& where) {
  Reader r(j, where);
  TRY(r.only({"content", "reasoning", "tool_calls", "finish_reason", "usage"}));
  DemoAnswer a;
  TRY(r.str("content", a.content));
  TRY(r.str("reasoning", a.reasoning));
  if (const json* calls = r.get("tool_calls")) {
    if (!calls->is_array()) return fail(bad(r.at("tool_calls"), "must be a list"));
    for (std::size_t i = 0; i < calls->size(); ++i) {
      const std::string at = r.at("tool_calls") + "[" + std::to_string(i) + "]";
      Reader c((*calls)[i], at);
      TRY(c.only({"id", "name", "arguments"}));
      DemoAnswer::Call call;
      TRY(c.str("id", call.id));
      TRY(c.str("name", call.name));
      if (call.name.empty()) return fail(bad(at + ".name", "is required"));
      if (const json* args = c.get("arguments")) {
        call.arguments = args->is_string() ? args->get<std::string>() : args->dump();
      } else {
        call.arguments = "{}";
      }
      if (call.id.empty()) call.id = "call_fault_" + std::to_string(i);
      a.calls.push_back(std::move(call));
    }
  }
  TRY(r.str("finish_reason", a.finish_reason));
  if (a.finish_reason.empty()) a.finish_reason = a.calls.empty() ? "stop" : "tool_calls";
  if (const json* u = r.get("usage")) {
    Reader ur(*u, r.at("usage"));
    TRY(ur.only({"prompt_tokens", "completion_tokens", "total_tokens", "charged_rub"}));
    TRY(ur.integer("prompt_tokens", a.usage.PromptTokens));
    TRY(ur.integer("completion_tokens", a.usage.CompletionTokens));
    TRY(ur.integer("total_tokens", a.usage.TotalTokens));
    TRY(ur.str("charged_rub", a.usage.ChargedRub));
  } else {
    a.usage.PromptTokens = 10;
    a.usage.CompletionTokens = static_cast<std::int64_t>((a.content.size() + 3) / 4 + a.calls.size() * 8);
  }
  if (a.usage.TotalTokens == 0) a.usage.TotalTokens = a.usage.PromptTokens + a.usage.CompletionTokens;
  return a;
}

Result<OutcomeOverride> read_outcome(const json& j, const std::string& where) {
  Reader r(j, where);
  TRY(r.only({"status", "http_status", "error_code", "error_message", "safe_to_retry", "upstream_attempted",
              "result"}));
  OutcomeOverride o;
  TRY(r.str("status", o.status));
  if (o.status && *o.status != "completed" && *o.status != "failed" && *o.status != "needs_review" &&
      *o.status != "pending") {
    return fail(bad(r.at("status"), "must be completed, failed, needs_review or pending"));
  }
  TRY(r.integer("http_status", o.http_status));
  TRY(r.str("error_code", o.error_code));
  TRY(r.str("error_message", o.error_message));
  TRY(r.boolean("safe_to_retry", o.safe_to_retry));
  TRY(r.boolean("upstream_attempted", o.upstream_attempted));
  bool result = true;
  TRY(r.boolean("result", result));
  o.drop_result = !result;
  return o;
}

Result<FaultRule> read_rule(const json& j, const std::string& where) {
  Reader r(j, where);
  FaultRule rule;
  rule.source = j;
  if (!j.is_object()) return fail(bad(where, "must be an object"));
  TRY(r.str("on", rule.on));
  if (rule.on != "chat" && rule.on != "lookup" && rule.on != "execution") {
    return fail(bad(r.at("on"), "must be \"chat\", \"lookup\" or \"execution\""));
  }
  if (rule.on == "chat") {
    TRY(r.only({"on", "times", "match", "delay_ms", "respond", "record", "drop", "cut_after_events",
                "cut_after_bytes", "event_delay_ms", "stream_error", "reply", "outcome"}));
  } else {
    TRY(r.only({"on", "times", "match", "delay_ms", "respond", "patch", "wrap"}));
  }
  TRY(r.integer("times", rule.times));
  if (const json* m = r.get("match")) {
    Reader mr(*m, r.at("match"));
    if (rule.on == "chat") {
      TRY(mr.only({"idempotency_key", "prompt_contains"}));
    } else {
      TRY(mr.only({"idempotency_key", "execution_id"}));
    }
    TRY(mr.str("idempotency_key", rule.match_key));
    TRY(mr.str("prompt_contains", rule.match_prompt));
    TRY(mr.str("execution_id", rule.match_execution));
  }
  if (rule.on == "chat") {
    ChatFault& f = rule.chat;
    TRY(r.integer("delay_ms", f.delay_ms));
    TRY(r.integer("event_delay_ms", f.event_delay_ms));
    TRY(r.boolean("record", f.record));
    TRY(r.boolean("drop", f.drop));
    TRY(r.integer("cut_after_events", f.cut_after_events));
    TRY(r.integer("cut_after_bytes", f.cut_after_bytes));
    if (const json* v = r.get("respond")) {
      auto resp = read_response(*v, r.at("respond"));
      if (!resp) return fail(resp.error());
      f.respond = std::move(*resp);
    }
    if (const json* v = r.get("stream_error")) {
      Reader sr(*v, r.at("stream_error"));
      TRY(sr.only({"after_events", "status", "code", "message", "details", "request_id"}));
      TRY(sr.integer("after_events", f.stream_error_after));
      json err = *v;
      err.erase("after_events");
      auto e = read_error(err, r.at("stream_error"), 0);
      if (!e) return fail(e.error());
      f.stream_error = std::move(*e);
    }
    if (const json* v = r.get("reply")) {
      auto a = read_reply(*v, r.at("reply"));
      if (!a) return fail(a.error());
      f.reply = std::move(*a);
    }
    if (const json* v = r.get("outcome")) {
      auto o = read_outcome(*v, r.at("outcome"));
      if (!o) return fail(o.error());
      f.outcome = std::move(*o);
    }
    if (f.record && !f.respond) return fail(bad(r.at("record"), "needs respond"));
  } else {
    ReadFault& f = rule.read;
    TRY(r.integer("delay_ms", f.delay_ms));
    TRY(r.boolean("wrap", f.wrap));
    if (const json* v = r.get("respond")) {
      auto resp = read_response(*v, r.at("respond"));
      if (!resp) return fail(resp.error());
      f.respond = std::move(*resp);
    }
    if (const json* v = r.get("patch")) {
      if (!v->is_object()) return fail(bad(r.at("patch"), "must be an object"));
      f.patch = *v;
    }
  }
  return rule;
}

}  // namespace

Result<std::vector<FaultRule>> parse_rules(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return fail(error_of("BAD_REQUEST", "fault rules are not valid JSON"));
  std::vector<FaultRule> out;
  if (j.is_object() && j.contains("rules")) {
    Reader top(j, "body");
    TRY(top.only({"rules"}));
    const json& rules = j["rules"];
    if (!rules.is_array()) return fail(bad("rules", "must be a list"));
    for (std::size_t i = 0; i < rules.size(); ++i) {
      auto rule = read_rule(rules[i], "rules[" + std::to_string(i) + "]");
      if (!rule) return fail(rule.error());
      out.push_back(std::move(*rule));
    }
    return out;
  }
  auto rule = read_rule(j, "rule");
  if (!rule) return fail(rule.error());
  out.push_back(std::move(*rule));
  return out;
}

void Faults::add(std::vector<FaultRule> rules) {
  std::lock_guard lock(mu_);
  for (auto& r : rules) rules_.push_back(std::move(r));
}

void Faults::reset() {
  std::lock_guard lock(mu_);
  rules_.clear();
  calls_by_key_.clear();
  chat_requests_ = model_calls_ = lookups_ = fetches_ = replays_ = 0;
}

std::optional<FaultRule> Faults::take(const std::function<bool(const FaultRule&)>& matches) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!matches(*it)) continue;
    FaultRule rule = *it;
    if (it->times > 0 && --it->times == 0) rules_.erase(it);
    return rule;
  }
  return std::nullopt;
}

std::optional<ChatFault> Faults::take_chat(const ChatCall& call) {
  std::string prompt;
  for (auto it = call.messages.rbegin(); it != call.messages.rend(); ++it) {
    if (it->role == "user") {
      prompt = it->content;
      break;
    }
  }
  auto rule = take([&](const FaultRule& r) {
    return r.on == "chat" && (r.match_key.empty() || r.match_key == call.idempotency_key) &&
           (r.match_prompt.empty() || prompt.find(r.match_prompt) != std::string::npos);
  });
  if (!rule) return std::nullopt;
  return std::move(rule->chat);
}

std::optional<ReadFault> Faults::take_read(const std::string& kind, const std::string& idempotency_key,
                                           const std::string& execution_id) {
  auto rule = take([&](const FaultRule& r) {
    return r.on == kind && (r.match_key.empty() || r.match_key == idempotency_key) &&
           (r.match_execution.empty() || r.match_execution == execution_id);
  });
  if (!rule) return std::nullopt;
  return std::move(rule->read);
}

void Faults::count_model_call(const std::string& idempotency_key) {
  model_calls_++;
  if (idempotency_key.empty()) return;
  std::lock_guard lock(mu_);
  if (calls_by_key_.size() < kMaxCountedKeys || calls_by_key_.count(idempotency_key)) {
    calls_by_key_[idempotency_key]++;
  }
}

json Faults::state() const {
  std::lock_guard lock(mu_);
  json rules = json::array();
  for (const FaultRule& r : rules_) {
    json j = r.source;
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
