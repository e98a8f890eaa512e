#include "request_proof.h"

#include <charconv>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "errors.h"
#include "platform/base64.h"
#include "platform/crypto.h"

namespace vrn::backend {

namespace {

using json = nlohmann::json;

constexpr std::string_view kProofVersion = "1";
constexpr std::string_view kGuardKidPrefix = "gk1_";
constexpr std::size_t kMaxHeader = 4096;

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  static const unsigned char kNoKey = 0;
  const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &n) == nullptr) {
    // Only a broken crypto library gets here; nothing can be signed then.
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), n);
}

void AppendNetstring(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out.append(s);
  out += ',';
}

std::string GuardKeyOf(std::string_view secret, std::string_view kid, std::string_view fp) {
  std::string what = "vrn guard key|";
  AppendNetstring(what, kid);
  AppendNetstring(what, fp);
  return Base64URLEncode(Hmac(secret, what));
}

// The expiry written into a guard key's id, or nullopt for an id that is
// not one of ours.
std::optional<std::int64_t> GuardKidExpiry(std::string_view kid) {
  if (!kid.starts_with(kGuardKidPrefix)) return std::nullopt;
  kid.remove_prefix(kGuardKidPrefix.size());
  const auto us = kid.find('_');
  if (us == std::string_view::npos) return std::nullopt;
  std::int64_t at = 0;
  auto [end, ec] = std::from_chars(kid.data(), kid.data() + us, at);
  if (ec != std::errc() || end != kid.data() + us) return std::nullopt;
  return at;
}

Error Denied(std::string why) { return ErrorOf("RISK_CHECK_DENIED", "request proof refused: " + why); }

// The device_fp of an X-Client-Context value, or nullopt when it cannot be
// read.
std::optional<std::string> ContextFingerprint(std::string_view header) {
  if (header.empty()) return std::nullopt;
  auto raw = Base64Decode(header);
  if (!raw) return std::nullopt;
  json j = json::parse(*raw, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("device_fp");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string ProofCanonicalForm(std::string_view v, std::int64_t ts, std::string_view nonce, std::string_view fp,
                               const std::map<std::string, std::string>& env, std::string_view kid) {
  std::string out;
  AppendNetstring(out, "vrn-proof");
  AppendNetstring(out, v);
  AppendNetstring(out, std::to_string(ts));
  AppendNetstring(out, nonce);
  AppendNetstring(out, fp);
  AppendNetstring(out, std::to_string(env.size()));
  for (const auto& [k, val] : env) {  // std::map: byte order of the keys
    AppendNetstring(out, k);
    AppendNetstring(out, val);
  }
  AppendNetstring(out, kid);
  return out;
}

std::string SessionProofKey(std::string_view secret, std::string_view family_id) {
  std::string what = "vrn session proof key|";
  AppendNetstring(what, family_id);
  return Base64URLEncode(Hmac(secret, what));
}

IssuedGuardKey IssueGuardKey(std::string_view secret, std::string_view fp, std::int64_t now) {
  IssuedGuardKey k;
  k.expires_in = kGuardKeyLifetime;
  k.kid = std::string(kGuardKidPrefix) + std::to_string(now + kGuardKeyLifetime) + "_" + crypto::RandomHex(12);
  k.key = GuardKeyOf(secret, k.kid, fp);
  return k;
}

Result<void> VerifyRequestProof(std::string_view secret, const ProofCheck& check, ReplayCache& replays) {
  if (check.header.empty()) return Fail(Denied("the X-VRN-Proof header is missing"));
  if (check.header.size() > kMaxHeader) return Fail(Denied("malformed token"));
  auto raw = Base64Decode(check.header);
  if (!raw) return Fail(Denied("malformed token"));
  json j = json::parse(*raw, nullptr, false);
  if (!j.is_object()) return Fail(Denied("malformed token"));
  auto str = [&](const char* name, bool required, std::string& out) {
    auto it = j.find(name);
    if (it == j.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string v, nonce, fp, sig, kid;
  std::map<std::string, std::string> env;
  auto ts_it = j.find("ts");
  if (!str("v", true, v) || !str("nonce", true, nonce) || !str("fp", true, fp) || !str("sig", true, sig) ||
      !str("kid", false, kid) || ts_it == j.end() || !ts_it->is_number_integer() ||
      (ts_it->is_number_unsigned() && ts_it->get<std::uint64_t>() > INT64_MAX)) {
    return Fail(Denied("malformed token"));
  }
  const std::int64_t ts = ts_it->get<std::int64_t>();
  if (auto e = j.find("env"); e != j.end()) {
    if (!e->is_object()) return Fail(Denied("malformed token"));
    for (const auto& [k, val] : e->items()) {
      if (!val.is_string()) return Fail(Denied("malformed token"));
      env[k] = val.get<std::string>();
    }
  }
  if (v != kProofVersion) return Fail(Denied("unknown token version"));

  std::string key;
  if (!kid.empty()) {
    auto expiry = GuardKidExpiry(kid);
    if (!expiry) return Fail(Denied("unknown guard key"));
    if (*expiry < check.now) return Fail(Denied("the guard key has expired"));
    key = GuardKeyOf(secret, kid, fp);
  } else {
    key = std::string(check.session_key);
  }
  const std::string want = Base64URLEncode(Hmac(key, ProofCanonicalForm(v, ts, nonce, fp, env, kid)));
  if (!crypto::ConstantTimeEqual(want, sig)) return Fail(Denied("bad signature"));
  if (ts < check.now - kProofWindow || ts > check.now + kProofWindow) {
    return Fail(Denied("stale token; check the clock"));
  }
  if (auto ctx_fp = ContextFingerprint(check.client_context); ctx_fp && *ctx_fp != fp) {
    return Fail(Denied("the device fingerprint does not match X-Client-Context"));
  }
  if (nonce.empty()) return Fail(Denied("nonce already used"));
  auto fresh = replays.Use("proof|" + crypto::Sha256(key) + "|" + nonce, ts + kProofWindow, check.now);
  if (!fresh) return Fail(fresh.error());
  if (!*fresh) return Fail(Denied("nonce already used"));
  return {};
}

}  // namespace vrn::backend
