// The sign-in service's state: accounts, device sign-ins, sessions and their
// tokens, in the service's SQLite database (tables of the second migration
// in store.cpp), and the desk that the sign-in web pages use.
//
// Secrets are kept as digests only: passwords as scrypt hashes
// (password.h); device codes, user codes, access and refresh tokens as
// SHA-256 digests. A session is a refresh-token family bound to the DPoP
// key (its RFC 7638 thumbprint, `jkt`) that signed in: every token of the
// family is usable only with proofs of that key. Refresh tokens rotate on
// every use; presenting a used one again revokes the whole family.
//
// The one secret kept as it is, the service secret, is what the request
// proof keys are derived from (request_proof.h); it never leaves the
// service.
//
// Thread-safety: every member may be called from any thread (the store's
// connection lock serialises them).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "sign_in_desk.h"
#include "store.h"

namespace vrn::backend {

inline constexpr std::int64_t kAccessTokenLifetime = 15 * 60;
inline constexpr std::int64_t kRefreshTokenLifetime = 30 * 86400;
inline constexpr std::int64_t kDeviceCodeLifetime = 600;
inline constexpr std::int64_t kDevicePollInterval = 5;
// Polls this much earlier than the interval still count as on time: the
// client waits the interval between its polls, and the network and a busy
// service make the gaps between their arrivals jitter.
inline constexpr std::int64_t kPollSlackMs = 1000;
inline constexpr std::string_view kSubscriptionScope = "cli:subscription";

struct User {
  std::int64_t id = 0;
  std::string name;
  bool subscription = false;
  std::int64_t created_at = 0;
};

// The owner of the executions of account `user_id`.
std::string UserOwner(std::int64_t user_id);

struct DeviceGrant {
  std::string device_code;  // the secret the client polls with
  std::string user_code;    // "ABCD-EFGH"
  std::int64_t expires_in = kDeviceCodeLifetime;
  std::int64_t interval = kDevicePollInterval;
};

struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = kAccessTokenLifetime;
  std::string family_id;
};

enum class PollResult { kPending, kTooFast, kExpired, kConsumed, kIneligible, kWrongKey, kIssued };
struct PollOutcome {
  PollResult result = PollResult::kPending;
  IssuedTokens tokens;  // kIssued only
};

enum class RefreshResult { kIssued, kUnknown, kWrongKey, kReplay, kExpired, kRevoked, kIneligible };
struct RefreshOutcome {
  RefreshResult result = RefreshResult::kUnknown;
  IssuedTokens tokens;  // kIssued only
};

// What an access token stands for.
struct AccessGrant {
  enum class Status { kValid, kUnknown, kExpired, kRevoked } status = Status::kUnknown;
  std::string family_id;
  std::string jkt;
  std::string scope;
  User user;
};

struct UsageFigures {
  std::int64_t requests = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
};

class SignInStore {
 public:
  // Uses `store`'s connection; `store` must outlive this. Makes the service
  // secret on first use.
  static Result<std::unique_ptr<SignInStore>> Open(Store& store);

  const std::string& Secret() const { return secret_; }
  // The store this works on (API keys, executions).
  Store& Base() { return store_; }

  // ---- Accounts -------------------------------------------------------------
  // Fails for an invalid name ("letters, digits, '.', '_', '-' and '@', at
  // most 64"), an empty password, or a name already taken.
  Result<User> AddUser(std::string_view name, std::string_view password, bool subscription);
  Result<std::vector<User>> ListUsers();
  // Removes the account and revokes its sessions; false when no such account.
  Result<bool> RemoveUser(std::string_view name);
  // The account and its password hash.
  Result<std::optional<std::pair<User, std::string>>> FindUser(std::string_view name);

  // ---- Device sign-in -------------------------------------------------------
  Result<DeviceGrant> StartDevice(const std::string& jkt, std::int64_t now);
  // One poll of the device code by a client whose DPoP key is `jkt`, at
  // `now_ms` (Unix milliseconds). Issues the session once approved.
  Result<PollOutcome> PollDevice(std::string_view device_code, const std::string& jkt, std::int64_t now_ms);
  Result<std::optional<PendingDevice>> FindPending(std::string_view user_code, std::int64_t now);
  // Approves (for account `name`) or declines. Approving for an account
  // without the subscription refuses with kIneligible and records that
  // outcome, so that the polling client hears CLI_USER_INELIGIBLE.
  Result<tl::expected<void, DecideRefusal>> Decide(std::string_view user_code, std::string_view name, bool approve,
                                                   std::int64_t now);

  // ---- Sessions -------------------------------------------------------------
  Result<RefreshOutcome> Refresh(std::string_view refresh_token, const std::string& jkt, std::int64_t now);
  Result<AccessGrant> FindAccess(std::string_view access_token, std::int64_t now);
  Result<void> RevokeFamily(const std::string& family_id, std::int64_t now);

  // The executions of account `user_id` created at or after `since`.
  Result<UsageFigures> Usage(std::int64_t user_id, std::int64_t since);

  // ---- Used proofs ------------------------------------------------------------
  // Records the proof identifier `id` as used until `until` (Unix seconds):
  // true when it was not recorded or its time had passed, false for a
  // replay. Atomic across every instance on the database.
  Result<bool> UseProof(const std::string& id, std::int64_t until, std::int64_t now);

  SignInStore(const SignInStore&) = delete;
  SignInStore& operator=(const SignInStore&) = delete;

 private:
  SignInStore(Store& store, std::string secret) : store_(store), secret_(std::move(secret)) {}
  Store& store_;
  std::string secret_;
};

// The desk of the sign-in pages over a SignInStore.
class StoreSignInDesk : public SignInDesk {
 public:
  explicit StoreSignInDesk(SignInStore& store) : store_(store) {}

  std::optional<std::string> CheckPassword(std::string_view name, std::string_view password) override;
  std::optional<PendingDevice> FindPending(std::string_view user_code) override;
  tl::expected<void, DecideRefusal> Decide(std::string_view user_code, std::string_view name, bool approve) override;
  Result<AccountSummary> Account(std::string_view name) override;

 private:
  SignInStore& store_;
};

// The user code without "-" and blanks, upper-cased; empty unless it has
// the shape of one (8 letters of the user-code alphabet).
std::string NormalizeUserCode(std::string_view code);

}  // namespace vrn::backend
