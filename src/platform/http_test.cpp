#include "platform/http.h"
#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vrn::http {
namespace {

using namespace std::chrono_literals;

using test_support::Conn;
using test_support::Received;
using TestServer = test_support::LoopbackServer;
using Event = test_support::Signal;

int closed_port() { return test_support::ClosedPort(); }

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

const NetworkError& network_error(const Error& err) {
  static const NetworkError none{};
  const NetworkError* ne = as<NetworkError>(err);
  EXPECT_NE(ne, nullptr) << err.message();
  return ne ? *ne : none;
}

// ---- Headers ---------------------------------------------------------------------------

TEST(HttpHeaders, LookupIsCaseInsensitiveAndKeepsEveryValue) {
  Headers h{{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"set-cookie", "b=2"}};
  EXPECT_EQ(h.get("content-TYPE"), "text/plain");
  EXPECT_EQ(h.values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.get("missing"), "");
  h.set("SET-cookie", "c=3");
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  EXPECT_EQ(h.entries().front().second, "c=3");  // replaced in place of the first
  h.remove("content-type");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_EQ(h.size(), 1u);
}

// ---- Whole responses -------------------------------------------------------------------

TEST(HttpClient, GetReadsWholeBodyAndHeaders) {
  Received got;
  TestServer server([&](Conn& c) {
    if (!c.read_request(got)) return;
    c.respond(200, "hello world", "Content-Type: text/plain\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n");
  });
  auto ctx = Context::make();
  auto res = do_request(*ctx, Request("GET", server.url("/hello?x=1")));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello world");
  EXPECT_FALSE(res->truncated);
  EXPECT_EQ(res->url, server.url("/hello?x=1"));
  EXPECT_EQ(res->headers.get("content-type"), "text/plain");
  EXPECT_EQ(res->headers.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/hello?x=1");
}

TEST(HttpClient, PostSendsHeadersInOrderAndBody) {
  std::mutex mu;
  std::vector<Received> got;
  TestServer server([&](Conn& c) {
    Received r;
    if (!c.read_request(r)) return;
    {
      std::lock_guard lock(mu);
      got.push_back(r);
    }
    c.respond(201, r.body, "X-Echo: yes\r\n");
  });
  auto ctx = Context::make();

  Request req("POST", server.url("/x"), R"({"a":1})");
  req.headers.add("X-First", "1");
  req.headers.add("Content-Type", "application/json");
  req.headers.add("X-Second", "2");
  req.headers.add("X-Empty", "");
  auto res = do_request(*ctx, req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"a":1})");

  // A POST without body still says so, and gets no form content type.
  auto empty = do_request(*ctx, Request("POST", server.url("/empty")));
  ASSERT_TRUE(empty) << empty.error().message();
  auto del = do_request(*ctx, Request("DELETE", server.url("/gone")));
  ASSERT_TRUE(del) << del.error().message();

  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 3u);
  const Received& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.get("Content-Length"), "7");
  EXPECT_TRUE(r.headers.has("X-Empty"));
  EXPECT_FALSE(r.headers.has("Expect"));
  std::vector<std::string> order;
  for (const auto& [name, value] : r.headers.entries()) {
    if (name.rfind("X-", 0) == 0) order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"X-First", "X-Second", "X-Empty"}));

  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].headers.get("Content-Length"), "0");
  EXPECT_FALSE(got[1].headers.has("Content-Type"));
  EXPECT_EQ(got[2].method, "DELETE");
  EXPECT_EQ(got[2].body, "");
}

