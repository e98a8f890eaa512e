// Several real `vrn-backend serve` processes on one database: a request is
// run once whichever instances it reaches, every instance sees what another
// runs, and what a killed instance was running fails once its lease lapses.
//
// The database is the suite's parameter: DbFor() gives the --db value of
// each kind the suite runs on.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend_process.h"
#include "engine_test_util.h"
#include "sqlite.h"
#include "test_util.h"

namespace vrn::backend {
namespace {

using json = nlohmann::json;
using testing::chat_body;
using testing::parse_stream;
using Clock = std::chrono::steady_clock;

// The databases the suite runs on.
enum class DatabaseKind { kSqliteFile, kPostgres };

std::string KindName(const ::testing::TestParamInfo<DatabaseKind>& info) {
  switch (info.param) {
    case DatabaseKind::kSqliteFile: return "SqliteFile";
    case DatabaseKind::kPostgres: return "Postgres";
  }
  return "Unknown";
}

// The --db value of a fresh database of `kind`, for one test, with `dir`
// as its private directory.
std::string DbFor(DatabaseKind kind, const std::string& dir) {
  switch (kind) {
    case DatabaseKind::kSqliteFile: return dir + "/shared.db";
    case DatabaseKind::kPostgres: return testing::FreshDatabase(testing::Engine::kPostgres);
  }
  return {};
}

std::string Binary() {
  const char* dir = std::getenv("VRN_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/vrn-backend";
}

// Waits, polling, until `done` holds or a generous deadline passes.
template <class F>
bool WaitFor(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class SeveralInstances : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrn-backend-instances-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_ = DbFor(GetParam(), dir_);
  }
  void TearDown() override {
    instances_.clear();  // stops them before their files go
    std::filesystem::remove_all(dir_);
  }

  // Starts one more instance on the shared database with fault mode and a
  // short lease; the first one makes the API key.
  test_support::BackendProcess* Start(int lease_seconds) {
    test_support::BackendOptions opts;
    opts.binary = Binary();
    opts.dir = dir_;
    opts.db = db_;
    opts.create_key = instances_.empty();
    opts.extra_args = {"--faults", "--lease-seconds", std::to_string(lease_seconds)};
    auto started = test_support::BackendProcess::Start(opts);
    if (!started) {
      ADD_FAILURE() << started.error().Message();
      return nullptr;
    }
    if (instances_.empty()) key_ = (*started)->Key();
    instances_.push_back(std::move(*started));
    return instances_.back().get();
  }

  httplib::Headers Auth() const { return {{"Authorization", "Bearer " + key_}}; }

  json Lookup(const std::string& api, const std::string& key) const {
    auto r = httplib::Client(api).Post("/v1/inference/executions/lookup", Auth(),
                                       json({{"idempotency_key", key}}).dump(), "application/json");
    if (!r) return json{{"transport", httplib::to_string(r.error())}};
    return json::parse(r->body, nullptr, false);
  }

  // A scripted answer of about 20 events, `delay_ms` apart: the run lasts
  // long enough to be seen, killed or raced.
  static json Paced(int delay_ms, int times = 1) {
    const std::string text(100, 'x');
    return {{"on", "chat"}, {"times", times}, {"event_delay_ms", delay_ms}, {"reply", {{"content", text}}}};
  }

  static void Faults(const std::string& api, const json& rule) {
    auto r = httplib::Client(api).Post("/_faults", rule.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }

  // How often `api` called its model for idempotency key `key`.
  static int ModelCalls(const std::string& api, const std::string& key) {
    auto r = httplib::Client(api).Get("/_faults");
    if (!r) return -1;
    json by_key = json::parse(r->body, nullptr, false)["model_calls_by_key"];
    return by_key.contains(key) ? by_key[key].get<int>() : 0;
  }

  // A streamed chat request on its own thread, read as it arrives.
  struct Stream {
    std::atomic<int> pieces{0};
    std::atomic<bool> ended{false};
    std::string body;  // complete once `ended`
    std::jthread thread;
  };
  std::unique_ptr<Stream> StartStream(const std::string& api, const json& request) const {
    auto s = std::make_unique<Stream>();
    s->thread = std::jthread([s = s.get(), api, request, headers = Auth()] {
      httplib::Client cli(api);
      cli.set_read_timeout(std::chrono::seconds(120));
      httplib::Request req;
      req.method = "POST";
      req.path = "/v1/chat/completions";
      req.headers = headers;
      req.set_header("Content-Type", "application/json");
      req.body = request.dump();
      std::string got;
      req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
        got.append(data, n);
        s->pieces.fetch_add(1);
        return true;
      };
      httplib::Response res;
      httplib::Error err;
      cli.send(req, res, err);
      s->body = std::move(got);
      s->ended = true;
    });
    return s;
  }

  std::string dir_, db_, key_;
  std::vector<std::unique_ptr<test_support::BackendProcess>> instances_;
};

// The same request sent to two instances at the same moment runs the model
// once: one answers it, the other says it is running or replays the result.
TEST_P(SeveralInstances, TheSameRequestOnTwoInstancesAtOnceRunsTheModelOnce) {
  auto* a = Start(2);
  auto* b = Start(2);
  ASSERT_TRUE(a && b);
  for (auto* i : {a, b}) Faults(i->Api(), Paced(20, 0));

  for (int round = 0; round < 4; ++round) {
    const std::string key = "same-" + std::to_string(round);
    SCOPED_TRACE(key);
    const std::string body = chat_body("hello there", key).dump();
    std::atomic<int> ready{0};
    struct Answer {
      std::string transport_error;  // empty when an answer came
      int status = 0;
      std::string body;
      bool replay = false;
    } results[2];
    {
      std::jthread threads[2];
      for (int n = 0; n < 2; ++n) {
        threads[n] = std::jthread([&, n] {
          httplib::Client cli(n == 0 ? a->Api() : b->Api());
          cli.set_read_timeout(std::chrono::seconds(120));
          ready.fetch_add(1);
          while (ready.load() < 2) std::this_thread::yield();
          auto r = cli.Post("/v1/chat/completions", Auth(), body, "application/json");
          if (!r) {
            results[n].transport_error = httplib::to_string(r.error());
            return;
          }
          results[n] = {"", r->status, r->body, r->get_header_value("X-Idempotent-Replay") == "true"};
        });
      }
    }
    int ran = 0;
    for (const Answer& r : results) {
      ASSERT_EQ(r.transport_error, "");
      if (r.status == 200) {
        if (!r.replay) ++ran;  // else replayed from storage
        EXPECT_TRUE(parse_stream(r.body, true).done) << r.body;
      } else {
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false)["error"]["code"], "IDEMPOTENT_REQUEST_IN_PROGRESS") << r.body;
      }
    }
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(ModelCalls(a->Api(), key) + ModelCalls(b->Api(), key), 1);
    for (auto* i : {a, b}) {
      json e = Lookup(i->Api(), key);
      EXPECT_EQ(e["status"], "completed") << e;
      EXPECT_EQ(e["attempts"], 1) << e;
    }
  }
}

