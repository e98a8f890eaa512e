#include "platform/signals.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vrn {
namespace {

TEST(SignalRelay, SignalCancelsNewestSubscriberAndUnsubscribedFallsBackToDefault) {
  // Runs in a child so that blocking signals and the default action do not
  // disturb the test runner.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto relay = SignalRelay::Start();
    if (!relay) _exit(10);
    auto older = Context::Make();
    auto newer = Context::Make();
    auto sub_old = (*relay)->Subscribe(older);
    int seen = 0;
    {
      auto sub_new = (*relay)->Subscribe(newer, [&](int s) { seen = s; });
      ::kill(::getpid(), SIGTERM);
      if (!newer->SleepFor(std::chrono::seconds(10))) {
        if (older->Cancelled()) _exit(11);
        if ((*relay)->LastSignal() != SIGTERM) _exit(12);
      } else {
        _exit(13);
      }
    }
    sub_old.Reset();
    ::kill(::getpid(), SIGINT);  // nobody listens: the process dies of SIGINT
    ::sleep(10);
    _exit(14);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace
}  // namespace vrn
