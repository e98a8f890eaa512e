/*
 * Runs Client against a local server and covers token refresh timing and 401 handling. It checks
 * how Stream reports errors before and after sending, event delivery and teardown, what a request
 * carries, and the identity and base64 helpers. Each server handler receives a connection, the
 * parsed request and an index. The tests check Server::Requests afterwards. Subscription ties a
 * Client to a generated DPoP key and a reauth callback that counts its calls and issues tok2, tok3
 * and so on.
 */
#include "client/client.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "client/client_test_util.h"
#include "client/proof.h"

namespace vrn::client {
namespace {

using testing::Conn;
using testing::Received;
using testing::RefusingPort;
using testing::Server;
using namespace std::chrono_literals;

// Only compared back from the Authorization header.
constexpr const char* kKey = "sk-abcdefghijklmnopqrstuvwxyz012345";
constexpr const char* kDone = "data: [DONE]\n\n";

// One SSE data event whose single choice carries the text; the other ChunkChoice fields are left
// empty.
std::string TextChunk(std::string_view text) {
  wire::StreamChunk c;
  c.choices.push_back(wire::ChunkChoice{std::string(text), "", {}, ""});
  return wire::SSEData(ToJSON(c));
}

// Answers every request with a one-line stream.
void AnswerStream(Conn& conn, const Received&, int) {
  // Headers with a request id, one text event and the [DONE] terminator, so a drained stream
  // concatenates to "hi".
  conn.StartStream("X-Request-ID: rq-1\r\n");
  conn.Send(TextChunk("hi"));
  conn.Send(kDone);
}

void Answer401(Conn& conn, const Received&, int) {
  // TOKEN_EXPIRED is not a DPoP rejection code, so a subscription client refreshes once on this
  // answer.
  conn.Respond(401, R"({"code":"TOKEN_EXPIRED","message":"expired"})", "Content-Type: application/json\r\n");
}

struct Subscription {
  // Declared before client, so the key exists when client.dpop points at it.
  dpop::Key key = *dpop::Key::Generate();
  Client client;
  int reauths = 0;

