#include "store.h"

#include <chrono>
#include <cstdio>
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
    // The sign-in service (sign_in_store.cpp): accounts, device sign-ins,
    // sessions (refresh-token families bound to a DPoP key) and their
    // tokens, and the service secret the request-proof keys derive from.
    // Codes and tokens are kept as SHA-256 digests only. Accounts are never
    // renumbered (AUTOINCREMENT): an execution's owner "user:<id>" must not
    // pass to a later account.
    R"sql(
CREATE TABLE users (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  name          TEXT    NOT NULL UNIQUE,
  password_hash TEXT    NOT NULL,
  subscription  INTEGER NOT NULL DEFAULT 0,
  created_at    INTEGER NOT NULL
);
CREATE TABLE device_codes (
  id             INTEGER PRIMARY KEY,
  code_hash      BLOB    NOT NULL UNIQUE,
  user_code_hash BLOB    NOT NULL UNIQUE,
  jkt            TEXT    NOT NULL,
  status         TEXT    NOT NULL,
  user_id        INTEGER,
  interval       INTEGER NOT NULL,
  last_poll_ms   INTEGER NOT NULL DEFAULT 0,
  created_at     INTEGER NOT NULL,
  expires_at     INTEGER NOT NULL
);
CREATE TABLE sign_in_families (
  id         TEXT    PRIMARY KEY,
  user_id    INTEGER NOT NULL,
  jkt        TEXT    NOT NULL,
  scope      TEXT    NOT NULL,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE INDEX sign_in_families_user ON sign_in_families (user_id);
CREATE TABLE sign_in_tokens (
  token_hash BLOB    PRIMARY KEY,
  family_id  TEXT    NOT NULL,
  kind       TEXT    NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at    INTEGER
);
CREATE INDEX sign_in_tokens_family ON sign_in_tokens (family_id);
CREATE INDEX sign_in_tokens_expiry ON sign_in_tokens (expires_at);
CREATE TABLE service_secrets (
  name  TEXT PRIMARY KEY,
  value BLOB NOT NULL
);
CREATE INDEX executions_owner ON executions (owner, created_at);
)sql",
    // An API key may belong to an account, which lists it on its page.
    R"sql(
ALTER TABLE api_keys ADD COLUMN user_id INTEGER;
)sql",
    // Identifiers of used proofs (DPoP jti, request-proof nonce), by digest,
    // until their proofs could no longer be accepted anyway: shared by every
    // instance on the database and kept across restarts.
    R"sql(
CREATE TABLE used_proofs (
  id_hash    BLOB    PRIMARY KEY,
  expires_at INTEGER NOT NULL
);
CREATE INDEX used_proofs_expiry ON used_proofs (expires_at);
)sql",
    // Leases of pending executions (Unix ms), so that several instances can
    // share the database and recover what a dead one left pending.
    R"sql(
ALTER TABLE executions ADD COLUMN lease_until INTEGER NOT NULL DEFAULT 0;
)sql",
};

// The same schema on PostgreSQL, version for version: entry i here makes
// what entry i of kMigrations makes (64-bit integers, bytea for blobs,
// identity ids that are never reused, byte order for account names as in
// SQLite). The version is kept in the table schema_version.
const char* const kPostgresMigrations[] = {
    R"sql(
CREATE TABLE api_keys (
  id          BIGSERIAL PRIMARY KEY,
  key_hash    BYTEA  NOT NULL UNIQUE,
  hint        TEXT   NOT NULL,
  name        TEXT   NOT NULL DEFAULT '',
  created_at  BIGINT NOT NULL,
  revoked_at  BIGINT
);
CREATE TABLE executions (
  id                  TEXT   PRIMARY KEY,
  owner               TEXT   NOT NULL,
  idempotency_key     TEXT,
  request_hash        BYTEA  NOT NULL,
  model               TEXT   NOT NULL,
  protocol            TEXT   NOT NULL,
  stream              BIGINT NOT NULL,
  status              TEXT   NOT NULL,
  http_status         BIGINT NOT NULL DEFAULT 0,
  error_code          TEXT   NOT NULL DEFAULT '',
  error_message       TEXT   NOT NULL DEFAULT '',
  error_details       TEXT   NOT NULL DEFAULT '',
  safe_to_retry       BIGINT,
  upstream_attempted  BIGINT,
  result_content_type TEXT   NOT NULL DEFAULT '',
  result_body         BYTEA,
  usage               TEXT   NOT NULL DEFAULT '',
  request_id          TEXT   NOT NULL,
  instance            TEXT   NOT NULL,
  attempts            BIGINT NOT NULL DEFAULT 1,
  created_at          BIGINT NOT NULL,
  started_at          BIGINT NOT NULL,
  completed_at        BIGINT NOT NULL DEFAULT 0,
  updated_at          BIGINT NOT NULL,
  UNIQUE (owner, idempotency_key)
);
CREATE INDEX executions_created ON executions (created_at);
CREATE INDEX executions_pending ON executions (status) WHERE status = 'pending';
)sql",
    R"sql(
