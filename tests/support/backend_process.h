// A real vrn-backend process for tests and benchmarks: a private database
// in a given directory, optionally one API key made with `keys create`, and
// `serve` on free loopback ports. Start() returns once the service has
// printed both of its address lines; its output is read from then on and
// kept (the tail) for diagnostics.
//
// The process is owned: destroying the object ends it (SIGTERM, a short
// wait for a clean stop, then SIGKILL of its group) and reaps it. No gtest
// here, so that benchmarks use the same code as the tests.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace vrn::test_support {

struct BackendOptions {
  std::string binary;  // path of vrn-backend
  std::string dir;     // private directory; the database is dir/backend.db unless `db` is given
  std::string db;      // the --db value: a database several processes share (empty: dir/backend.db)
  std::string model = "demo";
  bool create_key = true;              // run `keys create` first
  std::vector<std::string> extra_args;  // appended to `serve`, e.g. {"--faults"}
  std::chrono::milliseconds start_limit{20000};
};

class BackendProcess {
 public:
  static Result<std::unique_ptr<BackendProcess>> Start(const BackendOptions& opts);
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  const std::string& Api() const { return api_; }  // "http://127.0.0.1:PORT"
  const std::string& Web() const { return web_; }
  const std::string& Key() const { return key_; }  // empty unless create_key
  const std::string& Db() const { return db_; }
  process::Child& Child() { return child_; }
  // The last 64 KiB of what the service wrote (standard output and error).
  std::string Output() const;

 private:
  BackendProcess(process::Child child, std::string db) : child_(std::move(child)), db_(std::move(db)) {}

  process::Child child_;
  std::string db_, api_, web_, key_;
  // Reads the output for as long as the service runs, so that a chatty
  // service never blocks on a full pipe.
  mutable std::mutex mu_;
  std::string output_;
  std::jthread drain_;
};

}  // namespace vrn::test_support
