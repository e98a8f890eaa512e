// The request proof (header X-VRN-Proof) and the guard key it is signed with.
//
// Every subscription-channel request carries, besides its DPoP proof, a
// short-lived token by which the backend's abuse guard recognises this
// client: who (device fingerprint), when (time and a one-off nonce), what
// (operating system, architecture, command) and a keyed MAC over all of it
// made with the proof key the service handed out (with the session tokens,
// or from the guard-key endpoint). The exact signing scheme, which the
// backend verifies, is written down in docs/protocol.md; ProofCanonical and
// ProofSignature are its reference implementation.
//
// Key material: the proof key is used as the MAC key byte for byte, exactly
// as the service sent it (no decoding). It is a secret: no error text here
// ever contains it.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace vrn::client {

// Version of the proof-token format, sent as the token's `v`.
inline constexpr std::string_view kProofVersion = "1";
// Name of the header carrying the token.
inline constexpr std::string_view kProofHeader = "X-VRN-Proof";
// The command name reported as env["cli"].
inline constexpr std::string_view kProofCLI = "vrn";

// The proof token. JSON: {"v":…,"ts":…,"nonce":…,"fp":…,"env":{…},"sig":…,"kid":…}
// with `kid` omitted when empty and `env` members in byte order of their keys.
struct ProofToken {
  std::string v;                          // format version (kProofVersion)
  std::int64_t ts = 0;                    // creation time, Unix seconds
  std::string nonce;                      // a new random UUID per token
  std::string fp;                         // device fingerprint
  std::map<std::string, std::string> env;  // "os", "arch", "cli"
  std::string sig;                        // base64url (no padding) of the MAC
  std::string kid;                        // proof key id; may be empty

  bool operator==(const ProofToken&) const = default;
};

// The bytes that are signed: every member but `sig`, as netstrings (see
// docs/protocol.md).
std::string ProofCanonical(const ProofToken& t);

// base64url (no padding) of HMAC-SHA256(key, ProofCanonical(t)). Fails only
// when the crypto library does ("proof: …").
Result<std::string> ProofSignature(std::string_view key, const ProofToken& t);

// Whether t.Sig is the signature of `t` under `key` (constant-time compare).
bool VerifyProof(std::string_view key, const ProofToken& t);

// The header value: standard base64 (with padding) of the token's compact JSON.
std::string EncodeProof(const ProofToken& t);
// The inverse of EncodeProof; for the verifying side. Fails with
// "proof: malformed token" on bad base64, bad JSON or wrong member types.
Result<ProofToken> DecodeProof(std::string_view header);

// The header value for a request made now with a new nonce, the device
// fingerprint and this build's facts; "" (send no header) when `key` is
// empty.
Result<std::string> ProofKid(std::string_view key, std::string_view kid);
// The same for a given time, nonce and fingerprint (tests, verification).
Result<std::string> ProofKidAt(std::string_view key, std::string_view kid, std::int64_t ts,
                               std::string_view nonce, std::string_view fp);

// ---- Guard key ------------------------------------------------------------------

// The guard-key endpoint's answer: {"kid":…,"key":…,"expires_in":…,"v":…}.
struct GuardKey {
  std::string kid;
  std::string key;
  std::int64_t expires_in = 0;  // seconds; an answer of 0 or less is reported as 3600
  std::string v;

  bool operator==(const GuardKey&) const = default;
};

// Asks the guard-key endpoint for a new proof key: POST
// <webBase without trailing "/" and blanks> + "/guard/key" with
// {"fp":…,"v":…}, 6 s time limit, at most 4096 bytes of answer read.
// Errors: "guard: web_base is empty"; "guard: malformed key response" for a
// 200 without both `kid` and `key`; "guard: <answer text, trimmed>" for any
// other status; "guard: <transport error>" (wrapping it) when the request
// failed; the context's error when `ctx` was cancelled.
Result<GuardKey> FetchGuardKey(const Context& ctx, std::string_view web_base, std::string_view fp,
                               std::string_view version);

}  // namespace vrn::client
