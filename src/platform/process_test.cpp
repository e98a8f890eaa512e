/*
 * Exercises Child and RunBounded with small shell scripts, checking captured output, exit status,
 * time limits, cancellation and what is left afterwards. Sh builds the options for "sh -c script".
 * Several scripts print $$, the shell's id, which as group leader is also the group id, so
 * GroupAlive can scan /proc for any member of that group still running. Each test that waits makes
 * its own Context.
 */
#include "platform/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace vrn::process {
namespace {

using namespace std::chrono_literals;

SpawnOptions Sh(std::string script) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// Whether some process of group `pgid` still runs (zombies waiting for
// their reaper do not count). Killed processes need a moment to die, so
// this waits up to two seconds for the group to empty.
bool GroupAlive(pid_t pgid) {
  for (int tries = 0; tries < 200; ++tries) {
    bool live = false;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::ifstream f(e.path() / "stat");
      std::string line;
      std::getline(f, line);
      // The command name in parentheses may itself contain ')' or blanks, so the last ')' marks
      // where the fixed fields begin; close + 2 skips it and the blank after it, leaving state,
      // parent id and group id in that order.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      long ppid = 0, pgrp = 0;
      rest >> state >> ppid >> pgrp;
      // Zombie (Z) and dead (X) entries are still listed in /proc but no longer run, so they do
      // not count as live.
      if (pgrp == pgid && state != 'Z' && state != 'X') live = true;
    }
    if (!live) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Process, OutputMergedInOrderAndExitStatus) {
  auto ctx = Context::Make();
  // The "b" written to standard error lands between "a" and "c", which shows that the merged pipe
  // keeps the order of writes.
  auto r = RunBounded(*ctx, Sh("echo a; echo b >&2; echo c; exit 3"), 10s, 1 << 20);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->head, "a\nb\nc\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->status.Describe(), "3");
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
}

TEST(Process, StdinIsEndOfInputDirAndEnvApply) {
  auto ctx = Context::Make();
  // cat reads /dev/null, gets end of input at once and prints nothing, so the head holds only
  // pwd's and echo's lines; the given environment replaces this process's whole, so PATH is set
  // for finding cat.
  SpawnOptions o = Sh("cat; pwd; echo \"$VRN_PT\"");
  o.dir = "/tmp";
  o.env = std::vector<std::string>{"VRN_PT=x1", "PATH=/usr/bin:/bin"};
  auto r = RunBounded(*ctx, o, 10s, 4096);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->head, "/tmp\nx1\n");
  EXPECT_TRUE(r->status.Success());
}

TEST(Process, StartFailuresNameTheReason) {
  SpawnOptions o = Sh("true");
  o.dir = "/nonexistent-vrn-dir";
  auto r = Child::Start(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "chdir /nonexistent-vrn-dir: no such file or directory");
  SpawnOptions p;
  p.program = "vrn-no-such-program-x";
  auto q = Child::Start(p);
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().Message().find("vrn-no-such-program-x"), std::string::npos);
}

TEST(Process, OutputBoundedWhileRead) {
  auto ctx = Context::Make();
  // `yes` writes without end; only the head is kept, the rest counted.
  auto r = RunBounded(*ctx, Sh("yes"), 1s, 100);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->head.size(), 100u);
  EXPECT_GT(r->total, 100000u);
}

TEST(Process, BackgroundChildHoldingThePipeEndsAtTheLimit) {
  auto ctx = Context::Make();
  pid_t pgid = 0;
  // The background sleep keeps the output pipe open after the shell exits, so RunBounded reads on
  // until the 1 s limit and then kills the sleep.
  auto r = RunBounded(*ctx, Sh("echo $$ ; sleep 30 & echo started"), 1s, 4096);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_NE(r->head.find("started"), std::string::npos);
  pgid = std::atoi(r->head.c_str());
  ASSERT_GT(pgid, 1);
  EXPECT_FALSE(GroupAlive(pgid));
  EXPECT_EQ(r->status.code, 0);  // the shell itself had exited normally
}

