// The program's one HTTP client: HTTP/1.1 and HTTP/2 over TLS, proxies from
// the environment, per-phase time limits, streamed response bodies with
// back-pressure, and a redirect hook.
//
// Every transfer of the process is driven by one background thread that owns
// a libcurl multi handle (started on first use, stopped and joined at exit).
// Callers never touch curl: they hand a Request to do_request() (whole body)
// or stream() (status and headers first, then the body chunk by chunk) and
// block only on their own thread, through a Context. Cancelling that Context
// wakes the transfer thread at once and tears the transfer down; the call,
// and every later read of its body, then fails with the context's error.
// Connections are kept and reused across requests (and multiplexed on
// HTTP/2) because all transfers share the one multi handle.
//
// Time limits (Limits): `connect` and `tls` are given to curl together as its
// connect time-out, which covers name resolution, TCP connect, proxy tunnel
// and TLS handshake as one phase (curl has no separate TLS time-out), so the
// phase may take up to connect + tls. `headers` runs from the moment the
// request has been written until the status line and headers have arrived;
// it is enforced by the transfer thread. `keep_alive` is the TCP keep-alive
// idle time and probe interval. `total` bounds the whole exchange, body
// included; none by default, as answers stream for as long as a model writes.
//
// Errors are values. Transport failures carry a NetworkError payload
// (platform/error.h) and read `Post "http://host/path": <reason>`, with the
// reason alone in NetworkError::reason. Failures before any byte of the
// request left this machine have step Resolve, Connect, Proxy or TLS; a
// failure once the request may have been sent (a reset, a dropped stream, a
// header time-out) has step AfterSend. A cancelled or expired Context gives
// the context's own error (Cancelled payload), not a NetworkError.
//
// Proxies: HTTPS_PROXY for https URLs and HTTP_PROXY for http URLs, each read
// in both cases with the lower-case variable winning when both are set;
// NO_PROXY (either case) lists hosts reached directly. Requests to
// "localhost" and to loopback addresses always go direct. Redirects are
// followed by this client itself (not by curl), so that a hook can check and
// veto every hop.
//
// Thread-safety: every function may be called from any thread. A Body is used
// by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "platform/context.h"
#include "platform/error.h"

