/*
 * Tests Console and Spinner against in-memory writers. Fixture builds a console without colour by
 * default, with Unicode symbols, a hand-driven clock and no highlighter, so that output can be
 * compared as exact strings, and its Err() drops spinner frames first. The cases cover reasoning
 * timing in two locales, streamed reasoning, tool previews, styled lines and the summary, escaping
 * of control sequences, ASCII-only output and line endings at turn end. The spinner cases cover
 * frame text, clipping, resizing and a disabled spinner.
 */
#include "ui/console.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ui/spinner.h"

namespace vrn::ui {
namespace {

using namespace std::chrono_literals;

// A console on string buffers with a hand-driven clock.
struct Fixture {
  StringWriter out, err;
  // Starts at the clock's epoch; tests move time by adding durations, and every Console timing
  // reads this value.
  std::chrono::steady_clock::time_point now{};
  std::unique_ptr<Console> console;

  explicit Fixture(bool interactive, bool show_thinking = false, ColorLevel level = kColorNone,
                   std::string locale = "en") {
    ConsoleOptions o;
    o.theme = Theme{level};
    o.err_theme = Theme{level};
    o.sym = DefaultSymbols(true);
    o.locale = std::move(locale);
    o.interactive = interactive;
    o.show_thinking = show_thinking;
    // The clock captures this, so the Fixture must stay where it was built while the console is
    // used.
    o.now = [this] { return now; };
    // Without a highlighter, code blocks print unstyled and the expected text stays exact.
    o.highlighter = [] { return nullptr; };
    console = std::make_unique<Console>(&out, &err, std::move(o));
  }
  // Standard error without spinner frames.
  std::string Err() const {
    std::string text = err.Text();
    // Each erase sequence is five bytes; the loop runs until none is left.
    for (size_t p; (p = text.find("\r\33[2K")) != std::string::npos;) {
      size_t end = p + 5;
      // A frame runs up to the next erase or line content; drop frames entirely.
      size_t next = text.find("\r\33[2K", end);
      // When another erase follows at once, or none follows, only this sequence is removed;
      // otherwise the frame's label up to the next erase goes with it.
      if (next == end || next == std::string::npos) {
        text.erase(p, 5);
      } else {
        text.erase(p, next - p);
      }
    }
    return text;
  }
};

TEST(Console, ReasoningIsTimedThenAnswered) {
  Fixture f(true);
  Console& c = *f.console;
  c.TurnStart();
  c.Reasoning("let me think");
  f.now += 1500ms;
  c.Delta("Answer");
  c.TurnEnd();
  // Only the timing line remains on standard error; the reasoning text is hidden and the spinner
  // frames are removed.
  EXPECT_EQ(f.Err(), "thought for 1.5 s\n");
  EXPECT_EQ(f.out.Text(), "Answer\n");

  Fixture ru(true, false, kColorNone, "ru");
  ru.console->TurnStart();
  ru.console->Reasoning("x");
  ru.now += 1500ms;
  ru.console->TurnEnd();
  // The Russian catalogue formats the same 1500 ms with a decimal comma.
  EXPECT_EQ(ru.Err(), "думал 1,5 с\n");
}

TEST(Console, ShowThinkingStreamsTheReasoning) {
  Fixture f(true, true);
  Console& c = *f.console;
  c.TurnStart();
  c.Reasoning("step one\r\n");
  c.Reasoning("step two");
  f.now += 2s;
  c.ToolHeader("read main.go");
  // The carriage return is gone; ToolHeader closes the phase, adding a newline, the rule and
  // "thought for 2.0 s", before the tool line.
  EXPECT_EQ(f.Err(), "∴ Thinking\nstep one\nstep two\n─── thought for 2.0 s\n⏺ read main.go\n");
}

TEST(Console, ToolResultsPreviewAtMostThreeLines) {
  struct Case {
    std::string output;
    std::string want;
  };
  const std::string long_line(100, 'x');
  // Cases: a trailing newline is not counted, a fourth line becomes an ellipsis, whitespace-only
  // and empty output count zero, a tab becomes four spaces after the four-space indent, and a
  // 100-character line keeps 95 plus the ellipsis.
  const Case cases[] = {
      {"a\nb\nc\n", "  ⎿ 3 lines · 0.4 s\n    a\n    b\n    c\n"},
      {"a\nb\nc\nd", "  ⎿ 4 lines · 0.4 s\n    a\n    b\n    c\n    …\n"},
      {" \n\t\n", "  ⎿ 0 lines · 0.4 s\n"},
      {"", "  ⎿ 0 lines · 0.4 s\n"},
      {"\tx\n" + long_line, "  ⎿ 2 lines · 0.4 s\n        x\n    " + std::string(95, 'x') + "…\n"},
  };
  for (const auto& tc : cases) {
    Fixture f(true);
    auto done = f.console->ToolRunning();
    // 400 ms shows as "0.4 s" in the result line.
    f.now += 400ms;
    done(tc.output, nullptr);
    EXPECT_EQ(f.Err(), tc.want) << tc.output;
  }
  Fixture f(true);
  auto done = f.console->ToolRunning();
  const std::string why = "no such file";
  // A failure shows only the error text after the result symbol.
  done("", &why);
  EXPECT_EQ(f.Err(), "  ⎿ no such file\n");
}

TEST(Console, LinesAndSummary) {
  Fixture f(true, false, kColorTrue);
  Console& c = *f.console;
  c.ToolHeader("bash ls -la");
  c.Note("retrying");
  c.Error("request failed\nrequest id r-1");
  // The first summary shows both token counts; the next one, with both counts zero, ends after the
  // elapsed time.
  c.Meta("demo", TokenCounts{1200, 340}, 3200ms);
  c.Meta("demo", TokenCounts{0, 0}, 3200ms);
  const Theme th{kColorTrue};
  EXPECT_EQ(f.Err(), th.Tool("⏺ bash") + " " + th.Bold("ls -la") + "\n" + th.Muted("retrying") + "\n" +
                         th.Err("✖ request failed") + "\n  " + th.Muted("request id r-1") + "\n" +
                         th.Muted("demo · 3.2 s · ↑1200 ↓340 tok") + "\n" + th.Muted("demo · 3.2 s") + "\n");
  EXPECT_EQ(c.Prompt(), th.Accent("›") + " ");
  EXPECT_EQ(f.out.Text(), "");
}

TEST(Console, TextChosenByTheModelOrAToolIsShownEscaped) {
  // An OSC that retitles the terminal and a CSI that clears it, as the
  // model or a tool might send them, wherever the console shows text.
  const std::string evil = "\x1b]0;PWNED\a\x1b[2J\xc2\x9b" "1m";
  const std::string shown = "\\e]0;PWNED\\a\\e[2J\\u009b1m";
  Fixture f(true, /*show_thinking=*/true);
  Console& c = *f.console;
  c.TurnStart();
  c.Reasoning(evil + "\n");
  c.ToolHeader("read " + evil);
  auto done = c.ToolRunning();
  done(evil + "\nsecond", nullptr);
  const std::string why = "failed: " + evil;
  c.ToolRunning()("", &why);
  c.Note("note " + evil);
  c.Error("error " + evil + "\nmore " + evil);
  c.Delta("answer " + evil + "\n```\ncode " + evil + "\n```\n");
  c.TurnEnd();
  // Spinner frames are the console's own "\r\33[2K" and a label: dropped.
  std::string err = f.err.Text();
  // Here only the erase sequences are removed; the labels stay, since they are the console's own
  // text.
  for (size_t p; (p = err.find("\r\33[2K")) != std::string::npos;) err.erase(p, 5);
  // Neither stream may hold a raw ESC, the two-byte C1 introducer or BEL.
  for (const std::string& text : {err, f.out.Text()}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
    EXPECT_EQ(text.find('\a'), std::string::npos) << text;
  }
  // Each place that shows outside text must show the escaped form.
  for (const std::string& part : {"∴ Thinking\n" + shown + "\n", "⏺ read " + shown + "\n",
                                  "    " + shown + "\n    second\n", "  ⎿ failed: " + shown + "\n",
                                  "note " + shown + "\n", "✖ error " + shown + "\n  more " + shown + "\n"}) {
    EXPECT_NE(err.find(part), std::string::npos) << part << "\nin\n" << err;
  }
  EXPECT_NE(f.out.Text().find("answer " + shown), std::string::npos) << f.out.Text();
  EXPECT_NE(f.out.Text().find("code " + shown), std::string::npos) << f.out.Text();
}

TEST(Console, AsciiModeWritesOnlyAscii) {
  StringWriter out, err;
  ConsoleOptions o;
  o.theme = Theme{kColorBasic};
  o.err_theme = Theme{kColorBasic};
  o.sym = DefaultSymbols(false);
  o.unicode = false;
  o.locale = "en";
  o.interactive = true;
  o.show_thinking = true;
  o.highlighter = [] { return nullptr; };
  {
    Console c(&out, &err, o);
    c.TurnStart();
    // Gives the spinner time to draw frames, so the ASCII check covers them too.
    std::this_thread::sleep_for(100ms);
    c.Reasoning("hmm");
    c.Delta("# Head\n- item\n> quote\n---\n```\ncode\n```\n");
    c.TurnEnd();
    c.ToolHeader("bash ls");
    auto done = c.ToolRunning();
    done("1\n2\n3\n4\n" + std::string(120, 'y'), nullptr);
    c.Meta("demo", TokenCounts{1, 2}, 1s);
    c.Error("boom");
  }
  for (const std::string& text : {out.Text(), err.Text()}) {
    // Every byte of both streams must be below 0x80.
    for (char ch : text) ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << text;
  }
  EXPECT_NE(err.Text().find(" Thinking... "), std::string::npos) << err.Text();
  // In ASCII mode the middle dot becomes "-" and the arrows become "^" and "v".
  EXPECT_NE(err.Text().find("demo - 1.0 s - ^1 v2 tok"), std::string::npos);
}

TEST(Console, TurnEndEndsTheAnswerOnAFreshLineOnce) {
  Fixture f(false);
  Console& c = *f.console;
  c.TurnStart();
  c.Delta("done.\n");
  c.TurnEnd();
  // An answer that already ends in a newline gets no extra one.
  EXPECT_EQ(f.out.Text(), "done.\n");
  c.TurnStart();
  c.Delta("**cut");
  c.TurnAbort();  // an answer cut off inside a bold span
  // A cut-off answer gets the closing newline, and its unclosed bold markers appear as written.
  EXPECT_EQ(f.out.Text(), "done.\n**cut\n");
  c.TurnStart();
  c.TurnEnd();  // no answer: nothing
  EXPECT_EQ(f.out.Text(), "done.\n**cut\n");
  // Not interactive: no spinner, no summary, no reasoning on standard error.
  c.Reasoning("hidden");
  c.Meta("demo", std::nullopt, 1s);
  // None of this reaches standard error when not interactive.
  EXPECT_EQ(f.err.Text(), "");
}

TEST(Spinner, FramesCycleAndStopErasesTheLine) {
  StringWriter w;
  Spinner sp(&w, true, Theme{kColorNone}, DefaultSymbols(false).spinner, "en", "Ctrl+C to interrupt");
  // Stopping an idle spinner writes nothing, even when repeated.
  sp.Stop();  // idle: nothing
  sp.Stop();
  EXPECT_EQ(w.Text(), "");
  // At width 0 the frame is not clipped: symbol, label, elapsed time and hint.
  EXPECT_EQ(sp.Frame(0, 2300ms, "Thinking…", 0), "- Thinking… 2.3 s  Ctrl+C to interrupt");
  // The first argument selects the spinner symbol.
  EXPECT_EQ(sp.Frame(1, 0ms, "x", 0).substr(0, 1), "\\");
  EXPECT_EQ(sp.Frame(6, 0ms, "x", 0).substr(0, 1), "|");
  // Clipped to one row less one column, by display width.
  EXPECT_EQ(sp.Frame(0, 0ms, "漢字漢字", 8), "- 漢字0");
  EXPECT_EQ(sp.Frame(0, 0ms, "label", 3), "- ");

  sp.Start("first");
  std::this_thread::sleep_for(200ms);
  sp.Start("second");  // relabels, keeps the clock
  std::this_thread::sleep_for(200ms);
  sp.Stop();
  const std::string text = w.Text();
  // The first frame of "first" shows 0.1 s elapsed.
  EXPECT_NE(text.find("\r\33[2K- first 0.1 s"), std::string::npos) << text;
  EXPECT_NE(text.find("second"), std::string::npos);
  // Stop leaves the erase sequence last, so the line is clear afterwards.
  EXPECT_EQ(text.substr(text.size() - 5), "\r\33[2K");
  EXPECT_FALSE(sp.Running());

  // A resize during a run: the next frames fit the new width.
  StringWriter resized;
  std::atomic<int> cols{80};
  Spinner narrow(&resized, true, Theme{kColorNone}, {"*"}, "en", "Ctrl+C to interrupt", [&] { return cols.load(); });
  narrow.Start("Running the command");
  std::this_thread::sleep_for(150ms);
  // Narrowed from 80 columns to 12 while running; clearing the buffer keeps only later frames.
  cols = 12;
  resized.Clear();
  std::this_thread::sleep_for(250ms);
  narrow.Stop();
  const std::string after = resized.Text();
  // 12 columns leave 11 for the frame, "* Running t", and the hint no longer fits.
  EXPECT_NE(after.find("\r\33[2K* Running t\r"), std::string::npos) << after;
  EXPECT_EQ(after.find("interrupt"), std::string::npos) << after;

  StringWriter off;
  // A spinner built disabled writes nothing between Start and Stop.
  Spinner disabled(&off, false, Theme{kColorTrue}, {"*"}, "en", "");
  disabled.Start("x");
  std::this_thread::sleep_for(100ms);
  disabled.Stop();
  EXPECT_EQ(off.Text(), "");
}

}  // namespace
}  // namespace vrn::ui
