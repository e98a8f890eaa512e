#include "mcp/adapter.h"

#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace vrn::mcp {
namespace {

// A text that a server chose, as it may be shown on a terminal.
std::string ServerText(std::string_view s) { return text::EscapeControls(s, /*keep_newlines=*/true); }

}  // namespace
namespace {

// The first `n` code points of `s` and "…" when it has more.
std::string CutChars(const std::string& s, std::size_t n) {
  std::vector<char32_t> cps = text::Codepoints(s);
  if (cps.size() <= n) return s;
  cps.resize(n);
  return text::Encode(cps) + "…";
}

// The first `n` bytes of `s`, fewer when the cut would split a character.
std::string_view CutBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace

std::string Sanitize(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && (c & 0xC0) == 0x80) {
      continue;  // continuation byte of a character already replaced
    } else {
      out += '_';
    }
  }
  return out;
}

Adapter::Adapter(std::string server, ToolInfo info, std::shared_ptr<Client> client)
    : server_(std::move(server)), info_(std::move(info)), client_(std::move(client)) {}

std::string Adapter::Name() const { return "mcp__" + Sanitize(server_) + "__" + Sanitize(info_.name); }

wire::ToolDef Adapter::Def() const {
  std::string description = CutChars("[MCP " + server_ + "] " + info_.description, 1000);
  std::string schema = info_.input_schema.empty() ? R"({"type":"object"})" : info_.input_schema;
  return tools::FunctionTool(Name(), std::move(description), std::move(schema));
}

std::string Adapter::Summary(std::string_view args) const {
  // Sorted keys, compact.
  nlohmann::json v = nlohmann::json::parse(args, nullptr, false);
  std::string json = "{}";
  if (!v.is_discarded()) json = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return ServerText("mcp " + server_ + "/" + info_.name + " " + CutChars(json, 100));
}

Result<std::string> Adapter::Run(const Context& ctx, std::string_view /*cwd*/, std::string_view args) const {
  auto r = client_->CallTool(ctx, info_.name, args);
  if (!r) {
    // The text may quote the server (its standard error): escaped. The
    // error itself is kept when nothing needs escaping, so cancellation
    // stays recognisable.
    std::string text = ServerText(r.error().Message());
    if (text == r.error().Message()) return Fail(r.error());
    return Fail(std::move(text));
  }
  if (r->is_error) {
    std::string text = ServerText(r->text);
    if (text.size() > kMaxErrorResult) text = std::string(CutBytes(text, kMaxErrorResult)) + "\n… [truncated]";
    return Fail(std::move(text));
  }
  std::string text = ServerText(r->text);
  if (text.size() > kMaxResult) text = std::string(CutBytes(text, kMaxResult)) + "\n[truncated]";
  return text;
}

}  // namespace vrn::mcp
