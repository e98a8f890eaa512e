/*
 * Builds Error values: plain messages, wrapped causes, and the shared payload kinds for exits,
 * system calls and cancellation.
 */
#include "platform/error.h"

#include <cstring>

namespace vrn {

Error::Error(std::string message) : state_(std::make_shared<State>()) {
  state_->message = std::move(message);
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  // Wrap("read", cause "eof") gives "read: eof" and stores a copy of the cause for As and Is to
  // walk.
  Error e(context.empty() ? cause.Message() : std::string(context) + ": " + cause.Message());
  e.state_->cause = std::make_shared<const Error>(cause);
  return e;
}

Error MakeExitError(int code, std::string msg) {
  // The text is copied first because msg is moved into the payload.
  std::string text = msg;
  return Error::With(ExitError{code, std::move(msg)}, std::move(text));
}

Error MakeSystemError(std::string_view what, int code) {
  std::string text(what);
  text += ": ";
  text += std::strerror(code);
  return Error::With(SystemError{code}, std::move(text));
}

Error CancelledError(CancelReason reason) {
  return Error::With(Cancelled{reason}, reason == CancelReason::kDeadlineExceeded
                                            ? "deadline exceeded"
                                            : "operation cancelled");
}

}  // namespace vrn
