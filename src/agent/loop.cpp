/*
 * Runs one user prompt to its end. Run appends the prompt to the history and calls Turn
 * repeatedly, running the requested tools through Exec and appending their results, until the
 * model answers with plain text or the turn limit is hit. Turn builds each request from the
 * history under one fresh idempotency key and streams it through Consume. On error it either
 * retries, asks RecoverStream to settle the request through a backend lookup and fetch, or fails.
 * Output goes to the view when one is set, else as plain text on the out and err writers.
 */
#include "agent/loop.h"

#include <cerrno>
#include <unistd.h>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "agent/retry.h"
#include "i18n/catalogue.h"
#include "platform/strings.h"
#include "tools/registry.h"
#include "platform/crypto.h"
#include "platform/text.h"

namespace vrn::agent {
namespace {

using wire::APIError;

// Codes whose fate is asked of the backend before anything else is decided.
bool Recoverable(std::string_view code) {
  // Turn consults this only when no text was streamed, so a partially shown answer never goes
  // through a lookup.
  return code == "STREAM_BROKEN" || code == "NEEDS_REVIEW" || code == "OPERATION_IN_PROGRESS" ||
         code == "IDEMPOTENT_REQUEST_IN_PROGRESS" || code == "GLOBAL_CORE_UNAVAILABLE";
}

// Held or running requests: an unsettled lookup ends the turn.
bool HeldOrRunning(std::string_view code) {
  // For these codes, lookups that run out without a settled status end the turn with the original
  // error. STREAM_BROKEN and GLOBAL_CORE_UNAVAILABLE instead go on to the retry rules.
  return code == "NEEDS_REVIEW" || code == "OPERATION_IN_PROGRESS" ||
         code == "IDEMPOTENT_REQUEST_IN_PROGRESS";
}

wire::ChatMessage Message(std::string role, std::string content) {
  wire::ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

Error ApiError(std::string code, std::string message) {
  APIError e;
  e.code = std::move(code);
  e.message = std::move(message);
  return wire::ToError(std::move(e));
}

// Builds the error used when a completed lookup cannot be turned into an answer. It carries the
// lookup's request id, execution id and idempotency key.
APIError InvalidResult(std::string message, const wire::Execution& lookup,
                       const std::string& key) {
  APIError e;
  e.code = "EXECUTION_RESULT_INVALID";
  e.message = std::move(message);
  e.request_id = lookup.request_id;
  e.SetDetail("execution_id", lookup.execution_id);
  e.SetDetail("idempotency_key", key);
  return e;
}

// The error a held ("needs_review") or failed execution stands for.
APIError FromExecution(const wire::Execution& ex, const std::string& key,
                       std::string_view locale) {
  const bool review = ex.status == "needs_review";
  APIError e;
  // The backend's own error code wins; otherwise a held execution becomes NEEDS_REVIEW and a
  // failed one INFERENCE_FAILED, e.g. status "failed" with an empty error_code gives
  // INFERENCE_FAILED.
  e.code = !ex.error_code.empty() ? ex.error_code : review ? "NEEDS_REVIEW" : "INFERENCE_FAILED";
  e.message = i18n::T(review ? "exec_review" : "exec_unknown", locale);
  e.status = static_cast<int>(ex.http_status);
  e.request_id = ex.request_id;
  e.SetDetail("execution_id", ex.execution_id);
  e.SetDetail("idempotency_key", key);
  // The optional flags are copied only when the backend reported them, so an absent flag stays
  // absent instead of becoming false.
  if (ex.safe_to_retry) e.SetDetail("safe_to_retry", *ex.safe_to_retry);
  if (ex.upstream_attempted) e.SetDetail("upstream_attempted", *ex.upstream_attempted);
  return e;
}

}  // namespace

Runner::Runner(Backend& backend, RunnerOptions options, RunnerSeams seams, RunnerHooks hooks)
    : backend_(backend), options_(std::move(options)), seams_(seams), hooks_(std::move(hooks)) {}

int ExitCodeOf(const Error& err) {
  // Cancellation is checked first, so it gives 130 even if the error would also match a later
  // case.
  if (Is<Cancelled>(err)) return 130;
  if (const auto* api = As<APIError>(err)) return api->ExitCode();
  if (Is<NetworkError>(err)) return 3;
  if (const auto* e = As<ExitError>(err)) return e->code;
  return 1;
}

void Runner::Push(wire::ChatMessage msg) {
  history_.push_back(std::move(msg));
  // The hook sees the message only after it is stored, in history order.
  if (hooks_.on_message) hooks_.on_message(history_.back());
}

void Runner::Note(std::string_view line) {
  if (seams_.view) {
    seams_.view->Note(line);
  } else {
    // Notes carry what the model and tools chose (a tool summary, an error
    // text): shown escaped.
    seams_.err->Write(text::EscapeControls(line, /*keep_newlines=*/true) + "\n");
  }
}

void Runner::Out(std::string_view text) {
  if (!text.empty()) seams_.out->Write(text);
}

// Closes output after a failed or cancelled stream: the view is told to abort the turn. Without a
// view, a newline ends any partial text so later notes start on their own line.
void Runner::EndOut(std::string_view text) {
  if (seams_.view) {
    seams_.view->TurnAbort();
  } else if (!text.empty()) {
    Out("\n");
  }
}

RunResult Runner::Run(const Context& ctx, const std::string& prompt) {
  const size_t before = history_.size();
  // The suffix is asked once here and kept, so every request of this prompt, retries included,
  // carries the same system text.
  sys_suffix_ = hooks_.system_suffix ? hooks_.system_suffix() : "";
  Push(Message("user", prompt));
  const auto start = std::chrono::steady_clock::now();
  wire::Usage per_run;
  std::optional<wire::Usage> last;

  auto failed = [&](Error err) {
    // A prompt that failed before anything but itself was added leaves no trace.
    if (history_.size() == before + 1) history_.resize(before);
    return RunResult{last, std::move(err)};
  };

  // A non-positive limit falls back to 25, e.g. max_turns 0 gives 25 turns.
  const int max_turns = options_.max_turns < 1 ? 25 : options_.max_turns;
  for (int i = 0; i < max_turns; ++i) {
    TurnResult t = Turn(ctx);
    // Usage counts even for a turn that then fails and is added to both this prompt's sum and the
    // runner's totals; requests_ counts only answers that reported usage.
    if (t.usage) {
      for (auto* u : {&per_run, &totals_}) {
        u->prompt_tokens += t.usage->prompt_tokens;
        u->completion_tokens += t.usage->completion_tokens;
        u->total_tokens += t.usage->total_tokens;
      }
      ++requests_;
      last = t.usage;
    }
    if (t.error) return failed(*t.error);
    if (t.calls.empty()) {
      // An answer with neither text nor tool calls is an error rather than an empty assistant
      // message.
      if (t.text.empty()) return failed(ApiError("EMPTY_RESPONSE", "no content received"));
      Push(Message("assistant", std::move(t.text)));
      if (seams_.view) seams_.view->Meta(options_.model, per_run, std::chrono::steady_clock::now() - start);
      return RunResult{last, std::nullopt};
    }
    // The assistant message with its calls is pushed before any tool runs, so each tool result
    // that follows refers to a call already in the history.
    wire::ChatMessage with_calls = Message("assistant", std::move(t.text));
    with_calls.tool_calls = t.calls;
    Push(std::move(with_calls));
    for (const auto& call : t.calls) {
      // Calls and results pushed before a cancellation stay in the history, since failed trims
      // only when the prompt is the sole addition.
      if (ctx.Cancelled()) return failed(ctx.Error());
      std::string content = Exec(ctx, call.function.name, call.function.arguments);
      wire::ChatMessage result = Message("tool", std::move(content));
      result.tool_call_id = call.id;
      result.name = call.function.name;
      Push(std::move(result));
    }
  }
  // Reached only after max_turns turns that each asked for tools.
  return failed(ApiError("TOOL_MAX_TURNS", i18n::T("tool_max_turns", options_.locale)));
}

wire::ChatRequest Runner::BuildRequest(const std::string& key) const {
  wire::ChatRequest req;
  req.model = options_.model;
  const std::string& system = options_.system;
  if (!system.empty()) {
    // The system prompt is rebuilt for every request and never stored in the history; the suffix
    // is joined with a newline only when it is non-empty.
    req.messages.push_back(Message("system", sys_suffix_.empty() ? system : system + "\n" + sys_suffix_));
  }
  req.messages.insert(req.messages.end(), history_.begin(), history_.end());
  req.idempotency_key = key;
  if (seams_.tools) req.tools = seams_.tools->Defs();
  return req;
}

Runner::TurnResult Runner::Turn(const Context& ctx) {
  // One key serves every attempt of this turn, so a resend is the same request to the server and a
  // lookup can find it.
  const std::string key = crypto::NewUUID();
  std::optional<APIError> last_err;
  auto fail_with = [](const APIError& e) { return TurnResult{{}, {}, {}, wire::ToError(e)}; };
  auto cancelled = [&] { return TurnResult{{}, {}, {}, ctx.Error()}; };
  const int max_retry = options_.max_retry;

  for (int attempt = 0; attempt <= max_retry; ++attempt) {
    if (attempt > 0) {
      // last_err is set whenever attempt > 0, because every path that continues the loop stores it
      // first.
      Delay delay = ShouldRetry(last_err ? &*last_err : nullptr).delay;
      Note(RetryNotice(last_err ? &*last_err : nullptr, delay, options_.locale));
      if (!SleepCtx(ctx, delay)) return cancelled();
    }
    wire::ChatRequest req = BuildRequest(key);
    if (seams_.view) seams_.view->TurnStart();

    APIError err;
    std::string partial;
    {
      auto stream = backend_.Stream(ctx, req);
      if (!stream) {
        EndOut("");
        if (ctx.Cancelled()) return cancelled();
        // Per the Backend contract, a non-APIError means the request was never sent, so it is
        // returned without retry or lookup.
        const APIError* api = As<APIError>(stream.error());
        if (!api) return TurnResult{{}, {}, {}, stream.error()};
        err = *api;
      } else {
        Consumed c = Consume(ctx, **stream);
        stream->reset();  // stops the reader before anything else is decided
        if (ctx.Cancelled()) {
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

    // Every error of this turn carries the key, so its execution can be looked up later.
    err.SetDetail("idempotency_key", key);
    if (!partial.empty()) {
      err.SetDetail("partial_output", true);
      // Once text was shown, the partial checks below rule out both lookup and retry.
      if (err.code == "STREAM_BROKEN") err.code = "STREAM_PARTIAL";
    }
    // On the subscription channel, quota exhaustion goes to the hook and ends the turn at once,
    // without retry.
    if (err.code == "SUBSCRIPTION_QUOTA_EXHAUSTED" && backend_.Subscription() && partial.empty()) {
      if (hooks_.on_quota) hooks_.on_quota(err);
      return fail_with(err);
    }
    if (Recoverable(err.code) && partial.empty()) {
      Recovery r = RecoverStream(ctx, key);
      // A completed execution stands in for the lost stream: its stored text is shown now and
      // returned as if it had been streamed.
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
        // A settled failure is retried only if its own error is retryable, the original error does
        // not block retry and attempts remain. The next attempt then waits by that settled error.
        if (ShouldRetry(&*r.error).retry && !RetryBlocked(err) && attempt < max_retry) {
          last_err = std::move(r.error);
          continue;
        }
        return fail_with(*r.error);
      }
      // Lookups ran out without a settled status; codes other than held or running fall through to
      // the usual retry rules.
      if (ctx.Cancelled()) return cancelled();
      if (HeldOrRunning(err.code)) return fail_with(err);
    }
    // Non-retryable errors, any partial output and the last attempt all end the turn; e.g.
    // max_retry 3 allows attempts 0 to 3, four sends in all.
    if (!ShouldRetry(&err).retry || !partial.empty() || attempt == max_retry) return fail_with(err);
    last_err = std::move(err);
  }
  // Reached only when the loop never ran, i.e. a negative max_retry, which gives an empty
  // APIError.
  return fail_with(last_err.value_or(APIError{}));
}

Runner::Consumed Runner::Consume(const Context& ctx, EventSource& events) {
  Consumed c;
  // Text accumulates and is shown as it arrives, while a later event of the same kind overwrites
  // calls, usage or error. Reasoning is only shown by a view and never kept.
  while (auto ev = events.Next(ctx)) {
    switch (ev->type) {
      case wire::kEventText:
        c.text += ev->content;
        if (seams_.view) {
          seams_.view->Delta(ev->content);
        } else {
          Out(ev->content);
        }
        break;
      case wire::kEventReasoning:
        if (seams_.view) seams_.view->Reasoning(ev->content);
        break;
      case wire::kEventToolCalls:
        c.calls = std::move(ev->tool_calls);
        break;
      case wire::kEventUsage:
        c.usage = std::move(ev->usage);
        break;
      case wire::kEventError:
        c.error = std::move(ev->err);
        break;
      case wire::kEventFinish:
      case wire::kEventDone:
        break;
    }
  }
  return c;
}

Runner::Recovery Runner::RecoverStream(const Context& ctx, const std::string& key) {
  // Non-positive settings fall back to 5 lookups 2 seconds apart. The pause comes before each
  // lookup after the first, so 5 lookups wait at most 4 times.
  const int lookups = options_.max_lookup > 0 ? options_.max_lookup : 5;
  const Delay pause = options_.lookup_wait > Delay{0} ? options_.lookup_wait : std::chrono::seconds(2);
  for (int i = 0; i < lookups; ++i) {
    if (i > 0) {
      Note(i18n::T("exec_pending", options_.locale));
      // Cancellation while waiting returns an unsettled recovery.
      if (!SleepCtx(ctx, pause)) return {};
    }
    auto found = backend_.Lookup(ctx, key);
    // A failed lookup settles nothing and just uses up one of the tries.
    if (!found) continue;
    const wire::Execution& ex = *found;
    if (ex.status == "completed") {
      Recovery r;
      r.settled = true;
      // A completed status is not enough: the result must also be fetchable by id.
      if (ex.execution_id.empty() || !ex.result_available) {
        r.error = InvalidResult("completed lookup has no execution identity or available result", ex, key);
        return r;
      }
      auto fetched = backend_.Fetch(ctx, ex.execution_id);
      if (!fetched) {
        r.error = InvalidResult(
            "cannot fetch the original execution result: " + fetched.error().Message(), ex, key);
        return r;
      }
      const wire::Execution& got = *fetched;
      // The fetched execution must agree with the lookup and look successful: same id and status,
      // result available, no error code, and an HTTP status of zero or 2xx, e.g. 0 passes and 404
      // fails.
      if (got.execution_id != ex.execution_id || got.status != ex.status || !got.result_available ||
          !got.error_code.empty() ||
          (got.http_status != 0 && (got.http_status < 200 || got.http_status > 299))) {
        r.error = InvalidResult("lookup and execution result disagree", ex, key);
        return r;
      }
      auto parsed = wire::ParseResult(ctx, got);
      if (!parsed) {
        r.error = InvalidResult("invalid original execution result: " + parsed.error().Message(), ex, key);
        return r;
      }
      r.text = std::move(parsed->content);
      r.calls = std::move(parsed->tool_calls);
      r.usage = std::move(parsed->usage);
      return r;
    }
    // Any other status, such as unknown, leads to another lookup.
    if (ex.status == "needs_review" || ex.status == "failed") {
      Recovery r;
      r.settled = true;
      r.error = FromExecution(ex, key, options_.locale);
      return r;
    }
  }
  // Unsettled: no lookup succeeded with a completed, held or failed status.
  return {};
}

std::string Runner::Exec(const Context& ctx, const std::string& name, const std::string& arguments) {
  // Empty or blank arguments count as an empty object, so a tool without parameters can be called
  // with no text.
  nlohmann::json args = nlohmann::json::object();
  std::string_view text = strings::TrimAsciiSpace(arguments);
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
  // Arguments are checked before the tool is looked up. Every failure is returned as text for the
  // model rather than ending the prompt.
  if (!seams_.tools) return "error: tools are disabled";
  tools::Tool* tool = seams_.tools->Get(name);  // nullptr for hidden tools too
  if (!tool) return "error: unknown tool " + name;

  // Tools read their arguments from JSON text; hand them the decoded object.
  const std::string args_text = args.dump();
  // The summary is made from the re-serialised arguments, the same text the tool runs with.
  const std::string summary = tool->Summary(args_text);
  TurnView* view = seams_.view;
  if (view) {
    view->ToolHeader(summary);
  } else {
    Note(fmt::sprintf("%s %s", i18n::T("tool_run", options_.locale), text::EscapeControls(summary)));
  }
  if (seams_.gate) {
    GateDecision d = seams_.gate->Decide(tool->Name(), tool->Mutating(), args, summary);
    // A refusal is returned to the model as the tool's result, with the gate's reason when it gave
    // one.
    if (!d.allowed) {
      if (!d.reason.empty()) return "error: not executed — " + d.reason;
      return "error: " + i18n::T("tool_denied", options_.locale);
    }
  }
  if (hooks_.before_tool) hooks_.before_tool(tool->Name(), args);
  std::function<void(std::string_view, const Error*)> done;
  // The view's callback is fetched before the run and called once with either the output or the
  // error.
  if (view) done = view->ToolRunning();

  Result<std::string> result = tool->Run(ctx, options_.cwd, args_text);
  if (done) done(result ? *result : std::string(), result ? nullptr : &result.error());
  if (!result) {
    if (!view) Note(fmt::sprintf("  ↳ error: %s", result.error().Message()));
    return "error: " + result.error().Message();
  }
  // Without a view, only the size of the output is noted; the full output goes back to the model.
  if (!view) Note(fmt::sprintf("  ↳ %d bytes", static_cast<long long>(result->size())));
  // An empty result is replaced so the tool message is never blank.
  if (result->empty()) return "(no output)";
  return std::move(*result);
}

}  // namespace vrn::agent
