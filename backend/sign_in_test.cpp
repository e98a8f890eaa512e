// The sign-in service over loopback: device sign-in, tokens, the
// subscription channel with DPoP and the request proof, the guard dk, and
// the desk of the web pages. Proofs are made with vrn's own code (src/dpop,
// src/client), and the channel is driven with vrn's own client.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>
#include <atomic>
#include <mutex>

#include "client/client.h"
#include "client/client_context.h"
#include "client/proof.h"
#include "dpop/dpop.h"
#include "engine_test_util.h"
#include "platform/base64.h"
#include "platform/context.h"
#include "request_proof.h"
#include "sign_in_store.h"
#include "test_util.h"
#include "wire/api_error.h"

namespace vrn::backend {
namespace {

using testing::chat_body;
using testing::json;

// The grant_type the token endpoint takes for a device-code poll; Refresh below sends
// "refresh_token" on the same endpoint instead.
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// Current Unix time in whole seconds from the system clock. The request-proof cases build their
// timestamps from it, either fresh or shifted by 1000 s to fall outside the accepted window.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test against a service on SQLite and on PostgreSQL.
class SignInTest : public testing::ServiceFixture, public ::testing::WithParamInterface<testing::Engine> {
 protected:
  // Each test gets its own fresh database of the parameter's engine. An empty path fails the test
  // here, before start() brings the service up on it.
  void SetUp() override {
    db_path = testing::FreshDatabase(GetParam());
    ASSERT_FALSE(db_path.empty());
    start();
  }

  // Every call makes a new key pair, so two calls give two keys with different thumbprints. The
  // tests use this to play the key that signed in against another one.
  static dpop::Key NewKey() {
    auto k = dpop::Key::Generate();
    EXPECT_TRUE(k.has_value());
    return *k;
  }

  // The absolute URL of `path` on the service's API origin. A DPoP proof's htu must name exactly
  // this, as the proxy test shows when the origin changes.
  std::string Url(std::string_view path) const { return svc->ApiUrl() + std::string(path); }

  // One call with a DPoP proof of `dk` (none when `dk` is null), `ath`
  // bound to `ath_token`, and "DPoP <access>" when `access` is not empty.
  httplib::Result Call(const std::string& method, const std::string& path, const dpop::Key* dk,
                       std::string_view ath_token, std::string_view access, const json& body = nullptr,
                       httplib::Headers extra = {}) const {
    // Extra headers go in first and DPoP and Authorization are added after. This lets a test pass
    // its own X-VRN-Proof through `extra` without losing the proof headers.
    httplib::Headers h = std::move(extra);
    if (dk) {
      // The proof binds the method and the normalised URL, and also `ath_token` when it is not
      // empty. Tests pass a different or empty token here than in `access` to exercise the ath
      // check.
      auto proof = dk->Proof(method, dpop::HTU(Url(path)), ath_token);
      EXPECT_TRUE(proof.has_value());
      h.emplace("DPoP", *proof);
    }
    if (!access.empty()) h.emplace("Authorization", "DPoP " + std::string(access));
    auto c = client();
    // Only GET is told apart; any other method is sent as POST. A null body becomes "{}", so every
    // POST carries a JSON object.
    if (method == "GET") return c->Get(path, h);
    return c->Post(path, h, body.is_null() ? "{}" : body.dump(), "application/json");
  }

  // Parsing with exceptions off turns a non-JSON body into a discarded value. That case, and any
  // body without "code", such as a 200 token answer, yields "(status N)", so a code comparison
  // fails readably instead of throwing.
  static std::string Code(const httplib::Result& r) {
    if (!r) return "(no answer)";
    json j = json::parse(r->body, nullptr, false);
    return j.is_object() && j.contains("code") ? j["code"].get<std::string>() : "(status " + std::to_string(r->status) + ")";
  }

  // Registers the public JWK of the same key that signs the proof. The answer carries device_code,
  // user_code, verification_uri, expires_in and interval.
  json Authorize(const dpop::Key& dk) const {
    json body = {{"public_jwk", dpop::ToJSON(dk.PublicJWK())}};
    auto r = Call("POST", "/api/v1/cli/device/authorize", &dk, "", "", body);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body);
  }

  // Polls as if the interval had passed since the last poll.
  httplib::Result Poll(const dpop::Key& dk, const std::string& device_code, bool waited = true) const {
    // Zeroing last_poll_ms on every device code makes the next poll look like it came after the
    // full interval, so it is not refused as too fast. With waited=false the real last poll time
    // stays, which the too-fast cases rely on.
    if (waited) {
      (void)svc->Store().WithDatabase([](sql::Database& db) { return db.Exec("UPDATE device_codes SET last_poll_ms = 0"); });
    }
    return Call("POST", "/api/v1/cli/token", &dk, "", "",
                {{"grant_type", kDeviceGrant}, {"device_code", device_code}});
  }

