// The sign-in pages in a real browser: headless Chromium signs in on the
// confirmation page, compares the code and approves or declines it, as a
// user would after `vrn login`.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_sign_in_desk.h"
#include "listener.h"
#include "sign_in_pages.h"
#include "webdriver.h"

namespace vrn::backend {
namespace {

using test_support::Browser;
using testing::FakeSignInDesk;

// The password every test account gets from AddAccount; the tests type it into the real form.
constexpr const char* kPassword = "correct horse battery staple";

// Each test gets the pages on a loopback listener over a fake desk, plus a fresh headless browser;
// where Browser::Unavailable gives a reason, the test is skipped, not failed.
class SignInBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Browser::Unavailable()) GTEST_SKIP() << "no browser: " << *why;
    // Default options: plain http and no fixed origin, so the expected origin comes from the
    // scheme and the Host the browser sends, and the random port needs no setting.
    RegisterSignInPages(listener_.Server(), desk_, {});
    // Port 0 lets the system pick a free port; origin_ is built from the port actually bound.
    auto port = listener_.Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Message();
    origin_ = "http://127.0.0.1:" + std::to_string(*port);
    listener_.Start();
    test_support::BrowserOptions opts;
    // The language comes from a virtual hook, so a subclass can change it without its own SetUp;
    // the base class passes an empty string.
    opts.accept_language = AcceptLanguage();
    auto b = Browser::Start(opts);
    ASSERT_TRUE(b) << b.error().Message();
    browser_ = std::move(*b);
  }
  virtual std::string AcceptLanguage() const { return ""; }
  // The browser goes first, then the listener: the reverse of the order in SetUp.
  void TearDown() override {
    browser_.reset();
    listener_.Stop();
  }

  // Fails the test with the browser's view of things.
  void Check(const Result<void>& r, const char* what) {
    ASSERT_TRUE(r) << what << ": " << r.error().Message() << "\n" << Page();
  }
  // The page text, or the browser's error message when it has none, so a failure report always
  // shows something.
  std::string Page() {
    auto text = browser_->PageText();
    return text ? *text : text.error().Message();
  }
  void Fill(const char* css, const std::string& text) {
    auto e = browser_->Find(css);
    ASSERT_TRUE(e) << e.error().Message() << "\n" << Page();
    Check(browser_->Type(*e, text), css);
  }
  void Press(const char* css) {
    auto e = browser_->Find(css);
    ASSERT_TRUE(e) << e.error().Message() << "\n" << Page();
    Check(browser_->Click(*e), css);
  }
  // Polls the page for up to 60 seconds; a timeout ends only this helper, as in Check.
  void WaitFor(const std::string& text) {
    auto r = browser_->WaitForText(text, std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error().Message();
  }

  FakeSignInDesk desk_;
  Listener listener_{8};
  std::string origin_;
  std::unique_ptr<Browser> browser_;
};

// Approves, then declines, in one browser with one code per round, so the desk sees two separate
// pending sign-ins. The sign-out at the end of each round makes the second round show the sign-in
// form again.
TEST_F(SignInBrowserTest, SignsInComparesTheCodeAndApprovesOrDeclines) {
  desk_.AddAccount("alice", kPassword);
  for (const bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approve" : "decline");
    const std::string code = approve ? "WDJB-MJHT" : "KQRS-TVXZ";
    desk_.AddPending(code);

    Check(browser_->Navigate(origin_ + "/device?code=" + code), "open the page");
    WaitFor("Sign in to confirm the sign-in of vrn.");
    Fill("#name", "alice");
    Fill("#password", kPassword);
    Press("#sign-in");
    WaitFor("Check that vrn shows the code " + code);

    // The session cookie as the browser holds it.
    auto cookies = browser_->Cookies();
    ASSERT_TRUE(cookies) << cookies.error().Message();
    // The cookie from before sign-in and its replacement share a name, so the browser holds only
    // one.
    ASSERT_EQ(cookies->size(), 1u);
    EXPECT_EQ((*cookies)[0].name, "vrn_session");
    EXPECT_TRUE((*cookies)[0].http_only);
    EXPECT_EQ((*cookies)[0].same_site, "Strict");

    Press(approve ? "#approve" : "#decline");
    WaitFor(approve ? "You can close this window and return to the terminal."
                    : "The sign-in was declined: vrn is not signed in.");
    // The fake desk's record of decisions; back() is this round's.
    const auto decisions = desk_.Decisions();
    ASSERT_FALSE(decisions.empty());
    EXPECT_EQ(decisions.back().user_code, code);
    EXPECT_EQ(decisions.back().name, "alice");
    EXPECT_EQ(decisions.back().approve, approve);

    // Sign out, so that the next round signs in again.
    Press("#sign-out");
    WaitFor("You are signed out.");
  }
  // Two rounds, two decisions: neither round recorded more than one.
  EXPECT_EQ(desk_.Decisions().size(), 2u);
}