  explicit Subscription(const std::string& url) {
    client.base_url = url;
    client.access = "tok1";
    client.dpop = &key;
    // Each call moves to the next token (the first refresh gives tok2) and sets expiry an hour
    // ahead, so the proactive check stays quiet on the next pass.
    client.reauth = [this](const Context&, Channel ch) -> Result<void> {
      EXPECT_EQ(ch, kChannelSubscription);
      ++reauths;
      client.access = "tok" + std::to_string(reauths + 1);
      client.access_expires_at = std::chrono::system_clock::now() + 1h;
      return {};
    };
  }
};

Client Balance(const std::string& url) {
  Client c;
  c.base_url = url;
  c.api_key = kKey;
  return c;
}

// All events until the queue closes.
std::vector<wire::Event> Drain(ChatStream& s) {
  // A separate context that is never cancelled, so draining waits for the reader to close the
  // queue.
  auto ctx = Context::Make();
  std::vector<wire::Event> out;
  while (auto ev = s.Events().Pop(*ctx)) out.push_back(std::move(*ev));
  return out;
}

std::string Concat(const std::vector<wire::Event>& events) {
  std::string text;
  for (const wire::Event& e : events) {
    // Only text events count; usage, done and error events are skipped.
    if (e.type == wire::kEventText) text += e.content;
  }
  return text;
}

// ---- Token refresh ----------------------------------------------------------------

TEST(ClientRefresh, ProactiveOnlyWithinSixtySecondsOfExpiry) {
  // Each case sets an expiry relative to now, or leaves it unknown, or sets the epoch. Exactly one
  // proactive refresh is expected only within 60 s of expiry.
  struct Case {
    const char* name;
    std::optional<std::chrono::system_clock::duration> expires_in;  // nullopt: unknown
    bool epoch;                                                      // the zero time
    int reauths;
  };
  const Case cases[] = {
      {"59s", 59s, false, 1},
      {"61s", 61s, false, 0},
      {"expired", -5s, false, 1},
      {"unknown", std::nullopt, false, 0},
      {"zero time", std::nullopt, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(AnswerStream);
    Subscription sub(server.Url());
    if (c.expires_in) sub.client.access_expires_at = std::chrono::system_clock::now() + *c.expires_in;
    if (c.epoch) sub.client.access_expires_at = std::chrono::system_clock::time_point{};
    auto ctx = Context::Make();
    wire::ChatRequest req;
    auto stream = sub.client.Stream(*ctx, kChannelSubscription, req);
    ASSERT_TRUE(stream) << stream.error().Message();
    EXPECT_EQ(Concat(Drain(**stream)), "hi");
    EXPECT_EQ(sub.reauths, c.reauths);
    // A proactive refresh happens before sending, so it never adds a second request.
    ASSERT_EQ(server.Count(), 1u);
    // In the refreshed case, the token produced by reauth must be the one sent.
    EXPECT_EQ(server.Requests()[0].headers.get("Authorization"), c.reauths ? "DPoP tok2" : "DPoP tok1");
  }
}

TEST(ClientRefresh, UnauthorizedOnBalanceChannelIsReturnedWithoutRefresh) {
  Server server(Answer401);
  Client c = Balance(server.Url());
  int reauths = 0;
  c.reauth = [&](const Context&, Channel) -> Result<void> {
    ++reauths;
    return {};
  };
  auto ctx = Context::Make();
  // Balance-channel 401s skip the refresh even when a reauth callback is set.
  auto resp = c.Do(*ctx, kChannelBalance, "GET", "/x", std::nullopt, "application/json");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(reauths, 0);
  EXPECT_EQ(server.Count(), 1u);
}

TEST(ClientRefresh, DPoPRejectionIsReturnedWithoutRefreshAndStaysReadable) {
  // Both rejection codes must be recognized, in the flat shape and nested under "error".
  const char* bodies[] = {
      R"({"code":"CLI_DPOP_REPLAY","message":"replayed proof"})",
      R"({"code":"CLI_DPOP_INVALID","message":"bad proof"})",
      R"({"error":{"code":"CLI_DPOP_REPLAY","message":"replayed proof"}})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Server server([&](Conn& conn, const Received&, int) {
      conn.Respond(401, body, "X-Request-ID: rq-401\r\n");
    });
    Subscription sub(server.Url());
    auto ctx = Context::Make();

    // Through do_: the 401 comes back whole, its body replayed.
    auto resp = sub.client.Do(*ctx, kChannelSubscription, "GET", "/x", std::nullopt, "application/json");
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 401);
    // The replay makes the 401 body, already read by Exchange, readable once more byte for byte.
    auto read = resp->ReadAll(*ctx);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, body);
    wire::APIError decoded = wire::ParseHTTPError(401, resp->headers.Entries(), *read);
    EXPECT_TRUE(NonRetryableDPoPCode(decoded.code)) << decoded.code;

    // Through Stream: the error decoder still sees the body.
    wire::ChatRequest req;
    // Stream must reach the same decoded code through ErrorBody, with the request id taken from
    // the 401 headers.
    auto stream = sub.client.Stream(*ctx, kChannelSubscription, req);
    ASSERT_FALSE(stream);
    const wire::APIError* api = As<wire::APIError>(stream.error());
    ASSERT_NE(api, nullptr) << stream.error().Message();
    EXPECT_EQ(api->status, 401);
    EXPECT_EQ(api->code, decoded.code);
    EXPECT_EQ(api->request_id, "rq-401");

    EXPECT_EQ(sub.reauths, 0);
    // One request per call: neither path retried.
    EXPECT_EQ(server.Count(), 2u);
  }
}

