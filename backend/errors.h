// Errors the service answers with.
//
// Every failure becomes a wire::APIError whose HTTP status is the one its
// code implies (wire::StatusOfCode), so that the client's tables and the
// service's answers cannot disagree. Failures travel as vrn::Error values
// carrying the APIError as payload.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "wire/api_error.h"

namespace vrn::backend {

// An APIError with `code`, `message` and the status the code implies.
wire::APIError ApiError(std::string_view code, std::string message);

// The error value carrying api_error(code, message).
Error ErrorOf(std::string_view code, std::string message);

// The APIError carried by `err`, or an INTERNAL_ERROR with its text. Internal
// errors are safe to retry: they are raised before any model call.
wire::APIError ApiErrorOf(const Error& err);

// The JSON body of an error answer: the APIError's own members (status,
// code, message, request_id, details) and, for OpenAI clients, the same
// facts under "error".
nlohmann::ordered_json ErrorBody(const wire::APIError& e);

// Sets details["safe_to_retry"] and details["upstream_attempted"].
void SetRetryFacts(wire::APIError& e, bool safe_to_retry, bool upstream_attempted);

}  // namespace vrn::backend