  // The refresh token also goes in as ath_token, so the proof binds it. The "unbound" case in the
  // refresh test shows the endpoint refuses a proof without it.
  httplib::Result Refresh(const dpop::Key& dk, const std::string& refresh_token) const {
    return Call("POST", "/api/v1/cli/token", &dk, refresh_token, "",
                {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  }

  // Creates the account in-process through the service's SignInStore, not over HTTP. ASSERT stops
  // the calling test when the name or password is refused.
  void AddUser(const std::string& name, bool subscription, const std::string& password = "pw-correct") {
    auto u = svc->SignIn().AddUser(name, password, subscription);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
  }

  // A complete device sign-in of account `name` with `dk`: the token answer.
  json SignIn(const dpop::Key& dk, const std::string& name) {
    // Authorizes, approves in-process through the desk for `name`, then polls as if the interval
    // had passed. The result holds access_token, refresh_token and proof_key.
    json start = Authorize(dk);
    auto d = svc->Desk().Decide(start["user_code"].get<std::string>(), name, true);
    EXPECT_TRUE(d.has_value());
    auto r = Poll(dk, start["device_code"]);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body);
  }

  // vrn's own client on the subscription channel of this session.
  client::Client SubscriptionClient(const dpop::Key& dk, const json& tokens) const {
    // The client keeps the address of `dk`, so the key must outlive the returned client. proof_key
    // is the session's key for request proofs, which the guard-key test swaps out.
    client::Client c;
    c.base_url = svc->ApiUrl();
    c.locale = "en";
    c.access = tokens["access_token"];
    c.proof_key = tokens["proof_key"];
    c.dpop = &dk;
    return c;
  }

  // Runs raw SQL on the service's own database to force states such as expiry or a lost
  // subscription, which would otherwise take real time or have no API.
  void Sql(const char* sql) const {
    auto r = svc->Store().WithDatabase([sql](sql::Database& db) { return db.Exec(sql); });
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
};

// Every TEST_P of SignInTest runs twice, once on SQLite and once on PostgreSQL, with test names
// suffixed by EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, SignInTest,
                         ::testing::Values(testing::Engine::kSqlite, testing::Engine::kPostgres),
                         testing::EngineName);

// Gives the API error code when the error is a wire::APIError and the plain message otherwise.
// This lets client-side failures be compared by code too.
std::string ApiCode(const Error& e) {
  const auto* api = As<wire::APIError>(e);
  return api ? api->code : e.Message();
}

TEST_P(SignInTest, DeviceSignInToChatAndUsageWithTheRealClient) {
  AddUser("alice", true);
  dpop::Key dk = NewKey();
  json start = Authorize(dk);
  // User codes are two groups of four from a consonants-only alphabet, joined by "-".
  EXPECT_TRUE(std::regex_match(start["user_code"].get<std::string>(),
                               std::regex("[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}")))
      << start;
  EXPECT_EQ(start["verification_uri"], "/device");
  EXPECT_EQ(start["expires_in"], 600);
  EXPECT_EQ(start["interval"], 5);
  const std::string device_code = start["device_code"];

  // The very first poll, sent straight after authorize and before any decision, is answered as
  // pending with status 400.
  auto pending = Poll(dk, device_code, false);
  EXPECT_EQ(pending->status, 400);
  EXPECT_EQ(Code(pending), "CLI_AUTHORIZATION_PENDING");

  // The page finds the sign-in by the code as the user types it.
  std::string typed = start["user_code"];
  // Dropping the "-" at index 4 and lower-casing the rest checks that the desk normalises what the
  // user types before looking it up.
  typed.erase(4, 1);
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto found = svc->Desk().FindPending(typed);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user_code, start["user_code"]);
  ASSERT_TRUE(svc->Desk().Decide(typed, "alice", true).has_value());
  // Once decided, the code is no longer offered as pending, so the page cannot approve it twice.
  EXPECT_FALSE(svc->Desk().FindPending(typed));

  auto issued = Poll(dk, device_code);
  ASSERT_EQ(issued->status, 200) << issued->body;
  json tokens = json::parse(issued->body);
  EXPECT_EQ(tokens["token_type"], "DPoP");
  // 900 is kAccessTokenLifetime (15 × 60 s).
  EXPECT_EQ(tokens["expires_in"], 900);
  EXPECT_FALSE(tokens["proof_key"].get<std::string>().empty());
  EXPECT_NE(tokens["access_token"], tokens["refresh_token"]);
  // A further poll after the tokens were issued gets CLI_DEVICE_CODE_CONSUMED: a device code
  // yields tokens at most once.
  EXPECT_EQ(Code(Poll(dk, device_code)), "CLI_DEVICE_CODE_CONSUMED");

  // For a resource call the same access token is both bound by the proof's ath and sent as "DPoP
  // <token>".
  auto session = Call("GET", "/api/v1/cli/session", &dk, tokens["access_token"].get<std::string>(),
                      tokens["access_token"].get<std::string>());
  ASSERT_EQ(session->status, 200) << session->body;
  json info = json::parse(session->body);
  EXPECT_EQ(info["user_id"], "alice");
  EXPECT_EQ(info["scope"], "cli:subscription");
  EXPECT_TRUE(info["refresh_family_id"].get<std::string>().starts_with("rf_"));
  EXPECT_EQ(info["proof_key"], tokens["proof_key"]);

  // vrn's client: DPoP proof and request proof on every call.
  client::Client c = SubscriptionClient(dk, tokens);
  ContextPtr ctx = Context::Make();
  // The real client adds a fresh DPoP proof and a request proof signed with proof_key to this call
  // by itself.
  auto chat = c.Do(*ctx, client::kChannelSubscription, "POST", c.ChatPath(client::kChannelSubscription),
                   chat_body("hello", "k-sub").dump(), "text/event-stream");
  ASSERT_TRUE(chat) << chat.error().Message();
  EXPECT_EQ(chat->status, 200);
  auto text = chat->ReadAll(*ctx);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("data: [DONE]\n\n")) << *text;
  auto exec = c.Lookup(*ctx, client::kChannelSubscription, "k-sub");
  ASSERT_TRUE(exec) << exec.error().Message();
  EXPECT_EQ(exec->status, "completed");
  // The account's executions are its own: an API dk does not see them.
  EXPECT_EQ(lookup("k-sub")->status, 404);

  // Usage reflects the single chat above: one request today and one subscription use.
  auto usage = c.Usage(*ctx);
  ASSERT_TRUE(usage) << usage.error().Message();
  ASSERT_TRUE(usage->today);
  EXPECT_EQ(usage->today->requests.String(), "1");
  EXPECT_NE(usage->today->tokens.String(), "0");
  ASSERT_TRUE(usage->subscription);
  EXPECT_EQ(usage->subscription->used.String(), "1");
  // The desk's account summary counts the same execution the channel recorded for the account.
  auto summary = svc->Desk().Account("alice");
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(summary->requests, 1);
  EXPECT_TRUE(summary->subscription);
  EXPECT_GT(summary->completion_tokens, 0);

