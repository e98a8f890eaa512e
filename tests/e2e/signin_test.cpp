// The browser sign-in end to end: the real vrn-backend, the real `vrn login`
// (with VRN_NO_BROWSER=1, so it only prints the confirmation page), and
// headless Chromium approving or declining on that page as the user would.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>

#include "backend_fixture.h"
#include "harness.h"
#include "platform/process.h"
#include "webdriver.h"

extern char** environ;

namespace vrn::e2e {
namespace {

using test_support::Browser;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "alice";
constexpr const char* kPassword = "correct horse battery staple";

// Creates a sign-in account that may use the subscription channel, in the
// service's database (the account commands, like the key commands, work
// beside a running server).
void CreateAccount(const Backend& backend) {
  const std::string db = backend.Db();
  RunOptions opts;
  opts.input = std::string(kPassword) + "\n";
  const RunResult r = Run({Binary("vrn-backend"), "users", "add", kName, "--subscription", "--db", db}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
}

// `vrn login` running in the background with its standard error read as it
// comes, so that the test can act on the printed URL while it polls.
class LoginProcess {
 public:
  LoginProcess(const Backend& backend, const std::string& home) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      const auto eq = kv.find('=');
      const std::string key = kv.substr(0, eq);
      if (key.starts_with("VRN_") || key == "DBUS_SESSION_BUS_ADDRESS" || key == "DISPLAY" ||
          key == "WAYLAND_DISPLAY") {
        continue;
      }
      env[key] = kv.substr(eq + 1);
    }
    env["HOME"] = home;
    env["XDG_CONFIG_HOME"] = home + "/.config";
    env["XDG_DATA_HOME"] = home + "/.local/share";
    env["VRN_BASE_URL"] = backend.Api();
    env["VRN_WEB_BASE"] = backend.Web();
    env["VRN_NO_BROWSER"] = "1";
    process::SpawnOptions so;
    so.program = Binary("vrn");
    so.args = {"--lang", "en", "login"};
    so.output = process::Output::kSeparate;
    so.dir = home;
    std::vector<std::string> list;
    for (const auto& [k, v] : env) list.push_back(k + "=" + v);
    so.env = std::move(list);
    auto child = process::Child::Start(so);
    if (!child) {
      ADD_FAILURE() << "start vrn login: " << child.error().Message();
      return;
    }
    child_.emplace(std::move(*child));
  }

  // Reads standard error until `re` matches it or `limit` passes; the match
  // (empty when none).
  std::smatch WaitFor(const std::regex& re, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::smatch m;
    const auto deadline = Clock::now() + limit;
    while (!std::regex_search(err_, m, re) && Clock::now() < deadline && ReadSome()) {
    }
    return m;
  }

