/*
 * Runs the interactive loop and the pieces around it. Two process-wide globals hold the active
 * ReplState, set by ActiveStateScope, and a session error left by a slash command. SwapSession and
 * AttachCheckpoints reach the state through them and install the runner's on_message and
 * before_tool hooks. Lines come from a LineSource, either buffered descriptor reads or the line
 * editor's byte reader, wrapped by ReplInput. ReplSignals turns SIGINT and SIGTERM into cancelling
 * the context that Begin made current. RunREPL reads a line and sends slash commands to
 * HandleSlash and anything else to RunTurn, which repairs the history after a cancelled turn.
 */
#include "cmd/repl.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <set>
#include <utility>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/loop.h"
#include "cmd/errors.h"
#include "cmd/session.h"
#include "cmd/session_log.h"
#include "cmd/slash.h"
#include "i18n/catalogue.h"
#include "permission/gate.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/writer.h"
#include "tools/paths.h"
#include "tools/registry.h"
#include "ui/console.h"

namespace vrn::cmd {
namespace {

// Scopes do not nest: the destructor resets this to null rather than restoring an earlier state.
ReplState* g_state = nullptr;
std::optional<Error> g_pending_error;

constexpr int kMaxHistory = 500;
// Two Ctrl-C presses within this interval end the REPL; see ReplInput::CtrlC.
constexpr auto kDoubleCtrlC = std::chrono::seconds(2);
// The content RepairHistory gives each tool call that was left without a result.
constexpr std::string_view kInterruptedResult = "error: interrupted by the user";

void WriteErr(std::string_view text) { WriteAll(2, text); }

Error EndOfInputError() { return Error::With(ui::EndOfInput{}, "end of input"); }

// The column count of the terminal on standard error; 0 when unknown.
int TermWidth() {
  winsize ws{};
  // A column count of zero is treated as unknown, the same as a failed ioctl.
  if (::ioctl(2, TIOCGWINSZ, &ws) != 0 || ws.ws_col < 1) return 0;
  return ws.ws_col;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Takes the first line out of `buf`: without its line feed and trailing
// carriage returns. Nothing when `buf` holds no line feed.
std::optional<std::string> TakeLine(std::string& buf) {
  auto nl = buf.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = buf.substr(0, nl);
  // Erasing nl + 1 characters also drops the line feed: for the buffer "ab\r\nc", the line is "ab"
  // and "c" stays in the buffer.
  buf.erase(0, nl + 1);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

ReplState* ActiveState() { return g_state; }

void SwapSession(agent::Runner& runner, std::vector<wire::ChatMessage> history,
                 std::shared_ptr<session::Session> resumed) {
  // The history is replaced first, so the conversation changes even when no REPL is running.
  runner.History() = std::move(history);
  ReplState* state = ActiveState();
  if (!state) {
    // Without a REPL nothing would own the resumed log, so it is closed here.
    if (resumed) resumed->Close();
    return;
  }
  std::shared_ptr<session::Session> next = std::move(resumed);
  if (next) {
    next->SetSecrets(state->secrets);
  } else {
    // When NewSessionLog returns null, the conversation goes on unlogged and the on_message hook
    // is cleared below.
    next = NewSessionLog(runner, state->secrets);
  }
  // The snapshots belong to the conversation that is left behind.
  if (state->ckpt) state->ckpt->Forget();
  // The old log is closed before it is replaced. The new hook captures the session by value, so
  // the session stays alive as long as the hook does.
  if (state->sess) state->sess->Close();
  state->sess = next;
  if (next) {
    runner.Hooks().on_message = [next](const wire::ChatMessage& m) { next->Append(m); };
  } else {
    runner.Hooks().on_message = nullptr;
  }
}

std::string CheckpointDir(const std::string& config_dir, const std::string& session_id) {
  // For config dir "/c", session "abc" and pid 42 this gives "/c/checkpoints/abc-42", so two
  // processes on the same session use different directories.
  return fs::Join(fs::Join(config_dir, "checkpoints"), session_id + "-" + std::to_string(::getpid()));
}

void AttachCheckpoints(agent::Runner& runner, const std::string& dir) {
  ReplState* state = ActiveState();
  if (!state) return;
  constexpr auto kMaxAge = std::chrono::seconds(7 * 24 * 3600);
  // GC runs on the parent "checkpoints" directory and is skipped when `dir` is empty.
  if (!dir.empty()) checkpoint::Store::GC(fs::Dirname(dir), kMaxAge);
  auto store = checkpoint::Store::New(dir, {config::ConfigDir().value_or("")});
  // When the store cannot be made, state->ckpt and the hook stay as they were.
  if (!store) return;
  state->ckpt = std::move(*store);
  // The hook looks up the state on every call instead of capturing it, so it does nothing after
  // the scope ends. It holds the runner by reference.
  runner.Hooks().before_tool = [&runner](const std::string& tool, const nlohmann::json& args) {
    ReplState* st = ActiveState();
    if (!st || !st->ckpt) return;
    if (tool == "write" || tool == "edit") {
      auto path = args.find("path");
      // Only a non-empty string path is snapshotted, and it is resolved against the runner's cwd.
      if (path != args.end() && path->is_string() && !path->get<std::string>().empty()) {
        // A failed snapshot never blocks the call.
        (void)st->ckpt->Save(tools::Abs(runner.Options().cwd, path->get<std::string>()));
      }
      return;
    }
    // Other tools are counted with NoteBash, not snapshotted, and only when the registry knows
    // them as mutating.
    const tools::Registry* registry = runner.Seams().tools;
    const tools::Tool* t = registry ? registry->Get(tool) : nullptr;
    if (t && t->Mutating()) st->ckpt->NoteBash();
  };
}

ActiveStateScope::ActiveStateScope(ReplState& state) { g_state = &state; }
ActiveStateScope::~ActiveStateScope() { g_state = nullptr; }

void SetPendingSessionError(Error err) { g_pending_error = std::move(err); }

// Moving out and then resetting means a second call returns nothing.
std::optional<Error> TakePendingSessionError() {
  std::optional<Error> e = std::move(g_pending_error);
  g_pending_error.reset();
  return e;
}

std::string ChannelLabel(client::Channel channel, const std::string& locale) {
  // Any channel other than the subscription channel gets the balance label.
  return i18n::T(channel == client::kChannelSubscription ? "chan_sub" : "chan_bal", locale);
}

std::string AccountLine(const auth::Creds& creds, client::Channel channel, std::string_view model,
                        const std::string& locale) {
  std::string label = i18n::T("acct_key", locale);
  // A session sign-in with a user id shows "acct_id" plus the id in place of the key label.
  if (creds.mode == auth::kModeSession && !creds.user_id.empty()) label = i18n::T("acct_id", locale) + creds.user_id;
  return label + " · " + ChannelLabel(channel, locale) + " · " + std::string(model);
}

// ---- Input sources ---------------------------------------------------------

Result<std::string> FdLineSource::ReadLine(const ContextPtr& cancel) {
  // A line left buffered by an earlier read is returned without setting up cancellation.
  if (auto line = TakeLine(buf_)) return *line;
  fs::UniqueFd wake;
  CancelHook hook;
  if (cancel) {
    // The eventfd lets a cancellation wake poll. poll ignores a negative descriptor, so when
    // eventfd fails the wait ends only when input arrives.
    wake = fs::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake) {
      const int fd = wake.get();
      hook = cancel->OnCancel([fd] {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      });
    }
  }
  for (;;) {
    if (auto line = TakeLine(buf_)) return *line;
    // At end of input, any unterminated rest is returned once. For example, "abc" with no line
    // feed is returned as "abc", and the next call gets EndOfInput.
    if (eof_) {
      if (buf_.empty()) return Fail(EndOfInputError());
      std::string rest = std::move(buf_);
      buf_.clear();
      while (!rest.empty() && rest.back() == '\r') rest.pop_back();
      return rest;
    }
    // This is checked before each poll, so a context cancelled before the wait ends the read at
    // once.
    if (cancel && cancel->Cancelled()) return Fail(cancel->Error());
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake ? wake.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeSystemError("poll standard input", errno));
    }
    // A readable eventfd means the cancel hook fired.
    if (fds[1].revents & POLLIN) return Fail(cancel->Error());
    // POLLHUP and POLLERR also lead to a read, which then shows the end of input or the error.
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      // EAGAIN on a non-blocking descriptor goes back to poll.
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(MakeSystemError("read standard input", errno));
    }
    if (n == 0) {
      // The next pass returns the buffered rest or EndOfInput.
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<std::string> EditorLineSource::ReadLine(const ContextPtr& cancel) {
  // The editor hands out at most one line per call, so nothing is read past
  // the line feed and the next question or ReadLine sees the rest.
  std::string line;
  for (;;) {
    char chunk[1024];
    auto n = editor_.Read(chunk, sizeof chunk, cancel);
    if (!n || *n == 0) {
      // A zero-byte read counts as end of input, the same as an EndOfInput error. In both cases,
      // text already gathered is returned as the last line.
      const bool end = !n ? Is<ui::EndOfInput>(n.error()) : true;
      if (end && !line.empty()) break;
      if (!n) return Fail(n.error());
      return Fail(EndOfInputError());
    }
    line.append(chunk, *n);
    if (line.back() == '\n') {
      line.pop_back();
      break;
    }
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> SourcePromptIO::ReadLine() {
  // Any error, cancellation included, becomes no answer.
  auto line = source_.ReadLine(cancel);
  if (!line) return std::nullopt;
  return *line;
}

void SourcePromptIO::Write(std::string_view text) { WriteErr(text); }

// ---- Prompt and editor -----------------------------------------------------

std::string ReplPrompt(const permission::Gate* gate, const std::string& locale) {
  std::string tag = ModeTag(gate);
  // With a console, the accented prompt symbol replaces the localized prompt text.
  if (ui::Console* console = ActiveConsole()) return tag + console->ErrTheme().Accent(console->Sym().prompt) + " ";
  return tag + i18n::T("prompt", locale);
}

std::unique_ptr<ui::LineEditor> MakeLineEditor(const ReplTarget& target, const std::string& locale) {
  ui::EditorOptions o;
  // The lambdas hold `target` by reference, so they see the gate filled in after the editor is
  // built. `target` must outlive the editor.
  o.prompt = [&target, locale] { return ReplPrompt(target.gate, locale); };
  o.complete = [](std::string_view line, std::size_t cursor) { return SlashComplete(line, cursor); };
  o.suggest = [locale](std::string_view line, std::size_t cursor) { return SlashSuggest(line, cursor, locale); };
  o.on_shift_tab = [&target] { CycleMode(target.gate); };
  o.width = TermWidth;
  o.max_history = kMaxHistory;
  // One static writer on standard error is shared by every editor made here and outlives them.
  static FdWriter err(2);
  return std::make_unique<ui::LineEditor>(0, &err, std::move(o));
}

// ---- ReplInput -------------------------------------------------------------

ReplInput::ReplInput(const ReplTarget& target, LineSource& source, ui::LineEditor* editor, std::string locale)
    : target_(target), source_(source), editor_(editor), locale_(std::move(locale)) {
  if (!editor_ || !target_.runner) return;
  // A resumed conversation's prompts are at the up arrow; notes the program
  // put into the conversation itself begin with "[".
  for (const wire::ChatMessage& m : target_.runner->History()) {
    // Only non-empty user messages that do not begin with "[" are seeded.
    if (m.role == "user" && !m.content.empty() && m.content.front() != '[') editor_->AddHistory(m.content);
  }
}

Result<std::string> ReplInput::Read(const ContextPtr& cancel) {
  // With the editor, `cancel` is unused: the editor handles Ctrl-C itself and reports
  // ui::Interrupted.
  if (editor_) return editor_->ReadLine();
  WriteErr(ReplPrompt(target_.gate, locale_));
  auto line = source_.ReadLine(cancel);
  // A cancelled wait becomes ui::Interrupted, so RunREPL handles both kinds of Ctrl-C the same
  // way.
  if (!line && Is<Cancelled>(line.error())) {
    // Ctrl-C at a plain prompt arrives as a signal; it counts as the
    // editor's Ctrl-C on an empty line.
    WriteErr("\n");
    return Fail(Error::With(ui::Interrupted{}, "interrupted"));
  }
  return line;
}

bool ReplInput::CtrlC() {
  const auto now = std::chrono::steady_clock::now();
  // The timestamp is not refreshed on quitting. A press at 0 s shows the hint and one at 1.5 s
  // quits, while one at 3 s shows the hint again and starts a new window.
  if (last_ctrl_c_ && now - *last_ctrl_c_ < kDoubleCtrlC) return true;
  last_ctrl_c_ = now;
  const std::string hint = i18n::T("repl_ctrlc", locale_);
  ui::Console* console = ActiveConsole();
  WriteErr((console ? console->ErrTheme().Muted(hint) : hint) + "\n");
  return false;
}

// ---- Signals ---------------------------------------------------------------

struct ReplSignals::Subscription {
  // Wrapping the relay's subscription keeps the SignalRelay type out of the header.
  SignalRelay::Subscription sub;
};

ReplSignals::ReplSignals() : sub_(std::make_unique<Subscription>()) {
  // Without a current relay nothing subscribes, and signals never cancel anything.
  if (SignalRelay* relay = SignalRelay::Current()) {
    sub_->sub = relay->Subscribe(nullptr, [this](int signo) { OnSignal(signo); });
  }
}

// The subscription is dropped in the destructor body, before mu_ and the other members that the
// callback uses are destroyed.
ReplSignals::~ReplSignals() { sub_.reset(); }

void ReplSignals::OnSignal(int signo) {
  ContextPtr target;
  {
    std::lock_guard lock(mu_);
    // Every signal cancels; SIGTERM also marks the REPL as terminated.
    if (signo == SIGTERM) terminated_ = true;
    target = current_;
    // The signal is remembered only when no operation is current.
    if (!target) pending_ = true;
  }
  // Cancel runs outside the lock, so cancel hooks such as FdLineSource's eventfd write never run
  // while mu_ is held.
  if (target) target->Cancel();
}

ContextPtr ReplSignals::Begin() {
  auto ctx = Context::Make();
  std::lock_guard lock(mu_);
  // The previous current context is replaced without being cancelled.
  current_ = ctx;
  // SIGTERM that came before the operation began ends it at once.
  if (terminated_) ctx->Cancel();
  return ctx;
}

void ReplSignals::Resume(const ContextPtr& ctx) {
  std::lock_guard lock(mu_);
  current_ = ctx;
  // Like Begin, a SIGTERM that came earlier cancels the resumed context at once.
  if (terminated_) ctx->Cancel();
}

void ReplSignals::End() {
  std::lock_guard lock(mu_);
  current_.reset();
}

bool ReplSignals::TakePending() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

bool ReplSignals::Terminated() const {
  std::lock_guard lock(mu_);
  return terminated_;
}

// ---- Turns -----------------------------------------------------------------

std::size_t RepairHistory(agent::Runner& runner) {
  auto& history = runner.History();
  // The last assistant message with tool calls, and the results after it.
  std::size_t at = history.size();
  while (at > 0 && history[at - 1].role == "tool") --at;
  // The last message before those results must be an assistant message with tool calls; otherwise
  // nothing is repaired.
  if (at == 0 || history[at - 1].role != "assistant" || history[at - 1].tool_calls.empty()) return 0;
  std::set<std::string> answered;
  for (std::size_t i = at; i < history.size(); ++i) answered.insert(history[i].tool_call_id);
  std::vector<wire::ChatMessage> missing;
  for (const wire::ToolCall& call : history[at - 1].tool_calls) {
    if (answered.count(call.id)) continue;
    wire::ChatMessage m;
    m.role = "tool";
    m.content = std::string(kInterruptedResult);
    m.tool_call_id = call.id;
    m.name = call.function.name;
    missing.push_back(std::move(m));
  }
  for (auto& m : missing) {
    // Added results also go through on_message, so the session log matches the history.
    if (runner.Hooks().on_message) runner.Hooks().on_message(m);
    history.push_back(std::move(m));
  }
  return missing.size();
}

Result<void> RunTurn(agent::Runner& runner, ReplSignals& signals, SourcePromptIO* prompt_io,
                     const std::string& prompt, const std::string& locale) {
  (void)locale;
  // A label set by a command names this turn and is used up by it.
  if (ReplState* state = ActiveState()) {
    const std::string label = std::exchange(state->label, {});
    // The store is given the history length before the turn, named by the label or else by the
    // prompt.
    if (state->ckpt) state->ckpt->Begin(label.empty() ? prompt : label, runner.History().size());
  }
  ContextPtr ctx = signals.Begin();
  // A permission question pending when Ctrl-C cancels the turn then reads no answer.
  if (prompt_io) prompt_io->cancel = ctx;
  agent::RunResult res = runner.Run(*ctx, prompt);
  // Ending here makes a later interrupt pending rather than aimed at the finished context.
  signals.End();
  if (prompt_io) prompt_io->cancel.reset();
  if (ui::Console* console = ActiveConsole()) console->Stop();
  if (!res.error) return {};
  // Only a cancelled turn is repaired; other errors leave the history as it is.
  if (ctx->Cancelled()) RepairHistory(runner);
  return Fail(*res.error);
}

// ---- The loop --------------------------------------------------------------

Result<void> RunREPL(const ReplOptions& o) {
  WriteErr(o.banner + "\n");
  ReplSignals signals;
  ReplInput input(o.target, *o.source, o.editor, o.locale);
  LineSource& source = *o.source;
  agent::Runner& runner = *o.target.runner;
  // SIGTERM ends the REPL with exit status 130 and an empty message.
  const auto terminated = [] { return Fail(MakeExitError(130, "")); };

  for (;;) {
    if (signals.Terminated()) return terminated();
    // An interrupt while nothing ran (the moments between two lines, when
    // the terminal is out of raw mode, or the end of a turn) counts as a
    // Ctrl-C at the prompt, so that a quick double Ctrl-C always quits.
    if (signals.TakePending() && input.CtrlC()) return {};
    // Without the editor, Ctrl-C at the prompt is a signal that ends the wait.
    Result<std::string> read = input.Read(o.editor ? nullptr : signals.Begin());
    // End runs even when no context was begun, which is the case with the editor.
    signals.End();
    if (signals.Terminated()) return terminated();
    if (!read) {
      if (Is<ui::Interrupted>(read.error())) {
        // A Ctrl-C read from the prompt uses the same double-press rule as a pending signal.
        if (input.CtrlC()) return {};
        continue;
      }
      if (Is<ui::EndOfInput>(read.error())) {
        WriteErr("\n");
        return {};
      }
      return Fail(read.error());
    }
    const std::string line(Trim(*read));
    if (line.empty()) continue;
    // History gets the trimmed line, including /exit and /quit.
    if (o.editor) o.editor->AddHistory(line);
    if (line == "/exit" || line == "/quit") return {};

    if (line.front() == '/') {
      ContextPtr ctx = signals.Begin();
      SlashEnv env{runner, o.target.gate, {}, o.locale, ctx};
      // Questions asked by the command are answered from the same source, under the command's
      // context.
      env.read = [&source, ctx]() -> std::optional<std::string> {
        auto answer = source.ReadLine(ctx);
        if (!answer) return std::nullopt;
        return *answer;
      };
      env.run_turn = [&](const std::string& prompt) {
        auto turn = RunTurn(runner, signals, o.prompt_io, prompt, o.locale);
        // Ctrl-C goes back to cancelling the command.
        signals.Resume(ctx);
        return turn;
      };
      // An unhandled slash line falls through and is sent to the model as a prompt.
      const bool handled = HandleSlash(env, line);
      signals.End();
      if (handled) {
        // A session error left by the command ends the loop with that error.
        if (auto err = TakePendingSessionError()) return Fail(*err);
        if (signals.Terminated()) return terminated();
        continue;
      }
    }

    // A failed turn is printed and the loop goes on.
    if (auto turn = RunTurn(runner, signals, o.prompt_io, line, o.locale); !turn) {
      PrintErr(Describe(turn.error(), o.locale));
    }
    WriteErr("\n");
    if (signals.Terminated()) return terminated();
  }
}

}  // namespace vrn::cmd
