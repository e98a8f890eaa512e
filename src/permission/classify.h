// What a tool call does, as far as the permission gate is concerned.
//
// ClassifyCall gives every call its Class; AnalyzeCommand reads a shell
// command line (through the splitter of shell_parse.h) and judges each of its
// segments: the hard deny list, risky programs and options, read-only
// commands with the options that make them write or run programs, secrets,
// environment dumps and paths that leave the workspace. Every verdict names
// the rule or list entry that decided it, for `vrn permissions check` and
// for tests.
//
// The judgement fails closed: a command the splitter does not fully
// understand is never read-only; one non-read-only segment makes the whole
// command non-read-only; programs hidden behind wrappers (env, nice,
// timeout, xargs, sudo, sh -c, ...) are judged as the program they run.
//
// Pure: the result depends only on the text, the working directory and the
// FileSystem seam (symbolic links and glob expansion).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "permission/paths.h"

namespace vrn::permission {

enum class Class { kRead, kReadSensitive, kEdit, kEditOutside, kExec, kExecRisky, kNet, kForbidden };

// "read", "read_sensitive", "edit", "edit_outside", "exec", "exec_risky",
// "net", "forbidden".
std::string_view ClassName(Class c);

// The order in which segment verdicts combine: the most severe wins
// (read < exec < read_sensitive < exec_risky < forbidden; the tool classes
// edit, edit_outside and net sit beside exec and exec_risky).
int Severity(Class c);

struct Verdict {
  Class cls = Class::kRead;
  std::string rule;  // the rule or list entry that decided, e.g. "read-only: ls"
};

struct SegmentVerdict {
  std::string text;                    // the segment's words joined by blanks
  std::vector<std::string> words;      // all words after quote removal
  std::vector<std::string> command;    // the words after harmless wrappers and assignments
  bool read_only = false;
  bool nested = false;                 // inside a substitution, sh -c, eval or find -exec
  Verdict verdict;
};

struct CommandAnalysis {
  Verdict verdict;                     // the command as a whole
  std::vector<SegmentVerdict> segments;
  bool substitution = false;
  bool opaque = false;
  std::string why_opaque;
  // Whether the command as a whole is read-only (every segment read-only,
  // nothing opaque, no substitution).
  bool ReadOnly() const;
};

CommandAnalysis AnalyzeCommand(std::string_view command, std::string_view cwd, const FileSystem& fs);

// The class of a tool call (`args` is the decoded arguments object).
Verdict ClassifyCall(std::string_view tool, bool mutating, const nlohmann::json& args,
                     std::string_view cwd, const FileSystem& fs);

// edit for a path inside the workspace that is not protected, else
// edit_outside (with the reason in `rule`).
Verdict ClassifyWritePath(std::string_view cwd, std::string_view path, const FileSystem& fs);

// The unit in which "always" is granted for a segment's command words:
// the program name, plus the first non-option argument for tools with
// subcommands (git, npm, make, ...), or "npm run <script>".
std::string CommandPrefix(const std::vector<std::string>& command);

// Whether the command words begin with the words of `prefix` (program name
// compared lower-cased without directory, the rest exactly).
bool HasPrefixWords(const std::vector<std::string>& command, std::string_view prefix);

// The prefixes of the segments that are not read-only, each once in order,
// or nothing when they cannot be given (a substitution, something opaque,
// a segment without a prefix, or no such segment at all).
std::optional<std::vector<std::string>> UnsafePrefixes(const CommandAnalysis& a);

// The host of a URL text as web_fetch connects to it (without port, lower
// case, IDNA applied, percent-decoding and a trailing dot undone; a URL
// without "://" is read as https), so that rules and grants see the host the
// fetch will reach however the URL is spelt; empty when it has none.
std::string UrlHost(std::string_view url);

// The program name of a word: the part after the last slash or backslash,
// lower-cased, without a final .exe, .cmd, .bat or .ps1.
std::string BinName(std::string_view word);

}  // namespace vrn::permission
