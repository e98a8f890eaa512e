/*
 * Makes P-256 EC keys through OpenSSL, loads them from a raw scalar or a private JWK, writes them
 * out as JWK, and computes their RFC 7638 thumbprint. Key shares an Impl holding the EVP_PKEY and
 * its cached public JWK; Generate, FromScalar and Parse are the ways in, and Parse goes through
 * FromScalar. Proof fills in the current time and a fresh UUID, then calls ProofAt, which builds
 * an ES256 "dpop+jwt" and converts OpenSSL's DER signature to the fixed r‖s form. HTU reduces a
 * URL to scheme, host and escaped path. Buffers holding private scalars are wiped with
 * OPENSSL_cleanse.
 */
#include "dpop/dpop.h"
#include "platform/crypto.h"
#include "platform/base64.h"
#include "platform/strings.h"
#include "platform/openssl_ptr.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

namespace vrn::dpop {

using ordered_json = nlohmann::ordered_json;

// ---- OpenSSL ownership -------------------------------------------------------

namespace {

using ossl::BldPtr;
using ossl::CtxPtr;
using ossl::GroupPtr;
using ossl::MdCtxPtr;
using ossl::ParamPtr;
using ossl::PkeyPtr;
using ossl::PointPtr;
using ossl::SigPtr;
// The key's numbers are secret: wiped when freed.
using BnPtr = ossl::BnClearPtr;

// A byte buffer that is wiped before it is freed (holds private scalars).
class SecretBytes {
 public:
  // n zero bytes; copying is deleted so that the secret lives in exactly one buffer.
  explicit SecretBytes(std::size_t n) : bytes_(n) {}
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  unsigned char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::span<const unsigned char> Span() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

// The byte length of a P-256 coordinate, of the private scalar, and of each of the signature
// halves r and s.
constexpr std::size_t kCoordLen = 32;


// Serialises without throwing: invalid UTF-8 in caller-supplied strings is
// replaced rather than turned into an exception.
std::string Dump(const ordered_json& j) {
  // An indent of -1 gives compact output with no blanks, which the thumbprint depends on. The
  // replace handler substitutes U+FFFD for invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Held through shared_ptr, so copies of a Key share one EVP_PKEY.
struct Key::Impl {
  PkeyPtr pkey;
  JWK pub;  // cached public form
};

// ---- JWK ---------------------------------------------------------------------

std::string ToJSON(const JWK& jwk) {
  // ordered_json keeps insertion order, so members always come out as kty, crv, x, y and then d.
  ordered_json j;
  j["kty"] = jwk.kty;
  j["crv"] = jwk.crv;
  j["x"] = jwk.x;
  j["y"] = jwk.y;
  if (!jwk.d.empty()) j["d"] = jwk.d;
  return Dump(j);
}

std::string Thumbprint(const JWK& jwk) {
  // RFC 7638: the required members only, in lexicographic order, no blanks.
  ordered_json j;
  // Insertion order here equals the sorted order. Because d is never included, the public and
  // private forms of a key give the same thumbprint.
  j["crv"] = jwk.crv;
  j["kty"] = jwk.kty;
  j["x"] = jwk.x;
  j["y"] = jwk.y;
  return Base64URLEncode(crypto::Sha256(Dump(j)));
}

namespace {

// The big-endian, zero-padded 32 bytes of a BIGNUM parameter of `pkey`.
bool GetCoord(const EVP_PKEY* pkey, const char* name, unsigned char* out) {
  BIGNUM* raw = nullptr;
  // The BIGNUM is allocated by OpenSSL and then owned by BnPtr, which clears it when freed.
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return false;
  BnPtr bn(raw);
  // A value with leading zero bytes is left-padded to 32 bytes; anything longer makes the call
  // return -1 and this return false.
  return BN_bn2binpad(bn.get(), out, kCoordLen) == static_cast<int>(kCoordLen);
}

Result<JWK> PublicJwkOf(const EVP_PKEY* pkey) {
  unsigned char x[kCoordLen], y[kCoordLen];
  if (!GetCoord(pkey, OSSL_PKEY_PARAM_EC_PUB_X, x) ||
      !GetCoord(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, y)) {
    return Fail("dpop: cannot read the public key");
  }
  // d is left empty, so this is the public form.
  return JWK{"EC", "P-256", Base64URLEncode(std::span<const unsigned char>(x)),
             Base64URLEncode(std::span<const unsigned char>(y)), ""};
}

}  // namespace

Result<Key> Key::Generate() {
  PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) return Fail("dpop: key generation failed");
  auto pub = PublicJwkOf(pkey.get());
  if (!pub) return Fail(pub.error());
  auto impl = std::make_shared<Impl>();
  impl->pkey = std::move(pkey);
  impl->pub = std::move(*pub);
  return Key(std::move(impl));
}

// Takes exactly 32 big-endian bytes whose value lies in 1 to order−1. 32 zero bytes, or any value
// at or above the curve order, is rejected.
Result<Key> Key::FromScalar(std::span<const unsigned char> scalar) {
  const auto invalid = [] { return Fail("dpop: invalid private scalar"); };
  if (scalar.size() != kCoordLen) return invalid();

  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) return Fail("dpop: P-256 is not available");
  BnPtr d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  if (!d) return invalid();
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0) return invalid();

