// The credential store: one set of credentials per user, kept in the desktop
// keyring when one answers and otherwise in the file `token` of the
// configuration directory, plus the merge rules that keep concurrently
// running copies of the program from overwriting each other's newer login
// or tokens.
//
// Keyring layout (service "vrn-cli"): item "default" holds the JSON record
// without `dpop_key`, item "dpop" holds the DPoP key text alone. The file
// holds the full record (0600, in a 0700 directory), replaced atomically.
// The keyring is used opportunistically: any keyring failure falls back to
// the file, and Storage tells where the set went. Only a keyring that does
// not answer at all is mentioned, in a one-line note, because the user then
// waits for it.
//
// Thread-safety: a Store holds no mutable state of its own; calls from
// several threads are as safe as the keyring and file system beneath them.
// Between processes, refreshes are serialised by LockRefresh.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/creds.h"
#include "auth/keyring.h"
#include "auth/refresh_lock.h"
#include "platform/context.h"
#include "platform/error.h"

namespace vrn::auth {

inline constexpr std::string_view kKeyringService = "vrn-cli";
inline constexpr std::string_view kKeyringAccount = "default";
inline constexpr std::string_view kKeyringDPoPAccount = "dpop";
// Larger values do not go to the keyring (some keyrings cap item sizes).
inline constexpr std::size_t kKeyringMaxBytes = 2000;

struct StoreOptions {
  // The configuration directory; an error means "unknown". Defaults to
  // config::ConfigDir().
  std::function<Result<std::string>()> config_dir;
  // The keyring; nullptr means file only. Defaults (in Store()) to the
  // Secret Service under kKeyringService.
  std::shared_ptr<Keyring> keyring;
  // How long LockRefresh waits for another process.
  std::chrono::milliseconds lock_wait = kRefreshLockWait;
};

class Store {
 public:
  // The real store: ConfigDir() and the Secret Service keyring. When the
  // keyring does not answer in time, one note in `locale` goes to standard
  // error and the token file serves instead.
  explicit Store(std::string_view locale = "ru");
  // `opts.config_dir` must be set; `opts.keyring` may be null.
  explicit Store(StoreOptions opts);

  // Stores `c` and sets c.Storage. Keyring first when the record without the
  // DPoP key and the DPoP key are each at most 2000 bytes (an older `token`
  // file is then removed); otherwise, or when the keyring fails, both
  // keyring items are removed and the full record goes to the file. Returns
  // the directory or write error of the file.
  Result<void> Save(Creds& c);

  // The stored set; an empty set (empty Mode) when nothing is stored or the
  // configuration directory is unknown. A keyring "default" item without a
  // mode is ignored. Errors: reading `token` (other than a missing file) and
  // its JSON.
  Result<Creds> Load();

  // Removes both keyring items and the file; only a file-removal error other
  // than "does not exist" is returned.
  Result<void> Clear();

  // Takes the cross-process refresh lock (see refresh_lock.h). Never fails;
  // an unknown configuration directory gives an unheld lock.
  RefreshLock LockRefresh(const Context& ctx);

  // ---- Merge rules. They read the stored set through the loader, which is
  // Load unless replaced with SetLoader.

  // The stored set when `c` is a session, the stored set is a readable
  // session with a refresh token, and the user ids agree (when both have
  // one); otherwise nullopt.
  std::optional<Creds> StoredSession(const Creds& c);
  // The stored session when another process refreshed the same login: its
  // refresh token differs from c's and its DPoP key is the same.
  std::optional<Creds> Newer(const Creds& c);
  // Whether another process has signed in anew: the stored session's DPoP
  // key and c's are both non-empty and differ.
  bool OtherLogin(const Creds& c);
  // Under the refresh lock: saves nothing when OtherLogin(c); otherwise
  // adopts the newer tokens of Newer(c) (access token, refresh token, access
  // expiry) into `c` and saves it.
  Result<void> SaveMerged(Creds& c, const Context& ctx);

  void SetLoader(std::function<Result<Creds>()> loader) { loader_ = std::move(loader); }

  // The path of the credential file, or the error of an unknown directory.
  Result<std::string> TokenPath() const;

 private:
  Result<Creds> LoadForMerge();
  static std::optional<Creds> NewerOf(const Creds& c, const std::optional<Creds>& stored);
  static bool OtherLoginOf(const Creds& c, const std::optional<Creds>& stored);

  StoreOptions opts_;
  std::function<Result<Creds>()> loader_;
};

}  // namespace vrn::auth
