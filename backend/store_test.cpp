#include "store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "lease_keeper.h"
#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/base64.h"
#include "postgres.h"

namespace vrn::backend {
namespace {

using testing::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Execution Request(const std::string& owner, const std::string& key, const std::string& hash = "h1",
                  const std::string& instance = "i1") {
  Execution e;
  e.owner = owner;
  e.idempotency_key = key;
  e.request_hash = hash;
  e.model = "demo";
  e.protocol = "p";
  e.stream = true;
  e.request_id = "req_1";
  e.instance = instance;
  return e;
}

Outcome Failed(std::optional<bool> safe) {
  Outcome o;
  o.status = "failed";
  o.http_status = 503;
  o.error_code = "UPSTREAM_UNAVAILABLE";
  o.safe_to_retry = safe;
  o.upstream_attempted = false;
  return o;
}

using testing::Engine;

// Runs against SQLite and PostgreSQL alike, each test on a new database.
class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  // A new store on a new database (a file in dir_ for SQLite).
  std::unique_ptr<Store> OpenFresh() {
    db_ = testing::FreshDatabase(GetParam(), dir_ / "b.db");
    if (db_.empty()) return nullptr;
    auto store = Store::Open(db_);
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }
  bool Sqlite() const { return GetParam() == Engine::kSqlite; }

  TempDir dir_;
  std::string db_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         testing::EngineName);

TEST_P(StoreTest, KeysAreStoredAsDigestsAndCheckedUntilRevoked) {
  auto store = OpenFresh();
  ASSERT_TRUE(store);
  const std::string& db = db_;
  auto key = store->CreateKey("laptop");
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 35u);
  EXPECT_TRUE(key->starts_with("sk-"));
  for (char c : key->substr(3)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *key;

  auto found = store->Authenticate(*key);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "laptop");
  EXPECT_EQ((*found)->owner, "key:" + std::to_string((*found)->id));
  std::string wrong = *key;
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(*store->Authenticate(wrong));

  if (Sqlite()) {
    // Neither the database nor its write-ahead log holds the key itself.
    const std::string bytes = ReadAll(db) + ReadAll(db + "-wal");
    EXPECT_EQ(bytes.find(*key), std::string::npos);
    EXPECT_EQ(bytes.find(key->substr(3)), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  } else {
    // What the server stores is the digest, byte for byte.
    auto stored = store->WithDatabase([](sql::Database& d) -> Result<std::string> {
      auto st = d.Prepare("SELECT key_hash FROM api_keys");
      if (!st) return Fail(st.error());
      if (auto row = st->Step(); !row || !*row) return Fail("no key row");
      return st->ColumnText(0);
    });
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(*stored, crypto::Sha256(*key));
  }

  auto list = store->ListKeys();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].hint, key->substr(0, 7) + "…" + key->substr(31));

  // Revoked by id (a second key) and by the key itself.
  auto second = store->CreateKey("");
  auto by_id = store->RevokeKey("2");
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_FALSE(*store->Authenticate(*second));
  auto by_key = store->RevokeKey(*key);
  ASSERT_TRUE(by_key && *by_key);
  EXPECT_FALSE(*store->Authenticate(*key));
  EXPECT_FALSE(*store->RevokeKey(*key));  // already revoked
  EXPECT_FALSE(*store->RevokeKey("sk-nothing"));

  // A second opening (another process) sees the same keys; the schema is
  // not applied twice.
  auto again = Store::Open(db);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->ListKeys()->size(), 2u);
}

TEST_P(StoreTest, HostileTextIsOnlyData) {
  auto store = OpenFresh();
  ASSERT_TRUE(store);
  auto key = store->CreateKey("x'); DROP TABLE api_keys; --");
  ASSERT_TRUE(key);
  EXPECT_FALSE(*store->RevokeKey("1 OR 1=1"));
  EXPECT_FALSE(*store->Authenticate("' OR '1'='1"));
  auto list = store->ListKeys();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "x'); DROP TABLE api_keys; --");
  EXPECT_TRUE(*store->Authenticate(*key));
}

