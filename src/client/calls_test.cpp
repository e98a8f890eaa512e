// The client's execution lookups and account-usage call over HTTP.
#include <gtest/gtest.h>

#include "client/client.h"
#include "client/client_test_util.h"

namespace vrn::client {
namespace {

using testing::Conn;
using testing::Received;
using testing::Server;

// ---- Lookup and fetch over HTTP ------------------------------------------------------------

Client ClientFor(const Server& s) {
  Client c;
  c.base_url = s.Url();
  // An API key only, with no access token or DPoP key; a test that needs the subscription channel
  // adds access and dpop itself.
  c.api_key = "sk-abcdefghijklmnopqrstuvwxyz012345";
  return c;
}

TEST(ClientExecutions, LookupNotFoundIsUnknown) {
  Server server([](Conn& conn, const Received&, int) {
    // A 404 is not an error for Lookup: it yields status unknown, with the request id taken from
    // the X-Request-ID header.
    conn.Respond(404, R"({"code":"NOT_FOUND","message":"no such execution"})", "X-Request-ID: rq-404\r\n");
  });
  Client c = ClientFor(server);
  auto ctx = Context::Make();
  auto e = c.Lookup(*ctx, kChannelBalance, "key-1");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->status, "unknown");
  EXPECT_EQ(e->request_id, "rq-404");
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  // On the balance channel, Lookup is a POST of the idempotency key as JSON, sending and accepting
  // JSON.
  EXPECT_EQ(got[0].target, "/v1/inference/executions/lookup");
  EXPECT_EQ(got[0].body, R"({"idempotency_key":"key-1"})");
  EXPECT_EQ(got[0].headers.get("Accept"), "application/json");
  EXPECT_EQ(got[0].headers.get("Content-Type"), "application/json");
}

TEST(ClientExecutions, LookupDecodesEnvelopeAndNormalises) {
  Server server([](Conn& conn, const Received&, int) {
    // The record arrives inside a success/data envelope, and its status carries spaces and
    // capitals; Lookup trims it and maps it to pending.
    conn.Respond(200,
                 R"({"success":true,"data":{"execution_id":"ex-1","status":" Streaming ","safe_to_retry":true,"result_available":false}})",
                 "X-Request-ID: rq-h\r\n");
  });
  Client c = ClientFor(server);
  auto ctx = Context::Make();
  auto e = c.Lookup(*ctx, kChannelBalance, "key-1");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->execution_id, "ex-1");
  EXPECT_EQ(e->status, "pending");
  EXPECT_EQ(e->request_id, "rq-h");  // from the header when the record has none
  EXPECT_EQ(e->safe_to_retry, true);
  // A field missing from the record stays an empty optional rather than false.
  EXPECT_FALSE(e->upstream_attempted.has_value());
}

TEST(ClientExecutions, FetchEscapesIdAndUsesChannelPrefix) {
  Server server([](Conn& conn, const Received&, int) {
    // A bare record with no envelope; its own request_id wins over the header, and NEEDS_REVIEW is
    // lowercased.
    conn.Respond(200, R"({"execution_id":"a/b c","request_id":"rq-own","status":"NEEDS_REVIEW"})",
                 "X-Request-ID: rq-h\r\n");
  });
  Client c = ClientFor(server);
  dpop::Key key = *dpop::Key::Generate();
  c.access = "tok";
  c.dpop = &key;
  auto ctx = Context::Make();
  auto e = c.GetExecution(*ctx, kChannelSubscription, "a/b c");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->status, "needs_review");
  EXPECT_EQ(e->request_id, "rq-own");
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  // The id is percent-escaped as one path segment, slash included, under the subscription
  // channel's /api/v1/inference/cli prefix.
  EXPECT_EQ(got[0].target, "/api/v1/inference/cli/executions/a%2Fb%20c");
  // The access token is sent with the DPoP scheme, and a GET carries no Content-Type.
  EXPECT_EQ(got[0].headers.get("Authorization"), "DPoP tok");
  EXPECT_FALSE(got[0].headers.Has("Content-Type"));
}

