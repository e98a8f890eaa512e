/*
 * Tests how error classes map to exit statuses and to localized texts, and checks the exit-error
 * and relogin sentinels. Each test is a table of cases checked in a loop, and each case name is
 * streamed into its failure message.
 */
#include "cmd/errors.h"

#include <gtest/gtest.h>

#include "wire/api_error.h"
#include "agent/loop.h"

namespace vrn::cmd {
namespace {

// The message is always "detail", so only the code, the status and the request id vary between
// cases.
Error ApiError(std::string code, int status, std::string request_id = "") {
  wire::APIError e;
  e.code = std::move(code);
  e.status = status;
  e.message = "detail";
  e.request_id = std::move(request_id);
  return wire::ToError(std::move(e));
}

// The message differs by url_level, so Describe's two network branches can be told apart by their
// output alone.
Error NetError(bool url_level) {
  return Error::With(NetworkError{NetStep::kConnect, "connection refused", url_level},
                     url_level ? "Post \"http://127.0.0.1:1/v1\": connection refused"
                               : "dial: connection refused");
}

// The unknown-code rows show that the fallback goes by HTTP status: 503 gives 3 and 404 gives 1.
// The lowercase risk code also gives 1, so codes are compared exactly. The wrapped rows show that
// API errors and cancellations are still found through Error::Wrap, and the relogin sentinel has
// no status of its own.
TEST(ExitCodeOf, TableOfErrorClasses) {
  struct Case {
    const char* name;
    Error err;
    int code;
  } cases[] = {
      {"credentials", ApiError("UNAUTHORIZED", 401), 2},
      {"dpop", ApiError("CLI_DPOP_INVALID", 401), 2},
      {"device code consumed", ApiError("CLI_DEVICE_CODE_CONSUMED", 400), 2},
      {"rate limited", ApiError("RATE_LIMITED", 429), 3},
      {"stream broken", ApiError("STREAM_BROKEN", 0), 3},
      {"execution pending", ApiError("EXECUTION_PENDING", 409), 3},
      {"quota", ApiError("API_KEY_QUOTA_EXHAUSTED", 403), 4},
      {"balance", ApiError("ACCOUNT_BALANCE_INSUFFICIENT", 402), 4},
      {"risk", ApiError("RISK_CHECK_DENIED", 403), 5},
      {"unknown code, 503", ApiError("SOMETHING_NEW", 503), 3},
      {"unknown code, 404", ApiError("SOMETHING_NEW", 404), 1},
      {"codes are case-sensitive", ApiError("risk_check_denied", 403), 1},
      {"wrapped api error", Error::Wrap("turn", ApiError("RISK_CHECK_DENIED", 403)), 5},
      {"cancelled", CancelledError(CancelReason::kCancelled), 130},
      {"wrapped cancel", Error::Wrap("stream", CancelledError(CancelReason::kCancelled)), 130},
      {"network", NetError(true), 3},
      {"socket-level network", NetError(false), 3},
      {"exit error", MakeExitError(2, "no credentials"), 2},
      {"plain", Error("unknown flag"), 1},
      {"relogin sentinel", ErrRelogin(), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::ExitCodeOf(c.err), c.code) << c.name;
}

// The URL-level row keeps only the reason, while the socket-level row keeps the whole message
// "dial: connection refused". The parser row shows that an unclassified error passes through
// untranslated even for "ru".
TEST(Describe, TextsByErrorClassAndLocale) {
  struct Case {
    const char* name;
    Error err;
    const char* locale;
    std::string text;
  } cases[] = {
      {"cancel en", CancelledError(CancelReason::kCancelled), "en", "Aborted."},
      {"cancel ru", Error::Wrap("x", CancelledError(CancelReason::kCancelled)), "ru", "Прервано."},
      {"url-level network keeps only the cause", NetError(true), "en",
       "Network unreachable: connection refused"},
      {"other network error keeps its text", NetError(false), "ru",
       "Сеть недоступна: dial: connection refused"},
      {"parser message unchanged", Error("The following argument was not expected: --foo"), "ru",
       "The following argument was not expected: --foo"},
      {"401 with request id", ApiError("UNAUTHORIZED", 401, "req-9"), "en",
       "Session invalid or key revoked. Run vrn login.\nrequest id: req-9"},
      {"request id line in russian", ApiError("UNAUTHORIZED", 401, "r1"), "ru",
       "Сессия недействительна или ключ отозван. Выполните vrn login.\nid запроса: r1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.err, c.locale), c.text) << c.name;
}

// As and Is both see through one wrap, so an exit status or the relogin sentinel survives being
// wrapped by a caller.
TEST(Errors, ExitErrorAndReloginSentinel) {
  Error e = MakeExitError(2, "finished text");
  EXPECT_EQ(e.Message(), "finished text");
  EXPECT_EQ(As<ExitError>(Error::Wrap("outer", e))->code, 2);
  EXPECT_EQ(ErrRelogin().Message(), "relogin");
  EXPECT_TRUE(Is<Relogin>(Error::Wrap("session", ErrRelogin())));
}

}  // namespace
}  // namespace vrn::cmd
