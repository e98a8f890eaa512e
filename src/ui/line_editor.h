// The line editor: reads one line of user input from the terminal with
// in-place editing (cursor movement and word deletion over grapheme clusters,
// history, Tab completion, a live list of suggestions under the input line).
//
// The terminal is in raw mode only inside ReadLine and is restored on every
// way out of it, including a fatal signal or SIGTERM/SIGHUP while it is held.
// Between lines the editor is also the program's plain byte reader (Read),
// so that answers to questions asked in between come from the same input
// and type-ahead is never lost.
//
// Used by one thread, the REPL's.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace vrn {
class Writer;
}

namespace vrn::ui {

// One entry of the live suggestion list.
struct Suggestion {
  std::string text;  // what is inserted
  std::string hint;  // short description shown beside it; may be empty
  bool submit = false;  // accepting it with Enter also submits the line

  bool operator==(const Suggestion&) const = default;
};

// Candidates for Tab completion, and the byte offset where the replaced
// text starts.
struct Completion {
  std::vector<std::string> candidates;
  std::ptrdiff_t start = 0;
};

struct SuggestionList {
  std::vector<Suggestion> items;
  std::ptrdiff_t start = 0;
};

struct EditorOptions {
  // Prompt text, may hold escape sequences; asked at the start of each line
  // and after Shift+Tab. Empty prompt when absent.
  std::function<std::string()> prompt;
  // Tab completion source: (line, cursor byte offset).
  std::function<Completion(std::string_view, std::size_t)> complete;
  // Action of Shift+Tab.
  std::function<void()> on_shift_tab;
  // Terminal width in columns; 80 when absent or not positive.
  std::function<int()> width;
  std::vector<std::string> history;  // initial history, oldest first
  int max_history = 0;                // 500 when 0
  // Live suggestion source, asked on every redraw: (line, cursor byte offset).
  std::function<SuggestionList(std::string_view, std::size_t)> suggest;
  int max_suggest = 0;  // 8 when less than 1
};

// Ctrl+C on an empty line. The error carries this payload; its text is
// "interrupted".
struct Interrupted {};
// End of input (Ctrl+D on an empty line, end of a redirected input). The
// error carries this payload.
struct EndOfInput {};

class LineEditor {
 public:
  // `in_fd` is read (standard input in the program); `out` is where the line
  // is drawn (standard error). Neither is owned.
  LineEditor(int in_fd, vrn::Writer* out, EditorOptions options);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Reads one line (without its line break, not trimmed). Errors:
  // Interrupted, EndOfInput, or a read error.
  Result<std::string> ReadLine();

  // Ignores an empty line and a line equal to the newest entry; otherwise
  // appends it and drops the oldest entries beyond the capacity.
  void AddHistory(std::string line);
  // A copy, oldest first.
  std::vector<std::string> History() const;

  // Byte reader for everything read outside ReadLine: at most one line per
  // call (up to and including the first line feed), never splitting a UTF-8
  // sequence when `buf` is short; blocks until something is buffered. 0 bytes
  // with EndOfInput at the end of input. Does not see `pending` type-ahead.
  // A wait ends early with the context's Cancelled error when `cancel`
  // (optional) is cancelled: a Ctrl-C during a turn ends a pending question.
  Result<std::size_t> Read(char* buf, std::size_t size, const ContextPtr& cancel = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Display helpers, exposed for the REPL and for tests.
int RuneWidth(char32_t c);
std::string DropANSI(std::string_view text);
int PromptWidth(std::string_view prompt);
std::string ClipWidth(std::string_view text, int max);

}  // namespace vrn::ui
