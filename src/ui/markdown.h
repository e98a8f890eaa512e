// The streaming Markdown renderer: the model's answer, styled as it arrives.
//
// Ordinary text is written at once; a construct whose look depends on what
// follows (a heading, a code fence, a bold span, a link) is held back only
// until it can be decided. One line is handled at a time and a finished line
// is never rewritten, so nothing flickers. Known: headings, bullet and
// ordered items, block quotes, thematic breaks, fenced code blocks (lines
// highlighted one at a time), and the inline spans code, bold, italic, link.
// Everything else is printed unchanged.
//
// Each Write or Flush call ends in at most one write to the destination, so
// a large piece costs one system call while a piece of one character is shown
// at once. Used from one thread (the turn's); no lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ui/highlight.h"
#include "ui/theme.h"
#include "ui/writer.h"

namespace vrn::ui {

class Markdown {
 public:
  // Writes to `w` (not owned) at `level` with `sym`. `engine` gives the
  // highlighter when the first code block needs one (null result: code is
  // not highlighted); by default the shared module, loaded on first use.
  // At ColorNone the engine is never asked.
  Markdown(Writer* w, ColorLevel level, Symbols sym,
           std::function<HighlightEngine*()> engine = SharedHighlightEngine);

  // Feeds a piece of the answer.
  void Write(std::string_view text);
  // Writes whatever is held and forgets the open line and any open code
  // block (whose bottom rule is then never drawn). No line feed is added.
  void Flush();
  // True when nothing has been written since the last line break.
  bool AtLineStart() const { return col_ == 0; }
  // Records that the caller wrote a line break itself.
  void MarkLineStart() { col_ = 0; }

  // The inline rendering of `text` (code, bold, italic and link spans) at the
  // renderer's level; exposed for tests.
  std::string RenderInline(std::string_view text) const;
  // The length of the longest prefix of `text` that can be written now
  // without its look changing when more text arrives; exposed for tests.
  static size_t SafeCut(std::string_view text);

 private:
  enum class LineMode { kStart, kText, kHeading, kBullet, kOrdered, kQuote, kFence, kRule, kCode };

  void Feed(std::string_view ch);
  void Progress();
  bool Decide();
  void EndLine();
  void EndText();
  void OpenCode(std::string lang);
  std::string Highlight(std::string_view line);
  std::string Styled(std::string_view text) const;
  void Emit(std::string_view text);
  void Drain();

  Writer* w_;
  Theme th_;
  Symbols sym_;
  std::function<HighlightEngine*()> engine_source_;
  HighlightEngine* engine_ = nullptr;
  bool engine_asked_ = false;

  std::string pending_;  // the current line, received but not written; never holds "\n"
  LineMode mode_ = LineMode::kStart;
  int level_ = 0;    // heading level while mode_ is kHeading
  size_t col_ = 0;   // visible bytes written since the last line break
  std::string fence_;
  std::string lang_;
  std::unique_ptr<BlockHighlighter> block_;  // highlighter of the open code block
  std::string partial_;  // the leading bytes of a character cut between two Writes
  size_t partial_need_ = 0;
  std::string out_;  // output of the current Write or Flush, written at its end
  std::string quote_open_, quote_close_;  // the quote style around one character, made on first use
};

}  // namespace vrn::ui
