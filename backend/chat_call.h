// A chat-completions request as the service reads it.
//
// The body is kept whole (an upstream model receives it, less the members
// only this service understands); the members the service itself acts on are
// validated and pulled out. Message content is read leniently: a string, a
// list of text parts (as OpenAI clients send) or null.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace vrn::backend {

// Requests larger than this are refused before they are parsed.
inline constexpr std::size_t kMaxRequestBody = 16 * 1024 * 1024;
// The deepest nesting of lists and objects accepted in a request.
inline constexpr std::size_t kMaxNesting = 256;
// The longest idempotency key accepted.
inline constexpr std::size_t kMaxIdempotencyKey = 255;

struct CallMessage {
  std::string role;
  std::string content;  // text parts joined
  struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
  };
  std::vector<ToolCall> tool_calls;  // assistant messages
  std::string tool_call_id;          // tool messages
  std::string name;                  // tool messages
};

struct ChatCall {
  nlohmann::json body;  // the whole request object
  std::string model;
  bool stream = false;
  std::string idempotency_key;  // empty when the request carries none
  std::vector<CallMessage> messages;
  std::vector<std::string> tool_names;  // names of the offered function tools
  // SHA-256 of the request without its idempotency key: a repeat with the
  // same key must carry the same digest.
  std::string request_hash;

  bool OffersTool(std::string_view name) const;
};

// Reads and validates a request body. `header_key` is the value of an
// Idempotency-Key header, used when the body names no key; a body key that
// differs from it is an error. Failures carry a wire::APIError payload
// with code BAD_REQUEST (the body is not a JSON object) or VALIDATION_ERROR
// (a member is missing or of the wrong kind), a message naming the problem
// and details["field"] where one member is at fault.
Result<ChatCall> ParseChatCall(std::string_view body, std::optional<std::string_view> header_key);

}  // namespace vrn::backend
