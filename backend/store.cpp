#include "store.h"

#include <ctime>

#include "platform/crypto.h"

namespace vrn::backend {

namespace {

// Each entry brings the schema from version i to i+1 (PRAGMA user_version).
// New tables (sign-in principals, device codes, sessions, guard keys) come
// as new entries; existing ones are never edited.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE api_keys (
  id          INTEGER PRIMARY KEY,
  key_hash    BLOB    NOT NULL UNIQUE,
  hint        TEXT    NOT NULL,
  name        TEXT    NOT NULL DEFAULT '',
  created_at  INTEGER NOT NULL,
  revoked_at  INTEGER
);
CREATE TABLE executions (
  id                  TEXT    PRIMARY KEY,
  owner               TEXT    NOT NULL,
  idempotency_key     TEXT,
  request_hash        BLOB    NOT NULL,
  model               TEXT    NOT NULL,
  protocol            TEXT    NOT NULL,
  stream              INTEGER NOT NULL,
  status              TEXT    NOT NULL,
  http_status         INTEGER NOT NULL DEFAULT 0,
  error_code          TEXT    NOT NULL DEFAULT '',
  error_message       TEXT    NOT NULL DEFAULT '',
  error_details       TEXT    NOT NULL DEFAULT '',
  safe_to_retry       INTEGER,
  upstream_attempted  INTEGER,
  result_content_type TEXT    NOT NULL DEFAULT '',
  result_body         BLOB,
  usage               TEXT    NOT NULL DEFAULT '',
  request_id          TEXT    NOT NULL,
  instance            TEXT    NOT NULL,
  attempts            INTEGER NOT NULL DEFAULT 1,
  created_at          INTEGER NOT NULL,
  started_at          INTEGER NOT NULL,
  completed_at        INTEGER NOT NULL DEFAULT 0,
  updated_at          INTEGER NOT NULL,
  UNIQUE (owner, idempotency_key)
);
CREATE INDEX executions_created ON executions (created_at);
CREATE INDEX executions_pending ON executions (status) WHERE status = 'pending';
)sql",
};

constexpr const char* kExecutionColumns =
    "id, owner, idempotency_key, request_hash, model, protocol, stream, status, http_status, "
    "error_code, error_message, error_details, safe_to_retry, upstream_attempted, "
    "result_content_type, result_body, usage, request_id, instance, attempts, created_at, "
    "started_at, completed_at, updated_at";

Execution read_execution(const sql::Statement& s) {
  Execution e;
  e.id = s.column_text(0);
  e.owner = s.column_text(1);
  e.idempotency_key = s.column_text(2);
  e.request_hash = s.column_text(3);
  e.model = s.column_text(4);
  e.protocol = s.column_text(5);
  e.stream = s.column_int(6) != 0;
  e.status = s.column_text(7);
  e.http_status = static_cast<int>(s.column_int(8));
  e.error_code = s.column_text(9);
  e.error_message = s.column_text(10);
  e.error_details = s.column_text(11);
  e.safe_to_retry = s.column_opt_bool(12);
  e.upstream_attempted = s.column_opt_bool(13);
  e.result_content_type = s.column_text(14);
  if (!s.column_is_null(15)) e.result_body = s.column_text(15);
  e.usage = s.column_text(16);
  e.request_id = s.column_text(17);
  e.instance = s.column_text(18);
  e.attempts = s.column_int(19);
  e.created_at = s.column_int(20);
  e.started_at = s.column_int(21);
  e.completed_at = s.column_int(22);
  e.updated_at = s.column_int(23);
  return e;
}

ApiKey read_key(const sql::Statement& s) {
  ApiKey k;
  k.id = s.column_int(0);
  k.name = s.column_text(1);
  k.hint = s.column_text(2);
  k.created_at = s.column_int(3);
  if (!s.column_is_null(4)) k.revoked_at = s.column_int(4);
  k.owner = "key:" + std::to_string(k.id);
  return k;
}

constexpr const char* kKeyColumns = "id, name, hint, created_at, revoked_at";

// A transaction that rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(sql::Database& db) : db_(db) {}
  Result<void> begin() {
    auto r = db_.exec("BEGIN IMMEDIATE");
    open_ = r.has_value();
    return r;
  }
  Result<void> commit() {
    open_ = false;
    return db_.exec("COMMIT");
  }
  ~Transaction() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  sql::Database& db_;
  bool open_ = false;
};

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  auto db = sql::Database::open(path);
  if (!db) return fail(db.error());
  std::unique_ptr<Store> store(new Store(std::move(*db)));
  if (auto r = store->migrate(); !r) return fail(r.error());
  return store;
}

Result<void> Store::migrate() {
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  if (auto r = tx.begin(); !r) return r;
  auto st = db_.prepare("PRAGMA user_version");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  const auto version = static_cast<std::size_t>(st->column_int(0));
  const std::size_t latest = std::size(kMigrations);
  if (version > latest) {
    return fail("database schema version " + std::to_string(version) +
                " is newer than this program knows (" + std::to_string(latest) + ")");
  }
  for (std::size_t v = version; v < latest; ++v) {
    if (auto r = db_.exec(kMigrations[v]); !r) return fail(Error::wrap("migrate", r.error()));
  }
  if (version < latest) {
    // PRAGMA takes no parameters; the value is our own constant.
    std::string pragma = "PRAGMA user_version = " + std::to_string(latest);
    if (auto r = db_.exec(pragma.c_str()); !r) return r;
  }
  return tx.commit();
}

