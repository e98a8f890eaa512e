// The directory walk shared by the glob and grep tools.
//
// Depth first from a root, the entries of each directory in ascending byte
// order of their names, so the same tree always gives the same order.
// Symbolic links are never followed: a link is an entry of its own. The
// usual dependency and build directories (kSkipDirs) are not entered below
// the root; the root is entered whatever its name (and, being named by the
// caller, may itself be reached through a symbolic link).
//
// An entry that cannot be read (a directory without permission, a name that
// vanished during the walk) is skipped without a message, so a missing root
// simply yields no entries. The walk is iterative and keeps at most
// kMaxOpenDirs directories open, so a tree thousands of levels deep costs
// neither stack nor file descriptors; entries below PATH_MAX limits are
// reached through their directory's descriptor, never through long paths.
//
// Thread-safety: a walk runs on the calling thread; the visitor is called on
// it. Nothing is shared between walks.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace vrn::tools {

// Directory names never entered below the root (compared exactly).
inline constexpr std::string_view kSkipDirs[] = {
    ".git", "node_modules", ".venv", "venv", "__pycache__", "dist", "build", ".next", "target",
};

// Whether a directory of this name is left out of walks below the root.
bool IsSkippedDir(std::string_view name);

// Directories that no walk enters, whatever their name or the way to them:
// the program's own state (credentials, keys, logs), so that a search over
// a tree that contains it never returns its contents. Matched by device and
// inode. Replaces the earlier list; paths that do not exist are ignored.
// Thread-safe; walks already running keep the list they started with.
void SetPrivateDirs(const std::vector<std::string>& paths);

// Directories held open at once by a walk; deeper ones are reopened
// through ".." when the walk climbs back.
inline constexpr std::size_t kMaxOpenDirs = 64;

enum class EntryKind { kRegular, kSymlink, kOther };

// One entry that is not a directory. The views and the descriptor are valid
// only during the visitor call.
struct WalkEntry {
  int dir_fd = -1;        // the open directory that holds the entry
  std::string_view name;  // the entry's own name; name.data() is NUL-terminated
  std::string_view rel;   // the path relative to the root, "/" between elements
  EntryKind kind = EntryKind::kOther;
};

// Returns false to stop the walk early (the walk then succeeds).
using WalkVisitor = std::function<bool(const WalkEntry&)>;

// Walks `root` (an absolute path) and calls `visit` for every entry that is
// not a directory. Checks `ctx` before every entry and returns its error
// when it is cancelled; nothing else fails.
Result<void> WalkTree(const Context& ctx, const std::string& root, const WalkVisitor& visit);

}  // namespace vrn::tools
