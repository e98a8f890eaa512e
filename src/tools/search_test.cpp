#include "tools/search.h"

#include <fcntl.h>
#include <fstream>
#include <thread>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "platform/fs.h"
#include "tools/file_search.h"
#include "tools/test_dir.h"
#include "tools/walk.h"

namespace vrn::tools {
namespace {

using nlohmann::json;
using testing::TempDir;

// Sets the modification time of `path` to `sec` seconds after the epoch.
void SetTime(const std::string& path, long sec) {
  struct timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::size_t Lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

class SearchTest : public ::testing::Test {
 protected:
  // The result text, or "error: " and the error's text, as the model sees it.
  std::string Model(const Tool& tool, const json& args, const std::string& cwd = "") {
    auto r = tool.Run(*ctx_, cwd.empty() ? dir_.path() : cwd, args.dump());
    std::string text = r ? *r : "error: " + r.error().Message();
    // Whatever the tree holds, the result must be valid JSON string content
    // (the default handler throws on invalid UTF-8).
    EXPECT_NO_THROW((void)json(text).dump()) << text;
    return text;
  }
  std::string Glob(const json& args) { return Model(glob_, args); }
  std::string Grep(const json& args, const std::string& cwd = "") { return Model(grep_, args, cwd); }

  // Writes `files` with one modification time, so glob lists them in walk order.
  void WriteAll(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [rel, data] : files) {
      dir_.Write(rel, data);
      SetTime(dir_ / rel, 1000000);
    }
  }

  ContextPtr ctx_ = Context::Make();
  TempDir dir_;
  GlobTool glob_;
  GrepTool grep_;
};

TEST(GlobToRegexpTest, Translation) {
  struct Case {
    const char* glob;
    const char* re;
  } cases[] = {
      {"*.txt", R"(^[^/]*\.txt$)"},
      {"**/*.go", R"(^(?:.*/)?[^/]*\.go$)"},
      {"src/**", R"(^src\/.*$)"},
      {"a**b", R"(^a.*b$)"},
      {"?.c", R"(^[^/]\.c$)"},
      {"(x)+[y]", R"(^\(x\)\+\[y\]$)"},
      {"", "^$"},
  };
  for (const Case& c : cases) EXPECT_EQ(GlobToRegexpText(c.glob), c.re) << c.glob;

  struct Match {
    const char* glob;
    const char* path;
    bool match;
  } matches[] = {
      {"**/*.go", "main.go", true},     {"**/*.go", "a/b/main.go", true}, {"*.go", "a/main.go", false},
      {"src/**/*.ts", "src/x.ts", true}, {"src/**/*.ts", "src/a/b/x.ts", true},
      {"?.c", "ab.c", false},           {"?.c", "\xc3\xa9.c", true},      {"*.TXT", "a.txt", false},
      {"a.b", "axb", false},
  };
  for (const Match& m : matches) {
    auto re = GlobToRegexp(m.glob);
    ASSERT_TRUE(re) << m.glob;
    EXPECT_EQ(RE2::FullMatch(m.path, **re), m.match) << m.glob << " " << m.path;
  }
}

TEST(EscapeInvalidUtf8Test, OnlyInvalidBytesAreEscaped) {
  EXPECT_EQ(EscapeInvalidUtf8("plain/é.txt"), "plain/é.txt");
  EXPECT_EQ(EscapeInvalidUtf8("a\xff" "b"), "a\\xffb");
  EXPECT_EQ(EscapeInvalidUtf8("\xc3"), "\\xc3");              // cut short
  EXPECT_EQ(EscapeInvalidUtf8("\xc0\xaf"), "\\xc0\\xaf");     // overlong
  EXPECT_EQ(EscapeInvalidUtf8("\xed\xa0\x80"), "\\xed\\xa0\\x80");  // surrogate
}

TEST(ResultLineTest, CutsAtThreeHundredBytesAndStaysValid) {
  EXPECT_EQ(ResultLine("text\r\r"), "text");
  EXPECT_EQ(ResultLine(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(ResultLine(std::string(301, 'a')), std::string(300, 'a') + "…");
  EXPECT_EQ(ResultLine(std::string(300, 'a') + "\r"), std::string(300, 'a'));
  // A two-byte character across the cut is dropped whole.
  EXPECT_EQ(ResultLine(std::string(299, 'a') + "ж" + "b"), std::string(299, 'a') + "…");
  EXPECT_EQ(ResultLine(std::string(298, 'a') + "ж" + "b"), std::string(298, 'a') + "ж…");
  EXPECT_EQ(ResultLine("caf\xe9"), "caf\xef\xbf\xbd");  // Latin-1 byte → U+FFFD
}

TEST_F(SearchTest, DefinitionsAndSummaries) {
  EXPECT_EQ(glob_.Def().function.description,
            "Find files by glob pattern (supports **). Returns paths relative to cwd, newest first, max 500.");
  EXPECT_TRUE(grep_.Def().function.description.ends_with(" Returns path:line:text, max 200 matches."));
  EXPECT_NE(grep_.Def().function.description.find("RE2"), std::string::npos);
  EXPECT_TRUE(json::parse(grep_.Def().function.parameters).is_object());
  EXPECT_TRUE(json::parse(glob_.Def().function.parameters).is_object());
  EXPECT_EQ(glob_.Summary(R"({"pattern":"**/*.h"})"), "glob **/*.h");
  EXPECT_EQ(grep_.Summary(R"({"pattern":"TODO"})"), "grep /TODO/");
  EXPECT_EQ(grep_.Summary(R"({"pattern":1})"), "grep //");
  EXPECT_FALSE(glob_.Mutating());
  EXPECT_FALSE(grep_.Mutating());
}

TEST_F(SearchTest, GlobPatterns) {
  WriteAll({{"a.txt", ""}, {"sub/b.txt", ""}, {"sub/c.md", ""}, {"node_modules/n.txt", ""},
            {".git/g.txt", ""}, {"build/o.txt", ""}, {"sub/dist/d.txt", ""}});
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"pattern", "*.txt"}}, "a.txt\n"},
      {{{"pattern", "**/*.txt"}}, "a.txt\nsub/b.txt\n"},
      {{{"pattern", "sub/*.txt"}}, "sub/b.txt\n"},
      {{{"pattern", "*.TXT"}}, "(no matches)"},
      {{{"pattern", "**"}}, "a.txt\nsub/b.txt\nsub/c.md\n"},
      {{{"pattern", "*.txt"}, {"path", "build"}}, "o.txt\n"},  // a root named build is searched
      {{{"pattern", "*"}, {"path", dir_ / "sub"}}, "b.txt\nc.md\n"},
      {{{"pattern", "*"}, {"path", "missing"}}, "(no matches)"},
      {{{"pattern", "*"}, {"path", 5}}, "a.txt\n"},  // a wrongly typed path counts as absent
  };
  for (const Case& c : cases) EXPECT_EQ(Glob(c.args), c.want) << c.args.dump();
}

TEST_F(SearchTest, GlobListsNewestFirstAndKeepsFiveHundred) {
  dir_.Write("old.txt", "");
  dir_.Write("new.txt", "");
  dir_.Write("same1.txt", "");
  dir_.Write("same2.txt", "");
  SetTime(dir_ / "old.txt", 1000);
  SetTime(dir_ / "new.txt", 3000);
  SetTime(dir_ / "same2.txt", 2000);
  SetTime(dir_ / "same1.txt", 2000);
  EXPECT_EQ(Glob({{"pattern", "*.txt"}}), "new.txt\nsame1.txt\nsame2.txt\nold.txt\n");

  TempDir many;
  for (int i = 0; i < 600; ++i) {
    std::string name = "f" + std::to_string(1000 + i);
    many.Write(name, "");
    SetTime(many / name, 5000);
  }
  std::string out = Glob({{"pattern", "f*"}, {"path", many.path()}});
  EXPECT_EQ(Lines(out), 500u);
  EXPECT_TRUE(out.starts_with("f1000\nf1001\n"));
  EXPECT_TRUE(out.ends_with("f1499\n"));
  // The newest file wins its place even when it comes last in the walk.
  SetTime(many / "f1599", 6000);
  EXPECT_TRUE(Glob({{"pattern", "f*"}, {"path", many.path()}}).starts_with("f1599\nf1000\n"));
}

TEST_F(SearchTest, GrepArguments) {
  WriteAll({{"a.go", "// TODO: fix\nfine\n"},
            {"README.md", "todo in readme\n"},
            {"docs/README.md", "todo deeper\n"},
            {"docs/other.txt", "todo other\n"},
            {"build/gen.go", "todo generated\n"}});
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"pattern", "TODO"}}, "a.go:1:// TODO: fix\n"},
      {{{"pattern", "todo"}, {"ignore_case", true}},
       "README.md:1:todo in readme\na.go:1:// TODO: fix\ndocs/README.md:1:todo deeper\ndocs/other.txt:1:todo other\n"},
      {{{"pattern", "todo"}, {"ignore_case", "true"}},
       "README.md:1:todo in readme\ndocs/README.md:1:todo deeper\ndocs/other.txt:1:todo other\n"},
      // The glob is matched against the name (any depth) or the absolute path.
      {{{"pattern", "todo"}, {"glob", "*.md"}}, "README.md:1:todo in readme\ndocs/README.md:1:todo deeper\n"},
      {{{"pattern", "todo"}, {"glob", "**/docs/*.txt"}}, "docs/other.txt:1:todo other\n"},
      // A file as the root is searched alone, the glob notwithstanding.
      {{{"pattern", "todo"}, {"path", "docs/other.txt"}, {"glob", "*.md"}}, "docs/other.txt:1:todo other\n"},
      {{{"pattern", "todo"}, {"path", "build"}}, "build/gen.go:1:todo generated\n"},
      {{{"pattern", "nothing here"}}, "(no matches)"},
      {{{"pattern", "x"}, {"path", "missing"}}, "(no matches)"},
      {{{"pattern", "[abc"}}, "error: missing ]: [abc"},
      {{{"pattern", "a("}}, "error: missing ): a("},
  };
  for (const Case& c : cases) EXPECT_EQ(Grep(c.args), c.want) << c.args.dump();
}

