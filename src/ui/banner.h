// The start banner of the interactive loop: a two-letter block logo beside
// the product name, version, account and key hints.
#pragma once

#include <string>
#include <string_view>

#include "ui/theme.h"
#include "ui/writer.h"

namespace vrn::ui {

struct BannerOptions {
  std::string locale;
  std::string version;  // the program version
  std::string account;  // the account line; may be empty
  std::string hints;    // the key-hints line
  int width = 0;        // terminal columns, 0 when unknown
  ColorLevel level = kColorNone;  // of standard error
  bool unicode = true;  // false when VRN_ASCII is set
};

// "Vantrel Code" in English, else "Вантрел Код".
std::string Wordmark(std::string_view locale);

// The one-line form: "[VRN] Vantrel Code v0.9.7 · account".
std::string PlainBanner(const BannerOptions& o);

// The banner text: the one-line form without Unicode, otherwise the logo and
// info lines, stacked below each other when 0 < Width < 48.
std::string RenderBanner(const BannerOptions& o, const EnvLookup& env = ProcessEnv);

// Writes RenderBanner(o) to `w`.
void PrintBanner(Writer& w, const BannerOptions& o);

}  // namespace vrn::ui
