#include "platform/error.h"

#include <cstring>

namespace vrn {

Error::Error(std::string message) : state_(std::make_shared<State>()) {
  state_->message = std::move(message);
}

Error Error::wrap(std::string_view context, const Error& cause) {
  Error e(context.empty() ? cause.message() : std::string(context) + ": " + cause.message());
  e.state_->cause = std::make_shared<const Error>(cause);
  return e;
}

Error make_exit_error(int code, std::string msg) {
  std::string text = msg;
  return Error::with(exitError{code, std::move(msg)}, std::move(text));
}

Error system_error(std::string_view what, int code) {
  std::string text(what);
  text += ": ";
  text += std::strerror(code);
  return Error::with(SystemError{code}, std::move(text));
}

Error cancelled_error(CancelReason reason) {
  return Error::with(Cancelled{reason}, reason == CancelReason::DeadlineExceeded
                                            ? "deadline exceeded"
                                            : "operation cancelled");
}

}  // namespace vrn
