/*
 * Tests the sign-in pages over real HTTP on a loopback Listener backed by a FakeSignInDesk. The
 * pages get a clock that only Advance moves. The fixture keeps one cookie string the way a browser
 * would, replacing it at each Set-Cookie. Get and Post attach that cookie, and Post also sends the
 * listener's own Origin unless the test names one, so each test changes only what it means to see
 * refused. CSRF tokens are read from the served HTML, and the tests check status codes, bodies,
 * headers, and the desk's counts of password checks and decisions.
 */
#include "sign_in_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <string>

#include "fake_sign_in_desk.h"
#include "listener.h"
#include "platform/fs.h"

namespace vrn::backend {
namespace {

using testing::FakeSignInDesk;
using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The password every test account gets; tests later search answers and standard error for it.
constexpr const char* kPassword = "correct horse battery staple";

// Keeps status, body and headers by value, so the answer outlives the httplib result; Header gives
// "" when the header is absent.
struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// The CSRF token of the first form on a page.
std::string CsrfOf(const std::string& html) {
  std::smatch m;
  // Only a lowercase hex value is taken. A page without such a field yields "", which tests then
  // post as the token. The static regex is compiled once.
  static const std::regex re("name=\"csrf\" value=\"([0-9a-f]+)\"");
  return std::regex_search(html, m, re) ? m[1].str() : "";
}

// Builds an x-www-form-urlencoded body with each name and value percent-encoded, in the order
// given. Example: {{"a","x y"},{"b","1"}} gives "a=x%20y&b=1".
std::string Encode(const Fields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += httplib::detail::encode_query_param(k) + "=" + httplib::detail::encode_query_param(v);
  }
  return out;
}

// The pages on a loopback listener over a fake desk, with a clock the test
// moves, and a client that keeps its cookie as a browser would.
class SignInPagesTest : public ::testing::Test {
 protected:
  // Every test starts with default options; a test that needs others calls Start again.
  void SetUp() override { Start({}); }
  void TearDown() override {
    if (listener_) listener_->Stop();
  }

  // A new Listener each time means new page state: sessions and failure counts start empty. desk_,
  // with its accounts and records, is kept.
  void Start(SignInPagesOptions opts) {
    if (listener_) listener_->Stop();
    listener_ = std::make_unique<Listener>(8);
    // Handlers call this clock on the listener's pool threads while the test thread may Advance
    // it, hence the lock. Capturing `this` is sound because TearDown or the next Start stops the
    // listener first.
    opts.now = [this] {
      std::lock_guard lock(clock_mu_);
      return now_;
    };
    RegisterSignInPages(listener_->Server(), desk_, std::move(opts));
    auto port = listener_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Message();
    origin_ = "http://127.0.0.1:" + std::to_string(*port);
    listener_->Start();
    // The old listener's sessions are gone with it, so its cookie would be meaningless.
    cookie_.clear();
  }

  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(clock_mu_);
    now_ += d;
  }

  // A new client per request, so no connection is reused; cookie_ is the only state carried
  // between requests.
  httplib::Client Client() const {
    httplib::Client c(origin_);
    c.set_read_timeout(20);
    c.set_connection_timeout(5);
    return c;
  }

  // Keeps the name=value part before the first ';' of each Set-Cookie, the last one winning.
  // "vrn_session=abc; HttpOnly" becomes "vrn_session=abc". A pair with an empty value, such as
  // "vrn_session=", clears cookie_ the way logout's answer does. A failed request yields an Answer
  // with status 0.
  Answer Keep(const httplib::Result& r) {
    EXPECT_TRUE(r) << "no answer";
    if (!r) return {};
    for (const auto& [k, v] : r->headers) {
      if (k != "Set-Cookie") continue;
      const std::string pair = v.substr(0, v.find(';'));
      cookie_ = pair.ends_with("=") ? "" : pair;
    }
    return Answer{r->status, r->body, r->headers};
  }

  Answer Get(const std::string& path, httplib::Headers extra = {}) {
    if (!cookie_.empty()) extra.emplace("Cookie", cookie_);
    return Keep(Client().Get(path, extra));
  }

