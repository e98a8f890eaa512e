#include "auth/refresh_lock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"

namespace vrn::auth {

RefreshLock::RefreshLock(RefreshLock&& o) noexcept
    : path_(std::move(o.path_)), token_(std::move(o.token_)) {
  o.path_.clear();
  o.token_.clear();
}

RefreshLock& RefreshLock::operator=(RefreshLock&& o) noexcept {
  if (this != &o) {
    Unlock();
    path_ = std::move(o.path_);
    token_ = std::move(o.token_);
    o.path_.clear();
    o.token_.clear();
  }
  return *this;
}

void RefreshLock::Unlock() {
  if (path_.empty()) return;
  auto content = fs::ReadFile(path_);
  if (content && *content == token_) ::unlink(path_.c_str());
  path_.clear();
  token_.clear();
}

namespace {

std::string OwnerToken() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%lld", static_cast<int>(::getpid()),
                static_cast<long long>(ns));
  return buf;
}

bool IsStale(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - mtime > kRefreshLockStale;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RefreshLock AcquireRefreshLock(const std::string& dir, const Context& ctx,
                               std::chrono::milliseconds wait) {
  (void)fs::MakePrivateDirs(dir);  // a failure shows up as a failed create below
  const std::string path = fs::Join(dir, "refresh.lock");
  const auto deadline = Clock::now() + wait;
  const std::string token = OwnerToken();

  fs::UniqueFd fd;
  for (;;) {
    fd.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) break;
    if (errno != EEXIST) return {};
    if (IsStale(path)) {
      // Renaming first means only one of several waiters removes the
      // abandoned file; the others' rename fails and they simply retry.
      std::string aside = path + ".stale-" + token;
      if (::rename(path.c_str(), aside.c_str()) == 0) ::unlink(aside.c_str());
      continue;
    }
    if (Clock::now() >= deadline) return {};
    if (!ctx.SleepFor(std::chrono::milliseconds(100))) return {};
  }
  if (!WriteAll(fd.get(), token)) {
    // A lock file without our token could never be released by us; better
    // to go ahead unlocked than to block everyone else for 30 s.
    fd.Reset();
    ::unlink(path.c_str());
    return {};
  }
  fd.Reset();
  return RefreshLock(path, token);
}

}  // namespace vrn::auth
