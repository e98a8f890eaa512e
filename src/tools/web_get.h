// The web tools' GET request: browser-like headers, a time limit for the
// whole exchange, a bounded body, and redirects followed here, one checked
// hop at a time.
//
// With the guard on, every request whose host must be checked goes through
// CheckHost first; the connection is then pinned to a checked address and
// the socket's peer is checked again as it is opened, so a name that
// resolves differently a moment later (DNS rebinding) gets nowhere. Only
// http and https URLs are requested, on the first request and on every
// redirect. Headers the caller adds (an API key) never follow a redirect to
// another host. A proxied request cannot be pinned: its host is checked by
// name, and the proxy is asked for that host.
//
// Thread-safety: WebGet may run on any thread; the locale is written once at
// start-up and read under a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "tools/web_net.h"

namespace vrn::tools::web {

inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";

// Requests made at most for one call (the first and four redirects).
inline constexpr int kMaxRequests = 5;

// The session locale of the web tools ("ru" until set).
void SetLocale(std::string locale);
std::string Locale();
// "en-US,en;q=0.9,ru;q=0.6" for the locale "en" (any case), else
// "ru-RU,ru;q=0.9,en;q=0.7".
std::string AcceptLanguage();

// The outside world as the web tools see it; tests replace parts of it.
struct WebEnv {
  // The value of an environment variable, "" when unset.
  std::function<std::string(const char*)> getenv;
  Resolver resolve;
  // Sends one request of a chain (one hop); http::stream when unset.
  std::function<Result<http::StreamResponse>(const Context& ctx, http::Request req)> send;
  // The program's environment and the system resolver.
  static WebEnv System();
  // Whether VRN_FETCH_ALLOW_PRIVATE turns the guard off.
  bool AllowPrivate() const;
};

struct WebRequest {
  std::string url;
  std::string accept;
  http::Headers extra;  // replace headers of the same name; dropped on a redirect to another host
  std::chrono::milliseconds timeout{25000};  // the whole exchange, redirects and body included
  std::size_t max_body = 0;                  // decoded body bytes kept; the rest is ignored
  // Whether the first request's host is checked too. The search providers'
  // own endpoints are not; their redirects are.
  bool check_first = true;
};

struct WebResponse {
  int status = 0;
  http::Headers headers;
  WebUrl url;  // the final URL, after redirects
  std::string body;
};

// Sends `req`. Failures: the guard's refusal of the first host as it is;
// for a redirect, `Get "<target>": ` followed by the refusal, "too many
// redirects" or "unsupported protocol scheme \"x\""; transport failures as
// the HTTP client reports them.
Result<WebResponse> WebGet(const Context& ctx, const WebEnv& env, const WebRequest& req);

}  // namespace vrn::tools::web