  // Origin defaults to the listener's own. A caller's Origin, even an empty one, is never
  // replaced, so the refusal table sends request headers by hand when it wants none.
  Answer Post(const std::string& path, const Fields& fields, httplib::Headers extra = {}) {
    if (!cookie_.empty()) extra.emplace("Cookie", cookie_);
    if (!extra.contains("Origin")) extra.emplace("Origin", origin_);
    return Keep(Client().Post(path, extra, Encode(fields), "application/x-www-form-urlencoded"));
  }

  // Opens the confirmation page and signs in from it; the answer is the
  // redirect back to the page.
  Answer SignInForDevice(const std::string& code, const std::string& name = "alice",
                         const std::string& password = kPassword) {
    const Answer form = Get("/device?code=" + code);
    return Post("/device/login", {{"csrf", CsrfOf(form.body)}, {"code", code}, {"name", name}, {"password", password}});
  }

  FakeSignInDesk desk_;
  std::unique_ptr<Listener> listener_;
  std::string origin_;
  std::string cookie_;
  std::mutex clock_mu_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(SignInPagesTest, SignsInShowsTheCodeAndRecordsTheDecision) {
  for (const bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approve" : "decline");
    // Each round starts as a new browser with no session.
    cookie_.clear();
    const std::string code = approve ? "WDJB-MJHT" : "KQRS-TVXZ";
    desk_.AddAccount("alice", kPassword);
    desk_.AddPending(code);

    const Answer form = Get("/device?code=" + code);
    EXPECT_EQ(form.status, 200);
    EXPECT_NE(form.body.find("action=\"/device/login\""), std::string::npos);
    // Kept to show that sign-in issues a new session id.
    const std::string pre_cookie = cookie_;
    ASSERT_FALSE(pre_cookie.empty());

    const Answer signed_in =
        Post("/device/login", {{"csrf", CsrfOf(form.body)}, {"code", code}, {"name", "alice"}, {"password", kPassword}});
    EXPECT_EQ(signed_in.status, 303);
    EXPECT_EQ(signed_in.Header("Location"), "/device?code=" + code);
    // A new session id at sign-in: the one from before does not sign in.
    EXPECT_NE(cookie_, pre_cookie);

    const Answer confirm = Get("/device?code=" + code);
    EXPECT_EQ(confirm.status, 200);
    EXPECT_NE(confirm.body.find("Check that vrn shows the code <strong id=\"user-code\">" + code + "</strong>"),
              std::string::npos)
        << confirm.body;
    EXPECT_NE(confirm.body.find("id=\"approve\""), std::string::npos);

    // The token is read from the confirmation page, the signed-in session's own page.
    const Answer result = Post("/device/decide", {{"csrf", CsrfOf(confirm.body)},
                                                  {"code", code},
                                                  {"decision", approve ? "approve" : "decline"}});
    EXPECT_EQ(result.status, 200);
    EXPECT_NE(result.body.find(approve ? "You can close this window and return to the terminal."
                                       : "The sign-in was declined"),
              std::string::npos)
        << result.body;
    const auto decisions = desk_.Decisions();
    ASSERT_FALSE(decisions.empty());
    EXPECT_EQ(decisions.back().user_code, code);
    EXPECT_EQ(decisions.back().name, "alice");
    EXPECT_EQ(decisions.back().approve, approve);
  }
}

// Each case builds a form from the session's real token and then breaks one thing: the token, the
// cookie, the Origin or the Referer. Every case must get 403 without the desk checking a password
// or recording a decision.
TEST_F(SignInPagesTest, RefusesPostsWithoutTheSessionsTokenOrFromAnotherOrigin) {
  desk_.AddAccount("alice", kPassword);
  desk_.AddPending("WDJB-MJHT");
  const std::string kForeign = "https://evil.example";

  struct Case {
    const char* what;
    bool signed_in;  // sign in first
    bool keep_cookie;
    std::string path;
    std::function<Fields(const std::string& csrf)> fields;
    httplib::Headers headers;
  };
  auto login = [](const std::string& csrf) {
    return Fields{{"csrf", csrf}, {"code", "WDJB-MJHT"}, {"name", "alice"}, {"password", kPassword}};
  };
  auto decide = [](const std::string& csrf) {
    return Fields{{"csrf", csrf}, {"code", "WDJB-MJHT"}, {"decision", "approve"}};
  };
  // Drops the first field, which in both login and decide is the csrf token.
  auto without_csrf = [](Fields f) {
    f.erase(f.begin());
    return f;
  };
  const std::vector<Case> cases = {
      {"login without a token", false, true, "/device/login", [&](auto& c) { return without_csrf(login(c)); }, {}},
      {"login with another token", false, true, "/device/login", [&](auto&) { return login(std::string(64, 'a')); }, {}},
      {"login without the cookie", false, false, "/device/login", login, {}},
      {"login from another origin", false, true, "/device/login", login, {{"Origin", kForeign}}},
      {"login with an opaque origin and another token", false, true, "/device/login",
       [&](auto&) { return login(std::string(64, 'c')); }, {{"Origin", "null"}}},
      {"login referred by another site", false, true, "/account/login", login,
       {{"Origin", ""}, {"Referer", kForeign + "/device"}}},
      {"decide without a session", false, false, "/device/decide", decide, {}},
      {"decide before sign-in", false, true, "/device/decide", decide, {}},
      {"decide without a token", true, true, "/device/decide", [&](auto& c) { return without_csrf(decide(c)); }, {}},
      {"decide with another token", true, true, "/device/decide", [&](auto&) { return decide(std::string(64, 'b')); }, {}},
      {"decide from another origin", true, true, "/device/decide", decide, {{"Origin", kForeign}}},
      {"logout without a token", true, true, "/logout", [](auto&) { return Fields{}; }, {}},
  };
  // Every case starts without a cookie, signs in if it asks to, then loads the page for this
  // session's token.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cookie_.clear();
    if (c.signed_in) {
      ASSERT_EQ(SignInForDevice("WDJB-MJHT").status, 303);
    }
    const Answer page = Get("/device?code=WDJB-MJHT");
    const std::string csrf = CsrfOf(page.body);
    ASSERT_FALSE(csrf.empty());
    // Counted after any sign-in of the case itself, so only the refused post is measured.
    const int checks = desk_.PasswordChecks();
    if (!c.keep_cookie) cookie_.clear();
    httplib::Headers headers = c.headers;
    // An empty Origin in the table means "send none". Post would add the listener's origin, so
    // this request is built by hand, and its answer leaves cookie_ untouched.
    if (headers.contains("Origin") && headers.find("Origin")->second.empty()) {
      // No Origin header at all: only the Referer speaks.
      headers.erase("Origin");
      if (!cookie_.empty()) headers.emplace("Cookie", cookie_);
      auto r = Client().Post(c.path, headers, Encode(c.fields(csrf)), "application/x-www-form-urlencoded");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403);
    } else {
      const Answer a = Post(c.path, c.fields(csrf), headers);
      EXPECT_EQ(a.status, 403);
      // A refused decision leads back to the code's page, to sign in again.
      if (c.path == "/device/decide") {
        EXPECT_NE(a.body.find("<a href=\"/device?code=WDJB-MJHT\" id=\"back\">"), std::string::npos) << a.body;
      }
    }
    EXPECT_EQ(desk_.PasswordChecks(), checks) << "the password was checked";
    EXPECT_TRUE(desk_.Decisions().empty()) << "a decision was made";
  }
  // The same forms, sent properly, pass (the cases failed for their fault).
  cookie_.clear();
  ASSERT_EQ(SignInForDevice("WDJB-MJHT").status, 303);
  const Answer page = Get("/device?code=WDJB-MJHT");
  // Origin and Referer both name the listener itself.
  httplib::Headers same_site_referer{{"Origin", origin_}, {"Referer", origin_ + "/device?code=WDJB-MJHT"}};
  EXPECT_EQ(Post("/device/decide", decide(CsrfOf(page.body)), same_site_referer).status, 200);
  EXPECT_EQ(desk_.Decisions().size(), 1u);
  // What a browser sends from our no-referrer pages: Origin "null".
  desk_.AddPending("KQRS-TVXZ");
  // The same session's token is used again after a decision.
  EXPECT_EQ(Post("/device/decide",
                 {{"csrf", CsrfOf(page.body)}, {"code", "KQRS-TVXZ"}, {"decision", "decline"}},
                 {{"Origin", "null"}})
                .status,
            200);
  EXPECT_EQ(desk_.Decisions().size(), 2u);
}

