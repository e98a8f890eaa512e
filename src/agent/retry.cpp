#include "agent/retry.h"

#include <cmath>

#include <fmt/printf.h>

#include "i18n/catalogue.h"

namespace vrn::agent {
namespace {

using namespace std::chrono_literals;

bool isRateLimitCode(std::string_view code) {
  return code == "RATE_LIMITED" || code == "RATE_LIMIT_EXCEEDED" || code == "CLI_POLLING_TOO_FAST";
}

// retry_after_seconds cut to whole seconds; `fallback` when absent or not a
// number.
Delay retryAfter(const wire::APIError& err, Delay fallback) {
  auto v = err.DetailNumber("retry_after_seconds");
  if (!v || std::isnan(*v)) return fallback;
  double whole = std::trunc(*v);
  if (whole <= 0) return Delay{0};
  return std::chrono::duration_cast<Delay>(std::chrono::duration<double>(whole));
}

}  // namespace

bool retryBlocked(const wire::APIError& err) {
  if (err.RetryForbidden) return true;
  if (err.Details.count("safe_to_retry") && err.DetailBool("safe_to_retry") != true) return true;
  if (err.Details.count("upstream_attempted") && err.DetailBool("upstream_attempted") != false) {
    return true;
  }
  return false;
}

RetryDecision shouldRetry(const wire::APIError* err) {
  if (!err || retryBlocked(*err)) return {};
  const std::string& code = err->Code;
  if (code == "NEEDS_REVIEW" || code == "OPERATION_IN_PROGRESS" ||
      code == "IDEMPOTENT_REQUEST_IN_PROGRESS") {
    return {};
  }
  if (isRateLimitCode(code) || err->Status == 429) return {true, retryAfter(*err, 5s)};
  if (err->DetailBool("safe_to_retry") != true || err->DetailBool("upstream_attempted") != false) {
    return {};
  }
  if (code == "STREAM_BROKEN") return {true, 2s};
  if (err->Status == 502 || err->Status == 503 || err->Status == 504 ||
      code.ends_with("_UNAVAILABLE")) {
    return {true, retryAfter(*err, 2s)};
  }
  return {};
}

std::string retryNotice(const wire::APIError* err, Delay delay, std::string_view locale) {
  if (!err) return "";
  const char* reason_key = isRateLimitCode(err->Code)    ? "err_429"
                           : err->Code == "STREAM_BROKEN" ? "err_network"
                                                          : "err_503";
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  return fmt::sprintf("%s %s %d s…", i18n::T(reason_key, locale), i18n::T("retry_in", locale),
                      static_cast<long long>(seconds));
}

bool sleepCtx(const Context& ctx, Delay delay) {
  if (delay <= Delay{0}) return true;
  return ctx.sleep_for(delay);
}

}  // namespace vrn::agent
