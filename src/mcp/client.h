// The MCP client of one server: dial (start the child or reach the URL),
// the handshake, the paged tool listing and tool calls.
//
// A Client exists only after a successful handshake and stays usable until
// Close. When an HTTP server loses its session, the next request repeats the
// handshake once by itself.
//
// Thread-safety: ListTools and CallTool may be called from any thread; they
// hold the call lock for their whole duration, so one server handles one
// tool request at a time. ServerInfo is safe at any time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/jsonrpc.h"

namespace vrn::mcp {

// The protocol version and client identity sent in the handshake.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kClientName = "vrn-cli";
inline constexpr std::string_view kClientVersion = "0.9.0";

struct ServerInfo {
  std::string name;
  std::string version;
  std::string protocol_version;
};

// The text of a tool call and whether the server flagged it as an error.
struct CallResult {
  std::string text;
  bool is_error = false;
};

class Client {
 public:
  // Starts the transport for `cfg` and performs the handshake under `ctx`.
  // Errors: "mcp: server %q is disabled", "mcp: server %q has neither
  // command nor url", the transport's start error, or the handshake's error
  // (the transport is closed then, so nothing is left behind).
  static Result<std::shared_ptr<Client>> Dial(const Context& ctx, ServerConfig cfg);

  // A client over an already connected transport, without a handshake.
  Client(ServerConfig cfg, std::unique_ptr<Transport> tr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The "initialize" request and "notifications/initialized".
  Result<void> Initialize(const Context& ctx);

  // Every tool of the server, page by page, each page under its own
  // deadline of the configured timeout below `ctx`.
  Result<std::vector<ToolInfo>> ListTools(const Context& ctx);

  // Calls tool `name` (the server's own name) with `arguments`, the JSON text
  // of an object (blank or "{}" sends no arguments), under the configured
  // timeout below `ctx`.
  Result<CallResult> CallTool(const Context& ctx, std::string_view name, std::string_view arguments);

  ServerInfo Info() const;
  const ServerConfig& Config() const { return cfg_; }

  // Closes the transport. Idempotent.
  void Close();

 private:
  // One request; on a lost session the handshake and the request are
  // repeated once. REQUIRES: call_mu_ held.
  Result<std::string> Call(const Context& ctx, std::string_view method, std::string_view params);

  ServerConfig cfg_;
  std::unique_ptr<Transport> tr_;
  std::mutex call_mu_;  // one listing or tool call at a time
  mutable std::mutex info_mu_;
  ServerInfo info_;  // guarded by info_mu_
};

}  // namespace vrn::mcp
