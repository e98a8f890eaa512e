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

int ClosedPort() { return test_support::ClosedPort(); }

std::string Chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

const NetworkError& NetworkErrorOf(const Error& err) {
  static const NetworkError kNone{};
  const NetworkError* ne = As<NetworkError>(err);
  EXPECT_NE(ne, nullptr) << err.Message();
  return ne ? *ne : kNone;
}

// ---- Headers ---------------------------------------------------------------------------

TEST(HttpHeaders, LookupIsCaseInsensitiveAndKeepsEveryValue) {
  Headers h{{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"set-cookie", "b=2"}};
  EXPECT_EQ(h.get("content-TYPE"), "text/plain");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.get("missing"), "");
  h.Set("SET-cookie", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  EXPECT_EQ(h.Entries().front().second, "c=3");  // replaced in place of the first
  h.Remove("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.size(), 1u);
}

// ---- Whole responses -------------------------------------------------------------------

TEST(HttpUrl, ServiceUrlsAreCheckedWithoutCurl) {
  for (const char* good : {"http://127.0.0.1:7433", "https://api.example.com/v1?x=1", "HTTP://h", "http://[::1]:80/",
                           "https://user:pw@h.example:443/", "http://xn--e1afmkfd.example", "http://h:/"}) {
    EXPECT_TRUE(http::CheckServiceUrl(good)) << good;
  }
  for (const char* bad : {"notaurl", "ftp://127.0.0.1/", "http://", "http://user:s3cret@:80/", "http://h:99999",
                          "http://h:8o", "http://[::1", "http://[::1]x", "http://a b", "http://h\r\n", "http://<h>/",
                          "://h", ""}) {
    EXPECT_FALSE(http::CheckServiceUrl(bad)) << bad;
  }
}

TEST(HttpClient, GetReadsWholeBodyAndHeaders) {
  Received got;
  TestServer server([&](Conn& c) {
    if (!c.ReadRequest(got)) return;
    c.Respond(200, "hello world", "Content-Type: text/plain\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n");
  });
  auto ctx = Context::Make();
  auto res = DoRequest(*ctx, Request("GET", server.Url("/hello?x=1")));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello world");
  EXPECT_FALSE(res->truncated);
  EXPECT_EQ(res->url, server.Url("/hello?x=1"));
  EXPECT_EQ(res->headers.get("content-type"), "text/plain");
  EXPECT_EQ(res->headers.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/hello?x=1");
}

TEST(HttpClient, PostSendsHeadersInOrderAndBody) {
  std::mutex mu;
  std::vector<Received> got;
  TestServer server([&](Conn& c) {
    Received r;
    if (!c.ReadRequest(r)) return;
    {
      std::lock_guard lock(mu);
      got.push_back(r);
    }
    c.Respond(201, r.body, "X-Echo: yes\r\n");
  });
  auto ctx = Context::Make();

  Request req("POST", server.Url("/x"), R"({"a":1})");
  req.headers.Add("X-First", "1");
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("X-Second", "2");
  req.headers.Add("X-Empty", "");
  auto res = DoRequest(*ctx, req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"a":1})");

  // A POST without body still says so, and gets no form content type.
  auto empty = DoRequest(*ctx, Request("POST", server.Url("/empty")));
  ASSERT_TRUE(empty) << empty.error().Message();
  auto del = DoRequest(*ctx, Request("DELETE", server.Url("/gone")));
  ASSERT_TRUE(del) << del.error().Message();

  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 3u);
  const Received& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.get("Content-Length"), "7");
  EXPECT_TRUE(r.headers.Has("X-Empty"));
  EXPECT_FALSE(r.headers.Has("Expect"));
  std::vector<std::string> order;
  for (const auto& [name, value] : r.headers.Entries()) {
    if (name.rfind("X-", 0) == 0) order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"X-First", "X-Second", "X-Empty"}));

  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].headers.get("Content-Length"), "0");
  EXPECT_FALSE(got[1].headers.Has("Content-Type"));
  EXPECT_EQ(got[2].method, "DELETE");
  EXPECT_EQ(got[2].body, "");
}

