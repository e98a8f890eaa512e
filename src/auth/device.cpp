/*
 * Runs the device-login client for the sign-in endpoints. StartDevice sends the public DPoP key
 * and receives the device and user codes. PollDevice then posts the device code to the token path
 * at each interval until tokens arrive, the code expires or the context is cancelled. Refresh,
 * Session and Revoke use the issued tokens. Every request goes through Call, which adds headers
 * and a DPoP proof, bounds the body and turns any status of 400 or more into an APIErr through
 * ParseErr. Reader decodes answer records and keeps the first member of the wrong type as its
 * error.
 */
#include "auth/device.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/strings.h"
#include "platform/version.h"
#include "wire/api_error.h"

namespace vrn::auth {
namespace {

using ojson = nlohmann::ordered_json;

// A device code or poll interval beyond a day is nonsense; bounding them
// keeps the deadline arithmetic far from overflow.
constexpr std::int64_t kMaxDeviceSeconds = 24 * 3600;

// At most this many bytes of a body that is no JSON error become the message.
constexpr std::size_t kMaxErrMessage = 160;

// One request of the sign-in endpoints.
struct CallArgs {
  std::string_view method;
  std::string_view path;
  const ojson* body = nullptr;  // sent as JSON when given
  std::string_view ath;         // token hashed into the DPoP proof; may be empty
  std::string_view auth;        // "Authorization: DPoP <auth>" when not empty
};

// The common call: headers, DPoP proof, bounded answer, error statuses as
// APIErr. Returns the answer's body with a success-and-data envelope
// stripped ("" for an empty body).
Result<std::string> Call(const Context& ctx, std::string_view base, std::string_view locale,
                         const dpop::Key& key, const CallArgs& a) {
  // The path is appended to the base as given, and the DPoP proof is bound to this same URL.
  const std::string url = std::string(base) + std::string(a.path);
  http::Request req(std::string(a.method), url);
  if (a.body) {
    req.body = a.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.headers.Set("Content-Type", "application/json");
  }
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Accept-Language", std::string(locale));
  req.headers.Set("X-Client-Version", "vrn-cli/" + std::string(kProgramVersion));
  // The proof covers the method, the normalised URL and the hashed token; if it cannot be made,
  // nothing is sent.
  auto proof = key.Proof(a.method, dpop::HTU(url), a.ath);
  if (!proof) return Fail(proof.error());
  req.headers.Set("DPoP", std::move(*proof));
  if (!a.auth.empty()) req.headers.Set("Authorization", "DPoP " + std::string(a.auth));
  req.max_body = kMaxSignInBody;

  auto resp = http::DoRequest(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  // Any status of 400 or more becomes an APIErr, whether or not the body holds a JSON error.
  if (resp->status >= 400) {
    return Fail(ToError(ParseErr(resp->status, resp->body, resp->headers.get("X-Request-ID"))));
  }
  // An empty success body becomes "", which Reader treats as a record with every member left at
  // its default.
  if (resp->body.empty()) return std::string();
  return wire::UnwrapData(resp->body);
}

// Reads a record from an answer body. An empty body leaves the record
// empty; a member of the wrong type is an error naming it.
class Reader {
 public:
  // An empty body leaves j_ null, so Find returns null for every key and Done succeeds with
  // defaults.
  Reader(std::string_view what, std::string_view body) : what_(what) {
    if (body.empty()) return;
    j_ = ojson::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j_.is_discarded()) {
      err_ = std::string(what_) + ": decode: invalid JSON";
    } else if (!j_.is_object()) {
      err_ = std::string(what_) + ": decode: not a JSON object";
    }
  }

  void Str(const char* key, std::string& out) {
    const ojson* v = Find(key);
    if (!v) return;
    if (!v->is_string()) return Bad(key, "a string");
    out = v->get<std::string>();
  }
  // Uses the same integer range as DecodeCreds: unsigned values above INT64_MAX and non-integers
  // are refused.
  void Int(const char* key, std::int64_t& out) {
    const ojson* v = Find(key);
    if (!v) return;
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() &&
         v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
      return Bad(key, "an integer");
    }
    out = v->get<std::int64_t>();
  }

  Result<void> Done() const {
    if (!err_.empty()) return Fail(err_);
    return {};
  }

