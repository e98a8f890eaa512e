// The servers of one session: started together, their states kept for the
// /mcp command, their tools handed to the tool registry as Adapters.
//
// Start runs one thread per enabled server (dial and handshake, then the
// tool list, each under 15 s below the caller's context) and returns when
// all have finished; a server that fails is recorded as "failed" with its
// error text and is not retried. Clients are shared with the adapters, so an
// adapter outliving the manager is safe (its calls then fail as closed).
//
// Thread-safety: every member may be called from any thread; one lock guards
// the entries.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/client.h"
#include "mcp/jsonrpc.h"
#include "tools/tool.h"

namespace vrn::mcp {

// The state of one server.
struct Status {
  std::string name;
  std::string state;  // "" before start, "disabled", "failed" or "ok"
  std::string error;  // the error text when "failed" (as the server gave it: escape before showing)
  std::vector<ToolInfo> tools;  // when "ok"
  std::string server;           // the server's own name and version when "ok"
};

class Manager {
 public:
  // One entry per configuration, in order, each with an empty state.
  explicit Manager(std::vector<ServerConfig> configs);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts every enabled server in parallel; returns when all have finished
  // or failed. The caller bounds the whole start through `ctx`.
  void Start(const Context& ctx);

  // A copy of every status, in configuration order.
  std::vector<Status> Statuses() const;

  // One adapter per tool of every running server, in configuration order
  // and the server's order.
  std::vector<std::unique_ptr<tools::Tool>> Tools() const;

  // Closes every running server (in parallel: each stdio server gets its 3 s).
  void Close();

 private:
  struct Entry {
    ServerConfig cfg;
    std::shared_ptr<Client> client;  // set only when "ok"
    Status status;
  };
  void StartOne(const Context& ctx, std::size_t i);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_ (the configs never change)
};

}  // namespace vrn::mcp
