#include "ui/line_editor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <utf8proc.h>

#include "platform/fs.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "platform/writer.h"

namespace vrn::ui {
namespace {

constexpr std::size_t kReadChunk = 256;
constexpr int kEscTimeoutMs = 50;
constexpr std::size_t kMaxCsiBytes = 32;
constexpr int kDefaultWidth = 80;
constexpr int kDefaultMaxHistory = 500;
constexpr int kDefaultMaxSuggest = 8;

using Line = std::vector<char32_t>;

// Outcomes of the reading helpers that end a wait without input.
struct NoData {};  // a timed read found nothing
struct Woken {};   // the extra descriptor of a wait became readable

Error NoDataError() { return Error::With(NoData{}, "lineedit: no data yet"); }
Error WokenError() { return Error::With(Woken{}, "lineedit: woken"); }
Error EndOfInputError() { return Error::With(EndOfInput{}, "end of input"); }
Error InterruptedError() { return Error::With(Interrupted{}, "interrupted"); }

// ---- UTF-8 ------------------------------------------------------------------

enum class Decode { kComplete, kIncomplete, kInvalid };
struct Decoded {
  Decode kind;
  char32_t cp = 0;
  std::size_t len = 0;
};

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length a lead byte announces (1 for anything that is no lead).
std::size_t SequenceLength(char lead) {
  auto c = static_cast<unsigned char>(lead);
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 1;
}

// Decodes the code point at the front of `b` (not empty). A sequence that is
// cut short but could still complete is kIncomplete; bytes that can never
// form one are kInvalid, one byte, U+FFFD.
Decoded DecodeFront(std::string_view b) {
  auto c = static_cast<unsigned char>(b[0]);
  if (c < 0x80) return {Decode::kComplete, c, 1};
  std::size_t n = SequenceLength(b[0]);
  if (n == 1) return {Decode::kInvalid, 0xFFFD, 1};
  char32_t cp = c & (0xFF >> (n + 1));
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c == 0xE0) lo = 0xA0;            // no overlong forms
  if (c == 0xED) hi = 0x9F;            // no surrogates
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  for (std::size_t i = 1; i < n; ++i) {
    if (i >= b.size()) return {Decode::kIncomplete};
    auto d = static_cast<unsigned char>(b[i]);
    if (d < (i == 1 ? lo : 0x80) || d > (i == 1 ? hi : 0xBF)) return {Decode::kInvalid, 0xFFFD, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {Decode::kComplete, cp, n};
}

std::size_t Utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The byte offset of code point `pos` in the UTF-8 form of `line`.
std::size_t ByteOffset(const Line& line, std::size_t pos) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < pos && i < line.size(); ++i) bytes += Utf8Length(line[i]);
  return bytes;
}

// The index of the code point that starts at byte `offset` (or the first one
// after it) of the UTF-8 form of `line`; the code point count beyond the end.
std::size_t IndexOfByte(const Line& line, std::ptrdiff_t offset) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (static_cast<std::ptrdiff_t>(bytes) >= offset) return i;
    bytes += Utf8Length(line[i]);
  }
  return line.size();
}

// How many of the first `size` bytes of `b` to hand out so that no UTF-8
// sequence is split, unless the first sequence alone does not fit.
std::size_t CutPoint(std::string_view b, std::size_t size) {
  if (size >= b.size() || !IsContinuation(b[size])) return size;
  std::size_t lead = size;
  while (lead > 0 && size - lead < 4 && IsContinuation(b[lead - 1])) --lead;
  if (lead == 0) return size;
  --lead;
  if (lead == 0 || SequenceLength(b[lead]) <= size - lead) return size;
  return lead;
}

// Whether `c` ends a CSI sequence.
bool IsFinal(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '~'; }

// ---- Code points and clusters -------------------------------------------------

