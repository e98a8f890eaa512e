#include "store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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

Execution Request(const std::string& owner, const std::string& key, const std::string& hash = "h1") {
  Execution e;
  e.owner = owner;
  e.idempotency_key = key;
  e.request_hash = hash;
  e.model = "demo";
  e.protocol = "p";
  e.stream = true;
  e.request_id = "req_1";
  e.instance = "i1";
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

  auto first = s.begin(Request("key:1", "k"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, BeginKind::kStarted);
  const std::string id = first->execution.id;
  EXPECT_TRUE(id.starts_with("exec_"));
  EXPECT_EQ(first->execution.status, "pending");

  EXPECT_EQ(s.begin(Request("key:1", "k"))->kind, BeginKind::kRunning);
  EXPECT_EQ(s.begin(Request("key:1", "k", "other"))->kind, BeginKind::kConflict);
  // Another owner's key space is separate.
  EXPECT_EQ(s.begin(Request("key:2", "k"))->kind, BeginKind::kStarted);
  EXPECT_FALSE(*s.FindById("key:2", id));

  Outcome done;
  done.status = "completed";
  done.http_status = 200;
  done.result_content_type = "text/event-stream";
  done.result_body = std::string("data: [DONE]\n\n");
  ASSERT_TRUE(s.Finish(id, done));
  auto repeat = s.begin(Request("key:1", "k"));
  EXPECT_EQ(repeat->kind, BeginKind::kCompleted);
  EXPECT_EQ(repeat->execution.result_body, "data: [DONE]\n\n");
  EXPECT_GT(repeat->execution.completed_at, 0);

  // Requests without a key are recorded but never matched.
  EXPECT_EQ(s.begin(Request("key:1", ""))->kind, BeginKind::kStarted);
  EXPECT_EQ(s.begin(Request("key:1", ""))->kind, BeginKind::kStarted);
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
    auto b = s.begin(Request("key:1", key));
    ASSERT_TRUE(s.Finish(b->execution.id, Failed(c.safe)));
    auto again = s.begin(Request("key:1", key));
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
  auto r = s.begin(Request("key:1", "review"));
  Outcome review;
  review.status = "needs_review";
  ASSERT_TRUE(s.Finish(r->execution.id, review));
  EXPECT_EQ(s.begin(Request("key:1", "review"))->kind, BeginKind::kNeedsReview);
}

TEST(StoreExecutions, AbandonedExecutionsFailWithHonestRetryFacts) {
  auto opened = Store::Open(":memory:");
  ASSERT_TRUE(opened);
  Store& s = **opened;
  auto quiet = s.begin(Request("key:1", "quiet"));
  auto reached = s.begin(Request("key:1", "reached"));
  ASSERT_TRUE(s.MarkUpstreamAttempted(reached->execution.id));
  Execution mine = Request("key:1", "mine");
  mine.instance = "i2";
  auto own = s.begin(mine);

  auto n = s.FailAbandoned("i2");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto q = *s.FindByKey("key:1", "quiet");
  EXPECT_EQ(q->status, "failed");
  EXPECT_EQ(q->safe_to_retry, true);
  EXPECT_EQ(q->upstream_attempted, false);
  auto r = *s.FindByKey("key:1", "reached");
  EXPECT_EQ(r->safe_to_retry, false);
  EXPECT_EQ(r->upstream_attempted, true);
  EXPECT_EQ((*s.FindByKey("key:1", "mine"))->status, "pending");

  // Pruning keeps pending executions.
  auto pruned = s.Prune(UnixNow() + 10);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 2);
  EXPECT_TRUE(*s.FindByKey("key:1", "mine"));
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
