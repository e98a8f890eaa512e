// Shared by the command tests: a backend that never answers, runner seams
// over two writers, and the capture of what a command writes to standard
// error.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agent/loop.h"
#include "platform/writer.h"

namespace vrn::cmd {

// Every call fails with "offline". The tests it serves exercise what
// happens before a request (slash commands, history repair), not the model.

class NoBackend : public agent::Backend {
 public:
  Result<std::unique_ptr<agent::EventSource>> Stream(const Context&, wire::ChatRequest&) override {
    return Fail("offline");
  }
  Result<wire::Execution> Lookup(const Context&, std::string_view) override { return Fail("offline"); }
  Result<wire::Execution> Fetch(const Context&, std::string_view) override { return Fail("offline"); }
  bool Subscription() const override { return false; }
};

// The options of a test runner: the demo model, English, "/" as directory.
inline agent::RunnerOptions DemoOptions() {
  agent::RunnerOptions o;
  o.model = "demo";
  o.locale = "en";
  o.cwd = "/";
  return o;
}

inline agent::RunnerSeams SeamsOf(Writer& out, Writer& err) {
  agent::RunnerSeams s;
  s.out = &out;
  s.err = &err;
  return s;
}

// Everything written to standard error while `fn` runs.
template <class F>
std::string CaptureStderr(F fn) {
  char path[] = "/tmp/vrn-cmd-test-XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  int saved = ::dup(2);
  ::dup2(fd, 2);
  fn();
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace vrn::cmd
