/*
 * Reads and writes the backend's execution records and turns a saved result into content text,
 * tool calls and usage. DecodeExecution fills an Execution member by member and stops at the first
 * type error; Encode writes it back and leaves out unset optional members. ParseResult decodes the
 * body from utf-8 or base64 text and requires valid UTF-8. It then sends the bytes to the
 * event-stream reader, the JSON reader or the plain-text path, choosing by content type and by the
 * body's start. The stream reader runs the stream parser on its own thread, which feeds a bounded
 * queue, and folds the events. Each Execution accessor reruns ParseResult and returns an empty
 * value on error.
 */
#include "platform/strings.h"
#include "wire/exec.h"

#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/bounded_queue.h"
#include "platform/text.h"
#include "platform/base64.h"
#include "wire/json_util.h"
#include "wire/stream.h"

namespace vrn::wire {
namespace {

using json_util::ojson;

// An absent member leaves `out` as it was, so a fresh optional stays nullopt and Encode later
// omits it; a present non-boolean fails with a "bool" type error named by the key alone.
Result<void> ReadOptBool(const ojson& obj, const char* key, std::optional<bool>& out) {
  const ojson* v = json_util::Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return tl::unexpected(json_util::TypeError(key, *v, "bool"));
  out = v->get<bool>();
  return {};
}

// All three members are strings read under the path "result", and the first failure is returned.
Result<void> DecodeResult(const ojson& j, ExecutionResult& r) {
  if (auto ok = json_util::ExpectObject(j, "result"); !ok) return ok;
  if (auto ok = json_util::ReadString(j, "content_type", r.content_type, "result"); !ok) return ok;
  if (auto ok = json_util::ReadString(j, "encoding", r.encoding, "result"); !ok) return ok;
  return json_util::ReadString(j, "body", r.body, "result");
}

Result<void> DecodeBilling(const ojson& j, ExecutionBilling& b) {
  if (auto ok = json_util::ExpectObject(j, "billing"); !ok) return ok;
  // The table of key and destination pairs lets one loop read every billing member as text, so
  // amounts are never converted to numbers.
  const std::pair<const char*, std::string*> members[] = {
      {"operation_id", &b.operation_id}, {"status", &b.status},
      {"funding_source", &b.funding_source}, {"reserved_rub", &b.reserved_rub},
      {"charged_rub", &b.charged_rub}, {"refunded_rub", &b.refunded_rub},
  };
  for (const auto& [key, out] : members) {
    if (auto ok = json_util::ReadString(j, key, *out, "billing"); !ok) return ok;
  }
  return {};
}

Result<void> DecodeExecution(const ojson& j, Execution& e) {
  // The object check is done inline, giving the type error an empty path.
  if (!j.is_object()) return tl::unexpected(json_util::TypeError("", j, "object"));
  const std::pair<const char*, std::string*> strings[] = {
      {"execution_id", &e.execution_id}, {"request_id", &e.request_id}, {"idempotency_key", &e.idempotency_key},
      {"status", &e.status}, {"model", &e.model}, {"protocol", &e.protocol}, {"error_code", &e.error_code},
      {"error_message", &e.error_message},
  };
  for (const auto& [key, out] : strings) {
    if (auto ok = json_util::ReadString(j, key, *out, ""); !ok) return ok;
  }
  const std::pair<const char*, std::int64_t*> ints[] = {
      {"http_status", &e.http_status}, {"started_at", &e.started_at}, {"completed_at", &e.completed_at},
      {"created_at", &e.created_at}, {"updated_at", &e.updated_at}, {"attempts", &e.attempts},
  };
  for (const auto& [key, out] : ints) {
    if (auto ok = json_util::ReadInt(j, key, *out, ""); !ok) return ok;
  }
  if (auto ok = json_util::ReadBool(j, "stream", e.stream, ""); !ok) return ok;
  if (auto ok = json_util::ReadBool(j, "result_available", e.result_available, ""); !ok) return ok;
  if (auto ok = ReadOptBool(j, "safe_to_retry", e.safe_to_retry); !ok) return ok;
  if (auto ok = ReadOptBool(j, "upstream_attempted", e.upstream_attempted); !ok) return ok;
  // result and billing are emplaced before they are decoded, so a malformed member still leaves
  // the optional set. ParseExecution then returns only the error, so that half-filled record is
  // not seen.
  if (const ojson* r = json_util::Member(j, "result")) {
    e.result.emplace();
    if (auto ok = DecodeResult(*r, *e.result); !ok) return ok;
  }
  if (const ojson* b = json_util::Member(j, "billing")) {
    e.billing.emplace();
    if (auto ok = DecodeBilling(*b, *e.billing); !ok) return ok;
  }
  // Informational only: a usage member of another shape is ignored.
  if (const ojson* u = json_util::Member(j, "usage"); u != nullptr && u->is_object()) {
    // The usage object is kept only as dumped text, not decoded; Encode parses it again when
    // writing.
    e.usage_raw = json_util::Dump(*u);
  }
  return {};
}

// A stored event stream, re-read by the strict parser on a task of its own
// that feeds a bounded queue, as a live answer would be.
Result<ParsedResult> ParseStreamResult(const Context& ctx, std::string_view body, std::string_view request_id) {
  // The producer runs under its own child context, so it can be cancelled below once consumption
  // has ended.
  ContextPtr task_ctx = std::const_pointer_cast<Context>(ctx.shared_from_this())->Child();
  BoundedQueue<Event> queue(8);
  Result<void> parsed;
  // The lambda captures body, queue and parsed by reference, so the thread must be joined before
  // this function returns. Close runs after the parser finishes, even when it failed, which ends
  // the Pop loop.
  std::jthread task([&] {
    parsed = ParseSSEWithMetadata(*task_ctx, body, queue, request_id, false, true);
    queue.Close();
  });

  ParsedResult out;
  std::optional<APIError> in_stream;
  // Text events are concatenated, for example "Hel" then "lo" give "Hello". Tool-call and usage
  // events replace earlier ones, so the last of each wins, and an error event is kept only when it
  // carries an error.
  while (auto ev = queue.Pop(ctx)) {
    switch (ev->type) {
      case kEventText:
        out.content += ev->content;
        break;
      case kEventToolCalls:
        out.tool_calls = std::move(ev->tool_calls);
        break;
      case kEventUsage:
        out.usage = std::move(ev->usage);
        break;
      case kEventError:
        if (ev->err) in_stream = std::move(ev->err);
        break;
      default:
        break;
    }
  }
  // Unblocks the task when the consumer stopped early (cancelled context).
  task_ctx->Cancel();
  task.join();
  // Errors are ranked: caller cancellation first, then a failure of the stream parser, then an
  // error event from inside the stream. The folded result is returned only when none of these
  // occurred.
  if (ctx.Cancelled()) return tl::unexpected(ctx.Error());
  if (!parsed) return tl::unexpected(parsed.error());
  if (in_stream) return tl::unexpected(ToError(std::move(*in_stream)));
  return out;
}

Result<ParsedResult> ParseJSONResult(std::string_view body) {
  auto parsed = json_util::Parse(body);
  // Both a parse failure and a top-level value that is not an object give the same "invalid JSON
  // result" error.
  if (!parsed || !parsed->is_object()) return Fail("invalid JSON result");
  const ojson& top = *parsed;
  // Any top-level error member, whatever its value, fails the whole result.
  if (json_util::Member(top, "error") != nullptr) return Fail("saved result contains an error");

  // The message comes from choices[0].message when that is an object, otherwise from a top-level
  // message. Either may be missing, which leaves content to the fallbacks below.
  const ojson* message = nullptr;
  if (const ojson* choices = json_util::Member(top, "choices");
      choices != nullptr && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
    const ojson* m = json_util::Member((*choices)[0], "message");
    if (m != nullptr && m->is_object()) message = m;
  }
  if (message == nullptr) {
    const ojson* m = json_util::Member(top, "message");
    if (m != nullptr && m->is_object()) message = m;
  }

  ParsedResult out;
  if (message != nullptr) {
    if (const ojson* c = json_util::Member(*message, "content"); c != nullptr && c->is_string()) {
      out.content = c->get<std::string>();
    }
    if (const ojson* tc = json_util::Member(*message, "tool_calls")) {
      // Tool calls are dumped again and read by the strict ParseToolCalls, so null gives no calls
      // and a wrong type fails the result; an empty type is then set to "function".
      auto calls = ParseToolCalls(json_util::Dump(*tc));
      if (!calls) return Fail("invalid tool calls: " + calls.error().Message());
      out.tool_calls = std::move(*calls);
      for (ToolCall& call : out.tool_calls) {
        if (call.type.empty()) call.type = "function";
      }
    }
  }
  // Runs only while content is still empty, trying top-level output_text and then content. For
  // example, a message content of "" with output_text "hi" yields "hi".
  for (const char* key : {"output_text", "content"}) {
    if (!out.content.empty()) break;
    if (const ojson* c = json_util::Member(top, key); c != nullptr && c->is_string()) {
      out.content = c->get<std::string>();
    }
  }
  if (const ojson* u = json_util::Member(top, "usage")) {
    // Usage is read strictly, so a fractional token count fails the whole result, not just the
    // usage.
    auto usage = ParseUsage(json_util::Dump(*u));
    if (!usage) return Fail("invalid usage: " + usage.error().Message());
    out.usage = std::move(*usage);
  }
  return out;
}

}  // namespace

std::string NormalizeExecutionStatus(std::string_view status) {
  // Matching is done on trimmed lowercase text: " Needsreview " gives "needs_review", "Streaming"
  // gives "pending", and an empty string or any other word gives "unknown".
  std::string s = strings::AsciiLower(strings::TrimSpace(status));
  if (s == "completed" || s == "failed") return s;
  if (s == "needs_review" || s == "needsreview") return "needs_review";
  if (s == "pending" || s == "reserved" || s == "streaming" || s == "dispatching") return "pending";
  return "unknown";
}

Result<ParsedResult> ParseResult(const Context& ctx, const Execution& e) {
  // A record without a result body fails at once, and cancellation is checked before any decoding.
  if (!e.result) return Fail("missing result body");
  if (ctx.Cancelled()) return tl::unexpected(ctx.Error());

  // The encoding match ignores case but is otherwise exact: "UTF-8" and "Base64" are accepted,
  // while "utf8" is an unsupported encoding.
  std::string encoding = strings::AsciiLower(e.result->encoding);
  std::string bytes;
  if (encoding.empty() || encoding == "utf-8") {
    bytes = e.result->body;
  } else if (encoding == "base64") {
    auto decoded = Base64Decode(e.result->body);
    if (!decoded) return Fail("invalid base64 result: " + decoded.error().Message());
    bytes = std::move(*decoded);
  } else {
    return Fail("unsupported result encoding");
  }
  // UTF-8 validity is checked after base64 decoding, so a base64 body holding non-UTF-8 bytes is
  // rejected here.
  if (!text::ValidUtf8(bytes)) return Fail("result is not valid UTF-8");

  std::string content_type = strings::AsciiLower(e.result->content_type);
  // The stream check comes first: an event-stream content type, or a body whose trimmed text
  // starts with data:, goes to the stream reader even when the content type says JSON.
  if (content_type.find("event-stream") != std::string::npos ||
      strings::TrimSpace(bytes).starts_with("data:")) {
    return ParseStreamResult(ctx, bytes, e.request_id);
  }
  std::string_view media = content_type;
  // Parameters after ';' are cut off and spaces trimmed, so "application/json; charset=utf-8" and
  // "application/problem+json" both reach the JSON reader.
  if (auto semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
  media = strings::TrimSpace(media);
  if (media == "application/json" || media.ends_with("+json")) return ParseJSONResult(bytes);
  // Any text/ type returns the whole body as content, with no tool calls and no usage.
  if (content_type.starts_with("text/")) return ParsedResult{bytes, {}, std::nullopt};
  return Fail("unsupported result content type");
}

Result<ParsedResult> ParseResult(const Execution& e) {
  // A fresh context from Context::Make is used, so this overload has no caller context to be
  // cancelled through.
  ContextPtr background = Context::Make();
  return ParseResult(*background, e);
}

std::string Execution::Content() const {
  // Each accessor reruns the full ParseResult, including base64 and stream parsing, and turns any
  // error into an empty value; callers who need several parts, or the error, can call ParseResult
  // once instead.
  auto r = wire::ParseResult(*this);
  return r ? std::move(r->content) : std::string();
}

std::vector<ToolCall> Execution::ToolCalls() const {
  auto r = wire::ParseResult(*this);
  return r ? std::move(r->tool_calls) : std::vector<ToolCall>();
}

std::optional<wire::Usage> Execution::Usage() const {
  auto r = wire::ParseResult(*this);
  return r ? std::move(r->usage) : std::nullopt;
}

std::string Execution::Bytes() const {
  // Only the encoding is considered here, not the content type: any encoding other than base64
  // returns body unchanged, and base64 that fails to decode gives an empty string.
  if (!result) return {};
  if (strings::AsciiLower(result->encoding) != "base64") return result->body;
  auto decoded = Base64Decode(result->body);
  return decoded ? std::move(*decoded) : std::string();
}

ojson Encode(const Execution& e) {
  // Keys follow this order. idempotency_key, http_status, error_code, error_message, both optional
  // booleans, usage and attempts are left out when empty, zero or unset; the four timestamps are
  // always written.
  ojson j = ojson::object();
  j["execution_id"] = e.execution_id;
  j["request_id"] = e.request_id;
  if (!e.idempotency_key.empty()) j["idempotency_key"] = e.idempotency_key;
  j["status"] = e.status;
  j["model"] = e.model;
  j["protocol"] = e.protocol;
  j["stream"] = e.stream;
  if (e.http_status != 0) j["http_status"] = e.http_status;
  if (!e.error_code.empty()) j["error_code"] = e.error_code;
  if (!e.error_message.empty()) j["error_message"] = e.error_message;
  if (e.safe_to_retry) j["safe_to_retry"] = *e.safe_to_retry;
  if (e.upstream_attempted) j["upstream_attempted"] = *e.upstream_attempted;
  j["result_available"] = e.result_available;
  if (e.result) {
    j["result"] = ojson{{"content_type", e.result->content_type},
                        {"encoding", e.result->encoding},
                        {"body", e.result->body}};
  }
  if (e.billing) {
    j["billing"] = ojson{{"operation_id", e.billing->operation_id},
                         {"status", e.billing->status},
                         {"funding_source", e.billing->funding_source},
                         {"reserved_rub", e.billing->reserved_rub},
                         {"charged_rub", e.billing->charged_rub},
                         {"refunded_rub", e.billing->refunded_rub}};
  }
  if (!e.usage_raw.empty()) {
    // usage_raw that does not parse to a JSON object is dropped, not written.
    ojson u = json_util::Raw(e.usage_raw);
    if (u.is_object()) j["usage"] = std::move(u);
  }
  if (e.attempts != 0) j["attempts"] = e.attempts;
  j["started_at"] = e.started_at;
  j["completed_at"] = e.completed_at;
  j["created_at"] = e.created_at;
  j["updated_at"] = e.updated_at;
  return j;
}

std::string ToJSON(const Execution& e) { return json_util::Dump(Encode(e)); }

Result<Execution> ParseExecution(std::string_view json) {
  // Parse errors and decode errors are both returned as they are, and the record is returned only
  // when every member decoded.
  auto j = json_util::Parse(json);
  if (!j) return tl::unexpected(j.error());
  Execution e;
  if (auto ok = DecodeExecution(*j, e); !ok) return tl::unexpected(ok.error());
  return e;
}

std::string PathEscape(std::string_view s) {
  // Encodes s with strings::PercentEncode, passing "$&+,:;=@" as its second argument.
  return strings::PercentEncode(s, "$&+,:;=@");
}

}  // namespace vrn::wire
