/*
 * Runs the login, logout and auth status commands on top of the credential store. Each command
 * loads the configuration and builds an auth::Store for its locale. Login either runs the browser
 * device sign-in or checks and saves an API key; logout hands off to DoLogout; status prints the
 * stored credentials, with the key masked and times in RFC 3339.
 */
#include "cmd/auth_cmds.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <unistd.h>

#include "auth/login_key.h"
#include "auth/store.h"
#include "cmd/errors.h"
#include "cmd/login.h"
#include "cmd/root.h"
#include "cmd/session.h"
#include "cmd/settings.h"
#include "i18n/catalogue.h"
#include "platform/http.h"
#include "platform/signals.h"
#include "platform/strings.h"

namespace vrn::cmd {
namespace {

void WriteErr(const std::string& text) {
  // Writes the raw bytes and flushes at once, so the text appears before anything that comes next.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// An RFC 3339 date and time in the local zone, to the second.
std::string Rfc3339(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // localtime_r fills the caller's struct instead of shared static storage.
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // %z gives +0300; RFC 3339 wants +03:00, or Z for UTC.
  if (s.ends_with("+0000")) return s.substr(0, s.size() - 5) + "Z";
  // Negative offsets work the same way, so "-0500" becomes "-05:00".
  s.insert(s.size() - 2, ":");
  return s;
}

}  // namespace

Result<void> LoginCommand() {
  config::Config cfg = LoadCfg();
  // The key is trimmed first, so a key of only whitespace leads to the browser sign-in.
  std::string key(strings::TrimAsciiSpace(GlobalSettings().key));
  if (key.empty()) {
    // Ctrl-C while waiting for the browser ends the sign-in with "Aborted."
    // (130) instead of killing the process; the relay comes before any thread.
    auto relay = SignalRelay::Start();
    // If the relay cannot start, the command fails before any sign-in begins.
    if (!relay) return Fail(relay.error());
    auth::Store store(cfg.locale);
    return DeviceLogin(cfg, store);
  }
  if (key == "-") {
    // "-" reads from file descriptor 0; whether that is a terminal decides between a hidden prompt
    // and reading one line from the pipe.
    auto read = auth::ReadKey(0, Isatty(0), std::cerr, cfg.locale);
    if (!read) return Fail(read.error());
    key = *read;
  }
  // An invalid key exits with status 2 and saves nothing.
  if (!auth::ValidAPIKey(key)) return Fail(MakeExitError(2, i18n::T("login_key_bad", cfg.locale)));

  auth::Store store(cfg.locale);
  auth::Creds creds;
  creds.mode = std::string(auth::kModeKey);
  creds.api_key = key;
  if (auto saved = store.Save(creds); !saved) return Fail(saved.error());
  // The message uses creds.storage as it stands after Save, which sets nothing else on it here.
  WriteErr(auth::SavedCredentialMessage(creds.storage, cfg.locale) + "\n" +
           i18n::T("auth_where", cfg.locale) + ": " + creds.storage + "\n");
  return {};
}

Result<void> LogoutCommand() {
  config::Config cfg = LoadCfg();
  auth::Store store(cfg.locale);
  return DoLogout(cfg, store, std::cerr);
}

Result<void> AuthStatusCommand() {
  config::Config cfg = LoadCfg();
  auth::Store store(cfg.locale);
  auto loaded = store.Load();
  if (!loaded) return Fail(loaded.error());
  const auth::Creds& c = *loaded;
  const std::string& loc = cfg.locale;
  std::string out;
  if (c.mode == auth::kModeKey) {
    out += i18n::T("auth_key", loc) + "\n";
    // A key longer than 14 characters shows its first 7 and last 4 with eight stars between them,
    // so a 20-character key prints as 19 characters; shorter keys print no key line at all.
    if (c.api_key.size() > 14) {
      out += "key: " + c.api_key.substr(0, 7) + "********" + c.api_key.substr(c.api_key.size() - 4) + "\n";
    }
  } else if (c.mode == auth::kModeSession) {
    out += i18n::T("auth_session", loc) + "\n";
    if (!c.user_id.empty()) out += "user_id: " + c.user_id + "\n";
    if (!c.scope.empty()) out += "scope: " + c.scope + "\n";
    if (c.access_expires_at > 0) out += "access_expires: " + Rfc3339(c.access_expires_at) + "\n";
    if (!c.proof_kid.empty()) {
      out += "guard_kid: " + c.proof_kid + " (до " +
             (c.proof_key_expires > 0 ? Rfc3339(c.proof_key_expires) : std::string("∞")) + ")\n";
    }
  } else {
    // Any other mode prints only the "no credentials" line and skips the settings lines below.
    std::cout << i18n::T("auth_none", loc) << std::endl;
    return {};
  }
  out += i18n::T("auth_where", loc) + ": " + c.storage + "\n";
  // Both URLs go through RedactUrl before being printed.
  out += "base_url: " + http::RedactUrl(cfg.base_url) + "\n";
  out += "web_base: " + http::RedactUrl(cfg.web_base) + "\n";
  out += "model: " + cfg.model + "\n";
  std::cout << out << std::flush;
  return {};
}

}  // namespace vrn::cmd
