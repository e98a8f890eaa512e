#include "tools/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tools/test_dir.h"

namespace vrn::tools {
namespace {

using testing::TempDir;

// The relative paths a walk visits, links marked with "@" and other
// non-regular entries with "!".
std::vector<std::string> Visited(const std::string& root) {
  std::vector<std::string> out;
  auto ctx = Context::Make();
  auto r = WalkTree(*ctx, root, [&](const WalkEntry& e) {
    std::string mark = e.kind == EntryKind::kSymlink ? "@" : e.kind == EntryKind::kOther ? "!" : "";
    out.push_back(std::string(e.rel) + mark);
    return true;
  });
  EXPECT_TRUE(r) << r.error().Message();
  return out;
}

TEST(WalkTest, PrivateDirectoriesAreNeverEntered) {
  TempDir dir;
  for (const char* f : {"home/.config/vrn/token", "home/.config/other/x", "home/notes.txt"}) dir.Write(f, "x");
  // A second name for the private directory: it is judged by identity.
  ASSERT_EQ(::symlink((dir.path() + "/home/.config/vrn").c_str(), (dir.path() + "/state").c_str()), 0);
  SetPrivateDirs({dir.path() + "/state"});
  std::vector<std::string> want = {"home/.config/other/x", "home/notes.txt", "state@"};
  EXPECT_EQ(Visited(dir.path()), want);
  SetPrivateDirs({});
  EXPECT_EQ(Visited(dir.path() + "/home").size(), 3u);
}

TEST(WalkTest, DepthFirstInByteOrderLeavingOutSkippedDirs) {
  TempDir dir;
  for (const char* f : {"b.txt", "a/z.txt", "a/b/c.txt", "A.txt", "a.txt", "sub/x", "\xc3\xa9.txt",
                        "node_modules/m.js", ".git/HEAD", "build/out.o", "sub/target/t", "sub/dist/d",
                        "buildx/kept"}) {
    dir.Write(f, "x");
  }
  std::vector<std::string> want = {"A.txt", "a/b/c.txt", "a/z.txt", "a.txt", "b.txt", "buildx/kept",
                                   "sub/x", "\xc3\xa9.txt"};
  EXPECT_EQ(Visited(dir.path()), want);
  // A root is entered whatever its name.
  EXPECT_EQ(Visited(dir / "node_modules"), std::vector<std::string>{"m.js"});
  // A missing root, or a file, yields nothing.
  EXPECT_TRUE(Visited(dir / "missing").empty());
  EXPECT_TRUE(Visited(dir / "b.txt").empty());
}

TEST(WalkTest, LinksAreEntriesAndSpecialFilesAreNotOpened) {
  TempDir dir;
  dir.Write("real/f.txt", "x");
  ASSERT_EQ(::symlink("..", (dir / "real/up").c_str()), 0);        // a loop
  ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);         // a link to a directory
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(Visited(dir.path()),
            (std::vector<std::string>{"dangling@", "fifo!", "link@", "real/f.txt", "real/up@"}));
  // The root itself may be reached through a link.
  EXPECT_EQ(Visited(dir / "link"), (std::vector<std::string>{"f.txt", "up@"}));
}

TEST(WalkTest, UnreadableDirectoryIsSkippedSilently) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TempDir dir;
  dir.Write("closed/secret", "x");
  dir.Write("open/f", "x");
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0), 0);
  EXPECT_EQ(Visited(dir.path()), std::vector<std::string>{"open/f"});
  ::chmod((dir / "closed").c_str(), 0700);
}

TEST(WalkTest, CancellationIsCheckedAtEveryEntry) {
  TempDir dir;
  for (int i = 0; i < 50; ++i) dir.Write("f" + std::to_string(100 + i), "x");
  auto ctx = Context::Make();
  int seen = 0;
  auto r = WalkTree(*ctx, dir.path(), [&](const WalkEntry&) {
    if (++seen == 10) ctx->Cancel();
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is<Cancelled>(r.error()));
  EXPECT_EQ(seen, 10);

  // A visitor may stop the walk itself; that is not an error.
  seen = 0;
  auto fresh = Context::Make();
  EXPECT_TRUE(WalkTree(*fresh, dir.path(), [&](const WalkEntry&) { return ++seen < 3; }));
  EXPECT_EQ(seen, 3);
}

// A chain of `depth` directories named "d" below `root` with `leaf` at the
// bottom and a file "x" beside every tenth directory. Built through
// descriptors: the paths are far longer than PATH_MAX.
void MakeChain(const std::string& root, int depth, const std::string& leaf) {
  fs::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(fd);
  for (int i = 0; i < depth; ++i) {
    if (i % 10 == 0) fs::UniqueFd(::openat(fd.get(), "x", O_WRONLY | O_CREAT, 0644));
    ASSERT_EQ(::mkdirat(fd.get(), "d", 0755), 0);
    fd.Reset(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(fd);
  }
  fs::UniqueFd(::openat(fd.get(), leaf.c_str(), O_WRONLY | O_CREAT, 0644));
}

// Removes such a chain without long paths or recursion: the second level is
// moved up in place of the first, one level at a time.
void RemoveChain(const std::string& root) {
  fs::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
  for (;;) {
    fs::UniqueFd top(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY));
    if (!top) break;
    for (const char* f : {"x", "leaf"}) ::unlinkat(top.get(), f, 0);
    if (::renameat(top.get(), "d", fd.get(), "next") != 0) {
      ::unlinkat(fd.get(), "d", AT_REMOVEDIR);
      break;
    }
    ::unlinkat(fd.get(), "d", AT_REMOVEDIR);
    ::renameat(fd.get(), "next", fd.get(), "d");
  }
  ::unlinkat(fd.get(), "x", 0);
}

TEST(WalkTest, TenThousandLevelsDeep) {
  // In memory when possible: removing 10,000 directories from a disk takes
  // tens of seconds on a busy machine.
  struct stat shm;
  TempDir dir(::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp");
  constexpr int kDepth = 10000;
  MakeChain(dir.path(), kDepth, "leaf");
  // Beside the chain, to check that the walk climbs all the way back.
  dir.Write("z.txt", "x");
  int files = 0;
  std::size_t deepest = 0;
  std::string last;
  auto ctx = Context::Make();
  auto r = WalkTree(*ctx, dir.path(), [&](const WalkEntry& e) {
    ++files;
    deepest = std::max(deepest, e.rel.size());
    last = std::string(e.rel);
    // The entry is reachable through its directory's descriptor.
    struct stat st;
    EXPECT_EQ(::fstatat(e.dir_fd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW), 0);
    return true;
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(files, kDepth / 10 + 2);
  EXPECT_EQ(deepest, std::string(2 * kDepth, 'x').size() + std::string("leaf").size());
  EXPECT_EQ(last, "z.txt");
  RemoveChain(dir.path());
}

}  // namespace
}  // namespace vrn::tools
