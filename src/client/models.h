// The backend's model catalogue: GET /api/v1/models, without credentials.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace vrn::client {

// The model ids the backend at `base_url` offers, in its order. The whole
// exchange is bounded by 6 s (and by `ctx`); at most 1 MiB of the body is
// read. The body is a JSON object whose "data" list holds ids as strings, or
// objects with "id" and an optional "enabled" (objects with "enabled": false
// and empty ids are skipped; other elements too).
// Errors: the transport's; "HTTP <status>" for a status other than 200; a
// body of another shape.
Result<std::vector<std::string>> FetchModels(const Context& ctx, std::string_view base_url);

// The decoding step of FetchModels, for a body already read.
Result<std::vector<std::string>> ParseModelList(std::string_view body);

}  // namespace vrn::client
