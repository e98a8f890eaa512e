#include "tools/plan_tool.h"

namespace vrn::tools {

namespace {

// The length of the white-space character at the start (`front`) or end of
// `s`, or 0. White space is ASCII space, \t, \n, \v, \f, \r and the Unicode
// space separators, U+0085, U+2028 and U+2029.
std::size_t SpaceLen(std::string_view s, bool front) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = front ? b(0) : b(s.size() - 1);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Multi-byte candidates, as UTF-8 byte strings.
  static constexpr std::string_view kSpaces[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view sp : kSpaces) {
    if (front ? s.starts_with(sp) : s.ends_with(sp)) return sp.size();
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceLen(s, true)) s.remove_prefix(n);
  while (std::size_t n = SpaceLen(s, false)) s.remove_suffix(n);
  return s;
}

}  // namespace

wire::ToolDef PlanTool::Def() const {
  return FunctionTool(
      "exit_plan",
      "Plan mode only. Call this when your investigation is finished: present the complete "
      "step-by-step plan (files to change, commands to run, how you will verify). The user "
      "approves or rejects it; until approval nothing may be modified.",
      R"json({"type":"object","properties":{"plan":{"type":"string","description":"the full plan, markdown"}},"required":["plan"]})json");
}

std::string PlanTool::Summary(std::string_view) const { return "exit_plan"; }

Result<std::string> PlanTool::Run(const Context&, std::string_view,
                                  std::string_view args) const {
  std::string plan(TrimSpace(Args::Parse(args).Str("plan")));
  if (plan.empty()) return Fail("plan is required");
  if (!approve) return std::string("no approval handler: give the plan as your final answer");
  return approve(plan);
}

}  // namespace vrn::tools
