// Ctrl-C during a running `bash` tool call: the time from SIGINT to the exit
// of vrn (the command's process group killed, the turn ended, the process
// gone), median over repeated runs; the target is at most 50 ms. The
// reference, measured in the same run, is the same signal ending a plain
// `sleep` (what the signal delivery and reaping alone cost here).
//
//   interrupt_bench [--bin DIR] [--runs N]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"


namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir,
            const char* out_path = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int WaitFor(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Sends SIGINT once `marker` exists and measures until the process is gone.
double InterruptAfter(pid_t pid, const std::string& marker, int* status) {
  auto give_up = Clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(marker) && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the command is running
  auto start = Clock::now();
  kill(pid, SIGINT);
  *status = WaitFor(pid);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = "build/bin";
  int runs = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bin") bin = argv[i + 1];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  bin = std::filesystem::absolute(bin).string();
  const std::string vrn = bin + "/vrn";
  auto env = vrn::bench::BaseEnv();

  auto user = vrn::bench::StartDemoUser(bin, env);
  if (!user) {
    std::fprintf(stderr, "%s\n", user.error().Message().c_str());
    return 1;
  }
  const std::vector<std::string>& uenv = (*user)->env;
  const std::string work = (*user)->dir + "/work";
  std::filesystem::create_directories(work);

  std::vector<double> t_vrn, t_ref;
  int bad = 0;
  for (int i = 0; i < runs; ++i) {
    std::string marker = work + "/started";
    std::filesystem::remove(marker);
    pid_t p = Spawn({vrn, "-y", "run touch started; sleep 30 & sleep 30"}, uenv, work);
    int st = 0;
    t_vrn.push_back(InterruptAfter(p, marker, &st));
    if (st != 130) ++bad;
    std::filesystem::remove(marker);
    pid_t r = Spawn({"sh", "-c", "touch started; exec sleep 30"}, env, work);
    t_ref.push_back(InterruptAfter(r, marker, &st));
  }
  double mv = Median(t_vrn), mr = Median(t_ref);
  std::printf("Ctrl-C during a bash call to the exit of vrn: median %.1f ms over %d runs (target <= 50 ms)%s\n",
              mv * 1e3, runs, bad ? " — some runs did not exit with 130" : "");
  std::printf("reference, SIGINT ending a plain sleep: median %.1f ms, ratio %.2f\n", mr * 1e3, mr > 0 ? mv / mr : 0);

  user->reset();
  return bad == 0 ? 0 : 1;
}
