/*
 * Carries out the web_search tool: a query goes to a chain of search providers in turn, and the
 * first usable answer is formatted as a numbered list. DuckDuckGo and Bing are fetched as HTML
 * through WebGet and scraped with the web HTML helpers, unwrapping their redirect links; Brave is
 * asked through its JSON API with a key from the environment. Environment variables choose the
 * chain and may replace each endpoint. A process-wide ProviderHealth, guarded by its mutex, marks
 * a provider that failed or returned nothing as down for kProviderDownTime so later calls skip it.
 */
#include "tools/web_search.h"
#include "platform/strings.h"

#include <algorithm>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "platform/base64.h"

namespace vrn::tools {

namespace {

// The cap on body bytes kept from any search page or JSON answer.
constexpr std::size_t kSearchMaxBody = 2097152;
constexpr int kDefaultCount = 6;
constexpr int kMaxCount = 10;
// Query words shorter than this many letters or digits are ignored when judging relevance.
constexpr std::size_t kMinWord = 3;

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The code points of valid UTF-8 text (invalid bytes are skipped).
std::vector<utf8proc_int32_t> CodePoints(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that starts no valid sequence is skipped alone, so decoding picks up again at the
    // next byte.
    if (n <= 0) {
      n = 1;
    } else {
      out.push_back(cp);
    }
    p += n;
    left -= n;
  }
  return out;
}

void AppendUtf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool IsLetter(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDigit(utf8proc_int32_t cp) {
  auto c = utf8proc_category(cp);
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

std::string LowerUnicode(std::string_view s) {
  std::string out;
  for (auto cp : CodePoints(s)) AppendUtf8(out, utf8proc_tolower(cp));
  return out;
}


// The parts of a URL that the decoders need.
struct LinkParts {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string path;
  std::string query;   // raw, without "?"
  std::string url;     // the whole URL as parsed
};

std::optional<LinkParts> ParseLink(std::string_view link) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string text(link);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  // A part libcurl cannot give comes back as "" instead of failing the parse; a link without a
  // query, for instance, has query "".
  auto get = [&](CURLUPart part) {
    char* out = nullptr;
    std::string s;
    if (curl_url_get(u.get(), part, &out, 0) == CURLUE_OK && out != nullptr) s = out;
    curl_free(out);
    return s;
  };
  LinkParts p{Lower(get(CURLUPART_SCHEME)), Lower(get(CURLUPART_HOST)), get(CURLUPART_PATH), get(CURLUPART_QUERY),
              get(CURLUPART_URL)};
  return p;
}

// The first value of `key` in a raw query, decoded; "" when absent.
std::string QueryValue(std::string_view query, std::string_view key) {
  // Pairs are split at '&' and each key at its first '='; keys are compared after decoding, and a
  // key with no '=' gives "". With "a=1&uddg=x&uddg=y", key "uddg" gives "x".
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (strings::FormDecode(pair.substr(0, eq)) == key) return eq == std::string_view::npos ? "" : strings::FormDecode(pair.substr(eq + 1));
  }
  return {};
}

bool EndsWithDomain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

bool IsHttp(const LinkParts& p) { return p.scheme == "http" || p.scheme == "https"; }

}  // namespace

// ---- Provider health ----------------------------------------------------------------------

ProviderHealth& ProviderHealth::Process() {
  static ProviderHealth health;
  return health;
}

bool ProviderHealth::Skipped(std::string_view name) const {
  auto now = now_();
  std::lock_guard lock(mu_);
  auto it = down_until_.find(name);
  return it != down_until_.end() && now < it->second;
}

void ProviderHealth::MarkDown(std::string_view name) {
  // A new failure overwrites the earlier time, so a provider that fails again stays down for a
  // full kProviderDownTime from its latest failure.
  auto until = now_() + kProviderDownTime;
  std::lock_guard lock(mu_);
  down_until_[std::string(name)] = until;
}

