// The output side of the terminal: colour levels, the palette of styles
// with their exact escape sequences, the two symbol sets, and the helpers
// every styled line uses.
//
// Everything here is a pure value or function of the environment, safe to
// use from any thread. Other areas (the permission prompts, the REPL) style
// their lines with a Theme and draw with a Symbols set taken from here.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vrn::ui {

// How much colour a stream gets.
enum ColorLevel : int {
  kColorNone = 0,   // no escape sequences at all
  kColorBasic = 1,  // 16-colour and attribute SGR codes
  kColorTrue = 2,   // 24-bit colour SGR codes
};

// The reset that closes every styled text.
inline constexpr std::string_view kReset = "\33[0m";

// The palette at one colour level. Every style returns its text unchanged at
// ColorNone or for an empty text, otherwise the style's code, the text and
// kReset. Wrapping an already styled text combines the styles; the inner
// reset also ends the outer style for the rest of the text.
struct Theme {
  ColorLevel level = kColorNone;

  bool On() const { return level != kColorNone; }
  std::string Wrap(std::string_view code, std::string_view text) const;

  std::string Accent(std::string_view text) const;     // prompt symbol, spinner, list markers, h1
  std::string Bold(std::string_view text) const;       // headings, bold, tool arguments
  std::string Code(std::string_view text) const;       // inline code spans
  std::string Dim(std::string_view text) const;        // spinner time and hint
  std::string Err(std::string_view text) const;        // error lines, failed tool results
  std::string Italic(std::string_view text) const;     // italic, quote text
  std::string Muted(std::string_view text) const;      // notes, reasoning, summaries, rules
  std::string Ok(std::string_view text) const;         // success marks
  std::string Tool(std::string_view text) const;       // tool header
  std::string Underline(std::string_view text) const;  // link text
};

// The glyphs of the interface; see DefaultSymbols.
struct Symbols {
  std::string bullet;
  std::string think;
  std::string tool_dot;
  std::string tool_res;
  std::string rule;
  std::string quote;
  std::string cross;
  std::string check;
  std::string question;
  std::string prompt;
  std::vector<std::string> spinner;  // animation frames, at least one
};

// The Unicode set, or the pure-ASCII set when `unicode` is false.
Symbols DefaultSymbols(bool unicode);

// Reads one environment variable; empty when unset. Tests pass their own.
using EnvLookup = std::function<std::string(std::string_view name)>;

// The process environment.
std::string ProcessEnv(std::string_view name);

// True when VRN_ASCII is unset or empty.
bool UseUnicode(const EnvLookup& env = ProcessEnv);

// The colour level of a stream, from whether it is a terminal and from
// NO_COLOR, TERM, COLORTERM, WT_SESSION and TERM_PROGRAM.
ColorLevel DetectColor(bool is_terminal, const EnvLookup& env = ProcessEnv);

// True when VRN_PLAIN or NO_COLOR is non-empty: no console, no line editor.
bool PlainRequested(const EnvLookup& env = ProcessEnv);

// A duration for the user: one decimal, at least 0.1; "3.2 s" in English,
// "3,2 с" otherwise.
std::string FmtSeconds(std::chrono::duration<double> d, std::string_view locale);

// `text` without escape sequences of the form ESC … 'm'.
std::string StripAnsi(std::string_view text);

// True when the lower-cased locale is "en".
bool IsEnglish(std::string_view locale);

}  // namespace vrn::ui
