/*
 * Implements the HTTP-facing side of the command-line sign-in: a device-code start, token exchange
 * and refresh, and calls that carry a DPoP-bound access token. Each request is first checked for a
 * DPoP proof through CheckProof; the store then starts, polls, refreshes, looks up or revokes
 * grants. Token answers and Session hand the client a proof_key derived from the store secret and
 * the refresh family id. CheckRequestProof derives the same key to verify X-VRN-Proof, so a client
 * can only pass it with the key from its own session. The DPoP proofs and request proofs share one
 * replay cache, replays_.
 */
#include "sign_in_api.h"

#include <chrono>
#include <ctime>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "platform/crypto.h"
#include "platform/strings.h"
#include "request_proof.h"
#include "wire/usage.h"

namespace vrn::backend {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Exact grant_type string that selects the device-code branch of Token; any other value except
// refresh_token is rejected as unsupported.
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// Shared upper bound in bytes for the device code, the refresh token and the access token taken
// from the Authorization header.
constexpr std::size_t kMaxCode = 512;

// Milliseconds since the Unix epoch; only PollDevice gets this finer clock, while every other
// store call gets UnixNow().
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The request's URL as the client addressed it, normalised as DPoP's htu:
// the public origin when one is configured (a proxy in front), else plain
// HTTP and the host the client wrote.
std::string RequestHtu(const httplib::Request& req, const std::string& public_url) {
  // An empty target falls back to the path, so the htu never lacks the resource part.
  const std::string& target = req.target.empty() ? req.path : req.target;
  // Without a configured public URL the origin is rebuilt from the Host header as plain http, so a
  // client behind TLS would only match when public_url_ is set.
  const std::string origin = public_url.empty() ? "http://" + req.get_header_value("Host") : public_url;
  return dpop::HTU(origin + target);
}

// Parsing with exceptions disabled yields a discarded value on bad JSON, which is turned into
// BAD_REQUEST together with non-object bodies such as arrays or strings.
Result<json> BodyObject(const httplib::Request& req) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Fail(ErrorOf("BAD_REQUEST", "request body must be a JSON object"));
  return body;
}

// Builds a VALIDATION_ERROR carrying the offending field name as a detail, so callers can point at
// the input.
Error Invalid(std::string_view field, std::string message) {
  wire::APIError e = ApiError("VALIDATION_ERROR", std::move(message));
  e.SetDetail("field", std::string(field));
  return wire::ToError(std::move(e));
}

// The string member `field`, required non-empty and at most `max` bytes.
Result<std::string> RequiredString(const json& body, std::string_view field, std::size_t max) {
  auto it = body.find(field);
  // Missing, non-string, empty and over-long values all fail the same way with one message; for
  // example, a 513-byte device_code with max 512 is reported as "required".
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty() || it->get<std::string>().size() > max) {
    return Fail(Invalid(field, std::string(field) + " is required and must be a non-empty string"));
  }
  return it->get<std::string>();
}

// ordered_json keeps the members in insertion order in the response; token_type is always DPoP
// because every issued token is bound to a proof key.
ojson TokenAnswer(const IssuedTokens& t, std::string_view secret) {
  ojson j;
  j["access_token"] = t.access_token;
  j["refresh_token"] = t.refresh_token;
  j["token_type"] = "DPoP";
  j["expires_in"] = t.expires_in;
  j["proof_key"] = SessionProofKey(secret, t.family_id);
  return j;
}

// The start of the UTC month holding `t`, and of the next one.
std::pair<std::int64_t, std::int64_t> MonthOf(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // Broken down in UTC, then the day is set to the 1st and the time of day to midnight, so timegm
  // gives the month's first second.
  gmtime_r(&tt, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  const std::int64_t start = timegm(&tm);
  // tm_mon may run past 11; timegm normalises it, so December becomes January of the next year and
  // the end is still the next month's start.
  tm.tm_mon += 1;
  const std::int64_t end = timegm(&tm);
  return {start, end};
}

}  // namespace

Result<VerifiedDpop> SignInApi::CheckProof(const httplib::Request& req, std::optional<std::string_view> token) {
  // Several DPoP headers are refused outright rather than letting get_header_value pick one of
  // them.
  if (req.get_header_value_count("DPoP") > 1) {
    return Fail(ErrorOf("CLI_DPOP_INVALID", "invalid DPoP proof: more than one DPoP header"));
  }
  const std::string htu = RequestHtu(req, public_url_);
  // The verifier receives method, normalised htu, the optional token and the current time; token
  // is empty for calls that do not yet hold an access or refresh token.
  DpopExpect expect{req.method, htu, token, UnixNow()};
  return VerifyDpop(req.get_header_value("DPoP"), expect, replays_);
}