CREATE TABLE users (
  id            BIGSERIAL PRIMARY KEY,
  name          TEXT COLLATE "C" NOT NULL UNIQUE,
  password_hash TEXT   NOT NULL,
  subscription  BIGINT NOT NULL DEFAULT 0,
  created_at    BIGINT NOT NULL
);
CREATE TABLE device_codes (
  id             BIGSERIAL PRIMARY KEY,
  code_hash      BYTEA  NOT NULL UNIQUE,
  user_code_hash BYTEA  NOT NULL UNIQUE,
  jkt            TEXT   NOT NULL,
  status         TEXT   NOT NULL,
  user_id        BIGINT,
  interval       BIGINT NOT NULL,
  last_poll_ms   BIGINT NOT NULL DEFAULT 0,
  created_at     BIGINT NOT NULL,
  expires_at     BIGINT NOT NULL
);
CREATE TABLE sign_in_families (
  id         TEXT   PRIMARY KEY,
  user_id    BIGINT NOT NULL,
  jkt        TEXT   NOT NULL,
  scope      TEXT   NOT NULL,
  created_at BIGINT NOT NULL,
  revoked_at BIGINT
);
CREATE INDEX sign_in_families_user ON sign_in_families (user_id);
CREATE TABLE sign_in_tokens (
  token_hash BYTEA  PRIMARY KEY,
  family_id  TEXT   NOT NULL,
  kind       TEXT   NOT NULL,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  used_at    BIGINT
);
CREATE INDEX sign_in_tokens_family ON sign_in_tokens (family_id);
CREATE INDEX sign_in_tokens_expiry ON sign_in_tokens (expires_at);
CREATE TABLE service_secrets (
  name  TEXT  PRIMARY KEY,
  value BYTEA NOT NULL
);
CREATE INDEX executions_owner ON executions (owner, created_at);
)sql",
    R"sql(
ALTER TABLE api_keys ADD COLUMN user_id BIGINT;
)sql",
    R"sql(
CREATE TABLE used_proofs (
  id_hash    BYTEA  PRIMARY KEY,
  expires_at BIGINT NOT NULL
);
CREATE INDEX used_proofs_expiry ON used_proofs (expires_at);
)sql",
    // An execution's lease (Unix milliseconds): the serving instance renews
    // it while the execution runs; 0 when none is held.
    R"sql(
ALTER TABLE executions ADD COLUMN lease_until BIGINT NOT NULL DEFAULT 0;
)sql",
};

// Any fixed number: the advisory lock under which instances migrate one at
// a time ("vrn" in ASCII).
constexpr std::int64_t kMigrationLock = 0x76726e;

constexpr const char* kExecutionColumns =
    "id, owner, idempotency_key, request_hash, model, protocol, stream, status, http_status, "
    "error_code, error_message, error_details, safe_to_retry, upstream_attempted, "
    "result_content_type, result_body, usage, request_id, instance, attempts, created_at, "
    "started_at, completed_at, updated_at, lease_until";

