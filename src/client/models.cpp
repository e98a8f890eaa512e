/*
 * Fetches and decodes the backend's model list. FetchModels sends a GET without credentials to the
 * trimmed base URL, bounded in time and body size. It hands a 200 body to ParseModelList, which
 * keeps the usable ids in the order the document lists them.
 */
#include "client/models.h"

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/version.h"

namespace vrn::client {

namespace {
constexpr std::size_t kMaxModelsBody = 1 << 20;
constexpr std::chrono::seconds kModelsTimeout{6};
}  // namespace

Result<std::vector<std::string>> ParseModelList(std::string_view body) {
  // With exceptions off, bad JSON yields a discarded value, which is not an object, so it falls
  // into the shape error below.
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_array()) {
    return Fail("models: the answer holds no model list");
  }
  std::vector<std::string> ids;
  // Example: {"data":["a","",{"id":"b","enabled":false},{"id":"c","enabled":"no"},7]} gives
  // ["a","c"]. Empty ids, disabled objects and elements that are neither strings nor objects are
  // dropped, and an "enabled" that is not a boolean counts as enabled.
  for (const auto& item : doc["data"]) {
    if (item.is_string()) {
      if (!item.get_ref<const std::string&>().empty()) ids.push_back(item.get<std::string>());
      continue;
    }
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    auto enabled = item.find("enabled");
    if (enabled != item.end() && enabled->is_boolean() && !enabled->get<bool>()) continue;
    ids.push_back(id->get<std::string>());
  }
  return ids;
}

Result<std::vector<std::string>> FetchModels(const Context& ctx, std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  http::Request req("GET", std::string(base_url) + "/api/v1/models");
  req.headers.Add("Accept", "application/json");
  req.headers.Add("User-Agent", "vrn-cli/" + std::string(kProgramVersion));
  req.limits.total = kModelsTimeout;
  req.max_body = kMaxModelsBody;
  auto resp = http::DoRequest(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail("HTTP " + std::to_string(resp->status));
  return ParseModelList(resp->body);
}

}  // namespace vrn::client
