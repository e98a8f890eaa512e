#include "tools/file_search.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/text.h"

namespace vrn::tools {

namespace {

// The buffer a search starts with; it grows (up to kMaxWindow) only for a
// line that does not fit.
constexpr std::size_t kChunk = 1 << 20;

// Whether `pattern` uses an assertion whose meaning differs between one
// line and a run of lines in multi-line mode: \A and \z (start and end of
// the whole text) and a group that switches the multi-line flag off.
bool NeedsLineByLine(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      char c = pattern[++i];
      if (c == 'A' || c == 'z') return true;
      continue;
    }
    if (pattern.substr(i, 2) != "(?") continue;
    bool negated = false;
    for (std::size_t j = i + 2; j < pattern.size() && pattern[j] != ')' && pattern[j] != ':'; ++j) {
      if (pattern[j] == '-') negated = true;
      if (pattern[j] == 'm' && negated) return true;
    }
  }
  return false;
}

// Removes the last character (all bytes of a UTF-8 sequence) of `run`.
void PopCharacter(std::string& run) {
  while (!run.empty() && (static_cast<unsigned char>(run.back()) & 0xC0) == 0x80) run.pop_back();
  if (!run.empty()) run.pop_back();
}

// The index of the "]" that closes the class opened at pattern[open], or
// npos.
std::size_t ClassEnd(std::string_view pattern, std::size_t open) {
  std::size_t j = open + 1;
  if (j < pattern.size() && pattern[j] == '^') ++j;
  if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading "]" is literal
  while (j < pattern.size() && pattern[j] != ']') {
    if (pattern[j] == '\\') {
      ++j;
    } else if (pattern.substr(j, 2) == "[:") {
      std::size_t close = pattern.find(":]", j + 2);
      if (close == std::string_view::npos) return close;
      j = close + 1;
    }
    ++j;
  }
  return j < pattern.size() ? j : std::string_view::npos;
}

// The index of the ")" that closes the group opened at pattern[open], or
// npos.
std::size_t GroupEnd(std::string_view pattern, std::size_t open) {
  int depth = 0;
  for (std::size_t j = open; j < pattern.size(); ++j) {
    char c = pattern[j];
    if (c == '\\') {
      ++j;
    } else if (c == '[') {
      j = ClassEnd(pattern, j);
      if (j == std::string_view::npos) return j;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return j;
    }
  }
  return std::string_view::npos;
}

// The index of the "}" of a counted repetition "{n}", "{n,}" or "{n,m}"
// at pattern[open], or npos when it is not one; `min` gets n.
std::size_t RepeatEnd(std::string_view pattern, std::size_t open, int* min) {
  std::size_t j = open + 1;
  std::size_t digits = j;
  while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') ++j;
  if (j == digits || j - digits > 4) return std::string_view::npos;
  *min = std::stoi(std::string(pattern.substr(digits, j - digits)));
  if (j < pattern.size() && pattern[j] == ',') {
    ++j;
    while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') ++j;
  }
  return j < pattern.size() && pattern[j] == '}' ? j : std::string_view::npos;
}

// The number of "\n" bytes in [p, p + n), eight bytes at a time.
std::size_t CountNewlines(const char* p, std::size_t n) {
  constexpr std::uint64_t kNewlines = 0x0a0a0a0a0a0a0a0aULL;
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    std::uint64_t x = w ^ kNewlines;  // zero bytes where "\n" was
    std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    count += static_cast<std::size_t>(__builtin_popcountll(zero));
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

bool MatchRange(const re2::RE2& re, std::string_view text, std::size_t start, std::size_t end) {
  return re.Match(re2::StringPiece(text.data(), text.size()), start, end, re2::RE2::UNANCHORED,
                  nullptr, 0);
}

void AppendResult(std::string& out, std::string_view display, std::int64_t line_no,
                  std::string_view line) {
  out += display;
  out += ':';
  out += fmt::format_int(line_no).c_str();
  out += ':';
  out += ResultLine(line);
  out += '\n';
}

}  // namespace

