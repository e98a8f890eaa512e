/*
 * Runs real shell commands through BashTool::Run and checks the exact result texts, truncation of
 * output while it is read, time limits that end despite a background child holding the pipe, and
 * that cancelling kills the whole process group.
 */
#include "tools/bash_tool.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace vrn::tools {
namespace {

using namespace std::chrono_literals;

std::string RunCmd(const Context& ctx, const std::string& json, std::string_view cwd = "/tmp") {
  BashTool t;
  auto r = t.Run(ctx, cwd, json);
  // A failure is turned into "ERROR " text so that every case compares one string.
  return r ? *r : "ERROR " + r.error().Message();
}

TEST(BashTool, ResultTexts) {
  auto ctx = Context::Make();
  EXPECT_EQ(RunCmd(*ctx, R"({"command":"echo hi"})"), "hi\n");
  EXPECT_EQ(RunCmd(*ctx, R"({"command":"exit 3"})"), "\n[exit 3]");
  // $$ is the shell's own pid, so the shell kills itself and the status describes the signal.
  EXPECT_EQ(RunCmd(*ctx, R"({"command":"kill -9 $$"})"), "\n[exit signal: killed]");
  EXPECT_EQ(RunCmd(*ctx, R"({"command":"cat"})"), "");  // standard input is at its end
  EXPECT_EQ(RunCmd(*ctx, R"({"command":"echo a; echo b >&2; echo c"})"), "a\nb\nc\n");
  EXPECT_EQ(RunCmd(*ctx, R"({"command":"pwd"})", "/nonexistent-vrn"),
            "\n[exit chdir /nonexistent-vrn: no such file or directory]");
  EXPECT_EQ(RunCmd(*ctx, R"({"command":"  "})"), "ERROR empty command");
  // A command that is not a string is treated like a blank one.
  EXPECT_EQ(RunCmd(*ctx, R"({"command":5})"), "ERROR empty command");
  BashTool t;
  EXPECT_EQ(t.Summary(R"({"command":"ls -la"})"), "$ ls -la");
  EXPECT_EQ(t.Summary(R"({})"), "$ ");
  EXPECT_TRUE(t.Mutating());
}

TEST(BashTool, TruncatesWhileReading) {
  auto ctx = Context::Make();
  std::string out = RunCmd(*ctx, R"({"command":"head -c 100000 /dev/zero | tr '\\0' x; exit 2"})");
  // The kept 30720 bytes and the total of 100000 show that the output was bounded while it was
  // read, and the exit code still follows.
  EXPECT_EQ(out, std::string(30720, 'x') + "\n… [truncated, 100000 bytes total]\n[exit 2]");
}

TEST(BashTool, TimeLimitEndsEvenWithABackgroundChildHoldingThePipe) {
  auto ctx = Context::Make();
  auto start = std::chrono::steady_clock::now();
  // The foreground sleep outlives the 1 s limit; the time check below shows that the kill ends it
  // long before 60 s.
  std::string out = RunCmd(*ctx, R"({"command":"echo start; sleep 60 & sleep 60","timeout_sec":1})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(out, "start\n\n[timeout]");
  // The shell already exited; only its background child holds the pipe.
  start = std::chrono::steady_clock::now();
  out = RunCmd(*ctx, R"({"command":"sleep 60 & echo bg","timeout_sec":1})");
  EXPECT_EQ(out, "bg\n\n[timeout]");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(BashTool, CancelKillsTheGroupAndLeavesNothing) {
  auto ctx = Context::Make();
  char tmpl[] = "/tmp/vrn-bash-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The shell writes its pid, which is also the group id because the command runs in a group of
  // its own; the subshell would touch late after 60 s if it survived.
  std::string out = RunCmd(*ctx, R"({"command":"echo $$ > pid; (sleep 60; touch late) & sleep 60"})", dir);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(out, "\n[exit signal: killed]");
  // A short pause lets the killed processes go away before ps is asked about them.
  std::this_thread::sleep_for(200ms);
  FILE* f = std::fopen((dir + "/pid").c_str(), "r");
  ASSERT_NE(f, nullptr);
  int pgid = 0;
  ASSERT_EQ(std::fscanf(f, "%d", &pgid), 1);
  std::fclose(f);
  // Every process of the group is gone (zombies awaiting their reaper aside).
  std::string ps = "ps -e -o pgid=,stat= | awk '$1 == " + std::to_string(pgid) + " && $2 !~ /^Z/' | wc -l";
  FILE* p = ::popen(ps.c_str(), "r");
  int live = -1;
  ASSERT_EQ(std::fscanf(p, "%d", &live), 1);
  ::pclose(p);
  EXPECT_EQ(live, 0);
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
}  // namespace vrn::tools