// White space in the Unicode sense.
bool IsSpace(char32_t c) {
  if (c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0) return true;
  if (c < 0x100) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Where the grapheme clusters of `line` start, then line.size().
std::vector<std::size_t> Boundaries(const Line& line) {
  std::vector<std::size_t> b;
  b.reserve(line.size() + 1);
  utf8proc_int32_t state = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (i == 0 || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(line[i - 1]),
                                                   static_cast<utf8proc_int32_t>(line[i]), &state)) {
      b.push_back(i);
    }
  }
  b.push_back(line.size());
  return b;
}

// Columns of the cluster line[from, to): its widest code point (combining
// marks are 0, wide and emoji bases 2); an emoji presentation selector makes
// it 2. The same measure as text::DisplayWidth.
int ClusterWidth(const Line& line, std::size_t from, std::size_t to) {
  int w = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (line[i] == 0xFE0F) w = std::max(w, 2);
    w = std::max(w, utf8proc_charwidth(static_cast<utf8proc_int32_t>(line[i])));
  }
  return w;
}

std::size_t PrevBoundary(const std::vector<std::size_t>& b, std::size_t pos) {
  auto it = std::lower_bound(b.begin(), b.end(), pos);
  return it == b.begin() ? 0 : *std::prev(it);
}
std::size_t NextBoundary(const std::vector<std::size_t>& b, std::size_t pos) {
  auto it = std::upper_bound(b.begin(), b.end(), pos);
  return it == b.end() ? b.back() : *it;
}
// The boundary at or before / at or after `pos`.
std::size_t FloorBoundary(const std::vector<std::size_t>& b, std::size_t pos) {
  auto it = std::upper_bound(b.begin(), b.end(), pos);
  return it == b.begin() ? 0 : *std::prev(it);
}
std::size_t CeilBoundary(const std::vector<std::size_t>& b, std::size_t pos) {
  auto it = std::lower_bound(b.begin(), b.end(), pos);
  return it == b.end() ? b.back() : *it;
}

// Moving left from `pos`: white space, then the word before it.
std::size_t WordLeft(const Line& line, std::size_t pos) {
  while (pos > 0 && IsSpace(line[pos - 1])) --pos;
  while (pos > 0 && !IsSpace(line[pos - 1])) --pos;
  return pos;
}
// Moving right from `pos`: white space, then the word after it.
std::size_t WordRight(const Line& line, std::size_t pos) {
  while (pos < line.size() && IsSpace(line[pos])) ++pos;
  while (pos < line.size() && !IsSpace(line[pos])) ++pos;
  return pos;
}

// ---- Layout -------------------------------------------------------------------

struct Cell {
  int row = 0;
  int col = 0;
};

struct Layout {
  Cell cursor;          // where the cursor is shown
  Cell end;             // where the terminal's cursor is after the text
  bool filled = false;  // the text ends exactly at the right edge
};

// Where a terminal `cols` wide puts the cursor and the end of the text when
// a prompt `pw` columns wide and then `line` are written from column 0: a
// cluster that does not fit in the rest of a row starts the next row (as
// terminals wrap wide characters); a row written to its last column waits
// for the next character before it wraps.
Layout LayOut(int pw, const Line& line, const std::vector<std::size_t>& bounds, std::size_t pos, int cols) {
  int row = pw / cols, col = pw % cols;
  if (pw > 0 && col == 0) {
    --row;
    col = cols;
  }
  Layout out;
  bool cursor_set = false;
  auto place_cursor = [&] {
    out.cursor = col >= cols ? Cell{row + 1, 0} : Cell{row, col};
    cursor_set = true;
  };
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    int w = ClusterWidth(line, bounds[k], bounds[k + 1]);
    if (w > 0 && col > 0 && col + w > cols) {
      ++row;
      col = 0;
    }
    if (!cursor_set && bounds[k] >= pos) place_cursor();
    col += w;
  }
  if (!cursor_set) place_cursor();
  out.filled = col >= cols;
  out.end = out.filled ? Cell{row + 1, 0} : Cell{row, col};
  return out;
}

}  // namespace

// ---- Display helpers ------------------------------------------------------------

