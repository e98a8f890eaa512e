/*
 * Tests the web_fetch tool and WebGet against local loopback servers, with FakeWorld supplying
 * environment variables and a recording resolver instead of the system ones. The guard tests
 * require that loopback and private addresses in many spellings, local names, and names resolving
 * to such addresses never reach a server unless VRN_FETCH_ALLOW_PRIVATE means yes. They also
 * require the connection to use the address that was checked. The redirect tests cover the check
 * at every hop, the redirect limit, and which headers follow a redirect to another host. The last
 * test fixes the exact result text by content type, status and size.
 */
#include "tools/web_fetch.h"

#include <zlib.h>

#include <atomic>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "loopback_server.h"
#include "tools/web_get.h"

namespace vrn::tools {
namespace {

using test_support::Conn;
using test_support::LoopbackServer;
using test_support::Received;
using test_support::RequestServer;
using web::IpAddress;

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The environment of one test: variables, and a resolver that knows only
// the names the test gives it (and records every name it is asked for).
class FakeWorld {
 public:
  // Read by the fake getenv at call time; a name not in the map reads as an empty string.
  std::map<std::string, std::string> vars;
  // Host name to address strings, each parsed with IpAddress::Parse when the name is asked for.
  std::map<std::string, std::vector<std::string>> names;

