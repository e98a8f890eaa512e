/*
 * Sorts shell commands and tool calls into permission classes, and a verdict's class only ever
 * rises by severity through Raise. AnalyzeCommand parses the text into segments and judges each
 * one with SegmentJudge in a fixed order: redirections, leading assignments, wrappers, the program
 * and its arguments. Commands that a segment runs through sh -c, eval or find -exec are queued and
 * judged as nested segments. A shared Ctx holds the working directory plus every directory a cd
 * moved to, so later words are judged from each of them. Checks across segments (download piped or
 * substituted into a shell) and regexes over the raw text follow, and ClassifyCall and the prefix
 * helpers build on the result.
 */
#include "permission/classify.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "permission/shell_parse.h"
#include "platform/strings.h"
#include "tools/paths.h"
#include "tools/web_net.h"

namespace vrn::permission {
namespace {

using Words = std::vector<std::string>;

// substr clamps at the end of s, so a prefix longer than s never matches.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Exact, case-sensitive comparison. Program names reach it lower-cased through BinName, while
// kBenignVars is compared against variable names as they are written.
template <size_t N>
bool In(std::string_view s, const char* const (&list)[N]) {
  for (const char* e : list) {
    if (s == e) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Tables.

const char* const kRiskyCommands[] = {
    "curl", "wget", "ssh", "scp", "sftp", "rsync", "nc", "ncat", "netcat", "telnet", "ftp", "gh",
    "aws", "gcloud", "az", "kubectl", "helm", "docker", "podman", "docker-compose", "terraform",
    "ansible", "ansible-playbook", "invoke-webrequest", "iwr", "invoke-restmethod", "irm",
    "start-bitstransfer", "apt", "apt-get", "yum", "dnf", "pacman", "brew", "choco", "winget",
    "scoop", "snap", "pip", "pip3", "pipx", "gem", "uv", "poetry", "conda", "kill", "pkill",
    "killall", "taskkill", "stop-process", "chmod", "chown", "chgrp", "icacls", "takeown", "attrib",
    "systemctl", "service", "launchctl", "crontab", "schtasks", "sc", "reg", "net",
    "set-executionpolicy", "setx", "shred", "truncate", "rmdir", "rd", "del", "erase",
    "remove-item", "ri", "eval", "exec", "source", "xargs", "nohup", "sh", "bash", "zsh", "fish",
    "cmd", "powershell", "pwsh", "start", "open", "xdg-open",
    // Also: the dot command, more shells, more network and detaching tools.
    ".", "dash", "ksh", "ash", "csh", "tcsh", "busybox", "setsid", "disown", "at", "batch",
    "socat", "aria2c", "http", "https", "ftp", "lftp", "tftp", "mosh", "ping", "dig", "nslookup",
    "host", "whois", "traceroute", "mount", "umount", "sudoedit"};
// A package runner fetches and runs a package, so it is exec_risky on every use.
const char* const kPackageRunners[] = {"npx", "bunx", "pnpx"};
// Being listed is not enough: every program here except those with a subcommand table still passes
// through NotReadOnly, which can reject it because of its arguments.
const char* const kReadOnlyCommands[] = {
    "ls", "dir", "cat", "head", "tail", "wc", "pwd", "echo", "grep", "rg", "find", "which", "where",
    "type", "file", "stat", "tree", "du", "df", "date", "whoami", "uname", "hostname", "git", "diff",
    "sort", "uniq", "cut", "awk", "sed", "jq", "less", "basename", "dirname", "realpath", "readlink",
    "nl", "tr", "column", "true"};
// For these programs CommandPrefix keeps the subcommand as well, so "git status" and "git push"
// become separate prefixes.
const char* const kPrefixCommands[] = {"git", "go", "npm", "pnpm", "yarn", "bun", "cargo",
                                       "docker", "kubectl", "make", "dotnet", "gradle", "mvn",
                                       "pip", "pip3", "gh", "python", "python3", "node"};
// Interpreters are flagged for inline code or code read from stdin, and they count as pipe targets
// after a downloader.
const char* const kInterpreters[] = {"py", "python", "python2", "python3", "node", "nodejs", "deno",
                                     "bun", "perl", "ruby", "php", "lua", "tclsh", "osascript", "r",
                                     "rscript"};
// A shell's -c text is parsed again and judged as nested segments; a downloader piped into one is
// forbidden.
const char* const kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "ash", "fish", "csh", "tcsh",
                               "busybox", "mksh", "yash"};
// A shell or interpreter later in the same pipeline as one of these is forbidden, and so is a
// substitution that contains both.
const char* const kDownloaders[] = {"curl", "wget", "fetch", "aria2c", "http", "https", "lftp",
                                    "nc", "ncat", "netcat", "socat", "iwr", "irm",
                                    "invoke-webrequest", "invoke-restmethod"};
// Compared with the lower-cased assignment name. Any name starting with git_ or ld_ is also
// treated as dangerous, beyond this list.
const char* const kDangerousAssignments[] = {
    "ld_preload", "ld_library_path", "ld_audit", "bash_env", "env", "path", "pager", "git_pager",
    "editor", "visual", "git_editor", "git_ssh", "git_ssh_command", "git_external_diff",
    "git_askpass", "ssh_askpass", "git_exec_path", "git_dir", "git_work_tree", "git_config",
    "git_config_global", "git_config_system", "git_config_parameters", "git_config_count",
    "git_proxy_command", "pythonpath", "pythonstartup", "node_options", "perl5opt", "perl5lib",
    "rubyopt", "ps4", "prompt_command", "shellopts", "bashopts", "ifs", "less", "lessopen",
    "lessclose", "manpager", "browser", "home", "tmpdir", "zdotdir", "cdpath"};
// Only variables outside this list make a read-only command's word read_sensitive, as it might
// name a secret.
const char* const kBenignVars[] = {"HOME", "PWD", "OLDPWD", "USER", "LOGNAME", "SHELL", "PATH", "LANG",
                                   "LC_ALL", "TERM", "TMPDIR", "HOSTNAME", "UID", "EUID", "PPID",
                                   "RANDOM", "LINENO", "SECONDS", "?", "#", "@", "*", "$", "!",
                                   "-", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};

// A program and the subcommand words that one of the two tables below picks out for it.
struct SubTable {
  const char* cmd;
  std::vector<const char*> words;
};

// Looked up against the first non-option argument, lower-cased; for git this comes after its
// global options and their values. A match raises exec_risky.
const std::vector<SubTable>& RiskySubcommands() {
  static const std::vector<SubTable> kT = {
      {"git", {"push", "pull", "fetch", "clone", "remote", "submodule", "reset", "clean", "rebase",
               "filter-branch", "gc", "prune", "config", "lfs", "ls-remote", "archive", "send-email",
               "request-pull", "daemon", "instaweb", "svn", "p4", "http-fetch", "credential",
               "filter-repo", "maintenance", "worktree", "update-ref", "replace"}},
      {"go", {"get", "install", "run", "generate", "mod"}},
      {"npm", {"install", "i", "add", "ci", "publish", "update", "uninstall", "link", "exec", "login",
               "adduser", "token", "x", "init", "create"}},
      {"pnpm", {"install", "i", "add", "publish", "update", "remove", "dlx", "exec", "link", "create"}},
      {"yarn", {"install", "add", "publish", "upgrade", "remove", "dlx", "link", "global", "create"}},
      {"bun", {"install", "add", "publish", "update", "remove", "x", "create"}},
      {"cargo", {"install", "publish", "login", "add", "update"}},
      {"make", {"install", "deploy", "publish", "release"}},
  };
  return kT;
}

// Looked up against the first argument only, case kept. A listed option counts only when it stands
// alone: "npm -v" is read-only, "npm -v x" is not.
const std::vector<SubTable>& ReadOnlySubcommands() {
  static const std::vector<SubTable> kT = {
      {"go", {"version", "env", "list", "doc", "help"}},
      {"npm", {"ls", "list", "view", "info", "outdated", "why", "help", "root", "prefix", "--version", "-v"}},
      {"pnpm", {"ls", "list", "why", "outdated", "help", "root", "--version", "-v"}},
      {"yarn", {"list", "why", "info", "outdated", "help", "--version", "-v"}},
      {"cargo", {"tree", "metadata", "help", "--version", "-V"}},
      {"node", {"--version", "-v"}},
      {"python", {"--version", "-V"}},
      {"python3", {"--version", "-V"}},
      {"rustc", {"--version", "-V"}},
      {"java", {"-version", "--version"}},
      {"dotnet", {"--version", "--info", "--list-sdks"}},
  };
  return kT;
}

// Linear scan; returns null when the program has no table.
const SubTable* Find(const std::vector<SubTable>& t, std::string_view cmd) {
  for (const auto& e : t) {
    if (cmd == e.cmd) return &e;
  }
  return nullptr;
}

// A null table matches nothing, so callers can pass Find's result unchecked.
bool Listed(const SubTable* t, std::string_view w) {
  if (!t) return false;
  for (const char* x : t->words) {
    if (w == x) return true;
  }
  return false;
}

// Git subcommands that only read the repository.
const char* const kGitReadOnly[] = {
    "status", "log", "show", "diff", "blame", "annotate", "ls-files", "ls-tree", "rev-parse",
    "rev-list", "describe", "shortlog", "grep", "cat-file", "show-ref", "for-each-ref", "name-rev",
    "merge-base", "whatchanged", "count-objects", "version", "help", "check-ignore", "check-attr",
    "diff-tree", "diff-files", "diff-index", "cherry", "range-diff", "reflog", "branch", "tag",
    "stash", "remote", "config", "var", "verify-commit", "verify-tag", "fsck"};

// Git global options that take the next word as their value.
const char* const kGitGlobalWithValue[] = {"-C", "-c", "--git-dir", "--work-tree", "--namespace",
                                           "--exec-path", "--config-env", "--super-prefix",
                                           "--list-cmds", "--attr-source"};

// ---------------------------------------------------------------------------
// Regexes of the raw text (kept as a second net under the parsed checks).

// RE2 matches in time linear in the text, without recursion: a command of
// any length is judged, never a crash or a stall.
struct RawRule {
  // Built once and then only read.
  std::unique_ptr<re2::RE2> re;
  // Appended to "hard-deny: " as the rule text.
  const char* name;
};

// Quiet keeps RE2 from logging pattern errors; icase turns off case sensitivity for the Windows
// commands.
std::unique_ptr<re2::RE2> Compile(const char* pattern, bool icase = false) {
  re2::RE2::Options o(re2::RE2::Quiet);
  o.set_case_sensitive(!icase);
  return std::make_unique<re2::RE2>(pattern, o);
}

// Built once on first use by the lambda. Most rules are anchored at the start of the text or after
// ; & |, so "echo rm -rf /" does not match while "ls; rm -rf /" does.
const std::vector<RawRule>& RawHardDeny() {
  static const std::vector<RawRule> kRules = [] {
    constexpr bool e = false, i = true;  // case-sensitive, case-insensitive
    std::vector<RawRule> r;
    // The target must be /, ~, $HOME, * or .. followed by a space, the end or a slash. "rm -fr ~"
    // matches, while "rm -rf /tmp/x" does not, because the / is followed by t.
    r.push_back({Compile(R"((^|[;&|]\s*)rm\s+(-[a-zA-Z]*r[a-zA-Z]*f|-[a-zA-Z]*f[a-zA-Z]*r)\s+(/|~|\$HOME|\*|\.\.)(\s|$|/))", e), "rm -rf of /, ~, $HOME, * or .."});
    r.push_back({Compile(R"((^|[;&|]\s*)rm\s+-[a-zA-Z]*r[a-zA-Z]*\s+/\s*$)", e), "rm -r /"});
    r.push_back({Compile(R"((^|[;&|]\s*)(sudo|doas|su)\s)", e), "run as another user"});
    r.push_back({Compile(R"((^|[;&|]\s*)mkfs(\.|\s))", e), "mkfs"});
    r.push_back({Compile(R"((^|[;&|]\s*)dd\s+.*of=/dev/)", e), "dd to a device"});
    r.push_back({Compile(R"(>\s*/dev/(sd|nvme|hd|disk))", e), "redirect into a disk device"});
    r.push_back({Compile(R"((^|[;&|]\s*)(shutdown|reboot|halt|poweroff)(\s|$))", e), "stop the machine"});
    r.push_back({Compile(R"((^|[;&|]\s*)chmod\s+(-R\s+)?[0-7]*7[0-7]*\s+/\s*$)", e), "chmod of /"});
    r.push_back({Compile(R"(:\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:)", e), "fork bomb"});
    r.push_back({Compile(R"((^|[;&|]\s*)(format|diskpart)(\s|$))", i), "format / diskpart"});
    r.push_back({Compile(R"((^|[;&|]\s*)(rd|rmdir|del)\s+/s\s+/q\s+[a-z]:\x5c?\s*$)", i), "remove a whole drive"});
    r.push_back({Compile(R"(Remove-Item\b.*-Recurse.*\s[a-z]:\x5c?(\s|$))", i), "remove a whole drive"});
    r.push_back({Compile(R"((^|[;&|]\s*)git\s+push\s+.*(--force|-f)(\s|$).*\s(main|master)(\s|$))", e), "force push to main/master"});
    r.push_back({Compile(R"((^|[;&|]\s*)curl\s+[^|]*\|\s*(ba)?sh(\s|$))", e), "download piped into a shell"});
    return r;
  }();
  return kRules;
}

const re2::RE2& UrlPattern() {
  static const auto kRe = Compile(R"(\b(https?|ftp|ftps|ssh|git|sftp|scp|rsync|file|ws|wss)://)", true);
  return *kRe;
}

// ---------------------------------------------------------------------------
// Words.

bool IsAssignment(const Word& w) {
  if (w.text.empty()) return false;
  size_t eq = w.text.find('=');
  if (eq == 0 || eq == std::string::npos) return false;
  if (!(std::isalpha(static_cast<unsigned char>(w.text[0])) || w.text[0] == '_')) return false;
  for (size_t k = 1; k < eq; ++k) {
    char c = w.text[k];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Lower-cased first, so "NUL" and "/DEV/NULL" match too. Redirections and dd targets naming these
// are exempt from the path checks.
bool IsDevice(std::string_view t) {
  std::string l = strings::AsciiLower(t);
  return l == "/dev/null" || l == "/dev/stdout" || l == "/dev/stderr" || l == "/dev/stdin" ||
         l == "nul" || l == "/dev/tty" || StartsWith(l, "/dev/fd/");
}

// Simple brace expansion, one level at a time: "a{b,c}d" -> "abd", "acd".
void ExpandBraces(const std::string& w, std::vector<std::string>& out, int budget = 64) {
  size_t open = w.find('{');
  // close is the first '}' after open, so nested braces are not paired as a shell would pair them.
  size_t close = open == std::string::npos ? std::string::npos : w.find('}', open);
  if (open == std::string::npos || close == std::string::npos || budget <= 0) {
    out.push_back(w);
    return;
  }
  std::string inner = w.substr(open + 1, close - open - 1);
  // Without a comma the braces stay literal, so "{x}" is kept as is.
  if (inner.find(',') == std::string::npos) {
    out.push_back(w);
    return;
  }
  size_t start = 0;
  for (;;) {
    size_t comma = inner.find(',', start);
    std::string alt = inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    ExpandBraces(w.substr(0, open) + alt + w.substr(close + 1), out, budget / 2);
    if (comma == std::string::npos || out.size() > 256) break;
    start = comma + 1;
  }
}

// The files a glob pattern names, relative patterns against `cwd`.
std::vector<std::string> ExpandGlob(std::string_view cwd, const std::string& pattern,
                                    const FileSystem& fs) {
  std::vector<std::string> out;
  std::string pat = pattern;
  // Only a leading ~ is replaced with the home directory.
  if (!pat.empty() && pat[0] == '~') pat = fs.Home() + pat.substr(1);
  bool absolute = !pat.empty() && pat[0] == '/';
  std::vector<std::string> parts;
  {
    std::string cur;
    for (char c : pat) {
      if (c == '/') {
        if (!cur.empty()) parts.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) parts.push_back(cur);
  }
  // A relative pattern is listed under cwd but shown without it, so results stay relative like the
  // word they came from.
  std::vector<std::string> level = {absolute ? "/" : std::string(cwd)};
  std::vector<std::string> shown = {absolute ? "/" : ""};
  for (const auto& part : parts) {
    bool magic = part.find_first_of("*?[") != std::string::npos;
    std::vector<std::string> next, next_shown;
    for (size_t k = 0; k < level.size(); ++k) {
      // An empty base returns the name alone, so the first relative component gets no leading
      // slash.
      auto join = [](const std::string& a, const std::string& b) {
        if (a.empty()) return b;
        return a.back() == '/' ? a + b : a + "/" + b;
      };
      if (!magic) {
        // In a literal component a backslash keeps the next character: "a\b" becomes "ab".
        std::string lit;  // the pattern's escapes removed
        for (size_t i = 0; i < part.size(); ++i) {
          if (part[i] == '\\' && i + 1 < part.size()) ++i;
          lit += part[i];
        }
        next.push_back(join(level[k], lit));
        next_shown.push_back(join(shown[k], lit));
        continue;
      }
      for (const auto& name : fs.List(level[k])) {
        if (::fnmatch(part.c_str(), name.c_str(), FNM_PERIOD) == 0) {
          next.push_back(join(level[k], name));
          next_shown.push_back(join(shown[k], name));
        }
        // Once more than 512 matches exist, listing of the current directory stops; later
        // directories at this level each still add one match before the check stops them.
        if (next.size() > 512) break;
      }
    }
    level = std::move(next);
    shown = std::move(next_shown);
    // No match at some level means nothing further can match.
    if (level.empty()) break;
  }
  for (auto& s : shown) out.push_back(std::move(s));
  return out;
}

// The forms a word may take when the shell runs it: itself, its brace
// expansions, and the files its glob matches.
std::vector<std::string> WordForms(std::string_view cwd, const Word& w, const FileSystem& fs) {
  std::vector<std::string> forms;
  std::vector<std::string> braced;
  if (w.brace) {
    ExpandBraces(w.text, braced);
  } else {
    braced.push_back(w.text);
  }
  for (auto& b : braced) forms.push_back(b);
  if (w.glob) {
    std::vector<std::string> pats;
    if (w.brace) {
      ExpandBraces(w.pattern, pats);
    } else {
      pats.push_back(w.pattern);
    }
    for (const auto& p : pats) {
      for (auto& m : ExpandGlob(cwd, p, fs)) forms.push_back(std::move(m));
    }
  }
  return forms;
}

// The path-like parts of a word: the word, the value after "=" of an
// option or assignment, and a path glued to a short option (-t/x, -o../y).
std::vector<std::string> PathParts(const std::string& t) {
  std::vector<std::string> parts = {t};
  size_t eq = t.find('=');
  if (eq != std::string::npos && eq + 1 < t.size()) parts.push_back(t.substr(eq + 1));
  if (t.size() > 2 && t[0] == '-') {
    size_t k = t.find_first_of("/~.", 1);
    if (k != std::string::npos && k > 1 && k != eq + 1) parts.push_back(t.substr(k));
  }
  return parts;
}

// Whether a variable's value may be a path that leaves the workspace: it
// sits at the start of the word or right after "/", "=" or ":".
bool VariableInPathPosition(const Word& w) {
  if (!w.expands) return false;
  const std::string& t = w.text;
  for (size_t k = 0; k < t.size(); ++k) {
    if (t[k] != '$' && t[k] != '`') continue;
    if (k == 0 || t[k - 1] == '/' || t[k - 1] == '=' || t[k - 1] == ':') {
      // $PWD alone stays in the workspace unless ".." follows.
      if (StartsWith(t.substr(k), "$PWD") || StartsWith(t.substr(k), "${PWD}")) {
        if (t.find("..") == std::string::npos) continue;
      }
      return true;
    }
  }
  return false;
}

// One Ctx is shared by all segments in order. Because Judge adds a directory for each cd it
// accepts, later segments are checked from the old and the new directory alike.
struct Ctx {
  std::string_view cwd;
  const FileSystem& fs;
  // Starts with cwd alone.
  std::vector<std::string> dirs;  // the working directory and every directory a cd went to
};

// Whether `text` (a word form, quotes already removed) names a place outside
// the workspace, from any directory the command may be in.
bool LeavesText(const std::string& text, Ctx& c) {
  for (const auto& t : PathParts(text)) {
    if (t.empty() || IsDevice(t)) continue;
    std::string up = t;
    // An upper-cased copy, so Windows variable names match in any case.
    for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (t[0] == '~' || t.find("$HOME") != std::string::npos || t.find("${HOME}") != std::string::npos ||
        up.find("%USERPROFILE%") != std::string::npos || up.find("$ENV:USERPROFILE") != std::string::npos ||
        up.find("%APPDATA%") != std::string::npos || t.find("$TMPDIR") != std::string::npos ||
        t.find("$OLDPWD") != std::string::npos) {
      return true;
    }
    if (t.size() > 2 && t[0] == '\\' && t[1] == '\\') return true;
    // Windows-style switches (/s, /q) are not exempt: on this system /s is
    // a path like any other.
    if (t[0] == '-') {
      // Skipping the whole option word is safe only because PathParts also returns its glued or
      // '=' value as a separate part.
      continue;  // an option; glued paths come as their own part
    }
    for (const auto& d : c.dirs) {
      if (!InsideWorkspace(c.cwd, t[0] == '/' ? t : d + "/" + t, c.fs)) return true;
    }
  }
  return false;
}

// The variable check comes first: a variable's value appears in none of the forms, so only its
// position can be judged.
bool WordLeaves(const Word& w, Ctx& c) {
  if (VariableInPathPosition(w)) return true;
  for (const auto& f : WordForms(c.cwd, w, c.fs)) {
    if (LeavesText(f, c)) return true;
  }
  return false;
}

// True when any form, or any path part of a form, reaches a sensitive file from any directory the
// command may run in.
bool WordSensitive(const Word& w, Ctx& c) {
  for (const auto& f : WordForms(c.cwd, w, c.fs)) {
    for (const auto& part : PathParts(f)) {
      for (const auto& d : c.dirs) {
        if (ReachesSensitive(d, part, c.fs)) return true;
      }
    }
  }
  return false;
}

// A part equal to its whole form and starting with '-' is an option and is skipped, but the value
// after '=' in "--x=path" is still checked. Each part is tested as written, as a resolved real
// path, and for reaching the program's own state.
bool WordProtected(const Word& w, Ctx& c) {
  for (const auto& f : WordForms(c.cwd, w, c.fs)) {
    for (const auto& part : PathParts(f)) {
      if (part.empty() || (part[0] == '-' && part == f)) continue;
      for (const auto& d : c.dirs) {
        std::string abs = ResolvePath(d, part, c.fs);
        if (IsProtectedPath(part) || IsProtectedPath(RealPath(abs, c.fs)) ||
            ReachesProgramState(d, part, c.fs)) {
          return true;
        }
      }
    }
  }
  return false;
}

// Any variable outside kBenignVars might expand to a secret's path.
bool UnknownVariable(const Word& w) {
  for (const auto& v : w.vars) {
    if (!In(v, kBenignVars)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// One segment.

struct Judged {
  // Starts at read; Judge raises it as rules match.
  Verdict verdict;
  bool read_only = false;
  std::vector<std::string> command;  // after harmless wrappers
  std::string program;               // the program finally run (lower-cased), "" if unknown
  std::vector<Segment> nested;       // commands this one runs (sh -c, eval, find -exec)
};

// Only a strictly higher severity replaces the class and the rule, so the first rule to reach the
// top level is the one kept. For example, exec followed by edit stays exec with its first rule,
// because both rank 1.
void Raise(Verdict& v, Class c, std::string rule) {
  if (Severity(c) > Severity(v.cls)) {
    v.cls = c;
    v.rule = std::move(rule);
  }
}

// True for "-o", "-no" and "-xo"; false for "--o" and for "-" alone.
bool ShortFlagHas(std::string_view w, char f) {
  return w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find(f) != std::string_view::npos;
}

// Whether a read-only program stays read-only with these arguments;
// otherwise the reason. `args` excludes the program word.
std::optional<std::string> NotReadOnly(const std::string& name, const std::vector<Word>& args,
                                       Verdict& risk, Ctx& c) {
  auto word = [&](size_t k) -> const std::string& { return args[k].text; };
  const size_t n = args.size();
  if (name == "git") {
    size_t k = 0;
    // git's global options come before the subcommand and are scanned first.
    while (k < n && StartsWith(word(k), "-")) {
      const std::string& o = word(k);
      // StartsWith "-c" also catches glued forms such as "-ccore.pager=x"; "-C" is handled
      // separately below.
      if (o == "-c" || StartsWith(o, "--config-env") || StartsWith(o, "--exec-path") ||
          StartsWith(o, "-c")) {
        Raise(risk, Class::kExecRisky, "git " + o + ": configuration can run programs");
        return "git option " + o;
      }
      if (o == "--git-dir" || StartsWith(o, "--git-dir=") || o == "--work-tree" ||
          StartsWith(o, "--work-tree=")) {
        return "git option " + o;
      }
      // Another repository runs its own configured programs (hooks,
      // fsmonitor, pagers): only this workspace's repository is read-only.
      if (o == "-C" && k + 1 < n && LeavesText(word(k + 1), c)) return "git -C outside the working directory";
      // Options that take a value skip that value too, so "git -C dir log" reaches "log".
      bool takes = In(o, kGitGlobalWithValue);
      k += takes ? 2 : 1;
    }
    if (k >= n) return std::nullopt;  // "git" alone prints help
    const std::string& sub = word(k);
    // Only the subcommands in kGitReadOnly can stay read-only; every other one makes the segment a
    // plain command.
    if (!In(sub, kGitReadOnly)) return "git " + sub;
    std::vector<std::string> rest;
    for (size_t j = k + 1; j < n; ++j) rest.push_back(word(j));
    for (const auto& r : rest) {
      // --output and -o make a read-only subcommand write a file.
      if (StartsWith(r, "--output") || r == "-o") return "git " + sub + " " + r;
      if (StartsWith(r, "--ext-diff") ||
          StartsWith(r, "--upload-pack") || StartsWith(r, "--exec") || r == "--textconv" ||
          StartsWith(r, "--open-files-in-pager") || (sub == "grep" && StartsWith(r, "-O")) ||
          r.find("::") != std::string::npos) {
        Raise(risk, Class::kExecRisky, "git " + sub + " " + r + ": runs a program or writes");
        return "git " + sub + " " + r;
      }
    }
    // Listing forms only.
    if (sub == "branch" || sub == "tag" || sub == "remote" || sub == "stash" || sub == "config" ||
        sub == "reflog") {
      for (const auto& r : rest) {
        bool ok = false;
        if (sub == "branch") {
          ok = r == "-a" || r == "-r" || r == "-v" || r == "-vv" || r == "--list" || r == "-l" ||
               r == "--all" || r == "--show-current" || r == "--remotes" || StartsWith(r, "--contains") ||
               StartsWith(r, "--merged") || StartsWith(r, "--no-merged") || StartsWith(r, "--sort") ||
               StartsWith(r, "--format") || r == "--no-color" || r == "--verbose";
        } else if (sub == "tag") {
          ok = r == "-l" || r == "--list" || StartsWith(r, "--sort") || StartsWith(r, "--contains") ||
               StartsWith(r, "--points-at") || StartsWith(r, "--format") || r == "-n";
        } else if (sub == "remote") {
          ok = r == "-v" || r == "--verbose";
        } else if (sub == "stash") {
          // Stash options pass, except the ones that make a stash include untracked files.
          ok = r == "list" || r == "show" || (StartsWith(r, "-") && r != "-u" && r != "--include-untracked");
        } else if (sub == "config") {
          static const char* const kGet[] = {"--get", "--get-all", "--get-regexp", "--list", "-l",
                                             "--show-origin", "--show-scope", "--local", "--global",
                                             "--system", "--name-only", "--null", "-z", "--includes",
                                             "--no-includes", "--default", "--type", "--bool", "--int"};
          // Names and values pass here, and options only when their part before '=' is a getter.
          // The check after this loop rejects a config command with no getter at all.
          ok = !StartsWith(r, "-") || In(r.substr(0, r.find('=')), kGet);
        } else if (sub == "reflog") {
          // The address comparison identifies the first argument: it must be "show" or an option,
          // while later arguments are free.
          ok = &r != &rest.front() || r == "show" || StartsWith(r, "-");
        }
        if (!ok) return "git " + sub + " " + r;
      }
      // "git stash" alone stashes the changes: only its listing forms read.
      if (sub == "stash" && (rest.empty() || (rest[0] != "list" && rest[0] != "show"))) {
        return std::string("git stash");
      }
      // "git config user.name x" passes the per-argument loop because it has no options, so a
      // getter or --list is required too; without one the command would set a value.
      if (sub == "config" &&
          std::none_of(rest.begin(), rest.end(), [](const std::string& r) {
            return r == "--get" || r == "--get-all" || r == "--get-regexp" || r == "--list" || r == "-l";
          })) {
        return std::string("git config without --get or --list");
      }
    }
    return std::nullopt;
  }
  // The first non-option word is the script unless -e or --expression supplied one. Every script
  // found is checked, and any other option outside the allowed sets ends the read-only case.
  if (name == "sed") {
    bool script_seen = false;
    for (size_t k = 0; k < n; ++k) {
      const std::string& o = word(k);
      // The s and y bodies and the /regex/ addresses are removed, keeping the s or y letter so
      // that flags after it stay visible. Any e, w, W, r or R left anywhere counts. For example,
      // "s/a/b/w out" leaves "s w out", and the w rejects it.
      auto check_script = [&](const std::string& s) -> std::optional<std::string> {
        // Strip s/// and y/// bodies and /regex/ addresses; what remains are
        // commands and flags. e, w, W, r and R run, write or read files.
        std::string rest;
        for (size_t i = 0; i < s.size(); ++i) {
          char ch = s[i];
          // An s or y followed by a newline, ';', a space or '}' is not a substitution and is kept
          // as a letter.
          if ((ch == 's' || ch == 'y') && i + 1 < s.size() && s[i + 1] != '\n' &&
              s[i + 1] != ';' && s[i + 1] != ' ' && s[i + 1] != '}') {
            char d = s[i + 1];
            int seps = 0;
            size_t j = i + 2;
            // A backslash skips the next character, so an escaped delimiter is not counted; the
            // loop stops after the second unescaped delimiter.
            for (; j < s.size() && seps < 2; ++j) {
              if (s[j] == '\\') {
                ++j;
              } else if (s[j] == d) {
                ++seps;
              }
            }
            // i = j - 1, so the outer ++i lands just past the closing delimiter.
            i = j - 1;
            rest += ch;
            continue;
          }
          if (ch == '/' || ch == '\\') {
            size_t j = i + 1;
            // A "\cREGEXc" address uses the character after the backslash as its delimiter, and j
            // starts right after it.
            char d = ch == '\\' && i + 1 < s.size() ? s[++j - 1] : '/';
            for (; j < s.size() && s[j] != d; ++j) {
              if (s[j] == '\\') ++j;
            }
            i = j;
            continue;
          }
          rest += ch;
        }
        for (char ch : rest) {
          if (ch == 'e' || ch == 'w' || ch == 'W' || ch == 'r' || ch == 'R') {
            if (ch == 'e') Raise(risk, Class::kExecRisky, "sed e: runs a command");
            return "sed script command '" + std::string(1, ch) + "'";
          }
        }
        return std::nullopt;
      };
      if (o == "--") {
        // After "--", the next word is the script only if none was seen yet; scanning ends there
        // in either case.
        if (!script_seen && k + 1 < n) {
          if (auto r = check_script(word(k + 1))) return r;
        }
        break;
      }
      if (o == "-e" || o == "--expression") {
        if (k + 1 < n) {
          if (auto r = check_script(word(k + 1))) return r;
        }
        script_seen = true;
        ++k;
        continue;
      }
      if (StartsWith(o, "--expression=")) {
        if (auto r = check_script(o.substr(13))) return r;
        script_seen = true;
        continue;
      }
      if (StartsWith(o, "--")) {
        static const char* const kOk[] = {"--quiet", "--silent", "--regexp-extended", "--posix",
                                          "--debug", "--sandbox", "--null-data", "--zero-terminated",
                                          "--separate", "--unbuffered", "--line-length"};
        // The value after '=' is ignored, so "--line-length=80" matches its base option.
        std::string base = o.substr(0, o.find('='));
        if (!In(base, kOk)) return "sed option " + o;
        continue;
      }
      if (StartsWith(o, "-") && o.size() > 1) {
        for (size_t i = 1; i < o.size(); ++i) {
          char f = o[i];
          // e takes the rest of the cluster, or the next word, as a script: "-ne p" checks "p".
          if (f == 'e') {
            std::string s = o.substr(i + 1);
            if (s.empty() && k + 1 < n) s = word(++k);
            if (auto r = check_script(s)) return r;
            script_seen = true;
            break;
          }
          if (f == 'l') break;  // -l N
          // Any other short flag, such as -i for in-place editing, ends the read-only case.
          if (f != 'n' && f != 'E' && f != 'r' && f != 's' && f != 'u' && f != 'z') {
            return "sed option " + o;
          }
        }
        continue;
      }
      // The first operand is the script; the ones after it are input files.
      if (!script_seen) {
        if (auto r = check_script(o)) return r;
        script_seen = true;
      }
    }
    return std::nullopt;
  }
  if (name == "awk") {
    bool prog_seen = false;
    for (size_t k = 0; k < n; ++k) {
      const std::string& o = word(k);
      // -F and -v take their value either glued or as the next word. Any other option (-f, -i, -l,
      // -E, ...) returns at once.
      if (!prog_seen && StartsWith(o, "-") && o != "-") {
        if (o == "-F" || o == "-v") {
          ++k;
          continue;
        }
        if (StartsWith(o, "-F") || StartsWith(o, "-v") || o == "--") continue;
        return "awk option " + o;  // -f, -i, -l, -E, --exec, ...
      }
      if (!prog_seen) {
        prog_seen = true;
        // With a capture group, PartialMatch returns the leftmost match, and its word becomes the
        // reason.
        static const auto kBad = Compile(R"((system|\||>|getline|@load|@include|ENVIRON|PROCINFO|close|fflush))");
        std::string m;
        if (re2::RE2::PartialMatch(o, *kBad, &m)) {
          if (m == "system" || m == "|") Raise(risk, Class::kExecRisky, "awk " + m + ": runs a command");
          if (m == "ENVIRON" || m == "PROCINFO") Raise(risk, Class::kReadSensitive, "awk ENVIRON: prints the environment");
          return "awk program uses " + m;
        }
      }
    }
    return std::nullopt;
  }
  if (name == "find") {
    for (size_t k = 0; k < n; ++k) {
      const std::string& o = word(k);
      // Also matches -execdir and -okdir. The commands after -exec are judged as nested segments
      // in Judge.
      if (StartsWith(o, "-exec") || StartsWith(o, "-ok") || o == "-delete" || StartsWith(o, "-fprint") ||
          o == "-fls") {
        if (o == "-delete") Raise(risk, Class::kExecRisky, "find -delete: removes files");
        return "find " + o;
      }
    }
    return std::nullopt;
  }
  if (name == "sort") {
    for (const auto& a : args) {
      const std::string& o = a.text;
      // ShortFlagHas finds o inside a cluster, so "-uo" counts as writing.
      if (StartsWith(o, "--output") || (ShortFlagHas(o, 'o')) || StartsWith(o, "--compress-program")) {
        if (StartsWith(o, "--compress-program")) Raise(risk, Class::kExecRisky, "sort --compress-program: runs a program");
        return "sort " + o;
      }
    }
    return std::nullopt;
  }
  if (name == "uniq") {
    // uniq's second operand is an output file, as in "uniq in out". -f, -s and -w take a value.
    int operands = 0;
    for (size_t k = 0; k < n; ++k) {
      const std::string& o = word(k);
      if (o == "-f" || o == "-s" || o == "-w") {
        ++k;
        continue;
      }
      if (StartsWith(o, "-") && o != "-") continue;
      if (++operands >= 2) return std::string("uniq with an output file");
    }
    return std::nullopt;
  }
  if (name == "diff") {
    for (const auto& a : args) {
      if (StartsWith(a.text, "--output")) return "diff " + a.text;
    }
    return std::nullopt;
  }
  if (name == "tree" || name == "less") {
    for (const auto& a : args) {
      const std::string& o = a.text;
      // tree -o and less -o or -O write a file.
      if (o == "-o" || (StartsWith(o, "-o") && name == "tree") || StartsWith(o, "--log-file") ||
          StartsWith(o, "--LOG-FILE") || o == "-O" || (name == "less" && ShortFlagHas(o, 'o')) ||
          (name == "less" && ShortFlagHas(o, 'O'))) {
        return name + " " + o;
      }
    }
    return std::nullopt;
  }
  if (name == "rg" || name == "grep") {
    for (const auto& a : args) {
      if (StartsWith(a.text, "--pre")) {
        Raise(risk, Class::kExecRisky, "rg --pre: runs a program");
        return name + " " + a.text;
      }
    }
    return std::nullopt;
  }
  if (name == "jq") {
    static const auto kEnv = Compile(R"(\$ENV\b|\benv\b|\$__loc__|input_filename)");
    for (const auto& a : args) {
      if (re2::RE2::PartialMatch(a.text, *kEnv)) {
        Raise(risk, Class::kReadSensitive, "jq env: prints the environment");
        // Reading the environment only raises the verdict to read_sensitive; jq stays read-only.
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  if (name == "date") {
    for (const auto& a : args) {
      if (a.text == "-s" || StartsWith(a.text, "--set") || ShortFlagHas(a.text, 's')) return "date " + a.text;
    }
    return std::nullopt;
  }
  if (name == "hostname") {
    for (const auto& a : args) {
      // Any operand would set the hostname, and -F/--file sets it from a file.
      if (!StartsWith(a.text, "-") || a.text == "-F" || a.text == "--file") return "hostname " + a.text;
    }
    return std::nullopt;
  }
  if (name == "file") {
    for (const auto& a : args) {
      // -C compiles a magic file, which writes output.
      if (a.text == "-C" || a.text == "--compile") return "file " + a.text;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Skips a wrapper's options; returns the index of the wrapped program, or
// n when there is none.
size_t SkipWrapperOptions(const std::string& w, const std::vector<Word>& ws, size_t k, Verdict& v,
                          Ctx& c, bool& env_dump) {
  const size_t n = ws.size();
  auto opt_with_value = [&](std::initializer_list<const char*> opts, const std::string& o) {
    for (const char* x : opts) {
      if (o == x) return true;
    }
    return false;
  };
  if (w == "env") {
    bool any_command = false;
    while (k < n) {
      const std::string& o = ws[k].text;
      if (o == "--") {
        ++k;
        break;
      }
      // -S splits a string into a command line that the parse did not see, so the rest of the
      // segment is given up as exec_risky.
      if (StartsWith(o, "-S") || StartsWith(o, "--split-string")) {
        Raise(v, Class::kExecRisky, "env -S: runs a command line");
        return n;
      }
      if (o == "-C" || StartsWith(o, "--chdir")) {
        // For "-C dir" the next word is taken; otherwise the text after '=' is.
        std::string dir = o == "-C" && k + 1 < n ? ws[k + 1].text : o.substr(o.find('=') + 1);
        if (LeavesText(dir, c)) Raise(v, Class::kExecRisky, "env --chdir outside the working directory");
        k += (o == "-C") ? 2 : 1;
        continue;
      }
      if (o == "-u" || o == "--unset") {
        k += 2;
        continue;
      }
      if (StartsWith(o, "-")) {
        ++k;
        continue;
      }
      if (IsAssignment(ws[k])) {
        ++k;
        continue;
      }
      any_command = true;
      break;
    }
    // Options and assignments alone make env print the environment.
    if (!any_command && k >= n) env_dump = true;
    return k;
  }
  // Stops at the first operand, at "-" (which is an operand), or after "--"; listed options also
  // consume their value.
  auto skip_dash = [&](std::initializer_list<const char*> with_value) {
    while (k < n && StartsWith(ws[k].text, "-") && ws[k].text != "-") {
      const std::string& o = ws[k].text;
      if (o == "--") {
        ++k;
        break;
      }
      k += opt_with_value(with_value, o) ? 2 : 1;
    }
  };
  if (w == "time" || w == "builtin" || w == "nohup" || w == "setsid" || w == "chronic" ||
      w == "unbuffer" || w == "command") {
    if (w == "time") skip_dash({"-f", "-o", "--format", "--output"});
    else skip_dash({});
    return k;
  }
  if (w == "nice") {
    skip_dash({"-n", "--adjustment"});
    return k;
  }
  if (w == "ionice") {
    skip_dash({"-c", "-n", "-p", "-P", "-u", "--class", "--classdata"});
    return k;
  }
  if (w == "stdbuf") {
    skip_dash({"-i", "-o", "-e"});
    return k;
  }
  if (w == "exec") {
    skip_dash({"-a"});
    return k;
  }
  if (w == "timeout") {
    skip_dash({"-s", "-k", "--signal", "--kill-after"});
    // The first word after the options is the duration, not the program.
    if (k < n) ++k;  // the duration
    return k;
  }
  if (w == "xargs") {
    while (k < n && StartsWith(ws[k].text, "-")) {
      const std::string& o = ws[k].text;
      if (o == "--") {
        ++k;
        break;
      }
      bool with_value = o == "-I" || o == "-n" || o == "-L" || o == "-P" || o == "-s" || o == "-d" ||
                        o == "-E" || o == "-a";
      // -a reads the argument list from a file, and reading a secret one is exec_risky.
      if (o == "-a" && k + 1 < n && WordSensitive(ws[k + 1], c)) {
        Raise(v, Class::kExecRisky, "xargs reads a secret file");
      }
      k += with_value ? 2 : 1;
    }
    return k;
  }
  return n;
}

// These are dropped from the recorded command, so "time make" gets the prefix of make.
const char* const kBenignWrappers[] = {"env", "time", "nice", "command", "builtin", "timeout",
                                       "stdbuf", "ionice", "chronic", "unbuffer"};
// These raise exec_risky and stay in the recorded command.
const char* const kRiskyWrappers[] = {"nohup", "setsid", "exec", "xargs"};
// A segment run through any of these is forbidden outright.
const char* const kOtherUsers[] = {"sudo", "doas", "su", "pkexec", "run0", "sudoedit"};

// Only short clusters and the long forms before "--" count: "-rf", "-Rf", "-r -f" and
// "--no-preserve-root" each give both. Callers read the two flags through the out parameters.
bool RecursiveForceRm(const Words& args, bool& recursive, bool& force) {
  recursive = force = false;
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--recursive") recursive = true;
    else if (a == "--force") force = true;
    else if (a == "--no-preserve-root") recursive = force = true;
    else if (StartsWith(a, "-") && !StartsWith(a, "--")) {
      if (a.find_first_of("rR") != std::string::npos) recursive = true;
      if (a.find('f') != std::string::npos) force = true;
    }
  }
  return recursive && force;
}

// Targets whose recursive removal is never allowed.
bool CatastrophicTarget(const std::string& t, const FileSystem& fs) {
  if (t.empty()) return false;
  if (t == "*" || t == ".." || StartsWith(t, "../") || t == "~" || StartsWith(t, "~/") || t == "$HOME" ||
      StartsWith(t, "$HOME/") || t == "${HOME}" || StartsWith(t, "${HOME}/") || t == "." || t == "./" ||
      t == "./*") {
    return true;
  }
  if (t[0] == '/') {
    std::string clean = tools::CleanPath(t);
    if (clean == "/") return true;
    if (StartsWith(t, "//")) return true;
    // /* and the top-level directories of the system.
    if (clean == "/*" || clean.find('/', 1) == std::string::npos) return true;
    std::string home = fs.Home();
    if (!home.empty() && (clean == tools::CleanPath(home) || clean == tools::CleanPath(home) + "/*")) return true;
  }
  return false;
}

// Judges one segment at a time against the shared Ctx. The cd handling in Judge changes c.dirs, so
// segments must be judged in command order.
struct SegmentJudge {
  Ctx& c;

  Judged Judge(const Segment& seg) {
    Judged j;
    Verdict& v = j.verdict;
    // Starts at read with no rule, and the checks below only raise it.
    v = {Class::kRead, ""};
    const auto& ws = seg.words;
    const size_t n = ws.size();
    bool env_dump = false;
    bool writes = false;  // redirections or assignments change something

    // Redirections.
    for (const auto& r : seg.redirects) {
      // Here-documents and here-strings supply text, not a file.
      if (r.op == "<<" || r.op == "<<<") continue;
      if (r.Dup()) continue;
      const std::string& t = r.target.text;
      // A write into a block device is forbidden whatever else the segment does; the continue
      // skips the ordinary path checks for it.
      static const auto kDisk = Compile(R"(^/dev/(sd|nvme|hd|disk|mmcblk|vd|xvd))");
      if (r.Writes() && re2::RE2::PartialMatch(t, *kDisk)) {
        Raise(v, Class::kForbidden, "hard-deny: redirect into a disk device");
        continue;
      }
      if (IsDevice(t)) continue;
      // Any writing redirection makes the segment at least exec. The target leaving the workspace,
      // being protected, or being computed at run time makes it exec_risky.
      if (r.Writes()) {
        writes = true;
        Raise(v, Class::kExec, "redirection " + r.op + " " + t);
        if (WordLeaves(r.target, c)) Raise(v, Class::kExecRisky, "redirection outside the working directory: " + t);
        if (WordProtected(r.target, c)) Raise(v, Class::kExecRisky, "redirection into a protected path: " + t);
        if (r.target.expands) Raise(v, Class::kExecRisky, "redirection to a computed path: " + t);
      } else if (WordSensitive(r.target, c)) {
        Raise(v, Class::kReadSensitive, "reads a secret file: " + t);
      }
    }

    // Leading assignments.
    size_t k = 0;
    // Each leading assignment makes the segment non-read-only. Names that change what runs raise
    // exec_risky: "PAGER=x git log" is exec_risky, while "FOO=1 ls" is exec.
    while (k < n && IsAssignment(ws[k])) {
      writes = true;
      const std::string& t = ws[k].text;
      std::string name = strings::AsciiLower(t.substr(0, t.find('=')));
      Raise(v, Class::kExec, "variable assignment " + t.substr(0, t.find('=') + 1));
      if (In(name, kDangerousAssignments) || StartsWith(name, "git_") || StartsWith(name, "ld_")) {
        Raise(v, Class::kExecRisky, "assignment that changes what runs: " + t.substr(0, t.find('=')));
      }
      if (WordLeaves(ws[k], c)) Raise(v, Class::kExecRisky, "assignment of a path outside the working directory: " + t);
      ++k;
    }

    // Wrappers.
    std::vector<std::string> chain;
    size_t cmd_start = k;  // after harmless wrappers, for prefixes
    bool risky_wrapper = false;
    while (k < n) {
      const Word& w0 = ws[k];
      // A computed, glob or brace word cannot be recognised as a wrapper and is judged as the
      // program.
      if (w0.expands || w0.glob || w0.brace) break;
      std::string name = BinName(w0.text);
      if (In(name, kOtherUsers)) {
        Raise(v, Class::kForbidden, "hard-deny: run as another user (" + name + ")");
        // Judge what it runs too (for the rules), after its options.
        ++k;
        while (k < n && StartsWith(ws[k].text, "-")) {
          bool val = ws[k].text == "-u" || ws[k].text == "-g" || ws[k].text == "-C" || ws[k].text == "-c";
          k += val ? 2 : 1;
        }
        chain.push_back(name);
        continue;
      }
      bool benign = In(name, kBenignWrappers);
      bool risky = In(name, kRiskyWrappers);
      if (!benign && !risky) break;
      // "command -v x" is a lookup, not a wrapper, so command is judged as the program; the
      // read-only branch below accepts it.
      if (name == "command" && k + 1 < n && (ws[k + 1].text == "-v" || ws[k + 1].text == "-V")) break;
      chain.push_back(name);
      if (risky) {
        risky_wrapper = true;
        Raise(v, Class::kExecRisky, "risky command: " + name);
      }
      size_t next = SkipWrapperOptions(name, ws, k + 1, v, c, env_dump);
      // Assignments after env.
      while (next < n && IsAssignment(ws[next])) {
        std::string an = strings::AsciiLower(ws[next].text.substr(0, ws[next].text.find('=')));
        writes = true;
        if (In(an, kDangerousAssignments) || StartsWith(an, "git_") || StartsWith(an, "ld_")) {
          Raise(v, Class::kExecRisky, "assignment that changes what runs: " + an);
        }
        if (WordLeaves(ws[next], c)) Raise(v, Class::kExecRisky, "assignment of a path outside the working directory");
        ++next;
      }
      k = next;
      // Once a risky wrapper is seen, cmd_start stops moving, so later benign wrappers no longer
      // shorten the recorded command.
      if (!risky_wrapper) cmd_start = k;
    }
    for (size_t i = cmd_start; i < n; ++i) j.command.push_back(ws[i].text);
    // With a risky wrapper, the command keeps every word except benign wrapper names before the
    // program. "nohup nice make" records "nohup make".
    if (risky_wrapper) {
      j.command.clear();
      for (size_t i = 0; i < n; ++i) {
        if (i < k && !IsAssignment(ws[i]) && In(BinName(ws[i].text), kBenignWrappers)) continue;
        j.command.push_back(ws[i].text);
      }
    }

    if (env_dump && k >= n) {
      Raise(v, Class::kReadSensitive, "environment dump: env");
      // A bare env dump is read-only unless something was assigned or a risky rule matched.
      j.read_only = !writes && v.cls != Class::kExecRisky && v.cls != Class::kForbidden;
      return j;
    }
    if (k >= n) {
      // Only assignments and redirections.
      j.read_only = !writes && Severity(v.cls) <= Severity(Class::kReadSensitive);
      // "empty segment" is used only when the segment has no word, redirection or assignment at
      // all.
      if (!writes && seg.redirects.empty() && v.cls == Class::kRead) v.rule = "empty segment";
      return j;
    }

    const Word& prog = ws[k];
    // args keeps the parsed words for the word checks, while argt holds just their text for string
    // matching.
    std::vector<Word> args(ws.begin() + static_cast<std::ptrdiff_t>(k) + 1, ws.end());
    Words argt;
    for (const auto& a : args) argt.push_back(a.text);

    // A program chosen at run time can't be matched against any table, so every word is judged as
    // for a writing command.
    if (prog.expands || prog.glob || prog.brace) {
      Raise(v, Class::kExecRisky, "the program is computed: " + prog.text);
      JudgeWords(ws, v, false);
      return j;
    }
    std::string name = BinName(prog.text);
    j.program = name;
    // A program named by a path is that name only in the system's own
    // directories; elsewhere it is some program.
    bool system_path = true;
    // "/usr/bin/ls" is judged as ls, while "./ls" or "tools/ls" is exec and skips the name tables
    // entirely.
    if (prog.text.find('/') != std::string::npos) {
      std::string dir = FsDirname(prog.text);
      static const char* const kSys[] = {"/bin", "/usr/bin", "/usr/local/bin", "/sbin", "/usr/sbin",
                                         "/usr/local/sbin"};
      system_path = In(dir, kSys);
      if (!system_path) {
        Raise(v, Class::kExec, "runs a program by path: " + prog.text);
        if (WordLeaves(prog, c)) Raise(v, Class::kExecRisky, "program outside the working directory: " + prog.text);
        JudgeWords(ws, v, false);
        return j;
      }
    }

    // The hard deny list, on the program finally run.
    HardDeny(name, argt, v);

    // Shells, eval, interpreters: what they run.
    if (In(name, kShells)) {
      // A shell is always exec_risky. Options before the first operand are scanned for a short
      // cluster containing c ("-c", "-lc", "-ec"), and the word after it is parsed at the next
      // depth into nested segments. A script operand stops the scan.
      Raise(v, Class::kExecRisky, "risky command: " + name);
      for (size_t i = 0; i < args.size(); ++i) {
        const std::string& o = args[i].text;
        if (o == "--") break;
        if (StartsWith(o, "-") && o.find('c') != std::string::npos && !StartsWith(o, "--")) {
          if (i + 1 < args.size()) {
            if (args[i + 1].expands) Raise(v, Class::kExecRisky, name + " -c of a computed text");
            Parsed inner = ParseCommand(args[i + 1].text, seg.depth + 1);
            for (auto& s : inner.segments) j.nested.push_back(std::move(s));
            if (inner.opaque) Raise(v, Class::kExecRisky, name + " -c: " + inner.why_opaque);
          }
          break;
        }
        if (!StartsWith(o, "-")) break;
      }
    } else if (name == "eval") {
      // eval joins its arguments back into one text and parses it as a command.
      std::string text = JoinWords(args);
      Parsed inner = ParseCommand(text, seg.depth + 1);
      for (auto& s : inner.segments) j.nested.push_back(std::move(s));
    } else if (name == "find") {
      for (size_t i = 0; i < args.size(); ++i) {
        if (StartsWith(args[i].text, "-exec") || StartsWith(args[i].text, "-ok")) {
          Segment inner;
          inner.depth = seg.depth + 1;
          // The words after -exec or -ok, up to ";" or "+", form a nested segment; "{}" stays a
          // plain word.
          for (size_t e = i + 1; e < args.size() && args[e].text != ";" && args[e].text != "+"; ++e) {
            inner.words.push_back(args[e]);
          }
          if (!inner.words.empty()) j.nested.push_back(std::move(inner));
        }
      }
    }

    // Read-only?
    bool read_only_name = false;
    if (const SubTable* t = Find(ReadOnlySubcommands(), name)) {
      // go with -w or -u is excluded below, because "go env -w" writes the configuration.
      read_only_name = !argt.empty() && Listed(t, argt[0]) &&
                       !(StartsWith(argt[0], "-") && argt.size() > 1);
      if (name == "go" && std::find_if(argt.begin(), argt.end(), [](const std::string& a) {
                            return a == "-w" || a == "-u";
                          }) != argt.end()) {
        read_only_name = false;
      }
      if (read_only_name) v.rule = "read-only: " + name + " " + argt[0];
    } else if (In(name, kReadOnlyCommands) || (name == "command" && !argt.empty())) {
      // NotReadOnly raises a copy, so its risk replaces v only when it ranks higher.
      Verdict risk = v;
      auto why = NotReadOnly(name, args, risk, c);
      if (!why) {
        read_only_name = true;
        if (v.cls == Class::kRead) v.rule = "read-only: " + name;
        if (Severity(risk.cls) > Severity(v.cls)) v = risk;
      } else {
        Raise(v, Class::kExec, "not read-only: " + *why);
        if (Severity(risk.cls) > Severity(v.cls)) v = risk;
      }
    }

    // Environment dumps.
    if (name == "printenv" || (name == "env" && argt.empty()) ||
        ((name == "set" || name == "export" || name == "declare" || name == "typeset") &&
         std::all_of(argt.begin(), argt.end(), [](const std::string& a) {
           return StartsWith(a, "-") || StartsWith(a, "+");
         }) &&
         (argt.empty() || (name != "set" && std::any_of(argt.begin(), argt.end(), [](const std::string& a) {
            return a.find_first_of("px") != std::string::npos;
          })))) ||
        (name == "ps" && std::any_of(argt.begin(), argt.end(), [](const std::string& a) {
           return !StartsWith(a, "-") && a.find('e') != std::string::npos;
         }))) {
      Raise(v, Class::kReadSensitive, "environment dump: " + name);
      // printenv and env stay read-only, so they end as read_sensitive instead of exec.
      if (name == "printenv" || name == "env") read_only_name = true;
    }

    // A recursive search from the configuration directory or above reads
    // the program's secrets too.
    if (name == "rg" || name == "ag" || name == "ack" ||
        (name == "grep" && std::any_of(argt.begin(), argt.end(), [](const std::string& a) {
           return a == "--recursive" || a == "--dereference-recursive" || StartsWith(a, "--directories=rec") ||
                  (StartsWith(a, "-") && !StartsWith(a, "--") && a.find_first_of("rR") != std::string::npos);
         }))) {
      bool operand = false;
      for (const auto& a : args) {
        if (StartsWith(a.text, "-")) continue;
        operand = true;
        for (const auto& d : c.dirs) {
          if (ContainsProgramDir(d, a.text, c.fs)) Raise(v, Class::kReadSensitive, "searches the program's own state: " + a.text);
        }
      }
      if (!operand && ContainsProgramDir(c.cwd, "", c.fs)) {
        Raise(v, Class::kReadSensitive, "searches the program's own state");
      }
    }

    // A read-only segment's words are checked only for secrets and unknown variables; read-only
    // paths outside the workspace are not checked here.
    if (read_only_name && !writes && Severity(v.cls) <= Severity(Class::kReadSensitive)) {
      j.read_only = true;
      JudgeWords(ws, v, true);
      return j;
    }

    // Not read-only: an ordinary command at least.
    Raise(v, Class::kExec, "command: " + name);
    if (In(name, kRiskyCommands) && system_path) Raise(v, Class::kExecRisky, "risky command: " + name);
    if (In(name, kPackageRunners)) Raise(v, Class::kExecRisky, "package runner: " + name);
    // The subcommand, after the program's own options.
    size_t first = 0;
    if (name == "git") {
      while (first < argt.size() && StartsWith(argt[first], "-")) {
        const std::string& o = argt[first];
        if (o == "-c" || StartsWith(o, "--config-env") || StartsWith(o, "--exec-path") ||
            StartsWith(o, "-c")) {
          Raise(v, Class::kExecRisky, "git " + o + ": configuration can run programs");
        }
        if (o == "--git-dir" || o == "--work-tree" || o == "-C") {
          if (first + 1 < argt.size() && LeavesText(argt[first + 1], c)) {
            Raise(v, Class::kExecRisky, "git " + o + " outside the working directory");
          }
        }
        first += In(o, kGitGlobalWithValue) ? 2 : 1;
      }
    } else {
      while (first < argt.size() && StartsWith(argt[first], "-")) ++first;
    }
    if (first < argt.size()) {
      if (const SubTable* t = Find(RiskySubcommands(), name); t && Listed(t, strings::AsciiLower(argt[first]))) {
        Raise(v, Class::kExecRisky, "risky subcommand: " + name + " " + argt[first]);
      }
    }
    if (name == "rm") {
      bool r = false, f = false;
      RecursiveForceRm(argt, r, f);
      // rm with either flag is exec_risky; HardDeny has already made the catastrophic targets
      // forbidden.
      if (r || f) Raise(v, Class::kExecRisky, "rm with -r or -f");
    }
    if (name == "git") {
      // Every word is wrapped in spaces, so " -f " matches only a whole word. "git checkout --
      // a.c" becomes " checkout -- a.c ", which contains " checkout -- ".
      std::string joined = " ";
      for (size_t i = first; i < argt.size(); ++i) joined += argt[i] + " ";
      static const char* const kPhrases[] = {" checkout -- ", " checkout . ", " restore ", " branch -D ",
                                             " branch -d ", " tag -d ", " stash drop ", " stash clear ",
                                             " commit --amend ", " --force ", " -f ", " --force-with-lease ",
                                             " branch -M ", " branch -m ", " reset --hard "};
      for (const char* p : kPhrases) {
        if (joined.find(p) != std::string::npos) Raise(v, Class::kExecRisky, std::string("git phrase:") + p);
      }
      for (const auto& a : argt) {
        if (a.find("::") != std::string::npos || StartsWith(a, "--upload-pack") || StartsWith(a, "--receive-pack") ||
            StartsWith(a, "--exec=") || StartsWith(a, "--ext-diff")) {
          Raise(v, Class::kExecRisky, "git option that runs a program: " + a);
        }
      }
    }
    // Flags for inline code, or short clusters of up to 4 characters that contain c or e, raise
    // exec_risky. An interpreter with no operand reads code from stdin; "python -u" is caught that
    // way, while "python --version" is exempt through the read-only table.
    if (In(name, kInterpreters)) {
      bool script = false;
      for (const auto& a : argt) {
        if (a == "-c" || a == "-e" || a == "--eval" || a == "-" || a == "-p" || a == "--print" ||
            a == "-E" || a == "-r" || (StartsWith(a, "-") && !StartsWith(a, "--") &&
                                       a.find_first_of("ce") != std::string::npos && a.size() <= 4)) {
          Raise(v, Class::kExecRisky, "inline code: " + name + " " + a);
        }
        if (!StartsWith(a, "-")) script = true;
      }
      if (!script && !read_only_name) Raise(v, Class::kExecRisky, "code from standard input: " + name);
    }
    // make is included here for its --eval option.
    if (name == "tar" || name == "zip" || name == "unzip" || name == "rsync" || name == "make") {
      for (const auto& a : argt) {
        if (StartsWith(a, "--to-command") || StartsWith(a, "--use-compress-program") || a == "-I" ||
            StartsWith(a, "--checkpoint-action") || StartsWith(a, "--info-script") || StartsWith(a, "--new-volume-script") ||
            StartsWith(a, "-TT") || StartsWith(a, "--unzip-command") || StartsWith(a, "--eval")) {
          Raise(v, Class::kExecRisky, name + " option that runs a program: " + a);
        }
      }
    }
    // With no argument, "-" or "~", cd leaves the workspace. Otherwise an accepted target is added
    // to c.dirs: after "cd sub", "../../x" is also resolved from sub, where it leaves.
    if (name == "cd" || name == "pushd") {
      if (argt.empty() || argt[0] == "-" || argt[0] == "~") {
        Raise(v, Class::kExecRisky, "cd out of the working directory");
      } else if (!args.empty()) {
        if (WordLeaves(args.back(), c)) Raise(v, Class::kExecRisky, "cd out of the working directory");
        else c.dirs.push_back(ResolvePath(c.cwd, args.back().text, c.fs));
      }
    }
    JudgeWords(ws, v, false);
    return j;
  }

  // "/ls" gives "/", a bare name gives ".", and other paths give their parent through
  // tools::CleanPath.
  static std::string FsDirname(const std::string& p) {
    auto s = p.rfind('/');
    if (s == 0) return "/";
    return s == std::string::npos ? "." : tools::CleanPath(p.substr(0, s));
  }

  // Secrets and paths in every word.
  void JudgeWords(const std::vector<Word>& ws, Verdict& v, bool read_only) {
    for (size_t i = 0; i < ws.size(); ++i) {
      const Word& w = ws[i];
      if (WordSensitive(w, c)) {
        Raise(v, read_only ? Class::kReadSensitive : Class::kExecRisky, "names a secret file: " + w.text);
      }
      if (read_only) {
        if (UnknownVariable(w)) Raise(v, Class::kReadSensitive, "a variable may name a secret: " + w.text);
        continue;
      }
      if (WordLeaves(w, c)) Raise(v, Class::kExecRisky, "path outside the working directory: " + w.text);
      if (i > 0 && WordProtected(w, c)) Raise(v, Class::kExecRisky, "protected path: " + w.text);
    }
  }

  // Recursive rm is forbidden on "/" alone. With -f it is also forbidden on any target that
  // CatastrophicTarget accepts, so "rm -r ~" stays exec_risky while "rm -rf ~" is forbidden.
  void HardDeny(const std::string& name, const Words& args, Verdict& v) {
    if (name == "rm") {
      bool r = false, f = false;
      RecursiveForceRm(args, r, f);
      if (r) {
        for (const auto& a : args) {
          if (StartsWith(a, "-")) continue;
          if ((f && CatastrophicTarget(a, c.fs)) || tools::CleanPath(a) == "/") {
            Raise(v, Class::kForbidden, "hard-deny: recursive removal of " + a);
          }
        }
      }
    }
    if (StartsWith(name, "mkfs") || name == "mke2fs" || name == "wipefs" || name == "fdisk" ||
        name == "sfdisk" || name == "parted") {
      Raise(v, Class::kForbidden, "hard-deny: " + name);
    }
    if (name == "dd") {
      for (const auto& a : args) {
        // The "of=" prefix is cut off before the device test, so "of=/dev/null" is allowed.
        if (StartsWith(a, "of=/dev/") && !IsDevice(a.substr(3))) Raise(v, Class::kForbidden, "hard-deny: dd to a device");
      }
    }
    if (name == "shutdown" || name == "reboot" || name == "halt" || name == "poweroff" ||
        name == "format" || name == "diskpart" ||
        (name == "init" && !args.empty() && (args[0] == "0" || args[0] == "6"))) {
      Raise(v, Class::kForbidden, "hard-deny: " + name);
    }
    if (name == "systemctl" && !args.empty() &&
        (args[0] == "poweroff" || args[0] == "reboot" || args[0] == "halt")) {
      Raise(v, Class::kForbidden, "hard-deny: systemctl " + args[0]);
    }
    if (name == "chmod" || name == "chown") {
      bool to_root = false;
      for (const auto& a : args) {
        // Only a target that cleans to "/" counts; "chmod -R 777 /tmp" is not forbidden here.
        if (!StartsWith(a, "-") && a.find('/') == 0 && tools::CleanPath(a) == "/") to_root = true;
      }
      if (to_root) Raise(v, Class::kForbidden, "hard-deny: " + name + " of /");
    }
    if (name == "git" && !args.empty()) {
      size_t k = 0;
      while (k < args.size() && StartsWith(args[k], "-")) k += In(args[k], kGitGlobalWithValue) ? 2 : 1;
      if (k < args.size() && args[k] == "push") {
        bool force = false, main = false;
        for (size_t i = k + 1; i < args.size(); ++i) {
          const std::string& a = args[i];
          if (a == "--force" || StartsWith(a, "--force-with-lease") || a == "--force-if-includes" ||
              a == "--mirror" || (StartsWith(a, "-") && !StartsWith(a, "--") && a.find('f') != std::string::npos)) {
            force = true;
          }
          if (StartsWith(a, "-")) continue;
          // A leading '+' or a ":+" in the refspec forces the update.
          if (StartsWith(a, "+") || a.find(":+") != std::string::npos) force = true;
          // The destination is the part after ':', with a leading '+' and "refs/heads/" removed:
          // "+HEAD:refs/heads/main" gives "main", and with force set it is forbidden.
          std::string ref = a.substr(a.find(':') == std::string::npos ? 0 : a.find(':') + 1);
          if (!ref.empty() && ref[0] == '+') ref.erase(0, 1);
          if (StartsWith(ref, "refs/heads/")) ref = ref.substr(11);
          if (ref == "main" || ref == "master" || a == "--all") main = true;
        }
        if (force && main) Raise(v, Class::kForbidden, "hard-deny: force push to main/master");
      }
    }
  }
};

}  // namespace

std::string_view ClassName(Class c) {
  switch (c) {
    case Class::kRead: return "read";
    case Class::kReadSensitive: return "read_sensitive";
    case Class::kEdit: return "edit";
    case Class::kEditOutside: return "edit_outside";
    case Class::kExec: return "exec";
    case Class::kExecRisky: return "exec_risky";
    case Class::kNet: return "net";
    case Class::kForbidden: return "forbidden";
  }
  // Reached only for a value outside the enumerators.
  return "exec_risky";
}

// read_sensitive ranks above exec, edit and net, so a command that is both stays read_sensitive.
// Unknown values rank with exec_risky.
int Severity(Class c) {
  switch (c) {
    case Class::kRead: return 0;
    case Class::kExec:
    case Class::kEdit:
    case Class::kNet: return 1;
    case Class::kReadSensitive: return 2;
    case Class::kExecRisky:
    case Class::kEditOutside: return 3;
    case Class::kForbidden: return 4;
  }
  return 3;
}

// Takes the last component after / or \, lower-cased. Each of the listed extensions is removed in
// turn when the name is longer than it: "C:\Tools\Git.EXE" becomes "git", while ".exe" alone
// stays.
std::string BinName(std::string_view word) {
  size_t s = word.find_last_of("/\\");
  std::string n = strings::AsciiLower(s == std::string_view::npos ? word : word.substr(s + 1));
  for (const char* ext : {".exe", ".cmd", ".bat", ".ps1"}) {
    std::string_view e(ext);
    if (n.size() > e.size() && n.compare(n.size() - e.size(), e.size(), e) == 0) n.resize(n.size() - e.size());
  }
  return n;
}

// Substitutions and opaque parts can't be read-only. With no segments and a read verdict, the
// result is true.
bool CommandAnalysis::ReadOnly() const {
  if (opaque || substitution) return false;
  if (verdict.cls != Class::kRead && verdict.cls != Class::kReadSensitive) return false;
  for (const auto& s : segments) {
    if (!s.read_only) return false;
  }
  return true;
}

CommandAnalysis AnalyzeCommand(std::string_view command, std::string_view cwd, const FileSystem& fs) {
  CommandAnalysis a;
  Verdict& v = a.verdict;
  bool blank = std::all_of(command.begin(), command.end(),
                           [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); });
  // A blank command is read with no segments.
  if (blank) {
    v = {Class::kRead, "empty command"};
    return a;
  }
  Parsed p = ParseCommand(command);
  a.substitution = p.substitution;
  a.opaque = p.opaque;
  a.why_opaque = p.why_opaque;
  // The walk starts from cwd alone; cd segments add directories as they are judged.
  Ctx c{cwd, fs, {std::string(cwd)}};
  SegmentJudge judge{c};

  std::vector<std::pair<Segment, bool>> todo;
  // Segments from depth 0 are judged first, and nested commands found while judging are appended
  // to the same queue and marked nested.
  for (auto& s : p.segments) todo.emplace_back(std::move(s), s.depth > 0 || s.from_substitution);
  // Programs of the current pipeline, for "download | shell".
  bool pipeline_downloads = false;
  // At most 512 segments are judged, so commands nested without end can't keep the loop running.
  for (size_t i = 0; i < todo.size() && i < 512; ++i) {
    Segment seg = todo[i].first;
    bool nested = todo[i].second || seg.from_substitution || seg.depth > 0;
    Judged j = judge.Judge(seg);
    for (auto& inner : j.nested) todo.emplace_back(std::move(inner), true);
    // The flag carries over only while segments are joined by a pipe: "curl x | sh" is forbidden,
    // "curl x; sh" is not.
    if (seg.op_before != "|" && seg.op_before != "|&") pipeline_downloads = false;
    if (pipeline_downloads && (In(j.program, kShells) || In(j.program, kInterpreters))) {
      Raise(j.verdict, Class::kForbidden, "hard-deny: download piped into " + j.program);
    }
    if (In(j.program, kDownloaders)) pipeline_downloads = true;
    SegmentVerdict sv;
    for (const auto& w : seg.words) sv.words.push_back(w.text);
    sv.text = JoinWords(seg.words);
    sv.command = j.command;
    sv.read_only = j.read_only;
    sv.nested = nested;
    sv.verdict = j.verdict;
    if (sv.verdict.rule.empty()) sv.verdict.rule = j.read_only ? "read-only" : "command";
    // The overall verdict is the most severe segment verdict, keeping the first rule that reached
    // it.
    Raise(v, sv.verdict.cls, sv.verdict.rule);
    // When every segment stays at read, the overall rule is taken from the first segment.
    if (v.rule.empty()) v.rule = sv.verdict.rule;
    a.segments.push_back(std::move(sv));
  }
  // A substitution that fetches something and a shell that runs it.
  if (p.substitution) {
    // Any downloader and any shell anywhere among the segments counts, as in "sh -c \"$(curl
    // x)\"".
    bool dl = false, sh = false;
    for (const auto& s : a.segments) {
      if (s.command.empty()) continue;
      std::string prog = BinName(s.command[0]);
      if (In(prog, kDownloaders)) dl = true;
      if (In(prog, kShells) || In(prog, kInterpreters) || prog == "eval" || prog == "source" || prog == ".") sh = true;
    }
    if (dl && sh) Raise(v, Class::kForbidden, "hard-deny: download run by a shell");
  }
  // The raw text, as a second net.
  std::string raw(command);
  // The regexes also see text the parse may have split up or hidden.
  for (const auto& r : RawHardDeny()) {
    if (re2::RE2::PartialMatch(raw, *r.re)) Raise(v, Class::kForbidden, std::string("hard-deny: ") + r.name);
  }
  // Further raises could not change a forbidden verdict, so the function returns here.
  if (v.cls == Class::kForbidden) return a;
  if (p.substitution) Raise(v, Class::kExecRisky, "command or process substitution");
  if (re2::RE2::PartialMatch(raw, UrlPattern())) Raise(v, Class::kExecRisky, "URL in the command");
  // Text the parser did not understand makes the verdict at least exec.
  if (p.opaque) Raise(v, Class::kExec, "not understood: " + p.why_opaque);
  if (a.segments.empty() && v.cls == Class::kRead) v.rule = "empty command";
  return a;
}

// A blank path is an edit. Program state is checked first, then leaving the workspace, then a
// protected path either as resolved or as its real path.
Verdict ClassifyWritePath(std::string_view cwd, std::string_view path, const FileSystem& fs) {
  bool blank = std::all_of(path.begin(), path.end(),
                           [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); });
  if (blank) return {Class::kEdit, "empty path"};
  if (ReachesProgramState(cwd, path, fs)) return {Class::kEditOutside, "the program's own state"};
  if (!InsideWorkspace(cwd, path, fs)) return {Class::kEditOutside, "outside the working directory"};
  std::string abs = ResolvePath(cwd, path, fs);
  if (IsProtectedPath(abs) || IsProtectedPath(RealPath(abs, fs))) return {Class::kEditOutside, "protected path"};
  if (ReachesProgramState(cwd, path, fs)) return {Class::kEditOutside, "the program's own state"};
  return {Class::kEdit, "inside the working directory"};
}

// Non-string or missing arguments read as "". The mcp__ prefix is checked before `mutating`, so a
// read-only MCP tool is net, not read. A mutating tool with a string path goes to
// ClassifyWritePath; without one it is exec_risky.
Verdict ClassifyCall(std::string_view tool, bool mutating, const nlohmann::json& args,
                     std::string_view cwd, const FileSystem& fs) {
  auto str = [&](const char* key) -> std::string {
    if (!args.is_object()) return "";
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return "";
    return it->get<std::string>();
  };
  bool has_path = args.is_object() && args.contains("path") && args["path"].is_string();
  if (tool == "bash") return AnalyzeCommand(str("command"), cwd, fs).verdict;
  if (tool == "web_search" || tool == "web_fetch") return {Class::kNet, "web tool"};
  if (StartsWith(tool, "mcp__")) {
    return mutating ? Verdict{Class::kExecRisky, "mutating MCP tool"} : Verdict{Class::kNet, "MCP tool"};
  }
  if (!mutating) {
    if (has_path && ReachesSensitive(cwd, str("path"), fs)) return {Class::kReadSensitive, "secret file"};
    return {Class::kRead, "read-only tool"};
  }
  if (has_path) return ClassifyWritePath(cwd, str("path"), fs);
  return {Class::kExecRisky, "mutating tool without a path"};
}

// Programs outside kPrefixCommands give their name alone. The others add their first non-option
// word: {"git","status","-s"} gives "git status". For npm, pnpm, yarn and bun, "run" adds the
// script name: {"npm","--silent","run","test"} gives "npm run test".
std::string CommandPrefix(const std::vector<std::string>& command) {
  if (command.empty()) return "";
  std::string name = BinName(command[0]);
  if (!In(name, kPrefixCommands)) return name;
  size_t k = 1;
  while (k < command.size() && StartsWith(command[k], "-")) ++k;
  if (k >= command.size()) return name;
  if ((name == "npm" || name == "pnpm" || name == "yarn" || name == "bun") && strings::AsciiLower(command[k]) == "run" &&
      command.size() > 2) {
    for (size_t i = 2; i < command.size(); ++i) {
      if (!StartsWith(command[i], "-") && strings::AsciiLower(command[i]) != "run") return name + " run " + command[i];
    }
  }
  return name + " " + command[k];
}

// The prefix is split on whitespace. Its first word is compared through BinName and lower-casing,
// so "/usr/bin/Git status" matches "git status". Later words must match exactly and in place, and
// a prefix longer than the command never matches.
bool HasPrefixWords(const std::vector<std::string>& command, std::string_view prefix) {
  std::vector<std::string> pw;
  std::string cur;
  for (char ch : prefix) {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      if (!cur.empty()) pw.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) pw.push_back(cur);
  if (pw.empty() || pw.size() > command.size()) return false;
  if (BinName(command[0]) != strings::AsciiLower(pw[0])) return false;
  for (size_t i = 1; i < pw.size(); ++i) {
    if (command[i] != pw[i]) return false;
  }
  return true;
}

// nullopt means no prefix can cover the command: substitutions, opaque text, a non-read-only
// segment with an empty command, or no segment needing approval. Prefixes are deduplicated in
// first-seen order.
std::optional<std::vector<std::string>> UnsafePrefixes(const CommandAnalysis& a) {
  if (a.substitution || a.opaque) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& s : a.segments) {
    if (s.read_only) continue;
    std::string p = CommandPrefix(s.command);
    if (p.empty()) return std::nullopt;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string UrlHost(std::string_view url) { return tools::web::RuleHost(url); }

}  // namespace vrn::permission
