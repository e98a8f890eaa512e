// Tests that run against both SQL engines: a parameter naming the engine,
// and a fresh database of it for each test. PostgreSQL databases come from
// one throw-away cluster per test binary (tests/support/postgres_cluster.h),
// started on first use and stopped when the binary exits.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "postgres_cluster.h"
#include "tools/test_dir.h"

namespace vrn::backend::testing {

enum class Engine { kSqlite, kPostgres };

// A temporary directory, removed with everything in it.
using TempDir = tools::testing::TempDir;

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSqlite ? "Sqlite" : "Postgres";
}
inline void PrintTo(Engine e, std::ostream* os) { *os << (e == Engine::kSqlite ? "SQLite" : "PostgreSQL"); }

// The binary's cluster, or nullptr with `error` set when it cannot start.
inline test_support::PostgresCluster* SharedCluster(std::string* error) {
  struct Shared {
    std::unique_ptr<test_support::PostgresCluster> cluster;
    std::string error;
  };
  static Shared shared = [] {
    Shared s;
    auto c = test_support::PostgresCluster::Start();
    if (c) {
      s.cluster = std::move(*c);
    } else {
      s.error = c.error().Message();
    }
    return s;
  }();
  if (error) *error = shared.error;
  return shared.cluster.get();
}

// A new empty database of `engine`: ":memory:" for SQLite (or a file of
// `sqlite_file` when given), a new database of the shared cluster for
// PostgreSQL. Empty after a test failure that says why.
inline std::string FreshDatabase(Engine engine, const std::string& sqlite_file = ":memory:") {
  if (engine == Engine::kSqlite) return sqlite_file;
  std::string error;
  auto* cluster = SharedCluster(&error);
  if (!cluster) {
    ADD_FAILURE() << "no PostgreSQL for the tests: " << error;
    return {};
  }
  auto url = cluster->CreateDatabase();
  if (!url) {
    ADD_FAILURE() << url.error().Message();
    return {};
  }
  return *url;
}

}  // namespace vrn::backend::testing
