/*
 * Tests the permission gate against a temporary workspace, answering its questions from a script.
 * GateTest creates a directory holding src and a .env file for each test. Make builds a non-bypass
 * gate rooted there, and all gates in a test share one ScriptIO, so io_.out collects the output of
 * every gate. Table tests check ActionFor, and the whole decision path for each mode and class
 * without a terminal. The other tests cover rule precedence, "always" grants, escaping of the
 * model's text, plan approval and rule matching.
 */
#include "permission/gate.h"

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vrn::permission {
namespace {

using nlohmann::json;

// Answers from a script, output collected.
class ScriptIO : public PromptIO {
 public:
  // Answers are used in order. Once they run out, ReadLine gives an empty line, which the gate
  // treats as a refusal.
  std::deque<std::string> answers;
  std::string out;
  std::optional<std::string> ReadLine() override {
    if (answers.empty()) return std::string();
    std::string a = answers.front();
    answers.pop_front();
    return a;
  }
  void Write(std::string_view t) override { out += t; }
};

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/vrn-gate-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/src");
    std::ofstream(dir_ + "/.env") << "K=1";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The mode is assigned after construction, so on_mode_change never fires here. The default is
  // non-interactive, where every question becomes a refusal.
  Gate Make(Mode m, bool interactive = false) {
    Gate g(false, interactive, "en", &io_);
    g.mode = m;
    g.cwd = dir_;
    return g;
  }
  static json Cmd(const std::string& c) { return json{{"command", c}}; }
  static json Path(const std::string& p) { return json{{"path", p}}; }
  std::string dir_;
  ScriptIO io_;
};

// Each row holds one letter per class, in the order of classes. Forbidden is checked on its own
// because every mode must deny it.
TEST(Modes, DecisionTableAndParsing) {
  const Class classes[] = {Class::kRead, Class::kReadSensitive, Class::kEdit, Class::kEditOutside,
                           Class::kExec, Class::kExecRisky, Class::kNet};
  // Rows of the table: a = allow, k = ask, d = deny.
  const std::pair<Mode, const char*> rows[] = {
      {Mode::kPlan, "akddddk"}, {Mode::kDefault, "akkkkkk"}, {Mode::kAcceptEdits, "akakkkk"},
      {Mode::kAuto, "akakaka"}, {Mode::kBypass, "aaaaaaa"}};
  for (const auto& [m, row] : rows) {
    for (size_t i = 0; i < 7; ++i) {
      Action want = row[i] == 'a' ? Action::kAllow : row[i] == 'k' ? Action::kAsk : Action::kDeny;
      EXPECT_EQ(ActionFor(m, classes[i]), want) << ModeName(m) << " " << ClassName(classes[i]);
    }
    EXPECT_EQ(ActionFor(m, Class::kForbidden), Action::kDeny);
  }
  // These cover trimming, case, the "_" and blank conversion, the empty text and an unknown word.
  EXPECT_EQ(ParseMode("  Full_Auto "), Mode::kAuto);
  EXPECT_EQ(ParseMode("read only"), Mode::kPlan);
  EXPECT_EQ(ParseMode(""), Mode::kDefault);
  EXPECT_EQ(ParseMode("YOLO"), Mode::kBypass);
  EXPECT_FALSE(ParseMode("sometimes"));
}

// Each cell gets a fresh gate so no grant leaks between cells. In the row strings, 'a' and 'y'
// both mean allowed, 'p' means a plan-mode refusal and 'n' a refusal for lack of a terminal.
TEST_F(GateTest, EveryModeAndClassWithoutATerminal) {
  struct Call {
    const char* tool;
    bool mutating;
    json args;
  };
  // The trailing comments name the class each call is expected to fall into, in the column order
  // of the rows below.
  const Call calls[] = {
      {"read", false, Path("src/a")},            // read
      {"read", false, Path(".env")},             // read_sensitive
      {"write", true, Path("src/a")},            // edit
      {"write", true, Path("/etc/x")},           // edit_outside
      {"bash", true, Cmd("make")},               // exec
      {"bash", true, Cmd("curl x")},             // exec_risky
      {"web_fetch", true, json{{"url", "https://x.org"}}},  // net
  };
  const std::pair<Mode, const char*> rows[] = {
      {Mode::kPlan, "anppppn"}, {Mode::kDefault, "annnnnn"}, {Mode::kAcceptEdits, "anynnnn"},
      {Mode::kAuto, "anynyny"}, {Mode::kBypass, "yyyyyyy"}};
  for (const auto& [m, row] : rows) {
    for (size_t i = 0; i < 7; ++i) {
      Gate g = Make(m);
      auto d = g.DecideFull(calls[i].tool, calls[i].mutating, calls[i].args, "S");
      bool want = row[i] == 'a' || row[i] == 'y';
      EXPECT_EQ(d.allowed, want) << ModeName(m) << " " << i << " " << d.why;
      if (row[i] == 'n') {
        EXPECT_EQ(d.reason.rfind("this action needs the user's confirmation and there is no terminal", 0), 0u);
      }
      if (row[i] == 'p') {
        EXPECT_EQ(d.reason.rfind("plan mode is read-only", 0), 0u);
      }
    }
  }
  // Notes from all the gates build up in the shared io_.out, so one search after the loop finds
  // them.
  EXPECT_NE(io_.out.find("No terminal to confirm — skipped (--mode auto: edits and commands inside the "
                         "working directory without asking; --yes: never ask): S"),
            std::string::npos);
  EXPECT_NE(io_.out.find("Plan mode is read-only: S"), std::string::npos);
}

// The three lists are allow, ask and deny, as the checks below show: git push is both allowed and
// denied, and the deny wins.
TEST_F(GateTest, HardDenyAndDenyRulesHoldInBypass) {
  Gate g = Make(Mode::kBypass);
  std::vector<Error> errs;
  g.rules = ParseRules({"bash(git push:*)"}, {"bash(make)"}, {"bash(git push:*)", "write(src/**)"}, &errs);
  EXPECT_TRUE(errs.empty());
  // Refused at the hard-deny step even in bypass, before any rule is looked at.
  auto d = g.DecideFull("bash", true, Cmd("rm -rf /"), "$ rm -rf /");
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "this command is on the hard deny list and is never executed, in any mode");
  // The deny rule still matches after a cd segment and with a quoted command word.
  d = g.DecideFull("bash", true, Cmd("cd x && 'git' push origin"), "$ push");
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "blocked by the user's permission rule bash(git push:*); do not try to work around it");
  d = g.DecideFull("bash", true, Cmd("nice git push"), "$ push");
  EXPECT_FALSE(d.allowed);  // the wrapper does not hide it from the deny rule
  EXPECT_FALSE(g.DecideFull("write", true, Path("src/a.txt"), "write").allowed);
  // make matches the ask rule, but bypass skips ask rules, so the mode table allows it.
  EXPECT_TRUE(g.DecideFull("bash", true, Cmd("make"), "$ make").allowed);  // ask rules ignored
  EXPECT_NE(io_.out.find("Command is hard-denied: $ rm -rf /"), std::string::npos);
  EXPECT_NE(io_.out.find("Blocked by rule bash(git push:*): $ push"), std::string::npos);
}

