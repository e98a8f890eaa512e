#include "postgres.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>

namespace vrn::backend::sql {

namespace {

// Type OIDs of the parameters we send (pg_type.h; stable across versions).
constexpr Oid kInt8Oid = 20;
constexpr Oid kByteaOid = 17;
constexpr Oid kBoolOid = 16;

// Session defaults that keep a dead server from blocking a request: they
// come before the URL, so a URL that sets one of them wins.
constexpr const char* kDefaultKeywords[] = {
    "connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
    "tcp_user_timeout", "client_encoding", "application_name", "options"};
constexpr const char* kDefaultValues[] = {
    "10", "1", "15", "5", "3", "30000", "UTF8", "vrn-backend", "-c statement_timeout=30000"};

// libpq's messages span lines ("…failed: Connection refused\n\tIs the
// server running…"); an error is one line.
std::string Trim(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == '\n' || c == '\t' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea in the hex output format ("\x0a1b…"), which servers use by default.
std::string DecodeBytea(const char* text, int len) {
  std::string_view s(text, static_cast<std::size_t>(len));
  if (!s.starts_with("\\x")) {
    // The old escape format (bytea_output = escape): let libpq decode it.
    std::size_t n = 0;
    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &n);
    if (!raw) return {};
    std::string out(reinterpret_cast<char*>(raw), n);
    PQfreemem(raw);
    return out;
  }
  std::string out;
  out.reserve((s.size() - 2) / 2);
  for (std::size_t i = 2; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<char>(HexDigit(s[i]) << 4 | HexDigit(s[i + 1])));
  }
  return out;
}

std::string PasswordOf(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return {};
  std::string password;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val) password = o->val;
  }
  PQconninfoFree(opts);
  return password;
}

}  // namespace

bool IsPostgresUrl(std::string_view target) {
  return target.starts_with("postgres://") || target.starts_with("postgresql://");
}

std::string MaskPostgresUrl(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 3;
  const std::size_t query = url.find('?', start);
  std::string_view head = url.substr(0, query);
  std::string out(url.substr(0, start));
  // The last '@' before the query ends the user part: masking too much is
  // harmless, showing part of a password is not.
  const std::size_t at = head.rfind('@');
  if (at != std::string_view::npos && at >= start) {
    std::string_view user = head.substr(start, at - start);
    const std::size_t colon = user.find(':');
    out += colon == std::string_view::npos ? std::string(user) : std::string(user.substr(0, colon)) + ":***";
    out += head.substr(at);
  } else {
    out += head.substr(start);
  }
  if (query == std::string_view::npos) return out;
  std::string_view rest = url.substr(query);
  for (std::size_t i = 0; i < rest.size();) {
    const std::size_t amp = rest.find('&', i + 1);
    std::string_view param = rest.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    if (param.size() > 1 && param.substr(1).starts_with("password=")) {
      out += std::string(param.substr(0, 1)) + "password=***";
    } else {
      out += param;
    }
    if (amp == std::string_view::npos) break;
    i = amp;
  }
  return out;
}

std::string NumberPlaceholders(std::string_view sql, int* count) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;  // ' or " while inside a literal or a quoted name
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      out.push_back(c);
      if (c == quote) quote = 0;  // a doubled quote closes and reopens: same result
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out.push_back(c);
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const std::size_t end = sql.find('\n', i);
      out += sql.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      if (end == std::string_view::npos) break;
      i = end - 1;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const std::size_t end = sql.find("*/", i + 2);
      const std::size_t stop = end == std::string_view::npos ? sql.size() : end + 2;
      out += sql.substr(i, stop - i);
      i = stop - 1;
    } else if (c == '?') {
      out += "$" + std::to_string(++n);
    } else {
      out.push_back(c);
    }
  }
  if (count) *count = n;
  return out;
}

void PgResultDeleter::operator()(pg_result* r) const { PQclear(r); }

// ---- PgConnection ------------------------------------------------------------

PgConnection::PgConnection(pg_conn* conn, std::string masked_url, std::string password)
    : conn_(conn), masked_url_(std::move(masked_url)), password_(std::move(password)) {}

PgConnection::~PgConnection() {
  if (conn_) PQfinish(conn_);
}

Result<std::unique_ptr<PgConnection>> PgConnection::Connect(const std::string& url) {
  constexpr std::size_t kDefaults = std::size(kDefaultKeywords);
  const char* keywords[kDefaults + 2];
  const char* values[kDefaults + 2];
  for (std::size_t i = 0; i < kDefaults; ++i) {
    keywords[i] = kDefaultKeywords[i];
    values[i] = kDefaultValues[i];
  }
  keywords[kDefaults] = "dbname";  // expanded: the URL's own settings follow the defaults
  values[kDefaults] = url.c_str();
  keywords[kDefaults + 1] = nullptr;
  values[kDefaults + 1] = nullptr;
  pg_conn* raw = PQconnectdbParams(keywords, values, 1);
  if (!raw) return Fail("postgres connect " + MaskPostgresUrl(url) + ": out of memory");
  std::unique_ptr<PgConnection> conn(new PgConnection(raw, MaskPostgresUrl(url), PasswordOf(url)));
  if (PQstatus(raw) != CONNECTION_OK) return Fail(conn->Error("postgres connect " + conn->masked_url_));
  // Notices (such as "relation already exists, skipping") are not errors
  // and must not reach the service's standard error.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  return conn;
}

std::string PgConnection::Scrub(std::string text) const {
  // libpq does not quote passwords in its messages; this is the second lock.
  if (password_.size() >= 4) {
    for (std::size_t at = text.find(password_); at != std::string::npos; at = text.find(password_, at)) {
      text.replace(at, password_.size(), "***");
    }
  }
  return text;
}

