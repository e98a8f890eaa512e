#include "cmd/errors.h"

#include <cstdio>

#include "cmd/api_text.h"
#include "i18n/catalogue.h"
#include "wire/api_error.h"

namespace vrn::cmd {
namespace {

void (*g_error_sink)(std::string_view) = nullptr;

std::string request_id_line(const std::string& request_id, std::string_view locale) {
  if (request_id.empty()) return "";
  return "\n" + i18n::T("req_id", locale) + ": " + request_id;
}

}  // namespace

Error errRelogin() { return Error::with(Relogin{}, "relogin"); }

std::string describe(const Error& err, std::string_view locale) {
  if (const auto* api = as<wire::APIError>(err)) {
    return FriendlyText(*api, locale) + request_id_line(api->RequestID, locale);
  }
  if (is<Cancelled>(err)) return i18n::T("aborted", locale);
  if (const auto* net = as<NetworkError>(err)) {
    if (net->url_level) return i18n::T("err_network", locale) + ": " + net->reason;
    return i18n::T("err_network", locale) + ": " + err.message();
  }
  return err.message();
}

void printErr(std::string_view text) {
  if (g_error_sink) {
    g_error_sink(text);
    return;
  }
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void setErrorSink(void (*sink)(std::string_view)) { g_error_sink = sink; }

}  // namespace vrn::cmd
