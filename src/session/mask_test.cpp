/*
 * Checks that a Masker replaces each secret of at least kMinSecret bytes wherever it occurs, both
 * in plain text and in each text field of a chat message. Also checks that JwkPrivateScalar
 * returns "d" only when it is a JSON string.
 */
#include "session/mask.h"

#include <gtest/gtest.h>

namespace vrn::session {
namespace {

TEST(Masker, ReplacesEverySecretEverywhere) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string in;
    std::string want;
  } cases[] = {
      {"none", {}, "sk-abc", "sk-abc"},
      {"every occurrence", {"tok-12345678"}, "a tok-12345678 b tok-12345678", "a [secret] b [secret]"},
      {"adjacent", {"tok-12345678"}, "tok-12345678tok-12345678", "[secret][secret]"},
      {"short ones are ignored", {"a", "1234567", ""}, "a 1234567 b", "a 1234567 b"},
      {"exactly the minimum", {"12345678"}, "x12345678x", "x[secret]x"},
      {"a secret inside another is masked whole", {"abcdefgh", "xxabcdefghyy"}, "1 xxabcdefghyy 2 abcdefgh",
       "1 [secret] 2 [secret]"},
      {"duplicates", {"tok-12345678", "tok-12345678"}, "tok-12345678", "[secret]"},
      {"bytes, not characters", {"ключ-секрет"}, "мой ключ-секрет.", "мой [secret]."},
  };
  // Each case builds its own Masker from its own list, and SCOPED_TRACE names the case that fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Masker(c.secrets).Mask(c.in), c.want);
  }
  // "short" is 5 bytes, below kMinSecret, so the constructor drops it and nothing is left.
  EXPECT_TRUE(Masker({"short"}).Empty());
}

TEST(Masker, MasksEveryStringFieldOfAMessage) {
  const std::string s = "rt-0123456789";
  wire::ChatMessage m;
  m.role = "assistant";
  m.content = "c " + s;
  // The call's type "function" holds no secret and must come through unchanged, just like the role
  // checked below.
  m.tool_calls.push_back({"id-" + s, "function", {"fn-" + s, R"({"a":")" + s + R"("})"}});
  m.tool_call_id = "t-" + s;
  m.name = "n-" + s;
  wire::ChatMessage out = Masker({s}).Mask(m);
  EXPECT_EQ(out.role, "assistant");
  EXPECT_EQ(out.content, "c [secret]");
  EXPECT_EQ(out.tool_calls[0].id, "id-[secret]");
  EXPECT_EQ(out.tool_calls[0].function.name, "fn-[secret]");
  EXPECT_EQ(out.tool_calls[0].function.arguments, R"({"a":"[secret]"})");
  EXPECT_EQ(out.tool_call_id, "t-[secret]");
  EXPECT_EQ(out.name, "n-[secret]");
  // Serializing the whole message shows that no field, checked above or not, still carries the
  // secret.
  EXPECT_EQ(wire::ToJSON(out).find(s), std::string::npos);
}

TEST(Masker, JwkPrivateScalar) {
  // The scalar is returned verbatim, with no decoding.
  EXPECT_EQ(JwkPrivateScalar(R"({"kty":"EC","crv":"P-256","x":"X","y":"Y","d":"c2VjcmV0LXNjYWxhcg"})"),
            "c2VjcmV0LXNjYWxhcg");
  EXPECT_EQ(JwkPrivateScalar(R"({"kty":"EC","x":"X"})"), "");
  // A "d" that is a number counts as missing.
  EXPECT_EQ(JwkPrivateScalar(R"({"d":5})"), "");
  EXPECT_EQ(JwkPrivateScalar("not json"), "");
  EXPECT_EQ(JwkPrivateScalar(""), "");
}

}  // namespace
}  // namespace vrn::session
