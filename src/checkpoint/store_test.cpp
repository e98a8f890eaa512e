/*
 * Exercises a checkpoint Store against a real temporary tree. Each test gets a fresh work
 * directory and a store whose directory lies under a config directory that is also its private
 * directory, so anything under config is refused. Tests drive Begin, Save and NoteBash the way the
 * tool hook would. They then check Turns, the number of blobs on disk, and what Rewind, Forget,
 * Close and GC leave behind. Files are written, read and inspected with plain filesystem calls, so
 * every check sees the tree without the store's help.
 */
#include "checkpoint/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

namespace vrn::checkpoint {
namespace {

namespace sfs = std::filesystem;

// A work tree and a checkpoint directory in a private temporary directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrn-ckpt-test-XXXXXX";
    // mkdtemp fills the XXXXXX in place, so the template must be a writable array; a null return
    // stops the test before any path is built on an unfilled template.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    work_ = root_ + "/work";
    sfs::create_directories(work_);
    // The store directory and its parents do not exist yet and New creates them; root_/config is
    // passed as the private directory, so Save refuses the store's own blobs and anything else
    // under config.
    auto s = Store::New(root_ + "/config/checkpoints/s-1", {root_ + "/config"});
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The store is reset before the tree is removed, so its Close runs while its directory still
    // exists; remove_all then takes the rest, and any error is swallowed through ec.
    store_.reset();
    std::error_code ec;
    sfs::remove_all(root_, ec);
  }

  std::string P(const std::string& rel) const { return work_ + "/" + rel; }
  // Parent directories are created first, so a fixture can write a deep path in one call; the
  // ofstream temporary is closed at the end of its statement, before chmod sets the mode, so the
  // umask does not decide the final bits.
  static void Put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    sfs::create_directories(sfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
  }
  static std::string Get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& path) {
    // lstat rather than stat, so for a link the link's own mode is read; only the permission bits
    // are kept, so results compare directly with literals such as 0644.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  static bool IsLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  void Save(const std::string& path) {
    auto r = store_->Save(path);
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::size_t Blobs() const {
    std::size_t n = 0;
    // Counts regular files directly in the store directory, which the tests take as the number of
    // blobs.
    for (const auto& e : sfs::directory_iterator(store_->Dir())) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  std::string root_, work_;
  std::unique_ptr<Store> store_;
};

// Edits of one file across turns: one snapshot per turn, and a rewind goes
// back to the state before the turn named, whatever came after.
TEST_F(StoreTest, EachTurnKeepsTheStateBeforeIt) {
  const std::string f = P("a.txt");
  Put(f, "v0");
  EXPECT_EQ(store_->Begin("first", 0), 1);
  Save(f);
  Put(f, "v1");
  Save(f);  // the second change of the turn keeps the first snapshot
  Put(f, "v1b");
  // The second argument of Begin is the history length; it comes back as hist_len, both in Turns
  // and in the turn reported by Rewind.
  EXPECT_EQ(store_->Begin("second", 4), 2);
  Save(f);
  Put(f, "v2");
  // Both calls are only counted in turn 2's bash field; nothing about them is restored.
  store_->NoteBash();
  store_->NoteBash();

  auto turns = store_->Turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].files.size(), 1u);
  EXPECT_EQ(turns[1].files.size(), 1u);
  EXPECT_EQ(turns[1].hist_len, 4u);
  EXPECT_EQ(turns[1].prompt, "second");
  EXPECT_EQ(turns[1].bash, 2);
  // Two blobs: v0 from turn 1 and v1b from turn 2; the repeated Save in turn 1 made none.
  EXPECT_EQ(Blobs(), 2u);

  // Rewinding to 2 writes back turn 2's snapshot (v1b) and drops turn 2 with its blob, leaving
  // turn 1 and one blob.
  RewindResult r2 = store_->Rewind(2);
  ASSERT_FALSE(r2.error) << r2.error->Message();
  EXPECT_EQ(Get(f), "v1b");
  EXPECT_EQ(r2.turn.n, 2);
  EXPECT_EQ(r2.turn.hist_len, 4u);
  ASSERT_EQ(r2.restored.size(), 1u);
  EXPECT_EQ(r2.restored[0].path, f);
  EXPECT_FALSE(r2.restored[0].deleted);
  EXPECT_EQ(store_->Turns().size(), 1u);
  EXPECT_EQ(Blobs(), 1u);
  // Turn numbers are positions: the next turn is 2 again.
  EXPECT_EQ(store_->Begin("again", 5), 2);
  Save(f);
  Put(f, "v3");

  // Turn 2 again holds a later snapshot of the same file (v1b), yet rewinding to 1 restores turn
  // 1's v0; it also empties the store of turns and blobs.
  RewindResult r1 = store_->Rewind(1);
  ASSERT_FALSE(r1.error) << r1.error->Message();
  EXPECT_EQ(Get(f), "v0");
  EXPECT_TRUE(store_->Turns().empty());
  EXPECT_EQ(Blobs(), 0u);
}