  // The provider wants the public point alongside the scalar: Q = d·G.
  PointPtr q(EC_POINT_new(group.get()));
  // Passing d as the generator multiplier with no other point computes d·G.
  if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1) {
    return invalid();
  }
  // 65 bytes: the 0x04 uncompressed marker, then x, then y.
  unsigned char pub[1 + 2 * kCoordLen];
  if (EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub,
                         nullptr) != sizeof pub) {
    return invalid();
  }

  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub) != 1) {
    return Fail("dpop: cannot build the key");
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return Fail("dpop: cannot build the key");
  }
  PkeyPtr pkey(raw);
  // The public JWK is read back from the finished key rather than from q.
  auto jwk = PublicJwkOf(pkey.get());
  if (!jwk) return Fail(jwk.error());
  auto impl = std::make_shared<Impl>();
  impl->pkey = std::move(pkey);
  impl->pub = std::move(*jwk);
  return Key(std::move(impl));
}

// A Key with no impl_ yields an empty JWK.
JWK Key::PublicJWK() const { return impl_ ? impl_->pub : JWK{}; }

// Returns "" when there is no key or the scalar cannot be read. The intermediate d text is wiped
// after serialising.
std::string Key::PrivateJWK() const {
  if (!impl_) return {};
  SecretBytes d(kCoordLen);
  if (!GetCoord(impl_->pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.data())) return {};
  JWK jwk = impl_->pub;
  jwk.d = Base64URLEncode(d.Span());
  std::string text = ToJSON(jwk);
  OPENSSL_cleanse(jwk.d.data(), jwk.d.size());
  return text;
}

// The dpop:: qualifier reaches the free function; the unqualified name would call this member.
std::string Key::Thumbprint() const { return dpop::Thumbprint(PublicJWK()); }

Result<Key> Parse(std::string_view text) {
  // Parsing does not throw; invalid JSON comes back discarded.
  ordered_json j = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("dpop: invalid JWK JSON");
  auto member = [&](const char* name) -> std::string {
    if (!j.is_object()) return {};
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
  };
  // Only an object can pass. JSON null gets past this check, but its members all read as "", so it
  // then fails with "not a private P-256 JWK".
  if (!j.is_object() && !j.is_null()) return Fail("dpop: invalid JWK JSON");
  std::string d_text = member("d");
  if (member("kty") != "EC" || member("crv") != "P-256" || d_text.empty()) {
    return Fail("dpop: not a private P-256 JWK");
  }
  auto d = Base64URLDecode(d_text);
  // The encoded scalar is wiped as soon as it is decoded, and the decoded bytes are wiped once
  // FromScalar has copied them into a BIGNUM.
  OPENSSL_cleanse(d_text.data(), d_text.size());
  if (!d) return Fail(Error::Wrap("dpop: jwk d", d.error()));
  auto key = Key::FromScalar(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(d->data()), d->size()));
  OPENSSL_cleanse(d->data(), d->size());
  if (!key) return key;
  JWK pub = key->PublicJWK();
  // x and y must be present and equal those derived from d; a JWK whose x comes from another key
  // is rejected.
  if (pub.x != member("x") || pub.y != member("y")) return Fail("dpop: jwk x/y do not match d");
  return key;
}

