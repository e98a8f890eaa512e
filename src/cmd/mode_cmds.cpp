/*
 * Runs the REPL's permission-mode and rule commands against a permission::Gate. HandleMode turns
 * /mode and its shortcuts into a target mode, asks before bypass, and calls the gate's SetMode,
 * leaving the mode line to the gate's change hook. CycleMode does the same for Shift-Tab inside a
 * QuietScope, so that hook stays silent. PermissionsCommand splits its words into a sub-command
 * and a rule text for AddRule or RemoveRule. Those change the gate first and then the SavedRules
 * copy of permissions.yaml, which RefreshFromFile reloads from disk before each rewrite; once
 * file_error is set, no command writes the file again.
 */
#include "cmd/mode_cmds.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <utf8proc.h>

#include "cmd/session.h"
#include "config/config.h"
#include "i18n/catalogue.h"
#include "permission/gate.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "ui/console.h"

namespace vrn::cmd {
namespace {

// Read by the mode-change hook through QuietModeChange and set only while a CycleMode call runs,
// through QuietScope. It is a plain global with no locking, so it fits the single REPL thread
// only.
bool quiet_mode_change = false;

// One slash word that picks a mode directly; several words may map to the same mode, as /edits and
// /accept-edits or /bypass and /yolo do.
struct Shortcut {
  std::string_view word;
  permission::Mode mode;
};

// HandleMode compares these words with the lower-cased first word, so /Edits matches. Only
// whole-word matches count, so /planner is not taken for /plan.
constexpr std::array kShortcuts = {
    Shortcut{"/plan", permission::Mode::kPlan},
    Shortcut{"/default", permission::Mode::kDefault},
    Shortcut{"/edits", permission::Mode::kAcceptEdits},
    Shortcut{"/accept-edits", permission::Mode::kAcceptEdits},
    Shortcut{"/auto", permission::Mode::kAuto},
    Shortcut{"/bypass", permission::Mode::kBypass},
    Shortcut{"/yolo", permission::Mode::kBypass},
};

// The modes as /mode lists them.
constexpr std::array kModeList = {permission::Mode::kPlan, permission::Mode::kDefault,
                                  permission::Mode::kAcceptEdits, permission::Mode::kAuto,
                                  permission::Mode::kBypass};

// Put at the top of every rewrite; both lines start with '#', so a YAML reader skips them as
// comments.
constexpr std::string_view kFileHeader =
    "# vrn: правила разрешений, добавленные командой /permissions.\n"
    "# Объединяются с permissions.* из config.yaml. Формат правил — см. README, раздел «Правила».\n";

// Writes straight to file descriptor 2 with no stdio buffer in between. It loops because write may
// take only part of the text, and it retries on EINTR so a signal does not cut a line short. Any
// other error, or a write of zero bytes, ends the loop and silently drops the rest.
void WriteErr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Builds the line with its newline first, so it goes out through one WriteErr call.
void Line(std::string_view text) { WriteErr(std::string(text) + "\n"); }

// The error stream's styles: the console's, or none in plain mode.
ui::Theme ErrTheme() {
  // Without an active console, a default-constructed Theme leaves text unstyled; the ModeTag test
  // relies on this.
  if (ui::Console* c = ActiveConsole()) return c->ErrTheme();
  return ui::Theme{};
}

// Byte-wise ASCII lowering, used for command words and sub-commands, which are compared with ASCII
// literals. Answers that may be Cyrillic go through LowerUnicode instead.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lower-cased letter by letter, Cyrillic included ("ДА" is "да").
std::string LowerUnicode(std::string_view s) {
  std::string out;
  // Works per code point so that multi-byte letters are lowered too; ConfirmBypass needs 'Д' to
  // become 'д'.
  for (char32_t cp : text::Codepoints(s)) {
    text::AppendUtf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

// Removes whatever isspace counts as space at both ends, including a trailing '\r' as in the
// answer " YES \r". The result is a view into the caller's text, so that text must outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Restores the quiet flag on every path out of a quiet mode change.
class QuietScope {
 public:
  // The constructor sets the flag and the destructor clears it, so the flag is false again on
  // every exit from CycleMode, including an exception from SetMode. It clears to false rather than
  // restoring an earlier value, so scopes do not nest.
  QuietScope() { SetQuietModeChange(true); }
  ~QuietScope() { SetQuietModeChange(false); }
  // Copying is deleted so that each set of the flag has exactly one clear.
  QuietScope(const QuietScope&) = delete;
  QuietScope& operator=(const QuietScope&) = delete;
};

// Prints the localized question plus a space and reads one line; a missing reader counts as end of
// input. After trimming and Unicode lowering, only y, yes, д and да accept. So " YES \r" and "Д"
// enable bypass, while "yes please", "no" and an empty line refuse.
bool ConfirmBypass(const LineReader& read, const std::string& locale) {
  WriteErr(i18n::T("mode_bypass_confirm", locale) + " ");
  std::optional<std::string> answer = read ? read() : std::nullopt;
  if (!answer) {
    WriteErr("\n");  // end of input leaves the cursor after the question
    return false;
  }
  const std::string a = LowerUnicode(TrimSpace(*answer));
  return a == "y" || a == "yes" || a == "д" || a == "да";
}

// The saved list of a rule kind ("allow", "ask", "deny").
std::vector<std::string>* SavedList(SavedRules& saved, std::string_view kind) {
  if (kind == "allow") return &saved.allow;
  if (kind == "ask") return &saved.ask;
  if (kind == "deny") return &saved.deny;
  // Any other kind gives nullptr. AddRule only ever passes allow, ask or deny, because
  // PermissionsCommand filters the sub-command first.
  return nullptr;
}

// Each stored entry is trimmed before the comparison but `text` is not, so a padded entry matches
// only text that is already trimmed.
bool InList(const std::vector<std::string>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return TrimSpace(s) == text; });
}

// Every entry equal to `text` (both trimmed) removed from the three lists;
// whether anything was.
bool RemoveFileRule(SavedRules& saved, std::string_view text) {
  bool removed = false;
  for (auto* list : {&saved.allow, &saved.ask, &saved.deny}) {
    // remove_if moves the kept entries forward and returns the new end. Anything past that end was
    // a match, which is how `removed` is known before erase drops the tail.
    auto end = std::remove_if(list->begin(), list->end(), [&](const std::string& s) { return TrimSpace(s) == text; });
    removed = removed || end != list->end();
    list->erase(end, list->end());
  }
  return removed;
}

// Takes the file as it is now before it is rewritten, so that a change made
// meanwhile (by hand or by another session) is kept, and a file that has
// become unreadable is never replaced. False, with the reason in
// `saved.file_error`, when the file cannot be read.
bool RefreshFromFile(SavedRules& saved, const std::string& path) {
  if (path.empty()) return true;  // nothing to read; the save reports the unknown directory
  // Two layers: a failed outer result means the file could not be read or parsed. An empty inner
  // value clears all three lists, so a file that is gone counts as holding no rules.
  auto current = config::ReadRuleFile(path);
  if (!current) {
    // The error sticks for the session: AddRule and RemoveRule reread only while file_error is
    // empty, and nothing here clears it.
    saved.file_error = current.error().Message();
    return false;
  }
  if (*current) {
    saved.allow = std::move((*current)->allow);
    saved.ask = std::move((*current)->ask);
    saved.deny = std::move((*current)->deny);
  } else {
    saved.allow.clear();
    saved.ask.clear();
    saved.deny.clear();
  }
  return true;
}

// A failed save is only reported. The gate keeps the rule, and AddRule still prints its "added"
// line afterwards.
void SaveOrSay(const SavedRules& saved, const std::string& locale) {
  auto done = SavePermissionsFile(PermissionsPath(), saved);
  if (!done) Line(ErrTheme().Err(i18n::T("pm_save_failed", locale) + ": " + done.error().Message()));
}

void SayFileBroken(const SavedRules& saved, const std::string& locale) {
  Line(ErrTheme().Err(i18n::T("pm_file_broken", locale) + ": " + saved.file_error));
}

// Lists the gate's rules, not the file's. A rule is labelled permissions.yaml when its String()
// text is in the saved list of the same kind, and config.yaml otherwise. Session grants follow on
// one line joined by " · ", then the usage line.
void ListPermissions(const permission::Gate& gate, const SavedRules& saved, const std::string& locale) {
  const ui::Theme theme = ErrTheme();
  Line(theme.Bold(ModeLine(permission::ModeName(gate.mode), locale)));
  const std::pair<std::string_view, const std::vector<permission::Rule>*> kinds[] = {
      {"allow", &gate.rules.allow}, {"ask", &gate.rules.ask}, {"deny", &gate.rules.deny}};
  bool any = false;
  for (const auto& [kind, rules] : kinds) {
    // Picks the saved list whose name matches the kind string.
    const std::vector<std::string>& file = kind == "allow" ? saved.allow : kind == "ask" ? saved.ask : saved.deny;
    for (const permission::Rule& r : *rules) {
      any = true;
      const char* source = InList(file, r.String()) ? "permissions.yaml" : "config.yaml";
      // %-6s pads the kind to six columns and %-40s pads the rule to forty. That gives the aligned
      // "  allow  bash(npm test)" rows seen in the test, with the muted source last.
      WriteErr(fmt::sprintf("  %-6s %-40s %s\n", kind, r.String(), theme.Muted(source)));
    }
  }
  if (!any) Line(theme.Muted("  " + i18n::T("pm_no_rules", locale)));
  // Grants are the gate's session-only allowances, such as web_fetch after gate.Allow; they are
  // shown apart from the rules.
  const std::vector<std::string> grants = gate.Grants();
  if (!grants.empty()) {
    std::string joined;
    for (const auto& g : grants) joined += (joined.empty() ? "" : " · ") + g;
    Line(i18n::T("pm_session", locale) + ": " + joined);
  }
  Line(theme.Muted(i18n::T("pm_usage", locale)));
}

// The rule is parsed and added to the gate before the file is touched, so it works for the session
// even when saving fails. A rule the gate already has stops here with no file access at all, so a
// duplicate never rewrites the file.
void AddRule(permission::Gate& gate, SavedRules& saved, const std::string& kind, const std::string& text,
             const std::string& locale) {
  auto rule = permission::ParseRule(text);
  if (!rule) {
    Line(i18n::T("pm_bad_rule", locale) + ": " + rule.error().Message());
    return;
  }
  if (!gate.rules.Add(kind, std::move(*rule))) {
    Line(i18n::T("pm_exists", locale) + ": " + text);
    return;
  }
  // Reread only while no error is recorded. A reread that fails sets file_error, so the next check
  // covers both a file broken at start and one that broke since.
  if (saved.file_error.empty()) RefreshFromFile(saved, PermissionsPath());
  if (!saved.file_error.empty()) {
    WriteErr(fmt::sprintf("%s: %s %s\n", i18n::T("pm_added_session", locale), kind, text));
    SayFileBroken(saved, locale);
    return;
  }
  // Never null here, since kind is one of allow, ask or deny.
  std::vector<std::string>* list = SavedList(saved, kind);
  // The check keeps an entry that was added to the file by hand from being written twice.
  if (!InList(*list, text)) list->push_back(text);
  SaveOrSay(saved, locale);
  WriteErr(fmt::sprintf("%s: %s %s\n", i18n::T("pm_added", locale), kind, text));
}

// The gate decides first: text it does not hold gives "not found". If the file can be read,
// matching entries leave all three saved lists, and the file is saved only when one was there.
// When nothing came out of the file, because the rule lives in config.yaml or the file is
// unusable, the line gets the muted pm_in_config note.
void RemoveRule(permission::Gate& gate, SavedRules& saved, const std::string& text, const std::string& locale) {
  if (!gate.rules.Remove(text)) {
    Line(i18n::T("pm_not_found", locale) + ": " + text);
    return;
  }
  bool from_file = false;
  // && short-circuits: a recorded error skips the reread, and a reread that fails skips the
  // removal.
  if (saved.file_error.empty() && RefreshFromFile(saved, PermissionsPath())) {
    from_file = RemoveFileRule(saved, text);
    if (from_file) SaveOrSay(saved, locale);
  }
  std::string line = fmt::sprintf("%s: %s", i18n::T("pm_removed", locale), text);
  if (!from_file) line += " " + ErrTheme().Muted(i18n::T("pm_in_config", locale));
  Line(line);
}

// Whether code point `cp` is printed as it is inside a quoted rule: letters,
// marks, numbers, punctuation, symbols and the ASCII space. Other spaces,
// line and paragraph separators, format, control, private-use and
// unassigned characters are escaped, so that nothing invisible hides in the
// file and YAML cannot fold a line break.
bool Printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// The length of the valid UTF-8 sequence at the start of `s`, 0 when the
// first byte does not begin one; its code point in `cp`.
size_t DecodeOne(std::string_view s, char32_t& cp) {
  utf8proc_int32_t c = 0;
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                              static_cast<utf8proc_ssize_t>(s.size()), &c);
  // A count of zero or below, which utf8proc_iterate gives on an invalid sequence, becomes 0.
  // YamlQuote then escapes that single byte and moves on.
  if (n <= 0) return 0;
  cp = static_cast<char32_t>(c);
  return static_cast<size_t>(n);
}

}  // namespace

