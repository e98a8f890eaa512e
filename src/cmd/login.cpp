/*
 * Runs the sign-in flows against the credential store: the menu answer, the browser device-code
 * sign-in, the refresh of a session, the request-proof key and the sign-out. DeviceLogin makes a
 * DPoP key, starts and polls the device flow, fills Creds, tops up the proof key through
 * EnsureGuardKey and saves once. RefreshCreds holds the store's refresh lock for its whole run. It
 * first adopts tokens another process stored, then calls the token endpoint and maps refusals to
 * exit errors. DoLogout revokes on the server, retrying once after RefreshCreds on a 401, and then
 * always signs out locally.
 */
#include "cmd/login.h"

#include <chrono>
#include <cstdlib>

#include "auth/login_key.h"
#include "client/client_context.h"
#include "client/proof.h"
#include "cmd/errors.h"
#include "i18n/catalogue.h"
#include "platform/signals.h"
#include "platform/strings.h"
#include "platform/text.h"
#include "platform/writer.h"

namespace vrn::cmd {
namespace {

// Adopted tokens must stay good at least this long, else they are refreshed.
constexpr std::int64_t kAdoptMargin = 30;  // seconds
// A proof key with less than this left is replaced.
constexpr std::int64_t kGuardKeyMargin = 60;  // seconds
// The server-side revocation of logout may take at most this long.
constexpr auto kRevokeTimeout = std::chrono::seconds(10);

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Expiry in Unix seconds of a lifetime given now; 0 (unknown) for none.
std::int64_t ExpiryOf(std::int64_t lifetime) { return lifetime > 0 ? NowUnix() + lifetime : 0; }

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Clears the stored credentials, keeping those of another sign-in.
void ClearUnlessOther(auth::Store& store, bool other) {
  if (!other) (void)store.Clear();
}

}  // namespace

MenuChoice MenuChoiceOf(std::string_view answer) {
  // Trimming also removes a trailing "\r", as the menu test shows, so a blank answer becomes empty
  // and picks the browser.
  std::string a = strings::LowerTrim(answer);
  // ASCII lower-casing leaves Cyrillic capitals alone.
  if (a.empty() || a == "1" || a == "b" || a == "б" || a == "Б" || a == "browser") return MenuChoice::kBrowser;
  // Anything not matched whole, such as "bb", "3" or "quit", falls through to kQuit.
  if (a == "2" || a == "k" || a == "к" || a == "К" || a == "key") return MenuChoice::kKey;
  return MenuChoice::kQuit;
}

std::optional<process::Child> OpenBrowser(const std::string& url) {
  // Without a graphical display, or with VRN_NO_BROWSER set, no process is started, and
  // DeviceLogin prints the manual-open hint instead.
  if (EnvSet("VRN_NO_BROWSER")) return std::nullopt;
  if (!EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY")) return std::nullopt;
  process::SpawnOptions opts;
  opts.program = "xdg-open";
  opts.args = {url};
  opts.output = process::Output::kDiscard;
  auto child = process::Child::Start(opts);
  if (!child) return std::nullopt;
  return std::move(*child);
}

Result<void> DeviceLogin(const config::Config& cfg, auth::Store& store, const DeviceLoginOptions& opts) {
  const std::string& loc = cfg.locale;
  auto ctx = Context::Make();
  // When a signal relay exists, subscribing ties it to ctx, so Ctrl-C can cancel polling and end
  // in the Cancelled branch below. Without a relay, nothing is subscribed.
  SignalRelay::Subscription sub;
  if (SignalRelay* relay = SignalRelay::Current()) sub = relay->Subscribe(ctx);

  auto key = dpop::Key::Generate();
  if (!key) return Fail(key.error());
  auto start = auth::StartDevice(*ctx, cfg.base_url, loc, *key);
  if (!start) return Fail(start.error());

  // The page and code come from the server: shown with control characters escaped.
  const std::string url = start->AuthorizeURL(cfg.web_base);
  WriteAll(2, i18n::T("login_open", loc) + "\n  " + text::EscapeControls(url) + "\n  code: " +
                  text::EscapeControls(start->user_code) + "\n");
  // The destructor disowns the opener on every return path, the failures included, as
  // OpenBrowser's header asks of the owner.
  struct Opener {
    std::optional<process::Child> child;
    ~Opener() {
      if (child) child->Disown();
    }
  } opener{OpenBrowser(url)};
  WriteAll(2, i18n::T(opener.child ? "login_browser_opened" : "login_browser_manual", loc) + "\n" +
                  i18n::T("login_waiting", loc) + "\n");

  // A given opts.clock replaces the real poll clock, and the DPoP key from above signs every poll.
  auto pair = auth::PollDevice(*ctx, cfg.base_url, loc, *key, *start,
                               opts.clock ? *opts.clock : auth::PollClock::Real());
  if (!pair) {
    const Error& err = pair.error();
    // Known refusals become exit errors with finished texts: 2 for an expired or consumed code, 4
    // for an ineligible account, 130 for Cancelled. Any other error is returned unchanged.
    if (Is<auth::DeviceCodeExpired>(err)) return Fail(MakeExitError(2, i18n::T("login_expired", loc)));
    if (Is<auth::DeviceCodeConsumed>(err)) return Fail(MakeExitError(2, i18n::T("login_consumed", loc)));
    if (Is<auth::AccountIneligible>(err)) return Fail(MakeExitError(4, i18n::T("no_sub_use_key", loc)));
    if (Is<Cancelled>(err)) return Fail(MakeExitError(130, i18n::T("aborted", loc)));
    return Fail(err);
  }

  auth::Creds creds;
  creds.mode = std::string(auth::kModeSession);
  creds.access_token = pair->access_token;
  creds.refresh_token = pair->refresh_token;
  // An expires_in of 900 stores now+900, while 0 or a negative value stores 0, meaning unknown.
  creds.access_expires_at = ExpiryOf(pair->expires_in);
  creds.proof_key = pair->proof_key;
  creds.dpop_key = key->PrivateJWK();
  // The session lookup is best-effort: on failure, user_id and scope stay empty and the sign-in
  // still succeeds. A proof key from the token pair wins over the session's.
  if (auto info = auth::Session(*ctx, cfg.base_url, loc, *key, creds.access_token)) {
    creds.user_id = info->user_id;
    creds.scope = info->scope;
    if (creds.proof_key.empty()) creds.proof_key = info->proof_key;
  }
  (void)EnsureGuardKey(*ctx, creds, cfg);
  if (auto saved = store.Save(creds); !saved) return Fail(saved.error());

  // With an empty user_id, who starts with " (scope)", and TrimSpace drops that leading blank.
  std::string who = creds.user_id;
  if (!creds.scope.empty()) who += " (" + creds.scope + ")";
  WriteAll(2, i18n::T("login_ok", loc) + ": " + text::EscapeControls(strings::TrimSpace(who)) + "\n" +
                  i18n::T("auth_where", loc) + ": " + creds.storage + "\n");
  return {};
}

Result<void> RefreshCreds(const Context& ctx, auth::Creds& creds, const dpop::Key& key, const config::Config& cfg,
                          auth::Store& store) {
  // The lock is held until return, so a second refresher waits here and then finds the first's
  // saved tokens through Newer instead of sending the same refresh token again.
  auth::RefreshLock lock = store.LockRefresh(ctx);
  if (auto newer = store.Newer(creds)) {
    creds.access_token = newer->access_token;
    creds.refresh_token = newer->refresh_token;
    creds.access_expires_at = newer->access_expires_at;
    // The proof key, kid and expiry are taken together, and only when the stored creds have a key,
    // so a kid never pairs with a key it did not come with.
    if (!newer->proof_key.empty()) {
      creds.proof_key = newer->proof_key;
      creds.proof_kid = newer->proof_kid;
      creds.proof_key_expires = newer->proof_key_expires;
    }
    // With the 30 s margin, a stored expiry of now+600 is adopted and returns at once. An expiry
    // of now+20 falls through and refreshes with the adopted refresh token.
    if (!creds.access_token.empty() && creds.access_expires_at > 0 &&
        NowUnix() < creds.access_expires_at - kAdoptMargin) {
      return {};
    }
  }
  // This is decided before the network call, so both the clearing on refusal and the final Save
  // spare credentials of another sign-in. The tests make one with a different DPoP key.
  const bool other = store.OtherLogin(creds);

  auto pair = auth::Refresh(ctx, cfg.base_url, cfg.locale, key, creds.refresh_token);
  if (!pair) {
    // Only API errors are interpreted; network and other failures return unchanged and leave the
    // store as it was.
    const auto* e = As<auth::APIErr>(pair.error());
    if (!e) return Fail(pair.error());
    const std::string& loc = cfg.locale;
    // DPoP refusals return exit status 2 without clearing the stored credentials.
    if (e->code == "CLI_DPOP_REPLAY" || e->code == "CLI_DPOP_INVALID") {
      return Fail(MakeExitError(2, i18n::T("err_dpop", loc)));
    }
    if (e->code == "CLI_REFRESH_REPLAY" || e->code == "CLI_REFRESH_EXPIRED" || e->code == "CLI_SESSION_REVOKED") {
      ClearUnlessOther(store, other);
      return Fail(MakeExitError(2, i18n::T("err_session_revoked", loc)));
    }
    if (e->code == "CLI_USER_INELIGIBLE") {
      ClearUnlessOther(store, other);
      return Fail(MakeExitError(4, i18n::T("no_sub_use_key", loc)));
    }
    // Any other 400 or 401 keeps the credentials and gives err_401. Other statuses, such as 502,
    // return the raw error.
    if (e->status == 400 || e->status == 401) return Fail(MakeExitError(2, i18n::T("err_401", loc)));
    return Fail(pair.error());
  }
  creds.access_token = pair->access_token;
  creds.refresh_token = pair->refresh_token;
  creds.access_expires_at = ExpiryOf(pair->expires_in);
  // A proof key that arrives with a refresh has no id or expiry, so the old kid is cleared and the
  // expiry set to 0. EnsureGuardKey then treats it as not due.
  if (!pair->proof_key.empty()) {
    creds.proof_key = pair->proof_key;
    creds.proof_kid.clear();
    creds.proof_key_expires = 0;
  }
  // A newer sign-in on disk is not overwritten with this one's tokens.
  if (other) return {};
  // Reached only when the store still belongs to this sign-in; the save's result is the function's
  // result.
  return store.Save(creds);
}

bool EnsureGuardKey(const Context& ctx, auth::Creds& creds, const config::Config& cfg) {
  // API-key credentials never fetch a proof key.
  if (creds.mode != auth::kModeSession) return false;
  // Fetching is skipped when a key exists and it has no kid, has no expiry, or has more than 60 s
  // left. For example, a kid expiring in 30 s fails 30 > 60, so a new key is fetched.
  if (!creds.proof_key.empty() &&
      (creds.proof_kid.empty() || creds.proof_key_expires == 0 ||
       creds.proof_key_expires - NowUnix() > kGuardKeyMargin)) {
    return false;
  }
  auto got = client::FetchGuardKey(ctx, cfg.web_base, client::DeviceFP(), client::kProofVersion);
  // A failed fetch leaves creds untouched and returns false, just as when no fetch was due.
  if (!got) return false;
  creds.proof_key = got->key;
  creds.proof_kid = got->kid;
  // An expires_in of 120 stores now+120; 0 stores 0, which later counts as no expiry.
  creds.proof_key_expires = ExpiryOf(got->expires_in);
  return true;
}

Result<void> DoLogout(const config::Config& cfg, auth::Store& store, std::ostream& out) {
  auto loaded = store.Load();
  // Only session credentials with an access token and a parsable DPoP key are revoked. A failed
  // load, API-key mode or a bad key goes straight to the local sign-out.
  if (loaded && loaded->mode == auth::kModeSession && !loaded->access_token.empty()) {
    if (auto key = dpop::Parse(loaded->dpop_key)) {
      auth::Creds creds = *loaded;
      // The 10 s timeout covers both revoke calls and any refresh between them, since all of them
      // share this ctx.
      auto ctx = Context::Make()->WithTimeout(kRevokeTimeout);
      auto revoked = auth::Revoke(*ctx, cfg.base_url, cfg.locale, *key, creds.access_token);
      const auto* e = revoked ? nullptr : As<auth::APIErr>(revoked.error());
      // Only a 401 API error with a refresh token available triggers one refresh and a second
      // revoke with the new access token. Whatever RefreshCreds saves or clears, the local
      // sign-out below still runs.
      if (e && e->status == 401 && !creds.refresh_token.empty()) {
        if (RefreshCreds(*ctx, creds, *key, cfg, store)) {
          revoked = auth::Revoke(*ctx, cfg.base_url, cfg.locale, *key, creds.access_token);
        }
      }
      // The local sign-out goes ahead; the user learns that the session
      // may still be alive on the server.
      if (!revoked) {
        out << i18n::T("logout_revoke_failed", cfg.locale) << ": "
            << text::EscapeControls(revoked.error().Message()) << "\n";
      }
    }
  }
  // Runs on every path, revoke failures included; its result is the only error DoLogout returns.
  return auth::DoLogoutLocal(store, out, cfg.locale);
}

}  // namespace vrn::cmd
