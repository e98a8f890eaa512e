/*
 * Turns a raw request body into a ChatCall. ParseChatCall checks the nesting depth and parses the
 * JSON once, then validates model, messages, stream, max_tokens, tools and the idempotency key in
 * that order, stopping at the first problem. Each message goes through ReadMessage and ContentText
 * to become a CallMessage. Invalid and WrongType turn every member problem into a VALIDATION_ERROR
 * whose details["field"] gives the member's path. The parsed body is kept whole in the result, and
 * its digest without the idempotency key is computed last, once every check has passed.
 */
#include "chat_call.h"

#include <algorithm>

#include "platform/crypto.h"
#include "errors.h"
#include "platform/text.h"

namespace vrn::backend {

namespace {

using json = nlohmann::json;

// Every member-level failure passes through here, so the code is VALIDATION_ERROR and the field
// detail carries the full path, e.g. "messages[2].role".
Error Invalid(std::string field, std::string message) {
  wire::APIError e = ApiError("VALIDATION_ERROR", std::move(message));
  e.SetDetail("field", field);
  return wire::ToError(std::move(e));
}

// Only the listed kinds are named; every other value type, including integers, unsigned and
// floating numbers, falls to the default and reads as "a number".
const char* KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    default: return "a number";
  }
}

// Example: {"model":5} yields "model must be a string, not a number" with field "model".
Error WrongType(const std::string& field, const json& v, std::string_view want) {
  return Invalid(field, field + " must be " + std::string(want) + ", not " + KindOf(v));
}

// Text of a message's content: a string, null, or a list of parts whose
// "text" members are joined.
Result<std::string> ContentText(const json& v, const std::string& field) {
  // Null content reads as empty text, the same as a missing "content" member.
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return Fail(WrongType(field, v, "a string or a list of parts"));
  std::string out;
  // Parts are joined with no separator: "hello " and "world" give "hello world". A part without a
  // string "text", such as an image part, adds nothing, and only a part that is not an object is
  // refused.
  for (const json& part : v) {
    if (!part.is_object()) return Fail(WrongType(field + "[]", part, "an object"));
    auto text = part.find("text");
    if (text != part.end() && text->is_string()) out += text->get<std::string>();
  }
  return out;
}

// `index` only builds error paths. Role is required and must be one of five exact, case-sensitive
// values, so "User" fails. In a tool call, a missing or non-string id, name or arguments is left
// empty rather than refused. tool_call_id and name are read whatever the role.
Result<CallMessage> ReadMessage(const json& m, std::size_t index) {
  const std::string at = "messages[" + std::to_string(index) + "]";
  if (!m.is_object()) return Fail(WrongType(at, m, "an object"));
  CallMessage out;
  auto role = m.find("role");
  if (role == m.end() || !role->is_string()) {
    return Fail(Invalid(at + ".role", at + ".role is required and must be a string"));
  }
  out.role = role->get<std::string>();
  static const std::string_view kRoles[] = {"system", "developer", "user", "assistant", "tool"};
  if (std::find(std::begin(kRoles), std::end(kRoles), out.role) == std::end(kRoles)) {
    return Fail(Invalid(at + ".role", at + ".role \"" + out.role +
                                          "\" is not one of system, developer, user, assistant, tool"));
  }
  if (auto c = m.find("content"); c != m.end()) {
    auto text = ContentText(*c, at + ".content");
    if (!text) return Fail(text.error());
    out.content = std::move(*text);
  }
  // A null tool_calls counts as absent; any other non-list is refused.
  if (auto calls = m.find("tool_calls"); calls != m.end() && !calls->is_null()) {
    if (!calls->is_array()) return Fail(WrongType(at + ".tool_calls", *calls, "a list"));
    for (const json& c : *calls) {
      if (!c.is_object()) return Fail(WrongType(at + ".tool_calls[]", c, "an object"));
      CallMessage::ToolCall tc;
      if (auto id = c.find("id"); id != c.end() && id->is_string()) tc.id = id->get<std::string>();
      auto fn = c.find("function");
      if (fn != c.end() && fn->is_object()) {
        if (fn->contains("name") && (*fn)["name"].is_string()) tc.name = (*fn)["name"].get<std::string>();
        if (fn->contains("arguments") && (*fn)["arguments"].is_string()) {
          tc.arguments = (*fn)["arguments"].get<std::string>();
        }
      }
      out.tool_calls.push_back(std::move(tc));
    }
  }
  if (auto id = m.find("tool_call_id"); id != m.end() && id->is_string()) out.tool_call_id = id->get<std::string>();
  if (auto name = m.find("name"); name != m.end() && name->is_string()) out.name = name->get<std::string>();
  return out;
}

// Accepts only bytes 0x21 to 0x7e. Space, tab, control bytes and any byte of 0x80 or more
// (negative as a char) fail. An empty string passes, so a request without a key passes the check
// at the end of ParseChatCall.
bool PrintableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

// Linear, exact, case-sensitive search over the names gathered from "tools".
bool ChatCall::OffersTool(std::string_view name) const {
  return std::find(tool_names.begin(), tool_names.end(), name) != tool_names.end();
}

