#include "wire/chat.h"

#include "wire/json_util.h"

namespace vrn::wire {

using json_util::ojson;

// ---- Encoding -------------------------------------------------------------------

ojson Encode(const FunctionCall& v) {
  ojson j = ojson::object();
  j["name"] = v.Name;
  j["arguments"] = v.Arguments;
  return j;
}

ojson Encode(const ToolCall& v) {
  ojson j = ojson::object();
  j["id"] = v.ID;
  j["type"] = v.Type;
  j["function"] = Encode(v.Function);
  return j;
}

ojson Encode(const ChatMessage& v) {
  ojson j = ojson::object();
  j["role"] = v.Role;
  j["content"] = v.Content;
  if (!v.ToolCalls.empty()) {
    ojson calls = ojson::array();
    for (const ToolCall& c : v.ToolCalls) calls.push_back(Encode(c));
    j["tool_calls"] = std::move(calls);
  }
  if (!v.ToolCallID.empty()) j["tool_call_id"] = v.ToolCallID;
  if (!v.Name.empty()) j["name"] = v.Name;
  return j;
}

ojson Encode(const FunctionDef& v) {
  ojson j = ojson::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["parameters"] = json_util::Raw(v.Parameters);
  return j;
}

ojson Encode(const ToolDef& v) {
  ojson j = ojson::object();
  j["type"] = v.Type;
  j["function"] = Encode(v.Function);
  return j;
}

ojson Encode(const Usage& v) {
  ojson j = ojson::object();
  j["prompt_tokens"] = v.PromptTokens;
  j["completion_tokens"] = v.CompletionTokens;
  if (v.TotalTokens != 0) j["total_tokens"] = v.TotalTokens;
  j["charged_rub"] = v.ChargedRub;
  return j;
}

ojson Encode(const ChatRequest& v) {
  ojson j = ojson::object();
  j["model"] = v.Model;
  ojson msgs = ojson::array();
  for (const ChatMessage& m : v.Messages) msgs.push_back(Encode(m));
  j["messages"] = std::move(msgs);
  j["stream"] = v.Stream;
  if (v.MaxTokens != 0) j["max_tokens"] = v.MaxTokens;
  if (!v.IdempotencyKey.empty()) j["idempotency_key"] = v.IdempotencyKey;
  if (!v.Tools.empty()) {
    ojson tools = ojson::array();
    for (const ToolDef& t : v.Tools) tools.push_back(Encode(t));
    j["tools"] = std::move(tools);
  }
  if (!v.ToolChoice.empty()) j["tool_choice"] = json_util::Raw(v.ToolChoice);
  return j;
}

std::string ToJSON(const FunctionCall& v) { return json_util::Dump(Encode(v)); }
std::string ToJSON(const ToolCall& v) { return json_util::Dump(Encode(v)); }
std::string ToJSON(const ChatMessage& v) { return json_util::Dump(Encode(v)); }
std::string ToJSON(const FunctionDef& v) { return json_util::Dump(Encode(v)); }
std::string ToJSON(const ToolDef& v) { return json_util::Dump(Encode(v)); }
std::string ToJSON(const Usage& v) { return json_util::Dump(Encode(v)); }
std::string ToJSON(const ChatRequest& v) { return json_util::Dump(Encode(v)); }
std::string ToJSON(const std::vector<ToolCall>& v) {
  ojson calls = ojson::array();
  for (const ToolCall& c : v) calls.push_back(Encode(c));
  return json_util::Dump(calls);
}

// ---- Decoding -------------------------------------------------------------------
// Each Decode reads its members into `out`, with `path` naming the object in
// errors.

namespace {

#define VRN_TRY(expr)                  \
  do {                                 \
    if (auto r_ = (expr); !r_) return r_; \
  } while (0)

Result<void> DecodeAt(const ojson& j, FunctionCall& out, std::string_view path) {
  VRN_TRY(json_util::ExpectObject(j, path));
  VRN_TRY(json_util::ReadString(j, "name", out.Name, path));
  VRN_TRY(json_util::ReadString(j, "arguments", out.Arguments, path));
  return {};
}

Result<void> DecodeAt(const ojson& j, ToolCall& out, std::string_view path) {
  VRN_TRY(json_util::ExpectObject(j, path));
  VRN_TRY(json_util::ReadString(j, "id", out.ID, path));
  VRN_TRY(json_util::ReadString(j, "type", out.Type, path));
  if (const ojson* f = json_util::Member(j, "function")) {
    VRN_TRY(DecodeAt(*f, out.Function, json_util::Join(path, "function")));
  }
  return {};
}

Result<void> DecodeAt(const ojson& j, ChatMessage& out, std::string_view path) {
  VRN_TRY(json_util::ExpectObject(j, path));
  VRN_TRY(json_util::ReadString(j, "role", out.Role, path));
  VRN_TRY(json_util::ReadString(j, "content", out.Content, path));
  VRN_TRY(json_util::ReadList(j, "tool_calls", out.ToolCalls, path,
                              [](const ojson& el, ToolCall& c, std::string_view p) {
                                return DecodeAt(el, c, p);
                              }));
  VRN_TRY(json_util::ReadString(j, "tool_call_id", out.ToolCallID, path));
  VRN_TRY(json_util::ReadString(j, "name", out.Name, path));
  return {};
}

Result<void> DecodeAt(const ojson& j, FunctionDef& out, std::string_view path) {
  VRN_TRY(json_util::ExpectObject(j, path));
  VRN_TRY(json_util::ReadString(j, "name", out.Name, path));
  VRN_TRY(json_util::ReadString(j, "description", out.Description, path));
  VRN_TRY(json_util::ReadRaw(j, "parameters", out.Parameters));
  return {};
}

Result<void> DecodeAt(const ojson& j, ToolDef& out, std::string_view path) {
  VRN_TRY(json_util::ExpectObject(j, path));
  VRN_TRY(json_util::ReadString(j, "type", out.Type, path));
  if (const ojson* f = json_util::Member(j, "function")) {
    VRN_TRY(DecodeAt(*f, out.Function, json_util::Join(path, "function")));
  }
  return {};
}

Result<void> DecodeAt(const ojson& j, Usage& out, std::string_view path) {
  VRN_TRY(json_util::ExpectObject(j, path));
  VRN_TRY(json_util::ReadInt(j, "prompt_tokens", out.PromptTokens, path));
  VRN_TRY(json_util::ReadInt(j, "completion_tokens", out.CompletionTokens, path));
  VRN_TRY(json_util::ReadInt(j, "total_tokens", out.TotalTokens, path));
  // The amount is decimal text; a service that sends it as a bare number is
  // read too, keeping the number's text.
  if (const ojson* c = json_util::Member(j, "charged_rub"); c != nullptr && c->is_number()) {
    out.ChargedRub = json_util::Dump(*c);
  } else {
    VRN_TRY(json_util::ReadString(j, "charged_rub", out.ChargedRub, path));
  }
  return {};
}

Result<void> DecodeAt(const ojson& j, ChatRequest& out, std::string_view path) {
  VRN_TRY(json_util::ExpectObject(j, path));
  VRN_TRY(json_util::ReadString(j, "model", out.Model, path));
  VRN_TRY(json_util::ReadList(j, "messages", out.Messages, path,
                              [](const ojson& el, ChatMessage& m, std::string_view p) {
                                return DecodeAt(el, m, p);
                              }));
  VRN_TRY(json_util::ReadBool(j, "stream", out.Stream, path));
  VRN_TRY(json_util::ReadInt(j, "max_tokens", out.MaxTokens, path));
  VRN_TRY(json_util::ReadString(j, "idempotency_key", out.IdempotencyKey, path));
  VRN_TRY(json_util::ReadList(j, "tools", out.Tools, path,
                              [](const ojson& el, ToolDef& t, std::string_view p) {
                                return DecodeAt(el, t, p);
                              }));
  VRN_TRY(json_util::ReadRaw(j, "tool_choice", out.ToolChoice));
  return {};
}

#undef VRN_TRY

template <class T>
Result<T> ParseText(std::string_view text) {
  auto j = json_util::Parse(text);
  if (!j) return tl::unexpected(j.error());
  T out{};
  if (auto r = DecodeAt(*j, out, ""); !r) return tl::unexpected(r.error());
  return out;
}

}  // namespace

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
