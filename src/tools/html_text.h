// HTML to readable text, and the character sets of fetched documents.
//
// A fetched body is first decoded to UTF-8 (DecodeToUtf8): the character set
// comes from a byte-order mark, then the Content-Type header, then a <meta>
// declaration in the first 1024 bytes, then UTF-8 when the bytes are valid
// UTF-8, and windows-1252 otherwise. Conversion goes through iconv; bytes the
// source set cannot map become U+FFFD, and invalid UTF-8 is dropped.
//
// HtmlDocument parses UTF-8 text as an HTML5 document (gumbo). HtmlToText
// walks it into plain text with Markdown-like headings ("## "), list bullets
// ("- "), table cells (" | ") and link targets (" (URL)"), leaving out
// scripts, styles, navigation and similar page furniture. The walk keeps its
// own stack, so a deeply nested page cannot exhaust the thread's stack.
//
// Thread-safety: stateless functions; an HtmlDocument is used by one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

#include "platform/error.h"

namespace vrn::tools::web {

// The longest link target HtmlToText shows, in bytes.
inline constexpr std::size_t kMaxLinkTarget = 300;

// The character set of `body` served with `content_type`, as a lower-case
// label iconv knows ("utf-8", "windows-1251", ...).
std::string SniffCharset(std::string_view body, std::string_view content_type);

// `body` decoded to valid UTF-8 from its announced or sniffed character set.
// When iconv knows no decoder for the set, the bytes are used as they are
// (invalid sequences dropped).
std::string DecodeToUtf8(std::string_view body, std::string_view content_type);

// `s` with every invalid UTF-8 sequence removed.
std::string DropInvalidUtf8(std::string_view s);

// A parsed HTML5 document. Move-only; owns the parse tree and the text it
// points into.
class HtmlDocument {
 public:
  // Parses UTF-8 text; fails only when the parser cannot allocate its tree.
  static Result<HtmlDocument> Parse(std::string utf8);

  HtmlDocument(HtmlDocument&&) noexcept;
  HtmlDocument& operator=(HtmlDocument&&) noexcept;
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;
  ~HtmlDocument();

  // The document node; valid as long as this object.
  const GumboNode* Root() const;

 private:
  struct Tree;
  explicit HtmlDocument(std::unique_ptr<Tree> tree);
  std::unique_ptr<Tree> tree_;
};

struct PageText {
  std::string title;  // trimmed; "" when the page has none
  std::string text;   // tidied (see TidyText)
};

// The page's title and readable text; links are resolved against `base`
// (the page's final URL).
PageText HtmlToText(const HtmlDocument& doc, std::string_view base);

// The text of every text node below `node` in document order, content of
// the skipped elements left out, white space collapsed to single blanks and
// trimmed.
std::string NodeText(const GumboNode* node);

// Removes "\r", trailing blanks and tabs of each line, keeps one empty line
// of each run of blank lines, and trims the whole.
std::string TidyText(std::string_view text);

// `href` resolved against `base` when it is an http or https link; "" for
// an empty link, a fragment, javascript: and mailto: links, links that do
// not parse and links of other schemes.
std::string ResolveLink(std::string_view base, std::string_view href);

// The lower-case tag name of an element (unknown tags included); "" for
// other nodes.
std::string TagName(const GumboNode* node);

// The value of the first attribute named `name`, or "".
std::string Attribute(const GumboNode* node, const char* name);

// Whether the element's class attribute, split at white space, holds `name`.
bool HasClass(const GumboNode* node, std::string_view name);

// Every element at or below `node` that passes `test`, in document order
// (pre-order, `node` first).
std::vector<const GumboNode*> FindAll(const GumboNode* node,
                                      const std::function<bool(const GumboNode*)>& test);
// The first of FindAll, or nullptr.
const GumboNode* FindFirst(const GumboNode* node, const std::function<bool(const GumboNode*)>& test);

}  // namespace vrn::tools::web
