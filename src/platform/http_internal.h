// What the HTTP client's own source files share; not for other callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrn::http {

// The parts of a URL that routing decisions look at.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // explicit or the scheme's default
};

// nullopt when `url` is no valid URL.
std::optional<UrlParts> ParseUrl(std::string_view url);

}  // namespace vrn::http