std::string RequiredLiteral(std::string_view pattern) {
  constexpr std::size_t kMinLiteral = 3;
  // Without alternation every element outside a group is required; flags
  // could switch case-folding on for what follows.
  if (pattern.find('|') != std::string_view::npos || pattern.find("(?") != std::string_view::npos) {
    return {};
  }
  std::string best, run;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    switch (c) {
      case '\\': {
        if (i + 1 >= pattern.size()) return {};
        char d = pattern[++i];
        if (std::ispunct(static_cast<unsigned char>(d))) {
          run += d;
        } else if (std::strchr("wWdDsSbB", d) != nullptr) {
          end_run();
        } else {
          return {};  // \x, \p, \Q, \n ... left to the engine
        }
        break;
      }
      case '[':
        end_run();
        i = ClassEnd(pattern, i);
        if (i == std::string_view::npos) return {};
        break;
      case '(':
        end_run();
        i = GroupEnd(pattern, i);
        if (i == std::string_view::npos) return {};
        break;
      case '*':
      case '?':
        PopCharacter(run);  // the element before is optional
        end_run();
        break;
      case '{': {
        int min = 0;
        std::size_t close = RepeatEnd(pattern, i, &min);
        if (close == std::string_view::npos) return {};
        if (min == 0) PopCharacter(run);
        end_run();
        i = close;
        break;
      }
      case '+':
      case '.':
      case '^':
      case '$':
      case ')':
        end_run();
        break;
      case '\n':
        return {};
      default:
        run += c;
    }
  }
  end_run();
  return best.size() >= kMinLiteral ? best : std::string();
}

// ---- GrepPattern -----------------------------------------------------------------

GrepPattern::GrepPattern() = default;
GrepPattern::~GrepPattern() = default;

Result<std::shared_ptr<const GrepPattern>> GrepPattern::Compile(std::string_view pattern,
                                                                bool ignore_case) {
  std::string expr = (ignore_case ? "(?i)" : "") + std::string(pattern);
  std::shared_ptr<GrepPattern> p(new GrepPattern());
  re2::RE2::Options opts(re2::RE2::Quiet);
  p->line_ = std::make_unique<re2::RE2>(expr, opts);
  if (!p->line_->ok()) return Fail(p->line_->error());
  if (!ignore_case) p->literal_ = RequiredLiteral(pattern);
  if (!NeedsLineByLine(pattern)) {
    opts.set_never_nl(true);
    auto block = std::make_unique<re2::RE2>("(?m)" + expr, opts);
    if (block->ok()) p->block_ = std::move(block);
  }
  return std::shared_ptr<const GrepPattern>(std::move(p));
}

bool GrepPattern::MatchesLine(std::string_view line) const {
  return MatchRange(*line_, line, 0, line.size());
}

// ---- FileSearcher ----------------------------------------------------------------

FileSearcher::FileSearcher(std::shared_ptr<const GrepPattern> pattern)
    : pattern_(std::move(pattern)) {}

void FileSearcher::Grow(std::size_t cap) {
  // Uninitialised on purpose: only the pages a search touches cost memory.
  std::unique_ptr<char[]> bigger(new char[cap]);
  if (len_ > 0) std::memcpy(bigger.get(), buf_.get(), len_);
  buf_ = std::move(bigger);
  cap_ = cap;
}

// Reads until the buffer is full or the file (or its expected size) ends.
// A read error counts as the end of the file.
bool FileSearcher::Fill(int fd) {
  while (len_ < cap_ && !eof_) {
    std::size_t want = cap_ - len_;
    if (left_ >= 0) want = std::min(want, static_cast<std::size_t>(left_));
    if (want == 0) {
      eof_ = true;
      break;
    }
    ssize_t n = ::read(fd, buf_.get() + len_, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      break;
    }
    len_ += static_cast<std::size_t>(n);
    if (left_ >= 0) left_ -= n;
  }
  return len_ > 0;
}