  // Sign-out revokes the session.
  auto revoked = Call("POST", "/api/v1/cli/revoke", &dk, tokens["access_token"].get<std::string>(),
                      tokens["access_token"].get<std::string>(), json::object());
  // After sign-out, both the access token on a later call and the refresh token answer
  // CLI_SESSION_REVOKED.
  ASSERT_EQ(revoked->status, 200) << revoked->body;
  auto after = c.Usage(*ctx);
  ASSERT_FALSE(after);
  EXPECT_EQ(ApiCode(after.error()), "CLI_SESSION_REVOKED");
  EXPECT_EQ(Code(Refresh(dk, tokens["refresh_token"])), "CLI_SESSION_REVOKED");
}

// Each state of a device code is checked against the code and HTTP status that a poll answers
// with.
TEST_P(SignInTest, PollingAnswersEachStateWithItsCode) {
  AddUser("sub", true);
  AddUser("nosub", false);
  dpop::Key dk = NewKey();
  dpop::Key other = NewKey();
  struct Case {
    std::string name;
    std::function<void(const std::string& user_code)> before;
    bool waited;
    std::string code;
    int status;
  };
  // A declined sign-in is answered like an expired one. An ineligible approval is answered with
  // 403, because Decide records that outcome for the poll to report.
  const std::vector<Case> cases = {
      {"pending", [](const std::string&) {}, true, "CLI_AUTHORIZATION_PENDING", 400},
      {"expired", [&](const std::string&) { Sql("UPDATE device_codes SET expires_at = 1"); }, true,
       "CLI_DEVICE_CODE_EXPIRED", 400},
      {"declined",
       [&](const std::string& uc) { EXPECT_TRUE(svc->Desk().Decide(uc, "sub", false).has_value()); }, true,
       "CLI_DEVICE_CODE_EXPIRED", 400},
      {"ineligible",
       [&](const std::string& uc) {
         // Approving for an account without the subscription is refused with kIneligible, yet the
         // next poll still hears about it.
         auto d = svc->Desk().Decide(uc, "nosub", true);
         ASSERT_FALSE(d);
         EXPECT_EQ(d.error(), DecideRefusal::kIneligible);
       },
       true, "CLI_USER_INELIGIBLE", 403},
  };
  for (const Case& c : cases) {
    // All device codes are cleared first so that the expiry forced by an earlier case cannot leak
    // into the next one.
    Sql("DELETE FROM device_codes");
    json start = Authorize(dk);
    c.before(start["user_code"]);
    auto r = Poll(dk, start["device_code"], c.waited);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(Code(r), c.code) << c.name << ": " << r->body;
    EXPECT_EQ(r->status, c.status) << c.name;
  }

  // Too fast: the second poll within the interval, per device code; the
  // interval then grows by 5 s, as the client's own does.
  json start = Authorize(dk);
  // A second device code from the same key shows that the too-fast check is kept per code, not per
  // key.
  json second = Authorize(dk);
  ASSERT_EQ(Code(Poll(dk, start["device_code"], false)), "CLI_AUTHORIZATION_PENDING");
  // A second poll inside the interval on the same code is refused with 429.
  auto fast = Poll(dk, start["device_code"], false);
  EXPECT_EQ(Code(fast), "CLI_POLLING_TOO_FAST");
  EXPECT_EQ(fast->status, 429);
  EXPECT_EQ(Code(Poll(dk, second["device_code"], false)), "CLI_AUTHORIZATION_PENDING");
  // After one too-fast poll the largest interval is 5 + 5 = 10. If the query fails or finds no
  // row, the value is -1 and the check fails.
  auto interval = svc->Store().WithDatabase([](sql::Database& db) -> std::int64_t {
    auto st = db.Prepare("SELECT MAX(interval) FROM device_codes");
    // Step() may fail or give no row; value_or(false) folds both cases into the -1 branch.
    return st && st->Step().value_or(false) ? st->ColumnInt(0) : -1;
  });
  EXPECT_EQ(interval, 10);

  // Another dk than the one that started the sign-in.
  auto wrong = Poll(other, start["device_code"]);
  // The device code stays tied to the thumbprint it was started with, so a poll proved by another
  // key gets 401.
  EXPECT_EQ(Code(wrong), "CLI_DPOP_INVALID");
  EXPECT_EQ(wrong->status, 401);
  // An unknown code.
  EXPECT_EQ(Code(Poll(dk, "vrn_dc_unknown")), "CLI_DEVICE_CODE_EXPIRED");
  // No proof at all.
  auto bare = Call("POST", "/api/v1/cli/token", nullptr, "", "",
                   {{"grant_type", kDeviceGrant}, {"device_code", start["device_code"]}});
  // A token request without a DPoP header is refused with the same code as one proved by the wrong
  // key.
  EXPECT_EQ(Code(bare), "CLI_DPOP_INVALID");
}

TEST_P(SignInTest, AuthorizeRegistersOnlyTheProofsOwnPublicKey) {
  dpop::Key dk = NewKey();
  dpop::Key other = NewKey();
  // The JWK in the body must be the public key that signed the proof. Another key's JWK is refused
  // as an invalid proof.
  auto mismatch = Call("POST", "/api/v1/cli/device/authorize", &dk, "", "",
                       {{"public_jwk", dpop::ToJSON(other.PublicJWK())}});
  EXPECT_EQ(Code(mismatch), "CLI_DPOP_INVALID");
  // A private JWK in place of the public one is refused as a validation error, as is a body with
  // no public_jwk.
  auto secret = Call("POST", "/api/v1/cli/device/authorize", &dk, "", "", {{"public_jwk", dk.PrivateJWK()}});
  EXPECT_EQ(Code(secret), "VALIDATION_ERROR");
  auto none = Call("POST", "/api/v1/cli/device/authorize", &dk, "", "", json::object());
  EXPECT_EQ(Code(none), "VALIDATION_ERROR");
}

