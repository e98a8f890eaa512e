/*
 * Tests colour detection order, the plain and Unicode switches, and each style's exact sequence
 * per level. Also covers the two symbol sets, FmtSeconds' floor and locale forms, StripAnsi, and
 * the banner's plain and laid-out forms.
 */
#include "ui/theme.h"

#include <map>

#include <gtest/gtest.h>

#include "ui/banner.h"

namespace vrn::ui {
namespace {

// A missing name gives an empty string, the same result ProcessEnv gives for an unset variable.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(DetectColor, FollowsTheEnvironmentInOrder) {
  struct Case {
    bool terminal;
    std::map<std::string, std::string> env;
    ColorLevel want;
  };
  // Each case pairs a winning rule with one that would otherwise apply, such as NO_COLOR beside
  // COLORTERM=truecolor. "TrueColor" counts because COLORTERM is lower-cased. "VSCode" stays basic
  // because TERM_PROGRAM is compared exactly.
  const Case cases[] = {
      {false, {{"COLORTERM", "truecolor"}, {"TERM", "xterm-256color"}}, kColorNone},
      {true, {{"NO_COLOR", "1"}, {"COLORTERM", "truecolor"}}, kColorNone},
      {true, {{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, kColorNone},
      {true, {{"TERM", "xterm"}, {"COLORTERM", "TrueColor"}}, kColorTrue},
      {true, {{"TERM", "xterm"}, {"COLORTERM", "24bit"}}, kColorTrue},
      {true, {{"TERM", "xterm"}, {"WT_SESSION", "x"}}, kColorTrue},
      {true, {{"TERM", "xterm"}, {"TERM_PROGRAM", "vscode"}}, kColorTrue},
      {true, {{"TERM", "xterm"}, {"TERM_PROGRAM", "VSCode"}}, kColorBasic},
      {true, {{"TERM", "xterm-256color"}}, kColorTrue},
      {true, {{"TERM", "xterm"}}, kColorBasic},
      {true, {}, kColorBasic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectColor(c.terminal, Env(c.env)), c.want) << testing::PrintToString(c.env);
  }
  EXPECT_TRUE(PlainRequested(Env({{"VRN_PLAIN", "1"}})));
  EXPECT_TRUE(PlainRequested(Env({{"NO_COLOR", "1"}})));
  // An empty value counts as unset.
  EXPECT_FALSE(PlainRequested(Env({{"VRN_PLAIN", ""}})));
  EXPECT_TRUE(UseUnicode(Env({})));
  EXPECT_FALSE(UseUnicode(Env({{"VRN_ASCII", "1"}})));
}

TEST(Theme, StylesHaveExactSequencesPerLevel) {
  const Theme none{kColorNone}, basic{kColorBasic}, full{kColorTrue};
  using Style = std::string (Theme::*)(std::string_view) const;
  struct Case {
    Style style;
    const char* at_true;
    const char* at_basic;
  };
  const Case cases[] = {
      {&Theme::Accent, "\33[38;2;245;184;74m", "\33[93m"},
      {&Theme::Bold, "\33[1m", "\33[1m"},
      {&Theme::Code, "\33[38;2;230;192;123m", "\33[36m"},
      {&Theme::Dim, "\33[2m", "\33[2m"},
      {&Theme::Err, "\33[38;2;255;107;107m", "\33[31m"},
      {&Theme::Italic, "\33[3m", "\33[3m"},
      {&Theme::Muted, "\33[38;2;154;164;178m", "\33[2m"},
      {&Theme::Ok, "\33[38;2;120;200;120m", "\33[32m"},
      {&Theme::Tool, "\33[38;2;122;180;255m", "\33[36m"},
      {&Theme::Underline, "\33[4m", "\33[4m"},
  };
  for (const auto& c : cases) {
    // Every style is its code, the text, then "\33[0m".
    EXPECT_EQ((full.*c.style)("x"), std::string(c.at_true) + "x\33[0m");
    EXPECT_EQ((basic.*c.style)("x"), std::string(c.at_basic) + "x\33[0m");
    EXPECT_EQ((none.*c.style)("x"), "x");
    // An empty text stays empty even at kColorTrue.
    EXPECT_EQ((full.*c.style)(""), "");
  }
  EXPECT_FALSE(none.On());
  EXPECT_TRUE(basic.On());
}

TEST(Symbols, BothSets) {
  Symbols u = DefaultSymbols(true), a = DefaultSymbols(false);
  EXPECT_EQ(u.tool_dot, "⏺");
  EXPECT_EQ(u.spinner.size(), 10u);
  EXPECT_EQ(u.spinner.front(), "⠋");
  EXPECT_EQ(a.spinner, (std::vector<std::string>{"-", "\\", "|", "/"}));
  for (const auto& s : {a.bullet, a.think, a.tool_dot, a.tool_res, a.rule, a.quote, a.cross, a.check,
                        a.question, a.prompt}) {
    // Every byte of the ASCII set's glyphs is below 0x80.
    for (char c : s) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << s;
  }
}

TEST(FmtSeconds, LocaleAndFloor) {
  using D = std::chrono::duration<double>;
  // Zero is raised to 0.1, and a non-English locale uses a comma.
  EXPECT_EQ(FmtSeconds(D(0), "ru"), "0,1 с");
  EXPECT_EQ(FmtSeconds(D(0.04), "en"), "0.1 s");
  EXPECT_EQ(FmtSeconds(D(65), "en"), "65.0 s");
  // "EN" counts as English because the locale is lower-cased first.
  EXPECT_EQ(FmtSeconds(D(3.24), "EN"), "3.2 s");
  EXPECT_EQ(FmtSeconds(D(3.24), "ru"), "3,2 с");
}

TEST(StripAnsi, DropsUpToTheNextM) {
  EXPECT_EQ(StripAnsi("\33[1mbold\33[0m plain"), "bold plain");
  EXPECT_EQ(StripAnsi("a\33[38;2;1;2;3mb"), "ab");
  // A sequence with no 'm' drops the rest of the text.
  EXPECT_EQ(StripAnsi("tail\33[12"), "tail");
}

TEST(Banner, PlainAndLayouts) {
  BannerOptions o{"en", "0.9.7", "API key · channel: balance · demo", "hints", 0, kColorNone, true};
  EXPECT_EQ(PlainBanner(o), "[VRN] Vantrel Code v0.9.7 · API key · channel: balance · demo");
  BannerOptions ru = o;
  ru.locale = "ru";
  ru.account = "";
  // With an empty account, nothing follows the version.
  EXPECT_EQ(PlainBanner(ru), "[ВРН] Вантрел Код v0.9.7");

  // ASCII: the one-line form.
  BannerOptions ascii = o;
  ascii.unicode = false;
  // Without Unicode the banner is the plain one-line form plus a newline.
  EXPECT_EQ(RenderBanner(ascii, Env({})), PlainBanner(o) + "\n");

  // Wide, no account: three lines; the second is a logo row, three spaces, nothing.
  BannerOptions wide = o;
  wide.account = "";
  wide.width = 120;
  std::string text = RenderBanner(wide, Env({}));
  std::vector<std::string> lines;
  // Splits at each '\n'; text after the last newline is not collected.
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Vantrel Code v0.9.7"), std::string::npos);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 3), "   ");
  EXPECT_EQ(lines[2].substr(lines[2].size() - 5), "hints");

  // Narrow: three logo rows, then the non-empty info lines.
  BannerOptions narrow = wide;
  narrow.width = 40;
  text = RenderBanner(narrow, Env({}));
  // The narrow layout has five newlines: three logo rows, then two info lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_NE(text.find("\n Vantrel Code v0.9.7\n hints\n"), std::string::npos);

  // Colour: every painted piece is closed.
  BannerOptions coloured = o;
  coloured.level = kColorTrue;
  text = RenderBanner(coloured, Env({}));
  EXPECT_NE(text.find("\33[1;97mVantrel Code\33[0m"), std::string::npos);
  // Stripping the coloured banner gives exactly the uncoloured one.
  EXPECT_EQ(StripAnsi(text), RenderBanner(o, Env({})));
}

}  // namespace
}  // namespace vrn::ui
