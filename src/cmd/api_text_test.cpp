/*
 * Checks FriendlyText against the message catalogue. Most cases write the expected text with one
 * catalogue key in braces, and the loop swaps that key for its text in each locale. This pins
 * which key and which tail each code or status picks without copying the wording. A few cases pin
 * exact English and Russian texts, and the last test sets the web base before checking the
 * low-balance text.
 */
#include "cmd/api_text.h"

#include <gtest/gtest.h>

#include "i18n/catalogue.h"

namespace vrn::cmd {
namespace {

using wire::APIError;

// Builds an error with status 0 and an empty message unless they are given.
APIError Err(std::string code, int status = 0, std::string message = "") {
  APIError e;
  e.code = std::move(code);
  e.status = status;
  e.message = std::move(message);
  return e;
}

TEST(APIError, FriendlyByCodeAndStatus) {
  struct Case {
    APIError err;
    std::string want;  // with {key} standing for T(key, locale)
  };
  // Adds each pair as a string detail.
  auto with_details = [](APIError e, std::initializer_list<std::pair<const char*, const char*>> kv) {
    for (auto [k, v] : kv) e.SetDetail(k, std::string_view(v));
    return e;
  };
  APIError partial = Err("RATE_LIMITED", 429);
  // The boolean detail sends RATE_LIMITED, whose row has no tail, to the partial-result text, and
  // the idempotency key then shows in the suffix.
  partial.SetDetail("partial_output", true);
  partial.SetDetail("idempotency_key", "k1");
  APIError not_partial = Err("RATE_LIMITED", 429);
  not_partial.SetDetail("partial_output", "true");  // a string is not the boolean

  // The EXECUTION_RESULT_INVALID case expects idempotency_key before execution_id whatever order
  // they were set in, and leaves out the empty operation_id. NEEDS_REVIEW shows neither its
  // message nor a suffix, because its row asks only for the suffix and it has no details.
  const Case cases[] = {
      {partial, "{err_partial_result} [idempotency_key=k1]"},
      {not_partial, "{err_429}"},
      {with_details(Err("STREAM_BROKEN", 0, "connection reset"), {{"idempotency_key", "abc"}}),
       "{err_result_unknown} [idempotency_key=abc] (connection reset)"},
      {with_details(Err("EXECUTION_RESULT_INVALID", 0, "unexpected EOF"),
                   {{"execution_id", "ex1"}, {"idempotency_key", "k"}, {"operation_id", ""}}),
       "{err_invalid_result} [idempotency_key=k execution_id=ex1] (unexpected EOF)"},
      {Err("NEEDS_REVIEW", 409, "held"), "{exec_review}"},
      {Err("STREAM_PARTIAL"), "{err_partial_result}"},
      {Err("EXECUTION_PENDING"), "{exec_pending}"},
      {Err("EXECUTION_UNKNOWN"), "{exec_unknown}"},
      {Err("CLI_POLLING_TOO_FAST", 429, "x"), "{err_429}"},
      {Err("TOKEN_EXPIRED", 401, "x"), "{err_401}"},
      {Err("CLI_DPOP_REPLAY", 401, "x"), "{err_dpop}"},
      {Err("CARD_NOT_BOUND", 409), "{err_card}"},
      {Err("EMPTY_RESPONSE", 0, "no content received"), "{err_empty}"},
      {Err("RISK_CHECK_DENIED", 403), "{err_403_risk}"},
      {Err("RESOURCE_NOT_FOUND", 404), "{err_404}"},
      {Err("TEAM_SEAT_REQUIRED", 403), "{err_403_seat}"},
      {Err("CLI_USER_INELIGIBLE", 403), "{no_sub_use_key}"},
      {Err("IDEMPOTENCY_KEY_CONFLICT", 409), "{err_409}"},
      {Err("IDEMPOTENT_REQUEST_IN_PROGRESS", 409), "{err_409_wait}"},
      {Err("GLOBAL_CORE_UNAVAILABLE", 503), "{err_503_core}"},
      {Err("MEMBER_BUDGET_EXHAUSTED", 403), "{err_402_budget}"},
      {Err("API_KEY_QUOTA_EXHAUSTED", 403), "{err_403_key_quota}"},
      {Err("CLI_DEVICE_CODE_EXPIRED", 400), "{login_expired}"},
      {Err("ACCOUNT_CALL_NOT_ALLOWED", 403), "{err_403_calls}"},
      {Err("RESOURCE_VERSION_CONFLICT", 409), "{err_409_version}"},
      {Err("PAYMENT_PROVIDER_UNAVAILABLE", 503), "{err_503_payment}"},
      {Err("SUBSCRIPTION_QUOTA_EXHAUSTED", 402), "{quota_declined}"},
      // By status.
      {Err("VALIDATION_ERROR", 400, "bad field"), "{err_400}: bad field"},
      {Err("SOME_CODE", 401, "who are you"), "{err_403_generic}: who are you"},
      {Err("FORBIDDEN", 403), "{err_403_generic} (FORBIDDEN)"},
      {Err("NOT_FOUND", 404, "gone"), "{err_404}: gone"},
      {Err("RATE_LIMIT_EXCEEDED", 429, "x"), "{err_429}"},
      {Err("UPSTREAM_UNAVAILABLE", 502, "x"), "{err_503}"},
      {Err("HTTP_ERROR", 504), "{err_503}"},
      {Err("X_UNAVAILABLE", 0, "x"), "{err_503}"},
      {Err("HTTP_ERROR", 500, "boom"), "{err_5xx}: boom"},
      {Err("HTTP_ERROR", 418), "{err_unknown} (HTTP_ERROR)"},
      {Err("", 0, "x"), "{err_unknown}: x"},
  };
  // Each case runs in both locales, so a key missing from either locale's catalogue is caught.
  for (const char* locale : {"en", "ru"}) {
    for (const Case& c : cases) {
      std::string want = c.want;
      // Only the first brace pair is replaced; each expected string holds exactly one key.
      auto open = want.find('{');
      auto close = want.find('}');
      std::string key = want.substr(open + 1, close - open - 1);
      // A mistyped key fails here, rather than being compared against whatever T returns for an
      // unknown key.
      ASSERT_NE(i18n::Lookup(key), nullptr) << key;
      want.replace(open, close - open + 1, i18n::T(key, locale));
      EXPECT_EQ(FriendlyText(c.err, locale), want) << c.err.Error() << " " << locale;
    }
  }
}

TEST(APIError, FriendlyExactTexts) {
  APIError e = Err("STREAM_BROKEN", 0, "read: connection reset");
  e.SetDetail("idempotency_key", "k-1");
  EXPECT_EQ(FriendlyText(e, "en"),
            "The connection dropped after the request was sent and its result could not be determined. "
            "The request was not sent again; check the original execution and billing in history later. "
            "[idempotency_key=k-1] (read: connection reset)");
  // With an unlisted status and no message, the code is shown in parentheses.
  EXPECT_EQ(FriendlyText(Err("HTTP_ERROR", 418), "en"), "Error (HTTP_ERROR)");
  EXPECT_EQ(FriendlyText(Err("HTTP_ERROR", 418), "ru"), "Ошибка (HTTP_ERROR)");
  // A 401 with an unlisted code gets the generic forbidden text, followed by the message after a
  // colon.
  EXPECT_EQ(FriendlyText(Err("WHATEVER", 401, "nope"), "ru"), "Доступ запрещён: nope");
  EXPECT_EQ(FriendlyText(Err("RATE_LIMITED", 429), "ru"), "Слишком много запросов.");
}

TEST(APIError, LowBalanceNamesTheConfiguredAccountPage) {
  // The trailing slash is dropped before "/account" is appended.
  SetWebBase("https://web.example/");
  EXPECT_EQ(FriendlyText(Err("ACCOUNT_BALANCE_INSUFFICIENT", 402), "en"),
            "Not enough balance. Top up at https://web.example/account");
  // The base is process-wide state, so this call replaces the one above for the rest of the
  // process.
  SetWebBase("http://127.0.0.1:9000");
  EXPECT_EQ(FriendlyText(Err("ACCOUNT_BALANCE_INSUFFICIENT", 402), "ru"),
            "На балансе недостаточно средств. Пополните: http://127.0.0.1:9000/account");
}

}  // namespace
}  // namespace vrn::cmd
