#include "platform/strings.h"
#include "ui/markdown.h"

#include <algorithm>

#include "platform/text.h"

namespace vrn::ui {
namespace {

bool IsDigit(unsigned char b) { return b >= '0' && b <= '9'; }

// A byte read as a Latin-1 character that is a Unicode letter. UTF-8 text of
// other scripts is thus seen byte by byte: lead bytes from 0xC2 count as
// letters (but 0xD7 and 0xF7), continuation bytes do not (but 0xAA, 0xB5, 0xBA).
bool IsLetter(unsigned char b) {
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) return true;
  if (b == 0xAA || b == 0xB5 || b == 0xBA) return true;
  return b >= 0xC0 && b != 0xD7 && b != 0xF7;
}

bool IsWord(unsigned char b) { return IsLetter(b) || IsDigit(b); }

bool IsMarker(char c) { return c == '*' || c == '_'; }

// An ASCII byte that, in a code line, only joins the held line (control
// characters take the slow path, where they are escaped).
bool PlainCodeByte(unsigned char b) { return (b >= 0x20 && b < 0x7F) || b == '\t'; }

// An ASCII byte that, in streamed text with nothing held, is safe at once
// and is written as it is (no span marker, no escape, no line end).
bool PlainTextByte(unsigned char b) {
  return b >= 0x20 && b < 0x7F && b != '`' && b != '*' && b != '_' && b != '[' && b != '!';
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Whether the marker at i opens an italic span.
bool ItalicOpener(std::string_view text, size_t i) {
  if (i + 1 >= text.size()) return false;
  const char next = text[i + 1];
  if (next == ' ' || next == text[i]) return false;
  return i == 0 || !IsWord(static_cast<unsigned char>(text[i - 1]));
}

// The position of the marker that closes an italic span opened before
// `from`, or npos.
size_t ClosingItalic(std::string_view text, size_t from, char marker) {
  for (size_t j = from; j < text.size(); ++j) {
    if (text[j] != marker || j == from || text[j - 1] == ' ') continue;
    if (j + 1 < text.size()) {
      const auto after = static_cast<unsigned char>(text[j + 1]);
      if (after == static_cast<unsigned char>(marker) || IsWord(after)) continue;
    }
    return j;
  }
  return std::string_view::npos;
}

// Visible bytes of `text`: its length without escape sequences.
size_t VisibleBytes(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\33') {
      size_t m = text.find('m', i);
      if (m == std::string_view::npos) break;
      i = m;
    } else {
      ++n;
    }
  }
  return n;
}

}  // namespace

Markdown::Markdown(Writer* w, ColorLevel level, Symbols sym,
                   std::function<HighlightEngine*()> engine)
    : w_(w), th_{level}, sym_(std::move(sym)), engine_source_(std::move(engine)) {}

