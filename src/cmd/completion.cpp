// Shell-completion scripts, generated from the command table.
#include <fmt/format.h>

#include "cmd/commands.h"

namespace vrn::cmd {
namespace {

// Values offered after a string flag; empty: any text.
std::string_view FlagValues(std::string_view flag) {
  // These lists feed both bash compgen -W words and fish -a arguments.
  if (flag == "lang") return "ru en";
  if (flag == "mode") return "plan default accept-edits auto bypass";
  return "";
}

// One command of the flattened tree, with its space-joined path from the root.
struct Node {
  std::string path;  // "" for the root, "auth status" for a nested command
  const CommandSpec* cmd;
};

// Pre-order, depth first: a parent is pushed before its children, so Nodes()[0] is the root with
// path "". A child "status" of "auth" gets the path "auth status".
void Collect(const CommandSpec& cmd, const std::string& path, std::vector<Node>& out) {
  out.push_back({path, &cmd});
  for (const auto& c : cmd.children) {
    Collect(c, path.empty() ? std::string(c.name) : path + " " + std::string(c.name), out);
  }
}

std::vector<Node> Nodes() {
  std::vector<Node> out;
  Collect(CommandTree(), "", out);
  return out;
}

// The command's own flags followed by every persistent flag, so a persistent flag appears in every
// node's list; the callers below drop repeats.
std::vector<FlagSpec> FlagsOf(const Node& n) {
  std::vector<FlagSpec> flags = n.cmd->flags;
  for (const auto& f : PersistentFlags()) flags.push_back(f);
  return flags;
}

// Every string flag of the tree, for skipping values while walking words.
std::string StringFlagPattern() {
  std::string out;
  for (const auto& n : Nodes()) {
    for (const auto& f : FlagsOf(n)) {
      if (f.IsBool()) continue;
      std::string alt = "--" + std::string(f.name);
      // Skips a name already present, either followed by "|" or as the last alternative, so each
      // string flag appears once in the case pattern.
      if (out.find(alt + "|") != std::string::npos || out.ends_with(alt)) continue;
      if (!out.empty()) out += "|";
      out += alt;
    }
  }
  // A bash case pattern such as "--key|--lang|--model", whose matching word consumes the following
  // value word.
  return out;
}

// The generated function first walks the words before the cursor to find the command path. It then
// completes a flag's value if the cursor follows a string flag, and otherwise offers the words of
// that path.
std::string BashFunction() {
  std::string out;
  out += "_vrn() {\n";
  out += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  // path holds the space-joined commands reached so far. stop becomes 1 at the first word that is
  // neither a flag nor a known subcommand, such as a prompt.
  out += "  local path=\"\" stop=0 i w\n";
  out += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "    w=\"${COMP_WORDS[i]}\"\n";
  out += "    case \"$w\" in\n";
  // A flag's value is the next word, or the word after "=" when bash split
  // "--mode=plan" at the "=" (it is in COMP_WORDBREAKS by default).
  out += "      " + StringFlagPattern() +
         ") if [[ \"${COMP_WORDS[i+1]}\" == \"=\" ]]; then ((i += 2)); else ((i++)); fi ;;\n";
  // Any other word starting with "-" is a bool or short flag that takes no value, so it is
  // skipped.
  out += "      -*) ;;\n";
  out += "      *)\n";
  out += "        if ((stop)); then continue; fi\n";
  // Matching "path:word" lets one flat case encode the whole tree: ":auth" moves path to "auth",
  // then "auth:status" to "auth status".
  out += "        case \"$path:$w\" in\n";
  for (const auto& n : Nodes()) {
    for (const auto& c : n.cmd->children) {
      std::string next = n.path.empty() ? std::string(c.name) : n.path + " " + std::string(c.name);
      out += fmt::format("          \"{}:{}\") path=\"{}\" ;;\n", n.path, c.name, next);
    }
  }
  // An unknown word is positional text; after it, no later word is taken for a subcommand.
  out += "          *) stop=1 ;;\n";
  out += "        esac ;;\n";
  out += "    esac\n";
  out += "  done\n";
  // The flag whose value is being completed: the previous word, or the one
  // before "=" ("--mode=" is split into "--mode" "=" ""), or the text before
  // "=" when "=" does not split words (the reply then keeps "--mode=").
  out += "  local flag=\"$prev\" prefix=\"\"\n";
  // A cur of "=" means the cursor sits right after the "=" of "--mode=": the value typed so far is
  // empty and the flag is prev.
  out += "  if [[ \"$cur\" == \"=\" ]]; then cur=\"\"\n";
  out += "  elif [[ \"$prev\" == \"=\" ]]; then flag=\"${COMP_WORDS[COMP_CWORD-2]}\"\n";
  // Example: cur "--mode=pl" gives flag "--mode", prefix "--mode=" and cur "pl". compgen -P puts
  // the prefix back so each reply replaces the whole word.
  out += "  elif [[ \"$cur\" == --*=* ]]; then flag=\"${cur%%=*}\" prefix=\"${cur%%=*}=\" cur=\"${cur#*=}\"\n";
  out += "  fi\n";
  out += "  case \"$flag\" in\n";
  for (const auto& n : Nodes()) {
    for (const auto& f : FlagsOf(n)) {
      if (f.IsBool()) continue;
      std::string values(FlagValues(f.name));
      std::string line = fmt::format(
          "    --{}) COMPREPLY=($(compgen -P \"$prefix\" -W \"{}\" -- \"$cur\")); return ;;\n", f.name,
          values);
      // A string flag shared by several nodes gets one case arm. A flag without values gets an
      // empty word list, and "-o default" in the complete line lets bash fall back to its default
      // completion.
      if (out.find(fmt::format("    --{})", f.name)) == std::string::npos) out += line;
    }
  }
  out += "  esac\n";
  out += "  local words\n";
  out += "  case \"$path\" in\n";
  // One case arm per node, keyed by its path. It lists the node's children, each of its flags in
  // long and short form, and --help -h; --version -v is added for the root only.
  for (const auto& n : Nodes()) {
    std::string words;
    for (const auto& c : n.cmd->children) words += std::string(c.name) + " ";
    for (const auto& f : FlagsOf(n)) {
      words += "--" + std::string(f.name) + " ";
      if (f.short_name) words += std::string("-") + f.short_name + " ";
    }
    words += "--help -h";
    if (n.path.empty()) words += " --version -v";
    out += fmt::format("    \"{}\") words=\"{}\" ;;\n", n.path, words);
  }
  out += "  esac\n";
  // completion and help take positional arguments, so their fixed lists replace the word list
  // unless a flag is being typed.
  out += "  if [[ \"$path\" == \"completion\" && \"$cur\" != -* ]]; then words=\"bash zsh fish\"; fi\n";
  out += "  if [[ \"$path\" == \"help\" && \"$cur\" != -* ]]; then words=\"";
  for (const auto& c : CommandTree().children) out += std::string(c.name) + " ";
  out += "\"; fi\n";
  // Once a positional word was seen, only flags are offered.
  out += "  if ((stop)) && [[ \"$cur\" != -* ]]; then return; fi\n";
  out += "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  out += "}\n";
  return out;
}

// Backslash-escapes quotes and backslashes so help text can sit inside fish single quotes.
std::string FishEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string FishScript() {
  // "-f" turns off file completion for vrn as a whole.
  std::string out = "# fish completion for vrn\ncomplete -c vrn -f\n";
  const auto& root = CommandTree();
  // The condition, when given, goes in -n. String flags get -x, which requires an argument and
  // offers no files, plus their fixed values if any.
  auto flag_line = [&](const std::string& cond, const FlagSpec& f) {
    std::string line = "complete -c vrn";
    if (!cond.empty()) line += " -n '" + cond + "'";
    if (f.short_name) line += std::string(" -s ") + f.short_name;
    line += " -l " + std::string(f.name);
    if (!f.IsBool()) {
      line += " -x";
      if (!FlagValues(f.name).empty()) line += " -a '" + std::string(FlagValues(f.name)) + "'";
    }
    line += " -d '" + FishEscape(f.help) + "'\n";
    return line;
  };
  // Persistent flags have no condition and are offered everywhere. Root flags are offered only
  // while no subcommand has been typed.
  for (const auto& f : PersistentFlags()) out += flag_line("", f);
  for (const auto& f : root.flags) out += flag_line("__fish_use_subcommand", f);
  out += "complete -c vrn -n '__fish_use_subcommand' -s v -l version -d 'version for vrn'\n";
  for (const auto& c : root.children) {
    out += fmt::format("complete -c vrn -n '__fish_use_subcommand' -a {} -d '{}'\n", c.name,
                       FishEscape(c.short_help));
    // Lines under this condition apply once the named subcommand appears on the line: its flags
    // and its children's names.
    std::string cond = fmt::format("__fish_seen_subcommand_from {}", c.name);
    for (const auto& f : c.flags) out += flag_line(cond, f);
    for (const auto& g : c.children) {
      out += fmt::format("complete -c vrn -n '{}' -a {} -d '{}'\n", cond, g.name,
                         FishEscape(g.short_help));
    }
  }
  out += "complete -c vrn -n '__fish_seen_subcommand_from completion' -a 'bash zsh fish'\n";
  std::string names;
  for (const auto& c : root.children) names += std::string(c.name) + " ";
  out += "complete -c vrn -n '__fish_seen_subcommand_from help' -a '" + names + "'\n";
  return out;
}

}  // namespace

// Any shell other than bash, zsh or fish gives an empty string.
std::string CompletionScript(std::string_view shell) {
  if (shell == "bash") {
    return "# bash completion for vrn\n" + BashFunction() + "complete -o default -F _vrn vrn\n";
  }
  // zsh reuses the bash function: bashcompinit makes complete and compgen available in zsh.
  if (shell == "zsh") {
    return "#compdef vrn\n# zsh completion for vrn (through zsh's bash-completion layer)\n"
           "autoload -U +X bashcompinit && bashcompinit\n" +
           BashFunction() + "complete -o default -F _vrn vrn\n";
  }
  if (shell == "fish") return FishScript();
  return "";
}

}  // namespace vrn::cmd
