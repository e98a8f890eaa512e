// The models behind the service: the built-in demo, or an upstream
// OpenAI-compatible server.
//
// A Model starts one Generation per request; the service pulls the answer
// from it piece by piece (each piece becomes one stream chunk) and decides
// itself where the pieces go: to the client, to the stored result, or both.
//
// Failures are vrn::Error values carrying a wire::APIError whose details
// say honestly whether a repeat is safe (safe_to_retry) and whether the model
// was reached (upstream_attempted).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_call.h"
#include "platform/context.h"
#include "platform/error.h"
#include "wire/chat.h"
#include "wire/stream.h"

namespace vrn::backend {

// One piece of an answer: what one stream chunk carries.
struct Delta {
  std::string reasoning;
  std::string content;
  std::vector<wire::ToolCallDelta> tool_calls;
  std::string finish_reason;
  std::optional<wire::Usage> usage;

  bool empty() const {
    return reasoning.empty() && content.empty() && tool_calls.empty() && finish_reason.empty() && !usage;
  }
};

class Generation {
 public:
  virtual ~Generation() = default;
  // The next piece, or nullopt when the answer is complete. An error ends
  // the answer. A cancelled context ends it with the context's error.
  virtual Result<std::optional<Delta>> Next(const Context& ctx) = 0;
  // Whether Next() would answer at once, without waiting for the model. The
  // service writes what it holds to the client before any wait, and gathers
  // the pieces that are ready into one write. False when unsure.
  virtual bool Ready() { return false; }
};

class Model {
 public:
  virtual ~Model() = default;
  // Begins answering `call`. For an upstream model this sends the request and
  // waits for the answer's status, so that a refusal becomes an HTTP error
  // rather than a broken stream. `ctx` must stay alive while the generation
  // is used; cancelling it ends the generation.
  virtual Result<std::unique_ptr<Generation>> Start(const ContextPtr& ctx, const ChatCall& call) = 0;
  // The model ids to list.
  virtual Result<std::vector<std::string>> List(const Context& ctx) = 0;
  // Whether answers come from another server: then an interrupted execution
  // may have been run (and billed) there, and is not safe to run again.
  virtual bool Remote() const = 0;
};

}  // namespace vrn::backend
