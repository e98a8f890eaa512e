// One MCP tool as a tool of the registry.
//
// Name: "mcp__" + server + "__" + tool, each part with every character other
// than an ASCII letter, digit, "_" or "-" replaced by one "_". Mutating
// unless the server marked the tool read-only, so the gate judges it as
// `net` (read-only) or `exec_risky`. Results are cut at 61440 bytes, error
// results at 4096 bytes, always at a character boundary; control characters
// in what the server sent are escaped, because the console shows results.
//
// Thread-safety: an Adapter holds no mutable state; calls go through the
// server's Client, which serialises them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mcp/client.h"
#include "tools/tool.h"

namespace vrn::mcp {

// Results longer than these are cut.
inline constexpr std::size_t kMaxResult = 61440;
inline constexpr std::size_t kMaxErrorResult = 4096;

// `s` with each character outside [A-Za-z0-9_-] replaced by one "_" (a
// multi-byte character counts as one).
std::string Sanitize(std::string_view s);

class Adapter : public tools::Tool {
 public:
  Adapter(std::string server, ToolInfo info, std::shared_ptr<Client> client);

  wire::ToolDef Def() const override;
  bool Mutating() const override { return !info_.read_only; }
  std::string Name() const override;
  Result<std::string> Run(const Context& ctx, std::string_view cwd, std::string_view args) const override;
  std::string Summary(std::string_view args) const override;

  const std::string& Server() const { return server_; }
  const std::string& ToolName() const { return info_.name; }

 private:
  std::string server_;
  ToolInfo info_;
  std::shared_ptr<Client> client_;
};

}  // namespace vrn::mcp