// Limits are lowered to 3 per name and 5 per address within 600 s. Trace: alice fails (alice 1,
// address 1), mallory fails (address 2), alice fails (2, 3), "Alice" fails (3, 4). alice's right
// password is then refused unchecked, and bob still passes, since the refused attempt did not
// raise the address count past 4.
TEST_F(SignInPagesTest, WrongNameOrPasswordLooksTheSameAndLocksOutAfterTheLimit) {
  SignInPagesOptions opts;
  opts.max_failures_per_name = 3;
  opts.max_failures_per_address = 5;
  opts.window = std::chrono::seconds(600);
  Start(opts);
  desk_.AddAccount("alice", kPassword);
  desk_.AddAccount("bob", kPassword);
  desk_.AddPending("WDJB-MJHT");

  const Answer wrong_password = SignInForDevice("WDJB-MJHT", "alice", "guess-1");
  const Answer unknown_name = SignInForDevice("WDJB-MJHT", "mallory", "guess-1");
  for (const Answer* a : {&wrong_password, &unknown_name}) {
    EXPECT_EQ(a->status, 401);
    EXPECT_NE(a->body.find("Wrong name or password."), std::string::npos);
    EXPECT_EQ(a->body.find("guess-1"), std::string::npos) << "the password came back";
  }

  // Two more failures for alice reach her limit: the right password is then
  // refused without being checked, until the window has passed.
  SignInForDevice("WDJB-MJHT", "alice", "guess-2");
  // The capitalised name must count toward alice's limit for her next attempt to be locked.
  SignInForDevice("WDJB-MJHT", "Alice", "guess-3");
  int checks = desk_.PasswordChecks();
  Answer locked = SignInForDevice("WDJB-MJHT", "alice", kPassword);
  EXPECT_EQ(locked.status, 429);
  EXPECT_NE(locked.body.find("Too many failed attempts."), std::string::npos);
  EXPECT_EQ(desk_.PasswordChecks(), checks);
  // Another account from the same address is not locked yet (4 of 5).
  EXPECT_EQ(SignInForDevice("WDJB-MJHT", "bob", kPassword).status, 303);

  // One second past the 600-second window, so both counts have expired.
  Advance(std::chrono::seconds(601));
  cookie_.clear();
  EXPECT_EQ(SignInForDevice("WDJB-MJHT", "alice", kPassword).status, 303);

  // The address limit holds across names: five failures with five names,
  // then even bob's right password is refused unchecked.
  for (int i = 0; i < 5; ++i) {
    cookie_.clear();
    EXPECT_EQ(SignInForDevice("WDJB-MJHT", "user" + std::to_string(i), "x").status, 401);
  }
  cookie_.clear();
  checks = desk_.PasswordChecks();
  EXPECT_EQ(SignInForDevice("WDJB-MJHT", "bob", kPassword).status, 429);
  EXPECT_EQ(desk_.PasswordChecks(), checks);
}