Execution ReadExecution(const sql::Statement& s) {
  Execution e;
  e.id = s.ColumnText(0);
  e.owner = s.ColumnText(1);
  e.idempotency_key = s.ColumnText(2);
  e.request_hash = s.ColumnText(3);
  e.model = s.ColumnText(4);
  e.protocol = s.ColumnText(5);
  e.stream = s.ColumnInt(6) != 0;
  e.status = s.ColumnText(7);
  e.http_status = static_cast<int>(s.ColumnInt(8));
  e.error_code = s.ColumnText(9);
  e.error_message = s.ColumnText(10);
  e.error_details = s.ColumnText(11);
  e.safe_to_retry = s.ColumnOptBool(12);
  e.upstream_attempted = s.ColumnOptBool(13);
  e.result_content_type = s.ColumnText(14);
  if (!s.ColumnIsNull(15)) e.result_body = s.ColumnText(15);
  e.usage = s.ColumnText(16);
  e.request_id = s.ColumnText(17);
  e.instance = s.ColumnText(18);
  e.attempts = s.ColumnInt(19);
  e.created_at = s.ColumnInt(20);
  e.started_at = s.ColumnInt(21);
  e.completed_at = s.ColumnInt(22);
  e.updated_at = s.ColumnInt(23);
  e.lease_until = s.ColumnInt(24);
  return e;
}

ApiKey ReadKey(const sql::Statement& s) {
  ApiKey k;
  k.id = s.ColumnInt(0);
  k.name = s.ColumnText(1);
  k.hint = s.ColumnText(2);
  k.created_at = s.ColumnInt(3);
  if (!s.ColumnIsNull(4)) k.revoked_at = s.ColumnInt(4);
  if (!s.ColumnIsNull(5)) k.user_id = s.ColumnInt(5);
  k.owner = "key:" + std::to_string(k.id);
  return k;
}

// The columns ReadKey reads, in its order; a query may add more after them.
constexpr const char* kKeyColumns = "id, name, hint, created_at, revoked_at, user_id";


bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Fails the pending executions whose lease has passed, as their instance
// would have had it stopped cleanly: whether the model was reached decides
// whether a repeat may run it again. Parameters: completed_at, updated_at
// (Unix s), the time the leases are judged against (Unix ms).
constexpr const char* kFailAbandoned =
    "UPDATE executions SET status = 'failed', http_status = 500, error_code = 'INFERENCE_FAILED', "
    "error_message = 'the service stopped before the execution finished', "
    "safe_to_retry = CASE WHEN upstream_attempted = 1 THEN 0 ELSE 1 END, "
    "upstream_attempted = CASE WHEN upstream_attempted = 1 THEN 1 ELSE 0 END, "
    "lease_until = 0, completed_at = ?, updated_at = ? WHERE status = 'pending' AND lease_until < ?";

}  // namespace

std::int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t UnixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string IsoTime(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  auto db = sql::Database::Open(path);
  if (!db) return Fail(db.error());
  std::unique_ptr<Store> store(new Store(std::move(*db)));
  if (auto r = store->Migrate(); !r) return Fail(r.error());
  return store;
}