// What a rewind must put back exactly, one fixture per kind of file.
TEST_F(StoreTest, RestoresTheTreeExactly) {
  // Each case builds the tree at one deep path, snapshots it in a fresh turn 1, changes it,
  // rewinds to 1 and checks the result; deleted is what the report must say for that path, and
  // restored is the report's length.
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> before;  // the tree before the turn
    std::function<void(const std::string& path)> turn;    // what the turn does after the snapshot
    std::function<void(const std::string& path)> check;   // the tree after the rewind
    bool deleted;
    std::size_t restored = 1;  // entries of the report
  };
  // The length 11 is given so the embedded NUL bytes are kept; the const char* constructor would
  // stop at the first one.
  const std::string binary("\0\x01\xff\xfe\r\n\0tail", 11);
  // This file lies outside work_, so a check can see that a rewind never writes through a link
  // that points at it.
  const std::string outside = root_ + "/outside.txt";
  const std::vector<Case> cases = {
      {"no trailing newline",
       [](const std::string& p) { Put(p, "line one\nline two"); },
       [](const std::string& p) { Put(p, "line one\nline 2\n"); },
       [](const std::string& p) { EXPECT_EQ(Get(p), "line one\nline two"); }, false},
      {"binary content",
       [&](const std::string& p) { Put(p, binary); },
       [](const std::string& p) { Put(p, "text"); },
       [&](const std::string& p) { EXPECT_EQ(Get(p), binary); }, false},
      {"empty file",
       [](const std::string& p) { Put(p, ""); },
       [](const std::string& p) { Put(p, "now full"); },
       [](const std::string& p) {
         EXPECT_TRUE(sfs::is_regular_file(p));
         EXPECT_EQ(Get(p), "");
       }, false},
      {"created by the turn is removed",
       [](const std::string&) {},
       [](const std::string& p) { Put(p, "new"); },
       [](const std::string& p) { EXPECT_FALSE(sfs::exists(sfs::symlink_status(p))); }, true},
      {"deleted with its directories comes back with them and its mode",
       [](const std::string& p) { Put(p, "#!/bin/sh\necho hi\n", 0755); },
       [&](const std::string&) { sfs::remove_all(P("deep")); },
       [](const std::string& p) {
         EXPECT_EQ(Get(p), "#!/bin/sh\necho hi\n");
         EXPECT_EQ(Mode(p), 0755u);
       }, false},
      {"a file still there keeps its current mode",
       [](const std::string& p) { Put(p, "old", 0644); },
       [](const std::string& p) { Put(p, "new", 0600); },
       [](const std::string& p) {
         // The bytes come back, but the 0600 the turn set stays, unlike the deleted script above,
         // which got back its recorded 0755.
         EXPECT_EQ(Get(p), "old");
         EXPECT_EQ(Mode(p), 0600u);
       }, false},
      {"a link planted at the path is replaced, not followed",
       [](const std::string& p) { Put(p, "mine"); },
       [&](const std::string& p) {
         // The turn swaps the file for a link to a file outside the tree; the rewind must put the
         // recorded bytes in place of the link and leave outside.txt as it is.
         Put(outside, "outside");
         sfs::remove(p);
         sfs::create_symlink(outside, p);
       },
       [&](const std::string& p) {
         EXPECT_FALSE(IsLink(p));
         EXPECT_EQ(Get(p), "mine");
         EXPECT_EQ(Get(outside), "outside");
       }, false},
      // A dangling link: the file it leads to did not exist either, and a
      // rewind removes whatever was written there through it.
      {"a link comes back as the same link",
       [](const std::string& p) {
         sfs::create_directories(sfs::path(p).parent_path());
         sfs::create_symlink("../elsewhere/target", p);
       },
       [](const std::string& p) {
         sfs::remove(p);
         Put(p, "a file now");
       },
       [](const std::string& p) {
         EXPECT_TRUE(IsLink(p));
         EXPECT_EQ(sfs::read_symlink(p).string(), "../elsewhere/target");
       }, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same path two directories deep, and the deep tree is cleared first, so
    // one case's leftovers cannot affect the next.
    const std::string p = P("deep/er/file.bin");
    sfs::remove_all(P("deep"));
    c.before(p);
    // The previous case's rewind to 1 dropped its turn, so this Begin is turn 1 again, which is
    // why every case rewinds to 1.
    store_->Begin(c.name, 0);
    Save(p);
    c.turn(p);
    RewindResult r = store_->Rewind(1);
    ASSERT_FALSE(r.error) << r.error->Message();
    ASSERT_EQ(r.restored.size(), c.restored);
    // The entry is searched by path rather than taken at index 0, since the link case also reports
    // the file the link leads to.
    const auto at = std::find_if(r.restored.begin(), r.restored.end(), [&](const Restored& x) { return x.path == p; });
    ASSERT_NE(at, r.restored.end());
    EXPECT_EQ(at->deleted, c.deleted);
    c.check(p);
    EXPECT_TRUE(store_->Turns().empty());
    // No temporary file is left beside it.
    for (const auto& e : sfs::directory_iterator(sfs::path(p).parent_path())) {
      // A restore writes to a temporary in the same directory and renames it over the path; a name
      // containing .vrn-rewind- here would be one left behind.
      EXPECT_EQ(e.path().filename().string().find(".vrn-rewind-"), std::string::npos) << e.path();
    }
  }
}

