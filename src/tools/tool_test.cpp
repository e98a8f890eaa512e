#include "tools/tool.h"

#include <limits>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace vrn::tools {
namespace {

TEST(ArgsTest, StrCountsOnlyJsonStrings) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"k":"x y"})", "x y"},
      {R"({"k":""})", ""},
      {R"({"k":5})", ""},
      {R"({"k":null})", ""},
      {R"({"k":true})", ""},
      {R"({"k":["x"]})", ""},
      {R"({"other":"x"})", ""},
      {R"({})", ""},
      {"", ""},
      {"   ", ""},
      {"{", ""},
      {R"(["k","x"])", ""},
      {R"("k")", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Args::Parse(c.json).Str("k"), c.want) << c.json;
  }
}

TEST(ArgsTest, NumTruncatesTowardZeroAndIgnoresOtherTypes) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {
      {R"({"k":3})", 3},
      {R"({"k":-4})", -4},
      {R"({"k":3.9})", 3},
      {R"({"k":-2.7})", -2},
      {R"({"k":1e2})", 100},
      {R"({"k":"5"})", 0},
      {R"({"k":true})", 0},
      {R"({"k":null})", 0},
      {R"({})", 0},
      {R"({"k":18446744073709551615})", kMax},
      {R"({"k":1e300})", kMax},
      {R"({"k":-1e300})", kMin},
      {R"({"k":9223372036854775807})", kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Args::Parse(c.json).Num("k"), c.want) << c.json;
  }
}

TEST(ArgsTest, TrueOnlyForJsonTrue) {
  EXPECT_TRUE(Args::Parse(R"({"k":true})").True("k"));
  for (const char* json : {R"({"k":false})", R"({"k":"true"})", R"({"k":1})", R"({})", "x"}) {
    EXPECT_FALSE(Args::Parse(json).True("k")) << json;
  }
}

TEST(CapOutTest, KeepsTextUpToTheCapAndCutsLongerText) {
  std::string exact(kOutputCap, 'a');
  EXPECT_EQ(CapOut(exact), exact);
  EXPECT_EQ(CapOut(""), "");

  std::string longer(kOutputCap + 1, 'b');
  EXPECT_EQ(CapOut(longer), std::string(kOutputCap, 'b') + "\n… [truncated, 30721 bytes total]");

  std::string big(100000, 'c');
  EXPECT_EQ(CapOut(big), std::string(kOutputCap, 'c') + "\n… [truncated, 100000 bytes total]");
}

TEST(CapOutTest, NeverSplitsAUtf8Character) {
  const std::string suffix_tail = " bytes total]";
  struct Case {
    std::string ch;     // the character placed at the cut
    std::size_t start;  // where it begins
    std::size_t kept;   // bytes kept before the note
  } cases[] = {
      {"é", kOutputCap - 1, kOutputCap - 1},      // 2 bytes across the cut
      {"€", kOutputCap - 1, kOutputCap - 1},      // 3 bytes, 1 before the cut
      {"€", kOutputCap - 2, kOutputCap - 2},      // 3 bytes, 2 before the cut
      {"😀", kOutputCap - 3, kOutputCap - 3},     // 4 bytes, 3 before the cut
      {"é", kOutputCap - 2, kOutputCap},          // ends exactly at the cut
      {"😀", kOutputCap, kOutputCap},             // begins exactly at the cut
  };
  for (const Case& c : cases) {
    std::string text(c.start, 'a');
    text += c.ch;
    text += std::string(50, 'z');
    std::string out = CapOut(text);
    std::string note = "\n… [truncated, " + std::to_string(text.size()) + suffix_tail;
    EXPECT_EQ(out, text.substr(0, c.kept) + note) << c.ch << " at " << c.start;
    EXPECT_TRUE(text::ValidUtf8(out)) << c.ch << " at " << c.start;
  }
}

TEST(CapOutTest, InvalidBytesAtTheCutAreCutByBytes) {
  // Not UTF-8 to begin with: a run of continuation bytes is cut at the cap.
  std::string text(kOutputCap + 10, '\x80');
  EXPECT_EQ(CapOut(text).substr(0, kOutputCap + 1), std::string(kOutputCap, '\x80') + "\n");
  // A stray continuation byte after an ASCII letter does not cost the letter.
  std::string stray(kOutputCap, 'a');
  stray += "\x80tail";
  EXPECT_EQ(CapOut(stray).substr(0, kOutputCap + 1), std::string(kOutputCap, 'a') + "\n");
}

}  // namespace
}  // namespace vrn::tools
