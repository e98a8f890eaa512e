// Syntax highlighting of code blocks, through a separately built module.
//
// The highlighter (KSyntaxHighlighting, which pulls in Qt) lives in the
// shared module vrn_highlight.so beside the vrn binary. It is loaded with
// dlopen the first time a code block with a language tag is shown in colour,
// so a run that never shows one never maps Qt. A missing module, a module
// that fails to load or an unknown language leave code lines unchanged.
//
// The module's C interface (all functions required):
//   void* vrn_hl_open(const char* lang, int level);
//       a highlighter for one block in language `lang` at colour level
//       `level` (1: 16 colours, 2: 256 colours); null for an unknown language.
//   int vrn_hl_line(void* h, const char* text, size_t len,
//                   void (*emit)(void* user, const char* bytes, size_t n), void* user);
//       highlights one line by itself (no state carries over from the previous
//       line) and emits the styled text in pieces; 0 on success.
//   void vrn_hl_close(void* h);   (the module may keep h for a later open)
//
// Used from the turn's thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ui/theme.h"

namespace vrn::ui {

// Highlights the lines of one code block.
class BlockHighlighter {
 public:
  virtual ~BlockHighlighter() = default;
  // Highlights one line by itself into `*out`; false when that failed, and
  // the caller then prints the line unchanged.
  virtual bool Line(std::string_view line, std::string* out) = 0;
};

// Makes block highlighters by language name.
class HighlightEngine {
 public:
  virtual ~HighlightEngine() = default;
  // Null when the language is unknown.
  virtual std::unique_ptr<BlockHighlighter> Open(std::string_view lang, ColorLevel level) = 0;
};

// Loads the module at `path`; null (with the reason in `*why` when given)
// when it cannot be loaded or lacks an entry point.
std::unique_ptr<HighlightEngine> LoadHighlightModule(const std::string& path,
                                                     std::string* why = nullptr);

// The path where the module is looked for: vrn_highlight.so in the directory
// of the running program.
std::string DefaultHighlightModulePath();

// The process-wide engine, loaded on the first call; null when missing.
HighlightEngine* SharedHighlightEngine();

}  // namespace vrn::ui