void Markdown::Write(std::string_view text) {
  // Characters are handled whole, so that a style never splits the bytes of
  // one character; a character cut between two pieces waits in partial_.
  for (size_t i = 0; i < text.size(); ++i) {
    if (partial_.empty()) {
      // Fast paths, with the same result as feeding the bytes one by one: in
      // a code line every byte up to the line's end waits in pending_; in
      // streamed text with nothing held, a plain ASCII byte is safe at once
      // and renders as itself.
      size_t run = 0;
      if (mode_ == LineMode::kCode) {
        while (i + run < text.size() && PlainCodeByte(static_cast<unsigned char>(text[i + run]))) ++run;
        pending_.append(text.substr(i, run));
      } else if (pending_.empty() &&
                 (mode_ == LineMode::kText || mode_ == LineMode::kBullet || mode_ == LineMode::kOrdered)) {
        while (i + run < text.size() && PlainTextByte(static_cast<unsigned char>(text[i + run]))) ++run;
        Emit(text.substr(i, run));
      } else if (pending_.empty() && mode_ == LineMode::kQuote) {
        // Each byte is its own styled piece, as when fed one at a time.
        if (quote_open_.empty() && quote_close_.empty() && th_.On()) {
          const std::string one = Styled("\x01");
          const std::string_view v = one;
          if (const size_t at = v.find('\x01'); at != std::string_view::npos) {
            quote_open_.assign(v.data(), at);
            quote_close_.assign(v.data() + at + 1, v.size() - at - 1);
          }
        }
        while (i + run < text.size() && PlainTextByte(static_cast<unsigned char>(text[i + run]))) {
          out_.append(quote_open_).push_back(text[i + run]);
          out_.append(quote_close_);
          ++run;
        }
        col_ += run;
      }
      if (run > 0) {
        i += run - 1;
        continue;
      }
    }
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    if (!partial_.empty()) {
      if ((b & 0xC0) == 0x80) {
        partial_.push_back(c);
        if (partial_.size() == partial_need_) {
          Feed(partial_);
          partial_.clear();
        }
        continue;
      }
      Feed(partial_);  // a broken sequence goes on as it is
      partial_.clear();
    }
    const size_t need = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
    if (need == 1) {
      Feed(std::string_view(&c, 1));
    } else {
      partial_.assign(1, c);
      partial_need_ = need;
    }
  }
  Drain();
}

void Markdown::Feed(std::string_view ch) {
  if (ch == "\n") {
    EndLine();
  } else if (ch != "\r") {
    // The answer is the model's text: a control character (an ESC starting
    // a sequence that retitles or clears the terminal, a C1 control) is
    // shown escaped, never passed to the terminal.
    const auto b = static_cast<unsigned char>(ch[0]);
    const bool control = b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F) ||
                         (b == 0xC2 && ch.size() == 2 && static_cast<unsigned char>(ch[1]) <= 0x9F);
    if (control && ch != "\t") {
      pending_.append(text::EscapeControls(ch));
    } else {
      pending_.append(ch);
    }
    Progress();
  }
}

void Markdown::Progress() {
  if (mode_ == LineMode::kStart) {
    if (!Decide()) return;
  }
  switch (mode_) {
    case LineMode::kText:
    case LineMode::kBullet:
    case LineMode::kOrdered:
    case LineMode::kQuote:
      break;
    default:
      return;  // the line waits for its end
  }
  size_t n = SafeCut(pending_);
  if (n == 0) return;
  std::string_view head = std::string_view(pending_).substr(0, n);
  if (mode_ != LineMode::kQuote && head.find_first_of("`*_[") == std::string_view::npos) {
    Emit(head);  // plain prose: inline rendering and styling would return it unchanged
  } else {
    Emit(Styled(RenderInline(head)));
  }
  pending_.erase(0, n);
}

