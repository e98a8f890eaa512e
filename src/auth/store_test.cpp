/*
 * These tests run Store against temporary directories, with no keyring or with the FakeKeyring
 * helper. They cover file round trips and modes, empty and error cases, and the fallback from
 * refused keyring writes to the file. The merge rules are driven by a table whose stored sets are
 * injected through SetLoader, and SaveMerged is checked against real files.
 */
#include "auth/store.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "auth/auth_test_util.h"
#include "platform/fs.h"

namespace vrn::auth {
namespace {

using testing::FakeKeyring;
using testing::file_mode;
using testing::make_store;
using testing::TempDir;

// The access token is derived from the refresh token and the expiry is fixed, so two sessions with
// the same arguments compare equal.
Creds Session(std::string refresh, std::string dpop, std::string user = "u1") {
  Creds c;
  c.mode = "session";
  c.access_token = "access-" + refresh;
  c.refresh_token = std::move(refresh);
  c.access_expires_at = 1700000000;
  c.user_id = std::move(user);
  c.dpop_key = std::move(dpop);
  return c;
}

// The names are sorted so the comparison does not depend on directory iteration order.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- File storage ------------------------------------------------------------

TEST(StoreFile, RoundTripsWithPrivateModes) {
  TempDir tmp;
  // Save must create both missing levels, which are checked below for mode 0700.
  const std::string dir = tmp.sub("config/vrn");  // neither level exists yet
  Store store = make_store(dir, nullptr);

  // The 2500-character key exceeds the 2000-byte keyring limit. There is no keyring here, but the
  // file must still hold the key in full.
  Creds c = Session("r1", std::string(2500, 'k'));
  c.proof_key = "pk";
  ASSERT_TRUE(store.Save(c).has_value());
  EXPECT_EQ(c.storage, "file:" + dir + "/token");
  EXPECT_EQ(file_mode(dir + "/token"), 0600);
  EXPECT_EQ(file_mode(dir), 0700);
  EXPECT_EQ(file_mode(tmp.sub("config")), 0700);
  EXPECT_EQ(*fs::ReadFile(dir + "/token"), EncodeCreds(c));  // dpop_key included
  EXPECT_EQ(DirEntries(dir), std::vector<std::string>{"token"});  // no temporary left

  auto back = store.Load();
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The loaded set equals `c` including storage, because Save and Load both set that field to the
  // same "file:" path.
  EXPECT_EQ(*back, c);

  // Rewriting replaces the whole file.
  Creds key;
  key.mode = "key";
  key.api_key = "sk-0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(store.Save(key).has_value());
  EXPECT_EQ(*fs::ReadFile(dir + "/token"), EncodeCreds(key));
  EXPECT_EQ(file_mode(dir + "/token"), 0600);
}

TEST(StoreFile, LoadOfNothingIsAnEmptySet) {
  TempDir tmp;
  // A directory that does not exist yields an empty set, not an error.
  auto missing = make_store(tmp.sub("nowhere"), nullptr).Load();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, Creds{});

  // When config_dir fails, Load gives an empty set and Clear succeeds, but Save reports the
  // directory error.
  Store unknown(StoreOptions{[]() -> Result<std::string> { return Fail("no home"); }, nullptr});
  auto none = unknown.Load();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->mode, "");
  EXPECT_TRUE(unknown.Clear().has_value());
  Creds c = Session("r", "d");
  EXPECT_FALSE(unknown.Save(c).has_value());
}

TEST(StoreFile, CorruptOrUnreadableFileIsAnError) {
  TempDir tmp;
  Store store = make_store(tmp.path(), nullptr);
  { std::ofstream(tmp.sub("token")) << R"({"mode":"session","refresh_token":"SECRET)"; }
  auto corrupt = store.Load();
  ASSERT_FALSE(corrupt.has_value());
  // The exact message names the file and shows none of its content.
  EXPECT_EQ(corrupt.error().Message(), tmp.sub("token") + ": invalid JSON");

  std::filesystem::remove(tmp.sub("token"));
  // A directory named `token` makes the read fail with an error other than ENOENT.
  std::filesystem::create_directories(tmp.sub("token/x"));
  auto unreadable = store.Load();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().Message().find(tmp.sub("token")), std::string::npos);
  // Clear reports a removal failure other than "does not exist".
  EXPECT_FALSE(store.Clear().has_value());
}

