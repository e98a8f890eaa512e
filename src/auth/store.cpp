/*
 * Save tries the keyring first and falls back to a private `token` file in the configuration
 * directory. In the keyring it uses two items: the record without its DPoP key under one account,
 * and the key alone under another. Load reads in the same order, keyring then file, and both Save
 * and Load record the place in c.storage. The merge rules read the stored set through
 * LoadForMerge. SaveMerged holds the refresh lock across that read and its Save.
 */
#include "auth/store.h"

#include <cerrno>
#include <unistd.h>

#include <fmt/printf.h>

#include "config/config.h"
#include "i18n/catalogue.h"
#include "platform/fs.h"

namespace vrn::auth {

namespace {
// Save and TokenPath both join this name to the configuration directory, so Load and Clear reach
// the same file that Save wrote.
constexpr std::string_view kTokenFile = "token";
}  // namespace

namespace {

// The note shown once when the keyring ran out of time.
void NoteKeyringTimeout(const std::string& locale) {
  // The catalogue text takes one integer, the timeout in whole seconds. duration_cast truncates,
  // so a 2500 ms timeout would print 2. The write result is discarded, so a failed note never
  // becomes an error.
  const std::string line =
      fmt::sprintf(i18n::T("keyring_timeout", locale),
                   static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kKeyringTimeout).count())) +
      "\n";
  (void)!::write(2, line.data(), line.size());
}

}  // namespace

// The callback captures a std::string copy of `locale` because the string_view may not outlive the
// keyring that calls it later.
Store::Store(std::string_view locale)
    : Store(StoreOptions{[] { return config::ConfigDir(); },
                         SecretServiceKeyring(std::string(kKeyringService),
                                              {kKeyringTimeout,
                                               [loc = std::string(locale)] { NoteKeyringTimeout(loc); }}),
                         kRefreshLockWait}) {}

Store::Store(StoreOptions opts) : opts_(std::move(opts)) {
  // This guarantees TokenPath, Save and LockRefresh never call an empty std::function, which would
  // throw std::bad_function_call.
  if (!opts_.config_dir) opts_.config_dir = [] { return config::ConfigDir(); };
}

Result<std::string> Store::TokenPath() const {
  auto dir = opts_.config_dir();
  if (!dir) return Fail(dir.error());
  return fs::Join(*dir, kTokenFile);
}

Result<void> Store::Save(Creds& c) {
  Creds slim = c;
  slim.dpop_key.clear();
  const std::string full = EncodeCreds(c);
  const std::string slim_json = EncodeCreds(slim);

  Keyring* kr = opts_.keyring.get();
  // The two sizes are checked separately. A 2500-byte DPoP key sends the whole set to the file,
  // however small the record is.
  if (kr && slim_json.size() <= kKeyringMaxBytes && c.dpop_key.size() <= kKeyringMaxBytes) {
    bool ok = kr->Set(kKeyringAccount, slim_json).has_value();
    if (ok) {
      if (!c.dpop_key.empty()) {
        ok = kr->Set(kKeyringDPoPAccount, c.dpop_key).has_value();
      } else {
        (void)kr->Delete(kKeyringDPoPAccount);
      }
    }
    if (ok) {
      c.storage = kStorageKeychain;
      // This removes an older file so that a later Load, falling back after a keyring failure,
      // cannot pick up an older set. An unlink failure is ignored.
      if (auto path = TokenPath()) ::unlink(path->c_str());
      return {};
    }
  }

  // This is reached after a partial keyring write too. Both items are removed so Load cannot read
  // a new "default" item with an old "dpop" item ahead of the file.
  if (kr) {
    (void)kr->Delete(kKeyringAccount);
    (void)kr->Delete(kKeyringDPoPAccount);
  }
  auto dir = opts_.config_dir();
  if (!dir) return Fail(dir.error());
  if (auto r = fs::MakePrivateDirs(*dir); !r) return r;
  const std::string path = fs::Join(*dir, kTokenFile);
  c.storage = std::string(kStorageFilePrefix) + path;
  return fs::WriteFileAtomic(path, full, 0600);
}

