/*
 * Reports how the permission gate would treat one tool call built from the command-line arguments,
 * without running anything. It picks the mode from the global settings or the configuration and
 * builds a fresh Gate over the real file system with the configured allow, ask and deny rules. It
 * asks the gate to explain the call, classifies the call separately to get the rule text, and for
 * a shell command lists each analysed segment. The report goes to standard output in one write;
 * rule parse errors go to standard error and do not stop the check.
 */
#include "cmd/permissions_cmd.h"

#include <unistd.h>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "cmd/errors.h"
#include "cmd/settings.h"
#include "i18n/catalogue.h"
#include "permission/gate.h"

namespace vrn::cmd {
namespace {

// Loops over short writes to standard output; an error or a zero-byte write ends the loop
// silently, so the text may be cut short.
void Out(const std::string& s) {
  std::string_view t = s;
  while (!t.empty()) {
    ssize_t n = ::write(1, t.data(), t.size());
    if (n <= 0) return;
    t.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ActionText(bool allowed, const std::string& why, const std::string& locale) {
  if (allowed) return i18n::T("pc_allow", locale);
  // rfind at position 0 is a prefix test: a refusal whose reason starts with "ask" is shown as the
  // ask action, not as deny.
  if (why.rfind("ask", 0) == 0) return i18n::T("pc_ask", locale);
  return i18n::T("pc_deny", locale);
}

}  // namespace

Result<void> PermissionsCheckCommand(const std::vector<std::string>& args, const config::Config& cfg) {
  const std::string& loc = cfg.locale;
  if (args.empty()) return Fail(MakeExitError(1, i18n::T("pc_usage", loc)));
  // The global mode setting wins whenever it is non-empty.
  std::string mode_text = GlobalSettings().mode.empty() ? cfg.permission_mode : GlobalSettings().mode;
  auto mode = permission::ParseMode(mode_text);
  if (!mode) return Fail(MakeExitError(1, i18n::T("mode_unknown", loc) + " (" + mode_text + ")"));
  std::string tool = GlobalSettings().tool.empty() ? "bash" : GlobalSettings().tool;
  // An unset tool means bash; bash, write and edit count as mutating, while read and ls do not.
  bool mutating = tool == "bash" || tool == "write" || tool == "edit";
  if (tool != "bash" && tool != "read" && tool != "write" && tool != "edit" && tool != "ls") {
    return Fail(MakeExitError(1, i18n::T("pc_unknown_tool", loc) + " (" + tool + ")"));
  }
  std::string arg;
  // Arguments are joined with single spaces: {"rm", "-rf", "x"} gives "rm -rf x".
  for (const auto& a : args) arg += (arg.empty() ? "" : " ") + a;

  permission::Gate gate(false, false, loc, nullptr,
                        std::make_unique<permission::RealFileSystem>(config::ConfigDir().value_or("")));
  char buf[4096];
  // Falls back to "." when getcwd fails, for example on a path longer than the 4096-byte buffer.
  gate.cwd = ::getcwd(buf, sizeof buf) ? buf : ".";
  gate.mode = *mode;
  std::vector<Error> errors;
  gate.rules = permission::ParseRules(cfg.permission_allow, cfg.permission_ask, cfg.permission_deny, &errors);
  for (const auto& e : errors) {
    std::string line = i18n::T("mode_bad_rule", loc) + ": " + e.Message() + "\n";
    (void)!::write(2, line.data(), line.size());
  }
  // The shell tool takes the text as its command; every other tool takes it as a path.
  nlohmann::json call = tool == "bash" ? nlohmann::json{{"command", arg}} : nlohmann::json{{"path", arg}};
  permission::Decision d = gate.Explain(tool, mutating, call);
  // Only the rule text of this verdict is printed; the class and the action come from the gate's
  // decision.
  permission::Verdict v = permission::ClassifyCall(tool, mutating, call, gate.cwd, gate.Fs());

  std::string text;
  text += fmt::sprintf("%s: %s (%s)\n", i18n::T("pc_class", loc), std::string(permission::ClassName(d.cls)), v.rule);
  text += fmt::sprintf("%s %s: %s — %s\n", i18n::T("pc_action", loc), std::string(permission::ModeName(*mode)),
                       ActionText(d.allowed, d.why, loc), d.why);
  if (tool == "bash") {
    auto a = permission::AnalyzeCommand(arg, gate.cwd, gate.Fs());
    int k = 0;
    for (const auto& s : a.segments) {
      text += fmt::sprintf("  %d. %s%s — %s (%s)\n", ++k, s.text, s.nested ? " [nested]" : "",
                           std::string(permission::ClassName(s.verdict.cls)), s.verdict.rule);
    }
    if (a.opaque) text += fmt::sprintf("  %s: %s\n", i18n::T("pc_opaque", loc), a.why_opaque);
  }
  Out(text);
  return {};
}

}  // namespace vrn::cmd
