#include "sqlite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine_test_util.h"

namespace vrn::backend::sql {
namespace {

using testing::Engine;
using testing::TempDir;

class SqlTest : public ::testing::TestWithParam<Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, SqlTest, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         testing::EngineName);

// Statements prepared again for the same text are reused (SQLite): each use
// must start from the first row with no binding left from the last one, and
// two users of the same text at once must not share one statement.
TEST_P(SqlTest, StatementsPreparedAgainStartAfresh) {
  const std::string target = testing::FreshDatabase(GetParam());
  ASSERT_FALSE(target.empty());
  auto db = Database::Open(target);
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a BIGINT, b TEXT)"));
  const char* insert = "INSERT INTO t (a, b) VALUES (?, ?)";
  for (std::int64_t i = 0; i < 3; ++i) {
    auto st = db->Prepare(insert);
    ASSERT_TRUE(st);
    st->Bind(1, i);
    if (i == 1) {
      st->BindNull(2);
    } else {
      st->Bind(2, std::string_view(i == 0 ? "first" : "last"));
    }
    ASSERT_TRUE(st->Run());
  }
  if (GetParam() == Engine::kSqlite) {
    // A parameter left unbound is NULL, never the value of the last use.
    auto st = db->Prepare(insert);
    ASSERT_TRUE(st);
    st->Bind(1, std::int64_t{3});
    ASSERT_TRUE(st->Run());
  }
  const char* select = "SELECT a, b FROM t ORDER BY a";
  {
    auto half = db->Prepare(select);
    ASSERT_TRUE(half && *half->Step());
    EXPECT_EQ(half->ColumnText(1), "first");
  }  // dropped after one row
  auto outer = db->Prepare(select);
  ASSERT_TRUE(outer && *outer->Step());
  EXPECT_EQ(outer->ColumnInt(0), 0);
  {
    auto inner = db->Prepare(select);
    ASSERT_TRUE(inner);
    std::int64_t rows = 0;
    while (*inner->Step()) {
      EXPECT_EQ(inner->ColumnInt(0), rows);
      EXPECT_EQ(inner->ColumnIsNull(1), rows == 1 || rows == 3) << "row " << rows;
      ++rows;
    }
    EXPECT_EQ(rows, GetParam() == Engine::kSqlite ? 4 : 3);
  }
  ASSERT_TRUE(*outer->Step());
  EXPECT_EQ(outer->ColumnInt(0), 1) << "the outer statement keeps its own place";

  // Bytes bound without a copy are stored whole, NUL bytes included.
  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(db->Exec(GetParam() == Engine::kSqlite ? "CREATE TABLE u (b BLOB)" : "CREATE TABLE u (b BYTEA)"));
  auto up = db->Prepare("INSERT INTO u (b) VALUES (?)");
  ASSERT_TRUE(up);
  up->BindBlobRef(1, bytes);
  ASSERT_TRUE(up->Run());
  auto back = db->Prepare("SELECT b FROM u");
  ASSERT_TRUE(back && *back->Step());
  EXPECT_EQ(back->ColumnText(0), bytes);
}

// A statement still held when its connection goes is finalised when it goes
// itself (checked by the sanitizer build).
TEST(Sqlite, AStatementMayOutliveItsDatabase) {
  std::optional<Statement> kept;
  {
    auto db = Database::Open(":memory:");
    ASSERT_TRUE(db);
    auto st = db->Prepare("SELECT 1");
    ASSERT_TRUE(st);
    kept = std::move(*st);
    auto again = db->Prepare("SELECT 2");
    ASSERT_TRUE(again);
  }
  kept.reset();
}

// With a checkpointer the serving connection never copies its log into the
// database file on commit; Run does, and readers see every row throughout.
TEST(Sqlite, CheckpointsRunOnlyWhenAsked) {
  TempDir dir;
  const std::string path = dir / "c.db";
  auto db = Database::Open(path);
  ASSERT_TRUE(db);
  auto none = Checkpointer::Start(*db, ":memory:");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto cp = Checkpointer::Start(*db, path);
  ASSERT_TRUE(cp && cp->has_value()) << (cp ? "" : cp.error().Message());
  ASSERT_TRUE(db->Exec("CREATE TABLE t (b BLOB)"));
  // Well past the log size at which a connection checkpoints by default.
  const std::string blob(64 * 1024, 'x');
  constexpr int kRows = 160;
  for (int i = 0; i < kRows; ++i) {
    auto st = db->Prepare("INSERT INTO t (b) VALUES (?)");
    ASSERT_TRUE(st);
    st->BindBlobRef(1, blob);
    ASSERT_TRUE(st->Run());
  }
  const auto data_size = static_cast<std::uintmax_t>(kRows) * blob.size();
  EXPECT_LT(std::filesystem::file_size(path), data_size / 4) << "checkpointed on commit";
  ASSERT_TRUE((*cp)->Run());
  EXPECT_GE(std::filesystem::file_size(path), data_size);
  auto reader = Database::Open(path);
  ASSERT_TRUE(reader);
  auto count = reader->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count && *count->Step());
  EXPECT_EQ(count->ColumnInt(0), kRows);
}

}  // namespace
}  // namespace vrn::backend::sql