// Copies the configuration's view of permissions.yaml, load error included, so a file that was
// broken at start is never rewritten.
SavedRules SavedRulesFrom(const config::Config& cfg) {
  return SavedRules{cfg.permission_file_allow, cfg.permission_file_ask, cfg.permission_file_deny,
                    cfg.permissions_file_error};
}

bool QuietModeChange() { return quiet_mode_change; }
void SetQuietModeChange(bool quiet) { quiet_mode_change = quiet; }

// Example: plan gives "plan " in the muted style, and bypass gives "bypass " in the error style.
// The trailing space separates the tag from the prompt text.
std::string ModeTag(const permission::Gate* gate) {
  if (gate == nullptr || gate->mode == permission::Mode::kDefault) return "";
  const std::string_view name = permission::ModeName(gate->mode);
  const ui::Theme theme = ErrTheme();
  return (gate->mode == permission::Mode::kBypass ? theme.Err(name) : theme.Muted(name)) + " ";
}

void CycleMode(permission::Gate* gate) {
  if (gate == nullptr) return;
  permission::Mode next = permission::Mode::kPlan;
  // bypass is not a step in the cycle: it leads back to plan, and no step leads into it. So
  // Shift-Tab never needs the bypass confirmation.
  switch (gate->mode) {
    case permission::Mode::kPlan: next = permission::Mode::kDefault; break;
    case permission::Mode::kDefault: next = permission::Mode::kAcceptEdits; break;
    case permission::Mode::kAcceptEdits: next = permission::Mode::kAuto; break;
    case permission::Mode::kAuto:
    case permission::Mode::kBypass: next = permission::Mode::kPlan; break;
  }
  // The scope spans SetMode, so the change hook sees QuietModeChange() as true and prints nothing.
  QuietScope quiet;
  gate->SetMode(next);
}

