#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/context.h"
#include "platform/process.h"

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
  RunResult result;
  if (argv.empty()) return result;
  process::SpawnOptions spawn;
  spawn.program = argv[0];
  spawn.args.assign(argv.begin() + 1, argv.end());
  spawn.dir = opts.cwd;
  spawn.env = ChildEnv(opts, home);
  spawn.output = process::Output::kSeparate;
  spawn.stdin_pipe = true;
  if (opts.close_stdin) spawn.closed_fds.push_back(0);
  if (opts.close_stdout) spawn.closed_fds.push_back(1);
  auto started = process::Child::Start(spawn);
  if (!started) {
    result.err = "spawn: " + started.error().Message();
    return result;
  }
  process::Child& child = *started;

  // Feed stdin and drain both outputs together so that no pipe fills up.
  size_t written = 0;
  if (opts.input.empty()) child.InFd().Reset();
  const auto start = std::chrono::steady_clock::now();
  bool out_open = true, err_open = true;
  bool signalled = false;
  while (out_open || err_open) {
    const int in_fd = child.InFd() ? child.InFd().get() : -1;
    pollfd fds[3] = {{out_open ? child.OutFd().get() : -1, POLLIN, 0},
                     {err_open ? child.ErrFd().get() : -1, POLLIN, 0},
                     {in_fd, POLLOUT, 0}};
    int n = poll(fds, 3, 20);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed > std::chrono::seconds(opts.timeout_sec)) break;  // Reap() below kills the group
    if (opts.signal_after_ms > 0 && !signalled && elapsed >= std::chrono::milliseconds(opts.signal_after_ms)) {
      // To the program alone, as a terminal's Ctrl-C reaches the program
      // that reads it; its own children are its business.
      ::kill(child.Pid(), opts.signal);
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
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR))) {
      ssize_t w = write(in_fd, opts.input.data() + written, opts.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written == opts.input.size()) child.InFd().Reset();
    }
  }
  child.InFd().Reset();
  if (out_open || err_open) {
    result.status = 128 + SIGKILL;
    child.Reap();
    return result;
  }
  auto ctx = Context::Make();
  auto status = child.Wait(*ctx);
  process::ExitStatus st = status ? *status : child.Reap();
  result.status = st.signal != 0 ? 128 + st.signal : st.code;
  return result;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, data.data(), data.size());
  ::close(fd);
}

}  // namespace vrn::e2e
