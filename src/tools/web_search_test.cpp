/*
 * Tests for web_search run WebSearchTool against one loopback RequestServer that serves
 * DuckDuckGo, Bing and Brave page formats, with the three endpoint variables pointing the tool at
 * it. SearchTest builds a fresh tool for each Search call. Each tool gets a getenv that reads
 * vars_ and a resolver that always fails. Its ProviderHealth clock returns now_, so tests move
 * time by adding to now_. Providers can switch each provider to a failure mode and lists the
 * requests each path received, so tests check both the formatted output and the exact query
 * strings sent.
 */
#include "tools/web_search.h"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "loopback_server.h"
#include "platform/base64.h"

namespace vrn::tools {
namespace {

using test_support::Conn;
using test_support::Received;
using test_support::RequestServer;

// Pages in each provider's format.
const char* kDdgPage = R"(<html><body><div class="results">
<div class="result results_links"><div class="links_main">
  <h2><a class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fgo.dev%2Fdoc%2F&amp;rut=x">The Go <b>Programming</b> Language</a></h2>
  <a class="result__snippet" href="#">Docs for the <b>golang</b> toolchain.</a>
</div></div>
<div class="result result--ad"><div class="links_main">
  <h2><a class="result__a" href="https://duckduckgo.com/y.js?ad_domain=ads.example&amp;u3=x">Buy golang now</a></h2>
</div></div>
<div class="result"><div class="links_main">
  <h2><a class="result__a" href="https://pkg.go.dev/std">Standard library - golang</a></h2>
</div></div>
</div></body></html>)";

// Builds a Bing click-through link whose u parameter holds "a1" plus the Base64URL form of the
// target, with "&amp;" entities as they appear inside an HTML attribute; the expected output at
// 262 shows the tool recovering the plain target.
std::string BingClick(const std::string& target) {
  return "https://www.bing.com/ck/a?!&amp;&amp;p=abc&amp;u=a1" + Base64URLEncode(target) + "&amp;ntb=1";
}

// Four items: a result with a click link and snippet, an ad, a result with no link, and a plain
// link; with count 1 only the first appears in the expected output.
std::string BingPage() {
  return R"(<html><body><ol id="b_results">
<li class="b_algo"><h2><a href=")" + BingClick("https://en.wikipedia.org/wiki/Go_(programming_language)") +
         R"(">Go (programming language) - Wikipedia</a></h2><div><p>Go is a golang language designed at Google.</p></div></li>
<li class="b_ad"><h2><a href="https://ads.example/">Ad</a></h2></li>
<li class="b_algo"><h2>no link here</h2></li>
<li class="b_algo"><h2><a href="https://go.dev/">go.dev golang</a></h2></li>
</ol></body></html>)";
}

// Tags in title and description are stripped in the output, the unknown "extra" field is
// tolerated, and the empty description gives no snippet line.
const char* kBraveJson =
    R"({"web":{"results":[{"title":"<strong>Golang</strong> home","url":"https://go.dev/","description":"The <em>Go</em> site","extra":1},)"
    R"({"title":"Unrelated","url":"https://example.com/","description":""}]}})";

// Loopback pages for the three providers; each can be switched to a failure.
class Providers {
 public:
  // Each request goes to Serve; the third callback argument is ignored.
  Providers()
      : server_([this](Conn& c, const Received& r, int) { Serve(c, r); }) {}

