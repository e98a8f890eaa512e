#include "agent/loop.h"

#include <cerrno>
#include <unistd.h>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "agent/retry.h"
#include "i18n/catalogue.h"
#include "tools/registry.h"
#include "platform/crypto.h"

namespace vrn::agent {
namespace {

using wire::APIError;

// Codes whose fate is asked of the backend before anything else is decided.
bool recoverable(std::string_view code) {
  return code == "STREAM_BROKEN" || code == "NEEDS_REVIEW" || code == "OPERATION_IN_PROGRESS" ||
         code == "IDEMPOTENT_REQUEST_IN_PROGRESS" || code == "GLOBAL_CORE_UNAVAILABLE";
}

// Held or running requests: an unsettled lookup ends the turn.
bool heldOrRunning(std::string_view code) {
  return code == "NEEDS_REVIEW" || code == "OPERATION_IN_PROGRESS" ||
         code == "IDEMPOTENT_REQUEST_IN_PROGRESS";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

wire::ChatMessage message(std::string role, std::string content) {
  wire::ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

Error apiError(std::string code, std::string message) {
  APIError e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return wire::ToError(std::move(e));
}

APIError invalidResult(std::string message, const wire::Execution& lookup,
                       const std::string& key) {
  APIError e;
  e.Code = "EXECUTION_RESULT_INVALID";
  e.Message = std::move(message);
  e.RequestID = lookup.RequestID;
  e.SetDetail("execution_id", lookup.ExecutionID);
  e.SetDetail("idempotency_key", key);
  return e;
}

// The error a held ("needs_review") or failed execution stands for.
APIError fromExecution(const wire::Execution& ex, const std::string& key,
                       std::string_view locale) {
  const bool review = ex.Status == "needs_review";
  APIError e;
  e.Code = !ex.ErrorCode.empty() ? ex.ErrorCode : review ? "NEEDS_REVIEW" : "INFERENCE_FAILED";
  e.Message = i18n::T(review ? "exec_review" : "exec_unknown", locale);
  e.Status = static_cast<int>(ex.HTTPStatus);
  e.RequestID = ex.RequestID;
  e.SetDetail("execution_id", ex.ExecutionID);
  e.SetDetail("idempotency_key", key);
  if (ex.SafeToRetry) e.SetDetail("safe_to_retry", *ex.SafeToRetry);
  if (ex.UpstreamAttempted) e.SetDetail("upstream_attempted", *ex.UpstreamAttempted);
  return e;
}

}  // namespace

Runner::Runner(Backend& backend, RunnerOptions options, RunnerSeams seams, RunnerHooks hooks)
    : backend_(backend), options_(std::move(options)), seams_(seams), hooks_(std::move(hooks)) {}

int ExitCodeOf(const Error& err) {
  if (is<Cancelled>(err)) return 130;
  if (const auto* api = as<APIError>(err)) return api->ExitCode();
  if (is<NetworkError>(err)) return 3;
  if (const auto* e = as<exitError>(err)) return e->code;
  return 1;
}

void Runner::Push(wire::ChatMessage msg) {
  history_.push_back(std::move(msg));
  if (hooks_.on_message) hooks_.on_message(history_.back());
}

void Runner::Note(std::string_view line) {
  if (seams_.view) {
    seams_.view->Note(line);
  } else {
    seams_.err->Write(std::string(line) + "\n");
  }
}

void Runner::Out(std::string_view text) {
  if (!text.empty()) seams_.out->Write(text);
}

void Runner::EndOut(std::string_view text) {
  if (seams_.view) {
    seams_.view->TurnAbort();
  } else if (!text.empty()) {
    Out("\n");
  }
}

RunResult Runner::Run(const Context& ctx, const std::string& prompt) {
  const size_t before = history_.size();
  sys_suffix_ = hooks_.system_suffix ? hooks_.system_suffix() : "";
  Push(message("user", prompt));
  const auto start = std::chrono::steady_clock::now();
  wire::Usage per_run;
  std::optional<wire::Usage> last;

  auto failed = [&](Error err) {
    // A prompt that failed before anything but itself was added leaves no trace.
    if (history_.size() == before + 1) history_.resize(before);
    return RunResult{last, std::move(err)};
  };

  const int max_turns = options_.max_turns < 1 ? 25 : options_.max_turns;
  for (int i = 0; i < max_turns; ++i) {
    TurnResult t = Turn(ctx);
    if (t.usage) {
      for (auto* u : {&per_run, &totals_}) {
        u->PromptTokens += t.usage->PromptTokens;
        u->CompletionTokens += t.usage->CompletionTokens;
        u->TotalTokens += t.usage->TotalTokens;
      }
      ++requests_;
      last = t.usage;
    }
    if (t.error) return failed(*t.error);
    if (t.calls.empty()) {
      if (t.text.empty()) return failed(apiError("EMPTY_RESPONSE", "no content received"));
      Push(message("assistant", std::move(t.text)));
      if (seams_.view) seams_.view->Meta(options_.model, per_run, std::chrono::steady_clock::now() - start);
      return RunResult{last, std::nullopt};
    }
    wire::ChatMessage with_calls = message("assistant", std::move(t.text));
    with_calls.ToolCalls = t.calls;
    Push(std::move(with_calls));
    for (const auto& call : t.calls) {
      if (ctx.cancelled()) return failed(ctx.error());
      std::string content = Exec(ctx, call.Function.Name, call.Function.Arguments);
      wire::ChatMessage result = message("tool", std::move(content));
      result.ToolCallID = call.ID;
      result.Name = call.Function.Name;
      Push(std::move(result));
    }
  }
  return failed(apiError("TOOL_MAX_TURNS", i18n::T("tool_max_turns", options_.locale)));
}

wire::ChatRequest Runner::BuildRequest(const std::string& key) const {
  wire::ChatRequest req;
  req.Model = options_.model;
  const std::string& system = options_.system;
  if (!system.empty()) {
    req.Messages.push_back(message("system", sys_suffix_.empty() ? system : system + "\n" + sys_suffix_));
  }
  req.Messages.insert(req.Messages.end(), history_.begin(), history_.end());
  req.IdempotencyKey = key;
  if (seams_.tools) req.Tools = seams_.tools->Defs();
  return req;
}

Runner::TurnResult Runner::Turn(const Context& ctx) {
  const std::string key = crypto::NewUUID();
  std::optional<APIError> last_err;
  auto fail_with = [](const APIError& e) { return TurnResult{{}, {}, {}, wire::ToError(e)}; };
  auto cancelled = [&] { return TurnResult{{}, {}, {}, ctx.error()}; };
  const int max_retry = options_.max_retry;

  for (int attempt = 0; attempt <= max_retry; ++attempt) {
    if (attempt > 0) {
      Delay delay = shouldRetry(last_err ? &*last_err : nullptr).delay;
      Note(retryNotice(last_err ? &*last_err : nullptr, delay, options_.locale));
      if (!sleepCtx(ctx, delay)) return cancelled();
    }
    wire::ChatRequest req = BuildRequest(key);
    if (seams_.view) seams_.view->TurnStart();

    APIError err;
    std::string partial;
    {
      auto stream = backend_.Stream(ctx, req);
      if (!stream) {
        EndOut("");
        if (ctx.cancelled()) return cancelled();
        const APIError* api = as<APIError>(stream.error());
        if (!api) return TurnResult{{}, {}, {}, stream.error()};
        err = *api;
      } else {
        Consumed c = Consume(ctx, **stream);
        stream->reset();  // stops the reader before anything else is decided
        if (ctx.cancelled()) {
          EndOut(c.text);
          return cancelled();
        }
        if (!c.error) {
          if (seams_.view) {
            seams_.view->TurnEnd();
          } else if (!c.text.empty()) {
            Out("\n");
          }
          return TurnResult{std::move(c.text), std::move(c.calls), std::move(c.usage), std::nullopt};
        }
        EndOut(c.text);
        err = std::move(*c.error);
        partial = std::move(c.text);
      }
    }

    err.SetDetail("idempotency_key", key);
    if (!partial.empty()) {
      err.SetDetail("partial_output", true);
      if (err.Code == "STREAM_BROKEN") err.Code = "STREAM_PARTIAL";
    }
    if (err.Code == "SUBSCRIPTION_QUOTA_EXHAUSTED" && backend_.Subscription() && partial.empty()) {
      if (hooks_.on_quota) hooks_.on_quota(err);
      return fail_with(err);
    }
    if (recoverable(err.Code) && partial.empty()) {
      Recovery r = RecoverStream(ctx, key);
      if (r.settled && !r.error) {
        if (seams_.view) {
          seams_.view->Delta(r.text);
          seams_.view->TurnEnd();
        } else if (!r.text.empty()) {
          Out(r.text);
          Out("\n");
        }
        return TurnResult{std::move(r.text), std::move(r.calls), std::move(r.usage), std::nullopt};
      }
      if (r.settled) {
        if (shouldRetry(&*r.error).retry && !retryBlocked(err) && attempt < max_retry) {
          last_err = std::move(r.error);
          continue;
        }
        return fail_with(*r.error);
      }
      if (ctx.cancelled()) return cancelled();
      if (heldOrRunning(err.Code)) return fail_with(err);
    }
    if (!shouldRetry(&err).retry || !partial.empty() || attempt == max_retry) return fail_with(err);
    last_err = std::move(err);
  }
  return fail_with(last_err.value_or(APIError{}));
}

Runner::Consumed Runner::Consume(const Context& ctx, EventSource& events) {
  Consumed c;
  while (auto ev = events.Next(ctx)) {
    switch (ev->Type) {
      case wire::EventText:
        c.text += ev->Content;
        if (seams_.view) {
          seams_.view->Delta(ev->Content);
        } else {
          Out(ev->Content);
        }
        break;
      case wire::EventReasoning:
        if (seams_.view) seams_.view->Reasoning(ev->Content);
        break;
      case wire::EventToolCalls:
        c.calls = std::move(ev->ToolCalls);
        break;
      case wire::EventUsage:
        c.usage = std::move(ev->Usage);
        break;
      case wire::EventError:
        c.error = std::move(ev->Err);
        break;
      case wire::EventFinish:
      case wire::EventDone:
        break;
    }
  }
  return c;
}

Runner::Recovery Runner::RecoverStream(const Context& ctx, const std::string& key) {
  const int lookups = options_.max_lookup > 0 ? options_.max_lookup : 5;
  const Delay pause = options_.lookup_wait > Delay{0} ? options_.lookup_wait : std::chrono::seconds(2);
  for (int i = 0; i < lookups; ++i) {
    if (i > 0) {
      Note(i18n::T("exec_pending", options_.locale));
      if (!sleepCtx(ctx, pause)) return {};
    }
    auto found = backend_.Lookup(ctx, key);
    if (!found) continue;
    const wire::Execution& ex = *found;
    if (ex.Status == "completed") {
      Recovery r;
      r.settled = true;
      if (ex.ExecutionID.empty() || !ex.ResultAvailable) {
        r.error = invalidResult("completed lookup has no execution identity or available result", ex, key);
        return r;
      }
      auto fetched = backend_.Fetch(ctx, ex.ExecutionID);
      if (!fetched) {
        r.error = invalidResult(
            "cannot fetch the original execution result: " + fetched.error().message(), ex, key);
        return r;
      }
      const wire::Execution& got = *fetched;
      if (got.ExecutionID != ex.ExecutionID || got.Status != ex.Status || !got.ResultAvailable ||
          !got.ErrorCode.empty() ||
          (got.HTTPStatus != 0 && (got.HTTPStatus < 200 || got.HTTPStatus > 299))) {
        r.error = invalidResult("lookup and execution result disagree", ex, key);
        return r;
      }
      auto parsed = wire::ParseResult(ctx, got);
      if (!parsed) {
        r.error = invalidResult("invalid original execution result: " + parsed.error().message(), ex, key);
        return r;
      }
      r.text = std::move(parsed->Content);
      r.calls = std::move(parsed->ToolCalls);
      r.usage = std::move(parsed->Usage);
      return r;
    }
    if (ex.Status == "needs_review" || ex.Status == "failed") {
      Recovery r;
      r.settled = true;
      r.error = fromExecution(ex, key, options_.locale);
      return r;
    }
  }
  return {};
}

std::string Runner::Exec(const Context& ctx, const std::string& name, const std::string& arguments) {
  nlohmann::json args = nlohmann::json::object();
  std::string_view text = trim(arguments);
  if (!text.empty()) {
    try {
      args = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return std::string("error: invalid JSON arguments: ") + e.what();
    }
    if (!args.is_object()) {
      return "error: invalid JSON arguments: arguments are not a JSON object";
    }
  }
  if (!seams_.tools) return "error: tools are disabled";
  tools::Tool* tool = seams_.tools->Get(name);  // nullptr for hidden tools too
  if (!tool) return "error: unknown tool " + name;

  // Tools read their arguments from JSON text; hand them the decoded object.
  const std::string args_text = args.dump();
  const std::string summary = tool->Summary(args_text);
  TurnView* view = seams_.view;
  if (view) {
    view->ToolHeader(summary);
  } else {
    Note(fmt::sprintf("%s %s", i18n::T("tool_run", options_.locale), summary));
  }
  if (seams_.gate) {
    GateDecision d = seams_.gate->Decide(tool->Name(), tool->Mutating(), args, summary);
    if (!d.allowed) {
      if (!d.reason.empty()) return "error: not executed — " + d.reason;
      return "error: " + i18n::T("tool_denied", options_.locale);
    }
  }
  if (hooks_.before_tool) hooks_.before_tool(tool->Name(), args);
  std::function<void(std::string_view, const Error*)> done;
  if (view) done = view->ToolRunning();

  Result<std::string> result = tool->Run(ctx, options_.cwd, args_text);
  if (done) done(result ? *result : std::string(), result ? nullptr : &result.error());
  if (!result) {
    if (!view) Note(fmt::sprintf("  ↳ error: %s", result.error().message()));
    return "error: " + result.error().message();
  }
  if (!view) Note(fmt::sprintf("  ↳ %d bytes", static_cast<long long>(result->size())));
  if (result->empty()) return "(no output)";
  return std::move(*result);
}

}  // namespace vrn::agent