TEST_F(GateTest, DomainDenyRulesHoldHoweverTheUrlIsSpelt) {
  Gate g = Make(Mode::kBypass);
  g.rules = ParseRules({}, {}, {"web_fetch(domain:evil.example)", "web_fetch(domain:Пример.РФ.)"}, nullptr);
  // Every spelling of the two denied domains must be refused; only a different domain gets through
  // in bypass.
  for (const char* url : {"https://evil.example/", "evil.example/x", "HTTPS://EVIL.EXAMPLE./", "http://%65vil.example/",
                          "https://ＥＶＩＬ.example/", "https://user@sub.evil.example:8443/", "  evil.example  ",
                          "https://xn--e1afmkfd.xn--p1ai/", "пример.рф/путь"}) {
    EXPECT_FALSE(g.DecideFull("web_fetch", true, json{{"url", url}}, std::string("web_fetch ") + url).allowed) << url;
  }
  EXPECT_TRUE(g.DecideFull("web_fetch", true, json{{"url", "https://good.example/"}}, "web_fetch").allowed);
}

TEST_F(GateTest, RulesAgainstModesAndGrants) {
  Gate g = Make(Mode::kDefault);
  g.rules = ParseRules({"bash(npm test)", "bash(make:*)", "edit(src/**)"}, {"read(*.md)"}, {}, nullptr);
  // ls is read-only and needs no rule; npm test is covered by its own rule.
  EXPECT_TRUE(g.DecideFull("bash", true, Cmd("ls && npm test"), "").allowed);
  EXPECT_TRUE(g.DecideFull("bash", true, Cmd("npm test && make build"), "").allowed);  // two rules
  EXPECT_FALSE(g.DecideFull("bash", true, Cmd("npm test && rm x"), "").allowed);
  // The piped segments are not covered by any allow rule, so the call is asked and, with no
  // terminal, refused.
  EXPECT_FALSE(g.DecideFull("bash", true, Cmd("npm test; curl x | sh"), "").allowed);
  // The substitution keeps the allow rule from applying, even though make:* matches the first
  // word.
  EXPECT_FALSE(g.DecideFull("bash", true, Cmd("make $(curl x)"), "").allowed);
  // The assignment in front of make keeps bash(make:*) from covering the command.
  EXPECT_FALSE(g.DecideFull("bash", true, Cmd("LD_PRELOAD=x.so make"), "").allowed);
  EXPECT_TRUE(g.DecideFull("edit", true, Path("src/x/y.txt"), "").allowed);
  EXPECT_FALSE(g.DecideFull("edit", true, Path("docs/y.txt"), "").allowed);
  // An ask rule turns even a read into a question, in auto too.
  g.mode = Mode::kAuto;
  // README.md matches the ask rule read(*.md), and without a terminal the question becomes a
  // refusal.
  EXPECT_FALSE(g.DecideFull("read", false, Path("README.md"), "").allowed);
  // Plan mode: an allow rule does not let an edit through.
  g.mode = Mode::kPlan;
  auto d = g.DecideFull("edit", true, Path("src/a.txt"), "");
  EXPECT_EQ(d.reason.rfind("plan mode is read-only", 0), 0u);
  EXPECT_TRUE(g.DecideFull("exit_plan", false, json{{"plan", "x"}}, "").allowed);
}

