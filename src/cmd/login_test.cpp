// The refresh of a session, the request-proof key and the menu's choices,
// against a real credential store in a temporary directory and scripted
// loopback servers.
#include "cmd/login.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_test_util.h"
#include "i18n/catalogue.h"
#include "loopback_server.h"

namespace vrn::cmd {
namespace {

using auth::testing::TempDir;
using test_support::Conn;
using test_support::Received;
using test_support::RequestServer;
using namespace std::chrono_literals;

// Wall-clock seconds, compared within a tolerance against the times RefreshCreds and
// EnsureGuardKey derive from system_clock.
std::int64_t Now() { return std::time(nullptr); }

// Generated once and reused, so the dpop_key in every Session() matches the key passed to
// RefreshCreds. A different key is what marks another sign-in in SparesANewerSignInOfAnotherKey.
const dpop::Key& SessionKey() {
  static const dpop::Key key = *dpop::Key::Generate();
  return key;
}

// Session creds whose access token expired 10 s ago but whose proof key has an hour left.
// RefreshCreds therefore has to refresh, and EnsureGuardKey would fetch nothing.
auth::Creds Session(std::string refresh = "rt-0") {
  auth::Creds c;
  c.mode = std::string(auth::kModeSession);
  c.access_token = "at-0";
  c.refresh_token = std::move(refresh);
  c.access_expires_at = Now() - 10;
  c.proof_key = "pk-old";
  c.proof_kid = "kid-old";
  c.proof_key_expires = Now() + 3600;
  c.user_id = "u-1";
  c.dpop_key = SessionKey().PrivateJWK();
  return c;
}

// The API base and the web base both point at the one loopback server, so token and proof-key
// requests both land on it.
config::Config CfgFor(const std::string& base) {
  config::Config cfg;
  cfg.base_url = base;
  cfg.web_base = base;
  cfg.locale = "en";
  return cfg;
}

// Answers every request with the same status and body.
RequestServer Answering(int status, std::string body) {
  // The handler ignores the request and its third argument, so every call of every case gets the
  // same reply.
  return RequestServer([status, body](Conn& conn, const Received&, int) {
    conn.Respond(status, body, "Content-Type: application/json\r\n");
  });
}

// Each case gets a fresh directory, store and server, and the server must be asked exactly once.
// Stored says what the disk holds afterwards: kUpdated equals the refreshed creds, kKept still has
// rt-0, and kCleared loads with an empty mode.
TEST(RefreshCreds, Outcomes) {
  enum Stored { kUpdated, kKept, kCleared };
  struct Case {
    std::string name;
    int status;
    std::string body;
    int exit_code;            // 0: success; -1: an error without exit status
    std::string text;         // the error's text
    Stored stored;
    // The expected proof key defaults to the old one; only the case whose body carries "pk-new"
    // overrides it.
    std::string proof_key = "pk-old";
  } cases[] = {
      {"ok", 200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":900})", 0, "", kUpdated},
      {"new proof key", 200,
       R"({"success":true,"data":{"access_token":"at-1","refresh_token":"rt-1","expires_in":900,"proof_key":"pk-new"}})",
       0, "", kUpdated, "pk-new"},
      {"refresh expired", 401, R"({"code":"CLI_REFRESH_EXPIRED","message":"x"})", 2, "err_session_revoked", kCleared},
      {"session revoked", 401, R"({"code":"CLI_SESSION_REVOKED","message":"x"})", 2, "err_session_revoked", kCleared},
      {"refresh replayed", 401, R"({"code":"CLI_REFRESH_REPLAY","message":"x"})", 2, "err_session_revoked", kCleared},
      {"ineligible", 403, R"({"code":"CLI_USER_INELIGIBLE","message":"x"})", 4, "no_sub_use_key", kCleared},
      {"dpop refused", 401, R"({"code":"CLI_DPOP_INVALID","message":"x"})", 2, "err_dpop", kKept},
      {"other 401", 401, R"({"code":"TOKEN_INVALID","message":"x"})", 2, "err_401", kKept},
      {"other 400", 400, "bad", 2, "err_401", kKept},
      {"server error", 502, "<h1>bad gateway</h1>", -1, "HTTP_502: <h1>bad gateway</h1>", kKept},
  };
  // The second case sends its tokens inside a data envelope, while the first sends them bare; both
  // must be understood alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auth::Store store = auth::testing::make_store(dir.path(), nullptr);
    auth::Creds creds = Session();
    ASSERT_TRUE(store.Save(creds));
    RequestServer server = Answering(c.status, c.body);
    auto ctx = Context::Make();

    auto r = RefreshCreds(*ctx, creds, SessionKey(), CfgFor(server.Url()), store);
    EXPECT_EQ(server.Count(), 1u);
    if (c.exit_code == 0) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(creds.access_token, "at-1");
      EXPECT_EQ(creds.refresh_token, "rt-1");
      // The expiry must lie within 60 s of now+900, which allows for the time the test itself
      // takes.
      EXPECT_NEAR(static_cast<double>(creds.access_expires_at), static_cast<double>(Now() + 900), 60);
      EXPECT_EQ(creds.proof_key, c.proof_key);
      // A new proof key comes without id or expiry.
      EXPECT_EQ(creds.proof_kid, c.proof_key == "pk-old" ? "kid-old" : "");
      // A kept old key keeps its hour-long expiry, while a new key has expiry 0.
      EXPECT_EQ(creds.proof_key_expires == 0, c.proof_key != "pk-old");
    } else {
      ASSERT_FALSE(r);
      const auto* exit = As<ExitError>(r.error());
      // Positive codes expect an ExitError whose msg is the English text for that key. A code of
      // -1 expects the raw error, such as HTTP_502 followed by the body.
      if (c.exit_code > 0) {
        ASSERT_NE(exit, nullptr) << r.error().Message();
        EXPECT_EQ(exit->code, c.exit_code);
        EXPECT_EQ(exit->msg, i18n::T(c.text, "en"));
      } else {
        EXPECT_EQ(exit, nullptr);
        EXPECT_EQ(r.error().Message(), c.text);
      }
    }
    // The store must load in every case; a cleared store still loads, with an empty mode.
    auto stored = store.Load();
    ASSERT_TRUE(stored);
    switch (c.stored) {
      case kUpdated:
        EXPECT_EQ(*stored, creds);
        break;
      case kKept:
        EXPECT_EQ(stored->refresh_token, "rt-0");
        break;
      case kCleared:
        EXPECT_EQ(stored->mode, "");
        break;
    }
  }
}

