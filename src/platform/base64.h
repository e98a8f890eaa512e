// Standard base64 (RFC 4648 section 4, with padding), as the backend's
// headers and stored results use it.
//
// Decoding follows the common lenient reading of the standard alphabet:
// carriage returns and line feeds anywhere are skipped, padding is required,
// and the first offending byte is reported as "invalid base64 at
// byte N" (N counts from 0 over the input as given).
//
// Thread-safety: pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vrn {

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

// Base64url without padding (RFC 4648 section 5), as JOSE uses it.
std::string Base64URLEncode(std::span<const unsigned char> data);
std::string Base64URLEncode(std::string_view data);
// Rejects padding, characters outside the alphabet and impossible lengths
// with "invalid base64 at byte N".
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace vrn