TEST(StoreFile, SaveIntoAFileInsteadOfADirectoryFails) {
  TempDir tmp;
  { std::ofstream(tmp.sub("plain")) << "x"; }
  // The configuration directory path is a regular file, so creating the private directories fails.
  Store store = make_store(tmp.sub("plain"), nullptr);
  Creds c = Session("r", "d");
  EXPECT_FALSE(store.Save(c).has_value());
}

TEST(StoreFile, ClearRemovesTheFile) {
  TempDir tmp;
  Store store = make_store(tmp.path(), nullptr);
  Creds c = Session("r", "d");
  ASSERT_TRUE(store.Save(c).has_value());
  ASSERT_TRUE(store.Clear().has_value());
  EXPECT_FALSE(fs::Exists(tmp.sub("token")));
  EXPECT_TRUE(store.Clear().has_value());  // nothing left: still fine
  EXPECT_EQ(store.Load()->mode, "");
}

// ---- Keyring failures fall back to the file ------------------------------------

TEST(StoreKeyringFallback, FailuresGoToTheFileSilently) {
  // `fail_get` is only switched on after Save, so Load is forced to the file while Save itself
  // still sees a working Get.
  struct Case {
    const char* name;
    bool fail_get;
    bool fail_set_all;
    const char* fail_set_account;
  };
  const Case cases[] = {
      {"keyring refuses everything", true, true, ""},
      {"default item refused", false, false, "default"},
      {"dpop item refused", false, false, "dpop"},
  };
  for (const auto& tc : cases) {
    TempDir tmp;
    auto kr = std::make_shared<FakeKeyring>();
    kr->fail_set_all = tc.fail_set_all;
    kr->fail_set_account = tc.fail_set_account;
    Store store = make_store(tmp.path(), kr);
    Creds c = Session("r", "dpop-key");
    ASSERT_TRUE(store.Save(c).has_value()) << tc.name;
    EXPECT_EQ(c.storage, "file:" + tmp.sub("token")) << tc.name;
    // Save deletes both keyring items after any refused write, so nothing is left in the fake.
    EXPECT_TRUE(kr->items.empty()) << tc.name;  // a half-written keyring set is removed
    kr->fail_get = tc.fail_get;
    auto back = store.Load();
    ASSERT_TRUE(back.has_value()) << tc.name;
    EXPECT_EQ(*back, c) << tc.name;
  }
}

// ---- Merge rules -------------------------------------------------------------------

