#include "tools/walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/fs.h"

namespace vrn::tools {

namespace {

// Bytes asked of getdents64 at a time.
constexpr std::size_t kDirBufferSize = 64 * 1024;

struct DirEntry {
  std::uint32_t offset;  // of the name in Frame::names
  std::uint32_t length;
  unsigned char type;    // DT_*
};

// One directory on the walk's stack.
struct Frame {
  fs::UniqueFd fd;  // closed while deeper frames are open beyond kMaxOpenDirs
  dev_t dev = 0;    // identity, recorded when fd is closed and checked when
  ino_t ino = 0;    // the directory is reopened through ".."
  std::string names;               // the entry names back to back
  std::vector<DirEntry> entries;   // sorted by name
  std::size_t next = 0;            // the next entry to visit
  std::size_t rel_len = 0;         // the length of this directory's relative path

  std::string_view Name(const DirEntry& e) const {
    return std::string_view(names).substr(e.offset, e.length);
  }
};

// Reads every entry of the directory `fd` except "." and ".." into `f`,
// sorted by name. A read error ends the listing with what was read so far.
void ReadEntries(int fd, Frame& f, std::vector<char>& buf) {
  for (;;) {
    ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + pos);
      pos += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      f.entries.push_back({static_cast<std::uint32_t>(f.names.size()),
                           static_cast<std::uint32_t>(name.size()), d->d_type});
      f.names.append(name);
    }
  }
  // std::string_view compares as unsigned bytes: ascending byte order.
  std::sort(f.entries.begin(), f.entries.end(),
            [&f](const DirEntry& a, const DirEntry& b) { return f.Name(a) < f.Name(b); });
}

// The DT_* type of `name` in `dir_fd`, for file systems that leave it
// unknown; DT_UNKNOWN when it cannot be read.
unsigned char TypeOf(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return IFTODT(st.st_mode);
}

EntryKind KindOf(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryKind::kRegular;
    case DT_LNK:
      return EntryKind::kSymlink;
    default:
      return EntryKind::kOther;
  }
}

// Reopens the parent of the directory `child_fd` and checks that it is
// still the directory recorded in `parent` (it may have been moved).
bool Reopen(Frame& parent, int child_fd) {
  fs::UniqueFd fd(::openat(child_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return false;
  if (st.st_dev != parent.dev || st.st_ino != parent.ino) return false;
  parent.fd = std::move(fd);
  return true;
}

}  // namespace

bool IsSkippedDir(std::string_view name) {
  return std::find(std::begin(kSkipDirs), std::end(kSkipDirs), name) != std::end(kSkipDirs);
}

namespace {

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

std::mutex g_private_mu;
std::vector<DirId> g_private;  // guarded by g_private_mu

std::vector<DirId> PrivateDirs() {
  std::lock_guard lock(g_private_mu);
  return g_private;
}

}  // namespace

void SetPrivateDirs(const std::vector<std::string>& paths) {
  std::vector<DirId> ids;
  for (const std::string& p : paths) {
    struct stat st;
    if (!p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ids.push_back({st.st_dev, st.st_ino});
  }
  std::lock_guard lock(g_private_mu);
  g_private = std::move(ids);
}

Result<void> WalkTree(const Context& ctx, const std::string& root, const WalkVisitor& visit) {
  if (ctx.Cancelled()) return Fail(ctx.Error());
  const std::vector<DirId> private_dirs = PrivateDirs();
  // The root is named by the caller: a link to a directory is followed.
  fs::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return {};

  std::vector<char> buf(kDirBufferSize);
  std::vector<Frame> stack;
  stack.emplace_back();
  stack.back().fd = std::move(root_fd);
  ReadEntries(stack.back().fd.get(), stack.back(), buf);

  std::string rel;
  std::string name;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      Frame done = std::move(top);
      stack.pop_back();
      if (stack.empty() || stack.back().fd) continue;
      if (!Reopen(stack.back(), done.fd.get())) {
        // The way back is gone: leave out the rest of every directory
        // until one that is still open.
        while (!stack.empty() && !stack.back().fd) stack.pop_back();
      }
      continue;
    }
    if (ctx.Cancelled()) return Fail(ctx.Error());

    const DirEntry& e = top.entries[top.next++];
    name.assign(top.Name(e));
    rel.resize(top.rel_len);
    if (!rel.empty()) rel += '/';
    rel += name;

    unsigned char type = e.type == DT_UNKNOWN ? TypeOf(top.fd.get(), name) : e.type;
    if (type == DT_UNKNOWN) continue;  // vanished or unreadable
    if (type != DT_DIR) {
      WalkEntry we{top.fd.get(), name, rel, KindOf(type)};
      if (!visit(we)) return {};
      continue;
    }
    if (IsSkippedDir(name)) continue;
    // O_NOFOLLOW: a directory replaced by a link since the listing is not
    // followed.
    fs::UniqueFd child_fd(
        ::openat(top.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child_fd) continue;
    if (!private_dirs.empty()) {
      struct stat st;
      if (::fstat(child_fd.get(), &st) != 0) continue;
      if (std::find(private_dirs.begin(), private_dirs.end(), DirId{st.st_dev, st.st_ino}) != private_dirs.end()) {
        continue;
      }
    }
    Frame child;
    child.fd = std::move(child_fd);
    child.rel_len = rel.size();
    ReadEntries(child.fd.get(), child, buf);
    if (stack.size() >= kMaxOpenDirs) {
      struct stat st;
      if (::fstat(top.fd.get(), &st) != 0) continue;
      top.dev = st.st_dev;
      top.ino = st.st_ino;
      top.fd.Reset();
    }
    stack.push_back(std::move(child));  // `top` is not used past this point
  }
  return {};
}

}  // namespace vrn::tools
