/*
 * Unit tests for the usage wire format. A table of raw counter texts is checked against
 * ParseDecimalCount's digits or its exact error message, and Quote gets one spot check. A full
 * usage answer is decoded, re-encoded and decoded again, then a minimal answer and several
 * malformed ones are checked.
 */
#include "wire/usage.h"

#include <gtest/gtest.h>


namespace vrn::wire {
namespace {


TEST(DecimalCount, Decoding) {
  struct Case {
    const char* raw;
    const char* digits;  // nullptr: an error with `error`
    const char* error;
  };
  // The bare and quoted 30-digit values are wider than any 64-bit integer and keep every digit. In
  // the error cases the message quotes the decoded text: the quoted input with \n holds a real
  // newline, which Quote writes back as \n.
  const Case cases[] = {
      {"42", "42", nullptr},
      {"\"42\"", "42", nullptr},
      {"  7 \n", "7", nullptr},
      {"0", "0", nullptr},
      {"123456789012345678901234567890", "123456789012345678901234567890", nullptr},
      {"\"123456789012345678901234567890\"", "123456789012345678901234567890", nullptr},
      {"", "", nullptr},
      {"null", "", nullptr},
      {"\"\"", "", nullptr},
      {"4.5", nullptr, R"(decimal count "4.5" is not an unsigned integer)"},
      {"-3", nullptr, R"(decimal count "-3" is not an unsigned integer)"},
      {"1e3", nullptr, R"(decimal count "1e3" is not an unsigned integer)"},
      {"\" 42\"", nullptr, R"(decimal count " 42" is not an unsigned integer)"},
      {"\"4\\n2\"", nullptr, R"(decimal count "4\n2" is not an unsigned integer)"},
      {"\"a\\\"b\"", nullptr, R"(decimal count "a\"b" is not an unsigned integer)"},
      {"true", nullptr, R"(decimal count "true" is not an unsigned integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = ParseDecimalCount(c.raw);
    if (c.digits != nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->String(), c.digits);
    } else {
      ASSERT_FALSE(r) << r->String();
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // ё is a valid two-byte sequence and stays as it is, while 0x01 and the lone 0xff are escaped as
  // \x01 and \xff.
  EXPECT_EQ(Quote("ok ё \x01 \xff"), R"("ok ё \x01 \xff")");
}

TEST(AccountUsage, DecodeAndEncode) {
  const char* json = R"({
    "plan":{"code":"pro","title":"Pro"},
    "period":{"starts_at":"2024-01-01","ends_at":"2024-02-01","resets_at":"2024-02-01T00:00:00Z"},
    "subscription":{"used":12345678901234567890123,"limit":"100000000000000000000000","unit":"tokens","unlimited":false},
    "balance":{"amount":"10.50","currency":"RUB"},
    "today":{"requests":42,"tokens":"42"}})";
  auto u = ParseAccountUsage(json);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->plan->title, "Pro");
  EXPECT_EQ(u->period->resets_at, "2024-02-01T00:00:00Z");
  EXPECT_EQ(u->subscription->used.String(), "12345678901234567890123");
  EXPECT_EQ(u->subscription->limit.String(), "100000000000000000000000");
  EXPECT_EQ(u->balance.amount, "10.50");
  EXPECT_EQ(u->today->requests.String(), "42");
  EXPECT_EQ(u->today->tokens.String(), "42");
  // ToJSON writes the counters as JSON strings, so this equality shows that the number and string
  // forms decode alike.
  auto back = ParseAccountUsage(ToJSON(*u));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *u);

  auto minimal = ParseAccountUsage(R"({"balance":{"amount":"0","currency":"RUB"}})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->plan || minimal->period || minimal->subscription || minimal->today);
  // This exact text depends on absent optionals leaving no key and on balance always being
  // written.
  EXPECT_EQ(ToJSON(*minimal), R"({"balance":{"amount":"0","currency":"RUB"}})");

  // A bad counter fails with the bare DecimalCount message, with no member path in front of it.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"today":{"requests":4.5}})", R"(decimal count "4.5" is not an unsigned integer)"},
      {R"({"today":{"requests":-1}})", R"(decimal count "-1" is not an unsigned integer)"},
      {R"({"subscription":{"used":"12a"}})", R"(decimal count "12a" is not an unsigned integer)"},
  };
  for (const auto& [text, want] : bad) {
    auto r = ParseAccountUsage(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), want);
  }
  // amount must be a string and plan must be an object, so a number or a string there fails the
  // parse.
  EXPECT_FALSE(ParseAccountUsage(R"({"balance":{"amount":10}})"));
  EXPECT_FALSE(ParseAccountUsage(R"({"plan":"pro"})"));
}


}  // namespace
}  // namespace vrn::wire
