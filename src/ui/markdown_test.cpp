/*
 * Tests the streaming Markdown renderer against fixed expectations. A table of inputs is rendered
 * at each colour level, both in one write and one byte per write. Expected strings are built from
 * the same Theme and Symbols, so one table covers every level. Further tests check that any piece
 * size gives the byte-by-byte output, and that prose streams at once while headings and spans wait
 * for their end. They also cover SafeCut's cut points, Flush inside a code block, and the
 * highlighting module's per-line colouring.
 */
#include "ui/markdown.h"

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

namespace vrn::ui {
namespace {

// The writer's collected text and its count of Write calls after one render.
struct Rendered {
  std::string text;
  int writes = 0;
};

// Renders `input` fed whole, or one byte per Write, then flushed.
Rendered Render(std::string_view input, ColorLevel level, bool bytewise,
                std::function<HighlightEngine*()> engine = [] { return nullptr; },
                bool unicode = true) {
  // StringWriter keeps every byte written, so the tests compare exact escape sequences.
  StringWriter w;
  Markdown md(&w, level, DefaultSymbols(unicode), std::move(engine));
  if (bytewise) {
    // Each byte goes in alone, so multibyte UTF-8 characters, markers and fences are split across
    // writes; the output must still equal the whole-input render.
    for (char c : input) md.Write(std::string_view(&c, 1));
  } else {
    md.Write(input);
  }
  // Flush emits whatever is still held back; for example "**open" then comes out literally because
  // no closing pair arrived.
  md.Flush();
  return {w.Text(), w.Writes()};
}

// A quote's text is styled one written piece (here: one character) at a time.
std::string EachChar(const Theme& th, std::string_view text) {
  std::string out;
  // Each character is wrapped on its own in Muted(Italic(...)), so "said" gives four styled
  // pieces; at kColorNone both styles return the character unchanged.
  for (char c : text) out += th.Muted(th.Italic(std::string(1, c)));
  return out;
}

struct Case {
  const char* name;
  const char* input;
  // Builds the expected output from the theme and symbols in use, so the same case holds at every
  // colour level.
  std::function<std::string(const Theme&, const Symbols&)> want;
};

// Where a marker is rejected (seven hashes, "#tag", "-item", four digits, "1)", trailing text
// after a rule), the expected output is the input unchanged.
const Case kCases[] = {
    {"paragraph", "Hello, world\n", [](auto&, auto&) { return "Hello, world\n"; }},
    {"h2 without hashes", "## Title here\n", [](auto& t, auto&) { return t.Bold("Title here") + "\n"; }},
    {"h1 accent", "# Top\n", [](auto& t, auto&) { return t.Bold(t.Accent("Top")) + "\n"; }},
    {"seven hashes", "####### seven\n", [](auto&, auto&) { return "####### seven\n"; }},
    {"hash then letter", "#tag\n", [](auto&, auto&) { return "#tag\n"; }},
    {"lone hashes", "###\n", [](auto&, auto&) { return "###\n"; }},
    {"bullet dash", "- item\n", [](auto& t, auto& s) { return t.Accent(s.bullet) + " item\n"; }},
    {"bullet star", "* item\n", [](auto& t, auto& s) { return t.Accent(s.bullet) + " item\n"; }},
    {"bullet plus", "+ item\n", [](auto& t, auto& s) { return t.Accent(s.bullet) + " item\n"; }},
    {"dash then letter", "-item\n", [](auto&, auto&) { return "-item\n"; }},
    {"ordered", "12. twelve\n", [](auto& t, auto&) { return t.Accent("12.") + " twelve\n"; }},
    {"four digits", "1234. x\n", [](auto&, auto&) { return "1234. x\n"; }},
    {"digits paren", "1) x\n", [](auto&, auto&) { return "1) x\n"; }},
    {"digits period only", "12.\n", [](auto&, auto&) { return "12.\n"; }},
    {"quote", "> said\n", [](auto& t, auto& s) { return t.Muted(s.quote) + " " + EachChar(t, "said") + "\n"; }},
    {"quote no space", ">said\n", [](auto& t, auto& s) { return t.Muted(s.quote) + " " + EachChar(t, "said") + "\n"; }},
    {"rule dashes", "---\n", [](auto& t, auto& s) {
       // A rule line becomes 24 copies of the rule symbol, muted.
       std::string r;
       for (int i = 0; i < 24; ++i) r += s.rule;
       return t.Muted(r) + "\n";
     }},
    {"rule stars trailing spaces", "***  \n", [](auto& t, auto& s) {
       std::string r;
       for (int i = 0; i < 24; ++i) r += s.rule;
       return t.Muted(r) + "\n";
     }},
    {"rule then text", "---x\n", [](auto&, auto&) { return "---x\n"; }},
    {"triple star bold", "***b***\n", [](auto& t, auto&) { return t.Bold("*b") + "*\n"; }},
    {"code block python plain", "```python\nx = 1\n```\nafter\n", [](auto& t, auto& s) {
       // An opening fence becomes a muted header with the tag between two pairs of rule symbols.
       // The closing fence becomes three rule symbols. With no engine the body is plain.
       return t.Muted(s.rule + s.rule + " python " + s.rule + s.rule) + "\nx = 1\n" +
              t.Muted(s.rule + s.rule + s.rule) + "\nafter\n";
     }},
    {"code block no tag", "~~~\n# not a heading\n````\n```x\n~~~\n", [](auto& t, auto& s) {
       // With no tag the header reads "code". Inside the block, "#", "````" and "```x" stay
       // literal, and the block ends at "~~~".
       return t.Muted(s.rule + s.rule + " code " + s.rule + s.rule) + "\n# not a heading\n````\n```x\n" +
              t.Muted(s.rule + s.rule + s.rule) + "\n";
     }},
    {"unclosed code block", "```sh\necho hi\nls", [](auto& t, auto& s) {
       // With no closing fence, Flush ends the block without a closing rule, and the last line
       // keeps its missing newline.
       return t.Muted(s.rule + s.rule + " sh " + s.rule + s.rule) + "\necho hi\nls";
     }},
    {"inline code", "use `make` now\n", [](auto& t, auto&) { return "use " + t.Code("make") + " now\n"; }},
    {"empty code span", "a``b\n", [](auto&, auto&) { return "ab\n"; }},
    {"lone backtick at end", "tick `", [](auto&, auto&) { return "tick `"; }},
    {"bold", "a **big** b\n", [](auto& t, auto&) { return "a " + t.Bold("big") + " b\n"; }},
    {"italic star", "an *it* b\n", [](auto& t, auto&) { return "an " + t.Italic("it") + " b\n"; }},
    {"italic underscore", "an _it_ b\n", [](auto& t, auto&) { return "an " + t.Italic("it") + " b\n"; }},
    {"snake case", "snake_case_name\n", [](auto&, auto&) { return "snake_case_name\n"; }},
    {"product", "2*3*4\n", [](auto&, auto&) { return "2*3*4\n"; }},
    {"star space", "a * b\n", [](auto&, auto&) { return "a * b\n"; }},
    {"unclosed bold", "**open", [](auto&, auto&) { return "**open"; }},
    {"link", "see [docs](guide.md).\n", [](auto& t, auto&) {
       return "see " + t.Underline("docs") + t.Muted(" (guide.md)") + ".\n";
     }},
    {"link same target", "[a.md](a.md)\n", [](auto& t, auto&) { return t.Underline("a.md") + "\n"; }},
    {"link empty target", "[text]()\n", [](auto& t, auto&) { return t.Underline("text") + "\n"; }},
    {"carriage returns", "one\r\ntwo\r\n", [](auto&, auto&) { return "one\ntwo\n"; }},
    {"cyrillic italic", "это *курсив* да\n", [](auto& t, auto&) { return "это " + t.Italic("курсив") + " да\n"; }},
    {"bold heading span", "### **Шаг** 1\n", [](auto& t, auto&) { return t.Bold(t.Bold("Шаг") + " 1") + "\n"; }},
    {"wide and emoji", "- 漢字 👍🏽 é\n", [](auto& t, auto& s) { return t.Accent(s.bullet) + " 漢字 👍🏽 é\n"; }},
    {"empty line", "a\n\nb\n", [](auto&, auto&) { return "a\n\nb\n"; }},
};

TEST(Markdown, TableAtEveryLevelWholeAndBytewise) {
  // Every case runs at all three levels, so the per-level codes and the no-escape rule are both
  // exercised.
  for (ColorLevel level : {kColorNone, kColorBasic, kColorTrue}) {
    const Theme th{level};
    const Symbols sym = DefaultSymbols(true);
    for (const auto& c : kCases) {
      // Names the failing case and level in the assertion output.
      SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
      const std::string want = c.want(th, sym);
      Rendered whole = Render(c.input, level, false);
      Rendered bytes = Render(c.input, level, true);
      EXPECT_EQ(whole.text, want);
      // The byte-by-byte render must match the whole render exactly, not just the expected text.
      EXPECT_EQ(bytes.text, whole.text);
      if (level == kColorNone) {
        // At kColorNone no ESC byte may appear anywhere.
        EXPECT_EQ(whole.text.find('\33'), std::string::npos);
      }
    }
  }
}

// A document with every kind of line, tabs, escapes and multibyte text.
constexpr const char* kMixed =
    "# Title\n\nplain text with `code`, **bold** and a [link](x.md)! done\n"
    "- item\twith tab\n12. ordered ~ text\n> quote *it*\n---\n\x1b[31mraw\n"
    "```python\ndef f(x):  # c\n    return \"жёлтый\"\ndef f(x):  # c\n\tpass\r\n```\n"
    "```\nno lang ``` here\n```\ntail ж_x *end";

// The fast paths for runs of plain bytes give exactly what feeding the same
// bytes one at a time gives, whatever the piece size.
TEST(Markdown, AnyPieceSizeGivesTheBytewiseOutput) {
  // LoadHighlightModule returns nullptr on failure (checked below), so `e` may be null and the
  // test then compares plain code blocks.
  std::string why;
  auto module = LoadHighlightModule(std::string(std::getenv("VRN_BIN_DIR") ? std::getenv("VRN_BIN_DIR") : "build/bin") +
                                    "/vrn_highlight.so", &why);
  HighlightEngine* e = module.get();
  const std::string_view input = kMixed;
  for (ColorLevel level : {kColorNone, kColorBasic, kColorTrue}) {
    // The reference output is the byte-by-byte render with the same engine.
    const std::string want = Render(input, level, true, [e] { return e; }).text;
    // The small sizes cut markers and multibyte characters at shifting offsets; 4096 exceeds the
    // input, so that size is one write.
    for (size_t piece : {2u, 3u, 5u, 7u, 48u, 4096u}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", pieces of " + std::to_string(piece));
      StringWriter w;
      Markdown md(&w, level, DefaultSymbols(true), [e] { return e; });
      // substr clamps the last piece to the bytes left.
      for (size_t i = 0; i < input.size(); i += piece) md.Write(input.substr(i, piece));
      md.Flush();
      EXPECT_EQ(w.Text(), want);
    }
  }
}

TEST(Markdown, StreamsProseOneCharacterPerWrite) {
  StringWriter w;
  Markdown md(&w, kColorTrue, DefaultSymbols(true), [] { return nullptr; });
  for (char c : std::string("Hello")) md.Write(std::string_view(&c, 1));
  EXPECT_EQ(w.Text(), "Hello");
  // Five one-byte writes give five writer writes: plain prose is passed on at once rather than
  // buffered.
  EXPECT_EQ(w.Writes(), 5);
  // A heading waits for its line end; a bold span for its closing pair.
  w.Clear();
  md.Write("\n## Ti");
  // Only the newline is out; "## Ti" waits until the heading's line ends.
  EXPECT_EQ(w.Text(), "\n");
  md.Write("tle\nsome **bo");
  // At kColorTrue, Bold is "\33[1m" plus text plus reset, and the "## " prefix is dropped.
  EXPECT_EQ(w.Text(), "\n\33[1mTitle\33[0m\nsome ");
  md.Write("ld**");  // the closing marker itself waits for its neighbour
  EXPECT_EQ(w.Text(), "\n\33[1mTitle\33[0m\nsome ");
  md.Write(" ");
  // The space after "**" settles the closing marker, so the bold span and the space are written
  // together.
  EXPECT_EQ(w.Text(), "\n\33[1mTitle\33[0m\nsome \33[1mbold\33[0m ");
  EXPECT_FALSE(md.AtLineStart());
  md.Write("\n");
  // AtLineStart turns true only after a newline has been written.
  EXPECT_TRUE(md.AtLineStart());
}

TEST(Markdown, FlushInsideACodeBlockEndsItSilently) {
  StringWriter w;
  Markdown md(&w, kColorNone, DefaultSymbols(false), [] { return nullptr; });
  md.Write("```\nint x;\nint y");
  md.Flush();
  // With the ASCII symbols the rule is "-", so the header is "-- code --"; Flush adds no closing
  // rule.
  EXPECT_EQ(w.Text(), "-- code --\nint x;\nint y");
  w.Clear();
  md.Write("# next answer\n");  // back at the start of a line: a heading again
  // After Flush the renderer is back at a line start outside the block, so "# " is read as a
  // heading again.
  EXPECT_EQ(w.Text(), "next answer\n");
}

TEST(Markdown, SafeCutHoldsOnlyWhatItMust) {
  // SafeCut returns how many leading bytes can be written now. Plain text is emitted whole; an
  // open "**", "[" or "`" is held from its start.
  EXPECT_EQ(Markdown::SafeCut("plain"), 5u);
  EXPECT_EQ(Markdown::SafeCut("a **bo"), 2u);
  EXPECT_EQ(Markdown::SafeCut("a [x](y"), 2u);
  EXPECT_EQ(Markdown::SafeCut("a `co"), 2u);
  // The trailing "!" is held back, so only "x" is cut.
  EXPECT_EQ(Markdown::SafeCut("x!"), 1u);
  // "ж" is two bytes and waits together with the following "_", so the cut is 0.
  EXPECT_EQ(Markdown::SafeCut("ж_"), 0u);  // never inside a character; the letter waits for the marker
}

// The real highlighting module, built beside the programs.
std::string ModulePath() {
  // Uses VRN_BIN_DIR when set, else "build/bin".
  const char* dir = std::getenv("VRN_BIN_DIR");
  return std::string(dir ? dir : "build/bin") + "/vrn_highlight.so";
}

TEST(Highlight, MissingModuleGivesPlainCode) {
  std::string why;
  // A missing file gives nullptr and a non-empty reason in `why`.
  EXPECT_EQ(LoadHighlightModule("/nonexistent/vrn_highlight.so", &why), nullptr);
  EXPECT_FALSE(why.empty());
}

TEST(Highlight, ModuleColoursKnownLanguagesLineByLine) {
  std::string why;
  auto engine = LoadHighlightModule(ModulePath(), &why);
  // Skips rather than fails when the module is not built.
  if (!engine) GTEST_SKIP() << "highlighting module not built: " << why;
  HighlightEngine* e = engine.get();
  const std::string input = "```python\ndef f(x):\n    return \"жёлтый 👍\"  # c\n```\n";
  for (ColorLevel level : {kColorBasic, kColorTrue}) {
    Rendered whole = Render(input, level, false, [e] { return e; });
    Rendered bytes = Render(input, level, true, [e] { return e; });
    EXPECT_EQ(bytes.text, whole.text);
    // Without escapes the text must be unchanged, with the Unicode rule "─" in the header and
    // closing line.
    const std::string body = StripAnsi(whole.text);
    EXPECT_EQ(body, "── python ──\ndef f(x):\n    return \"жёлтый 👍\"  # c\n───\n");
    // Each code line is coloured and closed on its own line.
    size_t def = whole.text.find("def");
    ASSERT_NE(def, std::string::npos);
    // At kColorTrue the code uses 256-colour foreground codes ("38;5;"), at kColorBasic codes
    // starting "9".
    EXPECT_NE(whole.text.find(level == kColorTrue ? "\33[38;5;" : "\33[9"), std::string::npos) << whole.text;
    size_t line2 = whole.text.find("\n", whole.text.find("# c"));
    // The four bytes before the newline that follows "# c" are a reset, so colour never runs past
    // the line.
    EXPECT_EQ(whole.text.substr(line2 - 4, 4), "\33[0m");
  }
  // Unknown language and ColorNone: plain lines.
  Rendered unknown = Render("```nosuchlang\nx y z\n```\n", kColorTrue, false, [e] { return e; });
  // An unknown language still renders its lines as plain text.
  EXPECT_NE(unknown.text.find("\nx y z\n"), std::string::npos);
  // Styles are switched without resets inside a line, but every highlighted
  // line ends unstyled, and a repeated line (answered from memory) is
  // written exactly as the first time.
  const std::string twice = "```cpp\nint a = 1;  // x\nint a = 1;  // x\n```\n";
  for (ColorLevel level : {kColorBasic, kColorTrue}) {
    Rendered r = Render(twice, level, false, [e] { return e; });
    EXPECT_EQ(StripAnsi(r.text), "── cpp ──\nint a = 1;  // x\nint a = 1;  // x\n───\n");
    // `first` and `second` are the starts of the two code lines, and `third` is the start of the
    // closing rule.
    size_t first = r.text.find('\n') + 1, second = r.text.find('\n', first) + 1, third = r.text.find('\n', second) + 1;
    const std::string line1 = r.text.substr(first, second - first), line2 = r.text.substr(second, third - second);
    EXPECT_EQ(line1, line2);
    EXPECT_NE(line1.find('\33'), std::string::npos) << line1;
    // Each highlighted line ends with the reset and then the newline.
    EXPECT_EQ(line1.substr(line1.size() - 5), "\33[0m\n") << line1;
  }
  Rendered none = Render(input, kColorNone, false, [e] { return e; });
  // Even with an engine, kColorNone emits no escape at all.
  EXPECT_EQ(none.text.find('\33'), std::string::npos);
}

}  // namespace
}  // namespace vrn::ui
