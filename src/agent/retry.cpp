#include "agent/retry.h"

#include <cmath>

#include <fmt/printf.h>

#include "i18n/catalogue.h"

namespace vrn::agent {
namespace {

using namespace std::chrono_literals;

bool IsRateLimitCode(std::string_view code) {
  return code == "RATE_LIMITED" || code == "RATE_LIMIT_EXCEEDED" || code == "CLI_POLLING_TOO_FAST";
}

// retry_after_seconds cut to whole seconds; `fallback` when absent or not a
// number; nullopt when it asks for more than kMaxRetryWait. The range is
// checked on the double, before any conversion: a huge value must not
// overflow into a negative or undefined wait.
std::optional<Delay> RetryAfter(const wire::APIError& err, Delay fallback) {
  auto v = err.DetailNumber("retry_after_seconds");
  if (!v || std::isnan(*v)) return fallback;
  double whole = std::trunc(*v);
  if (whole <= 0) return Delay{0};
  if (whole > static_cast<double>(kMaxRetryWait.count())) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(whole));
}

// A retry after `delay`, or none when the server asked for too long a wait.
RetryDecision After(std::optional<Delay> delay) {
  if (!delay) return {};
  return {true, *delay};
}

}  // namespace

bool RetryBlocked(const wire::APIError& err) {
  if (err.retry_forbidden) return true;
  if (err.details.count("safe_to_retry") && err.DetailBool("safe_to_retry") != true) return true;
  if (err.details.count("upstream_attempted") && err.DetailBool("upstream_attempted") != false) {
    return true;
  }
  return false;
}

RetryDecision ShouldRetry(const wire::APIError* err) {
  if (!err || RetryBlocked(*err)) return {};
  const std::string& code = err->code;
  if (code == "NEEDS_REVIEW" || code == "OPERATION_IN_PROGRESS" ||
      code == "IDEMPOTENT_REQUEST_IN_PROGRESS") {
    return {};
  }
  if (IsRateLimitCode(code) || err->status == 429) return After(RetryAfter(*err, 5s));
  if (err->DetailBool("safe_to_retry") != true || err->DetailBool("upstream_attempted") != false) {
    return {};
  }
  if (code == "STREAM_BROKEN") return {true, 2s};
  if (err->status == 502 || err->status == 503 || err->status == 504 ||
      code.ends_with("_UNAVAILABLE")) {
    return After(RetryAfter(*err, 2s));
  }
  return {};
}

std::string RetryNotice(const wire::APIError* err, Delay delay, std::string_view locale) {
  if (!err) return "";
  const char* reason_key = IsRateLimitCode(err->code)    ? "err_429"
                           : err->code == "STREAM_BROKEN" ? "err_network"
                                                          : "err_503";
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  return fmt::sprintf("%s %s %d s…", i18n::T(reason_key, locale), i18n::T("retry_in", locale),
                      static_cast<long long>(seconds));
}

bool SleepCtx(const Context& ctx, Delay delay) {
  if (delay <= Delay{0}) return true;
  return ctx.SleepFor(delay);
}

}  // namespace vrn::agent
