#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace vrn::e2e {

std::string Binary(const std::string& name) {
  const char* dir = std::getenv("VRN_BIN_DIR");
  // Absolute, because runs may change their working directory.
  return std::filesystem::absolute(std::string(dir ? dir : "build/bin") + "/" + name).string();
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/vrn-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

std::vector<std::string> ChildEnv(const RunOptions& opts, const TempDir& home) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string key = kv.substr(0, eq);
    if (key.starts_with("VRN_") && key != "VRN_BIN_DIR" && key != "VRN_SOURCE_DIR") continue;
    if (key == "NO_COLOR" || key == "DBUS_SESSION_BUS_ADDRESS") continue;
    env[key] = kv.substr(eq + 1);
  }
  env["HOME"] = home.Path();
  env["XDG_CONFIG_HOME"] = home.Path() + "/.config";
  env["XDG_DATA_HOME"] = home.Path() + "/.local/share";
  for (const auto& [k, v] : opts.env) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  // A child that exits without reading its input must not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  TempDir home;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.close_stdin) {
    posix_spawn_file_actions_addclose(&fa, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  }
  if (opts.close_stdout) {
    posix_spawn_file_actions_addclose(&fa, 1);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env = ChildEnv(opts, home);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult result;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.err = std::string("spawn: ") + std::strerror(rc);
    return result;
  }

  // Feed stdin and drain both outputs together so that no pipe fills up.
  size_t written = 0;
  if (opts.input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool out_open = true, err_open = true;
  bool signalled = false;
  while (out_open || err_open) {
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {in[1], POLLOUT, 0}};
    int n = poll(fds, 3, 20);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > opts.timeout_sec) {
      kill(pid, SIGKILL);
      break;
    }
    long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (opts.signal_after_ms > 0 && !signalled && elapsed_ms >= opts.signal_after_ms) {
      kill(pid, opts.signal);
      signalled = true;
    }
    if (n <= 0) continue;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR))) {
      ssize_t w = write(in[1], opts.input.data() + written, opts.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written == opts.input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace vrn::e2e
