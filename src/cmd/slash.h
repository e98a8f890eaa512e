// The REPL's slash commands: one table that drives /help, the dispatcher,
// Tab completion and the live suggestions, and the smaller commands (/help,
// /model, /clear, /status, /usage, /diff, /thinking, /login, /logout). The
// permission commands (/mode and its shortcuts, /permissions) live in
// mode_cmds.h; the dispatcher hands them their lines. The conversation
// commands (/compact, /rewind, /review, /init) live in conversation_cmds.h.
//
// Every command writes to standard error, styled with the console's
// error-stream theme when a console exists; none writes to standard output.
// A command reports its own failures and returns; only /login and a
// successful /logout end the session, by leaving errRelogin for the REPL
// (SetPendingSessionError).
//
// Thread-safety: none; the REPL thread calls everything here.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mode_cmds.h"
#include "platform/context.h"
#include "platform/error.h"
#include "ui/line_editor.h"

namespace vrn::agent {
class Runner;
}
namespace vrn::permission {
class Gate;
}

namespace vrn::cmd {

// What a command acts on.
struct SlashEnv {
  agent::Runner& runner;
  permission::Gate* gate = nullptr;  // null with --no-tools
  LineReader read;                   // the REPL's input, for questions
  std::string locale;
  // Cancelled by Ctrl-C while the command runs (a slow /model or /usage
  // request ends at once); never null.
  ContextPtr ctx;
  // Runs one turn as the REPL does (Ctrl-C, the console, the checkpoint turn
  // named by ReplState::label). Empty outside the REPL: commands then run
  // the turn under `ctx`.
  std::function<Result<void>(const std::string& prompt)> run_turn = nullptr;
};

// One row of the table.
struct SlashCmd {
  std::vector<std::string_view> names;  // the command and its aliases; the first is the main name
  std::string_view args;                // synopsis for /help and suggestions; empty: none
  std::string_view help;                // message key of the one-line help
  // The action; null for rows handled before the table is consulted
  // (/mode, /exit).
  void (*run)(SlashEnv& env, const std::vector<std::string>& args) = nullptr;
};

// The table, in the order of /help and of suggestions.
const std::vector<SlashCmd>& SlashCommands();

// The command words of the mode shortcuts (/plan, /edits, ...), which
// HandleMode takes; offered by Tab completion.
const std::vector<std::string_view>& ModeShortcutWords();

// Runs `line` as a command. True when the line was taken (also when it was
// rejected as an unknown command); false when it is a prompt for the model:
// a first word that is not a command and either does not look like one
// (/usr/bin/env) or is followed by three or more words.
bool HandleSlash(SlashEnv& env, const std::string& line);

// Tab completion of the command word, and of the first argument of /mcp,
// /mode, /model, /thinking and /permissions: the candidates that begin with
// what is typed before the cursor (case-sensitive, an exact match dropped),
// in byte order, and the offset where the typed part starts.
ui::Completion SlashComplete(std::string_view line, std::size_t cursor);

// The live suggestions under the input line: the commands whose main name
// begins with the typed word (aliases are not suggested) and the mode
// shortcuts, or the argument candidates of SlashComplete. Accepting one
// with Enter submits the line for commands without arguments, for a command
// typed out in full, for the mode shortcuts and for arguments other than
// those of /permissions (a rule follows them).
ui::SuggestionList SlashSuggest(std::string_view line, std::size_t cursor, const std::string& locale);

// The model ids of the last successful non-empty fetch of /model.
const std::vector<std::string>& ModelCache();
void SetModelCache(std::vector<std::string> ids);

// A session time for /usage: "1h2m3s", "4m5s", "45s".
std::string FormatSessionTime(std::chrono::seconds d);

}  // namespace vrn::cmd
