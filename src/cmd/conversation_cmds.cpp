/*
 * Implements the REPL commands /compact, /rewind, /review and /init on top of agent::Runner. Each
 * one names the checkpoint turn through Label, builds a fixed prompt and runs it with RunTurn,
 * which prefers the REPL's run_turn callback over a direct Runner::Run. Two RAII guards change
 * state for a single turn and restore it on scope exit, even when the turn fails: QuietTurn
 * removes tools and the message hook for /compact, and HiddenTools hides the editing tools for
 * /review. /compact and /rewind then replace the history through SwapSession. /review gathers the
 * diff, the stat and the untracked files by running git through a bounded subprocess.
 */
#include "cmd/conversation_cmds.h"

#include <cctype>
#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "agent/loop.h"
#include "checkpoint/store.h"
#include "cmd/errors.h"
#include "cmd/repl.h"
#include "cmd/session.h"
#include "i18n/catalogue.h"
#include "mcp/attach.h"
#include "permission/gate.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/text.h"
#include "platform/writer.h"
#include "tools/registry.h"
#include "ui/console.h"

namespace vrn::cmd {
namespace {

// Diffs longer than this go to the model as statistics only.
constexpr std::size_t kMaxReviewDiff = 0x1E000;

// File descriptor 2: every message of these commands goes to standard error.
void Write(std::string_view text) { WriteAll(2, text); }

// The active console's stderr theme, or a default-constructed Theme when no console is active.
ui::Theme Style() {
  if (ui::Console* console = ActiveConsole()) return console->ErrTheme();
  return ui::Theme{};
}

std::string T(std::string_view key, const std::string& locale) { return i18n::T(key, locale); }

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Runs `prompt` as a turn: through the REPL when there is one, else directly
// under the command's context.
Result<void> RunTurn(SlashEnv& env, const std::string& prompt) {
  // Only the REPL sets run_turn. Without it the turn runs directly under env.ctx, and a RunResult
  // error becomes a failed Result.
  if (env.run_turn) return env.run_turn(prompt);
  agent::RunResult res = env.runner.Run(*env.ctx, prompt);
  if (res.error) return Fail(*res.error);
  return {};
}

// The label of the next checkpoint turn.
void Label(const std::string& label) {
  // Does nothing when no REPL state is active.
  if (ReplState* state = ActiveState()) state->label = label;
}

// Reads one answer; end of input or Ctrl-C count as an empty answer.
std::string Ask(SlashEnv& env, const std::string& question) {
  // The question ends in a space, not a newline, so the answer is typed on the same line.
  Write(question + " ");
  // With no reader the answer is empty, which every caller treats as cancel.
  if (!env.read) return "";
  auto line = env.read();
  return line ? std::string(strings::TrimAsciiSpace(*line)) : std::string();
}

// A whole number from 1 to `max`, or 0.
int Choice(const std::string& text, std::size_t max) {
  // Nine digits at most keeps the value below 2^31, so stol and the cast to int cannot overflow.
  // Signs and spaces fail the digit check. Examples: "x" and "-1" give 0; "01" gives 1; "2" with
  // max 1 gives 0.
  if (text.empty() || text.size() > 9) return 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  }
  const long n = std::stol(text);
  return n >= 1 && static_cast<std::size_t>(n) <= max ? static_cast<int>(n) : 0;
}

std::string Clock(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  // Converts to the local time zone. The 16-byte buffer holds "HH:MM:SS" and its terminating NUL.
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// One git command's standard output without trailing line breaks (its
// standard error is dropped: warnings must not end up in a diff).
struct GitOut {
  // True only for a successful exit that was neither cancelled nor timed out.
  bool ok = false;
  std::string text;
  // Can exceed text.size() when the output went past the RunBounded limit and was cut.
  std::uint64_t total = 0;  // bytes written, beyond what was kept too
};

GitOut Git(const Context& ctx, const std::string& dir, std::vector<std::string> args) {
  process::SpawnOptions o;
  o.program = "sh";
  // "git" becomes $0 for sh and the arguments become "$@", so no argument is reparsed by the
  // shell. exec replaces sh with git, and its stderr goes to /dev/null.
  o.args = {"-c", "exec git \"$@\" 2>/dev/null", "git"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = dir;
  GitOut out;
  // Keeps at most 4 × 122 880 = 491 520 bytes with a 60 s timeout. A spawn failure returns ok
  // false and empty text.
  auto run = process::RunBounded(ctx, std::move(o), std::chrono::seconds(60), 4 * kMaxReviewDiff);
  if (!run) return out;
  out.ok = run->status.Success() && !run->cancelled && !run->timed_out;
  out.total = run->total;
  out.text = std::move(run->head);
  // The count follows the trimming only when the whole output was kept.
  const bool whole = out.text.size() == out.total;
  while (!out.text.empty() && (out.text.back() == '\n' || out.text.back() == '\r')) {
    out.text.pop_back();
    if (whole) --out.total;
  }
  return out;
}

bool Blank(std::string_view s) { return strings::TrimAsciiSpace(s).empty(); }

// Hides tools from the model for one turn and shows them again.
class HiddenTools {
 public:
  // A null registry, as when no REPL state is active, makes the guard do nothing.
  HiddenTools(tools::Registry* registry, std::vector<std::string> names)
      : registry_(registry), names_(std::move(names)) {
    if (!registry_) return;
    for (const auto& n : names_) registry_->SetHidden(n, true);
  }
  // Shows the tools again on every way out of the scope, including a failed turn.
  ~HiddenTools() {
    if (!registry_) return;
    for (const auto& n : names_) registry_->SetHidden(n, false);
  }
  HiddenTools(const HiddenTools&) = delete;
  HiddenTools& operator=(const HiddenTools&) = delete;

 private:
  tools::Registry* registry_;
  std::vector<std::string> names_;
};

// For the /compact turn: no tools offered and nothing written to the
// session log; both given back on every way out.
class QuietTurn {
 public:
  // std::exchange moves the runner's current tools and on_message into the guard and leaves
  // nullptr in the runner for the turn.
  explicit QuietTurn(agent::Runner& runner)
      : runner_(runner),
        tools_(std::exchange(runner.Seams().tools, nullptr)),
        on_message_(std::exchange(runner.Hooks().on_message, nullptr)) {}
  // Puts both back in the runner, so the restored hook is the one taken at construction.
  ~QuietTurn() {
    runner_.Seams().tools = tools_;
    runner_.Hooks().on_message = std::move(on_message_);
  }
  QuietTurn(const QuietTurn&) = delete;
  QuietTurn& operator=(const QuietTurn&) = delete;

 private:
  agent::Runner& runner_;
  const tools::Registry* tools_;
  std::function<void(const wire::ChatMessage&)> on_message_;
};

}  // namespace

// Code points, not bytes, so a non-ASCII letter counts once; tool arguments count in bytes.
// Example: "hi", "hello", "more", "ok" give 2+5+4+2 = 13.
std::size_t SizeEstimate(const std::vector<wire::ChatMessage>& history) {
  std::size_t n = 0;
  for (const wire::ChatMessage& m : history) {
    n += text::Codepoints(m.content).size();
    for (const wire::ToolCall& c : m.tool_calls) n += c.function.arguments.size();
  }
  return n;
}

std::string CompactPrompt(const std::vector<std::string>& focus) {
  std::string p =
      "Summarize this conversation so that the work can continue from the summary alone. Include: the user's goals "
      "and constraints; decisions made; files read or changed (with paths) and what exactly was changed; commands "
      "run and their results; open problems and the next steps. Be specific and compact, keep identifiers, paths "
      "and numbers exact. Write in the language of the conversation.";
  // The words are rejoined with single spaces: "/compact the   files now" yields "the files now".
  if (!focus.empty()) p += "\nPay special attention to: " + Joined(focus);
  return p;
}

std::string ReviewPrompt(const std::string& base, const std::string& diff, std::size_t diff_bytes,
                         const std::string& stat, const std::string& untracked) {
  std::string p = "Review the following changes in the working directory (diff against " + base +
                  "). Do not modify any file. "
                  "Look for: bugs and logic errors, unhandled errors and edge cases, security problems (injection, "
                  "secrets, unsafe "
                  "file/network use), concurrency issues, behaviour changes not reflected in tests or docs, and dead "
                  "or duplicated code. "
                  "Read surrounding code with the read-only tools when the diff alone is not enough. Report findings "
                  "ordered by severity "
                  "as `path:line — problem — suggested fix`, then missing tests, then a two-sentence overall "
                  "verdict. Be concrete; skip style nits.\n\n";
  // Strictly greater: a diff of exactly 122 880 bytes is still inlined. diff_bytes is git's byte
  // count, not the size of the kept text.
  if (diff_bytes > kMaxReviewDiff) {
    p += "The diff is too large to include (" + std::to_string(diff_bytes) +
         " bytes). Here is `git diff --stat`; read the changed files yourself:\n\n" + stat + "\n";
  } else if (!diff.empty()) {
    p += "```diff\n" + diff + "\n```\n";
  }
  if (!untracked.empty()) {
    p += "\nUntracked (new) files, not in the diff — read them if relevant:\n" + untracked + "\n";
  }
  return p;
}

std::string InitPrompt() {
  return "Create or update the file AGENTS.md in the working directory root: concise project instructions for an AI "
         "coding agent (this file is read at the start of every session, like the agent instruction files of other "
         "tools). First explore the repository with the read-only tools (ls, glob, grep, read; git log --oneline "
         "-20; package manifests, Makefile, CI config, existing README and AGENTS.md if any). Then write AGENTS.md "
         "with these sections, only including what you actually verified: 1) what the project is and its layout "
         "(key directories); 2) how to build, run and test (exact commands); 3) code conventions (language "
         "version, formatting, linting, naming, error handling, commit message style) as seen in the code; 4) "
         "things an agent must not do here (generated files, protected paths, commands that must not run). Keep it "
         "under 150 lines, no fluff, no guesses; if AGENTS.md already exists, keep what is still true and improve "
         "it. Write it in the language of the existing documentation (or the user's language if there is none). "
         "Finish with a two-line summary of what you wrote.";
}

// ---- /compact --------------------------------------------------------------

void CompactCommand(SlashEnv& env, const std::vector<std::string>& args) {
  const std::string& loc = env.locale;
  auto& history = env.runner.History();
  // Fewer than four messages, such as user, assistant, user: nothing is compacted and no turn
  // runs.
  if (history.size() < 4) {
    Write(T("sl_compact_short", loc) + "\n");
    return;
  }
  // Measured before the turn adds the compaction prompt and the summary.
  const std::size_t before = SizeEstimate(history);
  // A copy of the history, put back if the turn does not end in a summary.
  std::vector<wire::ChatMessage> saved = history;
  Write(Style().Muted(T("sl_compacting", loc)) + "\n");
  Label("/compact");
  Result<void> turn;
  {
    // The block ends the guard before the result is inspected, so tools and hook are back before
    // the history is swapped.
    QuietTurn quiet(env.runner);
    turn = RunTurn(env, CompactPrompt(args));
  }
  // Success needs a last message with role assistant. A failed turn, or one ending on a tool
  // message, gets the saved history back.
  if (!turn || history.empty() || history.back().role != "assistant") {
    history = std::move(saved);
    Write(T("sl_compact_failed", loc) + "\n");
    return;
  }
  const std::string summary = history.back().content;
  // The new history is the summary as a user message followed by a localized acknowledgement as an
  // assistant message.
  std::vector<wire::ChatMessage> compacted(2);
  compacted[0].role = "user";
  compacted[0].content = "[Context was compacted with /compact. Summary of the conversation so far]\n\n" + summary;
  compacted[1].role = "assistant";
  compacted[1].content = T("sl_compact_ack", loc);
  SwapSession(env.runner, std::move(compacted));
  // Sizes shown divided by 3 as rough tokens: 13 code points show as ~4.
  Write(fmt::sprintf("%s: ~%d → ~%d %s\n", T("sl_compacted", loc), before / 3,
                     SizeEstimate(env.runner.History()) / 3, T("meta_tokens", loc)));
}

// ---- /rewind ---------------------------------------------------------------

void RewindCommand(SlashEnv& env, const std::vector<std::string>& args) {
  const std::string& loc = env.locale;
  const ui::Theme th = Style();
  ReplState* state = ActiveState();
  // A store is used only when a REPL state exists and its checkpoints are enabled; otherwise the
  // "off" message is shown.
  checkpoint::Store* store = state && state->ckpt && state->ckpt->Enabled() ? state->ckpt.get() : nullptr;
  if (!store) {
    Write(T("rw_off", loc) + "\n");
    return;
  }
  const std::vector<checkpoint::Turn> turns = store->Turns();
  if (turns.empty()) {
    Write(T("rw_none", loc) + "\n");
    return;
  }
  std::string choice;
  if (!args.empty()) {
    // A turn number given as an argument skips the list and the first question.
    choice = args[0];
  } else {
    std::string list;
    for (const checkpoint::Turn& t : turns) {
      std::string bash;
      // The count of bash commands is shown only when it is nonzero.
      if (t.bash > 0) bash = " " + th.Muted(fmt::sprintf(T("rw_bash", loc), t.bash));
      list += fmt::sprintf("  %2d  %s  %s  %s%s\n", t.n, Clock(t.at),
                           th.Muted(fmt::sprintf("%2d %s", static_cast<int>(t.files.size()), T("rw_files", loc))),
                           mcp::OneLine(t.prompt, 60), bash);
    }
    Write(list);
    choice = Ask(env, T("rw_pick", loc));
  }
  // Choice gives 0 for empty, non-numeric or out-of-range text. An empty answer cancels silently;
  // anything else is reported as a bad number.
  const int n = Choice(choice, turns.size());
  if (n == 0) {
    if (!choice.empty()) Write(T("rw_bad", loc) + "\n");
    return;
  }
  const std::string how = strings::LowerTrim(Ask(env, T("rw_how", loc)));
  // Latin letters or words, and the Cyrillic letters in both cases. An empty or any other answer
  // cancels without touching files.
  const bool files = how == "f" || how == "ф" || how == "Ф" || how == "files";
  const bool both = how == "b" || how == "о" || how == "О" || how == "both";
  if (!files && !both) {
    Write(T("rw_cancel", loc) + "\n");
    return;
  }
  // Restores the files to their state before turn n, and reports each path as restored or deleted.
  checkpoint::RewindResult res = store->Rewind(n);
  std::string out;
  for (const checkpoint::Restored& r : res.restored) {
    out += fmt::sprintf("  %s %s\n", T(r.deleted ? "rw_deleted" : "rw_restored", loc), r.path);
  }
  Write(out);
  if (res.error) {
    // The turns stay recorded, so the rewind can be tried again once the
    // cause is fixed; neither the conversation nor the report moves on.
    Write(th.Err(T("rw_partial", loc) + ": " + res.error->Message()) + "\n");
    return;
  }
  if (both) {
    auto& history = env.runner.History();
    // hist_len is the history length when the turn began. A shorter history now means it was
    // rebuilt since, so only the files go back. Example: turn began at 6, history holds 2: stale.
    if (history.size() < res.turn.hist_len) {
      Write(th.Err(T("rw_conv_stale", loc)) + "\n");
    } else {
      // Keeps the first hist_len messages. A turn that began with 2 of 4 messages leaves those 2.
      std::vector<wire::ChatMessage> kept(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(res.turn.hist_len));
      SwapSession(env.runner, std::move(kept));
      Write(fmt::sprintf("%s: %d %s\n", T("rw_conv", loc), static_cast<int>(env.runner.History().size()),
                         T("sl_messages", loc)));
    }
  }
  Write(fmt::sprintf("%s %d\n", T("rw_done", loc), n));
}

// ---- /review ---------------------------------------------------------------

void ReviewCommand(SlashEnv& env, const std::vector<std::string>& args) {
  const std::string& loc = env.locale;
  const std::string& dir = env.runner.Options().cwd;
  // Fails both outside a work tree and when git cannot run; no turn follows.
  if (!Git(*env.ctx, dir, {"rev-parse", "--is-inside-work-tree"}).ok) {
    Write(T("sl_diff_nogit", loc) + "\n");
    return;
  }
  // Defaults to HEAD, so the diff compares the working tree, staged and unstaged changes together,
  // with the last commit.
  const std::string base = args.empty() ? "HEAD" : args[0];
  // --end-of-options: a ref that begins with "-" is a ref, never an option
  // (git diff --output=<file> would write a file).
  GitOut diff = Git(*env.ctx, dir, {"--no-pager", "diff", "--no-color", "--end-of-options", base});
  if (!diff.ok) {
    Write(T("rv_bad_base", loc) + ": " + base + "\n");
    return;
  }
  GitOut untracked = Git(*env.ctx, dir, {"ls-files", "--others", "--exclude-standard"});
  // With no changes and no new files, no turn runs.
  if (Blank(diff.text) && Blank(untracked.text)) {
    Write(T("rv_nothing", loc) + "\n");
    return;
  }
  std::string stat;
  // The stat is fetched only for an oversized diff. total is used, so a diff cut at the 491
  // 520-byte bound still counts as large.
  if (diff.total > kMaxReviewDiff) {
    stat = Git(*env.ctx, dir, {"--no-pager", "diff", "--stat", "--end-of-options", base}).text;
  }
  const std::string prompt =
      ReviewPrompt(base, diff.text, static_cast<std::size_t>(diff.total), stat, untracked.text);
  Label("/review " + base);
  Result<void> turn;
  {
    // write, edit and bash are hidden for this turn only; the other tools stay offered. The guard
    // ends with the block, before the error is printed.
    HiddenTools hidden(ActiveState() ? ActiveState()->registry : nullptr, {"write", "edit", "bash"});
    turn = RunTurn(env, prompt);
  }
  // A failed turn is reported through PrintErr; the closing newline is written either way.
  if (!turn) PrintErr(Describe(turn.error(), loc));
  Write("\n");
}

// ---- /init -----------------------------------------------------------------

void InitCommand(SlashEnv& env, const std::vector<std::string>&) {
  const std::string& loc = env.locale;
  // No registry, or one without write, means /init refuses before any turn.
  const tools::Registry* registry = env.runner.Seams().tools;
  if (!registry || !registry->Has("write")) {
    Write(T("sl_init_notools", loc) + "\n");
    return;
  }
  // Refused in plan mode, before any turn runs.
  if (env.gate && env.gate->mode == permission::Mode::kPlan) {
    Write(T("sl_init_plan", loc) + "\n");
    return;
  }
  Label("/init");
  if (auto turn = RunTurn(env, InitPrompt()); !turn) PrintErr(Describe(turn.error(), loc));
  Write("\n");
}

}  // namespace vrn::cmd
