/*
 * Decides whether each tool call of the model may run. Run classifies the call once, then walks
 * fixed steps (hard deny, deny rules, plan mode, ask rules, reads, allow rules, session grants,
 * mode table) and stops at the first step that settles it; only calls still undecided reach the
 * terminal question. Decide, DecideFull and Explain are thin entries into Run, and Explain passes
 * dry so nothing is written, asked or granted. Session grants live in five containers:
 * SessionAllows reads them, and the closures that AlwaysOffer builds fill them when the user
 * answers "always" in Ask. ApprovePlan is the separate way out of plan mode and changes the mode
 * only through SetMode.
 */
#include "permission/gate.h"

#include <algorithm>
#include <cctype>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "i18n/catalogue.h"
#include "platform/strings.h"
#include "platform/text.h"

namespace vrn::permission {
namespace {

// Reasons returned to the model in Decision::reason. The tests compare the whole hard-deny text
// and the opening words of the plan and no-terminal texts, so rewording these changes what the
// tests expect.
constexpr const char* kReasonHardDeny =
    "this command is on the hard deny list and is never executed, in any mode";
constexpr const char* kReasonPlan =
    "plan mode is read-only, nothing was changed. Keep investigating with read-only tools, then "
    "present the plan with the exit_plan tool and wait for the user's approval before making any change";
constexpr const char* kReasonMode = "not permitted in the current permission mode";
constexpr const char* kReasonDeclined = "the user declined this action; do not retry it — ask what to do instead";
constexpr const char* kReasonNoTerminal =
    "this action needs the user's confirmation and there is no terminal to ask. Do not retry it; finish "
    "what you can and tell the user which action was skipped (they can allow it with a permission rule or "
    "a more permissive --mode)";

// Reads one string member of the call's arguments. A non-object argument, a missing key or a
// non-string value all give the empty text, and callers treat that as "no value": for example,
// SessionAllows refuses an empty path and AlwaysOffer offers nothing for an empty host.
std::string Str(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::string_view ModeName(Mode m) {
  switch (m) {
    case Mode::kPlan: return "plan";
    case Mode::kDefault: return "default";
    case Mode::kAcceptEdits: return "accept-edits";
    case Mode::kAuto: return "auto";
    case Mode::kBypass: return "bypass";
  }
  // Reached only for a value outside the enumerators, which the switch does not cover.
  return "default";
}

std::optional<Mode> ParseMode(std::string_view text) {
  // Normalising before the lookup lets variants match. "  Full_Auto " becomes "full-auto" and so
  // kAuto, and "read only" becomes "read-only" and so kPlan.
  std::string t = strings::LowerTrim(text);
  for (auto& c : t) {
    if (c == '_' || c == ' ' || c == '\t') c = '-';
  }
  // Matching against this table is exact. The empty text is listed, so a blank mode parses as
  // default instead of failing, and any word not listed gives nullopt.
  static const std::pair<const char*, Mode> kWords[] = {
      {"plan", Mode::kPlan}, {"ro", Mode::kPlan}, {"readonly", Mode::kPlan}, {"read-only", Mode::kPlan},
      {"default", Mode::kDefault}, {"ask", Mode::kDefault}, {"untrusted", Mode::kDefault}, {"", Mode::kDefault},
      {"accept-edits", Mode::kAcceptEdits}, {"acceptedits", Mode::kAcceptEdits}, {"edits", Mode::kAcceptEdits},
      {"auto", Mode::kAuto}, {"fullauto", Mode::kAuto}, {"full-auto", Mode::kAuto}, {"workspace-write", Mode::kAuto},
      {"bypass", Mode::kBypass}, {"yolo", Mode::kBypass}, {"full-access", Mode::kBypass},
      {"bypasspermissions", Mode::kBypass}, {"bypass-permissions", Mode::kBypass},
      {"danger-full-access", Mode::kBypass}};
  for (const auto& [w, m] : kWords) {
    if (t == w) return m;
  }
  return std::nullopt;
}

Action ActionFor(Mode m, Class c) {
  // Forbidden and read are settled before the mode is looked at, so even bypass denies a forbidden
  // class and plan mode allows a plain read.
  if (c == Class::kForbidden) return Action::kDeny;
  if (c == Class::kRead) return Action::kAllow;
  const Action a = Action::kAllow, k = Action::kAsk, d = Action::kDeny;
  switch (m) {
    case Mode::kBypass: return a;
    // Plan denies every class that edits or executes. The classes left over, such as a sensitive
    // read or net, are asked.
    case Mode::kPlan:
      switch (c) {
        case Class::kEdit: case Class::kEditOutside: case Class::kExec: case Class::kExecRisky: return d;
        default: return k;
      }
    case Mode::kAcceptEdits: return c == Class::kEdit ? a : k;
    // Auto lets workspace edits, plain exec and net through, but still asks for edits outside,
    // risky exec and sensitive reads.
    case Mode::kAuto: return (c == Class::kEdit || c == Class::kExec || c == Class::kNet) ? a : k;
    case Mode::kDefault: return k;
  }
  // Reached only for a mode outside the enumerators; it falls back to asking.
  return k;
}

// Ranks how much a session grant covers. SessionAllows compares ranks, so a bash prefix granted at
// rank 1 (for example "cargo build" as exec) does not cover a later call of rank 2 on the same
// prefix.
int ClassRank(Class c) {
  switch (c) {
    case Class::kRead: return 0;
    case Class::kEdit: case Class::kExec: case Class::kNet: return 1;
    default: return 2;
  }
}

// interactive is forced false when there is no prompt_io. Ask and ApprovePlan write to io without
// checking it, and this keeps them from being reached without one. A null fs falls back to the
// real file system.
Gate::Gate(bool bypass, bool is_interactive, std::string loc, PromptIO* prompt_io,
           std::unique_ptr<FileSystem> fs)
    : mode(bypass ? Mode::kBypass : Mode::kDefault),
      interactive(is_interactive && prompt_io != nullptr),
      locale(std::move(loc)),
      io(prompt_io),
      style(DefaultPromptStyle()),
      fs_(fs ? std::move(fs) : std::make_unique<RealFileSystem>()) {}

void Gate::SetMode(Mode m) {
  Mode prev = mode;
  mode = m;
  // The callback fires only on a real change. Assigning mode directly, as the tests do, does not
  // fire it.
  if (prev != m && on_mode_change) on_mode_change(prev, m);
}

void Gate::Allow(std::initializer_list<std::string_view> tools) {
  for (auto t : tools) allowed_.insert(std::string(t));
}

// Each grant kind gets its own prefix, and plain tool names have none. Sorting puts the output in
// text order whatever container a grant came from, so "bash:cargo build" comes before
// "class:edit".
std::vector<std::string> Gate::Grants() const {
  std::vector<std::string> g;
  for (const auto& t : allowed_) g.push_back(t);
  for (Class c : allowed_classes_) g.push_back("class:" + std::string(ClassName(c)));
  for (const auto& [p, c] : allowed_prefixes_) g.push_back("bash:" + p);
  for (const auto& h : allowed_hosts_) g.push_back("web_fetch:" + h);
  for (const auto& p : allowed_paths_) g.push_back("path:" + p);
  std::sort(g.begin(), g.end());
  return g;
}

void Gate::Say(std::string_view text) {
  // Messages quote the call (its summary): the model's text, escaped.
  if (io) io->Write(text::EscapeControls(text) + "\n");
}

agent::GateDecision Gate::Decide(const std::string& tool, bool mutating, const nlohmann::json& args,
                                 const std::string& summary) {
  // Drops the class and the deciding step, keeping only what the runner needs.
  Decision d = Run(tool, mutating, args, summary, false);
  return {d.allowed, d.reason};
}

Decision Gate::DecideFull(std::string_view tool, bool mutating, const nlohmann::json& args,
                          std::string_view summary) {
  return Run(tool, mutating, args, summary, false);
}

Decision Gate::Explain(std::string_view tool, bool mutating, const nlohmann::json& args) {
  // A dry run with an empty summary. Notes are suppressed by the say lambda, and Run returns
  // before the ask step.
  return Run(tool, mutating, args, "", true);
}

Decision Gate::Run(std::string_view tool, bool mutating, const nlohmann::json& args,
                   std::string_view summary, bool dry) {
  Decision d;
  // The call is classified once; every later step reads v.cls, and d.cls is reported even when the
  // call is denied.
  Verdict v = ClassifyCall(tool, mutating, args, cwd, *fs_);
  d.cls = v.cls;
  // Notes go through say so a dry run writes nothing. The ask step below calls Say directly
  // because a dry run never gets that far.
  auto say = [&](const std::string& text) {
    if (!dry) Say(text);
  };
  // 1. The hard deny list.
  if (v.cls == Class::kForbidden) {
    // d.allowed starts false, so every early return here is a refusal unless the step sets it.
    say(i18n::T("perm_hard_deny", locale) + ": " + std::string(summary));
    d.reason = kReasonHardDeny;
    d.why = "hard deny list (" + v.rule + ")";
    return d;
  }
  // 2. Deny rules.
  for (const auto& r : rules.deny) {
    // The first matching deny rule wins, and its text is quoted in the note, the reason and why.
    if (r.Matches(tool, args, cwd, *fs_, false)) {
      say(i18n::T("perm_rule_deny", locale) + " " + r.String() + ": " + std::string(summary));
      d.reason = "blocked by the user's permission rule " + r.String() + "; do not try to work around it";
      d.why = "deny rule " + r.String();
      return d;
    }
  }
  // 3. Plan mode.
  if (mode == Mode::kPlan && ActionFor(Mode::kPlan, v.cls) == Action::kDeny) {
    // This step comes after deny rules but before allow rules and grants, so in plan mode no allow
    // rule lets an edit or exec through.
    say(i18n::T("perm_plan_blocked", locale) + ": " + std::string(summary));
    d.reason = kReasonPlan;
    d.why = "plan mode";
    return d;
  }
  // 4. Ask rules (ignored in bypass).
  const Rule* ask_rule = nullptr;
  // Only the first matching ask rule is kept, for the why text. In bypass no ask rule is
  // consulted, so the mode table allows the call.
  if (mode != Mode::kBypass) {
    for (const auto& r : rules.ask) {
      if (r.Matches(tool, args, cwd, *fs_, false)) {
        ask_rule = &r;
        break;
      }
    }
  }
  // A matching ask rule skips every allow step below, so it forces a question even for a read or
  // in auto mode.
  if (!ask_rule) {
    // 5. Reads run.
    if (v.cls == Class::kRead) {
      d.allowed = true;
      d.why = v.rule;
      return d;
    }
    // 6. Allow rules and session grants, then the mode table.
    if (RulesAllow(tool, args)) {
      d.allowed = true;
      d.why = "allow rule";
      return d;
    }
    if (SessionAllows(tool, v.cls, args)) {
      d.allowed = true;
      d.why = "session grant";
      return d;
    }
    // Reached only when no rule or grant has allowed the call; kAsk falls through to the asking
    // step.
    Action a = ActionFor(mode, v.cls);
    if (a == Action::kAllow) {
      d.allowed = true;
      d.why = "mode " + std::string(ModeName(mode));
      return d;
    }
    if (a == Action::kDeny) {
      say(i18n::T("perm_denied", locale));
      d.reason = kReasonMode;
      d.why = "mode " + std::string(ModeName(mode));
      return d;
    }
  }
  // why is set before the dry-run return, so Explain reports either the ask rule or the mode that
  // would have asked.
  d.why = ask_rule ? "ask rule " + ask_rule->String() : "ask (mode " + std::string(ModeName(mode)) + ")";
  if (dry) return d;
  // 7. Ask the user, or refuse without a terminal.
  if (interactive) {
    // Ask may record a session grant as a side effect when the answer is "always".
    if (Ask(tool, v.cls, args, summary)) {
      d.allowed = true;
      d.why += ": the user allowed it";
      return d;
    }
    Say(i18n::T("perm_denied", locale));
    d.reason = kReasonDeclined;
    return d;
  }
  // Without a terminal the question becomes a refusal, and its reason tells the model not to
  // retry.
  Say(i18n::T("perm_noninteractive", locale) + ": " + std::string(summary));
  d.reason = kReasonNoTerminal;
  return d;
}

// Any matching allow rule passes a tool other than bash. A bash command that has substitution or
// is opaque is never allowed by rules. Otherwise every segment that is not read-only must match
// some bash rule. A command made only of read-only segments returns false because needed stays
// false, which leaves the decision to later steps. Example: "ls && npm test" skips ls and matches
// bash(npm test), so it returns true.
bool Gate::RulesAllow(std::string_view tool, const nlohmann::json& args) const {
  if (tool != "bash") {
    for (const auto& r : rules.allow) {
      if (r.Matches(tool, args, cwd, *fs_, true)) return true;
    }
    return false;
  }
  // Every segment that is not read-only needs a bash allow rule of its own;
  // different segments may be covered by different rules.
  CommandAnalysis a = AnalyzeCommand(Str(args, "command"), cwd, *fs_);
  if (a.substitution || a.opaque) return false;
  bool needed = false;
  for (const auto& s : a.segments) {
    if (s.read_only) continue;
    needed = true;
    bool covered = false;
    for (const auto& r : rules.allow) {
      if (r.tool == "bash" && MatchSegment(s.words, r.pattern)) {
        covered = true;
        break;
      }
    }
    if (!covered) return false;
  }
  return needed;
}

bool Gate::SessionAllows(std::string_view tool, Class cls, const nlohmann::json& args) const {
  // A tool-name grant or a whole-class grant covers the call outright, whatever its arguments.
  if (allowed_.count(std::string(tool)) || allowed_classes_.count(cls)) return true;
  if (tool == "bash") {
    // Every unsafe prefix of the command needs a grant of at least the call's rank. When there is
    // no prefix list (nullopt), no grant can cover the command.
    auto prefixes = UnsafePrefixes(AnalyzeCommand(Str(args, "command"), cwd, *fs_));
    if (!prefixes) return false;
    for (const auto& p : *prefixes) {
      auto it = allowed_prefixes_.find(p);
      if (it == allowed_prefixes_.end() || ClassRank(it->second) < ClassRank(cls)) return false;
    }
    return true;
  }
  if (tool == "web_fetch") {
    // Host grants need a non-empty host, so a URL with no host never matches.
    std::string host = UrlHost(Str(args, "url"));
    return !host.empty() && allowed_hosts_.count(host) > 0;
  }
  // Other tools match by resolved path, so "src/../.env" and ".env" hit the same grant.
  std::string path = Str(args, "path");
  if (path.empty()) return false;
  return allowed_paths_.count(ResolvePath(cwd, path, *fs_)) > 0;
}

// Builds the "always" choice shown by Ask: its label and a closure that records the grant. Branch
// order matters. Bash is handled first whatever its class, then an edit becomes a whole-class
// grant, then a host grant for web_fetch, then a path grant for edits outside and sensitive reads;
// any other call grants its tool name. nullopt means no [a] choice is shown.
std::optional<Gate::Offer> Gate::AlwaysOffer(std::string_view tool, Class cls, const nlohmann::json& args) {
  if (tool == "bash") {
    auto prefixes = UnsafePrefixes(AnalyzeCommand(Str(args, "command"), cwd, *fs_));
    if (!prefixes) return std::nullopt;
    std::string joined;
    for (const auto& p : *prefixes) joined += (joined.empty() ? "" : ", ") + p;
    auto list = *prefixes;
    // The closure copies the prefix list and the class. It only raises a stored rank and never
    // lowers it, so a later grant at exec keeps an earlier risky grant for the same prefix.
    return Offer{fmt::sprintf(i18n::T("perm_a_bash", locale), text::EscapeControls(joined)), [this, list, cls] {
                   for (const auto& p : list) {
                     auto it = allowed_prefixes_.find(p);
                     if (it == allowed_prefixes_.end() || ClassRank(it->second) < ClassRank(cls)) {
                       allowed_prefixes_[p] = cls;
                     }
                   }
                 }};
  }
  if (cls == Class::kEdit) {
    return Offer{i18n::T("perm_a_edits", locale), [this] { allowed_classes_.insert(Class::kEdit); }};
  }
  if (tool == "web_fetch") {
    std::string host = UrlHost(Str(args, "url"));
    if (host.empty()) return std::nullopt;
    return Offer{fmt::sprintf(i18n::T("perm_a_host", locale), text::EscapeControls(host)),
                 [this, host] { allowed_hosts_.insert(host); }};
  }
  if (cls == Class::kEditOutside || cls == Class::kReadSensitive) {
    std::string path = Str(args, "path");
    if (path.empty()) return std::nullopt;
    // The path is resolved when the offer is built, so the grant stores the same absolute form
    // that SessionAllows compares against.
    std::string abs = ResolvePath(cwd, path, *fs_);
    return Offer{i18n::T("perm_a_path", locale), [this, abs] { allowed_paths_.insert(abs); }};
  }
  std::string name(tool);
  return Offer{i18n::T("perm_a", locale), [this, name] { allowed_.insert(name); }};
}

// Writes the question, with the summary escaped, and reads one answer. Any answer outside the
// listed yes and always words declines, including empty input.
bool Gate::Ask(std::string_view tool, Class cls, const nlohmann::json& args, std::string_view summary) {
  auto offer = AlwaysOffer(tool, cls, args);
  std::string key = "perm_class_" + std::string(ClassName(cls));
  std::string tag_text = i18n::T(key, locale);
  // The class tag is shown only when the lookup returns something other than the key itself, that
  // is, when the catalogue has a text for it.
  std::string tag = tag_text != key ? " " + style.Dim("[" + tag_text + "]") : "";
  std::string out = fmt::sprintf("\n%s %s%s\n  %s\n  %s %s  %s %s", style.Warn(style.question),
                                 style.Bold(i18n::T("perm_ask", locale)), tag, style.Accent(text::EscapeControls(summary)),
                                 style.Warn("[y]"), i18n::T("perm_y", locale), style.Warn("[n]"),
                                 i18n::T("perm_n", locale));
  if (offer) out += fmt::sprintf("  %s %s", style.Warn("[a]"), style.Dim(offer->text));
  out += fmt::sprintf(" %s ", style.Warn(style.prompt));
  io->Write(out);
  // A missing line (nullopt) becomes an empty answer, which declines.
  std::string answer = strings::LowerTrim(io->ReadLine().value_or(""));
  if (answer == "y" || answer == "yes" || answer == "д" || answer == "да") return true;
  if (answer == "a" || answer == "always" || answer == "в" || answer == "всегда") {
    // An "always" answer with no offer still allows this one call.
    if (offer) offer->grant();
    return true;
  }
  return false;
}

std::string Gate::ApprovePlan(const std::string& plan) {
  // The mode changes only on an approving answer, and only through SetMode, so on_mode_change
  // fires.
  if (mode != Mode::kPlan) return "not in plan mode: no approval is needed, continue with the task";
  if (!interactive) {
    Say(i18n::T("plan_noninteractive", locale));
    return "the plan has been shown to the user, but there is no terminal to approve it. Stop here and give "
           "the plan as your final answer";
  }
  std::string out = fmt::sprintf("\n%s %s\n", style.Warn(style.question), style.Bold(i18n::T("plan_ask", locale)));
  // The plan is trimmed, then each line is escaped and indented by two spaces, so no line of the
  // plan can pose as a line of the question.
  std::string_view p = plan;
  while (!p.empty() && std::isspace(static_cast<unsigned char>(p.front()))) p.remove_prefix(1);
  while (!p.empty() && std::isspace(static_cast<unsigned char>(p.back()))) p.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t nl = p.find('\n', start);
    // On the last line nl is npos and substr takes the rest. For example, "1. x\n2. y" gives "  1.
    // x" and "  2. y".
    out += "  " + text::EscapeControls(p.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)) + "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += fmt::sprintf("  %s %s  %s %s  %s %s  %s %s %s ", style.Warn("[y]"), i18n::T("plan_y", locale),
                      style.Warn("[e]"), i18n::T("plan_e", locale), style.Warn("[a]"), i18n::T("plan_a", locale),
                      style.Warn("[n]"), i18n::T("plan_n", locale), style.Warn(style.prompt));
  io->Write(out);
  std::string answer = strings::LowerTrim(io->ReadLine().value_or(""));
  // Any answer other than the listed y, e or a words keeps plan mode, including "always" and an
  // empty line. y goes to default, e to accept-edits and a to auto.
  Mode next = Mode::kPlan;
  if (answer == "y" || answer == "yes" || answer == "д" || answer == "да") next = Mode::kDefault;
  else if (answer == "e" || answer == "edits" || answer == "п") next = Mode::kAcceptEdits;
  else if (answer == "a" || answer == "auto" || answer == "а") next = Mode::kAuto;
  if (next == Mode::kPlan) {
    return "the user did not approve the plan. Stay in plan mode: ask what should be changed and revise the plan";
  }
  SetMode(next);
  return "the user approved the plan; permission mode is now " + std::string(ModeName(next)) +
         ". Carry out the plan step by step";
}

}  // namespace vrn::permission