TEST(ClientExecutions, Errors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int want_status;
    const char* want_code;
    const char* want_message;  // nullptr: a plain error with this text in `plain`
    const char* plain;
  };
  // An error status keeps the server's code and message. A 200 body that does not decode becomes
  // HTTP_ERROR with status 200, with the body after an "executions: " prefix and the HTML tags
  // dropped. A body one byte over wire::kMaxExecutionBody gives a plain error whose text names the
  // limit.
  const Case cases[] = {
      {"error status", 503, R"({"code":"GLOBAL_CORE_UNAVAILABLE","message":"busy"})", 503,
       "GLOBAL_CORE_UNAVAILABLE", "busy", nullptr},
      {"undecodable", 200, R"({"success":true,"data":{"status":5}})", 200, "HTTP_ERROR",
       R"(executions: {"status":5})", nullptr},
      {"not json", 200, "<html><b>oops</b></html>", 200, "HTTP_ERROR", "executions: oops", nullptr},
      {"too large", 200, std::string(wire::kMaxExecutionBody + 1, ' '), 0, nullptr, nullptr,
       "execution response exceeds 8388608 bytes"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own server, whose handler reads the current case through the reference
    // tc.
    Server server([&](Conn& conn, const Received&, int) { conn.Respond(tc.status, tc.body); });
    Client c = ClientFor(server);
    auto ctx = Context::Make();
    auto e = c.GetExecution(*ctx, kChannelBalance, "ex-1");
    ASSERT_FALSE(e);
    if (tc.plain != nullptr) {
      EXPECT_EQ(e.error().Message(), tc.plain);
      // The size limit gives a plain error, not an APIError.
      EXPECT_FALSE(Is<wire::APIError>(e.error()));
      continue;
    }
    const wire::APIError* api = As<wire::APIError>(e.error());
    ASSERT_NE(api, nullptr) << e.error().Message();
    EXPECT_EQ(api->status, tc.want_status);
    EXPECT_EQ(api->code, tc.want_code);
    EXPECT_EQ(api->message, tc.want_message);
  }
}

struct UsageServer {
  int status;
  std::string body;
  // The handler reads status and body through this; both are declared before server, so aggregate
  // initialisation sets them before the server is built.
  Server server{[this](Conn& conn, const Received&, int) { conn.Respond(status, body, "X-Request-ID: rq-u\r\n"); }};
};

TEST(ClientUsage, OverHTTP) {
  dpop::Key key = *dpop::Key::Generate();
  auto ctx = Context::Make();
  auto client_for = [&](const Server& s) {
    Client c;
    c.base_url = s.Url();
    c.access = "tok";
    c.dpop = &key;
    return c;
  };

  {
    // The usage record arrives inside the envelope; requests 42 is read back as the string "42".
    UsageServer us{200, R"({"success":true,"data":{"balance":{"amount":"1","currency":"RUB"},"today":{"requests":42}}})"};
    Client c = client_for(us.server);
    auto u = c.Usage(*ctx);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->today->requests.String(), "42");
    auto got = us.server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, "/api/v1/cli/usage");
    EXPECT_EQ(got[0].headers.get("Authorization"), "DPoP tok");
    EXPECT_EQ(got[0].headers.get("Accept"), "application/json");
  }
  {
    // A requests value given as the string "4.5" does not decode, giving HTTP_ERROR at status 200
    // with the body after the "cli usage: " prefix.
    UsageServer us{200, R"({"today":{"requests":"4.5"}})"};
    Client c = client_for(us.server);
    auto u = c.Usage(*ctx);
    ASSERT_FALSE(u);
    const wire::APIError* api = As<wire::APIError>(u.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->status, 200);
    EXPECT_EQ(api->code, "HTTP_ERROR");
    EXPECT_EQ(api->message, R"(cli usage: {"today":{"requests":"4.5"}})");
  }
  {
    // An error reply keeps the status and code from the body and the request id from the
    // X-Request-ID header.
    UsageServer us{403, R"({"code":"FORBIDDEN","message":"no"})"};
    Client c = client_for(us.server);
    auto u = c.Usage(*ctx);
    ASSERT_FALSE(u);
    const wire::APIError* api = As<wire::APIError>(u.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->status, 403);
    EXPECT_EQ(api->code, "FORBIDDEN");
    EXPECT_EQ(api->request_id, "rq-u");
  }
  {
    // Balance-channel credentials only: the call is made on channel 1 and fails before sending.
    UsageServer us{200, "{}"};
    Client c;
    c.base_url = us.server.Url();
    c.api_key = "sk-abcdefghijklmnopqrstuvwxyz012345";
    auto u = c.Usage(*ctx);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), "no access token");
    // A count of 0 shows that the missing token is caught before any connection is made.
    EXPECT_EQ(us.server.Count(), 0u);
  }
}

}  // namespace
}  // namespace vrn::client
