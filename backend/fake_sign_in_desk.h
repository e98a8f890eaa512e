// A small in-memory SignInDesk for the tests of the sign-in pages: accounts
// with passwords, pending device sign-ins, and a record of every decision
// and password check, so that a test sees what the pages asked of it.
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/strings.h"
#include "sign_in_desk.h"

namespace vrn::backend::testing {

// Each public member takes mu_ before touching the maps, so a test thread and the threads serving
// the pages can call it at the same time; everything lives only in memory for the object's
// lifetime.
class FakeSignInDesk : public SignInDesk {
 public:
  // One call to Decide that passed every check; user_code is the code as given to AddPending, not
  // its canonical form.
  struct Decision {
    std::string user_code;
    std::string name;
    bool approve = false;
  };

  // Adding a name that already exists replaces its password, subscription flag and keys.
  void AddAccount(const std::string& name, const std::string& password, bool subscription = true,
                  std::vector<MaskedKey> keys = {}) {
    std::lock_guard lock(mu_);
    accounts_[name] = AccountRecord{password, subscription, std::move(keys)};
  }
  // A pending sign-in with `user_code`, expiring `ttl` seconds from now
  // (negative: already expired).
  void AddPending(const std::string& user_code, std::int64_t ttl = 600) {
    std::lock_guard lock(mu_);
    // Keyed by the canonical code, so "ab-cd" and "ABCD" name the same entry; adding a code again
    // replaces it and clears any decision. With ttl -5, expires_at is five seconds in the past, so
    // FindPending and Decide treat it as expired at once.
    pending_[Canonical(user_code)] = PendingRecord{user_code, std::time(nullptr) + ttl, false};
  }

  std::vector<Decision> Decisions() const {
    std::lock_guard lock(mu_);
    return decisions_;
  }
  int PasswordChecks() const {
    std::lock_guard lock(mu_);
    return password_checks_;
  }

  // Counts every call, matching or not, and returns the stored name only when both name and
  // password match exactly.
  std::optional<std::string> CheckPassword(std::string_view name, std::string_view password) override {
    std::lock_guard lock(mu_);
    ++password_checks_;
    auto it = accounts_.find(std::string(name));
    if (it == accounts_.end() || it->second.password != password) return std::nullopt;
    return it->first;
  }

  std::optional<PendingDevice> FindPending(std::string_view user_code) override {
    std::lock_guard lock(mu_);
    auto it = pending_.find(Canonical(user_code));
    // A code stops being found in the very second of expires_at, since the test is <=, and stays
    // hidden once decided.
    if (it == pending_.end() || it->second.decided || it->second.expires_at <= std::time(nullptr)) {
      return std::nullopt;
    }
    return PendingDevice{it->second.user_code, it->second.expires_at};
  }

  // The checks run in this order: unknown, already decided, expired, then eligibility. A refusal
  // records nothing and leaves the entry open. Only an approval needs an account with a
  // subscription; a denial succeeds for any name, even one with no account.
  tl::expected<void, DecideRefusal> Decide(std::string_view user_code, std::string_view name, bool approve) override {
    std::lock_guard lock(mu_);
    auto it = pending_.find(Canonical(user_code));
    if (it == pending_.end()) return tl::unexpected(DecideRefusal::kUnknown);
    if (it->second.decided) return tl::unexpected(DecideRefusal::kDecided);
    if (it->second.expires_at <= std::time(nullptr)) return tl::unexpected(DecideRefusal::kExpired);
    auto acc = accounts_.find(std::string(name));
    if (approve && (acc == accounts_.end() || !acc->second.subscription)) {
      return tl::unexpected(DecideRefusal::kIneligible);
    }
    it->second.decided = true;
    decisions_.push_back({it->second.user_code, std::string(name), approve});
    return {};
  }

  // The usage counters are fixed values, the same for every account, so page tests can look for
  // them in what the page shows.
  Result<AccountSummary> Account(std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(std::string(name));
    if (it == accounts_.end()) return Fail("no such account");
    AccountSummary s;
    s.name = it->first;
    s.subscription = it->second.subscription;
    s.requests = 7;
    s.prompt_tokens = 1234;
    s.completion_tokens = 567;
    s.keys = it->second.keys;
    return s;
  }

 private:
  struct AccountRecord {
    std::string password;
    bool subscription = true;
    std::vector<MaskedKey> keys;
  };
  struct PendingRecord {
    std::string user_code;
    std::int64_t expires_at = 0;
    bool decided = false;
  };

  // Codes compare without regard to case and to "-".
  static std::string Canonical(std::string_view code) {
    std::string out;
    for (char c : strings::AsciiUpper(code)) {
      if (c != '-') out += c;
    }
    return out;
  }

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, AccountRecord> accounts_;
  std::map<std::string, PendingRecord> pending_;
  std::vector<Decision> decisions_;
  int password_checks_ = 0;
};

}  // namespace vrn::backend::testing
