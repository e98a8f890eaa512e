// When a failed model request may be sent again, and after what delay.
//
// A chat request is billed and may have side effects, so it is repeated only
// when the backend said it is safe (or the failure is a rate limit). The
// rules are pure functions of the APIError; the turn loop applies them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "wire/api_error.h"

namespace vrn::agent {

using Delay = std::chrono::nanoseconds;

// The longest wait a server may ask for (retry_after_seconds or
// Retry-After) and still be retried: a request that may be sent only later
// than this is not retried at all, and its error is reported.
inline constexpr std::chrono::seconds kMaxRetryWait{300};

struct RetryDecision {
  bool retry = false;
  Delay delay{0};
};

// Whether `err` forbids repeating the request: x-should-retry: false, a
// safe_to_retry that is not true, or an upstream_attempted that is not false.
bool RetryBlocked(const wire::APIError& err);

// Whether the request that failed with `err` may be sent again, and when.
// An absent error is not retryable.
RetryDecision ShouldRetry(const wire::APIError* err);

// The notice shown while waiting: "<reason> <retry_in> <seconds> s…".
// Empty for an absent error.
std::string RetryNotice(const wire::APIError* err, Delay delay, std::string_view locale);

// Waits `delay`; false when `ctx` was cancelled first. A delay of zero or
// less returns true at once.
bool SleepCtx(const Context& ctx, Delay delay);

}  // namespace vrn::agent
