/*
 * Starts child processes with posix_spawn and waits for them, with an optional deadline and
 * cancellation. Child::Start wires pipes or /dev/null onto descriptors 0 to 2, puts the child in
 * its own process group with default signal handling, and opens a pidfd that poll() watches for
 * exit. Exited peeks at the status without reaping, so the pid stays reserved and Kill can still
 * signal the group. Reap kills the group and collects the status once, and Release, the destructor
 * and move assignment all reap a child that has not been reaped yet. RunBounded builds on these to
 * collect merged output up to a byte cap within a time limit.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace vrn::process {
namespace {

// Lowercases only the first letter of the strerror text, e.g. "No such file or directory" becomes
// "no such file or directory", for use after a colon in a message.
std::string LowerReason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// An fd of at least 3, close-on-exec: dup2 onto 0..2 in the child then
// always clears the flag, and no pipe end ever sits on a standard slot.
Result<fs::UniqueFd> AboveStd(int fd) {
  // Owning the fd first means the original is closed on every return path, including after a
  // successful dup.
  fs::UniqueFd owned(fd);
  if (fd >= 3) return owned;
  // F_DUPFD_CLOEXEC picks the lowest free fd at or above 3.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(MakeSystemError("fcntl", errno));
  return fs::UniqueFd(moved);
}

struct Pipe {
  fs::UniqueFd read, write;
};

// If a later step fails, every fd created so far is closed by its owner.
Result<Pipe> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(MakeSystemError("pipe", errno));
  fs::UniqueFd r0(p[0]), w0(p[1]);
  auto r = AboveStd(r0.Release());
  if (!r) return Fail(r.error());
  auto w = AboveStd(w0.Release());
  if (!w) return Fail(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

// RAII for the spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// waitid with WEXITED reports only terminations, so any code other than CLD_EXITED means si_status
// is a signal number.
ExitStatus FromSiginfo(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  return st;
}

ExitStatus FromWaitStatus(int status) {
  ExitStatus st;
  if (WIFEXITED(status)) {
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
  }
  return st;
}

// An eventfd that a cancel hook writes to, so poll() wakes on cancellation.
class Waker {
 public:
  // The eventfd is nonblocking, so Wake never blocks, even on a full counter.
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int Fd() const { return fd_.get(); }
  bool Ok() const { return static_cast<bool>(fd_); }
  // The counter is never read, so once woken the fd stays readable.
  void Wake() const {
    std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
  }

 private:
  fs::UniqueFd fd_;
};

// Returns -1 (wait forever) when there is no deadline. Otherwise it returns the remaining time,
// rounded up so poll does not return just before the deadline and capped at 60000. For example,
// 1.2 ms left gives 2, and 90 s left gives 60000, after which the caller's loop polls again.
int PollTimeoutMs(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

// A signal is shown as its lowercased strsignal text, e.g. "signal: killed". Otherwise the result
// is just the exit code.
std::string ExitStatus::Describe() const {
  if (signal != 0) {
    const char* d = ::strsignal(signal);
    std::string s = d ? d : ("signal " + std::to_string(signal));
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + s;
  }
  return std::to_string(code);
}

Result<Child> Child::Start(const SpawnOptions& opts) {
  if (opts.program.empty()) return Fail(Error("start process: empty program name"));
  SpawnSetup setup;
  Child child;

  // These are the parent's copies of the child-side ends. They close when Start returns, so the
  // child's exit gives end of file on out_.
  fs::UniqueFd in_read, out_write, err_write;
  if (opts.stdin_pipe) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    in_read = std::move(p->read);
    child.in_ = std::move(p->write);
    // dup2 clears close-on-exec on descriptor 0, so the child keeps it while the original pipe fds
    // close at exec.
    posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), 0);
  } else {
    // Without a stdin pipe the child reads /dev/null, never this process's stdin.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  switch (opts.output) {
    case Output::kMerged: {
      auto p = MakePipe();
      if (!p) return Fail(p.error());
      child.out_ = std::move(p->read);
      out_write = std::move(p->write);
      posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
      // Both 1 and 2 go to one pipe, so stdout and stderr arrive interleaved on out_.
      posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 2);
      break;
    }
    case Output::kSeparate: {
      auto p = MakePipe();
      if (!p) return Fail(p.error());
      auto q = MakePipe();
      if (!q) return Fail(q.error());
      child.out_ = std::move(p->read);
      out_write = std::move(p->write);
      child.err_ = std::move(q->read);
      err_write = std::move(q->write);
      posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
      posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
      break;
    }
    case Output::kDiscard:
      posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
      // File actions run in order, so the dup onto 2 sees the /dev/null already opened on 1.
      posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
      break;
  }
  for (int fd : opts.closed_fds) {
    // This close runs after the dups above, so listing 0 leaves the child with no stdin.
    // Descriptors from 3 up are covered by closefrom.
    if (fd >= 0 && fd <= 2) posix_spawn_file_actions_addclose(&setup.actions, fd);
  }
  // Descriptors this process inherited without close-on-exec stop here too.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // chdir happens in the child before exec, so a relative program path containing '/' resolves
  // against opts.dir.
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, opts.dir.c_str());

  // The child starts with no blocked signals and with these five reset to default, so an ignored
  // SIGPIPE here does not carry over. Process group 0 makes the child the leader of a new group
  // whose id is its pid, which Kill and Reap signal as -pid.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(opts.program.c_str()));
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  // With opts.env the child gets exactly that list, and an empty list gives an empty environment,
  // not the inherited one.
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  // A name without '/' is searched on PATH; one with '/' is used as a path.
  int rc = opts.program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, opts.program.c_str(), &setup.actions, &setup.attr,
                                argv.data(), env)
               : ::posix_spawn(&pid, opts.program.c_str(), &setup.actions, &setup.attr,
                               argv.data(), env);
  // A failed chdir shows up only as a spawn failure, so the directory is checked afterwards to
  // report that cause. For example, a dir that is a regular file gives ENOTDIR.
  if (rc != 0) {
    struct stat sb {};
    if (!opts.dir.empty()) {
      int err = 0;
      if (::stat(opts.dir.c_str(), &sb) != 0) {
        err = errno;
      } else if (!S_ISDIR(sb.st_mode)) {
        err = ENOTDIR;
      }
      if (err != 0) {
        return Fail(Error::With(SystemError{err}, "chdir " + opts.dir + ": " + LowerReason(err)));
      }
    }
    return Fail(Error::With(SystemError{rc}, "fork/exec " + opts.program + ": " + LowerReason(rc)));
  }
  child.pid_ = pid;
  // The pidfd becomes readable when the child exits. If it cannot be opened, the child that was
  // just started is killed and reaped rather than left running.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) {
    int err = errno;
    child.Reap();
    return Fail(MakeSystemError("pidfd_open", err));
  }
  child.pidfd_.Reset(pfd);
  return child;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      reaped_(o.reaped_),
      pidfd_(std::move(o.pidfd_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      in_(std::move(o.in_)),
      status_(o.status_) {
  // pid -1 marks the moved-from object empty, so its Release neither waits nor signals.
  o.pid_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Any child this object already holds is killed and reaped before it takes over o's.
    Release();
    pid_ = o.pid_;
    reaped_ = o.reaped_;
    pidfd_ = std::move(o.pidfd_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    in_ = std::move(o.in_);
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

Child::~Child() { Release(); }

void Child::Release() {
  // Reap kills before waiting, so dropping a Child leaves neither a running child nor a zombie.
  if (pid_ > 0 && !reaped_) Reap();
  in_.Reset();
  out_.Reset();
  err_.Reset();
  pidfd_.Reset();
}

void Child::Kill(int sig) const {
  // The unreaped leader keeps the group id reserved, so this never reaches
  // an unrelated group.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

std::optional<ExitStatus> Child::Exited() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so the pid and group id stay reserved until Reap. With
  // WNOHANG and no exit yet, waitid returns 0 with si_pid 0, hence the check.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid_) {
    status_ = FromSiginfo(info);
  }
  return status_;
}

Result<ExitStatus> Child::Wait(const Context& ctx, std::optional<Clock::time_point> deadline) {
  if (pid_ <= 0) return Fail(Error("wait: no process"));
  // The hook is declared after the waker, so it is deregistered before the waker closes.
  Waker waker;
  if (!waker.Ok()) return Fail(MakeSystemError("eventfd", errno));
  CancelHook hook = ctx.OnCancel([&waker] { waker.Wake(); });
  for (;;) {
    // Exit is checked before cancellation, so a child that has already ended wins over a cancel.
    if (auto st = Exited()) return *st;
    if (ctx.Cancelled()) return Fail(ctx.Error());
    if (deadline && Clock::now() >= *deadline) {
      return Fail(Error::With(Cancelled{CancelReason::kDeadlineExceeded}, "deadline exceeded"));
    }
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {waker.Fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, PollTimeoutMs(deadline));
    // EINTR and timeouts just repeat the loop, which rechecks everything.
    if (n < 0 && errno != EINTR) return Fail(MakeSystemError("poll", errno));
  }
}

ExitStatus Child::Reap() {
  if (pid_ <= 0) return ExitStatus{};
  if (reaped_) return status_.value_or(ExitStatus{});
  Exited();  // keep the real status if it already ended
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (!status_ && r == pid_) status_ = FromWaitStatus(status);
  reaped_ = true;
  return status_.value_or(ExitStatus{});
}

void Child::Disown() {
  // Only a child already known to have exited is collected, without blocking. A running one is
  // left alone, and reaped_ stops Release from killing it.
  if (pid_ > 0 && !reaped_ && Exited()) {
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
  reaped_ = true;  // never signal the group again, whatever happened
  Release();
}

// Runs until the child finishes, limit elapses or ctx is cancelled. It keeps the first cap bytes
// of combined output in head and the full byte count in total. stdin is forced to /dev/null, and
// separate output is merged because only one pipe is read.
Result<Captured> RunBounded(const Context& ctx, SpawnOptions opts, Clock::duration limit,
                            std::size_t cap) {
  opts.stdin_pipe = false;
  if (opts.output == Output::kSeparate) opts.output = Output::kMerged;
  Waker waker;
  if (!waker.Ok()) return Fail(MakeSystemError("eventfd", errno));
  auto started = Child::Start(opts);
  if (!started) return Fail(started.error());
  Child child = std::move(*started);
  // Declared after the child and the waker: deregistered first.
  CancelHook hook = ctx.OnCancel([&waker] { waker.Wake(); });

  Captured out;
  const Clock::time_point deadline = Clock::now() + limit;
  char buf[65536];
  // Every byte is counted, but bytes are appended only until head holds cap. For example, cap 10
  // with reads of 6 and 8 keeps 10 bytes and totals 14.
  auto take = [&](const char* data, std::size_t n) {
    out.total += n;
    if (out.head.size() < cap) out.head.append(data, std::min(n, cap - out.head.size()));
  };
  // Reads what the pipe holds now; closes it at end of output.
  auto drain = [&](bool once) {
    // With once, a single read after poll reports readiness cannot stall. Without once, reading
    // stops at EAGAIN on the nonblocking fd. End of file or any other error closes the fd.
    while (child.OutFd()) {
      ssize_t n = ::read(child.OutFd().get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 || errno != EAGAIN) child.OutFd().Reset();
        return;
      }
      take(buf, static_cast<std::size_t>(n));
      if (once) return;
    }
  };

  for (;;) {
    if (ctx.Cancelled()) {
      out.cancelled = true;
      break;
    }
    if (Clock::now() >= deadline) {
      out.timed_out = true;
      break;
    }
    const bool exited = child.Exited().has_value();
    // The loop ends normally only after end of file and exit, so output written just before exit
    // is kept.
    if (!child.OutFd() && exited) break;
    pollfd fds[3];
    nfds_t nfds = 0;
    int out_slot = -1;
    if (child.OutFd()) {
      out_slot = static_cast<int>(nfds);
      fds[nfds++] = {child.OutFd().get(), POLLIN, 0};
    }
    // The pidfd is polled only while the child runs, because once it has exited it would stay
    // readable and make poll spin.
    if (!exited) fds[nfds++] = {child.WaitFd(), POLLIN, 0};
    fds[nfds++] = {waker.Fd(), POLLIN, 0};
    int n = ::poll(fds, nfds, PollTimeoutMs(deadline));
    // Only a real poll error ends the loop early.
    if (n < 0 && errno != EINTR) break;
    if (out_slot >= 0 && (fds[out_slot].revents & (POLLIN | POLLHUP | POLLERR))) drain(true);
  }
  // Stop everything still running, then keep what the pipe already holds.
  child.Kill(SIGKILL);
  // The pipe is made nonblocking so this drain stops at EAGAIN even if another process still holds
  // the write end.
  if (child.OutFd()) {
    int fl = ::fcntl(child.OutFd().get(), F_GETFL);
    if (fl >= 0) ::fcntl(child.OutFd().get(), F_SETFL, fl | O_NONBLOCK);
    drain(false);
  }
  // This is the real exit status if the child had already ended, otherwise the result of the
  // SIGKILL above.
  out.status = child.Reap();
  return out;
}

}  // namespace vrn::process
