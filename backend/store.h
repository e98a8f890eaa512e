// The service's durable state: API keys and executions, in one SQLite file
// or one PostgreSQL database.
//
// API keys are kept as SHA-256 digests, never in the clear; the full key is
// shown once, when it is created. Executions are found by their owner (the
// principal that sent the request: "key:<id>" for an API key, "user:<id>"
// for an account signed in on the subscription channel) together with the request's idempotency
// key, or by their execution id.
//
// An execution moves from "pending" to one of "completed", "failed" or
// "needs_review". A failed execution that is safe to retry may be started
// again by a repeat of its request; every other final state is kept as it is
// and answered from storage.
//
// Several serving instances may share one database. A pending execution
// carries a lease (`lease_until`, Unix milliseconds) that the instance
// running it renews; one whose lease has passed belongs to an instance that
// is gone, and is failed by the next sweep, repeat or lookup that meets it.
// A repeat is decided under a unique key and a row lock, so that of two
// instances given the same request at the same moment only one runs it.
//
// Thread-safety: every member may be called from any thread; calls are
// serialised on one connection. Several processes may share the file (WAL,
// busy timeout): serving instances and the key commands alike, on SQLite or
// PostgreSQL.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "sqlite.h"

namespace vrn::backend {

struct ApiKey {
  std::int64_t id = 0;
  std::string name;
  std::string hint;   // "sk-ABCD…wxyz": enough to tell keys apart, not to use one
  std::string owner;  // "key:<id>"
  std::int64_t created_at = 0;
  std::optional<std::int64_t> revoked_at;
  std::optional<std::int64_t> user_id;  // the account it belongs to, if any
};

struct Execution {
  std::string id;  // "exec_" + 24 hex digits
  std::string owner;
  std::string idempotency_key;  // empty for requests sent without one
  std::string request_hash;     // digest of the request without its idempotency key
  std::string model;
  std::string protocol;
  bool stream = false;
  std::string status;  // "pending", "completed", "failed" or "needs_review"
  int http_status = 0;
  std::string error_code;
  std::string error_message;
  std::string error_details;  // JSON object text, or empty
  std::optional<bool> safe_to_retry;
  std::optional<bool> upstream_attempted;
  std::string result_content_type;       // empty when no result is stored
  std::optional<std::string> result_body;
  std::string usage;  // JSON object text, or empty
  std::string request_id;
  std::string instance;  // the serving process that runs or ran it
  std::int64_t attempts = 1;
  std::int64_t created_at = 0;
  std::int64_t started_at = 0;
  std::int64_t completed_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t lease_until = 0;  // Unix ms; 0 once finished
};

// What a request with an idempotency key found.
enum class BeginKind {
  kStarted,      // a new execution was recorded; run it
  kRestarted,    // a failed, safe-to-retry execution was reset to pending; run it again
  kRunning,      // the same request is still pending
  kCompleted,    // the same request completed; answer from its stored result
  kFailed,       // the same request failed and may not be run again
  kNeedsReview,  // the same request is held for review
  kConflict,     // the key was used for a different request
};

struct BeginResult {
  BeginKind kind = BeginKind::kStarted;
  Execution execution;  // the recorded execution (after any reset)
};

// The final state written by Finish().
struct Outcome {
  std::string status;  // "completed", "failed", "needs_review" or "pending"
  int http_status = 0;
  std::string error_code;
  std::string error_message;
  std::string error_details;
  std::optional<bool> safe_to_retry;
  std::optional<bool> upstream_attempted;
  std::string result_content_type;
  std::optional<std::string> result_body;
  std::string usage;
  // The run this outcome ends (the execution's `attempts` when it started),
  // or 0 for any run. A run whose execution was meanwhile failed for a
  // lapsed lease, or started again, no longer owns it: its outcome is not
  // written.
  std::int64_t attempt = 0;
};

// How long a pending execution stays its instance's without a renewal.
inline constexpr std::chrono::milliseconds kDefaultLease{15000};

class Store {
 public:
  // Opens or creates the database at `path` (":memory:" for a private
  // in-memory one), or connects to the PostgreSQL database of a
  // "postgres://" URL, and brings its schema up to date.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);