TEST(StoreMerge, RulesTable) {
  struct Case {
    const char* name;
    Creds mine;
    // This is a Result so a case can supply an unreadable stored set.
    Result<Creds> stored;
    bool found;  // storedSession
    bool newer;
    bool other;
  };
  Creds key;
  key.mode = "key";
  key.api_key = "sk-x";
  // A session with an empty refresh token, which StoredSession rejects.
  Creds no_refresh = Session("", "d1");
  const Case cases[] = {
      {"key sign-in in memory", key, Session("r2", "d1"), false, false, false},
      {"stored set unreadable", Session("r1", "d1"), Fail("broken"), false, false, false},
      {"stored key sign-in", Session("r1", "d1"), key, false, false, false},
      {"stored session without refresh token", Session("r1", "d1"), no_refresh, false, false, false},
      {"same tokens", Session("r1", "d1"), Session("r1", "d1"), true, false, false},
      {"refreshed elsewhere", Session("r1", "d1"), Session("r2", "d1"), true, true, false},
      {"signed in anew elsewhere", Session("r1", "d1"), Session("r2", "d2"), true, false, true},
      {"same refresh token, new key", Session("r1", "d1"), Session("r1", "d2"), true, false, true},
      {"stored without key", Session("r1", "d1"), Session("r2", ""), true, false, false},
      {"mine without key", Session("r1", ""), Session("r2", "d1"), true, false, false},
      {"other user", Session("r1", "d1", "u1"), Session("r2", "d1", "u2"), false, false, false},
      {"stored user unknown", Session("r1", "d1", "u1"), Session("r2", "d1", ""), true, true, false},
      {"my user unknown", Session("r1", "d2", ""), Session("r2", "d1", "u2"), true, false, true},
  };
  TempDir tmp;
  for (const auto& tc : cases) {
    // Each case gets a fresh store with its own loader; `reads` counts the stored-set reads made
    // by that case.
    Store store = make_store(tmp.path(), nullptr);
    int reads = 0;
    store.SetLoader([&]() -> Result<Creds> {
      ++reads;
      return tc.stored;
    });
    EXPECT_EQ(store.StoredSession(tc.mine).has_value(), tc.found) << tc.name;
    auto newer = store.Newer(tc.mine);
    EXPECT_EQ(newer.has_value(), tc.newer) << tc.name;
    if (newer) {
      EXPECT_EQ(newer->refresh_token, tc.stored->refresh_token) << tc.name;
    }
    EXPECT_EQ(store.OtherLogin(tc.mine), tc.other) << tc.name;
    if (tc.mine.mode == "key") {
      // A key sign-in never reads the stored set, because StoredSession returns first.
      EXPECT_EQ(reads, 0) << tc.name;  // nothing to merge
    }
  }
}

TEST(StoreMerge, SaveMergedSparesAnotherLogin) {
  TempDir tmp;
  Store store = make_store(tmp.path(), nullptr);
  // Their key differs from mine, so SaveMerged must keep the stored file byte for byte and still
  // report success.
  Creds theirs = Session("r9", "their-key");
  ASSERT_TRUE(store.Save(theirs).has_value());
  const std::string before = *fs::ReadFile(tmp.sub("token"));

  Creds mine = Session("r1", "my-key");
  auto ctx = Context::Make();
  ASSERT_TRUE(store.SaveMerged(mine, *ctx).has_value());
  EXPECT_EQ(*fs::ReadFile(tmp.sub("token")), before);
  // No refresh.lock file is expected to be left once the lock is released.
  EXPECT_FALSE(fs::Exists(tmp.sub("refresh.lock")));
}

TEST(StoreMerge, SaveMergedAdoptsNewerTokensAndKeepsTheRest) {
  TempDir tmp;
  Store store = make_store(tmp.path(), nullptr);
  // The stored set shares my DPoP key but holds a newer refresh token, access token and expiry.
  Creds theirs = Session("r2", "same-key");
  theirs.access_token = "a2";
  theirs.access_expires_at = 1800000000;
  ASSERT_TRUE(store.Save(theirs).has_value());

  Creds mine = Session("r1", "same-key");
  mine.proof_key = "fresh-proof-key";
  mine.proof_kid = "kid-7";
  auto ctx = Context::Make();
  ASSERT_TRUE(store.SaveMerged(mine, *ctx).has_value());
  EXPECT_EQ(mine.access_token, "a2");
  EXPECT_EQ(mine.refresh_token, "r2");
  EXPECT_EQ(mine.access_expires_at, 1800000000);
  auto stored = store.Load();
  ASSERT_TRUE(stored.has_value());
  // The stored set equals `mine` including storage, because Save set mine.storage.
  EXPECT_EQ(*stored, mine);
  EXPECT_EQ(stored->proof_key, "fresh-proof-key");
  EXPECT_FALSE(fs::Exists(tmp.sub("refresh.lock")));

  // Nothing stored: a plain save.
  TempDir empty;
  // An empty store: StoredSession finds no session, so SaveMerged reduces to a plain Save.
  Store fresh = make_store(empty.path(), nullptr);
  Creds first = Session("r1", "k");
  ASSERT_TRUE(fresh.SaveMerged(first, *ctx).has_value());
  EXPECT_EQ(*fresh.Load(), first);
}

}  // namespace
}  // namespace vrn::auth
