// Project instructions end to end: the real vrn against a real vrn-backend
// whose model is an upstream server of the test, which records what the
// model was sent.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend_fixture.h"
#include "loopback_server.h"

namespace vrn::e2e {
namespace {

using nlohmann::json;

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// An OpenAI-compatible upstream that answers every request with "ok".
class RecordingUpstream {
 public:
  RecordingUpstream()
      : server_([](test_support::Conn& conn, const test_support::Received&, int) {
          conn.StartStream();
          conn.Send("data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"ok\"}}]}\n\n");
          conn.Send("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
          conn.Send("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1,"
                    "\"total_tokens\":6}}\n\n");
          conn.Send("data: [DONE]\n\n");
        }) {}
  std::string Model() const { return "upstream:" + server_.Url() + "/v1"; }
  // The system message of the newest request; empty when there was none.
  std::string LastSystem() const {
    auto all = server_.Requests();
    if (all.empty()) return "";
    json body = json::parse(all.back().body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) return "";
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "system") return m.value("content", "");
    }
    return "";
  }

 private:
  test_support::RequestServer server_;
};

TEST(ProjectInstructions, AgentsMdReachesTheSystemMessage) {
  RecordingUpstream upstream;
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