// Wrapper for the grant that CheckAccess returns once the token's status and key binding have both
// passed.
struct SignInApi::Access {
  AccessGrant grant;
};

// ---- Device sign-in and tokens ----------------------------------------------------

Result<ojson> SignInApi::Authorize(const httplib::Request& req) {
  // The proof is verified first, so the JWK compared below is the key that actually signed this
  // request.
  auto proof = CheckProof(req, std::nullopt);
  if (!proof) return Fail(proof.error());
  auto body = BodyObject(req);
  if (!body) return Fail(body.error());
  // The key travels as the JSON text of the JWK (a string); an object is
  // read as well.
  json jwk;
  if (auto it = body->find("public_jwk"); it != body->end() && it->is_string()) {
    jwk = json::parse(it->get<std::string>(), nullptr, false);
  } else if (it != body->end() && it->is_object()) {
    jwk = *it;
  }
  if (!jwk.is_object()) return Fail(Invalid("public_jwk", "public_jwk is required: the public JWK of the DPoP key"));
  // A "d" member means private key material was sent, and the request is refused even though the
  // public parts may match.
  if (jwk.contains("d")) {
    return Fail(Invalid("public_jwk", "public_jwk holds a private key; send only the public JWK"));
  }
  // Missing or non-string members read as empty strings, so an incomplete public_jwk will not
  // match a complete proof key.
  auto member = [&](const char* name) {
    auto it = jwk.find(name);
    return it != jwk.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const dpop::JWK registered{member("kty"), member("crv"), member("x"), member("y"), ""};
  if (registered != proof->jwk) {
    return Fail(ErrorOf("CLI_DPOP_INVALID", "invalid DPoP proof: public_jwk is not the key that signed the proof"));
  }
  // The device grant is keyed by the proof key's thumbprint; PollDevice later answers kWrongKey
  // when a different key polls.
  auto grant = store_.StartDevice(proof->jkt, UnixNow());
  if (!grant) return Fail(grant.error());
  ojson j;
  j["device_code"] = grant->device_code;
  j["user_code"] = grant->user_code;
  j["verification_uri"] = std::string(kVerificationPath);
  j["expires_in"] = grant->expires_in;
  j["interval"] = grant->interval;
  return j;
}

Result<ojson> SignInApi::Token(const httplib::Request& req) {
  auto body = BodyObject(req);
  if (!body) return Fail(body.error());
  auto grant_type = RequiredString(*body, "grant_type", 128);
  if (!grant_type) return Fail(grant_type.error());

  // The device_code is validated before the proof, so a malformed body fails with a field error
  // whatever the DPoP header holds.
  if (*grant_type == kDeviceGrant) {
    auto code = RequiredString(*body, "device_code", kMaxCode);
    if (!code) return Fail(code.error());
    auto proof = CheckProof(req, std::nullopt);
    if (!proof) return Fail(proof.error());
    auto polled = store_.PollDevice(*code, proof->jkt, NowMs());
    if (!polled) return Fail(polled.error());
    // Every poll outcome returns here; only kIssued yields tokens, and each other state maps to
    // its own error code for the polling client.
    switch (polled->result) {
      case PollResult::kPending:
        return Fail(ErrorOf("CLI_AUTHORIZATION_PENDING", "the sign-in has not been approved yet"));
      case PollResult::kTooFast:
        return Fail(ErrorOf("CLI_POLLING_TOO_FAST", "polling too fast: wait 5 s more between polls"));
      case PollResult::kExpired:
        return Fail(ErrorOf("CLI_DEVICE_CODE_EXPIRED", "the device code expired or was declined"));
      case PollResult::kConsumed:
        return Fail(ErrorOf("CLI_DEVICE_CODE_CONSUMED", "the device code was already exchanged"));
      case PollResult::kIneligible:
        return Fail(ErrorOf("CLI_USER_INELIGIBLE", "the account has no subscription for the cli"));
      case PollResult::kWrongKey:
        return Fail(ErrorOf("CLI_DPOP_INVALID",
                            "invalid DPoP proof: not the key that started this sign-in"));
      case PollResult::kIssued:
        return TokenAnswer(polled->tokens, store_.Secret());
    }
  }
  if (*grant_type == "refresh_token") {
    auto token = RequiredString(*body, "refresh_token", kMaxCode);
    if (!token) return Fail(token.error());
    // The refresh token is passed to the proof check so the proof is verified against this token,
    // then Refresh checks the key binding by thumbprint.
    auto proof = CheckProof(req, std::string_view(*token));
    if (!proof) return Fail(proof.error());
    auto refreshed = store_.Refresh(*token, proof->jkt, UnixNow());
    if (!refreshed) return Fail(refreshed.error());
    switch (refreshed->result) {
      // Unknown and expired tokens both map to CLI_REFRESH_EXPIRED, so a client cannot tell a
      // never-issued token from a stale one by the code.
      case RefreshResult::kUnknown:
        return Fail(ErrorOf("CLI_REFRESH_EXPIRED", "unknown or expired refresh token"));
      case RefreshResult::kExpired:
        return Fail(ErrorOf("CLI_REFRESH_EXPIRED", "the refresh token expired"));
      case RefreshResult::kWrongKey:
        return Fail(ErrorOf("CLI_DPOP_INVALID", "invalid DPoP proof: the token is bound to another key"));
      // A reused refresh token is reported as a replay; per the message, the store revokes the
      // whole session in that case.
      case RefreshResult::kReplay:
        return Fail(ErrorOf("CLI_REFRESH_REPLAY",
                            "the refresh token was already used; the session is revoked"));
      case RefreshResult::kRevoked:
        return Fail(ErrorOf("CLI_SESSION_REVOKED", "the session was revoked"));
      case RefreshResult::kIneligible:
        return Fail(ErrorOf("CLI_USER_INELIGIBLE", "the account has no subscription for the cli"));
      case RefreshResult::kIssued:
        return TokenAnswer(refreshed->tokens, store_.Secret());
    }
  }
  // Reached only when grant_type matches neither supported value.
  return Fail(Invalid("grant_type", "unsupported grant_type"));
}

// ---- Calls with an access token ---------------------------------------------------

Result<SignInApi::Access> SignInApi::CheckAccess(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  if (header.empty()) {
    return Fail(ErrorOf("CREDENTIAL_MISSING", "an access token is required: Authorization: DPoP <token>"));
  }
  // The scheme is matched case-insensitively, and the 5-character "DPoP " prefix is what substr(5)
  // strips below.
  if (!strings::StartsWithFold(header, "DPoP ")) {
    return Fail(ErrorOf("CREDENTIAL_INVALID", "the Authorization header must be \"DPoP\" and an access token"));
  }
  const std::string_view token = strings::TrimSpace(std::string_view(header).substr(5));
  if (token.empty() || token.size() > kMaxCode) {
    return Fail(ErrorOf("CLI_ACCESS_TOKEN_INVALID", "invalid access token"));
  }
  // The proof is checked before the store lookup, so an unproven request never touches the token
  // table.
  auto proof = CheckProof(req, token);
  if (!proof) return Fail(proof.error());
  auto grant = store_.FindAccess(token, UnixNow());
  if (!grant) return Fail(grant.error());
  switch (grant->status) {
    case AccessGrant::Status::kUnknown:
      return Fail(ErrorOf("CLI_ACCESS_TOKEN_INVALID", "invalid access token"));
    case AccessGrant::Status::kRevoked:
      return Fail(ErrorOf("CLI_SESSION_REVOKED", "the session was revoked"));
    case AccessGrant::Status::kExpired:
      return Fail(ErrorOf("TOKEN_EXPIRED", "the access token expired; refresh it"));
    case AccessGrant::Status::kValid:
      break;
  }
  // The grant's stored thumbprint must equal the proof's; the comparison is constant-time, so its
  // duration does not depend on where the two differ.
  if (!crypto::ConstantTimeEqual(grant->jkt, proof->jkt)) {
    return Fail(ErrorOf("CLI_DPOP_INVALID", "invalid DPoP proof: the access token is bound to another key"));
  }
  return Access{std::move(*grant)};
}

Result<void> SignInApi::CheckRequestProof(const httplib::Request& req, const std::string& family_id) {
  // As with DPoP, a duplicate proof header is refused before any verification.
  if (req.get_header_value_count("X-VRN-Proof") > 1) {
    return Fail(ErrorOf("RISK_CHECK_DENIED", "request proof refused: more than one X-VRN-Proof header"));
  }
  const std::string header = req.get_header_value("X-VRN-Proof");
  // Same derivation as the proof_key given out in TokenAnswer and Session, tying the request proof
  // to this refresh family.
  const std::string session_key = SessionProofKey(store_.Secret(), family_id);
  // An absent X-Client-Context header is passed on as an empty string.
  const std::string context = req.get_header_value("X-Client-Context");
  return VerifyRequestProof(store_.Secret(), ProofCheck{header, session_key, context, UnixNow()}, replays_);
}

Result<ojson> SignInApi::Session(const httplib::Request& req) {
  auto access = CheckAccess(req);
  if (!access) return Fail(access.error());
  const AccessGrant& g = access->grant;
  ojson j;
  // user_id is filled from the user's name, not the numeric id used by Usage and
  // AuthenticateSubscription.
  j["user_id"] = g.user.name;
  j["scope"] = g.scope;
  j["refresh_family_id"] = g.family_id;
  j["proof_key"] = SessionProofKey(store_.Secret(), g.family_id);
  return j;
}

Result<ojson> SignInApi::Revoke(const httplib::Request& req) {
  auto access = CheckAccess(req);
  if (!access) return Fail(access.error());
  // Revokes the whole refresh family of the presented access token, not just the token itself.
  if (auto r = store_.RevokeFamily(access->grant.family_id, UnixNow()); !r) return Fail(r.error());
  ojson j;
  j["revoked"] = true;
  return j;
}

Result<std::string> SignInApi::AuthenticateSubscription(const httplib::Request& req) {
  auto access = CheckAccess(req);
  if (!access) return Fail(access.error());
  // The subscription check comes before the request proof, so ineligible accounts are refused
  // without consuming a proof.
  if (!access->grant.user.subscription) {
    return Fail(ErrorOf("CLI_USER_INELIGIBLE", "the account has no subscription for the cli"));
  }
  if (auto r = CheckRequestProof(req, access->grant.family_id); !r) return Fail(r.error());
  return UserOwner(access->grant.user.id);
}

Result<ojson> SignInApi::Usage(const httplib::Request& req) {
  auto access = CheckAccess(req);
  if (!access) return Fail(access.error());
  if (auto r = CheckRequestProof(req, access->grant.family_id); !r) return Fail(r.error());
  const User& u = access->grant.user;
  const std::int64_t now = UnixNow();
  const auto [month_start, month_end] = MonthOf(now);
  auto month = store_.Usage(u.id, month_start);
  // Start of the current UTC day: for now = 1000000, 1000000 % 86400 = 49600, giving 950400.
  auto today = store_.Usage(u.id, now - now % 86400);
  // Both usage reads run before either error is looked at; the month failure is reported first.
  if (!month) return Fail(month.error());
  if (!today) return Fail(today.error());
  wire::AccountUsage usage;
  // Without a subscription the plan and subscription parts are left at their defaults.
  if (u.subscription) {
    usage.plan = wire::UsagePlan{"cli_subscription", "vrn subscription"};
    usage.subscription = wire::UsageSubscription{{std::to_string(month->requests)}, {}, "requests", true};
  }
  // The month's end fills both the second and the third period field.
  usage.period = wire::UsagePeriod{IsoTime(month_start), IsoTime(month_end), IsoTime(month_end)};
  // The service keeps no money: the balance channel is billed elsewhere.
  usage.balance = wire::UsageBalance{"0.00", "RUB"};
  usage.today = wire::UsageToday{{std::to_string(today->requests)}, {std::to_string(today->total_tokens)}};
  return wire::Encode(usage);
}

// ---- Guard key (web origin) --------------------------------------------------------

Result<ojson> SignInApi::GuardKey(const httplib::Request& req) {
  // Needs no access token or DPoP proof; errors here are plain messages rather than coded API
  // errors.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Fail("the body must be a JSON object with fp and v");
  auto fp = body.find("fp");
  // The fingerprint must be a non-empty string of at most 256 bytes.
  if (fp == body.end() || !fp->is_string() || fp->get<std::string>().empty() || fp->get<std::string>().size() > 256) {
    return Fail("fp is required: the device fingerprint");
  }
  IssuedGuardKey k = IssueGuardKey(store_.Secret(), fp->get<std::string>(), UnixNow());
  ojson j;
  j["kid"] = k.kid;
  j["key"] = k.key;
  j["expires_in"] = k.expires_in;
  // Version marker returned as the string "1" with every key.
  j["v"] = "1";
  return j;
}

}  // namespace vrn::backend
