// web_search: titles, URLs and snippets from outside search services.
//
// Up to three providers are tried in a fixed order: DuckDuckGo's HTML page
// and Bing's result page, read like a browser reads them, and the Brave
// Search API with the user's key (VRN_SEARCH_KEY, which also puts Brave
// first). VRN_SEARCH_PROVIDER picks one provider alone. A provider that fails
// or returns nothing is skipped for five minutes (ProviderHealth); a page
// whose results share no word with the query (bot-degraded output) is passed
// over without that penalty.
//
// The providers' addresses can be replaced with VRN_SEARCH_DDG_URL,
// VRN_SEARCH_BING_URL and VRN_SEARCH_BRAVE_URL (the whole endpoint URL,
// path included), which is how the tests serve pages of each format from
// loopback. The endpoints themselves are trusted; redirects away from them
// pass the private-network guard.
//
// Thread-safety: ProviderHealth is locked; the tool is stateless otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "tools/html_text.h"
#include "tools/tool.h"
#include "tools/web_get.h"

namespace vrn::tools {

inline constexpr const char* kDdgEndpoint = "https://html.duckduckgo.com/html/";
inline constexpr const char* kBingEndpoint = "https://www.bing.com/search";
inline constexpr const char* kBraveEndpoint = "https://api.search.brave.com/res/v1/web/search";

// How long a failed provider is skipped.
inline constexpr std::chrono::seconds kProviderDownTime{300};

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;  // may be empty
};

// The table of failed providers: name -> the time until which it is
// skipped. Absent names count as not failed. Entries expire by time only.
class ProviderHealth {
 public:
  using Now = std::function<Clock::time_point()>;
  explicit ProviderHealth(Now now = [] { return Clock::now(); }) : now_(std::move(now)) {}

  // The process's one table.
  static ProviderHealth& Process();

  bool Skipped(std::string_view name) const;
  void MarkDown(std::string_view name);

 private:
  Now now_;
  mutable std::mutex mu_;  // guards down_until_
  std::map<std::string, Clock::time_point, std::less<>> down_until_;
};

struct SearchProvider {
  std::string name;  // "duckduckgo", "bing" or "brave"
  std::function<Result<std::vector<SearchResult>>(const Context& ctx, const std::string& query, int count)> run;
};

class WebSearchTool final : public Tool {
 public:
  explicit WebSearchTool(web::WebEnv env = web::WebEnv::System(), ProviderHealth* health = &ProviderHealth::Process())
      : env_(std::move(env)), health_(health) {}
  wire::ToolDef Def() const override;
  bool Mutating() const override { return true; }
  std::string Name() const override { return "web_search"; }
  Result<std::string> Run(const Context& ctx, std::string_view cwd, std::string_view args) const override;
  std::string Summary(std::string_view args) const override;

  // The providers in the order they are tried.
  std::vector<SearchProvider> Chain() const;

 private:
  Result<std::vector<SearchResult>> SearchDdg(const Context& ctx, const std::string& query) const;
  Result<std::vector<SearchResult>> SearchBing(const Context& ctx, const std::string& query, int count) const;
  Result<std::vector<SearchResult>> SearchBrave(const Context& ctx, const std::string& query, int count) const;
  Result<web::HtmlDocument> FetchHtml(const Context& ctx, const std::string& url, std::chrono::seconds timeout) const;
  std::string Endpoint(const char* variable, const char* fallback) const;

  web::WebEnv env_;
  ProviderHealth* health_;  // not owned
};

// The page parsers and their helpers.
std::vector<SearchResult> ParseDdg(const web::HtmlDocument& doc);
std::string DecodeDdg(std::string_view href);
std::vector<SearchResult> ParseBing(const web::HtmlDocument& doc);
std::string DecodeBing(std::string_view href);
// A Brave API answer; a body that is not the expected JSON is an error.
Result<std::vector<SearchResult>> ParseBrave(std::string_view body);

// Whether some result mentions a query word of 3 or more characters (any
// result is relevant when the query has no such word).
bool Relevant(std::string_view query, const std::vector<SearchResult>& results);
// Whether at least 80 % of the letters of `text` are ASCII (and it has one).
bool IsMostlyAscii(std::string_view text);
// The text of an HTML fragment.
std::string StripTags(std::string_view text);
// `s` escaped as a form value: blank as "+", bytes other than letters, digits
// and "-_.~" as %XX.
std::string EscapeQuery(std::string_view s);
// "Search: <query> (<provider>)\n", then per result "\n<n>. <title>\n   <url>\n"
// and "   <snippet>\n" when there is one.
std::string FormatResults(std::string_view query, std::string_view provider, const std::vector<SearchResult>& results);

}  // namespace vrn::tools
