// The chat records of the wire format.
//
// These are the bodies of the chat-completions call and the entries of the
// conversation history; ChatMessage is also the line format of session logs.
// All are plain values. JSON keys are fixed, members are written in
// declaration order, and members documented as "omitted when empty" are left
// out when they hold their zero value.
//
// Raw JSON values (FunctionDef::Parameters, ChatRequest::ToolChoice) are kept
// as JSON text and written as JSON, not as strings. Text that is not valid
// JSON is written as null. FunctionCall::Arguments is NOT raw: it is the
// arguments text exactly as the model produced it, written as a JSON string.
//
// Decoding (Parse*/Decode) is strict about types, as the backend is: a member
// of the wrong JSON type fails the decoding; a JSON null counts as absent;
// unknown members are ignored. Strings with invalid UTF-8 are written with
// U+FFFD in place of the bad bytes.
//
// Thread-safety: pure functions on values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"

namespace vrn::wire {

// {"name":…,"arguments":…}; both always written.
struct FunctionCall {
  std::string name;
  std::string arguments;  // JSON text of the arguments object, as produced; not parsed here

  bool operator==(const FunctionCall&) const = default;
};

// {"id":…,"type":…,"function":{…}}; all always written.
struct ToolCall {
  std::string id;
  std::string type;  // "function"
  FunctionCall function;

  bool operator==(const ToolCall&) const = default;
};

// One entry of the conversation.
// {"role":…,"content":…,"tool_calls":[…],"tool_call_id":…,"name":…}
struct ChatMessage {
  std::string role;                // "system", "user", "assistant" or "tool"
  std::string content;             // always written, also when empty
  std::vector<ToolCall> tool_calls;  // omitted when empty; assistant messages only
  std::string tool_call_id;          // omitted when empty; tool messages: the call answered
  std::string name;                // omitted when empty; tool messages: the function name

  bool operator==(const ChatMessage&) const = default;
};

// {"name":…,"description":…,"parameters":{…}}; all always written.
struct FunctionDef {
  std::string name;
  std::string description;
  std::string parameters;  // raw JSON (a JSON-Schema object); empty is written as null

  bool operator==(const FunctionDef&) const = default;
};

// A tool offered to the model. {"type":"function","function":{…}}
struct ToolDef {
  std::string type;  // "function"
  FunctionDef function;

  bool operator==(const ToolDef&) const = default;
};

// Token accounting of one answer.
// {"prompt_tokens":…,"completion_tokens":…,"total_tokens":…,"charged_rub":…}
struct Usage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;  // omitted when 0
  std::string charged_rub;        // decimal roubles as text, never converted; always written

  bool operator==(const Usage&) const = default;
};

// The body of the chat-completions call.
// {"model":…,"messages":[…],"stream":…,"max_tokens":…,"idempotency_key":…,"tools":[…],"tool_choice":…}
struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;  // system message first when there is one
  bool stream = false;                // always written
  std::int64_t max_tokens = 0;         // omitted when 0
  std::string idempotency_key;         // omitted when empty
  std::vector<ToolDef> tools;         // omitted when empty
  std::string tool_choice;             // raw JSON; omitted when empty

  bool operator==(const ChatRequest&) const = default;
};

// ---- JSON text ---------------------------------------------------------------
// Compact JSON text of each record. Never fails.
std::string ToJSON(const FunctionCall& v);
std::string ToJSON(const ToolCall& v);
std::string ToJSON(const ChatMessage& v);
std::string ToJSON(const FunctionDef& v);
std::string ToJSON(const ToolDef& v);
std::string ToJSON(const Usage& v);
std::string ToJSON(const ChatRequest& v);
std::string ToJSON(const std::vector<ToolCall>& v);

// Decoding of JSON text; the error names the offending member.
Result<ToolCall> ParseToolCall(std::string_view json);
Result<std::vector<ToolCall>> ParseToolCalls(std::string_view json);  // a JSON list
Result<ChatMessage> ParseChatMessage(std::string_view json);
Result<ToolDef> ParseToolDef(std::string_view json);
Result<Usage> ParseUsage(std::string_view json);
Result<ChatRequest> ParseChatRequest(std::string_view json);

// ---- JSON values ---------------------------------------------------------------
// For embedding the records in larger documents (execution results, backend
// answers). Callers of these include <nlohmann/json.hpp> themselves.
nlohmann::ordered_json Encode(const FunctionCall& v);
nlohmann::ordered_json Encode(const ToolCall& v);
nlohmann::ordered_json Encode(const ChatMessage& v);
nlohmann::ordered_json Encode(const FunctionDef& v);
nlohmann::ordered_json Encode(const ToolDef& v);
nlohmann::ordered_json Encode(const Usage& v);
nlohmann::ordered_json Encode(const ChatRequest& v);

// Each fills `out` from `j` (which must be an object, or null for an empty
// record). On failure `out` is left partly filled.
Result<void> Decode(const nlohmann::ordered_json& j, FunctionCall& out);
Result<void> Decode(const nlohmann::ordered_json& j, ToolCall& out);
Result<void> Decode(const nlohmann::ordered_json& j, ChatMessage& out);
Result<void> Decode(const nlohmann::ordered_json& j, FunctionDef& out);
Result<void> Decode(const nlohmann::ordered_json& j, ToolDef& out);
Result<void> Decode(const nlohmann::ordered_json& j, Usage& out);
Result<void> Decode(const nlohmann::ordered_json& j, ChatRequest& out);

}  // namespace vrn::wire
