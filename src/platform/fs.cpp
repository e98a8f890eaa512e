/*
 * Implements file helpers on POSIX calls: a move-only descriptor owner, path splitting and
 * joining, private directory creation, exclusive and atomic writes, and whole-file reads. Each
 * failure becomes a SystemError naming the operation and path. Both writers go through WriteAll,
 * which loops over partial writes and EINTR.
 */
#include "platform/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace vrn::fs {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) Reset(o.Release());
  return *this;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string Dirname(std::string_view path) {
  auto pos = path.find_last_of('/');
  // "x" gives ".", "/x" gives "/" and "a/b" gives "a".
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  // Leading slashes of b are dropped, so "a/" and "//b" join as "a/b"; an empty a returns b
  // untouched.
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> MakePrivateDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(MakeSystemError("mkdir " + dir, ENOTDIR));
  }
  std::string parent = Dirname(dir);
  // Recursion stops at "." or "/". For "a/b/c" it creates whichever of "a", "a/b" and "a/b/c" are
  // missing, outermost first.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = MakePrivateDirs(parent); !r) return r;
  }
  // EEXIST is tolerated because another process may create the directory between the stat and the
  // mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(MakeSystemError("mkdir " + dir, errno));
  }
  return {};
}

namespace {

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeSystemError("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> CreateExclusive(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return Fail(MakeSystemError("create " + path, errno));
  // On a failed write, the partly written file is removed so that a retry can create it again.
  if (auto r = WriteAll(fd.get(), data, path); !r) {
    ::unlink(path.c_str());
    return r;
  }
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, int mode) {
  std::string dir = Dirname(path);
  if (auto r = MakePrivateDirs(dir); !r) return r;

  std::random_device rd;
  std::string tmp;
  UniqueFd fd;
  // Temporary names take a random_device number. A taken name is retried up to 16 times; any other
  // error ends the loop at once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = path + ".tmp" + std::to_string(rd());
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return Fail(MakeSystemError("create " + tmp, errno));
  }
  if (!fd) return Fail(MakeSystemError("create " + tmp, EEXIST));
  // The umask must not widen or narrow the requested mode.
  ::fchmod(fd.get(), static_cast<mode_t>(mode));

  auto cleanup = [&](Error e) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto r = WriteAll(fd.get(), data, tmp); !r) return cleanup(r.error());
  // The data is synced before the rename, so the rename cannot expose a file whose contents have
  // not reached the disk.
  if (::fsync(fd.get()) != 0) return cleanup(MakeSystemError("sync " + tmp, errno));
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink can overwrite it.
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(MakeSystemError("rename " + path, err));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(MakeSystemError("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads 64 KiB at a time until read returns 0, retrying on EINTR.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeSystemError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vrn::fs
