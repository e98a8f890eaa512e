/*
 * Parses permission rules and decides whether a rule covers a tool call. ParseRule checks the
 * tool(pattern) form and compiles a glob for a starred tool name. Rule::Matches dispatches by
 * tool: web_fetch patterns go to MatchDomain, bash patterns to MatchSegment over the segments
 * AnalyzeCommand finds, and other tools to MatchPath on their "path" argument. Globs become
 * anchored, case-insensitive RE2 expressions through GlobToRegexp. RuleSet keeps the allow, ask
 * and deny lists, and a rule's trimmed text is its identity for Add and Remove.
 */
#include "permission/rules.h"

#include <cctype>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "platform/strings.h"
#include "tools/paths.h"

namespace vrn::permission {
namespace {

// %q of the text: a double-quoted string with escapes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Other control bytes and DEL become two hex digits, e.g. byte 1 gives \x01; bytes from
        // 0x80 up pass through unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// An absent key, a non-string value or non-object args all give "", which the matchers then see as
// an empty command, URL or path.
std::string Str(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string Join(const std::vector<std::string>& w) {
  std::string s;
  for (size_t i = 0; i < w.size(); ++i) s += (i ? " " : "") + w[i];
  return s;
}

}  // namespace

std::string GlobToRegexp(std::string_view glob, bool path_mode) {
  std::string re = "(?i)^";
  for (size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
      if (path_mode && i + 2 < glob.size() && glob[i + 2] == '/') {
        re += "(?:.*/)?";
        i += 2;
      } else {
        re += ".*";
        i += 1;
      }
    } else if (c == '*') {
      re += path_mode ? "[^/]*" : ".*";
    } else if (c == '?') {
      re += path_mode ? "[^/]" : ".";
    } else {
      // Every other regex metacharacter is escaped so that it matches itself.
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) re += '\\';
      re += c;
    }
  }
  re += "$";
  return re;
}

namespace {

// A compiled glob; a pattern RE2 refuses never matches.
std::shared_ptr<const re2::RE2> CompileGlob(std::string_view glob, bool path_mode) {
  auto re = std::make_shared<const re2::RE2>(GlobToRegexp(glob, path_mode), re2::RE2::Quiet);
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace

bool GlobMatches(std::string_view glob, std::string_view text, bool path_mode) {
  // Compiled anew on each call; a nullptr from CompileGlob counts as no match.
  auto re = CompileGlob(glob, path_mode);
  return re && re2::RE2::FullMatch(text, *re);
}

Result<Rule> ParseRule(std::string_view text) {
  std::string t = std::string(strings::TrimAsciiSpace(text));
  // tool name, then optionally "(" ... ")" spanning to the last ")".
  size_t i = 0;
  // The tool name is the leading run of letters, digits, '_', '*' and '-': "mcp__gh__*" is a name,
  // while "(x)" has none and fails.
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' ||
                          t[i] == '*' || t[i] == '-')) {
    ++i;
  }
  std::string name = t.substr(0, i);
  size_t j = i;
  while (j < t.size() && std::isspace(static_cast<unsigned char>(t[j]))) ++j;
  std::string pattern;
  bool ok = !name.empty();
  if (ok && j < t.size()) {
    size_t close = t.rfind(')');
    // Anything after the name must start with "(" and end at the last ")": "bash foo" and "bash(a)
    // b" fail, while "bash(echo (x))" keeps "echo (x)" as its pattern.
    if (t[j] != '(' || close == std::string::npos || close < j || close + 1 != t.size()) {
      ok = false;
    } else {
      pattern = std::string(strings::TrimAsciiSpace(std::string_view(t).substr(j + 1, close - j - 1)));
    }
  }
  if (!ok) return Fail(Error(fmt::format("permission rule {}: want tool or tool(pattern)", Quote(text))));
  if (name.find_first_not_of('*') == std::string::npos) {
    return Fail(Error(fmt::format(
        "permission rule {}: a bare * would cover every tool; name the tool (e.g. mcp__server__*)", Quote(text))));
  }
  Rule r;
  r.tool = strings::AsciiLower(name);
  r.pattern = pattern;
  r.raw_ = t;
  if (name.find('*') != std::string::npos) {
    // A non-path glob, so "*" spans any characters; a glob RE2 refuses makes the whole rule a
    // parse error.
    r.tool_re_ = CompileGlob(r.tool, false);
    if (!r.tool_re_) return Fail(Error(fmt::format("permission rule {}: want tool or tool(pattern)", Quote(text))));
  }
  return r;
}