// ---- API keys --------------------------------------------------------------

Result<std::string> Store::create_key(std::string_view name) {
  std::string key = "sk-" + crypto::RandomAlnum(32);
  std::string hint = key.substr(0, 7) + "…" + key.substr(key.size() - 4);
  std::lock_guard lock(mu_);
  auto st = db_.prepare("INSERT INTO api_keys (key_hash, hint, name, created_at) VALUES (?, ?, ?, ?)");
  if (!st) return fail(st.error());
  st->bind_blob(1, crypto::Sha256(key)).bind(2, hint).bind(3, name).bind(4, unix_now());
  if (auto r = st->run(); !r) return fail(r.error());
  return key;
}

Result<std::vector<ApiKey>> Store::list_keys() {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(std::string("SELECT ") + kKeyColumns + " FROM api_keys ORDER BY id");
  if (!st) return fail(st.error());
  std::vector<ApiKey> keys;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    keys.push_back(read_key(*st));
  }
  return keys;
}

Result<std::optional<ApiKey>> Store::revoke_key(std::string_view key_or_id) {
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  if (auto r = tx.begin(); !r) return fail(r.error());
  std::string select = std::string("SELECT ") + kKeyColumns + " FROM api_keys WHERE revoked_at IS NULL AND ";
  auto st = all_digits(key_or_id) ? db_.prepare(select + "id = ?") : db_.prepare(select + "key_hash = ?");
  if (!st) return fail(st.error());
  if (all_digits(key_or_id)) {
    st->bind(1, static_cast<std::int64_t>(std::stoll(std::string(key_or_id))));
  } else {
    st->bind_blob(1, crypto::Sha256(key_or_id));
  }
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<ApiKey>();
  ApiKey key = read_key(*st);
  auto up = db_.prepare("UPDATE api_keys SET revoked_at = ? WHERE id = ?");
  if (!up) return fail(up.error());
  key.revoked_at = unix_now();
  up->bind(1, *key.revoked_at).bind(2, key.id);
  if (auto r = up->run(); !r) return fail(r.error());
  if (auto r = tx.commit(); !r) return fail(r.error());
  return std::optional<ApiKey>(key);
}

Result<std::optional<ApiKey>> Store::authenticate(std::string_view key) {
  // The lookup is by digest: what an attacker controls is the input of the
  // hash, so the index search leaks nothing about stored keys. The stored
  // digest is compared once more in constant time all the same.
  const std::string digest = crypto::Sha256(key);
  std::lock_guard lock(mu_);
  auto st = db_.prepare(std::string("SELECT ") + kKeyColumns +
                        ", key_hash FROM api_keys WHERE key_hash = ? AND revoked_at IS NULL");
  if (!st) return fail(st.error());
  st->bind_blob(1, digest);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row || !crypto::ConstantTimeEqual(st->column_text(5), digest)) {
    return std::optional<ApiKey>();
  }
  return std::optional<ApiKey>(read_key(*st));
}

// ---- Executions ------------------------------------------------------------

Result<std::optional<Execution>> Store::select_one(const char* where, const std::string& a,
                                                   const std::string& b) {
  auto st = db_.prepare(std::string("SELECT ") + kExecutionColumns + " FROM executions WHERE " + where);
  if (!st) return fail(st.error());
  st->bind(1, a).bind(2, b);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Execution>();
  return std::optional<Execution>(read_execution(*st));
}