TEST(ClientRefresh, SecondUnauthorizedAfterRefreshIsReturned) {
  Server server(Answer401);
  Subscription sub(server.Url());
  auto ctx = Context::Make();
  // Sent with a body, to check that the body is sent again after the refresh.
  auto resp = sub.client.Do(*ctx, kChannelSubscription, "POST", "/x", std::string("{}"), "application/json");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 401);
  auto body = resp->ReadAll(*ctx);
  ASSERT_TRUE(body);
  EXPECT_EQ(wire::ParseHTTPError(401, resp->headers.Entries(), *body).code, "TOKEN_EXPIRED");
  EXPECT_EQ(sub.reauths, 1);

  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].headers.get("Authorization"), "DPoP tok1");
  EXPECT_EQ(got[1].headers.get("Authorization"), "DPoP tok2");
  // The request is rebuilt: a fresh proof, and the body sent again.
  EXPECT_NE(got[0].headers.get("DPoP"), got[1].headers.get("DPoP"));
  EXPECT_EQ(got[1].body, "{}");
}

TEST(ClientRefresh, RefreshThenSuccess) {
  // Index 0 gets the 401; later requests get the stream.
  Server server([](Conn& conn, const Received& req, int index) {
    if (index == 0) return Answer401(conn, req, index);
    AnswerStream(conn, req, index);
  });
  Subscription sub(server.Url());
  auto ctx = Context::Make();
  wire::ChatRequest req;
  auto stream = sub.client.Stream(*ctx, kChannelSubscription, req);
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ(Concat(Drain(**stream)), "hi");
  EXPECT_EQ(sub.reauths, 1);
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  // One request, sent twice: the same idempotency key both times.
  EXPECT_EQ(wire::ParseChatRequest(got[0].body)->idempotency_key, req.idempotency_key);
  EXPECT_EQ(wire::ParseChatRequest(got[1].body)->idempotency_key, req.idempotency_key);
}

// ---- Errors of Stream ----------------------------------------------------------------

TEST(ClientStream, RefusedConnectionGivesTheTransportError) {
  // The port refuses connections, so the failure happens at connect. The error stays a
  // NetworkError, and no STREAM_BROKEN is made.
  RefusingPort port;
  Client c = Balance(port.Url());
  auto ctx = Context::Make();
  wire::ChatRequest req;
  auto stream = c.Stream(*ctx, kChannelBalance, req);
  ASSERT_FALSE(stream);
  EXPECT_FALSE(Is<wire::APIError>(stream.error())) << stream.error().Message();
  const NetworkError* net = As<NetworkError>(stream.error());
  ASSERT_NE(net, nullptr) << stream.error().Message();
  EXPECT_EQ(net->step, NetStep::kConnect);
  EXPECT_FALSE(RequestMayHaveReachedServer(stream.error()));
  // The key is recorded even though nothing was sent.
  EXPECT_EQ(req.idempotency_key.size(), 36u);
  EXPECT_TRUE(req.stream);
}

TEST(ClientStream, ResetAfterSendingIsStreamBroken) {
  // The reset comes after the request was read, so the failure follows sending and counts as
  // possibly delivered.
  Server server([](Conn& conn, const Received&, int) { conn.Reset(); });
  Client c = Balance(server.Url());
  auto ctx = Context::Make();
  wire::ChatRequest req;
  req.idempotency_key = "key-1";
  auto stream = c.Stream(*ctx, kChannelBalance, req);
  ASSERT_FALSE(stream);
  const wire::APIError* api = As<wire::APIError>(stream.error());
  ASSERT_NE(api, nullptr) << stream.error().Message();
  EXPECT_EQ(api->code, "STREAM_BROKEN");
  // Status 0 because no response line was received.
  EXPECT_EQ(api->status, 0);
  EXPECT_FALSE(api->message.empty());
  // A preset key is left untouched.
  EXPECT_EQ(req.idempotency_key, "key-1");
  EXPECT_EQ(server.Count(), 1u);
}

