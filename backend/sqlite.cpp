#include "sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <unordered_map>

#include "postgres.h"

namespace vrn::backend::sql {

namespace {

// The program's SQL is a small fixed set of texts; this bound only keeps a
// surprise (text built from something unbounded) from growing the cache.
constexpr std::size_t kMaxCachedStatements = 128;

struct SqlHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// A connection's prepared statements by SQL text. Shared with the
// statements lent from it, so that one outliving its Database still hands
// itself back to live memory; the cache finalises them all when the last
// owner lets go, and the connection closes then (sqlite3_close_v2).
struct StatementCache {
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  std::unordered_map<std::string, Entry, SqlHash, std::equal_to<>> entries;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() {
    for (auto& [sql, e] : entries) sqlite3_finalize(e.stmt);
  }
};

Statement::Statement() = default;
Statement::Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
Statement::Statement(sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache, bool* in_use)
    : stmt_(stmt), cache_(std::move(cache)), in_use_(in_use) {}
Statement::Statement(std::unique_ptr<PgStatement> pg) : pg_(std::move(pg)) {}
Statement::Statement(Statement&& o) noexcept
    : stmt_(o.stmt_), pg_(std::move(o.pg_)), cache_(std::move(o.cache_)), in_use_(o.in_use_) {
  o.stmt_ = nullptr;
  o.in_use_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    Release();
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
    pg_ = std::move(o.pg_);
    cache_ = std::move(o.cache_);
    in_use_ = o.in_use_;
    o.in_use_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { Release(); }

void Statement::Release() noexcept {
  if (!stmt_) return;
  if (in_use_) {
    // Reset ends the statement's read of the database (as finalising did);
    // clearing the bindings drops every reference to the caller's bytes.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
    in_use_ = nullptr;
    cache_.reset();
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Statement& Statement::Bind(int index, std::int64_t value) {
  if (pg_) {
    pg_->Bind(index, {PgParam::Type::kInt, std::to_string(value)});
    return *this;
  }
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  if (pg_) {
    pg_->Bind(index, {PgParam::Type::kText, std::string(text)});
    return *this;
  }
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  if (pg_) {
    pg_->Bind(index, {PgParam::Type::kBlob, std::string(bytes)});
    return *this;
  }
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindBlobRef(int index, std::string_view bytes) {
  if (pg_) return BindBlob(index, bytes);
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC);
  return *this;
}

Statement& Statement::BindNull(int index) {
  if (pg_) {
    pg_->Bind(index, {});
    return *this;
  }
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Statement& Statement::Bind(int index, const std::optional<bool>& value) {
  if (!value) return BindNull(index);
  return Bind(index, std::int64_t{*value ? 1 : 0});
}

Result<bool> Statement::Step() {
  if (pg_) return pg_->Step();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(Error(std::string("sqlite step: ") + sqlite3_errmsg(sqlite3_db_handle(stmt_))));
}

Result<void> Statement::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return Fail(r.error());
    if (!*r) return {};
  }
}

std::int64_t Statement::ColumnInt(int index) const {
  if (pg_) return pg_->ColumnInt(index);
  return sqlite3_column_int64(stmt_, index);
}

std::string Statement::ColumnText(int index) const {
  if (pg_) return pg_->ColumnText(index);
  // Blobs and texts alike: the bytes as stored.
  const void* p = sqlite3_column_blob(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  if (!p || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

bool Statement::ColumnIsNull(int index) const {
  if (pg_) return pg_->ColumnIsNull(index);
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::optional<bool> Statement::ColumnOptBool(int index) const {
  if (ColumnIsNull(index)) return std::nullopt;
  return ColumnInt(index) != 0;
}

Database::Database(sqlite3* db) : db_(db), cache_(db ? std::make_shared<StatementCache>() : nullptr) {}
Database::Database(std::unique_ptr<PgConnection> pg) : pg_(std::move(pg)) {}
Database::Database(Database&& o) noexcept : db_(o.db_), pg_(std::move(o.pg_)), cache_(std::move(o.cache_)) {
  o.db_ = nullptr;
}

void Database::Close() noexcept {
  // Cached statements first: close_v2 defers the close until the last
  // statement (one still lent out included) is finalised.
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Database> Database::Open(const std::string& path) {
  if (IsPostgresUrl(path)) {
    auto conn = PgConnection::Connect(path);
    if (!conn) return Fail(conn.error());
    return Database(std::move(*conn));
  }
  // Create the file ourselves so that it is private from the first byte;
  // SQLite would create it with the process umask.
  if (path != ":memory:") {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(MakeSystemError("open " + path, errno));
    ::close(fd);
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    if (!raw) return Fail("sqlite open " + path + ": out of memory");
    return Fail(db.Error("sqlite open " + path));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  if (auto r = db.Exec("PRAGMA journal_mode=WAL"); !r) return Fail(r.error());
  if (auto r = db.Exec("PRAGMA synchronous=NORMAL"); !r) return Fail(r.error());
  if (auto r = db.Exec("PRAGMA foreign_keys=ON"); !r) return Fail(r.error());
  return db;
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    Close();
    db_ = o.db_;
    o.db_ = nullptr;
    pg_ = std::move(o.pg_);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Database::~Database() { Close(); }

Result<Statement> Database::Prepare(std::string_view sql) {
  // PostgreSQL statements are sent, and checked, on their first Step.
  if (pg_) return Statement(std::make_unique<PgStatement>(*pg_, sql));
  auto& entries = cache_->entries;
  auto it = entries.find(sql);
  if (it != entries.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Statement(it->second.stmt, cache_, &it->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return Fail(Error("sqlite prepare"));
  // A second user of the same text while the first holds it (or a full
  // cache) gets a statement of its own, finalised when it is done.
  if (it != entries.end() || entries.size() >= kMaxCachedStatements) return Statement(stmt);
  auto added = entries.try_emplace(std::string(sql), StatementCache::Entry{stmt, true}).first;
  return Statement(stmt, cache_, &added->second.in_use);
}

Result<void> Database::Exec(const char* sql) {
  if (pg_) return pg_->Exec(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Fail("sqlite exec: " + text);
  }
  return {};
}

int Database::Changes() const { return pg_ ? pg_->Changes() : sqlite3_changes(db_); }

Result<void> Database::ForbidWrites() {
  if (pg_) return pg_->ForbidWrites();
  return Exec("PRAGMA query_only = ON");
}

vrn::Error Database::Error(std::string_view what) const {
  if (pg_) return pg_->Error(what);
  return vrn::Error(std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database"));
}

Result<std::optional<Checkpointer>> Checkpointer::Start(Database& serving, const std::string& path) {
  if (serving.Kind() != Dialect::kSqlite || path == ":memory:") return std::optional<Checkpointer>();
  auto db = Database::Open(path);
  if (!db) return Fail(db.error());
  if (auto r = serving.Exec("PRAGMA wal_autocheckpoint=0"); !r) return Fail(r.error());
  return std::optional<Checkpointer>(Checkpointer(std::move(*db)));
}

Result<void> Checkpointer::Run() { return db_.Exec("PRAGMA wal_checkpoint(PASSIVE)"); }

}  // namespace vrn::backend::sql
