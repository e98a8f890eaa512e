/*
 * Builds the command tree once and renders help and version text from it. BuildTree fills a
 * CommandSpec hierarchy whose flags point at Settings members. CommandTree caches that tree in a
 * function-local static, FindCommand walks it by name, and HelpText lays out the usage lines, the
 * command list and the flag tables from the same data. HelpText also adds help, version and the
 * persistent flags, which the tree itself does not list.
 */
#include "cmd/commands.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/printf.h>

namespace vrn::cmd {
namespace {

constexpr std::string_view kHelpHelp = "Help about any command";
constexpr std::string_view kCompletionHelp =
    "Generate the autocompletion script for the specified shell";

CommandSpec BuildTree() {
  // A flag whose target is a bool member is a switch; one whose target is a string member takes a
  // value.
  std::vector<FlagSpec> root_flags = {
      {"yes", 'y', &Settings::yes,
       "не спрашивать разрешение на инструменты = --mode bypass (жёсткий deny-список остаётся)"},
      {"no-mcp", 0, &Settings::no_mcp, "не подключать MCP-серверы из config.yaml (то же: VRN_MCP=off)"},
      {"no-agents-md", 0, &Settings::no_agents_md,
       "не читать AGENTS.md проекта и пользователя (то же: VRN_AGENTS_MD=off)"},
      {"mode", 0, &Settings::mode,
       "режим разрешений: plan | default | accept-edits | auto | bypass (то же: VRN_MODE; в сессии — /mode)"},
      {"continue", 'c', &Settings::continue_session, "продолжить последнюю сессию"},
      {"no-tools", 0, &Settings::no_tools, "чистый чат без инструментов"},
      {"plain", 0, &Settings::plain,
       "плоский вывод: без цветов, спиннера и разметки (то же: VRN_PLAIN=1, NO_COLOR)"},
      {"no-thinking", 0, &Settings::no_thinking,
       "не показывать рассуждения модели (то же: VRN_THINKING=off)"},
      {"no-web", 0, &Settings::no_web,
       "без выхода в интернет: не давать модели web_search и web_fetch (то же: VRN_WEB=off)"},
  };
  std::vector<FlagSpec> login_flags = {
      {"key", 0, &Settings::key,
       "API-key (sk-...) или - для скрытого ввода/stdin; без флага — вход через браузер"},
  };
  std::vector<FlagSpec> check_flags = {
      {"mode", 0, &Settings::mode, "режим разрешений для проверки (по умолчанию — из настроек)"},
      {"tool", 0, &Settings::tool, "инструмент: bash (по умолчанию), read, write, edit, ls"},
  };
  // The nested commands are built first so they can be placed in their parents' children lists
  // below.
  CommandSpec permissions_check{"check", "check [--mode MODE] [--tool NAME] ARG…",
                                "Показать, что решит шлюз разрешений для команды или пути, ничего не выполняя",
                                "", ArgPolicy::kAny, Action::kPermissionsCheck, check_flags, {}};
  CommandSpec auth_status{"status", "status", "Показать активный режим", "", ArgPolicy::kIgnored,
                          Action::kAuthStatus, {}, {}};
  return CommandSpec{
      "vrn",
      "vrn [prompt]",
      "Vantrel Code — терминальный агент Vantrel",
      "vrn — терминальный агент Vantrel. Без аргументов открывает REPL; prompt аргументом или на "
      "stdin — single-shot.",
      ArgPolicy::kAny,
      Action::kRoot,
      root_flags,
      {
          {"auth", "auth", "Инспекция учётных данных", "", ArgPolicy::kNone, Action::kAuth, {}, {auth_status}},
          {"completion", "completion [bash|zsh|fish]", kCompletionHelp, "", ArgPolicy::kAny,
           Action::kCompletion, {}, {}},
          {"help", "help [command]", kHelpHelp, "", ArgPolicy::kAny, Action::kHelp, {}, {}},
          {"login", "login",
           "Вход через браузер (device flow, DPoP) или по API-ключу: --key sk-… / --key -", "",
           ArgPolicy::kIgnored, Action::kLogin, login_flags, {}},
          {"logout", "logout",
           "Отозвать сессию (семью refresh-токенов) и удалить локальные учётные данные с ключом DPoP",
           "", ArgPolicy::kIgnored, Action::kLogout, {}, {}},
          {"permissions", "permissions", "Проверка правил и режимов разрешений", "", ArgPolicy::kNone,
           Action::kPermissions, {}, {permissions_check}},
          {"version", "version", "Показать версию", "", ArgPolicy::kIgnored, Action::kVersion, {}, {}},
      }};
}

// One row of a flag table: "  -c, --continue        help".
struct FlagRow {
  std::string left;
  std::string help;
};

FlagRow MakeFlagRow(const FlagSpec& f) {
  // Without a short name, six spaces replace "  -c, " so that long names line up in one column.
  std::string left = f.short_name ? fmt::format("  -{}, --{}", f.short_name, f.name)
                                  : fmt::format("      --{}", f.name);
  if (!f.IsBool()) left += " string";
  return {left, std::string(f.help)};
}

// Every help column starts three spaces past the longest left part, so with left parts of 14 and
// 20 characters the shorter one is padded with 9 spaces.
void AppendFlagTable(std::string& out, std::string_view title, const std::vector<FlagRow>& rows) {
  if (rows.empty()) return;
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& r : rows) {
    out += r.left;
    out.append(width - r.left.size() + 3, ' ');
    out += r.help;
    out += '\n';
  }
}

// For example, {"auth", "status"} becomes "vrn auth status".
std::string CommandPath(const std::vector<std::string>& path) {
  std::string out = "vrn";
  for (const auto& p : path) out += " " + p;
  return out;
}

}  // namespace

