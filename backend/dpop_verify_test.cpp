/*
 * Exercises VerifyDpop against proofs made by the client's own dpop::Key, and checks ReplayCache's
 * capacity bound. Proof builds a signed proof, Rewrite edits a decoded header or claims part and
 * re-encodes it without re-signing, and Expect gives the matching request at the fixed clock kNow.
 * Each refusal case runs with its own cache and then checks that the good proof still passes,
 * which shows that failed checks do not record the jti.
 */
#include "dpop_verify.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "wire/api_error.h"

namespace vrn::backend {
namespace {

using json = nlohmann::ordered_json;

// A fixed clock shared by the proofs and the expectations, so the iat window checks are
// deterministic.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kHtu = "http://127.0.0.1:7433/api/v1/cli/session";
constexpr std::string_view kToken = "vrn_at_token";

// Reads the wire code from the error's APIError payload; the fallback text makes a missing payload
// visible in the failure message.
std::string CodeOf(const Error& e) {
  const auto* api = As<wire::APIError>(e);
  return api ? api->code : "(no api error)";
}

dpop::Key NewKey() {
  auto k = dpop::Key::Generate();
  EXPECT_TRUE(k.has_value());
  return *k;
}

std::string Proof(const dpop::Key& key, std::string_view method, std::string_view htu, std::string_view token,
                  std::int64_t iat, std::string_view jti = "jti-1") {
  auto p = key.ProofAt(method, htu, token, iat, jti);
  EXPECT_TRUE(p.has_value());
  return *p;
}

// Rewrites one part (0 header, 1 claims) of a compact JWS, keeping the
// others: the signature no longer covers it.
std::string Rewrite(const std::string& proof, int part, const std::function<void(json&)>& edit) {
  const auto d1 = proof.find('.');
  const auto d2 = proof.find('.', d1 + 1);
  // Assumes a three-part proof; Rewrite is only given proofs built by Proof.
  std::string parts[3] = {proof.substr(0, d1), proof.substr(d1 + 1, d2 - d1 - 1), proof.substr(d2 + 1)};
  json j = json::parse(*Base64URLDecode(parts[part]));
  edit(j);
  // The re-encoded part no longer matches what was signed, so any edit that passes the earlier
  // header checks fails at the signature.
  parts[part] = Base64URLEncode(j.dump());
  return parts[0] + "." + parts[1] + "." + parts[2];
}

DpopExpect Expect(std::optional<std::string_view> token = kToken) { return DpopExpect{"GET", kHtu, token, kNow}; }

TEST(DpopVerify, AcceptsTheClientsProofAndNamesItsKey) {
  dpop::Key key = NewKey();
  ReplayCache cache;
  auto v = VerifyDpop(Proof(key, "get", kHtu, kToken, kNow), Expect(), cache);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->jkt, key.Thumbprint());
  EXPECT_EQ(v->jwk, key.PublicJWK());
  // Without a token to bind, a proof without ath is fine.
  auto unbound = VerifyDpop(Proof(key, "GET", kHtu, "", kNow, "jti-2"), Expect(std::nullopt), cache);
  EXPECT_TRUE(unbound) << unbound.error().Message();
}

TEST(DpopVerify, RefusesEachWrongPartInTurn) {
  dpop::Key key = NewKey();
  dpop::Key other = NewKey();
  const std::string good = Proof(key, "GET", kHtu, kToken, kNow);
  const std::string other_proof = Proof(other, "GET", kHtu, kToken, kNow);
  // Keeps the leading dot, so it can be appended directly after good's first two parts.
  const std::string other_sig = other_proof.substr(other_proof.rfind('.'));
  struct Case {
    std::string name;
    std::string proof;
    std::string want_in_message;
  };
  // Header edits to typ, alg, jwk or crv are caught before the signature check, so their messages
  // name that field. The case that swaps in the other key's x expects an empty substring, which
  // any message contains, because it may fail either as an invalid point or as a bad signature.
  const std::vector<Case> cases = {
      {"empty", "", "required"},
      {"two parts", good.substr(0, good.rfind('.')), "compact JWS"},
      {"garbage", "a.b.c", "compact JWS"},
      {"typ", Rewrite(good, 0, [](json& h) { h["typ"] = "jwt"; }), "typ"},
      {"alg", Rewrite(good, 0, [](json& h) { h["alg"] = "HS256"; }), "alg"},
      {"no jwk", Rewrite(good, 0, [](json& h) { h.erase("jwk"); }), "jwk"},
      {"private jwk", Rewrite(good, 0, [&](json& h) { h["jwk"] = json::parse(key.PrivateJWK()); }), "private"},
      {"other curve", Rewrite(good, 0, [](json& h) { h["jwk"]["crv"] = "P-384"; }), "P-256"},
      {"other key in header", Rewrite(good, 0, [&](json& h) { h["jwk"]["x"] = other.PublicJWK().x; }), ""},
      {"claims changed after signing", Rewrite(good, 1, [](json& c) { c["iat"] = kNow + 1; }), "signature"},
      {"signature of another key", good.substr(0, good.rfind('.')) + other_sig, "signature"},
      {"htm", Proof(key, "POST", kHtu, kToken, kNow), "htm"},
      {"htu host", Proof(key, "GET", "http://localhost:7433/api/v1/cli/session", kToken, kNow), "htu"},
      {"htu path", Proof(key, "GET", "http://127.0.0.1:7433/api/v1/cli/revoke", kToken, kNow), "htu"},
      {"htu scheme", Proof(key, "GET", "https://127.0.0.1:7433/api/v1/cli/session", kToken, kNow), "htu"},
      {"iat too old", Proof(key, "GET", kHtu, kToken, kNow - kDpopWindow - 1), "iat"},
      {"iat in the future", Proof(key, "GET", kHtu, kToken, kNow + kDpopWindow + 1), "iat"},
      {"no jti", Proof(key, "GET", kHtu, kToken, kNow, ""), "jti"},
      {"ath missing", Proof(key, "GET", kHtu, "", kNow), "ath missing"},
      {"ath of another token", Proof(key, "GET", kHtu, "vrn_at_other", kNow), "ath does not match"},
  };
  for (const Case& c : cases) {
    // A fresh cache per case, so a jti recorded in an earlier iteration cannot cause this refusal.
    ReplayCache cache;
    auto v = VerifyDpop(c.proof, Expect(), cache);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(CodeOf(v.error()), "CLI_DPOP_INVALID") << c.name;
    EXPECT_NE(v.error().Message().find(c.want_in_message), std::string::npos) << c.name << ": " << v.error().Message();
    // A refused proof does not use up its jti: the good one still passes.
    EXPECT_TRUE(VerifyDpop(good, Expect(), cache)) << c.name;
  }
}

TEST(DpopVerify, ProofsAtTheEdgesOfTheWindowPass) {
  dpop::Key key = NewKey();
  ReplayCache cache;
  // Exactly at kNow minus and plus the window, the inclusive bounds of the iat check; distinct jti
  // values keep the replay check out of the way.
  EXPECT_TRUE(VerifyDpop(Proof(key, "GET", kHtu, kToken, kNow - kDpopWindow, "a"), Expect(), cache));
  EXPECT_TRUE(VerifyDpop(Proof(key, "GET", kHtu, kToken, kNow + kDpopWindow, "b"), Expect(), cache));
}

TEST(DpopVerify, AJtiIsAcceptedOncePerKeyWithinTheWindow) {
  dpop::Key key = NewKey();
  dpop::Key other = NewKey();
  ReplayCache cache;
  ASSERT_TRUE(VerifyDpop(Proof(key, "GET", kHtu, kToken, kNow, "same"), Expect(), cache));
  // Another proof (a new signature) with the same jti is a replay too.
  auto again = VerifyDpop(Proof(key, "GET", kHtu, kToken, kNow, "same"), Expect(), cache);
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), "CLI_DPOP_REPLAY");
  // Another key's jti space is its own.
  EXPECT_TRUE(VerifyDpop(Proof(other, "GET", kHtu, kToken, kNow, "same"), Expect(), cache));
  // Once the first proof is past the window, its jti is forgotten, and a
  // proof issued then may use it again.
  DpopExpect later = Expect();
  // The first proof's id was kept until kNow + 60, so at kNow + 121 it has expired; the new
  // proof's iat equals this now and lies within the window.
  later.now = kNow + 2 * kDpopWindow + 1;
  EXPECT_TRUE(VerifyDpop(Proof(key, "GET", kHtu, kToken, later.now, "same"), later, cache));
}

TEST(ReplayCache, ForgetsTheOldestBeyondItsCapacity) {
  // With capacity 2, the third distinct id pushes out the first, so a is accepted again while c,
  // still held, is refused.
  ReplayCache cache(2);
  EXPECT_TRUE(*cache.Use("a", 100, 0));
  EXPECT_FALSE(*cache.Use("a", 100, 0));
  EXPECT_TRUE(*cache.Use("b", 100, 0));
  EXPECT_TRUE(*cache.Use("c", 100, 0));
  EXPECT_TRUE(*cache.Use("a", 100, 0));  // forgotten: the documented limit
  EXPECT_FALSE(*cache.Use("c", 100, 0));
}

}  // namespace
}  // namespace vrn::backend
