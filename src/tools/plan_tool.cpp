#include "platform/strings.h"
#include "tools/plan_tool.h"

namespace vrn::tools {

namespace {

// The length of the white-space character at the start (`front`) or end of
// `s`, or 0. White space is ASCII space, \t, \n, \v, \f, \r and the Unicode
// space separators, U+0085, U+2028 and U+2029.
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
  std::string plan(strings::TrimSpace(Args::Parse(args).Str("plan")));
  if (plan.empty()) return Fail("plan is required");
  if (!approve) return std::string("no approval handler: give the plan as your final answer");
  return approve(plan);
}

}  // namespace vrn::tools