TEST(HttpClient, MaxBodyCutsTheBodySilently) {
  const std::string payload(1000, 'x');
  TestServer server([&](Conn& c) {
    Received r;
    if (c.ReadRequest(r)) c.Respond(200, payload);
  });
  auto ctx = Context::Make();
  struct Case {
    std::size_t max_body;
    std::size_t want;
    bool truncated;
  };
  for (const Case& tc : {Case{100, 100, true}, Case{1000, 1000, false}, Case{0, 1000, false}}) {
    Request req("GET", server.Url("/"));
    req.max_body = tc.max_body;
    auto res = DoRequest(*ctx, req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body.size(), tc.want) << tc.max_body;
    EXPECT_EQ(res->truncated, tc.truncated) << tc.max_body;
  }
  // A reader-side limit closes the rest of a stream.
  auto s = Stream(*ctx, Request("GET", server.Url("/")));
  ASSERT_TRUE(s) << s.error().Message();
  auto first = s->body.ReadAll(*ctx, 10);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::string(10, 'x'));
  auto after = s->body.Next(*ctx);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(HttpClient, RequestsThatCannotBeSentFailWithTheirUrl) {
  auto ctx = Context::Make();
  auto ftp = DoRequest(*ctx, Request("GET", "ftp://example.com/f"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(), R"(Get "ftp://example.com/f": unsupported protocol scheme "ftp")");

  Request bad("POST", "http://127.0.0.1:1/x");
  bad.headers.Add("X-Injected", "a\r\nHost: evil");
  auto injected = DoRequest(*ctx, bad);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().Message(),
            R"(Post "http://127.0.0.1:1/x": invalid header field value for "X-Injected")");

  auto secret = DoRequest(*ctx, Request("GET", "gopher://user:hunter2@example.com/"));
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().Message().find("hunter2"), std::string::npos) << secret.error().Message();
}

// ---- Streaming ---------------------------------------------------------------------------

TEST(HttpClient, StreamDeliversChunksWhileTheServerIsStillSending) {
  Event first_read;
  TestServer server([&](Conn& c) {
    Received r;
    if (!c.ReadRequest(r)) return;
    c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.Send(Chunk("data: one\n\n"));
    // The second part is only sent once the client has read the first one.
    if (!first_read.Wait()) return;
    c.Send(Chunk("data: two\n\n"));
    c.Send("0\r\n\r\n");
  });
  auto ctx = Context::Make();
  auto s = Stream(*ctx, Request("POST", server.Url("/stream"), "{}"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->status, 200);
  EXPECT_EQ(s->headers.get("Content-Type"), "text/event-stream");

  auto one = s->body.Next(*ctx);
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_TRUE(*one);
  EXPECT_EQ(**one, "data: one\n\n");
  first_read.Notify();
  auto two = s->body.Next(*ctx);
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_TRUE(*two);
  EXPECT_EQ(**two, "data: two\n\n");
  auto end = s->body.Next(*ctx);
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_FALSE(*end);
}

TEST(HttpClient, SlowConsumerHoldsBackTheServer) {
  constexpr std::size_t kTotal = 50u << 20;
  constexpr std::size_t kPiece = 64u << 10;
  std::atomic<std::size_t> sent{0};
  TestServer server([&](Conn& c) {
    Received r;
    if (!c.ReadRequest(r)) return;
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string piece(kPiece, '\0');
    for (std::size_t off = 0; off < kTotal; off += kPiece) {
      for (std::size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<char>((off + i) % 251);
      if (!c.Send(piece)) return;
      sent += kPiece;
    }
  });
  auto ctx = Context::Make();
  auto s = Stream(*ctx, Request("GET", server.Url("/big")));
  ASSERT_TRUE(s) << s.error().Message();

  std::size_t got = 0;
  bool intact = true;
  auto consume = [&](const std::string& data) {
    for (std::size_t i = 0; i < data.size() && intact; ++i) {
      intact = static_cast<unsigned char>(data[i]) == (got + i) % 251;
    }
    got += data.size();
  };
  auto first = s->body.Next(*ctx);
  ASSERT_TRUE(first && *first);
  consume(**first);
  // While nobody reads, the transfer pauses: only what the socket buffers and
  // the bounded body buffer hold has left the server.
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(sent.load(), kTotal / 2);

  int reads = 0;
  for (;;) {
    auto piece = s->body.Next(*ctx);
    ASSERT_TRUE(piece) << piece.error().Message();
    if (!*piece) break;
    EXPECT_LE((*piece)->size(), 1u << 20);
    consume(**piece);
    if (++reads % 8 == 0) std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(intact);
}

// ---- Failures before and after sending ------------------------------------------------------

TEST(HttpClient, PinnedAddressesAndVettedPeers) {
  std::atomic<int> connections{0};
  TestServer server([&](Conn& c) {
    ++connections;
    Received r;
    if (c.ReadRequest(r)) c.Respond(200, "host=" + r.headers.get("Host"));
  });
  const std::string port = std::to_string(server.Port());
  auto ctx = Context::Make();
  // A name that never resolves reaches the pinned address, under its own name.
  Request pinned("GET", "http://pinned.invalid:" + port + "/");
  pinned.proxy = "";
  pinned.connect_address = "127.0.0.1";
  auto ok = DoRequest(*ctx, pinned);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "host=pinned.invalid:" + port);
  EXPECT_EQ(connections.load(), 1);

  // A refused peer gets no socket: nothing reaches the server.
  Request vetted("GET", "http://127.0.0.1:" + port + "/");
  std::string seen;
  vetted.vet_peer = [&](const sockaddr* addr) -> std::optional<std::string> {
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
    }
    seen = buf;
    return "refused: " + seen + " is not for you";
  };
  auto refused = DoRequest(*ctx, vetted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Get \"http://127.0.0.1:" + port + "/\": refused: 127.0.0.1 is not for you");
  EXPECT_EQ(NetworkErrorOf(refused.error()).step, NetStep::kConnect);
  EXPECT_EQ(seen, "127.0.0.1");
  EXPECT_EQ(connections.load(), 1);
}

TEST(HttpClient, RefusedConnectionFailsBeforeSending) {
  int port = ClosedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto ctx = Context::Make();
  auto res = DoRequest(*ctx, Request("POST", url, "{}"));
  ASSERT_FALSE(res);
  const NetworkError& ne = NetworkErrorOf(res.error());
  EXPECT_EQ(ne.step, NetStep::kConnect);
  EXPECT_TRUE(ne.url_level);
  EXPECT_FALSE(ne.reason.empty());
  EXPECT_EQ(res.error().Message(), "Post \"" + url + "\": " + ne.reason);
  EXPECT_NE(ne.reason.find("refused"), std::string::npos) << ne.reason;
  EXPECT_FALSE(RequestMayHaveReachedServer(res.error()));
}

TEST(HttpClient, ProxyThatCannotBeReachedFailsBeforeSending) {
  auto ctx = Context::Make();
  Request req("GET", "http://example.invalid/x");
  req.proxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
  auto res = DoRequest(*ctx, req);
  ASSERT_FALSE(res);
  EXPECT_EQ(NetworkErrorOf(res.error()).step, NetStep::kProxy);
  EXPECT_FALSE(RequestMayHaveReachedServer(res.error()));
}

TEST(HttpClient, TlsHandshakeFailureFailsBeforeSending) {
  // A plain HTTP server answers the TLS client hello with text.
  TestServer server([&](Conn& c) {
    c.ReadSome();  // the client hello
    c.Respond(400, "not tls");
  });
  auto ctx = Context::Make();
  auto res = DoRequest(*ctx, Request("GET", "https://127.0.0.1:" + std::to_string(server.Port()) + "/"));
  ASSERT_FALSE(res);
  EXPECT_EQ(NetworkErrorOf(res.error()).step, NetStep::kTLS) << res.error().Message();
  EXPECT_FALSE(RequestMayHaveReachedServer(res.error()));
}

TEST(HttpClient, ResetAfterTheRequestWasReadIsAfterSend) {
  TestServer server([&](Conn& c) {
    Received r;
    if (c.ReadRequest(r)) c.Reset();
  });
  auto ctx = Context::Make();
  auto res = Stream(*ctx, Request("POST", server.Url("/x"), "{}"));
  ASSERT_FALSE(res);
  const NetworkError& ne = NetworkErrorOf(res.error());
  EXPECT_EQ(ne.step, NetStep::kAfterSend) << res.error().Message();
  EXPECT_TRUE(RequestMayHaveReachedServer(res.error()));
  EXPECT_EQ(res.error().Message().rfind("Post \"" + server.Url("/x") + "\": ", 0), 0u);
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
      {"chunked without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", Chunk("0123456789"),
       false},
      {"reset mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "0123456789", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Event data_read;
    TestServer server([&](Conn& c) {
      Received r;
      if (!c.ReadRequest(r)) return;
      c.Send(tc.head + tc.data);
      data_read.Wait();
      if (tc.reset) c.Reset();
    });
    auto ctx = Context::Make();
    auto s = Stream(*ctx, Request("GET", server.Url("/s")));
    ASSERT_TRUE(s) << s.error().Message();
    auto data = s->body.Next(*ctx);
    ASSERT_TRUE(data && *data) << (data ? "end" : data.error().Message());
    EXPECT_EQ(**data, "0123456789");
    data_read.Notify();
    auto broken = s->body.Next(*ctx);
    ASSERT_FALSE(broken);
    EXPECT_EQ(NetworkErrorOf(broken.error()).step, NetStep::kAfterSend) << broken.error().Message();
    EXPECT_TRUE(RequestMayHaveReachedServer(broken.error()));
    auto again = s->body.Next(*ctx);  // the error stays
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), broken.error().Message());
  }
}

