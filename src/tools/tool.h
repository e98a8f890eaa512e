// The tool interface, the lenient argument table and the output cap.
//
// A tool is a named operation offered to the model with a JSON-Schema
// description (Def) and run by the agent loop for each call the model makes
// (Run). Tools receive the call's arguments as the JSON text of an object and
// read them leniently through Args: a value of the wrong JSON type counts as
// absent, so no tool ever complains about argument types.
//
// A failing call returns an Error; the agent loop gives the model "error: "
// followed by the error's text, and the turn goes on. Cancellation is an error
// like any other (it carries the Cancelled payload).
//
// Thread-safety: built-in tools hold no state, so one value may serve any
// number of calls; Args is an immutable value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/context.h"
#include "platform/error.h"
#include "wire/chat.h"

namespace vrn::tools {

class Tool {
 public:
  virtual ~Tool() = default;

  // The offer to the model: type "function", the tool's name, a fixed English
  // description and a fixed JSON-Schema object as raw JSON text.
  virtual wire::ToolDef Def() const = 0;

  // Whether the tool may change the machine or reach outside it. The gate
  // judges non-mutating tools as reads; the checkpoint hook counts mutating
  // tools other than write and edit as steps it cannot undo.
  virtual bool Mutating() const = 0;

  // The name the model calls; unique within a registry.
  virtual std::string Name() const = 0;

  // Performs one call. `cwd` is the session's absolute working directory and
  // `args` the JSON text of the call's arguments object (read it with Args).
  // Returns the result text for the model, or the error whose text the model
  // gets after "error: ".
  virtual Result<std::string> Run(const Context& ctx, std::string_view cwd,
                                  std::string_view args) const = 0;

  // A one-line human description of the call for the tool header, the
  // confirmation prompt and the gate's messages: the tool's display word,
  // then its main argument.
  virtual std::string Summary(std::string_view args) const = 0;
};

// The decoded arguments of one call, read leniently.
class Args {
 public:
  // An empty table.
  Args();
  // The table of a JSON object text. Text that is blank, not JSON, or not an
  // object gives an empty table (the agent loop has already rejected
  // undecodable arguments before a tool sees them).
  static Args Parse(std::string_view json);

  // The value of `key` when it is a JSON string, else "".
  std::string Str(std::string_view key) const;
  // The value of `key` when it is a JSON number, truncated toward zero and
  // clamped to the int64 range; 0 for anything else.
  std::int64_t Num(std::string_view key) const;
  // Whether `key` holds the JSON value true (the string "true" does not count).
  bool True(std::string_view key) const;

  // The whole table, for callers that need more than the helpers above.
  // Never null.
  const nlohmann::ordered_json& Json() const { return *obj_; }

 private:
  explicit Args(std::shared_ptr<const nlohmann::ordered_json> obj) : obj_(std::move(obj)) {}
  const nlohmann::ordered_json* Member(std::string_view key) const;

  std::shared_ptr<const nlohmann::ordered_json> obj_;
};

// The most bytes of output a built-in tool returns.
inline constexpr std::size_t kOutputCap = 30720;

// `text` unchanged when it has at most kOutputCap bytes; otherwise its first
// kOutputCap bytes (fewer when the cut would split a UTF-8 character: the
// partial character is dropped) followed by
// "\n… [truncated, N bytes total]" with N the length of the whole text.
// read, ls, glob, grep and bash pass their whole result through it.
std::string CapOut(std::string text);

// CapOut for output that was bounded while it was read: `head` holds the
// first bytes (kOutputCap and a few more, when there were that many) of an
// output of `total` bytes.
std::string CapHead(std::string head, std::uint64_t total);

// The ToolDef of a function tool: type "function" and the three members.
wire::ToolDef FunctionTool(std::string name, std::string description,
                               std::string parameters);

}  // namespace vrn::tools