TEST(HttpClient, MaxBodyCutsTheBodySilently) {
  const std::string payload(1000, 'x');
  TestServer server([&](Conn& c) {
    Received r;
    if (c.read_request(r)) c.respond(200, payload);
  });
  auto ctx = Context::make();
  struct Case {
    std::size_t max_body;
    std::size_t want;
    bool truncated;
  };
  for (const Case& tc : {Case{100, 100, true}, Case{1000, 1000, false}, Case{0, 1000, false}}) {
    Request req("GET", server.url("/"));
    req.max_body = tc.max_body;
    auto res = do_request(*ctx, req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body.size(), tc.want) << tc.max_body;
    EXPECT_EQ(res->truncated, tc.truncated) << tc.max_body;
  }
  // A reader-side limit closes the rest of a stream.
  auto s = stream(*ctx, Request("GET", server.url("/")));
  ASSERT_TRUE(s) << s.error().message();
  auto first = s->body.read_all(*ctx, 10);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::string(10, 'x'));
  auto after = s->body.next(*ctx);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(HttpClient, RequestsThatCannotBeSentFailWithTheirUrl) {
  auto ctx = Context::make();
  auto ftp = do_request(*ctx, Request("GET", "ftp://example.com/f"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(), R"(Get "ftp://example.com/f": unsupported protocol scheme "ftp")");

  Request bad("POST", "http://127.0.0.1:1/x");
  bad.headers.add("X-Injected", "a\r\nHost: evil");
  auto injected = do_request(*ctx, bad);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message(),
            R"(Post "http://127.0.0.1:1/x": invalid header field value for "X-Injected")");

  auto secret = do_request(*ctx, Request("GET", "gopher://user:hunter2@example.com/"));
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message().find("hunter2"), std::string::npos) << secret.error().message();
}

// ---- Streaming ---------------------------------------------------------------------------

TEST(HttpClient, StreamDeliversChunksWhileTheServerIsStillSending) {
  Event first_read;
  TestServer server([&](Conn& c) {
    Received r;
    if (!c.read_request(r)) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.send(chunk("data: one\n\n"));
    // The second part is only sent once the client has read the first one.
    if (!first_read.wait()) return;
    c.send(chunk("data: two\n\n"));
    c.send("0\r\n\r\n");
  });
  auto ctx = Context::make();
  auto s = stream(*ctx, Request("POST", server.url("/stream"), "{}"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->status, 200);
  EXPECT_EQ(s->headers.get("Content-Type"), "text/event-stream");

  auto one = s->body.next(*ctx);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(*one);
  EXPECT_EQ(**one, "data: one\n\n");
  first_read.notify();
  auto two = s->body.next(*ctx);
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_TRUE(*two);
  EXPECT_EQ(**two, "data: two\n\n");
  auto end = s->body.next(*ctx);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_FALSE(*end);
}

TEST(HttpClient, SlowConsumerHoldsBackTheServer) {
  constexpr std::size_t kTotal = 50u << 20;
  constexpr std::size_t kPiece = 64u << 10;
  std::atomic<std::size_t> sent{0};
  TestServer server([&](Conn& c) {
    Received r;
    if (!c.read_request(r)) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string piece(kPiece, '\0');
    for (std::size_t off = 0; off < kTotal; off += kPiece) {
      for (std::size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<char>((off + i) % 251);
      if (!c.send(piece)) return;
      sent += kPiece;
    }
  });
  auto ctx = Context::make();
  auto s = stream(*ctx, Request("GET", server.url("/big")));
  ASSERT_TRUE(s) << s.error().message();

  std::size_t got = 0;
  bool intact = true;
  auto consume = [&](const std::string& data) {
    for (std::size_t i = 0; i < data.size() && intact; ++i) {
      intact = static_cast<unsigned char>(data[i]) == (got + i) % 251;
    }
    got += data.size();
  };
  auto first = s->body.next(*ctx);
  ASSERT_TRUE(first && *first);
  consume(**first);
  // While nobody reads, the transfer pauses: only what the socket buffers and
  // the bounded body buffer hold has left the server.
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(sent.load(), kTotal / 2);

  int reads = 0;
  for (;;) {
    auto piece = s->body.next(*ctx);
    ASSERT_TRUE(piece) << piece.error().message();
    if (!*piece) break;
    EXPECT_LE((*piece)->size(), 1u << 20);
    consume(**piece);
    if (++reads % 8 == 0) std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(intact);
}

// ---- Failures before and after sending ------------------------------------------------------

TEST(HttpClient, RefusedConnectionFailsBeforeSending) {
  int port = closed_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto ctx = Context::make();
  auto res = do_request(*ctx, Request("POST", url, "{}"));
  ASSERT_FALSE(res);
  const NetworkError& ne = network_error(res.error());
  EXPECT_EQ(ne.step, NetStep::Connect);
  EXPECT_TRUE(ne.url_level);
  EXPECT_FALSE(ne.reason.empty());
  EXPECT_EQ(res.error().message(), "Post \"" + url + "\": " + ne.reason);
  EXPECT_NE(ne.reason.find("refused"), std::string::npos) << ne.reason;
  EXPECT_FALSE(requestMayHaveReachedServer(res.error()));
}

TEST(HttpClient, ProxyThatCannotBeReachedFailsBeforeSending) {
  auto ctx = Context::make();
  Request req("GET", "http://example.invalid/x");
  req.proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  auto res = do_request(*ctx, req);
  ASSERT_FALSE(res);
  EXPECT_EQ(network_error(res.error()).step, NetStep::Proxy);
  EXPECT_FALSE(requestMayHaveReachedServer(res.error()));
}

TEST(HttpClient, TlsHandshakeFailureFailsBeforeSending) {
  // A plain HTTP server answers the TLS client hello with text.
  TestServer server([&](Conn& c) {
    c.read_some();  // the client hello
    c.respond(400, "not tls");
  });
  auto ctx = Context::make();
  auto res = do_request(*ctx, Request("GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/"));
  ASSERT_FALSE(res);
  EXPECT_EQ(network_error(res.error()).step, NetStep::TLS) << res.error().message();
  EXPECT_FALSE(requestMayHaveReachedServer(res.error()));
}

TEST(HttpClient, ResetAfterTheRequestWasReadIsAfterSend) {
  TestServer server([&](Conn& c) {
    Received r;
    if (c.read_request(r)) c.reset();
  });
  auto ctx = Context::make();
  auto res = stream(*ctx, Request("POST", server.url("/x"), "{}"));
  ASSERT_FALSE(res);
  const NetworkError& ne = network_error(res.error());
  EXPECT_EQ(ne.step, NetStep::AfterSend) << res.error().message();
  EXPECT_TRUE(requestMayHaveReachedServer(res.error()));
  EXPECT_EQ(res.error().message().rfind("Post \"" + server.url("/x") + "\": ", 0), 0u);
}

TEST(HttpClient, DroppedBodyIsAfterSendErrorAfterTheDataReceived) {
  struct Case {
    const char* name;
    std::string head;
    std::string data;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"short content-length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "0123456789", false},
      {"chunked without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk("0123456789"),
       false},
      {"reset mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "0123456789", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Event data_read;
    TestServer server([&](Conn& c) {
      Received r;
      if (!c.read_request(r)) return;
      c.send(tc.head + tc.data);
      data_read.wait();
      if (tc.reset) c.reset();
    });
    auto ctx = Context::make();
    auto s = stream(*ctx, Request("GET", server.url("/s")));
    ASSERT_TRUE(s) << s.error().message();
    auto data = s->body.next(*ctx);
    ASSERT_TRUE(data && *data) << (data ? "end" : data.error().message());
    EXPECT_EQ(**data, "0123456789");
    data_read.notify();
    auto broken = s->body.next(*ctx);
    ASSERT_FALSE(broken);
    EXPECT_EQ(network_error(broken.error()).step, NetStep::AfterSend) << broken.error().message();
    EXPECT_TRUE(requestMayHaveReachedServer(broken.error()));
    auto again = s->body.next(*ctx);  // the error stays
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), broken.error().message());
  }
}

TEST(HttpClient, HeaderTimeoutIsAfterSendNetworkError) {
  TestServer server([&](Conn& c) {
    Received r;
    if (c.read_request(r)) c.wait_closed();  // never answers
  });
  auto ctx = Context::make();
  Request req("GET", server.url("/slow"));
  req.limits.headers = 200ms;
  auto res = stream(*ctx, req);
  ASSERT_FALSE(res);
  const NetworkError& ne = network_error(res.error());
  EXPECT_EQ(ne.step, NetStep::AfterSend);
  EXPECT_EQ(ne.reason, "timeout awaiting response headers");
  EXPECT_EQ(res.error().message(), "Get \"" + server.url("/slow") + "\": timeout awaiting response headers");
  EXPECT_TRUE(requestMayHaveReachedServer(res.error()));
}

TEST(HttpClient, TotalLimitEndsASlowBody) {
  TestServer server([&](Conn& c) {
    Received r;
    if (!c.read_request(r)) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    c.wait_closed();
  });
  auto ctx = Context::make();
  Request req("GET", server.url("/trickle"));
  req.limits.total = 300ms;
  auto res = do_request(*ctx, req);
  ASSERT_FALSE(res);
  const NetworkError& ne = network_error(res.error());
  EXPECT_EQ(ne.step, NetStep::AfterSend);
  EXPECT_EQ(ne.reason, "request time limit of 300ms exceeded");
}

// A listener whose accept queue is full: new connections hang in the TCP
// handshake, as they do towards a host that drops packets.
class StuckListener {
 public:
  StuckListener() : server_(nullptr, 0) {
    // One connection fills a backlog of 0; it is never accepted.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server_.port()));
    ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~StuckListener() { ::close(filler_); }
  std::string url() const { return server_.url("/"); }

 private:
  TestServer server_;
  int filler_ = -1;
};

TEST(HttpClient, ConnectTimeoutFailsBeforeSending) {
  StuckListener stuck;
  auto ctx = Context::make();
  Request req("GET", stuck.url());
  req.limits.connect = 300ms;
  req.limits.tls = 0ms;
  auto res = do_request(*ctx, req);
  ASSERT_FALSE(res);
  EXPECT_EQ(network_error(res.error()).step, NetStep::Connect) << res.error().message();
  EXPECT_FALSE(requestMayHaveReachedServer(res.error()));
}

// ---- Cancellation ------------------------------------------------------------------------------

TEST(HttpClient, CancelEndsTheTransferInEveryPhase) {
  Event client_gone;
  TestServer silent([&](Conn& c) {
    Received r;
    if (!c.read_request(r)) return;
    c.wait_closed();
    client_gone.notify();
  });
  {
    SCOPED_TRACE("waiting for headers");
    auto ctx = Context::make();
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx->cancel();
    });
    auto res = stream(*ctx, Request("POST", silent.url("/x"), "{}"));
    ASSERT_FALSE(res);
    EXPECT_TRUE(is<Cancelled>(res.error()));
    EXPECT_EQ(res.error().message(), "operation cancelled");
    EXPECT_TRUE(client_gone.wait());  // the connection was torn down
  }
  {
    SCOPED_TRACE("deadline of the context");
    auto root = Context::make();
    auto ctx = root->with_timeout(100ms);
    auto res = do_request(*ctx, Request("GET", silent.url("/y")));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "deadline exceeded");
    EXPECT_FALSE(is<NetworkError>(res.error()));
  }
  {
    SCOPED_TRACE("connecting");
    StuckListener stuck;
    auto ctx = Context::make();
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx->cancel();
    });
    auto res = do_request(*ctx, Request("GET", stuck.url()));
    ASSERT_FALSE(res);
    EXPECT_TRUE(is<Cancelled>(res.error())) << res.error().message();
  }
  {
    SCOPED_TRACE("reading the body");
    Event body_gone;
    TestServer server([&](Conn& c) {
      Received r;
      if (!c.read_request(r)) return;
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("part"));
      c.wait_closed();
      body_gone.notify();
    });
    auto ctx = Context::make();
    auto s = stream(*ctx, Request("GET", server.url("/b")));
    ASSERT_TRUE(s) << s.error().message();
    auto part = s->body.next(*ctx);
    ASSERT_TRUE(part && *part);
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx->cancel();
    });
    auto res = s->body.next(*ctx);
    ASSERT_FALSE(res);
    EXPECT_TRUE(is<Cancelled>(res.error()));
    auto again = s->body.next(*ctx);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "operation cancelled");
    EXPECT_TRUE(body_gone.wait());
  }
  {
    SCOPED_TRACE("already cancelled");
    auto ctx = Context::make();
    ctx->cancel();
    auto res = do_request(*ctx, Request("GET", silent.url("/z")));
    ASSERT_FALSE(res);
    EXPECT_TRUE(is<Cancelled>(res.error()));
  }
}

