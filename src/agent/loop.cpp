#include "agent/loop.h"

#include <cerrno>
#include <unistd.h>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "agent/retry.h"
#include "dpop/dpop.h"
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

void FdWriter::Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed pipe: the reader went away, nothing more to do
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Runner::push(wire::ChatMessage msg) {
  History.push_back(std::move(msg));
  if (OnMessage) OnMessage(History.back());
}

void Runner::note(std::string_view line) {
  if (UI) {
    UI->Note(line);
  } else if (Err) {
    Err->Write(std::string(line) + "\n");
  }
}

void Runner::out(std::string_view text) {
  if (Out && !text.empty()) Out->Write(text);
}

void Runner::endOut(std::string_view text) {
  if (UI) {
    UI->TurnAbort();
  } else if (!text.empty()) {
    out("\n");
  }
}

RunResult Runner::Run(const Context& ctx, const std::string& prompt) {
  const size_t before = History.size();
  sysSuffix_ = SystemSuffix ? SystemSuffix() : "";
  push(message("user", prompt));
  const auto start = std::chrono::steady_clock::now();
  wire::Usage per_run;
  std::optional<wire::Usage> last;

  auto failed = [&](int code, Error err) {
    // A prompt that failed before anything but itself was added leaves no trace.
    if (History.size() == before + 1) History.resize(before);
    return RunResult{last, code, std::move(err)};
  };

  const int max_turns = MaxTurns < 1 ? 25 : MaxTurns;
  for (int i = 0; i < max_turns; ++i) {
    TurnResult t = turn(ctx);
    if (t.usage) {
      for (auto* u : {&per_run, &Totals}) {
        u->PromptTokens += t.usage->PromptTokens;
        u->CompletionTokens += t.usage->CompletionTokens;
        u->TotalTokens += t.usage->TotalTokens;
      }
      ++Requests;
      last = t.usage;
    }
    if (t.error) return failed(t.exit_code, *t.error);
    if (t.calls.empty()) {
      if (t.text.empty()) {
        return failed(1, apiError("EMPTY_RESPONSE", "no content received"));
      }
      push(message("assistant", std::move(t.text)));
      if (UI) UI->Meta(Model, per_run, std::chrono::steady_clock::now() - start);
      return RunResult{last, 0, std::nullopt};
    }
    wire::ChatMessage with_calls = message("assistant", std::move(t.text));
    with_calls.ToolCalls = t.calls;
    push(std::move(with_calls));
    for (const auto& call : t.calls) {
      if (ctx.cancelled()) return failed(130, ctx.error());
      std::string content = exec(ctx, call.ID, call.Type, call.Function.Name, call.Function.Arguments);
      wire::ChatMessage result = message("tool", std::move(content));
      result.ToolCallID = call.ID;
      result.Name = call.Function.Name;
      push(std::move(result));
    }
  }
  return failed(1, apiError("TOOL_MAX_TURNS", i18n::T("tool_max_turns", Locale)));
}

wire::ChatRequest Runner::buildRequest(const std::string& key) const {
  wire::ChatRequest req;
  req.Model = Model;
  if (!System.empty()) {
    req.Messages.push_back(
        message("system", sysSuffix_.empty() ? System : System + "\n" + sysSuffix_));
  }
  req.Messages.insert(req.Messages.end(), History.begin(), History.end());
  req.IdempotencyKey = key;
  if (Tools) req.Tools = Tools->Defs();
  return req;
}