bool Markdown::Decide() {
  std::string_view p = pending_;
  if (StartsWith(p, "```") || StartsWith(p, "~~~")) {
    mode_ = LineMode::kFence;
    fence_ = std::string(p.substr(0, 3));
    return true;
  }
  if (p == "`" || p == "``" || p == "~" || p == "~~") return false;
  if (p.front() == '#') {
    size_t k = p.find_first_not_of('#');
    if (k == std::string_view::npos) {
      if (p.size() <= 6) return false;
      mode_ = LineMode::kText;
      return true;
    }
    if (p[k] == ' ' && k <= 6) {
      mode_ = LineMode::kHeading;
      level_ = static_cast<int>(k);
      size_t rest = p.find_first_not_of(' ', k + 1);
      pending_ = rest == std::string_view::npos ? std::string() : std::string(p.substr(rest));
      return true;
    }
    mode_ = LineMode::kText;
    return true;
  }
  if (p == "-" || p == "*" || p == "+" || p == "_" || p == "--" || p == "**" || p == "__") return false;
  if (StartsWith(p, "---") || StartsWith(p, "***") || StartsWith(p, "___")) {
    mode_ = LineMode::kRule;
    return true;
  }
  if ((p[0] == '-' || p[0] == '*' || p[0] == '+') && p.size() > 1 && p[1] == ' ') {
    mode_ = LineMode::kBullet;
    pending_.erase(0, 2);
    Emit(th_.Accent(sym_.bullet) + " ");
    return true;
  }
  if (p == ">") return false;
  if (p[0] == '>') {
    mode_ = LineMode::kQuote;
    pending_.erase(0, p.size() > 1 && p[1] == ' ' ? 2 : 1);
    Emit(th_.Muted(sym_.quote) + " ");
    return true;
  }
  if (IsDigit(static_cast<unsigned char>(p[0]))) {
    size_t k = 0;
    while (k < p.size() && k < 4 && IsDigit(static_cast<unsigned char>(p[k]))) ++k;
    if (p.size() == k) return false;
    if (p.size() == k + 1 && p[k] == '.') {
      if (p.size() <= 4) return false;
      mode_ = LineMode::kText;
      return true;
    }
    if (p.size() >= k + 2 && p[k] == '.' && p[k + 1] == ' ') {
      mode_ = LineMode::kOrdered;
      std::string marker(p.substr(0, k + 1));
      pending_.erase(0, k + 2);
      Emit(th_.Accent(marker) + " ");
      return true;
    }
    mode_ = LineMode::kText;
    return true;
  }
  mode_ = LineMode::kText;
  return true;
}

void Markdown::EndLine() {
  switch (mode_) {
    case LineMode::kStart:
      if (!pending_.empty()) Decide();
      if (mode_ == LineMode::kStart) mode_ = LineMode::kText;
      if (mode_ == LineMode::kFence || mode_ == LineMode::kRule) {
        EndLine();
        return;
      }
      EndText();
      return;
    case LineMode::kFence: {
      std::string lang(strings::TrimAsciiSpace(std::string_view(pending_).substr(fence_.size())));
      pending_.clear();
      OpenCode(std::move(lang));
      return;
    }
    case LineMode::kRule: {
      std::string_view t = strings::TrimAsciiSpace(pending_);
      const bool rule = t.size() >= 3 && (t[0] == '-' || t[0] == '*' || t[0] == '_') &&
                        std::all_of(t.begin(), t.end(), [&](char c) { return c == t[0]; });
      if (rule) {
        Emit(th_.Muted(Repeat(sym_.rule, 24)) + "\n");
        pending_.clear();
        mode_ = LineMode::kStart;
        return;
      }
      mode_ = LineMode::kText;
      EndText();
      return;
    }
    case LineMode::kCode:
      if (strings::TrimAsciiSpace(pending_) == fence_) {
        Emit(th_.Muted(Repeat(sym_.rule, 3)) + "\n");
        mode_ = LineMode::kStart;
        block_.reset();
      } else {
        Emit(Highlight(pending_) + "\n");
      }
      pending_.clear();
      return;
    default:
      EndText();
      return;
  }
}

void Markdown::EndText() {
  Emit(Styled(RenderInline(pending_)) + "\n");
  pending_.clear();
  mode_ = LineMode::kStart;
  level_ = 0;
}

void Markdown::OpenCode(std::string lang) {
  mode_ = LineMode::kCode;
  lang_ = std::move(lang);
  block_.reset();
  if (th_.On() && !lang_.empty()) {
    if (!engine_asked_) {
      engine_asked_ = true;
      engine_ = engine_source_ ? engine_source_() : nullptr;
    }
    if (engine_) block_ = engine_->Open(lang_, th_.level);
  }
  const std::string rule2 = Repeat(sym_.rule, 2);
  Emit(th_.Muted(rule2 + " " + (lang_.empty() ? std::string("code") : lang_) + " " + rule2) + "\n");
}

