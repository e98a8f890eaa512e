// The agent: one user prompt to its end.
//
// Runner sends the conversation to the model, shows the streamed answer,
// runs the tool calls the model asks for (each through the permission gate
// when one is set), feeds the results back and repeats until the model
// answers with plain text, a limit is reached or an error ends the prompt.
// Failed requests are retried or recovered through the execution lookup by
// the rules of retry.h, always under one idempotency key per request.
//
// A Runner is used from one thread. The backend may read a stream on a
// thread of its own; the runner only pulls events from it.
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
#include "platform/writer.h"
#include "wire/api_error.h"
#include "wire/chat.h"
#include "wire/exec.h"
#include "wire/stream.h"

namespace vrn::tools {
class Registry;
}

namespace vrn::agent {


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

// The events of one streamed answer, in order, until the answer ended.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // The next event, or nullopt when the answer ended (normally, broken, or
  // `ctx` cancelled). After nullopt every call gives nullopt.
  virtual std::optional<wire::Event> Next(const Context& ctx) = 0;
};

// What the runner needs of the backend: one streamed chat request, and the
// two lookups that settle a request whose fate is unknown.
class Backend {
 public:
  virtual ~Backend() = default;
  // Posts `req`; the idempotency key in `req` is used as it is. An error the
  // backend reported carries an APIError payload (a transport failure after
  // which the request may have reached the server is the APIError
  // "STREAM_BROKEN"); any other error means the request was never sent.
  virtual Result<std::unique_ptr<EventSource>> Stream(const Context& ctx, wire::ChatRequest& req) = 0;
  // The execution of an idempotency key; status "unknown" when none is known.
  virtual Result<wire::Execution> Lookup(const Context& ctx, std::string_view idempotency_key) = 0;
  // The execution of an id, with its stored result.
  virtual Result<wire::Execution> Fetch(const Context& ctx, std::string_view execution_id) = 0;
  // Whether requests go to the subscription channel (quota errors there are
  // handed to OnQuota).
  virtual bool Subscription() const = 0;
};

// The fixed settings of a runner.
struct RunnerOptions {
  std::string model;            // sent with every request
  std::string locale = "ru";    // "ru" or "en": notes and local error texts
  std::string cwd;              // the tools' working directory (absolute)
  std::string system;           // system prompt; empty: none is sent
  int max_retry = 3;            // sends of one request after the first
  int max_turns = 25;           // model requests per prompt
  int max_lookup = 5;           // execution lookups while recovering a request
  std::chrono::nanoseconds lookup_wait = std::chrono::seconds(2);  // between lookups
};

// Where a turn is shown and what its tool calls go through. None of these is
// owned by the runner: each must outlive it (or be reset to null first).
struct RunnerSeams {
  Writer* out = nullptr;              // the answer text (required)
  Writer* err = nullptr;              // notes and tool lines without a view (required)
  TurnView* view = nullptr;           // the console; null: plain text on out and err
  const tools::Registry* tools = nullptr;  // null: no tools offered, every call refused
  ToolGate* gate = nullptr;           // null: every call runs
};

// Calls into the session around a turn. Each may be empty.
struct RunnerHooks {
  // Text appended to the system prompt, asked once per prompt.
  std::function<std::string()> system_suffix;
  // A subscription quota error, before the prompt ends with it.
  std::function<void(const wire::APIError&)> on_quota;
  // Every message appended to the history.
  std::function<void(const wire::ChatMessage&)> on_message;
  // Right before an allowed tool call runs.
  std::function<void(const std::string& tool, const nlohmann::json& args)> before_tool;
};

// The exit status an error stands for: 130 for cancellation, the APIError's
// own status, 3 for a network failure, an exitError's code, else 1. The one
// place that maps failures to statuses.
int ExitCodeOf(const Error& err);

// The outcome of Run.
struct RunResult {
  std::optional<wire::Usage> usage;  // of the last answer that reported one
  std::optional<Error> error;        // absent on success

  // 0 on success, else ExitCodeOf(error).
  int ExitCode() const { return error ? ExitCodeOf(*error) : 0; }
};

// The turn loop. A Runner refers to its backend and seams (not owned; they
// must outlive it) and owns the conversation history. Used from one thread.
class Runner {
 public:
  // REQUIRES: seams.out and seams.err are not null.
  Runner(Backend& backend, RunnerOptions options, RunnerSeams seams, RunnerHooks hooks = {});

  // One user prompt to its end.
  RunResult Run(const Context& ctx, const std::string& prompt);

  // One tool call; never fails: every failure is a text beginning "error: ".
  std::string Exec(const Context& ctx, const std::string& name, const std::string& arguments);

  // The conversation so far (without the system prompt). The session may
  // replace it between prompts (a cleared or resumed conversation).
  std::vector<wire::ChatMessage>& History() { return history_; }
  const std::vector<wire::ChatMessage>& History() const { return history_; }
  // Token counts summed over every answer of this runner, and the number of
  // answers that reported them.
  const wire::Usage& Totals() const { return totals_; }
  int Requests() const { return requests_; }

  RunnerOptions& Options() { return options_; }
  RunnerSeams& Seams() { return seams_; }
  RunnerHooks& Hooks() { return hooks_; }

 private:
  struct TurnResult {
    std::string text;
    std::vector<wire::ToolCall> calls;
    std::optional<wire::Usage> usage;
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

  TurnResult Turn(const Context& ctx);
  Consumed Consume(const Context& ctx, EventSource& events);
  Recovery RecoverStream(const Context& ctx, const std::string& key);
  wire::ChatRequest BuildRequest(const std::string& key) const;
  void Push(wire::ChatMessage msg);
  void Note(std::string_view line);
  void EndOut(std::string_view text);
  void Out(std::string_view text);

  Backend& backend_;
  RunnerOptions options_;
  RunnerSeams seams_;
  RunnerHooks hooks_;
  std::vector<wire::ChatMessage> history_;
  wire::Usage totals_;
  int requests_ = 0;
  std::string sys_suffix_;  // the system suffix of the prompt being run
};

}  // namespace vrn::agent
