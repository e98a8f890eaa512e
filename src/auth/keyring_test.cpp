// The store against a keyring: an in-memory one always, and the real Secret
// Service when VRN_TEST_KEYRING=1 (scripts/with-keyring provides a private
// D-Bus session with a throw-away gnome-keyring; the ctest entry
// auth_keyring_test runs it that way).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_test_util.h"
#include "auth/store.h"
#include "platform/fs.h"

// The process environment, copied and filtered for the child process below.
extern char** environ;

namespace vrn::auth {
namespace {

using testing::FakeKeyring;
using testing::make_store;
using testing::TempDir;

enum class Kind { kFake, kSecretService };

// Unset and empty are treated the same.
std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Every test runs twice, against the in-memory keyring and against the Secret Service, with a
// store over a fresh temporary directory.
class KeyringStore : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kFake) {
      keyring_ = std::make_shared<FakeKeyring>();
    } else {
      // Skips in order: not opted in, tools missing, no session bus.
      if (EnvOrEmpty("VRN_TEST_KEYRING") != "1") {
        GTEST_SKIP() << "real keyring tests run with VRN_TEST_KEYRING=1 (see scripts/with-keyring)";
      }
      if (!EnvOrEmpty("VRN_KEYRING_MISSING").empty()) {
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
      }
      if (EnvOrEmpty("DBUS_SESSION_BUS_ADDRESS").empty()) {
        GTEST_SKIP() << "no D-Bus session";
      }
      // Never the real service name: a developer's own sign-in stays untouched.
      keyring_ = SecretServiceKeyring("vrn-cli-test-" + std::to_string(::getpid()));
    }
    // Built only after keyring_ is set, which is why store_ is an optional.
    store_.emplace(make_store(tmp_.path(), keyring_));
  }
  void TearDown() override {
    // Removes both accounts the store writes, ignoring errors, so a real keyring keeps no test
    // items; keyring_ is null when SetUp skipped.
    if (keyring_) {
      (void)keyring_->Delete("default");
      (void)keyring_->Delete("dpop");
    }
  }

  // A failed Get counts as a test failure and still returns nullopt, so callers compare it as
  // absent.
  std::optional<std::string> Item(const char* account) {
    auto r = keyring_->Get(account);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : std::nullopt;
  }

  // Session credentials whose DPoP key decides where the store puts them.
  static Creds Session(std::string dpop) {
    Creds c;
    c.mode = "session";
    c.access_token = "access";
    c.refresh_token = "refresh";
    c.access_expires_at = 1700000000;
    c.user_id = "u1";
    c.scope = "cli";
    c.dpop_key = std::move(dpop);
    return c;
  }

  TempDir tmp_;
  std::shared_ptr<Keyring> keyring_;
  std::optional<Store> store_;
};

TEST_P(KeyringStore, ItemsCanBeSetReadReplacedAndDeleted) {
  EXPECT_EQ(Item("default"), std::nullopt);
  // Quotes, non-ASCII bytes and an escaped newline must come back byte for byte.
  const std::string secret = "{\"mode\":\"key\",\"api_key\":\"sk-\xd0\xb6\\n\"}";
  ASSERT_TRUE(keyring_->Set("default", secret).has_value());
  EXPECT_EQ(Item("default"), secret);
  ASSERT_TRUE(keyring_->Set("default", "second").has_value());
  EXPECT_EQ(Item("default"), "second");
  EXPECT_EQ(Item("dpop"), std::nullopt);  // accounts are separate
  ASSERT_TRUE(keyring_->Delete("default").has_value());
  EXPECT_EQ(Item("default"), std::nullopt);
  EXPECT_TRUE(keyring_->Delete("default").has_value());  // absent: fine
}

TEST_P(KeyringStore, SaveUsesTheKeyringAndRemovesAnOlderFile) {
  { std::ofstream(tmp_.sub("token")) << R"({"mode":"key","api_key":"old"})"; }
  Creds c = Session("{\"kty\":\"EC\",\"d\":\"secret\"}");
  ASSERT_TRUE(store_->Save(c).has_value());
  EXPECT_EQ(c.storage, "keychain");
  EXPECT_FALSE(fs::Exists(tmp_.sub("token")));

  // The main item holds the encoded credentials without dpop_key; the key is stored alone under
  // "dpop", and Load joins them again.
  Creds slim = c;
  slim.dpop_key.clear();
  EXPECT_EQ(Item("default"), EncodeCreds(slim));  // no dpop_key in the main item
  EXPECT_EQ(Item("dpop"), c.dpop_key);

  auto back = store_->Load();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);

  // A later set without a DPoP key removes the old "dpop" item.
  Creds key;
  key.mode = "key";
  key.api_key = "sk-0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(store_->Save(key).has_value());
  EXPECT_EQ(Item("dpop"), std::nullopt);
  EXPECT_EQ(*store_->Load(), key);
}