std::string Markdown::Highlight(std::string_view line) {
  if (!block_) return std::string(line);
  std::string out;
  if (!block_->Line(line, &out)) return std::string(line);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Markdown::Styled(std::string_view text) const {
  switch (mode_) {
    case LineMode::kHeading:
      return level_ == 1 ? th_.Bold(th_.Accent(text)) : th_.Bold(text);
    case LineMode::kQuote:
      return th_.Muted(th_.Italic(text));
    default:
      return std::string(text);
  }
}

void Markdown::Emit(std::string_view text) {
  if (text.empty()) return;
  out_.append(text);
  size_t nl = text.rfind('\n');
  if (nl != std::string_view::npos) {
    col_ = VisibleBytes(text.substr(nl + 1));
  } else {
    col_ += VisibleBytes(text);
  }
}

void Markdown::Drain() {
  if (out_.empty()) return;
  if (w_) w_->Write(out_);
  out_.clear();
}

void Markdown::Flush() {
  if (!partial_.empty()) {
    Feed(partial_);
    partial_.clear();
  }
  if (!pending_.empty() || mode_ == LineMode::kCode) {
    switch (mode_) {
      case LineMode::kStart:
      case LineMode::kFence:
      case LineMode::kRule:
        Emit(RenderInline(pending_));
        break;
      case LineMode::kCode:
        if (!pending_.empty()) Emit(Highlight(pending_));
        break;
      default:
        Emit(Styled(RenderInline(pending_)));
        break;
    }
  }
  pending_.clear();
  mode_ = LineMode::kStart;
  level_ = 0;
  block_.reset();
  Drain();
}

std::string Markdown::RenderInline(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '`') {
      size_t j = text.find('`', i + 1);
      if (j != std::string_view::npos) {
        std::string_view inner = text.substr(i + 1, j - i - 1);
        out += th_.Code(inner);
        i = j + 1;
        continue;
      }
    } else if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t j = text.find("**", i + 2);
      if (j != std::string_view::npos && j > i + 2) {
        out += th_.Bold(RenderInline(text.substr(i + 2, j - i - 2)));
        i = j + 2;
        continue;
      }
    } else if (IsMarker(c) && ItalicOpener(text, i)) {
      size_t j = ClosingItalic(text, i + 1, c);
      if (j != std::string_view::npos) {
        out += th_.Italic(RenderInline(text.substr(i + 1, j - i - 1)));
        i = j + 1;
        continue;
      }
    } else if (c == '[') {
      size_t k = text.find("](", i + 1);
      size_t p = k == std::string_view::npos ? k : text.find(')', k + 2);
      if (p != std::string_view::npos) {
        std::string_view label = text.substr(i + 1, k - i - 1);
        std::string_view target = text.substr(k + 2, p - k - 2);
        out += th_.Underline(RenderInline(label));
        if (!target.empty() && target != label) out += th_.Muted(" (" + std::string(target) + ")");
        i = p + 1;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

size_t Markdown::SafeCut(std::string_view text) {
  bool in_code = false, in_link = false, in_bold = false;
  char italic = 0;
  size_t safe = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_code) {
      if (c == '`') in_code = false;
    } else if (c == '`') {
      in_code = true;
    } else if (in_link && c == ')') {
      in_link = false;
    } else if (c == '[') {
      in_link = true;
    } else if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      in_bold = !in_bold;
      ++i;
    } else if (IsMarker(c) && italic == c) {
      italic = 0;
    } else if (IsMarker(c) && italic == 0 && ItalicOpener(text, i)) {
      italic = c;
    }
    const char b = text[i];
    if (in_code || in_link || in_bold || italic != 0) continue;
    if (b == '`' || b == '*' || b == '_' || b == '[' || b == '!') continue;
    if (i + 1 < text.size() && IsMarker(text[i + 1])) {
      const auto u = static_cast<unsigned char>(b);
      if (u >= 0x80 || IsDigit(u) || IsLetter(u)) continue;
    }
    safe = i + 1;
  }
  // Never cut inside a character.
  while (safe > 0 && safe < text.size() && (static_cast<unsigned char>(text[safe]) & 0xC0) == 0x80) --safe;
  return safe;
}

}  // namespace vrn::ui