// Errors that arise before the request is handed to the transport are
// returned as they are: nothing was sent, so nothing may be looked up.
TEST(ClientStream, ErrorsBeforeSendingAreNotStreamBroken) {
  Server server(AnswerStream);
  dpop::Key key = *dpop::Key::Generate();
  struct Case {
    const char* want;
    Channel ch;
    std::function<void(Client&)> setup;
  };
  // Each subscription case sets only one of access token and DPoP key, so Prepare fails on the
  // other. Channel 7 matches neither switch case. The last case expires the token now, which
  // forces a proactive refresh whose reauth fails.
  const Case cases[] = {
      {"no api key", kChannelBalance, [](Client& c) { c.api_key.clear(); }},
      {"no access token", kChannelSubscription, [&](Client& c) { c.dpop = &key; }},
      {"no dpop key", kChannelSubscription, [](Client& c) { c.access = "tok"; }},
      {"unknown channel", static_cast<Channel>(7), [](Client&) {}},
      {"refresh failed", kChannelSubscription,
       [&](Client& c) {
         c.access = "tok";
         c.dpop = &key;
         c.access_expires_at = std::chrono::system_clock::now();
         c.reauth = [](const Context&, Channel) -> Result<void> { return Fail("refresh failed"); };
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    Client c = Balance(server.Url());
    tc.setup(c);
    auto ctx = Context::Make();
    wire::ChatRequest req;
    auto stream = c.Stream(*ctx, tc.ch, req);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().Message(), tc.want);
    EXPECT_FALSE(Is<wire::APIError>(stream.error()));
  }
  // No case reached the server.
  EXPECT_EQ(server.Count(), 0u);
}

TEST(ClientStream, RefreshFailureAfterUnauthorizedIsReturnedAsIs) {
  Server server(Answer401);
  Subscription sub(server.Url());
  // The refresh after the 401 fails. Its error replaces the 401, and nothing is sent again.
  sub.client.reauth = [](const Context&, Channel) -> Result<void> { return Fail("relogin needed"); };
  auto ctx = Context::Make();
  wire::ChatRequest req;
  auto stream = sub.client.Stream(*ctx, kChannelSubscription, req);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().Message(), "relogin needed");
  EXPECT_EQ(server.Count(), 1u);
}

TEST(ClientStream, ErrorStatusGivesTheAPIError) {
  Server server([](Conn& conn, const Received&, int) {
    // x-should-retry: false must show up as retry_forbidden on the decoded APIError.
    conn.Respond(429, R"({"code":"RATE_LIMITED","message":"slow down"})",
                 "X-Request-ID: rq-429\r\nx-should-retry: false\r\n");
  });
  Client c = Balance(server.Url());
  auto ctx = Context::Make();
  wire::ChatRequest req;
  auto stream = c.Stream(*ctx, kChannelBalance, req);
  ASSERT_FALSE(stream);
  const wire::APIError* api = As<wire::APIError>(stream.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status, 429);
  EXPECT_EQ(api->code, "RATE_LIMITED");
  EXPECT_EQ(api->message, "slow down");
  EXPECT_EQ(api->request_id, "rq-429");
  EXPECT_TRUE(api->retry_forbidden);
}

TEST(ClientStream, CancelWhileWaitingForHeadersReturns) {
  // The server never answers, so Stream blocks waiting for headers until the canceller fires.
  Server server([](Conn& conn, const Received&, int) { conn.WaitClosed(); });
  Client c = Balance(server.Url());
  auto ctx = Context::Make();
  std::jthread canceller([&] {
    // Cancels only after the request arrived, so the cancellation hits the wait for headers rather
    // than the connect.
    server.FirstRequest().Wait();
    ctx->Cancel();
  });
  wire::ChatRequest req;
  auto stream = c.Stream(*ctx, kChannelBalance, req);
  ASSERT_FALSE(stream);
  // A cancelled caller context stays Cancelled: Stream's ctx.Cancelled check keeps it from
  // becoming STREAM_BROKEN.
  EXPECT_TRUE(Is<Cancelled>(stream.error())) << stream.error().Message();
  EXPECT_FALSE(Is<wire::APIError>(stream.error()));
}

// ---- The stream ------------------------------------------------------------------------

