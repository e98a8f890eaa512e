/*
 * Tests the Runner's turn loop against a scripted Backend. Each case queues answers (a failure of
 * Stream itself, or the events a stream yields), lookup results and an optional fetched execution.
 * It then runs one prompt and checks the exit code, the APIError code, standard output, the number
 * of Stream calls and the history size. ScriptedBackend records the idempotency key of every
 * request, so the table can check that the retries of one request reuse its key. Further tests
 * cover the quota hook, a context cancelled before the run, and the mapping of error kinds to exit
 * codes.
 */
#include "agent/loop.h"

#include <deque>

#include <gtest/gtest.h>

namespace vrn::agent {
namespace {

using wire::APIError;
using wire::Event;

// One answer of the scripted backend: either an error from Stream, or the
// events the stream yields.
struct Answer {
  std::optional<Error> error;
  std::vector<Event> events;
};

// A stream event carrying model text; the runner's output for it is the text followed by a
// newline, as the cases expect.
Event Text(std::string s) {
  Event e;
  e.type = wire::kEventText;
  e.content = std::move(s);
  return e;
}

// A single tool call whose id and arguments are fixed ("call-1", "{}"), so only the function name
// differs between scripted calls.
Event Call(std::string name) {
  Event e;
  e.type = wire::kEventToolCalls;
  wire::ToolCall c;
  c.id = "call-1";
  c.type = "function";
  c.function.name = std::move(name);
  c.function.arguments = "{}";
  e.tool_calls.push_back(c);
  return e;
}

// A status of 0 stands for an error that carries no HTTP status, such as a client-side broken
// stream.
APIError Api(std::string code, int status = 0) {
  APIError e;
  e.code = std::move(code);
  e.status = status;
  // Waits between attempts: none, so the table runs fast.
  e.SetDetail("retry_after_seconds", 0);
  return e;
}

// An error that arrives inside a stream, after any earlier events, unlike Fails where Stream
// itself returns the error before anything is yielded.
Event Failure(APIError err) {
  Event e;
  e.type = wire::kEventError;
  e.err = std::move(err);
  return e;
}

// Fails makes Stream return the error; Says makes Stream succeed and then yield the given events
// in order.
Answer Fails(APIError err) { return Answer{wire::ToError(std::move(err)), {}}; }
Answer Says(std::vector<Event> events) { return Answer{std::nullopt, std::move(events)}; }

// The result is marked available only for a non-empty body, so Exec("completed") with no body
// models a completed execution without a usable result.
wire::Execution Exec(std::string status, std::string body = "") {
  wire::Execution x;
  x.execution_id = "ex-1";
  x.status = std::move(status);
  if (!body.empty()) {
    x.result_available = true;
    x.result = wire::ExecutionResult{"text/plain", "utf-8", std::move(body)};
  }
  return x;
}

// Plays answers and lookups from a script, counting the calls.
class ScriptedBackend : public Backend {
 public:
  // Stream takes one answer from the front per call; an exhausted queue is itself a failure.
  std::deque<Answer> answers;
  std::deque<wire::Execution> lookups;  // the last one repeats
  // Fetch returns this same execution every time; when it is unset, Fetch fails.
  std::optional<wire::Execution> fetched;
  bool subscription = false;
  // Counts every Stream call, including the ones that return an error, so it equals the number of
  // requests sent.
  int streams = 0;
  // The idempotency key of every request, in the order sent.
  std::vector<std::string> keys;

  Result<std::unique_ptr<EventSource>> Stream(const Context&, wire::ChatRequest& req) override {
    ++streams;
    keys.push_back(req.idempotency_key);
    // A plain error, not an APIError, so a request beyond the script shows up as a wrong exit code
    // or a missing API code in the table.
    if (answers.empty()) return Fail("script ran out of answers");
    Answer a = std::move(answers.front());
    answers.pop_front();
    if (a.error) return tl::unexpected(*a.error);
    return std::make_unique<Events>(std::move(a.events));
  }
  Result<wire::Execution> Lookup(const Context&, std::string_view) override {
    // With no scripted lookups, each lookup reports an execution in the "unknown" state.
    if (lookups.empty()) return Exec("unknown");
    wire::Execution x = lookups.front();
    // The front entry is popped only while more remain, so the last entry answers every later
    // lookup; {Exec("pending")} thus never settles.
    if (lookups.size() > 1) lookups.pop_front();
    return x;
  }
  Result<wire::Execution> Fetch(const Context&, std::string_view) override {
    if (!fetched) return Fail("nothing to fetch");
    return *fetched;
  }
  bool Subscription() const override { return subscription; }

