// The user's permission rules: allow, ask and deny lists of
// tool(pattern) texts, e.g. bash(npm test), bash(git push:*), edit(src/**),
// read(~/.ssh/*), web_fetch(domain:example.com), mcp__github__*.
//
// Shell rules match the segments the classifier sees (quotes removed,
// wrappers looked through), never the raw text, so a deny rule cannot be
// dodged by quoting or a wrapper and an allow rule for one command never
// covers another segment of a compound command.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "permission/classify.h"
#include "platform/error.h"

namespace re2 {
class RE2;
}

namespace vrn::permission {

class Rule {
 public:
  std::string tool;     // lower-cased; may contain "*"
  std::string pattern;  // the text between the parentheses, trimmed

  // The rule as the user wrote it, trimmed: its identity.
  const std::string& String() const { return raw_; }

  bool ToolMatches(std::string_view tool_name) const;
  // Whether the rule covers the call. `for_allow`: used as an allow rule
  // (then every segment of a shell command must be covered or read-only,
  // and a command with a substitution or unparsed syntax never matches).
  bool Matches(std::string_view tool_name, const nlohmann::json& args, std::string_view cwd,
               const FileSystem& fs, bool for_allow) const;

 private:
  friend Result<Rule> ParseRule(std::string_view text);
  std::string raw_;
  std::shared_ptr<const re2::RE2> tool_re_;  // for a tool name with "*"
};

// Parses "tool" or "tool(pattern)". Errors: "permission rule %q: want tool
// or tool(pattern)" and "permission rule %q: a bare * would cover every
// tool; name the tool (e.g. mcp__server__*)".
Result<Rule> ParseRule(std::string_view text);

struct RuleSet {
  std::vector<Rule> allow, ask, deny;

  // The list named "allow", "ask" or "deny"; nullptr for another word.
  std::vector<Rule>* List(std::string_view kind);
  // Appends unless a rule with the same text is in that list.
  bool Add(std::string_view kind, Rule rule);
  // Removes every rule whose text equals `text` (trimmed) from all lists.
  bool Remove(std::string_view text);
};

// Parses the three lists; blank texts are skipped, bad ones reported in the
// order allow, ask, deny and left out.
RuleSet ParseRules(const std::vector<std::string>& allow, const std::vector<std::string>& ask,
                   const std::vector<std::string>& deny, std::vector<Error>* errors);

// A case-insensitive regular expression (RE2 syntax) for a glob, anchored
// at both ends. In path mode "*" and "?" stay within one path element and
// "**/" spans any number of directories; otherwise "*" spans everything.
std::string GlobToRegexp(std::string_view glob, bool path_mode);

// Whether all of `text` matches the glob (GlobToRegexp). Linear in the text:
// a rule never fails or takes long on a huge command.
bool GlobMatches(std::string_view glob, std::string_view text, bool path_mode);

// Whether a segment's words match a shell rule pattern ("", "*", "words:*",
// a glob, or the exact words).
bool MatchSegment(const std::vector<std::string>& words, std::string_view pattern);

// Whether `path` (relative to `cwd`) matches a path rule pattern.
bool MatchPath(std::string_view cwd, std::string_view path, std::string_view pattern,
               const FileSystem& fs);

// Whether the host of `url` is the pattern's domain or a subdomain of it.
bool MatchDomain(std::string_view url, std::string_view pattern);

}  // namespace vrn::permission
