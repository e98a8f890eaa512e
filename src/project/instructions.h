// Project instructions: the AGENTS.md files that steer the agent.
//
// One file may sit in the user's configuration directory (for every
// project), and one in each directory from the project's root (the git top
// level) down to the working directory. Load collects them, in that order
// and within size limits, into one block for the system prompt; it reads the
// files afresh on every call, so edits count from the next prompt.
//
// Thread-safety: every function may be called from any thread; the table of
// git top-level answers is guarded by its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace vrn::project {

// At most this many bytes are taken from one file ...
inline constexpr std::int64_t kMaxFileBytes = 24576;
// ... and from all files together (raw bytes, before trimming).
inline constexpr std::int64_t kMaxTotalBytes = 65536;

// One file that contributed.
struct Source {
  std::string path;
  std::int64_t bytes = 0;  // the file's full size
  bool truncated = false;  // only part of it was included
};

struct Instructions {
  std::string text;  // the preamble and every file's block; empty when no file contributed
  std::vector<Source> sources;
};

// Collects AGENTS.md of `user_dir` (skipped when empty) and of Chain(cwd).
// Files that cannot be read, are not regular files or hold only white space
// are skipped; once the total limit is used up, later files are not looked
// at. Never fails.
Instructions Load(const std::string& cwd, const std::string& user_dir);

// The project-level candidates: AGENTS.md in each directory from the git
// top level of `cwd` (symbolic links resolved) down to `cwd`, outermost
// first; only `cwd`'s own when it is in no repository.
std::vector<std::string> Chain(const std::string& cwd);

// The top level of the git repository holding `dir`, as git prints it.
// Asked of git once per directory for the life of the process (failures
// too). Error: "not a git repository" (also when git is missing).
Result<std::string> GitTopLevel(const std::string& dir);

}  // namespace vrn::project