Result<void> Store::Migrate() {
  if (db_.Kind() == sql::Dialect::kPostgres) return MigratePostgres();
  std::lock_guard lock(mu_);
  sql::Transaction tx(db_);
  if (auto r = tx.Begin(); !r) return r;
  auto st = db_.Prepare("PRAGMA user_version");
  if (!st) return Fail(st.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  const auto version = static_cast<std::size_t>(st->ColumnInt(0));
  const std::size_t latest = std::size(kMigrations);
  if (version > latest) {
    return Fail("database schema version " + std::to_string(version) +
                " is newer than this program knows (" + std::to_string(latest) + ")");
  }
  for (std::size_t v = version; v < latest; ++v) {
    if (auto r = db_.Exec(kMigrations[v]); !r) return Fail(Error::Wrap("migrate", r.error()));
  }
  if (version < latest) {
    // PRAGMA takes no parameters; the value is our own constant.
    std::string pragma = "PRAGMA user_version = " + std::to_string(latest);
    if (auto r = db_.Exec(pragma.c_str()); !r) return r;
  }
  return tx.Commit();
}

Result<void> Store::MigratePostgres() {
  std::lock_guard lock(mu_);
  sql::Transaction tx(db_);
  if (auto r = tx.Begin(); !r) return r;
  // Instances that start together take turns; the lock ends with the
  // transaction, and whoever comes second finds the schema up to date.
  auto lock_st = db_.Prepare("SELECT pg_advisory_xact_lock(?)");
  if (!lock_st) return Fail(lock_st.error());
  lock_st->Bind(1, kMigrationLock);
  if (auto r = lock_st->Run(); !r) return Fail(Error::Wrap("migrate", r.error()));
  if (auto r = db_.Exec("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)"); !r) {
    return Fail(Error::Wrap("migrate", r.error()));
  }
  auto st = db_.Prepare("SELECT version FROM schema_version");
  if (!st) return Fail(st.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  const bool recorded = *row;
  const auto version = recorded ? static_cast<std::size_t>(st->ColumnInt(0)) : std::size_t{0};
  const std::size_t latest = std::size(kPostgresMigrations);
  if (version > latest) {
    return Fail("database schema version " + std::to_string(version) +
                " is newer than this program knows (" + std::to_string(latest) + ")");
  }
  for (std::size_t v = version; v < latest; ++v) {
    if (auto r = db_.Exec(kPostgresMigrations[v]); !r) return Fail(Error::Wrap("migrate", r.error()));
  }
  if (version < latest || !recorded) {
    auto up = db_.Prepare(recorded ? "UPDATE schema_version SET version = ?"
                                   : "INSERT INTO schema_version (version) VALUES (?)");
    if (!up) return Fail(up.error());
    up->Bind(1, static_cast<std::int64_t>(latest));
    if (auto r = up->Run(); !r) return Fail(r.error());
  }
  return tx.Commit();
}

// ---- API keys --------------------------------------------------------------

Result<std::string> Store::CreateKey(std::string_view name, std::optional<std::int64_t> user_id) {
  std::string key = "sk-" + crypto::RandomAlnum(32);
  std::string hint = key.substr(0, 7) + "…" + key.substr(key.size() - 4);
  std::lock_guard lock(mu_);
  auto st = db_.Prepare("INSERT INTO api_keys (key_hash, hint, name, created_at, user_id) VALUES (?, ?, ?, ?, ?)");
  if (!st) return Fail(st.error());
  st->BindBlob(1, crypto::Sha256(key)).Bind(2, hint).Bind(3, name).Bind(4, UnixNow());
  if (user_id) st->Bind(5, *user_id);
  if (auto r = st->Run(); !r) return Fail(r.error());
  return key;
}

Result<std::vector<ApiKey>> Store::ListKeys() {
  std::lock_guard lock(mu_);
  auto st = db_.Prepare(std::string("SELECT ") + kKeyColumns + " FROM api_keys ORDER BY id");
  if (!st) return Fail(st.error());
  std::vector<ApiKey> keys;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    keys.push_back(ReadKey(*st));
  }
  return keys;
}

Result<std::optional<ApiKey>> Store::RevokeKey(std::string_view key_or_id) {
  std::lock_guard lock(mu_);
  sql::Transaction tx(db_);
  if (auto r = tx.Begin(); !r) return Fail(r.error());
  std::string select = std::string("SELECT ") + kKeyColumns + " FROM api_keys WHERE revoked_at IS NULL AND ";
  auto st = AllDigits(key_or_id) ? db_.Prepare(select + "id = ?") : db_.Prepare(select + "key_hash = ?");
  if (!st) return Fail(st.error());
  if (AllDigits(key_or_id)) {
    st->Bind(1, static_cast<std::int64_t>(std::stoll(std::string(key_or_id))));
  } else {
    st->BindBlob(1, crypto::Sha256(key_or_id));
  }
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<ApiKey>();
  ApiKey key = ReadKey(*st);
  auto up = db_.Prepare("UPDATE api_keys SET revoked_at = ? WHERE id = ?");
  if (!up) return Fail(up.error());
  key.revoked_at = UnixNow();
  up->Bind(1, *key.revoked_at).Bind(2, key.id);
  if (auto r = up->Run(); !r) return Fail(r.error());
  if (auto r = tx.Commit(); !r) return Fail(r.error());
  return std::optional<ApiKey>(key);
}

Result<std::optional<ApiKey>> Store::Authenticate(std::string_view key) {
  // The lookup is by digest: what an attacker controls is the input of the
  // hash, so the index search leaks nothing about stored keys. The stored
  // digest is compared once more in constant time all the same.
  const std::string digest = crypto::Sha256(key);
  std::lock_guard lock(mu_);
  auto st = db_.Prepare(std::string("SELECT ") + kKeyColumns +
                        ", key_hash FROM api_keys WHERE key_hash = ? AND revoked_at IS NULL");
  if (!st) return Fail(st.error());
  st->BindBlob(1, digest);
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row || !crypto::ConstantTimeEqual(st->ColumnText(6), digest)) {
    return std::optional<ApiKey>();
  }
  return std::optional<ApiKey>(ReadKey(*st));
}

