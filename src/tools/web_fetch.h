// web_fetch: one web page or text document, as plain text for the model.
//
// HTML is converted by HtmlToText; text, JSON, XML, JavaScript and YAML are
// returned as they are (decoded to UTF-8); other types are refused. The
// request goes through WebGet with the private-network guard, which
// VRN_FETCH_ALLOW_PRIVATE (1, true or yes) turns off.
//
// Thread-safety: the tool holds only its environment; one value may serve
// any number of calls.
#pragma once

#include <string>
#include <string_view>

#include "tools/tool.h"
#include "tools/web_get.h"

namespace vrn::tools {

// Request time limit, body bytes read, and returned characters.
inline constexpr std::chrono::seconds kFetchTimeout{25};
inline constexpr std::size_t kFetchMaxBody = 3145728;
inline constexpr std::size_t kFetchDefaultChars = 12000;
inline constexpr std::size_t kFetchMaxChars = 40000;

// Result: "URL: <final URL>\n", "Title: <title>\n" when there is one, an
// empty line, then the text (cut to max_chars code points with a note), or a
// note that the page has no readable text.
class WebFetchTool final : public Tool {
 public:
  explicit WebFetchTool(web::WebEnv env = web::WebEnv::System()) : env_(std::move(env)) {}
  wire::ToolDef Def() const override;
  bool Mutating() const override { return true; }
  std::string Name() const override { return "web_fetch"; }
  Result<std::string> Run(const Context& ctx, std::string_view cwd, std::string_view args) const override;
  std::string Summary(std::string_view args) const override;

 private:
  web::WebEnv env_;
};

// `s` as a Go-style double-quoted string: quotes, backslashes, control
// characters and invalid UTF-8 escaped; other text as it is.
std::string QuoteGo(std::string_view s);

}  // namespace vrn::tools
