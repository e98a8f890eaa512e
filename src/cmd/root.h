// The program's entry: the command tree, and the one place where an error
// that reaches the top becomes a message and an exit status.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "platform/error.h"

namespace vrn::cmd {

// Runs the command tree on the process arguments. Returns the process exit
// status (0 on success); every error has been printed by then, once.
int Execute(int argc, char** argv);
int Execute(const std::vector<std::string>& args);

// The configuration of this run: Load(), then the --lang and --model
// overrides of the command line.
config::Config LoadCfg();

// The session driver entry of the root action: one session for `words`.
// Returns errRelogin when the session asks for a fresh sign-in.
Result<void> RunSession(const std::vector<std::string>& words, bool force_login,
                        const config::Config& cfg);

}  // namespace vrn::cmd
