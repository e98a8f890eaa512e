// Executions: the backend's record of one chat request, found again by the
// request's idempotency key, and the parsing of its stored result.
//
// When a stream breaks, or the backend says a request is held or still
// running, the agent looks the execution up (Client::Lookup) and, once it
// completed, fetches it (Client::GetExecution) and reads the stored answer
// (ParseResult) instead of sending the request a second time.
//
// Everything here is a plain value or a pure function, except ParseResult,
// which re-reads a stored event stream on a background thread of its own and
// joins it before returning. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/context.h"
#include "platform/error.h"
#include "wire/chat.h"

namespace vrn::wire {

// Execution responses larger than this fail ("execution response exceeds
// 8388608 bytes").
inline constexpr std::size_t kMaxExecutionBody = 8388608;

// {"content_type":…,"encoding":…,"body":…}
struct ExecutionResult {
  std::string content_type;
  std::string encoding;  // "", "utf-8" or "base64" (any letter case)
  std::string body;

  bool operator==(const ExecutionResult&) const = default;
};

// {"operation_id":…,"status":…,"funding_source":…,"reserved_rub":…,"charged_rub":…,"refunded_rub":…};
// amounts are decimal text.
struct ExecutionBilling {
  std::string operation_id;
  std::string status;
  std::string funding_source;
  std::string reserved_rub;
  std::string charged_rub;
  std::string refunded_rub;

  bool operator==(const ExecutionBilling&) const = default;
};

// The parts of a stored answer.
struct ParsedResult {
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::optional<wire::Usage> usage;

  bool operator==(const ParsedResult&) const = default;
};

// One execution. JSON members in declaration order; `http_status` is omitted
// when 0, `error_code` when empty, and the optional members when absent.
struct Execution {
  std::string execution_id;                  // execution_id
  std::string request_id;                    // request_id; Client fills it from X-Request-ID when empty
  std::string idempotency_key;               // idempotency_key; omitted when empty
  std::string status;                       // status; Client normalises it (NormalizeExecutionStatus)
  std::string model;                        // model
  std::string protocol;                     // protocol
  bool stream = false;                      // stream
  std::int64_t http_status = 0;              // http_status
  std::string error_code;                    // error_code
  std::string error_message;                 // error_message; omitted when empty
  std::optional<bool> safe_to_retry;          // safe_to_retry; absent and false differ
  std::optional<bool> upstream_attempted;    // upstream_attempted; absent and false differ
  bool result_available = false;             // result_available
  std::optional<ExecutionResult> result;    // result
  std::optional<ExecutionBilling> billing;  // billing
  std::string usage_raw;                     // usage, as raw JSON text of an object; omitted when empty
  std::int64_t attempts = 0;                // attempts; omitted when 0
  std::int64_t started_at = 0;               // started_at, as sent; not interpreted
  std::int64_t completed_at = 0;             // completed_at
  std::int64_t created_at = 0;               // created_at
  std::int64_t updated_at = 0;               // updated_at

  // ParseResult(*this) parts, with a background context; empty when parsing
  // fails.
  std::string Content() const;
  std::vector<ToolCall> ToolCalls() const;
  std::optional<wire::Usage> Usage() const;
  // The result body, decoded from standard base64 when the encoding is
  // "base64" in any letter case; empty when there is no result or that
  // decoding fails.
  std::string Bytes() const;

  bool operator==(const Execution&) const = default;
};

// The stored form of a received status, after trimming white space and
// lowering case: "completed", "failed", "needs_review" (also "needsreview"),
// "pending" (also "reserved", "streaming", "dispatching"), else "unknown".
std::string NormalizeExecutionStatus(std::string_view status);

// Reads a stored answer into its parts. Errors, by step:
//   "missing result body" (no result); the context's error when `ctx` is cancelled;
//   "invalid base64 result: <decoder error>", "unsupported result encoding";
//   "result is not valid UTF-8";
//   event stream (content type containing "event-stream", or a body starting
//   with "data:"): the strict parser's error ("unexpected EOF", the APIError
//   EXECUTION_RESULT_INVALID "unexpected data after [DONE]", …) or the
//   APIError of an in-stream error;
//   JSON ("application/json" or "+json"): "invalid JSON result", "saved
//   result contains an error", "invalid tool calls: <reason>", "invalid
//   usage: <reason>";
//   "text/…": the body is the content; anything else: "unsupported result
//   content type".
vrn::Result<ParsedResult> ParseResult(const Context& ctx, const Execution& e);
// The same with a background context.
vrn::Result<ParsedResult> ParseResult(const Execution& e);

// JSON of an execution (the backend writes it) and its decoding (strict
// about member types; unknown members ignored; null counts as absent). The
// decoding does not normalise `status`.
std::string ToJSON(const Execution& e);
nlohmann::ordered_json Encode(const Execution& e);
vrn::Result<Execution> ParseExecution(std::string_view json);

// `s` escaped as one URL path segment (RFC 3986 unreserved characters and
// "$&+,:;=@" stay as they are; everything else becomes %XX).
std::string PathEscape(std::string_view s);

}  // namespace vrn::wire