TEST_F(SearchTest, GrepLinesAndLimits) {
  std::string bin(9000, 'x');
  bin[100] = '\0';
  std::string late_zero = "match\n" + std::string(8100, 'y') + std::string(1, '\0') + "\nmatch again\n";
  std::string many;
  for (int i = 1; i <= 250; ++i) many += "hit " + std::to_string(i) + "\n";
  WriteAll({{"bin.dat", "match\n" + bin},
            {"late.dat", late_zero},
            {"long.txt", std::string(1000, 'l') + " match\n"},
            {"crlf.txt", "match\r\nno\r\n"},
            {"blank.txt", "a\n\nb\n"},
            {"empty.txt", ""},
            {"noeol.txt", "x\nlast match"}});
  EXPECT_EQ(Grep({{"pattern", "match"}, {"glob", "*.dat"}}), "late.dat:1:match\nlate.dat:3:match again\n");
  EXPECT_EQ(Grep({{"pattern", "match"}, {"path", "long.txt"}}),
            "long.txt:1:" + std::string(300, 'l') + "…\n");
  EXPECT_EQ(Grep({{"pattern", "match"}, {"path", "crlf.txt"}}), "crlf.txt:1:match\n");
  EXPECT_EQ(Grep({{"pattern", "match$"}, {"path", "noeol.txt"}}), "noeol.txt:2:last match\n");
  // A final line break ends the last line; it does not start an empty one.
  EXPECT_EQ(Grep({{"pattern", "^$"}, {"path", "blank.txt"}}), "blank.txt:2:\n");
  EXPECT_EQ(Grep({{"pattern", ""}, {"path", "empty.txt"}}), "(no matches)");
  // Assertions on the whole text hold for each line on its own.
  EXPECT_EQ(Grep({{"pattern", R"(\Ab\z)"}, {"path", "blank.txt"}}), "blank.txt:3:b\n");
  EXPECT_EQ(Grep({{"pattern", R"((?-m)^b$)"}, {"path", "blank.txt"}}), "blank.txt:3:b\n");
  // A match never spans a line break.
  EXPECT_EQ(Grep({{"pattern", R"(a\s+b)"}, {"path", "blank.txt"}}), "(no matches)");

  dir_.Write("sub/many.txt", many);
  std::string out = Grep({{"pattern", "^hit"}, {"path", "sub"}});
  EXPECT_EQ(Lines(out), 201u);
  EXPECT_TRUE(out.starts_with("sub/many.txt:1:hit 1\n"));
  EXPECT_TRUE(out.ends_with("sub/many.txt:200:hit 200\n… (200+ matches, narrow the pattern)\n"));
}

