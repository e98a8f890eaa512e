// vrn_highlight.so: syntax highlighting of code lines with KSyntaxHighlighting
// and its Monokai theme, formatted as 16- or 256-colour terminal text.
//
// Built as a separate module because KSyntaxHighlighting pulls in Qt: the
// program loads it with dlopen the first time a code block needs colour (see
// highlight.h for the C interface). Nothing in here may throw across the C
// interface; every entry point catches.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QColor>
#include <QString>

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>

namespace {

namespace ksh = KSyntaxHighlighting;

// The definitions are read once, on the first block.
ksh::Repository& Repo() {
  static ksh::Repository repo;
  return repo;
}

ksh::Definition FindDefinition(const QString& lang) {
  ksh::Repository& repo = Repo();
  ksh::Definition def = repo.definitionForName(lang);
  if (def.isValid()) return def;
  for (const auto& d : repo.definitions()) {
    if (d.name().compare(lang, Qt::CaseInsensitive) == 0) return d;
  }
  // Tags are often file extensions: py, cpp, rs, sh.
  def = repo.definitionForFileName(QStringLiteral("x.") + lang.toLower());
  return def;
}

// The nearest of the xterm 256 colours (6x6x6 cube and grey ramp).
int Xterm256(const QColor& c) {
  static const int kLevels[6] = {0, 95, 135, 175, 215, 255};
  auto nearest_level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    }
    return best;
  };
  const int r = nearest_level(c.red()), g = nearest_level(c.green()), b = nearest_level(c.blue());
  auto dist = [&](int rr, int gg, int bb) {
    return (rr - c.red()) * (rr - c.red()) + (gg - c.green()) * (gg - c.green()) +
           (bb - c.blue()) * (bb - c.blue());
  };
  const int cube = 16 + 36 * r + 6 * g + b;
  const int cube_d = dist(kLevels[r], kLevels[g], kLevels[b]);
  const int avg = (c.red() + c.green() + c.blue()) / 3;
  int grey = avg > 238 ? 23 : (avg < 8 ? 0 : (avg - 8) / 10);
  const int gv = 8 + 10 * grey;
  return dist(gv, gv, gv) < cube_d ? 232 + grey : cube;
}

// The nearest of the 16 ANSI colours, as its SGR foreground parameter.
int Ansi16(const QColor& c) {
  struct Entry {
    int r, g, b, sgr;
  };
  static const Entry kTable[16] = {
      {0, 0, 0, 30},       {205, 0, 0, 31},   {0, 205, 0, 32},     {205, 205, 0, 33},
      {0, 0, 238, 34},     {205, 0, 205, 35}, {0, 205, 205, 36},   {229, 229, 229, 37},
      {127, 127, 127, 90}, {255, 0, 0, 91},   {0, 255, 0, 92},     {255, 255, 0, 93},
      {92, 92, 255, 94},   {255, 0, 255, 95}, {0, 255, 255, 96},   {255, 255, 255, 97}};
  int best = 0;
  long best_d = -1;
  for (int i = 0; i < 16; ++i) {
    long dr = kTable[i].r - c.red(), dg = kTable[i].g - c.green(), db = kTable[i].b - c.blue();
    long d = dr * dr + dg * dg + db * db;
    if (best_d < 0 || d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return kTable[best].sgr;
}

struct Span {
  int offset, length;
  const std::string* code;  // the format's escape sequence; empty: unstyled
};

// The byte offset of every UTF-16 position of `utf8` (size units + 1), or
// nothing when the text is not valid UTF-8 (Qt then replaced bytes, and the
// positions no longer map).
std::vector<size_t> ByteOffsets(const std::string& utf8, size_t units) {
  std::vector<size_t> at;
  at.reserve(units + 1);
  size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > utf8.size()) return {};
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(utf8[i + k]) & 0xC0) != 0x80) return {};
    }
    at.push_back(i);
    if (n == 4) at.push_back(i);  // a surrogate pair: two units
    i += n;
  }
  at.push_back(i);
  if (at.size() != units + 1) return {};
  return at;
}

// Whether an escape sequence made by LineHighlighter::Code sets only a
// foreground colour (no bold, italic or underline that a following colour
// would leave switched on).
bool ColourOnly(const std::string& code) {
  return code.compare(0, 5, "\33[38;") == 0 || (code.size() == 5 && code[2] >= '3' && code[2] <= '9');
}

bool UnderlineCode(const std::string& code) {
  return code.find("4;") != std::string::npos || code.find(";4m") != std::string::npos || code == "\33[4m";
}

class LineHighlighter : public ksh::AbstractHighlighter {
 public:
  LineHighlighter(const ksh::Definition& def, int level) : level_(level) {
    setDefinition(def);
    ksh::Theme theme = Repo().theme(QStringLiteral("Monokai"));
    if (!theme.isValid()) theme = Repo().defaultTheme(ksh::Repository::DarkTheme);
    setTheme(theme);
    theme_ = theme;
  }

  // The highlighted line, remembered: a line is highlighted by itself, so its
  // output depends on its text alone, and code repeats lines ("}", "end",
  // blank lines, the same block shown again) that cost tens of microseconds
  // each to tokenise. Bounded: the memory is dropped when it grows too large.
  const std::string& Cached(std::string_view utf8) {
    if (auto it = memo_.find(utf8); it != memo_.end()) return it->second;
    if (memo_.size() >= kMemoLines || memo_bytes_ >= kMemoBytes) {
      memo_.clear();
      memo_bytes_ = 0;
    }
    std::string key(utf8);
    std::string out = Line(key);
    memo_bytes_ += key.size() + out.size();
    return memo_.emplace(std::move(key), std::move(out)).first->second;
  }