TEST_P(StoreTest, RepeatsFindWhatTheFirstRequestBecame) {
  auto opened = OpenFresh();
  ASSERT_TRUE(opened);
  Store& s = *opened;

  auto first = s.Begin(Request("key:1", "k"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, BeginKind::kStarted);
  const std::string id = first->execution.id;
  EXPECT_TRUE(id.starts_with("exec_"));
  EXPECT_EQ(first->execution.status, "pending");

  EXPECT_EQ(s.Begin(Request("key:1", "k"))->kind, BeginKind::kRunning);
  EXPECT_EQ(s.Begin(Request("key:1", "k", "other"))->kind, BeginKind::kConflict);
  // Another owner's key space is separate.
  EXPECT_EQ(s.Begin(Request("key:2", "k"))->kind, BeginKind::kStarted);
  EXPECT_FALSE(*s.FindById("key:2", id));

  Outcome done;
  done.status = "completed";
  done.http_status = 200;
  done.result_content_type = "text/event-stream";
  done.result_body = std::string("data: [DONE]\n\n");
  ASSERT_TRUE(s.Finish(id, done));
  auto repeat = s.Begin(Request("key:1", "k"));
  EXPECT_EQ(repeat->kind, BeginKind::kCompleted);
  EXPECT_EQ(repeat->execution.result_body, "data: [DONE]\n\n");
  EXPECT_GT(repeat->execution.completed_at, 0);

  // Requests without a key are recorded but never matched.
  EXPECT_EQ(s.Begin(Request("key:1", ""))->kind, BeginKind::kStarted);
  EXPECT_EQ(s.Begin(Request("key:1", ""))->kind, BeginKind::kStarted);
}

TEST_P(StoreTest, FailedExecutionsRunAgainOnlyWhenSafe) {
  auto opened = OpenFresh();
  ASSERT_TRUE(opened);
  Store& s = *opened;
  struct Case {
    std::optional<bool> safe;
    BeginKind want;
  };
  int n = 0;
  for (const Case& c : {Case{true, BeginKind::kRestarted}, Case{false, BeginKind::kFailed},
                        Case{std::nullopt, BeginKind::kFailed}}) {
    const std::string key = "k" + std::to_string(n++);
    auto b = s.Begin(Request("key:1", key));
    ASSERT_TRUE(s.Finish(b->execution.id, Failed(c.safe)));
    auto again = s.Begin(Request("key:1", key));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, c.want) << key;
    if (c.want == BeginKind::kRestarted) {
      EXPECT_EQ(again->execution.status, "pending");
      EXPECT_EQ(again->execution.attempts, 2);
      EXPECT_TRUE(again->execution.error_code.empty());
    } else {
      EXPECT_EQ(again->execution.error_code, "UPSTREAM_UNAVAILABLE");
    }
  }
  auto r = s.Begin(Request("key:1", "review"));
  Outcome review;
  review.status = "needs_review";
  ASSERT_TRUE(s.Finish(r->execution.id, review));
  EXPECT_EQ(s.Begin(Request("key:1", "review"))->kind, BeginKind::kNeedsReview);
}

// Moves an execution's lease into the past, as if its instance had died.
void ExpireLease(Store& s, const std::string& id) {
  s.WithDatabase([&](sql::Database& db) {
    auto st = db.Prepare("UPDATE executions SET lease_until = 1 WHERE id = ?");
    ASSERT_TRUE(st);
    st->Bind(1, id);
    ASSERT_TRUE(st->Run());
  });
}

