/*
 * Builds, signs, encodes and decodes the request proof token, and fetches the guard key it is
 * signed with. ProofKid stamps the current time, a fresh UUID nonce and the device fingerprint.
 * ProofKidAt adds the build's environment facts, signs ProofCanonical's netstring bytes with
 * HMAC-SHA256 and serialises the token to JSON and then base64. DecodeProof and VerifyProof are
 * the reverse path for the checking side, recomputing the same signature. FetchGuardKey stands
 * apart from the token path and only obtains the key and key id that callers later pass in.
 */
#include "client/proof.h"

#include <chrono>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "dpop/dpop.h"
#include "platform/http.h"
#include "platform/strings.h"
#include "wire/api_error.h"
#include "platform/base64.h"
#include "client/client_context.h"
#include "wire/json_util.h"
#include "platform/crypto.h"

namespace vrn::client {
namespace {

using wire::json_util::ojson;

// Label that opens the signed bytes, so that a MAC made with the proof key
// for any other purpose can never pass as a request proof.
constexpr std::string_view kProofLabel = "vrn-proof";

// Writes the length in decimal, a colon, the bytes and a comma: "abc" becomes "3:abc,", and ""
// becomes "0:,". The length prefix keeps fields that contain ':' or ',' from running into each
// other.
void AppendNetstring(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out.append(s);
  out += ',';
}

struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Returns the raw digest bytes, not text. Both OpenSSL objects are freed by their unique_ptrs on
// every return path.
Result<std::string> HmacSHA256(std::string_view key, std::string_view data) {
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return Fail("proof: HMAC unavailable");
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return Fail("proof: cannot create MAC context");
  // The parameter takes a mutable char buffer, hence the array rather than a literal; a size of 0
  // lets OpenSSL take the string's own length.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key pointer even for length 0.
  static const unsigned char kNoKey = 0;
  const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail("proof: MAC failed");
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  // n receives the digest length, and sizeof out bounds the write.
  if (EVP_MAC_final(ctx.get(), out, &n, sizeof out) != 1) return Fail("proof: MAC failed");
  return std::string(reinterpret_cast<const char*>(out), n);
}

// kid is left out when empty, and env is copied from the std::map in its key order.
ojson EncodeToken(const ProofToken& t) {
  ojson j = ojson::object();
  j["v"] = t.v;
  j["ts"] = t.ts;
  j["nonce"] = t.nonce;
  j["fp"] = t.fp;
  ojson env = ojson::object();
  for (const auto& [k, v] : t.env) env[k] = v;
  j["env"] = std::move(env);
  j["sig"] = t.sig;
  if (!t.kid.empty()) j["kid"] = t.kid;
  return j;
}

std::string TrimWebBase(std::string_view s) {
  auto junk = [](char c) {
    return c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  s = strings::TrimSpace(s);
  while (!s.empty() && junk(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// The label comes first, then each field in a fixed order, then the env pair count before the
// pairs, so the number of pairs is itself signed. kid is always included (an empty one as "0:,"),
// and sig never is, since it is computed over these bytes.
std::string ProofCanonical(const ProofToken& t) {
  std::string out;
  AppendNetstring(out, kProofLabel);
  AppendNetstring(out, t.v);
  AppendNetstring(out, std::to_string(t.ts));
  AppendNetstring(out, t.nonce);
  AppendNetstring(out, t.fp);
  AppendNetstring(out, std::to_string(t.env.size()));
  for (const auto& [k, v] : t.env) {  // std::map: byte order of the keys
    AppendNetstring(out, k);
    AppendNetstring(out, v);
  }
  AppendNetstring(out, t.kid);
  return out;
}

Result<std::string> ProofSignature(std::string_view key, const ProofToken& t) {
  auto mac = HmacSHA256(key, ProofCanonical(t));
  if (!mac) return tl::unexpected(mac.error());
  return Base64URLEncode(*mac);
}

bool VerifyProof(std::string_view key, const ProofToken& t) {
  auto want = ProofSignature(key, t);
  // The length check must come first because CRYPTO_memcmp compares a fixed byte count. A failure
  // to compute the MAC reads as a mismatch.
  if (!want || want->size() != t.sig.size()) return false;
  return CRYPTO_memcmp(want->data(), t.sig.data(), t.sig.size()) == 0;
}

std::string EncodeProof(const ProofToken& t) { return Base64Encode(wire::json_util::Dump(EncodeToken(t))); }

Result<ProofToken> DecodeProof(std::string_view header) {
  const Error malformed("proof: malformed token");
  // Every failing step, from base64 through member types, reports the same malformed error.
  auto raw = Base64Decode(header);
  if (!raw) return tl::unexpected(malformed);
  auto j = wire::json_util::Parse(*raw);
  if (!j || !j->is_object()) return tl::unexpected(malformed);
  ProofToken t;
  if (!wire::json_util::ReadString(*j, "v", t.v, "") || !wire::json_util::ReadInt(*j, "ts", t.ts, "") ||
      !wire::json_util::ReadString(*j, "nonce", t.nonce, "") || !wire::json_util::ReadString(*j, "fp", t.fp, "") ||
      !wire::json_util::ReadString(*j, "sig", t.sig, "") || !wire::json_util::ReadString(*j, "kid", t.kid, "")) {
    return tl::unexpected(malformed);
  }
  // env is optional: when absent the token keeps an empty map; when present, every value must be a
  // string.
  if (const ojson* env = wire::json_util::Member(*j, "env")) {
    if (!env->is_object()) return tl::unexpected(malformed);
    for (const auto& [k, v] : env->items()) {
      if (!v.is_string()) return tl::unexpected(malformed);
      t.env[k] = v.get<std::string>();
    }
  }
  return t;
}

Result<std::string> ProofKidAt(std::string_view key, std::string_view kid, std::int64_t ts,
                               std::string_view nonce, std::string_view fp) {
  // An empty key means no header is sent, so an empty string is returned without signing.
  if (key.empty()) return std::string();
  ProofToken t;
  t.v = std::string(kProofVersion);
  t.ts = ts;
  t.nonce = std::string(nonce);
  t.fp = std::string(fp);
  t.env = {{"os", std::string(kOSName)}, {"arch", std::string(kArchName)}, {"cli", std::string(kProofCLI)}};
  t.kid = std::string(kid);
  // sig is still empty here, and ProofCanonical leaves it out anyway, so the signature covers only
  // the other members.
  auto sig = ProofSignature(key, t);
  if (!sig) return tl::unexpected(sig.error());
  t.sig = std::move(*sig);
  return EncodeProof(t);
}

Result<std::string> ProofKid(std::string_view key, std::string_view kid) {
  if (key.empty()) return std::string();
  // Whole seconds since the Unix epoch, the unit ProofToken::ts uses.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return ProofKidAt(key, kid, now, crypto::NewUUID(), DeviceFP());
}

Result<GuardKey> FetchGuardKey(const Context& ctx, std::string_view web_base, std::string_view fp,
                               std::string_view version) {
  std::string base = TrimWebBase(web_base);
  if (base.empty()) return Fail("guard: web_base is empty");

  ojson body = ojson::object();
  body["fp"] = std::string(fp);
  body["v"] = std::string(version);
  http::Request req("POST", base + "/guard/key", wire::json_util::Dump(body));
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  req.limits.total = std::chrono::seconds(6);
  req.max_body = 4096;
  auto resp = http::DoRequest(ctx, std::move(req));
  if (!resp) {
    // On cancellation the transport error is passed through unwrapped, so callers see the
    // context's error rather than a "guard" one.
    if (ctx.Cancelled()) return tl::unexpected(resp.error());
    return tl::unexpected(Error::Wrap("guard", resp.error()));
  }
  if (resp->status != 200) {
    // The body of a non-200 answer, trimmed, becomes the error text.
    return Fail("guard: " + std::string(strings::TrimSpace(resp->body)));
  }
  const Error malformed("guard: malformed key response");
  auto j = wire::json_util::Parse(wire::UnwrapData(resp->body));
  if (!j || !j->is_object()) return tl::unexpected(malformed);
  GuardKey key;
  // kid and key must both be non-empty, or the answer counts as malformed.
  if (!wire::json_util::ReadString(*j, "kid", key.kid, "") || !wire::json_util::ReadString(*j, "key", key.key, "") ||
      !wire::json_util::ReadInt(*j, "expires_in", key.expires_in, "") ||
      !wire::json_util::ReadString(*j, "v", key.v, "") || key.kid.empty() || key.key.empty()) {
    return tl::unexpected(malformed);
  }
  // A lifetime of zero or less becomes 3600 seconds.
  if (key.expires_in <= 0) key.expires_in = 3600;
  return key;
}

}  // namespace vrn::client