  std::string Line(const std::string& utf8) {
    const QString text = QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size()));
    spans_.clear();
    // Each line by itself: no state carries over from the previous line.
    highlightLine(QStringView(text), ksh::State());
    // Spans come in UTF-16 units; pieces are cut from the original bytes.
    const std::vector<size_t> at = ByteOffsets(utf8, static_cast<size_t>(text.size()));
    auto piece = [&](int from, int to) -> std::string {
      if (!at.empty()) return utf8.substr(at[static_cast<size_t>(from)], at[static_cast<size_t>(to)] - at[static_cast<size_t>(from)]);
      return text.mid(from, to - from).toUtf8().toStdString();
    };
    std::string out;
    out.reserve(utf8.size() * 2);
    // The escape sequence in force, or null when the text is unstyled. A
    // style stays open across a gap of blanks (which look the same in any
    // colour, without underline) and is replaced without a reset when it
    // sets only a colour; the line always ends unstyled.
    const std::string* open = nullptr;
    auto close = [&] {
      if (open) out += "\33[0m";
      open = nullptr;
    };
    auto blank = [&](int from, int to) {
      for (int k = from; k < to; ++k) {
        if (text[k] != u' ' && text[k] != u'\t') return false;
      }
      return true;
    };
    int pos = 0;
    for (size_t i = 0; i < spans_.size(); ++i) {
      Span s = spans_[i];
      // Adjacent pieces of one style are written as one.
      while (i + 1 < spans_.size() && *spans_[i + 1].code == *s.code &&
             spans_[i + 1].offset == s.offset + s.length) {
        s.length += spans_[++i].length;
      }
      if (s.offset < pos || s.offset + s.length > text.size()) continue;
      const bool keep_open = s.code->empty() && open && !UnderlineCode(*open) && blank(s.offset, s.offset + s.length);
      if (s.offset > pos) {
        if (!(open && !UnderlineCode(*open) && blank(pos, s.offset))) close();
        out += piece(pos, s.offset);
      }
      if (keep_open) {
        out += piece(s.offset, s.offset + s.length);
      } else if (s.code->empty()) {
        close();
        out += piece(s.offset, s.offset + s.length);
      } else {
        if (open != s.code && (!open || *open != *s.code)) {
          if (open && !ColourOnly(*open)) close();
          out += *s.code;
          open = s.code;
        }
        out += piece(s.offset, s.offset + s.length);
      }
      pos = s.offset + s.length;
    }
    if (pos < text.size()) {
      close();
      out += piece(pos, static_cast<int>(text.size()));
    }
    close();
    return out;
  }

 protected:
  void applyFormat(int offset, int length, const ksh::Format& format) override {
    if (length <= 0) return;
    spans_.push_back({offset, length, &Code(format)});
  }

 private:
  // The escape sequence of a format; formats are few, so each is worked out once.
  const std::string& Code(const ksh::Format& f) {
    auto [it, fresh] = codes_.try_emplace(f.id());
    if (!fresh) return it->second;
    if (!f.isValid() || f.isDefaultTextStyle(theme_)) return it->second;
    std::string params;
    if (f.isBold(theme_)) params += "1;";
    if (f.isItalic(theme_)) params += "3;";
    if (f.isUnderline(theme_)) params += "4;";
    if (f.hasTextColor(theme_)) {
      const QColor c = f.textColor(theme_);
      params += level_ >= 2 ? "38;5;" + std::to_string(Xterm256(c)) : std::to_string(Ansi16(c));
    } else if (!params.empty()) {
      params.pop_back();
    }
    if (!params.empty()) it->second = "\33[" + params + "m";
    return it->second;
  }

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr size_t kMemoLines = 4096;
  static constexpr size_t kMemoBytes = 4u << 20;

  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> memo_;
  size_t memo_bytes_ = 0;
  ksh::Theme theme_;
  std::map<quint16, std::string> codes_;
  int level_;
  std::vector<Span> spans_;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* VrnHlOpen(const char* lang, int level) {
  try {
    // One highlighter per language and level, made on first use and kept:
    // setting up a definition and theme costs far more than a line, and
    // answers repeat their languages block after block. Lines never share
    // state, so reuse is safe. Kept until exit on purpose (the module is
    // never unloaded, and Qt objects must not outlive Qt's own statics).
    static auto* cache = new std::map<std::pair<std::string, int>, LineHighlighter*>();
    auto key = std::make_pair(std::string(lang), level);
    if (auto it = cache->find(key); it != cache->end()) return it->second;
    ksh::Definition def = FindDefinition(QString::fromUtf8(lang));
    LineHighlighter* h = def.isValid() ? new LineHighlighter(def, level) : nullptr;
    cache->emplace(std::move(key), h);
    return h;
  } catch (...) {
    return nullptr;
  }
}

__attribute__((visibility("default"))) int VrnHlLine(void* h, const char* text, size_t len,
                                                       void (*sink)(void*, const char*, size_t),
                                                       void* user) {
  try {
    const std::string& out = static_cast<LineHighlighter*>(h)->Cached(std::string_view(text, len));
    sink(user, out.data(), out.size());
    return 0;
  } catch (...) {
    return 1;
  }
}

// Highlighters are cached by vrn_hl_open; closing one keeps it for the next block.
__attribute__((visibility("default"))) void VrnHlClose(void*) {}

}  // extern "C"
