// The terminal side of the gate's questions: reading an answer line and
// writing styled text.
//
// The gate writes its confirmation prompts, plan approvals and refusal
// notes through PromptIO, so that it does not depend on the console and so
// that tests can drive it. PromptStyle holds the colour level and the two
// symbols the prompts use; styled pieces are the style's escape sequence,
// the text and "\33[0m", and nothing at all for an empty piece.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/fs.h"

namespace vrn::permission {

class PromptIO {
 public:
  virtual ~PromptIO() = default;
  // One line of input without its line break; what was read so far at end
  // of input (nothing when nothing was); nothing on a read error or when
  // the wait was cancelled.
  virtual std::optional<std::string> ReadLine() = 0;
  // Writes the text at once.
  virtual void Write(std::string_view text) = 0;
};

// Reads lines from `in_fd` and writes to `out_fd` (standard input and
// standard error in the session). A read waits until a line arrives or
// `cancel` (when set) is cancelled.
class FdPromptIO final : public PromptIO {
 public:
  FdPromptIO(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}
  std::optional<std::string> ReadLine() override;
  void Write(std::string_view text) override;
  // The context of the running turn; a Ctrl-C that cancels it also ends a
  // pending question (as a declined one).
  ContextPtr cancel;

 private:
  int in_, out_;
  std::string buffered_;  // bytes read past the last line
};

enum class ColorLevel { kNone, kBasic, kTrue };

struct PromptStyle {
  ColorLevel level = ColorLevel::kNone;
  std::string question = "?";
  std::string prompt = "\u203a";  // ">" in the ASCII set

  std::string Warn(std::string_view s) const;
  std::string Accent(std::string_view s) const;
  std::string Dim(std::string_view s) const;
  std::string Bold(std::string_view s) const;
};

// The symbols for the environment: ASCII when VRN_ASCII is non-empty.
PromptStyle DefaultPromptStyle();

}  // namespace vrn::permission