// An instance sees, and leaves alone, what another runs: also one started
// while the run is on, and for longer than a lease, which the running
// instance keeps renewing.
TEST_P(SeveralInstances, AnotherInstanceSeesARunningExecutionAndLeavesItAlone) {
  constexpr int kLease = 1;
  auto* a = Start(kLease);
  ASSERT_TRUE(a);
  Faults(a->Api(), Paced(500));
  auto stream = StartStream(a->Api(), chat_body("hello there", "running"));
  ASSERT_TRUE(WaitFor([&] { return stream->pieces > 0 || stream->ended; }));
  ASSERT_FALSE(stream->ended) << "the paced stream ended at once";
  const auto first_piece = Clock::now();

  auto* b = Start(kLease);  // starting does not fail what A runs
  ASSERT_TRUE(b);
  EXPECT_EQ(Lookup(b->Api(), "running")["status"], "pending");
  // A repeat on B is told the request is running, and runs nothing.
  auto repeat = httplib::Client(b->Api()).Post("/v1/chat/completions", Auth(),
                                               chat_body("hello there", "running").dump(), "application/json");
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->status, 409) << repeat->body;
  EXPECT_EQ(ModelCalls(b->Api(), "running"), 0);

  // Well past two leases, the run still on: A's renewals keep it A's.
  std::this_thread::sleep_until(first_piece + std::chrono::milliseconds(2500 * kLease));
  ASSERT_FALSE(stream->ended) << "the stream ended before two leases passed; make it slower";
  EXPECT_EQ(Lookup(b->Api(), "running")["status"], "pending");

  ASSERT_TRUE(WaitFor([&] { return stream->ended.load(); }));
  EXPECT_TRUE(parse_stream(stream->body, true).done) << stream->body;
  json e = Lookup(b->Api(), "running");
  EXPECT_EQ(e["status"], "completed") << e;
  auto fetched = httplib::Client(b->Api()).Get("/v1/inference/executions/" + e["execution_id"].get<std::string>(), Auth());
  ASSERT_TRUE(fetched);
  EXPECT_EQ(json::parse(fetched->body)["result"]["body"], stream->body);
}

