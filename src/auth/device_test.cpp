// The sign-in endpoints against a scripted loopback server.
#include "auth/device.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loopback_server.h"
#include "platform/base64.h"

namespace vrn::auth {
namespace {

using test_support::Conn;
using test_support::Received;
using test_support::RequestServer;
using namespace std::chrono_literals;

// Generated once, on first use, and shared by every test, so the JWK text sent in a body can be
// compared with the same key's PublicJWK().
const dpop::Key& TestKey() {
  static const dpop::Key key = *dpop::Key::Generate();
  return key;
}

// The claims of a DPoP proof header.
nlohmann::json ProofClaims(const std::string& proof) {
  // A proof is three dot-separated parts; the claims are the middle part, between the first and
  // second dot, base64url-decoded.
  auto first = proof.find('.');
  auto second = proof.find('.', first + 1);
  auto raw = Base64URLDecode(proof.substr(first + 1, second - first - 1));
  // Bad base64 gives a null json; bad JSON gives a discarded value, because parsing runs with
  // exceptions off.
  if (!raw) return nullptr;
  return nlohmann::json::parse(*raw, nullptr, false);
}

// A server that plays one scripted answer per request (the last one again
// when the script runs out). An answer of status 0 drops the connection.
struct Scripted {
  struct Answer {
    int status;
    std::string body;
  };
  // The handler gets each request's index and clamps it to the last answer, so a one-answer script
  // repeats for as many requests as come, as the expiry test needs for its 120 pending polls.
  explicit Scripted(std::vector<Answer> script)
      : script_(std::move(script)), server([this](Conn& conn, const Received&, int index) {
          const Answer& a = script_[std::min<std::size_t>(index, script_.size() - 1)];
          // Status 0 resets the connection instead of answering, which PollDevice sees as a
          // transport error.
          if (a.status == 0) return conn.Reset();
          // Every answer carries X-Request-ID rq-h, which ParseErr takes when the body has no
          // request_id, as the refusal case of the refresh test checks.
          conn.Respond(a.status, a.body, "Content-Type: application/json\r\nX-Request-ID: rq-h\r\n");
        }) {}