// ---- Executions ------------------------------------------------------------

Result<std::optional<Execution>> Store::SelectOne(const char* where, const std::string& a,
                                                   const std::string& b, const char* suffix) {
  auto st = db_.Prepare(std::string("SELECT ") + kExecutionColumns + " FROM executions WHERE " + where + suffix);
  if (!st) return Fail(st.error());
  st->Bind(1, a).Bind(2, b);
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<Execution>();
  return std::optional<Execution>(ReadExecution(*st));
}

Result<void> Store::FailIfAbandoned(const std::string& id, std::int64_t now_ms) {
  auto st = db_.Prepare(std::string(kFailAbandoned) + " AND id = ?");
  if (!st) return Fail(st.error());
  const std::int64_t now = UnixNow();
  st->Bind(1, now).Bind(2, now).Bind(3, now_ms).Bind(4, id);
  return st->Run();
}

Result<BeginResult> Store::Begin(Execution e, std::chrono::milliseconds lease) {
  const std::int64_t now = UnixNow();
  const std::int64_t now_ms = UnixMillis();
  const std::int64_t lease_until = now_ms + lease.count();
  std::lock_guard lock(mu_);
  sql::Transaction tx(db_);
  if (auto r = tx.Begin(); !r) return Fail(r.error());

  // Insert first: the unique (owner, idempotency_key) decides which of
  // several concurrent requests, on any instance, records the execution.
  // A check before the insert would let two of them both find nothing.
  // Requests without a key store NULL, which never conflicts.
  e.id = "exec_" + crypto::RandomHex(12);
  e.status = "pending";
  e.attempts = 1;
  e.created_at = e.started_at = e.updated_at = now;
  e.completed_at = 0;
  e.lease_until = lease_until;
  bool inserted = false;
  {
    auto st = db_.Prepare(
        "INSERT INTO executions (id, owner, idempotency_key, request_hash, model, protocol, stream, "
        "status, request_id, instance, attempts, created_at, started_at, updated_at, lease_until) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?, 1, ?, ?, ?, ?) "
        "ON CONFLICT (owner, idempotency_key) DO NOTHING RETURNING id");
    if (!st) return Fail(st.error());
    st->Bind(1, e.id).Bind(2, e.owner);
    if (e.idempotency_key.empty()) {
      st->BindNull(3);
    } else {
      st->Bind(3, e.idempotency_key);
    }
    st->BindBlob(4, e.request_hash).Bind(5, e.model).Bind(6, e.protocol);
    st->Bind(7, std::int64_t{e.stream ? 1 : 0}).Bind(8, e.request_id).Bind(9, e.instance);
    st->Bind(10, now).Bind(11, now).Bind(12, now).Bind(13, lease_until);
    auto row = st->Step();
    if (!row) return Fail(row.error());
    inserted = *row;
    // Run to the end: the statement must be done before the commit.
    if (auto r = st->Run(); !r) return Fail(r.error());
  }
  if (inserted) {
    if (auto r = tx.Commit(); !r) return Fail(r.error());
    return BeginResult{BeginKind::kStarted, std::move(e)};
  }
  if (e.idempotency_key.empty()) return Fail("the execution could not be recorded");

  // The key is taken: the earlier execution's row stays locked until the
  // commit, so no other instance decides about it meanwhile.
  auto found = SelectOne("owner = ? AND idempotency_key = ?", e.owner, e.idempotency_key, db_.ForUpdate());
  if (!found) return Fail(found.error());
  if (!*found) return Fail("the execution of idempotency key " + e.idempotency_key + " vanished; try again");
  Execution old = std::move(**found);
  if (old.status == "pending" && old.lease_until < now_ms && old.instance != e.instance) {
    // Its instance is gone: it fails as abandoned, and may run again below.
    if (auto r = FailIfAbandoned(old.id, now_ms); !r) return Fail(r.error());
    auto again = SelectOne("owner = ? AND id = ?", old.owner, old.id);
    if (!again) return Fail(again.error());
    if (!*again) return Fail("execution " + old.id + " vanished while failing it");
    old = std::move(**again);
  }
  BeginResult res;
  if (!crypto::ConstantTimeEqual(old.request_hash, e.request_hash)) {
    res.kind = BeginKind::kConflict;
  } else if (old.status == "pending") {
    res.kind = BeginKind::kRunning;
  } else if (old.status == "completed") {
    res.kind = BeginKind::kCompleted;
  } else if (old.status == "needs_review") {
    res.kind = BeginKind::kNeedsReview;
  } else if (old.safe_to_retry == true) {
    auto up = db_.Prepare(
        "UPDATE executions SET status = 'pending', http_status = 0, error_code = '', "
        "error_message = '', error_details = '', safe_to_retry = NULL, upstream_attempted = NULL, "
        "result_content_type = '', result_body = NULL, usage = '', request_id = ?, instance = ?, "
        "attempts = attempts + 1, started_at = ?, completed_at = 0, updated_at = ?, lease_until = ? "
        "WHERE id = ?");
    if (!up) return Fail(up.error());
    up->Bind(1, e.request_id).Bind(2, e.instance).Bind(3, now).Bind(4, now).Bind(5, lease_until).Bind(6, old.id);
    if (auto r = up->Run(); !r) return Fail(r.error());
    auto again = SelectOne("owner = ? AND id = ?", old.owner, old.id);
    if (!again) return Fail(again.error());
    if (!*again) return Fail("execution " + old.id + " vanished while restarting");
    res.kind = BeginKind::kRestarted;
    old = std::move(**again);
  } else {
    res.kind = BeginKind::kFailed;
  }
  res.execution = std::move(old);
  if (auto r = tx.Commit(); !r) return Fail(r.error());
  return res;
}