TEST(HttpClient, HeaderTimeoutIsAfterSendNetworkError) {
  TestServer server([&](Conn& c) {
    Received r;
    if (c.ReadRequest(r)) c.WaitClosed();  // never answers
  });
  auto ctx = Context::Make();
  Request req("GET", server.Url("/slow"));
  req.limits.headers = 200ms;
  auto res = Stream(*ctx, req);
  ASSERT_FALSE(res);
  const NetworkError& ne = NetworkErrorOf(res.error());
  EXPECT_EQ(ne.step, NetStep::kAfterSend);
  EXPECT_EQ(ne.reason, "timeout awaiting response headers");
  EXPECT_EQ(res.error().Message(), "Get \"" + server.Url("/slow") + "\": timeout awaiting response headers");
  EXPECT_TRUE(RequestMayHaveReachedServer(res.error()));
}

TEST(HttpClient, TotalLimitEndsASlowBody) {
  TestServer server([&](Conn& c) {
    Received r;
    if (!c.ReadRequest(r)) return;
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    c.WaitClosed();
  });
  auto ctx = Context::Make();
  Request req("GET", server.Url("/trickle"));
  req.limits.total = 300ms;
  auto res = DoRequest(*ctx, req);
  ASSERT_FALSE(res);
  const NetworkError& ne = NetworkErrorOf(res.error());
  EXPECT_EQ(ne.step, NetStep::kAfterSend);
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
    addr.sin_port = htons(static_cast<uint16_t>(server_.Port()));
    ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~StuckListener() { ::close(filler_); }
  std::string Url() const { return server_.Url("/"); }

 private:
  TestServer server_;
  int filler_ = -1;
};

