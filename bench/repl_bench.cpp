// Figures of the interactive loop, on a pseudo-terminal against a demo
// backend (no pacing):
//   1. start-up: from the start of `vrn` (no arguments) to its prompt drawn
//      after the banner, against `git --version` run to its end, both timed
//      in the same run (median of --runs each); the ratio is the figure;
//   2. memory: the resident set of an idle REPL after 20 turns, against the
//      aim of 16 MiB.
//
//   repl_bench [--bin DIR] [--runs N] [--turns N]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The complete environment for a child; Spawn passes only these variables.
struct Env {
  std::vector<std::string> vars;
};

// A child on a new pseudo-terminal of 100 columns.
struct PtyChild {
  pid_t pid = -1;
  int master = -1;
  // All output read from the terminal so far, kept in full so searches can start at any earlier
  // offset.
  std::string seen;

  // Reads until `text` appears at or after `from`, or until `limit` runs out; the poll timeout
  // shrinks to what remains of the limit.
  bool ReadUntil(const std::string& text, std::chrono::milliseconds limit, size_t from = 0) {
    const auto end = Clock::now() + limit;
    while (seen.find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{master, POLLIN, 0};
      // A timeout or an interrupted poll loops back, and the remaining-time check then decides.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[8192];
      ssize_t n = ::read(master, buf, sizeof buf);
      // When the child has closed the terminal the read returns an error or zero, which ends the
      // wait as a failure.
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void Send(const std::string& keys) { (void)!::write(master, keys.data(), keys.size()); }
  // Waits up to about 2 s (100 polls of 20 ms), draining output so a child blocked on a full
  // terminal can still exit; after that it kills the child.
  int Finish() {
    int st = 0;
    for (int i = 0; i < 100 && ::waitpid(pid, &st, WNOHANG) == 0; ++i) {
      char buf[4096];
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::read(master, buf, sizeof buf) <= 0) break;
    }
    if (::waitpid(pid, &st, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
    ::close(master);
    // Returns the raw wait status, not decoded into an exit code.
    return st;
  }
};

// argv and the environment are prepared before forkpty, so the child only calls chdir and execve;
// execve does no PATH search, so argv[0] must be a path.
PtyChild Spawn(const std::vector<std::string>& argv, const Env& env, const std::string& cwd) {
  PtyChild c;
  winsize ws{};
  ws.ws_row = 40;
  ws.ws_col = 100;
  std::vector<char*> args, vars;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& v : env.vars) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  // forkpty gives the child the new terminal as its controlling terminal and its standard streams.
  c.pid = ::forkpty(&c.master, nullptr, nullptr, &ws);
  if (c.pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
    ::execve(args[0], args.data(), vars.data());
    _exit(127);
  }
  return c;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A "Name:   1234 kB" field of /proc/PID/status, in KiB; -1 when absent.
long StatusKiB(pid_t pid, const std::string& field) {
  // For "VmRSS:   12345 kB", atol skips the spaces after the colon and stops at " kB", giving
  // 12345.
  std::string status = vrn::bench::ReadTrimmed("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = "build/bin";
  int runs = 15, turns = 20;
  // Flags are read in pairs; a final flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bin") bin = argv[i + 1];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--turns") turns = std::atoi(argv[i + 1]);
  }
  // Made absolute because the children run with `work` as their directory.
  bin = std::filesystem::absolute(bin).string();
  char tmpl[] = "/tmp/vrn-repl-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  auto backend = vrn::bench::StartDemoBackend(bin, dir);
  if (!backend) {
    std::fprintf(stderr, "backend: %s\n", backend.error().Message().c_str());
    return 1;
  }
  const std::string home = dir + "/home", work = dir + "/work";
  std::filesystem::create_directories(work);
  // Built from scratch rather than from this process's environment, so the developer's settings
  // cannot reach the runs.
  Env env{{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "VRN_BASE_URL=" + (*backend)->Api(),
           "PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm-256color", "LANG=C.UTF-8"}};
  {
    // The login child stays in this scope, so its terminal is closed before any timing starts.
    PtyChild login = Spawn({bin + "/vrn", "login", "--key", (*backend)->Key()}, env, work);
    login.ReadUntil("\n", std::chrono::seconds(10));
    login.Finish();
  }

  // 1. Start-up to the prompt.
  std::vector<double> prompt_ms, git_ms;
  const std::string git = std::filesystem::exists("/usr/bin/git") ? "/usr/bin/git" : "/bin/git";
  for (int i = 0; i < runs; ++i) {
    // The timer starts before the spawn; git is timed until it exits, while vrn below is timed
    // only until its prompt.
    auto t0 = Clock::now();
    PtyChild g = Spawn({git, "--version"}, env, work);
    g.ReadUntil("git version", std::chrono::seconds(10));
    g.Finish();
    git_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    t0 = Clock::now();
    PtyChild v = Spawn({bin + "/vrn", "--lang", "en"}, env, work);
    // The prompt symbol drawn after the banner's hints line.
    const bool ok = v.ReadUntil("Ctrl+D", std::chrono::seconds(10)) &&
                    v.ReadUntil("\u203a", std::chrono::seconds(10), v.seen.find("Ctrl+D"));
    // Timing stops once the prompt glyph is seen after "Ctrl+D"; searching from that offset
    // ignores any earlier "›".
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Ctrl+D at the empty prompt asks the REPL to exit; if it does not, Finish kills it.
    v.Send("\x04");
    v.Finish();
    if (!ok) {
      std::fprintf(stderr, "no prompt seen:\n%s\n", v.seen.c_str());
      return 1;
    }
    prompt_ms.push_back(ms);
  }
  // With an even count the upper middle is taken: for four samples, index 2.
  const double p = Median(prompt_ms), g = Median(git_ms);
  std::printf("start to prompt (banner drawn): median %.1f ms over %d runs\n", p, runs);
  std::printf("git --version to exit:          median %.1f ms\n", g);
  std::printf("ratio prompt / git:             %.2f (aim: 25 ms to the prompt)\n", g > 0 ? p / g : 0);

  // 2. Memory of an idle REPL after `turns` turns.
  PtyChild v = Spawn({bin + "/vrn", "--lang", "en"}, env, work);
  if (!v.ReadUntil("\u203a", std::chrono::seconds(10))) return 1;
  for (int i = 0; i < turns; ++i) {
    // Searching only text that arrives after this turn's input keeps a " tok" from an earlier turn
    // from matching.
    const size_t from = v.seen.size();
    v.Send("hello number " + std::to_string(i) + "\r");
    if (!v.ReadUntil(" tok", std::chrono::seconds(30), from)) {
      std::fprintf(stderr, "turn %d did not finish\n", i);
      return 1;
    }
    // Waiting for the prompt after that point means the REPL is idle when its memory is read.
    v.ReadUntil("\u203a", std::chrono::seconds(10), v.seen.find(" tok", from));
  }
  // Read while the process is still alive, before Ctrl+D is sent.
  const long rss = StatusKiB(v.pid, "VmRSS");
  const long anon = StatusKiB(v.pid, "RssAnon"), file = StatusKiB(v.pid, "RssFile");
  v.Send("\x04");
  v.Finish();
  // For example, 20480 kB is 20.0 MiB, a ratio of 1.25 to the 16 MiB aim.
  std::printf("idle REPL after %d turns:      %.1f MiB resident (aim 16 MiB; ratio %.2f)\n", turns, rss / 1024.0,
              rss / 1024.0 / 16.0);
  std::printf("  of which private (heap, stacks): %.1f MiB; mapped files (shared libraries): %.1f MiB\n",
              anon / 1024.0, file / 1024.0);
  std::filesystem::remove_all(dir);
  return 0;
}