Runner::TurnResult Runner::turn(const Context& ctx) {
  const std::string key = crypto::NewUUID();
  std::optional<APIError> last_err;
  auto fail_with = [](const APIError& e) { return TurnResult{{}, {}, {}, e.ExitCode(), wire::ToError(e)}; };
  auto cancelled = [&] { return TurnResult{{}, {}, {}, 130, ctx.error()}; };

  for (int attempt = 0; attempt <= MaxRetry; ++attempt) {
    if (attempt > 0) {
      Delay delay = shouldRetry(last_err ? &*last_err : nullptr).delay;
      note(retryNotice(last_err ? &*last_err : nullptr, delay, Locale));
      if (!sleepCtx(ctx, delay)) return cancelled();
    }
    wire::ChatRequest req = buildRequest(key);
    if (UI) UI->TurnStart();

    APIError err;
    std::string partial;
    {
      auto stream = Client->Stream(ctx, Channel, req);
      if (!stream) {
        endOut("");
        if (ctx.cancelled()) return cancelled();
        const APIError* api = as<APIError>(stream.error());
        if (!api) return TurnResult{{}, {}, {}, 1, stream.error()};
        err = *api;
      } else {
        Consumed c = consume(ctx, (*stream)->events());
        stream->reset();  // stops the reader before anything else is decided
        if (ctx.cancelled()) {
          endOut(c.text);
          return cancelled();
        }
        if (!c.error) {
          if (UI) {
            UI->TurnEnd();
          } else if (!c.text.empty()) {
            out("\n");
          }
          return TurnResult{std::move(c.text), std::move(c.calls), std::move(c.usage), 0, std::nullopt};
        }
        endOut(c.text);
        err = std::move(*c.error);
        partial = std::move(c.text);
      }
    }

    err.SetDetail("idempotency_key", key);
    if (!partial.empty()) {
      err.SetDetail("partial_output", true);
      if (err.Code == "STREAM_BROKEN") err.Code = "STREAM_PARTIAL";
    }
    if (err.Code == "SUBSCRIPTION_QUOTA_EXHAUSTED" && Channel == client::ChannelSubscription &&
        partial.empty()) {
      if (OnQuota) OnQuota(err);
      return fail_with(err);
    }
    if (recoverable(err.Code) && partial.empty()) {
      Recovery r = recoverStream(ctx, key);
      if (r.settled && !r.error) {
        if (UI) {
          UI->Delta(r.text);
          UI->TurnEnd();
        } else if (!r.text.empty()) {
          out(r.text);
          out("\n");
        }
        return TurnResult{std::move(r.text), std::move(r.calls), std::move(r.usage), 0, std::nullopt};
      }
      if (r.settled) {
        if (shouldRetry(&*r.error).retry && !retryBlocked(err) && attempt < MaxRetry) {
          last_err = std::move(r.error);
          continue;
        }
        return fail_with(*r.error);
      }
      if (ctx.cancelled()) return cancelled();
      if (heldOrRunning(err.Code)) return fail_with(err);
    }
    if (!shouldRetry(&err).retry || !partial.empty() || attempt == MaxRetry) return fail_with(err);
    last_err = std::move(err);
  }
  return fail_with(last_err.value_or(APIError{}));
}

Runner::Consumed Runner::consume(const Context& ctx, client::EventQueue& events) {
  Consumed c;
  while (auto ev = events.pop(ctx)) {
    switch (ev->Type) {
      case wire::EventText:
        c.text += ev->Content;
        if (UI) {
          UI->Delta(ev->Content);
        } else {
          out(ev->Content);
        }
        break;
      case wire::EventReasoning:
        if (UI) UI->Reasoning(ev->Content);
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

Runner::Recovery Runner::recoverStream(const Context& ctx, const std::string& key) {
  const int lookups = MaxLookup > 0 ? MaxLookup : 5;
  const Delay pause = LookupWait > Delay{0} ? LookupWait : std::chrono::seconds(2);
  for (int i = 0; i < lookups; ++i) {
    if (i > 0) {
      note(i18n::T("exec_pending", Locale));
      if (!sleepCtx(ctx, pause)) return {};
    }
    auto found = Client->Lookup(ctx, Channel, key);
    if (!found) continue;
    const wire::Execution& ex = *found;
    if (ex.Status == "completed") {
      Recovery r;
      r.settled = true;
      if (ex.ExecutionID.empty() || !ex.ResultAvailable) {
        r.error = invalidResult("completed lookup has no execution identity or available result", ex, key);
        return r;
      }
      auto fetched = Client->GetExecution(ctx, Channel, ex.ExecutionID);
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
      r.error = fromExecution(ex, key, Locale);
      return r;
    }
  }
  return {};
}

std::string Runner::exec(const Context& ctx, const std::string& id, const std::string& type,
                         const std::string& name, const std::string& arguments) {
  (void)id;
  (void)type;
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
  if (!Tools) return "error: tools are disabled";
  tools::Tool* tool = Tools->Get(name);  // nullptr for hidden tools too
  if (!tool) return "error: unknown tool " + name;

  // Tools read their arguments from JSON text; hand them the decoded object.
  const std::string args_text = args.dump();
  const std::string summary = tool->Summary(args_text);
  if (UI) {
    UI->ToolHeader(summary);
  } else {
    note(fmt::sprintf("%s %s", i18n::T("tool_run", Locale), summary));
  }
  if (Gate) {
    GateDecision d = Gate->Decide(tool->Name(), tool->Mutating(), args, summary);
    if (!d.allowed) {
      if (!d.reason.empty()) return "error: not executed — " + d.reason;
      return "error: " + i18n::T("tool_denied", Locale);
    }
  }
  if (BeforeTool) BeforeTool(tool->Name(), args);
  std::function<void(std::string_view, const Error*)> done;
  if (UI) done = UI->ToolRunning();

  Result<std::string> result = tool->Run(ctx, CWD, args_text);
  if (done) done(result ? *result : std::string(), result ? nullptr : &result.error());
  if (!result) {
    if (!UI) note(fmt::sprintf("  ↳ error: %s", result.error().message()));
    return "error: " + result.error().message();
  }
  if (!UI) note(fmt::sprintf("  ↳ %d bytes", static_cast<long long>(result->size())));
  if (result->empty()) return "(no output)";
  return std::move(*result);
}

}  // namespace vrn::agent
