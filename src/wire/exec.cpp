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

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Result<void> ReadOptBool(const ojson& obj, const char* key, std::optional<bool>& out) {
  const ojson* v = json_util::Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return tl::unexpected(json_util::TypeError(key, *v, "bool"));
  out = v->get<bool>();
  return {};
}

Result<void> DecodeResult(const ojson& j, ExecutionResult& r) {
  if (auto ok = json_util::ExpectObject(j, "result"); !ok) return ok;
  if (auto ok = json_util::ReadString(j, "content_type", r.ContentType, "result"); !ok) return ok;
  if (auto ok = json_util::ReadString(j, "encoding", r.Encoding, "result"); !ok) return ok;
  return json_util::ReadString(j, "body", r.Body, "result");
}

Result<void> DecodeBilling(const ojson& j, ExecutionBilling& b) {
  if (auto ok = json_util::ExpectObject(j, "billing"); !ok) return ok;
  const std::pair<const char*, std::string*> members[] = {
      {"operation_id", &b.OperationID}, {"status", &b.Status},
      {"funding_source", &b.FundingSource}, {"reserved_rub", &b.ReservedRUB},
      {"charged_rub", &b.ChargedRUB}, {"refunded_rub", &b.RefundedRUB},
  };
  for (const auto& [key, out] : members) {
    if (auto ok = json_util::ReadString(j, key, *out, "billing"); !ok) return ok;
  }
  return {};
}

Result<void> DecodeExecution(const ojson& j, Execution& e) {
  if (!j.is_object()) return tl::unexpected(json_util::TypeError("", j, "object"));
  const std::pair<const char*, std::string*> strings[] = {
      {"execution_id", &e.ExecutionID}, {"request_id", &e.RequestID}, {"idempotency_key", &e.IdempotencyKey},
      {"status", &e.Status}, {"model", &e.Model}, {"protocol", &e.Protocol}, {"error_code", &e.ErrorCode},
      {"error_message", &e.ErrorMessage},
  };
  for (const auto& [key, out] : strings) {
    if (auto ok = json_util::ReadString(j, key, *out, ""); !ok) return ok;
  }
  const std::pair<const char*, std::int64_t*> ints[] = {
      {"http_status", &e.HTTPStatus}, {"started_at", &e.StartedAt}, {"completed_at", &e.CompletedAt},
      {"created_at", &e.CreatedAt}, {"updated_at", &e.UpdatedAt}, {"attempts", &e.Attempts},
  };
  for (const auto& [key, out] : ints) {
    if (auto ok = json_util::ReadInt(j, key, *out, ""); !ok) return ok;
  }
  if (auto ok = json_util::ReadBool(j, "stream", e.Stream, ""); !ok) return ok;
  if (auto ok = json_util::ReadBool(j, "result_available", e.ResultAvailable, ""); !ok) return ok;
  if (auto ok = ReadOptBool(j, "safe_to_retry", e.SafeToRetry); !ok) return ok;
  if (auto ok = ReadOptBool(j, "upstream_attempted", e.UpstreamAttempted); !ok) return ok;
  if (const ojson* r = json_util::Member(j, "result")) {
    e.Result.emplace();
    if (auto ok = DecodeResult(*r, *e.Result); !ok) return ok;
  }
  if (const ojson* b = json_util::Member(j, "billing")) {
    e.Billing.emplace();
    if (auto ok = DecodeBilling(*b, *e.Billing); !ok) return ok;
  }
  // Informational only: a usage member of another shape is ignored.
  if (const ojson* u = json_util::Member(j, "usage"); u != nullptr && u->is_object()) {
    e.UsageRaw = json_util::Dump(*u);
  }
  return {};
}

// A stored event stream, re-read by the strict parser on a task of its own
// that feeds a bounded queue, as a live answer would be.
Result<ParsedResult> ParseStreamResult(const Context& ctx, std::string_view body, std::string_view request_id) {
  ContextPtr task_ctx = std::const_pointer_cast<Context>(ctx.shared_from_this())->child();
  BoundedQueue<Event> queue(8);
  Result<void> parsed;
  std::jthread task([&] {
    parsed = parseSSEWithMetadata(*task_ctx, body, queue, request_id, false, true);
    queue.close();
  });

  ParsedResult out;
  std::optional<APIError> in_stream;
  while (auto ev = queue.pop(ctx)) {
    switch (ev->Type) {
      case EventText:
        out.Content += ev->Content;
        break;
      case EventToolCalls:
        out.ToolCalls = std::move(ev->ToolCalls);
        break;
      case EventUsage:
        out.Usage = std::move(ev->Usage);
        break;
      case EventError:
        if (ev->Err) in_stream = std::move(ev->Err);
        break;
      default:
        break;
    }
  }
  // Unblocks the task when the consumer stopped early (cancelled context).
  task_ctx->cancel();
  task.join();
  if (ctx.cancelled()) return tl::unexpected(ctx.error());
  if (!parsed) return tl::unexpected(parsed.error());
  if (in_stream) return tl::unexpected(ToError(std::move(*in_stream)));
  return out;
}