Result<int> FileSearcher::Search(const Context& ctx, int fd, std::int64_t size_hint,
                                 std::string_view display, int max_matches, std::string& out) {
  if (max_matches <= 0) return 0;
  if (!buf_) Grow(kChunk);
  len_ = 0;
  left_ = size_hint;
  eof_ = false;
  const re2::RE2& line_re = *pattern_->line_;
  const re2::RE2* block_re = pattern_->block_.get();
  const std::string& literal = pattern_->literal_;

  int found = 0;
  std::int64_t line_no = 1;  // the number of the line that begins (or goes on) at buf_[0]
  bool first = true;
  // A line longer than the buffer, being searched window by window.
  bool long_line = false;
  bool long_matched = false;
  std::string long_head;  // its first bytes, for the result

  for (;;) {
    if (ctx.Cancelled()) return Fail(ctx.Error());
    if (!Fill(fd)) break;
    const char* b = buf_.get();
    if (first) {
      first = false;
      if (std::memchr(b, '\0', std::min(len_, kBinaryProbe)) != nullptr) return 0;
    }
    std::string_view all(b, len_);

    // [0, end) holds whole lines; only at the end of the file may the last
    // one lack its "\n".
    std::size_t end = len_;
    if (!eof_) {
      const void* nl = ::memrchr(b, '\n', len_);
      if (nl != nullptr) {
        end = static_cast<std::size_t>(static_cast<const char*>(nl) - b) + 1;
      } else if (cap_ < kMaxWindow) {
        Grow(std::min(cap_ * 2, kMaxWindow));
        continue;
      } else {
        // One window of a line longer than the buffer. Its last byte is
        // left out so that "$" cannot match where the line goes on; the
        // next window repeats the last kOverlap bytes.
        if (!long_line) long_head.assign(b, std::min(len_, kMaxLineBytes + 4));
        if (!long_matched) long_matched = MatchRange(line_re, all, long_line ? 1 : 0, len_ - 1);
        long_line = true;
        std::memmove(buf_.get(), b + len_ - kOverlap, kOverlap);
        len_ = kOverlap;
        continue;
      }
    }

    std::size_t pos = 0;
    std::size_t counted = 0;  // line_no is the number of the line at `counted`
    if (long_line) {
      // The long line ends here, at the first "\n" (or the end of the file).
      const void* nl = std::memchr(b, '\n', end);
      std::size_t le = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - b) : end;
      if (!long_matched) long_matched = MatchRange(line_re, all.substr(0, le), 1, le);
      if (long_matched) {
        AppendResult(out, display, line_no, long_head);
        if (++found == max_matches) return found;
      }
      long_line = long_matched = false;
      pos = le + 1;
      counted = pos;
      ++line_no;
    }

    while (pos < end) {
      std::size_t ls = pos;
      if (!literal.empty()) {
        // Every matching line holds the literal: go from one to the next.
        const void* hit = ::memmem(b + pos, end - pos, literal.data(), literal.size());
        if (hit == nullptr) break;
        auto q = static_cast<std::size_t>(static_cast<const char*>(hit) - b);
        const void* prev = q > pos ? ::memrchr(b + pos, '\n', q - pos) : nullptr;
        if (prev != nullptr) ls = static_cast<std::size_t>(static_cast<const char*>(prev) - b) + 1;
      } else if (block_re != nullptr) {
        re2::StringPiece m;
        if (!block_re->Match(re2::StringPiece(b, end), pos, end, re2::RE2::UNANCHORED, &m, 1)) break;
        auto p = static_cast<std::size_t>(m.data() - b);
        // An empty match after the final "\n" is not in any line.
        if (p == end && b[end - 1] == '\n') break;
        const void* prev = p > pos ? ::memrchr(b + pos, '\n', p - pos) : nullptr;
        if (prev != nullptr) ls = static_cast<std::size_t>(static_cast<const char*>(prev) - b) + 1;
      }
      const void* nl = std::memchr(b + ls, '\n', end - ls);
      std::size_t le = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - b) : end;
      line_no += static_cast<std::int64_t>(CountNewlines(b + counted, ls - counted));
      counted = ls;
      if (MatchRange(line_re, all.substr(ls, le - ls), 0, le - ls)) {
        AppendResult(out, display, line_no, all.substr(ls, le - ls));
        if (++found == max_matches) return found;
      }
      pos = le + 1;
    }
    if (eof_) break;
    line_no += static_cast<std::int64_t>(CountNewlines(b + counted, end - counted));
    std::memmove(buf_.get(), b + end, len_ - end);
    len_ -= end;
  }
  return found;
}

std::string ResultLine(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  bool cut = line.size() > kMaxLineBytes;
  if (cut) {
    line = line.substr(0, kMaxLineBytes);
    // Drop a character split by the cut: step back over up to three
    // continuation bytes to its lead byte and see whether it fits.
    std::size_t i = line.size();
    for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(line[i - 1]) & 0xC0) == 0x80; ++k) --i;
    if (i > 0) {
      auto c = static_cast<unsigned char>(line[i - 1]);
      std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (c >= 0xC0 && i - 1 + want > line.size()) line = line.substr(0, i - 1);
    }
  }
  std::string s = text::ValidUtf8(line) ? std::string(line) : text::Encode(text::Codepoints(line));
  if (cut) s += "…";
  return s;
}

}  // namespace vrn::tools