TEST_P(KeyringStore, LargeDPoPKeyGoesToTheFileAndClearsTheItems) {
  Creds small = Session("small-key");
  ASSERT_TRUE(store_->Save(small).has_value());
  ASSERT_EQ(small.storage, "keychain");

  // 2500 bytes exceed the limit, so the credentials go to the token file, storage names that path
  // and both keyring items are removed.
  Creds big = Session(std::string(2500, 'k'));
  ASSERT_TRUE(store_->Save(big).has_value());
  EXPECT_EQ(big.storage, "file:" + tmp_.sub("token"));
  EXPECT_EQ(Item("default"), std::nullopt);
  EXPECT_EQ(Item("dpop"), std::nullopt);
  EXPECT_EQ(*fs::ReadFile(tmp_.sub("token")), EncodeCreds(big));
  EXPECT_EQ(*store_->Load(), big);

  // The limits are inclusive: 2000 bytes still fit.
  Creds edge = Session(std::string(2000, 'k'));
  ASSERT_TRUE(store_->Save(edge).has_value());
  EXPECT_EQ(edge.storage, "keychain");
}

TEST_P(KeyringStore, DefaultItemWithoutModeIsIgnored) {
  Creds on_file = Session("file-key");
  // The file is written by a store without a keyring; the keyring's "default" item lacks a mode,
  // so Load ignores it and also ignores its "dpop" item.
  ASSERT_TRUE(make_store(tmp_.path(), nullptr).Save(on_file).has_value());
  ASSERT_TRUE(keyring_->Set("default", R"({"api_key":"sk-nomode"})").has_value());
  ASSERT_TRUE(keyring_->Set("dpop", "keyring-key").has_value());

  auto back = store_->Load();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, on_file);
  EXPECT_EQ(back->dpop_key, "file-key");

  // Undecodable JSON in the item counts the same.
  ASSERT_TRUE(keyring_->Set("default", "not json").has_value());
  EXPECT_EQ(*store_->Load(), on_file);
}

TEST_P(KeyringStore, ClearRemovesEveryCopy) {
  Creds c = Session("k");
  // A file copy next to the keyring items, so Clear has to remove all three.
  ASSERT_TRUE(store_->Save(c).has_value());
  { std::ofstream(tmp_.sub("token")) << EncodeCreds(c); }
  ASSERT_TRUE(store_->Clear().has_value());
  EXPECT_EQ(Item("default"), std::nullopt);
  EXPECT_EQ(Item("dpop"), std::nullopt);
  EXPECT_FALSE(fs::Exists(tmp_.sub("token")));
  // After Clear, Load succeeds with empty credentials rather than failing.
  EXPECT_EQ(store_->Load()->mode, "");
}

// The empty prefix gives test names ending in /Fake and /SecretService.
INSTANTIATE_TEST_SUITE_P(, KeyringStore, ::testing::Values(Kind::kFake, Kind::kSecretService),
                         [](const ::testing::TestParamInfo<Kind>& param_info) {
                           return param_info.param == Kind::kFake ? "Fake" : "SecretService";
                         });

// ---- No D-Bus session at all ----------------------------------------------------

// Run by the test below in a fresh process, so that no D-Bus connection made
// earlier in this process is reused.
TEST(NoDBus, DISABLED_Child) {
  // Guards the disabled test so it does something only when spawned by the test below.
  ASSERT_EQ(EnvOrEmpty("VRN_NO_DBUS_CHILD"), "1");
  // With no session bus the save falls back to XDG_CONFIG_HOME/vrn/token, created with mode 0600.
  Store store;  // the real thing: ConfigDir() and the Secret Service
  Creds c;
  c.mode = "key";
  c.api_key = "sk-0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(store.Save(c).has_value());
  const std::string path = EnvOrEmpty("XDG_CONFIG_HOME") + "/vrn/token";
  EXPECT_EQ(c.storage, "file:" + path);
  EXPECT_EQ(testing::file_mode(path), 0600);
  auto back = store.Load();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
  ASSERT_TRUE(store.Clear().has_value());
  EXPECT_FALSE(fs::Exists(path));
}

TEST(NoDBus, StoreFallsBackToTheFile) {
  TempDir tmp;
  std::string runtime = tmp.sub("run");
  ASSERT_TRUE(fs::MakePrivateDirs(runtime).has_value());

  std::vector<std::string> env;
  // Copies the environment without the bus address, displays, runtime dir, config home and HOME,
  // then sets the last three to paths in the temporary directory.
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    for (const char* drop : {"DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "WAYLAND_DISPLAY=",
                             "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "HOME="}) {
      // Jumps past emplace_back, so a dropped variable is not copied.
      if (kv.starts_with(drop)) goto skip;
    }
    env.emplace_back(kv);
  skip:;
  }
  env.push_back("VRN_NO_DBUS_CHILD=1");
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  env.push_back("XDG_CONFIG_HOME=" + tmp.sub("config"));
  env.push_back("HOME=" + tmp.path());
  std::vector<char*> envp;
  // envp points into the strings of env, which must outlive the spawn.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Re-runs this test binary, through the Linux /proc link to itself, with only the disabled child
  // test selected.
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=NoDBus.DISABLED_Child";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv{self.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child must exit normally with status 0, that is, every one of its assertions passed.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vrn::auth
