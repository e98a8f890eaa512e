// The request proof (header X-VRN-Proof) on the subscription channel, and
// the keys it is signed with: the session's proof key, handed out with the
// tokens, and guard keys, handed out by POST /guard/key on the web origin.
//
// The token and its signature are the ones vrn makes (src/client/proof.h,
// docs/protocol.md): standard base64 of a JSON object {v, ts, nonce, fp,
// env, sig, kid}, `sig` the base64url HMAC-SHA256 of a netstring canonical
// form made with the proof key's text as the MAC key.
//
// Keys are never stored: each is an HMAC of the service secret (kept in the
// database) over what names it, the session's family id, or the guard key's
// id and the device fingerprint it was issued to. A guard key's id carries
// its expiry, and a forged id yields a key nobody knows, so the service
// keeps no table of guard keys.
//
// Verification refuses with RISK_CHECK_DENIED (403) and a message naming
// the fault: a missing, malformed or wrongly signed token, a `ts` more than
// kProofWindow from the service's clock, a `nonce` used before, an expired
// guard key, or an `fp` that differs from the request's X-Client-Context.
//
// Thread-safety: pure functions apart from the replay cache.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dpop_verify.h"
#include "platform/error.h"

namespace vrn::backend {

inline constexpr std::int64_t kProofWindow = 300;
// A guard key's lifetime.
inline constexpr std::int64_t kGuardKeyLifetime = 3600;

// The proof key of the session (refresh family) `family_id`.
std::string SessionProofKey(std::string_view secret, std::string_view family_id);

struct IssuedGuardKey {
  std::string kid;
  std::string key;
  std::int64_t expires_in = 0;
};
// A new guard key for the device fingerprint `fp`, valid from `now` for
// kGuardKeyLifetime.
IssuedGuardKey IssueGuardKey(std::string_view secret, std::string_view fp, std::int64_t now);

struct ProofCheck {
  std::string_view header;          // the X-VRN-Proof value; empty when absent
  std::string_view session_key;     // the proof key of the request's session
  std::string_view client_context;  // the X-Client-Context value; may be empty
  std::int64_t now = 0;
};

// Accepts or refuses a request's proof; see above.
Result<void> VerifyRequestProof(std::string_view secret, const ProofCheck& check, ReplayCache& replays);

// The netstring canonical form that `sig` signs (exposed for tests).
std::string ProofCanonicalForm(std::string_view v, std::int64_t ts, std::string_view nonce, std::string_view fp,
                               const std::map<std::string, std::string>& env, std::string_view kid);

}  // namespace vrn::backend
