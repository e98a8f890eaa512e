/*
 * Table-driven tests for the guard's building blocks: ParseWebUrl's normalised host, RuleHost,
 * IsPrivateIp over IPv4 and IPv6 ranges, AllowPrivateValue, and CheckHost with a fake resolver
 * that records every name it is asked.
 */
#include "tools/web_net.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace vrn::tools::web {
namespace {

TEST(WebUrl, HostsAreJudgedInTheFormTheConnectionUses) {
  struct Case {
    const char* url;
    const char* host;
  };
  // Each spelling must come out as the one host the connection would use; 2130706433 is 127 ×
  // 16777216 + 1, the whole address written as one decimal number.
  const Case cases[] = {
      {"http://Example.COM./path", "example.com"},
      {"http://%65xample.com/", "example.com"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://127.1/", "127.0.0.1"},
      {"http://0/", "0.0.0.0"},
      {"http://[::FFFF:127.0.0.1]:8080/", "::ffff:127.0.0.1"},
      {"http://[fe80::1%25eth0]/", "fe80::1"},
      {"http://пример.рф/", "xn--e1afmkfd.xn--p1ai"},
      {"http://ＬＯＣＡＬＨＯＳＴ/", "localhost"},
      {"http://１２７.0.0.1/", "127.0.0.1"},
      {"http://127。0。0。1/", "127.0.0.1"},
      {"https://user:pw@host.example:8443/x?y#z", "host.example"},
  };
  for (const Case& c : cases) {
    auto u = ParseWebUrl(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().Message();
    EXPECT_EQ(u->host, c.host) << c.url;
  }
  // authority keeps the brackets and the explicit port, and port holds that number rather than the
  // scheme's default.
  auto u = ParseWebUrl("http://[::1]:8080/a");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->authority, "[::1]:8080");
  EXPECT_EQ(u->port, 8080);
  // A space inside the host fails because ParseWebUrl does not allow spaces, and text without a
  // scheme is no URL at all.
  EXPECT_FALSE(ParseWebUrl("http://exa mple.com/"));
  EXPECT_FALSE(ParseWebUrl("not a url"));
}

TEST(WebUrl, RuleHostsIgnoreTheSpelling) {
  // Scheme-less, upper-case, trailing-dot, blank-padded, percent-encoded and user-info forms must
  // all reduce to the same rule host.
  for (const char* url : {"https://evil.example/x", "evil.example/x", "HTTP://EVIL.EXAMPLE./", "  evil.example  ",
                          "http://%65vil.example/", "https://user@evil.example:444/"}) {
    EXPECT_EQ(RuleHost(url), "evil.example") << url;
  }
  EXPECT_EQ(RuleHost("https://пример.рф/"), "xn--e1afmkfd.xn--p1ai");
  // Empty input has no host and gives an empty rule host rather than an error.
  EXPECT_EQ(RuleHost(""), "");
}

TEST(IpAddress, PrivateRanges) {
  struct Case {
    const char* ip;
    bool is_private;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.255.1.2", true},    {"10.1.2.3", true},         {"172.16.0.1", true},
      {"172.31.255.255", true},   {"172.32.0.1", false},    {"192.168.1.1", true},      {"100.64.0.1", true},
      {"100.127.255.255", true},  {"100.128.0.1", false},   {"169.254.169.254", true},  {"224.0.0.1", true},
      {"0.0.0.0", true},          {"0.1.2.3", true},        {"8.8.8.8", false},         {"93.184.216.34", false},
      {"::1", true},              {"::", true},             {"fc00::1", true},          {"fd12:3456::1", true},
      {"fe80::1", true},          {"ff02::1", true},        {"2001:4860:4860::8888", false},
      {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"::127.0.0.1", true},
      {"64:ff9b::7f00:1", true},  {"64:ff9b::808:808", false}, {"64:ff9b:1::1", true},  {"2002:7f00:1::", true},
      {"2002:808:808::", false},  {"2001:0:4136:e378:8000:63bf:80ff:fffe", true},  // Teredo client 127.0.0.1
      {"::ffff:0:7f00:1", true},
  };
  for (const Case& c : cases) {
    auto ip = IpAddress::Parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(IsPrivateIp(*ip), c.is_private) << c.ip;
  }
}

TEST(WebGuard, AllowPrivateOnlyForYes) {
  for (const char* v : {"1", "true", "TRUE", " yes ", "Yes"}) EXPECT_TRUE(AllowPrivateValue(v)) << v;
  // Only exact yes-values count, so "y", "2" and "off" keep the guard on like any other text.
  for (const char* v : {"", "0", "false", "no", "off", "2", "y"}) EXPECT_FALSE(AllowPrivateValue(v)) << v;
}

TEST(WebGuard, HostsAreCheckedByEveryAddress) {
  std::vector<std::string> asked;
  // The fake resolver answers four names and fails for anything else, so "nowhere.test" exercises
  // a lookup failure; every name it is asked is recorded.
  Resolver resolve = [&](const Context&, const std::string& host) -> Result<std::vector<IpAddress>> {
    asked.push_back(host);
    if (host == "public.test") return std::vector<IpAddress>{*IpAddress::Parse("93.184.216.34")};
    if (host == "mixed.test") {
      return std::vector<IpAddress>{*IpAddress::Parse("93.184.216.34"), *IpAddress::Parse("::1")};
    }
    if (host == "empty.test") return std::vector<IpAddress>{};
    return Fail("no such host");
  };
  auto ctx = Context::Make();
  struct Case {
    const char* host;
    const char* error;  // "" when allowed
  };
  // mixed.test resolves to one public address and ::1, and the single loopback answer is enough to
  // refuse the name.
  const Case cases[] = {
      {"public.test", ""},
      {"93.184.216.34", ""},
      {"mixed.test", "refused: mixed.test resolves to a private or loopback address"},
      {"empty.test", "refused: empty.test cannot be resolved"},
      {"nowhere.test", "refused: nowhere.test cannot be resolved"},
      {"10.0.0.1", "refused: 10.0.0.1 is a private or loopback address"},
      {"::ffff:127.0.0.1", "refused: ::ffff:127.0.0.1 is a private or loopback address"},
      {"localhost", "refused: localhost is a local host name"},
      {"app.localhost", "refused: app.localhost is a local host name"},
      {"printer.local", "refused: printer.local is a local host name"},
      {"metadata.google.internal", "refused: metadata.google.internal is a local host name"},
  };
  for (const Case& c : cases) {
    // Every case shares one resolver, so `asked` ends up listing only the names that were actually
    // resolved, in case order.
    auto r = CheckHost(*ctx, resolve, c.host);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.host << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.host;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Addresses and local names never reach the resolver.
  EXPECT_EQ(asked, (std::vector<std::string>{"public.test", "mixed.test", "empty.test", "nowhere.test"}));
}

}  // namespace
}  // namespace vrn::tools::web
