#include "cmd/auth_cmds.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <unistd.h>

#include "auth/login_key.h"
#include "auth/store.h"
#include "cmd/errors.h"
#include "cmd/root.h"
#include "cmd/session.h"
#include "cmd/settings.h"
#include "i18n/catalogue.h"

namespace vrn::cmd {
namespace {

void writeErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// An RFC 3339 date and time in the local zone, to the second.
std::string rfc3339(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // %z gives +0300; RFC 3339 wants +03:00, or Z for UTC.
  if (s.ends_with("+0000")) return s.substr(0, s.size() - 5) + "Z";
  s.insert(s.size() - 2, ":");
  return s;
}

}  // namespace

Result<void> loginCommand() {
  config::Config cfg = loadCfg();
  std::string key(auth::TrimSpace(settings().key));
  if (key.empty()) {
    return fail(make_exit_error(
        1, "vrn: browser sign-in is not available in this build yet; use vrn login --key"));
  }
  if (key == "-") {
    auto read = auth::readKey(0, isatty(0), std::cerr, cfg.Locale);
    if (!read) return fail(read.error());
    key = *read;
  }
  if (!auth::ValidAPIKey(key)) return fail(make_exit_error(2, i18n::T("login_key_bad", cfg.Locale)));

  auth::Store store;
  auth::Creds creds;
  creds.Mode = std::string(auth::kModeKey);
  creds.APIKey = key;
  if (auto saved = store.Save(creds); !saved) return fail(saved.error());
  writeErr(auth::savedCredentialMessage(creds.Storage, cfg.Locale) + "\n" +
           i18n::T("auth_where", cfg.Locale) + ": " + creds.Storage + "\n");
  return {};
}

Result<void> logoutCommand() {
  config::Config cfg = loadCfg();
  auth::Store store;
  return auth::doLogoutLocal(store, std::cerr, cfg.Locale);
}

Result<void> authStatusCommand() {
  config::Config cfg = loadCfg();
  auth::Store store;
  auto loaded = store.Load();
  if (!loaded) return fail(loaded.error());
  const auth::Creds& c = *loaded;
  const std::string& loc = cfg.Locale;
  std::string out;
  if (c.Mode == auth::kModeKey) {
    out += i18n::T("auth_key", loc) + "\n";
    if (c.APIKey.size() > 14) {
      out += "key: " + c.APIKey.substr(0, 7) + "********" + c.APIKey.substr(c.APIKey.size() - 4) + "\n";
    }
  } else if (c.Mode == auth::kModeSession) {
    out += i18n::T("auth_session", loc) + "\n";
    if (!c.UserID.empty()) out += "user_id: " + c.UserID + "\n";
    if (!c.Scope.empty()) out += "scope: " + c.Scope + "\n";
    if (c.AccessExpiresAt > 0) out += "access_expires: " + rfc3339(c.AccessExpiresAt) + "\n";
    if (!c.ProofKid.empty()) {
      out += "guard_kid: " + c.ProofKid + " (до " +
             (c.ProofKeyExpires > 0 ? rfc3339(c.ProofKeyExpires) : std::string("∞")) + ")\n";
    }
  } else {
    std::cout << i18n::T("auth_none", loc) << std::endl;
    return {};
  }
  out += i18n::T("auth_where", loc) + ": " + c.Storage + "\n";
  out += "base_url: " + cfg.BaseURL + "\n";
  out += "web_base: " + cfg.WebBase + "\n";
  out += "model: " + cfg.Model + "\n";
  std::cout << out << std::flush;
  return {};
}

}  // namespace vrn::cmd