// A write through a link changes the file it leads to: both come back.
TEST_F(StoreTest, AFileWrittenThroughALinkComesBackToo) {
  const std::string target = P("real.txt"), link = P("link.txt");
  Put(target, "before");
  // The target text is relative and resolves from the link's directory, so the link leads to
  // real.txt.
  sfs::create_symlink("real.txt", link);
  store_->Begin("edit through the link", 0);
  // Saving the link records the link itself and, since it leads to a regular file, real.txt under
  // its own path; that gives the two report entries below.
  Save(link);
  Put(link, "after");  // writes through the link
  ASSERT_EQ(Get(target), "after");
  RewindResult r = store_->Rewind(1);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_TRUE(IsLink(link));
  EXPECT_EQ(Get(target), "before");
  EXPECT_EQ(r.restored.size(), 2u);
}

TEST_F(StoreTest, BadTurnNumbersChangeNothing) {
  const std::string f = P("a.txt");
  Put(f, "v0");
  store_->Begin("one", 0);
  Save(f);
  Put(f, "v1");
  // 0 and -1 lie below the first turn, and 2 and 7 lie past the only one; each must fail with the
  // same message and restore nothing.
  for (int n : {0, -1, 2, 7}) {
    RewindResult r = store_->Rewind(n);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Message(), "no such turn: " + std::to_string(n));
    EXPECT_TRUE(r.restored.empty());
  }
  EXPECT_EQ(Get(f), "v1");
  EXPECT_EQ(store_->Turns().size(), 1u);
  EXPECT_EQ(Blobs(), 1u);
}

// One path that cannot be restored: the others still are, the first error
// is reported with its path, and the turns stay for another try.
TEST_F(StoreTest, APartialRewindKeepsTheTurns) {
  const std::string a = P("a.txt"), b = P("b");
  Put(a, "v0");
  store_->Begin("one", 0);
  Save(a);
  Save(b);  // absent
  Put(a, "v1");
  // Writing b/inside turns b into a non-empty directory, so removing b (which had not existed)
  // fails, while a is still restored.
  Put(b + "/inside", "a directory now stands where nothing was");
  RewindResult r = store_->Rewind(1);
  ASSERT_TRUE(r.error);
  // The first error is prefixed with its path and a colon.
  EXPECT_TRUE(r.error->Message().starts_with(b + ": ")) << r.error->Message();
  ASSERT_EQ(r.restored.size(), 1u);
  EXPECT_EQ(r.restored[0].path, a);
  EXPECT_EQ(Get(a), "v0");
  // Even on error the turn rewound to is reported, and the turn and its one blob stay, so a later
  // Rewind(1) can try again.
  EXPECT_EQ(r.turn.n, 1);
  EXPECT_EQ(store_->Turns().size(), 1u);
  EXPECT_EQ(Blobs(), 1u);
}

TEST_F(StoreTest, BlobsArePrivateExactAndGoneOnClose) {
  const std::string f = P("secret.env");
  Put(f, "TOKEN=abc123\n");
  store_->Begin("one", 0);
  Save(f);
  const std::string dir = store_->Dir();
  EXPECT_EQ(Mode(dir), 0700u);
  auto turns = store_->Turns();
  ASSERT_EQ(turns[0].files.size(), 1u);
  const Snap& s = turns[0].files[0];
  // The blob is 0600 and holds the file's bytes exactly, with nothing masked.
  EXPECT_EQ(Mode(s.blob), 0600u);
  EXPECT_EQ(Get(s.blob), "TOKEN=abc123\n");
  // "%03d-%d-%s": turn, sequence number, 12 hex digits of the path's digest.
  const std::string name = sfs::path(s.blob).filename().string();
  EXPECT_TRUE(name.starts_with("001-1-")) << name;
  // Six characters for "001-1-" plus twelve digest digits; the sequence number here is a single
  // digit.
  EXPECT_EQ(name.size(), 6u + 12u);
  // Forget removes the turns and blobs but keeps the directory, so the store still works for the
  // next Begin.
  store_->Forget();
  EXPECT_TRUE(store_->Turns().empty());
  EXPECT_EQ(Blobs(), 0u);
  EXPECT_TRUE(sfs::exists(dir));
  // A new turn and blob after Forget, so the destructor's Close has a non-empty directory to
  // remove.
  store_->Begin("two", 0);
  Save(f);
  store_.reset();  // the destructor closes
  EXPECT_FALSE(sfs::exists(dir));
}

