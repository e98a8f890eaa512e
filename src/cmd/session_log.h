// The session driver's side of the session logs: a new log that holds the
// current conversation, the note about damaged lines, the /status row and
// the /resume command.
//
// Thread-safety: none; the REPL's thread (or the single-shot run) calls
// everything here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "session/session.h"

namespace vrn::agent {
class Runner;
}

namespace vrn::cmd {

struct SlashEnv;

// A new log in the sessions directory for the runner's working directory
// and model, holding the runner's conversation so far, its secrets taken
// from `secrets`. Null when it cannot be created: the conversation then
// goes on unlogged.
std::shared_ptr<session::Session> NewSessionLog(agent::Runner& runner, const session::SecretSource& secrets);

// A line on standard error when reading a log skipped damaged lines.
void NoteDamagedLog(int skipped, const std::string& locale);

// The value of the "session" row of /status: id, message count and size
// estimate of the conversation.
std::string SessionStatus(const session::Session& log, agent::Runner& runner, const std::string& locale);

// "/resume [n]": lists the ten most recent other sessions, asks for one
// (unless `args` names it) and continues it.
void ResumeCommand(SlashEnv& env, const std::vector<std::string>& args);

}  // namespace vrn::cmd
