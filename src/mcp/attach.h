// The MCP servers of the running session: attached while the session's
// runner is built, their tools added to its registry, closed at its end.
// Also the texts of the /mcp command and of the MCP line of /status.
//
// One process-wide manager exists while a session with configured servers
// runs (none when MCP is off: --no-mcp, VRN_MCP=off or 0, or no tool
// registry). Everything a server sent (names, descriptions, errors) is shown
// with its control characters escaped.
//
// Thread-safety: meant for the session driver's thread; the functions below
// take a process-wide lock, so a late caller on another thread is safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "mcp/manager.h"
#include "ui/theme.h"

namespace vrn::tools {
class Registry;
}

namespace vrn::mcp {

struct AttachOptions {
  bool no_mcp = false;  // --no-mcp
  std::string locale;
  ui::Theme err_theme;  // the console's error-stream theme; ColorNone without a console
  // Writes one finished line to standard error; default: file descriptor 2.
  std::function<void(std::string_view)> write_err;
  // The overall limit of the start.
  Clock::duration limit = std::chrono::seconds(20);
};

// The server configuration of a config.yaml record, field by field.
ServerConfig FromConfig(const config::MCPServer& s);

// Starts the configured servers and adds their tools to `registry` (a name
// the registry already has is skipped with the clash message); each failed
// server is reported once on standard error. Does nothing when MCP is off,
// `registry` is null or no server is configured.
void AttachMCP(tools::Registry* registry, const std::vector<config::MCPServer>& servers, const AttachOptions& opts);

// Closes the servers of the session and forgets the manager. Idempotent.
void CloseMCP();

// Whether a manager exists (servers configured and MCP on).
bool McpAttached();

// The servers' states, in configuration order; empty without a manager.
std::vector<Status> McpStatuses();

// "servers: N · tools: M" over the running servers; "" without a manager.
std::string McpSummary(std::string_view locale);

// The whole output of "/mcp <args>" (for standard error), styled by `theme`.
std::string McpCommand(std::string_view args, std::string_view locale, const ui::Theme& theme);

// Runs of white space become one space, the ends are trimmed, and a result
// longer than `n` code points is cut to n - 1 of them and "…".
std::string OneLine(std::string_view text, std::size_t n);

}  // namespace vrn::mcp