bool Rule::ToolMatches(std::string_view tool_name) const {
  if (tool_re_) return re2::RE2::FullMatch(tool_name, *tool_re_);
  return strings::AsciiLower(tool_name) == tool;
}

bool MatchSegment(const std::vector<std::string>& words, std::string_view pattern) {
  std::string p = std::string(strings::TrimAsciiSpace(pattern));
  if (p.empty() || p == "*") return true;
  std::string s = Join(words);
  // "words:*" covers segments that start with those words, via HasPrefixWords, so "git push:*"
  // covers "git push origin".
  if (p.size() >= 2 && p.compare(p.size() - 2, 2, ":*") == 0) {
    return HasPrefixWords(words, p.substr(0, p.size() - 2));
  }
  if (p.find_first_of("*?") != std::string::npos) {
    // Matched against the words joined by single spaces, where "*" crosses spaces, so "npm run *"
    // covers "npm run build --watch".
    return GlobMatches(p, s, false);
  }
  // Exact comparison after collapsing the pattern's blanks, so "git  push" equals the words {git,
  // push}.
  return s == Join(SplitBlanks(p));
}

bool MatchPath(std::string_view cwd, std::string_view path, std::string_view pattern,
               const FileSystem& fs) {
  std::string p = std::string(strings::TrimAsciiSpace(pattern));
  if (p.empty() || p == "*" || p == "**") return true;
  std::string abs = ResolvePath(cwd, path, fs);
  // The path as written and with its links resolved: a rule about a file
  // holds whichever name reaches it.
  std::vector<std::string> forms = {abs, RealPath(abs, fs)};
  // A drive-letter pattern such as "C:/x" is treated like "~" and "/" patterns: resolved against
  // cwd and matched against the whole absolute form.
  const bool drive = p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
                     (p[2] == '\\' || p[2] == '/');
  for (const auto& f : forms) {
    if (p[0] == '~' || p[0] == '/' || drive) {
      if (GlobMatches(ResolvePath(cwd, p, fs), f, true)) return true;
      continue;
    }
    std::string root = tools::CleanPath(cwd);
    std::string rel;
    if (f == root) {
      rel = ".";
    } else if (UnderPath(root, f)) {
      // Relative patterns see the path relative to the workspace: "." for the workspace itself,
      // the remainder for a path inside it, or tools::Rel's result otherwise, skipped when that is
      // empty or absolute.
      rel = f.substr(root == "/" ? 1 : root.size() + 1);
    } else {
      rel = tools::Rel(root, f);
      if (rel.empty() || rel[0] == '/') continue;
    }
    if (GlobMatches(p, rel, true)) return true;
    // A pattern without "/" may also match just the last element, so "*.env" covers
    // "config/app.env".
    if (p.find('/') != std::string::npos) continue;
    std::string last = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    if (GlobMatches(p, last, true)) return true;
  }
  return false;
}

