/*
 * Tests the lexical path helpers with case tables: CleanPath normalisation, Abs resolution against
 * a working directory and $HOME, RelativePath including climbs out of cwd, and Rel's choice
 * between a relative and an unchanged path. HomeEnv pins $HOME for the tests that read it and
 * restores the previous state when it goes out of scope.
 */
#include "tools/paths.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vrn::tools {
namespace {

// Sets $HOME (or unsets it) for one test and restores it afterwards.
class HomeEnv {
 public:
  explicit HomeEnv(const char* value) {
    // The old value is copied, because the pointer from getenv may no longer be valid after setenv
    // or unsetenv.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value != nullptr) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeEnv() {
    // An unset HOME is restored as unset, not as an empty value.
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was unset, which distinguishes that state from HOME set to "".
  std::optional<std::string> saved_;
};

TEST(PathsTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {".", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"/a/./b/.", "/a/b"}, {"/a/b/../c", "/a/c"},
      {"/../..", "/"},     {"/a/../..", "/"},    {"a/../..", ".."},
      {"../a/..", ".."},   {"a/./b", "a/b"},     {"a/..", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathsTest, AbsResolvesAgainstCwdAndHome) {
  // The guard lives for the whole test, so every case sees /home/u.
  HomeEnv home("/home/u");
  struct Case {
    const char* cwd;
    const char* path;
    const char* want;
  } cases[] = {
      {"/w", "", "/w"},
      {"/w/", "", "/w/"},  // an empty path gives cwd unchanged, not cleaned
      {"/w", "a/../b", "/w/b"},
      {"/w", "/etc/x", "/etc/x"},
      {"/w", "/etc//./x/", "/etc/x"},
      {"/w", "~/n", "/home/u/n"},
      {"/w", "~n", "/home/u/n"},
      {"/w", "~", "/home/u"},
      {"/w", "~/../x", "/home/x"},
      {"/w", "../../../x", "/x"},
      {"/w", ".", "/w"},
      {"/w", "a/link/../b", "/w/a/b"},  // lexical: links are not followed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Abs(c.cwd, c.path), c.want) << c.cwd << " + " << c.path;
  }
}

TEST(PathsTest, AbsWithoutHomeTreatsTildeAsAName) {
  // Both an unset and an empty HOME make "~" an ordinary path element. Each iteration's guard
  // restores the environment before the next one starts.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    HomeEnv home(value);
    EXPECT_EQ(Abs("/w", "~/n"), "/w/~/n");
    EXPECT_EQ(Abs("/w", "~"), "/w/~");
  }
}

TEST(PathsTest, RelativePathMayClimbOut) {
  EXPECT_EQ(RelativePath("/w/sub", "/w/x"), "../x");
  EXPECT_EQ(RelativePath("/w", "/etc/x"), "../etc/x");
  EXPECT_EQ(RelativePath("/w", "/w/a"), "a");
  EXPECT_EQ(RelativePath("/w", "/w"), ".");
  // One absolute path and one relative path have no lexical relation, so the result is "".
  EXPECT_EQ(RelativePath("/w", "rel/x"), "");
}

TEST(PathsTest, RelShowsPathsInsideCwdRelativeAndOthersUnchanged) {
  struct Case {
    const char* cwd;
    const char* path;
    const char* want;
  } cases[] = {
      {"/w", "/w/a/b", "a/b"},
      {"/w", "/w", "."},
      {"/w/", "/w/a", "a"},
      {"/", "/a", "a"},
      {"/w", "/etc/x", "/etc/x"},
      {"/w/sub", "/w/x", "/w/x"},    // would be ../x
      {"/w", "/wx/y", "/wx/y"},      // a common prefix is not a common directory
      {"/w", "/w/..foo", "/w/..foo"},  // any result beginning with ".." is refused
      {"/w", "rel/x", "rel/x"},      // one absolute, one relative: no relation
      {"/w", "/w//a/./b", "a/b"},
  };
  // The "/w/sub" to "/w/x" case shows Rel refusing the "../x" that RelativePath would give and
  // returning the absolute path instead.
  for (const Case& c : cases) {
    EXPECT_EQ(Rel(c.cwd, c.path), c.want) << c.cwd << " -> " << c.path;
  }
}

}  // namespace
}  // namespace vrn::tools
