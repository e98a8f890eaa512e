/*
 * Builds the start banner in one of two shapes: a single plain line, or three rows of a block logo
 * with the wordmark and version, the account and the hints beside it. On narrow terminals the info
 * lines go below the logo instead. Colors picks the escape codes for the colour level, Paint wraps
 * each piece in them, and RenderBanner joins the rows. PrintBanner writes the finished text.
 */
#include "platform/strings.h"
#include "ui/banner.h"

#include <array>

namespace vrn::ui {
namespace {

using Glyph = std::array<std::string_view, 3>;

// The logo's letters in block characters; all rows of a glyph are equally wide.
constexpr Glyph kGlyphVeCyr = {"█▀▀▄", "█▀▀▄", "█▄▄▀"};  // В
// The Latin first letter, used for English locales; the Cyrillic glyph above is used for all
// others.
constexpr Glyph kGlyphVeLat = {"█   █", "▀▄ ▄▀", "  ▀  "};  // V
// Drawn in the accent colour as the second logo letter whatever the locale.
constexpr Glyph kGlyphKa = {"█ ▄▀", "█▀▄ ", "█  █"};       // К and K look alike

// Escape codes for the four kinds of banner text; an empty code leaves that text unstyled.
struct Palette {
  std::string_view title, dim, accent, account;
};

// True colour gives RGB codes; basic colour gives 16-colour codes but leaves the account unstyled;
// any other level gives four empty codes, so the banner comes out uncoloured.
Palette Colors(ColorLevel level) {
  switch (level) {
    case kColorTrue:
      return {"\33[1;97m", "\33[38;2;124;133;147m", "\33[38;2;245;184;74m", "\33[38;2;154;164;178m"};
    case kColorBasic:
      return {"\33[1;37m", "\33[2m", "\33[93m", ""};
    default:
      return {"", "", "", ""};
  }
}

// Unlike Theme::Wrap, paints an empty text too: the banner's lines keep
// their shape whatever is missing.
std::string Paint(std::string_view code, std::string_view text) {
  // With no code there is nothing to reset, so the text is returned bare.
  if (code.empty()) return std::string(text);
  std::string out(code);
  out.append(text).append(kReset);
  return out;
}

}  // namespace

std::string Wordmark(std::string_view locale) {
  return IsEnglish(locale) ? "Vantrel Code" : "Вантрел Код";
}

std::string PlainBanner(const BannerOptions& o) {
  std::string s = IsEnglish(o.locale) ? "[VRN]" : "[ВРН]";
  s += " " + Wordmark(o.locale) + " v" + o.version;
  // The separator and account are left off entirely when there is no account.
  if (!o.account.empty()) s += " · " + o.account;
  return s;
}

std::string RenderBanner(const BannerOptions& o, const EnvLookup& env) {
  // Both paths end in a newline, so the caller can write the result as is; the environment is read
  // only when colour is off.
  if (!o.unicode || (o.level == kColorNone && !env("VRN_ASCII").empty())) return PlainBanner(o) + "\n";
  const Palette c = Colors(o.level);
  const Glyph& first = IsEnglish(o.locale) ? kGlyphVeLat : kGlyphVeCyr;
  std::array<std::string, 3> logo, info;
  for (size_t i = 0; i < 3; ++i) {
    // Each row is a space, the first glyph in the title colour, a space, then the second glyph in
    // the accent colour.
    logo[i] = " " + Paint(c.title, first[i]) + " " + Paint(c.accent, kGlyphKa[i]);
  }
  info[0] = Paint(c.title, Wordmark(o.locale)) + " " + Paint(c.dim, "v" + o.version);
  info[1] = Paint(c.account, o.account);
  info[2] = Paint(c.dim, o.hints);
  std::string out;
  // A known width under 48 columns stacks the info under the logo; width 0 means unknown and keeps
  // them side by side.
  if (o.width > 0 && o.width < 48) {
    for (const auto& row : logo) out += row + "\n";
    for (const auto& line : info) {
      // Colour codes are stripped before the blank test, so an empty account or hint line is
      // skipped rather than printed as bare escapes.
      if (!strings::TrimBlanks(StripAnsi(line)).empty()) out += " " + line + "\n";
    }
    return out;
  }
  // Side by side, row i of the logo is paired with info line i; an empty info line still leaves
  // its logo row.
  for (size_t i = 0; i < 3; ++i) out += logo[i] + "   " + info[i] + "\n";
  return out;
}

// Uses the default environment lookup of RenderBanner.
void PrintBanner(Writer& w, const BannerOptions& o) { w.Write(RenderBanner(o)); }

}  // namespace vrn::ui
