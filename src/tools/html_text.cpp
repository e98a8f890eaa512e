/*
 * Turns a fetched web page into readable plain text. The raw bytes are first decoded to valid
 * UTF-8. The charset comes from a byte-order mark, the Content-Type charset, a <meta> charset or a
 * UTF-8 validity check, in that order, and conversion uses iconv. HtmlDocument::Parse then caps
 * tag nesting with LimitNesting and hands the result to gumbo, keeping that text and gumbo's
 * output together in Tree because the nodes point into the text. HtmlToText walks the tree with
 * TextBuilder, an explicit-stack depth-first walk whose Enter and Leave add line breaks, list
 * dashes, table bars, heading marks and resolved link targets. TidyText then squeezes blank lines,
 * while FindAll, FindFirst, NodeText, Attribute and HasClass are stand-alone queries over the same
 * tree.
 */
#include "tools/html_text.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include <curl/curl.h>

namespace vrn::tools::web {

namespace {

// ---- Small text helpers -------------------------------------------------------

template <std::size_t N>
bool In(const std::string_view (&set)[N], std::string_view name) {
  // Linear, exact and case-sensitive match against a fixed name table, so callers pass lower-case
  // names.
  return std::find(std::begin(set), std::end(set), name) != std::end(set);
}

// ASCII-only lower-casing: bytes of multi-byte UTF-8 sequences are 0x80 or above and pass through
// unchanged, so UTF-8 input stays valid.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// The length of the UTF-8 sequence at `s[i]`, or 0 when it is invalid.
std::size_t Utf8SeqLen(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  char32_t cp = 0;
  // Lead bytes 0xC0 and 0xC1 fall to the invalid branch because they could only start overlong
  // two-byte forms, and lead bytes above 0xF4 would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, UTF-16 surrogates and values past U+10FFFF; for
  // example E0 80 80 decodes to 0, which is below 0x800, so it returns 0.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// The code point at `s[i]` of a valid sequence of `n` bytes.
char32_t DecodeAt(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (n == 1) return b(i);
  // Keeps the payload bits of the lead byte for the given length; for example C3 A9 gives (0x03 <<
  // 6) | 0x29 = 0xE9.
  char32_t cp = b(i) & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

// ASCII white space plus the Unicode space characters listed here and the range U+2000 to U+200A.
bool IsSpaceCp(char32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\r': case '\f': case '\v':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The words of `s` (split at any white space) joined by single blanks.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = Utf8SeqLen(s, i);
    if (n == 0) n = 1;  // cannot happen: the text was made valid before parsing
    if (IsSpaceCp(DecodeAt(s, i, n))) {
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool BeginsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  std::size_t n = Utf8SeqLen(s, 0);
  return n > 0 && IsSpaceCp(DecodeAt(s, 0, n));
}

bool EndsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character, so
  // multi-byte spaces are found too.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  std::size_t n = Utf8SeqLen(s, i);
  return n > 0 && IsSpaceCp(DecodeAt(s, i, n));
}

// Returns a view into `s` with whole white-space characters removed from both ends; trimming stops
// at the first invalid or non-space character.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && BeginsWithSpace(s)) s.remove_prefix(Utf8SeqLen(s, 0));
  while (!s.empty() && EndsWithSpace(s)) {
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    s.remove_suffix(s.size() - i);
  }
  return s;
}

// Counts the bytes that are not continuation bytes, so a two-byte "é" counts once.
std::size_t CountCodepoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// ---- Character sets ----------------------------------------------------------------

// The charset parameter of a Content-Type value, lower case, or "".
std::string CharsetParam(std::string_view content_type) {
  std::string ct = ToLower(content_type);
  std::size_t pos = 0;
  // Each occurrence of "charset" is tried in turn; one not followed by '=' (blanks allowed) is
  // skipped, so `text/html; charset = "UTF-8"` yields "utf-8".
  while ((pos = ct.find("charset", pos)) != std::string::npos) {
    std::size_t i = pos + 7;
    pos = i;
    while (i < ct.size() && (ct[i] == ' ' || ct[i] == '\t')) ++i;
    if (i >= ct.size() || ct[i] != '=') continue;
    ++i;
    while (i < ct.size() && (ct[i] == ' ' || ct[i] == '\t')) ++i;
    char quote = 0;
    if (i < ct.size() && (ct[i] == '"' || ct[i] == '\'')) quote = ct[i++];
    std::size_t end = i;
    // The value stops at its closing quote, ';', a blank, any quote, '>' or '/', so it also ends
    // cleanly inside a tag such as <meta charset=utf-8/>.
    while (end < ct.size() && ct[end] != quote && ct[end] != ';' && ct[end] != ' ' && ct[end] != '\t' &&
           ct[end] != '"' && ct[end] != '\'' && ct[end] != '>' && ct[end] != '/') {
      ++end;
    }
    // An empty value does not end the search; a later "charset" may still supply one.
    if (end > i) return ct.substr(i, end - i);
  }
  return {};
}

// Maps a declared label to the name iconv should use, following the web's
// habit of reading Latin-1 and ASCII labels as windows-1252; "" when iconv
// has no decoder for it.
std::string CanonicalCharset(std::string label) {
  // UTF-8 aliases fold to the exact name "utf-8" that DecodeToUtf8 and SniffCharset test for.
  if (label == "utf8" || label == "unicode-1-1-utf-8") return "utf-8";
  if (label == "iso-8859-1" || label == "iso8859-1" || label == "latin1" || label == "l1" || label == "ascii" ||
      label == "us-ascii" || label == "cp1252" || label == "x-cp1252") {
    return "windows-1252";
  }
  if (label == "utf-8") return label;
  // Other labels are kept only when iconv can open a converter from them to UTF-8; the probe
  // descriptor is closed at once.
  iconv_t cd = iconv_open("UTF-8", label.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  iconv_close(cd);
  return label;
}

// The charset named by a <meta> element in the first 1024 bytes, or "".
std::string MetaCharset(std::string_view body) {
  // Only the first 1024 bytes are searched, lower-cased, so the returned name is lower case.
  std::string head = ToLower(body.substr(0, std::min<std::size_t>(body.size(), 1024)));
  std::size_t pos = 0;
  while ((pos = head.find("<meta", pos)) != std::string::npos) {
    std::size_t end = head.find('>', pos);
    // Without a closing '>', the tag runs to the end of the searched prefix.
    std::string_view tag = std::string_view(head).substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
    // Advancing past "<meta" lets the next find reach a later tag even when this one is skipped.
    pos += 5;
    std::string cs = CharsetParam(tag);
    if (cs.empty()) continue;
    // A document that could be read this far is not UTF-16.
    if (cs == "utf-16" || cs == "utf-16le" || cs == "utf-16be") return "utf-8";
    // A label iconv cannot use is skipped and the next <meta> is tried.
    if (std::string c = CanonicalCharset(cs); !c.empty()) return c;
  }
  return {};
}

// True when every sequence is valid, except that the last one may be cut by a length limit.
bool ValidUtf8AllowingCutEnd(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = Utf8SeqLen(s, i);
    // For example, a body whose last two bytes are the first two bytes of a three-byte sequence
    // still passes, but an invalid byte earlier in the text fails the check.
    if (n == 0) return s.size() - i < 4 && (static_cast<unsigned char>(s[i]) >= 0xC2);  // a sequence cut by the limit
    i += n;
  }
  return true;
}

// Deleter that closes the iconv descriptor on every return path of Convert.
struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

// `in` converted from `charset` to UTF-8; bytes it cannot map become U+FFFD.
// nullopt when iconv cannot convert from that set.
std::optional<std::string> Convert(std::string_view in, const std::string& charset) {
  iconv_t raw = iconv_open("UTF-8", charset.c_str());
  if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, IconvCloser> cd(raw);
  std::string out;
  // Reserves one and a half times the input as a first guess; the string still grows if the output
  // is longer.
  out.reserve(in.size() + in.size() / 2);
  std::array<char, 16384> buf;
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    char* dst = buf.data();
    std::size_t room = buf.size();
    // iconv advances src/left and dst/room as it goes, so the bytes it produced before stopping
    // are appended even on error.
    std::size_t rc = iconv(raw, &src, &left, &dst, &room);
    out.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
    if (rc != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means the 16 KiB buffer filled up; the loop continues with a fresh buffer from
    // where it stopped.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (a sequence cut at the end): skip one byte.
    out += "\xEF\xBF\xBD";
    ++src;
    --left;
    // Resets the shift state after a skipped byte so a half-read sequence does not carry into the
    // next call.
    iconv(raw, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace

// Removes each byte that does not start a valid sequence, one byte at a time, so "a\xC3b" becomes
// "ab" and the valid text after a bad byte is kept.
std::string DropInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string SniffCharset(std::string_view body, std::string_view content_type) {
  // The checks run in order of precedence: a byte-order mark first, then the header charset, then
  // <meta>, then UTF-8 validity, and windows-1252 last. A header label iconv cannot use falls
  // through to <meta>.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return "utf-8";
  if (body.substr(0, 2) == "\xFE\xFF") return "utf-16be";
  if (body.substr(0, 2) == "\xFF\xFE") return "utf-16le";
  if (std::string cs = CharsetParam(content_type); !cs.empty()) {
    if (std::string c = CanonicalCharset(cs); !c.empty()) return c;
  }
  if (std::string cs = MetaCharset(body); !cs.empty()) return cs;
  if (ValidUtf8AllowingCutEnd(body)) return "utf-8";
  return "windows-1252";
}

std::string DecodeToUtf8(std::string_view body, std::string_view content_type) {
  std::string cs = SniffCharset(body, content_type);
  if (cs == "utf-8") {
    // The UTF-8 byte-order mark is stripped so it does not reach the text.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    return DropInvalidUtf8(body);
  }
  // A UTF-16 byte-order mark matching the chosen byte order is removed before conversion.
  if ((cs == "utf-16be" && body.substr(0, 2) == "\xFE\xFF") || (cs == "utf-16le" && body.substr(0, 2) == "\xFF\xFE")) {
    body.remove_prefix(2);
  }
  auto converted = Convert(body, cs);
  // When iconv cannot open the converter, the raw bytes are used instead. In both cases the result
  // passes through DropInvalidUtf8, so it is always valid UTF-8, which later helpers such as
  // CollapseSpace rely on.
  return DropInvalidUtf8(converted ? *converted : body);
}

// ---- Nesting limit ---------------------------------------------------------------------

namespace {

// The parser's work per tag grows with the number of open elements, so a
// page of nothing but unclosed tags ("<div><div>…" or "<b><b>…") takes time
// quadratic in its size: a few hundred kilobytes keep it busy for minutes,
// beyond any time limit or cancellation. Before parsing, start tags that
// would nest deeper than kMaxNesting are dropped (with as many of their end
// tags); their content stays. Void elements and elements whose end tag is
// implied by a sibling (p, li, td ...) are not counted: they add at most a
// level or two to each counted one.
constexpr std::size_t kMaxNesting = 256;

// Tags never pushed on the nesting stack: void elements, elements whose end tag a sibling implies,
// and the document-level html, head and body.
constexpr std::string_view kUncounted[] = {
    "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr",
    "keygen", "frame", "basefont", "bgsound", "image", "p", "li", "dt", "dd", "tr", "td", "th", "option", "optgroup",
    "rb", "rt", "rtc", "rp", "thead", "tbody", "tfoot", "colgroup", "caption", "html", "head", "body"};
// Elements whose content is copied as is up to the matching end tag, without looking for tags
// inside.
constexpr std::string_view kRawText[] = {"script", "style", "textarea", "title", "xmp", "iframe", "noembed",
                                         "noframes", "noscript"};

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_';
}

// The end of the tag that starts at `i` ('<'): the index after its '>', with
// quoted attribute values skipped; the text's end when it never closes.
std::size_t TagEnd(std::string_view s, std::size_t i) {
  // A quote opens a quoted span only after '=' (blanks allowed), so `<a title='x>y'>` ends after
  // the last '>', while a stray apostrophe elsewhere does not hide the closing '>'.
  char quote = 0;
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    char c = s[k];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      // Quotes count only as attribute values (after '=').
      std::size_t b = k;
      while (b > i && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r')) --b;
      if (b > i && s[b - 1] == '=') quote = c;
    } else if (c == '>') {
      return k + 1;
    }
  }
  return s.size();
}

std::string LimitNesting(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::vector<std::string> open;              // counted elements, innermost last
  std::map<std::string, std::size_t> dropped;  // start tags left out, by name
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lt - i));
    i = lt;
    // Comments are copied unchanged up to "-->", or to the end of the text when they never close.
    if (s.substr(i, 4) == "<!--") {
      std::size_t end = s.find("-->", i + 4);
      end = end == std::string_view::npos ? s.size() : end + 3;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    bool closing = i + 1 < s.size() && s[i + 1] == '/';
    std::size_t n = i + (closing ? 2 : 1);
    std::size_t name_end = n;
    while (name_end < s.size() && IsNameChar(s[name_end])) ++name_end;
    // A '<' not followed by a letter (or '/' and a letter) is not a tag: "<!" and "<?" constructs
    // are copied whole, and anything else, as in "a < b", is kept as text.
    if (name_end == n || !((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z'))) {
      if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
        std::size_t end = TagEnd(s, i);
        out.append(s.substr(i, end - i));
        i = end;
      } else {
        out += '<';  // text
        ++i;
      }
      continue;
    }
    // Names are lower-cased so end tags match start tags whatever their case.
    std::string name = ToLower(s.substr(n, name_end - n));
    std::size_t end = TagEnd(s, i);
    std::string_view tag = s.substr(i, end - i);
    // An end tag first pays off a dropped start tag of the same name. Otherwise it is kept and
    // pops `open` back to and including the innermost matching element, so with [div, b, i] open,
    // "</b>" leaves [div].
    if (closing) {
      auto d = dropped.find(name);
      if (d != dropped.end() && d->second > 0) {
        --d->second;  // the end of a start tag that was left out
      } else {
        out.append(tag);
        auto it = std::find(open.rbegin(), open.rend(), name);
        // std::next(it).base() is the forward iterator to the matching element itself, so it is
        // erased together with everything opened after it.
        if (it != open.rend()) open.erase(std::next(it).base(), open.end());
      }
      i = end;
      continue;
    }
    bool self_closing = tag.size() >= 2 && tag.substr(tag.size() - 2) == "/>";
    if (In(kRawText, name)) {
      // Raw text runs to its end tag; nothing inside is markup.
      std::size_t close = end;
      for (;;) {
        close = s.find("</", close);
        if (close == std::string_view::npos) break;
        // The end tag matches case-insensitively and must not continue with a name character, so
        // "</scripts" does not end a script.
        if (StartsWithNoCase(s.substr(close + 2), name) &&
            (close + 2 + name.size() >= s.size() || !IsNameChar(s[close + 2 + name.size()]))) {
          break;
        }
        close += 2;
      }
      // Copies the start tag and the raw content; the end tag is handled on the next pass as an
      // ordinary closing tag, and since raw-text names are never in `open`, it is simply copied.
      std::size_t stop = close == std::string_view::npos ? s.size() : close;
      out.append(s.substr(i, stop - i));
      i = stop;
      continue;
    }
    // Uncounted and self-closing tags are copied without entering `open`.
    if (In(kUncounted, name) || self_closing) {
      out.append(tag);
    } else if (open.size() >= kMaxNesting) {
      ++dropped[name];
    } else {
      open.push_back(name);
      out.append(tag);
    }
    i = end;
  }
  return out;
}

}  // namespace

// ---- The parsed document ------------------------------------------------------------

struct HtmlDocument::Tree {
  std::string text;  // gumbo's nodes point into it
  GumboOutput* output = nullptr;
  // The output is freed in the destructor body, which runs before `text` is destroyed.
  ~Tree() {
    if (output != nullptr) gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
};

// The move operations and destructor are defaulted here, where Tree is a complete type, as
// std::unique_ptr to it requires; HtmlDocument is therefore move-only.
HtmlDocument::HtmlDocument(std::unique_ptr<Tree> tree) : tree_(std::move(tree)) {}
HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;
HtmlDocument::~HtmlDocument() = default;

Result<HtmlDocument> HtmlDocument::Parse(std::string utf8) {
  auto tree = std::make_unique<Tree>();
  // The nesting cap runs before parsing, and the capped text is kept in the tree for as long as
  // the nodes that point into it.
  tree->text = LimitNesting(utf8);
  GumboOptions options = kGumboDefaultOptions;
  // With max_errors at 0, gumbo keeps no parse-error records; the tree is still built.
  options.max_errors = 0;  // parse errors are not kept; the tree is built anyway
  tree->output = gumbo_parse_with_options(&options, tree->text.data(), tree->text.size());
  if (tree->output == nullptr || tree->output->document == nullptr) {
    return Fail("the parser could not build the document");
  }
  return HtmlDocument(std::move(tree));
}

// Relies on a tree built by Parse; a moved-from HtmlDocument has none.
const GumboNode* HtmlDocument::Root() const { return tree_->output->document; }

// ---- Element helpers ---------------------------------------------------------------------

namespace {

// Only document, element and template nodes have child lists; text, comment and other nodes give
// nullptr.
const GumboVector* Children(const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT:
      return &n->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &n->v.element.children;
    default:
      return nullptr;
  }
}

// Template elements count as elements, so their tags and attributes are read like any other.
bool IsElement(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

// White-space-only and CDATA nodes count as text, so they are read through v.text like ordinary
// text.
bool IsText(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

// Elements whose whole subtree is left out of the text.
constexpr std::string_view kSkipped[] = {"script", "style",  "noscript", "svg",    "iframe",
                                         "template", "nav",  "footer",   "aside",  "form",
                                         "button", "select", "canvas",   "video",  "audio"};
// Elements that start on a new line and end with one.
constexpr std::string_view kBlocks[] = {"p",  "div", "section", "article", "main",   "header",  "br",
                                        "ul", "ol",  "li",      "table",   "tr",     "pre",     "blockquote",
                                        "hr", "dl",  "dt",      "dd",      "h1",     "h2",      "h3",
                                        "h4", "h5",  "h6",      "figure",  "figcaption"};
// Elements followed by a blank line.
constexpr std::string_view kSpacedAfter[] = {"p", "ol", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "table", "blockquote"};

// "h3" gives 3, and any other tag gives 0.
int HeadingLevel(std::string_view tag) {
  if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') return tag[1] - '0';
  return 0;
}

}  // namespace

// For tags gumbo does not know, the original source text is narrowed to the tag name and
// lower-cased, so custom elements such as <my-widget> still get a name.
std::string TagName(const GumboNode* node) {
  if (node == nullptr || !IsElement(node)) return {};
  const GumboElement& e = node->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  return ToLower(std::string_view(piece.data, piece.length));
}

// A missing attribute and a non-element both give "", the same as an empty value.
std::string Attribute(const GumboNode* node, const char* name) {
  if (node == nullptr || !IsElement(node)) return {};
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
  return a != nullptr && a->value != nullptr ? std::string(a->value) : std::string();
}

// Splits the class value at ASCII white space and compares whole tokens case-sensitively: class="a
// btn" matches "btn" but not "bt".
bool HasClass(const GumboNode* node, std::string_view name) {
  std::string cls = Attribute(node, "class");
  std::size_t i = 0;
  while (i < cls.size()) {
    while (i < cls.size() && std::strchr(" \t\n\r\f", cls[i]) != nullptr) ++i;
    std::size_t start = i;
    while (i < cls.size() && std::strchr(" \t\n\r\f", cls[i]) == nullptr) ++i;
    if (i > start && std::string_view(cls).substr(start, i - start) == name) return true;
  }
  return false;
}

// Pre-order depth-first search on an explicit stack, so deep trees do not use up the call stack.
// Children are pushed in reverse so matches come out in document order, and `node` itself is
// included when it matches.
std::vector<const GumboNode*> FindAll(const GumboNode* node,
                                      const std::function<bool(const GumboNode*)>& test) {
  std::vector<const GumboNode*> out;
  if (node == nullptr) return out;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (IsElement(n) && test(n)) out.push_back(n);
    if (const GumboVector* kids = Children(n)) {
      for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
    }
  }
  return out;
}

// Same walk as FindAll, stopping at the first match in document order.
const GumboNode* FindFirst(const GumboNode* node, const std::function<bool(const GumboNode*)>& test) {
  if (node == nullptr) return nullptr;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (IsElement(n) && test(n)) return n;
    if (const GumboVector* kids = Children(n)) {
      for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
    }
  }
  return nullptr;
}

// Each text node is followed by a blank so neighbours never fuse: "<b>foo</b>bar" gives "foo bar".
// Subtrees of skipped elements are left out, and CollapseSpace then merges the blanks.
std::string NodeText(const GumboNode* node) {
  std::string raw;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    if (IsText(n)) {
      raw += n->v.text.text;
      raw += ' ';
      continue;
    }
    if (IsElement(n) && In(kSkipped, TagName(n))) continue;
    if (const GumboVector* kids = Children(n)) {
      for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
    }
  }
  return CollapseSpace(raw);
}

std::string TidyText(std::string_view text) {
  std::string out;
  bool blank_run = false;
  std::size_t start = 0;
  // The `<=` lets the last line, which has no '\n', be handled too, and an empty text is handled
  // once as a single blank line.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string clean;
    for (char c : line) {
      if (c != '\r') clean += c;
    }
    while (!clean.empty() && (clean.back() == ' ' || clean.back() == '\t')) clean.pop_back();
    // Each run of blank or white-space-only lines becomes one empty line, and the result is
    // trimmed: "a\r\n\n \n\nb" becomes "a\n\nb".
    if (TrimSpace(clean).empty()) {
      if (!blank_run) out += "\n";
      blank_run = true;
    } else {
      out += clean;
      out += "\n";
      blank_run = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string(TrimSpace(out));
}

std::string ResolveLink(std::string_view base, std::string_view href) {
  std::string_view h = TrimSpace(href);
  // Fragment-only, javascript: and mailto: links are not followed.
  if (h.empty() || h.front() == '#' || StartsWithNoCase(h, "javascript:") || StartsWithNoCase(h, "mailto:")) {
    return {};
  }
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::unique_ptr<CURLU, void (*)(CURLU*)> owned(u, curl_url_cleanup);
  // CURLU_NON_SUPPORT_SCHEME lets other schemes parse so the scheme check below decides, and
  // CURLU_ALLOW_SPACE accepts URLs containing spaces.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
  std::string b(base), ref(h);
  if (curl_url_set(u, CURLUPART_URL, b.c_str(), flags) != CURLUE_OK) return {};
  // Setting the reference on the handle that already holds the base resolves it relative to that
  // base; an absolute reference replaces the base.
  if (curl_url_set(u, CURLUPART_URL, ref.c_str(), flags) != CURLUE_OK) return {};
  char* scheme = nullptr;
  char* full = nullptr;
  std::string out;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
    std::string s = ToLower(scheme);
    // Only http and https results are returned; any other scheme gives "".
    if ((s == "http" || s == "https") && curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full != nullptr) {
      out = full;
    }
  }
  curl_free(scheme);
  curl_free(full);
  return out;
}

// ---- The walk ---------------------------------------------------------------------------------

namespace {

// The state of one conversion: the text so far, the base URL, the title and
// the depth of open pre elements.
class TextBuilder {
 public:
  explicit TextBuilder(std::string_view base) : base_(base) {}