TEST_P(SignInTest, RefreshRotatesAndAReusedTokenRevokesTheFamily) {
  AddUser("alice", true);
  dpop::Key dk = NewKey();
  dpop::Key other = NewKey();
  // A complete sign-in gives the first refresh token, rt1, of a new family.
  json t1 = SignIn(dk, "alice");
  const std::string rt1 = t1["refresh_token"];

  // A stolen refresh token is useless with another dk, and showing it so
  // does not harm the session.
  EXPECT_EQ(Code(Refresh(other, rt1)), "CLI_DPOP_INVALID");
  // The proof must bind the refresh token (ath).
  auto unbound = Call("POST", "/api/v1/cli/token", &dk, "", "",
                      {{"grant_type", "refresh_token"}, {"refresh_token", rt1}});
  // A proof without ath is refused even though rt1 and the key are both right.
  EXPECT_EQ(Code(unbound), "CLI_DPOP_INVALID");

  // A proper refresh rotates the pair: new access and refresh tokens, with the proof key
  // unchanged.
  auto r2 = Refresh(dk, rt1);
  ASSERT_EQ(r2->status, 200) << r2->body;
  json t2 = json::parse(r2->body);
  EXPECT_NE(t2["refresh_token"], rt1);
  EXPECT_NE(t2["access_token"], t1["access_token"]);
  EXPECT_EQ(t2["proof_key"], t1["proof_key"]);  // one proof dk per session

  auto replay = Refresh(dk, rt1);
  // Showing rt1 again after its rotation is a replay: it gets 401 and ends the whole family.
  EXPECT_EQ(Code(replay), "CLI_REFRESH_REPLAY");
  EXPECT_EQ(replay->status, 401);
  // The whole family is gone: the newest tokens too.
  EXPECT_EQ(Code(Refresh(dk, t2["refresh_token"])), "CLI_SESSION_REVOKED");
  auto session = Call("GET", "/api/v1/cli/session", &dk, t2["access_token"].get<std::string>(),
                      t2["access_token"].get<std::string>());
  // The family's newest access token is refused too, not only its refresh tokens.
  EXPECT_EQ(Code(session), "CLI_SESSION_REVOKED");

  // An expired refresh token.
  json t3 = SignIn(dk, "alice");
  // Expires every refresh token in the table; only t3's matters here, since t2's family is already
  // revoked.
  Sql("UPDATE sign_in_tokens SET expires_at = 1 WHERE kind = 'refresh'");
  EXPECT_EQ(Code(Refresh(dk, t3["refresh_token"])), "CLI_REFRESH_EXPIRED");
  // An unknown refresh token gets the same answer as an expired one.
  EXPECT_EQ(Code(Refresh(dk, "vrn_rt_unknown")), "CLI_REFRESH_EXPIRED");
}

TEST_P(SignInTest, AccessTokensAreRefusedWithoutTheirKeysFreshProof) {
  AddUser("alice", true);
  dpop::Key dk = NewKey();
  dpop::Key other = NewKey();
  json t = SignIn(dk, "alice");
  const std::string at = t["access_token"];
  const std::string path = "/api/v1/cli/session";
  struct Case {
    std::string name;
    httplib::Result result;
    std::string code;
  };
  // One proof made here is sent twice. The first use must succeed, so the later identical request
  // tests replay detection alone.
  auto proof = dk.Proof("GET", dpop::HTU(Url(path)), at);
  ASSERT_TRUE(proof);
  httplib::Headers once = {{"DPoP", *proof}, {"Authorization", "DPoP " + at}};
  ASSERT_EQ(client()->Get(path, once)->status, 200);
  std::vector<Case> cases;
  // Each case's request runs when it is pushed, in this order. The replayed-proof case therefore
  // comes after the first use of `once` at the line above.
  cases.push_back({"another dk's proof", Call("GET", path, &other, at, at), "CLI_DPOP_INVALID"});
  cases.push_back({"no proof", Call("GET", path, nullptr, "", at), "CLI_DPOP_INVALID"});
  cases.push_back({"ath of another token", Call("GET", path, &dk, "vrn_at_x", at), "CLI_DPOP_INVALID"});
  cases.push_back({"ath missing", Call("GET", path, &dk, "", at), "CLI_DPOP_INVALID"});
  cases.push_back({"replayed proof", client()->Get(path, once), "CLI_DPOP_REPLAY"});
  // The Bearer scheme is refused outright for these tokens, which are usable only under the DPoP
  // scheme.
  cases.push_back({"bearer", client()->Get(path, {{"Authorization", "Bearer " + at}}), "CREDENTIAL_INVALID"});
  cases.push_back({"no token", Call("GET", path, &dk, "", ""), "CREDENTIAL_MISSING"});
  // A token the service never issued, whose ath matches, is refused with CLI_ACCESS_TOKEN_INVALID;
  // so is a refresh token shown as an access token.
  cases.push_back({"unknown token", Call("GET", path, &dk, "vrn_at_x", "vrn_at_x"), "CLI_ACCESS_TOKEN_INVALID"});
  cases.push_back({"refresh token as access", Call("GET", path, &dk, t["refresh_token"].get<std::string>(),
                                                   t["refresh_token"].get<std::string>()),
                   "CLI_ACCESS_TOKEN_INVALID"});
  // Every refusal in the table uses status 401; only the codes differ.
  for (const Case& c : cases) {
    ASSERT_TRUE(c.result) << c.name;
    EXPECT_EQ(Code(c.result), c.code) << c.name << ": " << c.result->body;
    EXPECT_EQ(c.result->status, 401) << c.name;
  }
  // An expired access token asks for a refresh (a code the client refreshes on).
  Sql("UPDATE sign_in_tokens SET expires_at = 1 WHERE kind = 'access'");
  // TOKEN_EXPIRED, unlike the other refusals, is a code the client answers by refreshing.
  EXPECT_EQ(Code(Call("GET", path, &dk, at, at)), "TOKEN_EXPIRED");
}

