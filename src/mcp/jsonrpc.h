// What both MCP transports share: the server configuration, the JSON-RPC
// message record and its encoding, request ids, the RPC error, the tool
// record, the flattening of a tool result into text, and the Transport
// interface the Client drives.
//
// Raw JSON values (ids, params, results) are held as their compact JSON text;
// an empty string means "absent". Everything here is a value or a pure
// function and safe to use from any thread; IdGen is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/context.h"
#include "platform/error.h"

namespace vrn::mcp {

// One configured server (copied field by field from config.yaml).
struct ServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  int timeout_sec = 0;  // 0 or less: the default
  bool disabled = false;

  // True when URL, trimmed, is non-empty (a URL wins over a command).
  bool IsHTTP() const;
  // The per-request deadline: 60 s, or TimeoutSec seconds when above 0.
  std::chrono::seconds Timeout() const;
};

// An error answer of the server; also the payload of the Error made from it,
// whose text is "mcp: rpc error <code>: <message>".
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::string data;  // raw JSON, empty when absent
};
Error MakeRpcError(RpcError e);

// The payload of ErrSessionExpired(): the HTTP server forgot the session.
struct SessionExpired {};
// "mcp: session expired".
Error ErrSessionExpired();

// One JSON-RPC message. A message with an id and a method is a request,
// with a method and no id a notification, with an id and no method a
// response.
struct WireMessage {
  std::string jsonrpc;
  std::string id;      // raw JSON
  std::string method;
  std::string params;  // raw JSON
  std::string result;  // raw JSON
  std::optional<RpcError> error;

  bool IsRequest() const { return !id.empty() && !method.empty(); }
  bool IsNotification() const { return id.empty() && !method.empty(); }
  bool IsResponse() const { return !id.empty() && method.empty(); }
};

// The compact JSON of `m` in member order, empty members left out
// ("jsonrpc" always written).
std::string Encode(const WireMessage& m);
// Decodes one message; fails when the text is not a JSON object or a member
// has the wrong type. Deeply nested input is refused before it is parsed.
Result<WireMessage> DecodeMessage(std::string_view text);
// The same for an already parsed value (an element of a batch).
Result<WireMessage> DecodeMessageValue(const nlohmann::ordered_json& value);

// {"jsonrpc":"2.0","id":<id>,"method":<method>,"params":<params>}, params
// left out when empty. `params` must be valid JSON text.
std::string EncodeRequest(std::string_view id, std::string_view method, std::string_view params);
std::string EncodeNotification(std::string_view method, std::string_view params);

// True when the raw ids are byte for byte equal, or both are JSON numbers of
// the same value (1 and 1.0 match; "1" and 1 do not).
bool IdsEqual(std::string_view a, std::string_view b);

// Request ids 1, 2, 3, ... as decimal JSON numbers.
class IdGen {
 public:
  std::string Next() { return std::to_string(++n_); }

 private:
  std::atomic<std::uint64_t> n_{0};
};

// A tool as the client keeps it.
struct ToolInfo {
  std::string name;
  std::string description;
  std::string input_schema;  // raw JSON of an object schema
  bool read_only = false;
  bool destructive = false;
};

// The text of a tool result's "content" list: one piece per block by type
// (text, image/audio as "[type mime, N bytes]", resource, resource_link),
// joined with "\n". Anything but a list gives "".
std::string FlattenContent(const nlohmann::ordered_json& content);

// A child of `ctx` that is also cancelled after `d`. `ctx` must be owned by a
// ContextPtr, as every Context is.
ContextPtr Below(const Context& ctx, Clock::duration d);

// How the Client talks to one server. Implementations are thread-safe.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends a request and waits for its response: the raw result, or the
  // server's RpcError, or a transport failure. `params` is raw JSON or "".
  virtual Result<std::string> Call(const Context& ctx, std::string_view method, std::string_view params) = 0;
  // Sends a notification.
  virtual Result<void> Notify(const Context& ctx, std::string_view method, std::string_view params) = 0;
  // Ends the connection (stdio: the child; HTTP: the session). Idempotent;
  // never fails.
  virtual void Close() = 0;
  // The protocol version agreed in the handshake (HTTP sends it as a header).
  virtual void SetProtocolVersion(std::string /*version*/) {}
};

}  // namespace vrn::mcp