 private:
  class Events : public EventSource {
   public:
    // Copies the events into a deque so that Next can hand them out from the front; nullopt marks
    // the end of the stream.
    explicit Events(std::vector<Event> events) : events_(events.begin(), events.end()) {}
    std::optional<Event> Next(const Context&) override {
      if (events_.empty()) return std::nullopt;
      Event e = std::move(events_.front());
      events_.pop_front();
      return e;
    }

   private:
    std::deque<Event> events_;
  };
};

// Collects everything written, so the test can compare the whole of standard output with one
// string.
struct Buffer : Writer {
  std::string text;
  void Write(std::string_view t) override { text += t; }
};

// One row of the table. Each row gives the answers, lookups and fetched result of the script and
// what the run must produce; want_history is 2 after a successful answer, 0 when the prompt fails
// and 7 at the tool-step limit.
struct Case {
  const char* name;
  std::vector<Answer> answers;
  std::vector<wire::Execution> lookups;
  std::optional<wire::Execution> fetched;
  int want_exit;
  std::string want_code;  // the APIError code of the failure, if any
  std::string want_out;   // standard output
  int want_streams;       // requests sent
  std::size_t want_history;
};

TEST(Runner, RetriesRecoveryAndLimits) {
  const std::vector<Case> cases = {
      {"plain answer", {Says({Text("hi")})}, {}, {}, 0, "", "hi\n", 1, 2},
      {"empty answer leaves no trace", {Says({})}, {}, {}, 1, "EMPTY_RESPONSE", "", 1, 0},
      {"rate limit is sent again under the same key",
       {Fails(Api("RATE_LIMITED", 429)), Fails(Api("RATE_LIMITED", 429)), Says({Text("ok")})},
       {}, {}, 0, "", "ok\n", 3, 2},
      {"retries run out", {Fails(Api("RATE_LIMITED", 429)), Fails(Api("RATE_LIMITED", 429)),
                           Fails(Api("RATE_LIMITED", 429)), Fails(Api("RATE_LIMITED", 429))},
       {}, {}, 3, "RATE_LIMITED", "", 4, 0},
      {"broken stream recovered from the stored result",
       {Fails(Api("STREAM_BROKEN"))}, {Exec("completed", "x")}, Exec("completed", "stored answer"),
       0, "", "stored answer\n", 1, 2},
      {"broken stream after text is partial, never resent",
       {Says({Text("par"), Failure(Api("STREAM_BROKEN"))})}, {}, {}, 3, "STREAM_PARTIAL", "par\n", 1, 0},
      {"held request whose lookup never settles",
       {Fails(Api("NEEDS_REVIEW", 409))}, {Exec("pending")}, {}, 3, "NEEDS_REVIEW", "", 1, 0},
      {"lookup finds a failed execution: its error ends the prompt",
       {Fails(Api("STREAM_BROKEN"))},
       {[] { auto x = Exec("failed"); x.error_code = "INFERENCE_FAILED"; x.http_status = 500; return x; }()},
       {}, 3, "INFERENCE_FAILED", "", 1, 0},
      {"completed lookup without a usable result", {Fails(Api("STREAM_BROKEN"))}, {Exec("completed")}, {},
       3, "EXECUTION_RESULT_INVALID", "", 1, 0},
      {"unsettled broken stream that is not known safe is not resent", {Fails(Api("STREAM_BROKEN"))},
       {Exec("unknown")}, {}, 3, "STREAM_BROKEN", "", 1, 0},
      {"error that is not the backend's ends the prompt", {Answer{Error("no api key"), {}}}, {}, {}, 1,
       "", "", 1, 0},
      {"tool-step limit", {Says({Call("nope")}), Says({Call("nope")}), Says({Call("nope")})}, {}, {}, 1,
       "TOOL_MAX_TURNS", "", 3, 7},
  };
  // Each case gets a fresh backend and runner, so no counter, key or history leaks from one case
  // to the next.
  for (const Case& c : cases) {
    ScriptedBackend backend;
    backend.answers.assign(c.answers.begin(), c.answers.end());
    backend.lookups.assign(c.lookups.begin(), c.lookups.end());
    backend.fetched = c.fetched;
    Buffer out, err;
    RunnerOptions opts;
    opts.locale = "en";
    // The tool-step case scripts three tool calls and expects three sends before the
    // TOOL_MAX_TURNS failure.
    opts.max_turns = 3;
    opts.max_lookup = 2;
    // Lookups wait only a millisecond between tries, so the case with a pending lookup stays fast.
    opts.lookup_wait = std::chrono::milliseconds(1);
    Runner runner(backend, opts, RunnerSeams{&out, &err});
    RunResult r = runner.Run(*Context::Make(), "prompt");

    // The failure message is printed alongside the case name, to show which row broke and why.
    EXPECT_EQ(r.ExitCode(), c.want_exit) << c.name << ": " << (r.error ? r.error->Message() : "");
    // As yields null for an error that is not an APIError; the code is then compared as "", as in
    // the "no api key" case.
    const APIError* api = r.error ? As<APIError>(*r.error) : nullptr;
    EXPECT_EQ(api ? api->code : "", c.want_code) << c.name;
    EXPECT_EQ(out.text, c.want_out) << c.name;
    EXPECT_EQ(backend.streams, c.want_streams) << c.name;
    EXPECT_EQ(runner.History().size(), c.want_history) << c.name;
    // The tool-step case sends separate turns rather than retries of one request, so its keys are
    // not required to match.
    if (c.want_code != "TOOL_MAX_TURNS") {  // every retry of one request keeps its key
      for (const std::string& k : backend.keys) EXPECT_EQ(k, backend.keys.front()) << c.name;
    }
    if (c.want_code == "STREAM_PARTIAL") {
      // A stream that broke after text had already been written must say so through
      // partial_output, which is why it is not resent.
      EXPECT_EQ(api->DetailBool("partial_output"), true);
    }
  }
}

// A quota failure exits with 4 and is never resent in either mode. The hook runs exactly once on a
// subscription backend and not at all on a key backend.
TEST(Runner, QuotaOnSubscriptionGoesToTheHookOnce) {
  for (bool subscription : {true, false}) {
    ScriptedBackend backend;
    backend.subscription = subscription;
    backend.answers = {Fails(Api("SUBSCRIPTION_QUOTA_EXHAUSTED", 402))};
    Buffer out, err;
    int quota_calls = 0;
    RunnerHooks hooks;
    hooks.on_quota = [&](const APIError&) { ++quota_calls; };
    Runner runner(backend, RunnerOptions{}, RunnerSeams{&out, &err}, hooks);
    RunResult r = runner.Run(*Context::Make(), "prompt");
    EXPECT_EQ(r.ExitCode(), 4);
    EXPECT_EQ(quota_calls, subscription ? 1 : 0);
    EXPECT_EQ(backend.streams, 1);
  }
}

// The context is cancelled before Run, so the rate-limited answer, which would otherwise be
// retried, ends the run with 130 and a Cancelled error.
TEST(Runner, CancelledContextEndsWith130) {
  ScriptedBackend backend;
  backend.answers = {Fails(Api("RATE_LIMITED", 429))};
  Buffer out, err;
  Runner runner(backend, RunnerOptions{}, RunnerSeams{&out, &err});
  ContextPtr ctx = Context::Make();
  ctx->Cancel();
  RunResult r = runner.Run(*ctx, "prompt");
  EXPECT_EQ(r.ExitCode(), 130);
  EXPECT_TRUE(r.error && Is<Cancelled>(*r.error));
}

// ExitCodeOf maps RISK_CHECK_DENIED to 5, Cancelled to 130 and a plain error to 1, while an exit
// error keeps the code it was made with.
TEST(ExitCodeOf, OnePlaceForEveryKind) {
  EXPECT_EQ(ExitCodeOf(wire::ToError(Api("RISK_CHECK_DENIED", 403))), 5);
  EXPECT_EQ(ExitCodeOf(Error::With(Cancelled{}, "x")), 130);
  EXPECT_EQ(ExitCodeOf(Error("plain")), 1);
  EXPECT_EQ(ExitCodeOf(MakeExitError(2, "sign in")), 2);
}

}  // namespace
}  // namespace vrn::agent
