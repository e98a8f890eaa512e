// The plan tool exit_plan: how the model, in plan mode, hands its finished
// plan to the user for approval.
//
// It is not mutating, so the gate lets every call through; the session
// offers it to the model only while the permission mode is plan (the
// registry's hidden mark). The approval itself (question, mode change,
// the texts for the model) belongs to the gate and arrives as Approve.
//
// Thread-safety: set Approve before the tool is first run; Run only reads it.
#pragma once

#include <functional>

#include "tools/tool.h"

namespace vrn::tools {

class PlanTool final : public Tool {
 public:
  // Maps the plan text to the result text for the model. May be empty: the
  // model is then told to give the plan as its final answer.
  std::function<std::string(const std::string& plan)> approve;

  wire::ToolDef Def() const override;
  bool Mutating() const override { return false; }
  std::string Name() const override { return "exit_plan"; }
  // Fails with "plan is required" when `plan`, trimmed of surrounding white
  // space, is empty; otherwise never fails.
  Result<std::string> Run(const Context& ctx, std::string_view cwd,
                          std::string_view args) const override;
  // "exit_plan", whatever the arguments.
  std::string Summary(std::string_view args) const override;
};

}  // namespace vrn::tools
