// The paths of the backend's API, as vrn calls them and vrn-backend serves
// them. Request paths are appended to the configured origin as text.
#pragma once

#include <string_view>

namespace vrn::wire {

// Chat completions, per billing channel.
inline constexpr std::string_view kChatPathBalance = "/v1/chat/completions";
inline constexpr std::string_view kChatPathSubscription =
    "/api/v1/inference/cli/subscription/chat/completions";

// The executions prefix of each channel: POST <prefix>/lookup, GET <prefix>/<id>.
inline constexpr std::string_view kExecutionsPathBalance = "/v1/inference/executions";
inline constexpr std::string_view kExecutionsPathSubscription = "/api/v1/inference/cli/executions";

// Account usage (subscription channel).
inline constexpr std::string_view kUsagePath = "/api/v1/cli/usage";

// The model list; the second form is the OpenAI one.
inline constexpr std::string_view kModelsPath = "/api/v1/models";
inline constexpr std::string_view kModelsPathOpenAI = "/v1/models";

}  // namespace vrn::wire