// Behind a TLS-terminating proxy the client signs the public https URL, not
// the service's own http one.
TEST_P(SignInTest, BehindAProxyProofsNameThePublicOrigin) {
  // Restarts the service with a public API URL set, so proofs are checked against that origin
  // rather than the loopback one.
  svc->Stop();
  start(nullptr, true, [](ServiceOptions& o) { o.public_api_url = "https://gw.example:8443"; });
  dpop::Key dk = NewKey();
  const std::string path = "/api/v1/cli/device/authorize";
  const json body = {{"public_jwk", dpop::ToJSON(dk.PublicJWK())}};
  struct Case {
    std::string htu;
    int status;
  };
  // Only the public https URL is accepted. The service's own loopback URL and the http form of the
  // public URL are both refused with 401, so scheme and origin both count.
  for (const Case& c : {Case{"https://gw.example:8443" + path, 200}, Case{Url(path), 401},
                        Case{"http://gw.example:8443" + path, 401}}) {
    auto proof = dk.Proof("POST", dpop::HTU(c.htu), "");
    ASSERT_TRUE(proof);
    // Sent with the proof only; authorize needs no access token.
    auto r = client()->Post(path, {{"DPoP", *proof}}, body.dump(), "application/json");
    ASSERT_TRUE(r) << c.htu;
    EXPECT_EQ(r->status, c.status) << c.htu << ": " << r->body;
  }
}

TEST_P(SignInTest, TheRequestProofIsRequiredAndChecked) {
  AddUser("alice", true);
  dpop::Key dk = NewKey();
  json t = SignIn(dk, "alice");
  const std::string at = t["access_token"];
  const std::string proof_key = t["proof_key"];
  const std::string path = std::string(wire::kUsagePath);
  // The device fingerprint is signed into every request proof, and guard keys are tied to it.
  const std::string fp = client::DeviceFP();
  // Builds an X-VRN-Proof header signed with key `k`, optionally naming a guard key `kid`, at time
  // `ts` with the given nonce.
  auto proof_header = [&](std::string_view k, std::string_view kid, std::int64_t ts, std::string_view nonce) {
    auto h = client::ProofKidAt(k, kid, ts, nonce, fp);
    EXPECT_TRUE(h);
    return *h;
  };
  auto with_proof = [&](const std::string& header) {
    httplib::Headers h;
    // An empty header is left out entirely, which is how the "missing" case is produced.
    if (!header.empty()) h.emplace("X-VRN-Proof", header);
    return Call("GET", path, &dk, at, at, nullptr, h);
  };
  // Signed with the session's proof_key and a fresh nonce, this proof is accepted once. The table
  // reuses it later as the replayed nonce.
  const std::string good = proof_header(proof_key, "", Now(), "00000000-0000-4000-8000-000000000001");
  ASSERT_EQ(with_proof(good)->status, 200);
  struct Case {
    std::string name;
    std::string header;
    std::string in_message;
  };
  // Each case gets its own nonce so that only the intended check fails. in_message is a substring
  // the refusal's body must contain; ±1000 s counts as stale in both directions.
  const std::vector<Case> cases = {
      {"missing", "", "missing"},
      {"not base64", "%%%", "malformed"},
      {"bad signature", proof_header("another-key", "", Now(), "00000000-0000-4000-8000-000000000002"), "signature"},
      {"stale", proof_header(proof_key, "", Now() - 1000, "00000000-0000-4000-8000-000000000003"), "stale"},
      {"from the future", proof_header(proof_key, "", Now() + 1000, "00000000-0000-4000-8000-000000000004"),
       "stale"},
      {"replayed nonce", good, "nonce"},
      {"unknown kid", proof_header(proof_key, "kid-1", Now(), "00000000-0000-4000-8000-000000000005"), "guard key"},
  };
  // Every bad request proof is refused alike with 403 RISK_CHECK_DENIED; only the message tells
  // the causes apart.
  for (const Case& c : cases) {
    auto r = with_proof(c.header);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 403) << c.name;
    EXPECT_EQ(Code(r), "RISK_CHECK_DENIED") << c.name;
    EXPECT_NE(r->body.find(c.in_message), std::string::npos) << c.name << ": " << r->body;
  }
}

TEST_P(SignInTest, GuardKeysFromTheWebOriginSignRequestProofs) {
  AddUser("alice", true);
  dpop::Key dk = NewKey();
  json t = SignIn(dk, "alice");
  ContextPtr ctx = Context::Make();
  // Fetches a guard key from the web origin for this device's fingerprint. It is valid for 3600 s.
  auto guard = client::FetchGuardKey(*ctx, svc->WebUrl() + "/", client::DeviceFP(), client::kProofVersion);
  ASSERT_TRUE(guard) << guard.error().Message();
  EXPECT_EQ(guard->expires_in, 3600);
  client::Client c = SubscriptionClient(dk, t);
  // Replaces the session's proof key with the guard key and its kid, and the channel accepts
  // request proofs signed with it.
  c.proof_key = guard->key;
  c.proof_kid = guard->kid;
  auto usage = c.Usage(*ctx);
  EXPECT_TRUE(usage) << usage.error().Message();

  // A dk is bound to the fingerprint it was issued for.
  auto foreign = client::FetchGuardKey(*ctx, svc->WebUrl(), "fp_other", client::kProofVersion);
  ASSERT_TRUE(foreign);
  c.proof_key = foreign->key;
  c.proof_kid = foreign->kid;
  auto refused = c.Usage(*ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ApiCode(refused.error()), "RISK_CHECK_DENIED");

  auto bad = client::FetchGuardKey(*ctx, svc->WebUrl(), "", client::kProofVersion);
  ASSERT_FALSE(bad);
  // An empty fingerprint fails the fetch itself, with this exact message.
  EXPECT_EQ(bad.error().Message(), "guard: fp is required: the device fingerprint");
}

