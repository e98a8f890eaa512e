/*
 * Tests the request-proof header and the guard-key fetch. ProofKidAt takes a fixed time and nonce,
 * so its header can be pinned byte for byte; DecodeProof turns the header back into a ProofToken,
 * whose ProofCanonical form and signature are then checked. ProofKid draws a fresh time and nonce,
 * and VerifyProof must reject any single-field change to its token. FetchGuardKey runs against a
 * local test Server that records each request, so both the outgoing POST and the handling of each
 * reply status and body can be checked.
 */
#include "client/proof.h"

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "client/client_context.h"
#include "client/client_test_util.h"

namespace vrn::client {
namespace {

using testing::Conn;
using testing::Received;
using testing::Server;

// A fixed nonce keeps the header and its signature reproducible; it has the same 36-character
// length that fresh nonces are checked for below.
constexpr const char* kNonce = "00000000-0000-4000-8000-000000000000";

// Known answer, computed independently of this code with
//   printf '%s' "<canonical>" | openssl dgst -sha256 -mac HMAC -macopt key:k3y-secret -binary
// followed by base64url without padding. The backend's verifier must pass
// the same vector.
TEST(RequestProof, KnownAnswer) {
  // ProofKidAt takes the time and nonce as arguments, unlike ProofKid, which is what makes this
  // known answer possible.
  auto header = ProofKidAt("k3y-secret", "kid-1", 1700000000, kNonce, "fp_abc");
  ASSERT_TRUE(header) << header.error().Message();
  EXPECT_EQ(*header,
            "eyJ2IjoiMSIsInRzIjoxNzAwMDAwMDAwLCJub25jZSI6IjAwMDAwMDAwLTAwMDAtNDAwMC04MDAwLTAwMDAwMDAwMDAwMCIsImZw"
            "IjoiZnBfYWJjIiwiZW52Ijp7ImFyY2giOiJhbWQ2NCIsImNsaSI6InZybiIsIm9zIjoibGludXgifSwic2lnIjoiVXY2Z1hET2ZG"
            "em1qQTNuQ2s5QjcxNFd4MVBEVTF1ZGpyVlZIWU00ZXljRSIsImtpZCI6ImtpZC0xIn0=");
  // The header is base64 of a JSON object; the env members appear sorted by key and the signature
  // sits just before kid.
  EXPECT_EQ(*Base64Decode(*header),
            R"({"v":"1","ts":1700000000,"nonce":"00000000-0000-4000-8000-000000000000","fp":"fp_abc",)"
            R"("env":{"arch":"amd64","cli":"vrn","os":"linux"},)"
            R"("sig":"Uv6gXDOfFzmjA3nCk9B714Wx1PDU1udjrVVHYM4eycE","kid":"kid-1"})");

  auto token = DecodeProof(*header);
  ASSERT_TRUE(token);
  // The canonical text is what gets signed: a tag, then each field as length, colon, value and
  // comma, and env as a member count ("1:3") followed by its key/value pairs. The signature itself
  // is not part of it. For example, "fp_abc" has 6 characters and so becomes "6:fp_abc,".
  EXPECT_EQ(ProofCanonical(*token),
            "9:vrn-proof,1:1,10:1700000000,36:00000000-0000-4000-8000-000000000000,6:fp_abc,"
            "1:3,4:arch,5:amd64,3:cli,3:vrn,2:os,5:linux,5:kid-1,");

  // Without a kid: the member is left out, and signed as empty.
  auto no_kid = ProofKidAt("k3y-secret", "", 1700000000, kNonce, "fp_abc");
  ASSERT_TRUE(no_kid);
  auto t = DecodeProof(*no_kid);
  ASSERT_TRUE(t);
  // With an empty kid, no kid member appears in the JSON at all, not even an empty one.
  EXPECT_EQ(Base64Decode(*no_kid)->find("kid"), std::string::npos);
  // Pinning this second signature checks that an empty kid still changes the signed text compared
  // with the kid-1 case.
  EXPECT_EQ(t->sig, "oUzZ00qnEyd2wNxHKSlYw_07ADymXHSo164TIquIlMg");
}

TEST(RequestProof, NoKeyNoHeader) {
  // An empty key succeeds with an empty header rather than failing, so a caller without a key
  // simply sends no proof.
  auto header = ProofKid("", "kid-1");
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, "");
}

TEST(RequestProof, FreshTokensVerifyAndTamperingIsDetected) {
  auto a = ProofKid("secret", "kid");
  auto b = ProofKid("secret", "kid");
  ASSERT_TRUE(a && b);
  auto ta = DecodeProof(*a);
  auto tb = DecodeProof(*b);
  ASSERT_TRUE(ta && tb);
  // Two back-to-back tokens must differ in nonce even if they share the same second.
  EXPECT_NE(ta->nonce, tb->nonce);
  EXPECT_EQ(ta->nonce.size(), 36u);
  EXPECT_EQ(ta->fp, DeviceFP());
  EXPECT_EQ(ta->v, "1");
  // The fresh timestamp must be within 5 seconds of the wall clock.
  EXPECT_NEAR(static_cast<double>(ta->ts), static_cast<double>(std::time(nullptr)), 5);
  EXPECT_TRUE(VerifyProof("secret", *ta));
  EXPECT_FALSE(VerifyProof("other", *ta));

  // Each tamper changes exactly one field. Adding an empty "extra" env member must also fail, so
  // the member count is signed too.
  std::vector<std::function<void(ProofToken&)>> tampers = {
      [](ProofToken& t) { t.ts += 1; },
      [](ProofToken& t) { t.nonce[0] = t.nonce[0] == 'a' ? 'b' : 'a'; },
      [](ProofToken& t) { t.fp += "0"; },
      [](ProofToken& t) { t.env["os"] = "darwin"; },
      [](ProofToken& t) { t.env["extra"] = ""; },
      [](ProofToken& t) { t.kid = "kie"; },
      [](ProofToken& t) { t.v = "2"; },
      [](ProofToken& t) { t.sig.pop_back(); },
  };
  for (std::size_t i = 0; i < tampers.size(); ++i) {
    // A fresh copy per tamper keeps the changes from piling up, so each failure is caused by one
    // change only.
    ProofToken t = *ta;
    tampers[i](t);
    EXPECT_FALSE(VerifyProof("secret", t)) << "tamper " << i;
  }

  // Field boundaries cannot be shifted: "ab"+"c" and "a"+"bc" sign differently.
  ProofToken x = *ta, y = *ta;
  x.nonce = "ab";
  x.fp = "c";
  y.nonce = "a";
  y.fp = "bc";
  EXPECT_NE(ProofCanonical(x), ProofCanonical(y));

  // DecodeProof rejects text that is not base64, a ts that is not a number, and env values that
  // are not strings.
  EXPECT_FALSE(DecodeProof("not base64!"));
  EXPECT_FALSE(DecodeProof(Base64Encode(R"({"v":"1","ts":"soon"})")));
  EXPECT_FALSE(DecodeProof(Base64Encode(R"({"env":{"os":1}})")));
}

// ---- Guard key ------------------------------------------------------------------------------

TEST(GuardKey, Fetch) {
  Server server([](Conn& conn, const Received&, int) {
    // The key comes wrapped in a success/data envelope, with expires_in set to 0.
    conn.Respond(200, R"({"success":true,"data":{"kid":"g-1","key":"material","expires_in":0,"v":"1"}})");
  });
  auto ctx = Context::Make();
  // Surrounding whitespace and a trailing slash on the base are dropped, so the request target is
  // exactly "/guard/key".
  auto key = FetchGuardKey(*ctx, " " + server.Url() + "/ \n", "fp_x", "1");
  ASSERT_TRUE(key) << key.error().Message();
  // An expires_in of 0 comes back as a 3600-second lifetime.
  EXPECT_EQ(*key, (GuardKey{"g-1", "material", 3600, "1"}));
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/guard/key");
  EXPECT_EQ(got[0].body, R"({"fp":"fp_x","v":"1"})");
  EXPECT_EQ(got[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(got[0].headers.get("Accept"), "application/json");
  // The key request carries no Authorization header.
  EXPECT_FALSE(got[0].headers.Has("Authorization"));
}

TEST(GuardKey, Failures) {
  struct Case {
    int status;
    const char* body;
    const char* want;
  };
  // A missing key, an empty kid, a string expires_in and a non-JSON body all map to one malformed
  // error; a 403 passes its trimmed body through, and an empty 500 body leaves only the "guard: "
  // prefix.
  const Case cases[] = {
      {200, R"({"kid":"g-1","expires_in":60})", "guard: malformed key response"},
      {200, R"({"kid":"","key":"k"})", "guard: malformed key response"},
      {200, R"({"kid":"g","key":"k","expires_in":"soon"})", "guard: malformed key response"},
      {200, "not json", "guard: malformed key response"},
      {403, "  forbidden device \n", "guard: forbidden device"},
      {500, "", "guard: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case gets its own server; the handler captures c by reference, and c outlives the
    // server within the iteration.
    Server server([&](Conn& conn, const Received&, int) { conn.Respond(c.status, c.body); });
    auto ctx = Context::Make();
    auto key = FetchGuardKey(*ctx, server.Url(), "fp", "1");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Message(), c.want);
  }

  auto ctx = Context::Make();
  // A base that trims to nothing fails before any connection is tried.
  auto empty = FetchGuardKey(*ctx, " / ", "fp", "1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "guard: web_base is empty");

  testing::RefusingPort port;
  auto refused = FetchGuardKey(*ctx, port.Url(), "fp", "1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("guard: ")) << refused.error().Message();
  // A refused connection keeps its NetworkError type under the "guard: " prefix, so callers can
  // still tell it apart from server replies.
  EXPECT_TRUE(Is<NetworkError>(refused.error()));
}

}  // namespace
}  // namespace vrn::client