TEST_F(SearchTest, GrepStopsAtTwoHundredAcrossFilesInWalkOrder) {
  // Many files, each with a few matches: the result must be the first 200
  // in walk order however the search threads interleave.
  std::string want;
  int n = 0;
  for (int f = 0; f < 120; ++f) {
    std::string name = "f" + std::to_string(1000 + f) + ".txt";
    dir_.Write(name, "x\nneedle a\nneedle b\n");
    for (int line : {2, 3}) {
      if (n++ < 200) want += name + ":" + std::to_string(line) + ":needle " + (line == 2 ? "a" : "b") + "\n";
    }
  }
  want += "… (200+ matches, narrow the pattern)\n";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Grep({{"pattern", "needle"}}), want);
}

TEST_F(SearchTest, GrepDisplaysPathsRelativeToTheWorkingDirectory) {
  dir_.Write("proj/src/a.txt", "needle\n");
  dir_.Write("other/b.txt", "needle\n");
  std::string cwd = dir_ / "proj";
  EXPECT_EQ(Grep({{"pattern", "needle"}, {"path", "src"}}, cwd), "src/a.txt:1:needle\n");
  EXPECT_EQ(Grep({{"pattern", "needle"}, {"path", "../other"}}, cwd), "../other/b.txt:1:needle\n");
  EXPECT_EQ(Grep({{"pattern", "needle"}, {"path", dir_ / "other/b.txt"}}, cwd), "../other/b.txt:1:needle\n");
}