Result<ChatCall> ParseChatCall(std::string_view body, std::optional<std::string_view> header_key) {
  ChatCall call;
  if (body.empty()) return Fail(ErrorOf("BAD_REQUEST", "request body is empty; expected a JSON object"));
  // The depth is measured on the raw text before json::parse, so an over-deep body is refused
  // without ever being built.
  if (text::JsonNestingDepth(body) > kMaxNesting) {
    return Fail(ErrorOf("BAD_REQUEST", "request body nests deeper than " + std::to_string(kMaxNesting) + " levels"));
  }
  // Parsed with exceptions (caught here) for the parser's account of where
  // the text went wrong.
  try {
    call.body = json::parse(body);
  } catch (const json::exception& e) {
    std::string reason = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: …"
    if (auto pos = reason.find("] "); pos != std::string::npos) reason = reason.substr(pos + 2);
    return Fail(ErrorOf("BAD_REQUEST", "request body is not valid JSON: " + reason));
  }
  if (!call.body.is_object()) {
    return Fail(ErrorOf("BAD_REQUEST", std::string("request body must be a JSON object, not ") +
                                            KindOf(call.body)));
  }
  const json& b = call.body;

  auto model = b.find("model");
  // A null model counts as missing, so it gets "is required" rather than a type error.
  if (model == b.end() || model->is_null()) return Fail(Invalid("model", "model is required"));
  if (!model->is_string()) return Fail(WrongType("model", *model, "a string"));
  call.model = model->get<std::string>();
  if (call.model.empty()) return Fail(Invalid("model", "model must not be empty"));

  auto messages = b.find("messages");
  if (messages == b.end() || messages->is_null()) return Fail(Invalid("messages", "messages is required"));
  if (!messages->is_array()) return Fail(WrongType("messages", *messages, "a list"));
  if (messages->empty()) return Fail(Invalid("messages", "messages must not be empty"));
  for (std::size_t i = 0; i < messages->size(); ++i) {
    auto m = ReadMessage((*messages)[i], i);
    if (!m) return Fail(m.error());
    call.messages.push_back(std::move(*m));
  }

  // A null stream counts as absent and leaves stream false.
  if (auto s = b.find("stream"); s != b.end() && !s->is_null()) {
    if (!s->is_boolean()) return Fail(WrongType("stream", *s, "a boolean"));
    call.stream = s->get<bool>();
  }
  if (auto mt = b.find("max_tokens"); mt != b.end() && !mt->is_null()) {
    // max_tokens is only checked, not stored; it stays in body. -1 and 1.5 both fail.
    if (!mt->is_number_integer() || mt->get<std::int64_t>() < 0) {
      return Fail(Invalid("max_tokens", "max_tokens must be a non-negative integer"));
    }
  }
  if (auto tools = b.find("tools"); tools != b.end() && !tools->is_null()) {
    if (!tools->is_array()) return Fail(WrongType("tools", *tools, "a list"));
    for (std::size_t i = 0; i < tools->size(); ++i) {
      const json& t = (*tools)[i];
      const std::string at = "tools[" + std::to_string(i) + "]";
      if (!t.is_object()) return Fail(WrongType(at, t, "an object"));
      auto fn = t.find("function");
      // The tool's own "type" member is not examined; only a non-empty string function.name is
      // required.
      if (fn == t.end() || !fn->is_object() || !fn->contains("name") || !(*fn)["name"].is_string() ||
          (*fn)["name"].get<std::string>().empty()) {
        return Fail(Invalid(at + ".function.name", at + ".function.name is required and must be a string"));
      }
      call.tool_names.push_back((*fn)["name"].get<std::string>());
    }
  }

  if (auto k = b.find("idempotency_key"); k != b.end() && !k->is_null()) {
    if (!k->is_string()) return Fail(WrongType("idempotency_key", *k, "a string"));
    call.idempotency_key = k->get<std::string>();
  }
  // An empty header counts as no header. A header key fills an absent body key, and when both are
  // given they must match exactly.
  if (header_key && !header_key->empty()) {
    if (call.idempotency_key.empty()) {
      call.idempotency_key = std::string(*header_key);
    } else if (call.idempotency_key != *header_key) {
      return Fail(Invalid("idempotency_key", "idempotency_key differs from the Idempotency-Key header"));
    }
  }
  // Applies to whichever key was chosen: 256 characters, one over the limit, fails, as does "has
  // space".
  if (call.idempotency_key.size() > kMaxIdempotencyKey || !PrintableAscii(call.idempotency_key)) {
    return Fail(Invalid("idempotency_key", "idempotency_key must be at most " +
                                               std::to_string(kMaxIdempotencyKey) +
                                               " printable ASCII characters without blanks"));
  }

  // nlohmann::json keeps object members sorted, so the dump is canonical:
  // the same request gives the same digest whatever its member order.
  json canonical = b;
  // The key is erased from the copy only; call.body still carries it.
  canonical.erase("idempotency_key");
  // The dump is compact. The replace handler substitutes invalid UTF-8 in strings instead of
  // throwing, so any body that parsed also gets a digest.
  call.request_hash = crypto::Sha256(canonical.dump(-1, ' ', false, json::error_handler_t::replace));
  return call;
}

}  // namespace vrn::backend