// ---- Redirects -------------------------------------------------------------------------------------

class RedirectServer {
 public:
  RedirectServer()
      : server_([this](Conn& c) {
          Received r;
          if (!c.read_request(r)) return;
          std::string local = "http://localhost:" + std::to_string(server_.port());
          if (r.target == "/a") {
            c.respond(302, "", "Location: /b\r\n");
          } else if (r.target == "/b") {
            c.respond(307, "", "Location: " + local + "/c\r\n");
          } else if (r.target == "/see-other") {
            c.respond(303, "", "Location: /c\r\n");
          } else if (r.target == "/loop") {
            c.respond(302, "", "Location: /loop\r\n");
          } else {
            c.respond(200, r.method + " " + r.target + " body=" + r.body +
                               " auth=" + r.headers.get("Authorization"));
          }
        }) {}
  std::string url(std::string_view path) const { return server_.url(path); }
  std::string local(std::string_view path) const {
    return "http://localhost:" + std::to_string(server_.port()) + std::string(path);
  }

 private:
  TestServer server_;
};

TEST(HttpClient, RedirectsAreFollowedAndEachHopChecked) {
  RedirectServer server;
  auto ctx = Context::make();
  std::vector<RedirectHop> hops;
  Request req("GET", server.url("/a"));
  req.headers.add("Authorization", "Bearer secret");
  req.redirects.check = [&](const RedirectHop& hop) -> Result<void> {
    hops.push_back(hop);
    return {};
  };
  auto res = do_request(*ctx, req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->url, server.local("/c"));
  // The credentials stayed behind when the host changed.
  EXPECT_EQ(res->body, "GET /c body= auth=");
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].hop, 1);
  EXPECT_EQ(hops[0].status, 302);
  EXPECT_EQ(hops[0].from, server.url("/a"));
  EXPECT_EQ(hops[0].to, server.url("/b"));
  EXPECT_EQ(hops[0].host, "127.0.0.1");
  EXPECT_EQ(hops[1].hop, 2);
  EXPECT_EQ(hops[1].host, "localhost");
  EXPECT_EQ(hops[1].method, "GET");

  // 307 repeats method and body; 303 turns a POST into a bodiless GET.
  auto kept = do_request(*ctx, Request("POST", server.url("/b"), "payload"));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->body, "POST /c body=payload auth=");
  auto changed = do_request(*ctx, Request("POST", server.url("/see-other"), "payload"));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->body, "GET /c body= auth=");
  // Same host: credentials follow.
  Request same("GET", server.url("/see-other"));
  same.headers.add("Authorization", "Bearer secret");
  auto with_auth = do_request(*ctx, same);
  ASSERT_TRUE(with_auth);
  EXPECT_EQ(with_auth->body, "GET /c body= auth=Bearer secret");
}