// The sweep fails only pending executions whose lease has passed.
TEST_P(StoreTest, AbandonedExecutionsFailWithHonestRetryFacts) {
  auto opened = OpenFresh();
  ASSERT_TRUE(opened);
  Store& s = *opened;
  auto quiet = s.Begin(Request("key:1", "quiet"));
  auto reached = s.Begin(Request("key:1", "reached"));
  ASSERT_TRUE(s.MarkUpstreamAttempted(reached->execution.id));
  auto live = s.Begin(Request("key:1", "live"), std::chrono::hours(1));
  ASSERT_TRUE(quiet && reached && live);
  EXPECT_GE(live->execution.lease_until, UnixMillis() + 3'500'000);
  ExpireLease(s, quiet->execution.id);
  ExpireLease(s, reached->execution.id);

  auto n = s.FailAbandoned();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto q = *s.FindByKey("key:1", "quiet");
  EXPECT_EQ(q->status, "failed");
  EXPECT_EQ(q->error_code, "INFERENCE_FAILED");
  EXPECT_EQ(q->safe_to_retry, true);
  EXPECT_EQ(q->upstream_attempted, false);
  EXPECT_EQ(q->lease_until, 0);
  auto r = *s.FindByKey("key:1", "reached");
  EXPECT_EQ(r->safe_to_retry, false);
  EXPECT_EQ(r->upstream_attempted, true);
  EXPECT_EQ((*s.FindByKey("key:1", "live"))->status, "pending");
  EXPECT_EQ(*s.FailAbandoned(), 0);

  // Pruning keeps pending executions.
  auto pruned = s.Prune(UnixNow() + 10);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 2);
  EXPECT_TRUE(*s.FindByKey("key:1", "live"));
}

// A lapsed lease is noticed by the first lookup or repeat, with no sweep:
// lookups answer failed, a repeat runs a safe one again at once; a live
// lease is never taken.
TEST_P(StoreTest, ALapsedLeaseFailsAtTheFirstLookOrRepeat) {
  auto opened = OpenFresh();
  ASSERT_TRUE(opened);
  Store& s = *opened;
  struct Case {
    std::string key;
    bool reached;
    bool by_id;
    BeginKind repeat;
  };
  for (const Case& c : {Case{"quiet", false, false, BeginKind::kRestarted}, Case{"quiet-id", false, true, BeginKind::kRestarted},
                        Case{"reached", true, false, BeginKind::kFailed}}) {
    SCOPED_TRACE(c.key);
    auto b = s.Begin(Request("key:1", c.key));
    ASSERT_TRUE(b);
    const std::string id = b->execution.id;
    if (c.reached) {
      ASSERT_TRUE(s.MarkUpstreamAttempted(id));
    }
    EXPECT_EQ(s.Begin(Request("key:1", c.key, "h1", "i2"))->kind, BeginKind::kRunning);  // live: not taken
    ExpireLease(s, id);
    auto seen = c.by_id ? s.FindById("key:1", id) : s.FindByKey("key:1", c.key);
    ASSERT_TRUE(seen && *seen);
    EXPECT_EQ((*seen)->status, "failed");
    EXPECT_EQ((*seen)->error_code, "INFERENCE_FAILED");
    EXPECT_EQ((*seen)->safe_to_retry, !c.reached);
    auto again = s.Begin(Request("key:1", c.key, "h1", "i2"), std::chrono::hours(1));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, c.repeat);
    EXPECT_EQ(again->execution.id, id);
    if (c.repeat == BeginKind::kRestarted) {
      EXPECT_EQ(again->execution.attempts, 2);
      EXPECT_GE(again->execution.lease_until, UnixMillis() + 3'500'000);
    }
  }
  // A repeat alone (no lookup first) fails the lapsed run and starts it again
  // in the same transaction.
  auto b = s.Begin(Request("key:1", "repeat-only"));
  ExpireLease(s, b->execution.id);
  auto again = s.Begin(Request("key:1", "repeat-only", "h1", "i2"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, BeginKind::kRestarted);
  EXPECT_EQ(again->execution.status, "pending");

  // The instance that runs it is alive (it is the one asking): its lookups,
  // repeats and sweeps leave it running whatever the lease says.
  auto own = s.Begin(Request("key:1", "own"));
  ExpireLease(s, own->execution.id);
  EXPECT_EQ((*s.FindByKey("key:1", "own", "i1"))->status, "pending");
  EXPECT_EQ((*s.FindById("key:1", own->execution.id, "i1"))->status, "pending");
  EXPECT_EQ(s.Begin(Request("key:1", "own"))->kind, BeginKind::kRunning);
  EXPECT_EQ(*s.FailAbandoned("i1"), 0);
  EXPECT_EQ((*s.FindByKey("key:1", "own", "i2"))->status, "failed");
}