TEST_P(SignInTest, AnAccountThatLostItsSubscriptionOrWasRemovedIsRefused) {
  AddUser("alice", true);
  dpop::Key dk = NewKey();
  json t = SignIn(dk, "alice");
  client::Client c = SubscriptionClient(dk, t);
  ContextPtr ctx = Context::Make();
  // Takes the subscription from every account directly in the database, bypassing the store.
  Sql("UPDATE users SET subscription = 0");
  auto chat = c.Do(*ctx, client::kChannelSubscription, "POST", c.ChatPath(client::kChannelSubscription),
                   chat_body("hello", "k-x").dump(), "text/event-stream");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 403);
  // Without the subscription a refresh is refused as ineligible, not as revoked: the session still
  // exists.
  EXPECT_EQ(Code(Refresh(dk, t["refresh_token"])), "CLI_USER_INELIGIBLE");

  // RemoveUser gives true when the account existed; value_or(false) makes a store error fail the
  // assert too.
  ASSERT_TRUE(svc->SignIn().RemoveUser("alice").value_or(false));
  auto session = Call("GET", "/api/v1/cli/session", &dk, t["access_token"].get<std::string>(),
                      t["access_token"].get<std::string>());
  // Removing the account revokes its sessions, so both tokens now report CLI_SESSION_REVOKED.
  EXPECT_EQ(Code(session), "CLI_SESSION_REVOKED");
  EXPECT_EQ(Code(Refresh(dk, t["refresh_token"])), "CLI_SESSION_REVOKED");
}

TEST_P(SignInTest, TheDeskChecksPasswordsAndRefusesDecisionsItCannotMake) {
  AddUser("alice", true, "correct horse");
  AddUser("bob", false);
  SignInDesk& desk = svc->Desk();
  // CheckPassword gives back the account name on an exact match. A trailing space, an empty
  // password or an unknown account all give nullopt.
  EXPECT_EQ(desk.CheckPassword("alice", "correct horse"), "alice");
  EXPECT_EQ(desk.CheckPassword("alice", "correct horse "), std::nullopt);
  EXPECT_EQ(desk.CheckPassword("alice", ""), std::nullopt);
  EXPECT_EQ(desk.CheckPassword("nobody", "correct horse"), std::nullopt);

  dpop::Key dk = NewKey();
  json first = Authorize(dk);
  const std::string code = first["user_code"];
  // The first code is approved here, so the "already decided" case below can try to decide it
  // again.
  ASSERT_TRUE(desk.Decide(code, "alice", true).has_value());
  struct Case {
    std::string name;
    std::string code;
    std::string account;
    bool approve;
    DecideRefusal want;
  };
  json expiring = Authorize(dk);
  // Just expired: kept (and told apart from unknown) when the next sign-in
  // starts.
  Sql(("UPDATE device_codes SET expires_at = " + std::to_string(Now() - 10) + " WHERE status = 'pending'").c_str());
  json fresh = Authorize(dk);
  // The cases run in order. "no subscription" records kIneligible on `fresh`, so the last case,
  // approving the same code for a subscribed account, gets kDecided.
  const std::vector<Case> cases = {
      {"unknown code", "BBBB-BBBB", "alice", true, DecideRefusal::kUnknown},
      {"not a code", "hello", "alice", true, DecideRefusal::kUnknown},
      {"already decided", code, "alice", false, DecideRefusal::kDecided},
      {"expired", expiring["user_code"], "alice", true, DecideRefusal::kExpired},
      {"no subscription", fresh["user_code"], "bob", true, DecideRefusal::kIneligible},
      {"decided as ineligible", fresh["user_code"], "alice", true, DecideRefusal::kDecided},
  };
  for (const Case& c : cases) {
    auto d = desk.Decide(c.code, c.account, c.approve);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error(), c.want) << c.name;
  }
  // An expired code is not offered as pending, even though Decide still tells it apart from an
  // unknown one.
  EXPECT_FALSE(desk.FindPending(expiring["user_code"].get<std::string>()));
  // The account summary of a name with no account is an error.
  EXPECT_FALSE(desk.Account("nobody"));
  auto bob = desk.Account("bob");
  ASSERT_TRUE(bob);
  EXPECT_FALSE(bob->subscription);
  EXPECT_EQ(bob->requests, 0);
}

// The account page lists the account's own API keys, masked, and no other.
TEST_P(SignInTest, TheDeskListsAnAccountsOwnKeysMasked) {
  AddUser("alice", true);
  AddUser("bob", true);
  auto alice_id = svc->SignIn().FindUser("alice");
  ASSERT_TRUE(alice_id && *alice_id);
  // One key is owned by the account's id and one has no owner; CreateKey gives back the key text.
  auto mine = svc->Store().CreateKey("laptop", (**alice_id).first.id);
  auto unowned = svc->Store().CreateKey("service");
  ASSERT_TRUE(mine && unowned);
  auto alice = svc->Desk().Account("alice");
  ASSERT_TRUE(alice);
  ASSERT_EQ(alice->keys.size(), 1u);
  EXPECT_EQ(alice->keys[0].name, "laptop");
  // The hint is the key's first 7 characters, "…", and its last 4.
  EXPECT_EQ(alice->keys[0].hint, mine->substr(0, 7) + "…" + mine->substr(mine->size() - 4));
  EXPECT_FALSE(alice->keys[0].revoked);
  auto bob = svc->Desk().Account("bob");
  ASSERT_TRUE(bob);
  // Another account sees none of these keys, owned or unowned.
  EXPECT_TRUE(bob->keys.empty());
}

}  // namespace
}  // namespace vrn::backend

