// Runs the real programs for end-to-end tests.
//
// Each run gets a fresh temporary HOME and XDG_CONFIG_HOME (unless the test
// passes its own), an environment without the caller's VRN_ variables, and
// its standard input from a given text.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vrn::e2e {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::map<std::string, std::string> env;  // set (or, with an empty value, unset) on top
  std::string input;                       // standard input
  int timeout_sec = 60;                    // the child is killed after this
  std::string cwd;                         // working directory; empty: the test's
  int signal_after_ms = 0;                 // when > 0, send `signal` after this long
  int signal = 2;                          // SIGINT
  bool close_stdin = false;                // start the child with descriptor 0 closed
  bool close_stdout = false;               // ... with descriptor 1 closed (`out` stays empty)
};

// The path of a built program ("vrn", "vrn-backend").
std::string Binary(const std::string& name);

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content (created 0600 when new).
void WriteFile(const std::string& path, const std::string& data);

// A new private temporary directory, removed by TempDir's destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Runs `argv` (argv[0] a path) to its end.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

}  // namespace vrn::e2e