// After its lease lapsed and a repeat took the execution over, the old run
// ends without overwriting the new one; the owning run's outcome is written
// and ends the lease.
TEST_P(StoreTest, ARunThatLostItsExecutionDoesNotOverwriteIt) {
  auto opened = OpenFresh();
  ASSERT_TRUE(opened);
  Store& s = *opened;
  auto first = s.Begin(Request("key:1", "k"));
  ExpireLease(s, first->execution.id);
  auto second = s.Begin(Request("key:1", "k", "h1", "i2"));
  ASSERT_EQ(second->kind, BeginKind::kRestarted);

  Outcome late;
  late.status = "completed";
  late.result_body = std::string("stale");
  late.attempt = first->execution.attempts;
  ASSERT_TRUE(s.Finish(first->execution.id, late));
  auto now = *s.FindByKey("key:1", "k");
  EXPECT_EQ(now->status, "pending");
  EXPECT_GT(now->lease_until, 0);

  Outcome done = late;
  done.result_body = std::string("fresh");
  done.attempt = second->execution.attempts;
  ASSERT_TRUE(s.Finish(first->execution.id, done));
  now = *s.FindByKey("key:1", "k");
  EXPECT_EQ(now->status, "completed");
  EXPECT_EQ(now->result_body, "fresh");
  EXPECT_EQ(now->lease_until, 0);
  // A final state is final: nothing overwrites it.
  ASSERT_TRUE(s.Finish(first->execution.id, Failed(true)));
  EXPECT_EQ((*s.FindByKey("key:1", "k"))->status, "completed");
}

// Renewal extends the leases of its own instance's pending executions only.
TEST_P(StoreTest, RenewalKeepsOnlyItsInstancesPendingExecutions) {
  auto opened = OpenFresh();
  ASSERT_TRUE(opened);
  Store& s = *opened;
  Execution other = Request("key:1", "other");
  other.instance = "i2";
  auto mine = s.Begin(Request("key:1", "mine"));
  auto theirs = s.Begin(other);
  auto done = s.Begin(Request("key:1", "done"));
  Outcome completed;
  completed.status = "completed";
  ASSERT_TRUE(s.Finish(done->execution.id, completed));
  ExpireLease(s, mine->execution.id);
  ExpireLease(s, theirs->execution.id);

  auto renewed = s.RenewLeases("i1", std::chrono::hours(1));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(*renewed, 1);
  EXPECT_EQ(*s.FailAbandoned(), 1);
  EXPECT_EQ((*s.FindByKey("key:1", "mine"))->status, "pending");
  EXPECT_EQ((*s.FindByKey("key:1", "other"))->status, "failed");
  EXPECT_EQ((*s.FindByKey("key:1", "done"))->lease_until, 0);
}

// Two stores on one file stand for two instances on one database: of many
// concurrent requests with one key, exactly one starts the execution.
TEST_P(StoreTest, ConcurrentRequestsOnTwoStoresRunOnce) {
  auto first = OpenFresh();
  ASSERT_TRUE(first);
  auto a = Store::Open(db_);
  auto b = Store::Open(db_);
  ASSERT_TRUE(a && b);
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    const std::string key = "race-" + std::to_string(round);
    std::atomic<int> ready{0};
    std::vector<Result<BeginResult>> results(kThreads, Fail("not run"));
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          Store& s = i % 2 == 0 ? **a : **b;
          Execution e = Request("key:1", key);
          e.instance = i % 2 == 0 ? "a" : "b";
          ready.fetch_add(1);
          while (ready.load() < kThreads) std::this_thread::yield();
          results[static_cast<std::size_t>(i)] = s.Begin(std::move(e));
        });
      }
    }
    int started = 0;
    std::set<std::string> ids;
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().Message();
      if (r->kind == BeginKind::kStarted) ++started;
      else EXPECT_EQ(r->kind, BeginKind::kRunning);
      ids.insert(r->execution.id);
    }
    EXPECT_EQ(started, 1) << key;
    EXPECT_EQ(ids.size(), 1u) << key;
  }
}