 private:
  const ojson* Find(const char* key) const {
    // Once an error is recorded, later lookups are skipped, so only the first bad member is
    // reported.
    if (!err_.empty() || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Bad(const char* key, const char* want) {
    if (err_.empty()) err_ = std::string(what_) + ": decode: " + key + " is not " + want;
  }

  std::string_view what_;
  ojson j_;
  std::string err_;
};

// Decodes a token answer; the checks for empty tokens are left to the callers.
Result<TokenPair> DecodePair(std::string_view what, std::string_view body) {
  TokenPair p;
  Reader r(what, body);
  r.Str("access_token", p.access_token);
  r.Str("refresh_token", p.refresh_token);
  r.Str("token_type", p.token_type);
  r.Int("expires_in", p.expires_in);
  r.Str("proof_key", p.proof_key);
  if (auto ok = r.Done(); !ok) return Fail(ok.error());
  return p;
}

// url.QueryEscape: unreserved bytes stay, a blank becomes "+", the rest %XX.
std::string QueryEscape(std::string_view s) {
  return strings::PercentEncode(s, {}, /*space_as_plus=*/true);
}

}  // namespace

// ---- Records and errors ------------------------------------------------------------

std::string DeviceStart::AuthorizeURL(std::string_view web_base) const {
  // Trailing slashes of the origin are dropped before the path, which starts with "/", is
  // appended. The code joins with "&" when the path already has a query, so "/device?x=1" becomes
  // "/device?x=1&code=…".
  std::string url(web_base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += verification_uri;
  url += verification_uri.find('?') != std::string::npos ? '&' : '?';
  url += "code=" + QueryEscape(user_code);
  return url;
}

Error ErrDeviceCodeExpired() {
  return Error::With(DeviceCodeExpired{}, "device code expired or was declined");
}
Error ErrDeviceCodeConsumed() { return Error::With(DeviceCodeConsumed{}, "device code already exchanged"); }
Error ErrAccountIneligible() {
  return Error::With(AccountIneligible{}, "account is not eligible for cli subscription mode");
}

// A JSON object body supplies code, message and request_id where they are strings. Without a code,
// the code becomes "HTTP_<status>" and the message the first 160 bytes of the trimmed body; for
// example, a 502 HTML page gives HTTP_502. The X-Request-ID header fills the request id only when
// the body gave none.
APIErr ParseErr(int status, std::string_view body, std::string_view x_request_id) {
  APIErr e;
  e.status = status;
  ojson j = ojson::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_object()) {
    auto str = [&](const char* key, std::string& out) {
      auto it = j.find(key);
      if (it != j.end() && it->is_string()) out = it->get<std::string>();
    };
    str("code", e.code);
    str("message", e.message);
    str("request_id", e.request_id);
  }
  if (e.code.empty()) {
    e.code = "HTTP_" + std::to_string(status);
    std::string_view text = strings::TrimSpace(body);
    e.message = std::string(text.substr(0, std::min(text.size(), kMaxErrMessage)));
  }
  if (e.request_id.empty()) e.request_id = std::string(x_request_id);
  return e;
}

// The error text is "code: message", and the APIErr stays attached so that callers can inspect its
// code.
Error ToError(APIErr e) {
  std::string text = e.code + ": " + e.message;
  return Error::With(std::move(e), std::move(text));
}

// A single static clock that reads the steady time and sleeps through the context, so a
// cancellation cuts the wait short.
const PollClock& PollClock::Real() {
  static const PollClock clock{[] { return Clock::now(); },
                               [](const Context& ctx, Clock::duration d) { return ctx.SleepFor(d); }};
  return clock;
}

// ---- Calls ----------------------------------------------------------------------------

Result<DeviceStart> StartDevice(const Context& ctx, std::string_view base, std::string_view locale,
                                const dpop::Key& key) {
  ojson body = ojson::object();
  body["public_jwk"] = dpop::ToJSON(key.PublicJWK());
  // The first call has no token, so neither ath nor Authorization is sent.
  auto answer = Call(ctx, base, locale, key, {"POST", kDeviceAuthorizePath, &body, "", ""});
  if (!answer) return Fail(answer.error());
  DeviceStart s;
  Reader r("device/authorize", *answer);
  r.Str("device_code", s.device_code);
  r.Str("user_code", s.user_code);
  r.Str("verification_uri", s.verification_uri);
  r.Int("expires_in", s.expires_in);
  r.Int("interval", s.interval);
  if (auto ok = r.Done(); !ok) return Fail(ok.error());
  // Without both codes the user cannot authorise and polling cannot work, so the answer is
  // refused.
  if (s.device_code.empty() || s.user_code.empty()) return Fail("device/authorize: incomplete response");
  // The page is opened in the user's browser under the configured web
  // origin: a value that is no path could name another host
  // ("@elsewhere/…") and is refused.
  if (!s.verification_uri.empty() && s.verification_uri.front() != '/') {
    return Fail("device/authorize: verification_uri is not a path");
  }
  // Missing or non-positive values fall back to defaults, and both are then capped at a day; for
  // example, an interval of 100000 becomes 86400.
  if (s.interval <= 0) s.interval = kDefaultPollInterval;
  if (s.expires_in <= 0) s.expires_in = kDefaultDeviceExpiry;
  s.interval = std::min(s.interval, kMaxDeviceSeconds);
  s.expires_in = std::min(s.expires_in, kMaxDeviceSeconds);
  return s;
}

Result<TokenPair> PollDevice(const Context& ctx, std::string_view base, std::string_view locale,
                             const dpop::Key& key, const DeviceStart& start, const PollClock& clock) {
  using std::chrono::seconds;
  // The same bounds are applied again because start may not have come from StartDevice.
  const std::int64_t life = start.expires_in > 0 ? std::min(start.expires_in, kMaxDeviceSeconds)
                                                 : kDefaultDeviceExpiry;
  std::int64_t interval = start.interval > 0 ? std::min(start.interval, kMaxDeviceSeconds)
                                             : kDefaultPollInterval;
  const Clock::time_point deadline = clock.now() + seconds(life);

  ojson body = ojson::object();
  body["grant_type"] = std::string(kDeviceCodeGrant);
  body["device_code"] = start.device_code;
  while (clock.now() < deadline) {
    // The sleep comes before each request, so the first poll waits a full interval; a sleep cut
    // short or a cancelled context ends polling with the context's error.
    if (!clock.sleep(ctx, seconds(interval)) || ctx.Cancelled()) return Fail(ctx.Error());
    auto answer = Call(ctx, base, locale, key, {"POST", kTokenPath, &body, "", ""});
    // Transport and status errors pass through unchanged; only a successful body is decoded.
    auto pair = answer.and_then([](const std::string& text) { return DecodePair("cli/token", text); });
    if (pair) {
      if (pair->access_token.empty() || pair->refresh_token.empty()) {
        return Fail("cli/token: incomplete token pair");
      }
      return pair;
    }
    if (const auto* e = As<APIErr>(pair.error())) {
      // Authorisation pending means the user has not yet approved, so polling goes on at the same
      // interval.
      if (e->code == "CLI_AUTHORIZATION_PENDING") continue;
      if (e->code == "CLI_POLLING_TOO_FAST") {
        // Each slow-down answer widens the interval by kSlowDownStep, never beyond a day.
        interval = std::min(interval + kSlowDownStep, kMaxDeviceSeconds);
        continue;
      }
      if (e->code == "CLI_DEVICE_CODE_EXPIRED") return Fail(ErrDeviceCodeExpired());
      if (e->code == "CLI_DEVICE_CODE_CONSUMED") return Fail(ErrDeviceCodeConsumed());
      if (e->code == "CLI_USER_INELIGIBLE") return Fail(ErrAccountIneligible());
      return Fail(pair.error());
    }
    // A transport failure (or an answer that could not be read) is retried
    // silently until the code expires.
    if (ctx.Cancelled()) return Fail(ctx.Error());
  }
  // Reached once the deadline passes without tokens, which reports the same error as a server-side
  // expiry.
  return Fail(ErrDeviceCodeExpired());
}

Result<TokenPair> Refresh(const Context& ctx, std::string_view base, std::string_view locale,
                          const dpop::Key& key, std::string_view refresh_token) {
  ojson body = ojson::object();
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = std::string(refresh_token);
  // The refresh token is hashed into the proof, but no Authorization header is sent.
  auto answer = Call(ctx, base, locale, key, {"POST", kTokenPath, &body, refresh_token, ""});
  if (!answer) return Fail(answer.error());
  auto pair = DecodePair("refresh", *answer);
  if (!pair) return pair;
  if (pair->access_token.empty() || pair->refresh_token.empty()) return Fail("refresh: incomplete token pair");
  return pair;
}

Result<SessionInfo> Session(const Context& ctx, std::string_view base, std::string_view locale,
                            const dpop::Key& key, std::string_view access_token) {
  // The access token serves both as the proof's hashed token and as the DPoP Authorization
  // credential.
  auto answer = Call(ctx, base, locale, key, {"GET", kSessionPath, nullptr, access_token, access_token});
  if (!answer) return Fail(answer.error());
  SessionInfo s;
  Reader r("cli/session", *answer);
  r.Str("user_id", s.user_id);
  r.Str("scope", s.scope);
  r.Str("refresh_family_id", s.refresh_family_id);
  r.Str("proof_key", s.proof_key);
  if (auto ok = r.Done(); !ok) return Fail(ok.error());
  return s;
}

Result<void> Revoke(const Context& ctx, std::string_view base, std::string_view locale,
                    const dpop::Key& key, std::string_view access_token) {
  // An empty JSON object is sent as the body, and any answer body is ignored.
  const ojson body = ojson::object();
  auto answer = Call(ctx, base, locale, key, {"POST", kRevokePath, &body, access_token, access_token});
  if (!answer) return Fail(answer.error());
  return {};
}

}  // namespace vrn::auth