  // Waits for the end; the exit status (-1 when it did not end in time).
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!child_) return -1;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && ReadSome()) {
    }
    auto st = child_->Wait(*Context::Make(), deadline);
    if (!st) return -1;
    return st->code;
  }

  const std::string& Err() const { return err_; }

 private:
  // Waits up to 200 ms for standard error; false once it has closed.
  bool ReadSome() {
    if (!child_) return false;
    pollfd p{child_->ErrFd().get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::read(child_->ErrFd().get(), buf, sizeof buf);
    if (n <= 0) return false;
    err_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<process::Child> child_;
  std::string err_;
};

class SignInE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Browser::Unavailable()) GTEST_SKIP() << "no browser: " << *why;
    ASSERT_TRUE(backend_.Up());
    auto b = Browser::Start();
    ASSERT_TRUE(b) << b.error().Message();
    browser_ = std::move(*b);
  }

  // Starts `vrn login`, opens its page, signs in and decides; returns the
  // login's exit status and standard error.
  std::pair<int, std::string> LoginDeciding(bool approve) {
    LoginProcess login(backend_, user_.Home());
    // "Signing in through the browser. Confirmation page and code:\n  URL\n  code: CODE"
    const std::smatch m = login.WaitFor(std::regex("\\n  (http\\S+)\\n  code: (\\S+)\\n"));
    EXPECT_FALSE(m.empty()) << login.Err();
    if (m.empty()) return {login.Wait(std::chrono::seconds(1)), login.Err()};
    const std::string url = m[1].str(), code = m[2].str();
    EXPECT_TRUE(url.starts_with(backend_.Web() + "/")) << url;

    auto step = [&](const Result<void>& r, const char* what) {
      EXPECT_TRUE(r) << what << ": " << r.error().Message();
    };
    step(browser_->Navigate(url), "open the page");
    if (auto form = browser_->WaitForText("Sign in to confirm", std::chrono::seconds(30)); form) {
      auto name = browser_->Find("#name");
      auto password = browser_->Find("#password");
      auto submit = browser_->Find("#sign-in");
      EXPECT_TRUE(name && password && submit);
      if (name && password && submit) {
        step(browser_->Type(*name, kName), "type the name");
        step(browser_->Type(*password, kPassword), "type the password");
        step(browser_->Click(*submit), "sign in");
      }
    }
    auto shown = browser_->WaitForText("Check that vrn shows the code " + code, std::chrono::seconds(30));
    EXPECT_TRUE(shown) << shown.error().Message();
    auto button = browser_->Find(approve ? "#approve" : "#decline");
    EXPECT_TRUE(button) << button.error().Message();
    if (button) step(browser_->Click(*button), "decide");
    auto result = browser_->WaitForText(approve ? "You can close this window" : "declined", std::chrono::seconds(30));
    EXPECT_TRUE(result) << result.error().Message();
    const int status = login.Wait();
    return {status, login.Err()};
  }

  Backend backend_;
  User user_{backend_, /*login=*/false};
  std::unique_ptr<Browser> browser_;
};

TEST_F(SignInE2eTest, BrowserApprovalSignsVrnInAndLogoutSignsItOut) {
  ASSERT_NO_FATAL_FAILURE(CreateAccount(backend_));
  const auto [status, err] = LoginDeciding(/*approve=*/true);
  ASSERT_EQ(status, 0) << err;
  EXPECT_NE(err.find("Signed in: "), std::string::npos) << err;

  const RunResult prompt = user_.Vrn({"--lang", "en", "hello"});
  EXPECT_EQ(prompt.status, 0) << prompt.err;
  EXPECT_FALSE(prompt.out.empty());

  const RunResult auth = user_.Vrn({"--lang", "en", "auth", "status"});
  EXPECT_EQ(auth.status, 0) << auth.err;
  EXPECT_NE(auth.out.find("Mode: session (device flow)"), std::string::npos) << auth.out;

  const std::string token_file = user_.Home() + "/.config/vrn/token";
  const std::string session = ReadFile(token_file);
  ASSERT_NE(session.find("\"mode\":\"session\""), std::string::npos);
  const RunResult out = user_.Vrn({"--lang", "en", "logout"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.err.find("Credentials removed."), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("Could not revoke"), std::string::npos) << out.err;
  const RunResult after = user_.Vrn({"--lang", "en", "hello"});
  EXPECT_EQ(after.status, 2) << after.err;
  EXPECT_NE(after.err.find("Not signed in. Run vrn login"), std::string::npos) << after.err;

  // The revoked session's tokens, put back as they were, no longer work:
  // neither the access token nor a refresh with the refresh token.
  WriteFile(token_file, session);
  const RunResult stale = user_.Vrn({"--lang", "en", "hello"});
  EXPECT_NE(stale.status, 0) << stale.err;
  EXPECT_TRUE(stale.out.empty()) << stale.out;
}

TEST_F(SignInE2eTest, BrowserDeclineLeavesVrnSignedOut) {
  ASSERT_NO_FATAL_FAILURE(CreateAccount(backend_));
  const auto [status, err] = LoginDeciding(/*approve=*/false);
  EXPECT_EQ(status, 2) << err;
  EXPECT_NE(err.find("Code expired or was declined — run vrn login again."), std::string::npos) << err;
  const RunResult auth = user_.Vrn({"--lang", "en", "auth", "status"});
  EXPECT_EQ(auth.status, 0) << auth.err;
  EXPECT_NE(auth.out.find("Not signed in. Run vrn login"), std::string::npos) << auth.out;
}

}  // namespace
}  // namespace vrn::e2e