// The keeper renews its instance's leases and fails a dead instance's; when
// it cannot renew for longer than a lease it says so.
TEST(LeaseKeeper, RenewsItsOwnFailsTheDeadAndReportsALapse) {
  TempDir dir;
  auto opened = Store::Open(dir / "keeper.db");
  ASSERT_TRUE(opened);
  Store& s = **opened;
  constexpr auto kLease = std::chrono::milliseconds(1500);
  Execution dead = Request("key:1", "dead");
  dead.instance = "gone";
  auto gone = s.Begin(dead);
  auto mine = s.Begin(Request("key:1", "mine"), kLease);
  ExpireLease(s, gone->execution.id);

  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> reports;
  auto ctx = Context::Make();
  auto keeper = std::make_unique<LeaseKeeper>(s, "i1", kLease, ctx, [&](const std::string& line) {
    std::lock_guard lock(mu);
    reports.push_back(line);
    cv.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto renewed = [&] { return (*s.FindByKey("key:1", "mine"))->lease_until > mine->execution.lease_until; };
  while (!renewed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(renewed());
  EXPECT_EQ((*s.FindByKey("key:1", "mine"))->status, "pending");
  while ((*s.FindByKey("key:1", "dead"))->status == "pending" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ((*s.FindByKey("key:1", "dead"))->status, "failed");

  ASSERT_TRUE(s.ForbidWrites());  // the database stops taking writes
  auto lapses = [&] {
    return std::count_if(reports.begin(), reports.end(),
                         [](const std::string& r) { return r.find("cannot renew execution leases") != std::string::npos; });
  };
  {
    std::unique_lock lock(mu);
    ctx->WaitUntil(lock, cv, std::chrono::steady_clock::now() + std::chrono::seconds(30), [&] { return lapses() > 0; });
    ASSERT_EQ(lapses(), 1);
  }
  keeper.reset();  // stops promptly
  std::lock_guard lock(mu);
  EXPECT_EQ(lapses(), 1) << "a lapse is reported once";
}

TEST_P(StoreTest, BlobsComeBackByteForByte) {
  auto opened = OpenFresh();
  ASSERT_TRUE(opened);
  Store& s = *opened;
  std::string bytes("\0\x01\xff\x80 \\x00 '\"?", 12);
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  auto begun = s.Begin(Request("key:1", "blob", bytes));
  ASSERT_TRUE(begun) << begun.error().Message();
  Outcome done;
  done.status = "completed";
  done.result_body = bytes + bytes;
  ASSERT_TRUE(s.Finish(begun->execution.id, done));
  auto found = s.FindById("key:1", begun->execution.id);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->request_hash, bytes);
  EXPECT_EQ((*found)->result_body, bytes + bytes);
  // The hash is matched as bytes too: the same request is recognised.
  EXPECT_EQ(s.Begin(Request("key:1", "blob", bytes))->kind, BeginKind::kCompleted);
  // An empty blob stays empty, not NULL.
  done.result_body = std::string();
  auto other = s.Begin(Request("key:1", "empty"));
  ASSERT_TRUE(s.Finish(other->execution.id, done));
  EXPECT_EQ((*s.FindById("key:1", other->execution.id))->result_body, std::string());
  // Text is kept whole or refused, never cut at a NUL byte.
  const std::string nul_name("a\0b", 3);
  auto key = s.CreateKey(nul_name);
  if (Sqlite()) {
    ASSERT_TRUE(key);
    EXPECT_EQ((*s.Authenticate(*key))->name, nul_name);
  } else {
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().Message().find("NUL"), std::string::npos) << key.error().Message();
  }
}

// The fault hooks of the service tests: a write refused as by a read-only
// database; a full disk exists for SQLite only.
TEST_P(StoreTest, ForbiddenWritesFailAndReadsGoOn) {
  auto store = OpenFresh();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateKey("before"));
  auto frozen = store->FreezeSize();
  EXPECT_EQ(frozen.has_value(), Sqlite());
  if (!frozen) {
    EXPECT_NE(frozen.error().Message().find("not supported on PostgreSQL"), std::string::npos);
  }
  ASSERT_TRUE(store->ForbidWrites());
  EXPECT_FALSE(store->CreateKey("after"));
  auto list = store->ListKeys();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->size(), 1u);
}

