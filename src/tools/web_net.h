// The web tools' view of the network: URLs in the form the connection will
// use, IP addresses and the private-network guard.
//
// The guard keeps web_fetch (and redirects of web_search) away from this
// machine and its local networks. It judges the host exactly as the
// connection will see it: ParseWebUrl lets libcurl's URL parser normalise
// the URL (percent-decoding, IPv4 in decimal, octal, hex and shortened
// forms), applies IDNA to international names and strips the trailing dot
// and IPv6 zone. CheckHost then refuses private and loopback addresses, local
// names, and names that cannot be resolved; a name that passes is resolved
// once and every address checked, and the caller connects only to one of the
// checked addresses (WebGet pins it and checks the socket's peer again).
//
// Thread-safety: stateless functions. SystemResolve may be called from any
// thread.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/ip.h"

namespace vrn::tools::web {

// The time a host name may take to resolve for the guard.
inline constexpr std::chrono::seconds kResolveLimit{5};

using vrn::IpAddress;

// Loopback, private (RFC 1918, fc00::/7), link-local, multicast,
// unspecified, "this network" (0.0.0.0/8) and shared (100.64.0.0/10)
// addresses. IPv6 forms that carry an IPv4 address (IPv4-mapped and
// -compatible, NAT64 64:ff9b::/96 and the local-use 64:ff9b:1::/48, 6to4,
// Teredo, SIIT) are judged by the IPv4 address they carry.
bool IsPrivateIp(const IpAddress& ip);

// A URL in the form the connection uses.
struct WebUrl {
  std::string url;        // the normalised URL, handed to the HTTP client
  std::string scheme;     // lower case
  std::string host;       // lower-case ASCII, IDNA applied; no brackets, zone id or trailing dot
  std::string authority;  // host as in the URL (brackets kept) and ":port" when one is given
  int port = 0;           // the explicit port or the scheme's default
};

// Parses and normalises `url` (an absolute URL of any scheme). Fails with
// "invalid URL" when it does not parse or an international name has no
// ASCII form.
Result<WebUrl> ParseWebUrl(std::string_view url);

// The host a web_fetch permission rule is matched against: `url` trimmed,
// with "https://" in front when it has no "://", normalised as ParseWebUrl
// does; "" when it has no host. The same spelling rules as the fetch itself,
// so that a rule cannot be dodged by writing the URL differently.
std::string RuleHost(std::string_view url);

// Resolves a host name to all its addresses; an empty list or an error when
// it cannot be resolved.
using Resolver = std::function<Result<std::vector<IpAddress>>(const Context& ctx, const std::string& host)>;

// The system's resolver (getaddrinfo), allowing kResolveLimit. Cancelling
// `ctx` ends the wait at once.
Result<std::vector<IpAddress>> SystemResolve(const Context& ctx, const std::string& host);

// Whether a VRN_FETCH_ALLOW_PRIVATE value turns the guard off: "1", "true"
// or "yes" in any case, blanks around ignored. Anything else ("0", "false",
// "no", "") keeps it on.
bool AllowPrivateValue(std::string_view value);

// The guard's verdict on `host` (a WebUrl host). Refusals:
//   "refused: %s is a private or loopback address"  (an IP address)
//   "refused: %s is a local host name"              (localhost, *.localhost, *.local, *.internal)
//   "refused: %s cannot be resolved"                (no address, or the lookup failed)
//   "refused: %s resolves to a private or loopback address"
// On success, the checked addresses the connection may use (at least one).
// A cancelled `ctx` gives its error.
Result<std::vector<IpAddress>> CheckHost(const Context& ctx, const Resolver& resolve, const std::string& host);

}  // namespace vrn::tools::web
