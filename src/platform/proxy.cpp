// The proxy choice: which proxy, if any, a URL goes through, from the
// http_proxy, https_proxy and no_proxy settings.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include <sys/socket.h>

#include "platform/http.h"
#include "platform/http_internal.h"
#include "platform/ip.h"
#include "platform/strings.h"

namespace vrn::http {

// Each setting takes the lower-case variable when it is set and non-empty, else the upper-case
// one, else empty; e.g. http_proxy="" with HTTP_PROXY set yields HTTP_PROXY's value.
ProxyEnv ProxyEnv::From(const std::function<const char*(const char*)>& getenv) {
  auto pick = [&](const char* lower_name, const char* upper_name) {
    const char* v = getenv(lower_name);
    if (v != nullptr && *v != '\0') return std::string(v);
    v = getenv(upper_name);
    return std::string(v != nullptr ? v : "");
  };
  ProxyEnv env;
  env.http_proxy = pick("http_proxy", "HTTP_PROXY");
  env.https_proxy = pick("https_proxy", "HTTPS_PROXY");
  env.no_proxy = pick("no_proxy", "NO_PROXY");
  return env;
}

ProxyEnv ProxyEnv::FromEnvironment() {
  return From([](const char* name) -> const char* { return std::getenv(name); });
}

namespace {

// "localhost" and any IPv4 address whose first byte is 127 count as loopback; IPv6 addresses are
// compared byte for byte against the tables below.
bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = IpAddress::Parse(host);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const std::array<unsigned char, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip->bytes == kOne) return true;
  // IPv4-mapped ::ffff:127.x.y.z
  static const std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kMapped.begin(), kMapped.end(), ip->bytes.begin()) && ip->bytes[12] == 127;
}

// Whether one NO_PROXY entry (lower case, trimmed, non-empty) covers host:port.
bool NoProxyMatches(std::string entry, const UrlParts& u) {
  if (entry == "*") return true;
  std::string port;
  // A bracketed entry is IPv6 with an optional ":port" after "]"; an unbracketed entry with
  // exactly one colon is host:port, while two or more colons mean a bare IPv6 address that is not
  // split.
  if (entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    port = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (!port.empty() && port != u.port) return false;
  if (entry.empty()) return false;

  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto net = IpAddress::Parse(entry.substr(0, slash));
    auto ip = IpAddress::Parse(u.host);
    if (!net || !ip) return false;
    int prefix = -1;
    std::string bits = entry.substr(slash + 1);
    // The prefix must be one to three digits, which also keeps std::stoi from throwing on empty or
    // non-numeric text.
    if (bits.empty() || bits.size() > 3 ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    prefix = std::stoi(bits);
    return net->PrefixMatches(prefix, *ip);
  }
  if (auto net = IpAddress::Parse(entry)) {
    auto ip = IpAddress::Parse(u.host);
    // A plain address is matched with a prefix as long as its own bit count.
    return ip && net->PrefixMatches(net->Bits(), *ip);
  }
  std::string_view domain(entry);
  if (domain.substr(0, 2) == "*.") domain.remove_prefix(2);
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (domain.empty()) return false;
  std::string_view host(u.host);
  // "*.example.com", ".example.com" and "example.com" all reduce to example.com, matching
  // example.com and a.example.com but not badexample.com, since the byte before the suffix must be
  // a dot; that index is in range because host ends with domain yet differs from it, so host is
  // longer.
  return host == domain || (host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

std::string ChooseProxy(std::string_view url, const ProxyEnv& env) {
  auto u = ParseUrl(url);
  if (!u || u->host.empty()) return {};
  const std::string& proxy = u->scheme == "https" ? env.https_proxy
                             : u->scheme == "http" ? env.http_proxy
                                                   : std::string();
  // Only http and https URLs have a proxy setting, and loopback hosts always go direct whatever
  // no_proxy says.
  if (proxy.empty() || IsLoopback(u->host)) return {};
  std::string_view list(env.no_proxy);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = strings::TrimAsciiSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // no_proxy is split at commas and each item is trimmed and lowered; empty items, as in "a,,b",
    // are skipped, which NoProxyMatches needs because it reads entry.front().
    if (!item.empty() && NoProxyMatches(strings::AsciiLower(item), *u)) return {};
  }
  return proxy;
}

}  // namespace vrn::http
