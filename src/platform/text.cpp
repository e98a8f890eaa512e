/*
 * Converts UTF-8 to code points and back, checks it, splits it into grapheme clusters to measure
 * and cut terminal width, and escapes control characters for display; it also measures JSON
 * bracket nesting. Every decode goes through utf8proc_iterate. ForEachCluster drives
 * GraphemeLengths, DisplayWidth and TruncateToWidth by reporting each cluster's byte length and
 * width. Invalid bytes are handled one at a time: U+FFFD in Codepoints, a one-column cluster in
 * widths, kept or hex-escaped in EscapeControls. No state is kept between calls.
 */
#include "platform/text.h"

#include <algorithm>

#include <utf8proc.h>

namespace vrn::text {
namespace {

// Decodes one code point at the front of `s`; returns its byte length, or
// -1 for an invalid sequence.
utf8proc_ssize_t Decode(std::string_view s, utf8proc_int32_t* cp) {
  return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                          static_cast<utf8proc_ssize_t>(s.size()), cp);
}

int ClusterWidth(const std::vector<utf8proc_int32_t>& cps) {
  // A cluster is as wide as its widest code point (combining marks are 0,
  // wide and emoji bases 2); an emoji presentation selector widens it.
  int w = 0;
  for (auto cp : cps) {
    // The selector itself has width 0, so the max below keeps the 2 it set.
    if (cp == 0xFE0F) w = 2;
    int cw = utf8proc_charwidth(cp);
    if (cw > w) w = cw;
  }
  return w;
}

}  // namespace

std::vector<char32_t> Codepoints(std::string_view s) {
  std::vector<char32_t> out;
  // Each code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  while (!s.empty()) {
    utf8proc_int32_t cp;
    auto n = Decode(s, &cp);
    // Skipping a single byte gives each bad byte its own U+FFFD: "\xC3" yields one.
    if (n <= 0) {
      out.push_back(0xFFFD);
      s.remove_prefix(1);
    } else {
      out.push_back(static_cast<char32_t>(cp));
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  // A zero length means utf8proc could not encode the value; U+FFFD is written in its place.
  if (n == 0) n = utf8proc_encode_char(0xFFFD, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string Encode(const std::vector<char32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) AppendUtf8(out, cp);
  return out;
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    utf8proc_int32_t cp;
    auto n = Decode(s, &cp);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// Walks the clusters of `s`, calling fn(byte_length, width) for each.
template <class Fn>
void ForEachCluster(std::string_view s, Fn fn) {
  utf8proc_int32_t state = 0;
  // -1 means the cluster is still empty, so the first code point never breaks; `state` carries the
  // break rules across pairs (ZWJ sequences) and restarts after an invalid byte.
  utf8proc_int32_t prev = -1;
  std::vector<utf8proc_int32_t> cluster;
  size_t start = 0, pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t cp;
    auto n = Decode(s.substr(pos), &cp);
    if (n <= 0) {
      // An invalid byte is a cluster of its own, one column wide.
      if (pos > start) fn(pos - start, ClusterWidth(cluster));
      fn(size_t{1}, 1);
      cluster.clear();
      prev = -1;
      state = 0;
      start = ++pos;
      continue;
    }
    // A break between `prev` and `cp` closes the cluster that ends at `pos`.
    if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, cp, &state)) {
      fn(pos - start, ClusterWidth(cluster));
      cluster.clear();
      start = pos;
    }
    cluster.push_back(cp);
    prev = cp;
    pos += static_cast<size_t>(n);
  }
  // The last cluster has no break after it and is flushed here.
  if (pos > start) fn(pos - start, ClusterWidth(cluster));
}

}  // namespace

std::vector<std::size_t> GraphemeLengths(std::string_view s) {
  std::vector<std::size_t> out;
  ForEachCluster(s, [&](size_t len, int) { out.push_back(len); });
  return out;
}

int DisplayWidth(std::string_view s) {
  int w = 0;
  ForEachCluster(s, [&](size_t, int cw) { w += cw; });
  return w;
}

std::string_view TruncateToWidth(std::string_view s, int columns) {
  int w = 0;
  size_t bytes = 0;
  bool full = false;
  ForEachCluster(s, [&](size_t len, int cw) {
    // Once one cluster does not fit, later ones are skipped even if zero-width, so the result is a
    // true prefix: "日本語" in 5 columns takes 2+2, refuses 6, and returns 6 bytes.
    if (full) return;
    if (w + cw > columns) {
      full = true;
      return;
    }
    w += cw;
    bytes += len;
  });
  return s.substr(0, bytes);
}

std::size_t JsonNestingDepth(std::string_view json) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      if (c == '\\') {
        // The escaped character is skipped, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string EscapeControls(std::string_view s, bool keep_newlines) {
  auto hex = [](std::string& out, std::string_view prefix, unsigned v, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += prefix;
    for (int d = digits - 1; d >= 0; --d) out += kDigits[(v >> (4 * d)) & 0xF];
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) {
      switch (b) {
        case '\t': out += '\t'; break;
        case '\n': out += keep_newlines ? "\n" : "\\n"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case 0x1B: out += "\\e"; break;
        default: hex(out, "\\x", b, 2);
      }
      ++i;
      continue;
    }
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = -1;
    const utf8proc_ssize_t n = Decode(s.substr(i), &cp);
    if (n <= 0) {
      // Not a valid character: a lone byte that a terminal may read as C1.
      if (b <= 0x9F) {
        hex(out, "\\x", b, 2);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    // C1 controls encoded as two-byte characters (C2 80 to C2 9F) are escaped here, not by the
    // byte check above, since their lead byte is 0xC2.
    if (cp >= 0x80 && cp <= 0x9F) {
      hex(out, "\\u", static_cast<unsigned>(cp), 4);
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
    }
    i += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace vrn::text
