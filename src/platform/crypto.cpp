/*
 * Draws secure random bytes straight from getrandom and builds alphanumeric strings, hex strings
 * and version-4 UUIDs from them. SHA-256 and constant-time comparison go through OpenSSL. Failures
 * that cannot be handled abort through Die.
 */
#include "platform/crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vrn::crypto {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "vrn: %s\n", what);
  std::abort();
}

}  // namespace

// Straight from the kernel (getrandom), not through OpenSSL's generator:
// the same source underneath, without initialising OpenSSL (its settings
// file, its providers) for the session id drawn before the REPL's prompt.
std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t got = 0; got < n;) {
    // getrandom may return fewer bytes than asked, so the loop advances by what arrived; a zero
    // return counts as a failure.
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) Die("the system's secure random source failed");
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string RandomAlnum(std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;  // 62
  // Rejection sampling: bytes of 248 and above would favour the first
  // letters of the alphabet.
  constexpr unsigned kLimit = 256 - 256 % kSize;
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // Each round draws n bytes, and rejected bytes can leave the string short, which costs another
    // round. For example, 247 maps to index 61, which is '9', while 248 is skipped.
    for (unsigned char b : RandomBytes(n)) {
      if (b >= kLimit) continue;
      out.push_back(kAlphabet[b % kSize]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string RandomHex(std::size_t n) { return Hex(RandomBytes(n)); }

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // Sets the version nibble to 4 and, on the next line, the two variant bits to 10.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  const std::string hex = Hex(b);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out.append(hex, 2 * i, 2);
  }
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    Die("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views compare equal without passing their possibly null data pointers to
  // CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vrn::crypto
