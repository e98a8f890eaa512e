/*
 * Exercises the refresh lock across real processes. A forked child takes the lock and signals
 * through pipes, so the parent can test waiting, cancellation and hand-over while the lock is
 * truly held elsewhere. Other cases forge lock files by hand: they age a file with utimensat to
 * either side of the 30-second stale limit, or overwrite its token to imitate a takeover. They
 * then check which files remain.
 */
#include "auth/refresh_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_test_util.h"
#include "auth/store.h"
#include "platform/fs.h"

namespace vrn::auth {
namespace {

using testing::file_mode;
using testing::make_store;
using testing::TempDir;

// Turns a read failure into a bracketed message, so a missing lock file shows as a mismatching
// string instead of stopping the test.
std::string ReadText(const std::string& path) {
  auto r = fs::ReadFile(path);
  return r ? *r : "<" + r.error().Message() + ">";
}

// Sets both access and modification time to now minus `seconds`; IsStale looks only at the
// modification time.
void SetAge(const std::string& path, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A pipe whose ends close themselves.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r.Reset(fds[0]);
    w.Reset(fds[1]);
  }
  void Put(char c) { EXPECT_EQ(::write(w.get(), &c, 1), 1); }
  // Blocks until a byte arrives; returns 0 if the writer is gone or the read fails.
  char get() {
    char c = 0;
    return ::read(r.get(), &c, 1) == 1 ? c : 0;
  }
  // A byte if one is waiting right now, else 0.
  char PeekNow() {
    struct pollfd p{r.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 ? get() : 0;
  }
  fs::UniqueFd r, w;
};

// Runs `body` in a forked child that exits with its return value. The child
// never returns into the test framework.
template <class Fn>
pid_t ForkChild(Fn body) {
  pid_t pid = ::fork();
  // _exit skips atexit handlers and static destructors, so the child never runs the framework's
  // teardown. Locals inside body are still destroyed before body returns.
  if (pid == 0) ::_exit(body());
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports -1, which matches no exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RefreshLock, SecondProcessWaitsUntilTheFirstReleases) {
  TempDir tmp;
  Pipe locked, released;
  pid_t child = ForkChild([&] {
    auto ctx = Context::Make();
    RefreshLock lock = AcquireRefreshLock(tmp.path(), *ctx);
    locked.Put(lock.Held() ? 'L' : 'F');
    ::usleep(400 * 1000);
    // 'R' is sent before unlocking, so once the parent holds the lock, 'R' is already waiting in
    // the pipe.
    released.Put('R');
    lock.Unlock();
    return 0;
  });

  ASSERT_EQ(locked.get(), 'L');
  // rfind at position 0 tests only for a prefix: the token must start with the child's pid and a
  // dash.
  EXPECT_EQ(ReadText(tmp.sub("refresh.lock")).rfind(std::to_string(child) + "-", 0), 0u);
  EXPECT_EQ(file_mode(tmp.sub("refresh.lock")), 0600);

  Store store = make_store(tmp.path(), nullptr);
  auto ctx = Context::Make();
  RefreshLock mine = store.LockRefresh(*ctx);
  EXPECT_TRUE(mine.Held());
  EXPECT_EQ(released.PeekNow(), 'R');  // we got it only after the child let go
  EXPECT_EQ(ReadText(tmp.sub("refresh.lock")), mine.Token());
  EXPECT_EQ(mine.Token().rfind(std::to_string(::getpid()) + "-", 0), 0u);
  mine.Unlock();
  EXPECT_FALSE(fs::Exists(tmp.sub("refresh.lock")));
  EXPECT_EQ(WaitChild(child), 0);
}

TEST(RefreshLock, WaitEndsWhenTheContextIsCancelled) {
  TempDir tmp;
  Pipe locked, go;
  pid_t child = ForkChild([&] {
    auto ctx = Context::Make();
    RefreshLock lock = AcquireRefreshLock(tmp.path(), *ctx);
    locked.Put(lock.Held() ? 'L' : 'F');
    go.get();  // hold until the parent says so
    return 0;  // the lock's destructor releases it
  });
  ASSERT_EQ(locked.get(), 'L');
  const std::string owner = ReadText(tmp.sub("refresh.lock"));

  auto ctx = Context::Make();
  // The cancel after 250 ms ends the 100 ms polling sleeps long before the 40 s default wait.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ctx->Cancel();
  });
  RefreshLock mine = AcquireRefreshLock(tmp.path(), *ctx);
  EXPECT_FALSE(mine.Held());
  EXPECT_TRUE(ctx->Cancelled());
  mine.Unlock();  // not held: must not touch the other process's lock
  EXPECT_EQ(ReadText(tmp.sub("refresh.lock")), owner);

  go.Put('G');
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_FALSE(fs::Exists(tmp.sub("refresh.lock")));
}

