// A thin RAII layer over the SQL engines: SQLite (a file, the embedded
// default) and PostgreSQL (a "postgres://" URL, postgres.h).
//
// Database owns one connection; Statement owns one prepared statement, or
// borrows one from its connection's cache of prepared statements (SQLite:
// keyed by SQL text, reset and cleared on return, so a statement run again
// is not compiled again).
// Values reach SQL only through bound parameters: the only text ever
// compiled is the fixed SQL of this program.
//
// Thread-safety: a Database and its statements are used by one thread at a
// time; callers that share a connection serialise on their own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vrn::backend::sql {

class Database;
class PgConnection;
class PgStatement;
struct StatementCache;

// A prepared statement. Bind parameters (1-based), then step() through the
// rows; reset() makes it ready for new bindings.
class Statement {
 public:
  Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, std::string_view text);
  Statement& BindBlob(int index, std::string_view bytes);
  // As BindBlob, without the engine's own copy of the bytes: the caller
  // keeps `bytes` alive and unchanged until this statement is destroyed
  // (a statement is reset and its bindings cleared when it is, so the bytes
  // are never read after that).
  Statement& BindBlobRef(int index, std::string_view bytes);
  Statement& BindNull(int index);
  Statement& Bind(int index, const std::optional<bool>& value);

  // Advances to the next row: true when a row is available, false when the
  // statement has finished.
  Result<bool> Step();
  // Runs a statement that returns no rows to its end.
  Result<void> Run();

  std::int64_t ColumnInt(int index) const;
  std::string ColumnText(int index) const;
  bool ColumnIsNull(int index) const;
  std::optional<bool> ColumnOptBool(int index) const;

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* stmt);
  Statement(sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache, bool* in_use);
  explicit Statement(std::unique_ptr<PgStatement> pg);
  // Finalises an owned statement, or resets a borrowed one and hands it back.
  void Release() noexcept;
  sqlite3_stmt* stmt_ = nullptr;
  std::unique_ptr<PgStatement> pg_;  // set instead of stmt_ on PostgreSQL
  // Set when stmt_ is borrowed from a connection's cache: the cache (kept
  // alive while the statement is out) and the flag that marks it lent.
  std::shared_ptr<StatementCache> cache_;
  bool* in_use_ = nullptr;
};

// Whether `target` names a PostgreSQL database ("postgres://…" or
// "postgresql://…") rather than a SQLite file.
bool IsPostgresUrl(std::string_view target);

// `url` with its password (in the user part or a "password=" parameter)
// replaced by "***".
std::string MaskPostgresUrl(std::string_view url);

// The SQL engine behind a connection. Store code writes one SQL text for
// both where it can ("?" parameters, ON CONFLICT, RETURNING) and asks the
// connection for the few pieces that differ.
enum class Dialect { kSqlite, kPostgres };

class Database {
 public:
  // Opens (creating when missing) the database at `path` in WAL mode with a
  // busy timeout, so that the service and the key commands can share it.
  // The file is created 0600. A "postgres://" or "postgresql://" URL
  // connects to that PostgreSQL database instead; errors name it with its
  // password masked.
  static Result<Database> Open(const std::string& path);

  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Prepares `sql`, or lends the cached statement for the same text when it
  // is not already in use. A statement may outlive its Database; like the
  // connection, it is used by one thread at a time.
  Result<Statement> Prepare(std::string_view sql);
  // Runs fixed SQL text with no parameters (schema, pragmas, transactions).
  Result<void> Exec(const char* sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int Changes() const;

  Dialect Kind() const { return pg_ ? Dialect::kPostgres : Dialect::kSqlite; }
  // Appended to a SELECT inside a transaction to lock the rows it returns
  // against other connections until the transaction ends: " FOR UPDATE"
  // where the engine locks rows; empty for SQLite, whose write transactions
  // (BEGIN IMMEDIATE) already lock the whole database.
  const char* ForUpdate() const { return Kind() == Dialect::kPostgres ? " FOR UPDATE" : ""; }

  // Makes every later write on this connection fail, as a read-only
  // database would. For tests that inject that fault.
  Result<void> ForbidWrites();

  // The current error of the connection, as "<what>: <engine's message>".
  vrn::Error Error(std::string_view what) const;

 private:
  explicit Database(sqlite3* db);
  explicit Database(std::unique_ptr<PgConnection> pg);
  void Close() noexcept;
  sqlite3* db_ = nullptr;
  std::unique_ptr<PgConnection> pg_;  // set instead of db_ on PostgreSQL
  std::shared_ptr<StatementCache> cache_;  // SQLite only
};

// Keeps WAL checkpoints off a busy SQLite connection: Start turns off the
// serving connection's own checkpoints (which would otherwise run inside
// whichever commit crosses the log's size threshold) and opens a second
// connection whose Run() copies the log into the database without blocking
// writers or readers (a passive checkpoint). Run it periodically; the log
// grows between runs by what was written meanwhile. Start yields nullopt
// where there is nothing to do (PostgreSQL, an in-memory database).
class Checkpointer {
 public:
  static Result<std::optional<Checkpointer>> Start(Database& serving, const std::string& path);
  Result<void> Run();

 private:
  explicit Checkpointer(Database db) : db_(std::move(db)) {}
  Database db_;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) {}
  // SQLite takes the write lock at once (IMMEDIATE), so two writers never
  // deadlock upgrading read locks; PostgreSQL locks rows as they are written
  // (or selected with Database::ForUpdate()).
  Result<void> Begin() {
    auto r = db_.Exec(db_.Kind() == Dialect::kPostgres ? "BEGIN" : "BEGIN IMMEDIATE");
    open_ = r.has_value();
    return r;
  }
  Result<void> Commit() {
    open_ = false;
    return db_.Exec("COMMIT");
  }
  ~Transaction() {
    if (open_) (void)db_.Exec("ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  Database& db_;
  bool open_ = false;
};

}  // namespace vrn::backend::sql
