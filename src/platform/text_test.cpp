#include "platform/text.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/writer.h"

namespace vrn::text {
namespace {

TEST(Text, DisplayWidthPerGraphemeCluster) {
  struct Case {
    const char* s;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"привет", 6},
      {"日本", 4},
      {"e\xCC\x81", 1},                                             // e + combining acute
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2},                      // thumbs up + skin tone
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 2},  // ZWJ family
      {"\xE2\x9D\xA4\xEF\xB8\x8F", 2},                              // heart + VS16
      {"a\xFF" "b", 3},                                             // invalid byte: one column
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.s), c.width) << c.s;
}

TEST(Text, CodepointsAndEncodeRoundTrip) {
  std::string s = "aж日\xF0\x9F\x98\x80";
  auto cps = Codepoints(s);
  ASSERT_EQ(cps.size(), 4u);
  EXPECT_EQ(cps[1], U'ж');
  EXPECT_EQ(Encode(cps), s);
  EXPECT_TRUE(ValidUtf8(s));
  EXPECT_FALSE(ValidUtf8("\xC3"));
  EXPECT_EQ(Codepoints("\xC3")[0], U'\uFFFD');
}

TEST(Text, TruncateCutsBetweenClusters) {
  EXPECT_EQ(TruncateToWidth("日本語", 5), "日本");
  EXPECT_EQ(TruncateToWidth("e\xCC\x81x", 1), "e\xCC\x81");
  EXPECT_EQ(GraphemeLengths("ae\xCC\x81").size(), 2u);
}

TEST(Text, EscapeControlsShowsEveryControlVisibly) {
  struct Case {
    std::string in;
    bool keep_newlines;
    std::string want;
  } cases[] = {
      {"plain text, кириллица, 😀", false, "plain text, кириллица, 😀"},
      {"\x1b]0;PWNED\a\x1b[2J", false, "\\e]0;PWNED\\a\\e[2J"},
      {"a\tb\nc\r\n", false, "a\tb\\nc\\r\\n"},
      {"a\tb\nc\r\n", true, "a\tb\nc\\r\n"},
      {std::string("\0\x01\x7f\b\v\f", 6), false, "\\x00\\x01\\x7f\\b\\v\\f"},
      // C1 controls as characters (CSI is U+009B), and as lone bytes.
      {"x\xc2\x9b" "31m\xc2\x85y", false, "x\\u009b31m\\u0085y"},
      {"\x9b" "2J \xff \xc2", false, "\\x9b2J \xff \xc2"},
      // Not controls: U+00A0 and the first letter after the C1 range.
      {"\xc2\xa0\xc2\xbf", false, "\xc2\xa0\xc2\xbf"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in, c.keep_newlines), c.want) << c.in;
}

TEST(Text, EscapingWriterKeepsCharactersSplitBetweenWrites) {
  // The plain answer on a terminal: escaped, but a character cut between
  // two pieces of the stream (Cyrillic continuation bytes are 0x80 to 0xBF)
  // must not be taken for a lone C1 byte.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    EscapingFdWriter w(fds[1]);
    w.Write("пр\xd0");
    w.Write("\xb8\x1b[2J\n");
    w.Write("\xc2");
    w.Write("\x9b" "1m\xd1");  // a C1 CSI split, then a character never finished
  }
  ::close(fds[1]);
  char buf[256];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "при\\e[2J\n\\u009b1m\xd1");
}

}  // namespace
}  // namespace vrn::text