TEST(ClientStream, DeliversEventsOfAStreamedBody) {
  Server server([](Conn& conn, const Received&, int) {
    conn.StartStream("X-Request-ID: rq-7\r\n");
    std::string usage;
    {
      wire::StreamChunk c;
      c.usage = wire::Usage{3, 4, 7, "0.10"};
      usage = wire::SSEData(ToJSON(c));
    }
    std::string all = TextChunk("Hel") + TextChunk("lo, ") + TextChunk("world") + usage + kDone;
    // In pieces that split lines and events.
    for (std::size_t i = 0; i < all.size(); i += 7) {
      conn.Send(std::string_view(all).substr(i, 7));
      std::this_thread::sleep_for(1ms);
    }
  });
  Client c = Balance(server.Url());
  auto ctx = Context::Make();
  wire::ChatRequest req;
  auto stream = c.Stream(*ctx, kChannelBalance, req);
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ((*stream)->RequestID(), "rq-7");
  auto events = Drain(**stream);
  EXPECT_EQ(Concat(events), "Hello, world");
  ASSERT_GE(events.size(), 2u);
  // Usage arrives second to last, just before the done event.
  EXPECT_EQ(events[events.size() - 2].type, wire::kEventUsage);
  EXPECT_EQ(events[events.size() - 2].usage->total_tokens, 7);
  EXPECT_EQ(events.back().type, wire::kEventDone);
}

TEST(ClientStream, BrokenBodyEndsWithStreamBrokenEvent) {
  testing::Signal consumed;
  Server server([&](Conn& conn, const Received&, int) {
    conn.StartStream("X-Request-ID: rq-9\r\nx-should-retry: false\r\n");
    conn.Send(TextChunk("partial"));
    consumed.Wait();  // a reset may discard data the client has not read yet
    conn.Reset();
  });
  Client c = Balance(server.Url());
  auto ctx = Context::Make();
  wire::ChatRequest req;
  auto stream = c.Stream(*ctx, kChannelBalance, req);
  ASSERT_TRUE(stream) << stream.error().Message();
  // The first event is popped before the server is allowed to reset, so "partial" cannot be lost.
  auto first = (*stream)->Events().Pop(*ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content, "partial");
  consumed.Notify();
  auto events = Drain(**stream);
  // After the reset exactly one event remains: STREAM_BROKEN, with the header's request id and
  // retry flag.
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].type, wire::kEventError);
  EXPECT_EQ(events[0].err->code, "STREAM_BROKEN");
  EXPECT_EQ(events[0].err->status, 0);
  EXPECT_EQ(events[0].err->request_id, "rq-9");
  EXPECT_TRUE(events[0].err->retry_forbidden);
  EXPECT_FALSE(events[0].err->message.empty());
}

TEST(ClientStream, DestroyingTheStreamStopsTheReader) {
  testing::Signal closed;
  Server server([&](Conn& conn, const Received&, int) {
    conn.StartStream();
    conn.Send(TextChunk("first"));
    conn.WaitClosed();  // never ends the answer by itself
    closed.Notify();
  });
  Client c = Balance(server.Url());
  auto ctx = Context::Make();
  wire::ChatRequest req;
  auto stream = c.Stream(*ctx, kChannelBalance, req);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto first = (*stream)->Events().Pop(*ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content, "first");
  // Destroying the stream cancels its child context and joins the reader, which closes the
  // connection the server waits on.
  stream->reset();
  EXPECT_TRUE(closed.Wait());
}

// ---- What a request carries ----------------------------------------------------------------

