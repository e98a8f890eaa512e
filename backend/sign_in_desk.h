// What the web pages of the sign-in service (the device confirmation page
// and the account page) ask of the service's state. The pages own the
// browser side: their own sessions, CSRF tokens, attempt limits and HTML;
// the desk owns accounts, pending device sign-ins and usage, wherever those
// are stored.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vrn::backend {

// A device sign-in waiting for the user's decision.
struct PendingDevice {
  std::string user_code;     // as shown by vrn, e.g. "WDJB-MJHT"
  std::int64_t expires_at = 0;  // Unix seconds
};

// One API key as the account page lists it: never the key itself.
struct MaskedKey {
  std::string name;
  std::string hint;  // "sk-ABCD…wxyz"
  std::int64_t created_at = 0;
  bool revoked = false;
};

// The account page's figures, from the stored executions.
struct AccountSummary {
  std::string name;
  bool subscription = false;  // may sign in for the subscription channel
  std::int64_t requests = 0;  // executions owned by the account's sign-in sessions
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::vector<MaskedKey> keys;
};

// Why a decision was refused.
enum class DecideRefusal {
  kUnknown,     // no sign-in with this code
  kExpired,     // the code's time ran out
  kDecided,     // already approved, declined or exchanged
  kIneligible,  // the account may not sign in for the subscription channel
};

class SignInDesk {
 public:
  virtual ~SignInDesk() = default;

  // The account named `name` when `password` is its password; nullopt for
  // an unknown name or a wrong password alike (the caller must not tell
  // them apart). Runs the memory-hard hash in both cases, so the time taken
  // does not tell them apart either.
  virtual std::optional<std::string> CheckPassword(std::string_view name, std::string_view password) = 0;

  // The pending sign-in with this user code (compared without regard to
  // case and to a missing or extra "-"), when it is still pending and not
  // expired.
  virtual std::optional<PendingDevice> FindPending(std::string_view user_code) = 0;

  // Approves the pending sign-in for account `name`, or declines it. A
  // refusal leaves it unchanged.
  virtual tl::expected<void, DecideRefusal> Decide(std::string_view user_code, std::string_view name, bool approve) = 0;

  // The account page's figures for account `name`.
  virtual Result<AccountSummary> Account(std::string_view name) = 0;
};

}  // namespace vrn::backend
