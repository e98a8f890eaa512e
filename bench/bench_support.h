// Helpers shared by the whole-process benchmarks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "backend_process.h"

namespace vrn::bench {

// Starts `bin`/vrn-backend serve with the demo model and no pacing, a
// private database in `dir` and one API key; stopped with the object.
Result<std::unique_ptr<test_support::BackendProcess>> StartDemoBackend(const std::string& bin,
                                                                       const std::string& dir);

// This process's environment without VRN_ variables and the session bus,
// so that a benchmark's runs do not see the developer's settings.
std::vector<std::string> BaseEnv();

// A demo backend and a user signed in to it with its API key, in a fresh
// directory under /tmp that goes with the object (after the backend stops).
struct DemoUser {
  std::string dir;
  std::unique_ptr<test_support::BackendProcess> backend;
  std::vector<std::string> env;  // the base environment + HOME, XDG_CONFIG_HOME, VRN_BASE_URL
  ~DemoUser();
};
Result<std::unique_ptr<DemoUser>> StartDemoUser(const std::string& bin, std::vector<std::string> env);

// How one measured run of a program went.
struct Measured {
  double seconds = 0;      // wall time
  double cpu_seconds = 0;  // user + system
  long max_rss_kib = 0;    // peak resident memory
  int status = -1;         // exit status, or 128 + signal; -1 when it could not start
};

// Runs `argv` (argv[0] looked up on PATH) to its end: standard input from
// /dev/null, standard output to `out_path` (a real file where the program
// behaves differently on /dev/null, as GNU grep does), standard error to
// /dev/null, the environment `env` (absent: this process's). Measures wall
// time, CPU time and peak memory of that one child.
Measured RunMeasured(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env = {},
                     const std::string& out_path = "/dev/null");

// The contents of a file without trailing blanks and line breaks; "" when unreadable.
std::string ReadTrimmed(const std::string& path);

}  // namespace vrn::bench