TEST(ClientRequest, BalanceHeadersBodyAndIdempotencyKey) {
  Server server(AnswerStream);
  Client c = Balance(server.Url());
  c.locale = "en";
  auto ctx = Context::Make();
  wire::ChatRequest req;
  req.model = "m1";
  req.messages.push_back(wire::ChatMessage{"user", "hello", {}, "", ""});
  auto stream = c.Stream(*ctx, kChannelBalance, req);
  ASSERT_TRUE(stream) << stream.error().Message();
  Drain(**stream);

  // 36 is the length of a hyphenated UUID string.
  EXPECT_EQ(req.idempotency_key.size(), 36u);
  EXPECT_TRUE(req.stream);
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  const Received& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  auto sent = wire::ParseChatRequest(r.body);
  ASSERT_TRUE(sent);
  // The caller's req, updated in place with the key and the stream flag, must equal what the
  // server parsed.
  EXPECT_EQ(*sent, req);  // the record comes back as it was sent
  EXPECT_EQ(r.headers.get("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(r.headers.get("Accept"), "text/event-stream");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.get("Accept-Language"), "en");
  EXPECT_EQ(r.headers.get("X-Client-Version"), "vrn-cli/0.9.7");
  EXPECT_FALSE(r.headers.Has("DPoP"));
  EXPECT_FALSE(r.headers.Has("X-VRN-Proof"));
  // The user agent travels only inside X-Client-Context, never as a User-Agent header.
  EXPECT_FALSE(r.headers.Has("User-Agent"));

  auto context = Base64Decode(r.headers.get("X-Client-Context"));
  ASSERT_TRUE(context);
  // The expected compact JSON in field order, using the same helpers for the fingerprint and the
  // offset.
  std::string want = R"({"device_fp":")" + DeviceFP() +
                     R"J(","user_agent":"vrn-cli/0.9.7 (linux/amd64)","accept_language":"en","timezone_offset_min":)J" +
                     std::to_string(TimezoneOffsetMinutes()) +
                     R"(,"automation":false,"source":"cli","client_version":"0.9.7"})";
  EXPECT_EQ(*context, want);

  // A key already set is kept: retries of one request share it.
  wire::ChatRequest again;
  again.idempotency_key = "fixed-key";
  auto second = c.Stream(*ctx, kChannelBalance, again);
  ASSERT_TRUE(second);
  Drain(**second);
  EXPECT_EQ(again.idempotency_key, "fixed-key");
  EXPECT_EQ(wire::ParseChatRequest(server.Requests()[1].body)->idempotency_key, "fixed-key");
}

nlohmann::json JWTPart(std::string_view jwt, int index) {
  std::size_t start = 0;
  // Skips index dots to reach the wanted segment: 0 is the JWT header, 1 its claims.
  for (int i = 0; i < index; ++i) start = jwt.find('.', start) + 1;
  std::size_t end = jwt.find('.', start);
  auto raw = Base64URLDecode(jwt.substr(start, end - start));
  // A segment that does not decode gives a null json. parse without exceptions gives a discarded
  // value for bad JSON. Either way the comparisons fail instead of throwing.
  return raw ? nlohmann::json::parse(*raw, nullptr, false) : nlohmann::json();
}

TEST(ClientRequest, SubscriptionCarriesDPoPAndRequestProof) {
  Server server(AnswerStream);
  Subscription sub(server.Url());
  sub.client.proof_key = "proof-secret";
  sub.client.proof_kid = "kid-9";
  auto ctx = Context::Make();
  wire::ChatRequest req;
  auto stream = sub.client.Stream(*ctx, kChannelSubscription, req);
  ASSERT_TRUE(stream) << stream.error().Message();
  Drain(**stream);

  wire::ChatRequest plain;  // without a proof key: no proof header
  sub.client.proof_key.clear();
  auto second = sub.client.Stream(*ctx, kChannelSubscription, plain);
  ASSERT_TRUE(second);
  Drain(**second);

  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  const Received& r = got[0];
  EXPECT_EQ(r.target, "/api/v1/inference/cli/subscription/chat/completions");
  EXPECT_EQ(r.headers.get("Authorization"), "DPoP tok1");
  auto claims = JWTPart(r.headers.get("DPoP"), 1);
  // The proof names the method, the subscription chat URL and the hash of tok1. Its header carries
  // sub.key's public key.
  EXPECT_EQ(claims["htm"], "POST");
  EXPECT_EQ(claims["htu"], dpop::HTU(server.Url() + std::string(wire::kChatPathSubscription)));
  EXPECT_EQ(claims["ath"], dpop::ATH("tok1"));
  EXPECT_EQ(JWTPart(r.headers.get("DPoP"), 0)["jwk"]["x"], sub.key.PublicJWK().x);

  auto proof = DecodeProof(r.headers.get("X-VRN-Proof"));
  ASSERT_TRUE(proof) << proof.error().Message();
  // The request proof verifies under the configured secret and names kid-9 and this device's
  // fingerprint.
  EXPECT_TRUE(VerifyProof("proof-secret", *proof));
  EXPECT_EQ(proof->kid, "kid-9");
  EXPECT_EQ(proof->fp, DeviceFP());

  EXPECT_TRUE(got[1].headers.Has("DPoP"));
  // After proof_key is cleared, DPoP is still sent but X-VRN-Proof is not.
  EXPECT_FALSE(got[1].headers.Has("X-VRN-Proof"));
}

