// The command tree on top of CLI11. This is the only file that includes
// CLI11 (it is slow to compile); everything else reads the command table.
#include "cmd/root.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <CLI/CLI.hpp>

#include "cmd/auth_cmds.h"
#include "cmd/permissions_cmd.h"
#include "cmd/commands.h"
#include "cmd/errors.h"
#include "cmd/settings.h"
#include "platform/signals.h"
#include "agent/loop.h"

namespace vrn::cmd {

Settings& settings() {
  static Settings s;
  return s;
}

bool loginRequested = false;

namespace {

void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string lowerEnv(const char* name) {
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
  explicit Parser(bool with_commands) : app_(std::string(commandTree().short_help), "vrn") {
    build(app_, commandTree(), {}, with_commands);
  }

  Result<Parsed> parse(const std::vector<std::string>& args) {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
      app_.parse(reversed);
    } catch (const CLI::ParseError& e) {
      return fail(e.what());
    }
    Parsed out;
    CLI::App* app = &app_;
    out.help = help_[app];
    for (;;) {
      auto subs = app->get_subcommands();
      if (subs.empty()) break;
      app = subs.front();
      out.path.push_back(app->get_name());
      out.help = out.help || help_[app];
    }
    out.args = positionals_[app];
    out.version = version_;
    return out;
  }

 private:
  void addFlag(CLI::App& app, const FlagSpec& f) {
    std::string names = "--" + std::string(f.name);
    if (f.short_name) names = std::string("-") + f.short_name + "," + names;
    if (auto* b = std::get_if<bool Settings::*>(&f.target)) {
      app.add_flag(names, settings().*(*b), std::string(f.help));
    } else {
      auto* s = std::get_if<std::string Settings::*>(&f.target);
      app.add_option(names, settings().*(*s), std::string(f.help));
    }
  }

  void build(CLI::App& app, const CommandSpec& node, const std::vector<std::string>& path,
             bool with_commands) {
    app.set_help_flag();
    app.add_flag("-h,--help", help_[&app], "help");
    if (path.empty()) app.add_flag("-v,--version", version_, "version");
    for (const auto& f : persistentFlags()) addFlag(app, f);
    for (const auto& f : node.flags) addFlag(app, f);
    if (node.args != ArgPolicy::None) app.add_option("args", positionals_[&app]);
    if (!with_commands || node.children.empty()) return;
    // One command per level: in "help login" the second word is an argument.
    app.require_subcommand(0, 1);
    for (const auto& child : node.children) {
      CLI::App* sub = app.add_subcommand(std::string(child.name), std::string(child.short_help));
      auto child_path = path;
      child_path.emplace_back(child.name);
      build(*sub, child, child_path, true);
    }
  }

  CLI::App app_;
  std::map<const CLI::App*, bool> help_;
  std::map<const CLI::App*, std::vector<std::string>> positionals_;
  bool version_ = false;
};

// Whether the first word that is not a flag names a command. String flags
// take the next word as their value.
bool firstWordIsCommand(const std::vector<std::string>& args) {
  auto takesValue = [](const std::string& word) {
    if (!word.starts_with("--") || word.find('=') != std::string::npos) return false;
    std::string_view name = std::string_view(word).substr(2);
    auto check = [&](const std::vector<FlagSpec>& flags) {
      return std::any_of(flags.begin(), flags.end(),
                         [&](const FlagSpec& f) { return f.name == name && !f.is_bool(); });
    };
    return check(persistentFlags()) || check(commandTree().flags);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") return false;
    if (w.size() > 1 && w[0] == '-') {
      if (takesValue(w)) ++i;
      continue;
    }
    return findCommand({w}) != nullptr;
  }
  return false;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

Result<void> rootAction(const std::vector<std::string>& words) {
  // Signals are blocked and relayed from here on, before any other thread
  // exists, so that Ctrl-C and SIGTERM reach whichever turn subscribes.
  auto relay = SignalRelay::start();
  if (!relay) return fail(relay.error());
  config::Config cfg = loadCfg();
  std::string agents = lowerEnv("VRN_AGENTS_MD");
  if (agents == "off" || agents == "0") settings().no_agents_md = true;
  bool force = false;
  for (;;) {
    auto r = runSession(words, force, cfg);
    if (r || !is<Relogin>(r.error())) return r;
    force = loginRequested;
    loginRequested = false;
  }
}

Result<void> helpAction(const std::vector<std::string>& topic) {
  if (!topic.empty() && !findCommand(topic)) {
    writeOut("Unknown help topic [`" + joinWords(topic) + "`]\n" + helpText({}));
    return {};
  }
  writeOut(helpText(topic));
  return {};
}

Result<void> completionAction(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    return fail("accepts 1 arg(s), received " + std::to_string(args.size()));
  }
  std::string script = completionScript(args[0]);
  if (script.empty()) return fail("invalid argument \"" + args[0] + "\" for \"vrn completion\"");
  writeOut(script);
  return {};
}

Result<void> dispatch(const Parsed& p) {
  if (p.version) {
    writeOut("vrn-cli v" + std::string(kVersion) + "\n");
    return {};
  }
  if (p.help) {
    writeOut(helpText(p.path));
    return {};
  }
  const CommandSpec* cmd = findCommand(p.path);
  switch (cmd->action) {
    case Action::Root:
      return rootAction(p.args);
    case Action::Help:
      return helpAction(p.args);
    case Action::Completion:
      return completionAction(p.args);
    case Action::Auth:
      writeOut(helpText(p.path));
      return {};
    case Action::Version:
      loadCfg();
      writeOut(versionLine());
      return {};
    case Action::Login:
      return loginCommand();
    case Action::Logout:
      return logoutCommand();
    case Action::AuthStatus:
      return authStatusCommand();
    case Action::Permissions:
      writeOut(helpText(p.path));
      return {};
    case Action::PermissionsCheck:
      return permissionsCheckCommand(p.args, loadCfg());
  }
  return {};
}

}  // namespace

config::Config loadCfg() {
  config::Config cfg = config::Load();
  if (!settings().lang.empty()) cfg.Locale = config::NormLocale(settings().lang);
  if (!settings().model.empty()) cfg.Model = settings().model;
  return cfg;
}

int Execute(const std::vector<std::string>& args) {
  Parser parser(firstWordIsCommand(args));
  Result<void> result = parser.parse(args).and_then(dispatch);
  if (result) return 0;
  const Error& err = result.error();
  std::string locale = loadCfg().Locale;
  if (const auto* e = as<exitError>(err)) {
    if (!e->msg.empty()) printErr(e->msg);
    return e->code;
  }
  printErr(describe(err, locale));
  return agent::ExitCodeOf(err);
}

int Execute(int argc, char** argv) {
  return Execute(std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace vrn::cmd
