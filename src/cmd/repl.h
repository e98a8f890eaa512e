// The interactive loop: the REPL's state shared with the slash commands,
// its input (with the line editor on a terminal, or plain lines otherwise),
// one turn with Ctrl-C, and the loop itself.
//
// One input feeds everything: the lines of the loop and the answers to
// questions asked in between (permission prompts, the bypass confirmation)
// are read from the same buffer, so type-ahead is never lost between them.
//
// Thread-safety: everything runs on the REPL's thread, except the signal
// callback, which only cancels a context and sets flags under a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/creds.h"
#include "checkpoint/store.h"
#include "client/client.h"
#include "cmd/mode_cmds.h"
#include "config/config.h"
#include "permission/prompt.h"
#include "platform/context.h"
#include "platform/error.h"
#include "session/session.h"
#include "ui/line_editor.h"
#include "wire/chat.h"

namespace vrn::agent {
class Runner;
}
namespace vrn::permission {
class Gate;
}
namespace vrn::tools {
class Registry;
}

namespace vrn::cmd {

// The state of a running REPL, reached by the slash commands through
// ActiveState(). Absent in single-shot mode.
struct ReplState {
  config::Config cfg;  // the session's configuration, after flags
  auth::Creds creds;   // the credentials the session was built with
  std::chrono::steady_clock::time_point started;  // for /usage
  std::string label;   // label of the next turn, set by some commands; empty: the prompt
  SavedRules saved;    // the rules as saved in permissions.yaml
  client::Client* client = nullptr;  // the session's backend client (for /usage)
  client::Channel channel = client::kChannelBalance;
  std::unique_ptr<checkpoint::Store> ckpt;  // per-turn file snapshots; null when off
  tools::Registry* registry = nullptr;     // the session's tools (hidden marks), null without tools
  // The current conversation log, or null when the session is not logged;
  // replaced by /clear, /compact, /resume and a rewind of the conversation.
  std::shared_ptr<session::Session> sess;
  session::SecretSource secrets;  // the live credentials' secrets, for every log
};

// The running REPL's state, or null.
ReplState* ActiveState();

// Makes `history` the runner's conversation and continues the session log in
// a new file that holds it (/clear, /compact, a rewind of the conversation),
// or in `resumed` when given (/resume); the old log is closed and the
// checkpoint store forgets its turns. When no new log can be made the
// conversation goes on unlogged. Without a REPL only the conversation
// changes.
void SwapSession(agent::Runner& runner, std::vector<wire::ChatMessage> history,
                 std::shared_ptr<session::Session> resumed = nullptr);

// Gives the running REPL its checkpoint store in `dir` (after removing store
// directories beside it untouched for 7 days) and makes the runner's
// before_tool hook snapshot the file a write or edit is about to change, and
// count every other mutating tool call. Without a REPL, or when the store
// cannot be made, the session runs without checkpoints. The hook reaches the
// store through ActiveState(), so it does nothing once the REPL has ended.
void AttachCheckpoints(agent::Runner& runner, const std::string& dir);

// The directory of this process's checkpoint store: <config dir>/checkpoints/
// <session id>-<process id> (the session id is empty without a session log).
std::string CheckpointDir(const std::string& config_dir, const std::string& session_id);

// Sets ActiveState() for the lifetime of the object.
class ActiveStateScope {
 public:
  explicit ActiveStateScope(ReplState& state);
  ~ActiveStateScope();
  ActiveStateScope(const ActiveStateScope&) = delete;
  ActiveStateScope& operator=(const ActiveStateScope&) = delete;
};

// An error a slash command leaves for the REPL loop, which ends the session
// with it (only errRelogin is ever left). Take clears it.
void SetPendingSessionError(Error err);
std::optional<Error> TakePendingSessionError();

// "API key · channel: balance · model" (or "account id <id> · …" for a
// browser sign-in with a user id).
std::string AccountLine(const auth::Creds& creds, client::Channel channel, std::string_view model,
                        const std::string& locale);
std::string ChannelLabel(client::Channel channel, const std::string& locale);

// The REPL's one input of lines.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line without its line feed (and trailing carriage returns).
  // At the end of input, the last unterminated line if there is one, then
  // an error with the ui::EndOfInput payload. A wait ends early with the
  // context's Cancelled error when `cancel` (optional) is cancelled.
  virtual Result<std::string> ReadLine(const ContextPtr& cancel) = 0;
};

// Buffered lines from a descriptor (the REPL without a line editor).
class FdLineSource final : public LineSource {
 public:
  explicit FdLineSource(int fd) : fd_(fd) {}
  Result<std::string> ReadLine(const ContextPtr& cancel) override;

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// Lines read through the line editor's byte reader (between its lines).
class EditorLineSource final : public LineSource {
 public:
  explicit EditorLineSource(ui::LineEditor& editor) : editor_(editor) {}
  Result<std::string> ReadLine(const ContextPtr& cancel) override;