TEST(HttpClient, ConnectTimeoutFailsBeforeSending) {
  StuckListener stuck;
  auto ctx = Context::Make();
  Request req("GET", stuck.Url());
  req.limits.connect = 300ms;
  req.limits.tls = 0ms;
  auto res = DoRequest(*ctx, req);
  ASSERT_FALSE(res);
  EXPECT_EQ(NetworkErrorOf(res.error()).step, NetStep::kConnect) << res.error().Message();
  EXPECT_FALSE(RequestMayHaveReachedServer(res.error()));
}

// ---- Cancellation ------------------------------------------------------------------------------

TEST(HttpClient, CancelEndsTheTransferInEveryPhase) {
  Event client_gone;
  TestServer silent([&](Conn& c) {
    Received r;
    if (!c.ReadRequest(r)) return;
    c.WaitClosed();
    client_gone.Notify();
  });
  {
    SCOPED_TRACE("waiting for headers");
    auto ctx = Context::Make();
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx->Cancel();
    });
    auto res = Stream(*ctx, Request("POST", silent.Url("/x"), "{}"));
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is<Cancelled>(res.error()));
    EXPECT_EQ(res.error().Message(), "operation cancelled");
    EXPECT_TRUE(client_gone.Wait());  // the connection was torn down
  }
  {
    SCOPED_TRACE("deadline of the context");
    auto root = Context::Make();
    auto ctx = root->WithTimeout(100ms);
    auto res = DoRequest(*ctx, Request("GET", silent.Url("/y")));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "deadline exceeded");
    EXPECT_FALSE(Is<NetworkError>(res.error()));
  }
  {
    SCOPED_TRACE("connecting");
    StuckListener stuck;
    auto ctx = Context::Make();
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx->Cancel();
    });
    auto res = DoRequest(*ctx, Request("GET", stuck.Url()));
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is<Cancelled>(res.error())) << res.error().Message();
  }
  {
    SCOPED_TRACE("reading the body");
    Event body_gone;
    TestServer server([&](Conn& c) {
      Received r;
      if (!c.ReadRequest(r)) return;
      c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk("part"));
      c.WaitClosed();
      body_gone.Notify();
    });
    auto ctx = Context::Make();
    auto s = Stream(*ctx, Request("GET", server.Url("/b")));
    ASSERT_TRUE(s) << s.error().Message();
    auto part = s->body.Next(*ctx);
    ASSERT_TRUE(part && *part);
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx->Cancel();
    });
    auto res = s->body.Next(*ctx);
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is<Cancelled>(res.error()));
    auto again = s->body.Next(*ctx);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "operation cancelled");
    EXPECT_TRUE(body_gone.Wait());
  }
  {
    SCOPED_TRACE("already cancelled");
    auto ctx = Context::Make();
    ctx->Cancel();
    auto res = DoRequest(*ctx, Request("GET", silent.Url("/z")));
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is<Cancelled>(res.error()));
  }
}

