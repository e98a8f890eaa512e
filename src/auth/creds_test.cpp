/*
 * Tests the JSON form of Creds: member order and omission of empty members, the round trip through
 * DecodeCreds (including an int64 beyond a double's exact range), tolerance of unknown and null
 * members, and error texts that name the place but never echo secret content.
 */
#include "auth/creds.h"

#include <gtest/gtest.h>

namespace vrn::auth {
namespace {

Creds FullSession() {
  Creds c;
  c.mode = "session";
  c.api_key = "sk-k";
  c.access_token = "at";
  c.refresh_token = "rt";
  c.access_expires_at = 1700000000;
  c.proof_key = "pk";
  c.proof_kid = "kid";
  c.proof_key_expires = 9007199254740993;  // beyond a double's exact range
  c.user_id = "u1";
  c.scope = "cli";
  c.dpop_key = "{\"kty\":\"EC\"}";
  return c;
}

TEST(Creds, EncodesMembersInOrderAndOmitsEmpty) {
  struct Case {
    const char* name;
    Creds c;
    std::string json;
  };
  Creds key;
  key.mode = "key";
  key.api_key = "sk-abc";
  // Expected encodings are exact strings, so any change in member order or spacing fails here.
  const Case cases[] = {
      {"empty set keeps mode", Creds{}, R"({"mode":""})"},
      {"key", key, R"({"mode":"key","api_key":"sk-abc"})"},
      {"full", FullSession(),
       R"({"mode":"session","api_key":"sk-k","access_token":"at","refresh_token":"rt",)"
       R"("access_expires_at":1700000000,"proof_key":"pk","proof_kid":"kid",)"
       R"("proof_key_expires_at":9007199254740993,"user_id":"u1","scope":"cli",)"
       R"("dpop_key":"{\"kty\":\"EC\"}"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeCreds(c.c), c.json) << c.name;

  // Storage must not reach the JSON, so setting it leaves the encoding unchanged.
  Creds with_storage = key;
  with_storage.storage = "keychain";
  EXPECT_EQ(EncodeCreds(with_storage), EncodeCreds(key));
}

TEST(Creds, DecodesItsOwnEncodingAndIgnoresUnknownMembers) {
  // Encoding and then decoding must give back an equal set, member for member.
  auto back = DecodeCreds(EncodeCreds(FullSession()), "t");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, FullSession());

  // "future" is unknown and ignored, and a null scope counts as absent.
  auto extra = DecodeCreds(R"({"mode":"key","api_key":"sk-x","future":[1],"scope":null})", "t");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->mode, "key");
  EXPECT_EQ(extra->api_key, "sk-x");
}

TEST(Creds, DecodeErrorsNameThePlaceButNotTheContent) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Several inputs hold "sk-SECRET", yet each expected message has only the place and, where
  // relevant, the key.
  const Case cases[] = {
      {R"({"mode":"key","api_key":"sk-SECRET)", "/x/token: invalid JSON"},
      {"", "/x/token: invalid JSON"},
      {R"(["sk-SECRET"])", "/x/token: not a JSON object"},
      {R"({"mode":"key","api_key":42})", "/x/token: api_key is not a string"},
      {R"({"mode":"session","access_expires_at":"soon"})",
       "/x/token: access_expires_at is not a 64-bit integer"},
      {R"({"mode":"session","access_expires_at":1.5})",
       "/x/token: access_expires_at is not a 64-bit integer"},
      {R"({"mode":"session","proof_key_expires_at":18446744073709551615})",
       "/x/token: proof_key_expires_at is not a 64-bit integer"},
  };
  for (const auto& c : cases) {
    auto r = DecodeCreds(c.text, "/x/token");
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vrn::auth
