/*
 * Tests PlanTool::Run through a fixture holding a fresh context and tool, with cwd fixed at "/w".
 * Blank, missing, non-string and unparseable plan arguments fail; without an approve handler, the
 * result is a fixed instruction; with a handler, it receives the trimmed plan and its return value
 * becomes the result. The last test pins the name, summary, non-mutating flag and full tool
 * definition.
 */
#include "tools/plan_tool.h"

#include <gtest/gtest.h>

namespace vrn::tools {
namespace {

class PlanToolTest : public ::testing::Test {
 protected:
  Result<std::string> Run(const std::string& args) { return tool_.Run(*ctx_, "/w", args); }
  ContextPtr ctx_ = Context::Make();
  PlanTool tool_;
};

TEST_F(PlanToolTest, EmptyOrMissingPlanIsRequired) {
  // A handler is installed to show that the plan check fails before approval is ever reached.
  tool_.approve = [](const std::string&) { return std::string("approved"); };
  for (const char* args : {R"({"plan":"   "})", R"({"plan":"\n\t \u00a0\u3000"})", R"({"plan":""})",
                           R"({})", R"({"plan":42})", ""}) {
    auto r = Run(args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().Message(), "plan is required") << args;
  }
}

TEST_F(PlanToolTest, WithoutApproverTellsModelToAnswerWithThePlan) {
  auto r = Run(R"({"plan":"1. do it"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "no approval handler: give the plan as your final answer");
}

TEST_F(PlanToolTest, ApproverGetsTrimmedPlanAndItsAnswerIsTheResult) {
  std::string seen;
  int calls = 0;
  tool_.approve = [&](const std::string& plan) {
    seen = plan;
    ++calls;
    return std::string("the user rejected the plan");
  };
  auto r = Run(R"({"plan":"\n  1. edit a\n2. test \u00a0\n"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "the user rejected the plan");
  EXPECT_EQ(seen, "1. edit a\n2. test");
  // The handler runs exactly once per Run.
  EXPECT_EQ(calls, 1);
}

TEST_F(PlanToolTest, FixedProperties) {
  EXPECT_EQ(tool_.Name(), "exit_plan");
  EXPECT_FALSE(tool_.Mutating());
  EXPECT_EQ(tool_.Summary(R"({"plan":"x"})"), "exit_plan");
  // The summary ignores its arguments, even when they are not JSON.
  EXPECT_EQ(tool_.Summary("not json"), "exit_plan");
  wire::ToolDef def = tool_.Def();
  EXPECT_EQ(def.type, "function");
  EXPECT_EQ(def.function.name, "exit_plan");
  EXPECT_EQ(def.function.description,
            "Plan mode only. Call this when your investigation is finished: present the complete "
            "step-by-step plan (files to change, commands to run, how you will verify). The user "
            "approves or rejects it; until approval nothing may be modified.");
  EXPECT_EQ(def.function.parameters,
            R"json({"type":"object","properties":{"plan":{"type":"string","description":"the full plan, markdown"}},"required":["plan"]})json");
}

}  // namespace
}  // namespace vrn::tools
