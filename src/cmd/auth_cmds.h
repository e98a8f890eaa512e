// The sign-in commands: `login`, `logout` and `auth status`.
#pragma once

#include "platform/error.h"

namespace vrn::cmd {

// `vrn login`: with --key, stores an API key (--key - reads it hidden from a
// terminal, or one line from a pipe); without, the browser sign-in.
Result<void> LoginCommand();

// `vrn logout`: revokes a session on the server, then removes the stored
// credentials.
Result<void> LogoutCommand();

// `vrn auth status`: the active credentials and settings on standard output.
Result<void> AuthStatusCommand();

}  // namespace vrn::cmd
