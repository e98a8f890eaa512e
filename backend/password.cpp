/*
 * Hashes passwords with OpenSSL scrypt into a string that carries its own parameters and salt, and
 * checks passwords against such strings. HashPassword draws a fresh salt, runs Scrypt and joins
 * everything with '$'. VerifyPassword splits, parses and bounds the stored fields, rehashes and
 * compares in constant time. BurnPasswordTime spends the same hashing work. Derived hashes are
 * wiped after use.
 */
#include "password.h"

#include <charconv>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/base64.h"
#include "platform/crypto.h"

namespace vrn::backend {

namespace {

constexpr int kLogN = 15;
constexpr std::uint64_t kR = 8;
constexpr std::uint64_t kP = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;

// Accepted when verifying: enough to read hashes made with other settings,
// bounded so that a tampered row cannot make one check take minutes or
// gigabytes.
constexpr int kMinLogN = 10;
constexpr int kMaxLogN = 20;
constexpr std::uint64_t kMaxR = 16;
constexpr std::uint64_t kMaxP = 4;

Result<std::string> Scrypt(std::string_view password, std::string_view salt, int log_n, std::uint64_t r,
                           std::uint64_t p) {
  // With the current settings, N = 2^15 = 32768, so 128 * 32768 * 8 * 1 is 32 MiB; adding 16 MiB
  // of head room gives a 48 MiB cap.
  const std::uint64_t n = std::uint64_t{1} << log_n;
  // Memory needed is about 128 * N * r * p bytes; leave head room.
  const std::uint64_t maxmem = 128 * n * r * p + 16 * 1024 * 1024;
  std::string out(kHashLen, '\0');
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, maxmem, reinterpret_cast<unsigned char*>(out.data()),
                     out.size()) != 1) {
    return Fail("password hashing failed");
  }
  return out;
}

bool ReadNumber(std::string_view text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Accepts only text that is wholly a decimal number: "15" passes, while "15x", "-1" and "" fail.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    // Empty parts are kept: "a$$b" gives "a", "", "b", and an empty string gives one empty part.
    auto i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  const std::string salt = crypto::RandomBytes(kSaltLen);
  auto hash = Scrypt(password, salt, kLogN, kR, kP);
  if (!hash) return hash;
  std::string stored = "scrypt$" + std::to_string(kLogN) + "$" + std::to_string(kR) + "$" + std::to_string(kP) +
                       "$" + Base64URLEncode(salt) + "$" + Base64URLEncode(*hash);
  OPENSSL_cleanse(hash->data(), hash->size());
  return stored;
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  auto parts = Split(stored, '$');
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  std::uint64_t log_n = 0, r = 0, p = 0;
  if (!ReadNumber(parts[1], log_n) || !ReadNumber(parts[2], r) || !ReadNumber(parts[3], p)) return false;
  // Checked before any hashing: log N 20 with r 16 and p 4 would need about 128 * 2^20 * 16 * 4
  // bytes, or 8 GiB.
  if (log_n < kMinLogN || log_n > kMaxLogN || r < 1 || r > kMaxR || p < 1 || p > kMaxP) return false;
  auto salt = Base64URLDecode(parts[4]);
  auto want = Base64URLDecode(parts[5]);
  // Only a 32-byte stored hash can match; a salt of any decodable length is accepted.
  if (!salt || !want || want->size() != kHashLen) return false;
  auto got = Scrypt(password, *salt, static_cast<int>(log_n), r, p);
  if (!got) return false;
  const bool same = crypto::ConstantTimeEqual(*got, *want);
  OPENSSL_cleanse(got->data(), got->size());
  return same;
}

void BurnPasswordTime(std::string_view password) {
  // Same parameters as HashPassword, so the time spent matches checking a hash made with the
  // current settings.
  static const std::string kSalt(kSaltLen, 's');
  auto h = Scrypt(password, kSalt, kLogN, kR, kP);
  if (h) OPENSSL_cleanse(h->data(), h->size());
}

}  // namespace vrn::backend
