// The sign-in web pages of the service, on the web listener: the device
// confirmation page where a signed-in user approves or declines the code
// that `vrn login` shows, and the account page.
//
//   GET  /device?code=USER-CODE  sign-in form, or the code to compare with
//                                Allow and Decline (no code: a field to type it)
//   POST /device/login           name, password, csrf, code → back to /device
//   POST /device/decide          csrf, code, decision=approve|decline → result page
//   GET  /account                sign-in form, or the account's figures and keys
//   POST /account/login          name, password, csrf → back to /account
//   POST /logout                 csrf → ends the browser session
//   GET  /static/signin.css      the one stylesheet (the pages run no script)
//
// The pages own the browser side: browser sessions (in memory, keyed by the
// SHA-256 of their random id, so a restart signs every browser out), a
// CSRF token per session (a session exists before sign-in too, so the
// sign-in form is protected as well), the limits on password attempts, and
// the HTML. Everything about accounts and pending sign-ins is asked of the
// SignInDesk.
//
// Security choices: the session cookie is HttpOnly, SameSite=Strict, Path=/
// (and Secure with the "__Host-" prefix when the origin is https); a new
// session id is issued at sign-in; POST forms are read from the body only,
// need the session's CSRF token, and are refused when an Origin or Referer
// header names another origin; every page carries a strict
// Content-Security-Policy (no script at all), refuses framing, and is not
// cached; every text taken from outside is HTML-escaped; nothing is logged.
// Failed sign-ins are counted per account name and per client address; past
// the limit within the window, that name or address is locked out for the
// window whatever the password, and the answer never tells a wrong name from
// a wrong password.
//
// Thread-safety: the handlers run on the listener's pool threads; their
// shared state has its own lock. The desk is called without that lock held.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "sign_in_desk.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace vrn::backend {

struct SignInPagesOptions {
  // The pages are served over https: the cookie gets Secure and the
  // "__Host-" prefix, and the expected origin's scheme is https.
  bool https = false;
  // The origin the browser sees ("https://example.com"), to check Origin
  // and Referer against; empty: the scheme above and the request's Host.
  std::string origin;

  // Failed sign-ins allowed per account name, and per client address, within
  // `window`; the next attempt within the window is refused unchecked.
  int max_failures_per_name = 5;
  int max_failures_per_address = 20;
  std::chrono::seconds window{15 * 60};

  // A session before sign-in lives this long; a signed-in one this long
  // after its last use, and never longer than `session_max`.
  std::chrono::seconds pre_session_idle{30 * 60};
  std::chrono::seconds session_idle{60 * 60};
  std::chrono::seconds session_max{12 * 60 * 60};
  // Sessions kept at most (each kind); beyond it the least recently used
  // go first, so that a flood of page loads cannot exhaust memory.
  std::size_t max_sessions = 4096;

  // The clock of every time limit above (tests move it).
  std::function<std::chrono::steady_clock::time_point()> now;
  // Called when a POST's body has been read whole (the listener's
  // RequestRead), so that the listener's guard leaves the connection alone.
  std::function<void(const httplib::Request&)> request_read;
};

// Adds the pages' routes to `server`. The pages' state lives as long as the
// server's handlers; `desk` must outlive the server.
void RegisterSignInPages(httplib::Server& server, SignInDesk& desk, SignInPagesOptions options = {});

// The key under which failed sign-ins from client address `addr` are
// counted: an IPv4 address as it is (also when IPv4-mapped), an IPv6
// address by its /64 prefix, since one client usually holds a whole /64.
std::string AttemptAddressKey(std::string_view addr);

// `text` with &, <, >, " and ' replaced by character references: safe in
// element content and in quoted attribute values.
std::string HtmlEscape(std::string_view text);

}  // namespace vrn::backend
