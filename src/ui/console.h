// The Console shows a turn on the terminal: a spinner while waiting, the
// model's reasoning, the answer as streamed Markdown, tool headers and tool
// results, notes, errors and a one-line summary after each answer.
//
// The answer text (and nothing else) goes to Out; everything else to Err.
// Each stream has its own colour level, because either may be redirected.
// One Console exists per process; all its operations are called from the
// thread that runs the turn. The spinner's animation is the only other
// thread; writes to Err go through one lock, so a frame never splits a line,
// and every operation that prints to Err stops the spinner first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/markdown.h"
#include "ui/spinner.h"
#include "ui/theme.h"
#include "ui/writer.h"

namespace vrn::ui {

struct ConsoleOptions {
  ui::Theme theme;     // standard output
  ui::Theme err_theme;  // standard error
  Symbols sym;
  std::string locale = "ru";
  bool interactive = false;  // standard error is a terminal
  bool show_thinking = false;  // stream the reasoning text instead of only timing it
  // False with the ASCII symbols (VRN_ASCII): the console's own texts then
  // spell "…", "·", "↑", "↓" and "—" in ASCII too, so that nothing but ASCII
  // reaches the terminal besides the model's answer and messages in Russian.
  bool unicode = true;
  // Column count of the terminal on standard error (0: unknown); read at
  // every spinner frame, so a resize during a turn is followed.
  std::function<int()> width;
  // The clock of reasoning and tool timings; steady_clock by default.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The highlighter source of the Markdown renderer; the shared module by default.
  std::function<HighlightEngine*()> highlighter = SharedHighlightEngine;
};

// Token counts of the summary line; absent or both zero: not shown.
struct TokenCounts {
  int64_t prompt = 0;
  int64_t completion = 0;
};

class Console {
 public:
  // `out` and `err` are not owned; `err` may be null (then nothing is shown
  // on standard error and there is no spinner).
  Console(Writer* out, Writer* err, ConsoleOptions options);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Completion of a tool call: its output, or its error text when it failed.
  using ToolDone = std::function<void(std::string_view output, const std::string* error)>;

  void TurnStart();
  void Reasoning(std::string_view text);
  void Delta(std::string_view text);
  void ToolHeader(std::string_view summary);
  // Starts the spinner; the returned operation is called exactly once when
  // the tool has finished.
  ToolDone ToolRunning();
  void TurnEnd();
  void TurnAbort();
  // The summary line after an answer; only when Interactive.
  void Meta(std::string_view model, std::optional<TokenCounts> usage,
            std::chrono::steady_clock::duration elapsed);
  void Note(std::string_view text);
  void Error(std::string_view text);
  // The prompt of input read without the line editor.
  std::string Prompt() const;
  // Stops the spinner.
  void Stop();

  const ui::Theme& Theme() const { return opt_.theme; }
  const ui::Theme& ErrTheme() const { return opt_.err_theme; }
  const Symbols& Sym() const { return opt_.sym; }
  const std::string& Locale() const { return opt_.locale; }
  bool Interactive() const { return opt_.interactive; }
  // Whether reasoning is streamed (/thinking switches it between turns).
  bool ShowThinking() const { return opt_.show_thinking; }
  void SetShowThinking(bool on) { opt_.show_thinking = on; }

 private:
  void EndThinking();
  std::string Own(std::string text) const;
  void WriteErr(std::string_view text);
  std::chrono::steady_clock::time_point Now() const;

  ConsoleOptions opt_;
  Writer* out_;
  std::unique_ptr<LockedWriter> err_;  // null without an error stream
  Markdown md_;
  Spinner sp_;
  bool thinking_ = false;
  std::chrono::steady_clock::time_point think_start_;
  bool wrote_answer_ = false;
};

}  // namespace vrn::ui
