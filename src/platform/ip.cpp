/*
 * Converts between text, socket addresses and IpAddress values, and compares address prefixes.
 * Parse and FromSockaddr both fill the 16-byte buffer in network byte order and set family, which
 * ToString and PrefixMatches then read. IPv4 uses only the first four bytes.
 */
#include "platform/ip.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vrn {

// Brackets are stripped before the zone id, so "[fe80::1%eth0]" becomes "fe80::1%eth0" and then
// "fe80::1". IPv4 is tried first, and the zone id is dropped, not stored.
std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::FromSockaddr(const sockaddr* addr) {
  if (addr == nullptr) return std::nullopt;
  IpAddress a;
  if (addr->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &in.sin_addr, 4);
    return a;
  }
  if (addr->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &in6.sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

int IpAddress::Bits() const { return family == AF_INET ? 32 : 128; }

// Whole bytes are compared first, then the leftover bits under a mask. Prefix 20 checks bytes 0
// and 1 in full, then the top 4 bits of byte 2 with mask 0xf0. A full-length prefix has rest 0, so
// no byte past the address is read.
bool IpAddress::PrefixMatches(int prefix, const IpAddress& ip) const {
  if (family != ip.family || prefix < 0 || prefix > Bits()) return false;
  const int full = prefix / 8;
  if (!std::equal(bytes.begin(), bytes.begin() + full, ip.bytes.begin())) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (bytes[full] & mask) == (ip.bytes[full] & mask);
}

}  // namespace vrn