  // Declared before server so it is constructed first: members initialize in declaration order,
  // and the server's handler reads it.
  std::vector<Answer> script_;
  RequestServer server;
};

// A clock that never waits: sleeping moves it forward and is recorded.
struct FakeClock {
  // Starts at the real time, but afterwards only sleep moves it.
  Clock::time_point t = Clock::now();
  std::vector<std::int64_t> sleeps;  // seconds
  // now returns the stored time; sleep records the wait in whole seconds, advances t by the full
  // duration and returns false only when the context was cancelled. The lambdas capture this, so a
  // FakeClock must stay where it was made.
  PollClock clock{[this] { return t; },
                  [this](const Context& ctx, Clock::duration d) {
                    sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
                    t += d;
                    return !ctx.Cancelled();
                  }};
};

// Cases: plain page; trailing slashes of the base dropped; an existing query continued with "&"; a
// space escaped as "+"; reserved and non-ASCII bytes percent-encoded.
TEST(DeviceAuthorizeURL, BuildsThePageAddress) {
  struct Case {
    std::string web_base, uri, code, want;
  } cases[] = {
      {"https://web.example", "/device", "ABCD-EFGH", "https://web.example/device?code=ABCD-EFGH"},
      {"https://web.example//", "/device", "ABCD", "https://web.example/device?code=ABCD"},
      {"https://web.example", "/device?lang=ru", "ABCD", "https://web.example/device?lang=ru&code=ABCD"},
      {"https://web.example", "/d", "AB CD", "https://web.example/d?code=AB+CD"},
      {"https://web.example", "/d", "a&b=c/é", "https://web.example/d?code=a%26b%3Dc%2F%C3%A9"},
  };
  for (const auto& c : cases) {
    DeviceStart s;
    s.verification_uri = c.uri;
    s.user_code = c.code;
    EXPECT_EQ(s.AuthorizeURL(c.web_base), c.want);
  }
}

TEST(DeviceParseErr, CodesMessagesAndRequestIds) {
  // Two leading spaces, then more than 160 bytes: trimming drops the spaces and the cut keeps 160
  // bytes, hence page.substr(2, 160).
  const std::string page = "  <html><body>" + std::string(300, 'x') + "</body></html>\n";
  APIErr html = ParseErr(502, page, "rq-9");
  EXPECT_EQ(html.status, 502);
  EXPECT_EQ(html.code, "HTTP_502");
  EXPECT_EQ(html.message, page.substr(2, 160));
  EXPECT_EQ(html.request_id, "rq-9");
  EXPECT_EQ(ToError(html).Message(), "HTTP_502: " + page.substr(2, 160));

  // The body's own request_id wins over the header value.
  APIErr json = ParseErr(401, R"({"code":"CLI_SESSION_REVOKED","message":"gone","request_id":"rq-b"})", "rq-h");
  EXPECT_EQ(json.code, "CLI_SESSION_REVOKED");
  EXPECT_EQ(json.message, "gone");
  EXPECT_EQ(json.request_id, "rq-b");
  EXPECT_EQ(ToError(json).Message(), "CLI_SESSION_REVOKED: gone");

  // Without a code the message is the whole body, not its message field, and an empty header
  // leaves the request id empty.
  APIErr no_code = ParseErr(400, R"({"message":"bad"})", "");
  EXPECT_EQ(no_code.code, "HTTP_400");
  EXPECT_EQ(no_code.message, R"({"message":"bad"})");
}

TEST(DeviceStart, SendsThePublicKeyAndAppliesDefaults) {
  // Zero interval and expiry are replaced by the defaults 5 and 600; the answer also comes wrapped
  // in the success/data envelope.
  Scripted s({{200, R"({"success":true,"data":{"device_code":"dc-1","user_code":"WDJB-MJHT",)"
                    R"("verification_uri":"/device","expires_in":0,"interval":0}})"}});
  auto ctx = Context::Make();
  auto start = StartDevice(*ctx, s.server.Url(), "en", TestKey());
  ASSERT_TRUE(start) << start.error().Message();
  EXPECT_EQ(start->device_code, "dc-1");
  EXPECT_EQ(start->user_code, "WDJB-MJHT");
  EXPECT_EQ(start->interval, 5);
  EXPECT_EQ(start->expires_in, 600);

  auto got = s.server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/v1/cli/device/authorize");
  EXPECT_EQ(got[0].headers.get("Accept"), "application/json");
  EXPECT_EQ(got[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(got[0].headers.get("Accept-Language"), "en");
  // A fixed version string: it has to change together with the version the client sends.
  EXPECT_EQ(got[0].headers.get("X-Client-Version"), "vrn-cli/0.9.7");
  // The authorize call carries no token, so it has no Authorization header and its proof has no
  // ath.
  EXPECT_FALSE(got[0].headers.Has("Authorization"));
  // The key travels as JSON text inside a string, not as a nested object.
  auto body = nlohmann::json::parse(got[0].body);
  ASSERT_TRUE(body["public_jwk"].is_string());
  EXPECT_EQ(body["public_jwk"].get<std::string>(), dpop::ToJSON(TestKey().PublicJWK()));
  auto claims = ProofClaims(got[0].headers.get("DPoP"));
  EXPECT_EQ(claims["htm"], "POST");
  // htu is the full URL, server base plus path.
  EXPECT_EQ(claims["htu"], s.server.Url() + "/api/v1/cli/device/authorize");
  EXPECT_FALSE(claims.contains("ath"));
}

TEST(DeviceStart, RefusesIncompleteAndForeignAnswers) {
  struct Case {
    std::string body, err;
  } cases[] = {
      {R"({"device_code":"dc","verification_uri":"/d"})", "device/authorize: incomplete response"},
      {R"({"user_code":"U","verification_uri":"/d"})", "device/authorize: incomplete response"},
      {"", "device/authorize: incomplete response"},
      {R"({"device_code":"dc","user_code":"U","verification_uri":"@evil.example/d"})",
       "device/authorize: verification_uri is not a path"},
      {R"({"device_code":"dc","user_code":"U","interval":"5"})", "device/authorize: decode: interval is not an integer"},
  };
  for (const auto& c : cases) {
    // A fresh server per case, so every case starts with its own answer at index 0.
    Scripted s({{200, c.body}});
    auto ctx = Context::Make();
    auto start = StartDevice(*ctx, s.server.Url(), "ru", TestKey());
    ASSERT_FALSE(start) << c.body;
    EXPECT_EQ(start.error().Message(), c.err);
  }
}

// Only the fields PollDevice uses; verification_uri stays empty.
DeviceStart StartWith(std::int64_t interval, std::int64_t expires_in) {
  DeviceStart s;
  s.device_code = "dc-1";
  s.user_code = "U";
  s.interval = interval;
  s.expires_in = expires_in;
  return s;
}

// These refusals are scripted with status 400; kPair has no token_type.
constexpr const char* kPending = R"({"code":"CLI_AUTHORIZATION_PENDING","message":"wait"})";
constexpr const char* kTooFast = R"({"code":"CLI_POLLING_TOO_FAST","message":"slow down"})";
constexpr const char* kPair = R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":900,"proof_key":"pk"})";

// sleeps lists the wait before each poll. Interval 0 falls back to 5 s. Two slow-downs go 5, then
// 5+5=10, then 15. A dropped connection polls again after the same 1 s. Every final refusal ends
// after a single wait.
TEST(DevicePoll, OutcomesAndSchedule) {
  enum Want { kOk, kExpired, kConsumed, kIneligible, kText };
  struct Case {
    std::string name;
    std::vector<Scripted::Answer> script;
    std::int64_t interval;
    Want want;
    std::vector<std::int64_t> sleeps;
    std::string text = "";
  } cases[] = {
      {"pending then success", {{400, kPending}, {400, kPending}, {200, kPair}}, 0, kOk, {5, 5, 5}},
      {"two slow-downs raise 5 s to 15 s", {{400, kTooFast}, {400, kTooFast}, {200, kPair}}, 5, kOk, {5, 10, 15}},
      {"enveloped pair", {{200, std::string(R"({"success":true,"data":)") + kPair + "}"}}, 2, kOk, {2}},
      {"transport error retried", {{0, ""}, {200, kPair}}, 1, kOk, {1, 1}},
      {"expired", {{400, R"({"code":"CLI_DEVICE_CODE_EXPIRED","message":"x"})"}}, 1, kExpired, {1}},
      {"consumed", {{400, R"({"code":"CLI_DEVICE_CODE_CONSUMED","message":"x"})"}}, 1, kConsumed, {1}},
      {"ineligible", {{403, R"({"code":"CLI_USER_INELIGIBLE","message":"x"})"}}, 1, kIneligible, {1}},
      {"other refusal", {{500, "<h1>down</h1>"}}, 1, kText, {1}, "HTTP_500: <h1>down</h1>"},
      {"incomplete pair", {{200, R"({"access_token":"at-1"})"}}, 1, kText, {1}, "cli/token: incomplete token pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.script);
    FakeClock fc;
    auto ctx = Context::Make();
    // A 600 s life is far more than any case's total waits (at most 30 s), so no case reaches the
    // deadline.
    auto pair = PollDevice(*ctx, s.server.Url(), "ru", TestKey(), StartWith(c.interval, 600), fc.clock);
    // The schedule is checked for every outcome, not only for success.
    EXPECT_EQ(fc.sleeps, c.sleeps);
    switch (c.want) {
      case kOk:
        ASSERT_TRUE(pair) << pair.error().Message();
        EXPECT_EQ(pair->access_token, "at-1");
        EXPECT_EQ(pair->refresh_token, "rt-1");
        EXPECT_EQ(pair->expires_in, 900);
        EXPECT_EQ(pair->proof_key, "pk");
        break;
      case kExpired:
        ASSERT_FALSE(pair);
        EXPECT_TRUE(Is<DeviceCodeExpired>(pair.error()));
        EXPECT_EQ(pair.error().Message(), "device code expired or was declined");
        break;
      case kConsumed:
        ASSERT_FALSE(pair);
        EXPECT_TRUE(Is<DeviceCodeConsumed>(pair.error()));
        break;
      case kIneligible:
        ASSERT_FALSE(pair);
        EXPECT_TRUE(Is<AccountIneligible>(pair.error()));
        break;
      case kText:
        ASSERT_FALSE(pair);
        EXPECT_EQ(pair.error().Message(), c.text);
        break;
    }
  }
}

TEST(DevicePoll, SendsTheDeviceGrantWithoutToken) {
  Scripted s({{200, kPair}});
  FakeClock fc;
  auto ctx = Context::Make();
  ASSERT_TRUE(PollDevice(*ctx, s.server.Url(), "en", TestKey(), StartWith(1, 60), fc.clock));
  auto got = s.server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/v1/cli/token");
  // Compared as parsed JSON, so key order and spacing do not matter here, unlike the refresh body.
  EXPECT_EQ(nlohmann::json::parse(got[0].body),
            nlohmann::json::parse(R"({"grant_type":"urn:ietf:params:oauth:grant-type:device_code",)"
                                  R"("device_code":"dc-1"})"));
  EXPECT_FALSE(got[0].headers.Has("Authorization"));
  EXPECT_FALSE(ProofClaims(got[0].headers.get("DPoP")).contains("ath"));
}

TEST(DevicePoll, GivesUpWhenTheCodeExpires) {
  // expires_in 0 means 600 s; with the default 5 s interval that is 120 polls.
  Scripted s({{400, kPending}});
  FakeClock fc;
  auto ctx = Context::Make();
  // Waits only advance the fake clock, so the whole 600 s life passes without real waiting.
  auto pair = PollDevice(*ctx, s.server.Url(), "ru", TestKey(), StartWith(0, 0), fc.clock);
  ASSERT_FALSE(pair);
  EXPECT_TRUE(Is<DeviceCodeExpired>(pair.error()));
  EXPECT_EQ(s.server.Count(), 120u);
}

// Uses the real clock: the canceller fires after 50 ms during the first hour-long wait. No request
// reaches the server, since the wait comes before the first poll. The jthread joins when the test
// ends.
TEST(DevicePoll, CancelledWhileWaitingReturnsAtOnce) {
  Scripted s({{400, kPending}});
  auto ctx = Context::Make();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  const auto began = Clock::now();
  // A wait of an hour: only the cancellation can end it.
  auto pair = PollDevice(*ctx, s.server.Url(), "ru", TestKey(), StartWith(3600, 7200));
  ASSERT_FALSE(pair);
  EXPECT_TRUE(Is<Cancelled>(pair.error()));
  // A loose bound: it shows only that the hour-long wait was cut short.
  EXPECT_LT(Clock::now() - began, 60s);
  EXPECT_EQ(s.server.Count(), 0u);
}

// The refresh token travels in the body and, hashed, as the proof's ath; there is no Authorization
// header.
TEST(DeviceRefresh, BindsTheRefreshTokenAndNeedsBothTokens) {
  Scripted ok({{200, kPair}});
  auto ctx = Context::Make();
  auto pair = Refresh(*ctx, ok.server.Url(), "ru", TestKey(), "rt-0");
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->access_token, "at-1");
  auto got = ok.server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/v1/cli/token");
  // Compared as exact text, so field order and spacing of the body matter.
  EXPECT_EQ(got[0].body, R"({"grant_type":"refresh_token","refresh_token":"rt-0"})");
  EXPECT_FALSE(got[0].headers.Has("Authorization"));
  EXPECT_EQ(ProofClaims(got[0].headers.get("DPoP"))["ath"], dpop::ATH("rt-0"));

  // Status 200 with only an access token is still refused.
  Scripted half({{200, R"({"access_token":"at-1"})"}});
  auto incomplete = Refresh(*ctx, half.server.Url(), "ru", TestKey(), "rt-0");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().Message(), "refresh: incomplete token pair");

  Scripted refused({{401, R"({"code":"CLI_REFRESH_EXPIRED","message":"old"})"}});
  auto err = Refresh(*ctx, refused.server.Url(), "ru", TestKey(), "rt-0");
  ASSERT_FALSE(err);
  // The APIErr payload can be recovered from the error; its request id comes from the header,
  // since the body has none.
  const APIErr* e = As<APIErr>(err.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 401);
  EXPECT_EQ(e->code, "CLI_REFRESH_EXPIRED");
  EXPECT_EQ(e->request_id, "rq-h");
}

TEST(DeviceSession, SessionAndRevokeCarryTheAccessToken) {
  // Session gets the first answer and Revoke the second, a 204 with an empty body, which Revoke
  // takes as success.
  Scripted s({{200, R"({"user_id":"u-1","scope":"cli","refresh_family_id":"f","proof_key":"pk2"})"}, {204, ""}});
  auto ctx = Context::Make();
  auto info = Session(*ctx, s.server.Url(), "ru", TestKey(), "at-1");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->user_id, "u-1");
  EXPECT_EQ(info->scope, "cli");
  EXPECT_EQ(info->proof_key, "pk2");
  ASSERT_TRUE(Revoke(*ctx, s.server.Url(), "ru", TestKey(), "at-1"));

  auto got = s.server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/api/v1/cli/session");
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].target, "/api/v1/cli/revoke");
  EXPECT_EQ(got[1].body, "{}");
  for (const auto& r : got) {
    EXPECT_EQ(r.headers.get("Authorization"), "DPoP at-1");
    auto claims = ProofClaims(r.headers.get("DPoP"));
    EXPECT_EQ(claims["ath"], dpop::ATH("at-1"));
    // Each proof names its own request's method, GET for the session and POST for the revoke.
    EXPECT_EQ(claims["htm"], r.method);
  }
}

}  // namespace
}  // namespace vrn::auth
