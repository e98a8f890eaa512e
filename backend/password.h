// Account passwords, kept as scrypt hashes (OpenSSL's EVP_PBE_scrypt).
//
// The stored form carries its own parameters and salt:
//   "scrypt$<log2 N>$<r>$<p>$<salt, base64url>$<hash, base64url>"
// so that the work factor can be raised later without breaking old hashes.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace vrn::backend {

// A new hash of `password` with a fresh random salt and the current
// parameters (N = 2^15, r = 8, p = 1: 32 MiB and some tens of milliseconds).
Result<std::string> HashPassword(std::string_view password);

// Whether `password` matches `stored` (a HashPassword result), compared in
// constant time. A malformed `stored`, or one whose parameters are out of
// the accepted range, never matches.
bool VerifyPassword(std::string_view password, std::string_view stored);

// Spends the time of one VerifyPassword, for an account that does not
// exist: a caller must not let the time taken tell the two cases apart.
void BurnPasswordTime(std::string_view password);

}  // namespace vrn::backend