  web::WebEnv Env() {
    web::WebEnv env;
    // Both lambdas capture this, so an env must not outlive its FakeWorld, and edits to vars or
    // names made later are seen by envs already built.
    env.getenv = [this](const char* name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    env.resolve = [this](const Context&, const std::string& host) -> Result<std::vector<IpAddress>> {
      // asked_ is written under mu_, the lock Asked also takes, so the record can be read while a
      // request is still resolving.
      std::lock_guard lock(mu_);
      asked_.push_back(host);
      auto it = names.find(host);
      // An unknown name fails here; the guard tests expect that to surface as "cannot be resolved"
      // (nowhere.test).
      if (it == names.end()) return Fail("no such host");
      std::vector<IpAddress> out;
      for (const auto& a : it->second) out.push_back(*IpAddress::Parse(a));
      return out;
    };
    return env;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// One Z_FINISH call into a buffer sized by deflateBound compresses everything at once. Adding 16
// to windowBits 15 makes zlib write a gzip wrapper, as Content-Encoding: gzip needs.
std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // total_out is the number of bytes written, so the bound-sized buffer shrinks to the gzip
  // stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The URL is placed into the JSON as it is, so the test URLs carry no quotes or backslashes. A
// max_chars of 0 leaves the field out so the tool's default applies.
std::string FetchArgs(const std::string& url, int max_chars = 0) {
  std::string j = "{\"url\":\"" + url + "\"";
  if (max_chars != 0) j += ",\"max_chars\":" + std::to_string(max_chars);
  return j + "}";
}

// ---- The private-network guard ------------------------------------------------------------

TEST(WebFetchGuard, RefusedUrlsMakeNoConnection) {
  std::atomic<int> connections{0};
  // Counts every accepted connection, so a refused URL that still connected would show up even if
  // it got no response.
  LoopbackServer server([&](Conn& c) {
    ++connections;
    Received r;
    if (c.ReadRequest(r)) c.Respond(200, "local secret", "Content-Type: text/plain\r\n");
  });
  const std::string p = std::to_string(server.Port());
  FakeWorld world;
  // Names resolving to loopback, to a public address mixed with loopback, to IPv4-mapped loopback,
  // and to a link-local address; each must be refused after resolution.
  world.names["rebind.test"] = {"127.0.0.1"};
  world.names["mixed.test"] = {"93.184.216.34", "127.0.0.1"};
  world.names["mapped.test"] = {"::ffff:127.0.0.1"};
  world.names["meta.test"] = {"169.254.169.254"};

  const std::string kAddr = "is a private or loopback address";
  const std::string kName = "is a local host name";
  struct Case {
    std::string url;
    std::string error;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + p + "/", "refused: 127.0.0.1 " + kAddr},
      {"127.0.0.1:" + p + "/no-scheme", "refused: 127.0.0.1 " + kAddr},
      {"http://10.1.2.3:" + p + "/", "refused: 10.1.2.3 " + kAddr},
      {"http://100.64.0.1:" + p + "/", "refused: 100.64.0.1 " + kAddr},
      {"http://2130706433:" + p + "/", "refused: 127.0.0.1 " + kAddr},
      {"http://0x7f.0.0.1:" + p + "/", "refused: 127.0.0.1 " + kAddr},
      {"http://0177.0.0.01:" + p + "/", "refused: 127.0.0.1 " + kAddr},
      {"http://127.1:" + p + "/", "refused: 127.0.0.1 " + kAddr},
      {"http://%31%32%37.0.0.1:" + p + "/", "refused: 127.0.0.1 " + kAddr},
      {"http://１２７.0.0.1:" + p + "/", "refused: 127.0.0.1 " + kAddr},
      {"http://0.0.0.0:" + p + "/", "refused: 0.0.0.0 " + kAddr},
      {"http://0:" + p + "/", "refused: 0.0.0.0 " + kAddr},
      {"http://[::]:" + p + "/", "refused: :: " + kAddr},
      {"http://[::1]:" + p + "/", "refused: ::1 " + kAddr},
      {"http://[::ffff:127.0.0.1]:" + p + "/", "refused: ::ffff:127.0.0.1 " + kAddr},
      {"http://[::ffff:7f00:1]:" + p + "/", kAddr},
      {"http://[::127.0.0.1]:" + p + "/", kAddr},
      {"http://[64:ff9b::127.0.0.1]:" + p + "/", kAddr},
      {"http://[2002:7f00:1::1]:" + p + "/", kAddr},
      {"http://[fe80::1%25lo]:" + p + "/", "refused: fe80::1 " + kAddr},
      {"http://localhost:" + p + "/", "refused: localhost " + kName},
      {"http://LocalHost.:" + p + "/", "refused: localhost " + kName},
      {"http://ｌｏｃａｌｈｏｓｔ:" + p + "/", "refused: localhost " + kName},
      {"http://%6c%6f%63%61%6c%68%6f%73%74:" + p + "/", "refused: localhost " + kName},
      {"http://api.localhost:" + p + "/", "refused: api.localhost " + kName},
      {"http://printer.local:" + p + "/", "refused: printer.local " + kName},
      {"http://db.internal:" + p + "/", "refused: db.internal " + kName},
      {"http://rebind.test:" + p + "/", "refused: rebind.test resolves to a private or loopback address"},
      {"http://REBIND.test.:" + p + "/", "refused: rebind.test resolves to a private or loopback address"},
      {"http://mixed.test:" + p + "/", "refused: mixed.test resolves to a private or loopback address"},
      {"http://mapped.test:" + p + "/", "refused: mapped.test resolves to a private or loopback address"},
      {"http://meta.test:" + p + "/", "refused: meta.test resolves to a private or loopback address"},
      {"http://nowhere.test:" + p + "/", "refused: nowhere.test cannot be resolved"},
      {"ftp://127.0.0.1:" + p + "/", "unsupported url \"ftp://127.0.0.1:" + p + "/\" (need http or https)"},
      {"file:///etc/passwd", "unsupported url \"file:///etc/passwd\" (need http or https)"},
      {"gopher://127.0.0.1:" + p + "/", "(need http or https)"},
      {"", "url is required"},
  };
  // Each of these settings leaves the guard on. The tool is rebuilt for every setting, and by the
  // end not one case may have connected.
  for (const char* setting : {"", "0", "false", "no", "off"}) {
    world.vars["VRN_FETCH_ALLOW_PRIVATE"] = setting;
    WebFetchTool tool(world.Env());
    auto ctx = Context::Make();
    for (const Case& c : cases) {
      auto r = tool.Run(*ctx, "/", FetchArgs(c.url));
      ASSERT_FALSE(r) << c.url << " with " << setting;
      EXPECT_TRUE(Has(r.error().Message(), c.error)) << c.url << ": " << r.error().Message();
    }
  }
  EXPECT_EQ(connections.load(), 0);

  // A value that means yes turns the guard off: the same server is read.
  for (const char* setting : {"1", "true", "YES"}) {
    world.vars["VRN_FETCH_ALLOW_PRIVATE"] = setting;
    WebFetchTool tool(world.Env());
    auto ctx = Context::Make();
    auto r = tool.Run(*ctx, "/", FetchArgs("http://127.0.0.1:" + p + "/page"));
    ASSERT_TRUE(r) << setting << ": " << r.error().Message();
    // A text/plain body has no title, so the result is the URL line, an empty line and the body
    // unchanged.
    EXPECT_EQ(*r, "URL: http://127.0.0.1:" + p + "/page\n\nlocal secret");
  }
  // One connection for each of the three settings that turn the guard off.
  EXPECT_EQ(connections.load(), 3);
}

TEST(WebFetchGuard, TheCheckedAddressIsTheOneConnectedTo) {
  // The name is public when checked and local a moment later: the request
  // is pinned to the checked address, and a socket to any other address is
  // refused as it is opened.
  std::atomic<int> connections{0};
  LoopbackServer server([&](Conn& c) {
    ++connections;
    Received r;
    if (c.ReadRequest(r)) c.Respond(200, "local secret");
  });
  FakeWorld world;
  world.names["rebind.test"] = {"93.184.216.34"};
  web::WebEnv env = world.Env();
  std::string pinned;
  // Records the address WebGet pinned after its single lookup, then switches the request to
  // loopback, as a rebinding resolver would.
  env.send = [&](const Context& ctx, http::Request req) {
    pinned = req.connect_address;
    req.connect_address = "127.0.0.1";  // what an unpinned lookup would now find
    return http::Stream(ctx, std::move(req));
  };
  WebFetchTool tool(env);
  auto ctx = Context::Make();
  auto r = tool.Run(*ctx, "/", FetchArgs("http://rebind.test:" + std::to_string(server.Port()) + "/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Has(r.error().Message(), "refused: 127.0.0.1 is a private or loopback address")) << r.error().Message();
  EXPECT_EQ(pinned, "93.184.216.34");
  EXPECT_EQ(world.Asked(), std::vector<std::string>{"rebind.test"});  // resolved once
  EXPECT_EQ(connections.load(), 0);
}

// ---- Redirects ---------------------------------------------------------------------------------

TEST(WebGet, EveryRedirectIsCheckedAndLimited) {
  std::atomic<int> private_hits{0};
  LoopbackServer private_server([&](Conn& c) {
    ++private_hits;
    Received r;
    if (c.ReadRequest(r)) c.Respond(200, "private");
  });
  const std::string pp = std::to_string(private_server.Port());
  // Serves fixed redirects. /r/N redirects to /r/N-1 until /r/0 answers 200 with its path, so /r/N
  // costs exactly N redirects.
  RequestServer origin([&](Conn& c, const Received& r, int) {
    std::string t = r.target;
    auto go = [&](const std::string& where) { c.Respond(302, "", "Location: " + where + "\r\n"); };
    if (t == "/to-private") return go("http://127.0.0.1:" + pp + "/");
    if (t == "/to-decimal") return go("http://2130706433:" + pp + "/");
    if (t == "/to-name") return go("http://rebind.test:" + pp + "/");
    if (t == "/to-unknown") return go("http://nowhere.test:" + pp + "/");
    if (t == "/to-ftp") return go("ftp://example.com/file");
    if (t == "/to-file") return go("file:///etc/passwd");
    if (t.rfind("/r/", 0) == 0) {
      int n = std::stoi(t.substr(3));
      if (n > 0) return go("/r/" + std::to_string(n - 1));
    }
    c.Respond(200, "arrived at " + t, "Content-Type: text/plain\r\n");
  });
  FakeWorld world;
  world.names["rebind.test"] = {"127.0.0.1"};
  auto ctx = Context::Make();
  auto get = [&](const std::string& path) {
    web::WebRequest req;
    req.url = origin.Url() + path;
    req.accept = "*/*";
    req.check_first = false;  // the origin plays a trusted endpoint on loopback
    // vars is read when getenv runs, so setting VRN_FETCH_ALLOW_PRIVATE later in the test changes
    // these later calls.
    return web::WebGet(*ctx, world.Env(), req);
  };
  struct Case {
    std::string path;
    std::string error;
  };
  // Each redirect target is checked as if requested directly: the error is prefixed with Get and
  // the target URL, and /to-decimal shows its Location host already normalised to 127.0.0.1.
  const std::vector<Case> cases = {
      {"/to-private", "Get \"http://127.0.0.1:" + pp + "/\": refused: 127.0.0.1 is a private or loopback address"},
      {"/to-decimal", "Get \"http://127.0.0.1:" + pp + "/\": refused: 127.0.0.1 is a private or loopback address"},
      {"/to-name", "Get \"http://rebind.test:" + pp + "/\": refused: rebind.test resolves to a private or loopback address"},
      {"/to-unknown", "Get \"http://nowhere.test:" + pp + "/\": refused: nowhere.test cannot be resolved"},
      {"/to-ftp", "Get \"ftp://example.com/file\": unsupported protocol scheme \"ftp\""},
      {"/to-file", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
  };
  for (const Case& c : cases) {
    auto r = get(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Not one redirect may have reached the private server.
  EXPECT_EQ(private_hits.load(), 0);

  // Four redirects are followed, a fifth is not (guard off: all on loopback).
  world.vars["VRN_FETCH_ALLOW_PRIVATE"] = "1";
  auto four = get("/r/4");
  ASSERT_TRUE(four) << four.error().Message();
  EXPECT_EQ(four->body, "arrived at /r/0");
  EXPECT_EQ(four->url.url, origin.Url() + "/r/0");
  // /r/5 needs five redirects. The fifth is not followed, and the error names /r/0, the URL it
  // pointed to.
  auto five = get("/r/5");
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().Message(), "Get \"" + origin.Url() + "/r/0\": too many redirects");
}

TEST(WebGet, CredentialsStayWithTheirHost) {
  RequestServer other([](Conn& c, const Received&, int) { c.Respond(200, "other"); });
  // The port is the text after the last colon of the other server's URL.
  const std::string other_port = other.Url().substr(other.Url().rfind(':') + 1);
  RequestServer origin([&](Conn& c, const Received& r, int) {
    if (r.target == "/elsewhere") {
      // Another host name: localhost is not 127.0.0.1.
      c.Respond(302, "", "Location: http://localhost:" + other_port + "/landing\r\n");
    } else if (r.target == "/same") {
      c.Respond(302, "", "Location: /landing\r\n");
    } else {
      c.Respond(200, "landed");
    }
  });
  FakeWorld world;
  world.vars["VRN_FETCH_ALLOW_PRIVATE"] = "1";
  auto ctx = Context::Make();
  // /same redirects within the origin; /elsewhere redirects to a different host name on the other
  // server's port.
  for (const char* path : {"/same", "/elsewhere"}) {
    web::WebRequest req;
    req.url = origin.Url() + path;
    req.accept = "application/json";
    req.extra.Set("X-Subscription-Token", "secret-key");
    auto r = web::WebGet(*ctx, world.Env(), req);
    ASSERT_TRUE(r) << path << ": " << r.error().Message();
  }
  auto at_origin = origin.Requests();
  // The origin sees /same, then /landing after the same-host redirect, then /elsewhere, each
  // carrying the token.
  ASSERT_EQ(at_origin.size(), 3u);
  for (const auto& r : at_origin) EXPECT_EQ(r.headers.get("X-Subscription-Token"), "secret-key") << r.target;
  auto at_other = other.Requests();
  ASSERT_EQ(at_other.size(), 1u);
  // The cross-host hop drops the token but keeps the Accept header.
  EXPECT_FALSE(at_other[0].headers.Has("X-Subscription-Token"));
  EXPECT_EQ(at_other[0].headers.get("Accept"), "application/json");
}

// ---- What a fetch returns ------------------------------------------------------------------------

TEST(WebFetch, ResultsByTypeStatusAndSize) {
  // 50000 'a' inside one paragraph give 50000 code points of text, more than both the default and
  // the maximum limit.
  const std::string page = "<html><head><title>T</title></head><body><p>" + std::string(50000, 'a') + "</p></body></html>";
  // 8 MiB of 'z' gzipped, far above kFetchMaxBody once decoded.
  const std::string bomb = Gzip(std::string(8 * 1024 * 1024, 'z'));
  RequestServer server([&](Conn& c, const Received& r, int) {
    const std::string& t = r.target;
    if (t == "/404") {
      c.Respond(404, "no");
    } else if (t == "/png") {
      c.Respond(200, "\x89PNG", "Content-Type: image/png\r\n");
    } else if (t == "/json") {
      c.Respond(200, "{\"a\": [1, 2]}", "Content-Type: application/json; charset=utf-8\r\n");
    } else if (t == "/text") {
      c.Respond(200, "plain\n  text\n", "Content-Type: text/plain\r\n");
    } else if (t == "/big") {
      c.Respond(200, page, "Content-Type: text/html\r\n");
    } else if (t == "/js") {
      c.Respond(200, "<html><head><title>App</title><script>x()</script></head><body><script>y()</script></body>",
                "Content-Type: text/html\r\n");
    } else if (t == "/bomb") {
      c.Respond(200, bomb, "Content-Type: text/plain\r\nContent-Encoding: gzip\r\n");
    } else if (t == "/moved") {
      c.Respond(301, "", "Location: /text\r\n");
    } else {
      c.Respond(200, "<h2>Hi</h2><ul><li>x</li></ul>");
    }
  });
  FakeWorld world;
  world.vars["VRN_FETCH_ALLOW_PRIVATE"] = "1";
  WebFetchTool tool(world.Env());
  auto ctx = Context::Make();
  const std::string base = server.Url();
  const std::string host = base.substr(std::string("http://").size());
  auto run = [&](const std::string& path, int max_chars = 0) { return tool.Run(*ctx, "/", FetchArgs(base + path, max_chars)); };

  struct Case {
    std::string path;
    int max_chars;
    std::string want;  // the whole result, or the error text after "!"
  };
  const std::string a12k(12000, 'a');
  const std::string a40k(40000, 'a');
  const std::string z12k(12000, 'z');
  // /untyped is answered without a content type header and is converted as HTML. /moved ends at
  // /text, whose final URL is printed. A max_chars of -5 falls back to the default 12000.
  const std::vector<Case> cases = {
      {"/404", 0, "!HTTP 404 from " + host},
      {"/png", 0, "!unsupported content type \"image/png\" — web_fetch reads text and html only"},
      {"/json", 0, "URL: " + base + "/json\n\n{\"a\": [1, 2]}"},
      {"/text", 0, "URL: " + base + "/text\n\nplain\n  text\n"},
      {"/moved", 0, "URL: " + base + "/text\n\nplain\n  text\n"},
      {"/untyped", 0, "URL: " + base + "/untyped\n\n## Hi\n\n- x"},
      {"/big", 0, "URL: " + base + "/big\nTitle: T\n\n" + a12k +
                      "\n… [truncated: 12000 of 50000 characters shown; pass max_chars to read more]"},
      {"/big", 100000, "URL: " + base + "/big\nTitle: T\n\n" + a40k +
                           "\n… [truncated: 40000 of 50000 characters shown; pass max_chars to read more]"},
      {"/big", -5, "URL: " + base + "/big\nTitle: T\n\n" + a12k +
                       "\n… [truncated: 12000 of 50000 characters shown; pass max_chars to read more]"},
      {"/js", 0, "URL: " + base + "/js\nTitle: App\n\n(the page has no readable text — it may be rendered by JavaScript)"},
      // The body limit counts decoded bytes: 8 MiB of compressed text stop at 3 MiB.
      {"/bomb", 0, "URL: " + base + "/bomb\n\n" + z12k +
                       "\n… [truncated: 12000 of 3145728 characters shown; pass max_chars to read more]"},
  };
  for (const Case& c : cases) {
    auto r = run(c.path, c.max_chars);
    // A leading '!' marks an expected error, and the rest must equal the whole message.
    if (c.want[0] == '!') {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().Message(), c.want.substr(1)) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.path;
    }
  }
}

}  // namespace
}  // namespace vrn::tools
