/*
 * Judges hosts for the web tools' private-network guard. IsPrivateIp classifies addresses by
 * prefix through InNet, unwrapping IPv6 forms that carry an IPv4 address. ParseWebUrl lets libcurl
 * normalise a URL and libidn2 convert international names, and SystemResolve runs glibc's
 * getaddrinfo_a with a deadline and cancellation. CheckHost joins them: literals are classified
 * directly, local names are refused by suffix, and other names are resolved once with every
 * address checked. Lookups abandoned while glibc still runs them are parked in the process-wide
 * Abandoned list.
 */
#include "tools/web_net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <idn2.h>

namespace vrn::tools::web {

namespace {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n\f\v", s.front()) != nullptr) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n\f\v", s.back()) != nullptr) s.remove_suffix(1);
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool InNet(const std::array<unsigned char, 16>& bytes, std::initializer_list<unsigned char> net, int prefix) {
  int full = prefix / 8;
  auto it = net.begin();
  for (int i = 0; i < full; ++i, ++it) {
    if (bytes[static_cast<std::size_t>(i)] != *it) return false;
  }
  int rest = prefix % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (bytes[static_cast<std::size_t>(full)] & mask) == (*it & mask);
}

bool IsPrivateV4(const unsigned char* b) {
  std::array<unsigned char, 16> a{};
  std::copy(b, b + 4, a.begin());
  return InNet(a, {0}, 8) ||               // this network, 0.0.0.0 included
         InNet(a, {10}, 8) ||              // private
         InNet(a, {100, 64}, 10) ||        // shared address space
         InNet(a, {127}, 8) ||             // loopback
         InNet(a, {169, 254}, 16) ||       // link-local
         InNet(a, {172, 16}, 12) ||        // private
         InNet(a, {192, 168}, 16) ||       // private
         InNet(a, {224}, 4);               // multicast
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// ---- Addresses ----------------------------------------------------------------------

bool IsPrivateIp(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.family == AF_INET) return IsPrivateV4(b.data());
  if (ip.family != AF_INET6) return true;  // nothing else is ever connected to
  static constexpr std::array<unsigned char, 16> kZero{};
  // ::, ::1 and the IPv4-compatible ::a.b.c.d: 0.0.0.0/8 covers the first two.
  if (std::equal(b.begin(), b.begin() + 12, kZero.begin())) return IsPrivateV4(&b[12]);
  if (InNet(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) return IsPrivateV4(&b[12]);        // IPv4-mapped
  if (InNet(b, {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}, 96)) return IsPrivateV4(&b[12]);        // SIIT
  if (InNet(b, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return IsPrivateV4(&b[12]);     // NAT64
  if (InNet(b, {0, 0x64, 0xff, 0x9b, 0, 1}, 48)) return true;                                        // local-use NAT64
  if (InNet(b, {0x20, 0x02}, 16)) return IsPrivateV4(&b[2]);                                       // 6to4
  if (InNet(b, {0x20, 0x01, 0, 0}, 32)) {                                                          // Teredo
    // Teredo carries the server's IPv4 address in bytes 4 to 7 and the client's in bytes 12 to 15
    // with every bit inverted; both are checked. Bytes 80 ff ff fe invert to 7f 00 00 01, which is
    // 127.0.0.1.
    unsigned char client[4] = {static_cast<unsigned char>(~b[12]), static_cast<unsigned char>(~b[13]),
                               static_cast<unsigned char>(~b[14]), static_cast<unsigned char>(~b[15])};
    return IsPrivateV4(&b[4]) || IsPrivateV4(client);
  }
  return InNet(b, {0xfc}, 7) ||    // unique local
         InNet(b, {0xfe, 0x80}, 10) ||  // link-local
         InNet(b, {0xff}, 8);      // multicast
}

// ---- URLs -------------------------------------------------------------------------------

Result<WebUrl> ParseWebUrl(std::string_view url) {
  std::string text(url);
  // Two passes at most: a name that IDNA maps to digits and dots ("１２７.0.0.1")
  // is parsed again so that it is read as the address it now is.
  for (int pass = 0; pass < 2; ++pass) {
    UrlPtr u(curl_url());
    if (!u) return Fail("invalid URL");
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      return Fail("invalid URL");
    }
    auto host = Part(u.get(), CURLUPART_HOST);
    if (!host || host->empty()) return Fail("invalid URL");
    if (!IsAscii(*host)) {
      if (pass == 1) return Fail("invalid URL");
      char* ascii = nullptr;
      int rc = idn2_to_ascii_8z(host->c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
      if (rc != IDN2_OK) rc = idn2_to_ascii_8z(host->c_str(), &ascii, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
      if (rc != IDN2_OK || ascii == nullptr) return Fail("invalid URL");
      std::string converted(ascii);
      idn2_free(ascii);
      if (converted.empty() || !IsAscii(converted) ||
          curl_url_set(u.get(), CURLUPART_HOST, converted.c_str(), 0) != CURLUE_OK) {
        return Fail("invalid URL");
      }
      // The URL is re-read with the ASCII host and parsed again on the next pass, so an IDNA
      // result that spells an address is normalised as one.
      auto again = Part(u.get(), CURLUPART_URL);
      if (!again) return Fail("invalid URL");
      text = *again;
      continue;
    }
    WebUrl w;
    auto full = Part(u.get(), CURLUPART_URL);
    if (!full) return Fail("invalid URL");
    w.url = *full;
    w.scheme = ToLower(Part(u.get(), CURLUPART_SCHEME).value_or(""));
    w.authority = ToLower(*host);
    if (auto port = Part(u.get(), CURLUPART_PORT)) w.authority += ":" + *port;
    std::string h = ToLower(*host);
    // host is the bare form that CheckHost and IpAddress::Parse expect. Brackets are removed,
    // everything from the zone's '%' on is dropped and trailing dots are stripped, so
    // "Example.COM." becomes "example.com".
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);
    while (!h.empty() && h.back() == '.') h.pop_back();
    if (h.empty()) return Fail("invalid URL");
    w.host = std::move(h);
    // With CURLU_DEFAULT_PORT libcurl supplies the scheme's port when none is written, such as 443
    // for https; when it has no port to give, the result is 0.
    w.port = std::atoi(Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0").c_str());
    return w;
  }
  return Fail("invalid URL");
}

std::string RuleHost(std::string_view url) {
  std::string u(TrimBlank(url));
  if (u.empty()) return {};
  if (u.find("://") == std::string::npos) u = "https://" + u;
  auto parsed = ParseWebUrl(u);
  return parsed ? parsed->host : std::string();
}

bool AllowPrivateValue(std::string_view value) {
  std::string v = ToLower(TrimBlank(value));
  return v == "1" || v == "true" || v == "yes";
}

// ---- Resolution -----------------------------------------------------------------------------

namespace {

// One asynchronous lookup. glibc's resolver threads write into it until the
// lookup ends, so a lookup given up while still running is kept (Abandoned)
// until glibc is done with it.
struct Lookup {
  // cb.ar_name points into name and cb.ar_request at hints, so a Lookup must stay where it was
  // created; it lives on the heap behind a unique_ptr and is never copied or moved.
  std::string name;
  addrinfo hints{};
  gaicb cb{};

  ~Lookup() {
    if (cb.ar_result != nullptr) freeaddrinfo(cb.ar_result);
  }
};

class Abandoned {
 public:
  static Abandoned& Get() {
    static auto* a = new Abandoned;  // outlives static destruction: lookups may still run at exit
    return *a;
  }
  void Keep(std::unique_ptr<Lookup> l) {
    std::lock_guard lock(mu_);
    // Each arrival first drops the kept lookups glibc has finished with, so a finished lookup is
    // freed only when a later one is kept.
    std::erase_if(kept_, [](const std::unique_ptr<Lookup>& k) { return gai_error(&k->cb) != EAI_INPROGRESS; });
    kept_.push_back(std::move(l));
  }

 private:
  std::mutex mu_;  // guards kept_
  std::vector<std::unique_ptr<Lookup>> kept_;
};

}  // namespace

Result<std::vector<IpAddress>> SystemResolve(const Context& ctx, const std::string& host) {
  auto l = std::make_unique<Lookup>();
  l->name = host;
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->cb.ar_name = l->name.c_str();
  l->cb.ar_request = &l->hints;
  gaicb* list[1] = {&l->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) return Fail(gai_strerror(rc));
  const auto deadline = Clock::now() + kResolveLimit;
  for (;;) {
    int state = gai_error(&l->cb);
    if (state != EAI_INPROGRESS) {
      if (state != 0) return Fail(gai_strerror(state));
      break;
    }
    auto now = Clock::now();
    if (ctx.Cancelled() || now >= deadline) {
      // If the cancel request fails and glibc is still working on the lookup, ownership passes to
      // Abandoned; otherwise l is destroyed on return and its results freed.
      if (gai_cancel(&l->cb) != EAI_CANCELED && gai_error(&l->cb) == EAI_INPROGRESS) Abandoned::Get().Keep(std::move(l));
      if (ctx.Cancelled()) return Fail(ctx.Error());
      return Fail("lookup timed out");
    }
    // Short slices keep a cancelled turn from waiting for the lookup.
    auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50));
    // A 50 ms slice gives ts {0 s, 50000000 ns}; gai_suspend may return early, and the loop simply
    // checks the state again.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const gaicb* wait_list[1] = {&l->cb};
    gai_suspend(wait_list, 1, &ts);
  }
  std::vector<IpAddress> out;
  // Entries that FromSockaddr cannot read are skipped and repeats are dropped, keeping first-seen
  // order; an empty list is possible, and CheckHost treats it as unresolvable.
  for (const addrinfo* ai = l->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
    auto ip = IpAddress::FromSockaddr(ai->ai_addr);
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  return out;
}

// ---- The guard -------------------------------------------------------------------------------

Result<std::vector<IpAddress>> CheckHost(const Context& ctx, const Resolver& resolve, const std::string& host) {
  if (host.empty()) return Fail("refused: empty host name");
  // A literal address is judged alone and never sent to the resolver; on success it is the only
  // allowed address.
  if (auto ip = IpAddress::Parse(host)) {
    if (IsPrivateIp(*ip)) return Fail("refused: " + host + " is a private or loopback address");
    return std::vector<IpAddress>{*ip};
  }
  std::string lower = ToLower(host);
  if (lower == "localhost" || EndsWith(lower, ".localhost") || EndsWith(lower, ".local") ||
      EndsWith(lower, ".internal")) {
    return Fail("refused: " + host + " is a local host name");
  }
  auto addrs = resolve(ctx, lower);
  // Cancellation is checked before the result because a cancelled resolver may fail with an error
  // of its own; the context's error is reported instead.
  if (ctx.Cancelled()) return Fail(ctx.Error());
  if (!addrs || addrs->empty()) return Fail("refused: " + host + " cannot be resolved");
  for (const IpAddress& a : *addrs) {
    if (IsPrivateIp(a)) return Fail("refused: " + host + " resolves to a private or loopback address");
  }
  return *addrs;
}

}  // namespace vrn::tools::web
