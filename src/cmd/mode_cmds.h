// The REPL's permission commands: `/mode`, `/modes` and the mode shortcuts
// (`/plan`, `/default`, `/edits`, `/accept-edits`, `/auto`, `/bypass`,
// `/yolo`), Shift-Tab's mode cycle, the mode tag of the prompt, and
// `/permissions` with the writer of permissions.yaml.
//
// Everything here writes to standard error, styled with the console's
// error-stream theme when a console exists (plain otherwise).
//
// Thread-safety: none; the REPL thread calls these between turns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vrn::config {
struct Config;
}  // namespace vrn::config
namespace vrn::permission {
class Gate;
enum class Mode;
}  // namespace vrn::permission

namespace vrn::cmd {

// Rules as saved in permissions.yaml (the REPL state keeps one of these):
// the only source of the file's content when it is rewritten, so rules of
// config.yaml never end up in it.
struct SavedRules {
  std::vector<std::string> allow, ask, deny;
  // Why permissions.yaml could not be read at start (the configuration's
  // permissions_file_error), empty when it was fine or absent. While set,
  // the file is never rewritten: added rules live only in the gate.
  std::string file_error;
};

// The saved rules and the file's state as the configuration found them at
// start (permission_file_* and permissions_file_error).
SavedRules SavedRulesFrom(const config::Config& cfg);

// Reads one line of the REPL's input for a question; nullopt at end of input
// or when cancelled.
using LineReader = std::function<std::optional<std::string>()>;

// True only while Shift-Tab changes the mode (the mode-change hook then
// prints nothing: the prompt shows the new mode instead).
bool QuietModeChange();
void SetQuietModeChange(bool quiet);

// The styled mode name and a space ("plan "), or empty in default mode or
// without a gate. bypass is styled as an error, the others muted.
std::string ModeTag(const permission::Gate* gate);

// Shift-Tab: plan -> default -> accept-edits -> auto -> plan; bypass -> plan.
// Quiet: the change hook prints no mode line. Nothing without a gate.
void CycleMode(permission::Gate* gate);

// The current mode, the list of modes with their descriptions (the current
// one marked) and the usage line.
void PrintModes(permission::Mode current, const std::string& locale);

// `/mode`, `/modes` and the mode shortcuts; false when the first word is
// none of them (the caller then tries other commands). Switching to bypass
// asks for confirmation through `read`.
bool HandleMode(permission::Gate* gate, const LineReader& read, const std::vector<std::string>& words,
                const std::string& locale);

// The `/permissions` action; `args` are the words after the command name.
// Without arguments: the mode, the rules with where each comes from, the
// session grants. `allow|ask|deny <rule>` adds a rule (at once, and saved to
// permissions.yaml); `remove|rm|delete <rule>` removes it. `read` is not
// used today (no sub-command asks anything); it keeps the shape of the
// other command actions.
void PermissionsCommand(permission::Gate* gate, SavedRules& saved, const LineReader& read,
                        const std::vector<std::string>& args, const std::string& locale);

// Writes permissions.yaml at `path` whole and atomically (temporary file and
// rename; the file 0600, a missing directory created 0700): two comment
// lines, then the sections allow, ask and deny. Errors: an empty path (the
// configuration directory is unknown), a rule that is not valid UTF-8 (YAML
// cannot hold it), and the file system's.
Result<void> SavePermissionsFile(const std::string& path, const SavedRules& rules);

// `text` as a YAML double-quoted scalar: `"` and `\` escaped, control
// characters as \a \b \f \n \r \t \v or \xNN, other non-printable characters
// as \uNNNN or \UNNNNNNNN, printable non-ASCII characters as they are.
std::string YamlQuote(std::string_view text);

// permissions.yaml in the configuration directory; empty when the directory
// is unknown.
std::string PermissionsPath();

}  // namespace vrn::cmd