// Each code is in a different state on the fake desk. USED-CODE is decided directly on the desk
// before any page is loaded, so the pages see it as already used.
TEST_F(SignInPagesTest, TellsWhyACodeCannotBeDecided) {
  desk_.AddAccount("alice", kPassword);
  desk_.AddAccount("carol", kPassword, /*subscription=*/false);
  desk_.AddPending("EXPD-CODE", -5);
  desk_.AddPending("USED-CODE");
  desk_.AddPending("GOOD-CODE");
  ASSERT_EQ(desk_.Decide("USED-CODE", "alice", false).has_value(), true);

  struct Case {
    const char* account;
    const char* code;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"alice", "EXPD-CODE", 410, "The code has expired. Run vrn login again."},
      {"alice", "NONE-SUCH", 404, "Unknown code."},
      {"alice", "USED-CODE", 409, "This code has already been used."},
      {"carol", "GOOD-CODE", 403, "Your account cannot sign in for the subscription."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    cookie_.clear();
    // Signing in succeeds whatever the state of the code; the code's state matters only on the
    // page and at the decision.
    ASSERT_EQ(SignInForDevice(c.code, c.account).status, 303);
    // The page itself already says the code is no good...
    const Answer page = Get(std::string("/device?code=") + c.code);
    // GOOD-CODE shows the normal confirmation page; carol's refusal comes only when she decides.
    if (std::string(c.code) != "GOOD-CODE") {
      EXPECT_EQ(page.status, 404);
      EXPECT_NE(page.body.find("This code is unknown or has expired."), std::string::npos);
    }
    // ...and a decision posted anyway gets the desk's reason.
    const Answer r = Post("/device/decide", {{"csrf", CsrfOf(page.body)}, {"code", c.code}, {"decision", "approve"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
}

// Gathers every kind of answer (forms, a wrong password, a redirect, signed-in pages, a refusal)
// and checks the same headers on each.
TEST_F(SignInPagesTest, EveryPageCarriesTheSecurityHeaders) {
  desk_.AddAccount("alice", kPassword);
  desk_.AddPending("WDJB-MJHT");
  std::vector<std::pair<std::string, Answer>> pages;
  pages.emplace_back("code form", Get("/device"));
  pages.emplace_back("sign-in form", Get("/device?code=WDJB-MJHT"));
  pages.emplace_back("account sign-in form", Get("/account"));
  pages.emplace_back("wrong password", SignInForDevice("WDJB-MJHT", "alice", "nope"));
  pages.emplace_back("redirect", SignInForDevice("WDJB-MJHT"));
  pages.emplace_back("confirmation", Get("/device?code=WDJB-MJHT"));
  pages.emplace_back("account", Get("/account"));
  // An unknown token, without even a code, to get the refused page.
  pages.emplace_back("refused", Post("/device/decide", {{"csrf", "x"}}));
  for (const auto& [what, a] : pages) {
    SCOPED_TRACE(what);
    const std::string csp = a.Header("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("style-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("form-action 'self'"), std::string::npos) << csp;
    // "script" may not appear at all, not even as script-src; with default-src 'none', no script
    // may run.
    EXPECT_EQ(csp.find("script"), std::string::npos) << csp;
    EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
    EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.body.find("<script"), std::string::npos);
    EXPECT_EQ(a.body.find("style="), std::string::npos) << "inline style breaks the policy";
  }

  // The cookie: HttpOnly, SameSite=Strict, Path=/; Secure with the __Host-
  // prefix only over https.
  auto r = Client().Get("/account");
  ASSERT_TRUE(r);
  const std::string cookie = r->get_header_value("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("vrn_session=")) << cookie;
  for (const char* attr : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
    EXPECT_NE(cookie.find(attr), std::string::npos) << cookie;
  }
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
  // With no Domain attribute the cookie is host-only.
  EXPECT_EQ(cookie.find("Domain"), std::string::npos) << cookie;

  SignInPagesOptions https;
  https.https = true;
  Start(https);
  r = Client().Get("/account");
  ASSERT_TRUE(r);
  const std::string secure = r->get_header_value("Set-Cookie");
  EXPECT_TRUE(secure.starts_with("__Host-vrn_session=")) << secure;
  EXPECT_NE(secure.find("; Secure"), std::string::npos) << secure;
  // Over https a form must come from the https origin.
  const std::string csrf = CsrfOf(r->body);
  // Set by hand, since the Get above bypassed Keep.
  cookie_ = secure.substr(0, secure.find(';'));
  EXPECT_EQ(Post("/account/login", {{"csrf", csrf}, {"name", "alice"}, {"password", kPassword}}).status, 403);
  EXPECT_EQ(Post("/account/login", {{"csrf", csrf}, {"name", "alice"}, {"password", kPassword}},
                 {{"Origin", "https" + origin_.substr(4)}})
                .status,
            303);
}

TEST_F(SignInPagesTest, EscapesEverythingItShows) {
  const std::string evil = "<script>alert(1)</script>";
  const std::string evil_name = "<img src=x onerror=alert(1)>\"'";
  desk_.AddAccount(evil_name, kPassword, true, {{"<b>laptop</b>", "sk-AbCd…wxyz", 1700000000, false}});
  desk_.AddPending(evil);

  // Percent-encoded in the URL, so the page receives the string as the desk holds it.
  const Answer form = Get("/device?code=" + httplib::detail::encode_query_param(evil));
  EXPECT_EQ(form.body.find(evil), std::string::npos);
  EXPECT_NE(form.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << form.body;

  // SignInForDevice also puts the already-encoded code into the form field, where Encode encodes
  // it again; only the escaped name is checked here.
  const Answer wrong = SignInForDevice(httplib::detail::encode_query_param(evil), evil_name, "nope");
  EXPECT_EQ(wrong.body.find(evil_name), std::string::npos);
  // Each of <, >, " and ' is replaced: < becomes &lt;, " becomes &quot;, ' becomes &#39;.
  EXPECT_NE(wrong.body.find("value=\"&lt;img src=x onerror=alert(1)&gt;&quot;&#39;\""), std::string::npos)
      << wrong.body;

  cookie_.clear();
  const Answer form2 = Get("/device?code=" + httplib::detail::encode_query_param(evil));
  // Posted by hand so that the code field carries the raw string, which SignInForDevice would
  // encode twice.
  ASSERT_EQ(Post("/device/login",
                 {{"csrf", CsrfOf(form2.body)}, {"code", evil}, {"name", evil_name}, {"password", kPassword}})
                .status,
            303);
  const Answer confirm = Get("/device?code=" + httplib::detail::encode_query_param(evil));
  const Answer account = Get("/account");
  for (const Answer* a : {&confirm, &account}) {
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body.find("<script>"), std::string::npos);
    EXPECT_EQ(a->body.find("<img"), std::string::npos);
    EXPECT_EQ(a->body.find("<b>"), std::string::npos);
  }
  EXPECT_NE(confirm.body.find("&lt;script&gt;"), std::string::npos);
  EXPECT_NE(account.body.find("&lt;b&gt;laptop&lt;/b&gt;"), std::string::npos) << account.body;
}

TEST_F(SignInPagesTest, ShowsTheAccountAndSignsOut) {
  desk_.AddAccount("alice", kPassword, true,
                   {{"laptop", "sk-AbCd…wxyz", 1700000000, false}, {"old", "sk-QqQq…zzzz", 1600000000, true}});
  const Answer form = Get("/account");
  EXPECT_NE(form.body.find("action=\"/account/login\""), std::string::npos);
  const Answer in = Post("/account/login", {{"csrf", CsrfOf(form.body)}, {"name", "alice"}, {"password", kPassword}});
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.Header("Location"), "/account");

  // The figures and keys expected below are the fake desk's for this account; nothing in this test
  // sets them.
  const Answer account = Get("/account");
  EXPECT_EQ(account.status, 200);
  for (const char* want : {"<dd id=\"name\">alice</dd>", "<dd id=\"subscription\">available</dd>",
                           "<dd id=\"requests\">7</dd>", "<dd id=\"prompt-tokens\">1234</dd>",
                           "<dd id=\"completion-tokens\">567</dd>", "sk-AbCd…wxyz", "2023-11-14", "revoked"}) {
    EXPECT_NE(account.body.find(want), std::string::npos) << want << "\n" << account.body;
  }

  const std::string signed_in_cookie = cookie_;
  // Logout answers with a page and a cookie with an empty value, which Keep turns into an empty
  // cookie_.
  const Answer out = Post("/logout", {{"csrf", CsrfOf(account.body)}});
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(out.body.find("You are signed out."), std::string::npos);
  EXPECT_TRUE(cookie_.empty());
  // The old cookie is dead on the server too.
  cookie_ = signed_in_cookie;
  EXPECT_NE(Get("/account").body.find("action=\"/account/login\""), std::string::npos);
}

// Signed-in sessions idle out after 60 minutes by default. Each use restarts the idle time: 59 +
// 59 = 118 minutes since sign-in still passes, then 61 minutes unused ends it. 179 minutes in all
// is far below the 12-hour maximum, so only the idle limit applies.
TEST_F(SignInPagesTest, SessionsEndAfterTheirIdleTime) {
  desk_.AddAccount("alice", kPassword);
  const Answer form = Get("/account");
  ASSERT_EQ(Post("/account/login", {{"csrf", CsrfOf(form.body)}, {"name", "alice"}, {"password", kPassword}}).status,
            303);
  Advance(std::chrono::minutes(59));
  EXPECT_NE(Get("/account").body.find("id=\"account\""), std::string::npos);
  Advance(std::chrono::minutes(59));  // idle time counts from the last use
  EXPECT_NE(Get("/account").body.find("id=\"account\""), std::string::npos);
  Advance(std::chrono::minutes(61));
  EXPECT_NE(Get("/account").body.find("action=\"/account/login\""), std::string::npos);
}

// The most preferred language the pages know wins, else English. In "de-DE,...,ru;q=0.5" German is
// unknown, so Russian is chosen over the default.
TEST_F(SignInPagesTest, SpeaksRussianWhenTheBrowserPrefersIt) {
  struct Case {
    const char* accept;
    const char* lang;
    const char* button;
  };
  const Case cases[] = {
      {"ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7", "ru", "Войти"},
      {"en-US,en;q=0.9,ru;q=0.8", "en", "Sign in"},
      {"de-DE,de;q=0.9,ru;q=0.5", "ru", "Войти"},
      {"de-DE", "en", "Sign in"},
      {"", "en", "Sign in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    // All cases share one session cookie, so the language follows each request's header, not the
    // session.
    const Answer a = Get("/account", {{"Accept-Language", c.accept}});
    EXPECT_NE(a.body.find(std::string("<html lang=\"") + c.lang + "\">"), std::string::npos);
    EXPECT_NE(a.body.find(c.button), std::string::npos);
  }
}

// Standard error as a file for the scope's lifetime.
class CapturedStderr {
 public:
  CapturedStderr() : path_(::testing::TempDir() + "/stderr-" + std::to_string(::getpid())) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    // O_CLOEXEC keeps the file out of any child process; mode 0600 keeps other users from reading
    // it.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { Restore(); }
  // Restores first, so the captured output is complete before the file is read; the file is then
  // removed.
  std::string Take() {
    Restore();
    auto text = fs::ReadFile(path_);
    ::unlink(path_.c_str());
    return text ? *text : "";
  }

 private:
  // Runs at most once; setting saved_ to -1 makes the destructor a no-op after Take.
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// The password must not appear in any answer or on standard error. This covers a wrong password
// containing it, a login without a token, a right sign-in and the signed-in pages.
TEST_F(SignInPagesTest, ThePasswordIsNeverInAnAnswerOrOnStandardError) {
  desk_.AddAccount("alice", kPassword);
  desk_.AddPending("WDJB-MJHT");
  std::vector<Answer> answers;
  CapturedStderr err;
  answers.push_back(SignInForDevice("WDJB-MJHT", "alice", "wrong-" + std::string(kPassword)));
  // No csrf field: a refused login that still carries the password.
  answers.push_back(Post("/device/login", {{"code", "WDJB-MJHT"}, {"name", "alice"}, {"password", kPassword}}));
  answers.push_back(SignInForDevice("WDJB-MJHT"));
  answers.push_back(Get("/device?code=WDJB-MJHT"));
  answers.push_back(Get("/account"));
  const std::string log = err.Take();
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  for (const Answer& a : answers) {
    EXPECT_EQ(a.body.find(kPassword), std::string::npos) << a.body;
    // Headers are searched for a single word of the password, so even a partial echo fails.
    for (const auto& [k, v] : a.headers) EXPECT_EQ(v.find("horse"), std::string::npos) << k << ": " << v;
  }
}

// IPv4 is kept as it is, and IPv4-mapped addresses reduce to IPv4, so one client counts the same
// over either stack. IPv6 is reduced to its /64, written compressed. For ::1 that is "::/64".
TEST(AttemptAddressKeyTest, CountsAnIpv6ClientByItsPrefix) {
  EXPECT_EQ(AttemptAddressKey("203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(AttemptAddressKey("::ffff:203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(AttemptAddressKey("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
  EXPECT_EQ(AttemptAddressKey("2001:db8:1:2::1"), AttemptAddressKey("2001:db8:1:2:ffff::9"));
  EXPECT_NE(AttemptAddressKey("2001:db8:1:2::1"), AttemptAddressKey("2001:db8:1:3::1"));
  EXPECT_EQ(AttemptAddressKey("::1"), "::/64");
}

}  // namespace
}  // namespace vrn::backend