// ---- Redirects -------------------------------------------------------------------------------------

class RedirectServer {
 public:
  RedirectServer()
      : server_([this](Conn& c) {
          Received r;
          if (!c.ReadRequest(r)) return;
          std::string local = "http://localhost:" + std::to_string(server_.Port());
          if (r.target == "/a") {
            c.Respond(302, "", "Location: /b\r\n");
          } else if (r.target == "/b") {
            c.Respond(307, "", "Location: " + local + "/c\r\n");
          } else if (r.target == "/see-other") {
            c.Respond(303, "", "Location: /c\r\n");
          } else if (r.target == "/loop") {
            c.Respond(302, "", "Location: /loop\r\n");
          } else {
            c.Respond(200, r.method + " " + r.target + " body=" + r.body +
                               " auth=" + r.headers.get("Authorization"));
          }
        }) {}
  std::string Url(std::string_view path) const { return server_.Url(path); }
  std::string Local(std::string_view path) const {
    return "http://localhost:" + std::to_string(server_.Port()) + std::string(path);
  }

 private:
  TestServer server_;
};

TEST(HttpClient, RedirectsAreFollowedAndEachHopChecked) {
  RedirectServer server;
  auto ctx = Context::Make();
  std::vector<RedirectHop> hops;
  Request req("GET", server.Url("/a"));
  req.headers.Add("Authorization", "Bearer secret");
  req.redirects.check = [&](const RedirectHop& hop) -> Result<void> {
    hops.push_back(hop);
    return {};
  };
  auto res = DoRequest(*ctx, req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->url, server.Local("/c"));
  // The credentials stayed behind when the host changed.
  EXPECT_EQ(res->body, "GET /c body= auth=");
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].hop, 1);
  EXPECT_EQ(hops[0].status, 302);
  EXPECT_EQ(hops[0].from, server.Url("/a"));
  EXPECT_EQ(hops[0].to, server.Url("/b"));
  EXPECT_EQ(hops[0].host, "127.0.0.1");
  EXPECT_EQ(hops[1].hop, 2);
  EXPECT_EQ(hops[1].host, "localhost");
  EXPECT_EQ(hops[1].method, "GET");

  // 307 repeats method and body; 303 turns a POST into a bodiless GET.
  auto kept = DoRequest(*ctx, Request("POST", server.Url("/b"), "payload"));
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->body, "POST /c body=payload auth=");
  auto changed = DoRequest(*ctx, Request("POST", server.Url("/see-other"), "payload"));
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(changed->body, "GET /c body= auth=");
  // Same host: credentials follow.
  Request same("GET", server.Url("/see-other"));
  same.headers.Add("Authorization", "Bearer secret");
  auto with_auth = DoRequest(*ctx, same);
  ASSERT_TRUE(with_auth);
  EXPECT_EQ(with_auth->body, "GET /c body= auth=Bearer secret");
}