Result<Creds> Store::Load() {
  if (Keyring* kr = opts_.keyring.get()) {
    auto item = kr->Get(kKeyringAccount);
    // A failed Get, an absent item, undecodable JSON or an empty mode all fall through to the file
    // instead of failing.
    if (item && *item) {
      auto c = DecodeCreds(**item, "keyring item");
      if (c && !c->mode.empty()) {
        // A missing or unreadable "dpop" item leaves dpop_key empty; it never fails the load.
        if (auto dpop = kr->Get(kKeyringDPoPAccount); dpop && *dpop) c->dpop_key = **dpop;
        c->storage = kStorageKeychain;
        return c;
      }
    }
  }

  auto path = TokenPath();
  // An unknown configuration directory means nothing is stored, not an error.
  if (!path) return Creds{};
  auto text = fs::ReadFile(*path);
  if (!text) {
    const auto* sys = As<SystemError>(text.error());
    if (sys && sys->code == ENOENT) return Creds{};
    return Fail(text.error());
  }
  auto c = DecodeCreds(*text, *path);
  if (!c) return c;
  c->storage = std::string(kStorageFilePrefix) + *path;
  return c;
}

Result<void> Store::Clear() {
  if (Keyring* kr = opts_.keyring.get()) {
    (void)kr->Delete(kKeyringAccount);
    (void)kr->Delete(kKeyringDPoPAccount);
  }
  auto path = TokenPath();
  if (!path) return {};
  // ENOENT counts as success, so clearing twice is fine.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return Fail(MakeSystemError("remove " + *path, errno));
  }
  return {};
}

RefreshLock Store::LockRefresh(const Context& ctx) {
  auto dir = opts_.config_dir();
  if (!dir) return {};
  return AcquireRefreshLock(*dir, ctx, opts_.lock_wait);
}

// ---- Merge rules ---------------------------------------------------------------

Result<Creds> Store::LoadForMerge() { return loader_ ? loader_() : Load(); }

std::optional<Creds> Store::StoredSession(const Creds& c) {
  // A non-session `c` returns before any read. Any load error gives nullopt.
  if (c.mode != kModeSession) return std::nullopt;
  auto stored = LoadForMerge();
  if (!stored || stored->mode != kModeSession || stored->refresh_token.empty()) return std::nullopt;
  // The user ids are compared only when both are known, so an empty id on either side matches
  // anyone.
  if (!c.user_id.empty() && !stored->user_id.empty() && c.user_id != stored->user_id) {
    return std::nullopt;
  }
  return *stored;
}

std::optional<Creds> Store::NewerOf(const Creds& c, const std::optional<Creds>& stored) {
  // With mine r1/d1 and stored r2/d1, the stored set is returned. With stored r2 and no key, the
  // keys differ and nullopt results.
  if (stored && stored->refresh_token != c.refresh_token && stored->dpop_key == c.dpop_key) {
    return stored;
  }
  return std::nullopt;
}

bool Store::OtherLoginOf(const Creds& c, const std::optional<Creds>& stored) {
  // An empty key on either side never counts as another login.
  return stored && !stored->dpop_key.empty() && !c.dpop_key.empty() && stored->dpop_key != c.dpop_key;
}

// Newer and OtherLogin each read the store separately. SaveMerged instead evaluates both rules
// from one read.
std::optional<Creds> Store::Newer(const Creds& c) { return NewerOf(c, StoredSession(c)); }

bool Store::OtherLogin(const Creds& c) { return OtherLoginOf(c, StoredSession(c)); }

Result<void> Store::SaveMerged(Creds& c, const Context& ctx) {
  RefreshLock lock = LockRefresh(ctx);
  // One read serves both rules; the lock keeps it current.
  std::optional<Creds> stored = StoredSession(c);
  // This returns success without saving; `c` keeps its tokens and its storage field is left
  // untouched.
  if (OtherLoginOf(c, stored)) return {};
  if (auto newer = NewerOf(c, stored)) {
    // Only these three fields are adopted. Everything else, such as proof keys, stays as `c` has
    // it.
    c.access_token = newer->access_token;
    c.refresh_token = newer->refresh_token;
    c.access_expires_at = newer->access_expires_at;
  }
  return Save(c);
}

}  // namespace vrn::auth