  void Walk(const GumboNode* root);
  std::string& Text() { return text_; }
  const std::string& Title() const { return title_; }

 private:
  struct Frame {
    const GumboNode* node;
    std::string tag;
    std::size_t start;  // text_.size() when the children began
  };

  // Handles a node on the way down; returns whether its children are walked
  // (and so whether Leave follows).
  bool Enter(const GumboNode* n, Frame& frame);
  void Leave(const Frame& frame);
  void AddText(std::string_view text);
  // Adds a newline only when the text is non-empty and does not already end in one, so nested
  // blocks give a single line break.
  void Nl() {
    if (!text_.empty() && text_.back() != '\n') text_ += '\n';
  }
  bool EndsWithNewlineOrEmpty() const { return text_.empty() || text_.back() == '\n'; }

  std::string base_;
  std::string text_;
  std::string title_;
  // While positive, text is copied verbatim instead of being collapsed.
  int pre_depth_ = 0;
};

void TextBuilder::AddText(std::string_view s) {
  // Inside pre, text keeps its white space exactly.
  if (pre_depth_ > 0) {
    text_ += s;
    return;
  }
  std::string collapsed = CollapseSpace(s);
  if (collapsed.empty()) {
    // White space alone still separates the words around it ("<a>x</a> <a>y</a>").
    if (!s.empty() && !text_.empty() && text_.back() != '\n' && text_.back() != ' ') text_ += ' ';
    return;
  }
  // Boundary white space in the source becomes one blank: "<b>a</b> b" gives "a b", while
  // "a<b>b</b>" gives "ab".
  if (!text_.empty() && text_.back() != '\n' && text_.back() != ' ' && BeginsWithSpace(s)) text_ += ' ';
  text_ += collapsed;
  // A trailing space is recorded so the next text node starts as a separate word.
  if (EndsWithSpace(s)) text_ += ' ';
}

bool TextBuilder::Enter(const GumboNode* n, Frame& frame) {
  if (IsText(n)) {
    AddText(n->v.text.text);
    return false;
  }
  if (!IsElement(n)) return Children(n) != nullptr;  // the document; comments have none
  const std::string& tag = frame.tag;
  // Returning false here means Leave never runs for skipped elements, so they add no line breaks.
  if (In(kSkipped, tag)) return false;
  if (tag == "title") {
    title_ = NodeText(n);
    return false;
  }
  // Only title children of head are read, and the rest of head is ignored.
  if (tag == "head") {
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (TagName(kid) == "title") title_ = NodeText(kid);
    }
    return false;
  }
  if (In(kBlocks, tag)) Nl();
  if (tag == "li") {
    text_ += "- ";
  } else if (tag == "td" || tag == "th") {
    // Cells after the first on a line are separated by bars: <tr><td>a</td><td>b</td></tr> gives
    // "a | b".
    if (!EndsWithNewlineOrEmpty()) text_ += " | ";
  } else if (int level = HeadingLevel(tag)) {
    Nl();
    // h2 becomes "## " at the start of a line.
    text_ += std::string(static_cast<std::size_t>(level), '#') + " ";
  } else if (tag == "pre") {
    ++pre_depth_;
  }
  // `start` is taken after any marker, so Leave measures only the element's own text.
  frame.start = text_.size();
  return true;
}

void TextBuilder::Leave(const Frame& frame) {
  const std::string& tag = frame.tag;
  if (!IsElement(frame.node)) return;
  if (tag == "a") {
    // The link text is whatever the walk wrote inside this element, trimmed.
    std::string link_text(TrimSpace(std::string_view(text_).substr(frame.start)));
    std::string target = ResolveLink(base_, Attribute(frame.node, "href"));
    // The target is added only when it resolves, the link text has more than one character, the
    // two differ and the target is at most kMaxLinkTarget bytes; a one-character arrow link
    // therefore gets none.
    if (!target.empty() && CountCodepoints(link_text) > 1 && target != link_text && target.size() <= kMaxLinkTarget) {
      text_ += " (" + target + ")";
    }
  }
  if (In(kSpacedAfter, tag)) {
    // Ends the line and adds one more newline, which leaves one blank line after the element.
    Nl();
    text_ += "\n";
  } else if (tag == "pre") {
    // Leaving pre restores collapsing once the outermost pre is closed, and makes sure its text
    // ends its line.
    --pre_depth_;
    if (!EndsWithNewlineOrEmpty()) text_ += "\n";
  }
  if (In(kBlocks, tag)) Nl();
}

void TextBuilder::Walk(const GumboNode* root) {
  // Each frame is a node whose children are being walked; `next` is the
  // index of the child to visit next.
  struct Open {
    Frame frame;
    unsigned next = 0;
  };
  std::vector<Open> stack;
  // A node is pushed only when Enter walks its children, so Leave runs exactly once for each
  // pushed node, after all its children.
  auto visit = [&](const GumboNode* n) {
    Frame f{n, TagName(n), text_.size()};
    if (Enter(n, f)) stack.push_back(Open{std::move(f), 0});
  };
  visit(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    const GumboVector* kids = Children(top.frame.node);
    if (kids != nullptr && top.next < kids->length) {
      auto* kid = static_cast<const GumboNode*>(kids->data[top.next++]);
      visit(kid);  // may grow the stack: `top` is not used after this
      continue;
    }
    // The frame is moved out before pop_back destroys `top`, and Leave runs after the pop.
    Frame done = std::move(top.frame);
    stack.pop_back();
    Leave(done);
  }
}

}  // namespace

PageText HtmlToText(const HtmlDocument& doc, std::string_view base) {
  TextBuilder b(base);
  b.Walk(doc.Root());
  // The title is trimmed, and the body text has its blank lines squeezed and its ends trimmed.
  return PageText{std::string(TrimSpace(b.Title())), TidyText(b.Text())};
}

}  // namespace vrn::tools::web
