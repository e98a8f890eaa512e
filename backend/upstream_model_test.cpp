/*
 * Tests UpstreamModel against FakeUpstream, an in-process httplib server whose answer is picked by
 * the model name in each request. A name "status-NNN" gets that HTTP status as a refusal, "broken"
 * gets a stream that stops after "Hel", "gated" sends one piece and then waits until the test
 * opens a gate, and any other name gets a full stream. Some tests call Start on the model directly
 * and check how each refusal becomes a wire::APIError. Fixture tests go through the whole service,
 * checking three things: what the client receives, the record kept under each idempotency key
 * (read with lookup), and the body and Authorization header the fake last received, which are
 * shared with the handler threads under mu_.
 */
#include "upstream_model.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "loopback_server.h"
#include "test_util.h"

namespace vrn::backend {
namespace {

using testing::chat_body;
using testing::json;
using testing::parse_stream;

// An OpenAI-compatible server whose behaviour is chosen by the model name.
class FakeUpstream {
 public:
  FakeUpstream() {
    // The body and Authorization header are stored under mu_ before anything else, so a test can
    // read them from its own thread once the call returns.
    srv_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      {
        std::lock_guard lock(mu_);
        last_body_ = body;
        last_auth_ = req.get_header_value("Authorization");
      }
      const std::string model = body["model"];
      if (model.starts_with("status-")) {
        // "status-" is seven characters, so "status-429" gives the status 429.
        res.status = std::stoi(model.substr(7));
        // Every refusal carries Retry-After 3, though the tests only expect it to survive for 429
        // and 503.
        res.set_header("Retry-After", "3");
        res.set_content(R"({"error":{"message":"upstream says no","type":"x"}})", "application/json");
        return;
      }
      if (model == "gated") {
        // One piece, then nothing until the test saw that piece arrive
        // (or, should the gateway hold it back, a generous time-out).
        res.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
          auto send = [&](const std::string& s) { return sink.write(s.data(), s.size()); };
          send("data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\"}}]}\n\n");
          send("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"first\"}}]}\n\n");
          {
            std::unique_lock lock(mu_);
            // The predicate returns once gate_open_ is set, or after 30 s. Either way the rest is
            // sent and the stream ends normally, so only the test's opened_by_client flag shows
            // whether the first piece was held back.
            gate_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return gate_open_; });
          }
          send("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\" second\"},\"finish_reason\":\"stop\"}]}\n\n");
          send("data: [DONE]\n\n");
          sink.done();
          return true;
        });
        return;
      }
      const bool broken = model == "broken";
      res.set_chunked_content_provider("text/event-stream", [broken](std::size_t, httplib::DataSink& sink) {
        auto send = [&](const std::string& s) { return sink.write(s.data(), s.size()); };
        // An SSE comment line that the reader must skip.
        send(": keep-alive comment\n\n");
        send("data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"reasoning_content\":\"think\"}}]}\n\n");
        send("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n");
        // Returning false ends the answer after "Hel", with neither [DONE] nor sink.done().
        if (broken) return false;
        // A line split across two writes.
        send("data: {\"choices\":[{\"index\":0,\"delta\":{\"con");
        send("tent\":\"lo\"}}]}\r\n\r\n");
        // The tool-call arguments arrive in two deltas: "{\"pa" followed by "th\":\".\"}" joins to
        // {"path":"."}, the value the streaming test expects.
        send("data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c9\",\"type\":\"function\","
             "\"function\":{\"name\":\"ls\",\"arguments\":\"{\\\"pa\"}}]}}]}\n\n");
        send("data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
             "\"th\\\":\\\".\\\"}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n");
        // The usage event has empty choices, as sent when include_usage is asked for: 5 + 7 = 12
        // total tokens.
        send("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":7,\"total_tokens\":12}}\n\n");
        send("data: [DONE]\n\n");
        sink.done();
        return true;
      });
    });
    srv_.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"object":"list","data":[{"id":"up-1"},{"id":"up-2","object":"model"}]})",
                      "application/json");
    });
    // The port is bound before the listening thread starts, so Url() is valid as soon as the
    // constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  // stop() must come before join(), or listen_after_bind never returns.
  ~FakeUpstream() {
    srv_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  json LastBody() {
    std::lock_guard lock(mu_);
    return last_body_;
  }
  std::string LastAuth() {
    std::lock_guard lock(mu_);
    return last_auth_;
  }
  // Lets the "gated" answer go on.
  void OpenGate() {
    std::lock_guard lock(mu_);
    gate_open_ = true;
    gate_cv_.notify_all();
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  json last_body_;
  std::string last_auth_;
  std::condition_variable gate_cv_;
  bool gate_open_ = false;
};

int ClosedPort() { return test_support::ClosedPort(); }

// The known key lets tests check the Bearer header. The 2 s connect time-out keeps the closed-port
// case short.
std::shared_ptr<Model> UpstreamAt(const std::string& url) {
  UpstreamOptions o;
  o.url = url;
  o.api_key = "upstream-secret";
  o.connect_timeout = std::chrono::seconds(2);
  auto m = UpstreamModel::Create(o);
  EXPECT_TRUE(m) << m.error().Message();
  return std::shared_ptr<Model>(std::move(*m));
}

// The body comes from chat_body with the idempotency key "k-up", and its model name is then
// replaced to pick the fake's behaviour.
ChatCall CallFor(const std::string& model) {
  json body = chat_body("hello", "k-up");
  body["model"] = model;
  auto c = ParseChatCall(body.dump(), std::nullopt);
  EXPECT_TRUE(c);
  return *c;
}

TEST(UpstreamModel, RefusesUrlsItCannotUse) {
  // The four URLs have a wrong scheme, no scheme, no host, and a query string. Create must refuse
  // each one.
  for (std::string bad : {"ftp://x/v1", "localhost:8080", "http://", "http://h/v1?x=1"}) {
    UpstreamOptions o;
    o.url = bad;
    EXPECT_FALSE(UpstreamModel::Create(o)) << bad;
  }
}

TEST(UpstreamModel, MapsUpstreamRefusalsToHonestCodes) {
  FakeUpstream up;
  // The trailing "/chat/completions" exercises its removal from the URL.
  auto model = UpstreamAt(up.Url() + "/chat/completions");
  struct Case {
    int status;
    std::string code;
    bool safe;
    bool attempted;
  };
  // 500 and 502 fall under "other statuses", so only they report upstream_attempted.
  for (const Case& c : std::vector<Case>{{429, "RATE_LIMITED", true, false},
                                         {503, "UPSTREAM_UNAVAILABLE", true, false},
                                         {400, "BAD_REQUEST", false, false},
                                         {404, "MODEL_NOT_FOUND", false, false},
                                         {401, "UPSTREAM_AUTH_FAILED", false, false},
                                         {500, "UPSTREAM_ERROR", false, true},
                                         {502, "UPSTREAM_ERROR", false, true}}) {
    auto ctx = Context::Make();
    auto g = model->Start(ctx, CallFor("status-" + std::to_string(c.status)));
    ASSERT_FALSE(g) << c.status;
    const auto* e = As<wire::APIError>(g.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code) << c.status;
    // The HTTP status is derived from the code, so 404 is checked against the status of
    // MODEL_NOT_FOUND and not against 404.
    EXPECT_EQ(e->status, wire::StatusOfCode(c.code));
    EXPECT_EQ(e->DetailBool("safe_to_retry"), c.safe) << c.status;
    EXPECT_EQ(e->DetailBool("upstream_attempted"), c.attempted) << c.status;
    // The upstream's own error message must be carried into the message.
    EXPECT_NE(e->message.find("upstream says no"), std::string::npos) << e->message;
    if (c.status == 429 || c.status == 503) {
      EXPECT_EQ(e->DetailNumber("retry_after_seconds"), 3);
    }
  }

  // Nobody listening: never reached, safe to send again.
  const int port = ClosedPort();
  // Nothing listens on this port, so the connection is refused before any byte of the request is
  // sent.
  auto gone = UpstreamAt("http://127.0.0.1:" + std::to_string(port) + "/v1");
  auto ctx = Context::Make();
  auto g = gone->Start(ctx, CallFor("ok"));
  ASSERT_FALSE(g);
  const auto* e = As<wire::APIError>(g.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "UPSTREAM_UNAVAILABLE");
  EXPECT_EQ(e->DetailBool("safe_to_retry"), true);
  EXPECT_EQ(e->DetailBool("upstream_attempted"), false);
}

class UpstreamServiceTest : public testing::ServiceFixture {
 protected:
  // up_ is a member, so a fresh fake is built before SetUp starts a service in front of it, here
  // with a URL that has no suffix.
  void SetUp() override { start(UpstreamAt(up_.Url())); }
  FakeUpstream up_;
};

TEST_F(UpstreamServiceTest, StreamsThroughWithoutTheIdempotencyKey) {
  json body = chat_body("hello", "k-through", true, {"ls"});
  body["model"] = "ok";
  // The temperature and the "ls" tool must reach the upstream unchanged.
  body["temperature"] = 0.5;
  auto r = chat(body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto p = parse_stream(r->body, true);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.reasoning, "think");
  EXPECT_EQ(p.text, "Hello");
  ASSERT_EQ(p.calls.size(), 1u);
  EXPECT_EQ(p.calls[0].id, "c9");
  EXPECT_EQ(p.calls[0].function.arguments, R"({"path":"."})");
  EXPECT_EQ(p.finish, "tool_calls");
  ASSERT_TRUE(p.usage);
  EXPECT_EQ(p.usage->total_tokens, 12);

  // LastBody holds only the most recent request, so it is read before the non-streamed request
  // below replaces it.
  json sent = up_.LastBody();
  EXPECT_FALSE(sent.contains("idempotency_key"));
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["stream_options"]["include_usage"], true);
  EXPECT_EQ(sent["temperature"], 0.5);
  EXPECT_EQ(sent["tools"][0]["function"]["name"], "ls");
  EXPECT_EQ(up_.LastAuth(), "Bearer upstream-secret");

  auto e = json::parse(lookup("k-through")->body);
  EXPECT_EQ(e["status"], "completed");
  EXPECT_EQ(e["upstream_attempted"], true);

  // Not streamed: the same answer assembled into one JSON body.
  body["stream"] = false;
  // The second request gets a key of its own.
  body["idempotency_key"] = "k-json";
  auto j = chat(body);
  ASSERT_EQ(j->status, 200) << j->body;
  auto answer = json::parse(j->body);
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "Hello");
  EXPECT_EQ(answer["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], R"({"path":"."})");
  EXPECT_EQ(answer["usage"]["total_tokens"], 12);
}

TEST_F(UpstreamServiceTest, RefusalsAndBrokenStreamsAreRecorded) {
  json body = chat_body("hello", "k-429");
  body["model"] = "status-429";
  auto r = chat(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  // The status and the upstream's Retry-After both reach the client.
  EXPECT_EQ(r->get_header_value("Retry-After"), "3");
  auto j = json::parse(r->body);
  EXPECT_EQ(j["code"], "RATE_LIMITED");
  EXPECT_EQ(j["details"]["safe_to_retry"], true);
  auto e = json::parse(lookup("k-429")->body);
  EXPECT_EQ(e["status"], "failed");
  EXPECT_EQ(e["safe_to_retry"], true);
  EXPECT_EQ(e["upstream_attempted"], false);

  body["model"] = "broken";
  body["idempotency_key"] = "k-broken";
  auto b = chat(body);
  ASSERT_TRUE(b);
  // The status is 200 because streaming had already begun. The failure arrives inside the stream
  // as an error event.
  EXPECT_EQ(b->status, 200);
  auto p = parse_stream(b->body);
  ASSERT_TRUE(p.stream_error) << b->body;
  EXPECT_EQ(p.stream_error->code, "UPSTREAM_ERROR");
  // Text received before the break still reaches the client.
  EXPECT_EQ(p.text, "Hel");
  auto be = json::parse(lookup("k-broken")->body);
  EXPECT_EQ(be["status"], "failed");
  // Pieces had already been forwarded, so the record says the request is not safe to retry.
  EXPECT_EQ(be["safe_to_retry"], false);
  EXPECT_EQ(be["upstream_attempted"], true);
}

// Pieces are gathered into one write only while the model has more ready:
// a piece reaches the client before the gateway waits for the next one.
TEST_F(UpstreamServiceTest, APieceIsNotHeldWhileTheUpstreamIsSilent) {
  json body = chat_body("hello", "k-gated");
  body["model"] = "gated";
  std::string got;
  bool opened_by_client = false;
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.headers = auth();
  req.body = body.dump();
  req.set_header("Content-Type", "application/json");
  // The receiver is called for each block received. The first time "first" appears, the flag
  // records whether "second" is still absent, meaning the first piece came alone. The gate is
  // opened either way so the upstream can finish.
  req.content_receiver = [&](const char* data, std::size_t len, std::uint64_t, std::uint64_t) {
    got.append(data, len);
    if (!opened_by_client && got.find("\"first\"") != std::string::npos) {
      opened_by_client = got.find("second") == std::string::npos;
      up_.OpenGate();
    }
    return true;
  };
  auto c = client();
  // Longer than the fake's 30 s gate wait, so a held-back piece shows as a failed flag and not as
  // a time-out.
  c->set_read_timeout(60);
  httplib::Response res;
  httplib::Error err;
  ASSERT_TRUE(c->send(req, res, err)) << httplib::to_string(err);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(opened_by_client) << "the first piece arrived only with the rest";
  auto p = parse_stream(got, true);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.text, "first second");
  EXPECT_EQ(json::parse(lookup("k-gated")->body)["status"], "completed");
}

TEST_F(UpstreamServiceTest, ListsTheUpstreamModels) {
  // The service serves the upstream's /v1/models list at /api/v1/models.
  auto r = client()->Get("/api/v1/models");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto j = json::parse(r->body);
  ASSERT_EQ(j["data"].size(), 2u);
  EXPECT_EQ(j["data"][1]["id"], "up-2");
}

}  // namespace
}  // namespace vrn::backend
