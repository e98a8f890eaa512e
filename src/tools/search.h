// The search tools: glob (files by path pattern) and grep (file contents by
// regular expression).
//
// Both walk a tree from a root (the working directory unless the `path`
// argument names another) with WalkTree: depth first, names in byte order,
// symbolic links not followed, dependency and build directories (kSkipDirs)
// left out below the root. Their output is deterministic for a given tree
// whatever is done for speed, and capped by CapOut.
//
// Names that are not valid UTF-8 are shown with each offending byte written
// as "\xNN", and line text with such bytes replaced by U+FFFD, so a result is
// always valid UTF-8 (it travels inside JSON).
//
// Errors: an invalid pattern or glob (the engine's message) and the error of
// a cancelled context; everything else (unreadable entries, binary files, a
// missing root) is silent.
//
// Thread-safety: stateless values. grep searches on up to two threads of its
// own, which end before Run returns.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "tools/tool.h"

namespace re2 {
class RE2;
}

namespace vrn::tools {

// The most paths glob returns.
inline constexpr std::size_t kMaxGlobHits = 500;
// The most matching lines grep returns.
inline constexpr int kMaxGrepMatches = 200;

// The expression text of a file glob, anchored at both ends: "**/" is any
// number of directories (none included), "**" anything, "*" anything but
// "/", "?" one character but "/"; everything else stands for itself.
std::string GlobToRegexpText(std::string_view pattern);

// GlobToRegexpText compiled (case-sensitive); a compile failure is the
// engine's error.
Result<std::unique_ptr<re2::RE2>> GlobToRegexp(std::string_view pattern);

// `s` with every byte that is not part of a valid UTF-8 sequence written as
// "\xNN" (two lower-case hex digits); valid text is returned unchanged.
std::string EscapeInvalidUtf8(std::string_view s);

// Files whose path relative to the root matches a glob, newest first (equal
// times in walk order), at most kMaxGlobHits, one per line; "(no matches)"
// when none.
class GlobTool final : public Tool {
 public:
  wire::ToolDef Def() const override;
  bool Mutating() const override { return false; }
  std::string Name() const override { return "glob"; }
  Result<std::string> Run(const Context& ctx, std::string_view cwd,
                          std::string_view args) const override;
  std::string Summary(std::string_view args) const override;
};

// Lines matching a regular expression, as "path:line:text" with the path
// relative to the working directory, in walk order and line order; at most
// kMaxGrepMatches, then "… (200+ matches, narrow the pattern)"; "(no
// matches)" when none. A `path` naming a file searches that file alone.
class GrepTool final : public Tool {
 public:
  wire::ToolDef Def() const override;
  bool Mutating() const override { return false; }
  std::string Name() const override { return "grep"; }
  Result<std::string> Run(const Context& ctx, std::string_view cwd,
                          std::string_view args) const override;
  std::string Summary(std::string_view args) const override;
};

}  // namespace vrn::tools