Result<void> Store::MarkUpstreamAttempted(const std::string& id) {
  std::lock_guard lock(mu_);
  auto st = db_.Prepare("UPDATE executions SET upstream_attempted = 1, updated_at = ? WHERE id = ?");
  if (!st) return Fail(st.error());
  st->Bind(1, UnixNow()).Bind(2, id);
  return st->Run();
}

Result<void> Store::Finish(const std::string& id, const Outcome& o) {
  const std::int64_t now = UnixNow();
  // Only a pending execution is finished, and only by the run that owns
  // it: after a lapsed lease another instance may have failed it, and a
  // repeat started it again, whose state must not be overwritten.
  std::string sql =
      "UPDATE executions SET status = ?, http_status = ?, error_code = ?, error_message = ?, "
      "error_details = ?, safe_to_retry = ?, upstream_attempted = ?, result_content_type = ?, "
      "result_body = ?, usage = ?, completed_at = ?, updated_at = ?";
  // A "pending" outcome (a fault rule's) leaves the execution running here,
  // its lease renewed with the others.
  if (o.status != "pending") sql += ", lease_until = 0";
  sql += " WHERE id = ? AND status = 'pending'";
  if (o.attempt > 0) sql += " AND attempts = ?";
  std::lock_guard lock(mu_);
  auto st = db_.Prepare(sql);
  if (!st) return Fail(st.error());
  st->Bind(1, o.status).Bind(2, std::int64_t{o.http_status}).Bind(3, o.error_code);
  st->Bind(4, o.error_message).Bind(5, o.error_details);
  st->Bind(6, o.safe_to_retry).Bind(7, o.upstream_attempted).Bind(8, o.result_content_type);
  if (o.result_body) {
    st->BindBlobRef(9, *o.result_body);  // `o` outlives the statement
  } else {
    st->BindNull(9);
  }
  st->Bind(10, o.usage).Bind(11, o.status == "pending" ? 0 : now).Bind(12, now).Bind(13, id);
  if (o.attempt > 0) st->Bind(14, o.attempt);
  if (auto r = st->Run(); !r) return r;
  if (db_.Changes() == 0) {
    std::fprintf(stderr,
                 "vrn-backend: execution %s is no longer this run's (its lease lapsed and another instance took it "
                 "over, or it is not pending); this outcome (%s) is not recorded\n",
                 id.c_str(), o.status.c_str());
  }
  return {};
}

