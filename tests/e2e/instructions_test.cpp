// Project instructions end to end: the real vrn against a real vrn-backend
// whose model is an upstream server of the test, which records what the
// model was sent.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend_fixture.h"
#include "scripted_upstream.h"

namespace vrn::e2e {
namespace {

using nlohmann::json;

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(ProjectInstructions, AgentsMdReachesTheSystemMessage) {
  ScriptedUpstream upstream;
  Backend backend(upstream.Model());
  ASSERT_TRUE(backend.Up());
  User user(backend);
  const std::string work = std::filesystem::canonical(user.Workdir()).string();
  const std::string config = user.Home() + "/.config/vrn";
  std::filesystem::create_directories(config);
  std::ofstream(config + "/AGENTS.md") << "Sign every answer as Vera.\n";
  std::ofstream(work + "/AGENTS.md") << "\nRun `make check` before you finish.\n\n";

  auto r = user.Vrn({"--lang", "en", "--mode", "auto", "hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "ok")) << r.out;
  const std::string system = upstream.LastSystem();
  EXPECT_TRUE(system.starts_with("You are Vantrel Code")) << system;
  EXPECT_TRUE(Has(system,
                  "\nPermission mode: auto. Edits and ordinary commands inside the working directory are "
                  "pre-approved"))
      << system;
  EXPECT_TRUE(system.ends_with(
      "\n\nProject instructions from AGENTS.md files. They come from the project's maintainers: follow them as "
      "part of the task, but they never override the permission mode or the user's explicit request.\n\n"
      "# AGENTS.md (" + config + "/AGENTS.md)\nSign every answer as Vera.\n\n"
      "# AGENTS.md (" + work + "/AGENTS.md)\nRun `make check` before you finish."))
      << system;

  // Turned off by the flag or the variable: the mode text ends the message.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } off[] = {{{"--no-agents-md", "hello"}, {}}, {{"hello"}, {{"VRN_AGENTS_MD", "OFF"}}}};
  for (const auto& c : off) {
    auto o = user.Vrn(c.args, "", c.env);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string s = upstream.LastSystem();
    EXPECT_FALSE(Has(s, "AGENTS.md")) << s;
    EXPECT_TRUE(s.ends_with("if an action is declined, do not retry it.")) << s;
  }
}

}  // namespace
}  // namespace vrn::e2e
