// Helpers shared by the credential-store tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "auth/keyring.h"
#include "auth/store.h"

namespace vrn::auth::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vrn-auth-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline int file_mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// An in-memory keyring with switches to make operations fail.
class FakeKeyring final : public Keyring {
 public:
  Result<std::optional<std::string>> Get(std::string_view account) override {
    std::lock_guard lock(mu_);
    if (fail_get) return Fail("keyring: get: fake failure");
    auto it = items.find(std::string(account));
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> Set(std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mu_);
    if (fail_set_all || fail_set_account == account) return Fail("keyring: set: fake failure");
    items[std::string(account)] = std::string(secret);
    return {};
  }
  Result<void> Delete(std::string_view account) override {
    std::lock_guard lock(mu_);
    items.erase(std::string(account));
    return {};
  }

  std::map<std::string, std::string> items;
  bool fail_get = false;
  bool fail_set_all = false;
  std::string fail_set_account;

 private:
  std::mutex mu_;
};

// A store over `dir` (which need not exist yet) and `keyring` (may be null).
inline Store make_store(const std::string& dir, std::shared_ptr<Keyring> keyring,
                        std::chrono::milliseconds lock_wait = kRefreshLockWait) {
  return Store(StoreOptions{[dir]() -> Result<std::string> { return dir; }, std::move(keyring),
                            lock_wait});
}

}  // namespace vrn::auth::testing