// kill -9 of an instance mid-stream: once its lease lapses another
// instance reports the execution failed (safe to retry: the demo model is
// not an upstream one), and a repeat runs it again there.
TEST_P(SeveralInstances, AKilledInstancesExecutionFailsAfterItsLeaseAndRunsAgainOnRepeat) {
  constexpr int kLease = 1;
  auto* a = Start(kLease);
  auto* b = Start(kLease);
  ASSERT_TRUE(a && b);
  Faults(a->Api(), Paced(500));
  auto stream = StartStream(a->Api(), chat_body("hello there", "killed"));
  ASSERT_TRUE(WaitFor([&] { return stream->pieces > 0 || stream->ended; }));
  ASSERT_FALSE(stream->ended);
  ASSERT_EQ(::kill(a->Child().Pid(), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return stream->ended.load(); }));
  EXPECT_FALSE(parse_stream(stream->body).done);

  json e;
  ASSERT_TRUE(WaitFor([&] {
    e = Lookup(b->Api(), "killed");
    return e["status"] != "pending";
  })) << e;
  EXPECT_EQ(e["status"], "failed") << e;
  EXPECT_EQ(e["error_code"], "INFERENCE_FAILED") << e;
  EXPECT_EQ(e["safe_to_retry"], true) << e;
  EXPECT_EQ(e["upstream_attempted"], false) << e;

  auto repeat = httplib::Client(b->Api()).Post("/v1/chat/completions", Auth(),
                                               chat_body("hello there", "killed").dump(), "application/json");
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->status, 200) << repeat->body;
  EXPECT_NE(repeat->get_header_value("X-Idempotent-Replay"), "true");
  EXPECT_TRUE(parse_stream(repeat->body, true).done) << repeat->body;
  EXPECT_EQ(ModelCalls(b->Api(), "killed"), 1);
  e = Lookup(b->Api(), "killed");
  EXPECT_EQ(e["status"], "completed") << e;
  EXPECT_EQ(e["attempts"], 2) << e;
}

// While the database takes no writes from an instance, its streams go on;
// once its renewals have failed for longer than a lease it says so on
// standard error, and when the database is back the answer is stored.
TEST_P(SeveralInstances, AnInstanceThatCannotRenewKeepsStreamingAndSaysSo) {
  if (GetParam() != DatabaseKind::kSqliteFile) GTEST_SKIP() << "holds the database's write lock the SQLite way";
  constexpr int kLease = 1;
  auto* a = Start(kLease);
  ASSERT_TRUE(a);
  Faults(a->Api(), Paced(700));
  auto stream = StartStream(a->Api(), chat_body("hello there", "unrenewed"));
  ASSERT_TRUE(WaitFor([&] { return stream->pieces > 0 || stream->ended; }));
  {
    // Another connection holds the write lock: A's renewals wait out their
    // busy timeout and fail.
    auto locker = sql::Database::Open(db_);
    ASSERT_TRUE(locker);
    ASSERT_TRUE(locker->Exec("BEGIN IMMEDIATE"));
    const int pieces_before = stream->pieces;
    ASSERT_TRUE(WaitFor([&] { return a->Output().find("cannot renew execution leases") != std::string::npos; }))
        << a->Output();
    EXPECT_GT(stream->pieces.load(), pieces_before) << "the stream stalled while renewals failed";
    ASSERT_FALSE(stream->ended) << "the stream ended before the lock was let go; make it slower";
    ASSERT_TRUE(locker->Exec("ROLLBACK"));
  }
  ASSERT_TRUE(WaitFor([&] { return stream->ended.load(); }));
  EXPECT_TRUE(parse_stream(stream->body, true).done) << stream->body;
  json e = Lookup(a->Api(), "unrenewed");
  EXPECT_EQ(e["status"], "completed") << e;
}

INSTANTIATE_TEST_SUITE_P(Databases, SeveralInstances, ::testing::Values(DatabaseKind::kSqliteFile, DatabaseKind::kPostgres),
                         KindName);

}  // namespace
}  // namespace vrn::backend