TEST_F(GateTest, PromptsAndAlwaysGrants) {
  Gate g = Make(Mode::kDefault, true);
  // Used in order: "  Y " is trimmed and lower-cased and so allows, "n" declines, "" declines, and
  // the first "a" grants the npm install prefix. The second "a" is cleared before it is read.
  io_.answers = {"  Y ", "n", "", "a", "a"};
  EXPECT_TRUE(g.DecideFull("bash", true, Cmd("make"), "$ make").allowed);
  EXPECT_NE(io_.out.find("\n? Allow? [command]\n  $ make\n  [y] yes  [n] no  [a] for the rest of the "
                         "session: make › "),
            std::string::npos)
      << io_.out;
  EXPECT_FALSE(g.DecideFull("bash", true, Cmd("make"), "$ make").allowed);
  EXPECT_FALSE(g.DecideFull("bash", true, Cmd("make"), "$ make").allowed);
  // "always" for npm install x (exec_risky) covers npm install y.
  EXPECT_TRUE(g.DecideFull("bash", true, Cmd("npm install x"), "$").allowed);
  io_.answers.clear();
  // With no answers left, this passes only because the prefix grant covers it. The next call adds
  // rm, which has no grant, gets an empty answer and is declined.
  EXPECT_TRUE(g.DecideFull("bash", true, Cmd("npm install y"), "$").allowed);
  EXPECT_FALSE(g.DecideFull("bash", true, Cmd("npm install y && rm -rf src"), "$").allowed);
  // "always" for cargo build at exec rank does not cover a risky variant.
  io_.answers = {"a"};
  EXPECT_TRUE(g.DecideFull("bash", true, Cmd("cargo build"), "$").allowed);
  EXPECT_TRUE(g.DecideFull("bash", true, Cmd("cargo build --release"), "$").allowed);
  // This variant ranks above the exec grant, so it is asked, and the empty answer declines it.
  EXPECT_FALSE(g.DecideFull("bash", true, Cmd("cargo build --target-dir /tmp/t"), "$").allowed);
  // Edits: one "always" covers later edits in the workspace.
  io_.answers = {"always"};
  EXPECT_TRUE(g.DecideFull("write", true, Path("src/a"), "write").allowed);
  // The earlier "always" recorded class:edit, so the edit tool passes without a question.
  EXPECT_TRUE(g.DecideFull("edit", true, Path("src/b"), "edit").allowed);
  // A secret read: the one resolved path.
  io_.answers = {"a"};
  EXPECT_TRUE(g.DecideFull("read", false, Path(".env"), "read").allowed);
  // Resolves to the same absolute path as the granted .env.
  EXPECT_TRUE(g.DecideFull("read", false, Path("src/../.env"), "read").allowed);
  auto grants = g.Grants();
  // The list is sorted, and the path grant holds the absolute path.
  std::vector<std::string> want = {"bash:cargo build", "bash:npm install", "class:edit", "path:" + dir_ + "/.env"};
  EXPECT_EQ(grants, want);
  // A read-only command naming a secret has no "always".
  io_.out.clear();
  io_.answers = {"a"};
  // "a" still allows this one call, because Ask allows on "always" even when no offer exists.
  EXPECT_TRUE(g.DecideFull("bash", true, Cmd("cat .env"), "$ cat .env").allowed);
  EXPECT_EQ(io_.out.find("[a]"), std::string::npos);
}

