#include "auth/store.h"

#include <cerrno>
#include <unistd.h>

#include "config/config.h"
#include "platform/fs.h"

namespace vrn::auth {

namespace {
constexpr std::string_view kTokenFile = "token";
}  // namespace

Store::Store()
    : Store(StoreOptions{[] { return config::ConfigDir(); },
                         SecretServiceKeyring(std::string(kKeyringService)), kRefreshLockWait}) {}

Store::Store(StoreOptions opts) : opts_(std::move(opts)) {
  if (!opts_.config_dir) opts_.config_dir = [] { return config::ConfigDir(); };
}

Result<std::string> Store::TokenPath() const {
  auto dir = opts_.config_dir();
  if (!dir) return fail(dir.error());
  return fs::join(*dir, kTokenFile);
}

Result<void> Store::Save(Creds& c) {
  Creds slim = c;
  slim.DPoPKey.clear();
  const std::string full = EncodeCreds(c);
  const std::string slim_json = EncodeCreds(slim);

  Keyring* kr = opts_.keyring.get();
  if (kr && slim_json.size() <= kKeyringMaxBytes && c.DPoPKey.size() <= kKeyringMaxBytes) {
    bool ok = kr->Set(kKeyringAccount, slim_json).has_value();
    if (ok) {
      if (!c.DPoPKey.empty()) {
        ok = kr->Set(kKeyringDPoPAccount, c.DPoPKey).has_value();
      } else {
        (void)kr->Delete(kKeyringDPoPAccount);
      }
    }
    if (ok) {
      c.Storage = kStorageKeychain;
      if (auto path = TokenPath()) ::unlink(path->c_str());
      return {};
    }
  }

  if (kr) {
    (void)kr->Delete(kKeyringAccount);
    (void)kr->Delete(kKeyringDPoPAccount);
  }
  auto dir = opts_.config_dir();
  if (!dir) return fail(dir.error());
  if (auto r = fs::make_private_dirs(*dir); !r) return r;
  const std::string path = fs::join(*dir, kTokenFile);
  c.Storage = std::string(kStorageFilePrefix) + path;
  return fs::write_file_atomic(path, full, 0600);
}

Result<Creds> Store::Load() {
  if (Keyring* kr = opts_.keyring.get()) {
    auto item = kr->Get(kKeyringAccount);
    if (item && *item) {
      auto c = DecodeCreds(**item, "keyring item");
      if (c && !c->Mode.empty()) {
        if (auto dpop = kr->Get(kKeyringDPoPAccount); dpop && *dpop) c->DPoPKey = **dpop;
        c->Storage = kStorageKeychain;
        return c;
      }
    }
  }

  auto path = TokenPath();
  if (!path) return Creds{};
  auto text = fs::read_file(*path);
  if (!text) {
    const auto* sys = as<SystemError>(text.error());
    if (sys && sys->code == ENOENT) return Creds{};
    return fail(text.error());
  }
  auto c = DecodeCreds(*text, *path);
  if (!c) return c;
  c->Storage = std::string(kStorageFilePrefix) + *path;
  return c;
}

Result<void> Store::Clear() {
  if (Keyring* kr = opts_.keyring.get()) {
    (void)kr->Delete(kKeyringAccount);
    (void)kr->Delete(kKeyringDPoPAccount);
  }
  auto path = TokenPath();
  if (!path) return {};
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fail(system_error("remove " + *path, errno));
  }
  return {};
}

RefreshLock Store::LockRefresh(const Context& ctx) {
  auto dir = opts_.config_dir();
  if (!dir) return {};
  return AcquireRefreshLock(*dir, ctx, opts_.lock_wait);
}

// ---- Merge rules ---------------------------------------------------------------

Result<Creds> Store::load_for_merge() { return loader_ ? loader_() : Load(); }

std::optional<Creds> Store::storedSession(const Creds& c) {
  if (c.Mode != kModeSession) return std::nullopt;
  auto stored = load_for_merge();
  if (!stored || stored->Mode != kModeSession || stored->RefreshToken.empty()) return std::nullopt;
  if (!c.UserID.empty() && !stored->UserID.empty() && c.UserID != stored->UserID) {
    return std::nullopt;
  }
  return *stored;
}

std::optional<Creds> Store::newer_of(const Creds& c, const std::optional<Creds>& stored) {
  if (stored && stored->RefreshToken != c.RefreshToken && stored->DPoPKey == c.DPoPKey) {
    return stored;
  }
  return std::nullopt;
}

bool Store::other_login_of(const Creds& c, const std::optional<Creds>& stored) {
  return stored && !stored->DPoPKey.empty() && !c.DPoPKey.empty() && stored->DPoPKey != c.DPoPKey;
}

std::optional<Creds> Store::Newer(const Creds& c) { return newer_of(c, storedSession(c)); }

bool Store::OtherLogin(const Creds& c) { return other_login_of(c, storedSession(c)); }

Result<void> Store::SaveMerged(Creds& c, const Context& ctx) {
  RefreshLock lock = LockRefresh(ctx);
  // One read serves both rules; the lock keeps it current.
  std::optional<Creds> stored = storedSession(c);
  if (other_login_of(c, stored)) return {};
  if (auto newer = newer_of(c, stored)) {
    c.AccessToken = newer->AccessToken;
    c.RefreshToken = newer->RefreshToken;
    c.AccessExpiresAt = newer->AccessExpiresAt;
  }
  return Save(c);
}

}  // namespace vrn::auth