void PrintModes(permission::Mode current, const std::string& locale) {
  const ui::Theme theme = ErrTheme();
  Line(theme.Bold(i18n::T("mode_current", locale) + ": " + std::string(permission::ModeName(current))));
  for (permission::Mode m : kModeList) {
    const std::string name(permission::ModeName(m));
    const std::string marker = m == current ? theme.Accent("› ") : "  ";
    // The marker "› " is as wide as the two spaces, so the columns line up. %-13s pads each name
    // to 13 columns, and accept-edits (12 characters) still leaves one space before its
    // description. Descriptions come from catalogue keys such as mode_desc_plan.
    WriteErr(fmt::sprintf("%s%-13s %s\n", marker, name, theme.Muted(i18n::T("mode_desc_" + name, locale))));
  }
  Line(theme.Muted(i18n::T("mode_usage", locale)));
}

// The words belong here only when the lower-cased first word is /mode, /modes or a shortcut. From
// then on the result is always true, even on an error, so the caller tries no other command. Words
// after a shortcut are ignored. ParseMode decides what a /mode argument means; the tests accept
// read-only, Accept_Edits and yolo.
bool HandleMode(permission::Gate* gate, const LineReader& read, const std::vector<std::string>& words,
                const std::string& locale) {
  if (words.empty()) return false;
  const std::string command = Lower(words[0]);
  const bool mode_command = command == "/mode" || command == "/modes";
  auto shortcut = std::find_if(kShortcuts.begin(), kShortcuts.end(),
                               [&](const Shortcut& s) { return s.word == command; });
  if (!mode_command && shortcut == kShortcuts.end()) return false;
  if (gate == nullptr) {
    Line(i18n::T("mode_no_tools", locale));
    return true;
  }
  permission::Mode target;
  if (mode_command) {
    if (words.size() < 2) {
      PrintModes(gate->mode, locale);
      return true;
    }
    auto parsed = permission::ParseMode(words[1]);
    if (!parsed) {
      Line(i18n::T("mode_unknown", locale));
      return true;
    }
    target = *parsed;
  } else {
    target = shortcut->mode;
  }
  // The mode is unchanged, so SetMode is skipped and no hook runs; the mode line is printed here
  // instead.
  if (target == gate->mode) {
    Line(ModeLine(permission::ModeName(target), locale));
    return true;
  }
  // Only bypass is confirmed. A refusal reprints the current mode so the user sees where they
  // still are.
  if (target == permission::Mode::kBypass && !ConfirmBypass(read, locale)) {
    Line(ModeLine(permission::ModeName(gate->mode), locale));
    return true;
  }
  // The gate's change hook prints the new mode line; nothing is printed here.
  gate->SetMode(target);
  return true;
}

