// The command tree as data: one table drives the parser, the help screens
// and the shell-completion scripts, so that they cannot drift apart.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/settings.h"
#include "platform/version.h"

namespace vrn::cmd {


// Where a flag's value goes.
using FlagTarget = std::variant<bool Settings::*, std::string Settings::*>;

struct FlagSpec {
  std::string_view name;  // long form without "--"
  char short_name;        // 0 when none
  FlagTarget target;
  std::string_view help;
  bool IsBool() const { return std::holds_alternative<bool Settings::*>(target); }
};

// What a command does with positional arguments.
enum class ArgPolicy { kAny, kIgnored, kNone };

enum class Action { kRoot, kLogin, kLogout, kAuth, kAuthStatus, kVersion, kHelp, kCompletion, kPermissions, kPermissionsCheck };

struct CommandSpec {
  std::string_view name;
  std::string_view use;    // the use line, e.g. "vrn [prompt]" or "login"
  std::string_view short_help;
  std::string_view long_help;  // empty: the short help serves
  ArgPolicy args;
  Action action;
  std::vector<FlagSpec> flags;           // local flags
  std::vector<CommandSpec> children;
};

// The flags that every command accepts (--lang, --model).
const std::vector<FlagSpec>& PersistentFlags();

// The root command with the whole tree below it.
const CommandSpec& CommandTree();

// The command at `path` below the root (empty path: the root), or nullptr.
const CommandSpec* FindCommand(const std::vector<std::string>& path);

// The help screen of the command at `path` (the root at an empty path).
std::string HelpText(const std::vector<std::string>& path);

// The completion script for `shell` ("bash", "zsh" or "fish"); empty for
// any other shell.
std::string CompletionScript(std::string_view shell);

// "vrn-cli v0.9.7 (linux/amd64, g++ 12.2.0)\n"
std::string VersionLine();

}  // namespace vrn::cmd
