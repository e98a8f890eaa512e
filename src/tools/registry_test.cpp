/*
 * Checks the tool registry through its public calls only: the default built-in order and flags,
 * lookups of absent names, hidden marks, replacement and removal, and moving. FakeTool tells two
 * tools of one name apart by its tag, which serves as both its description and its Run result.
 * DefNames reduces Defs to names so that a test can compare what is offered with Names, which
 * still lists hidden tools.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

#include "tools/plan_tool.h"

namespace vrn::tools {
namespace {

// A tool that only has a name and a tag, to tell instances apart.
class FakeTool final : public Tool {
 public:
  FakeTool(std::string name, std::string tag) : name_(std::move(name)), tag_(std::move(tag)) {}
  // The tag goes into the description, so a test can read which instance is stored under a name
  // from its Def.
  wire::ToolDef Def() const override { return FunctionTool(name_, tag_, "{}"); }
  bool Mutating() const override { return true; }
  std::string Name() const override { return name_; }
  Result<std::string> Run(const Context&, std::string_view, std::string_view) const override {
    return tag_;
  }
  std::string Summary(std::string_view) const override { return name_; }

 private:
  std::string name_;
  std::string tag_;
};

// Keeps the order of Defs, so a comparison catches tools that are reordered as well as tools that
// are missing.
std::vector<std::string> DefNames(const Registry& r) {
  std::vector<std::string> names;
  for (const wire::ToolDef& d : r.Defs()) names.push_back(d.function.name);
  return names;
}

using Names = std::vector<std::string>;

// The built-in tools present so far, in their fixed place of the full order
// bash, read, write, edit, glob, grep, ls, web_search, web_fetch.
const Names kDefault = {"bash", "read", "write", "edit", "glob", "grep", "ls", "web_search", "web_fetch"};

TEST(RegistryTest, DefaultHoldsTheBuiltinsInOrder) {
  Registry r = Registry::Default();
  EXPECT_EQ(r.Names(), kDefault);
  EXPECT_EQ(DefNames(r), kDefault);
  for (const wire::ToolDef& d : r.Defs()) {
    EXPECT_EQ(d.type, "function");
    EXPECT_FALSE(d.function.description.empty()) << d.function.name;
  }
  // Expected mutating flags: web_search and web_fetch count as mutating even though they write
  // nothing locally.
  struct Case {
    const char* name;
    bool mutating;
  } cases[] = {{"bash", true}, {"read", false}, {"write", true}, {"edit", true},
               {"glob", false}, {"grep", false}, {"ls", false}, {"web_search", true}, {"web_fetch", true}};
  for (const Case& c : cases) {
    Tool* t = r.Get(c.name);
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->Name(), c.name);
    EXPECT_EQ(t->Mutating(), c.mutating) << c.name;
  }
  EXPECT_FALSE(r.Has("exit_plan"));
}

TEST(RegistryTest, UnknownNamesAreNotFound) {
  Registry r = Registry::Default();
  // Matching is exact: a different case or a trailing space is a different name.
  for (const char* name : {"nope", "", "READ", "read "}) {
    EXPECT_EQ(r.Get(name), nullptr) << name;
    EXPECT_FALSE(r.Has(name)) << name;
  }
  Registry empty;
  EXPECT_EQ(empty.Get("read"), nullptr);
  EXPECT_TRUE(empty.Defs().empty());
}

TEST(RegistryTest, HiddenToolIsPresentButNeitherOfferedNorCallable) {
  Registry r = Registry::Default();
  // exit_plan exists only after this Add, because Default leaves it out (see the check at the end
  // of the previous test).
  r.Add(std::make_unique<PlanTool>());
  r.SetHidden("exit_plan", true);
  EXPECT_TRUE(r.Has("exit_plan"));
  EXPECT_EQ(r.Get("exit_plan"), nullptr);
  EXPECT_EQ(DefNames(r), kDefault);

  r.SetHidden("exit_plan", false);
  ASSERT_NE(r.Get("exit_plan"), nullptr);
  Names with_plan = kDefault;
  with_plan.push_back("exit_plan");
  EXPECT_EQ(DefNames(r), with_plan);

  // Hiding takes effect on the next Defs, in any position.
  r.SetHidden("write", true);
  r.SetHidden("edit", true);
  // Hiding two names in the middle keeps the relative order of the rest, and exit_plan stays last.
  EXPECT_EQ(DefNames(r), (Names{"bash", "read", "glob", "grep", "ls", "web_search", "web_fetch", "exit_plan"}));
  EXPECT_EQ(r.Get("write"), nullptr);
  r.SetHidden("write", false);
  r.SetHidden("edit", false);
  EXPECT_EQ(DefNames(r), with_plan);
}

TEST(RegistryTest, HiddenMarkMayPrecedeTheTool) {
  Registry r;
  // The mark is stored before the name exists and applies to the tool added later.
  r.SetHidden("later", true);
  r.Add(std::make_unique<FakeTool>("later", "v1"));
  EXPECT_TRUE(r.Has("later"));
  EXPECT_EQ(r.Get("later"), nullptr);
  EXPECT_TRUE(r.Defs().empty());
}

TEST(RegistryTest, AddingAPresentNameReplacesInPlace) {
  Registry r = Registry::Default();
  r.Add(std::make_unique<FakeTool>("write", "replacement"));
  EXPECT_EQ(r.Names(), kDefault);
  Tool* t = r.Get("write");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Def().function.description, "replacement");
  // Index 2 is write's place in kDefault, so this shows the replacement kept its position in Defs
  // too.
  EXPECT_EQ(r.Defs()[2].function.description, "replacement");

  r.Add(std::make_unique<FakeTool>("mcp__srv__x", "a"));
  // A null tool adds nothing, so only mcp__srv__x follows the defaults.
  r.Add(nullptr);  // ignored
  Names want = kDefault;
  want.push_back("mcp__srv__x");
  EXPECT_EQ(r.Names(), want);
}

TEST(RegistryTest, RemoveDropsPresentNamesAndIgnoresAbsentOnes) {
  Registry r = Registry::Default();
  r.Add(std::make_unique<FakeTool>("extra", "x"));
  // "nope" is absent and is skipped without stopping the other removals.
  r.Remove({"write", "nope", "extra", "web_search", "web_fetch"});
  EXPECT_EQ(r.Names(), (Names{"bash", "read", "edit", "glob", "grep", "ls"}));
  EXPECT_EQ(DefNames(r), (Names{"bash", "read", "edit", "glob", "grep", "ls"}));
  EXPECT_FALSE(r.Has("write"));
  EXPECT_EQ(r.Get("write"), nullptr);

  // Removing names again, or names that never existed, leaves the order unchanged.
  r.Remove({"nope", "write"});
  EXPECT_EQ(r.Names(), (Names{"bash", "read", "edit", "glob", "grep", "ls"}));

  // A name added again after removal goes to the end.
  r.Add(std::make_unique<FakeTool>("write", "again"));
  EXPECT_EQ(r.Names(), (Names{"bash", "read", "edit", "glob", "grep", "ls", "write"}));
}

TEST(RegistryTest, MovedRegistryKeepsItsTools) {
  Registry a = Registry::Default();
  // The hidden mark must move along with the tools: ls stays hidden in b.
  a.SetHidden("ls", true);
  Registry b = std::move(a);
  EXPECT_EQ(b.Names(), kDefault);
  EXPECT_EQ(b.Get("ls"), nullptr);
  ASSERT_NE(b.Get("read"), nullptr);
}

}  // namespace
}  // namespace vrn::tools
