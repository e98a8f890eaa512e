/*
 * Builds the palette by wrapping text in an SGR code and kReset, choosing a 24-bit or a 16-colour
 * code by level. It also holds the two symbol sets and the colour detection from environment
 * variables. Seconds formatting and escape stripping complete it.
 */
#include "platform/strings.h"
#include "ui/theme.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace vrn::ui {
namespace {

// A style with one code at ColorTrue and another at ColorBasic.
std::string TwoLevel(const Theme& t, std::string_view true_code, std::string_view basic_code,
                     std::string_view text) {
  // At kColorNone the basic code is chosen, but Wrap then returns the text unchanged anyway.
  return t.Wrap(t.level == kColorTrue ? true_code : basic_code, text);
}

}  // namespace

std::string Theme::Wrap(std::string_view code, std::string_view text) const {
  // An empty text returns empty, so no bare code-and-reset pair is ever written.
  if (level == kColorNone || text.empty()) return std::string(text);
  std::string out;
  // Reserves the exact final size: code, text and reset.
  out.reserve(code.size() + text.size() + kReset.size());
  out.append(code).append(text).append(kReset);
  return out;
}

std::string Theme::Accent(std::string_view text) const {
  return TwoLevel(*this, "\33[38;2;245;184;74m", "\33[93m", text);
}
std::string Theme::Bold(std::string_view text) const { return Wrap("\33[1m", text); }
std::string Theme::Code(std::string_view text) const {
  return TwoLevel(*this, "\33[38;2;230;192;123m", "\33[36m", text);
}
std::string Theme::Dim(std::string_view text) const { return Wrap("\33[2m", text); }
std::string Theme::Err(std::string_view text) const {
  return TwoLevel(*this, "\33[38;2;255;107;107m", "\33[31m", text);
}
std::string Theme::Italic(std::string_view text) const { return Wrap("\33[3m", text); }
std::string Theme::Muted(std::string_view text) const {
  return TwoLevel(*this, "\33[38;2;154;164;178m", "\33[2m", text);
}
std::string Theme::Ok(std::string_view text) const {
  return TwoLevel(*this, "\33[38;2;120;200;120m", "\33[32m", text);
}
std::string Theme::Tool(std::string_view text) const {
  return TwoLevel(*this, "\33[38;2;122;180;255m", "\33[36m", text);
}
std::string Theme::Underline(std::string_view text) const { return Wrap("\33[4m", text); }

Symbols DefaultSymbols(bool unicode) {
  if (unicode) {
    // Values follow the Symbols field order: bullet, think, tool_dot, tool_res, rule, quote,
    // cross, check, question, prompt, then the spinner frames.
    return Symbols{"•", "∴", "⏺", "⎿", "─", "▎", "✖", "✔", "?", "›",
                   {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"}};
  }
  return Symbols{"*", "~", "*", "->", "-", "|", "x", "+", "?", ">", {"-", "\\", "|", "/"}};
}

std::string ProcessEnv(std::string_view name) {
  // getenv needs a NUL-terminated name, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

bool UseUnicode(const EnvLookup& env) { return env("VRN_ASCII").empty(); }

ColorLevel DetectColor(bool is_terminal, const EnvLookup& env) {
  // Order decides precedence: not a terminal or a non-empty NO_COLOR beats every other variable;
  // TERM=dumb comes next.
  if (!is_terminal || !env("NO_COLOR").empty()) return kColorNone;
  const std::string term = env("TERM");
  if (term == "dumb") return kColorNone;
  // Only COLORTERM is lower-cased; TERM_PROGRAM below must be exactly "vscode".
  const std::string colorterm = strings::AsciiLower(env("COLORTERM"));
  if (colorterm == "truecolor" || colorterm == "24bit") return kColorTrue;
  if (!env("WT_SESSION").empty()) return kColorTrue;
  if (env("TERM_PROGRAM") == "vscode") return kColorTrue;
  if (term.find("256color") != std::string::npos) return kColorTrue;
  // Anything else, including an empty environment, gets basic colour.
  return kColorBasic;
}

bool PlainRequested(const EnvLookup& env) {
  return !env("VRN_PLAIN").empty() || !env("NO_COLOR").empty();
}

bool IsEnglish(std::string_view locale) { return strings::AsciiLower(locale) == "en"; }

std::string FmtSeconds(std::chrono::duration<double> d, std::string_view locale) {
  double s = d.count();
  // The negated comparison also sends NaN and negatives to 0.1.
  if (!(s >= 0.1)) s = 0.1;  // also catches NaN
  char buf[64];
  // "%.1f" rounds to one decimal: 3.24 gives "3.2", and 65 gives "65.0".
  std::snprintf(buf, sizeof buf, "%.1f", s);
  std::string out = buf;
  if (IsEnglish(locale)) return out + " s";
  // Only the first '.' becomes ','; "3.2" gives "3,2 с".
  if (auto dot = out.find('.'); dot != std::string::npos) out[dot] = ',';
  return out + " с";
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\33') {
      out.push_back(text[i]);
      continue;
    }
    // Skips from ESC to the next 'm' without checking what lies between.
    size_t m = text.find('m', i);
    if (m == std::string_view::npos) break;  // an unterminated sequence drops the rest
    i = m;
  }
  return out;
}

}  // namespace vrn::ui
