// The stored credentials of one user and their JSON form.
//
// A set is either an API key (mode "key", balance channel) or a device-login
// session (mode "session", subscription channel) with its tokens, its DPoP
// private key and its request-proof key. Every field but Storage is part of
// the JSON record; Storage says where the set was last read from or written
// to and is never serialised.
//
// Every string field except Mode, UserID, Scope, ProofKid and Storage is a
// secret: nothing here puts one into an error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vrn::auth {

inline constexpr std::string_view kModeSession = "session";
inline constexpr std::string_view kModeKey = "key";
inline constexpr std::string_view kStorageKeychain = "keychain";
inline constexpr std::string_view kStorageFilePrefix = "file:";

struct Creds {
  std::string mode;            // "session", "key", or empty (nobody signed in)
  std::string api_key;          // "sk-" and 32 letters or digits
  std::string access_token;
  std::string refresh_token;
  std::int64_t access_expires_at = 0;  // Unix seconds; 0 when unknown
  std::string proof_key;        // request-proof key
  std::string proof_kid;        // its identifier
  std::int64_t proof_key_expires = 0;  // Unix seconds; 0 means no expiry
  std::string user_id;
  std::string scope;
  std::string dpop_key;         // private JWK text of the DPoP key
  std::string storage;         // "keychain" or "file:<path>"; not serialised

  bool operator==(const Creds&) const = default;
};

// The compact JSON object of `c`: members in the order mode, api_key,
// access_token, refresh_token, access_expires_at, proof_key, proof_kid,
// proof_key_expires_at, user_id, scope, dpop_key; every member but `mode`
// left out when empty or 0.
std::string EncodeCreds(const Creds& c);

// The inverse of EncodeCreds. Unknown members are ignored; a member of the
// wrong JSON type, a non-object or invalid JSON is an error whose text names
// `what` (a place, such as a file path) but never the content.
Result<Creds> DecodeCreds(std::string_view text, std::string_view what);

}  // namespace vrn::auth
