// web_fetch end to end: the real vrn against a real vrn-backend whose demo
// model calls web_fetch on a page served from loopback.
#include <atomic>

#include <gtest/gtest.h>

#include "backend_fixture.h"
#include "loopback_server.h"

namespace vrn::e2e {
namespace {

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(WebE2E, FetchReadsALocalPageOnlyWhenPrivateAddressesAreAllowed) {
  Backend backend;
  ASSERT_TRUE(backend.Up());
  std::atomic<int> connections{0};
  test_support::LoopbackServer page([&](test_support::Conn& c) {
    ++connections;
    test_support::Received r;
    if (c.ReadRequest(r)) {
      c.Respond(200,
                "<html><head><title>Local page</title></head><body><nav>menu</nav>"
                "<h1>Hello from loopback</h1><p>Served to <a href=\"/docs\">the docs</a>.</p></body></html>",
                "Content-Type: text/html; charset=utf-8\r\n");
    }
  });
  const std::string url = page.Url("/page");
  User user(backend);

  auto allowed = user.Vrn({"--lang", "en", "--yes", "fetch " + url}, "", {{"VRN_FETCH_ALLOW_PRIVATE", "1"}});
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_TRUE(Has(allowed.err, "web_fetch " + url)) << allowed.err;
  EXPECT_TRUE(Has(allowed.out, "URL: " + url)) << allowed.out;
  EXPECT_TRUE(Has(allowed.out, "Title: Local page")) << allowed.out;
  EXPECT_TRUE(Has(allowed.out, "# Hello from loopback")) << allowed.out;
  EXPECT_TRUE(Has(allowed.out, "Served to the docs (" + page.Url("/docs") + ").")) << allowed.out;
  EXPECT_FALSE(Has(allowed.out, "menu")) << allowed.out;
  EXPECT_EQ(connections.load(), 1);

  // Without the opt-out the guard refuses before any connection.
  auto refused = user.Vrn({"--lang", "en", "--yes", "fetch " + url}, "", {{"VRN_FETCH_ALLOW_PRIVATE", "0"}});
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_TRUE(Has(refused.out, "error: refused: 127.0.0.1 is a private or loopback address")) << refused.out;
  EXPECT_EQ(connections.load(), 1);

  // --no-web takes the tool away: the model cannot call it.
  auto off = user.Vrn({"--lang", "en", "--yes", "--no-web", "fetch " + url}, "", {{"VRN_FETCH_ALLOW_PRIVATE", "1"}});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_TRUE(Has(off.out, "Tool not available")) << off.out;
  EXPECT_EQ(connections.load(), 1);
}

}  // namespace
}  // namespace vrn::e2e