Result<ParsedResult> ParseJSONResult(std::string_view body) {
  auto parsed = json_util::Parse(body);
  if (!parsed || !parsed->is_object()) return fail("invalid JSON result");
  const ojson& top = *parsed;
  if (json_util::Member(top, "error") != nullptr) return fail("saved result contains an error");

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
      out.Content = c->get<std::string>();
    }
    if (const ojson* tc = json_util::Member(*message, "tool_calls")) {
      auto calls = ParseToolCalls(json_util::Dump(*tc));
      if (!calls) return fail("invalid tool calls: " + calls.error().message());
      out.ToolCalls = std::move(*calls);
      for (ToolCall& call : out.ToolCalls) {
        if (call.Type.empty()) call.Type = "function";
      }
    }
  }
  for (const char* key : {"output_text", "content"}) {
    if (!out.Content.empty()) break;
    if (const ojson* c = json_util::Member(top, key); c != nullptr && c->is_string()) {
      out.Content = c->get<std::string>();
    }
  }
  if (const ojson* u = json_util::Member(top, "usage")) {
    auto usage = ParseUsage(json_util::Dump(*u));
    if (!usage) return fail("invalid usage: " + usage.error().message());
    out.Usage = std::move(*usage);
  }
  return out;
}

}  // namespace

std::string NormalizeExecutionStatus(std::string_view status) {
  std::string s = Lower(json_util::TrimSpace(status));
  if (s == "completed" || s == "failed") return s;
  if (s == "needs_review" || s == "needsreview") return "needs_review";
  if (s == "pending" || s == "reserved" || s == "streaming" || s == "dispatching") return "pending";
  return "unknown";
}

Result<ParsedResult> ParseResult(const Context& ctx, const Execution& e) {
  if (!e.Result) return fail("missing result body");
  if (ctx.cancelled()) return tl::unexpected(ctx.error());

  std::string encoding = Lower(e.Result->Encoding);
  std::string bytes;
  if (encoding.empty() || encoding == "utf-8") {
    bytes = e.Result->Body;
  } else if (encoding == "base64") {
    auto decoded = Base64Decode(e.Result->Body);
    if (!decoded) return fail("invalid base64 result: " + decoded.error().message());
    bytes = std::move(*decoded);
  } else {
    return fail("unsupported result encoding");
  }
  if (!text::valid_utf8(bytes)) return fail("result is not valid UTF-8");

  std::string content_type = Lower(e.Result->ContentType);
  if (content_type.find("event-stream") != std::string::npos ||
      json_util::TrimSpace(bytes).starts_with("data:")) {
    return ParseStreamResult(ctx, bytes, e.RequestID);
  }
  std::string_view media = content_type;
  if (auto semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
  media = json_util::TrimSpace(media);
  if (media == "application/json" || EndsWith(media, "+json")) return ParseJSONResult(bytes);
  if (content_type.starts_with("text/")) return ParsedResult{bytes, {}, std::nullopt};
  return fail("unsupported result content type");
}

Result<ParsedResult> ParseResult(const Execution& e) {
  ContextPtr background = Context::make();
  return ParseResult(*background, e);
}

std::string Execution::Content() const {
  auto r = wire::ParseResult(*this);
  return r ? std::move(r->Content) : std::string();
}

std::vector<ToolCall> Execution::ToolCalls() const {
  auto r = wire::ParseResult(*this);
  return r ? std::move(r->ToolCalls) : std::vector<ToolCall>();
}

std::optional<wire::Usage> Execution::Usage() const {
  auto r = wire::ParseResult(*this);
  return r ? std::move(r->Usage) : std::nullopt;
}

std::string Execution::Bytes() const {
  if (!Result) return {};
  if (Lower(Result->Encoding) != "base64") return Result->Body;
  auto decoded = Base64Decode(Result->Body);
  return decoded ? std::move(*decoded) : std::string();
}

ojson Encode(const Execution& e) {
  ojson j = ojson::object();
  j["execution_id"] = e.ExecutionID;
  j["request_id"] = e.RequestID;
  if (!e.IdempotencyKey.empty()) j["idempotency_key"] = e.IdempotencyKey;
  j["status"] = e.Status;
  j["model"] = e.Model;
  j["protocol"] = e.Protocol;
  j["stream"] = e.Stream;
  if (e.HTTPStatus != 0) j["http_status"] = e.HTTPStatus;
  if (!e.ErrorCode.empty()) j["error_code"] = e.ErrorCode;
  if (!e.ErrorMessage.empty()) j["error_message"] = e.ErrorMessage;
  if (e.SafeToRetry) j["safe_to_retry"] = *e.SafeToRetry;
  if (e.UpstreamAttempted) j["upstream_attempted"] = *e.UpstreamAttempted;
  j["result_available"] = e.ResultAvailable;
  if (e.Result) {
    j["result"] = ojson{{"content_type", e.Result->ContentType},
                        {"encoding", e.Result->Encoding},
                        {"body", e.Result->Body}};
  }
  if (e.Billing) {
    j["billing"] = ojson{{"operation_id", e.Billing->OperationID},
                         {"status", e.Billing->Status},
                         {"funding_source", e.Billing->FundingSource},
                         {"reserved_rub", e.Billing->ReservedRUB},
                         {"charged_rub", e.Billing->ChargedRUB},
                         {"refunded_rub", e.Billing->RefundedRUB}};
  }
  if (!e.UsageRaw.empty()) {
    ojson u = json_util::Raw(e.UsageRaw);
    if (u.is_object()) j["usage"] = std::move(u);
  }
  if (e.Attempts != 0) j["attempts"] = e.Attempts;
  j["started_at"] = e.StartedAt;
  j["completed_at"] = e.CompletedAt;
  j["created_at"] = e.CreatedAt;
  j["updated_at"] = e.UpdatedAt;
  return j;
}

std::string ToJSON(const Execution& e) { return json_util::Dump(Encode(e)); }

Result<Execution> ParseExecution(std::string_view json) {
  auto j = json_util::Parse(json);
  if (!j) return tl::unexpected(j.error());
  Execution e;
  if (auto ok = DecodeExecution(*j, e); !ok) return tl::unexpected(ok.error());
  return e;
}

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vrn::wire