TEST(Process, CancelKillsTheWholeGroupPromptly) {
  auto ctx = Context::Make();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx->Cancel();
  });
  auto start = Clock::now();
  auto r = RunBounded(*ctx, Sh("echo $$; sleep 30 & sleep 30; echo never"), 60s, 4096);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  // Well under the 30 s sleeps and the 60 s limit, so the cancellation after 300 ms ended the run,
  // and the group's SIGKILL shows as "signal: killed".
  EXPECT_LT(took, 5s);
  EXPECT_EQ(r->status.Describe(), "signal: killed");
  pid_t pgid = std::atoi(r->head.c_str());
  ASSERT_GT(pgid, 1);
  EXPECT_FALSE(GroupAlive(pgid));
}

TEST(Process, ChildGetsEmptySignalMaskAndNoInheritedDescriptors) {
  // Block SIGINT here as the signal relay does; the child must not inherit it.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto ctx = Context::Make();
  // Another live child's pipes must not leak into the next one.
  auto other = Child::Start(Sh("sleep 5"));
  ASSERT_TRUE(other);
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "grep SigBlk /proc/self/status; ls /proc/self/fd"};
  auto r = RunBounded(*ctx, o, 10s, 4096);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r);
  // SigBlk in /proc/self/status is the blocked-signal mask in hex; all zeros means the SIGINT
  // blocked here did not reach the child.
  EXPECT_NE(r->head.find("SigBlk:\t0000000000000000"), std::string::npos) << r->head;
  // grep's line, then ls's own descriptors: 0, 1, 2 and its directory handle.
  EXPECT_NE(r->head.find("\n0\n1\n2\n3\n"), std::string::npos) << r->head;
  // A descriptor 4 would be one leaked into the child, such as a pipe end of `other`.
  EXPECT_EQ(r->head.find("\n4\n"), std::string::npos) << r->head;
}

TEST(Process, DestructorKillsAndReaps) {
  pid_t pid = 0;
  {
    auto c = Child::Start(Sh("sleep 30 & sleep 30"));
    ASSERT_TRUE(c);
    pid = c->Pid();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(::kill(-pid, 0), 0);
  }
  EXPECT_FALSE(GroupAlive(pid));
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: not even a zombie remains
}

TEST(Process, WaitHonoursDeadlineAndReportsExit) {
  auto ctx = Context::Make();
  auto c = Child::Start(Sh("sleep 30"));
  ASSERT_TRUE(c);
  // A 100 ms deadline against a 30 s sleep fails with the Cancelled payload and leaves the process
  // running, to be signalled and waited for again.
  auto w = c->Wait(*ctx, Clock::now() + 100ms);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is<Cancelled>(w.error()));
  c->Kill(SIGTERM);
  auto w2 = c->Wait(*ctx);
  ASSERT_TRUE(w2);
  EXPECT_EQ(w2->Describe(), "signal: terminated");

  SpawnOptions o = Sh("read x; echo got $x >&2; echo out");
  o.stdin_pipe = true;
  o.output = Output::kSeparate;
  auto d = Child::Start(o);
  ASSERT_TRUE(d);
  ASSERT_EQ(::write(d->InFd().get(), "hi\n", 3), 3);
  d->InFd().Reset();
  ASSERT_TRUE(d->Wait(*ctx));
  char buf[64];
  // Wait leaves the leader unreaped and the pipes open, so each stream can still be read after the
  // exit, each from its own pipe.
  ssize_t n = ::read(d->ErrFd().get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "got hi\n");
  n = ::read(d->OutFd().get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "out\n");
}

TEST(Process, DisownReapsAnExitedLeaderAndSparesItsGroup) {
  // Like xdg-open: the leader exits and leaves a program running in its group.
  auto started = Child::Start(Sh("sleep 30 & exit 0"));
  ASSERT_TRUE(started) << started.error().Message();
  Child child = std::move(*started);
  const pid_t pid = child.Pid();
  auto ctx = Context::Make();
  ASSERT_TRUE(child.Wait(*ctx, Clock::now() + 20s));
  child.Disown();
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);  // reaped already
  EXPECT_EQ(::kill(-pid, 0), 0);                    // the program it started lives on
  ::kill(-pid, SIGKILL);
  EXPECT_FALSE(GroupAlive(pid));
}

TEST(Process, DisownLeavesARunningLeaderAlone) {
  // exec makes sleep the leader itself, so the leader is still running when Disown is called.
  auto started = Child::Start(Sh("exec sleep 30"));
  ASSERT_TRUE(started) << started.error().Message();
  Child child = std::move(*started);
  const pid_t pid = child.Pid();
  child.Disown();
  child.Kill();  // does nothing once disowned
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace
}  // namespace vrn::process
