/*
 * Sends one GET for the web tools and follows redirects itself, one loop pass per request, so the
 * guard sees every hop. Each pass builds a fresh http::Request with browser-like headers. With the
 * guard on, it checks the host through CheckHost, pins the connection to a checked address and
 * vets the socket peer, then sends through env.send or http::Stream. One deadline, taken at the
 * start, bounds all hops and the body read together. A process-wide locale, read and written under
 * g_locale_mu, picks every request's Accept-Language.
 */
#include "tools/web_get.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

namespace vrn::tools::web {

namespace {

std::mutex g_locale_mu;
std::string g_locale = "ru";  // guarded by g_locale_mu

std::string Lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// `location` resolved against `base`, or nullopt when it is no valid URL.
std::optional<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), flags) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error HopError(const std::string& url, const Error& cause) { return Error::Wrap("Get \"" + url + "\"", cause); }

// The address a pinned connection goes to: the first IPv4 address, as most
// hosts reach IPv4 more reliably, else the first.
const IpAddress& PinnedAddress(const std::vector<IpAddress>& addrs) {
  // addrs must not be empty; WebGet passes CheckHost's successful result, which holds at least one
  // address.
  auto v4 = std::find_if(addrs.begin(), addrs.end(), [](const IpAddress& a) { return a.family == AF_INET; });
  return v4 != addrs.end() ? *v4 : addrs.front();
}

}  // namespace

void SetLocale(std::string locale) {
  std::lock_guard lock(g_locale_mu);
  g_locale = std::move(locale);
}

std::string Locale() {
  std::lock_guard lock(g_locale_mu);
  return g_locale;
}

std::string AcceptLanguage() {
  return Lowered(Locale()) == "en" ? "en-US,en;q=0.9,ru;q=0.6" : "ru-RU,ru;q=0.9,en;q=0.7";
}

WebEnv WebEnv::System() {
  WebEnv env;
  env.getenv = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  env.resolve = SystemResolve;
  return env;
}

bool WebEnv::AllowPrivate() const { return getenv && AllowPrivateValue(getenv("VRN_FETCH_ALLOW_PRIVATE")); }

Result<WebResponse> WebGet(const Context& ctx, const WebEnv& env, const WebRequest& req) {
  const bool guard = !env.AllowPrivate();
  const auto deadline = Clock::now() + req.timeout;
  auto first = ParseWebUrl(req.url);
  if (!first) return Fail(Error::Wrap("Get \"" + req.url + "\"", first.error()));
  const std::string origin_host = first->host;
  bool keep_extra = true;
  WebUrl url = *first;
  // The returned pointer refers to a thread-local buffer, so it stays valid only until the next
  // lookup on the same thread; an empty value is reported as unset (nullptr).
  http::ProxyEnv proxies = http::ProxyEnv::From([&](const char* name) -> const char* {
    static thread_local std::string value;
    value = env.getenv ? env.getenv(name) : std::string();
    return value.empty() ? nullptr : value.c_str();
  });

  for (int hop = 0;; ++hop) {
    if (url.scheme != "http" && url.scheme != "https") {
      return Fail(Error("Get \"" + url.url + "\": unsupported protocol scheme \"" + url.scheme + "\""));
    }
    http::Request r("GET", url.url);
    r.headers.Set("User-Agent", kUserAgent);
    r.headers.Set("Accept", req.accept);
    r.headers.Set("Accept-Language", AcceptLanguage());
    if (keep_extra) {
      for (const auto& [name, value] : req.extra.Entries()) r.headers.Set(name, value);
    }
    r.max_body = req.max_body;
    r.redirects.max = 0;  // every hop is checked here
    std::string proxy = http::ChooseProxy(url.url, proxies);
    r.proxy = proxy;

    // With check_first false the first request goes out unchecked and unpinned, but every redirect
    // target is still checked.
    if (guard && (hop > 0 || req.check_first)) {
      auto addrs = CheckHost(ctx, env.resolve, url.host);
      if (!addrs) {
        if (ctx.Cancelled()) return Fail(ctx.Error());
        // A cancellation that made the lookup fail is reported as the context's error. A refusal
        // of the first host is returned as CheckHost wrote it, and a redirect's refusal is wrapped
        // as Get "<target>": followed by the refusal.
        return Fail(hop == 0 ? addrs.error() : HopError(url.url, addrs.error()));
      }
      // Through a proxy the socket goes to the proxy, not to the host, so there is nothing to pin;
      // only the name check above applies.
      if (proxy.empty()) {
        r.connect_address = PinnedAddress(*addrs).ToString();
        // Whatever address curl ends up opening a socket to must be one of the
        // checked ones.
        std::vector<IpAddress> allowed = *addrs;
        r.vet_peer = [allowed](const sockaddr* peer) -> std::optional<std::string> {
          auto ip = IpAddress::FromSockaddr(peer);
          if (!ip) return std::string("refused: connection to an unknown address family");
          if (IsPrivateIp(*ip) || std::find(allowed.begin(), allowed.end(), *ip) == allowed.end()) {
            return "refused: " + ip->ToString() + " is a private or loopback address";
          }
          return std::nullopt;
        };
      }
    }

    // The time left is recomputed on every hop; rounding up and the 1 ms floor keep the limit
    // positive even when a hop starts after the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) left = std::chrono::milliseconds(1);
    r.limits.total = left;
    auto resp = env.send ? env.send(ctx, std::move(r)) : http::Stream(ctx, std::move(r));
    if (!resp) return Fail(resp.error());

    std::string location = resp->headers.get("Location");
    if (IsRedirect(resp->status) && !location.empty()) {
      resp->body.Close();
      auto target = ResolveLocation(url.url, location);
      if (!target) return Fail(Error("Get \"" + url.url + "\": invalid redirect location \"" + location + "\""));
      // hop counts from 0, so with kMaxRequests 5 a redirect received on hop 4, the fifth request,
      // fails instead of starting a sixth.
      if (hop + 1 >= kMaxRequests) return Fail(Error("Get \"" + *target + "\": too many redirects"));
      // The scheme is checked on the resolved text before ParseWebUrl, which accepts any scheme,
      // so a redirect to "ftp:" or "javascript:" fails with its scheme named.
      std::string scheme = Lowered(target->substr(0, target->find(':')));
      if (scheme != "http" && scheme != "https") {
        return Fail(Error("Get \"" + *target + "\": unsupported protocol scheme \"" + scheme + "\""));
      }
      auto next = ParseWebUrl(*target);
      if (!next) return Fail(HopError(*target, next.error()));
      // Credentials stay with the host they were meant for, and off plain HTTP.
      if (next->host != origin_host || (first->scheme == "https" && next->scheme != "https")) keep_extra = false;
      url = std::move(*next);
      continue;
    }

    auto body = resp->body.ReadAll(ctx);
    if (!body) return Fail(body.error());
    return WebResponse{resp->status, std::move(resp->headers), std::move(url), std::move(*body)};
  }
}

}  // namespace vrn::tools::web
