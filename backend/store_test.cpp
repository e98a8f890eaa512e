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

#include "lease_keeper.h"
#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/base64.h"

namespace vrn::backend {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vrn-backend-store-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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

TEST(StoreKeys, KeysAreStoredAsDigestsAndCheckedUntilRevoked) {
  TempDir dir;
  const std::string db = dir.File("b.db");
  auto store = Store::Open(db);
  ASSERT_TRUE(store) << store.error().Message();
  auto key = (*store)->CreateKey("laptop");
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 35u);
  EXPECT_TRUE(key->starts_with("sk-"));
  for (char c : key->substr(3)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *key;

  auto found = (*store)->Authenticate(*key);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "laptop");
  EXPECT_EQ((*found)->owner, "key:" + std::to_string((*found)->id));
  std::string wrong = *key;
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(*(*store)->Authenticate(wrong));

  // Neither the database nor its write-ahead log holds the key itself.
  const std::string bytes = ReadAll(db) + ReadAll(db + "-wal");
  EXPECT_EQ(bytes.find(*key), std::string::npos);
  EXPECT_EQ(bytes.find(key->substr(3)), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto list = (*store)->ListKeys();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].hint, key->substr(0, 7) + "…" + key->substr(31));

  // Revoked by id (a second key) and by the key itself.
  auto second = (*store)->CreateKey("");
  auto by_id = (*store)->RevokeKey("2");
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_FALSE(*(*store)->Authenticate(*second));
  auto by_key = (*store)->RevokeKey(*key);
  ASSERT_TRUE(by_key && *by_key);
  EXPECT_FALSE(*(*store)->Authenticate(*key));
  EXPECT_FALSE(*(*store)->RevokeKey(*key));  // already revoked
  EXPECT_FALSE(*(*store)->RevokeKey("sk-nothing"));

  // A second opening (another process) sees the same keys; the schema is
  // not applied twice.
  auto again = Store::Open(db);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->ListKeys()->size(), 2u);
}

TEST(StoreKeys, HostileTextIsOnlyData) {
  auto store = Store::Open(":memory:");
  ASSERT_TRUE(store);
  auto key = (*store)->CreateKey("x'); DROP TABLE api_keys; --");
  ASSERT_TRUE(key);
  EXPECT_FALSE(*(*store)->RevokeKey("1 OR 1=1"));
  EXPECT_FALSE(*(*store)->Authenticate("' OR '1'='1"));
  auto list = (*store)->ListKeys();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "x'); DROP TABLE api_keys; --");
  EXPECT_TRUE(*(*store)->Authenticate(*key));
}

TEST(StoreExecutions, RepeatsFindWhatTheFirstRequestBecame) {
  auto opened = Store::Open(":memory:");
  ASSERT_TRUE(opened);
  Store& s = **opened;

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

TEST(StoreExecutions, FailedExecutionsRunAgainOnlyWhenSafe) {
  auto opened = Store::Open(":memory:");
  ASSERT_TRUE(opened);
  Store& s = **opened;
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
TEST(StoreExecutions, AbandonedExecutionsFailWithHonestRetryFacts) {
  auto opened = Store::Open(":memory:");
  ASSERT_TRUE(opened);
  Store& s = **opened;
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
TEST(StoreExecutions, ALapsedLeaseFailsAtTheFirstLookOrRepeat) {
  auto opened = Store::Open(":memory:");
  ASSERT_TRUE(opened);
  Store& s = **opened;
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
TEST(StoreExecutions, ARunThatLostItsExecutionDoesNotOverwriteIt) {
  auto opened = Store::Open(":memory:");
  ASSERT_TRUE(opened);
  Store& s = **opened;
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
TEST(StoreExecutions, RenewalKeepsOnlyItsInstancesPendingExecutions) {
  auto opened = Store::Open(":memory:");
  ASSERT_TRUE(opened);
  Store& s = **opened;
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
TEST(StoreExecutions, ConcurrentRequestsOnTwoStoresRunOnce) {
  TempDir dir;
  auto a = Store::Open(dir.File("shared.db"));
  auto b = Store::Open(dir.File("shared.db"));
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
  auto opened = Store::Open(dir.File("keeper.db"));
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
