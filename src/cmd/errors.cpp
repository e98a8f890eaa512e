/*
 * Turns errors into the text a user reads and writes error lines either to standard error or to an
 * installed sink. Describe tests the error's classes in a fixed order: API error, then
 * cancellation, then network error, then the error's own message. PrintErr and SetErrorSink share
 * one process-wide function pointer with no locking.
 */
#include "cmd/errors.h"

#include <cstdio>

#include "cmd/api_text.h"
#include "i18n/catalogue.h"
#include "platform/text.h"
#include "wire/api_error.h"

namespace vrn::cmd {
namespace {

void (*g_error_sink)(std::string_view) = nullptr;

std::string RequestIdLine(const std::string& request_id, std::string_view locale) {
  // An empty id adds nothing, so the text ends with the friendly API text alone.
  if (request_id.empty()) return "";
  return "\n" + i18n::T("req_id", locale) + ": " + request_id;
}

}  // namespace

Error ErrRelogin() { return Error::With(Relogin{}, "relogin"); }

std::string Describe(const Error& err, std::string_view locale) {
  if (const auto* api = As<wire::APIError>(err)) {
    return FriendlyText(*api, locale) + RequestIdLine(api->request_id, locale);
  }
  if (Is<Cancelled>(err)) return i18n::T("aborted", locale);
  if (const auto* net = As<NetworkError>(err)) {
    // A URL-level failure keeps only net->reason and drops the method and URL. For example, a
    // message of the form Post "…": connection refused becomes the localized prefix, ": ", and
    // "connection refused".
    if (net->url_level) return i18n::T("err_network", locale) + ": " + net->reason;
    return i18n::T("err_network", locale) + ": " + err.Message();
  }
  return err.Message();
}

void PrintErr(std::string_view text) {
  if (g_error_sink) {
    g_error_sink(text);
    return;
  }
  // Error texts carry what servers and tools chose: shown escaped.
  std::string line = text::EscapeControls(text, /*keep_newlines=*/true);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetErrorSink(void (*sink)(std::string_view)) { g_error_sink = sink; }

}  // namespace vrn::cmd