// The sub-command is lower-cased, so ALLOW works. The remaining words are joined with single
// spaces and trimmed, so {"bash(npm", "test)"} becomes "bash(npm test)" and any other spacing in
// the rule is lost. An empty rule or an unknown sub-command prints the usage line.
void PermissionsCommand(permission::Gate* gate, SavedRules& saved, const LineReader& /*read*/,
                        const std::vector<std::string>& args, const std::string& locale) {
  if (gate == nullptr) {
    Line(i18n::T("mode_no_tools", locale));
    return;
  }
  if (args.empty()) {
    ListPermissions(*gate, saved, locale);
    return;
  }
  const std::string sub = Lower(args[0]);
  std::string joined;
  // The separator comes before every word but the first (i > 1), so no leading space appears.
  for (size_t i = 1; i < args.size(); ++i) joined += (i > 1 ? " " : "") + args[i];
  const std::string text(TrimSpace(joined));
  const bool add = sub == "allow" || sub == "ask" || sub == "deny";
  const bool remove = sub == "remove" || sub == "rm" || sub == "delete";
  if (text.empty() || (!add && !remove)) {
    Line(i18n::T("pm_usage", locale));
    return;
  }
  if (add) {
    AddRule(*gate, saved, sub, text, locale);
  } else {
    RemoveRule(*gate, saved, text, locale);
  }
}