// ---- Helpers ---------------------------------------------------------------------------------

std::string EscapeQuery(std::string_view s) {
  // Unreserved characters pass through, a space becomes '+', and every other byte is
  // percent-encoded, so "c++ 20" gives "c%2B%2B+20".
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool IsMostlyAscii(std::string_view text) {
  std::size_t letters = 0, ascii = 0;
  for (auto cp : CodePoints(text)) {
    if (!IsLetter(cp)) continue;
    ++letters;
    if (cp < 0x80) ++ascii;
  }
  // At least 80 % of the letters must be ASCII; digits and punctuation are ignored, and text
  // without letters is not mostly ASCII. With 4 ASCII letters out of 5, 40 >= 40 holds.
  return letters > 0 && ascii * 10 >= letters * 8;
}

bool Relevant(std::string_view query, const std::vector<SearchResult>& results) {
  std::vector<std::string> words;
  std::string word;
  std::size_t length = 0;
  // flush ends the current word and keeps it only when it has at least kMinWord code points.
  auto flush = [&] {
    if (length >= kMinWord) words.push_back(word);
    word.clear();
    length = 0;
  };
  for (auto cp : CodePoints(LowerUnicode(query))) {
    if (IsLetter(cp) || IsDigit(cp)) {
      AppendUtf8(word, cp);
      ++length;
    } else {
      flush();
    }
  }
  flush();
  // A query with no word long enough, such as "to be or", cannot be judged and counts as relevant.
  if (words.empty()) return true;
  for (const auto& r : results) {
    std::string hay = LowerUnicode(r.title + " " + r.snippet + " " + r.url);
    for (const auto& w : words) {
      // One query word found as a substring of any result's title, snippet or URL is enough.
      if (hay.find(w) != std::string::npos) return true;
    }
  }
  return false;
}

std::string StripTags(std::string_view text) {
  auto doc = web::HtmlDocument::Parse(web::DropInvalidUtf8(text));
  if (!doc) return std::string(text);
  return web::NodeText(doc->Root());
}

std::string FormatResults(std::string_view query, std::string_view provider, const std::vector<SearchResult>& results) {
  std::string out = fmt::format("Search: {} ({})\n", query, provider);
  int i = 0;
  for (const auto& r : results) {
    out += fmt::format("\n{}. {}\n   {}\n", ++i, r.title, r.url);
    if (!r.snippet.empty()) out += fmt::format("   {}\n", r.snippet);
  }
  return out;
}

// ---- DuckDuckGo ------------------------------------------------------------------------------

std::string DecodeDdg(std::string_view href) {
  std::string link(href);
  if (link.starts_with("//")) link = "https:" + link;
  // A path alone ("/l/?uddg=...") is DuckDuckGo's own redirect too; it is
  // read against DuckDuckGo's address but never returned as a target itself.
  bool relative = link.starts_with("/");
  auto p = ParseLink(relative ? "https://duckduckgo.com" + link : link);
  if (!p) return {};
  // The uddg parameter, when present and non-empty, is returned as the result's target.
  if (std::string target = QueryValue(p->query, "uddg"); !target.empty()) return target;
  // Without uddg, only an absolute http or https link is kept as its own target; a bare path gives
  // "".
  return !relative && IsHttp(*p) ? link : std::string();
}

std::vector<SearchResult> ParseDdg(const web::HtmlDocument& doc) {
  std::vector<SearchResult> out;
  auto links = web::FindAll(doc.Root(), [](const GumboNode* n) {
    return web::TagName(n) == "a" && web::HasClass(n, "result__a");
  });
  for (const GumboNode* a : links) {
    std::string target = DecodeDdg(web::Attribute(a, "href"));
    if (target.empty()) continue;
    // Links to /y.js on duckduckgo.com or any of its subdomains are dropped from the results.
    if (auto p = ParseLink(target); p && EndsWithDomain(p->host, "duckduckgo.com") && p->path == "/y.js") continue;
    SearchResult r{web::NodeText(a), target, {}};
    const GumboNode* up = a->parent;
    // At most five ancestors are searched for the snippet; those without the result or links_main
    // class are passed over, and the climb stops at the first snippet found.
    for (int i = 0; i < 5 && up != nullptr && r.snippet.empty(); ++i, up = up->parent) {
      if (!web::HasClass(up, "result") && !web::HasClass(up, "links_main")) continue;
      const GumboNode* s = web::FindFirst(up, [](const GumboNode* n) { return web::HasClass(n, "result__snippet"); });
      if (s != nullptr) r.snippet = web::NodeText(s);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// ---- Bing ------------------------------------------------------------------------------------

std::string DecodeBing(std::string_view href) {
  auto p = ParseLink(href);
  if (!p || !IsHttp(*p)) return {};
  // Only a bing.com /ck/a link is unwrapped: its u parameter is "a1" followed by base64url text,
  // and trailing '=' padding is removed before decoding.
  if (EndsWithDomain(p->host, "bing.com") && p->path.starts_with("/ck/a")) {
    std::string u = QueryValue(p->query, "u");
    if (u.starts_with("a1")) {
      std::string code = u.substr(2);
      while (!code.empty() && code.back() == '=') code.pop_back();
      if (auto decoded = Base64URLDecode(code)) {
        // The decoded text is used only when it parses as an http or https URL.
        if (auto target = ParseLink(*decoded); target && IsHttp(*target)) return *decoded;
      }
    }
  }
  // Any other http or https href, or a wrapper that cannot be decoded, is kept as it is; non-http
  // hrefs were already dropped above.
  return std::string(href);
}

std::vector<SearchResult> ParseBing(const web::HtmlDocument& doc) {
  std::vector<SearchResult> out;
  auto items = web::FindAll(doc.Root(), [](const GumboNode* n) {
    return web::TagName(n) == "li" && web::HasClass(n, "b_algo");
  });
  for (const GumboNode* li : items) {
    const GumboNode* h2 = web::FindFirst(li, [](const GumboNode* n) { return web::TagName(n) == "h2"; });
    // A result needs a link inside its h2; the first paragraph anywhere in the item, if any,
    // becomes the snippet.
    const GumboNode* a = h2 ? web::FindFirst(h2, [](const GumboNode* n) { return web::TagName(n) == "a"; }) : nullptr;
    if (a == nullptr) continue;
    std::string target = DecodeBing(web::Attribute(a, "href"));
    if (target.empty()) continue;
    const GumboNode* para = web::FindFirst(li, [](const GumboNode* n) { return web::TagName(n) == "p"; });
    out.push_back(SearchResult{web::NodeText(a), target, para ? web::NodeText(para) : std::string()});
  }
  return out;
}

// ---- Brave -----------------------------------------------------------------------------------

Result<std::vector<SearchResult>> ParseBrave(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("invalid JSON in the search answer");
  std::vector<SearchResult> out;
  auto web = j.find("web");
  // A missing or null "web" or "results" is an answer with no results, not an error; Run then
  // treats the empty list as a failed provider.
  if (web == j.end() || web->is_null()) return out;
  if (!web->is_object()) return Fail("unexpected search answer: \"web\" is not an object");
  auto results = web->find("results");
  if (results == web->end() || results->is_null()) return out;
  if (!results->is_array()) return Fail("unexpected search answer: \"results\" is not a list");
  for (const auto& r : *results) {
    if (!r.is_object()) return Fail("unexpected search answer: a result is not an object");
    // A missing or null field reads as "", while any non-string value fails the whole answer.
    auto str = [&](const char* key) -> Result<std::string> {
      auto it = r.find(key);
      if (it == r.end() || it->is_null()) return std::string();
      if (!it->is_string()) return Fail(std::string("unexpected search answer: \"") + key + "\" is not a string");
      return it->get<std::string>();
    };
    auto title = str("title");
    auto url = str("url");
    auto desc = str("description");
    if (!title) return Fail(title.error());
    if (!url) return Fail(url.error());
    if (!desc) return Fail(desc.error());
    // Title and description go through StripTags to drop HTML markup; the URL is used as given.
    out.push_back(SearchResult{StripTags(*title), *url, StripTags(*desc)});
  }
  return out;
}

// ---- The tool --------------------------------------------------------------------------------

wire::ToolDef WebSearchTool::Def() const {
  return FunctionTool(
      "web_search",
      "Search the web for current or external information (news, docs, versions, prices, facts). Returns titles, "
      "URLs and snippets; read a result in full with web_fetch.",
      R"json({"type":"object","properties":{"query":{"type":"string","description":"search query, in the language most likely to find good sources"},"count":{"type":"integer","description":"number of results, default 6, max 10"}},"required":["query"]})json");
}

std::string WebSearchTool::Summary(std::string_view args) const {
  return "web_search " + Args::Parse(args).Str("query");
}

std::string WebSearchTool::Endpoint(const char* variable, const char* fallback) const {
  std::string v = env_.getenv ? Trim(env_.getenv(variable)) : std::string();
  return v.empty() ? fallback : v;
}

std::vector<SearchProvider> WebSearchTool::Chain() const {
  SearchProvider ddg{"duckduckgo", [this](const Context& ctx, const std::string& q, int) { return SearchDdg(ctx, q); }};
  SearchProvider bing{"bing", [this](const Context& ctx, const std::string& q, int n) { return SearchBing(ctx, q, n); }};
  SearchProvider brave{"brave",
                       [this](const Context& ctx, const std::string& q, int n) { return SearchBrave(ctx, q, n); }};
  // VRN_SEARCH_PROVIDER, trimmed and in any case, forces a single provider; any other value, or
  // none, falls through to the default order.
  std::string only = Lower(Trim(env_.getenv ? env_.getenv("VRN_SEARCH_PROVIDER") : std::string()));
  if (only == "ddg" || only == "duckduckgo") return {ddg};
  if (only == "bing") return {bing};
  if (only == "brave") return {brave};
  // A non-empty VRN_SEARCH_KEY puts Brave first, with DuckDuckGo and Bing behind it.
  if (env_.getenv && !env_.getenv("VRN_SEARCH_KEY").empty()) return {brave, ddg, bing};
  return {ddg, bing};
}

Result<web::HtmlDocument> WebSearchTool::FetchHtml(const Context& ctx, const std::string& url,
                                                   std::chrono::seconds timeout) const {
  web::WebRequest req;
  req.url = url;
  req.accept = "text/html,application/xhtml+xml";
  req.timeout = timeout;
  req.max_body = kSearchMaxBody;
  // The provider's own endpoint is not checked by the guard, but any redirect it answers with is.
  req.check_first = false;
  auto resp = web::WebGet(ctx, env_, req);
  if (!resp) return Fail(resp.error());
  // Any status other than 200 is a provider failure, reported as for example "HTTP 403".
  if (resp->status != 200) return Fail(fmt::format("HTTP {}", resp->status));
  return web::HtmlDocument::Parse(web::DecodeToUtf8(resp->body, resp->headers.get("Content-Type")));
}

Result<std::vector<SearchResult>> WebSearchTool::SearchDdg(const Context& ctx, const std::string& query) const {
  // The region follows the locale: "en" in any case gives "us-en" and anything else "ru-ru"; the
  // requested count is not sent.
  std::string region = Lower(web::Locale()) == "en" ? "us-en" : "ru-ru";
  std::string url = Endpoint("VRN_SEARCH_DDG_URL", kDdgEndpoint) + "?q=" + EscapeQuery(query) + "&kl=" + region;
  auto doc = FetchHtml(ctx, url, std::chrono::seconds(6));
  if (!doc) return Fail(doc.error());
  return ParseDdg(*doc);
}

Result<std::vector<SearchResult>> WebSearchTool::SearchBing(const Context& ctx, const std::string& query,
                                                            int count) const {
  std::string lang = Lower(web::Locale()) == "en" ? "en" : "ru";
  std::string url = fmt::format("{}?q={}&setlang={}&count={}", Endpoint("VRN_SEARCH_BING_URL", kBingEndpoint),
                                EscapeQuery(query), lang, count + 4);
  // ensearch=1 is added only for queries whose letters are at least 80 % ASCII.
  if (IsMostlyAscii(query)) url += "&ensearch=1";
  auto doc = FetchHtml(ctx, url, std::chrono::seconds(12));
  if (!doc) return Fail(doc.error());
  return ParseBing(*doc);
}

Result<std::vector<SearchResult>> WebSearchTool::SearchBrave(const Context& ctx, const std::string& query,
                                                             int count) const {
  std::string key = env_.getenv ? env_.getenv("VRN_SEARCH_KEY") : std::string();
  if (key.empty()) return Fail("VRN_SEARCH_KEY is not set");
  web::WebRequest req;
  req.url = fmt::format("{}?q={}&count={}", Endpoint("VRN_SEARCH_BRAVE_URL", kBraveEndpoint), EscapeQuery(query), count);
  req.accept = "application/json";
  // The key travels as an extra header, so WebGet drops it if a redirect leaves the endpoint's
  // host or moves from https to http.
  req.extra.Set("X-Subscription-Token", key);
  req.timeout = std::chrono::seconds(12);
  req.max_body = kSearchMaxBody;
  req.check_first = false;
  auto resp = web::WebGet(ctx, env_, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(fmt::format("HTTP {}", resp->status));
  return ParseBrave(resp->body);
}

Result<std::string> WebSearchTool::Run(const Context& ctx, std::string_view, std::string_view args_json) const {
  Args args = Args::Parse(args_json);
  std::string query = Trim(args.Str("query"));
  if (query.empty()) return Fail("query is required");
  std::int64_t asked = args.Num("count");
  // A missing, zero or negative count gives 6, and larger ones are capped at 10: 25 gives 10, 3
  // gives 3.
  int n = asked <= 0 ? kDefaultCount : static_cast<int>(std::min<std::int64_t>(asked, kMaxCount));

  auto chain = Chain();
  std::vector<std::string> notes;
  for (const auto& p : chain) {
    // Health is consulted only when there is an alternative; a provider forced alone is always
    // tried.
    if (chain.size() > 1 && health_->Skipped(p.name)) {
      notes.push_back(p.name + ": skipped (failed recently)");
      continue;
    }
    auto results = p.run(ctx, query, n);
    // Cancellation is checked right after each provider, so a cancelled call neither marks the
    // provider down nor tries the next one.
    if (ctx.Cancelled()) return Fail(ctx.Error());
    if (!results) {
      health_->MarkDown(p.name);
      notes.push_back(p.name + ": " + results.error().Message());
      continue;
    }
    if (results->empty()) {
      health_->MarkDown(p.name);
      notes.push_back(p.name + ": no results (blocked or challenge page)");
      continue;
    }
    // Brave's results are exempt from the relevance check; unrelated results move on to the next
    // provider without marking this one down.
    if (p.name != "brave" && !Relevant(query, *results)) {
      notes.push_back(p.name + ": results unrelated to the query (bot-degraded output)");
      continue;
    }
    if (results->size() > static_cast<std::size_t>(n)) results->resize(static_cast<std::size_t>(n));
    return FormatResults(query, p.name, *results);
  }
  std::string joined;
  for (const auto& note : notes) joined += (joined.empty() ? "" : "; ") + note;
  // When every provider fails or is skipped, the notes are joined with "; " in chain order so the
  // caller sees why each one gave nothing.
  return Fail("web search unavailable (" + joined + "). If you know a relevant URL, read it with web_fetch");
}

}  // namespace vrn::tools