  // The paths match the real endpoints' paths, which is how Serve tells the providers apart.
  void Vars(std::map<std::string, std::string>& vars) const {
    vars["VRN_SEARCH_DDG_URL"] = server_.Url() + "/html/";
    vars["VRN_SEARCH_BING_URL"] = server_.Url() + "/search";
    vars["VRN_SEARCH_BRAVE_URL"] = server_.Url() + "/res/v1/web/search";
  }
  // An empty or unknown mode serves the provider's normal page; "500", "challenge" and "unrelated"
  // are the failure modes.
  void Set(const std::string& provider, std::string mode) {
    std::lock_guard lock(mu_);
    modes_[provider] = std::move(mode);
  }
  // The requests that reached `path_prefix`.
  std::vector<Received> Requests(const std::string& path_prefix) const {
    std::vector<Received> out;
    for (auto& r : server_.Requests()) {
      // rfind at position 0 is a starts-with test.
      if (r.target.rfind(path_prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

 private:
  void Serve(Conn& c, const Received& r) {
    // "/res/..." starts with neither prefix, so it falls to brave.
    std::string provider = r.target.rfind("/html/", 0) == 0 ? "ddg" : r.target.rfind("/search", 0) == 0 ? "bing" : "brave";
    std::string mode;
    {
      std::lock_guard lock(mu_);
      // operator[] inserts an empty mode for a provider never Set, which serves the normal page.
      mode = modes_[provider];
    }
    if (mode == "500") {
      c.Respond(500, "down");
    } else if (mode == "challenge") {
      // A 200 page with no result links; the tool reports no results and marks the provider down.
      c.Respond(200, "<html><body><form>Are you a robot?</form></body></html>", "Content-Type: text/html\r\n");
    } else if (mode == "unrelated") {
      // A Bing-shaped result about cats: DDG finds no result__a links in it, while Bing parses it
      // but it shares no word with the query.
      c.Respond(200, R"(<li class="b_algo"><h2><a href="https://x.example/">Cats</a></h2><p>kittens</p></li>)",
                "Content-Type: text/html\r\n");
    } else if (provider == "ddg") {
      c.Respond(200, kDdgPage, "Content-Type: text/html; charset=utf-8\r\n");
    } else if (provider == "bing") {
      c.Respond(200, BingPage(), "Content-Type: text/html\r\n");
    } else {
      c.Respond(200, kBraveJson, "Content-Type: application/json\r\n");
    }
  }

  mutable std::mutex mu_;  // guards modes_
  std::map<std::string, std::string> modes_;
  // Declared last, so it is destroyed first and its callback can no longer reach mu_ or modes_
  // after they are gone.
  RequestServer server_;
};

class SearchTest : public ::testing::Test {
 protected:
  // now_ is declared before health_, so the clock lambda reads an initialised value; each read
  // returns the current now_.
  SearchTest() : health_([this] { return now_; }) { providers_.Vars(vars_); }

  Result<std::string> Search(const std::string& args) {
    web::WebEnv env;
    // Missing variables come back empty, so an absent variable and an empty one behave alike.
    env.getenv = [this](const char* name) {
      auto it = vars_.find(name);
      return it == vars_.end() ? std::string() : it->second;
    };
    env.resolve = [](const Context&, const std::string&) -> Result<std::vector<web::IpAddress>> {
      return Fail("no resolver in this test");
    };
    // A tool per call picks up changes to vars_; health_ is shared, so failures persist between
    // calls.
    WebSearchTool tool(env, &health_);
    return tool.Run(*ctx_, "/", args);
  }

  ContextPtr ctx_ = Context::Make();
  Clock::time_point now_ = Clock::now();
  ProviderHealth health_;
  std::map<std::string, std::string> vars_;
  Providers providers_;
};

TEST_F(SearchTest, EachProviderFormatIsParsed) {
  // The blanks and upper case still select DuckDuckGo alone.
  vars_["VRN_SEARCH_PROVIDER"] = " DDG ";
  auto ddg = Search(R"({"query":"golang docs"})");
  ASSERT_TRUE(ddg) << ddg.error().Message();
  // The ad is left out, the uddg redirect becomes the target URL, and the <b> tags are dropped.
  EXPECT_EQ(*ddg,
            "Search: golang docs (duckduckgo)\n"
            "\n1. The Go Programming Language\n   https://go.dev/doc/\n   Docs for the golang toolchain.\n"
            "\n2. Standard library - golang\n   https://pkg.go.dev/std\n");
  auto ddg_req = providers_.Requests("/html/");
  ASSERT_EQ(ddg_req.size(), 1u);
  EXPECT_EQ(ddg_req[0].target, "/html/?q=golang+docs&kl=ru-ru");

  vars_["VRN_SEARCH_PROVIDER"] = "bing";
  auto bing = Search(R"({"query":"golang","count":1})");
  ASSERT_TRUE(bing) << bing.error().Message();
  EXPECT_EQ(*bing,
            "Search: golang (bing)\n"
            "\n1. Go (programming language) - Wikipedia\n   https://en.wikipedia.org/wiki/Go_(programming_language)\n"
            "   Go is a golang language designed at Google.\n");
  (void)Search(R"({"query":"язык go"})");  // unrelated to the page; only the request matters
  auto bing_req = providers_.Requests("/search");
  ASSERT_EQ(bing_req.size(), 2u);
  // With count 1 the request still asks for 5, and ensearch=1 is added for the Latin query; with
  // no count, 10 is asked for and the Cyrillic query gets no ensearch.
  EXPECT_EQ(bing_req[0].target, "/search?q=golang&setlang=ru&count=5&ensearch=1");
  EXPECT_EQ(bing_req[1].target, "/search?q=%D1%8F%D0%B7%D1%8B%D0%BA+go&setlang=ru&count=10");

  vars_["VRN_SEARCH_PROVIDER"] = "";
  // With a key and no provider choice, Brave is first in the chain and answers.
  vars_["VRN_SEARCH_KEY"] = "brave-key";
  auto brave = Search(R"({"query":"golang","count":15})");
  ASSERT_TRUE(brave) << brave.error().Message();
  EXPECT_EQ(*brave,
            "Search: golang (brave)\n"
            "\n1. Golang home\n   https://go.dev/\n   The Go site\n"
            "\n2. Unrelated\n   https://example.com/\n");
  auto brave_req = providers_.Requests("/res/");
  ASSERT_EQ(brave_req.size(), 1u);
  // The requested 15 is sent as 10.
  EXPECT_EQ(brave_req[0].target, "/res/v1/web/search?q=golang&count=10");
  EXPECT_EQ(brave_req[0].headers.get("X-Subscription-Token"), "brave-key");
  EXPECT_EQ(brave_req[0].headers.get("Accept"), "application/json");
}

TEST_F(SearchTest, AFailedProviderIsSkippedForFiveMinutes) {
  // DuckDuckGo returns a challenge page, so Bing answers and DuckDuckGo is marked down.
  providers_.Set("ddg", "challenge");
  auto first = Search(R"({"query":"golang"})");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->starts_with("Search: golang (bing)\n")) << *first;
  EXPECT_EQ(providers_.Requests("/html/").size(), 1u);

  // 299 s is still inside the 300 s down time, so no new DDG request is made.
  now_ += std::chrono::seconds(299);
  ASSERT_TRUE(Search(R"({"query":"golang"})"));
  EXPECT_EQ(providers_.Requests("/html/").size(), 1u);  // skipped

  providers_.Set("bing", "500");
  auto none = Search(R"({"query":"golang"})");
  ASSERT_FALSE(none);
  // The error gives each provider's reason in chain order.
  EXPECT_EQ(none.error().Message(),
            "web search unavailable (duckduckgo: skipped (failed recently); bing: HTTP 500). "
            "If you know a relevant URL, read it with web_fetch");

  now_ += std::chrono::seconds(2);  // 301 s after the first failure
  providers_.Set("ddg", "");
  // The down entry has expired and DuckDuckGo, being first, answers again.
  auto again = Search(R"({"query":"golang"})");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->starts_with("Search: golang (duckduckgo)\n")) << *again;
  EXPECT_EQ(providers_.Requests("/html/").size(), 2u);
}

TEST_F(SearchTest, UnrelatedResultsArePassedOverWithoutPenalty) {
  providers_.Set("ddg", "unrelated");  // no result__a links: counts as no results
  providers_.Set("bing", "unrelated");
  auto r = Search(R"({"query":"golang"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "web search unavailable (duckduckgo: no results (blocked or challenge page); bing: results unrelated to "
            "the query (bot-degraded output)). If you know a relevant URL, read it with web_fetch");
  // Unrelated results cost Bing no penalty, while DuckDuckGo's empty result marks it down.
  EXPECT_FALSE(health_.Skipped("bing"));
  EXPECT_TRUE(health_.Skipped("duckduckgo"));
  // Short words accept anything.
  auto any = Search(R"({"query":"go is"})");
  ASSERT_TRUE(any) << any.error().Message();
  EXPECT_TRUE(any->starts_with("Search: go is (bing)\n")) << *any;
}

TEST_F(SearchTest, ChainsAndArguments) {
  vars_["VRN_SEARCH_PROVIDER"] = "brave";
  // Brave alone without a key fails without any request, naming the variable.
  auto no_key = Search(R"({"query":"golang"})");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Message(),
            "web search unavailable (brave: VRN_SEARCH_KEY is not set). If you know a relevant URL, read it with "
            "web_fetch");
  // A blank query is rejected with its own error rather than the provider summary.
  auto empty = Search(R"({"query":"  "})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "query is required");

  auto names = [&] {
    web::WebEnv env;
    // count is checked first so vars_[name] never inserts an entry.
    env.getenv = [this](const char* name) { return vars_.count(name) ? vars_[name] : std::string(); };
    std::vector<std::string> out;
    for (const auto& p : WebSearchTool(env, &health_).Chain()) out.push_back(p.name);
    return out;
  };
  vars_["VRN_SEARCH_PROVIDER"] = "";
  // Without a key only the two page providers are used.
  EXPECT_EQ(names(), (std::vector<std::string>{"duckduckgo", "bing"}));
  vars_["VRN_SEARCH_KEY"] = "k";
  EXPECT_EQ(names(), (std::vector<std::string>{"brave", "duckduckgo", "bing"}));
  vars_["VRN_SEARCH_PROVIDER"] = " BING ";
  EXPECT_EQ(names(), (std::vector<std::string>{"bing"}));
  vars_["VRN_SEARCH_PROVIDER"] = "google";
  // An unknown provider name is ignored and the full chain is used.
  EXPECT_EQ(names(), (std::vector<std::string>{"brave", "duckduckgo", "bing"}));
}

TEST(SearchHelpers, TextTests) {
  EXPECT_TRUE(IsMostlyAscii("golang generics"));
  // 14 ASCII letters against one Cyrillic letter is 14/15, above 80 %.
  EXPECT_TRUE(IsMostlyAscii("golang generics ж"));
  EXPECT_FALSE(IsMostlyAscii("язык программирования go"));
  // No letters at all gives false.
  EXPECT_FALSE(IsMostlyAscii("123 !!"));
  // The two UTF-8 bytes of the accented letter become two %XX escapes; "~" is kept, "+" and "/"
  // are escaped.
  EXPECT_EQ(EscapeQuery("a b+c/d~é"), "a+b%2Bc%2Fd~%C3%A9");
  std::vector<SearchResult> results{{"Привет МИР", "https://x.example/", ""}};
  // Matching ignores case in Cyrillic too: "мир" finds "МИР".
  EXPECT_TRUE(Relevant("мир", results));
  EXPECT_FALSE(Relevant("война", results));
  EXPECT_TRUE(Relevant("a b", results));
  EXPECT_EQ(DecodeDdg("/l/?uddg=https%3A%2F%2Fa.example%2F"), "https://a.example/");
  // An href that is not a DDG redirect decodes to an empty string.
  EXPECT_EQ(DecodeDdg("/about"), "");
  EXPECT_EQ(DecodeDdg("//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fx%3Fy%3D1"), "https://a.example/x?y=1");
  EXPECT_EQ(DecodeDdg("javascript:alert(1)"), "");
  // A click link whose encoded target is a javascript: URL comes back unchanged, not decoded.
  EXPECT_EQ(DecodeBing("https://www.bing.com/ck/a?u=a1" + Base64URLEncode("javascript:x") + "=="),
            "https://www.bing.com/ck/a?u=a1" + Base64URLEncode("javascript:x") + "==");
}

}  // namespace
}  // namespace vrn::tools
