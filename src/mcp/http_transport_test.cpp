/*
 * Exercises HttpTransport against a loopback RequestServer whose handler lambda plays the server.
 * Each test scripts its answers per received request: JSON bodies, event streams, status codes or
 * a reset connection. It then checks the result of Call, or of a Client built on the transport,
 * and inspects the recorded requests (method, headers, body) in arrival order. Client::Dial drives
 * the handshake, so the header checks cover the initialize request, the initialized notification,
 * the ping reply posted by the transport's worker and the closing DELETE. A fresh server and
 * transport are built for each test or case, so no session or id state crosses them.
 */
#include "mcp/http_transport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/client.h"
#include "loopback_server.h"

namespace vrn::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::Conn;
using test_support::Received;
using test_support::RequestServer;

// The request's JSON body; an empty object for anything else (a DELETE).
json Body(const Received& r) {
  // Parsing without exceptions gives a discarded value on bad or empty text, which is not an
  // object, so a DELETE or malformed body yields {} and callers can use value() or [] without
  // throwing.
  json v = json::parse(r.body, nullptr, false);
  return v.is_object() ? v : json::object();
}

// One server-sent event: an optional "id:" line, one "data:" line with the compact JSON, and the
// blank line that ends the event; e.g. with id "e1" the text is "id: e1\ndata: {...}\n\n".
std::string Event(const json& msg, const std::string& id = "") {
  return (id.empty() ? "" : "id: " + id + "\n") + "data: " + msg.dump() + "\n\n";
}

json Response(const json& id, const json& result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}; }

// The header name is given in lower case so the tests can check that it still reaches the server;
// the 10 s timeout replaces the 60 s default.
ServerConfig Config(const std::string& url) {
  ServerConfig c;
  c.name = "web";
  c.url = url + "/mcp";
  c.headers["x-api-key"] = "k1";
  c.timeout_sec = 10;
  return c;
}

// Returns the first recorded request whose body contains needle, or nullptr; needles keep their
// quotes, so "\"initialize\"" does not match the body of notifications/initialized.
const Received* Find(const std::vector<Received>& all, const std::string& needle) {
  for (const auto& r : all) {
    if (r.body.find(needle) != std::string::npos) return &r;
  }
  return nullptr;
}