Result<std::optional<Execution>> Store::FindLive(const char* where, const std::string& a, const std::string& b,
                                                  const std::string& alive) {
  auto found = SelectOne(where, a, b);
  if (!found || !*found) return found;
  const std::int64_t now_ms = UnixMillis();
  const Execution& e = **found;
  if (e.status != "pending" || e.lease_until >= now_ms || (!alive.empty() && e.instance == alive)) return found;
  // Best effort: a database that refuses the write (read-only, full) still
  // answers what it stores.
  if (!FailIfAbandoned((*found)->id, now_ms)) return found;
  return SelectOne(where, a, b);
}

Result<std::optional<Execution>> Store::FindByKey(const std::string& owner, const std::string& key,
                                                   const std::string& alive) {
  std::lock_guard lock(mu_);
  return FindLive("owner = ? AND idempotency_key = ?", owner, key, alive);
}

Result<std::optional<Execution>> Store::FindById(const std::string& owner, const std::string& id,
                                                  const std::string& alive) {
  std::lock_guard lock(mu_);
  return FindLive("owner = ? AND id = ?", owner, id, alive);
}

Result<int> Store::RenewLeases(const std::string& instance, std::chrono::milliseconds lease) {
  const std::int64_t until = UnixMillis() + lease.count();
  std::lock_guard lock(mu_);
  auto st = db_.Prepare("UPDATE executions SET lease_until = ? WHERE status = 'pending' AND instance = ?");
  if (!st) return Fail(st.error());
  st->Bind(1, until).Bind(2, instance);
  if (auto r = st->Run(); !r) return Fail(r.error());
  return db_.Changes();
}

Result<int> Store::FailAbandoned(const std::string& alive) {
  std::lock_guard lock(mu_);
  auto st = db_.Prepare(std::string(kFailAbandoned) + (alive.empty() ? "" : " AND instance <> ?"));
  if (!st) return Fail(st.error());
  const std::int64_t now = UnixNow();
  st->Bind(1, now).Bind(2, now).Bind(3, UnixMillis());
  if (!alive.empty()) st->Bind(4, alive);
  if (auto r = st->Run(); !r) return Fail(r.error());
  return db_.Changes();
}

Result<int> Store::Prune(std::int64_t before) {
  std::lock_guard lock(mu_);
  auto st = db_.Prepare("DELETE FROM executions WHERE created_at < ? AND status <> 'pending'");
  if (!st) return Fail(st.error());
  st->Bind(1, before);
  if (auto r = st->Run(); !r) return Fail(r.error());
  return db_.Changes();
}

Result<void> Store::FreezeSize() {
  std::lock_guard lock(mu_);
  // A server's disk cannot be filled from one connection.
  if (db_.Kind() == sql::Dialect::kPostgres) return Fail("FreezeSize is not supported on PostgreSQL");
  // SQLite raises a limit below the current size to the current size.
  return db_.Exec("PRAGMA max_page_count = 1");
}

Result<void> Store::ForbidWrites() {
  std::lock_guard lock(mu_);
  return db_.ForbidWrites();
}

}  // namespace vrn::backend
