// The cross-process refresh lock: a file `refresh.lock` in the configuration
// directory that serialises token refreshes between running copies of the
// program.
//
// The lock file holds its owner's token "<pid>-<unix nanoseconds>". A file
// whose modification time is more than 30 s old was left by a crashed
// process and is taken over. Acquiring never fails: on a time-out, a
// cancelled context or an unexpected file-system error the caller gets a
// lock that is not held and goes ahead unlocked.
#pragma once

#include <chrono>
#include <string>

#include "platform/context.h"

namespace vrn::auth {

// Releases the lock when destroyed or on unlock(). Move-only.
class RefreshLock {
 public:
  RefreshLock() = default;  // not held
  RefreshLock(std::string path, std::string token)
      : path_(std::move(path)), token_(std::move(token)) {}
  RefreshLock(RefreshLock&& o) noexcept;
  RefreshLock& operator=(RefreshLock&& o) noexcept;
  RefreshLock(const RefreshLock&) = delete;
  RefreshLock& operator=(const RefreshLock&) = delete;
  ~RefreshLock() { Unlock(); }

  bool Held() const { return !path_.empty(); }
  // Deletes the lock file if it still holds this owner's token (a lock that
  // another process took over after it went stale is left alone). Safe to
  // call more than once.
  void Unlock();

  // The owner token written into the file (empty when not held).
  const std::string& Token() const { return token_; }

 private:
  std::string path_;
  std::string token_;
};

// How long LockRefresh polls for a lock held by another process.
inline constexpr std::chrono::milliseconds kRefreshLockWait{40'000};
// Age after which a lock file counts as abandoned.
inline constexpr std::chrono::seconds kRefreshLockStale{30};

// Takes `dir`/refresh.lock, creating `dir` (0700) when missing. While another
// process holds it, polls every 100 ms for up to `wait`; returns early with
// an unheld lock when `ctx` is cancelled.
RefreshLock AcquireRefreshLock(const std::string& dir, const Context& ctx,
                               std::chrono::milliseconds wait = kRefreshLockWait);

}  // namespace vrn::auth
