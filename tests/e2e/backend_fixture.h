// A real vrn-backend for end-to-end tests: started on free loopback ports
// with the demo model and fault mode, a private database, and one API key.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "backend_process.h"
#include "harness.h"

namespace vrn::e2e {

class Backend {
 public:
  // Starts `vrn-backend serve` and waits for its listener lines; aborts the
  // test (ADD_FAILURE and empty urls) when it does not come up.
  // `model` is the --model of the service: "demo", or "upstream:URL".
  explicit Backend(const std::string& model = "demo");
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const std::string& Api() const { return proc_ ? proc_->Api() : none_; }  // "http://127.0.0.1:PORT"
  const std::string& Web() const { return proc_ ? proc_->Web() : none_; }
  const std::string& Key() const { return proc_ ? proc_->Key() : none_; }  // a valid API key
  const std::string& Db() const { return proc_ ? proc_->Db() : none_; }    // the service's database
  bool Up() const { return proc_ != nullptr; }

  // POSTs fault rules ({"rules":[…]} or one rule); returns the HTTP status.
  int Faults(const nlohmann::json& rules);
  // GET /_faults: the remaining rules and the counters.
  nlohmann::json State();

 private:
  TempDir dir_;
  std::unique_ptr<test_support::BackendProcess> proc_;
  std::string none_;
};

// A user of vrn: a home directory with the backend's key stored, and runs of
// the real binary against that backend.
class User {
 public:
  explicit User(const Backend& backend, bool login = true);
  // Runs vrn with `args`; `input` on standard input; extra environment.
  RunResult Vrn(std::vector<std::string> args, const std::string& input = "",
                std::map<std::string, std::string> env = {}) const;
  // The same with every run option (a signal, a time limit); the home and
  // backend are filled in, and the working directory unless `opts.cwd` names one.
  RunResult Vrn(std::vector<std::string> args, RunOptions opts) const;
  const std::string& Home() const { return home_.Path(); }
  const std::string& Workdir() const { return work_; }

 private:
  const Backend& backend_;
  TempDir home_;
  std::string work_;
};

}  // namespace vrn::e2e
