/*
 * Implements the shared JSON-RPC helpers on nlohmann's ordered_json, so decoded params and results
 * keep the member order they arrived in. DecodeMessage checks the nesting depth and parses without
 * exceptions, then DecodeMessageValue copies each present, non-null member out as compact JSON
 * text. Encode goes the other way by string concatenation, splicing that stored text in unchanged.
 * IdsEqual compares such raw ids, FlattenContent turns a tool result's content list into text, and
 * Below derives a child context with a deadline.
 */
#include "mcp/jsonrpc.h"

#include <cctype>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/text.h"

namespace vrn::mcp {
namespace {

using ojson = nlohmann::ordered_json;

// Deeper input is refused before parsing: walking a parsed document
// recurses once per level.
constexpr std::size_t kMaxNesting = 256;

// Strips whitespace from both ends; the cast to unsigned char keeps std::isspace defined for bytes
// above 127.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Compact output (indent -1); the replace handler writes U+FFFD for invalid UTF-8 instead of
// throwing, so dumping server text does not fail.
std::string Dump(const ojson& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Absent and null both give ""; any other type than string fails, e.g. {"method":5} is refused.
Result<std::string> StringMember(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("member \"{}\" is not a string", key));
  return it->get<std::string>();
}

// Any JSON type is kept as its compact text; only an absent member gives "", while null gives
// "null".
std::string RawMember(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  return Dump(*it);
}

}  // namespace

// A URL made only of spaces counts as none.
bool ServerConfig::IsHTTP() const { return !Trim(url).empty(); }

std::chrono::seconds ServerConfig::Timeout() const {
  return std::chrono::seconds(timeout_sec > 0 ? timeout_sec : 60);
}

// The text is formatted before e is moved into the payload, because it reads e.code and e.message.
Error MakeRpcError(RpcError e) {
  std::string text = fmt::format("mcp: rpc error {}: {}", e.code, e.message);
  return Error::With(std::move(e), std::move(text));
}

Error ErrSessionExpired() { return Error::With(SessionExpired{}, "mcp: session expired"); }

std::string Encode(const WireMessage& m) {
  // An empty jsonrpc field still writes "2.0", so a reply built without one is complete.
  std::string out = "{\"jsonrpc\":" + Dump(ojson(m.jsonrpc.empty() ? "2.0" : m.jsonrpc));
  // id, params and result are stored JSON text and are appended verbatim, so they must already be
  // valid JSON; an id of "1" is written as the number 1.
  if (!m.id.empty()) out += ",\"id\":" + m.id;
  if (!m.method.empty()) out += ",\"method\":" + Dump(ojson(m.method));
  if (!m.params.empty()) out += ",\"params\":" + m.params;
  if (!m.result.empty()) out += ",\"result\":" + m.result;
  if (m.error) {
    ojson e = ojson::object();
    e["code"] = m.error->code;
    e["message"] = m.error->message;
    std::string err = Dump(e);
    // data is raw JSON too; it goes in just before the closing brace of the dumped error object,
    // giving {"code":..,"message":..,"data":..}.
    if (!m.error->data.empty()) err.insert(err.size() - 1, ",\"data\":" + m.error->data);
    out += ",\"error\":" + err;
  }
  return out + "}";
}

Result<WireMessage> DecodeMessageValue(const ojson& v) {
  if (!v.is_object()) return Fail("not a JSON object");
  WireMessage m;
  auto jsonrpc = StringMember(v, "jsonrpc");
  if (!jsonrpc) return Fail(jsonrpc.error());
  m.jsonrpc = *jsonrpc;
  auto method = StringMember(v, "method");
  if (!method) return Fail(method.error());
  m.method = *method;
  // A null id counts as absent, as a null result does.
  if (auto it = v.find("id"); it != v.end() && !it->is_null()) m.id = Dump(*it);
  if (auto it = v.find("params"); it != v.end() && !it->is_null()) m.params = Dump(*it);
  if (auto it = v.find("result"); it != v.end() && !it->is_null()) m.result = Dump(*it);
  if (auto it = v.find("error"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("member \"error\" is not an object");
    RpcError e;
    auto code = it->find("code");
    if (code != it->end() && !code->is_null()) {
      if (!code->is_number()) return Fail("member \"code\" is not a number");
      // A float code is truncated toward zero, e.g. -32000.0 becomes -32000; a missing or null
      // code stays 0.
      e.code = code->is_number_float() ? static_cast<std::int64_t>(code->get<double>()) : code->get<std::int64_t>();
    }
    auto msg = StringMember(*it, "message");
    if (!msg) return Fail(msg.error());
    e.message = *msg;
    // data keeps any JSON type; a null data is stored as "null", not as empty.
    e.data = RawMember(*it, "data");
    m.error = std::move(e);
  }
  return m;
}

Result<WireMessage> DecodeMessage(std::string_view text) {
  // The depth is measured on the raw text, so input such as 100000 opening brackets is refused
  // without being built.
  if (text::JsonNestingDepth(text) > kMaxNesting) return Fail("JSON nested too deeply");
  ojson v = ojson::parse(text, nullptr, false);
  if (v.is_discarded()) return Fail("invalid JSON");
  return DecodeMessageValue(v);
}

std::string EncodeRequest(std::string_view id, std::string_view method, std::string_view params) {
  WireMessage m;
  m.jsonrpc = "2.0";
  m.id = std::string(id);
  m.method = std::string(method);
  m.params = std::string(params);
  return Encode(m);
}

std::string EncodeNotification(std::string_view method, std::string_view params) {
  // An empty id leaves the id member out, which is what makes the message a notification.
  return EncodeRequest("", method, params);
}

bool IdsEqual(std::string_view a, std::string_view b) {
  // Identical text is equal without parsing; this also covers equal strings and large numbers
  // written the same way.
  if (a == b) return true;
  auto x = nlohmann::json::parse(a, nullptr, false);
  auto y = nlohmann::json::parse(b, nullptr, false);
  if (x.is_discarded() || y.is_discarded() || !x.is_number() || !y.is_number()) return false;
  // Two integers are compared exactly as 64-bit integers, as uint64 when either was parsed as
  // unsigned; only when a float is involved (1 and 1.0, or 1e0) are both compared as doubles.
  if (!x.is_number_float() && !y.is_number_float()) {
    if (x.is_number_unsigned() || y.is_number_unsigned()) return x.get<std::uint64_t>() == y.get<std::uint64_t>();
    return x.get<std::int64_t>() == y.get<std::int64_t>();
  }
  return x.get<double>() == y.get<double>();
}

std::string FlattenContent(const ojson& content) {
  if (!content.is_array()) return "";
  auto str = [](const ojson& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string out;
  bool first = true;
  // The separator goes only between pieces, so an empty piece (an empty text block) still adds
  // one, e.g. a trailing "\n" when it comes last.
  auto piece = [&](std::string p) {
    if (!first) out += '\n';
    out += p;
    first = false;
  };
  for (const auto& block : content) {
    // Non-object blocks and unknown types add nothing, not even a separator.
    if (!block.is_object()) continue;
    const std::string type = str(block, "type");
    if (type == "text") {
      piece(str(block, "text"));
    } else if (type == "image" || type == "audio") {
      const std::string data = str(block, "data");
      std::size_t size = 0;
      if (!data.empty()) {
        auto decoded = Base64Decode(data);
        // The size is the decoded byte count; data that is not valid base64 is estimated as length
        // / 4 * 3, e.g. 8 characters give 6.
        size = decoded ? decoded->size() : data.size() / 4 * 3;
      }
      piece(fmt::format("[{} {}, {} bytes]", type, str(block, "mimeType"), size));
    } else if (type == "resource") {
      auto it = block.find("resource");
      // A resource block without a resource object is skipped entirely.
      if (it == block.end() || !it->is_object()) continue;
      const std::string t = str(*it, "text");
      // Inline text is preferred; otherwise a placeholder with the uri.
      piece(!t.empty() ? t : "[resource " + str(*it, "uri") + "]");
    } else if (type == "resource_link") {
      piece("[link " + str(block, "uri") + "]");
    }
  }
  return out;
}

ContextPtr Below(const Context& ctx, Clock::duration d) {
  // Deriving a child only registers a callback on the parent, which Context
  // allows from any thread; the parent itself is not changed.
  return const_cast<Context&>(ctx).WithTimeout(d);
}

}  // namespace vrn::mcp