// ---- Proofs ------------------------------------------------------------------

std::string ATH(std::string_view token) { return Base64URLEncode(crypto::Sha256(token)); }

Result<std::string> Key::Proof(std::string_view method, std::string_view htu,
                               std::string_view token) const {
  // Whole seconds since the Unix epoch.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return ProofAt(method, htu, token, now, crypto::NewUUID());
}

// Takes iat and jti from the caller. htu is used exactly as passed; it is not run through HTU
// here.
Result<std::string> Key::ProofAt(std::string_view method, std::string_view htu,
                                 std::string_view token, std::int64_t iat,
                                 std::string_view jti) const {
  if (!impl_) return Fail("dpop: no key");

  ordered_json header;
  header["typ"] = "dpop+jwt";
  header["alg"] = "ES256";
  ordered_json jwk;
  jwk["kty"] = impl_->pub.kty;
  jwk["crv"] = impl_->pub.crv;
  jwk["x"] = impl_->pub.x;
  jwk["y"] = impl_->pub.y;
  header["jwk"] = std::move(jwk);

  ordered_json claims;
  claims["jti"] = std::string(jti);
  // "post" becomes "POST".
  claims["htm"] = strings::AsciiUpper(method);
  claims["htu"] = std::string(htu);
  claims["iat"] = iat;
  // ath is added only when a token is given.
  if (!token.empty()) claims["ath"] = ATH(token);

  std::string input = Base64URLEncode(Dump(header)) + "." + Base64URLEncode(Dump(claims));

  MdCtxPtr md(EVP_MD_CTX_new());
  std::size_t der_len = 0;
  // The first EVP_DigestSign call, with a null buffer, only reports the maximum signature length.
  if (!md ||
      EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, impl_->pkey.get(),
                            nullptr) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail("dpop: signing failed");
  }
  std::vector<unsigned char> der(der_len);
  // This call signs and rewrites der_len to the actual DER length, which d2i_ECDSA_SIG uses below.
  if (EVP_DigestSign(md.get(), der.data(), &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail("dpop: signing failed");
  }

  // JWS wants the fixed-width r‖s form, not the DER sequence OpenSSL gives.
  const unsigned char* p = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return Fail("dpop: signing failed");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  unsigned char raw[2 * kCoordLen];
  // r and s are each left-padded to 32 bytes, giving 64 bytes in all.
  if (BN_bn2binpad(r, raw, kCoordLen) != static_cast<int>(kCoordLen) ||
      BN_bn2binpad(s, raw + kCoordLen, kCoordLen) != static_cast<int>(kCoordLen)) {
    return Fail("dpop: signing failed");
  }
  return input + "." + Base64URLEncode(std::span<const unsigned char>(raw));
}

// ---- HTU ---------------------------------------------------------------------

namespace {

// The cast avoids passing a negative char to isxdigit, which is undefined.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters that stand for themselves in an escaped path: unreserved,
// sub-delimiters, ':', '@' and '/'.
bool PathChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=': case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

// An existing %XX escape is copied as is, keeping the case of its hex digits. Allowed characters
// pass through, and every other byte becomes an upper-case %XX: "a b" gives "a%20b", and "%zz"
// gives "%25zz".
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '%' && i + 2 < path.size() && IsHex(path[i + 1]) && IsHex(path[i + 2])) {
      out += path.substr(i, 3);
      i += 2;
    } else if (PathChar(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The length of a leading "scheme:" (without the colon), or 0.
std::size_t SchemeLen(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
  for (std::size_t i = 1; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::string HTU(std::string_view url) {
  std::string_view rest = url;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  std::string_view scheme;
  if (std::size_t n = SchemeLen(rest); n > 0) {
    scheme = rest.substr(0, n);
    rest.remove_prefix(n + 1);
  }
  std::string_view host;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' ends the user information, so an '@' inside it is removed too.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    host = authority;
  }
  return strings::AsciiLower(scheme) + "://" + strings::AsciiLower(host) + EscapePath(rest);
}

}  // namespace vrn::dpop
