// The PostgreSQL engine of the SQL layer (sqlite.h), through libpq.
//
// Store code writes one SQL text with "?" parameters for both engines; a
// PgStatement numbers them ("$1", "$2", …) and sends the values separately
// (PQexecParams), so values never become SQL text. Integers travel as int8,
// blobs as binary bytea, texts as untyped values the server types from
// their place in the statement (as SQLite's column affinity does); a text
// with a NUL byte, which PostgreSQL cannot store, fails the statement rather
// than being cut short. Results
// come back in text form; bytea columns are decoded to their bytes.
//
// A PgConnection is one libpq connection. It is connected with a connect
// timeout, TCP keepalives, a TCP user timeout and a statement timeout, so a
// dead or hung server fails a call instead of blocking it forever. A
// connection found broken is reset before its next use, except while a
// transaction was open on it: then every call fails until the transaction
// is ended (COMMIT or ROLLBACK, which report the loss), so no statement of
// a half-lost transaction ever runs outside it.
//
// The password of the URL is never part of a message: errors name the URL
// masked ("postgres://user:***@host/db").
//
// Thread-safety: as sql::Database, one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "sqlite.h"

struct pg_conn;
struct pg_result;

namespace vrn::backend::sql {

// `sql` with each "?" outside quoted literals, quoted names and comments
// replaced by "$1", "$2", …; `count` receives how many there were.
std::string NumberPlaceholders(std::string_view sql, int* count);

struct PgResultDeleter {
  void operator()(pg_result* r) const;
};
using PgResultPtr = std::unique_ptr<pg_result, PgResultDeleter>;

// One bound value of a statement.
struct PgParam {
  enum class Type { kNull, kInt, kText, kBlob };
  Type type = Type::kNull;
  std::string value;  // decimal digits for kInt; the bytes otherwise
};

class PgConnection {
 public:
  // Connects to `url`. The error names the masked URL and libpq's reason.
  static Result<std::unique_ptr<PgConnection>> Connect(const std::string& url);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs fixed SQL text, possibly several statements (schema, BEGIN…).
  Result<void> Exec(const char* sql);
  // Runs one statement with its parameters; the result holds its rows.
  Result<PgResultPtr> Query(const std::string& sql, const std::vector<PgParam>& params);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int Changes() const { return changes_; }
  // Makes every later transaction of this session read-only, also after a
  // reset of the connection.
  Result<void> ForbidWrites();
  // "<what>: <libpq's reason>", with the password kept out.
  vrn::Error Error(std::string_view what) const;

 private:
  PgConnection(pg_conn* conn, std::string masked_url, std::string password);
  // Resets a broken connection, or refuses while a transaction was open.
  Result<void> Ready(std::string_view sql);
  // Checks `res` and notes the rows changed; fails with the server's reason.
  Result<PgResultPtr> Finish(PgResultPtr res);
  std::string Scrub(std::string text) const;

  pg_conn* conn_ = nullptr;
  std::string masked_url_;
  std::string password_;  // only to keep it out of messages
  int changes_ = 0;
  bool in_transaction_ = false;  // as of the last command that reached the server
  bool read_only_ = false;
};

// A statement of a PgConnection: parameters are collected by Bind*, sent
// on the first Step, whose result is then read row by row.
class PgStatement {
 public:
  PgStatement(PgConnection& conn, std::string_view sql);

  void Bind(int index, PgParam param);
  Result<bool> Step();
  std::int64_t ColumnInt(int index) const;
  std::string ColumnText(int index) const;
  bool ColumnIsNull(int index) const;

 private:
  PgConnection& conn_;
  std::string sql_;
  std::vector<PgParam> params_;
  PgResultPtr result_;
  std::string bind_error_;  // a value that cannot be sent; Step fails with it
  bool executed_ = false;
  int row_ = -1;
};

}  // namespace vrn::backend::sql
