/*
 * Encodes and decodes base64 in two alphabets: the standard one with '=' padding and the URL-safe
 * one without padding. Standard decoding looks up each byte in a 256-entry table built at compile
 * time, where 0xff marks bytes outside the alphabet. URL decoding checks character ranges and
 * collects bits in an accumulator. Both decoders report the offset of the offending byte through
 * Corrupt.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace vrn {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> DecodeMap() {
  std::array<std::uint8_t, 256> m{};
  // '=' and line breaks also map to 0xff, so the decoder must handle them explicitly.
  for (auto& v : m) v = 0xff;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return m;
}
constexpr std::array<std::uint8_t, 256> kDecode = DecodeMap();

Error Corrupt(std::size_t at) {
  return Error("invalid base64 at byte " + std::to_string(at));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // This is the exact output length: every started group of three bytes becomes four characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // A one-byte tail gives two characters plus "==", and a two-byte tail gives three plus "=",
    // e.g. "M" encodes to "TQ==" and "Ma" to "TWE=".
    std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Quantum by quantum; `si` is the index of the next input byte. A quantum cut
// short by padding ends the input: only line breaks may follow it.
Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  for (;;) {
    std::uint8_t buf[4] = {0, 0, 0, 0};
    std::size_t j = 0;
    bool padded = false;
    for (; j < 4; ++j) {
      if (si == src.size()) {
        // Running out at a quantum boundary is a clean end. Running out mid-quantum reports the
        // offset where that quantum began.
        if (j == 0) return out;
        return tl::unexpected(Corrupt(si - j));
      }
      char in = src[si++];
      std::uint8_t v = kDecode[static_cast<unsigned char>(in)];
      if (v != 0xff) {
        buf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // --j cancels the loop's ++j, so line breaks do not count toward the quantum.
        --j;
        continue;
      }
      if (in != '=') return tl::unexpected(Corrupt(si - 1));
      // Padding in the first two positions leaves less than one byte of data.
      if (j < 2) return tl::unexpected(Corrupt(si - 1));
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        // A single '=' after two characters needs a second '='. If the input ends first, the error
        // offset is the input length.
        if (si == src.size()) return tl::unexpected(Corrupt(src.size()));
        if (src[si] != '=') return tl::unexpected(Corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // After padding, only line breaks may follow.
      if (si < src.size()) return tl::unexpected(Corrupt(si));
      padded = true;
      break;
    }
    std::uint32_t v = std::uint32_t{buf[0]} << 18 | std::uint32_t{buf[1]} << 12 |
                      std::uint32_t{buf[2]} << 6 | std::uint32_t{buf[3]};
    out += static_cast<char>(v >> 16 & 0xff);
    // j characters carry j-1 bytes, e.g. "TWE=" stops with j = 3 and yields the two bytes "Ma".
    if (j >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (j >= 4) out += static_cast<char>(v & 0xff);
    if (padded) return out;
  }
}

namespace {
constexpr char kB64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int B64UrlValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string Base64URLEncode(std::span<const unsigned char> data) {
  std::string out;
  // Unpadded length is ceil(4n/3), e.g. one byte gives 2 characters and two bytes give 3.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kB64URL[(v >> 18) & 63];
    out += kB64URL[(v >> 12) & 63];
    out += kB64URL[(v >> 6) & 63];
    out += kB64URL[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = data[i] << 16;
    out += kB64URL[(v >> 18) & 63];
    out += kB64URL[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kB64URL[(v >> 18) & 63];
    out += kB64URL[(v >> 12) & 63];
    out += kB64URL[(v >> 6) & 63];
  }
  return out;
}

std::string Base64URLEncode(std::string_view data) {
  return Base64URLEncode(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

Result<std::string> Base64URLDecode(std::string_view text) {
  auto illegal = [](std::size_t at) {
    return tl::unexpected(Corrupt(at));
  };
  // A length of 4k+1 is rejected at its last byte, because one trailing character carries only 6
  // bits, less than a byte.
  if (text.size() % 4 == 1) return illegal(text.size() - 1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = B64UrlValue(static_cast<unsigned char>(text[i]));
    if (v < 0) return illegal(i);
    // A byte is emitted whenever 8 bits are collected; the 2 or 4 bits left at the end are
    // dropped. Higher bits of acc shift out harmlessly because only the low bits are read.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace vrn
