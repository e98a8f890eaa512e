// The permission gate: every tool call of the model passes Decide before it
// runs.
//
// Decide classifies the call (classify.h) and settles it in this order: the
// hard deny list, the user's deny rules, plan mode, the ask rules, then
// reads run, then allow rules and session grants, then the table of the
// current mode; what is left is asked on the terminal (prompt.h) or, with no
// terminal, refused. The hard deny list and deny rules hold in every mode;
// an ask rule overrides allow rules, grants and the mode table except in
// bypass. A refusal carries a reason for the model and a note for the user
// on Out.
//
// Thread-safety: none. The gate belongs to the session's turn loop and the
// session driver between turns.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/loop.h"
#include "permission/classify.h"
#include "permission/prompt.h"
#include "permission/rules.h"

namespace vrn::permission {

enum class Mode { kPlan, kDefault, kAcceptEdits, kAuto, kBypass };
enum class Action { kAsk = 0, kAllow = 1, kDeny = 2 };

// "plan", "default", "accept-edits", "auto", "bypass".
std::string_view ModeName(Mode m);
// Trims, lower-cases and turns "_" and blanks into "-", then looks up the
// words of each mode (plan, ro, readonly, read-only; default, ask, untrusted,
// the empty text; ...). Unknown text: nothing.
std::optional<Mode> ParseMode(std::string_view text);
// The decision table: what a mode does with a class.
Action ActionFor(Mode m, Class c);
// The order of session grants: read 0; edit, exec, net 1; others 2.
int ClassRank(Class c);

// The outcome of Decide.
struct Decision {
  bool allowed = false;
  Class cls = Class::kRead;
  std::string reason;  // for the model; empty when allowed
  std::string why;     // the step that decided, for `permissions check`
};

class Gate final : public agent::ToolGate {
 public:
  // A gate in default mode (bypass when `bypass`), asking through `io` when
  // `interactive`. `io` may be null only when not interactive; notes then
  // go nowhere.
  Gate(bool bypass, bool interactive, std::string locale, PromptIO* io,
       std::unique_ptr<FileSystem> fs = nullptr);

  Mode mode = Mode::kDefault;
  bool interactive = false;
  std::string locale;
  PromptIO* io = nullptr;
  PromptStyle style;
  std::string cwd;
  RuleSet rules;
  std::function<void(Mode previous, Mode next)> on_mode_change;

  // Stores the mode; calls on_mode_change when it really changes.
  void SetMode(Mode m);
  // Grants every call of these tools for the session.
  void Allow(std::initializer_list<std::string_view> tools);
  // One text per session grant ("web_fetch", "class:edit", "bash:npm install",
  // "web_fetch:host", "path:/abs"), sorted.
  std::vector<std::string> Grants() const;

  // The runner's seam.
  agent::GateDecision Decide(const std::string& tool, bool mutating, const nlohmann::json& args,
                             const std::string& summary) override;
  // The same decision with its class and the deciding step.
  Decision DecideFull(std::string_view tool, bool mutating, const nlohmann::json& args,
                      std::string_view summary);
  // What Decide would do, without asking, writing or granting anything:
  // a call that would be asked is reported as not allowed with why "ask".
  Decision Explain(std::string_view tool, bool mutating, const nlohmann::json& args);

  // The plan tool's approval: the text returned to the model.
  std::string ApprovePlan(const std::string& plan);

  const FileSystem& Fs() const { return *fs_; }

 private:
  Decision Run(std::string_view tool, bool mutating, const nlohmann::json& args,
               std::string_view summary, bool dry);
  bool RulesAllow(std::string_view tool, const nlohmann::json& args) const;
  bool SessionAllows(std::string_view tool, Class cls, const nlohmann::json& args) const;
  bool Ask(std::string_view tool, Class cls, const nlohmann::json& args, std::string_view summary);
  void Say(std::string_view text);

  struct Offer {
    std::string text;
    std::function<void()> grant;
  };
  std::optional<Offer> AlwaysOffer(std::string_view tool, Class cls, const nlohmann::json& args);

  std::unique_ptr<FileSystem> fs_;
  std::set<std::string> allowed_;
  std::set<Class> allowed_classes_;
  std::map<std::string, Class> allowed_prefixes_;
  std::set<std::string> allowed_hosts_;
  std::set<std::string> allowed_paths_;
};

}  // namespace vrn::permission
