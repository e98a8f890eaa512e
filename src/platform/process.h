// Child processes: started in a process group of their own, owned, always
// reaped.
//
// Child::Start spawns a program (posix_spawn) as the leader of a new process
// group, with an empty signal mask and default dispositions for SIGINT,
// SIGTERM and SIGPIPE (the SignalRelay keeps SIGINT/SIGTERM blocked in every
// thread of this process, and a blocked mask is inherited), standard input
// from /dev/null unless a pipe is asked for, and standard output and error
// either merged into one pipe, separate pipes, or /dev/null. Every
// descriptor this module opens is close-on-exec, so no child inherits
// another child's pipes.
//
// Ownership: a Child owns the process and its pipe ends. The leader is not
// reaped until the Child is destroyed or Reap() is called, so its process id
// (which is also the group id) cannot be reused meanwhile; signalling the
// group can never reach an unrelated process. The destructor kills the whole
// group with SIGKILL and reaps the leader: nothing started here outlives its
// owner. Grandchildren that left the group (setsid) are beyond reach.
//
// RunBounded is the common "run a command to its end" path: it reads the
// output while it waits, keeps only a bounded head of it, stops at a time
// limit or when a Context is cancelled, and kills the group on every exit.
//
// Thread-safety: a Child is used by one thread at a time, except Kill(),
// which may be called from any thread (it only sends a signal).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace vrn::process {

// Where the child's standard output and standard error go.
enum class Output {
  kMerged,    // both into one pipe (OutFd), interleaved in the order written
  kSeparate,  // standard output into OutFd, standard error into ErrFd
  kDiscard,   // both to /dev/null
};

struct SpawnOptions {
  // The program: a path, or a bare name looked up on PATH.
  std::string program;
  // argv[1..]; argv[0] is `program`.
  std::vector<std::string> args;
  // The working directory; empty: this process's.
  std::string dir;
  // The whole environment as "NAME=value" entries; absent: this process's.
  std::optional<std::vector<std::string>> env;
  Output output = Output::kMerged;
  // Give the child a pipe on standard input (InFd); otherwise it reads
  // /dev/null and sees end of input at once.
  bool stdin_pipe = false;
  // Standard descriptors (0, 1, 2) the child starts with closed, after the
  // redirections above: for testing how a program copes with closed streams.
  std::vector<int> closed_fds;
};

// How a process ended.
struct ExitStatus {
  int code = -1;   // the exit status when it exited, else -1
  int signal = 0;  // the signal that ended it, else 0

  bool Success() const { return code == 0 && signal == 0; }
  // "1" for an exit status, "signal: killed" for a death by signal (the
  // signal's description, lower-cased).
  std::string Describe() const;
};

class Child {
 public:
  // Starts the program. A failure to start (program not found, working
  // directory missing) is an error whose text is the system's reason, e.g.
  // "chdir /x: no such file or directory".
  static Result<Child> Start(const SpawnOptions& opts);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the group (SIGKILL) and reaps the leader, unless already reaped.
  ~Child();

  pid_t Pid() const { return pid_; }
  // The read ends of the output pipes (-1 when not asked for) and the write
  // end of the input pipe (-1 unless stdin_pipe). Callers may close them
  // early through the UniqueFd.
  fs::UniqueFd& OutFd() { return out_; }
  fs::UniqueFd& ErrFd() { return err_; }
  fs::UniqueFd& InFd() { return in_; }

  // A descriptor that polls readable once the leader has exited, for
  // callers that wait on it beside their pipes; owned by the Child.
  int WaitFd() const { return pidfd_.get(); }

  // Sends `sig` to every process of the child's group. Safe from any thread;
  // does nothing after the leader was reaped.
  void Kill(int sig = 9) const;

  // Waits until the leader exits, without reaping it. Ends early when `ctx`
  // is cancelled (its error) or `deadline` passes (an error with the
  // Cancelled payload, reason DeadlineExceeded); the process is left as it
  // is then, for the caller to kill or keep waiting.
  Result<ExitStatus> Wait(const Context& ctx,
                          std::optional<Clock::time_point> deadline = std::nullopt);

  // Whether the leader has exited (it is not reaped).
  std::optional<ExitStatus> Exited();

  // Kills the group and reaps the leader now; returns how it ended.
  ExitStatus Reap();

  // Lets the process go without signalling its group: reaps the leader
  // when it has exited, otherwise leaves it running (init reaps it once
  // this process ends). For helpers that start something the user keeps,
  // such as a browser started by xdg-open, which shares the helper's group.
  void Disown();

 private:
  Child() = default;
  void Release();

  pid_t pid_ = -1;
  bool reaped_ = false;
  fs::UniqueFd pidfd_;
  fs::UniqueFd out_, err_, in_;
  std::optional<ExitStatus> status_;
};

// The outcome of RunBounded.
struct Captured {
  std::string head;          // the first `cap` bytes of the output
  std::uint64_t total = 0;   // all bytes the command wrote
  ExitStatus status;         // how the leader ended (killed when stopped)
  bool timed_out = false;    // stopped by the time limit
  bool cancelled = false;    // stopped by cancellation of the context
};

// Runs `opts` (output merged or discarded; standard input /dev/null) to its
// end: reads the output while waiting, keeping the first `cap` bytes and
// counting the rest, until the output is closed by every process that holds
// it and the leader has exited. The time limit and cancellation of `ctx`
// kill the whole group and return what was collected; a background process
// that keeps the pipe open after the leader exited is waited for until the
// limit, then killed. On return no process of the group is left and every
// descriptor is closed. An error only when the program cannot be started.
Result<Captured> RunBounded(const Context& ctx, SpawnOptions opts, Clock::duration limit,
                            std::size_t cap);

}  // namespace vrn::process
