/*
 * Starts a vrn-backend process in fault mode in a private temporary directory, and talks to its
 * /_faults endpoint over HTTP to install rules and read counters. Each User gets its own temporary
 * home and logs in there by running the real vrn with the backend's key. Its runs set HOME,
 * XDG_CONFIG_HOME and both base URLs to that home and backend. User keeps a reference to its
 * Backend, so the Backend must outlive it.
 */
#include "backend_fixture.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/context.h"
#include "platform/http.h"

namespace vrn::e2e {

Backend::Backend(const std::string& model) {
  test_support::BackendOptions opts;
  opts.binary = Binary("vrn-backend");
  opts.dir = dir_.Path();
  opts.model = model;
  opts.extra_args = {"--faults"};
  auto started = test_support::BackendProcess::Start(opts);
  // On failure proc_ stays null, so Up is false and Api, Web and Key return empty strings.
  if (!started) {
    ADD_FAILURE() << "vrn-backend: " << started.error().Message();
    return;
  }
  proc_ = std::move(*started);
}

Backend::~Backend() = default;

int Backend::Faults(const nlohmann::json& rules) {
  auto ctx = Context::Make();
  http::Request req("POST", Api() + "/_faults", rules.dump());
  req.headers.Set("Content-Type", "application/json");
  auto res = http::DoRequest(*ctx, std::move(req));
  if (!res) {
    ADD_FAILURE() << res.error().Message();
    // 0 is never 200, so a caller's ASSERT_EQ against 200 still fails after a transport error.
    return 0;
  }
  if (res->status != 200) ADD_FAILURE() << "faults rejected: " << res->body;
  return res->status;
}

nlohmann::json Backend::State() {
  auto ctx = Context::Make();
  auto res = http::DoRequest(*ctx, http::Request("GET", Api() + "/_faults"));
  if (!res) return nullptr;
  // Parsing without exceptions turns a bad body into a discarded value, and a failed request gives
  // null.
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
  // emplace keeps an existing key, so a value the caller already put in `env` under any of these
  // names wins.
  opts.env.emplace("HOME", home_.Path());
  opts.env.emplace("XDG_CONFIG_HOME", home_.Path() + "/.config");
  opts.env.emplace("VRN_BASE_URL", backend_.Api());
  opts.env.emplace("VRN_WEB_BASE", backend_.Web());
  if (opts.cwd.empty()) opts.cwd = work_;
  return Run(args, opts);
}

}  // namespace vrn::e2e
