/*
 * Tests HtmlToText end to end. Each case's body goes through DecodeToUtf8 with its content type,
 * is parsed into an HtmlDocument and converted against a fixed base URL, and the title and text
 * are then compared with the expected values. The cases cover block structure, skipped elements,
 * preformatted text, tables, lists, headings, link targets and their length limit, the order in
 * which a character set is chosen, and a page with only scripts. Separate tests check a very
 * deeply nested page and TidyText's rule for blank lines.
 */
#include "tools/html_text.h"

#include <string>

#include <gtest/gtest.h>

namespace vrn::tools::web {
namespace {

// The base defaults to a page inside /dir, so relative links such as "/docs" and "../up" resolve
// to known URLs. If the parse fails, the failure is recorded and an empty PageText is returned, so
// the case loop still runs to the end.
PageText Convert(std::string_view body, std::string_view content_type = "text/html",
                 std::string_view base = "https://example.com/dir/page.html") {
  auto doc = HtmlDocument::Parse(DecodeToUtf8(body, content_type));
  EXPECT_TRUE(doc);
  if (!doc) return {};
  return HtmlToText(*doc, base);
}

TEST(HtmlToText, PagesBecomeReadableText) {
  const std::string long_target = "https://example.com/" + std::string(290, 'x');  // 310 bytes
  const std::string edge_target = "https://example.com/" + std::string(280, 'y');  // 300 bytes
  struct Case {
    const char* name;
    std::string html;
    std::string content_type;
    std::string title;
    std::string text;
  };
  // A worked example from these cases: "../up?q=1#f" against /dir/page.html climbs to the site
  // root and keeps its query and fragment. The nested-list case expects the inner items flattened
  // to "- " lines, with a blank line before the next outer item. A link whose text equals its
  // target gets no " (URL)". With no content type and bytes that are not valid UTF-8, the text is
  // read as windows-1252. A byte-order mark overrides the koi8-r header.
  const Case cases[] = {
      {"structure",
       "<html><head><title> A  page </title><style>p{}</style></head><body>"
       "<h2>Heading</h2><p>First   paragraph\nwith <b>bold</b> text.</p>"
       "<ul><li>one</li><li>two</li></ul><p>See <a href=\"/docs\">the docs</a> now.</p></body></html>",
       "text/html", "A page",
       "## Heading\n\nFirst paragraph with bold text.\n\n- one\n- two\n\nSee the docs (https://example.com/docs) now."},
      {"skipped elements",
       "<body><nav>menu</nav><script>var x=1;</script><noscript>nojs</noscript><p>kept</p>"
       "<aside>side</aside><form><button>go</button></form><footer>foot</footer><style>.a{}</style></body>",
       "text/html", "", "kept"},
      {"pre keeps its lines",
       "<p>code:</p><pre>int main() {\n    return 0;\n}</pre><p>after</p>", "text/html", "",
       "code:\n\nint main() {\n    return 0;\n}\nafter"},
      {"table rows and cells",
       "<table><tr><th>Name</th><th>Age</th></tr><tr><td>Ann</td><td>31</td></tr></table><p>end</p>",
       "text/html", "", "Name | Age\nAnn | 31\n\nend"},
      {"nested lists",
       "<ol><li>a<ul><li>a1</li><li>a2</li></ul></li><li>b</li></ol>", "text/html", "",
       "- a\n- a1\n- a2\n\n- b"},
      {"headings of every level",
       "<h1>One</h1><h3>Three</h3><h6>Six</h6>", "text/html", "", "# One\n\n### Three\n\n###### Six"},
      {"links that get no target",
       "<p><a href=\"/x\">x</a> <a href=\"https://example.com/same\">https://example.com/same</a> "
       "<a href=\"mailto:a@b.c\">mail us</a> <a href=\"#top\">top</a> <a href=\"javascript:void(0)\">js</a> "
       "<a href=\"ftp://example.com/f\">ftp file</a> <a>no href</a></p>",
       "text/html", "", "x https://example.com/same mail us top js ftp file no href"},
      {"white space between elements separates words", "<p><b>one</b> <i>two</i>\n<span>three</span></p>",
       "text/html", "", "one two three"},
      {"link targets up to the length limit",
       "<p><a href=\"" + long_target + "\">long</a> <a href=\"" + edge_target + "\">edge</a> "
       "<a href=\"../up?q=1#f\">up</a></p>",
       "text/html", "", "long edge (" + edge_target + ") up (https://example.com/up?q=1#f)"},
      {"windows-1251 from a meta declaration",
       "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
       "<title>\xCF\xF0\xE8\xE2\xE5\xF2</title></head><body><p>\xCC\xE8\xF0 \xE8 \xF2\xF0\xF3\xE4</p></body></html>",
       "text/html", "Привет", "Мир и труд"},
      {"windows-1251 from the Content-Type header",
       "<p>\xC4\xEE\xEA\xF3\xEC\xE5\xED\xF2</p>", "text/html; charset=\"Windows-1251\"", "", "Документ"},
      {"no declared charset, UTF-8 bytes", "<p>Ünïcödé — ok</p>", "text/html", "", "Ünïcödé — ok"},
      {"no declared charset, legacy bytes", "<p>caf\xE9 \x93quoted\x94</p>", "", "", "café “quoted”"},
      {"byte-order mark wins over the header", "\xEF\xBB\xBF<p>\xC3\xA9t\xC3\xA9</p>", "text/html; charset=koi8-r", "",
       "été"},
      {"only scripts", "<html><head><title>App</title></head><body><script>render()</script></body></html>",
       "text/html", "App", ""},
  };
  // Only the content type is passed, so every case shares Convert's default base.
  for (const Case& c : cases) {
    PageText page = Convert(c.html, c.content_type);
    EXPECT_EQ(page.title, c.title) << c.name;
    EXPECT_EQ(page.text, c.text) << c.name;
  }
}

// This builds 200000 nested elements that are never closed. The converter's own stack must reach
// the single text node at that depth.
TEST(HtmlToText, DeeplyNestedPagesDoNotExhaustTheStack) {
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<div><span>";
  html += "deep";
  PageText page = Convert(html);
  EXPECT_EQ(page.text, "deep");
}

// The input lines are "", "  a  \t", "", " ", "\t", "b", "", "", "c  " and two empty lines.
// Dropping trailing blanks makes the three lines after "a" empty. Each run of empty lines then
// shrinks to one, and the final trim removes the leading newline and the indent of "a".
TEST(HtmlText, TidyKeepsOneEmptyLineOfEachRun) {
  EXPECT_EQ(TidyText("\r\n  a  \t\r\n\n \n\t\nb\n\n\nc  \n\n"), "a\n\nb\n\nc");
}

}  // namespace
}  // namespace vrn::tools::web
