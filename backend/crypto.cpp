/*
 * Thin wrappers over OpenSSL: random bytes, random alphanumeric and hex strings built from them,
 * SHA-256, hex and base64 encoding, and constant-time comparison. A failing random source or
 * digest aborts the process instead of returning, so callers never receive a short or unfilled
 * result.
 */
#include "crypto.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vrn::backend::crypto {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // An empty request returns an empty string without calling OpenSSL.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("vrn-backend: the secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string random_alnum(std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;  // 62
  // Rejection sampling: bytes of 248 and above would favour the first
  // letters of the alphabet.
  constexpr unsigned kLimit = 256 - 256 % kSize;
  std::string out;
  out.reserve(n);
  // Each round draws n fresh bytes, and rejected bytes can leave it short, so the outer loop draws
  // again until exactly n characters are collected.
  while (out.size() < n) {
    for (unsigned char b : random_bytes(n)) {
      // kLimit is 256 - 256 % 62 = 248, so bytes 0..247 cover the alphabet exactly four times;
      // byte 70 gives index 8, 'I', and byte 250 is dropped.
      if (b >= kLimit) continue;
      out.push_back(kAlphabet[b % kSize]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string random_hex(std::size_t n) { return hex(random_bytes(n)); }

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    std::fputs("vrn-backend: SHA-256 failed\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // Sized for padded output, four characters per started group of three bytes: 5 bytes give 8
  // characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Lengths are compared openly; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vrn::backend::crypto
