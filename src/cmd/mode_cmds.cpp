#include "cmd/mode_cmds.h"

#include "permission/gate.h"

namespace vrn::cmd {

bool QuietModeChange() { return false; }
void SetQuietModeChange(bool) {}
std::string ModeTag(const permission::Gate*) { return ""; }
void CycleMode(permission::Gate*) {}
void PrintModes(permission::Mode, const std::string&) {}
bool HandleMode(permission::Gate*, const LineReader&, const std::vector<std::string>&, const std::string&) {
  return false;
}
void PermissionsCommand(permission::Gate*, SavedRules&, const LineReader&, const std::vector<std::string>&,
                        const std::string&) {}
Result<void> SavePermissionsFile(const std::string&, const SavedRules&) { return Fail("not built yet"); }
std::string YamlQuote(std::string_view text) { return std::string(text); }
std::string PermissionsPath() { return ""; }

}  // namespace vrn::cmd
