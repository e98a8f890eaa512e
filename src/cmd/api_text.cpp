/*
 * Maps a backend error to the text the user sees. FriendlyText tries three things in order: the
 * partial_output detail, a fixed table from error code to catalogue key and tail, and finally a
 * choice by HTTP status. The catalogue supplies the wording in the requested locale. The
 * configured web origin is shared state: SetWebBase writes it and the low-balance text reads it,
 * both under one mutex.
 */
#include "cmd/api_text.h"

#include <mutex>

#include "i18n/catalogue.h"

namespace vrn::cmd {
namespace {

// How a code's friendly text is built from its catalogue key.
enum class Tail {
  kNone,            // the key's text alone
  kSuffix,          // + detailSuffix()
  kSuffixMessage,   // + detailSuffix() + " (" + Message + ")"
};

// A catalogue key together with what follows its text.
struct FriendlyRow {
  std::string_view key;
  Tail tail;
};

struct Row {
  std::string_view code;
  FriendlyRow text;
};

// Looked up by a linear scan on exact code. Several codes share one key, and any code not listed
// falls through to the choice by status.
constexpr Row kFriendly[] = {
    {"NEEDS_REVIEW", {"exec_review", Tail::kSuffix}},
    {"STREAM_BROKEN", {"err_result_unknown", Tail::kSuffixMessage}},
    {"STREAM_PARTIAL", {"err_partial_result", Tail::kSuffix}},
    {"EXECUTION_PENDING", {"exec_pending", Tail::kSuffix}},
    {"EXECUTION_UNKNOWN", {"exec_unknown", Tail::kSuffix}},
    {"EXECUTION_RESULT_INVALID", {"err_invalid_result", Tail::kSuffixMessage}},
    {"RATE_LIMITED", {"err_429", Tail::kNone}},
    {"CLI_POLLING_TOO_FAST", {"err_429", Tail::kNone}},
    {"UNAUTHORIZED", {"err_401", Tail::kNone}},
    {"TOKEN_EXPIRED", {"err_401", Tail::kNone}},
    {"TOKEN_INVALID", {"err_401", Tail::kNone}},
    {"SESSION_EXPIRED", {"err_401", Tail::kNone}},
    {"CLI_REFRESH_REPLAY", {"err_401", Tail::kNone}},
    {"CREDENTIAL_INVALID", {"err_401", Tail::kNone}},
    {"CREDENTIAL_MISSING", {"err_401", Tail::kNone}},
    {"CLI_REFRESH_EXPIRED", {"err_401", Tail::kNone}},
    {"CLI_SESSION_REVOKED", {"err_401", Tail::kNone}},
    {"CLI_ACCESS_TOKEN_INVALID", {"err_401", Tail::kNone}},
    {"CLI_DPOP_REPLAY", {"err_dpop", Tail::kNone}},
    {"CLI_DPOP_INVALID", {"err_dpop", Tail::kNone}},
    {"CARD_NOT_BOUND", {"err_card", Tail::kNone}},
    {"EMPTY_RESPONSE", {"err_empty", Tail::kNone}},
    {"RISK_CHECK_DENIED", {"err_403_risk", Tail::kNone}},
    {"RESOURCE_NOT_FOUND", {"err_404", Tail::kNone}},
    {"TEAM_SEAT_REQUIRED", {"err_403_seat", Tail::kNone}},
    {"CLI_USER_INELIGIBLE", {"no_sub_use_key", Tail::kNone}},
    {"IDEMPOTENCY_CONFLICT", {"err_409", Tail::kNone}},
    {"IDEMPOTENCY_KEY_CONFLICT", {"err_409", Tail::kNone}},
    {"OPERATION_IN_PROGRESS", {"err_409_wait", Tail::kNone}},
    {"IDEMPOTENT_REQUEST_IN_PROGRESS", {"err_409_wait", Tail::kNone}},
    {"GLOBAL_CORE_UNAVAILABLE", {"err_503_core", Tail::kNone}},
    {"MEMBER_BUDGET_EXHAUSTED", {"err_402_budget", Tail::kNone}},
    {"API_KEY_QUOTA_EXHAUSTED", {"err_403_key_quota", Tail::kNone}},
    {"CLI_DEVICE_CODE_EXPIRED", {"login_expired", Tail::kNone}},
    {"CLI_DEVICE_CODE_CONSUMED", {"login_expired", Tail::kNone}},
    {"ACCOUNT_CALL_NOT_ALLOWED", {"err_403_calls", Tail::kNone}},
    {"RESOURCE_VERSION_CONFLICT", {"err_409_version", Tail::kNone}},
    {"ACCOUNT_BALANCE_INSUFFICIENT", {"err_402_balance", Tail::kNone}},
    {"PAYMENT_PROVIDER_UNAVAILABLE", {"err_503_payment", Tail::kNone}},
    {"SUBSCRIPTION_QUOTA_EXHAUSTED", {"quota_declined", Tail::kNone}},
};

// Guards the web origin, since SetWebBase may run on any thread while errors are being formatted.
std::mutex web_base_mu;
std::string web_base_value;  // guarded by web_base_mu

// The account page of the configured web origin.
std::string AccountPage() {
  std::lock_guard lock(web_base_mu);
  // If no base has been set, this yields just "/account".
  return web_base_value + "/account";
}

// Returns the first row whose code matches, or nullptr, including for an empty code.
const FriendlyRow* Find(std::string_view code) {
  for (const Row& r : kFriendly) {
    if (r.code == code) return &r.text;
  }
  return nullptr;
}

}  // namespace

std::string FriendlyText(const wire::APIError& e, std::string_view locale) {
  // Only a detail that reads as boolean true takes this branch (a string "true" does not), and it
  // comes before the code table, so a partial RATE_LIMITED still reports the partial result.
  if (e.DetailBool("partial_output") == true) {
    return i18n::T("err_partial_result", locale) + e.DetailSuffix();
  }
  if (const FriendlyRow* f = Find(e.code)) {
    std::string text = i18n::T(f->key, locale);
    // Only the low-balance text fills its first "%s" with the account page; if the text has no
    // "%s", it is left unchanged.
    if (f->key == "err_402_balance") {
      if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, AccountPage());
    }
    // kSuffix adds the detail suffix; kSuffixMessage adds the suffix and then the server message
    // in parentheses.
    if (f->tail != Tail::kNone) text += e.DetailSuffix();
    if (f->tail == Tail::kSuffixMessage) text += " (" + e.message + ")";
    return text;
  }
  std::string_view base;
  // Statuses 429 and 502 to 504 return their text alone and drop the server message. Any other
  // unknown status still shows the 503 text when the code ends in _UNAVAILABLE, even at status 0.
  switch (e.status) {
    case 400: base = "err_400"; break;
    case 401: case 403: base = "err_403_generic"; break;
    case 404: base = "err_404"; break;
    case 429: return i18n::T("err_429", locale);
    case 502: case 503: case 504: return i18n::T("err_503", locale);
    default:
      if (e.code.ends_with("_UNAVAILABLE")) return i18n::T("err_503", locale);
      base = e.status >= 500 ? "err_5xx" : "err_unknown";
  }
  std::string text = i18n::T(base, locale);
  // The server message follows a colon; without one, the code is shown in parentheses, so an
  // HTTP_ERROR with status 418 gives the err_unknown text followed by " (HTTP_ERROR)".
  if (!e.message.empty()) return text + ": " + e.message;
  return text + " (" + e.code + ")";
}

void SetWebBase(std::string_view web_base) {
  std::string base(web_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::lock_guard lock(web_base_mu);
  web_base_value = std::move(base);
}

}  // namespace vrn::cmd