// ---- PostgreSQL only ---------------------------------------------------------

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::FreshDatabase(Engine::kPostgres);
    ASSERT_FALSE(db_.empty());
  }
  std::string db_;
};

TEST_F(PostgresStoreTest, InstancesStartingTogetherMigrateOnce) {
  constexpr int kInstances = 4;
  std::vector<Result<std::unique_ptr<Store>>> opened;
  for (int i = 0; i < kInstances; ++i) opened.emplace_back(Fail("not run"));
  {
    std::vector<std::jthread> starts;
    for (int i = 0; i < kInstances; ++i) starts.emplace_back([&, i] { opened[i] = Store::Open(db_); });
  }
  for (auto& o : opened) ASSERT_TRUE(o) << o.error().Message();
  auto version = (*opened[0])->WithDatabase([](sql::Database& d) -> Result<std::int64_t> {
    auto st = d.Prepare("SELECT COUNT(*), MAX(version) FROM schema_version");
    if (!st) return Fail(st.error());
    if (auto row = st->Step(); !row || !*row) return Fail("no version");
    if (st->ColumnInt(0) != 1) return Fail("schema_version has " + st->ColumnText(0) + " rows");
    return st->ColumnInt(1);
  });
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(*version, 5);
  // Every instance works on the one schema, and ids are shared, not reused.
  auto a = (*opened[1])->CreateKey("a");
  auto b = (*opened[2])->CreateKey("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*opened[3])->RevokeKey("2"));
  auto c = (*opened[0])->CreateKey("c");
  auto list = (*opened[3])->ListKeys();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list->back().id, 3);
}

TEST_F(PostgresStoreTest, AWrongPasswordIsAClearErrorThatDoesNotShowIt) {
  std::string error;
  auto* cluster = testing::SharedCluster(&error);
  ASSERT_TRUE(cluster) << error;
  const std::string wrong = "Wrong-Secret-" + crypto::RandomAlnum(12);
  const std::string name = db_.substr(db_.rfind('/') + 1);
  auto store = Store::Open(cluster->Url(name, wrong));
  ASSERT_FALSE(store);
  const std::string msg = store.error().Message();
  EXPECT_EQ(msg.find(wrong), std::string::npos) << msg;
  EXPECT_NE(msg.find("postgres://vrn_test:***@127.0.0.1:" + std::to_string(cluster->Port()) + "/" + name), std::string::npos)
      << msg;
  EXPECT_NE(msg.find("password authentication failed"), std::string::npos) << msg;
}

TEST_F(PostgresStoreTest, ALostConnectionFailsOneCallAndIsMadeAgain) {
  auto opened = Store::Open(db_);
  ASSERT_TRUE(opened) << opened.error().Message();
  Store& s = **opened;
  ASSERT_TRUE(s.CreateKey("before"));
  auto killer = Store::Open(db_);
  ASSERT_TRUE(killer);
  auto killed = (*killer)->WithDatabase([](sql::Database& d) {
    return d.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                  "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  });
  ASSERT_TRUE(killed) << killed.error().Message();
  auto lost = s.ListKeys();
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().Message().find("connection"), std::string::npos) << lost.error().Message();
  EXPECT_EQ(lost.error().Message().find(testing::SharedCluster(nullptr)->Password()), std::string::npos);
  auto again = s.ListKeys();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->size(), 1u);
}

