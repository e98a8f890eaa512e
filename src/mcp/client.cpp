/*
 * Implements the client of one MCP server over a Transport, which Dial picks as an HttpTransport
 * when cfg.IsHTTP() holds and as a started child process otherwise. Dial runs the handshake with
 * call_mu_ held and closes the transport when it fails, so every returned client has completed
 * Initialize. ListTools and CallTool hold call_mu_ for their whole exchange and send through Call,
 * which on a SessionExpired error repeats the handshake and then the request once. Replies are
 * read leniently: a missing or mistyped member becomes "", false or a default schema rather than
 * an error.
 */
#include "mcp/client.h"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/http_transport.h"
#include "mcp/stdio.h"
#include "wire/usage.h"

namespace vrn::mcp {
namespace {

using ojson = nlohmann::ordered_json;

// True for the empty string too, so an empty command or arguments text counts as blank.
bool Blank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Parses without exceptions; is_discarded marks invalid JSON. A result of "[]" or "null" fails
// with "result is not an object".
Result<ojson> ParseResult(std::string_view raw) {
  ojson v = ojson::parse(raw, nullptr, false);
  if (v.is_discarded()) return Fail("invalid JSON");
  if (!v.is_object()) return Fail("result is not an object");
  return v;
}

// A missing or non-string member gives "", e.g. {"name":3} yields "".
std::string Str(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; the string "true" or the number 1 give false.
bool Flag(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// A missing schema dumps to nothing and a non-object one, e.g. [] dumped as "[]", does not start
// with "{"; both are replaced by the plain object schema.
std::string SchemaOf(const ojson& tool) {
  auto it = tool.find("inputSchema");
  std::string text = it == tool.end() ? "" : it->dump();
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t.empty() || t.front() != '{') return R"({"type":"object"})";
  return std::string(t);
}

}  // namespace

Client::Client(ServerConfig cfg, std::unique_ptr<Transport> tr) : cfg_(std::move(cfg)), tr_(std::move(tr)) {}

Client::~Client() { Close(); }

Result<std::shared_ptr<Client>> Client::Dial(const Context& ctx, ServerConfig cfg) {
  if (cfg.disabled) return Fail(fmt::format("mcp: server {} is disabled", wire::Quote(cfg.name)));
  std::unique_ptr<Transport> tr;
  if (cfg.IsHTTP()) {
    tr = std::make_unique<HttpTransport>(cfg);
  } else {
    if (Blank(cfg.command)) {
      return Fail(fmt::format("mcp: server {} has neither command nor url", wire::Quote(cfg.name)));
    }
    auto started = StdioTransport::Start(cfg);
    if (!started) return Fail(started.error());
    tr = std::move(*started);
  }
  auto client = std::make_shared<Client>(std::move(cfg), std::move(tr));
  // Held during the handshake to keep Call's requirement that call_mu_ be held.
  std::lock_guard lock(client->call_mu_);
  if (auto init = client->Initialize(ctx); !init) {
    client->Close();
    return Fail(init.error());
  }
  return client;
}

// Runs from Dial and again from Call after a lost session, each time replacing info_ and the
// transport's protocol version.
Result<void> Client::Initialize(const Context& ctx) {
  const std::string name = wire::Quote(cfg_.name);
  ojson params = {{"protocolVersion", kProtocolVersion},
                  {"capabilities", ojson::object()},
                  {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
  auto raw = tr_->Call(ctx, "initialize", params.dump());
  if (!raw) return Fail(Error::Wrap(fmt::format("mcp: initialize {}", name), raw.error()));
  auto result = ParseResult(*raw);
  if (!result) return Fail(Error::Wrap(fmt::format("mcp: initialize {}: bad result", name), result.error()));
  ServerInfo info;
  info.protocol_version = Str(*result, "protocolVersion");
  if (auto it = result->find("serverInfo"); it != result->end() && it->is_object()) {
    info.name = Str(*it, "name");
    info.version = Str(*it, "version");
  }
  // The version the server answered goes on later requests; an empty answer makes HttpTransport
  // send no version header.
  tr_->SetProtocolVersion(info.protocol_version);
  {
    std::lock_guard lock(info_mu_);
    info_ = std::move(info);
  }
  // Sent only after the result is stored; its failure fails the whole handshake.
  auto sent = tr_->Notify(ctx, "notifications/initialized", "{}");
  if (!sent) return Fail(Error::Wrap(fmt::format("mcp: notifications/initialized {}", name), sent.error()));
  return {};
}

// Retries only on SessionExpired and only once: a second SessionExpired from the repeated request
// is returned as is, and a failed re-handshake returns its own error instead of the first one.
Result<std::string> Client::Call(const Context& ctx, std::string_view method, std::string_view params) {
  auto r = tr_->Call(ctx, method, params);
  if (r || !Is<SessionExpired>(r.error())) return r;
  if (auto init = Initialize(ctx); !init) return Fail(init.error());
  return tr_->Call(ctx, method, params);
}

// Each page gets its own timeout below ctx, so the listing as a whole can last longer than one
// timeout but not past ctx's deadline. The loop ends when a page carries no nextCursor.
Result<std::vector<ToolInfo>> Client::ListTools(const Context& ctx) {
  std::lock_guard lock(call_mu_);
  const std::string name = wire::Quote(cfg_.name);
  std::vector<ToolInfo> tools;
  std::string cursor;
  for (;;) {
    ojson params = ojson::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto page_ctx = Below(ctx, cfg_.Timeout());
    auto raw = Call(*page_ctx, "tools/list", params.dump());
    if (!raw) return Fail(Error::Wrap(fmt::format("mcp: tools/list {}", name), raw.error()));
    auto result = ParseResult(*raw);
    const ojson* list = nullptr;
    if (result) {
      auto it = result->find("tools");
      // An absent or null "tools" counts as an empty page; any other non-array kind fails the
      // listing.
      if (it != result->end() && !it->is_array() && !it->is_null()) {
        result = Fail("member \"tools\" is not a list");
      } else if (it != result->end() && it->is_array()) {
        list = &*it;
      }
    }
    if (!result) return Fail(Error::Wrap(fmt::format("mcp: tools/list {}: bad result", name), result.error()));
    if (list) {
      for (const auto& t : *list) {
        // Entries that are not objects are skipped; an object without a name still goes in with
        // name "".
        if (!t.is_object()) continue;
        ToolInfo info;
        info.name = Str(t, "name");
        info.description = Str(t, "description");
        info.input_schema = SchemaOf(t);
        if (auto a = t.find("annotations"); a != t.end() && a->is_object()) {
          info.read_only = Flag(*a, "readOnlyHint");
          info.destructive = Flag(*a, "destructiveHint");
        }
        tools.push_back(std::move(info));
      }
    }
    cursor = Str(*result, "nextCursor");
    if (cursor.empty()) return tools;
  }
}

Result<CallResult> Client::CallTool(const Context& ctx, std::string_view tool, std::string_view arguments) {
  std::lock_guard lock(call_mu_);
  const std::string what = fmt::format("mcp: tools/call {}/{}", cfg_.name, tool);
  // The arguments table goes out with its keys in sorted order.
  nlohmann::json args = Blank(arguments) ? nlohmann::json::object() : nlohmann::json::parse(arguments, nullptr, false);
  if (args.is_discarded() || !args.is_object()) args = nlohmann::json::object();
  std::string params = "{\"name\":" + nlohmann::json(std::string(tool)).dump();
  // An empty object leaves "arguments" out; the replace handler substitutes invalid UTF-8 instead
  // of throwing.
  if (!args.empty()) params += ",\"arguments\":" + args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  params += "}";
  auto call_ctx = Below(ctx, cfg_.Timeout());
  auto raw = Call(*call_ctx, "tools/call", params);
  if (!raw) return Fail(Error::Wrap(what, raw.error()));
  auto result = ParseResult(*raw);
  if (!result) return Fail(Error::Wrap(what + ": bad result", result.error()));
  CallResult out;
  if (auto it = result->find("content"); it != result->end()) out.text = FlattenContent(*it);
  // Only a JSON true for isError marks the result as an error; the text is kept either way.
  out.is_error = Flag(*result, "isError");
  return out;
}

ServerInfo Client::Info() const {
  std::lock_guard lock(info_mu_);
  return info_;
}

// The destructor calls this as well, so a client closed earlier has its transport's Close called a
// second time.
void Client::Close() {
  if (tr_) tr_->Close();
}

}  // namespace vrn::mcp
