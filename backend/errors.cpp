/*
 * Builds the service's error values: ApiError fills in the status from the code, ErrorOf wraps an
 * APIError as an Error, and ApiErrorOf recovers it. ApiErrorOf turns any error without an APIError
 * payload into an INTERNAL_ERROR marked safe to retry and not attempted upstream. ErrorBody adds
 * an OpenAI-style error object to the encoded APIError.
 */
#include "errors.h"

namespace vrn::backend {

wire::APIError ApiError(std::string_view code, std::string message) {
  wire::APIError e;
  e.code = std::string(code);
  e.message = std::move(message);
  e.status = wire::StatusOfCode(code);
  return e;
}

Error ErrorOf(std::string_view code, std::string message) {
  return wire::ToError(ApiError(code, std::move(message)));
}

wire::APIError ApiErrorOf(const Error& err) {
  if (const auto* e = As<wire::APIError>(err)) {
    wire::APIError out = *e;
    if (out.status == 0) out.status = wire::StatusOfCode(out.code);
    return out;
  }
  wire::APIError out = ApiError("INTERNAL_ERROR", err.Message());
  SetRetryFacts(out, true, false);
  return out;
}

nlohmann::ordered_json ErrorBody(const wire::APIError& e) {
  nlohmann::ordered_json j = wire::Encode(e);
  j["error"] = {{"message", e.message}, {"type", "vrn_error"}, {"code", e.code}};
  return j;
}

void SetRetryFacts(wire::APIError& e, bool safe_to_retry, bool upstream_attempted) {
  e.SetDetail("safe_to_retry", safe_to_retry);
  e.SetDetail("upstream_attempted", upstream_attempted);
}

}  // namespace vrn::backend