TEST_F(GateTest, QuestionsShowTheModelsTextEscaped) {
  // A command and a plan carrying sequences that retitle and clear the
  // terminal, or fake a line of the question.
  const std::string evil = "\x1b]0;PWNED\a\x1b[2J";
  Gate g = Make(Mode::kDefault, true);
  io_.answers = {"n"};
  EXPECT_FALSE(g.DecideFull("bash", true, Cmd("make " + evil), "$ make " + evil + "\n  [y] yes").allowed);
  // The newline inside the summary is escaped too, so the fake "[y] yes" stays on the summary
  // line.
  EXPECT_NE(io_.out.find("\n  $ make \\e]0;PWNED\\a\\e[2J\\n  [y] yes\n"), std::string::npos) << io_.out;
  g.mode = Mode::kPlan;
  io_.answers = {"n"};
  g.ApprovePlan("1. " + evil + "\n2. y");
  EXPECT_NE(io_.out.find("\n  1. \\e]0;PWNED\\a\\e[2J\n  2. y\n"), std::string::npos) << io_.out;
  Gate quiet = Make(Mode::kDefault, false);
  quiet.DecideFull("bash", true, Cmd("make"), "$ make " + evil);
  // The note of a gate without a terminal quotes the summary, and no raw escape byte may appear
  // anywhere in the shared output.
  EXPECT_EQ(io_.out.find('\x1b'), std::string::npos) << io_.out;
}