namespace vrn::http {

// An ordered list of header fields. Names compare case-insensitively; a name
// may occur several times (multi-valued headers), in the order received.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Appends a field, keeping fields of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of this name by one field (appended at the end when
  // the name was absent, else in the place of the first one).
  void Set(std::string_view name, std::string value);
  // Removes every field of this name.
  void Remove(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

using std::chrono::milliseconds;

// Per-call time limits; a zero duration means no limit.
struct Limits {
  milliseconds connect{10000};     // resolve and TCP connect (with tls: curl's connect time-out)
  milliseconds tls{10000};         // TLS handshake (added to connect, see above)
  milliseconds headers{60000};     // request written -> response headers complete
  milliseconds keep_alive{30000};  // TCP keep-alive idle time and probe interval
  milliseconds total{0};           // the whole exchange, body included
};

// One redirect about to be followed.
struct RedirectHop {
  int hop = 0;             // 1 for the first redirect; also the number of requests already made
  int status = 0;          // the 3xx status that asks for it
  std::string from;        // URL that answered with the redirect
  std::string to;          // absolute target URL
  std::string host;        // host name of `to`, without port or IPv6 brackets
  std::string method;      // method of the request that will be sent to `to`
};

// How 3xx answers with a Location are handled. 301, 302 and 303 turn into a
// GET without body (HEAD stays HEAD); 307 and 308 repeat the method and body.
// Authorization and cookie headers are dropped when the target host is
// neither the same host nor one of its subdomains. Other 3xx statuses, and
// any 3xx without Location, are returned as they are.
struct RedirectPolicy {
  // Redirects followed at most; one more fails with "stopped after N
  // redirects". 0 returns every 3xx response as it is.
  int max = 10;
  // Called before each hop; an error vetoes it and the request fails with
  // `<Method> "<target>": <error text>` (wrapping the error).
  std::function<Result<void>(const RedirectHop&)> check;
};

struct Request {
  Request() = default;
  Request(std::string method_, std::string url_, std::string body_ = {})
      : method(std::move(method_)), url(std::move(url_)), body(std::move(body_)) {}

  std::string method = "GET";
  std::string url;
  Headers headers;     // sent in this order; names and values must not contain CR, LF or NUL
  std::string body;    // sent when non-empty, and always for POST, PUT and PATCH
  Limits limits;
  // Response body bytes kept at most (after content decoding); the rest is
  // ignored and the transfer closed early. 0: no limit.
  std::size_t max_body = 0;
  RedirectPolicy redirects;
  // The proxy URL to use; "" for a direct connection; unset: chosen from the
  // environment with choose_proxy().
  std::optional<std::string> proxy;

  // For callers that vetted the server's address themselves (the web tools'
  // private-network guard). `connect_address`, a numeric IP address, pins a
  // direct connection to it instead of a name lookup of the URL's host; the
  // Host header and the TLS server name stay the URL's. Ignored when the
  // request goes through a proxy.
  std::string connect_address;
  // Called on the transfer thread with every address a socket is about to be
  // opened to (the server's, or the proxy's on a proxied request). A text
  // refuses it: no socket is opened and the request fails before sending,
  // with step Connect and that text as the reason.
  std::function<std::optional<std::string>(const sockaddr* addr)> vet_peer;
};

class Transfer;  // internal

// The body of a streamed response. Reading pulls what the transfer thread has
// received; the transfer pauses while unread data fills a bounded buffer, so a
// slow reader never makes the body pile up in memory. Destroying or closing
// the Body ends the transfer. Move-only.
class Body {
 public:
  Body() = default;
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body();

  // The next piece of the body, waiting for one: the data received since the
  // last call (at most the buffer size), or nullopt at the clean end of the
  // body. A transfer failure is a NetworkError (AfterSend once headers were
  // read); a cancelled `ctx`, or request context, gives that context's error
  // and ends the transfer. After an error every call returns it again.
  Result<std::optional<std::string>> Next(const Context& ctx);

  // The rest of the body, up to `limit` bytes (0: all); bytes beyond the limit
  // are discarded and the transfer closed.
  Result<std::string> ReadAll(const Context& ctx, std::size_t limit = 0);

  // Ends the transfer early; later reads report the end of the body.
  void Close();

  // Whether Request::max_body cut the body short.
  bool Truncated() const;

 private:
  friend struct BodyAccess;
  Body(std::shared_ptr<Transfer> t, CancelHook hook);

  std::shared_ptr<Transfer> transfer_;
  CancelHook hook_;  // request context -> abort; released before transfer_
};

// A response whose body is still arriving.
struct StreamResponse {
  int status = 0;
  Headers headers;
  std::string url;  // the URL that answered, after redirects
  Body body;
};

// A response read whole.
struct Response {
  int status = 0;
  Headers headers;
  std::string url;         // the URL that answered, after redirects
  std::string body;
  bool truncated = false;  // Request::max_body cut the body short
};

// Sends `req` and returns once the final response's status line and headers
// have arrived (after any redirects), or the request failed. `ctx` bounds the
// whole exchange, body reading included: cancelling it ends the transfer.
Result<StreamResponse> Stream(const Context& ctx, Request req);

// Sends `req` and reads the whole body (up to Request::max_body).
Result<Response> DoRequest(const Context& ctx, Request req);

// `url` as shown to the user (errors, auth status): a password in it is
// replaced by "***". Text that is no URL comes back unchanged.
std::string RedactUrl(const std::string& url);

// Whether `url` is an absolute http or https URL with a host and, if any, a
// port number (no scheme is guessed, no space or control character). The
// error says what is wrong. For checking configured service addresses before
// anything is sent; it loads no library.
Result<void> CheckServiceUrl(const std::string& url);

// Whether the failed request may have reached the server: false for failures
// to resolve, connect, reach the proxy or finish the TLS handshake; true for
// every other error, including errors that carry no network detail.
bool RequestMayHaveReachedServer(const Error& err);

// ---- Proxy choice (exposed for tests and diagnostics) -----------------------

// The proxy settings of an environment.
struct ProxyEnv {
  std::string http_proxy;   // http_proxy, else HTTP_PROXY
  std::string https_proxy;  // https_proxy, else HTTPS_PROXY
  std::string no_proxy;     // no_proxy, else NO_PROXY

  // Reads the variables through `getenv` (which returns nullptr when unset).
  static ProxyEnv From(const std::function<const char*(const char*)>& getenv);
  // Reads the process environment.
  static ProxyEnv FromEnvironment();
};

// The proxy URL for `url`, or "" to connect directly. NO_PROXY is a comma
// list of host names (matching the host and its subdomains; a leading "." or
// "*." is optional), IP addresses, CIDR ranges ("10.0.0.0/8") and any of
// these with ":port"; "*" matches every host. "localhost" and loopback
// addresses are always direct.
std::string ChooseProxy(std::string_view url, const ProxyEnv& env);

}  // namespace vrn::http
