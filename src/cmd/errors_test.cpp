#include "cmd/errors.h"

#include <gtest/gtest.h>

#include "wire/api_error.h"
#include "agent/loop.h"

namespace vrn::cmd {
namespace {

Error apiError(std::string code, int status, std::string request_id = "") {
  wire::APIError e;
  e.Code = std::move(code);
  e.Status = status;
  e.Message = "detail";
  e.RequestID = std::move(request_id);
  return wire::ToError(std::move(e));
}

Error netError(bool url_level) {
  return Error::with(NetworkError{NetStep::Connect, "connection refused", url_level},
                     url_level ? "Post \"http://127.0.0.1:1/v1\": connection refused"
                               : "dial: connection refused");
}

TEST(ExitCodeOf, TableOfErrorClasses) {
  struct Case {
    const char* name;
    Error err;
    int code;
  } cases[] = {
      {"credentials", apiError("UNAUTHORIZED", 401), 2},
      {"dpop", apiError("CLI_DPOP_INVALID", 401), 2},
      {"device code consumed", apiError("CLI_DEVICE_CODE_CONSUMED", 400), 2},
      {"rate limited", apiError("RATE_LIMITED", 429), 3},
      {"stream broken", apiError("STREAM_BROKEN", 0), 3},
      {"execution pending", apiError("EXECUTION_PENDING", 409), 3},
      {"quota", apiError("API_KEY_QUOTA_EXHAUSTED", 403), 4},
      {"balance", apiError("ACCOUNT_BALANCE_INSUFFICIENT", 402), 4},
      {"risk", apiError("RISK_CHECK_DENIED", 403), 5},
      {"unknown code, 503", apiError("SOMETHING_NEW", 503), 3},
      {"unknown code, 404", apiError("SOMETHING_NEW", 404), 1},
      {"codes are case-sensitive", apiError("risk_check_denied", 403), 1},
      {"wrapped api error", Error::wrap("turn", apiError("RISK_CHECK_DENIED", 403)), 5},
      {"cancelled", cancelled_error(CancelReason::Cancelled), 130},
      {"wrapped cancel", Error::wrap("stream", cancelled_error(CancelReason::Cancelled)), 130},
      {"network", netError(true), 3},
      {"socket-level network", netError(false), 3},
      {"exit error", make_exit_error(2, "no credentials"), 2},
      {"plain", Error("unknown flag"), 1},
      {"relogin sentinel", errRelogin(), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::ExitCodeOf(c.err), c.code) << c.name;
}

TEST(Describe, TextsByErrorClassAndLocale) {
  struct Case {
    const char* name;
    Error err;
    const char* locale;
    std::string text;
  } cases[] = {
      {"cancel en", cancelled_error(CancelReason::Cancelled), "en", "Aborted."},
      {"cancel ru", Error::wrap("x", cancelled_error(CancelReason::Cancelled)), "ru", "Прервано."},
      {"url-level network keeps only the cause", netError(true), "en",
       "Network unreachable: connection refused"},
      {"other network error keeps its text", netError(false), "ru",
       "Сеть недоступна: dial: connection refused"},
      {"parser message unchanged", Error("The following argument was not expected: --foo"), "ru",
       "The following argument was not expected: --foo"},
      {"401 with request id", apiError("UNAUTHORIZED", 401, "req-9"), "en",
       "Session invalid or key revoked. Run vrn login.\nrequest id: req-9"},
      {"request id line in russian", apiError("UNAUTHORIZED", 401, "r1"), "ru",
       "Сессия недействительна или ключ отозван. Выполните vrn login.\nid запроса: r1"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.err, c.locale), c.text) << c.name;
}

TEST(Errors, ExitErrorAndReloginSentinel) {
  Error e = make_exit_error(2, "finished text");
  EXPECT_EQ(e.message(), "finished text");
  EXPECT_EQ(as<exitError>(Error::wrap("outer", e))->code, 2);
  EXPECT_EQ(errRelogin().message(), "relogin");
  EXPECT_TRUE(is<Relogin>(Error::wrap("session", errRelogin())));
}

}  // namespace
}  // namespace vrn::cmd
