/*
 * Provides the process helpers the whole-process benchmarks share. It filters this process's
 * environment, spawns a child with its standard streams redirected and records that one child's
 * wall time, CPU time and peak memory through wait4, and starts a demo backend. StartDemoUser ties
 * these together: it creates a temporary directory, starts the backend there, adds HOME,
 * XDG_CONFIG_HOME and VRN_BASE_URL to the caller's environment and runs `vrn login` with the
 * backend's key. DemoUser's destructor stops the backend before it deletes that directory.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

extern char** environ;

namespace vrn::bench {

std::vector<std::string> BaseEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Every VRN_ variable is dropped by prefix; the bus entry is matched with its "=" so only that
    // exact name goes.
    if (kv.starts_with("VRN_") || kv.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    env.push_back(kv);
  }
  return env;
}

Measured RunMeasured(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                     const std::string& out_path) {
  Measured m;
  // An empty argv returns the default Measured (status -1) before args[0] would be read.
  if (argv.empty()) return m;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input comes from /dev/null so the child never waits on the terminal; the output file
  // is truncated on each run and created with mode 0600.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The envp pointers point into the strings of *env, which stay alive for the whole call; without
  // env the child inherits environ.
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid;
  // The clock starts before the spawn, so wall time includes process creation.
  const auto start = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  // A failed spawn leaves seconds at 0 and status at -1.
  if (rc != 0) return m;
  int status = 0;
  rusage ru{};
  // wait4 is retried on EINTR and fills rusage for this one child only.
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // For example, utime of 1 s plus 200000 us and stime of 0 s plus 300000 us give 1 + 0 +
  // 500000/1e6 = 1.5 s.
  m.cpu_seconds = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  m.max_rss_kib = ru.ru_maxrss;
  // A child killed by SIGINT (2) reports 130, as a shell would.
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

Result<std::unique_ptr<test_support::BackendProcess>> StartDemoBackend(const std::string& bin,
                                                                       const std::string& dir) {
  test_support::BackendOptions opts;
  opts.binary = bin + "/vrn-backend";
  opts.dir = dir;
  opts.extra_args = {"--pace-ms", "0"};
  return test_support::BackendProcess::Start(opts);
}

DemoUser::~DemoUser() {
  // The backend stops first, so its database directory is no longer in use when it is removed; the
  // error_code overload keeps the destructor from throwing.
  backend.reset();
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

Result<std::unique_ptr<DemoUser>> StartDemoUser(const std::string& bin, std::vector<std::string> env) {
  auto user = std::make_unique<DemoUser>();
  char tmpl[] = "/tmp/vrn-bench-XXXXXX";
  // mkdtemp rewrites the XXXXXX of tmpl in place, so tmpl then holds the created path.
  if (::mkdtemp(tmpl) == nullptr) return Fail("mkdtemp failed");
  user->dir = tmpl;
  auto backend = StartDemoBackend(bin, user->dir);
  if (!backend) return tl::unexpected(backend.error());
  user->backend = std::move(*backend);
  env.push_back("HOME=" + user->dir);
  env.push_back("XDG_CONFIG_HOME=" + user->dir + "/config");
  env.push_back("VRN_BASE_URL=" + user->backend->Api());
  user->env = std::move(env);
  // Login runs with the user's environment, so whatever it stores lands under the temporary HOME
  // or XDG_CONFIG_HOME.
  Measured login = RunMeasured({bin + "/vrn", "login", "--key", user->backend->Key()}, user->env);
  if (login.status != 0) return Fail("vrn login failed with status " + std::to_string(login.status));
  return user;
}

std::string ReadTrimmed(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace vrn::bench