vrn::Error PgConnection::Error(std::string_view what) const {
  return vrn::Error(Scrub(std::string(what) + ": " + Trim(conn_ ? PQerrorMessage(conn_) : "no connection")));
}

Result<void> PgConnection::Ready(std::string_view sql) {
  if (PQstatus(conn_) != CONNECTION_BAD) return {};
  if (in_transaction_) {
    // The transaction died with the connection. Its end is the caller's
    // ROLLBACK or COMMIT; both fail here, and only then may the connection
    // come back, so no later statement of it runs on its own.
    if (sql == "ROLLBACK" || sql == "COMMIT") in_transaction_ = false;
    return Fail("postgres " + masked_url_ + ": the connection was lost during a transaction");
  }
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) {
    return Fail(Error("postgres " + masked_url_ + ": the connection was lost and cannot be made again"));
  }
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  if (read_only_) {
    PgResultPtr res(PQexec(conn_, "SET default_transaction_read_only = on"));
    if (auto r = Finish(std::move(res)); !r) return Fail(r.error());
  }
  return {};
}

Result<PgResultPtr> PgConnection::Finish(PgResultPtr res) {
  const PGTransactionStatusType tx = PQtransactionStatus(conn_);
  if (tx != PQTRANS_UNKNOWN) in_transaction_ = tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR;
  if (!res) return Fail(Error("postgres " + masked_url_));
  const ExecStatusType status = PQresultStatus(res.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    const char* tuples = PQcmdTuples(res.get());
    changes_ = tuples && *tuples ? std::atoi(tuples) : 0;
    return res;
  }
  if (PQstatus(conn_) == CONNECTION_BAD) {
    return Fail(Error("postgres " + masked_url_ + ": the connection was lost"));
  }
  const char* msg = PQresultErrorMessage(res.get());
  return Fail(Scrub("postgres: " + Trim(msg && *msg ? msg : PQresStatus(status))));
}

Result<void> PgConnection::Exec(const char* sql) {
  if (auto r = Ready(sql); !r) return r;
  auto res = Finish(PgResultPtr(PQexec(conn_, sql)));
  if (!res) return Fail(res.error());
  return {};
}

Result<PgResultPtr> PgConnection::Query(const std::string& sql, const std::vector<PgParam>& params) {
  if (auto r = Ready(sql); !r) return Fail(r.error());
  std::vector<Oid> types(params.size());
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const PgParam& p = params[i];
    switch (p.type) {
      case PgParam::Type::kNull: values[i] = nullptr; break;
      case PgParam::Type::kInt: types[i] = kInt8Oid; values[i] = p.value.c_str(); break;
      // Texts carry no type: the server takes the column's, as SQLite would.
      case PgParam::Type::kText: values[i] = p.value.c_str(); break;
      case PgParam::Type::kBlob:
        types[i] = kByteaOid;
        values[i] = p.value.data();
        lengths[i] = static_cast<int>(p.value.size());
        formats[i] = 1;  // binary: the bytes as they are, NUL included
        break;
    }
  }
  PgResultPtr res(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                               lengths.data(), formats.data(), 0));
  return Finish(std::move(res));
}

Result<void> PgConnection::ForbidWrites() {
  read_only_ = true;
  return Exec("SET default_transaction_read_only = on");
}

// ---- PgStatement -------------------------------------------------------------

PgStatement::PgStatement(PgConnection& conn, std::string_view sql) : conn_(conn) {
  int count = 0;
  sql_ = NumberPlaceholders(sql, &count);
  // Parameters never bound are NULL, as in SQLite.
  params_.resize(static_cast<std::size_t>(count));
}

void PgStatement::Bind(int index, PgParam param) {
  if (index < 1 || static_cast<std::size_t>(index) > params_.size()) return;  // as SQLite: out of range is ignored
  if (param.type == PgParam::Type::kText && param.value.find('\0') != std::string::npos) {
    // PostgreSQL text cannot hold NUL, and libpq would cut the value there:
    // the statement fails instead of storing less than it was given.
    bind_error_ = "postgres: parameter " + std::to_string(index) + " is text with a NUL byte, which PostgreSQL cannot store";
  }
  params_[static_cast<std::size_t>(index - 1)] = std::move(param);
}

Result<bool> PgStatement::Step() {
  if (!bind_error_.empty()) return Fail(bind_error_);
  if (!executed_) {
    executed_ = true;
    auto res = conn_.Query(sql_, params_);
    if (!res) return Fail(res.error());
    result_ = std::move(*res);
    row_ = -1;
  }
  if (!result_) return false;
  ++row_;
  return row_ < PQntuples(result_.get());
}

bool PgStatement::ColumnIsNull(int index) const {
  return !result_ || row_ < 0 || row_ >= PQntuples(result_.get()) || index >= PQnfields(result_.get()) ||
         PQgetisnull(result_.get(), row_, index);
}

std::int64_t PgStatement::ColumnInt(int index) const {
  if (ColumnIsNull(index)) return 0;
  const char* text = PQgetvalue(result_.get(), row_, index);
  if (PQftype(result_.get(), index) == kBoolOid) return text[0] == 't' ? 1 : 0;
  // Integers, and the integral part of numerics (what SUM of int8 gives).
  std::int64_t v = 0;
  const char* end = text + std::strlen(text);
  std::from_chars(text, end, v);
  return v;
}

std::string PgStatement::ColumnText(int index) const {
  if (ColumnIsNull(index)) return {};
  const char* text = PQgetvalue(result_.get(), row_, index);
  const int len = PQgetlength(result_.get(), row_, index);
  if (PQftype(result_.get(), index) == kByteaOid) return DecodeBytea(text, len);
  return std::string(text, static_cast<std::size_t>(len));
}

}  // namespace vrn::backend::sql
