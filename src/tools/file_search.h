// Searching the lines of one file for a regular expression: the engine of
// the grep tool.
//
// A file is read in large chunks into a bounded buffer (never mapped: a file
// truncated by another program while mapped would kill us with SIGBUS, and
// never held whole: memory stays bounded for a file of any size). The
// expression runs over many lines of a chunk at once, and only a line that
// holds a match is looked at on its own, so a file without matches costs one
// pass of the engine.
//
// Lines are the pieces between "\n"; a final "\n" ends the last line (it
// does not start an empty one). A line longer than kMaxWindow is searched in
// overlapping windows: a match in it is found when it is at most kOverlap
// bytes long.
//
// Thread-safety: a GrepPattern is immutable and may be shared by threads; a
// FileSearcher belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace re2 {
class RE2;
}

namespace vrn::tools {

// Lines longer than this are cut in the results and followed by "…".
inline constexpr std::size_t kMaxLineBytes = 300;
// A file with a zero byte among its first kBinaryProbe bytes is binary.
inline constexpr std::size_t kBinaryProbe = 8000;
// The largest buffer a search holds; longer lines are searched in windows.
inline constexpr std::size_t kMaxWindow = 8 << 20;
// How much consecutive windows of one long line overlap.
inline constexpr std::size_t kOverlap = 64 << 10;

// The compiled expression of one grep call.
class GrepPattern {
 public:
  // Compiles `pattern` (RE2 syntax), case-insensitively with `ignore_case`.
  // An invalid pattern gives the engine's error text.
  static Result<std::shared_ptr<const GrepPattern>> Compile(std::string_view pattern,
                                                            bool ignore_case);
  ~GrepPattern();
  GrepPattern(const GrepPattern&) = delete;
  GrepPattern& operator=(const GrepPattern&) = delete;

  // Whether `line` (without its "\n") holds a match.
  bool MatchesLine(std::string_view line) const;

 private:
  GrepPattern();
  friend class FileSearcher;

  std::string literal_;              // a text every match contains, or ""
  std::unique_ptr<re2::RE2> line_;   // the expression, matched against one line
  // The same expression in multi-line mode, never matching "\n": it finds a
  // match in a run of lines exactly where line_ finds one in a line. Null
  // when the expression uses an assertion that would differ (\A, \z, a
  // switched-off multi-line flag).
  std::unique_ptr<re2::RE2> block_;
};

// A text of at least three bytes that every match of `pattern` (RE2
// syntax, case-sensitive) contains, or "" when none is found. Conservative:
// any construct it does not understand (alternation, flags, most escapes)
// gives "". Lets a search skip text without the text with memmem, as the
// standard grep does.
std::string RequiredLiteral(std::string_view pattern);

// Searches open regular files, reusing one buffer.
class FileSearcher {
 public:
  explicit FileSearcher(std::shared_ptr<const GrepPattern> pattern);

  // Reads `fd` from its current offset (at most `size_hint` bytes when it
  // is not negative: the size seen when the file was opened, so a file that
  // keeps growing still ends) and appends "<display>:<line number>:<line>\n"
  // to `out` for each matching line, at most `max_matches` of them. Returns
  // the number appended: 0 for a binary file or one that cannot be read.
  // Fails only when `ctx` is cancelled (checked between chunks).
  Result<int> Search(const Context& ctx, int fd, std::int64_t size_hint,
                     std::string_view display, int max_matches, std::string& out);

 private:
  bool Fill(int fd);
  void Grow(std::size_t cap);

  std::shared_ptr<const GrepPattern> pattern_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  // The state of the file being searched.
  std::size_t len_ = 0;
  std::int64_t left_ = -1;  // bytes still to read, or -1 for no limit
  bool eof_ = false;
};

// `line` as it appears in a result: trailing "\r" removed, cut after
// kMaxLineBytes bytes and followed by "…" when longer, and made valid UTF-8
// (a character split by the cut is dropped, other invalid bytes become
// U+FFFD) so that the result stays valid JSON text.
std::string ResultLine(std::string_view line);

}  // namespace vrn::tools