namespace vrn::backend {
namespace {

// Reads a whole file as bytes. A file that cannot be opened yields an empty string, which covers
// the WAL file being absent.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Several instances (connections) on one database race for what only one
// may win: the tokens of an approved device sign-in, and the rotation of a
// refresh token.
class SignInRaceTest : public ::testing::TestWithParam<testing::Engine> {
 protected:
  // Six instances, each with its own Store connection on the one database.
  static constexpr int kInstances = 6;

  void SetUp() override {
    char tmpl[] = "/tmp/vrn-sign-in-race-XXXXXX";
    // mkdtemp fills in the X's to make a new private directory; the database lives inside it and
    // TearDown removes the lot.
    dir_ = ::mkdtemp(tmpl);
    db_ = testing::FreshDatabase(GetParam(), dir_ + "/race.db");
    ASSERT_FALSE(db_.empty());
    for (int i = 0; i < kInstances; ++i) {
      auto store = Store::Open(db_);
      ASSERT_TRUE(store) << store.error().Message();
      // Every instance opens its own SignInStore on its own connection; the first to open makes
      // the service secret.
      auto sign_in = SignInStore::Open(**store);
      ASSERT_TRUE(sign_in) << sign_in.error().Message();
      stores_.push_back(std::move(*store));
      sign_ins_.push_back(std::move(*sign_in));
    }
  }
  void TearDown() override {
    // Sign-in stores go first: each holds a reference to its Store, which must outlive it.
    sign_ins_.clear();
    stores_.clear();
    std::filesystem::remove_all(dir_);
  }

  // Runs f(instance) on every instance at once; returns how many won.
  template <class F>
  int Race(F f) {
    // `go` is a start gate. Threads spin, yielding, until it is set, so the calls begin as nearly
    // together as possible.
    std::atomic<bool> go{false};
    std::atomic<int> wins{0};
    {
      // jthreads join when this block ends, so `wins` is read only after every call has finished.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kInstances; ++i) {
        // The lambda captures f, go and wins by reference and the index by value; each thread
        // works on its own instance.
        threads.emplace_back([&, i] {
          while (!go) std::this_thread::yield();
          if (f(*sign_ins_[static_cast<std::size_t>(i)])) ++wins;
        });
      }
      go = true;
    }
    return wins;
  }

  std::string dir_, db_;
  std::vector<std::unique_ptr<Store>> stores_;
  std::vector<std::unique_ptr<SignInStore>> sign_ins_;
};

INSTANTIATE_TEST_SUITE_P(Engines, SignInRaceTest,
                         ::testing::Values(testing::Engine::kSqlite, testing::Engine::kPostgres),
                         testing::EngineName);

TEST_P(SignInRaceTest, OnlyOneInstanceWinsTheTokensOfASignInOrARefresh) {
  SignInStore& first = *sign_ins_[0];
  ASSERT_TRUE(first.AddUser("alice", "hunter2-password", true));
  auto grant = first.StartDevice("jkt-1", UnixNow());
  ASSERT_TRUE(grant);
  // `decided` has two layers: the store call must succeed, and the decision must not be refused.
  auto decided = first.Decide(grant->user_code, "alice", true, UnixNow());
  ASSERT_TRUE(decided && decided->has_value());

  std::mutex mu;
  std::string refresh_token;
  // All instances poll the same approved code at once. Exactly one may get kIssued, and the mutex
  // guards the winner's write of refresh_token.
  const int polls_won = Race([&](SignInStore& s) {
    auto p = s.PollDevice(grant->device_code, "jkt-1", UnixNow() * 1000);
    EXPECT_TRUE(p) << p.error().Message();
    // Losers must still get a result rather than a store error, as the EXPECT above requires; they
    // just return false.
    if (!p || p->result != PollResult::kIssued) return false;
    std::lock_guard lock(mu);
    refresh_token = p->tokens.refresh_token;
    return true;
  });
  EXPECT_EQ(polls_won, 1);
  ASSERT_FALSE(refresh_token.empty());

  // All instances refresh the same token at once; exactly one rotation may succeed.
  const int refreshes_won = Race([&](SignInStore& s) {
    auto r = s.Refresh(refresh_token, "jkt-1", UnixNow());
    EXPECT_TRUE(r) << r.error().Message();
    return r && r->result == RefreshResult::kIssued;
  });
  EXPECT_EQ(refreshes_won, 1);
  // A token shown twice is a replay: the session ends, whoever came first.
  auto after = first.Refresh(refresh_token, "jkt-1", UnixNow());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->result, RefreshResult::kRevoked);
}