TEST(HttpClient, RedirectVetoAndLimits) {
  RedirectServer server;
  auto ctx = Context::make();
  {
    SCOPED_TRACE("veto");
    Request req("GET", server.url("/a"));
    req.redirects.check = [](const RedirectHop& hop) -> Result<void> {
      if (hop.host == "localhost") return fail("refused: localhost is a local host name");
      return {};
    };
    auto res = do_request(*ctx, req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              "Get \"" + server.local("/c") + "\": refused: localhost is a local host name");
    ASSERT_NE(res.error().cause(), nullptr);
    EXPECT_EQ(res.error().cause()->message(), "refused: localhost is a local host name");
  }
  {
    SCOPED_TRACE("too many");
    Request req("POST", server.url("/loop"));
    req.redirects.max = 3;
    auto res = do_request(*ctx, req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "Post \"" + server.url("/loop") + "\": stopped after 3 redirects");
  }
  {
    SCOPED_TRACE("not followed");
    Request req("GET", server.url("/a"));
    req.redirects.max = 0;
    auto res = do_request(*ctx, req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->headers.get("Location"), "/b");
    EXPECT_EQ(res->url, server.url("/a"));
  }
}

// ---- Proxies -----------------------------------------------------------------------------------------

TEST(HttpProxy, ChoiceFollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;
  };
  const std::string p = "http://proxy:3128";
  const std::string q = "http://other:8080";
  const std::vector<Case> cases = {
      {{{"http_proxy", p}}, "http://example.com/", p},
      {{{"HTTP_PROXY", p}}, "http://example.com/", p},
      {{{"http_proxy", p}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", p}}, "https://example.com/x", p},
      {{{"https_proxy", q}, {"HTTPS_PROXY", p}}, "https://example.com/", q},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", p}}, "https://example.com/", p},
      // NO_PROXY in both cases and forms.
      {{{"http_proxy", p}, {"NO_PROXY", "example.com"}}, "http://example.com/", ""},
      {{{"http_proxy", p}, {"no_proxy", "example.com"}}, "http://api.example.com/", ""},
      {{{"http_proxy", p}, {"no_proxy", "example.com"}}, "http://notexample.com/", p},
      {{{"http_proxy", p}, {"no_proxy", ".example.com"}}, "http://a.example.com/", ""},
      {{{"http_proxy", p}, {"no_proxy", "*.example.com"}}, "http://example.com/", ""},
      {{{"http_proxy", p}, {"no_proxy", "foo.org, Example.COM "}}, "http://EXAMPLE.com/", ""},
      {{{"http_proxy", p}, {"no_proxy", "*"}}, "http://anything/", ""},
      {{{"http_proxy", p}, {"no_proxy", "example.com:8080"}}, "http://example.com:8080/", ""},
      {{{"http_proxy", p}, {"no_proxy", "example.com:8080"}}, "http://example.com/", p},
      {{{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {{{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}}, "http://11.1.2.3/", p},
      {{{"http_proxy", p}, {"no_proxy", "192.168.1.5"}}, "http://192.168.1.5:81/", ""},
      {{{"http_proxy", p}, {"no_proxy", "2001:db8::/32"}}, "http://[2001:db8::1]/", ""},
      {{{"http_proxy", p}, {"no_proxy", "[2001:db8::1]:80"}}, "http://[2001:db8::1]/", ""},
      // Loopback is always reached directly, listed or not.
      {{{"http_proxy", p}, {"NO_PROXY", "127.0.0.1,localhost"}}, "http://127.0.0.1:8080/", ""},
      {{{"http_proxy", p}}, "http://127.0.0.1:8080/", ""},
      {{{"http_proxy", p}}, "http://localhost/", ""},
      {{{"http_proxy", p}}, "http://[::1]:9/", ""},
  };
  for (const Case& tc : cases) {
    ProxyEnv env = ProxyEnv::from([&](const char* name) -> const char* {
      auto it = tc.env.find(name);
      return it == tc.env.end() ? nullptr : it->second.c_str();
    });
    std::string desc;
    for (const auto& [k, v] : tc.env) desc += k + "=" + v + " ";
    EXPECT_EQ(choose_proxy(tc.url, env), tc.want) << desc << tc.url;
  }
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    save(name);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void save(const char* name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name);
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(HttpProxy, RequestsGoThroughTheEnvironmentProxyExceptLoopback) {
  Received at_proxy;
  TestServer proxy([&](Conn& c) {
    if (c.read_request(at_proxy)) c.respond(200, "via proxy");
  });
  TestServer origin([&](Conn& c) {
    Received r;
    if (c.read_request(r)) c.respond(200, "direct");
  });
  ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
    env.set(name, nullptr);
  }
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  env.set("HTTP_PROXY", proxy_url.c_str());

  auto ctx = Context::make();
  auto res = do_request(*ctx, Request("GET", "http://vrn-test.invalid/path?q=1"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "via proxy");
  EXPECT_EQ(at_proxy.target, "http://vrn-test.invalid/path?q=1");

  auto direct = do_request(*ctx, Request("GET", origin.url("/")));
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->body, "direct");

}

}  // namespace
}  // namespace vrn::http