TEST(HttpClient, RedirectVetoAndLimits) {
  RedirectServer server;
  auto ctx = Context::Make();
  {
    SCOPED_TRACE("veto");
    Request req("GET", server.Url("/a"));
    req.redirects.check = [](const RedirectHop& hop) -> Result<void> {
      if (hop.host == "localhost") return Fail("refused: localhost is a local host name");
      return {};
    };
    auto res = DoRequest(*ctx, req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(),
              "Get \"" + server.Local("/c") + "\": refused: localhost is a local host name");
    ASSERT_NE(res.error().Cause(), nullptr);
    EXPECT_EQ(res.error().Cause()->Message(), "refused: localhost is a local host name");
  }
  {
    SCOPED_TRACE("too many");
    Request req("POST", server.Url("/loop"));
    req.redirects.max = 3;
    auto res = DoRequest(*ctx, req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "Post \"" + server.Url("/loop") + "\": stopped after 3 redirects");
  }
  {
    SCOPED_TRACE("not followed");
    Request req("GET", server.Url("/a"));
    req.redirects.max = 0;
    auto res = DoRequest(*ctx, req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->headers.get("Location"), "/b");
    EXPECT_EQ(res->url, server.Url("/a"));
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
    ProxyEnv env = ProxyEnv::From([&](const char* name) -> const char* {
      auto it = tc.env.find(name);
      return it == tc.env.end() ? nullptr : it->second.c_str();
    });
    std::string desc;
    for (const auto& [k, v] : tc.env) desc += k + "=" + v + " ";
    EXPECT_EQ(ChooseProxy(tc.url, env), tc.want) << desc << tc.url;
  }
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    Save(name);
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
  void Save(const char* name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name);
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(HttpProxy, RequestsGoThroughTheEnvironmentProxyExceptLoopback) {
  Received at_proxy;
  TestServer proxy([&](Conn& c) {
    if (c.ReadRequest(at_proxy)) c.Respond(200, "via proxy");
  });
  TestServer origin([&](Conn& c) {
    Received r;
    if (c.ReadRequest(r)) c.Respond(200, "direct");
  });
  ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
    env.Set(name, nullptr);
  }
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.Port());
  env.Set("HTTP_PROXY", proxy_url.c_str());

  auto ctx = Context::Make();
  auto res = DoRequest(*ctx, Request("GET", "http://vrn-test.invalid/path?q=1"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "via proxy");
  EXPECT_EQ(at_proxy.target, "http://vrn-test.invalid/path?q=1");

  auto direct = DoRequest(*ctx, Request("GET", origin.Url("/")));
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->body, "direct");

}

}  // namespace
}  // namespace vrn::http