const std::vector<FlagSpec>& PersistentFlags() {
  // These are kept out of the tree: the root lists them among its own flags, and every other
  // command shows them under Global Flags.
  static const std::vector<FlagSpec> kFlags = {
      {"lang", 0, &Settings::lang, "ru|en"},
      {"model", 0, &Settings::model, "model id"},
  };
  return kFlags;
}

const CommandSpec& CommandTree() {
  // Built on first use; C++ runs this static initialisation only once, even with several threads.
  static const CommandSpec kTree = BuildTree();
  return kTree;
}

// Each name is matched only among the direct children of the previous match; an empty path returns
// the root, and any unknown name returns nullptr.
const CommandSpec* FindCommand(const std::vector<std::string>& path) {
  const CommandSpec* cmd = &CommandTree();
  for (const auto& name : path) {
    auto it = std::find_if(cmd->children.begin(), cmd->children.end(),
                           [&](const CommandSpec& c) { return c.name == name; });
    if (it == cmd->children.end()) return nullptr;
    cmd = &*it;
  }
  return cmd;
}

std::string HelpText(const std::vector<std::string>& path) {
  const CommandSpec* cmd = FindCommand(path);
  // An unknown path yields empty help.
  if (!cmd) return "";
  const bool is_root = path.empty();
  const std::string full = CommandPath(path);
  std::string out(cmd->long_help.empty() ? cmd->short_help : cmd->long_help);
  out += "\n\nUsage:\n";
  // The auth and permissions groups get no usage line of their own, only the "[command]" line
  // below.
  if (cmd->action != Action::kAuth && cmd->action != Action::kPermissions) {
    std::string use(cmd->use);
    // A child's use line gets its parent path in front, so {"auth", "status"} gives "vrn auth
    // status [flags]".
    if (!is_root) use = CommandPath({path.begin(), path.end() - 1}) + " " + use;
    out += "  " + use + " [flags]\n";
  }
  if (!cmd->children.empty()) out += "  " + full + " [command]\n";

  if (!cmd->children.empty()) {
    out += "\nAvailable Commands:\n";
    size_t width = 0;
    for (const auto& c : cmd->children) width = std::max(width, c.name.size());
    for (const auto& c : cmd->children) {
      out += fmt::format("  {:<{}}  {}\n", c.name, width, c.short_help);
    }
  }

  std::vector<FlagRow> local;
  std::vector<FlagSpec> flags = cmd->flags;
  // --help goes into every table; its bool target makes it print as a switch, and its help text is
  // set in the loop below.
  flags.push_back({"help", 'h', &Settings::yes, ""});
  if (is_root) {
    for (const auto& f : PersistentFlags()) flags.push_back(f);
    flags.push_back({"version", 'v', &Settings::yes, ""});
  }
  // Sorting by name makes the table alphabetical, whatever the order in which the flags were
  // declared.
  std::sort(flags.begin(), flags.end(),
            [](const FlagSpec& a, const FlagSpec& b) { return a.name < b.name; });
  for (const auto& f : flags) {
    FlagRow row = MakeFlagRow(f);
    if (f.name == "help") row.help = fmt::format("help for {}", cmd->name);
    if (f.name == "version") row.help = "version for vrn";
    local.push_back(std::move(row));
  }
  AppendFlagTable(out, "Flags", local);
  // Only commands other than the root get a separate Global Flags table, since the root already
  // lists these flags among its own.
  if (!is_root) {
    std::vector<FlagRow> global;
    for (const auto& f : PersistentFlags()) global.push_back(MakeFlagRow(f));
    AppendFlagTable(out, "Global Flags", global);
  }
  if (!cmd->children.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", full);
  }
  return out;
}

std::string VersionLine() {
#if defined(__x86_64__)
  // The architecture comes from the compiler's target macros, while the system name is always
  // "linux".
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "386";
#else
  const char* arch = "unknown";
#endif
#if defined(__clang__)
  const std::string toolchain = std::string("clang ") + __clang_version__;
#else
  const std::string toolchain = std::string("g++ ") + __VERSION__;
#endif
  return fmt::sprintf("vrn-cli v%s (%s/%s, %s)\n", std::string(kProgramVersion), "linux", arch, toolchain);
}

}  // namespace vrn::cmd