// The refused port yields a NetworkError, which RefreshCreds returns without touching the store,
// so rt-0 is still saved.
TEST(RefreshCreds, NetworkFailureKeepsTheCredentials) {
  TempDir dir;
  auth::Store store = auth::testing::make_store(dir.path(), nullptr);
  auth::Creds creds = Session();
  ASSERT_TRUE(store.Save(creds));
  test_support::RefusingPort refusing;
  auto ctx = Context::Make();
  auto r = RefreshCreds(*ctx, creds, SessionKey(), CfgFor(refusing.Url()), store);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is<NetworkError>(r.error())) << r.error().Message();
  EXPECT_EQ(store.Load()->refresh_token, "rt-0");
}

// The store holds tokens good for 600 s, well past the 30 s margin, so they are adopted and the
// server, which would answer 500, is never called. Because the stored key is non-empty, its empty
// kid replaces "kid-old" too.
TEST(RefreshCreds, AdoptsTokensAnotherProcessStored) {
  TempDir dir;
  auth::Store store = auth::testing::make_store(dir.path(), nullptr);
  auth::Creds newer = Session("rt-9");
  newer.access_token = "at-9";
  newer.access_expires_at = Now() + 600;
  newer.proof_key = "pk-9";
  newer.proof_kid = "";
  newer.proof_key_expires = 0;
  ASSERT_TRUE(store.Save(newer));
  RequestServer server = Answering(500, "must not be called");
  auto ctx = Context::Make();
  auth::Creds creds = Session();
  ASSERT_TRUE(RefreshCreds(*ctx, creds, SessionKey(), CfgFor(server.Url()), store));
  EXPECT_EQ(server.Count(), 0u);
  EXPECT_EQ(creds.access_token, "at-9");
  EXPECT_EQ(creds.refresh_token, "rt-9");
  EXPECT_EQ(creds.proof_key, "pk-9");
  EXPECT_EQ(creds.proof_kid, "");
}

TEST(RefreshCreds, SparesANewerSignInOfAnotherKey) {
  // Another process signed in anew (another DPoP key) meanwhile: neither a
  // successful refresh nor a refusal of this one touches its credentials.
  for (int status : {200, 401}) {
    SCOPED_TRACE(status);
    TempDir dir;
    auth::Store store = auth::testing::make_store(dir.path(), nullptr);
    // A freshly generated DPoP key makes this stored sign-in belong to another key than
    // SessionKey().
    auth::Creds other = Session("rt-other");
    other.dpop_key = dpop::Key::Generate()->PrivateJWK();
    ASSERT_TRUE(store.Save(other));
    RequestServer server = Answering(status, status == 200
                                                 ? R"({"access_token":"at-1","refresh_token":"rt-1"})"
                                                 : R"({"code":"CLI_SESSION_REVOKED","message":"x"})");
    auto ctx = Context::Make();
    auth::Creds creds = Session();
    auto r = RefreshCreds(*ctx, creds, SessionKey(), CfgFor(server.Url()), store);
    // The 200 case succeeds and the revoked case fails, yet in both the stored refresh token stays
    // rt-other: neither a Save nor a clearing reached it.
    EXPECT_EQ(static_cast<bool>(r), status == 200);
    EXPECT_EQ(store.Load()->refresh_token, "rt-other");
  }
}

