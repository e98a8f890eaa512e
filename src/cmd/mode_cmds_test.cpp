/*
 * Tests the permission commands on a real permission::Gate, with standard error redirected to a
 * temporary file and XDG_CONFIG_HOME pointed at a fresh directory. Each test compares the exact
 * English text written, the gate's mode and rules, and the bytes of permissions.yaml. YamlQuote
 * and SavePermissionsFile are checked against literal output and by reading back through
 * config::ReadRuleFile. HandleMode runs from a table with a change hook that prints the mode line
 * as the session's hook does; CycleMode and ModeTag come last.
 */
#include "cmd/mode_cmds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/session.h"
#include "config/config.h"
#include "permission/gate.h"

namespace vrn::cmd {
namespace {

namespace stdfs = std::filesystem;
using permission::Mode;

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything written to standard error while it lives, read with Take().
class CaptureStderr {
 public:
  // mkstemp creates and opens a unique file, and unlink removes its name at once, so the file is
  // gone once closed but still usable here. dup keeps the real fd 2, and dup2 points fd 2 at the
  // file, so raw writes to 2 land there.
  CaptureStderr() {
    char name[] = "/tmp/vrn-stderr-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(2);
    ::dup2(file_, 2);
  }
  ~CaptureStderr() { Restore(); }
  // Restores fd 2 first, so output after Take is not captured. It then rewinds to offset 0,
  // because the captured writes moved the offset to the end, and reads everything.
  std::string Take() {
    Restore();
    std::string out;
    char buf[4096];
    ::lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  // saved_ = -1 marks the restore as done, so the destructor after a Take does nothing.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  int file_ = -1;
  int saved_ = -1;
};

// A private configuration directory (XDG_CONFIG_HOME) for the test.
class ConfigHome {
 public:
  // mkdtemp makes a unique directory. The old XDG_CONFIG_HOME is kept so the destructor can put it
  // back, or unset it, before deleting the tree. The file paths below place the configuration
  // directory at XDG_CONFIG_HOME/vrn.
  ConfigHome() {
    char tmpl[] = "/tmp/vrn-perm-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) old_ = old;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  ~ConfigHome() {
    if (old_) {
      ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  std::string Dir() const { return root_ + "/vrn"; }
  std::string File() const { return Dir() + "/permissions.yaml"; }
  // Creates the vrn directory when needed and replaces the file whole, to model a hand edit or a
  // broken file.
  void Write(const std::string& text) const {
    stdfs::create_directories(Dir());
    std::ofstream(File(), std::ios::binary) << text;
  }

 private:
  std::string root_;
  std::optional<std::string> old_;
};

// A reader that returns the same line on every call; nullopt models end of input.
LineReader Answer(std::optional<std::string> line) {
  return [line] { return line; };
}

// ---- YamlQuote and permissions.yaml ----------------------------------------

TEST(YamlQuote, EscapesWhatYamlOrTheEyeWouldMisread) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"bash(npm test)", R"x("bash(npm test)")x"},
      {R"x(bash(echo "hi" \ there))x", R"x("bash(echo \"hi\" \\ there)")x"},
      {"a\a\b\f\n\r\t\vz", R"x("a\a\b\f\n\r\t\vz")x"},
      {std::string("nul\0esc\x1b" "del\x7f", 12), R"x("nul\x00esc\x1bdel\x7f")x"},
      {"правка(docs/*.md) 😀", R"x("правка(docs/*.md) 😀")x"},
      {"nbsp\u00a0nel\u0085ls\u2028bom\ufeff", R"x("nbsp\u00a0nel\u0085ls\u2028bom\ufeff")x"},
      {"tag\U000E0041", R"x("tag\U000e0041")x"},
      {"bad\xff", R"x("bad\xff")x"},
  };
  for (const auto& c : cases) EXPECT_EQ(YamlQuote(c.in), c.want) << c.in;
}

// Checks exact bytes: the header, an escaped quote, an empty ask section as "ask: []", and the
// modes 0600 on the file and 0700 on the directory SavePermissionsFile created.
TEST(SavePermissionsFile, WritesTheDocumentedLayoutPrivately) {
  ConfigHome home;
  const std::string path = home.Dir() + "/permissions.yaml";
  ASSERT_TRUE(SavePermissionsFile(path, SavedRules{{"bash(npm test)", "edit(say \"hi\")"}, {}, {"web_fetch"}, ""}));
  EXPECT_EQ(Slurp(path),
            "# vrn: правила разрешений, добавленные командой /permissions.\n"
            "# Объединяются с permissions.* из config.yaml. Формат правил — см. README, раздел «Правила».\n"
            "allow:\n"
            "  - \"bash(npm test)\"\n"
            "  - \"edit(say \\\"hi\\\")\"\n"
            "ask: []\n"
            "deny:\n"
            "  - \"web_fetch\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Round trip with texts that YAML would otherwise read as syntax, other types or trimmed space:
// flow brackets, anchors, aliases, tags, a comment mark, control characters, padding, an empty
// rule, and the scalars null, ~, yes and 0x10.
TEST(SavePermissionsFile, AwkwardRulesReadBackUnchanged) {
  ConfigHome home;
  const std::string path = home.Dir() + "/permissions.yaml";
  SavedRules rules;
  rules.allow = {"bash(echo \"quoted\" 'single')", "read(C:\\Users\\x\\**)", "bash(printf '%s\\n' a:b # c)",
                 "- not a list item", "[flow] {map}: &anchor *alias !tag |"};
  rules.ask = {"bash(a\tb\nc\rd\x01\x1f\x7f)", "bash(\u0085\u2028\u2029\u00a0\ufeff)", "  padded  ",
               "edit(документы/**) 😀 \U0010FFFD", ""};
  rules.deny = {"null", "~", "yes", "0x10", "'"};
  ASSERT_TRUE(SavePermissionsFile(path, rules));
  auto back = config::ReadRuleFile(path);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->allow, rules.allow);
  EXPECT_EQ((*back)->ask, rules.ask);
  EXPECT_EQ((*back)->deny, rules.deny);
}

// An invalid rule fails before any write, so the file keeps its earlier content; an empty path
// fails as well.
TEST(SavePermissionsFile, RefusesWhatItCannotWriteFaithfully) {
  ConfigHome home;
  const std::string path = home.Dir() + "/permissions.yaml";
  home.Write("allow: []\n");
  auto bad = SavePermissionsFile(path, SavedRules{{"bash(\xff)"}, {}, {}, ""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Has(bad.error().Message(), "not valid UTF-8")) << bad.error().Message();
  EXPECT_EQ(Slurp(path), "allow: []\n");  // untouched
  EXPECT_FALSE(SavePermissionsFile("", SavedRules{}));
}

// ---- /permissions -----------------------------------------------------------

class PermissionsCmd : public ::testing::Test {
 protected:
  // home_ is declared before gate_, so XDG_CONFIG_HOME already points at the private directory
  // when the gate is built, and every save in the test lands there.
  PermissionsCmd() : gate_(false, false, "en", nullptr) {}

  // Runs `/permissions <args>` and returns what it wrote.
  std::string Run(const std::vector<std::string>& args) {
    // The capture covers this one call only, so each Run returns just its own output.
    CaptureStderr cap;
    PermissionsCommand(&gate_, saved_, Answer(std::nullopt), args, "en");
    return cap.Take();
  }
  // The gate's rules as "kind:text" in order.
  std::vector<std::string> Rules() {
    std::vector<std::string> out;
    for (const auto& r : gate_.rules.allow) out.push_back("allow:" + r.String());
    for (const auto& r : gate_.rules.ask) out.push_back("ask:" + r.String());
    for (const auto& r : gate_.rules.deny) out.push_back("deny:" + r.String());
    return out;
  }

  ConfigHome home_;
  permission::Gate gate_;
  SavedRules saved_;
};

TEST_F(PermissionsCmd, AddsOnceAndSaves) {
  // ALLOW is lower-cased, and the two words are joined into one rule.
  EXPECT_EQ(Run({"ALLOW", "bash(npm", "test)"}), "Added: allow bash(npm test)\n");
  EXPECT_EQ(Rules(), std::vector<std::string>{"allow:bash(npm test)"});
  const std::string first = Slurp(home_.File());
  EXPECT_TRUE(Has(first, "allow:\n  - \"bash(npm test)\"\nask: []\ndeny: []\n")) << first;

  // The second time: already there, and the file is not written again.
  stdfs::remove(home_.File());
  // The file was deleted beforehand, so its absence afterwards shows that a duplicate is never
  // saved.
  EXPECT_EQ(Run({"allow", "bash(npm test)"}), "This rule already exists: bash(npm test)\n");
  EXPECT_FALSE(stdfs::exists(home_.File()));

  // The parse error from ParseRule is passed through after "Bad rule".
  EXPECT_EQ(Run({"deny", "(x)"}),
            "Bad rule: permission rule \"(x)\": want tool or tool(pattern)\n");
  EXPECT_EQ(Run({"allow"}), std::string("/permissions allow|ask|deny <rule> adds (saved to permissions.yaml) · "
                                        "/permissions remove <rule>\n"));
  // An unknown sub-command and an all-space rule both print the same usage line.
  EXPECT_EQ(Run({"grant", "bash"}), Run({"allow", "  "}));
}

// saved_ holds only bash(rm:*), while the file on disk has a second deny rule. Adding rereads the
// file first, so both deny rules survive next to the new ask rule.
TEST_F(PermissionsCmd, KeepsChangesMadeToTheFileMeanwhile) {
  saved_.deny = {"bash(rm:*)"};
  home_.Write("deny:\n  - bash(rm:*)\n  - web_fetch(evil.example)\n");  // edited by hand after start
  Run({"ask", "bash(git push:*)"});
  auto back = config::ReadRuleFile(home_.File());
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->ask, std::vector<std::string>{"bash(git push:*)"});
  EXPECT_EQ((*back)->deny, (std::vector<std::string>{"bash(rm:*)", "web_fetch(evil.example)"}));
}

// Two ways to the same outcome: file_error comes from the configuration at start, or is set by the
// first reread. Either way the rule works in the gate, the output reports a session-only add plus
// the parse error, and neither add nor remove changes the file.
TEST_F(PermissionsCmd, NeverOverwritesABrokenFile) {
  const std::string broken = "allow: [bash(ls)\n";
  struct Case {
    const char* name;
    bool broken_at_start;  // else it broke after the session started
  } cases[] = {{"at start", true}, {"later", false}};
  for (const auto& c : cases) {
    home_.Write(broken);
    // The gate and saved_ are reset so the second row does not inherit the first row's error or
    // rules.
    gate_.rules = {};
    saved_ = {};
    if (c.broken_at_start) {
      saved_ = SavedRulesFrom(config::Load());
      ASSERT_FALSE(saved_.file_error.empty()) << c.name;
    }
    const std::string out = Run({"allow", "bash(make)"});
    EXPECT_TRUE(out.starts_with("Added for this session: allow bash(make)\n")) << c.name << out;
    EXPECT_TRUE(Has(out, "permissions.yaml cannot be parsed — its rules are off and the file is not rewritten; "
                         "fix it: " + home_.File() + ": "))
        << c.name << out;
    EXPECT_FALSE(Has(out, "Added: ")) << c.name << out;
    EXPECT_EQ(Slurp(home_.File()), broken) << c.name;
    EXPECT_EQ(Rules(), std::vector<std::string>{"allow:bash(make)"}) << c.name;  // it applies for the session
    // Removing leaves the file alone too.
    Run({"remove", "bash(make)"});
    EXPECT_EQ(Slurp(home_.File()), broken) << c.name;
    EXPECT_TRUE(Rules().empty()) << c.name;
  }
}

TEST_F(PermissionsCmd, RemovesFromTheFileOrOnlyForTheSession) {
  home_.Write("allow:\n  - \"bash(make)\"\n");
  saved_.allow = {"bash(make)"};
  std::vector<Error> errors;
  gate_.rules = permission::ParseRules({"bash(make)", "read(src/**)"}, {}, {"read(src/**)"}, &errors);

  // A rule of config.yaml: gone for the session, the file is not touched.
  const std::string before = Slurp(home_.File());
  EXPECT_EQ(Run({"rm", "read(src/**)"}),
            "Removed: read(src/**) (the rule lives in config.yaml — it is off for this session; remove it from "
            "config.yaml to make that permanent)\n");
  EXPECT_EQ(Slurp(home_.File()), before);
  EXPECT_EQ(Rules(), std::vector<std::string>{"allow:bash(make)"});

  // delete removes the rule from the gate and the file, leaving "allow: []"; after that the gate
  // no longer knows it.
  EXPECT_EQ(Run({"delete", "bash(make)"}), "Removed: bash(make)\n");
  EXPECT_TRUE(Has(Slurp(home_.File()), "allow: []\n"));
  EXPECT_TRUE(saved_.allow.empty());
  EXPECT_EQ(Run({"remove", "bash(make)"}), "No such rule: bash(make)\n");
}

// The deny rule is in saved_, so it is labelled permissions.yaml; the allow rule is not, so it is
// labelled config.yaml. gate_.Allow adds a session grant, which is listed on its own line.
TEST_F(PermissionsCmd, ListsRulesWithTheirSource) {
  saved_.deny = {"bash(rm:*)"};
  std::vector<Error> errors;
  gate_.rules = permission::ParseRules({"bash(npm test)"}, {}, {"bash(rm:*)"}, &errors);
  gate_.Allow({"web_fetch"});
  const std::string out = Run({});
  EXPECT_EQ(out,
            "Mode: default — ask before edits, commands and network access\n"
            "  allow  bash(npm test)                           config.yaml\n"
            "  deny   bash(rm:*)                               permissions.yaml\n"
            "Allowed in this session: web_fetch\n"
            "/permissions allow|ask|deny <rule> adds (saved to permissions.yaml) · /permissions remove <rule>\n");
  gate_.rules = {};
  // With no rules, the muted placeholder line takes their place.
  EXPECT_TRUE(Has(Run({}), "\n  no rules\n"));

  CaptureStderr cap;
  // Without a gate, only the localized "tools are off" line is printed, here in the ru locale.
  PermissionsCommand(nullptr, saved_, Answer(std::nullopt), {"allow", "bash"}, "ru");
  EXPECT_EQ(cap.Take(), "Инструменты выключены (--no-tools): режимы не действуют\n");
}

// ---- /mode and its shortcuts -----------------------------------------------

TEST(HandleMode, TableOfCommands) {
  const std::string confirm =
      "bypass runs any command or edit without asking (only the hard deny list remains). Enable? [y/N] ";
  // Each row gives the words, the starting mode, the typed answer, whether HandleMode claims the
  // words, the final mode, and the exact output.
  struct Case {
    std::vector<std::string> words;
    Mode start;
    std::optional<std::string> answer;  // what the user types at a question
    bool handled;
    Mode end;
    std::string out;  // exactly what is written
  } cases[] = {
      {{"/plan"}, Mode::kDefault, {}, true, Mode::kPlan, "Mode: plan — read-only: investigate and propose a plan\n"},
      {{"/Edits"}, Mode::kPlan, {}, true, Mode::kAcceptEdits,
       "Mode: accept-edits — edits inside the working directory without asking, commands still ask\n"},
      {{"/accept-edits", "ignored"}, Mode::kDefault, {}, true, Mode::kAcceptEdits,
       "Mode: accept-edits — edits inside the working directory without asking, commands still ask\n"},
      {{"/auto"}, Mode::kDefault, {}, true, Mode::kAuto,
       "Mode: auto — edits and commands inside the working directory without asking; network from commands, "
       "leaving the directory and irreversible actions still ask\n"},
      {{"/default"}, Mode::kAuto, {}, true, Mode::kDefault,
       "Mode: default — ask before edits, commands and network access\n"},
      {{"/mode", "read-only"}, Mode::kDefault, {}, true, Mode::kPlan,
       "Mode: plan — read-only: investigate and propose a plan\n"},
      {{"/MODES", "Accept_Edits"}, Mode::kDefault, {}, true, Mode::kAcceptEdits,
       "Mode: accept-edits — edits inside the working directory without asking, commands still ask\n"},
      {{"/mode", "nonsense"}, Mode::kAuto, {}, true, Mode::kAuto,
       "Unknown mode. Available: plan, default, accept-edits, auto, bypass\n"},
      // Already there: the line, no change hook.
      {{"/plan"}, Mode::kPlan, {}, true, Mode::kPlan, "Mode: plan — read-only: investigate and propose a plan\n"},
      {{"/bypass"}, Mode::kBypass, {}, true, Mode::kBypass,
       "Mode: bypass — never ask (the hard deny list and deny rules still apply)\n"},
      // bypass asks first.
      {{"/yolo"}, Mode::kDefault, "да", true, Mode::kBypass,
       confirm + "Mode: bypass — never ask (the hard deny list and deny rules still apply)\n"},
      {{"/bypass"}, Mode::kPlan, " YES \r", true, Mode::kBypass,
       confirm + "Mode: bypass — never ask (the hard deny list and deny rules still apply)\n"},
      {{"/mode", "yolo"}, Mode::kPlan, "Д", true, Mode::kBypass,
       confirm + "Mode: bypass — never ask (the hard deny list and deny rules still apply)\n"},
      {{"/yolo"}, Mode::kDefault, "no", true, Mode::kDefault,
       confirm + "Mode: default — ask before edits, commands and network access\n"},
      {{"/yolo"}, Mode::kAuto, "", true, Mode::kAuto,
       confirm +
           "Mode: auto — edits and commands inside the working directory without asking; network from commands, "
           "leaving the directory and irreversible actions still ask\n"},
      {{"/yolo"}, Mode::kPlan, "yes please", true, Mode::kPlan,
       confirm + "Mode: plan — read-only: investigate and propose a plan\n"},
      {{"/yolo"}, Mode::kPlan, std::nullopt, true, Mode::kPlan,  // end of input
       confirm + "\nMode: plan — read-only: investigate and propose a plan\n"},
      // Not ours.
      {{"/help"}, Mode::kDefault, {}, false, Mode::kDefault, ""},
      {{"/planner"}, Mode::kDefault, {}, false, Mode::kDefault, ""},
      {{}, Mode::kDefault, {}, false, Mode::kDefault, ""},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& w : c.words) name += w + " ";
    permission::Gate gate(false, false, "en", nullptr);
    gate.mode = c.start;
    // hooks must be 1 exactly when the mode changed. A row with an unchanged mode, or with bypass
    // refused, proves that HandleMode printed the line itself.
    int hooks = 0;
    // As the session's hook: the mode line is printed on a change.
    gate.on_mode_change = [&](Mode, Mode next) {
      ++hooks;
      const std::string line = ModeLine(permission::ModeName(next), "en") + "\n";
      ASSERT_EQ(::write(2, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    };
    int asked = 0;
    // asked must be 1 exactly when the question appears in the output, so only switches to bypass
    // read input.
    LineReader read = [&] {
      ++asked;
      return c.answer;
    };
    CaptureStderr cap;
    const bool handled = HandleMode(&gate, read, c.words, "en");
    const std::string out = cap.Take();
    EXPECT_EQ(handled, c.handled) << name;
    EXPECT_EQ(gate.mode, c.end) << name;
    EXPECT_EQ(out, c.out) << name;
    EXPECT_EQ(hooks, c.start != c.end ? 1 : 0) << name;
    EXPECT_EQ(asked, Has(c.out, "Enable?") ? 1 : 0) << name;
  }
}

// /mode alone lists the modes, with "› " marking auto. Without a gate, even /yolo only prints that
// tools are off and never reads its answer.
TEST(HandleMode, ListsModesAndRefusesWithoutTools) {
  permission::Gate gate(false, false, "en", nullptr);
  gate.mode = Mode::kAuto;
  CaptureStderr cap;
  EXPECT_TRUE(HandleMode(&gate, Answer(std::nullopt), {"/mode"}, "en"));
  EXPECT_EQ(cap.Take(),
            "Permission mode: auto\n"
            "  plan          read-only: investigate and propose a plan\n"
            "  default       ask before edits, commands and network access\n"
            "  accept-edits  edits inside the working directory without asking, commands still ask\n"
            "› auto          edits and commands inside the working directory without asking; network from "
            "commands, leaving the directory and irreversible actions still ask\n"
            "  bypass        never ask (the hard deny list and deny rules still apply)\n"
            "/mode <name> to switch · shortcuts: /plan /default /edits /auto /bypass\n");

  CaptureStderr none;
  EXPECT_TRUE(HandleMode(nullptr, Answer("y"), {"/yolo"}, "en"));
  EXPECT_EQ(none.Take(), "Tools are off (--no-tools): modes do not apply\n");
}

// ---- Shift-Tab and the prompt tag -------------------------------------------

TEST(CycleMode, GoesRoundQuietly) {
  // Starting from default, four steps visit accept-edits, auto, plan and default, and the hook
  // sees each as quiet. Afterwards the flag is false again, and bypass steps to plan.
  permission::Gate gate(false, false, "en", nullptr);
  std::vector<std::string> seen;
  gate.on_mode_change = [&](Mode, Mode next) {
    seen.push_back(std::string(permission::ModeName(next)) + (QuietModeChange() ? " quiet" : " loud"));
  };
  for (int i = 0; i < 4; ++i) CycleMode(&gate);
  EXPECT_EQ(seen, (std::vector<std::string>{"accept-edits quiet", "auto quiet", "plan quiet", "default quiet"}));
  EXPECT_FALSE(QuietModeChange());

  gate.mode = Mode::kBypass;
  CycleMode(&gate);
  EXPECT_EQ(gate.mode, Mode::kPlan);
  EXPECT_FALSE(QuietModeChange());
  CycleMode(nullptr);  // --no-tools: nothing happens
}

// Empty for nullptr and for default; other modes give their plain name and a space, since no
// console exists to style them.
TEST(ModeTag, NamesEveryModeButDefault) {
  permission::Gate gate(false, false, "en", nullptr);
  EXPECT_EQ(ModeTag(nullptr), "");
  EXPECT_EQ(ModeTag(&gate), "");
  gate.mode = Mode::kPlan;
  EXPECT_EQ(ModeTag(&gate), "plan ");
  gate.mode = Mode::kBypass;
  EXPECT_EQ(ModeTag(&gate), "bypass ");  // unstyled: no console in this process
}

}  // namespace
}  // namespace vrn::cmd
