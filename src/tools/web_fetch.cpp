/*
 * Implements the web_fetch tool. Run normalises and checks the URL, then fetches it through WebGet
 * with a fixed Accept list, timeout and body limit. A text-like body is decoded to UTF-8, while
 * HTML is parsed and converted to text plus a title. The text is cut to a code-point limit taken
 * from max_chars and returned under the final URL. QuoteGo quotes user-supplied strings inside
 * error messages.
 */
#include "tools/web_fetch.h"

#include <cstdio>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "tools/html_text.h"

namespace vrn::tools {

namespace {

constexpr const char* kAccept = "text/html,application/xhtml+xml,application/json;q=0.9,text/plain;q=0.8,*/*;q=0.5";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool ReadableType(std::string_view ct) {
  return ct.starts_with("text/") || Contains(ct, "json") || Contains(ct, "xml") || Contains(ct, "javascript") ||
         Contains(ct, "yaml");
}

bool OnlySpace(std::string_view s) { return Trim(s).empty(); }

// The byte offset after the first `n` code points of valid UTF-8 `s`, and
// the number of code points in all of `s`.
std::pair<std::size_t, std::size_t> CutAt(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  std::size_t cut = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) are skipped, so count rises once per code point and cut lands
    // on the lead byte of code point n. Example: "héllo" with n=2: i=0 and i=1 count 0 and 1, i=2
    // is skipped, and at i=3 count is 2, so cut=3 and total=5.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) cut = std::min(cut, i);
    ++count;
  }
  return {cut, count};
}

}  // namespace

std::string QuoteGo(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Keep a valid sequence, escape the bytes of an invalid one.
      std::string_view rest = s.substr(i, 4);
      // The sequence length comes from the lead byte's top bits. A stray continuation byte (0x80
      // to 0xBF) gets n=1 and is always escaped.
      std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      std::string_view seq = rest.substr(0, std::min(n, rest.size()));
      // The candidate is copied only when DropInvalidUtf8 leaves it unchanged. Otherwise only the
      // lead byte becomes \xNN and the bytes after it are examined again on their own.
      if (n > 1 && web::DropInvalidUtf8(seq) == seq) {
        out += seq;
        i += n;
      } else {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

wire::ToolDef WebFetchTool::Def() const {
  return FunctionTool(
      "web_fetch",
      "Fetch a web page (or a text/JSON URL) and return its readable text; HTML is converted to plain text with "
      "headings, lists and link URLs. Use it for URLs given by the user or found with web_search.",
      R"json({"type":"object","properties":{"url":{"type":"string","description":"http(s) URL"},"max_chars":{"type":"integer","description":"limit of returned characters, default 12000, max 40000"}},"required":["url"]})json");
}

std::string WebFetchTool::Summary(std::string_view args) const { return "web_fetch " + Args::Parse(args).Str("url"); }

Result<std::string> WebFetchTool::Run(const Context& ctx, std::string_view, std::string_view args_json) const {
  Args args = Args::Parse(args_json);
  std::string url(Trim(args.Str("url")));
  if (url.empty()) return Fail("url is required");
  if (url.find("://") == std::string::npos) url = "https://" + url;
  auto parsed = web::ParseWebUrl(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return Fail("unsupported url " + QuoteGo(url) + " (need http or https)");
  }

  web::WebRequest req;
  req.url = parsed->url;
  req.accept = kAccept;
  req.timeout = kFetchTimeout;
  req.max_body = kFetchMaxBody;
  req.check_first = true;
  auto resp = web::WebGet(ctx, env_, req);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 400) return Fail(fmt::format("HTTP {} from {}", resp->status, resp->url.authority));

  std::string ct = resp->headers.get("Content-Type");
  for (char& c : ct) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string title;
  std::string text;
  // An empty Content-Type goes the HTML way, like any type containing html. Every other type must
  // pass ReadableType.
  if (!ct.empty() && !Contains(ct, "html")) {
    if (!ReadableType(ct)) {
      return Fail("unsupported content type " + QuoteGo(ct) + " — web_fetch reads text and html only");
    }
    text = web::DecodeToUtf8(resp->body, ct);
  } else {
    auto doc = web::HtmlDocument::Parse(web::DecodeToUtf8(resp->body, ct));
    if (!doc) return Fail(Error::Wrap("cannot parse html", doc.error()));
    web::PageText page = web::HtmlToText(*doc, resp->url.url);
    title = std::move(page.title);
    text = std::move(page.text);
  }

  std::int64_t asked = args.Num("max_chars");
  // A missing, zero or negative max_chars gives 12000, and larger values are capped, so 100000
  // gives 40000.
  std::size_t n = asked < 1 ? kFetchDefaultChars : std::min<std::size_t>(static_cast<std::size_t>(asked), kFetchMaxChars);
  auto [cut, total] = CutAt(text, n);
  // The note reports the limit and the total in code points: 50000 'a' with n=12000 keep 12000 and
  // report 12000 of 50000.
  if (total > n) {
    text.resize(cut);
    text += fmt::format("\n… [truncated: {} of {} characters shown; pass max_chars to read more]", n, total);
  }

  std::string out = "URL: " + resp->url.url + "\n";
  if (!title.empty()) out += "Title: " + title + "\n";
  out += "\n";
  out += OnlySpace(text) ? "(the page has no readable text — it may be rendered by JavaScript)" : text;
  return out;
}

}  // namespace vrn::tools
