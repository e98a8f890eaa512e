// The sign-in flows around the credential store and the sign-in endpoints:
// the sign-in menu's choice, the browser (device-code) sign-in, the refresh
// of a subscription session with its refusals, the request-proof key, and
// signing out with the server-side revocation.
//
// Everything here runs on the caller's thread; across processes, refreshes
// are serialised by the store's refresh lock.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "auth/creds.h"
#include "auth/device.h"
#include "auth/store.h"
#include "config/config.h"
#include "dpop/dpop.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/process.h"

namespace vrn::cmd {

// The choices of the sign-in menu.
enum class MenuChoice { kQuit = 0, kBrowser = 1, kKey = 2 };

// The menu choice of one answer: empty, "1", "b", "б", "browser" (any case)
// choose the browser; "2", "k", "к", "key" the API key; anything else quits.
MenuChoice MenuChoiceOf(std::string_view answer);

// Starts `xdg-open <url>` (the URL as its only argument, no shell) unless
// VRN_NO_BROWSER is set or neither DISPLAY nor WAYLAND_DISPLAY is. Returns
// the started opener, or nullopt. The caller owns it: Disown() it when done,
// since the browser it starts may live in its process group.
std::optional<process::Child> OpenBrowser(const std::string& url);

// The seams of the browser sign-in; the defaults are the real ones.
struct DeviceLoginOptions {
  const auth::PollClock* clock = nullptr;  // PollClock::Real() when null
};

// The browser sign-in: a new DPoP key, the device start, the page and code
// on standard error, the browser, polling until the user decided, then the
// session's facts, the request-proof key, and the saved credentials (mode
// "session"). Ctrl-C ends it with status 130. Refusals end with exitErrors:
// 2 and login_expired or login_consumed, 4 and no_sub_use_key.
Result<void> DeviceLogin(const config::Config& cfg, auth::Store& store, const DeviceLoginOptions& opts = {});

// Refreshes the session `creds` (bound to `key`) under the store's refresh
// lock: adopts tokens another process stored meanwhile when they are still
// good for more than 30 s, else calls the token endpoint and saves the new
// pair (not over a newer sign-in of another process). A refusal that ends
// the session (refresh expired, replayed, session revoked, account no
// longer eligible) clears the stored credentials, unless they already
// belong to another sign-in. Errors: exitErrors with err_dpop (2),
// err_session_revoked (2), no_sub_use_key (4), err_401 (2); other errors
// unchanged (the credentials are kept).
Result<void> RefreshCreds(const Context& ctx, auth::Creds& creds, const dpop::Key& key, const config::Config& cfg,
                          auth::Store& store);

// Fetches a new request-proof key for session credentials that hold none,
// or whose key has an id and expires within 60 s. True when `creds` got a
// new key (the caller saves them); false otherwise, failures included.
bool EnsureGuardKey(const Context& ctx, auth::Creds& creds, const config::Config& cfg);

// Signs out: revokes a session on the server (at most 10 s, once more after
// a refresh when the access token was refused), then clears the stored
// credentials and says so on `out`. A revoke that failed is reported on
// `out` too; the local sign-out happens anyway. Errors: the store's.
Result<void> DoLogout(const config::Config& cfg, auth::Store& store, std::ostream& out);

}  // namespace vrn::cmd
