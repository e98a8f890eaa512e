// The program's entry: the command tree, and the one place where an error
// that reaches the top becomes a message and an exit status.
#pragma once

namespace vrn::cmd {

// Runs the command tree on the process arguments. Returns the process exit
// status (0 on success); every error has been printed by then.
int Execute(int argc, char** argv);

}  // namespace vrn::cmd