TEST_F(StoreTest, RefusesWhatItMustNotCopy) {
  // The program's own files, directly or through a link.
  Put(root_ + "/config/token", "secret");
  // A link inside the work tree that leads into the private config directory; refusing it means
  // Save checks where a link leads, not only its own path.
  sfs::create_symlink(root_ + "/config/token", P("innocent"));
  store_->Begin("one", 0);
  EXPECT_FALSE(store_->Save(root_ + "/config/token"));
  EXPECT_FALSE(store_->Save(P("innocent")));
  // A FIFO is refused at once (opening it for reading would block).
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
  EXPECT_FALSE(store_->Save(P("pipe")));
  EXPECT_FALSE(store_->Save(work_));  // a directory
  // Every refusal recorded nothing: the turn holds no snapshots and no blob was written.
  EXPECT_TRUE(store_->Turns()[0].files.empty());
  EXPECT_EQ(Blobs(), 0u);
}

TEST_F(StoreTest, ADisabledStoreIsHarmless) {
  auto s = Store::New("");
  ASSERT_TRUE(s);
  Store& off = **s;
  EXPECT_FALSE(off.Enabled());
  // Even when disabled, Begin returns 1 and Save reports success; only Rewind reports an error.
  EXPECT_EQ(off.Begin("one", 0), 1);
  EXPECT_TRUE(off.Save(P("a.txt")));
  off.NoteBash();
  RewindResult r = off.Rewind(1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "checkpoints are disabled");
  // Nothing before a turn began either.
  store_->NoteBash();
  // No Begin has run on this enabled store, so Save returns success, records nothing, and Turns
  // stays empty.
  EXPECT_TRUE(store_->Save(P("a.txt")));
  EXPECT_TRUE(store_->Turns().empty());
}

TEST_F(StoreTest, GCRemovesOnlyOldStoreDirectories) {
  const std::string parent = root_ + "/gc";
  // The file is written before the directory is backdated, because creating an entry would reset
  // the directory's modification time; only that directory's own time is moved back by h.
  auto age = [&](const std::string& name, std::chrono::hours h) {
    sfs::create_directories(parent + "/" + name + "/sub");
    Put(parent + "/" + name + "/001-1-abc", "x");
    sfs::last_write_time(parent + "/" + name, sfs::file_time_type::clock::now() - h);
  };
  // Eight days against the seven-day limit below, so "old" goes with everything in it; "yesterday"
  // is one day old and stays.
  age("old", std::chrono::hours(24 * 8));
  age("yesterday", std::chrono::hours(24));
  Put(parent + "/old-file", "not a directory");
  sfs::last_write_time(parent + "/old-file", sfs::file_time_type::clock::now() - std::chrono::hours(24 * 9));
  // A link to an old directory elsewhere: neither it nor its target goes.
  age("../elsewhere", std::chrono::hours(24 * 9));
  sfs::create_directory_symlink(root_ + "/elsewhere", parent + "/link");

  Store::GC(parent, std::chrono::hours(24 * 7));
  EXPECT_FALSE(sfs::exists(parent + "/old"));
  EXPECT_TRUE(sfs::exists(parent + "/yesterday/001-1-abc"));
  EXPECT_TRUE(sfs::exists(parent + "/old-file"));
  EXPECT_TRUE(sfs::exists(root_ + "/elsewhere/001-1-abc"));
  // A parent that does not exist is skipped silently.
  Store::GC(root_ + "/missing", std::chrono::hours(1));  // no error, nothing happens
}

TEST_F(StoreTest, BeginMarksTheDirectoryInUse) {
  const std::string dir = store_->Dir();
  // The store's directory is backdated past the GC limit; Begin resets its times to now, so a GC
  // of the parent keeps it.
  sfs::last_write_time(dir, sfs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  store_->Begin("one", 0);
  Store::GC(sfs::path(dir).parent_path().string(), std::chrono::hours(24 * 7));
  EXPECT_TRUE(sfs::exists(dir));
}

}  // namespace
}  // namespace vrn::checkpoint
