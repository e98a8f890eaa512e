/*
 * Keeps one process-wide Manager that AttachMCP builds from the configured servers, starts under
 * one overall timeout and publishes in g_manager, so the status and /mcp functions can read it
 * from any thread. AttachMCP moves the manager's tools into the registry, skipping names the
 * registry already has, then reports each server whose state is "failed" on standard error.
 * CloseMCP takes the manager out under the lock before closing it, so later calls see no manager.
 * Server names, descriptions and errors pass through ServerText before they are formatted.
 */
#include "mcp/attach.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "i18n/catalogue.h"
#include "platform/text.h"
#include "tools/registry.h"

namespace vrn::mcp {
namespace {

// A text that a server chose, as it may be shown on a terminal.
std::string ServerText(std::string_view s) { return text::EscapeControls(s, /*keep_newlines=*/true); }

}  // namespace
namespace {

std::mutex g_mu;
std::shared_ptr<Manager> g_manager;  // guarded by g_mu

// Copies the pointer under g_mu, so a caller keeps the manager alive even if CloseMCP swaps it out
// meanwhile.
std::shared_ptr<Manager> Current() {
  std::lock_guard lock(g_mu);
  return g_manager;
}

// Lowers byte by byte; used to match the VRN_MCP value, the /mcp subcommand and server names
// without regard to case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only "off" or "0", in any letter case, turn MCP off; unset or any other value, e.g. "no", leaves
// it on.
bool OffByEnv() {
  const char* v = std::getenv("VRN_MCP");
  if (v == nullptr) return false;
  const std::string low = Lower(v);
  return low == "off" || low == "0";
}

// One write call straight to descriptor 2; a short or failed write is not retried.
void WriteFd2(std::string_view line) { (void)!::write(2, line.data(), line.size()); }

// Splits on runs of white space, e.g. "  tools  fs " gives "tools" and "fs"; the views point into
// `s`, which must outlive the result.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

ServerConfig FromConfig(const config::MCPServer& s) {
  ServerConfig c;
  c.name = s.name;
  c.command = s.command;
  c.args = s.args;
  c.env = s.env;
  c.url = s.url;
  c.headers = s.headers;
  c.timeout_sec = s.timeout_sec;
  c.disabled = s.disabled;
  return c;
}

void AttachMCP(tools::Registry* registry, const std::vector<config::MCPServer>& servers, const AttachOptions& opts) {
  if (opts.no_mcp || registry == nullptr || OffByEnv() || servers.empty()) return;
  auto write = opts.write_err ? opts.write_err : WriteFd2;
  std::vector<ServerConfig> configs;
  for (const auto& s : servers) configs.push_back(FromConfig(s));
  // Published before Start, so a CloseMCP from another thread during the start still finds this
  // manager.
  auto manager = std::make_shared<Manager>(std::move(configs));
  {
    std::lock_guard lock(g_mu);
    g_manager = manager;
  }
  // The whole start runs under one context whose timeout is opts.limit, 20 seconds by default.
  auto ctx = Context::Make()->WithTimeout(opts.limit);
  manager->Start(*ctx);

  // The first tool with a name wins: one whose name is already registered is reported with the
  // clash message and dropped.
  for (auto& tool : manager->Tools()) {
    const std::string name = tool->Name();
    if (registry->Has(name)) {
      write(opts.err_theme.Err(fmt::sprintf(i18n::T("mcp_dup", opts.locale), name)) + "\n");
      continue;
    }
    registry->Add(std::move(tool));
  }
  // Disabled servers stay silent; only the "failed" state is reported, with its name and error
  // escaped.
  for (const auto& st : manager->Statuses()) {
    if (st.state != "failed") continue;
    write(opts.err_theme.Err(fmt::sprintf(i18n::T("mcp_failed", opts.locale), ServerText(st.name),
                                          ServerText(st.error))) +
          "\n");
  }
}

// Swapping under the lock and closing outside it keeps g_mu free while the servers shut down; a
// second call finds null and does nothing.
void CloseMCP() {
  std::shared_ptr<Manager> m;
  {
    std::lock_guard lock(g_mu);
    m.swap(g_manager);
  }
  if (m) m->Close();
}

bool McpAttached() { return Current() != nullptr; }

std::vector<Status> McpStatuses() {
  auto m = Current();
  return m ? m->Statuses() : std::vector<Status>{};
}

// Counts only servers in state "ok": two running servers with 3 and 4 tools plus one failed give
// servers 2, tools 7.
std::string McpSummary(std::string_view locale) {
  auto m = Current();
  if (!m) return "";
  int servers = 0, tools = 0;
  for (const auto& st : m->Statuses()) {
    if (st.state != "ok") continue;
    ++servers;
    tools += static_cast<int>(st.tools.size());
  }
  return fmt::sprintf(i18n::T("mcp_summary", locale), servers, tools);
}

// Leading white space never sets `space` because flat is still empty, and trailing white space has
// nothing after it, so both ends drop out. With n = 5, "abcdefg" becomes "abcd…"; with n = 0 any
// non-empty text becomes "…" alone.
std::string OneLine(std::string_view text, std::size_t n) {
  std::string flat;
  bool space = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !flat.empty();
      continue;
    }
    if (space) flat += ' ';
    space = false;
    flat += c;
  }
  std::vector<char32_t> cps = text::Codepoints(flat);
  if (cps.size() <= n) return flat;
  cps.resize(n > 0 ? n - 1 : 0);
  return text::Encode(cps) + "…";
}

// "tools [name]" lists the tools of running servers, narrowed to one server when a name is given;
// any other arguments, or none, give the status table and the usage line.
std::string McpCommand(std::string_view args, std::string_view locale, const ui::Theme& th) {
  auto m = Current();
  if (!m) return i18n::T("mcp_none", locale) + "\n";
  const auto words = Words(args);
  const auto statuses = m->Statuses();
  std::string out;
  if (!words.empty() && Lower(words[0]) == "tools") {
    const std::string want = words.size() > 1 ? Lower(words[1]) : "";
    for (const auto& st : statuses) {
      if (st.state != "ok" || (!want.empty() && Lower(st.name) != want)) continue;
      out += th.Bold(ServerText(st.name)) + "\n";
      for (const auto& t : st.tools) {
        out += fmt::format("  {:<32} {}{}\n", ServerText(t.name), ServerText(OneLine(t.description, 70)),
                           t.read_only ? th.Muted(" (read-only)") : "");
      }
    }
    return out;
  }
  // A state other than "ok" or "disabled" shows the server's error, flattened and cut to 90 code
  // points.
  for (const auto& st : statuses) {
    const std::string name = ServerText(st.name);
    if (st.state == "ok") {
      out += fmt::format("  {} {:<16} {}  {}\n", th.Ok("●"), name, th.Muted(ServerText(st.server)),
                         fmt::sprintf(i18n::T("mcp_tools_n", locale), static_cast<int>(st.tools.size())));
    } else if (st.state == "disabled") {
      out += fmt::format("  {} {:<16} {}\n", th.Muted("○"), name, th.Muted(i18n::T("mcp_disabled", locale)));
    } else {
      out += fmt::format("  {} {:<16} {}\n", th.Err("✗"), name, th.Err(ServerText(OneLine(st.error, 90))));
    }
  }
  out += th.Muted(i18n::T("mcp_usage", locale)) + "\n";
  return out;
}

}  // namespace vrn::mcp