// A transaction whose connection is lost is never continued on a new
// connection: its later statements fail until it is rolled back.
TEST_F(PostgresStoreTest, AStatementOfALostTransactionNeverRunsOnItsOwn) {
  ASSERT_TRUE(Store::Open(db_));  // the schema
  auto db = sql::Database::Open(db_);
  ASSERT_TRUE(db) << db.error().Message();
  auto other = sql::Database::Open(db_);
  ASSERT_TRUE(other);
  auto count_keys = [&](sql::Database& d) -> std::int64_t {
    auto st = d.Prepare("SELECT COUNT(*) FROM api_keys");
    EXPECT_TRUE(st && st->Step().value_or(false));
    return st ? st->ColumnInt(0) : -1;
  };
  auto insert = [&](std::string_view name) {
    auto st = db->Prepare("INSERT INTO api_keys (key_hash, hint, name, created_at) VALUES (?, 'h', ?, 0)");
    if (!st) return Result<void>(Fail(st.error()));
    st->BindBlob(1, crypto::Sha256(name)).Bind(2, name);
    return st->Run();
  };
  {
    sql::Transaction tx(*db);
    ASSERT_TRUE(tx.Begin());
    ASSERT_TRUE(insert("first"));
    ASSERT_TRUE(other->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                            "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
    EXPECT_FALSE(insert("second"));
    auto third = insert("third");
    ASSERT_FALSE(third);
    EXPECT_NE(third.error().Message().find("lost during a transaction"), std::string::npos) << third.error().Message();
    EXPECT_FALSE(tx.Commit());
  }
  EXPECT_EQ(count_keys(*other), 0);
  // Once the transaction is over, the connection is made again.
  ASSERT_TRUE(insert("after"));
  EXPECT_EQ(count_keys(*db), 1);
}

TEST(PostgresText, UrlsAreShownWithoutTheirPassword) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"postgres://u:s3cret@db.example:5432/vrn", "postgres://u:***@db.example:5432/vrn"},
      {"postgresql://u:p@ss@host/db?sslmode=require", "postgresql://u:***@host/db?sslmode=require"},
      {"postgres://u@host/db?password=s3cret&sslmode=require", "postgres://u@host/db?password=***&sslmode=require"},
      {"postgres://host/db", "postgres://host/db"},
      {"postgres://u:@host", "postgres://u:***@host"},
  };
  for (const Case& c : cases) EXPECT_EQ(sql::MaskPostgresUrl(c.url), c.shown) << c.url;
}

TEST(PostgresText, PlaceholdersAreNumberedOutsideQuotesAndComments) {
  struct Case {
    const char* sql;
    const char* want;
    int count;
  } cases[] = {
      {"SELECT a FROM t WHERE a = ? AND b = ?", "SELECT a FROM t WHERE a = $1 AND b = $2", 2},
      {"SELECT '?', \"a?\" FROM t WHERE x = ?", "SELECT '?', \"a?\" FROM t WHERE x = $1", 1},
      {"SELECT 'it''s ?' WHERE y = ?", "SELECT 'it''s ?' WHERE y = $1", 1},
      {"SELECT 1 -- why?\nWHERE z = ? /* ? */", "SELECT 1 -- why?\nWHERE z = $1 /* ? */", 1},
      {"SELECT 1", "SELECT 1", 0},
  };
  for (const Case& c : cases) {
    int n = -1;
    EXPECT_EQ(sql::NumberPlaceholders(c.sql, &n), c.want) << c.sql;
    EXPECT_EQ(n, c.count) << c.sql;
  }
}

TEST(Crypto, RandomKeysUseTheWholeAlphabet) {
  std::string all;
  for (int i = 0; i < 200; ++i) all += crypto::RandomAlnum(32);
  for (char c : std::string("AZaz09")) EXPECT_NE(all.find(c), std::string::npos) << c;
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(crypto::Hex(crypto::Sha256("abc")).substr(0, 16), "ba7816bf8f01cfea");
  EXPECT_TRUE(crypto::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(crypto::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(crypto::ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace vrn::backend
