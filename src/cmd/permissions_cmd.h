// `vrn permissions check`: what the gate would decide for a command or a
// path, without running anything.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "platform/error.h"

namespace vrn::cmd {

// Prints, on standard output, the class, the action in the mode (--mode or
// the configured one), each segment of a shell command with its verdict, and
// what decided. The decision is the gate's own (Gate::Explain), with the
// configured rules. An unknown mode or tool, or no argument, is an error of
// status 1.
Result<void> PermissionsCheckCommand(const std::vector<std::string>& args, const config::Config& cfg);

}  // namespace vrn::cmd
