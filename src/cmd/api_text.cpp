#include "cmd/api_text.h"

#include "i18n/catalogue.h"

namespace vrn::cmd {
namespace {

// How a code's friendly text is built from its catalogue key.
enum class Tail {
  None,            // the key's text alone
  Suffix,          // + detailSuffix()
  SuffixMessage,   // + detailSuffix() + " (" + Message + ")"
};

struct FriendlyRow {
  std::string_view key;
  Tail tail;
};

struct Row {
  std::string_view code;
  FriendlyRow text;
};

constexpr Row kFriendly[] = {
    {"NEEDS_REVIEW", {"exec_review", Tail::Suffix}},
    {"STREAM_BROKEN", {"err_result_unknown", Tail::SuffixMessage}},
    {"STREAM_PARTIAL", {"err_partial_result", Tail::Suffix}},
    {"EXECUTION_PENDING", {"exec_pending", Tail::Suffix}},
    {"EXECUTION_UNKNOWN", {"exec_unknown", Tail::Suffix}},
    {"EXECUTION_RESULT_INVALID", {"err_invalid_result", Tail::SuffixMessage}},
    {"RATE_LIMITED", {"err_429", Tail::None}},
    {"CLI_POLLING_TOO_FAST", {"err_429", Tail::None}},
    {"UNAUTHORIZED", {"err_401", Tail::None}},
    {"TOKEN_EXPIRED", {"err_401", Tail::None}},
    {"TOKEN_INVALID", {"err_401", Tail::None}},
    {"SESSION_EXPIRED", {"err_401", Tail::None}},
    {"CLI_REFRESH_REPLAY", {"err_401", Tail::None}},
    {"CREDENTIAL_INVALID", {"err_401", Tail::None}},
    {"CREDENTIAL_MISSING", {"err_401", Tail::None}},
    {"CLI_REFRESH_EXPIRED", {"err_401", Tail::None}},
    {"CLI_SESSION_REVOKED", {"err_401", Tail::None}},
    {"CLI_ACCESS_TOKEN_INVALID", {"err_401", Tail::None}},
    {"CLI_DPOP_REPLAY", {"err_dpop", Tail::None}},
    {"CLI_DPOP_INVALID", {"err_dpop", Tail::None}},
    {"CARD_NOT_BOUND", {"err_card", Tail::None}},
    {"EMPTY_RESPONSE", {"err_empty", Tail::None}},
    {"RISK_CHECK_DENIED", {"err_403_risk", Tail::None}},
    {"RESOURCE_NOT_FOUND", {"err_404", Tail::None}},
    {"TEAM_SEAT_REQUIRED", {"err_403_seat", Tail::None}},
    {"CLI_USER_INELIGIBLE", {"no_sub_use_key", Tail::None}},
    {"IDEMPOTENCY_CONFLICT", {"err_409", Tail::None}},
    {"IDEMPOTENCY_KEY_CONFLICT", {"err_409", Tail::None}},
    {"OPERATION_IN_PROGRESS", {"err_409_wait", Tail::None}},
    {"IDEMPOTENT_REQUEST_IN_PROGRESS", {"err_409_wait", Tail::None}},
    {"GLOBAL_CORE_UNAVAILABLE", {"err_503_core", Tail::None}},
    {"MEMBER_BUDGET_EXHAUSTED", {"err_402_budget", Tail::None}},
    {"API_KEY_QUOTA_EXHAUSTED", {"err_403_key_quota", Tail::None}},
    {"CLI_DEVICE_CODE_EXPIRED", {"login_expired", Tail::None}},
    {"CLI_DEVICE_CODE_CONSUMED", {"login_expired", Tail::None}},
    {"ACCOUNT_CALL_NOT_ALLOWED", {"err_403_calls", Tail::None}},
    {"RESOURCE_VERSION_CONFLICT", {"err_409_version", Tail::None}},
    {"ACCOUNT_BALANCE_INSUFFICIENT", {"err_402_balance", Tail::None}},
    {"PAYMENT_PROVIDER_UNAVAILABLE", {"err_503_payment", Tail::None}},
    {"SUBSCRIPTION_QUOTA_EXHAUSTED", {"quota_declined", Tail::None}},
};

const FriendlyRow* Find(std::string_view code) {
  for (const Row& r : kFriendly) {
    if (r.code == code) return &r.text;
  }
  return nullptr;
}

}  // namespace

std::string FriendlyText(const wire::APIError& e, std::string_view locale) {
  if (e.DetailBool("partial_output") == true) {
    return i18n::T("err_partial_result", locale) + e.detailSuffix();
  }
  if (const FriendlyRow* f = Find(e.Code)) {
    std::string text = i18n::T(f->key, locale);
    if (f->tail != Tail::None) text += e.detailSuffix();
    if (f->tail == Tail::SuffixMessage) text += " (" + e.Message + ")";
    return text;
  }
  std::string_view base;
  switch (e.Status) {
    case 400: base = "err_400"; break;
    case 401: case 403: base = "err_403_generic"; break;
    case 404: base = "err_404"; break;
    case 429: return i18n::T("err_429", locale);
    case 502: case 503: case 504: return i18n::T("err_503", locale);
    default:
      if (e.Code.ends_with("_UNAVAILABLE")) return i18n::T("err_503", locale);
      base = e.Status >= 500 ? "err_5xx" : "err_unknown";
  }
  std::string text = i18n::T(base, locale);
  if (!e.Message.empty()) return text + ": " + e.Message;
  return text + " (" + e.Code + ")";
}


}  // namespace vrn::cmd
