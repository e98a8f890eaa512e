// Helpers of the MCP tests: the scripted stdio server and its configuration.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/jsonrpc.h"

namespace vrn::mcp::testing {

// The fake server script in the source tree.
inline std::string FakeScript() {
  const char* src = std::getenv("VRN_SOURCE_DIR");
  return std::string(src ? src : ".") + "/src/mcp/testdata/fake_server.py";
}

// The python interpreter: the system's when present (version-manager shims
// cost seconds per start).
inline std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// A stdio server configuration running the fake server in `mode`.
inline ServerConfig Fake(const std::string& mode, const std::string& name = "fake",
                         std::vector<std::string> extra = {}) {
  ServerConfig c;
  c.name = name;
  c.command = Python();
  c.args = {FakeScript(), mode};
  for (auto& e : extra) c.args.push_back(std::move(e));
  return c;
}

inline bool HavePython() { return std::system((Python() + " -c pass >/dev/null 2>&1").c_str()) == 0; }

#define VRN_REQUIRE_PYTHON() \
  if (!::vrn::mcp::testing::HavePython()) GTEST_SKIP() << "python3 is not installed"

}  // namespace vrn::mcp::testing