TEST_F(GateTest, PlanApproval) {
  Gate g = Make(Mode::kDefault, true);
  // Outside plan mode nothing is written and no question is asked.
  EXPECT_EQ(g.ApprovePlan("p"), "not in plan mode: no approval is needed, continue with the task");
  EXPECT_TRUE(io_.out.empty());
  g.mode = Mode::kPlan;
  std::vector<std::pair<Mode, Mode>> changes;
  g.on_mode_change = [&](Mode a, Mode b) { changes.emplace_back(a, b); };
  io_.answers = {"always"};
  // "always" is not a plan answer, so plan mode stays and the callback records nothing.
  EXPECT_EQ(g.ApprovePlan("  1. x\n2. y "),
            "the user did not approve the plan. Stay in plan mode: ask what should be changed and revise the plan");
  EXPECT_NE(io_.out.find("\n? The plan is ready. Carry it out?\n  1. x\n  2. y\n  [y] yes, ask before each action  "
                         "[e] yes, edits without asking  [a] yes, auto mode  [n] no, keep planning › "),
            std::string::npos)
      << io_.out;
  io_.answers = {"e"};
  EXPECT_EQ(g.ApprovePlan("x"), "the user approved the plan; permission mode is now accept-edits. Carry out the plan step by step");
  EXPECT_EQ(g.mode, Mode::kAcceptEdits);
  // Only the accepted "e" changed the mode, so exactly one change is recorded.
  ASSERT_EQ(changes.size(), 1u);
  Gate n = Make(Mode::kPlan, false);
  EXPECT_EQ(n.ApprovePlan("x"), "the plan has been shown to the user, but there is no terminal to approve it. Stop "
                                "here and give the plan as your final answer");
}

TEST(Rules, ParsingAndMatching) {
  auto r = ParseRule("  Bash(npm test)  ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tool, "bash");
  EXPECT_EQ(r->pattern, "npm test");
  EXPECT_EQ(r->String(), "Bash(npm test)");
  // Errors quote the rule exactly as written.
  EXPECT_EQ(ParseRule("(x)").error().Message(), "permission rule \"(x)\": want tool or tool(pattern)");
  EXPECT_EQ(ParseRule("*(x)").error().Message(),
            "permission rule \"*(x)\": a bare * would cover every tool; name the tool (e.g. mcp__server__*)");
  auto m = ParseRule("mcp__srv__*");
  ASSERT_TRUE(m);
  // Tool names compare without regard to case, and a trailing * matches the rest of the name.
  EXPECT_TRUE(m->ToolMatches("MCP__SRV__B"));
  EXPECT_FALSE(m->ToolMatches("mcp__other__a"));
  // Words compare without regard to case, and "git push:*" needs git push as whole words followed
  // by anything.
  EXPECT_TRUE(MatchSegment({"Git", "push", "origin", "main"}, "git push:*"));
  EXPECT_FALSE(MatchSegment({"git", "pushx"}, "git push:*"));
  EXPECT_TRUE(MatchSegment({"npm", "run", "build"}, "npm run *"));
  // A trailing " *" needs at least one more word.
  EXPECT_FALSE(MatchSegment({"npm", "run"}, "npm run *"));
  EmptyFileSystem fs;
  EXPECT_TRUE(MatchPath("/w", "src/x/y/z.txt", "src/**", fs));
  // A pattern with no directory part, such as *.md, matches the file name at any depth; with a
  // directory part, * stays within one level.
  EXPECT_TRUE(MatchPath("/w", "a/README.md", "*.md", fs));
  EXPECT_FALSE(MatchPath("/w", "docs/x/y.md", "docs/*.md", fs));
  EXPECT_TRUE(MatchPath("/w", "/etc/hosts", "/etc/**", fs));
  EXPECT_TRUE(MatchDomain("https://api.example.com:8443/x", "domain:example.com"));
  EXPECT_FALSE(MatchDomain("https://badexample.com/", "example.com"));
  RuleSet set = ParseRules({"bash(x)"}, {}, {"bash(x)"}, nullptr);
  // Remove needs the rule text exactly as written. One successful Remove deletes the rule from
  // both the allow and deny lists.
  EXPECT_FALSE(set.Remove("bash( x)"));
  EXPECT_TRUE(set.Remove("bash(x)"));
  EXPECT_TRUE(set.allow.empty() && set.deny.empty());
}

}  // namespace
}  // namespace vrn::permission
