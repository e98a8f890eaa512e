/*
 * Checks the retry rules of ShouldRetry across a table of errors. The table covers rate limits,
 * the parsing, truncation and cap of retry_after_seconds, the details that block a retry, and the
 * codes retried only when marked safe. It also checks the wording and rounding of RetryNotice, and
 * that SleepCtx returns at once for non-positive delays and stops early on cancellation.
 */
#include "agent/retry.h"

#include <thread>

#include <gtest/gtest.h>

namespace vrn::agent {
namespace {

using namespace std::chrono_literals;
using wire::APIError;

// An error with no details, so neither safe_to_retry nor upstream_attempted is present and
// RetryBlocked finds nothing to block.
APIError Make(std::string code, int status) {
  APIError e;
  e.code = std::move(code);
  e.status = status;
  return e;
}

// Adds the two details that ShouldRetry demands before it retries anything that is not a rate
// limit.
APIError Safe(APIError e) {
  e.SetDetail("safe_to_retry", true);
  e.SetDetail("upstream_attempted", false);
  return e;
}

TEST(ShouldRetry, Table) {
  APIError rate_after = Make("RATE_LIMITED", 429);
  rate_after.SetDetail("retry_after_seconds", 12);
  APIError frac = Make("RATE_LIMITED", 429);
  // Raw detail text: "1.9" is cut to 1 second and "0.5" to 0, which means a retry with no wait.
  frac.details["retry_after_seconds"] = "1.9";
  APIError half = Make("RATE_LIMITED", 429);
  half.details["retry_after_seconds"] = "0.5";
  APIError text_after = Make("RATE_LIMITED", 429);
  // The case expects the 5 s fallback that RetryAfter uses when no number is read from the detail.
  text_after.SetDetail("retry_after_seconds", "12");
  APIError forbidden = Make("RATE_LIMITED", 429);
  forbidden.retry_forbidden = true;
  // Status 429 with a code that is not a rate-limit code; the explicit safe_to_retry false blocks
  // the retry before the 429 branch is reached.
  APIError unsafe429 = Make("SOMETHING", 429);
  unsafe429.SetDetail("safe_to_retry", false);
  // A 502 marked safe is retried after the 2 s fallback, whatever its code.
  APIError failed_exec = Safe(Make("INFERENCE_FAILED", 502));
  APIError broken_after = Safe(Make("STREAM_BROKEN", 0));
  // For STREAM_BROKEN, ShouldRetry returns a fixed 2 s without reading retry_after_seconds, so
  // this 30 has no effect.
  broken_after.SetDetail("retry_after_seconds", 30);
  // Waits beyond kMaxRetryWait are not retried; the range is checked before
  // any conversion, so huge values cannot wrap into a negative wait.
  auto after = [](APIError e, const char* secs) {
    // Writes the detail as raw text so that values such as "1e300" reach the numeric parse.
    e.details["retry_after_seconds"] = secs;
    return e;
  };
  // upstream_attempted true blocks the retry even though safe_to_retry is true.
  APIError attempted = Make("UPSTREAM_UNAVAILABLE", 503);
  attempted.SetDetail("safe_to_retry", true);
  attempted.SetDetail("upstream_attempted", true);

  // Cap examples: "300.5" truncates to 300, which is not above kMaxRetryWait, so the wait is 300
  // s. "301", "2e9" and "1e300" exceed it and are not retried. "-1e300" truncates to a
  // non-positive value and becomes a retry with no wait.
  struct Case {
    const char* name;
    std::optional<APIError> err;
    bool retry;
    Delay delay;
  } cases[] = {
      {"absent", std::nullopt, false, 0s},
      {"429 without details", Make("OTHER", 429), true, 5s},
      {"rate limit with retry-after", rate_after, true, 12s},
      {"fraction cut to whole seconds", frac, true, 1s},
      {"half a second: no wait", half, true, 0s},
      {"retry-after as text is ignored", text_after, true, 5s},
      {"x-should-retry false", forbidden, false, 0s},
      {"safe_to_retry false blocks a 429", unsafe429, false, 0s},
      {"held request", Make("NEEDS_REVIEW", 409), false, 0s},
      {"503 without safety details", Make("UPSTREAM_UNAVAILABLE", 503), false, 0s},
      {"503 safe", Safe(Make("UPSTREAM_UNAVAILABLE", 503)), true, 2s},
      {"upstream attempted", attempted, false, 0s},
      {"client-side broken stream", Make("STREAM_BROKEN", 0), false, 0s},
      {"safe broken stream ignores retry-after", broken_after, true, 2s},
      {"failed execution, 502, safe", failed_exec, true, 2s},
      {"code ending in _UNAVAILABLE", Safe(Make("GLOBAL_CORE_UNAVAILABLE", 500)), true, 2s},
      {"plain 500", Safe(Make("INTERNAL", 500)), false, 0s},
      {"wait at the cap", after(Make("RATE_LIMITED", 429), "300"), true, 300s},
      {"a fraction above the cap is cut to it", after(Make("RATE_LIMITED", 429), "300.5"), true, 300s},
      {"wait of 301 s", after(Make("RATE_LIMITED", 429), "301"), false, 0s},
      {"wait of 2e9 s", after(Make("RATE_LIMITED", 429), "2000000000"), false, 0s},
      {"wait of 1e300 s", after(Make("RATE_LIMITED", 429), "1e300"), false, 0s},
      {"wait of -1e300 s", after(Make("RATE_LIMITED", 429), "-1e300"), true, 0s},
      {"huge wait on a safe 503", after(Safe(Make("UPSTREAM_UNAVAILABLE", 503)), "1e300"), false, 0s},
  };
  // The delay is compared only when a retry is expected, since refusals carry a zero delay.
  for (const auto& c : cases) {
    RetryDecision d = ShouldRetry(c.err ? &*c.err : nullptr);
    EXPECT_EQ(d.retry, c.retry) << c.name;
    if (c.retry) {
      EXPECT_EQ(d.delay, c.delay) << c.name;
    }
  }
}

// The reason depends on the code alone: OTHER with status 429 gets the err_503 text, not err_429.
// 2500 ms is shown as 2 s because the duration is truncated to whole seconds.
TEST(RetryNotice, ReasonByCodeAndWholeSeconds) {
  APIError rate = Make("RATE_LIMITED", 429);
  APIError broken = Make("STREAM_BROKEN", 0);
  APIError other429 = Make("OTHER", 429);
  EXPECT_EQ(RetryNotice(&rate, 5s, "en"), "Too many requests. Retrying in 5 s…");
  EXPECT_EQ(RetryNotice(&broken, 2500ms, "ru"), "Сеть недоступна Повтор через 2 s…");
  EXPECT_EQ(RetryNotice(&other429, 5s, "en"), "Service temporarily unavailable. Retrying in 5 s…");
  EXPECT_EQ(RetryNotice(nullptr, 5s, "en"), "");
}

// Zero and negative delays return true without sleeping. A second thread cancels after 10 ms, so
// the hour-long wait returns false; the jthread joins when the test ends.
TEST(SleepCtx, ZeroReturnsAtOnceAndCancelCutsTheWait) {
  auto ctx = Context::Make();
  EXPECT_TRUE(SleepCtx(*ctx, 0s));
  EXPECT_TRUE(SleepCtx(*ctx, -1s));
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx->Cancel();
  });
  EXPECT_FALSE(SleepCtx(*ctx, 1h));
}

}  // namespace
}  // namespace vrn::agent
