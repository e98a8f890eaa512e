#include "backend_fixture.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/context.h"
#include "platform/http.h"

extern char** environ;

namespace vrn::e2e {
namespace {

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Reads one line from `fd` within `timeout_ms`; empty on time-out or end.
std::string ReadLine(int fd, int timeout_ms) {
  std::string line;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "";
    if (read(fd, &c, 1) != 1) return line;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

Backend::Backend(const std::string& model) {
  std::string db = dir_.Path() + "/backend.db";
  auto created = Run({Binary("vrn-backend"), "keys", "create", "--db", db});
  if (created.status != 0) {
    ADD_FAILURE() << "keys create failed: " << created.err;
    return;
  }
  key_ = Trimmed(created.out);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args = {Binary("vrn-backend"), "serve",   "--addr", "127.0.0.1:0",
                                   "--web-addr",          "127.0.0.1:0", "--db", db,
                                   "--model",             model,    "--faults"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  out_fd_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "spawn vrn-backend: " << std::strerror(rc);
    return;
  }
  for (int i = 0; i < 2; ++i) {
    std::string line = ReadLine(out_fd_, 20000);
    if (line.starts_with("api ")) api_ = line.substr(4);
    if (line.starts_with("web ")) web_ = line.substr(4);
  }
  if (api_.empty()) ADD_FAILURE() << "vrn-backend did not print its api address";
}

Backend::~Backend() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

int Backend::Faults(const nlohmann::json& rules) {
  auto ctx = Context::Make();
  http::Request req("POST", api_ + "/_faults", rules.dump());
  req.headers.Set("Content-Type", "application/json");
  auto res = http::DoRequest(*ctx, std::move(req));
  if (!res) {
    ADD_FAILURE() << res.error().Message();
    return 0;
  }
  if (res->status != 200) ADD_FAILURE() << "faults rejected: " << res->body;
  return res->status;
}

nlohmann::json Backend::State() {
  auto ctx = Context::Make();
  auto res = http::DoRequest(*ctx, http::Request("GET", api_ + "/_faults"));
  if (!res) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

User::User(const Backend& backend, bool login) : backend_(backend) {
  work_ = home_.Path() + "/work";
  std::filesystem::create_directories(work_);
  if (login) {
    auto r = Vrn({"login", "--key", backend_.Key()});
    if (r.status != 0) ADD_FAILURE() << "login failed: " << r.err;
  }
}

RunResult User::Vrn(std::vector<std::string> args, const std::string& input,
                    std::map<std::string, std::string> env) const {
  RunOptions opts;
  opts.env = std::move(env);
  opts.input = input;
  return Vrn(std::move(args), std::move(opts));
}

RunResult User::Vrn(std::vector<std::string> args, RunOptions opts) const {
  args.insert(args.begin(), Binary("vrn"));
  opts.env.emplace("HOME", home_.Path());
  opts.env.emplace("XDG_CONFIG_HOME", home_.Path() + "/.config");
  opts.env.emplace("VRN_BASE_URL", backend_.Api());
  opts.env.emplace("VRN_WEB_BASE", backend_.Web());
  opts.cwd = work_;
  return Run(args, opts);
}

}  // namespace vrn::e2e