// The handshake, the session and version headers, an event-stream answer
// with a server ping on the way, and the closing DELETE.
TEST(HttpTransport, SessionHeadersStreamAndClose) {
  // The tools/list handler waits on this signal until the ping reply arrives on another
  // connection, so the final response is sent only after the transport's worker has posted that
  // reply.
  test_support::Signal pinged;
  RequestServer server([&](Conn& conn, const Received& req, int) {
    // The closing DELETE gets an empty 200.
    if (req.method == "DELETE") return (void)conn.Respond(200, "");
    json m = Body(req);
    const std::string method = m.value("method", "");
    if (method == "initialize") {
      // The handshake answer hands out session s1, which the later checks expect on every
      // following request and on the DELETE.
      conn.Respond(200, Response(m["id"], {{"protocolVersion", "2025-03-26"}, {"serverInfo", {{"name", "h"}, {"version", "3"}}}}).dump(),
                   "Content-Type: application/json\r\nMcp-Session-Id: s1\r\n");
    } else if (method == "tools/list") {
      conn.StartStream();
      // Before the real answer the stream carries a ping request with id "p1" (after an "event:"
      // line), a notification and a response to an id the client never used; the call's result of
      // t1 shows the stray response was not taken.
      conn.Send("event: message\n" + Event({{"jsonrpc", "2.0"}, {"id", "p1"}, {"method", "ping"}}));
      conn.Send(Event({{"jsonrpc", "2.0"}, {"method", "notifications/message"}}));
      conn.Send(Event(Response(999, {{"tools", json::array()}})));  // somebody else's answer
      pinged.Wait(5s);
      // A comment line ending in CRLF comes before the real response; the call must still succeed.
      conn.Send(": comment\r\n" + Event(Response(m["id"], {{"tools", {{{"name", "t1"}}}}})));
    } else {
      // Any other POST, including notifications/initialized and the ping reply, gets 202 with no
      // body; the ping reply releases the stream above.
      if (m.value("id", json()) == "p1") pinged.Notify();
      conn.Respond(202, "");
    }
  });
  auto ctx = Context::Make();
  auto client = Client::Dial(*ctx, Config(server.Url()));
  ASSERT_TRUE(client) << client.error().Message();
  // The version comes from the initialize result.
  EXPECT_EQ((*client)->Info().protocol_version, "2025-03-26");
  auto tools = (*client)->ListTools(*ctx);
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].name, "t1");
  (*client)->Close();

  auto reqs = server.Requests();
  const Received* init = Find(reqs, "\"initialize\"");
  const Received* inited = Find(reqs, "notifications/initialized");
  const Received* pong = Find(reqs, "\"p1\"");
  ASSERT_TRUE(init && inited && pong);
  // The first request has no session or version header, because the server has given neither yet.
  EXPECT_FALSE(init->headers.Has("Mcp-Session-Id"));
  EXPECT_FALSE(init->headers.Has("Mcp-Protocol-Version"));
  EXPECT_EQ(init->headers.get("X-Api-Key"), "k1");
  EXPECT_EQ(init->headers.get("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(inited->headers.get("Mcp-Session-Id"), "s1");
  EXPECT_EQ(inited->headers.get("Mcp-Protocol-Version"), "2025-03-26");
  // The ping is answered with an empty result and its string id kept as given.
  EXPECT_EQ(pong->body, R"({"jsonrpc":"2.0","id":"p1","result":{}})");
  EXPECT_EQ(pong->headers.get("Mcp-Session-Id"), "s1");
  ASSERT_EQ(reqs.back().method, "DELETE");
  EXPECT_EQ(reqs.back().headers.get("Mcp-Session-Id"), "s1");
  EXPECT_EQ(reqs.back().headers.get("X-Api-Key"), "k1");
  // The DELETE carries the session and the configured header but not the protocol version.
  EXPECT_FALSE(reqs.back().headers.Has("Mcp-Protocol-Version"));
}

// A 404 for a known session: a new handshake and one repeat of the request.
TEST(HttpTransport, LostSessionRepeatsTheHandshake) {
  // Counts handshakes: tools/list under session s1 gets 404, so a second handshake must hand out
  // s2, under which tools/list succeeds.
  std::atomic<int> sessions{0};
  RequestServer server([&](Conn& conn, const Received& req, int) {
    json m = Body(req);
    const std::string method = m.value("method", "");
    if (method == "initialize") {
      const std::string sid = "s" + std::to_string(++sessions);
      conn.Respond(200, Response(m["id"], {{"protocolVersion", "2025-06-18"}}).dump(), "Mcp-Session-Id: " + sid + "\r\n");
    } else if (method == "tools/list" && req.headers.get("Mcp-Session-Id") == "s1") {
      conn.Respond(404, "session gone");
    } else if (method == "tools/list") {
      conn.Respond(200, Response(m["id"], {{"tools", {{{"name", "again"}}}}}).dump());
    } else {
      conn.Respond(202, "");
    }
  });
  auto ctx = Context::Make();
  auto client = Client::Dial(*ctx, Config(server.Url()));
  ASSERT_TRUE(client) << client.error().Message();
  auto tools = (*client)->ListTools(*ctx);
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_EQ((*tools)[0].name, "again");
  EXPECT_EQ(sessions.load(), 2);
  auto reqs = server.Requests();
  // Expected order: initialize, initialized, tools/list answered 404, then the second initialize
  // at index 3.
  ASSERT_GE(reqs.size(), 5u);
  // The repeated handshake carries the version but no longer the lost session.
  EXPECT_EQ(Body(reqs[3])["method"], "initialize");
  EXPECT_FALSE(reqs[3].headers.Has("Mcp-Session-Id"));
  EXPECT_EQ(reqs[3].headers.get("Mcp-Protocol-Version"), "2025-06-18");
}

// One request and what the server answers it with.
TEST(HttpTransport, Answers) {
  // html is 1006 characters long, so the 500 case checks that the error text keeps only the first
  // 300 characters of the body.
  const std::string html = "<html>" + std::string(1000, 'x');
  struct Case {
    const char* what;
    std::function<void(Conn&, const json& id)> answer;
    std::string want;  // the result, or the error text with URL for the server's
  } cases[] = {
      {"404 without session", [](Conn& c, const json&) { c.Respond(404, " not here\n"); }, "error: mcp: http 404 from URL: not here"},
      {"500 with a long body", [&](Conn& c, const json&) { c.Respond(500, html); },
       "error: mcp: http 500 from URL: " + html.substr(0, 300)},
      {"batch with id 1.0",
       [](Conn& c, const json&) {
         // The batch holds a notification and a response whose id 1.0 matches the request id 1 by
         // numeric value; a fresh transport's first id is 1.
         c.Respond(200, R"([{"jsonrpc":"2.0","method":"x"},{"jsonrpc":"2.0","id":1.0,"result":{"ok":true}}])");
       },
       R"({"ok":true})"},
      {"batch without the id", [](Conn& c, const json&) { c.Respond(200, R"([{"jsonrpc":"2.0","id":2,"result":{}}])"); },
       "error: mcp: no response with id 1 in batch"},
      {"empty body", [](Conn& c, const json&) { c.Respond(200, " \n"); }, "error: mcp: empty response body"},
      {"not JSON", [](Conn& c, const json&) { c.Respond(200, "{oops"); }, "error: mcp: decode response: invalid JSON"},
      {"rpc error in a stream",
       [](Conn& c, const json& id) {
         c.StartStream();
         // An error answer for the request's own id becomes the RpcError text.
         c.Send(Event({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", "boom"}}}}));
       },
       "error: mcp: rpc error -32000: boom"},
      {"stream ends early without event ids",
       [](Conn& c, const json&) {
         c.StartStream();
         // Only a notification arrives and there are no event ids, so the end of the stream is
         // reported as an error rather than resumed.
         c.Send(Event({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}}));
       },
       "error: mcp: sse stream ended before response id 1"},
      {"stream broken without event ids",
       [](Conn& c, const json&) {
         c.StartStream();
         c.Send("data: {\"jsonrpc\":");
         // The connection breaks in the middle of an event; only the message prefix is compared,
         // because the rest of the text comes from the HTTP layer.
         c.Reset();
       },
       "error: mcp: sse stream: "},
  };
  for (auto& k : cases) {
    // Each case's server answers every request with that case's script, passing the id read from
    // the request body.
    RequestServer server([&](Conn& conn, const Received& req, int) { k.answer(conn, Body(req)["id"]); });
    HttpTransport t(Config(server.Url()));
    auto ctx = Context::Make();
    // Calling the transport directly skips the handshake, so there is no session and the request
    // id is 1, the id named in the error texts.
    auto r = t.Call(*ctx, "tools/list", "{}");
    std::string got = r ? *r : "error: " + r.error().Message();
    std::string want = k.want;
    // "URL" in an expected text stands for the server's URL plus /mcp, which is only known once
    // the server runs.
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, server.Url() + "/mcp");
    // Expected texts ending in ": " are prefixes; all others must match exactly.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(want)) << k.what << ": " << got;
    } else {
      EXPECT_EQ(got, want) << k.what;
    }
    t.Close();
    EXPECT_EQ(server.Count(), 1u) << k.what;  // no session: Close sends nothing
  }
}

// A stream that drops after an event id is resumed with Last-Event-ID.
TEST(HttpTransport, DroppedStreamIsResumed) {
  // Runs once with the first stream closed normally and once with it reset; both must lead to
  // exactly one resume.
  for (bool reset : {false, true}) {
    RequestServer server([&](Conn& conn, const Received& req, int index) {
      // index counts the requests the server has seen. The first one, the POST, opens a stream
      // that sets session s9, sends a retry hint and a notification with event id e1, then ends
      // without the response.
      if (index == 0) {
        conn.StartStream("Mcp-Session-Id: s9\r\n");
        conn.Send("retry: 10\n" + Event({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}}, "e1"));
        if (reset) conn.Reset();
        return;
      }
      // The resume must be a GET carrying Last-Event-ID e1; its stream delivers the response for
      // id 1.
      if (req.method == "GET" && req.headers.get("Last-Event-ID") == "e1") {
        conn.StartStream();
        conn.Send(Event(Response(1, {{"content", json::array()}}), "e2"));
        return;
      }
      // Any other request gets 400, which would make the call fail.
      conn.Respond(400, "unexpected");
    });
    HttpTransport t(Config(server.Url()));
    // The 10 s deadline bounds the whole call, including the resume.
    auto ctx = Context::Make()->WithTimeout(10s);
    auto r = t.Call(*ctx, "tools/call", R"({"name":"x"})");
    ASSERT_TRUE(r) << (reset ? "reset: " : "close: ") << r.error().Message();
    EXPECT_EQ(*r, R"({"content":[]})");
    auto reqs = server.Requests();
    // Exactly two requests: no repeated POST, and no further GET once the response has arrived.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].headers.get("Mcp-Session-Id"), "s9");
    EXPECT_EQ(reqs[1].headers.get("Accept"), "text/event-stream");
  }
}

}  // namespace
}  // namespace vrn::mcp
