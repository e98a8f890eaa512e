/*
 * Links the session driver to the session logs. It creates a log that holds the runner's current
 * history, reports damaged lines that were skipped, builds the /status session row and runs
 * /resume. /resume lists recent logs from session::Dir and takes a choice from its argument or
 * from env.read. It then opens the chosen log and passes its messages and a new Session to
 * SwapSession. All output goes to file descriptor 2, styled with the console's error theme when a
 * console exists.
 */
#include "cmd/session_log.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "agent/loop.h"
#include "cmd/repl.h"
#include "cmd/session.h"
#include "cmd/slash.h"
#include "i18n/catalogue.h"
#include "mcp/attach.h"
#include "platform/strings.h"
#include "platform/text.h"
#include "platform/writer.h"
#include "ui/console.h"

namespace vrn::cmd {
namespace {

// The most logs /resume lists. Choice is checked against the real list size, which may be smaller.
constexpr int kResumeListed = 10;

std::string T(std::string_view key, const std::string& locale) { return i18n::T(key, locale); }

void Write(std::string_view text) { WriteAll(2, text); }

// In plain mode there is no console, so a default Theme is used.
ui::Theme Style() {
  if (ui::Console* console = ActiveConsole()) return console->ErrTheme();
  return ui::Theme{};
}

// "05.03 14:07" in local time.
std::string DayAndTime(std::chrono::system_clock::time_point t) {
  // localtime_r fills a tm owned by the caller. The format gives 11 characters, such as "05.03
  // 14:07", well within the 32-byte buffer.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d.%m %H:%M", &tm);
  return buf;
}

// A whole number from 1 to `max`, or 0.
int Choice(std::string_view text, int max) {
  // from_chars takes no leading blanks or '+'. The end check rejects trailing text. With max 10:
  // "10" gives 10, while "11", "0", "3x" and "-2" all give 0.
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > max) return 0;
  return n;
}

}  // namespace

// Null when there is no sessions directory or the log cannot be created. The runner's whole
// history so far is copied in, so a log started mid-conversation holds the full conversation.
std::shared_ptr<session::Session> NewSessionLog(agent::Runner& runner, const session::SecretSource& secrets) {
  auto dir = session::Dir();
  if (!dir) return nullptr;
  auto made = session::New(*dir, runner.Options().cwd, runner.Options().model);
  if (!made) return nullptr;
  auto log = std::make_shared<session::Session>(std::move(*made));
  log->SetSecrets(secrets);
  for (const wire::ChatMessage& m : runner.History()) log->Append(m);
  return log;
}

void NoteDamagedLog(int skipped, const std::string& locale) {
  // A count of zero or less prints nothing.
  if (skipped <= 0) return;
  Write(Style().Muted(fmt::format("{}: {}", T("sess_damaged", locale), skipped)) + "\n");
}

// Size is the content's codepoints plus the bytes of the tool-call arguments, taken as about three
// characters per token with integer division. For example, 900 codepoints and 300 argument bytes
// show as ~400.
std::string SessionStatus(const session::Session& log, agent::Runner& runner, const std::string& locale) {
  std::size_t size = 0;
  for (const wire::ChatMessage& m : runner.History()) {
    size += text::Codepoints(m.content).size();
    for (const wire::ToolCall& call : m.tool_calls) size += call.function.arguments.size();
  }
  return fmt::format("{} · {} {} · ~{} {}", log.GetMeta().id, runner.History().size(), T("sl_messages", locale),
                     size / 3, T("meta_tokens", locale));
}

void ResumeCommand(SlashEnv& env, const std::vector<std::string>& args) {
  const std::string& loc = env.locale;
  const ReplState* state = ActiveState();
  // The current session's id is passed to List so that it is left out. With no REPL state or no
  // log, an empty id is passed.
  const std::string current = state && state->sess ? state->sess->GetMeta().id : "";
  auto dir = session::Dir();
  // A missing sessions directory becomes a failed list, so it prints the same "none" message as an
  // empty list.
  auto list = dir ? session::List(*dir, kResumeListed, current) : Result<std::vector<session::Info>>(Fail(dir.error()));
  if (!list || list->empty()) {
    Write(T("sl_resume_none", loc) + "\n");
    return;
  }

  std::string choice;
  if (!args.empty()) {
    choice = args[0];
  } else {
    const ui::Theme th = Style();
    std::string out;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const session::Info& info = (*list)[i];
      // Sessions from the runner's working directory get an accent bullet. The others get two
      // blanks so the numbers line up.
      const std::string marker = info.meta.cwd == env.runner.Options().cwd ? th.Accent("• ") : "  ";
      out += fmt::format("{}{:2d}  {}  {}  {}\n", marker, i + 1, DayAndTime(info.mod_time),
                         th.Muted(fmt::format("{:3d}", info.messages)), mcp::OneLine(info.preview, 70));
    }
    Write(out + T("sl_resume_pick", loc) + " ");
    // With no reader, or at end of input, a line break ends the prompt line and nothing else
    // happens.
    std::optional<std::string> line = env.read ? env.read() : std::nullopt;
    if (!line) {
      Write("\n");
      return;
    }
    choice = std::string(strings::TrimAsciiSpace(*line));
  }
  // An empty answer cancels quietly. Anything that is not a listed number gets the "bad" message.
  if (choice.empty()) return;
  const int n = Choice(choice, static_cast<int>(list->size()));
  if (n == 0) {
    Write(T("sl_resume_bad", loc) + "\n");
    return;
  }
  // n is 1-based, as shown in the list.
  const session::Info& picked = (*list)[static_cast<std::size_t>(n - 1)];
  auto opened = session::Open(picked.path);
  if (!opened) {
    Write(T("sl_resume_bad", loc) + ": " + opened.error().Message() + "\n");
    return;
  }
  NoteDamagedLog(opened->skipped, loc);
  // The count is taken before the messages are moved into SwapSession.
  const std::size_t count = opened->messages.size();
  SwapSession(env.runner, std::move(opened->messages),
              std::make_shared<session::Session>(std::move(opened->session)));
  Write(fmt::format("{}: {} {} · {}\n", T("sl_resumed", loc), count, T("sl_messages", loc),
                    mcp::OneLine(picked.preview, 60)));
}

}  // namespace vrn::cmd