std::string YamlQuote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t cp = 0;
    size_t n = DecodeOne(text, cp);
    if (n == 0) {  // a byte that begins no valid sequence
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      default:
        // fmt's x writes lowercase hex, so ESC comes out as \x1b and DEL as \x7f.
        if (cp < 0x20 || cp == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (Printable(cp)) {
          // Copies the n source bytes rather than re-encoding cp, so the text is kept byte for
          // byte.
          out.append(text.substr(0, n));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

// Builds the whole document in memory and writes only at the end, so a rule that fails the UTF-8
// check returns before the file is touched. An empty list is written as "key: []", so all three
// keys are always present. Double-quoting keeps rules such as null, ~ or yes as strings when read
// back.
Result<void> SavePermissionsFile(const std::string& path, const SavedRules& rules) {
  if (path.empty()) return Fail("the configuration directory is unknown ($HOME and $XDG_CONFIG_HOME are unset)");
  std::string body(kFileHeader);
  const std::pair<std::string_view, const std::vector<std::string>*> sections[] = {
      {"allow", &rules.allow}, {"ask", &rules.ask}, {"deny", &rules.deny}};
  for (const auto& [key, list] : sections) {
    // Without the [] the key would have a null value rather than an empty list.
    if (list->empty()) {
      body += std::string(key) + ": []\n";
      continue;
    }
    body += std::string(key) + ":\n";
    for (const std::string& rule : *list) {
      // YAML text is Unicode: a byte that is not UTF-8 would read back as a
      // different character, so such a rule is refused instead of altered.
      if (!text::ValidUtf8(rule)) return Fail("permission rule " + YamlQuote(rule) + " is not valid UTF-8");
      body += "  - " + YamlQuote(rule) + "\n";
    }
  }
  // Mode 0600 keeps the file readable by its owner only.
  return fs::WriteFileAtomic(path, body, 0600);
}

// If ConfigDir fails the path is empty. SavePermissionsFile rejects an empty path, and
// RefreshFromFile treats it as nothing to read.
std::string PermissionsPath() {
  auto dir = config::ConfigDir();
  if (!dir) return "";
  return fs::Join(*dir, "permissions.yaml");
}

}  // namespace vrn::cmd
