// The text shown to the user for an error the backend reported.
//
// The wire library knows the error codes and their exit statuses; which
// catalogue message each code shows lives here, with the command line, so
// that vrn-backend links no message catalogue.
#pragma once

#include <string>
#include <string_view>

#include "wire/api_error.h"

namespace vrn::cmd {

// The user-facing text of `e` in `locale` ("ru" or "en"): the catalogue
// message of its code (with the execution facts of DetailSuffix or the
// server's message where the code asks for them), else a message chosen by
// its HTTP status.
std::string FriendlyText(const wire::APIError& e, std::string_view locale);

// The configured web origin, whose account page ("<web_base>/account") the
// low-balance text names. Set whenever the configuration is loaded; may be
// called from any thread.
void SetWebBase(std::string_view web_base);

}  // namespace vrn::cmd
