// Keeps credentials out of the session logs.
//
// A Masker is made from the secret strings of the current credentials (the
// API key, the access and refresh tokens, the request-proof key, the DPoP
// key's private scalar) and replaces every occurrence of each of them in a
// text with kSecretMask. Secrets shorter than kMinSecret bytes are ignored:
// masking a one-letter "secret" everywhere would destroy the log, and no
// real credential is that short.
//
// Thread-safety: a Masker is immutable after construction.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "wire/chat.h"

namespace vrn::session {

inline constexpr std::string_view kSecretMask = "[secret]";
inline constexpr std::size_t kMinSecret = 8;

class Masker {
 public:
  Masker() = default;
  explicit Masker(std::vector<std::string> secrets);

  // `text` with every secret replaced by kSecretMask. Longer secrets are
  // replaced first, so a secret that contains another is masked whole.
  std::string Mask(std::string_view text) const;

  // `m` with every string field masked (content, tool call ids, names and
  // arguments, tool_call_id, name).
  wire::ChatMessage Mask(wire::ChatMessage m) const;

  bool Empty() const { return secrets_.empty(); }

 private:
  std::vector<std::string> secrets_;  // longest first, no duplicates
};

// The private scalar ("d") of a JWK given as JSON text; empty when the text
// is no JSON object or has no string "d".
std::string JwkPrivateScalar(std::string_view jwk);

}  // namespace vrn::session
