/*
 * Tests the file helpers: atomic writes that set private modes and create parent directories,
 * exclusive creation, error reporting on reads, private directory creation, and the path helpers.
 * Each fixture test gets its own directory from mkdtemp in SetUp, and TearDown removes it.
 */
#include "platform/fs.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace vrn::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/vrn-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static int ModeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Keeps only the permission bits, so the file-type bits don't spoil comparisons with 0600 or
    // 0700.
    return st.st_mode & 0777;
  }
  std::string dir_;
};

TEST_F(FsTest, AtomicWriteCreatesPrivateFileAndDirsAndReplacesWhole) {
  ::umask(022);
  std::string path = Join(dir_, "a/b/token");
  ASSERT_TRUE(WriteFileAtomic(path, "first"));
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(Join(dir_, "a")), 0700);
  EXPECT_EQ(ModeOf(Join(dir_, "a/b")), 0700);
  ASSERT_TRUE(WriteFileAtomic(path, "second, longer"));
  EXPECT_EQ(ReadFile(path).value(), "second, longer");
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(Join(dir_, "a/b"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(FsTest, ExclusiveCreateRefusesExistingFile) {
  std::string path = Join(dir_, "lock");
  ASSERT_TRUE(CreateExclusive(path, "1"));
  EXPECT_EQ(ModeOf(path), 0600);
  auto again = CreateExclusive(path, "2");
  ASSERT_FALSE(again);
  EXPECT_EQ(As<SystemError>(again.error())->code, EEXIST);
  EXPECT_EQ(ReadFile(path).value(), "1");
}

TEST_F(FsTest, ReadMissingFileReportsPathAndEnoent) {
  auto r = ReadFile(Join(dir_, "missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(As<SystemError>(r.error())->code, ENOENT);
  EXPECT_NE(r.error().Message().find("missing"), std::string::npos);
}

TEST_F(FsTest, MakePrivateDirsFailsOnFileInTheWay) {
  ASSERT_TRUE(WriteFileAtomic(Join(dir_, "f"), "x"));
  // A regular file already at the path must make the call fail.
  EXPECT_FALSE(MakePrivateDirs(Join(dir_, "f")));
}

TEST(FsPath, DirnameAndJoin) {
  EXPECT_EQ(Dirname("/a/b"), "/a");
  EXPECT_EQ(Dirname("/a"), "/");
  EXPECT_EQ(Dirname("a"), ".");
  EXPECT_EQ(Join("/a/", "/b"), "/a/b");
  EXPECT_EQ(Join("", "b"), "b");
}

}  // namespace
}  // namespace vrn::fs
