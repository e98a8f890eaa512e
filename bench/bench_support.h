// Helpers shared by the whole-process benchmarks.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/process.h"

namespace vrn::bench {

// A demo-model vrn-backend on loopback ports, with a private database in
// `dir` holding one API key. The child is killed and reaped with the object.
struct DemoBackend {
  process::Child child;
  std::string api;  // "http://127.0.0.1:PORT"
  std::string key;  // a valid API key
};

// Starts `bin`/vrn-backend serve (no pacing) and waits for its api line.
Result<std::unique_ptr<DemoBackend>> StartDemoBackend(const std::string& bin, const std::string& dir);

// The contents of a file without trailing blanks and line breaks; "" when unreadable.
std::string ReadTrimmed(const std::string& path);

}  // namespace vrn::bench