  // ---- API keys -----------------------------------------------------------
  // Creates a key and returns it in full ("sk-" and 32 letters and digits).
  Result<std::string> CreateKey(std::string_view name, std::optional<std::int64_t> user_id = std::nullopt);
  Result<std::vector<ApiKey>> ListKeys();
  // Revokes the key given in full, or by the id that list_keys() shows.
  // Returns the revoked key, or nullopt when no active key matched.
  Result<std::optional<ApiKey>> RevokeKey(std::string_view key_or_id);
  // The active key whose full text is `key`, or nullopt.
  Result<std::optional<ApiKey>> Authenticate(std::string_view key);

  // ---- Executions ---------------------------------------------------------
  // Records `e` (status pending, leased for `lease`) or, when its owner
  // already used its idempotency key, reports what that earlier request
  // became; an earlier one whose lease has passed is failed first, and
  // started again here when that is safe (unless it runs under `e.instance`
  // itself, which is alive: it is asking). `e.id`, the timestamps and the
  // lease are filled here. Exactly one of several concurrent calls with
  // the same owner and key, on any instance, gets kStarted.
  Result<BeginResult> Begin(Execution e, std::chrono::milliseconds lease = kDefaultLease);
  // Notes that the model was called, so an execution abandoned from here on
  // is known to have reached it.
  Result<void> MarkUpstreamAttempted(const std::string& id);
  // Writes the final state of a pending execution and ends its lease (a
  // "pending" outcome keeps it). Nothing is written, and success returned,
  // when the run `outcome.attempt` no longer owns the execution; that is
  // reported on standard error.
  Result<void> Finish(const std::string& id, const Outcome& outcome);
  // The execution, as the database knows it; a pending one whose lease has
  // passed is failed first (should that write fail, it is answered pending),
  // unless it runs under instance `alive`, the one asking.
  Result<std::optional<Execution>> FindByKey(const std::string& owner, const std::string& key,
                                             const std::string& alive = {});
  Result<std::optional<Execution>> FindById(const std::string& owner, const std::string& id,
                                            const std::string& alive = {});

  // Extends to now + `lease` the leases of every execution still pending
  // under `instance`, in one statement. Returns how many were renewed.
  Result<int> RenewLeases(const std::string& instance, std::chrono::milliseconds lease);
  // Marks as failed (INFERENCE_FAILED; safe to retry unless the model was
  // reached) every pending execution whose lease has passed: the instance
  // that ran it is gone and will never finish it. Instance `alive` (the one
  // sweeping) is left out: it runs its own, whatever their leases say.
  // Returns how many were changed.
  Result<int> FailAbandoned(const std::string& alive = {});
  // Deletes executions created before `before` (Unix seconds).
  Result<int> Prune(std::int64_t before);

  // Forbids the database to grow beyond the pages it has now, for this
  // connection (PRAGMA max_page_count): writes that need more fail as on a
  // full disk. Tests inject that fault with it. SQLite only: an error on
  // PostgreSQL.
  Result<void> FreezeSize();
  // Refuses every later write on this connection (PRAGMA query_only; on
  // PostgreSQL, read-only transactions), as a read-only database would.
  // Tests inject that fault with it.
  Result<void> ForbidWrites();

  // Runs `f(db)` on the connection under the store's lock. The sign-in
  // tables are kept by their own code (sign_in_store.cpp) on this
  // connection; `f` must not call back into the store.
  template <class F>
  auto WithDatabase(F&& f) {
    std::lock_guard lock(mu_);
    return f(db_);
  }

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  explicit Store(sql::Database db) : db_(std::move(db)) {}
  Result<void> Migrate();
  Result<void> MigratePostgres();
  Result<std::optional<Execution>> SelectOne(const char* where, const std::string& a,
                                              const std::string& b, const char* suffix = "");
  // SelectOne, failing the execution first when its lease has passed.
  Result<std::optional<Execution>> FindLive(const char* where, const std::string& a, const std::string& b,
                                            const std::string& alive);
  // Fails execution `id` when it is pending with its lease passed at `now_ms`.
  Result<void> FailIfAbandoned(const std::string& id, std::int64_t now_ms);

  std::mutex mu_;  // guards db_
  sql::Database db_;
};

// The current time in Unix seconds.
std::int64_t UnixNow();
// The current time in Unix milliseconds (the unit of leases).
std::int64_t UnixMillis();

// Unix seconds as UTC ISO 8601 ("2026-12-16T23:28:01Z").
std::string IsoTime(std::int64_t t);

}  // namespace vrn::backend
