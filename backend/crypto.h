// Small cryptographic helpers of the service: a secure random source,
// SHA-256 and constant-time comparison (OpenSSL underneath).
#pragma once

#include <string>
#include <string_view>

namespace vrn::backend::crypto {

// `n` bytes from the operating system's secure random source. Aborts the
// process if that source fails: nothing secret may be made without it.
std::string random_bytes(std::size_t n);

// `n` characters drawn uniformly from A-Z, a-z and 0-9.
std::string random_alnum(std::size_t n);

// `n` random bytes as lower-case hexadecimal (2n characters).
std::string random_hex(std::size_t n);

// The 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);

// `bytes` as lower-case hexadecimal.
std::string hex(std::string_view bytes);

// Standard base64 (with padding) of `bytes`.
std::string base64(std::string_view bytes);

// Whether `a` and `b` are equal, in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vrn::backend::crypto
