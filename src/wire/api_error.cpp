/*
 * Turns backend failures into APIError values and back. ParseHTTPError cuts the body to
 * kMaxErrorBody and tries DecodeEnvelope, which runs DecodeAt on the top-level object and then on
 * its `error` member. When neither holds a code, it builds one from the status and uses a Snippet
 * of the body as the message, then takes the request id, the retry flag and Retry-After from the
 * headers. Two static tables keyed by exact code give the HTTP status and the exit status, and
 * Find searches each one linearly. Details are kept as compact JSON text per key: SetDetail writes
 * that text, while the Detail* readers, DetailSuffix and Encode parse it back.
 */
#include "platform/strings.h"
#include "wire/api_error.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "wire/json_util.h"

namespace vrn::wire {

using json_util::ojson;

namespace {

// ---- Tables keyed by error code ---------------------------------------------------

template <class V>
struct Row {
  // Codes are compared byte for byte, so letter case matters: "rate_limited" matches no row.
  std::string_view code;
  V value;
};

// Linear scan in table order; the first row whose code equals `code` wins. The pointer refers into
// the static table, so it stays valid, and nullptr means the code has no row.
template <class V, std::size_t N>
const V* Find(const Row<V> (&table)[N], std::string_view code) {
  for (const Row<V>& r : table) {
    if (r.code == code) return &r.value;
  }
  return nullptr;
}

// A code missing here falls to StatusOfCode's suffix rule or to 500; GLOBAL_CORE_UNAVAILABLE, for
// example, has no row and gets 503 from its suffix.
constexpr Row<int> kStatusOfCode[] = {
    {"BAD_REQUEST", 400},
    {"AMOUNT_INVALID", 400},
    {"MODEL_NOT_FOUND", 400},
    {"VALIDATION_ERROR", 400},
    {"CLI_DEVICE_CODE_EXPIRED", 400},
    {"CLI_DEVICE_CODE_CONSUMED", 400},
    {"CLI_AUTHORIZATION_PENDING", 400},
    {"UNAUTHORIZED", 401},
    {"TOKEN_EXPIRED", 401},
    {"TOKEN_INVALID", 401},
    {"CLI_DPOP_REPLAY", 401},
    {"CLI_DPOP_INVALID", 401},
    {"SESSION_EXPIRED", 401},
    {"CLI_REFRESH_REPLAY", 401},
    {"CREDENTIAL_INVALID", 401},
    {"CREDENTIAL_MISSING", 401},
    {"CLI_REFRESH_EXPIRED", 401},
    {"CLI_SESSION_REVOKED", 401},
    {"CLI_ACCESS_TOKEN_INVALID", 401},
    {"ACCOUNT_BALANCE_INSUFFICIENT", 402},
    {"SUBSCRIPTION_QUOTA_EXHAUSTED", 402},
    {"FORBIDDEN", 403},
    {"TEAM_EXPIRED", 403},
    {"ACCOUNT_SUSPENDED", 403},
    {"RISK_CHECK_DENIED", 403},
    {"TEAM_SEAT_REQUIRED", 403},
    {"CLI_USER_INELIGIBLE", 403},
    {"API_KEY_QUOTA_EXHAUSTED", 403},
    {"MEMBER_BUDGET_EXHAUSTED", 403},
    {"ACCOUNT_CALL_NOT_ALLOWED", 403},
    {"NOT_FOUND", 404},
    {"RESOURCE_NOT_FOUND", 404},
    {"NEEDS_REVIEW", 409},
    {"CARD_NOT_BOUND", 409},
    {"AUTO_RENEW_DISABLED", 409},
    {"IDEMPOTENCY_CONFLICT", 409},
    {"OPERATION_IN_PROGRESS", 409},
    {"IDEMPOTENCY_KEY_CONFLICT", 409},
    {"RESOURCE_VERSION_CONFLICT", 409},
    {"IDEMPOTENT_REQUEST_IN_PROGRESS", 409},
    {"RATE_LIMITED", 429},
    {"RATE_LIMIT_EXCEEDED", 429},
    {"CLI_POLLING_TOO_FAST", 429},
};

// ExitCode consults this before the status fallback, so a row overrides the status:
// CLI_DEVICE_CODE_CONSUMED comes with 400 yet exits 2, and OPERATION_IN_PROGRESS comes with 409
// yet exits 3.
constexpr Row<int> kExitCode[] = {
    {"UNAUTHORIZED", 2},
    {"TOKEN_EXPIRED", 2},
    {"TOKEN_INVALID", 2},
    {"CLI_DPOP_REPLAY", 2},
    {"CLI_DPOP_INVALID", 2},
    {"SESSION_EXPIRED", 2},
    {"CLI_REFRESH_REPLAY", 2},
    {"CREDENTIAL_INVALID", 2},
    {"CREDENTIAL_MISSING", 2},
    {"CLI_REFRESH_EXPIRED", 2},
    {"CLI_SESSION_REVOKED", 2},
    {"CLI_DEVICE_CODE_EXPIRED", 2},
    {"CLI_ACCESS_TOKEN_INVALID", 2},
    {"CLI_DEVICE_CODE_CONSUMED", 2},
    {"NEEDS_REVIEW", 3},
    {"RATE_LIMITED", 3},
    {"STREAM_BROKEN", 3},
    {"STREAM_PARTIAL", 3},
    {"EXECUTION_PENDING", 3},
    {"EXECUTION_UNKNOWN", 3},
    {"RATE_LIMIT_EXCEEDED", 3},
    {"CLI_POLLING_TOO_FAST", 3},
    {"OPERATION_IN_PROGRESS", 3},
    {"GLOBAL_CORE_UNAVAILABLE", 3},
    {"EXECUTION_RESULT_INVALID", 3},
    {"TEAM_SEAT_REQUIRED", 4},
    {"CLI_USER_INELIGIBLE", 4},
    {"MEMBER_BUDGET_EXHAUSTED", 4},
    {"API_KEY_QUOTA_EXHAUSTED", 4},
    {"ACCOUNT_CALL_NOT_ALLOWED", 4},
    {"ACCOUNT_BALANCE_INSUFFICIENT", 4},
    {"SUBSCRIPTION_QUOTA_EXHAUSTED", 4},
    {"RISK_CHECK_DENIED", 5},
};

// A float in the default text form of a number that the service decoded
// into a float: shortest digits, exponent form below 1e-4 and from 1e21 on.
std::string FormatFloat(double d) {
  // NaN and infinities have no JSON number form, so they get fixed words instead of going through
  // to_chars.
  if (std::isnan(d) || std::isinf(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  char buf[64];
  // Shortest round-trip digits in scientific form, written first only to learn the decimal
  // exponent: 1.5 gives "1.5e+00" and 1e-5 gives "1e-05".
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exp = 0;
  if (auto e = s.find('e'); e != std::string_view::npos) {
    // from_chars accepts a leading '-' but not '+', so a '+' after the 'e' is skipped.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
    // Outside [-4, 20] the mantissa is kept and the exponent is rewritten with its sign and at
    // least two digits: 1e21 becomes "1e+21".
    if (exp < -4 || exp >= 21) {
      std::string out(s.substr(0, e));
      out += 'e';
      out += exp < 0 ? '-' : '+';
      int a = exp < 0 ? -exp : exp;
      if (a < 10) out += '0';
      out += std::to_string(a);
      return out;
    }
  }
  // Otherwise fixed form, which without a precision is also shortest round-trip: 1.5 stays "1.5"
  // and 100.0 becomes "100".
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

// The default text form of a details value: strings as they are, numbers
// in decimal, other values as compact JSON.
std::string DefaultText(const ojson& v) {
  // Strings lose their JSON quotes, so a key stored as "\"k\"" shows as k.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return json_util::Dump(v);
  if (v.is_number_float()) return FormatFloat(v.get<double>());
  return json_util::Dump(v);
}

// "CODE" for a response with no error body, by its status.
std::string_view CodeOfStatus(int status) {
  switch (status) {
    case 401: return "UNAUTHORIZED";
    case 403: return "FORBIDDEN";
    case 404: return "NOT_FOUND";
    case 429: return "RATE_LIMIT_EXCEEDED";
    // The gateway statuses share one code, so an HTML 502 page still maps to UPSTREAM_UNAVAILABLE.
    case 502: case 503: case 504: return "UPSTREAM_UNAVAILABLE";
    default: return "HTTP_ERROR";
  }
}

// A whole decimal integer with an optional sign, as a Retry-After of seconds.
// A value beyond the int64 range is held at the nearest end of the range
// (it still means "far too long"), never dropped or wrapped.
std::optional<std::int64_t> ParseSeconds(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Only digits may follow the optional sign. An HTTP date or a fraction such as "1.5" gives
  // nullopt, so ParseHTTPError sets no detail.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Parsed unsigned so that the magnitude of the int64 minimum, one more than kMax, still fits.
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Too many digits for uint64, or too large a value for the sign, clamps:
  // "99999999999999999999999" gives the int64 maximum.
  if (ec == std::errc::result_out_of_range || v > kMax + (neg ? 1 : 0)) {
    return neg ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // "-9223372036854775808" gives v == kMax + 1, which cannot be negated as an int64, so it maps
  // straight to the minimum.
  if (neg) return v == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// The longest prefix of `s` of at most `n` bytes that does not end inside a
// UTF-8 sequence.
std::string_view CutUTF8(std::string_view s, std::size_t n) {
  // The limit counts bytes, not characters; a string of n bytes or fewer is returned whole.
  if (s.size() <= n) return s;
  std::size_t end = n;
  // Step back over continuation bytes to the lead byte of the cut sequence.
  std::size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
  // s[n] is the first byte dropped. If it is a continuation byte, its character began earlier, so
  // the loop above stepped back to the lead byte, at most four steps. Example: "z" followed by
  // two-byte letters, cut at 160, where s[160] is the second byte of the pair at 159, so the cut
  // moves to 159.
  if (lead != end) end = lead;
  return s.substr(0, end);
}

Result<void> DecodeAt(const ojson& j, APIError& out, std::string_view path) {
  // A failed read returns at once, but fields assigned before it stay set in `out`; DecodeEnvelope
  // therefore throws away the value of any failed decode.
  if (auto r = json_util::ExpectObject(j, path); !r) return r;
  std::int64_t status = 0;
  if (auto r = json_util::ReadInt(j, "status", status, path); !r) return r;
  // ReadInt yields int64, and a value outside int's range is refused rather than truncated.
  if (status < std::numeric_limits<int>::min() || status > std::numeric_limits<int>::max()) {
    return Fail("invalid JSON: status " + std::to_string(status) + " out of range");
  }
  out.status = static_cast<int>(status);
  if (auto r = json_util::ReadString(j, "code", out.code, path); !r) return r;
  if (auto r = json_util::ReadString(j, "message", out.message, path); !r) return r;
  if (auto r = json_util::ReadString(j, "request_id", out.request_id, path); !r) return r;
  // `details` is replaced only when the member is present. Each value, whatever its JSON type, is
  // stored as its compact text, so [1] becomes "[1]" and 30 becomes "30".
  if (const ojson* d = json_util::Member(j, "details")) {
    if (!d->is_object()) return tl::unexpected(json_util::TypeError(json_util::Join(path, "details"), *d, "object"));
    out.details.clear();
    for (auto it = d->begin(); it != d->end(); ++it) out.details[it.key()] = json_util::Dump(it.value());
  }
  return {};
}

}  // namespace


// ---- APIError ---------------------------------------------------------------------

std::string APIError::Error() const {
  // Request id appended only when known: "RATE_LIMITED: slow down (req req-1)".
  if (!request_id.empty()) return fmt::format("{}: {} (req {})", code, message, request_id);
  return fmt::format("{}: {}", code, message);
}

std::string APIError::DetailSuffix() const {
  std::string items;
  // Keys are visited in this fixed order, and a key whose value is JSON null or whose text is
  // empty is skipped. Example: operation_id 42, execution_id 1.5 and idempotency_key null give "
  // [execution_id=1.5 operation_id=42]".
  for (std::string_view key : {"idempotency_key", "execution_id", "operation_id"}) {
    auto it = details.find(std::string(key));
    if (it == details.end()) continue;
    ojson v = json_util::Raw(it->second);
    if (v.is_null()) continue;
    std::string text = DefaultText(v);
    if (text.empty()) continue;
    if (!items.empty()) items += ' ';
    items.append(key).append("=").append(text);
  }
  if (items.empty()) return "";
  return " [" + items + "]";
}

int APIError::ExitCode() const {
  // The table decides first; only codes missing from it are judged by the HTTP status.
  if (const int* c = Find(kExitCode, code)) return *c;
  // A code this client does not know is judged by its HTTP status, which
  // every backend sets with the same meaning.
  switch (status) {
    case 401: return 2;  // credentials
    case 402: return 4;  // billing
    case 408: case 429: return 3;  // transient: a later try may work
    // A status of 0 (unknown) ends here as 1, as does a 403 or 409 with an unknown code.
    default: return status >= 500 ? 3 : 1;
  }
}

std::optional<bool> APIError::DetailBool(std::string_view key) const {
  auto it = details.find(std::string(key));
  if (it == details.end()) return std::nullopt;
  // Compared as text against what SetDetail(bool) writes; any other stored value, a number
  // included, gives nullopt.
  if (it->second == "true") return true;
  if (it->second == "false") return false;
  return std::nullopt;
}

std::optional<double> APIError::DetailNumber(std::string_view key) const {
  auto it = details.find(std::string(key));
  if (it == details.end()) return std::nullopt;
  // The stored text is parsed back, so an integer stored as "12" reads as 12.0.
  ojson v = json_util::Raw(it->second);
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<std::string> APIError::DetailString(std::string_view key) const {
  auto it = details.find(std::string(key));
  if (it == details.end()) return std::nullopt;
  ojson v = json_util::Raw(it->second);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

void APIError::SetDetail(std::string_view key, bool value) {
  details[std::string(key)] = value ? "true" : "false";
}

void APIError::SetDetail(std::string_view key, std::int64_t value) {
  // Decimal text is a valid JSON integer, so Encode emits 7 rather than "7".
  details[std::string(key)] = std::to_string(value);
}

void APIError::SetDetail(std::string_view key, std::string_view value) {
  // Stored as a JSON string with quotes and escapes: a"b becomes "a\"b", which DetailString and
  // DetailSuffix unquote.
  details[std::string(key)] = json_util::Dump(ojson(std::string(value)));
}

vrn::Error ToError(APIError e) {
  // The text is taken before `e` is moved into the payload.
  std::string text = e.Error();
  return vrn::Error::With(std::move(e), std::move(text));
}

// ---- Tables ----------------------------------------------------------------------

int StatusOfCode(std::string_view code) {
  // A code with no row but ending in "_UNAVAILABLE" gets 503, so PAYMENT_PROVIDER_UNAVAILABLE
  // gives 503. Every other unknown code, the empty one included, gives 500.
  if (const int* s = Find(kStatusOfCode, code)) return *s;
  if (code.ends_with("_UNAVAILABLE")) return 503;
  return 500;
}

// ---- Responses -------------------------------------------------------------------

std::optional<std::string_view> HeaderValue(HeaderList headers, std::string_view name) {
  for (const Header& h : headers) {
    // The first matching header wins; later duplicates are ignored.
    if (strings::EqualFold(h.first, name)) return std::string_view(h.second);
  }
  return std::nullopt;
}

bool RetryHeaderForbidden(HeaderList headers) {
  for (const Header& h : headers) {
    if (!strings::EqualFold(h.first, "x-should-retry")) continue;
    std::string_view v = h.second;
    while (true) {
      auto comma = v.find(',');
      // Each comma-separated item of every x-should-retry header is trimmed and compared without
      // regard to case. So "true, FALSE" forbids retries, but "falsey" does not.
      if (strings::EqualFold(strings::TrimSpace(v.substr(0, comma)), "false")) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::optional<APIError> DecodeEnvelope(std::string_view body) {
  auto j = json_util::Parse(body);
  if (!j || !j->is_object()) return std::nullopt;
  APIError top;
  // The top level is tried first. If it fails to decode (a string status, say) or has an empty
  // code, the `error` member is tried, and the partly filled `top` is dropped.
  if (DecodeAt(*j, top, "") && !top.code.empty()) return top;
  if (const ojson* inner = json_util::Member(*j, "error")) {
    APIError e;
    if (DecodeAt(*inner, e, "error") && !e.code.empty()) return e;
  }
  return std::nullopt;
}

APIError ParseHTTPError(int status, HeaderList headers, std::string_view body) {
  // Cut before any parsing, so an error object starting at or past this byte is never seen and the
  // status decides the code.
  body = body.substr(0, kMaxErrorBody);
  APIError e;
  if (auto found = DecodeEnvelope(body)) {
    e = std::move(*found);
    // The response status overrides any status in the body: a body claiming 500 on a 429 response
    // ends up with 429.
    e.status = status;
  } else {
    e.status = status;
    e.message = Snippet(body);
    // Fallback for HTML, plain text, empty bodies and JSON without a code: an excerpt of the whole
    // body becomes the message.
    e.code = CodeOfStatus(status);
  }
  // A request id from the body wins over the X-Request-ID header.
  if (e.request_id.empty()) {
    if (auto id = HeaderValue(headers, "X-Request-ID")) e.request_id = *id;
  }
  e.retry_forbidden = RetryHeaderForbidden(headers);
  if (auto ra = HeaderValue(headers, "Retry-After")) {
    // A retry_after_seconds already present in the body's details is kept over the header, and an
    // unparseable header value adds nothing.
    if (auto secs = ParseSeconds(strings::TrimBlanks(*ra)); secs && !e.details.contains("retry_after_seconds")) {
      e.SetDetail("retry_after_seconds", *secs);
    }
  }
  return e;
}

std::string UnwrapData(std::string_view body) {
  auto j = json_util::Parse(body);
  if (!j || !j->is_object()) return std::string(body);
  const ojson* success = json_util::Member(*j, "success");
  // `success` must be a real boolean; null, a string or an absent member leaves the body
  // unchanged.
  if (success == nullptr || !success->is_boolean()) return std::string(body);
  const ojson* data = json_util::Member(*j, "data");
  if (data == nullptr || !data->is_object()) return std::string(body);
  // The member's own bytes: re-encoding would round big numbers.
  if (auto raw = json_util::RawMember(body, "data"); raw && !raw->empty() && raw->front() == '{') {
    return std::string(*raw);
  }
  return std::string(body);
}

std::string Snippet(std::string_view body) {
  std::string text;
  // Markup is stripped only when both brackets appear, so "a < b" keeps its text.
  if (body.find('<') != std::string_view::npos && body.find('>') != std::string_view::npos) {
    text.reserve(body.size());
    bool in_tag = false;
    for (char c : body) {
      // Everything from '<' through the next '>' is dropped, and each '>' adds a blank so that
      // words of adjacent elements stay apart: "x>y<z" becomes "x y".
      if (c == '<') {
        in_tag = true;
      } else if (c == '>') {
        in_tag = false;
        text += ' ';
      } else if (!in_tag) {
        text += c;
      }
    }
  } else {
    text.assign(body);
  }
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (std::size_t n = strings::LeadingSpaceLen(rest)) {
      rest.remove_prefix(n);
      continue;
    }
    std::size_t end = 0;
    while (end < rest.size() && strings::LeadingSpaceLen(rest.substr(end)) == 0) ++end;
    if (!out.empty()) out += ' ';
    out.append(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // The limit counts bytes, and "…" is appended beyond it, so the message can reach 160 bytes plus
  // the bytes of the ellipsis.
  if (out.size() > 160) {
    // Cut on a character boundary: a split character would show as garbage.
    out = std::string(CutUTF8(out, 160)) + "…";
  }
  return out;
}

// ---- JSON ---------------------------------------------------------------------------

ojson Encode(const APIError& e) {
  ojson j = ojson::object();
  // Status 0 means unknown and is left out; code and message are always written, even when empty.
  if (e.status != 0) j["status"] = e.status;
  j["code"] = e.code;
  j["message"] = e.message;
  if (!e.request_id.empty()) j["request_id"] = e.request_id;
  if (!e.details.empty()) {
    ojson d = ojson::object();
    // Each stored text is turned back into its JSON value, so "7" is written as 7; std::map gives
    // the members in key order.
    for (const auto& [k, v] : e.details) d[k] = json_util::Raw(v);
    j["details"] = std::move(d);
  }
  return j;
}

std::string ToJSON(const APIError& e) { return json_util::Dump(Encode(e)); }

// Path "" makes error paths start at the top level.
Result<void> Decode(const ojson& j, APIError& out) { return DecodeAt(j, out, ""); }

Result<APIError> ParseAPIError(std::string_view json) {
  // Both parse errors and type errors reach the caller. Unlike DecodeEnvelope, an empty or missing
  // code is accepted here.
  auto j = json_util::Parse(json);
  if (!j) return tl::unexpected(j.error());
  APIError e;
  if (auto r = DecodeAt(*j, e, ""); !r) return tl::unexpected(r.error());
  return e;
}

}  // namespace vrn::wire