TEST(RefreshLock, SecondRefresherAdoptsTheTokensTheFirstSaved) {
  TempDir tmp;
  Pipe locked;
  Creds mine;
  mine.mode = "session";
  mine.access_token = "a1";
  mine.refresh_token = "r1";
  mine.dpop_key = "shared-key";

  pid_t child = ForkChild([&] {
    Store store = make_store(tmp.path(), nullptr);
    auto ctx = Context::Make();
    RefreshLock lock = store.LockRefresh(*ctx);
    locked.Put(lock.Held() ? 'L' : 'F');
    ::usleep(300 * 1000);  // "calls the token endpoint"
    Creds refreshed = mine;
    refreshed.access_token = "a2";
    refreshed.refresh_token = "r2";
    refreshed.access_expires_at = 1900000000;
    return store.Save(refreshed).has_value() ? 0 : 1;
  });
  ASSERT_EQ(locked.get(), 'L');

  Store store = make_store(tmp.path(), nullptr);
  auto ctx = Context::Make();
  // SaveMerged runs while the child holds the lock. The checks require that mine then carries the
  // tokens and expiry that the child saved.
  ASSERT_TRUE(store.SaveMerged(mine, *ctx).has_value());
  EXPECT_EQ(mine.refresh_token, "r2");
  EXPECT_EQ(mine.access_token, "a2");
  EXPECT_EQ(mine.access_expires_at, 1900000000);
  EXPECT_EQ(WaitChild(child), 0);
}

TEST(RefreshLock, StaleLockIsTakenOverAndAFreshOneWaitedFor) {
  TempDir tmp;
  const std::string path = tmp.sub("refresh.lock");
  auto ctx = Context::Make();

  { std::ofstream(path) << "1-1"; }
  // 31 s is past the 30 s limit, so the file is renamed aside, removed, and recreated with the new
  // token.
  SetAge(path, 31);
  RefreshLock taken = AcquireRefreshLock(tmp.path(), *ctx, std::chrono::milliseconds(300));
  ASSERT_TRUE(taken.Held());
  EXPECT_EQ(ReadText(path), taken.Token());
  taken.Unlock();
  // The abandoned file was moved aside and removed, not left behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  { std::ofstream(path) << "1-1"; }
  // 29 s is still fresh, so the 300 ms wait runs out and the forged file stays untouched.
  SetAge(path, 29);
  RefreshLock waited = AcquireRefreshLock(tmp.path(), *ctx, std::chrono::milliseconds(300));
  EXPECT_FALSE(waited.Held());
  EXPECT_EQ(ReadText(path), "1-1");
}

TEST(RefreshLock, ReleaseLeavesALockTakenOverByAnother) {
  TempDir tmp;
  auto ctx = Context::Make();
  {
    RefreshLock lock = AcquireRefreshLock(tmp.sub("new/dir"), *ctx);
    ASSERT_TRUE(lock.Held());
    EXPECT_EQ(file_mode(tmp.sub("new/dir")), 0700);
    { std::ofstream(tmp.sub("new/dir/refresh.lock"), std::ios::trunc) << "4242-1"; }
  }  // destructor: the content is not ours
  // The destructor found "4242-1" instead of its own token and left the file in place.
  EXPECT_EQ(ReadText(tmp.sub("new/dir/refresh.lock")), "4242-1");

  // Moving the lock moves the ownership; the moved-from object releases nothing.
  std::filesystem::remove(tmp.sub("new/dir/refresh.lock"));
  RefreshLock a = AcquireRefreshLock(tmp.path(), *ctx);
  RefreshLock b = std::move(a);
  EXPECT_FALSE(a.Held());
  EXPECT_TRUE(b.Held());
  a.Unlock();
  EXPECT_TRUE(fs::Exists(tmp.sub("refresh.lock")));
  // Move-assigning an unheld lock first releases the lock b held.
  b = RefreshLock();
  EXPECT_FALSE(fs::Exists(tmp.sub("refresh.lock")));
}

TEST(RefreshLock, UnknownDirectoryGivesAnUnheldLockAtOnce) {
  Store store(StoreOptions{[]() -> Result<std::string> { return Fail("no home"); }, nullptr});
  auto ctx = Context::Make();
  EXPECT_FALSE(store.LockRefresh(*ctx).Held());

  // A regular file in place of the directory makes open fail with ENOTDIR rather than EEXIST, so
  // AcquireRefreshLock returns at once.
  TempDir tmp;
  { std::ofstream(tmp.sub("file")) << "x"; }
  // The directory is a regular file: creating the lock fails with ENOTDIR.
  EXPECT_FALSE(AcquireRefreshLock(tmp.sub("file"), *ctx).Held());
}

}  // namespace
}  // namespace vrn::auth
