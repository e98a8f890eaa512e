// The browser sign-in, auth status and logout of the real vrn binary
// against a scripted loopback server that plays the sign-in endpoints.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "loopback_server.h"

namespace vrn::e2e {
namespace {

using test_support::Conn;
using test_support::Received;
using test_support::RequestServer;

constexpr const char* kStart =
    R"({"device_code":"dc-1","user_code":"WDJB-MJHT","verification_uri":"/device","expires_in":60,"interval":1})";
constexpr const char* kPending = R"({"code":"CLI_AUTHORIZATION_PENDING","message":"waiting"})";
constexpr const char* kPair =
    R"({"success":true,"data":{"access_token":"at-1","refresh_token":"rt-1","expires_in":900,"proof_key":"pk-1"}})";

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The sign-in service: the device start, `token_answers` in turn for the
// token endpoint (the last one repeated), the session, and a revoke that
// fails with 500.
class SignInService {
 public:
  explicit SignInService(std::vector<std::pair<int, std::string>> token_answers)
      : token_answers_(std::move(token_answers)),
        server_([this](Conn& conn, const Received& req, int) { Serve(conn, req); }) {}

  std::string Url() const { return server_.Url(); }
  std::vector<Received> Requests() const { return server_.Requests(); }

 private:
  void Serve(Conn& conn, const Received& req) {
    const std::string json = "Content-Type: application/json\r\n";
    if (req.target == "/api/v1/cli/device/authorize") {
      conn.Respond(200, kStart, json);
    } else if (req.target == "/api/v1/cli/token") {
      std::size_t i = std::min<std::size_t>(token_calls_++, token_answers_.size() - 1);
      conn.Respond(token_answers_[i].first, token_answers_[i].second, json);
    } else if (req.target == "/api/v1/cli/session") {
      conn.Respond(200, R"({"user_id":"u-42","scope":"cli","refresh_family_id":"f-1"})", json);
    } else if (req.target == "/api/v1/inference/cli/subscription/chat/completions") {
      // The first access token is refused as expired; any other is served.
      if (req.headers.get("Authorization") == "DPoP at-1") {
        conn.Respond(401, R"({"code":"TOKEN_EXPIRED","message":"expired"})", json);
        return;
      }
      conn.StartStream();
      conn.Send("data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"hi\"}}]}\n\n");
      conn.Send("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
      conn.Send("data: [DONE]\n\n");
    } else if (req.target == "/api/v1/cli/revoke") {
      conn.Respond(500, "boom");
    } else {
      conn.Respond(404, R"({"code":"NOT_FOUND","message":"no route"})", json);
    }
  }

  std::vector<std::pair<int, std::string>> token_answers_;
  std::atomic<std::size_t> token_calls_{0};
  RequestServer server_;
};

struct Home {
  TempDir dir;
  std::map<std::string, std::string> Env(const SignInService& svc) const {
    return {{"HOME", dir.Path()},
            {"XDG_CONFIG_HOME", dir.Path() + "/.config"},
            {"VRN_BASE_URL", svc.Url()},
            {"VRN_WEB_BASE", svc.Url() + "/"},
            {"VRN_NO_BROWSER", "1"},
            {"DISPLAY", ":0"}};
  }
  std::string TokenPath() const { return dir.Path() + "/.config/vrn/token"; }
};

RunResult Vrn(std::vector<std::string> args, std::map<std::string, std::string> env) {
  args.insert(args.begin(), Binary("vrn"));
  RunOptions opts;
  opts.env = std::move(env);
  return Run(args, opts);
}

TEST(Login, BrowserSignInStatusAndLogout) {
  SignInService svc({{400, kPending}, {200, kPair}});
  Home home;
  // An xdg-open that would leave a mark: VRN_NO_BROWSER must keep it unused.
  const std::string bin = home.dir.Path() + "/bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\necho opened > " << home.dir.Path() << "/opened\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  auto env = home.Env(svc);
  env["PATH"] = bin + ":" + std::getenv("PATH");

  auto r = Vrn({"--lang", "en", "login"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Signing in through the browser. Confirmation page and code:\n  " + svc.Url() +
                       "/device?code=WDJB-MJHT\n  code: WDJB-MJHT\n"
                       "Could not open the browser — open the link above manually.\n"
                       "Waiting for confirmation…\n"
                       "Signed in: u-42 (cli)\n"
                       "Storage: file:" +
                       home.TokenPath() + "\n");
  EXPECT_FALSE(std::filesystem::exists(home.dir.Path() + "/opened"));

  struct stat st {};
  ASSERT_EQ(::stat(home.TokenPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = nlohmann::json::parse(ReadFile(home.TokenPath()));
  EXPECT_EQ(saved["mode"], "session");
  EXPECT_EQ(saved["access_token"], "at-1");
  EXPECT_EQ(saved["refresh_token"], "rt-1");
  EXPECT_EQ(saved["proof_key"], "pk-1");
  EXPECT_EQ(saved["user_id"], "u-42");
  EXPECT_GT(saved["access_expires_at"].get<std::int64_t>(), std::time(nullptr) + 800);
  EXPECT_TRUE(saved["dpop_key"].is_string());

  auto status = Vrn({"--lang", "en", "auth", "status"}, env);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("Mode: session (device flow)\nuser_id: u-42\nscope: cli\naccess_expires: "))
      << status.out;

  // The revoke fails on the server: the local sign-out happens and says so.
  auto out = Vrn({"--lang", "en", "logout"}, env);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "Could not revoke the session on the server: HTTP_500: boom\nCredentials removed.\n");
  EXPECT_FALSE(std::filesystem::exists(home.TokenPath()));
  EXPECT_EQ(Vrn({"--lang", "en", "auth", "status"}, env).out, "Not signed in. Run vrn login\n");

  // What went over the wire: the device start, polls, the session, the revoke.
  std::vector<std::string> targets;
  for (const auto& req : svc.Requests()) {
    targets.push_back(req.method + " " + req.target);
    EXPECT_TRUE(req.headers.Has("DPoP")) << req.target;
    if (req.target == "/api/v1/cli/revoke") {
      EXPECT_EQ(req.headers.get("Authorization"), "DPoP at-1");
    }
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"POST /api/v1/cli/device/authorize", "POST /api/v1/cli/token",
                                               "POST /api/v1/cli/token", "GET /api/v1/cli/session",
                                               "POST /api/v1/cli/revoke"}));
}

TEST(Login, OpensTheBrowserWithTheUrlAsItsOnlyArgument) {
  SignInService svc({{200, kPair}});
  Home home;
  const std::string bin = home.dir.Path() + "/bin";
  std::filesystem::create_directories(bin);
  const std::string args_file = home.dir.Path() + "/args";
  {
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << args_file << "\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  auto env = home.Env(svc);
  env["PATH"] = bin + ":" + std::getenv("PATH");
  env["VRN_NO_BROWSER"] = "";  // unset
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "wayland-0";

  auto r = Vrn({"--lang", "en", "login"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Browser opened.")) << r.err;
  // The opener is not waited for; give it time to write its arguments down.
  const std::string want = "1|" + svc.Url() + "/device?code=WDJB-MJHT|";
  for (int i = 0; i < 200 && ReadFile(args_file) != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ReadFile(args_file), want);
}

TEST(Login, RefusalsGiveTheirTextsAndStatuses) {
  struct Case {
    std::string answer;
    int status;
    std::string text;
  } cases[] = {
      {R"({"code":"CLI_DEVICE_CODE_EXPIRED","message":"x"})", 2,
       "Code expired or was declined — run vrn login again.\n"},
      {R"({"code":"CLI_DEVICE_CODE_CONSUMED","message":"x"})", 2, "This code was already used. Run vrn login again.\n"},
      {R"({"code":"CLI_USER_INELIGIBLE","message":"x"})", 4,
       "No active subscription on this account. To bill the balance, sign in with an API key: vrn login --key "
       "sk-…\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    SignInService svc({{400, kPending}, {400, c.answer}});
    Home home;
    auto r = Vrn({"--lang", "en", "login"}, home.Env(svc));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.ends_with("Waiting for confirmation…\n" + c.text)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(home.TokenPath()));
  }
}

TEST(Login, CtrlCWhileWaitingAborts) {
  SignInService svc({{400, kPending}});
  Home home;
  RunOptions opts;
  opts.env = home.Env(svc);
  opts.signal_after_ms = 4000;  // well after start-up, even under a sanitizer
  auto r = e2e::Run({Binary("vrn"), "--lang", "en", "login"}, opts);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_TRUE(r.err.ends_with("Waiting for confirmation…\nAborted.\n")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(home.TokenPath()));
}

TEST(Login, SessionMenuSignsInThroughTheBrowser) {
  // A session without credentials on a terminal offers the menu; Enter
  // alone chooses the browser.
  SignInService svc({{200, kPair}});
  Home home;
  auto env = home.Env(svc);
  env["VRN_FORCE_TTY"] = "1";
  RunOptions opts;
  opts.env = env;
  opts.input = "\n";
  auto r = e2e::Run({Binary("vrn"), "--lang", "en", "--plain"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "You are not signed in. How do you want to sign in?")) << r.err;
  EXPECT_TRUE(Has(r.err, "Signed in: u-42 (cli)\n")) << r.err;
  auto saved = nlohmann::json::parse(ReadFile(home.TokenPath()));
  EXPECT_EQ(saved["mode"], "session");
}

TEST(Login, RejectedAccessTokenIsRefreshedDuringATurn) {
  SignInService svc(
      {{200, kPair},
       {200, R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":900,"proof_key":"pk-2"})"}});
  Home home;
  auto env = home.Env(svc);
  ASSERT_EQ(Vrn({"--lang", "en", "login"}, env).status, 0);

  auto r = Vrn({"--lang", "en", "--no-tools", "say hi"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hi\n");
  auto saved = nlohmann::json::parse(ReadFile(home.TokenPath()));
  EXPECT_EQ(saved["access_token"], "at-2");
  EXPECT_EQ(saved["refresh_token"], "rt-2");
  EXPECT_EQ(saved["proof_key"], "pk-2");

  std::vector<std::string> auths;
  for (const auto& req : svc.Requests()) {
    if (req.target == "/api/v1/inference/cli/subscription/chat/completions") {
      auths.push_back(req.headers.get("Authorization"));
    }
    if (req.target == "/api/v1/cli/token" && Has(req.body, "refresh_token")) {
      EXPECT_EQ(nlohmann::json::parse(req.body)["refresh_token"], "rt-1");
    }
  }
  EXPECT_EQ(auths, (std::vector<std::string>{"DPoP at-1", "DPoP at-2"}));
}

}  // namespace
}  // namespace vrn::e2e
