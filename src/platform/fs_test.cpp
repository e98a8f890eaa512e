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
    char tmpl[] = "/tmp/vrn-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static int mode_of(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  std::string dir_;
};

TEST_F(FsTest, AtomicWriteCreatesPrivateFileAndDirsAndReplacesWhole) {
  ::umask(022);
  std::string path = join(dir_, "a/b/token");
  ASSERT_TRUE(write_file_atomic(path, "first"));
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(mode_of(join(dir_, "a")), 0700);
  EXPECT_EQ(mode_of(join(dir_, "a/b")), 0700);
  ASSERT_TRUE(write_file_atomic(path, "second, longer"));
  EXPECT_EQ(read_file(path).value(), "second, longer");
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(join(dir_, "a/b"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(FsTest, ExclusiveCreateRefusesExistingFile) {
  std::string path = join(dir_, "lock");
  ASSERT_TRUE(create_exclusive(path, "1"));
  EXPECT_EQ(mode_of(path), 0600);
  auto again = create_exclusive(path, "2");
  ASSERT_FALSE(again);
  EXPECT_EQ(as<SystemError>(again.error())->code, EEXIST);
  EXPECT_EQ(read_file(path).value(), "1");
}

TEST_F(FsTest, ReadMissingFileReportsPathAndEnoent) {
  auto r = read_file(join(dir_, "missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(as<SystemError>(r.error())->code, ENOENT);
  EXPECT_NE(r.error().message().find("missing"), std::string::npos);
}

TEST_F(FsTest, MakePrivateDirsFailsOnFileInTheWay) {
  ASSERT_TRUE(write_file_atomic(join(dir_, "f"), "x"));
  EXPECT_FALSE(make_private_dirs(join(dir_, "f")));
}

TEST(FsPath, DirnameAndJoin) {
  EXPECT_EQ(dirname("/a/b"), "/a");
  EXPECT_EQ(dirname("/a"), "/");
  EXPECT_EQ(dirname("a"), ".");
  EXPECT_EQ(join("/a/", "/b"), "/a/b");
  EXPECT_EQ(join("", "b"), "b");
}

}  // namespace
}  // namespace vrn::fs
