/*
 * Implements the string helpers with plain byte loops over string_view. SpaceLen is the shared
 * step for Unicode trimming: it checks one ASCII byte first, then each multi-byte encoding in
 * kUnicodeSpaces, and TrimSpace repeats it at either end until it returns 0. Case folding, hex
 * decoding and percent-encoding act only on ASCII ranges and leave other bytes as they are.
 */
#include "platform/strings.h"

namespace vrn::strings {
namespace {

// '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char LowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// UTF-8 encodings of the non-ASCII white-space code points.
constexpr std::string_view kUnicodeSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Length of the white space at the front (or back) of `s`; 0 when none.
std::size_t SpaceLen(std::string_view s, bool front) {
  if (s.empty()) return 0;
  // UTF-8 lead and continuation bytes are 0x80 or above, so this ASCII check never mistakes part
  // of a multi-byte character for a space.
  if (IsAsciiSpace(front ? s.front() : s.back())) return 1;
  for (std::string_view sp : kUnicodeSpaces) {
    if (front ? s.starts_with(sp) : s.ends_with(sp)) return sp.size();
  }
  return 0;
}

}  // namespace

std::size_t LeadingSpaceLen(std::string_view s) { return SpaceLen(s, true); }

// Each pass removes one whole white-space character, one byte for ASCII or two to three for the
// encoded ones, so mixed runs are removed entirely.
std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceLen(s, true)) s.remove_prefix(n);
  while (std::size_t n = SpaceLen(s, false)) s.remove_suffix(n);
  return s;
}

std::string_view TrimAsciiSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string LowerTrim(std::string_view s) { return AsciiLower(TrimAsciiSpace(s)); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view also_keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    // A NUL in also_keep never keeps a NUL byte; it is always encoded as %00.
    if (unreserved || (c != 0 && also_keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      // Each byte is split into its high and low four bits, e.g. a blank without space_as_plus
      // gives "%20" and byte 0xC3 gives "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vrn::strings