// After a wrong password the form comes back with the name kept, so only the password is typed
// again. The second sign-in must land on the code's page and decide nothing.
TEST_F(SignInBrowserTest, AWrongPasswordKeepsTheUserOnTheForm) {
  desk_.AddAccount("alice", kPassword);
  desk_.AddPending("WDJB-MJHT");
  Check(browser_->Navigate(origin_ + "/device?code=WDJB-MJHT"), "open the page");
  WaitFor("Sign in to confirm");
  Fill("#name", "alice");
  Fill("#password", "not the password");
  Press("#sign-in");
  WaitFor("Wrong name or password.");
  // The name stays filled in; the password does not.
  Fill("#password", kPassword);
  Press("#sign-in");
  WaitFor("Check that vrn shows the code WDJB-MJHT");
  // /device/login answers with a redirect back to /device?code=..., so this is where the browser
  // should end.
  auto url = browser_->CurrentUrl();
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, origin_ + "/device?code=WDJB-MJHT");
  EXPECT_TRUE(desk_.Decisions().empty());
}

// The same fixture with a browser that asks for Russian first.
class RussianSignInBrowserTest : public SignInBrowserTest {
 protected:
  std::string AcceptLanguage() const override { return "ru-RU,ru"; }
};

TEST_F(RussianSignInBrowserTest, ABrowserThatPrefersRussianGetsRussianPages) {
  desk_.AddAccount("alice", kPassword);
  desk_.AddPending("WDJB-MJHT");
  Check(browser_->Navigate(origin_ + "/device?code=WDJB-MJHT"), "open the page");
  WaitFor("Войдите, чтобы подтвердить вход vrn.");
  Fill("#name", "alice");
  Fill("#password", kPassword);
  Press("#sign-in");
  WaitFor("Проверьте, что vrn показывает код WDJB-MJHT");

  // What the user sees: a picture of the page (kept where
  // VRN_SCREENSHOT_DIR asks for it, for a person to look at).
  auto png = browser_->Screenshot();
  ASSERT_TRUE(png) << png.error().Message();
  // Only the image's signature is checked; whether the page looks right is left to a person.
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n")) << "not a PNG image";
  // The image is written only when the variable is set and not empty; std::ofstream truncates, so
  // each run replaces the file.
  if (const char* dir = std::getenv("VRN_SCREENSHOT_DIR"); dir != nullptr && *dir != '\0') {
    std::ofstream(std::string(dir) + "/sign-in-confirm-ru.png", std::ios::binary) << *png;
  }

  Press("#approve");
  WaitFor("Можно закрыть это окно и вернуться в терминал.");
  ASSERT_EQ(desk_.Decisions().size(), 1u);
  EXPECT_TRUE(desk_.Decisions()[0].approve);
}

// Whether any process's command line mentions `text`.
bool AnyProcessMentions(const std::string& text) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::stringstream cmdline;
    cmdline << in.rdbuf();
    if (cmdline.str().find(text) != std::string::npos) return true;
  }
  return false;
}

// After the Browser object is destroyed, no process may be left in the driver's process group,
// none may name the profile directory, and the directory must be gone.
TEST(BrowserKitTest, TheBrowserAndItsDriverEndWithTheObject) {
  if (auto why = Browser::Unavailable()) GTEST_SKIP() << "no browser: " << *why;
  auto b = Browser::Start();
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE((*b)->Navigate("data:text/html,<p>hello</p>"));
  auto text = (*b)->WaitForText("hello");
  ASSERT_TRUE(text) << text.error().Message();
  const int pid = (*b)->DriverPid();
  const std::string dir = (*b)->Dir();
  ASSERT_GT(pid, 0);
  // Before the reset the directory must appear in some command line, or the later check that it
  // has vanished would prove nothing.
  ASSERT_TRUE(AnyProcessMentions(dir)) << "the browser does not use its own profile directory";
  b->reset();
  // Killed processes of the group that the driver had not reaped are
  // reaped by init: give that a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // kill with a negative pid and signal 0 probes the whole group -pid without sending a signal; it
  // returns 0 while any member exists. Polls every 50 ms for up to 20 seconds.
  while ((::kill(-pid, 0) == 0 || AnyProcessMentions(dir)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Cleared so that the ESRCH check below sees only what this kill sets.
  errno = 0;
  // -1 with ESRCH means the group has no process left; -1 with another errno, such as EPERM, would
  // mean a process exists but cannot be signalled.
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "a process of the driver's group is left";
  EXPECT_FALSE(AnyProcessMentions(dir)) << "a browser process is left";
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace vrn::backend