Result<BeginResult> Store::begin(Execution e) {
  const std::int64_t now = unix_now();
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  if (auto r = tx.begin(); !r) return fail(r.error());

  if (!e.idempotency_key.empty()) {
    auto found = select_one("owner = ? AND idempotency_key = ?", e.owner, e.idempotency_key);
    if (!found) return fail(found.error());
    if (*found) {
      Execution old = std::move(**found);
      BeginResult res;
      if (!crypto::ConstantTimeEqual(old.request_hash, e.request_hash)) {
        res.kind = BeginKind::Conflict;
      } else if (old.status == "pending") {
        res.kind = BeginKind::Running;
      } else if (old.status == "completed") {
        res.kind = BeginKind::Completed;
      } else if (old.status == "needs_review") {
        res.kind = BeginKind::NeedsReview;
      } else if (old.safe_to_retry == true) {
        auto up = db_.prepare(
            "UPDATE executions SET status = 'pending', http_status = 0, error_code = '', "
            "error_message = '', error_details = '', safe_to_retry = NULL, upstream_attempted = NULL, "
            "result_content_type = '', result_body = NULL, usage = '', request_id = ?, instance = ?, "
            "attempts = attempts + 1, started_at = ?, completed_at = 0, updated_at = ? WHERE id = ?");
        if (!up) return fail(up.error());
        up->bind(1, e.request_id).bind(2, e.instance).bind(3, now).bind(4, now).bind(5, old.id);
        if (auto r = up->run(); !r) return fail(r.error());
        auto again = select_one("owner = ? AND id = ?", old.owner, old.id);
        if (!again) return fail(again.error());
        if (!*again) return fail("execution " + old.id + " vanished while restarting");
        res.kind = BeginKind::Restarted;
        old = std::move(**again);
      } else {
        res.kind = BeginKind::Failed;
      }
      res.execution = std::move(old);
      if (auto r = tx.commit(); !r) return fail(r.error());
      return res;
    }
  }

  e.id = "exec_" + crypto::RandomHex(12);
  e.status = "pending";
  e.attempts = 1;
  e.created_at = e.started_at = e.updated_at = now;
  e.completed_at = 0;
  auto st = db_.prepare(
      "INSERT INTO executions (id, owner, idempotency_key, request_hash, model, protocol, stream, "
      "status, request_id, instance, attempts, created_at, started_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?, 1, ?, ?, ?)");
  if (!st) return fail(st.error());
  st->bind(1, e.id).bind(2, e.owner);
  if (e.idempotency_key.empty()) {
    st->bind_null(3);
  } else {
    st->bind(3, e.idempotency_key);
  }
  st->bind_blob(4, e.request_hash).bind(5, e.model).bind(6, e.protocol);
  st->bind(7, std::int64_t{e.stream ? 1 : 0}).bind(8, e.request_id).bind(9, e.instance);
  st->bind(10, now).bind(11, now).bind(12, now);
  if (auto r = st->run(); !r) return fail(r.error());
  if (auto r = tx.commit(); !r) return fail(r.error());
  return BeginResult{BeginKind::Started, std::move(e)};
}

Result<void> Store::mark_upstream_attempted(const std::string& id) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("UPDATE executions SET upstream_attempted = 1, updated_at = ? WHERE id = ?");
  if (!st) return fail(st.error());
  st->bind(1, unix_now()).bind(2, id);
  return st->run();
}

Result<void> Store::finish(const std::string& id, const Outcome& o) {
  const std::int64_t now = unix_now();
  std::lock_guard lock(mu_);
  auto st = db_.prepare(
      "UPDATE executions SET status = ?, http_status = ?, error_code = ?, error_message = ?, "
      "error_details = ?, safe_to_retry = ?, upstream_attempted = ?, result_content_type = ?, "
      "result_body = ?, usage = ?, completed_at = ?, updated_at = ? WHERE id = ?");
  if (!st) return fail(st.error());
  st->bind(1, o.status).bind(2, std::int64_t{o.http_status}).bind(3, o.error_code);
  st->bind(4, o.error_message).bind(5, o.error_details);
  st->bind(6, o.safe_to_retry).bind(7, o.upstream_attempted).bind(8, o.result_content_type);
  if (o.result_body) {
    st->bind_blob(9, *o.result_body);
  } else {
    st->bind_null(9);
  }
  st->bind(10, o.usage).bind(11, o.status == "pending" ? 0 : now).bind(12, now).bind(13, id);
  return st->run();
}

Result<std::optional<Execution>> Store::find_by_key(const std::string& owner, const std::string& key) {
  std::lock_guard lock(mu_);
  return select_one("owner = ? AND idempotency_key = ?", owner, key);
}

Result<std::optional<Execution>> Store::find_by_id(const std::string& owner, const std::string& id) {
  std::lock_guard lock(mu_);
  return select_one("owner = ? AND id = ?", owner, id);
}

Result<int> Store::fail_abandoned(const std::string& instance) {
  std::lock_guard lock(mu_);
  // Whether the model was reached decides whether a repeat may run it again.
  auto st = db_.prepare(
      "UPDATE executions SET status = 'failed', http_status = 500, error_code = 'INFERENCE_FAILED', "
      "error_message = 'the service stopped before the execution finished', "
      "safe_to_retry = CASE WHEN upstream_attempted = 1 THEN 0 ELSE 1 END, "
      "upstream_attempted = CASE WHEN upstream_attempted = 1 THEN 1 ELSE 0 END, "
      "completed_at = ?, updated_at = ? WHERE status = 'pending' AND instance <> ?");
  if (!st) return fail(st.error());
  const std::int64_t now = unix_now();
  st->bind(1, now).bind(2, now).bind(3, instance);
  if (auto r = st->run(); !r) return fail(r.error());
  return db_.changes();
}

Result<int> Store::prune(std::int64_t before) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("DELETE FROM executions WHERE created_at < ? AND status <> 'pending'");
  if (!st) return fail(st.error());
  st->bind(1, before);
  if (auto r = st->run(); !r) return fail(r.error());
  return db_.changes();
}

Result<void> Store::FreezeSize() {
  std::lock_guard lock(mu_);
  // SQLite raises a limit below the current size to the current size.
  return db_.exec("PRAGMA max_page_count = 1");
}

Result<void> Store::ForbidWrites() {
  std::lock_guard lock(mu_);
  return db_.exec("PRAGMA query_only = ON");
}

}  // namespace vrn::backend