bool MatchDomain(std::string_view url, std::string_view pattern) {
  std::string host = UrlHost(url);
  if (host.empty()) return false;
  std::string p = std::string(strings::TrimAsciiSpace(pattern));
  // The "domain:" and "*." prefixes are dropped, so "*.example.com" also matches example.com
  // itself.
  if (p.rfind("domain:", 0) == 0) p = p.substr(7);
  p = std::string(strings::TrimAsciiSpace(p));
  if (p.rfind("*.", 0) == 0) p = p.substr(2);
  // The domain in the same form as the URL's host (case, trailing dot, IDNA).
  if (std::string norm = UrlHost(p); !norm.empty()) p = norm;
  p = strings::AsciiLower(p);
  if (p.empty()) return false;
  // Equal hosts, or a suffix preceded by a dot: "api.example.com" matches "example.com", while
  // "badexample.com" does not.
  return host == p || (host.size() > p.size() && host.compare(host.size() - p.size(), p.size(), p) == 0 &&
                       host[host.size() - p.size() - 1] == '.');
}

bool Rule::Matches(std::string_view tool_name, const nlohmann::json& args, std::string_view cwd,
                   const FileSystem& fs, bool for_allow) const {
  if (!ToolMatches(tool_name)) return false;
  // These tool-name checks are exact and case-sensitive; a web_search rule ignores its pattern.
  if (tool_name == "web_fetch") return pattern.empty() || MatchDomain(Str(args, "url"), pattern);
  if (tool_name == "web_search") return true;
  if (tool_name == "bash") {
    CommandAnalysis a = AnalyzeCommand(Str(args, "command"), cwd, fs);
    if (a.segments.empty()) return false;
    if (pattern.empty()) return true;
    if (!for_allow) {
      // Deny and ask: one segment suffices, by its words as written or by
      // the command behind its wrappers.
      for (const auto& s : a.segments) {
        if (MatchSegment(s.words, pattern) || (!s.command.empty() && MatchSegment(s.command, pattern))) {
          return true;
        }
      }
      return false;
    }
    // For allow, a substitution or unparsed syntax refuses outright. Every segment must be
    // read-only or match by its words as written, so "bash(npm test)" does not allow "npm test &&
    // rm x".
    if (a.substitution || a.opaque) return false;
    for (const auto& s : a.segments) {
      if (!s.read_only && !MatchSegment(s.words, pattern)) return false;
    }
    return true;
  }
  if (pattern.empty()) return true;
  return MatchPath(cwd, Str(args, "path"), pattern, fs);
}

std::vector<Rule>* RuleSet::List(std::string_view kind) {
  if (kind == "allow") return &allow;
  if (kind == "ask") return &ask;
  if (kind == "deny") return &deny;
  return nullptr;
}

bool RuleSet::Add(std::string_view kind, Rule rule) {
  auto* l = List(kind);
  if (!l) return false;
  for (const auto& r : *l) {
    // A duplicate is detected by its text and leaves the list unchanged, returning false.
    if (r.String() == rule.String()) return false;
  }
  l->push_back(std::move(rule));
  return true;
}

bool RuleSet::Remove(std::string_view text) {
  std::string t = std::string(strings::TrimAsciiSpace(text));
  bool removed = false;
  for (auto* l : {&allow, &ask, &deny}) {
    auto before = l->size();
    std::erase_if(*l, [&](const Rule& r) { return r.String() == t; });
    removed = removed || l->size() != before;
  }
  return removed;
}

RuleSet ParseRules(const std::vector<std::string>& allow, const std::vector<std::string>& ask,
                   const std::vector<std::string>& deny, std::vector<Error>* errors) {
  RuleSet set;
  auto load = [&](const std::vector<std::string>& texts, std::vector<Rule>& into) {
    for (const auto& t : texts) {
      // Blank texts are skipped. A bad rule is reported (when errors is set) and left out, and the
      // remaining texts still load.
      if (strings::TrimAsciiSpace(t).empty()) continue;
      auto r = ParseRule(t);
      if (!r) {
        if (errors) errors->push_back(r.error());
        continue;
      }
      into.push_back(std::move(*r));
    }
  };
  load(allow, set.allow);
  load(ask, set.ask);
  load(deny, set.deny);
  return set;
}

}  // namespace vrn::permission