// Two threads, each with its own Store on one directory, refresh identical creds. The server
// accepts only rt-0 and answers any other token with a replay refusal, after a 300 ms delay. One
// call and two successes show that the second thread waited on the lock and then adopted the
// first's saved tokens.
TEST(RefreshCreds, TwoRefreshingAtOnceCallTheServerOnce) {
  TempDir dir;
  {
    auth::Store store = auth::testing::make_store(dir.path(), nullptr);
    auth::Creds c = Session();
    ASSERT_TRUE(store.Save(c));
  }
  // Atomic because the server's handler thread increments it while the test thread reads it at the
  // end.
  std::atomic<int> calls{0};
  RequestServer server([&calls](Conn& conn, const Received& req, int) {
    ++calls;
    // Slow enough that the other refresher is waiting on the lock by now.
    std::this_thread::sleep_for(300ms);
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_object() && body.value("refresh_token", "") == "rt-0") {
      conn.Respond(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":900})");
    } else {
      conn.Respond(401, R"({"code":"CLI_REFRESH_REPLAY","message":"used twice"})");
    }
  });
  const config::Config cfg = CfgFor(server.Url());
  auth::Creds results[2];
  bool ok[2] = {false, false};
  {
    // The jthreads join when this block ends, so results and ok are read only after both refreshes
    // have finished.
    std::jthread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::jthread([&, i] {
        auth::Store store = auth::testing::make_store(dir.path(), nullptr);
        results[i] = Session();
        auto ctx = Context::Make();
        ok[i] = static_cast<bool>(RefreshCreds(*ctx, results[i], SessionKey(), cfg, store));
      });
    }
  }
  // Exactly one call proves the second thread never sent rt-0 again, which the server would have
  // refused as a replay.
  EXPECT_EQ(calls.load(), 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ok[i]) << i;
    EXPECT_EQ(results[i].access_token, "at-1") << i;
    EXPECT_EQ(results[i].refresh_token, "rt-1") << i;
  }
  auth::Store store = auth::testing::make_store(dir.path(), nullptr);
  EXPECT_EQ(store.Load()->refresh_token, "rt-1");
  // The refresh lock file is gone once both refreshes have returned.
  EXPECT_FALSE(std::filesystem::exists(dir.sub("refresh.lock")));
}

// expires_in is counted from now. The rows walk each branch of EnsureGuardKey's skip test, plus a
// 503 that must leave creds unchanged.
TEST(EnsureGuardKey, FetchesOnlyWhenDue) {
  struct Case {
    std::string name;
    std::string mode, key, kid;
    std::int64_t expires_in;  // from now; 0: no expiry
    int status;
    bool fetched;
  } cases[] = {
      {"key mode", "key", "", "", 0, 200, false},
      {"no key", "session", "", "", 0, 200, true},
      {"key from the tokens", "session", "pk", "", 0, 200, false},
      {"no expiry", "session", "pk", "kid-1", 0, 200, false},
      {"plenty of time", "session", "pk", "kid-1", 3600, 200, false},
      {"expiring", "session", "pk", "kid-1", 30, 200, true},
      {"fetch fails", "session", "", "", 0, 503, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler captures the case by reference; the server lives only for this iteration, so the
    // reference stays valid.
    RequestServer server([&c](Conn& conn, const Received&, int) {
      if (c.status == 200) {
        conn.Respond(200, R"({"kid":"kid-2","key":"key-2","expires_in":120,"v":"1"})");
      } else {
        conn.Respond(c.status, "maintenance");
      }
    });
    auth::Creds creds;
    creds.mode = c.mode;
    creds.proof_key = c.key;
    creds.proof_kid = c.kid;
    // An expires_in of 0 leaves the expiry at 0, which EnsureGuardKey reads as no expiry.
    creds.proof_key_expires = c.expires_in ? Now() + c.expires_in : 0;
    const auth::Creds before = creds;
    auto ctx = Context::Make();
    EXPECT_EQ(EnsureGuardKey(*ctx, creds, CfgFor(server.Url())), c.fetched);
    if (c.fetched) {
      EXPECT_EQ(creds.proof_key, "key-2");
      EXPECT_EQ(creds.proof_kid, "kid-2");
      EXPECT_NEAR(static_cast<double>(creds.proof_key_expires), static_cast<double>(Now() + 120), 60);
    } else {
      EXPECT_EQ(creds, before);
    }
    // Only session creds with no key, or with the kid that expires in 30 s, reach the server. The
    // 503 row is a no-key case, so it is asked once and still returns false.
    const bool asked = c.mode == "session" && (c.key.empty() || c.name == "expiring");
    EXPECT_EQ(server.Count(), asked ? 1u : 0u);
  }
}

// Trimming and ASCII lower-casing let "Browser\r" and " KEY " match. Both Cyrillic cases are
// listed because lower-casing leaves them alone, and "bb" quits since only whole answers count.
TEST(LoginMenu, Choices) {
  for (const char* a : {"", "  ", "1", "b", "B", "б", "Б", "browser", "Browser\r"}) {
    EXPECT_EQ(MenuChoiceOf(a), MenuChoice::kBrowser) << a;
  }
  for (const char* a : {"2", "k", "K", "к", "К", "key", " KEY "}) EXPECT_EQ(MenuChoiceOf(a), MenuChoice::kKey) << a;
  for (const char* a : {"q", "0", "3", "quit", "bb"}) EXPECT_EQ(MenuChoiceOf(a), MenuChoice::kQuit) << a;
}

}  // namespace
}  // namespace vrn::cmd
