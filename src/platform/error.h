// Error values for the whole program.
//
// An Error is an immutable value: a message (the complete text, cause
// included), an optional cause, and an optional typed payload that callers
// branch on (an APIError, an exit status, a cancellation, a network failure).
// Nothing throws across a module boundary; a fallible function returns
// Result<T>, which is tl::expected<T, Error>.
//
// is<P>(err) and as<P>(err) look at the error and then down its chain of
// causes, so a payload stays visible however many times it was wrapped.
//
// Errors are cheap to copy (shared, immutable state) and safe to pass
// between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include <tl/expected.hpp>

namespace vrn {

class Error {
 public:
  // A plain error with a fixed text and no payload.
  explicit Error(std::string message);

  // An error that carries `payload`; its text is `message`.
  template <class P>
  static Error With(P payload, std::string message) {
    Error e(std::move(message));
    e.state_->payload = std::make_shared<const P>(std::move(payload));
    e.state_->payload_type = typeid(P);
    return e;
  }

  // A new error whose text is "context: <cause text>" and whose cause is
  // `cause`. An empty context yields the cause's text unchanged.
  static Error Wrap(std::string_view context, const Error& cause);

  // The complete text, causes included.
  const std::string& Message() const { return state_->message; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return state_->cause.get(); }

  // The payload of this error alone (not its causes), or nullptr.
  template <class P>
  const P* Payload() const {
    if (!state_->payload || state_->payload_type != typeid(P)) return nullptr;
    return static_cast<const P*>(state_->payload.get());
  }

 private:
  struct State {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = typeid(void);
  };
  std::shared_ptr<State> state_;
};

// The first payload of type P found on `err` or down its causes, or nullptr.
// The pointer lives as long as `err` does.
template <class P>
const P* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const P* p = e->Payload<P>()) return p;
  }
  return nullptr;
}

// Whether `err`, or any error it wraps, carries a payload of type P.
template <class P>
bool Is(const Error& err) {
  return As<P>(err) != nullptr;
}

template <class T>
using Result = tl::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

// ---- Payloads shared by several modules -------------------------------------

// Why a Context ended.
enum class CancelReason { kCancelled, kDeadlineExceeded };

// The payload of the error a cancelled Context reports.
struct Cancelled {
  CancelReason reason = CancelReason::kCancelled;
};

// A failure of an operating-system call, with its errno.
struct SystemError {
  int code = 0;
};

// An error that carries its own process exit status and a finished
// message for the user; an empty `msg` exits silently. Made wherever the
// message and the status are already settled (credential prompts, the
// session driver); the command line prints `msg` and exits with `code`.
struct ExitError {
  int code = 1;
  std::string msg;
};

// An Error with an exitError payload; its text is `msg`.
Error MakeExitError(int code, std::string msg);

// Where a network operation failed. Failures up to and including Connect,
// Proxy and TLS happened before any byte of the request left this machine;
// AfterSend means the request may have reached the server.
enum class NetStep { kResolve, kConnect, kProxy, kTLS, kAfterSend, kOther };

// The payload of a network failure. The error's text is the URL-level form
// ("Post \"http://host/path\": connection refused"); `reason` is the cause
// alone, without method and URL. `url_level` is false for network errors that
// did not come from a request to a URL (a socket error, say).
struct NetworkError {
  NetStep step = NetStep::kOther;
  std::string reason;
  bool url_level = true;
};

// A system error "<what>: <strerror(code)>".
Error MakeSystemError(std::string_view what, int code);

// The error that a cancelled context reports: "operation cancelled" or
// "deadline exceeded".
Error CancelledError(CancelReason reason);

}  // namespace vrn