 private:
  ui::LineEditor& editor_;
};

// The permission gate's questions on the REPL's input: answers come from
// `source`; a question pending when `cancel` is cancelled ends as declined.
class SourcePromptIO final : public permission::PromptIO {
 public:
  explicit SourcePromptIO(LineSource& source) : source_(source) {}
  std::optional<std::string> ReadLine() override;
  void Write(std::string_view text) override;
  ContextPtr cancel;  // the running turn's context, or null

 private:
  LineSource& source_;
};

// What the REPL works on: the runner and its gate, filled once the runner
// is built (the line editor is made before, and its callbacks read these).
struct ReplTarget {
  agent::Runner* runner = nullptr;
  permission::Gate* gate = nullptr;
};

// The prompt: the mode tag, then the accented prompt symbol and a blank
// with a console, or the plain prompt text without one.
std::string ReplPrompt(const permission::Gate* gate, const std::string& locale);

// The line editor of the REPL on standard input, drawing on standard error:
// the prompt with the mode tag, slash-command completion and suggestions,
// Shift-Tab cycling the permission mode, a history of 500 lines.
std::unique_ptr<ui::LineEditor> MakeLineEditor(const ReplTarget& target, const std::string& locale);

// Reads the REPL's lines: through the editor when there is one, otherwise
// by writing the prompt and reading a plain line from `source`.
class ReplInput {
 public:
  // Seeds the editor's history with the user prompts of the runner's
  // conversation (a resumed one), skipping notes that begin with "[".
  ReplInput(const ReplTarget& target, LineSource& source, ui::LineEditor* editor, std::string locale);

  // One line. Errors: ui::Interrupted (Ctrl-C on an empty line; without
  // the editor, `cancel` cancelled while waiting), ui::EndOfInput, or a
  // read error.
  Result<std::string> Read(const ContextPtr& cancel = nullptr);

  // A lone Ctrl-C at the prompt: true (quit) when the previous one was less
  // than 2 s ago; otherwise shows the hint and returns false.
  bool CtrlC();

 private:
  const ReplTarget& target_;
  LineSource& source_;
  ui::LineEditor* editor_;
  std::string locale_;
  std::optional<std::chrono::steady_clock::time_point> last_ctrl_c_;
};

// The interrupt signals of a REPL: while subscribed, Ctrl-C (SIGINT)
// cancels the operation in progress (a turn or a slash command), or is
// remembered when none runs; SIGTERM also asks the REPL to end.
class ReplSignals {
 public:
  ReplSignals();
  ~ReplSignals();
  ReplSignals(const ReplSignals&) = delete;
  ReplSignals& operator=(const ReplSignals&) = delete;

  // A context for one operation, cancelled by the next interrupt; until
  // End() (or the next Begin) it is the one the signals cancel.
  ContextPtr Begin();
  // Makes `ctx` again the one the signals cancel (after a nested operation).
  void Resume(const ContextPtr& ctx);
  void End();
  // Whether an interrupt arrived while nothing ran; clears it.
  bool TakePending();
  // Whether SIGTERM asked the REPL to end.
  bool Terminated() const;

 private:
  void OnSignal(int signo);
  struct Subscription;
  std::unique_ptr<Subscription> sub_;
  mutable std::mutex mu_;  // guards current_, pending_, terminated_
  ContextPtr current_;
  bool pending_ = false;
  bool terminated_ = false;
};

// One REPL turn: runs `prompt` under a context that Ctrl-C cancels, ends a
// pending question with it, and closes a cancelled turn's history so that
// the conversation can go on (see RepairHistory).
Result<void> RunTurn(agent::Runner& runner, ReplSignals& signals, SourcePromptIO* prompt_io,
                     const std::string& prompt, const std::string& locale);

// After an interrupted turn: every tool call of the last assistant message
// that has no result yet gets the result "error: interrupted by the user",
// so the next request does not carry unanswered tool calls (which model
// servers reject). Returns how many results were added.
std::size_t RepairHistory(agent::Runner& runner);

// What RunREPL needs beside the runner.
struct ReplOptions {
  ReplTarget target;
  LineSource* source = nullptr;         // the input (required)
  ui::LineEditor* editor = nullptr;     // null: plain lines from `source`
  SourcePromptIO* prompt_io = nullptr;  // the gate's questions, or null
  std::string locale;
  std::string banner;                   // printed first, on standard error
};

// The loop: banner, then lines until /exit, /quit, end of input, a double
// Ctrl-C, or a command that ends the session (its error is returned).
Result<void> RunREPL(const ReplOptions& options);

}  // namespace vrn::cmd
