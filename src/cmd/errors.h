// Errors that reach the command line: their texts and exit statuses.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace vrn::cmd {

// exitError and make_exit_error live in platform/error.h, so that lower
// layers (the credential prompts) can settle a message and a status too.
using vrn::ExitError;
using vrn::MakeExitError;

// The payload of the sentinel errRelogin.
struct Relogin {};

// The sentinel a session returns when /login or /logout asks for a new
// sign-in; its text is "relogin". Compare with is<Relogin>(err).
Error ErrRelogin();

// The user-facing text of `err` in `locale` ("ru" or "en").
std::string Describe(const Error& err, std::string_view locale);


// Prints `text` as an error line: through the console once one exists,
// otherwise as the text and a line break on standard error.
void PrintErr(std::string_view text);

// Routes printErr through `sink` (the console installs itself here); an
// empty function restores the plain form.
void SetErrorSink(void (*sink)(std::string_view text));

}  // namespace vrn::cmd
