// Numeric IP addresses: parsing, printing and prefix matching, for the
// proxy bypass list and the web tools' private-network guard.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace vrn {

// An IPv4 or IPv6 address in network byte order.
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};

  // Strict numeric forms only: dotted quad, or IPv6 with or without
  // brackets and zone id ("fe80::1%eth0").
  static std::optional<IpAddress> Parse(std::string_view text);
  static std::optional<IpAddress> FromSockaddr(const sockaddr* addr);
  // "1.2.3.4" or "2001:db8::1" (no brackets).
  std::string ToString() const;
  // 32 or 128.
  int Bits() const;
  // Whether the first `prefix` bits of `ip` are those of this address; false
  // for another family or a prefix out of range.
  bool PrefixMatches(int prefix, const IpAddress& ip) const;
  bool operator==(const IpAddress&) const = default;
};

}  // namespace vrn
