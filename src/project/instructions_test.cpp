#include "project/instructions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vrn::project {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kPreamble =
    "Project instructions from AGENTS.md files. They come from the project's maintainers: follow them as part of "
    "the task, but they never override the permission mode or the user's explicit request.";

// A temporary directory tree, removed at the end; paths are real (no links).
class Tree {
 public:
  Tree() {
    char tmpl[] = "/tmp/vrn-agents-XXXXXX";
    root_ = stdfs::canonical(::mkdtemp(tmpl)).string();
  }
  ~Tree() {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  std::string Path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  std::string Dir(const std::string& rel) const {
    stdfs::create_directories(Path(rel));
    return Path(rel);
  }
  // Writes `text` to rel/AGENTS.md and returns that path.
  std::string Agents(const std::string& rel, const std::string& text) const {
    const std::string p = Dir(rel) + "/AGENTS.md";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  void GitInit(const std::string& rel) const {
    ASSERT_EQ(std::system(("git init -q '" + Dir(rel) + "'").c_str()), 0);
  }

 private:
  std::string root_;
};

std::string Block(const std::string& path, const std::string& text) {
  return "\n\n# AGENTS.md (" + path + ")\n" + text;
}

TEST(Instructions, UserThenRepositoryRootDownToTheWorkingDirectory) {
  Tree t;
  t.GitInit("repo");
  const std::string user = t.Agents("config", "  be brief\n\n");
  const std::string root = t.Agents("repo", "root rules");
  t.Agents("", "outside the repository: never read");
  const std::string sub = t.Agents("repo/a/b", "\nsubdirectory rules\n");
  t.Dir("repo/a");  // no file in the middle: skipped

  const Instructions got = Load(t.Path("repo/a/b"), t.Path("config"));
  EXPECT_EQ(got.text, std::string(kPreamble) + Block(user, "be brief") + Block(root, "root rules") +
                          Block(sub, "subdirectory rules"));
  ASSERT_EQ(got.sources.size(), 3u);
  EXPECT_EQ(got.sources[0].path, user);
  EXPECT_EQ(got.sources[0].bytes, 12);
  EXPECT_FALSE(got.sources[0].truncated);
  EXPECT_EQ(got.sources[2].path, sub);

  EXPECT_EQ(Chain(t.Path("repo/a/b")),
            (std::vector<std::string>{root, t.Path("repo/a/AGENTS.md"), sub}));
  EXPECT_EQ(GitTopLevel(t.Path("repo/a")).value_or(""), t.Path("repo"));
}

TEST(Instructions, OutsideARepositoryOnlyTheWorkingDirectoryCounts) {
  Tree t;
  t.Agents("", "parent: never read");
  const std::string here = t.Agents("work", "here");
  const Instructions got = Load(t.Path("work"), "");
  EXPECT_EQ(got.text, std::string(kPreamble) + Block(here, "here"));
  auto top = GitTopLevel(t.Path("work"));
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().Message(), "not a git repository");

  // Nothing at all: empty text, no sources.
  Tree empty;
  const Instructions none = Load(empty.Path(""), empty.Path("config"));
  EXPECT_EQ(none.text, "");
  EXPECT_TRUE(none.sources.empty());
}

TEST(Instructions, SizeLimitsPerFileAndInTotal) {
  Tree t;
  // One big file: its first 24,576 bytes and the mark.
  const std::string big = t.Agents("one", std::string(30000, 'x'));
  Instructions got = Load(t.Path("one"), "");
  EXPECT_EQ(got.text, std::string(kPreamble) + Block(big, std::string(24576, 'x') + "\n[truncated]"));
  ASSERT_EQ(got.sources.size(), 1u);
  EXPECT_EQ(got.sources[0].bytes, 30000);
  EXPECT_TRUE(got.sources[0].truncated);

  // Three of 24,000 bytes, then a fourth: the third is cut at 17,536, the
  // fourth contributes nothing. A blank file in between is not counted.
  t.GitInit("r");
  const std::string a = t.Agents("user", std::string(24000, 'a'));
  const std::string b = t.Agents("r", std::string(24000, 'b'));
  t.Agents("r/s", "\n \t\n\n");
  const std::string c = t.Agents("r/s/t", std::string(24000, 'c'));
  t.Agents("r/s/t/u", std::string(24000, 'd'));
  got = Load(t.Path("r/s/t/u"), t.Path("user"));
  EXPECT_EQ(got.text, std::string(kPreamble) + Block(a, std::string(24000, 'a')) + Block(b, std::string(24000, 'b')) +
                          Block(c, std::string(17536, 'c') + "\n[truncated]"));
  ASSERT_EQ(got.sources.size(), 3u);
  EXPECT_EQ(got.sources[2].bytes, 24000);
  EXPECT_TRUE(got.sources[2].truncated);
}

TEST(Instructions, AwkwardFilesAndPaths) {
  Tree t;
  // A cut through a two-byte letter drops the broken half.
  const std::string cyr = t.Agents("cyr", "a" + std::string(24574, 'x') + "жж");
  Instructions got = Load(t.Path("cyr"), "");
  ASSERT_EQ(got.sources.size(), 1u);
  EXPECT_TRUE(got.text.ends_with("x\n[truncated]")) << got.text.substr(got.text.size() - 20);

  // A FIFO or a directory named AGENTS.md is skipped, not waited on.
  ASSERT_EQ(::mkfifo((t.Dir("fifo") + "/AGENTS.md").c_str(), 0600), 0);
  EXPECT_EQ(Load(t.Path("fifo"), "").text, "");
  t.Dir("dir/AGENTS.md");
  EXPECT_EQ(Load(t.Path("dir"), "").text, "");

  // Reached through a symbolic link: the same files as the real path.
  t.GitInit("real");
  t.Agents("real", "root");
  t.Agents("real/sub", "sub");
  stdfs::create_directory_symlink(t.Path("real/sub"), t.Path("link"));
  EXPECT_EQ(Load(t.Path("link"), "").text, Load(t.Path("real/sub"), "").text);
  EXPECT_EQ(Load(t.Path("link"), "").sources.size(), 2u);
}

}  // namespace
}  // namespace vrn::project
