/*
 * Converts the chat records between structs and nlohmann ordered_json values, and between those
 * values and JSON text. Each Encode builds an object whose key order follows its assignment order,
 * and leaves out optional members that hold their zero value; the ToJSON overloads only dump
 * Encode's result. Decoding runs through the private DecodeAt overloads, which carry a member path
 * into error messages and stop at the first failing member. Decode starts them with an empty path,
 * and ParseText first parses the text and then decodes it into a value-initialized record.
 */
#include "wire/chat.h"

#include "wire/json_util.h"

namespace vrn::wire {

using json_util::ojson;

// ---- Encoding -------------------------------------------------------------------

ojson Encode(const FunctionCall& v) {
  ojson j = ojson::object();
  j["name"] = v.name;
  // arguments is written as a JSON string of the model's text and is never parsed, so
  // {"path":"a.txt"} comes out escaped as "{\"path\":\"a.txt\"}".
  j["arguments"] = v.arguments;
  return j;
}

ojson Encode(const ToolCall& v) {
  ojson j = ojson::object();
  j["id"] = v.id;
  j["type"] = v.type;
  j["function"] = Encode(v.function);
  return j;
}

ojson Encode(const ChatMessage& v) {
  ojson j = ojson::object();
  j["role"] = v.role;
  j["content"] = v.content;
  // tool_calls is added only when non-empty, so a plain user message encodes to just role and
  // content. Decoding a missing tool_calls leaves the vector empty, which keeps the round trip
  // equal.
  if (!v.tool_calls.empty()) {
    ojson calls = ojson::array();
    for (const ToolCall& c : v.tool_calls) calls.push_back(Encode(c));
    j["tool_calls"] = std::move(calls);
  }
  if (!v.tool_call_id.empty()) j["tool_call_id"] = v.tool_call_id;
  if (!v.name.empty()) j["name"] = v.name;
  return j;
}

ojson Encode(const FunctionDef& v) {
  ojson j = ojson::object();
  j["name"] = v.name;
  j["description"] = v.description;
  // parameters is raw JSON text passed through json_util::Raw, so it is written as a JSON value,
  // not as a string; empty or unparsable text comes out as null.
  j["parameters"] = json_util::Raw(v.parameters);
  return j;
}

ojson Encode(const ToolDef& v) {
  ojson j = ojson::object();
  j["type"] = v.type;
  j["function"] = Encode(v.function);
  return j;
}

ojson Encode(const Usage& v) {
  ojson j = ojson::object();
  j["prompt_tokens"] = v.prompt_tokens;
  j["completion_tokens"] = v.completion_tokens;
  // A total_tokens of 0 is omitted, while charged_rub is written even when empty. Through
  // ParseUsage the record starts value-initialized, so an omitted total_tokens reads back as 0.
  if (v.total_tokens != 0) j["total_tokens"] = v.total_tokens;
  j["charged_rub"] = v.charged_rub;
  return j;
}

ojson Encode(const ChatRequest& v) {
  ojson j = ojson::object();
  j["model"] = v.model;
  // messages is always written, as [] when the list is empty, unlike tools, which is dropped when
  // empty.
  ojson msgs = ojson::array();
  for (const ChatMessage& m : v.messages) msgs.push_back(Encode(m));
  j["messages"] = std::move(msgs);
  j["stream"] = v.stream;
  if (v.max_tokens != 0) j["max_tokens"] = v.max_tokens;
  if (!v.idempotency_key.empty()) j["idempotency_key"] = v.idempotency_key;
  if (!v.tools.empty()) {
    ojson tools = ojson::array();
    for (const ToolDef& t : v.tools) tools.push_back(Encode(t));
    j["tools"] = std::move(tools);
  }
  // tool_choice is raw JSON too: the text "auto" with its quotes becomes the JSON string "auto",
  // while auto without quotes is not valid JSON and is written as null.
  if (!v.tool_choice.empty()) j["tool_choice"] = json_util::Raw(v.tool_choice);
  return j;
}

std::string ToJSON(const FunctionCall& v) { return json_util::Dump(Encode(v)); }
std::string ToJSON(const ToolCall& v) { return json_util::Dump(Encode(v)); }
std::string ToJSON(const ChatMessage& v) { return json_util::Dump(Encode(v)); }
std::string ToJSON(const FunctionDef& v) { return json_util::Dump(Encode(v)); }
std::string ToJSON(const ToolDef& v) { return json_util::Dump(Encode(v)); }
std::string ToJSON(const Usage& v) { return json_util::Dump(Encode(v)); }
std::string ToJSON(const ChatRequest& v) { return json_util::Dump(Encode(v)); }
// The list form always yields an array, [] for an empty vector, and ParseToolCalls reads that back
// as an empty list.
std::string ToJSON(const std::vector<ToolCall>& v) {
  ojson calls = ojson::array();
  for (const ToolCall& c : v) calls.push_back(Encode(c));
  return json_util::Dump(calls);
}

// ---- Decoding -------------------------------------------------------------------
// Each Decode reads its members into `out`, with `path` naming the object in
// errors.

namespace {

// Evaluates a Result once and returns it unchanged from the enclosing function when it holds an
// error, so it fits only functions that themselves return Result<void>. The do/while(0) lets it
// take a trailing semicolon inside if/else.
#define VRN_TRY(expr)                  \
  do {                                 \
    if (auto r_ = (expr); !r_) return r_; \
  } while (0)

// Members are read in order and the first failure returns, so `out` may already hold the earlier
// members. ExpectObject runs first, so a non-object never reaches the member reads.
Result<void> DecodeAt(const ojson& j, FunctionCall& out, std::string_view path) {
  VRN_TRY(json_util::ExpectObject(j, path));
  VRN_TRY(json_util::ReadString(j, "name", out.name, path));
  VRN_TRY(json_util::ReadString(j, "arguments", out.arguments, path));
  return {};
}

Result<void> DecodeAt(const ojson& j, ToolCall& out, std::string_view path) {
  VRN_TRY(json_util::ExpectObject(j, path));
  VRN_TRY(json_util::ReadString(j, "id", out.id, path));
  VRN_TRY(json_util::ReadString(j, "type", out.type, path));
  // function is optional: when it is absent, out.function keeps what it held, which is empty for a
  // fresh record. When it is present, its errors are reported under path joined with "function".
  if (const ojson* f = json_util::Member(j, "function")) {
    VRN_TRY(DecodeAt(*f, out.function, json_util::Join(path, "function")));
  }
  return {};
}

Result<void> DecodeAt(const ojson& j, ChatMessage& out, std::string_view path) {
  VRN_TRY(json_util::ExpectObject(j, path));
  VRN_TRY(json_util::ReadString(j, "role", out.role, path));
  VRN_TRY(json_util::ReadString(j, "content", out.content, path));
  // Each tool_calls element is decoded by the ToolCall overload. The test's expected error text
  // tool_calls[].function.arguments shows how element paths are formed.
  VRN_TRY(json_util::ReadList(j, "tool_calls", out.tool_calls, path,
                              [](const ojson& el, ToolCall& c, std::string_view p) {
                                return DecodeAt(el, c, p);
                              }));
  VRN_TRY(json_util::ReadString(j, "tool_call_id", out.tool_call_id, path));
  VRN_TRY(json_util::ReadString(j, "name", out.name, path));
  return {};
}

Result<void> DecodeAt(const ojson& j, FunctionDef& out, std::string_view path) {
  VRN_TRY(json_util::ExpectObject(j, path));
  VRN_TRY(json_util::ReadString(j, "name", out.name, path));
  VRN_TRY(json_util::ReadString(j, "description", out.description, path));
  // ReadRaw takes no path and keeps the member's JSON as text; the round-trip test shows that this
  // text comes back compacted.
  VRN_TRY(json_util::ReadRaw(j, "parameters", out.parameters));
  return {};
}

Result<void> DecodeAt(const ojson& j, ToolDef& out, std::string_view path) {
  VRN_TRY(json_util::ExpectObject(j, path));
  VRN_TRY(json_util::ReadString(j, "type", out.type, path));
  if (const ojson* f = json_util::Member(j, "function")) {
    VRN_TRY(DecodeAt(*f, out.function, json_util::Join(path, "function")));
  }
  return {};
}

Result<void> DecodeAt(const ojson& j, Usage& out, std::string_view path) {
  VRN_TRY(json_util::ExpectObject(j, path));
  VRN_TRY(json_util::ReadInt(j, "prompt_tokens", out.prompt_tokens, path));
  VRN_TRY(json_util::ReadInt(j, "completion_tokens", out.completion_tokens, path));
  VRN_TRY(json_util::ReadInt(j, "total_tokens", out.total_tokens, path));
  // The amount is decimal text; a service that sends it as a bare number is
  // read too, keeping the number's text.
  if (const ojson* c = json_util::Member(j, "charged_rub"); c != nullptr && c->is_number()) {
    // For example {"charged_rub":2.5} stores "2.5" through Dump, while the string "1.50" is read
    // by ReadString unchanged.
    out.charged_rub = json_util::Dump(*c);
  } else {
    VRN_TRY(json_util::ReadString(j, "charged_rub", out.charged_rub, path));
  }
  return {};
}

Result<void> DecodeAt(const ojson& j, ChatRequest& out, std::string_view path) {
  VRN_TRY(json_util::ExpectObject(j, path));
  VRN_TRY(json_util::ReadString(j, "model", out.model, path));
  VRN_TRY(json_util::ReadList(j, "messages", out.messages, path,
                              [](const ojson& el, ChatMessage& m, std::string_view p) {
                                return DecodeAt(el, m, p);
                              }));
  // stream must be a JSON boolean; "yes" fails the decoding, as the test checks.
  VRN_TRY(json_util::ReadBool(j, "stream", out.stream, path));
  VRN_TRY(json_util::ReadInt(j, "max_tokens", out.max_tokens, path));
  VRN_TRY(json_util::ReadString(j, "idempotency_key", out.idempotency_key, path));
  VRN_TRY(json_util::ReadList(j, "tools", out.tools, path,
                              [](const ojson& el, ToolDef& t, std::string_view p) {
                                return DecodeAt(el, t, p);
                              }));
  // tool_choice is read raw like parameters, so "auto" is stored with its quotes and re-encodes to
  // the same JSON.
  VRN_TRY(json_util::ReadRaw(j, "tool_choice", out.tool_choice));
  return {};
}

#undef VRN_TRY

// Parse and decode errors are passed on unchanged as the error of Result<T>. The path starts
// empty, so errors name the top-level member directly, as in "role: expected string".
template <class T>
Result<T> ParseText(std::string_view text) {
  auto j = json_util::Parse(text);
  if (!j) return tl::unexpected(j.error());
  T out{};
  if (auto r = DecodeAt(*j, out, ""); !r) return tl::unexpected(r.error());
  return out;
}

}  // namespace

// Public entry points for records embedded in larger documents. They start from an empty path and,
// on failure, may leave `out` partly filled.
Result<void> Decode(const ojson& j, FunctionCall& out) { return DecodeAt(j, out, ""); }
Result<void> Decode(const ojson& j, ToolCall& out) { return DecodeAt(j, out, ""); }
Result<void> Decode(const ojson& j, ChatMessage& out) { return DecodeAt(j, out, ""); }
Result<void> Decode(const ojson& j, FunctionDef& out) { return DecodeAt(j, out, ""); }
Result<void> Decode(const ojson& j, ToolDef& out) { return DecodeAt(j, out, ""); }
Result<void> Decode(const ojson& j, Usage& out) { return DecodeAt(j, out, ""); }
Result<void> Decode(const ojson& j, ChatRequest& out) { return DecodeAt(j, out, ""); }

Result<ToolCall> ParseToolCall(std::string_view json) { return ParseText<ToolCall>(json); }
Result<ChatMessage> ParseChatMessage(std::string_view json) { return ParseText<ChatMessage>(json); }
Result<ToolDef> ParseToolDef(std::string_view json) { return ParseText<ToolDef>(json); }
Result<Usage> ParseUsage(std::string_view json) { return ParseText<Usage>(json); }
Result<ChatRequest> ParseChatRequest(std::string_view json) { return ParseText<ChatRequest>(json); }

// Handles the top level itself: JSON null gives an empty list, and a non-array fails with a "list"
// type error. Each element is decoded with path "[]", and the first bad element ends the parse.
Result<std::vector<ToolCall>> ParseToolCalls(std::string_view json) {
  auto j = json_util::Parse(json);
  if (!j) return tl::unexpected(j.error());
  std::vector<ToolCall> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return tl::unexpected(json_util::TypeError("", *j, "list"));
  for (const ojson& el : *j) {
    ToolCall c;
    if (auto r = DecodeAt(el, c, "[]"); !r) return tl::unexpected(r.error());
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vrn::wire
