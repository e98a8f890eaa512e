/*
 * Checks a DPoP proof in a fixed order and spends its identifier only at the end. The order is
 * size and shape, then the header's type, algorithm and key, then the ES256 signature over the
 * first two parts, then the request-bound claims, and last the replay record. Key material passes
 * from the header's jwk through Coordinate (canonical 32-byte coordinates) and PublicKey (an
 * OpenSSL key checked on P-256) to VerifyEs256. ReplayCache keeps a mutex-guarded map from id to
 * expiry, plus a deque in insertion order for eviction, and asks the optional ledger only after
 * the memory has accepted an id.
 */
#include "dpop_verify.h"

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "errors.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/openssl_ptr.h"

namespace vrn::backend {

// The memory answers first, so a replay known here never reaches the ledger. An id the memory
// accepts is then put to the ledger, whose answer or failure becomes the result; without a ledger
// the memory's yes is final.
Result<bool> ReplayCache::Use(const std::string& id, std::int64_t until, std::int64_t now) {
  if (!UseInMemory(id, until, now)) return false;
  if (!ledger_) return true;
  return ledger_(id, until, now);
}

bool ReplayCache::UseInMemory(const std::string& id, std::int64_t until, std::int64_t now) {
  std::lock_guard lock(mu_);
  // Drops the oldest deque entry, and its map entry only when the map still holds that entry's
  // expiry, so a newer use of the same id is not erased by an old deque entry.
  auto forget_front = [this] {
    auto& [t, key] = order_.front();
    auto it = until_.find(key);
    if (it != until_.end() && it->second == t) until_.erase(it);
    order_.pop_front();
  };
  while (!order_.empty() && order_.front().first < now) forget_front();
  // An id whose expiry equals now still counts as used. Entries behind an unexpired front entry
  // are not pruned, because the deque is in insertion order rather than expiry order, so the
  // expiry is checked here too.
  auto it = until_.find(id);
  if (it != until_.end() && it->second >= now) return false;
  // Overwriting keeps one map entry per id, while the deque may hold several for it; the capacity
  // counts deque entries.
  until_[id] = until;
  // Example with capacity 2 and ids a, b, c each used until 100: adding c makes the deque three
  // long, so a is forgotten and would be accepted again.
  order_.emplace_back(until, id);
  while (order_.size() > capacity_) forget_front();
  return true;
}

namespace {

using json = nlohmann::json;

// Proofs are a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t kMaxProof = 8192;
// A longer jti is refused as missing, which also bounds the length of the replay cache keys.
constexpr std::size_t kMaxJti = 256;
// A P-256 coordinate is 32 bytes, and an ES256 signature is two of them.
constexpr std::size_t kCoordLen = 32;

// Every malformed or mismatching proof gets this one code; only the reason text differs.
Error Invalid(std::string why) { return ErrorOf("CLI_DPOP_INVALID", "invalid DPoP proof: " + why); }


// The string member `name` of `j`, or nullopt when absent or not a string.
std::optional<std::string> StringMember(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A base64url coordinate of exactly 32 bytes in its one canonical spelling
// (so that one key has one thumbprint).
std::optional<std::string> Coordinate(const std::string& text) {
  auto raw = Base64URLDecode(text);
  // Re-encoding the decoded bytes and comparing them with the input refuses any other text that
  // decodes to the same 32 bytes.
  if (!raw || raw->size() != kCoordLen || Base64URLEncode(*raw) != text) return std::nullopt;
  return *raw;
}

// The public key at (x, y); nullptr unless the point is on P-256.
ossl::PkeyPtr PublicKey(const std::string& x, const std::string& y) {
  // Uncompressed SEC1 point form: the byte 0x04, then x, then y, 65 bytes in all.
  std::string point = "\x04" + x + y;
  ossl::BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  ossl::ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  ossl::PkeyPtr pkey(raw);
  ossl::CtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  // The explicit public-key check refuses a point that is not valid for the group before it is
  // used to verify anything.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return pkey;
}

// Whether `sig` (r‖s, 64 bytes, as JWS writes ES256) signs `input` with
// `pkey`. OpenSSL wants the DER sequence, so it is rebuilt from r and s.
bool VerifyEs256(EVP_PKEY* pkey, std::string_view input, const std::string& sig) {
  // A signature of any other length, including a DER-encoded one, is refused outright.
  if (sig.size() != 2 * kCoordLen) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(sig.data());
  ossl::BnPtr r(BN_bin2bn(bytes, kCoordLen, nullptr));
  ossl::BnPtr s(BN_bin2bn(bytes + kCoordLen, kCoordLen, nullptr));
  ossl::SigPtr es(ECDSA_SIG_new());
  // If set0 fails, r and s are still owned by their pointers and are freed on return.
  if (!r || !s || !es || ECDSA_SIG_set0(es.get(), r.get(), s.get()) != 1) return false;
  r.release();  // owned by es now
  s.release();
  unsigned char* der = nullptr;
  // Because der starts as null, i2d allocates the DER buffer itself; der_owner frees it on every
  // path below.
  const int der_len = i2d_ECDSA_SIG(es.get(), &der);
  if (der_len <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(der, [](unsigned char* p) { OPENSSL_free(p); });
  ossl::MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) != 1) {
    return false;
  }
  return EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

std::optional<json> DecodePart(std::string_view part) {
  auto raw = Base64URLDecode(part);
  if (!raw) return std::nullopt;
  // Invalid JSON yields a discarded value instead of an exception, and arrays or scalars are
  // refused too, so callers can look members up.
  json j = json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

Result<VerifiedDpop> VerifyDpop(std::string_view proof, const DpopExpect& expect, ReplayCache& replays) {
  if (proof.empty()) return Fail(ErrorOf("CLI_DPOP_INVALID", "a DPoP proof is required (header DPoP)"));
  if (proof.size() > kMaxProof) return Fail(Invalid("too large"));
  const auto dot1 = proof.find('.');
  // Exactly two dots are required. dot2 stays npos when there is no first dot, and a third dot is
  // refused.
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : proof.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || proof.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail(Invalid("not a compact JWS"));
  }
  auto header = DecodePart(proof.substr(0, dot1));
  auto claims = DecodePart(proof.substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = Base64URLDecode(proof.substr(dot2 + 1));
  if (!header || !claims || !sig) return Fail(Invalid("not a compact JWS"));

  if (StringMember(*header, "typ") != "dpop+jwt") return Fail(Invalid("typ must be dpop+jwt"));
  if (StringMember(*header, "alg") != "ES256") return Fail(Invalid("alg must be ES256"));
  auto jwk_it = header->find("jwk");
  if (jwk_it == header->end() || !jwk_it->is_object()) return Fail(Invalid("jwk missing"));
  const json& jwk = *jwk_it;
  // A jwk carrying d is refused even though only its public members are read.
  if (jwk.contains("d")) return Fail(Invalid("jwk holds a private key"));
  VerifiedDpop out;
  // Missing or non-string members become empty strings, which the comparisons below then refuse.
  out.jwk.kty = StringMember(jwk, "kty").value_or("");
  out.jwk.crv = StringMember(jwk, "crv").value_or("");
  out.jwk.x = StringMember(jwk, "x").value_or("");
  out.jwk.y = StringMember(jwk, "y").value_or("");
  if (out.jwk.kty != "EC" || out.jwk.crv != "P-256") return Fail(Invalid("jwk must be an EC P-256 key"));
  auto x = Coordinate(out.jwk.x);
  auto y = Coordinate(out.jwk.y);
  if (!x || !y) return Fail(Invalid("jwk coordinates malformed"));
  auto pkey = PublicKey(*x, *y);
  if (!pkey) return Fail(Invalid("jwk is not a point of P-256"));
  // The signing input is the header and claims text as sent, up to the second dot, not re-encoded
  // JSON.
  if (!VerifyEs256(pkey.get(), proof.substr(0, dot2), *sig)) return Fail(Invalid("signature does not verify"));

  // The comparisons are exact, and an absent member never equals the expected value.
  if (StringMember(*claims, "htm") != expect.method) return Fail(Invalid("htm does not match the request"));
  if (StringMember(*claims, "htu") != expect.htu) return Fail(Invalid("htu does not match the request"));
  auto iat_it = claims->find("iat");
  if (iat_it == claims->end() || !iat_it->is_number_integer()) return Fail(Invalid("iat missing"));
  // Unsigned values above INT64_MAX are clamped so they fall outside the window rather than
  // wrapping negative; for example, 2^64-1 becomes INT64_MAX, which is far above now + 60.
  const std::int64_t iat = iat_it->is_number_unsigned()
                               ? static_cast<std::int64_t>(std::min<std::uint64_t>(iat_it->get<std::uint64_t>(), INT64_MAX))
                               : iat_it->get<std::int64_t>();
  // Both ends are inclusive. With now 1'800'000'000 and a window of 60, any iat from 1'799'999'940
  // to 1'800'000'060 passes.
  if (iat < expect.now - kDpopWindow || iat > expect.now + kDpopWindow) {
    return Fail(Invalid("iat is outside the accepted window; check the clock"));
  }
  auto jti = StringMember(*claims, "jti");
  if (!jti || jti->empty() || jti->size() > kMaxJti) return Fail(Invalid("jti missing"));
  if (expect.token) {
    auto ath = StringMember(*claims, "ath");
    if (!ath) return Fail(Invalid("ath missing"));
    // Compared in constant time, so the time taken does not show how much of the hash matched.
    if (!crypto::ConstantTimeEqual(*ath, dpop::ATH(*expect.token))) {
      return Fail(Invalid("ath does not match the token"));
    }
  }
  // The replay id is scoped by the key's thumbprint, so equal jti values from different keys do
  // not collide. It is kept until iat plus the window, the last moment at which this iat could
  // still pass.
  out.jkt = dpop::Thumbprint(out.jwk);
  // Recorded only now: a proof that fails any check cannot use up an id.
  auto fresh = replays.Use("dpop|" + out.jkt + "|" + *jti, iat + kDpopWindow, expect.now);
  // A ledger failure refuses the proof rather than accepting it unrecorded.
  if (!fresh) return Fail(fresh.error());
  if (!*fresh) return Fail(ErrorOf("CLI_DPOP_REPLAY", "this DPoP proof (jti) was already used"));
  return out;
}

}  // namespace vrn::backend
