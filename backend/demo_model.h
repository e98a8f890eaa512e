// The built-in demo model: deterministic, offline, no language understanding.
//
// It recognises a handful of plain requests in English and Russian and
// answers them with calls of vrn's tools (ls, read, write, edit, bash), then,
// once the tool results come back, with a short Markdown summary of them.
// Anything else gets a Markdown answer about the prompt (a heading, a list and
// a fenced code block). "bench N" answers with about N kilobytes of text, for
// load tests. Tools are only called when the request offers them.
//
// The answer streams in pieces of a few characters, with a short pause
// between pieces so that streaming is visible (at most DemoOptions::max_pace
// per answer, never for "bench"), and ends with usage.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "model.h"

namespace vrn::backend {

struct DemoOptions {
  std::chrono::milliseconds pace{10};       // pause between pieces; 0 for none
  std::chrono::milliseconds max_pace{400};  // cap on the pauses of one answer
};

// A whole demo answer before it is cut into pieces.
struct DemoAnswer {
  std::string reasoning;
  std::string content;
  struct Call {
    std::string id;
    std::string name;
    std::string arguments;  // JSON object text
  };
  std::vector<Call> calls;
  std::string finish_reason;  // "tool_calls" or "stop"
  wire::Usage usage;
  bool bench = false;  // a "bench N" answer: bigger pieces, no pauses
};

// What the demo answers to `call`. Pure and deterministic.
DemoAnswer PlanDemoAnswer(const ChatCall& call);

// A generation that streams `answer` as the demo streams its own answers.
// Fault mode uses it for scripted replies.
std::unique_ptr<Generation> StreamDemoAnswer(DemoAnswer answer, const DemoOptions& opts);

class DemoModel : public Model {
 public:
  explicit DemoModel(DemoOptions opts = {}) : opts_(opts) {}
  Result<std::unique_ptr<Generation>> Start(const ContextPtr& ctx, const ChatCall& call) override;
  Result<std::vector<std::string>> List(const Context& ctx) override;
  bool Remote() const override { return false; }

 private:
  DemoOptions opts_;
};

}  // namespace vrn::backend