TEST(SignInStoreFile, KeepsNoCodeTokenOrPasswordInTheClear) {
  char tmpl[] = "/tmp/vrn-sign-in-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/s.db";
  // These outlive the inner block, so the store is closed before the file is read, while the
  // secrets are still known for the search.
  DeviceGrant grant;
  PollOutcome issued;
  RefreshOutcome refreshed;
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store);
    auto sign_in = SignInStore::Open(**store);
    ASSERT_TRUE(sign_in);
    SignInStore& s = **sign_in;
    ASSERT_TRUE(s.AddUser("alice", "hunter2-password", true));
    auto g = s.StartDevice("jkt-1", UnixNow());
    ASSERT_TRUE(g);
    grant = *g;
    auto d = s.Decide(grant.user_code, "alice", true, UnixNow());
    ASSERT_TRUE(d && d->has_value());
    auto p = s.PollDevice(grant.device_code, "jkt-1", UnixNow() * 1000);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->result, PollResult::kIssued);
    issued = *p;
    auto r = s.Refresh(issued.tokens.refresh_token, "jkt-1", UnixNow());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->result, RefreshResult::kIssued);
    refreshed = *r;
  }
  // The WAL file is read as well, since recent writes may sit there rather than in the main file.
  std::string bytes = Slurp(path) + Slurp(path + "-wal");
  // Finding the account name proves the bytes are searchable plain data, so not finding a secret
  // means something.
  ASSERT_NE(bytes.find("alice"), std::string::npos);  // the file is readable as it is
  // The user code is searched both as shown ("ABCD-EFGH") and in its normalised form.
  for (const std::string& secret :
       {std::string("hunter2-password"), grant.device_code, grant.user_code, NormalizeUserCode(grant.user_code),
        issued.tokens.access_token, issued.tokens.refresh_token, refreshed.tokens.access_token,
        refreshed.tokens.refresh_token}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << "found in the database file: " << secret;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vrn::backend

namespace vrn::backend {
namespace {

// Used proof ids live in the database: another instance on it, or this one
// after a restart, refuses a replay its own memory never saw.
class UsedProofs : public ::testing::TestWithParam<testing::Engine> {};
INSTANTIATE_TEST_SUITE_P(Engines, UsedProofs,
                         ::testing::Values(testing::Engine::kSqlite, testing::Engine::kPostgres),
                         testing::EngineName);

TEST_P(UsedProofs, AreSharedByInstancesAndKeptAcrossRestarts) {
  testing::TempDir dir;
  // Both stores below open this one database path, so they share its tables.
  const std::string db = testing::FreshDatabase(GetParam(), dir / "s.db");
  ASSERT_FALSE(db.empty());
  auto store_a = Store::Open(db);
  auto store_b = Store::Open(db);
  ASSERT_TRUE(store_a && store_b);
  auto sign_a = SignInStore::Open(**store_a);
  auto sign_b = SignInStore::Open(**store_b);
  ASSERT_TRUE(sign_a && sign_b);
  // Adapts a SignInStore into the ledger a ReplayCache calls. It captures the store by reference,
  // so the store must outlive the cache.
  auto ledger = [](SignInStore& s) {
    return [&s](const std::string& id, std::int64_t until, std::int64_t now) { return s.UseProof(id, until, now); };
  };
  ReplayCache a(1000, ledger(**sign_a)), b(1000, ledger(**sign_b));
  // Use(id, until, now): the first use of an id is accepted.
  EXPECT_TRUE(*a.Use("dpop|k|1", 160, 100));
  EXPECT_FALSE(*a.Use("dpop|k|1", 160, 100));  // from memory
  // `b` refuses even though its own memory never saw the id: the database ledger knows it.
  EXPECT_FALSE(*b.Use("dpop|k|1", 160, 110));  // another instance
  // A new cache on the same store stands for a restarted instance with empty memory.
  ReplayCache restarted(1000, ledger(**sign_a));
  EXPECT_FALSE(*restarted.Use("dpop|k|1", 160, 120));
  EXPECT_TRUE(*b.Use("dpop|k|2", 160, 120));
  // At now = 200 the record held until 160 has passed, so the same id counts as a new use.
  EXPECT_TRUE(*restarted.Use("dpop|k|1", 300, 200));  // past its time: a new use
  // A ledger that cannot record refuses rather than lets a proof through.
  ASSERT_TRUE((*store_b)->ForbidWrites());
  // With writes forbidden the ledger cannot record, and Use gives an error rather than true.
  EXPECT_FALSE(b.Use("dpop|k|3", 160, 120).has_value());
}

// The known answer of the request proof's signature, as docs/protocol.md
// writes it down for both sides.
TEST(RequestProof, VerifiesTheDocumentedKnownAnswer) {
  const std::map<std::string, std::string> env = {{"os", "linux"}, {"arch", "amd64"}, {"cli", "vrn"}};
  // Each field is written as its byte length, ":", the value, ",": for example "fp_abc" is 6
  // bytes, so it becomes "6:fp_abc,". After the tag, version, ts, nonce and fp comes the env entry
  // count (3), then each key and value in key order, then the kid.
  EXPECT_EQ(ProofCanonicalForm("1", 1700000000, "00000000-0000-4000-8000-000000000000", "fp_abc", env, "kid-1"),
            "9:vrn-proof,1:1,10:1700000000,36:00000000-0000-4000-8000-000000000000,6:fp_abc,1:3,4:arch,5:amd64,"
            "3:cli,3:vrn,2:os,5:linux,5:kid-1,");
  // The proof token is this JSON, Base64-encoded before checking; its sig field is the signature
  // being checked.
  const std::string token =
      R"({"v":"1","ts":1700000000,"nonce":"00000000-0000-4000-8000-000000000000","fp":"fp_abc",)"
      R"("env":{"arch":"amd64","cli":"vrn","os":"linux"},"sig":"oUzZ00qnEyd2wNxHKSlYw_07ADymXHSo164TIquIlMg"})";
  ReplayCache cache;
  // The check uses the service secret, the key "k3y-secret", no kid, and a now equal to the
  // token's ts, so freshness cannot fail it.
  auto ok = VerifyRequestProof("service-secret", ProofCheck{Base64Encode(token), "k3y-secret", "", 1700000000}, cache);
  EXPECT_TRUE(ok) << ok.error().Message();
  // A key differing only in the case of one letter makes the signature fail to verify.
  auto other = VerifyRequestProof("service-secret", ProofCheck{Base64Encode(token), "k3y-secreT", "", 1700000000}, cache);
  EXPECT_FALSE(other);
}

}  // namespace
}  // namespace vrn::backend
