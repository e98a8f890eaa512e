/*
 * Exercises the backend service end to end over real HTTP and raw sockets: chat answers streamed
 * and as JSON, replays and conflicts by idempotency key, execution lookup and fetch, credential
 * and input checks, fault-mode rules that script answers, cuts, drops and recorded outcomes, stop
 * and storage failures, and the listener's guards against slow clients. Most tests run on
 * ServiceFixture, whose helpers (chat, lookup, fetch, faults, counters) send requests under the
 * fixture's key and read the fault table's counters. Fault rules without a times field are used
 * once, while times 0 keeps a rule for every matching request. A few tests start their own Service
 * from ServiceOptions to set the ports, thread count, fault mode or read deadline. Raw-socket
 * helpers send bytes an HTTP client library would not, to probe malformed, partial and trickling
 * requests.
 */
#include "service.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "test_util.h"

namespace vrn::backend {
namespace {

using testing::chat_body;
using testing::json;
using testing::parse_stream;

// Adds nothing to the fixture; it gives every TEST_F below one fixture name.
class ServiceTest : public testing::ServiceFixture {};

// A streamed answer must pass the strict client parser, end with the [DONE] marker, and, for this
// prompt and the tool names given to chat_body, carry exactly one ls call with empty arguments and
// finish_reason tool_calls; request and execution ids come back as prefixed headers.
TEST_F(ServiceTest, StreamsAnAnswerThatTheClientParserAccepts) {
  auto r = chat(chat_body("list the files", "k-stream", true, {"ls", "read"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_TRUE(r->get_header_value("X-Request-ID").starts_with("req_"));
  EXPECT_TRUE(r->get_header_value("X-Execution-ID").starts_with("exec_"));
  auto p = parse_stream(r->body, /*strict=*/true);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.done);
  EXPECT_FALSE(p.reasoning.empty());
  ASSERT_EQ(p.calls.size(), 1u);
  EXPECT_EQ(p.calls[0].function.name, "ls");
  EXPECT_EQ(p.calls[0].type, "function");
  EXPECT_EQ(json::parse(p.calls[0].function.arguments), json::object());
  EXPECT_EQ(p.finish, "tool_calls");
  ASSERT_TRUE(p.usage);
  EXPECT_GT(p.usage->total_tokens, 0);
  EXPECT_TRUE(r->body.ends_with("data: [DONE]\n\n"));
}

// Without streaming, the answer is a single chat.completion object, and the execution stores that
// exact body so that a replay can return it byte for byte.
TEST_F(ServiceTest, AnswersWithJsonWhenNotStreamed) {
  auto r = chat(chat_body("tell me about streams", "k-json", false));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto j = json::parse(r->body);
  EXPECT_EQ(j["object"], "chat.completion");
  const auto& msg = j["choices"][0]["message"];
  EXPECT_EQ(msg["role"], "assistant");
  EXPECT_TRUE(msg["content"].get<std::string>().starts_with("## Demo answer"));
  EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
  EXPECT_GT(j["usage"]["total_tokens"].get<int>(), 0);

  // The stored result is the same JSON answer.
  auto lk = lookup("k-json");
  ASSERT_TRUE(lk);
  auto e = json::parse(lk->body);
  // The lookup by idempotency key only yields the execution id; the fetch by id is what returns
  // the stored result with its content type.
  auto f = fetch(e["execution_id"]);
  ASSERT_TRUE(f);
  auto fe = json::parse(f->body);
  EXPECT_EQ(fe["result"]["content_type"], "application/json");
  EXPECT_EQ(fe["result"]["body"], r->body);
}

// The second request must be answered from storage: same body, same execution id, a replay header,
// and no new model call.
TEST_F(ServiceTest, ReplaysACompletedExecutionWithoutCallingTheModelAgain) {
  auto body = chat_body("read README.md", "k-replay", true, {"read"});
  auto first = chat(body);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(counters()["model_calls"], 1);

  // Member order does not make a different request.
  json reordered = json::object();
  // Rebuilds the object with its members in reverse order; the repeat still counts as the same
  // request, so member order plays no part in how requests are compared.
  for (auto it = body.rbegin(); it != body.rend(); ++it) reordered[it.key()] = it.value();
  auto second = chat(reordered);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, first->body);
  EXPECT_EQ(second->get_header_value("X-Idempotent-Replay"), "true");
  EXPECT_EQ(second->get_header_value("X-Execution-ID"), first->get_header_value("X-Execution-ID"));
  auto c = counters();
  // Still one model call, and the replays counter counts the answer that came from storage.
  EXPECT_EQ(c["model_calls"], 1);
  EXPECT_EQ(c["replays"], 1);
}

// A key reused with another prompt is refused with 409 and IDEMPOTENCY_KEY_CONFLICT, naming the
// key and carrying the refusing request's own request id; the model is not called a second time.
TEST_F(ServiceTest, SameKeyForADifferentRequestIsAConflict) {
  ASSERT_EQ(chat(chat_body("hello", "k-conflict"))->status, 200);
  auto r = chat(chat_body("something else", "k-conflict"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  auto j = json::parse(r->body);
  EXPECT_EQ(j["code"], "IDEMPOTENCY_KEY_CONFLICT");
  EXPECT_EQ(j["details"]["idempotency_key"], "k-conflict");
  EXPECT_EQ(j["request_id"], r->get_header_value("X-Request-ID"));
  EXPECT_EQ(counters()["model_calls"], 1);
}

TEST_F(ServiceTest, RepeatWhileRunningIsInProgressAndLookupSaysPending) {
  // Slows every event of the k-slow chat by 5 ms, so the first request stays running long enough
  // to be looked up and repeated.
  faults({{"on", "chat"}, {"match", {{"idempotency_key", "k-slow"}}}, {"event_delay_ms", 5}});
  std::thread slow([&] { (void)chat(chat_body("hello there", "k-slow")); });
  // Wait until the first request is recorded.
  json e;
  // Polls for at most 2 s (200 × 10 ms); lookup is a 404 until the first request has been
  // recorded.
  for (int i = 0; i < 200; ++i) {
    auto lk = lookup("k-slow");
    if (lk && lk->status == 200) {
      e = json::parse(lk->body);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(e["status"], "pending");
  EXPECT_EQ(e["result_available"], false);

  // A repeat while the first is running is refused with 409 IN_PROGRESS, naming the running
  // execution and asking for a retry after 2 seconds.
  auto r = chat(chat_body("hello there", "k-slow"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  auto j = json::parse(r->body);
  EXPECT_EQ(j["code"], "IDEMPOTENT_REQUEST_IN_PROGRESS");
  EXPECT_EQ(j["details"]["execution_id"], e["execution_id"]);
  EXPECT_EQ(r->get_header_value("Retry-After"), "2");
  // Only after the first request has finished does the lookup report completed.
  slow.join();
  EXPECT_EQ(json::parse(lookup("k-slow")->body)["status"], "completed");
}

// A lookup gives the summary (status, ids, http_status, stream flag) without the result body or an
// error code; the fetch adds the stored result.
TEST_F(ServiceTest, LookupAndFetchDescribeTheExecution) {
  auto r = chat(chat_body("write notes.txt with text hello world", "k-look", true, {"write"}));
  ASSERT_EQ(r->status, 200);

  auto lk = lookup("k-look");
  ASSERT_TRUE(lk);
  ASSERT_EQ(lk->status, 200);
  auto e = json::parse(lk->body);
  EXPECT_EQ(e["status"], "completed");
  EXPECT_EQ(e["result_available"], true);
  EXPECT_EQ(e["http_status"], 200);
  EXPECT_EQ(e["stream"], true);
  EXPECT_EQ(e["execution_id"], r->get_header_value("X-Execution-ID"));
  EXPECT_EQ(e["request_id"], r->get_header_value("X-Request-ID"));
  EXPECT_FALSE(e.contains("result"));
  EXPECT_FALSE(e.contains("error_code"));

  auto f = fetch(e["execution_id"]);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->status, 200);
  auto fe = json::parse(f->body);
  EXPECT_EQ(fe["result"]["content_type"], "text/event-stream");
  EXPECT_EQ(fe["result"]["encoding"], "utf-8");
  EXPECT_EQ(fe["result"]["body"], r->body);
  auto p = parse_stream(fe["result"]["body"].get<std::string>(), /*strict=*/true);
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.calls.size(), 1u);
  // The arguments come from the prompt's wording: path notes.txt, content "hello world".
  EXPECT_EQ(json::parse(p.calls[0].function.arguments),
            json({{"path", "notes.txt"}, {"content", "hello world"}}));

  // Unknown keys and ids are 404s in the error shape.
  auto none = lookup("k-never");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(json::parse(none->body)["code"], "NOT_FOUND");
  // An id of the right form that was never issued.
  auto nf = fetch("exec_000000000000000000000000");
  EXPECT_EQ(nf->status, 404);

  // Another key's executions are invisible.
  auto other = svc->Store().CreateKey("other");
  auto o = client()->Post("/v1/inference/executions/lookup", {{"Authorization", "Bearer " + *other}},
                          json({{"idempotency_key", "k-look"}}).dump(), "application/json");
  EXPECT_EQ(o->status, 404);
  auto of = client()->Get("/v1/inference/executions/" + e["execution_id"].get<std::string>(),
                          {{"Authorization", "Bearer " + *other}});
  EXPECT_EQ(of->status, 404);
}

TEST_F(ServiceTest, ExecutionCompletesAfterTheClientWentAway) {
  // The client reads one piece and hangs up.
  auto cli = client();
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.headers = auth();
  req.body = chat_body("hello there, long prompt", "k-gone").dump();
  req.set_header("Content-Type", "application/json");
  int pieces = 0;
  // The receiver returns true for the first piece (1 < 2) and false for the second (2 < 2), which
  // makes httplib cancel the read and close the connection mid-stream.
  req.content_receiver = [&](const char*, std::size_t, std::uint64_t, std::uint64_t) { return ++pieces < 2; };
  httplib::Response res;
  httplib::Error err;
  cli->send(req, res, err);
  // Canceled is httplib's error for a content receiver that returned false.
  EXPECT_EQ(err, httplib::Error::Canceled);

  json e;
  // Polls for up to 3 s; the server keeps producing and storing the answer after the client left,
  // so the status moves from pending to completed.
  for (int i = 0; i < 300; ++i) {
    e = json::parse(lookup("k-gone")->body);
    if (e["status"] != "pending") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(e["status"], "completed");
  auto fe = json::parse(fetch(e["execution_id"])->body);
  auto p = parse_stream(fe["result"]["body"].get<std::string>(), true);
  ASSERT_TRUE(p.ok) << p.error;
  // The stored stream is whole, although the client read only part of it.
  EXPECT_TRUE(p.text.starts_with("## Demo answer"));
}

// The model list needs no Authorization header; the demo model is listed first.
TEST_F(ServiceTest, ListsModelsWithoutCredentials) {
  auto r = client()->Get("/api/v1/models");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto j = json::parse(r->body);
  ASSERT_TRUE(j["data"].is_array());
  EXPECT_EQ(j["data"][0]["id"], "demo");
}

// Each case is refused with 401, the code telling a missing credential from an invalid one: no
// header, a non-Bearer scheme, a key too short, and a well-formed key of 32 A's that the store
// never issued.
TEST_F(ServiceTest, RefusesMissingWrongAndRevokedKeys) {
  const std::string body = chat_body("hi", "k-auth").dump();
  struct Case {
    std::string header;
    std::string code;
  };
  const std::string fake = "sk-" + std::string(32, 'A');
  for (const Case& c : std::vector<Case>{{"", "CREDENTIAL_MISSING"},
                                         {"Basic abc", "CREDENTIAL_INVALID"},
                                         {"Bearer sk-short", "CREDENTIAL_INVALID"},
                                         {"Bearer " + fake, "CREDENTIAL_INVALID"}}) {
    httplib::Headers h;
    if (!c.header.empty()) h.emplace("Authorization", c.header);
    auto r = client()->Post("/v1/chat/completions", h, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << c.header;
    EXPECT_EQ(json::parse(r->body)["code"], c.code) << c.header;
  }
  // Revokes the fixture's own key; the result holds whether a key was revoked, and must be true.
  auto revoked = svc->Store().RevokeKey(key);
  ASSERT_TRUE(revoked && *revoked);
  auto r = chat(chat_body("hi", "k-auth"));
  EXPECT_EQ(r->status, 401);
  // None of the refused requests reached the model.
  EXPECT_EQ(counters()["model_calls"], 0);
}

// BAD_REQUEST is for bodies that are not a usable JSON object, VALIDATION_ERROR for an object with
// a wrong field; each message must contain the `says` text that names the fault.
TEST_F(ServiceTest, BadInputGetsA400ThatSaysWhatIsWrong) {
  struct Case {
    std::string body;
    std::string code;
    std::string says;
  };
  // The last case nests 300 arrays, which is refused for its depth rather than parsed and
  // validated.
  const std::vector<Case> cases = {
      {"", "BAD_REQUEST", "empty"},
      {"{\"model\":", "BAD_REQUEST", "not valid JSON"},
      {"[1,2]", "BAD_REQUEST", "must be a JSON object"},
      {R"({"messages":[{"role":"user","content":"x"}]})", "VALIDATION_ERROR", "model is required"},
      {R"({"model":7,"messages":[]})", "VALIDATION_ERROR", "model must be a string"},
      {R"({"model":"m"})", "VALIDATION_ERROR", "messages is required"},
      {R"({"model":"m","messages":[]})", "VALIDATION_ERROR", "messages must not be empty"},
      {R"({"model":"m","messages":["hi"]})", "VALIDATION_ERROR", "messages[0] must be an object"},
      {R"({"model":"m","messages":[{"role":"wizard","content":"x"}]})", "VALIDATION_ERROR", "messages[0].role"},
      {R"({"model":"m","messages":[{"role":"user","content":5}]})", "VALIDATION_ERROR", "messages[0].content"},
      {R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":"yes"})", "VALIDATION_ERROR",
       "stream must be a boolean"},
      {R"({"model":"m","messages":[{"role":"user","content":"x"}],"idempotency_key":12})", "VALIDATION_ERROR",
       "idempotency_key must be a string"},
      {R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":[{"type":"function"}]})",
       "VALIDATION_ERROR", "tools[0].function.name"},
      {std::string(300, '[') + std::string(300, ']'), "BAD_REQUEST", "nests deeper"},
  };
  for (const Case& c : cases) {
    auto r = client()->Post("/v1/chat/completions", auth(), c.body, "application/json");
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, 400) << c.body;
    // Parses with exceptions off (no callback, allow_exceptions false), so an error body that is
    // not JSON fails the is_object check instead of throwing.
    auto j = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r->body;
    EXPECT_EQ(j["code"], c.code) << c.body;
    EXPECT_NE(j["message"].get<std::string>().find(c.says), std::string::npos) << j["message"];
    EXPECT_FALSE(r->get_header_value("X-Request-ID").empty());
  }
  // Validation runs before the model is called, so no case counted a call.
  EXPECT_EQ(counters()["model_calls"], 0);
}

TEST_F(ServiceTest, OversizedBodiesAndUnknownRoutesAnswerInTheErrorShape) {
  // One byte over kMaxRequestBody is refused as BAD_REQUEST with a message saying it exceeds the
  // limit.
  std::string huge(kMaxRequestBody + 1, 'x');
  auto big = client()->Post("/v1/chat/completions", auth(), huge, "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  EXPECT_EQ(json::parse(big->body)["code"], "BAD_REQUEST");
  EXPECT_NE(big->body.find("exceeds"), std::string::npos);

  // An unknown path, a known path with the wrong method, and DELETE on the model list all get 404
  // NOT_FOUND in the error shape, each message naming the path.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/nowhere"}, {"GET", "/v1/chat/completions"}, {"DELETE", "/api/v1/models"}}) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    auto r = client()->send(req);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    auto j = json::parse(r->body);
    EXPECT_EQ(j["code"], "NOT_FOUND");
    EXPECT_NE(j["message"].get<std::string>().find(path), std::string::npos);
    EXPECT_FALSE(r->get_header_value("X-Request-ID").empty());
  }
}

// Raw bytes over a socket: what no well-behaved client sends.
std::string RawExchange(const std::string& url, const std::string& bytes, bool half_close) {
  auto colon = url.rfind(':');
  int port = std::stoi(url.substr(colon + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Callers' checks never match this marker, so a failed connect fails their expectations.
    return "connect failed";
  }
  // A 15 s receive time-out: a server that never answers makes read return -1, which ends the loop
  // instead of hanging the test.
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::write(fd, bytes.data(), bytes.size());
  // Half-closing tells the server no more bytes will come, while the answer can still be read.
  if (half_close) ::shutdown(fd, SHUT_WR);
  // Read one answer: up to the end of its headers and Content-Length bytes
  // more, or to the end of the connection.
  std::string out;
  char buf[4096];
  // Ends on the server's close (0), an error, or the time-out.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
    auto end = out.find("\r\n\r\n");
    auto cl = out.find("Content-Length: ");
    // Stops once the headers are complete and Content-Length bytes of body have arrived; cl < end
    // keeps a match inside the body from counting, and the 16 skips "Content-Length: ". For
    // example, with headers ending at offset 120 and a length of 50, reading stops at 174 bytes.
    if (end != std::string::npos && cl != std::string::npos && cl < end &&
        out.size() >= end + 4 + std::stoul(out.substr(cl + 16))) {
      break;
    }
  }
  ::close(fd);
  return out;
}

TEST_F(ServiceTest, MalformedAndIncompleteHttpDoesNotHurtTheServer) {
  // A request line that is not HTTP gets a 400 in the JSON error shape.
  auto garbage = RawExchange(svc->ApiUrl(), "HELLO\r\n\r\n", false);
  EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400")) << garbage;
  EXPECT_NE(garbage.find("BAD_REQUEST"), std::string::npos);

  // A body shorter than its Content-Length, then the client stops sending.
  std::string partial = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key +
                        "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"model\":";
  // Promises 100 bytes of body, sends 9 and half-closes; only silence or a 400 is accepted.
  auto cut = RawExchange(svc->ApiUrl(), partial, true);
  EXPECT_TRUE(cut.empty() || cut.starts_with("HTTP/1.1 400")) << cut;

  // The server still answers.
  auto r = chat(chat_body("hi", "k-after"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// ---- Fault mode ----------------------------------------------------------------------

TEST_F(ServiceTest, ScriptedErrorAnswerCarriesStatusDetailsAndHeaders) {
  // A respond rule answers the chat itself with the scripted status, error envelope and extra
  // headers.
  faults({{"on", "chat"},
          {"respond",
           {{"status", 429},
            {"code", "RATE_LIMITED"},
            {"message", "slow down"},
            {"details", {{"retry_after_seconds", 12}}},
            {"headers", {{"Retry-After", "12"}, {"x-should-retry", "false"}}}}}});
  auto r = chat(chat_body("hi", "k-429"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->get_header_value("Retry-After"), "12");
  EXPECT_EQ(r->get_header_value("x-should-retry"), "false");
  // Reads the body with the client's own error-envelope decoder.
  auto err = wire::DecodeEnvelope(r->body);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "RATE_LIMITED");
  EXPECT_EQ(err->message, "slow down");
  EXPECT_EQ(err->DetailNumber("retry_after_seconds"), 12);
  // Not recorded: the request never became an execution.
  EXPECT_EQ(lookup("k-429")->status, 404);
  // The rule was used up; the repeat runs.
  EXPECT_EQ(chat(chat_body("hi", "k-429"))->status, 200);

  // With body and content_type, the scripted answer is raw bytes instead of the JSON envelope.
  faults({{"on", "chat"}, {"respond", {{"status", 502}, {"body", "<html><h1>Bad gateway</h1></html>"}, {"content_type", "text/html"}}}});
  auto html = chat(chat_body("hi", "k-502"));
  EXPECT_EQ(html->status, 502);
  EXPECT_EQ(html->body, "<html><h1>Bad gateway</h1></html>");
}

TEST_F(ServiceTest, RecordedFailuresAreReplayedOrRunAgainByTheirRetryFacts) {
  // Not safe to retry: a repeat gets the same error and no model call.
  faults({{"on", "chat"},
          {"record", true},
          {"respond",
           {{"code", "UPSTREAM_UNAVAILABLE"},
            {"message", "gone"},
            {"details", {{"safe_to_retry", false}, {"upstream_attempted", true}}}}}});
  // With record true the scripted failure becomes a recorded execution; no status was given and
  // the answer is 503.
  auto first = chat(chat_body("hi", "k-fail"));
  EXPECT_EQ(first->status, 503);
  auto e = json::parse(lookup("k-fail")->body);
  EXPECT_EQ(e["status"], "failed");
  EXPECT_EQ(e["error_code"], "UPSTREAM_UNAVAILABLE");
  EXPECT_EQ(e["http_status"], 503);
  EXPECT_EQ(e["safe_to_retry"], false);
  EXPECT_EQ(e["upstream_attempted"], true);
  // A repeat of a failure marked not safe to retry gets the recorded error again, with the
  // execution id, and no model call.
  auto again = chat(chat_body("hi", "k-fail"));
  EXPECT_EQ(again->status, 503);
  auto j = json::parse(again->body);
  EXPECT_EQ(j["code"], "UPSTREAM_UNAVAILABLE");
  EXPECT_EQ(j["details"]["execution_id"], e["execution_id"]);
  EXPECT_EQ(j["details"]["safe_to_retry"], false);
  EXPECT_EQ(counters()["model_calls"], 0);

  // Safe to retry and not attempted: the repeat runs the same execution again.
  faults({{"on", "chat"},
          {"record", true},
          {"respond",
           {{"code", "UPSTREAM_UNAVAILABLE"},
            {"details", {{"safe_to_retry", true}, {"upstream_attempted", false}}}}}});
  // Safe to retry and not attempted: the repeat restarts the same execution, which completes with
  // attempts 2 after one model call.
  EXPECT_EQ(chat(chat_body("hi", "k-retry"))->status, 503);
  auto ok = chat(chat_body("hi", "k-retry"));
  EXPECT_EQ(ok->status, 200);
  auto done = json::parse(lookup("k-retry")->body);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["attempts"], 2);
  EXPECT_EQ(counters()["model_calls"], 1);

  // A held request: the answer and the recorded state both say so.
  faults({{"on", "chat"},
          {"record", true},
          {"respond", {{"code", "NEEDS_REVIEW"}}},
          {"outcome", {{"status", "needs_review"}}}});
  // The outcome records needs_review; the answer is 409, and a repeat gets the NEEDS_REVIEW error
  // again.
  EXPECT_EQ(chat(chat_body("hi", "k-held"))->status, 409);
  EXPECT_EQ(json::parse(lookup("k-held")->body)["status"], "needs_review");
  auto held = chat(chat_body("hi", "k-held"));
  EXPECT_EQ(held->status, 409);
  EXPECT_EQ(json::parse(held->body)["code"], "NEEDS_REVIEW");

  // An error after some pieces of a non-streamed answer is the answer.
  faults({{"on", "chat"}, {"stream_error", {{"after_events", 3}, {"code", "RATE_LIMITED"}}}});
  // A stream error on a non-streamed request makes the error the whole JSON answer, 429 for
  // RATE_LIMITED, and the execution records the code.
  auto limited = chat(chat_body("hi", "k-json-err", false));
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(json::parse(lookup("k-json-err")->body)["error_code"], "RATE_LIMITED");
}

TEST_F(ServiceTest, CutStreamsStillCompleteTheirExecution) {
  // Two rules, each matched by key: one cuts the connection after 3 events, the other after 100
  // bytes.
  faults({{"rules",
           {{{"on", "chat"}, {"match", {{"idempotency_key", "k-cut-ev"}}}, {"cut_after_events", 3}},
            {{"on", "chat"}, {"match", {{"idempotency_key", "k-cut-b"}}}, {"cut_after_bytes", 100}}}}});
  for (std::string idem : {"k-cut-ev", "k-cut-b"}) {
    auto r = chat(chat_body("hello there", idem));
    // The client sees a broken body (or none at all).
    EXPECT_TRUE(!r || !parse_stream(r->body).ok) << idem;
    auto e = json::parse(lookup(idem)->body);
    // Polls for up to 2 s while the execution is pending.
    for (int i = 0; i < 200 && e["status"] == "pending"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      e = json::parse(lookup(idem)->body);
    }
    EXPECT_EQ(e["status"], "completed") << idem;
    auto fe = json::parse(fetch(e["execution_id"])->body);
    // The stored body is the whole stream, parsed strictly, unlike what the client saw.
    EXPECT_TRUE(parse_stream(fe["result"]["body"].get<std::string>(), true).ok) << idem;
  }
  // One model call per key: the cuts did not stop or repeat them.
  EXPECT_EQ(counters()["model_calls"], 2);
}

TEST_F(ServiceTest, DroppedConnectionGetsNoAnswerButTheExecutionRuns) {
  // The drop rule closes the connection without an answer, so httplib returns no response, yet the
  // execution runs and completes.
  faults({{"on", "chat"}, {"drop", true}});
  auto r = chat(chat_body("hello", "k-drop"));
  EXPECT_FALSE(r);
  json e;
  for (int i = 0; i < 200; ++i) {
    auto lk = lookup("k-drop");
    if (lk->status == 200 && (e = json::parse(lk->body))["status"] == "completed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(e["status"], "completed");
}

TEST_F(ServiceTest, ErrorInsideTheStreamEndsItAndFailsTheExecution) {
  // After 2 events the status line has already said 200, so the error travels as an event inside
  // the stream, with status 503 for its code and no [DONE]; the execution records failed with the
  // retry facts given.
  faults({{"on", "chat"},
          {"stream_error",
           {{"after_events", 2},
            {"code", "GLOBAL_CORE_UNAVAILABLE"},
            {"message", "core down"},
            {"details", {{"safe_to_retry", true}, {"upstream_attempted", false}}}}}});
  auto r = chat(chat_body("hello", "k-serr"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto p = parse_stream(r->body);
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_TRUE(p.stream_error);
  EXPECT_EQ(p.stream_error->code, "GLOBAL_CORE_UNAVAILABLE");
  EXPECT_EQ(p.stream_error->status, 503);
  EXPECT_FALSE(p.done);
  auto e = json::parse(lookup("k-serr")->body);
  EXPECT_EQ(e["status"], "failed");
  EXPECT_EQ(e["error_code"], "GLOBAL_CORE_UNAVAILABLE");
  EXPECT_EQ(e["safe_to_retry"], true);
  EXPECT_EQ(e["upstream_attempted"], false);
}

TEST_F(ServiceTest, ScriptedRepliesAndOutcomes) {
  // The first rule replaces the answer's content and tool calls for prompts containing "script";
  // the second leaves k-held recorded as pending although the client got 200, so its repeat is a
  // 409; the third records needs_review with its code and status, which a repeat then receives.
  faults({{"rules",
           {{{"on", "chat"},
             {"match", {{"prompt_contains", "script"}}},
             {"reply",
              {{"content", "hi **there**"},
               {"tool_calls", {{{"name", "bash"}, {"arguments", {{"command", "echo 1"}}}}}}}}},
            {{"on", "chat"},
             {"match", {{"idempotency_key", "k-held"}}},
             {"outcome", {{"status", "pending"}}}},
            {{"on", "chat"},
             {"match", {{"idempotency_key", "k-review"}}},
             {"outcome", {{"status", "needs_review"}, {"error_code", "NEEDS_REVIEW"}, {"http_status", 409}}}}}}});
  auto p = parse_stream(chat(chat_body("a script please", "k-script"))->body, true);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.text, "hi **there**");
  ASSERT_EQ(p.calls.size(), 1u);
  EXPECT_EQ(p.calls[0].function.name, "bash");
  EXPECT_EQ(json::parse(p.calls[0].function.arguments)["command"], "echo 1");

  ASSERT_EQ(chat(chat_body("hello", "k-held"))->status, 200);
  EXPECT_EQ(json::parse(lookup("k-held")->body)["status"], "pending");
  EXPECT_EQ(chat(chat_body("hello", "k-held"))->status, 409);

  ASSERT_EQ(chat(chat_body("hello", "k-review"))->status, 200);
  auto again = chat(chat_body("hello", "k-review"));
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(json::parse(again->body)["code"], "NEEDS_REVIEW");
  // Three model calls, one per key, scripted replies and outcomes included.
  EXPECT_EQ(counters()["model_calls"], 3);
}

TEST_F(ServiceTest, DoctoredLookupsAndFetches) {
  ASSERT_EQ(chat(chat_body("hello", "k-doc"))->status, 200);
  auto id = json::parse(lookup("k-doc")->body)["execution_id"].get<std::string>();
  // Lookup rules apply in list order: two patched answers, one 404, one wrapped answer, then plain
  // lookups; the execution rule patches one fetch of that id. Each changes only the answer, not
  // the stored execution.
  faults({{"rules",
           {{{"on", "lookup"}, {"times", 2}, {"patch", {{"status", "pending"}, {"result_available", false}}}},
            {{"on", "lookup"}, {"respond", {{"status", 404}}}},
            {{"on", "lookup"}, {"wrap", true}},
            {{"on", "execution"}, {"match", {{"execution_id", id}}}, {"patch", {{"http_status", 500}}}}}}});
  EXPECT_EQ(json::parse(lookup("k-doc")->body)["status"], "pending");
  EXPECT_EQ(json::parse(lookup("k-doc")->body)["status"], "pending");
  EXPECT_EQ(lookup("k-doc")->status, 404);
  auto wrapped = json::parse(lookup("k-doc")->body);
  EXPECT_EQ(wrapped["success"], true);
  EXPECT_EQ(wrapped["data"]["status"], "completed");
  EXPECT_EQ(json::parse(lookup("k-doc")->body)["status"], "completed");
  EXPECT_EQ(json::parse(fetch(id)->body)["http_status"], 500);
  EXPECT_EQ(json::parse(fetch(id)->body)["http_status"], 200);
  auto c = counters();
  // Six lookups: the one that read the id plus five after the rules; two fetches.
  EXPECT_EQ(c["lookups"], 6);
  EXPECT_EQ(c["fetches"], 2);
}

TEST_F(ServiceTest, FaultRulesAreCheckedAndResettable) {
  // An unknown rule field (cut_after_event, not cut_after_events) is refused with a 400 that names
  // it.
  auto bad = client()->Post("/_faults", R"({"on":"chat","cut_after_event":3})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find("cut_after_event"), std::string::npos);

  // times 0 keeps the rule for every chat, so both requests get the scripted 500.
  faults({{"on", "chat"}, {"times", 0}, {"respond", {{"status", 500}}}});
  EXPECT_EQ(chat(chat_body("x", "k-r1"))->status, 500);
  EXPECT_EQ(chat(chat_body("x", "k-r2"))->status, 500);
  // DELETE clears the rules and the counters and answers with the emptied state, after which chats
  // run normally.
  auto del = client()->Delete("/_faults");
  ASSERT_TRUE(del);
  auto state = json::parse(del->body);
  EXPECT_TRUE(state["rules"].empty());
  EXPECT_EQ(state["counters"]["chat_requests"], 0);
  EXPECT_EQ(chat(chat_body("x", "k-r3"))->status, 200);
}

TEST(ServiceNoFaults, FaultRoutesExistOnlyInFaultMode) {
  // Fault mode off: the API listener has no /_faults route, and the web listener's root page still
  // serves.
  ServiceOptions o;
  o.api_port = 0;
  o.web_port = 0;
  o.db_path = ":memory:";
  o.threads = 8;
  o.model = std::make_shared<DemoModel>();
  auto s = Service::Start(std::move(o));
  ASSERT_TRUE(s) << s.error().Message();
  httplib::Client c((*s)->ApiUrl());
  auto r = c.Post("/_faults", R"({"on":"chat","drop":true})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  httplib::Client w((*s)->WebUrl());
  auto page = w.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("vrn-backend"), std::string::npos);
}

TEST_F(ServiceTest, StopEndsOpenStreamsAndRecordsThemFailed) {
  // Every chat is slowed 50 ms per event, so four streams are open at once when Stop comes.
  faults({{"on", "chat"}, {"times", 0}, {"event_delay_ms", 50}});
  std::vector<std::thread> streams;
  for (int i = 0; i < 4; ++i) {
    streams.emplace_back([this, i] { (void)chat(chat_body("hello there", "k-stop-" + std::to_string(i))); });
  }
  // Waits up to 2 s until all four have reached the model.
  for (int i = 0; i < 200; ++i) {
    if (counters()["model_calls"] == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stop ends the open streams; each execution must be recorded failed with INFERENCE_FAILED.
  svc->Stop();
  for (auto& t : streams) t.join();
  for (int i = 0; i < 4; ++i) {
    // Reads the store directly, as the listeners are stopped; "key:1" is the owner the fixture
    // key's executions are recorded under.
    auto e = svc->Store().FindByKey("key:1", "k-stop-" + std::to_string(i));
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->status, "failed");
    EXPECT_EQ((*e)->error_code, "INFERENCE_FAILED");
    // The demo model runs in-process: running it again is safe.
    EXPECT_EQ((*e)->safe_to_retry, true);
    EXPECT_EQ((*e)->upstream_attempted, false);
  }
}

// A full database: the answer is produced but cannot be stored. The client
// must not get a success that no repeat or lookup can find again.
TEST_F(ServiceTest, AnAnswerThatCannotBeStoredFailsTheExecutionAndTheClientHearsIt) {
  // Every chat answers with 64 KiB of content; with the store's size frozen, that answer cannot be
  // stored.
  faults({{"on", "chat"}, {"times", 0}, {"reply", {{"content", std::string(64 * 1024, 'x')}}}});
  ASSERT_TRUE(svc->Store().FreezeSize());
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streamed" : "JSON");
    const std::string k = stream ? "k-full-stream" : "k-full-json";
    auto r = chat(chat_body("hello", k, stream));
    ASSERT_TRUE(r);
    // Streamed, the 200 was already sent, so the storage failure arrives as an INTERNAL_ERROR
    // event without [DONE]; as JSON nothing was sent yet, so the answer is a 500.
    if (stream) {
      EXPECT_EQ(r->status, 200);
      auto p = parse_stream(r->body);
      ASSERT_TRUE(p.ok) << p.error;
      ASSERT_TRUE(p.stream_error);
      EXPECT_EQ(p.stream_error->code, "INTERNAL_ERROR");
      EXPECT_NE(p.stream_error->message.find("could not be stored"), std::string::npos) << p.stream_error->message;
      EXPECT_FALSE(p.done);
    } else {
      EXPECT_EQ(r->status, 500) << r->body;
      EXPECT_EQ(json::parse(r->body)["code"], "INTERNAL_ERROR");
    }
    // Either way the execution is recorded failed, so neither a repeat nor a lookup finds a
    // success.
    auto e = json::parse(lookup(k)->body);
    EXPECT_EQ(e["status"], "failed") << e.dump();
    EXPECT_EQ(e["error_code"], "INTERNAL_ERROR");
    EXPECT_EQ(e["safe_to_retry"], true);  // the demo model runs in-process
  }
}

// A database that turns read-only mid-answer refuses even the failure: the
// failure is answered from memory, not as a request still running.
TEST_F(ServiceTest, AFailureTheDatabaseRefusesIsNotLeftPending) {
  // 200 ms per event leaves time to forbid writes while the stream is still running.
  faults({{"on", "chat"}, {"event_delay_ms", 200}, {"reply", {{"content", "a short answer"}}}});
  std::string body;
  std::thread stream([&] {
    auto r = chat(chat_body("hello there", "k-ro"));
    if (r) body = r->body;
  });
  // Waits up to 3 s for the model call, by which time the execution has been recorded.
  for (int i = 0; i < 300 && counters()["model_calls"] != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // From here both storing the answer and recording its failure are refused.
  ASSERT_TRUE(svc->Store().ForbidWrites());
  stream.join();
  auto p = parse_stream(body);
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_TRUE(p.stream_error) << body;
  EXPECT_EQ(p.stream_error->code, "INTERNAL_ERROR");
  EXPECT_FALSE(p.done);
  // Lookup says failed although the database could not record it: the failure is kept in the
  // service's memory.
  auto e = json::parse(lookup("k-ro")->body);
  EXPECT_EQ(e["status"], "failed") << e.dump();
  EXPECT_EQ(e["error_code"], "INTERNAL_ERROR");
  // A repeat gets that same failure as a 500, not a request in progress.
  auto again = chat(chat_body("hello there", "k-ro"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 500) << again->body;
  EXPECT_EQ(json::parse(again->body)["code"], "INTERNAL_ERROR");
}

// A failure kept in memory gives way to what the database knows: once its
// lease lapsed and a repeat on another instance started the execution again,
// a lookup here answers that run, not the old failure.
TEST_F(ServiceTest, AKeptFailureGivesWayToTheDatabase) {
  // mkdtemp fills in the XXXXXX of the writable template in place.
  char tmpl[] = "/tmp/vrn-backend-service-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string db = std::string(tmpl) + "/shared.db";
  // Restarts the fixture's service on a file database, so a second Store can open the same file.
  svc->Stop();
  db_path = db;
  start();
  faults({{"on", "chat"}, {"event_delay_ms", 200}, {"reply", {{"content", "a short answer"}}}});
  std::thread stream([&] { (void)chat(chat_body("hello there", "k-kept")); });
  for (int i = 0; i < 300 && counters()["model_calls"] != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(svc->Store().ForbidWrites());
  stream.join();
  EXPECT_EQ(json::parse(lookup("k-kept")->body)["error_code"], "INTERNAL_ERROR");  // from memory

  // A second Store on the same file stands for another instance.
  auto other = Store::Open(db);  // another instance
  ASSERT_TRUE(other);
  (*other)->WithDatabase([](sql::Database& d) { ASSERT_TRUE(d.Exec("UPDATE executions SET lease_until = 1")); });
  auto seen = (*other)->FindByKey("key:1", "k-kept");
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->error_code, "INFERENCE_FAILED");
  Execution repeat = **seen;
  repeat.instance = "other";
  // Beginning the same execution under another instance restarts it.
  auto again = (*other)->Begin(repeat);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->kind, BeginKind::kRestarted);

  // Lookup here now reports the restarted run, pending with attempts 2, instead of the failure
  // kept in memory.
  auto e = json::parse(lookup("k-kept")->body);
  EXPECT_EQ(e["status"], "pending") << e;
  EXPECT_EQ(e["attempts"], 2) << e;
  svc->Stop();
  std::filesystem::remove_all(tmpl);
}

// Finds the listening socket on `port` among the process's descriptors.
int ListeningSocket(int port) {
  // Scans descriptors 3 to 4095, past the standard streams.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    // Skips descriptors that are not IPv4 sockets.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != port) continue;
    // Accepted connections share the port but have a peer; the listening socket has none, so the
    // first peerless match is returned.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) continue;
    return fd;
  }
  return -1;
}

TEST(ServiceFailure, AListenerThatStopsAcceptingIsReported) {
  std::atomic<int> reported{0};
  ServiceOptions o;
  o.api_port = 0;
  o.web_port = 0;
  o.db_path = ":memory:";
  o.threads = 8;
  o.model = std::make_shared<DemoModel>();
  o.on_failure = [&reported] { ++reported; };
  auto s = Service::Start(std::move(o));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE((*s)->Failed());
  const std::string url = (*s)->ApiUrl();
  const int fd = ListeningSocket(std::stoi(url.substr(url.rfind(':') + 1)));
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);  // accept() now fails for good
  // Polls for up to 3 s for the report.
  for (int i = 0; i < 300 && reported == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(reported, 1);
  EXPECT_TRUE((*s)->Failed());
  (*s)->Stop();
  EXPECT_EQ(reported, 1);  // stop() itself is no failure
}

// A JSON body over 8 KiB sent with another content type (`curl -d` sends
// application/x-www-form-urlencoded) is never refused with a false limit.
TEST_F(ServiceTest, LargeBodiesWithoutAJsonContentTypeGetATrueAnswer) {
  // A 9000-character prompt puts the body over 8 KiB; the idempotency key is empty.
  const std::string body = chat_body(std::string(9000, 'a'), "", false).dump();
  struct Case {
    std::string content_type;
    int status;
  };
  // Form-encoded bodies are refused with 415 naming application/json; text/plain is read as JSON
  // and answered.
  const Case cases[] = {{"application/x-www-form-urlencoded", 415}, {"text/plain", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto r = client()->Post("/v1/chat/completions", auth(), body, c.content_type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // Neither answer may quote that figure: the refusal must be about the content type alone.
    EXPECT_EQ(r->body.find("16777216"), std::string::npos) << r->body;
    if (c.status == 415) {
      EXPECT_NE(json::parse(r->body)["message"].get<std::string>().find("application/json"), std::string::npos);
    }
  }
}

// ---- Slow clients ----------------------------------------------------------------

// A loopback TCP connection to `port`, from `source` (any 127.x.y.z).
class RawConn {
 public:
  // Binding a source address before connecting lets one process appear as many clients, as every
  // 127.x.y.z address is loopback on Linux; ok_ is true only if socket, bind and connect all
  // succeeded.
  RawConn(int port, const std::string& source = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Ok() const { return ok_; }
  // MSG_NOSIGNAL makes a send on a connection the server closed fail with an error instead of
  // raising SIGPIPE; true only when every byte went out in one call.
  bool Send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
  // What the server sends until it closes, or until `limit` passes.
  std::string ReadAll(std::chrono::seconds limit) {
    // The receive time-out bounds how long the loop can block.
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // True when the server has closed the connection (no answer pending).
  bool ClosedByServer() {
    char buf[256];
    // Without waiting: 0 is an orderly close and an error other than would-block (a reset, say)
    // counts as closed; data or nothing yet counts as open. Data read here is consumed.
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  // Owned: closed in the destructor, and copying is deleted so it is closed once.
  int fd_;
  bool ok_ = false;
};

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// The test opens hundreds of sockets on both ends in one process.
void RaiseFileLimit() {
  // Raises the soft limit to the hard limit; a failure is ignored and the test runs with what it
  // has.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// 64 API threads and the given whole-request deadline; returns nullptr after a failed expectation
// so the caller's ASSERT stops the test.
std::unique_ptr<Service> StartForSlowClients(std::chrono::milliseconds deadline) {
  ServiceOptions o;
  o.api_port = 0;
  o.web_port = 0;
  o.db_path = ":memory:";
  o.threads = 64;
  o.model = std::make_shared<DemoModel>(DemoOptions{std::chrono::milliseconds(0)});
  o.read_limits.deadline = deadline;
  auto s = Service::Start(std::move(o));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// A request trickling in, a byte at a time well within every read time-out,
// is cut at the deadline of the whole request, be it in its headers or its
// body.
TEST(ServiceSlowClients, ARequestThatTricklesInIsCutAtItsDeadline) {
  // A 1 s deadline for the whole request.
  auto svc = StartForSlowClients(std::chrono::seconds(1));
  ASSERT_TRUE(svc);
  struct Case {
    const char* name;
    const char* head;
  };
  // The headers case stops inside a header line; the body case ends its headers and promises 1000
  // bytes of body.
  const Case cases[] = {
      {"headers", "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Slow: "},
      {"body", "POST /v1/chat/completions HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
               "Content-Length: 1000\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(PortOf(svc->ApiUrl()));
    ASSERT_TRUE(conn.Ok());
    ASSERT_TRUE(conn.Send(c.head));
    const auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    // One byte every 200 ms for up to 40 rounds; the loop ends once a send fails or the server has
    // closed.
    for (int i = 0; i < 40 && !closed; ++i) {  // at most 8 s
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      closed = !conn.Send("a") || conn.ClosedByServer();
    }
    EXPECT_TRUE(closed);
    // At least 800 ms passed, so the cut came near the 1 s deadline rather than at the first slow
    // byte.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(800));
  }
  // A request sent at a normal pace is untouched by the guard.
  httplib::Client c(svc->ApiUrl());
  auto r = c.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Hundreds of slow sockets, from one address or from many, never hold every
// thread: /healthz is answered while they stay connected, and the oldest
// slow sockets beyond the limits are closed.
TEST(ServiceSlowClients, TheListenerAnswersBesideHundredsOfSlowSockets) {
  RaiseFileLimit();
  constexpr int kSlow = 300;
  struct Case {
    const char* name;
    int addresses;  // sources 127.0.0.2 … 127.0.0.(1 + addresses); 0: 127.0.0.1
  };
  for (const Case& c : {Case{"one address", 0}, Case{"100 addresses", 100}}) {
    SCOPED_TRACE(c.name);
    auto svc = StartForSlowClients(std::chrono::seconds(30));
    ASSERT_TRUE(svc);
    const int port = PortOf(svc->ApiUrl());
    std::vector<std::unique_ptr<RawConn>> slow;
    for (int i = 0; i < kSlow; ++i) {
      std::string from = c.addresses == 0 ? "127.0.0.1" : "127.0.0." + std::to_string(2 + i % c.addresses);
      slow.push_back(std::make_unique<RawConn>(port, from));
      ASSERT_TRUE(slow.back()->Ok()) << i;
      // The headers never end, so every socket stays a connection still being read.
      ASSERT_TRUE(slow.back()->Send("GET /healthz HTTP/1.1\r\nHost: a\r\n"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // they are all open and known
    httplib::Client h(svc->ApiUrl());
    h.set_connection_timeout(5);
    h.set_read_timeout(5);
    for (int i = 0; i < 5; ++i) {
      auto r = h.Get("/healthz");
      ASSERT_TRUE(r) << "request " << i << ": " << httplib::to_string(r.error());
      EXPECT_EQ(r->status, 200);
      // Closing the kept connection makes each request need a new accept beside the slow sockets.
      h.stop();  // a fresh connection each time
    }
    // 64 threads: at most 32 reading connections, so at least 268 closed.
    int closed = 0;
    // Up to 50 rounds of 20 ms, ending early once enough are closed.
    for (int round = 0; round < 50 && closed < kSlow - 32; ++round) {
      closed = 0;
      for (auto& conn : slow) closed += conn->ClosedByServer() ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(closed, kSlow - 32);
    svc->Stop();
  }
}

// A stop right after the start never waits for a connection that is not
// coming (the listener's accept loop may not have begun yet).
TEST(ListenerStop, StopsRightAfterItStarted) {
  // Busy threads make it likely that the listener's own thread has not run
  // yet when the stop comes.
  std::atomic<bool> done{false};
  // Four spinning threads keep the cores busy; the jthreads join when the vector is destroyed,
  // after done is set.
  std::vector<std::jthread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&] {
      while (!done) {
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    // A one-thread listener on a free port, started and stopped at once 300 times; the test passes
    // only if each Stop returns.
    Listener l(1);
    ASSERT_TRUE(l.Bind("127.0.0.1", 0));
    l.Start();
    l.Stop();
  }
  // Releases the spinners so their jthreads can be joined.
  done = true;
}

// Whole requests that wait for a thread while the service is busy are not
// slow clients: a burst from one address beyond the limits is served, not
// closed, once threads are free again.
TEST(ServiceSlowClients, WholeRequestsWaitingForABusyServiceAreServed) {
  ServiceOptions o;
  o.api_port = 0;
  o.web_port = 0;
  o.db_path = ":memory:";
  o.threads = 4;  // at most 2 reading connections, 32 per address
  o.faults = true;
  o.model = std::make_shared<DemoModel>(DemoOptions{std::chrono::milliseconds(0)});
  auto started = Service::Start(std::move(o));
  ASSERT_TRUE(started) << started.error().Message();
  auto svc = std::move(*started);
  auto key = svc->Store().CreateKey("test");
  ASSERT_TRUE(key);
  httplib::Client ctl(svc->ApiUrl());
  // Every chat waits 1.5 s before it answers, for as long as the rule lasts (times 0).
  ASSERT_TRUE(ctl.Post("/_faults", R"({"on":"chat","times":0,"delay_ms":1500})", "application/json"));
  // Every thread busy with a chat that pauses before it answers.
  std::vector<std::thread> busy;
  // Four chats take all four threads.
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&] {
      httplib::Client c(svc->ApiUrl());
      c.set_read_timeout(20);
      (void)c.Post("/v1/chat/completions", {{"Authorization", "Bearer " + *key}},
                   testing::chat_body("hello", "").dump(), "application/json");
    });
  }
  // Gives the four chats time to be taken up by the threads.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int port = PortOf(svc->ApiUrl());
  std::vector<std::unique_ptr<RawConn>> waiting;
  // Eight whole requests from one address with Connection: close, more than the limits allow; they
  // wait for a thread rather than being closed as slow.
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(waiting.back()->Ok());
    ASSERT_TRUE(waiting.back()->Send("GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  }
  // Once the chats end, threads are free for the waiting requests.
  for (auto& t : busy) t.join();
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    // Each waiting request must get a 200 within 20 s.
    EXPECT_TRUE(waiting[i]->ReadAll(std::chrono::seconds(20)).starts_with("HTTP/1.1 200")) << i;
  }
  svc->Stop();
}

}  // namespace
}  // namespace vrn::backend
