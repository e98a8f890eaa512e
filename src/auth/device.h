// The sign-in endpoints of the backend: the device authorization grant
// (start, then poll until the user approved in the browser), the token
// refresh, the session info and the revocation of a session.
//
// Every call is bound to a DPoP key: it carries a fresh DPoP proof for its
// method and URL (with the refresh or access token hashed in as `ath` where
// one is sent), so the tokens issued can only be used with that key. Calls
// send Accept-Language (the locale) and X-Client-Version, read at most
// 1 MiB of the answer, accept an answer wrapped as {"success":…,"data":{…}}
// and report an error status as an APIErr. The caller's context bounds
// every call and every wait between polls.
//
// Errors: APIErr (the server refused); the three sentinels of PollDevice
// (compare with Is<DeviceCodeExpired>(err) and so on); fixed texts for
// incomplete answers; decoding errors; transport errors (NetworkError
// payload); the context's error when it was cancelled. No error text holds
// a token.
//
// Thread-safety: the functions keep no state; PollClock must be safe to use
// from the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "dpop/dpop.h"
#include "platform/context.h"
#include "platform/error.h"

namespace vrn::auth {

inline constexpr std::string_view kDeviceAuthorizePath = "/api/v1/cli/device/authorize";
inline constexpr std::string_view kTokenPath = "/api/v1/cli/token";
inline constexpr std::string_view kSessionPath = "/api/v1/cli/session";
inline constexpr std::string_view kRevokePath = "/api/v1/cli/revoke";
inline constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";
// Answers are read up to this many bytes.
inline constexpr std::size_t kMaxSignInBody = 1 << 20;
// Defaults for a device start that leaves them out (0 or less).
inline constexpr std::int64_t kDefaultPollInterval = 5;     // seconds
inline constexpr std::int64_t kDefaultDeviceExpiry = 600;   // seconds
// Added to the poll interval for every "CLI_POLLING_TOO_FAST".
inline constexpr std::int64_t kSlowDownStep = 5;  // seconds

// The answer of the authorize call.
struct DeviceStart {
  std::string device_code;       // secret; used for polling
  std::string user_code;         // what the user compares in the browser
  std::string verification_uri;  // path of the confirmation page on the web origin
  std::int64_t expires_in = 0;   // seconds
  std::int64_t interval = 0;     // seconds between polls

  // The page the user opens: `web_base` without trailing "/", the
  // verification path, "?" (or "&" when the path already has a query) and
  // "code=" with the user code escaped as a URL query component.
  std::string AuthorizeURL(std::string_view web_base) const;
};

// The answer of the token call (device grant or refresh).
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  std::int64_t expires_in = 0;  // lifetime of the access token, seconds; 0: unknown
  std::string proof_key;        // a new request-proof key, when the service hands one out
};

// The answer of the session call.
struct SessionInfo {
  std::string user_id;
  std::string scope;
  std::string refresh_family_id;
  std::string proof_key;
};

// The payload of an error status of these calls (not the inference
// APIError). Its error text is "<code>: <message>".
struct APIErr {
  int status = 0;
  std::string code;
  std::string message;
  std::string request_id;
};

// Sentinel payloads of PollDevice.
struct DeviceCodeExpired {};   // "device code expired or was declined"
struct DeviceCodeConsumed {};  // "device code already exchanged"
struct AccountIneligible {};   // "account is not eligible for cli subscription mode"

Error ErrDeviceCodeExpired();
Error ErrDeviceCodeConsumed();
Error ErrAccountIneligible();

// The APIErr of an error answer: `code`, `message` and `request_id` of its
// JSON body (decoding errors ignored); without a code, the
// code is "HTTP_<status>" and the message the body, white space trimmed,
// cut to 160 bytes. An empty request id is taken from `x_request_id`.
APIErr ParseErr(int status, std::string_view body, std::string_view x_request_id);

// The error value carrying `e`.
Error ToError(APIErr e);

// Time for PollDevice: the clock that bounds the device code's life, and the
// wait between polls (false when `ctx` was cancelled first). Tests replace
// both to run the polling schedule without waiting.
struct PollClock {
  std::function<Clock::time_point()> now;
  std::function<bool(const Context& ctx, Clock::duration d)> sleep;

  // The steady clock and Context::SleepFor.
  static const PollClock& Real();
};

// POST /api/v1/cli/device/authorize {"public_jwk":"<public JWK as JSON text>"}.
// Fails with "device/authorize: incomplete response" without a device code
// or user code, and with "device/authorize: verification_uri is not a path"
// when the page is not a path on the web origin (it is shown and opened).
// Applies the defaults 5 s and 600 s.
Result<DeviceStart> StartDevice(const Context& ctx, std::string_view base, std::string_view locale,
                                const dpop::Key& key);

// Polls the token endpoint with the device-code grant until the user
// decided, the code expired (start.expires_in from now), or `ctx` ended.
// Waits start.interval before every poll, 5 s longer after each
// "CLI_POLLING_TOO_FAST"; "CLI_AUTHORIZATION_PENDING" and transport errors
// poll again. Returns the pair, or: ErrDeviceCodeExpired (expired,
// declined, or the deadline passed), ErrDeviceCodeConsumed,
// ErrAccountIneligible, any other APIErr, "cli/token: incomplete token
// pair", or the context's error.
Result<TokenPair> PollDevice(const Context& ctx, std::string_view base, std::string_view locale,
                             const dpop::Key& key, const DeviceStart& start,
                             const PollClock& clock = PollClock::Real());

// POST /api/v1/cli/token with the refresh grant; the refresh token is bound
// as the proof's `ath`. Fails with "refresh: incomplete token pair" unless
// both tokens come back.
Result<TokenPair> Refresh(const Context& ctx, std::string_view base, std::string_view locale,
                          const dpop::Key& key, std::string_view refresh_token);

// GET /api/v1/cli/session with "Authorization: DPoP <access token>".
Result<SessionInfo> Session(const Context& ctx, std::string_view base, std::string_view locale,
                            const dpop::Key& key, std::string_view access_token);

// POST /api/v1/cli/revoke {} with "Authorization: DPoP <access token>".
Result<void> Revoke(const Context& ctx, std::string_view base, std::string_view locale,
                    const dpop::Key& key, std::string_view access_token);

}  // namespace vrn::auth