TEST_F(SearchTest, HardInputsDoNoHarm) {
  dir_.Write("real/file.txt", "needle in real\n");
  ASSERT_EQ(::symlink("..", (dir_ / "real/loop").c_str()), 0);
  ASSERT_EQ(::symlink("real/file.txt", (dir_ / "link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo.txt").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("fifo.txt", (dir_ / "fifo_link.txt").c_str()), 0);
  dir_.Write("bad\xff" "name.txt", "needle caf\xe9\n");

  // Nothing blocks on the FIFO, the loop is not followed, the link to a
  // file is not read a second time, and the odd name stays valid text.
  EXPECT_EQ(Grep({{"pattern", "needle"}}),
            "bad\\xffname.txt:1:needle caf\xef\xbf\xbd\nreal/file.txt:1:needle in real\n");
  std::string listed = Glob({{"pattern", "*.txt"}});
  for (const char* name : {"bad\\xffname.txt\n", "fifo.txt\n", "fifo_link.txt\n", "link.txt\n"}) {
    EXPECT_NE(listed.find(name), std::string::npos) << name << " in " << listed;
  }
  EXPECT_EQ(Glob({{"pattern", "**/loop"}}), "real/loop\n");
  // A FIFO named as the root is not opened either.
  EXPECT_EQ(Grep({{"pattern", "x"}, {"path", "fifo.txt"}}), "(no matches)");
  EXPECT_EQ(Grep({{"pattern", "x"}, {"path", "fifo_link.txt"}}), "(no matches)");
  // Pseudo files report size 0 but are read to their end.
  EXPECT_NE(Grep({{"pattern", "^Name:"}, {"path", "/proc/self/status"}}).find("status:1:Name:"), std::string::npos);
  // A link named as the root is the caller's choice and is followed.
  EXPECT_EQ(Grep({{"pattern", "needle"}, {"path", "link.txt"}}), "link.txt:1:needle in real\n");
}

TEST_F(SearchTest, CancelledContextIsTheError) {
  dir_.Write("a.txt", "x\n");
  ctx_->Cancel();
  EXPECT_EQ(Glob({{"pattern", "*"}}), "error: operation cancelled");
  EXPECT_EQ(Grep({{"pattern", "x"}}), "error: operation cancelled");
  EXPECT_EQ(Grep({{"pattern", "x"}, {"path", "a.txt"}}), "error: operation cancelled");
}

TEST_F(SearchTest, CancelFromAnotherThreadStopsTheWalkAtTheNextEntry) {
  for (int i = 0; i < 3000; ++i) dir_.Write("d" + std::to_string(i % 30) + "/f" + std::to_string(i), "text\n");
  int seen = 0;
  auto ctx = Context::Make();
  auto r = WalkTree(*ctx, dir_.path(), [&](const WalkEntry&) {
    if (++seen == 100) std::jthread([ctx] { ctx->Cancel(); }).join();
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is<Cancelled>(r.error()));
  EXPECT_EQ(seen, 100);
  auto grep = grep_.Run(*ctx, dir_.path(), R"({"pattern":"text"})");
  ASSERT_FALSE(grep);
  EXPECT_TRUE(Is<Cancelled>(grep.error()));
}

TEST(RequiredLiteralTest, OnlyTextEveryMatchMustHold) {
  struct Case {
    const char* pattern;
    const char* literal;
  } cases[] = {
      {"posix_spawn", "posix_spawn"},
      {"[a-z]+_never_[0-9]+x", "_never_"},
      {"foo(bar)?bazz", "bazz"},
      {"abcd?ef", "abc"},           // "d" is optional
      {"abcde*f", "abcd"},
      {"abcde{0,3}f", "abcd"},
      {"abcde{2}f", "abcde"},
      {R"(Run\(x\))", "Run(x)"},
      {R"(\bword_here\b)", "word_here"},
      {"[[:alpha:]]+_ident", "_ident"},
      {"[]abc]xyzw", "xyzw"},
      {"жжж?", "жж"},              // a whole character is optional, not a byte
      {"ab", ""},                   // too short to help
      {"foo|barbaz", ""},
      {"(?i)foobar", ""},
      {R"(\x41BCD)", ""},
      {"a.b.c", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RequiredLiteral(c.pattern), c.literal) << c.pattern;
}

// ---- the file searcher against a line-by-line model -------------------------------

// What a search of `content` must give: each line (pieces between "\n", a
// final "\n" ending the last line) matched on its own.
std::string LineByLine(const GrepPattern& p, std::string_view content, int max) {
  std::string out;
  int found = 0;
  std::size_t start = 0;
  for (std::int64_t n = 1; start < content.size() && found < max; ++n) {
    std::size_t nl = content.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? content.size() : nl;
    std::string_view line = content.substr(start, end - start);
    if (p.MatchesLine(line)) {
      out += "f:" + std::to_string(n) + ":" + ResultLine(line) + "\n";
      ++found;
    }
    start = end + 1;
  }
  return out;
}

std::string SearchFile(std::shared_ptr<const GrepPattern> pattern, const std::string& path, int max) {
  FileSearcher s(std::move(pattern));
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  std::string out;
  auto ctx = Context::Make();
  auto n = s.Search(*ctx, fd.get(), -1, "f", max, out);
  EXPECT_TRUE(n);
  return out;
}

TEST(FileSearcherTest, AgreesWithLineByLineMatchingAcrossChunks) {
  TempDir dir;
  std::mt19937 rng(12345);
  // About 3 MB of short and long lines over a small alphabet, so patterns
  // match often and lines straddle the 1 MiB chunks.
  std::string content;
  const std::string alphabet = "aabbc \r";
  while (content.size() < 3'000'000) {
    std::size_t len = rng() % 10 == 0 ? rng() % 5000 : rng() % 40;
    for (std::size_t i = 0; i < len; ++i) content += alphabet[rng() % alphabet.size()];
    content += '\n';
  }
  for (bool trailing_newline : {true, false}) {
    if (!trailing_newline) content += "tail abc";
    dir.Write("f", content);
    for (const char* pat : {"abc", "^ab", "c$", "b\\s+a", "^$", "(?i)CCC", "\\Abb", "zzz", "a.?c\\r$", "",
                            "bab+c", "[ab]cab", "aab\\r$", "^cca"}) {
      auto p = GrepPattern::Compile(pat, false);
      ASSERT_TRUE(p) << pat;
      for (int max : {3, 200, 1 << 30}) {
        std::string want = LineByLine(**p, content, max);
        EXPECT_EQ(SearchFile(*p, dir / "f", max), want) << pat << " max " << max;
      }
    }
  }
}

TEST(FileSearcherTest, LineOfOneHundredMegabytes) {
  TempDir dir;
  {
    std::string line(100 << 20, 'a');
    line.replace(60 << 20, 6, "needle");
    std::ofstream f(dir / "big", std::ios::binary);
    f << "first line\n" << line << "z\nneedle last\n";
  }
  auto p = GrepPattern::Compile("needle", false);
  ASSERT_TRUE(p);
  EXPECT_EQ(SearchFile(*p, dir / "big", 200),
            "f:2:" + std::string(300, 'a') + "…\nf:3:needle last\n");
  // Anchors hold at the real ends of the long line, not at window edges.
  auto end = GrepPattern::Compile("az$", false);
  EXPECT_EQ(SearchFile(*end, dir / "big", 200), "f:2:" + std::string(300, 'a') + "…\n");
  auto wrong_end = GrepPattern::Compile("aa$", false);
  EXPECT_EQ(SearchFile(*wrong_end, dir / "big", 200), "");
  auto start = GrepPattern::Compile("^aaa", false);
  EXPECT_EQ(SearchFile(*start, dir / "big", 200), "f:2:" + std::string(300, 'a') + "…\n");
}

}  // namespace
}  // namespace vrn::tools
