// Small cryptographic helpers shared by vrn and vrn-backend: the secure
// random source, SHA-256, version-4 UUIDs and constant-time comparison
// (OpenSSL underneath).
//
// Nothing secret may be made without a working random source, and SHA-256 of
// a memory buffer cannot fail short of a broken library: those failures end
// the process with a message rather than return an error nobody could act on.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vrn::crypto {

// `n` bytes from the operating system's secure random source.
std::string RandomBytes(std::size_t n);

// `n` characters drawn uniformly from A-Z, a-z and 0-9.
std::string RandomAlnum(std::size_t n);

// `n` random bytes as lower-case hexadecimal (2n characters).
std::string RandomHex(std::size_t n);

// A random version-4 UUID in its 36-character lower-case text form.
std::string NewUUID();

// The 32-byte SHA-256 digest of `data`.
std::string Sha256(std::string_view data);

// `bytes` as lower-case hexadecimal.
std::string Hex(std::string_view bytes);

// Whether `a` and `b` are equal, in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vrn::crypto
