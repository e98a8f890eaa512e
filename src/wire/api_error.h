// Errors reported by the backend.
//
// Every failure the backend reports, as an HTTP error status or as an error
// object inside an event stream, becomes one APIError. Three tables keyed by
// the error code drive the rest of the program: the HTTP status a code
// implies (StatusOfCode) and the process exit status (ExitCode); the text
// shown to the user is chosen by the command line (cmd/api_text.h). Retries
// and messages are decided only through these.
//
// An APIError travels through the program inside a vrn::Error as its payload
// (ToError); vrn::as<wire::APIError>(err) finds it however often the
// error was wrapped.
//
// Everything here is a plain value or a pure function: safe to use from any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"

namespace vrn::wire {

// At most this many bytes of an error response body are looked at.
inline constexpr std::size_t kMaxErrorBody = 65536;

// One response header. Names compare case-insensitively; a header that came
// several times appears several times.
using Header = std::pair<std::string, std::string>;
using HeaderList = std::span<const Header>;

// One failure reported by the backend. Its JSON form is the object the
// backend sends: {"status":…,"code":…,"message":…,"request_id":…,"details":{…}}
// with `status`, `request_id` and `details` omitted when empty.
struct APIError {
  int status = 0;          // HTTP status; 0 when unknown
  std::string code;        // machine-readable, upper case with underscores
  std::string message;     // detail from the server, or built by the client
  std::string request_id;   // empty when unknown
  // Extra facts by key. Each value is the compact JSON text of one value
  // ("true", "7", "\"abc\""); read them through the Detail* helpers.
  // Well-known keys: retry_after_seconds, safe_to_retry, upstream_attempted,
  // idempotency_key, execution_id, operation_id, partial_output.
  std::map<std::string, std::string> details;
  // The response carried `x-should-retry: false`. Never serialised.
  bool retry_forbidden = false;

  // The text form: "CODE: message (req ID)", or "CODE: message" without a
  // request id.
  std::string Error() const;

  // " [idempotency_key=… execution_id=… operation_id=…]" for those of the
  // three keys present with a non-empty value, in that order; empty if none.
  std::string DetailSuffix() const;

  // The exit status of the process for this error: 1 general, 2 credentials,
  // 3 transient or undetermined, 4 billing or eligibility, 5 refused by the
  // risk check. A code missing from the table is judged by Status: 401 is
  // 2, 402 is 4, 408, 429 and 5xx are 3, anything else 1.
  int ExitCode() const;

  // Typed reads of Details. Each gives nullopt when the key is absent or its
  // value is not of that JSON type.
  std::optional<bool> DetailBool(std::string_view key) const;
  std::optional<double> DetailNumber(std::string_view key) const;  // any JSON number
  std::optional<std::string> DetailString(std::string_view key) const;
  // Typed writes of Details; each replaces the key's value.
  void SetDetail(std::string_view key, bool value);
  void SetDetail(std::string_view key, std::int64_t value);
  void SetDetail(std::string_view key, int value) { SetDetail(key, std::int64_t{value}); }
  void SetDetail(std::string_view key, std::string_view value);
  void SetDetail(std::string_view key, const char* value) { SetDetail(key, std::string_view(value)); }

  bool operator==(const APIError&) const = default;
};

// The error value carrying `e` as payload; its text is e.Error().
vrn::Error ToError(APIError e);

// The HTTP status an error code implies: 400, 401, 402, 403, 404, 409, 429
// by table, 503 for other codes ending in "_UNAVAILABLE", else 500.
int StatusOfCode(std::string_view code);

// Decodes an error response. Never fails: a body that holds no error object
// (HTML, plain text, empty) still yields an APIError with a code derived from
// `status` and a one-line excerpt of the body as message. Only the first
// kMaxErrorBody bytes of `body` are looked at. Request id, retry-forbidden
// flag and Retry-After come from `headers`.
APIError ParseHTTPError(int status, HeaderList headers, std::string_view body);

// Whether any `x-should-retry` value has a comma-separated item equal to
// "false" (blanks trimmed, any letter case).
bool RetryHeaderForbidden(HeaderList headers);

// The first value of header `name` (case-insensitive), or nullopt.
std::optional<std::string_view> HeaderValue(HeaderList headers, std::string_view name);

// The error object of a body: the top-level object when its `code` is not
// empty, else its `error` member when that holds a non-empty `code`.
std::optional<APIError> DecodeEnvelope(std::string_view body);

// Strips a {"success":…,"data":{…}} envelope: returns the text of `data`,
// byte for byte, when the body is such an object whose `data` is an object;
// otherwise the body unchanged.
std::string UnwrapData(std::string_view body);

// A short one-line excerpt of a response body: markup removed when the body
// has both '<' and '>', white space collapsed, at most 160 bytes plus "…".
std::string Snippet(std::string_view body);

// JSON form of an APIError, and its decoding. Decoding is strict about types
// (a `status` that is not an integer fails) and ignores unknown members; a
// JSON null counts as absent.
std::string ToJSON(const APIError& e);
nlohmann::ordered_json Encode(const APIError& e);
Result<APIError> ParseAPIError(std::string_view json);
Result<void> Decode(const nlohmann::ordered_json& j, APIError& out);

}  // namespace vrn::wire