int RuneWidth(char32_t c) {
  if (c == 0 || c == 0x200D) return 0;
  if (c <= 0x10FFFF) {
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME) return 0;
  }
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3040, 0xA4CF},   {0xAC00, 0xD7A3},
      {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
      {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
  };
  for (const Range& r : kWide) {
    if (c >= r.lo && c <= r.hi) return 2;
  }
  return 1;
}

std::string DropANSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\33' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !IsFinal(static_cast<unsigned char>(text[j]))) ++j;
      i = j;  // the final character (or the end) is skipped too
      continue;
    }
    out += text[i];
  }
  return out;
}

int PromptWidth(std::string_view prompt) {
  int w = 0;
  for (char32_t c : text::Codepoints(DropANSI(prompt))) w += RuneWidth(c);
  return w;
}

std::string ClipWidth(std::string_view text, int max) {
  if (max < 1) return "";
  int w = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    Decoded d = DecodeFront(text.substr(end));
    std::size_t len = d.kind == Decode::kComplete ? d.len : 1;
    int cw = d.kind == Decode::kComplete ? RuneWidth(d.cp) : 1;
    if (w + cw > max) break;
    w += cw;
    end += len;
  }
  return std::string(text.substr(0, end));
}

// ---- The editor -------------------------------------------------------------------

// The editing state of one ReadLine.
struct EditState {
  Line line;
  std::size_t pos = 0;  // cursor, a code-point index on a cluster boundary
  std::string prompt;
  int cursor_row = 0;  // row of the cursor below the prompt's first row, as last drawn
  int end_row = 0;     // row of the end of the text, as last drawn
  std::vector<Suggestion> sugs;
  std::size_t sug_start = 0;  // where an accepted suggestion replaces text (<= pos)
  std::size_t sug_sel = 0;
  std::optional<Line> dismissed;  // the text for which the user hid the suggestions
  int sug_rows = 0;
  std::size_t hist_idx = 0;
  Line saved_line;  // the new line, kept while browsing the history
  // What the last redraw laid out, to find the cursor's row again after the
  // window's width changed.
  bool drawn = false;
  int drawn_cols = 0;
  int drawn_pw = 0;
  Line drawn_line;
  std::size_t drawn_pos = 0;
};

struct LineEditor::Impl {
  Impl(int in_fd, Writer* out_writer, EditorOptions options)
      : in(in_fd), out(out_writer), opt(std::move(options)) {
    max_history = opt.max_history > 0 ? static_cast<std::size_t>(opt.max_history) : kDefaultMaxHistory;
    max_suggest = opt.max_suggest > 0 ? static_cast<std::size_t>(opt.max_suggest) : kDefaultMaxSuggest;
    std::size_t skip = opt.history.size() > max_history ? opt.history.size() - max_history : 0;
    history.assign(opt.history.begin() + static_cast<std::ptrdiff_t>(skip), opt.history.end());
  }

  int in;
  Writer* out;
  EditorOptions opt;
  std::vector<std::string> history;  // oldest first, at most max_history
  std::size_t max_history;
  std::size_t max_suggest;
  std::string raw_buf;            // read but not yet consumed
  std::optional<Error> read_err;  // sticky
  std::string pending;            // type-ahead kept for the next ReadLine
  int eof_run = 0;                // end-of-file results in a row, raw mode
  bool term_mode = false;         // raw mode is on for this ReadLine
  bool skip_lf = false;           // a line ended with CR whose LF had not arrived yet

  // ---- Reading

