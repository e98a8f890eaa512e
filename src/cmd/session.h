// One session: credentials, the runner with its client and tools, and a
// single-shot turn (the interactive loop joins later).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/client_backend.h"
#include "agent/loop.h"
#include "dpop/dpop.h"
#include "auth/creds.h"
#include "config/config.h"
#include "platform/error.h"

namespace vrn::session {
class Session;
}
namespace vrn::tools {
class Registry;
}
namespace vrn::ui {
class Console;
}
namespace vrn::permission {
class Gate;
class FdPromptIO;
}

namespace vrn::cmd {

// True when VRN_FORCE_TTY is non-empty, otherwise whether `fd` is a terminal.
bool Isatty(int fd);

// The console of this process, or null in plain mode (set by buildRunner).
ui::Console* ActiveConsole();

// The system message for a session in `cwd`; `web` adds the web tools.
std::string SystemPrompt(const std::string& cwd, bool web);

// Everything a runner refers to, owned together for the session's lifetime.
// Members are destroyed in reverse order: the runner first, the key last.
struct Built {
  // The session's credentials; a token refresh updates them. Their secrets,
  // and the client's current ones, are masked in the session log.
  auth::Creds creds;
  std::unique_ptr<dpop::Key> dpop_key;  // the subscription channel's key; outlives the client
  std::unique_ptr<client::Client> client;
  std::unique_ptr<agent::ClientBackend> backend;  // refers to client
  std::unique_ptr<tools::Registry> registry;
  std::unique_ptr<FdWriter> out;
  std::unique_ptr<FdWriter> err;
  std::unique_ptr<agent::TurnView> view;  // the console as the runner sees it; absent in plain mode
  std::unique_ptr<permission::FdPromptIO> prompt_io;  // the gate's questions: stdin and stderr
  std::unique_ptr<permission::Gate> gate;  // absent with --no-tools
  std::unique_ptr<agent::Runner> runner;
  // The session log made at start (new, or the last one with --continue);
  // null when it could not be made. Closed after the MCP servers.
  std::shared_ptr<session::Session> log;
  ~Built();
};

// Wires the runner for `creds`: backend client, channel, tools and the system
// prompt, by the command-line settings.
Result<std::unique_ptr<Built>> BuildRunner(const auth::Creds& creds, bool interactive,
                                           const config::Config& cfg);

// One single-shot turn. On failure, an exitError with the turn's status and
// its described message.
// `prompt_io`, when given, ends a pending permission question when the turn
// is interrupted.
Result<void> RunOnce(agent::Runner& runner, const std::string& prompt, const std::string& locale,
                     permission::FdPromptIO* prompt_io = nullptr);

// The permission mode's text for the system prompt suffix.
std::string ModePrompt(std::string_view mode);

// "Mode: <mode> — <description>" in the locale.
std::string ModeLine(std::string_view mode, const std::string& locale);

}  // namespace vrn::cmd