// ---- Identity ---------------------------------------------------------------------------

TEST(ClientIdentity, DeviceFingerprint) {
  // The empty string hashes to the offset basis itself.
  EXPECT_EQ(FNV1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(FNV1a64("a"), 0xaf63dc4c8601ec8cULL);
  // The expected fingerprint is computed directly from the joined text.
  EXPECT_EQ(DeviceFPOf("host", "user"),
            "fp_" + [] {
              char hex[17];
              std::snprintf(hex, sizeof hex, "%llx",
                            static_cast<unsigned long long>(FNV1a64("host|user|linux|amd64")));
              return std::string(hex);
            }());

  // This host and user, computed once and reused.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const passwd* pw = getpwuid(getuid());
  // Compared with a separate read of host and user through getpwuid.
  EXPECT_EQ(DeviceFP(), DeviceFPOf(host, pw != nullptr ? pw->pw_name : ""));
  EXPECT_EQ(DeviceFP(), DeviceFP());

  // Lower-case hex without leading zeros, also for a hash below 2^60.
  auto shaped = [](std::string_view fp) {
    // Accepts "fp_" plus 1 to 16 hex digits, the first of which is not zero.
    if (!fp.starts_with("fp_") || fp.size() < 4 || fp.size() > 19 || fp[3] == '0') return false;
    return fp.substr(3).find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  bool short_seen = false;
  // A hash below 2^60 prints fewer than 16 digits, so at least one of these 200 fixed hosts is
  // expected to give a fingerprint shorter than 19 characters. The inputs are fixed, so the result
  // is the same on every run.
  for (int i = 0; i < 200; ++i) {
    std::string fp = DeviceFPOf("h" + std::to_string(i), "u");
    EXPECT_TRUE(shaped(fp)) << fp;
    short_seen |= fp.size() < 19;
  }
  EXPECT_TRUE(short_seen);
}

TEST(ClientIdentity, TimezoneOffsetIsMinusMinutesEastOfUTC) {
  const char* old = std::getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  // POSIX TZ strings give the offset west of UTC. MSK-3 is UTC+3 and expects -180; EST5 is UTC-5
  // and expects 300.
  const std::pair<const char*, int> cases[] = {{"MSK-3", -180}, {"UTC0", 0}, {"EST5", 300}, {"IST-5:30", -330}};
  for (const auto& [tz, want] : cases) {
    setenv("TZ", tz, 1);
    tzset();
    EXPECT_EQ(TimezoneOffsetMinutes(), want) << tz;
  }
  // Restores the previous TZ, or removes it, and reruns tzset so later tests see the original
  // zone.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Base64, StandardEncodingRoundTripAndErrors) {
  const std::pair<std::string_view, std::string_view> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [plain, encoded] : known) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYg=="), "foob");  // line breaks are skipped
  // Each bad input is paired with the exact error text the decoder must give.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"Zm9", "invalid base64 at byte 0"},
      {"Zm9vY", "invalid base64 at byte 4"},
      {"Zm-v", "invalid base64 at byte 2"},
      {"Zg=", "invalid base64 at byte 3"},
      {"Zg==Zg==", "invalid base64 at byte 4"},
      {"Z===", "invalid base64 at byte 1"},
  };
  for (const auto& [text, want] : bad) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), want) << text;
  }
}

}  // namespace
}  // namespace vrn::client