  // Waits until the input is readable (true) or `wake_fd` is (false).
  bool WaitInput(int wake_fd) const {
    if (in < 0) return true;  // poll would skip it and wait forever; the read fails
    for (;;) {
      pollfd fds[2] = {{in, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return true;  // the read reports what is wrong
      }
      if (fds[0].revents) return true;
      if (wake_fd >= 0 && fds[1].revents) return false;
    }
  }

  // Whether the input becomes readable within `timeout_ms`.
  bool InputReady(int timeout_ms) const {
    for (;;) {
      pollfd p = {in, POLLIN, 0};
      int n = ::poll(&p, 1, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && (p.revents & POLLIN);
    }
  }

  // Reads up to one chunk into raw_buf. With a timeout (0 or more) it reads
  // only in raw mode and only when input arrives in time (else NoData);
  // without one it blocks, ending early with Woken when `wake_fd` becomes
  // readable.
  Result<void> Fill(int timeout_ms, int wake_fd = -1) {
    if (read_err) return Fail(*read_err);
    if (timeout_ms >= 0 && !(term_mode && InputReady(timeout_ms))) return Fail(NoDataError());
    for (;;) {
      if (timeout_ms < 0 && !WaitInput(wake_fd)) return Fail(WokenError());
      char buf[kReadChunk];
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n > 0) {
        raw_buf.append(buf, static_cast<std::size_t>(n));
        return {};
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (timeout_ms >= 0) return Fail(NoDataError());
        continue;
      }
      Error err = n == 0 ? EndOfInputError() : MakeSystemError("read", errno);
      // The end of a terminal's input is not final (Ctrl+D in its normal mode).
      if (n < 0 || !terminal::IsTerminal(in)) read_err = err;
      return Fail(err);
    }
  }

  // The next code point; invalid bytes give U+FFFD one byte at a time. A
  // blocking read in raw mode ends with Woken when the window is resized.
  Result<char32_t> NextRune(int timeout_ms) {
    for (;;) {
      if (!raw_buf.empty()) {
        Decoded d = DecodeFront(raw_buf);
        if (d.kind != Decode::kIncomplete) {
          raw_buf.erase(0, d.len);
          return d.cp;
        }
      }
      int wake = timeout_ms < 0 && term_mode ? terminal::ResizeFd() : -1;
      if (auto r = Fill(timeout_ms, wake); !r) return Fail(r.error());
    }
  }

  void PutBack(char32_t c) {
    std::string bytes;
    text::AppendUtf8(bytes, c);
    raw_buf.insert(0, bytes);
  }

  // ---- Drawing

  int Cols() const {
    int cols = opt.width ? opt.width() : kDefaultWidth;
    return cols > 0 ? cols : kDefaultWidth;
  }

  void RefreshSuggest(EditState& st) {
    if (!opt.suggest) return;
    if (st.dismissed && *st.dismissed == st.line) {
      st.sugs.clear();
      return;
    }
    st.dismissed.reset();
    std::optional<std::string> selected;
    if (st.sug_sel < st.sugs.size()) selected = st.sugs[st.sug_sel].text;
    SuggestionList list = opt.suggest(text::Encode(st.line), ByteOffset(st.line, st.pos));
    if (list.items.size() > max_suggest) list.items.resize(max_suggest);
    st.sugs = std::move(list.items);
    st.sug_sel = 0;
    if (selected) {
      for (std::size_t i = 0; i < st.sugs.size(); ++i) {
        if (st.sugs[i].text == *selected) st.sug_sel = i;
      }
    }
    st.sug_start = list.start < 0 ? st.pos : std::min(IndexOfByte(st.line, list.start), st.pos);
  }

  // Redraws the prompt, the line and the suggestion rows in one write,
  // after `prefix`.
  void Render(EditState& st, std::string_view prefix = {}) {
    int cols = Cols();
    RefreshSuggest(st);
    if (st.drawn && cols != st.drawn_cols) {
      // The terminal has re-wrapped what was drawn: find the cursor's row
      // under the new width.
      st.cursor_row =
          LayOut(st.drawn_pw, st.drawn_line, Boundaries(st.drawn_line), st.drawn_pos, cols).cursor.row;
    }
    int pw = text::DisplayWidth(DropANSI(st.prompt));
    Layout lay = LayOut(pw, st.line, Boundaries(st.line), st.pos, cols);

    std::string buf(prefix);
    if (st.cursor_row > 0) buf += "\33[" + std::to_string(st.cursor_row) + "A";
    buf += "\r\33[J";
    buf += st.prompt;
    buf += text::Encode(st.line);
    if (lay.filled) buf += "\r\n";
    for (std::size_t i = 0; i < st.sugs.size(); ++i) {
      std::string row = "  " + st.sugs[i].text;
      if (!st.sugs[i].hint.empty()) row += "  " + st.sugs[i].hint;
      row = std::string(text::TruncateToWidth(row, cols - 1));
      buf += "\r\n";
      buf += i == st.sug_sel ? "\33[7m" + row + "\33[0m" : row;
    }
    int up = static_cast<int>(st.sugs.size()) + lay.end.row - lay.cursor.row;
    if (up > 0) buf += "\33[" + std::to_string(up) + "A";
    buf += "\r";
    if (lay.cursor.col > 0) buf += "\33[" + std::to_string(lay.cursor.col) + "C";
    out->Write(buf);

    st.cursor_row = lay.cursor.row;
    st.end_row = lay.end.row;
    st.sug_rows = static_cast<int>(st.sugs.size());
    st.drawn = true;
    st.drawn_cols = cols;
    st.drawn_pw = pw;
    st.drawn_line = st.line;
    st.drawn_pos = st.pos;
  }

  // Before the editor leaves the line: the cursor goes to the end of the
  // text (so that what follows starts below all of it) and suggestion rows
  // are removed. Redraws only when that changes something, or `changed`.
  void Finish(EditState& st, bool changed = false) {
    if (!changed && st.sug_rows == 0 && st.pos == st.line.size()) return;
    st.dismissed = st.line;
    st.sugs.clear();
    st.pos = st.line.size();
    Render(st);
  }

  // ---- Editing

  void Erase(EditState& st, std::size_t from, std::size_t to) {
    st.line.erase(st.line.begin() + static_cast<std::ptrdiff_t>(from),
                  st.line.begin() + static_cast<std::ptrdiff_t>(to));
    if (st.pos > to) {
      st.pos -= to - from;
    } else if (st.pos > from) {
      st.pos = from;
    }
  }

  void Replace(EditState& st, std::size_t from, const Line& with) {
    std::size_t to = st.pos;
    st.line.erase(st.line.begin() + static_cast<std::ptrdiff_t>(from),
                  st.line.begin() + static_cast<std::ptrdiff_t>(to));
    st.line.insert(st.line.begin() + static_cast<std::ptrdiff_t>(from), with.begin(), with.end());
    st.pos = from + with.size();
  }

  // Keeps the cursor off the inside of a cluster (an insertion can join the
  // code points around it into one).
  void SnapCursor(EditState& st) { st.pos = CeilBoundary(Boundaries(st.line), st.pos); }

  void DeleteWordLeft(EditState& st) {
    std::size_t from = FloorBoundary(Boundaries(st.line), WordLeft(st.line, st.pos));
    Erase(st, from, st.pos);
  }

  // Deletes the cluster under the cursor; false at the end of the line.
  bool DeleteUnder(EditState& st) {
    if (st.pos >= st.line.size()) return false;
    Erase(st, st.pos, NextBoundary(Boundaries(st.line), st.pos));
    return true;
  }

  void LoadHistory(EditState& st, const Line& line) {
    st.line = line;
    st.pos = st.line.size();
  }

  void AcceptSuggestion(EditState& st) {
    Line with = text::Codepoints(st.sugs[st.sug_sel].text);
    with.push_back(' ');
    Replace(st, std::min(st.sug_start, st.pos), with);
    st.sugs.clear();
    st.sug_sel = 0;
    SnapCursor(st);
  }

  void HandleTab(EditState& st) {
    if (!opt.complete) return;
    Completion c = opt.complete(text::Encode(st.line), ByteOffset(st.line, st.pos));
    if (c.candidates.empty()) return;
    std::size_t from = c.start < 1 ? 0 : std::min(IndexOfByte(st.line, c.start), st.pos);
    if (c.candidates.size() == 1) {
      Line with = text::Codepoints(c.candidates[0]);
      with.push_back(' ');
      Replace(st, from, with);
      SnapCursor(st);
      Render(st);
      return;
    }
    Line prefix = text::Codepoints(c.candidates[0]);
    for (std::size_t i = 1; i < c.candidates.size(); ++i) {
      Line other = text::Codepoints(c.candidates[i]);
      auto diff = std::mismatch(prefix.begin(), prefix.end(), other.begin(), other.end());
      prefix.erase(diff.first, prefix.end());
    }
    Line range(st.line.begin() + static_cast<std::ptrdiff_t>(from),
               st.line.begin() + static_cast<std::ptrdiff_t>(st.pos));
    if (prefix.size() > range.size() && std::equal(range.begin(), range.end(), prefix.begin())) {
      Replace(st, from, prefix);
      SnapCursor(st);
      Render(st);
      return;
    }
    // The candidates go below all of the input, and the input is drawn
    // anew below them.
    std::string list;
    if (st.end_row > st.cursor_row) list += "\33[" + std::to_string(st.end_row - st.cursor_row) + "B";
    list += "\r\n";
    for (std::size_t i = 0; i < c.candidates.size(); ++i) {
      if (i > 0) list += "  ";
      list += c.candidates[i];
    }
    list += "\r\n";
    st.cursor_row = 0;
    st.drawn = false;
    Render(st, list);
  }

  enum class Move { kUp, kDown, kRight, kLeft, kHome, kEnd, kDelete, kWordRight, kWordLeft, kShiftTab };

  void Apply(EditState& st, Move m) {
    auto bounds = Boundaries(st.line);
    switch (m) {
      case Move::kUp:
        if (!st.sugs.empty()) {
          st.sug_sel = (st.sug_sel + st.sugs.size() - 1) % st.sugs.size();
        } else if (st.hist_idx > 0) {
          if (st.hist_idx == history.size()) st.saved_line = st.line;
          --st.hist_idx;
          LoadHistory(st, text::Codepoints(history[st.hist_idx]));
        }
        break;
      case Move::kDown:
        if (!st.sugs.empty()) {
          st.sug_sel = (st.sug_sel + 1) % st.sugs.size();
        } else if (st.hist_idx < history.size()) {
          ++st.hist_idx;
          LoadHistory(st,
                      st.hist_idx == history.size() ? st.saved_line : text::Codepoints(history[st.hist_idx]));
        }
        break;
      case Move::kRight: st.pos = NextBoundary(bounds, st.pos); break;
      case Move::kLeft: st.pos = PrevBoundary(bounds, st.pos); break;
      case Move::kHome: st.pos = 0; break;
      case Move::kEnd: st.pos = st.line.size(); break;
      case Move::kDelete: DeleteUnder(st); break;
      case Move::kWordRight: st.pos = CeilBoundary(bounds, WordRight(st.line, st.pos)); break;
      case Move::kWordLeft: st.pos = FloorBoundary(bounds, WordLeft(st.line, st.pos)); break;
      case Move::kShiftTab:
        if (opt.on_shift_tab) opt.on_shift_tab();
        st.prompt = opt.prompt ? opt.prompt() : "";
        break;
    }
  }

  void DismissSuggestions(EditState& st) {
    if (st.sugs.empty()) return;
    st.dismissed = st.line;
    st.sugs.clear();
    Render(st);
  }

  void HandleEscape(EditState& st) {
    // Keys that send sequences send them at once; a lone ESC is followed by
    // nothing within the timeout.
    int timeout = term_mode ? kEscTimeoutMs : 0;
    auto next = NextRune(timeout);
    if (!next) {
      DismissSuggestions(st);
      return;
    }
    char32_t c = *next;
    if (c == 0x08 || c == 0x7F) {  // Alt+Backspace
      DeleteWordLeft(st);
      Render(st);
    } else if (c == 'O') {
      static constexpr std::pair<char32_t, Move> kSs3[] = {
          {'C', Move::kRight}, {'D', Move::kLeft}, {'F', Move::kEnd}, {'H', Move::kHome}};
      auto final_key = NextRune(timeout);
      if (!final_key) return;
      for (const auto& [key, move] : kSs3) {
        if (key == *final_key) {
          Apply(st, move);
          Render(st);
        }
      }
    } else if (c == '[') {
      std::string seq;
      while (auto r = NextRune(timeout)) {
        text::AppendUtf8(seq, *r);
        if (IsFinal(*r) || seq.size() > kMaxCsiBytes) break;
      }
      static constexpr std::pair<std::string_view, Move> kCsi[] = {
          {"A", Move::kUp},           {"B", Move::kDown},        {"C", Move::kRight},
          {"D", Move::kLeft},         {"H", Move::kHome},        {"1~", Move::kHome},
          {"F", Move::kEnd},          {"4~", Move::kEnd},        {"3~", Move::kDelete},
          {"1;5C", Move::kWordRight}, {"1;5D", Move::kWordLeft}, {"Z", Move::kShiftTab}};
      for (const auto& [text, move] : kCsi) {
        if (text == seq) Apply(st, move);
      }
      Render(st);
    } else {
      PutBack(c);
      DismissSuggestions(st);
    }
  }

  Result<std::string> Submit(EditState& st, bool changed) {
    // The rest of a paste and keys typed ahead wait for the next line.
    if (term_mode) {
      pending += raw_buf;
      raw_buf.clear();
    }
    Finish(st, changed);
    out->Write("\r\n");
    return text::Encode(st.line);
  }

  Result<std::string> Enter(EditState& st, char32_t key) {
    if (key == '\r') {
      if (!raw_buf.empty() && raw_buf[0] == '\n') {
        raw_buf.erase(0, 1);
      } else if (raw_buf.empty()) {
        skip_lf = true;
      }
    }
    if (st.sugs.empty()) return Submit(st, false);
    bool submit = st.sugs[st.sug_sel].submit;
    AcceptSuggestion(st);
    if (!submit) {
      Render(st);
      return Fail(NoDataError());  // keep editing
    }
    while (!st.line.empty() && st.line.back() == ' ') st.line.pop_back();
    st.pos = st.line.size();
    return Submit(st, true);
  }

  void ResetLine(EditState& st) {
    st.line.clear();
    st.pos = 0;
    st.sugs.clear();
    st.sug_sel = 0;
    st.dismissed.reset();
    st.hist_idx = history.size();
    st.saved_line.clear();
  }

  // Applies one key. Returns the result of ReadLine when the key ends the
  // line, NoData to go on editing.
  Result<std::string> HandleKey(EditState& st, char32_t c) {
    switch (c) {
      case 0x01: st.pos = 0; break;
      case 0x03:
        if (st.line.empty()) {
          Finish(st);
          out->Write("^C\r\n");
          return Fail(InterruptedError());
        }
        Finish(st);
        ResetLine(st);
        st.cursor_row = 0;
        st.drawn = false;
        Render(st, "^C\r\n");
        return Fail(NoDataError());
      case 0x04:
        if (st.line.empty()) {
          Finish(st);
          out->Write("\r\n");
          return Fail(EndOfInputError());
        }
        if (!DeleteUnder(st)) return Fail(NoDataError());
        break;
      case 0x05: st.pos = st.line.size(); break;
      case 0x08:
      case 0x7F:
        if (st.pos == 0) return Fail(NoDataError());
        Erase(st, PrevBoundary(Boundaries(st.line), st.pos), st.pos);
        break;
      case 0x09:
        if (!st.sugs.empty()) {
          AcceptSuggestion(st);
          break;
        }
        HandleTab(st);
        return Fail(NoDataError());
      case 0x0B: Erase(st, st.pos, st.line.size()); break;
      case 0x0C:
        st.cursor_row = 0;
        st.drawn = false;
        Render(st, "\33[H\33[2J");
        return Fail(NoDataError());
      case 0x0A:
      case 0x0D: return Enter(st, c);
      case 0x15: Erase(st, 0, st.pos); break;
      case 0x17: DeleteWordLeft(st); break;
      case 0x1B: HandleEscape(st); return Fail(NoDataError());
      default:
        if (c < 0x20) return Fail(NoDataError());
        st.line.insert(st.line.begin() + static_cast<std::ptrdiff_t>(st.pos), c);
        ++st.pos;
        SnapCursor(st);
        break;
    }
    Render(st);
    return Fail(NoDataError());
  }

  Result<std::string> Edit() {
    EditState st;
    st.prompt = opt.prompt ? opt.prompt() : "";
    st.hist_idx = history.size();
    Render(st);
    for (;;) {
      auto r = NextRune(-1);
      if (!r) {
        if (Is<Woken>(r.error())) {  // the window was resized
          terminal::ClearResize();
          Render(st);
          continue;
        }
        // A terminal may report the end of input spuriously; a third one in
        // a row is taken for real.
        if (term_mode && Is<EndOfInput>(r.error()) && ++eof_run <= 2) continue;
        out->Write("\r\n");
        return Fail(r.error());
      }
      eof_run = 0;
      if (skip_lf) {
        skip_lf = false;
        if (*r == '\n') continue;
      }
      auto result = HandleKey(st, *r);
      if (result || !Is<NoData>(result.error())) return result;
    }
  }

  Result<std::string> ReadLine() {
    term_mode = false;
    eof_run = 0;
    if (!pending.empty()) {
      raw_buf.insert(0, pending);
      pending.clear();
    }
    std::unique_ptr<terminal::RawMode> raw;
    if (terminal::IsTerminal(in)) {
      if (auto mode = terminal::RawMode::Enter(in)) {
        raw = std::move(*mode);
        term_mode = true;
      }
    }
    Result<std::string> result = Edit();
    term_mode = false;
    if (raw) {
      if (auto restored = raw->Restore(); !restored) {
        out->Write("\r\nterminal: restore failed: " + restored.error().Message() + "\r\n");
      }
    }
    return result;
  }

  Result<std::size_t> Read(char* buf, std::size_t size, const ContextPtr& cancel) {
    if (size == 0) return 0;
    fs::UniqueFd wake;
    CancelHook hook;
    for (;;) {
      if (skip_lf && !raw_buf.empty()) {
        skip_lf = false;
        if (raw_buf[0] == '\n') raw_buf.erase(0, 1);
      }
      if (!raw_buf.empty()) break;
      if (cancel && cancel->Cancelled()) return Fail(cancel->Error());
      if (cancel && !wake) {
        wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake) {
          int fd = wake.get();
          hook = cancel->OnCancel([fd] {
            std::uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
          });
        }
      }
      if (auto r = Fill(-1, wake ? wake.get() : -1); !r) {
        if (Is<Woken>(r.error())) return Fail(cancel->Error());
        return Fail(r.error());
      }
    }
    std::size_t nl = raw_buf.find('\n');
    std::size_t n = nl == std::string::npos ? raw_buf.size() : nl + 1;
    if (n > size) n = CutPoint(raw_buf, size);
    std::memcpy(buf, raw_buf.data(), n);
    raw_buf.erase(0, n);
    return n;
  }
};

LineEditor::LineEditor(int in_fd, Writer* out, EditorOptions options)
    : impl_(std::make_unique<Impl>(in_fd, out, std::move(options))) {}

LineEditor::~LineEditor() = default;

Result<std::string> LineEditor::ReadLine() { return impl_->ReadLine(); }

void LineEditor::AddHistory(std::string line) {
  auto& h = impl_->history;
  if (line.empty() || (!h.empty() && h.back() == line)) return;
  h.push_back(std::move(line));
  if (h.size() > impl_->max_history) {
    h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(h.size() - impl_->max_history));
  }
}

std::vector<std::string> LineEditor::History() const { return impl_->history; }

Result<std::size_t> LineEditor::Read(char* buf, std::size_t size, const ContextPtr& cancel) {
  return impl_->Read(buf, size, cancel);
}

}  // namespace vrn::ui
