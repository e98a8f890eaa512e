#include "errors.h"

namespace vrn::backend {

wire::APIError api_error(std::string_view code, std::string message) {
  wire::APIError e;
  e.Code = std::string(code);
  e.Message = std::move(message);
  e.Status = wire::StatusOfCode(code);
  return e;
}

Error error_of(std::string_view code, std::string message) {
  return wire::ToError(api_error(code, std::move(message)));
}

wire::APIError api_error_of(const Error& err) {
  if (const auto* e = as<wire::APIError>(err)) {
    wire::APIError out = *e;
    if (out.Status == 0) out.Status = wire::StatusOfCode(out.Code);
    return out;
  }
  wire::APIError out = api_error("INTERNAL_ERROR", err.message());
  set_retry_facts(out, true, false);
  return out;
}

nlohmann::ordered_json error_body(const wire::APIError& e) {
  nlohmann::ordered_json j = wire::Encode(e);
  j["error"] = {{"message", e.Message}, {"type", "vrn_error"}, {"code", e.Code}};
  return j;
}

void set_retry_facts(wire::APIError& e, bool safe_to_retry, bool upstream_attempted) {
  e.SetDetail("safe_to_retry", safe_to_retry);
  e.SetDetail("upstream_attempted", upstream_attempted);
}

}  // namespace vrn::backend
