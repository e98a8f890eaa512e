// The parts of the sign-in commands that belong to the credential store:
// the API-key format, reading a key from the user, the message that says
// where a key was saved, and the local half of signing out.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "auth/store.h"
#include "platform/error.h"

namespace vrn::auth {

// Whether `key` has the API-key form `^sk-[A-Za-z0-9]{32}$`. Callers trim
// the user's input first.
bool ValidAPIKey(std::string_view key);

// The message shown after credentials were saved at `storage` (a Storage
// value): the keychain text, the file text followed by " " and the path, or
// the plain "saved" text.
std::string SavedCredentialMessage(std::string_view storage, std::string_view locale);

// Reads an API key from `in_fd`, trimmed.
//
// On a terminal (`is_terminal`): writes the prompt to `prompt_out`, reads
// one line with echo off, then writes a line break. The terminal's previous
// mode is restored on every path. Ctrl-C ends the read with the Cancelled
// error (exit status 130, "aborted", like any interrupt); Backspace and
// Ctrl-U edit the hidden line; end of input with nothing typed counts as no
// input.
//
// Otherwise: reads one line (up to a line feed or the end of input), and no
// more, from `in_fd`.
//
// Errors: an exitError of status 2 with the "API key required" text when nothing could
// be read (end of input or a read error before any text); a terminal-mode
// error. Error texts never contain what was typed.
Result<std::string> ReadKey(int in_fd, bool is_terminal, std::ostream& prompt_out,
                            std::string_view locale);

// Signs out locally: removes every stored copy of the credentials and writes
// the "credentials removed" line to `out`. A session sign-in must be revoked
// on the server before this is called; a key sign-in needs only this.
// Errors: the store's Clear error.
Result<void> DoLogoutLocal(Store& store, std::ostream& out, std::string_view locale);

}  // namespace vrn::auth
