// Standard base64 (RFC 4648 section 4, with padding), as the backend's
// headers and stored results use it.
//
// Decoding follows the common lenient reading of the standard alphabet:
// carriage returns and line feeds anywhere are skipped, padding is required,
// and the first offending byte is reported as "illegal base64 data at input
// byte N" (N counts from 0 over the input as given).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace vrn::protocol {

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace vrn::protocol
