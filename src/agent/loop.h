// The agent: one user prompt to its end.
//
// Runner sends the conversation to the model, shows the streamed answer,
// runs the tool calls the model asks for (each through the permission gate
// when one is set), feeds the results back and repeats until the model
// answers with plain text, a limit is reached or an error ends the prompt.
// Failed requests are retried or recovered through the execution lookup by
// the rules of retry.h, always under one idempotency key per request.
//
// A Runner is used from one thread. The only other thread is the stream
// reader of each request, which feeds the event queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/context.h"
#include "platform/error.h"
#include "wire/api_error.h"
#include "wire/chat.h"
#include "client/client.h"
#include "wire/stream.h"

namespace vrn::tools {
class Registry;
}

namespace vrn::agent {

// Where plain text goes (standard output, standard error, or a test buffer).
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes `text` at once (no buffering beyond the call).
  virtual void Write(std::string_view text) = 0;
};

// Writes to a file descriptor, retrying short writes.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view text) override;

 private:
  int fd_;
};

// What the permission gate answers for one tool call.
struct GateDecision {
  bool allowed = false;
  std::string reason;  // why not, when the gate gave a reason
};

// The permission gate as the runner sees it.
class ToolGate {
 public:
  virtual ~ToolGate() = default;
  virtual GateDecision Decide(const std::string& tool, bool mutating, const nlohmann::json& args,
                              const std::string& summary) = 0;
};

// How a turn is shown on a terminal. Absent: the runner prints plain text.
class TurnView {
 public:
  virtual ~TurnView() = default;
  virtual void TurnStart() = 0;
  virtual void Delta(std::string_view text) = 0;
  virtual void Reasoning(std::string_view text) = 0;
  virtual void TurnEnd() = 0;
  virtual void TurnAbort() = 0;
  virtual void ToolHeader(std::string_view summary) = 0;
  // Returns the callback to call with the tool's output and error text.
  virtual std::function<void(std::string_view output, const Error* err)> ToolRunning() = 0;
  virtual void Note(std::string_view line) = 0;
  virtual void Meta(std::string_view model, const wire::Usage& usage,
                    std::chrono::steady_clock::duration elapsed) = 0;
};

// The outcome of Run.
struct RunResult {
  std::optional<wire::Usage> usage;  // of the last answer that reported one
  int exit_code = 0;                     // 0 on success
  std::optional<Error> error;
};

class Runner {
 public:
  client::Client* Client = nullptr;
  client::Channel Channel = client::ChannelBalance;
  std::string Model;
  std::string Locale = "ru";
  Writer* Out = nullptr;
  Writer* Err = nullptr;
  TurnView* UI = nullptr;
  std::vector<wire::ChatMessage> History;
  int MaxRetry = 3;
  int MaxTurns = 25;
  int MaxLookup = 0;                        // 0: 5
  std::chrono::nanoseconds LookupWait{0};  // 0: 2 s
  tools::Registry* Tools = nullptr;
  ToolGate* Gate = nullptr;
  std::string CWD;
  std::string System;
  wire::Usage Totals;
  int Requests = 0;
  std::function<std::string()> SystemSuffix;
  std::function<void(const wire::APIError&)> OnQuota;
  std::function<void(const wire::ChatMessage&)> OnMessage;
  std::function<void(const std::string& tool, const nlohmann::json& args)> BeforeTool;

  // One user prompt to its end.
  RunResult Run(const Context& ctx, const std::string& prompt);

  // One tool call; never fails: every failure is a text beginning "error: ".
  std::string exec(const Context& ctx, const std::string& id, const std::string& type,
                   const std::string& name, const std::string& arguments);

 private:
  struct TurnResult {
    std::string text;
    std::vector<wire::ToolCall> calls;
    std::optional<wire::Usage> usage;
    int exit_code = 0;
    std::optional<Error> error;
  };
  struct Consumed {
    std::string text;
    std::vector<wire::ToolCall> calls;
    std::optional<wire::Usage> usage;
    std::optional<wire::APIError> error;
  };
  struct Recovery {
    bool settled = false;
    std::string text;
    std::vector<wire::ToolCall> calls;
    std::optional<wire::Usage> usage;
    std::optional<wire::APIError> error;
  };

  TurnResult turn(const Context& ctx);
  Consumed consume(const Context& ctx, client::EventQueue& events);
  Recovery recoverStream(const Context& ctx, const std::string& key);
  wire::ChatRequest buildRequest(const std::string& key) const;
  void push(wire::ChatMessage msg);
  void note(std::string_view line);
  void endOut(std::string_view text);
  void out(std::string_view text);

  std::string sysSuffix_;
};

}  // namespace vrn::agent
