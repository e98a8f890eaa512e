#include "errors.h"

namespace vrn::backend {

protocol::APIError api_error(std::string_view code, std::string message) {
  protocol::APIError e;
  e.Code = std::string(code);
  e.Message = std::move(message);
  e.Status = protocol::StatusOfCode(code);
  return e;
}

Error error_of(std::string_view code, std::string message) {
  return protocol::ToError(api_error(code, std::move(message)));
}

protocol::APIError api_error_of(const Error& err) {
  if (const auto* e = as<protocol::APIError>(err)) {
    protocol::APIError out = *e;
    if (out.Status == 0) out.Status = protocol::StatusOfCode(out.Code);
    return out;
  }
  protocol::APIError out = api_error("INTERNAL_ERROR", err.message());
  set_retry_facts(out, true, false);
  return out;
}

nlohmann::json error_body(const protocol::APIError& e) {
  nlohmann::json j = nlohmann::json::object();
  if (e.Status != 0) j["status"] = e.Status;
  j["code"] = e.Code;
  j["message"] = e.Message;
  if (!e.RequestID.empty()) j["request_id"] = e.RequestID;
  if (!e.Details.empty()) {
    nlohmann::json details = nlohmann::json::object();
    for (const auto& [key, text] : e.Details) {
      details[key] = nlohmann::json::parse(text, nullptr, false);
    }
    j["details"] = std::move(details);
  }
  j["error"] = {{"message", e.Message}, {"type", "vrn_error"}, {"code", e.Code}};
  return j;
}

void set_retry_facts(protocol::APIError& e, bool safe_to_retry, bool upstream_attempted) {
  e.SetDetail("safe_to_retry", safe_to_retry);
  e.SetDetail("upstream_attempted", upstream_attempted);
}

}  // namespace vrn::backend
