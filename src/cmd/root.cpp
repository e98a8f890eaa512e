// The command tree on top of CLI11. This is the only file that includes
// CLI11 (it is slow to compile); everything else reads the command table.
#include "cmd/root.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <CLI/CLI.hpp>

#include "cmd/api_text.h"
#include "cmd/auth_cmds.h"
#include "cmd/permissions_cmd.h"
#include "cmd/commands.h"
#include "cmd/errors.h"
#include "cmd/settings.h"
#include "platform/signals.h"
#include "agent/loop.h"

namespace vrn::cmd {

// One settings object, created on first use. The parser's flags write into it, and the actions
// read it afterwards.
Settings& GlobalSettings() {
  static Settings s;
  return s;
}

// RootAction turns this into the force flag of the next session after a Relogin error, then clears
// it.
bool login_requested = false;

namespace {

void WriteOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// An unset variable gives an empty string.
std::string LowerEnv(const char* name) {
  const char* v = std::getenv(name);
  std::string s = v ? v : "";
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// What the parser found.
struct Parsed {
  std::vector<std::string> path;  // the command chosen, below the root
  std::vector<std::string> args;  // its positional arguments
  bool help = false;
  bool version = false;
};

// One CLI11 app per command of the table, bound to the settings.
class Parser {
 public:
  // `with_commands` false parses every word as a prompt word: a prompt that
  // merely contains a command name further on stays a prompt.
  explicit Parser(bool with_commands) : app_(std::string(CommandTree().short_help), "vrn") {
    Build(app_, CommandTree(), {}, with_commands);
  }

  Result<Parsed> Parse(const std::vector<std::string>& args) {
    // CLI11's vector overload of parse consumes its arguments from the back, so the words are
    // passed reversed.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
      app_.parse(reversed);
    } catch (const CLI::ParseError& e) {
      return Fail(e.what());
    }
    Parsed out;
    CLI::App* app = &app_;
    // The help flag counts at any level of the chosen path.
    out.help = help_[app];
    // At most one subcommand is allowed per level, so front() follows the single chosen chain down
    // to the deepest command.
    for (;;) {
      auto subs = app->get_subcommands();
      if (subs.empty()) break;
      app = subs.front();
      out.path.push_back(app->get_name());
      out.help = out.help || help_[app];
    }
    // Only the deepest command's positional arguments are kept.
    out.args = positionals_[app];
    out.version = version_;
    return out;
  }

 private:
  void AddFlag(CLI::App& app, const FlagSpec& f) {
    std::string names = "--" + std::string(f.name);
    if (f.short_name) names = std::string("-") + f.short_name + "," + names;
    // The flag's target selects its kind: a bool member becomes a switch, a string member becomes
    // an option that takes a value.
    if (auto* b = std::get_if<bool Settings::*>(&f.target)) {
      app.add_flag(names, GlobalSettings().*(*b), std::string(f.help));
    } else {
      auto* s = std::get_if<std::string Settings::*>(&f.target);
      app.add_option(names, GlobalSettings().*(*s), std::string(f.help));
    }
  }

  void Build(CLI::App& app, const CommandSpec& node, const std::vector<std::string>& path,
             bool with_commands) {
    // Removes CLI11's own help flag, so -h is recorded per app in help_ instead of ending the
    // parse.
    app.set_help_flag();
    app.add_flag("-h,--help", help_[&app], "help");
    if (path.empty()) app.add_flag("-v,--version", version_, "version");
    // Persistent flags are added at every level, so they are accepted after a subcommand too.
    for (const auto& f : PersistentFlags()) AddFlag(app, f);
    for (const auto& f : node.flags) AddFlag(app, f);
    if (node.args != ArgPolicy::kNone) app.add_option("args", positionals_[&app]);
    // Without commands, the root collects every word as a positional argument.
    if (!with_commands || node.children.empty()) return;
    // One command per level: in "help login" the second word is an argument.
    app.require_subcommand(0, 1);
    for (const auto& child : node.children) {
      CLI::App* sub = app.add_subcommand(std::string(child.name), std::string(child.short_help));
      auto child_path = path;
      child_path.emplace_back(child.name);
      Build(*sub, child, child_path, true);
    }
  }

  CLI::App app_;
  std::map<const CLI::App*, bool> help_;
  std::map<const CLI::App*, std::vector<std::string>> positionals_;
  bool version_ = false;
};

// Whether the first word that is not a flag names a command. String flags
// take the next word as their value.
bool FirstWordIsCommand(const std::vector<std::string>& args) {
  // Only a "--name" without "=" that names a non-bool persistent or root flag consumes the next
  // word; short flags never do. Example: for ["--model", "help", "x"], "help" is taken as the
  // model and "x" is checked, so the words form a prompt.
  auto takes_value = [](const std::string& word) {
    if (!word.starts_with("--") || word.find('=') != std::string::npos) return false;
    std::string_view name = std::string_view(word).substr(2);
    auto check = [&](const std::vector<FlagSpec>& flags) {
      return std::any_of(flags.begin(), flags.end(),
                         [&](const FlagSpec& f) { return f.name == name && !f.IsBool(); });
    };
    return check(PersistentFlags()) || check(CommandTree().flags);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // "--" ends flag parsing, and what follows is prompt text.
    if (w == "--") return false;
    if (w.size() > 1 && w[0] == '-') {
      if (takes_value(w)) ++i;
      continue;
    }
    return FindCommand({w}) != nullptr;
  }
  return false;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

Result<void> RootAction(const std::vector<std::string>& words) {
  // Signals are blocked and relayed from here on, before any other thread
  // exists, so that Ctrl-C and SIGTERM reach whichever turn subscribes.
  auto relay = SignalRelay::Start();
  if (!relay) return Fail(relay.error());
  config::Config cfg = LoadCfg();
  std::string agents = LowerEnv("VRN_AGENTS_MD");
  // Only "off" or "0" disables AGENTS.md; any other value leaves the command-line setting alone.
  if (agents == "off" || agents == "0") GlobalSettings().no_agents_md = true;
  bool force = false;
  // Reruns the session while it fails with Relogin. Example: the first run uses force false; after
  // a Relogin with login_requested set, the second run uses force true.
  for (;;) {
    auto r = RunSession(words, force, cfg);
    if (r || !Is<Relogin>(r.error())) return r;
    force = login_requested;
    login_requested = false;
  }
}

Result<void> HelpAction(const std::vector<std::string>& topic) {
  // An unknown topic prints a notice and the root help, and still succeeds.
  if (!topic.empty() && !FindCommand(topic)) {
    WriteOut("Unknown help topic [`" + JoinWords(topic) + "`]\n" + HelpText({}));
    return {};
  }
  WriteOut(HelpText(topic));
  return {};
}

Result<void> CompletionAction(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    return Fail("accepts 1 arg(s), received " + std::to_string(args.size()));
  }
  std::string script = CompletionScript(args[0]);
  // An empty script means the shell name was not recognised.
  if (script.empty()) return Fail("invalid argument \"" + args[0] + "\" for \"vrn completion\"");
  WriteOut(script);
  return {};
}

Result<void> Dispatch(const Parsed& p) {
  // Version is checked before help, so "-v -h" prints the version.
  if (p.version) {
    WriteOut("vrn-cli v" + std::string(kProgramVersion) + "\n");
    return {};
  }
  if (p.help) {
    WriteOut(HelpText(p.path));
    return {};
  }
  const CommandSpec* cmd = FindCommand(p.path);
  switch (cmd->action) {
    case Action::kRoot:
      return RootAction(p.args);
    case Action::kHelp:
      return HelpAction(p.args);
    case Action::kCompletion:
      return CompletionAction(p.args);
    case Action::kAuth:
      WriteOut(HelpText(p.path));
      return {};
    case Action::kVersion:
      // Loads the configuration first, for its overrides and its SetWebBase call.
      LoadCfg();
      WriteOut(VersionLine());
      return {};
    case Action::kLogin:
      return LoginCommand();
    case Action::kLogout:
      return LogoutCommand();
    case Action::kAuthStatus:
      return AuthStatusCommand();
    case Action::kPermissions:
      WriteOut(HelpText(p.path));
      return {};
    case Action::kPermissionsCheck:
      return PermissionsCheckCommand(p.args, LoadCfg());
  }
  return {};
}

}  // namespace

config::Config LoadCfg() {
  config::Config cfg = config::Load();
  // The --lang value is normalised before it replaces the configured locale.
  if (!GlobalSettings().lang.empty()) cfg.locale = config::NormLocale(GlobalSettings().lang);
  if (!GlobalSettings().model.empty()) cfg.model = GlobalSettings().model;
  SetWebBase(cfg.web_base);
  return cfg;
}

int Execute(const std::vector<std::string>& args) {
  // Whether commands are recognised is decided before the parser is built.
  Parser parser(FirstWordIsCommand(args));
  // Dispatch runs only when parsing succeeded.
  Result<void> result = parser.Parse(args).and_then(Dispatch);
  if (result) return 0;
  const Error& err = result.error();
  std::string locale = LoadCfg().locale;
  // An ExitError carries its own status, and its message is printed only when it is not empty.
  if (const auto* e = As<ExitError>(err)) {
    if (!e->msg.empty()) PrintErr(e->msg);
    return e->code;
  }
  PrintErr(Describe(err, locale));
  // Any other error is described in the configured locale and mapped to a status by
  // agent::ExitCodeOf.
  return agent::ExitCodeOf(err);
}

int Execute(int argc, char** argv) {
  // argv[0] is skipped.
  return Execute(std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace vrn::cmd
