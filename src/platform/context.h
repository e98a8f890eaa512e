// Cancellation and deadlines.
//
// A Context is cancelled at most once, with a reason (cancelled, or deadline
// exceeded). Children are cancelled with their parent, never the other way
// round. Code that blocks takes a Context and wakes when it is cancelled:
// either through a wait below, or by registering a hook (wake a curl multi
// handle, kill a process group) with on_cancel().
//
// Thread-safety: every member may be called from any thread. Contexts are
// shared through ContextPtr; a child keeps its parent alive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/error.h"

namespace vrn {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// Deregisters its callback when destroyed. If the callback is running on
// another thread at that moment, the destructor waits for it to return.
class CancelHook {
 public:
  CancelHook() = default;
  explicit CancelHook(std::unique_ptr<std::stop_callback<std::function<void()>>> cb)
      : cb_(std::move(cb)) {}
  void Reset() { cb_.reset(); }

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A new root context, cancelled only by cancel().
  static ContextPtr Make();

  // A child: cancelled by cancel() on it, or with its parent (same reason).
  ContextPtr Child();
  // A child that is also cancelled with DeadlineExceeded at `deadline`.
  ContextPtr WithDeadline(Clock::time_point deadline);
  ContextPtr WithTimeout(Clock::duration timeout);

  // Cancels this context and its children. Only the first call counts; the
  // hooks run on the calling thread before cancel() returns.
  void Cancel(CancelReason reason = CancelReason::kCancelled);

  bool Cancelled() const { return source_.stop_requested(); }
  // The reason, once cancelled.
  std::optional<CancelReason> Reason() const;
  // The cancellation error ("operation cancelled" / "deadline exceeded");
  // a Cancelled error even when called before cancellation.
  vrn::Error Error() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  std::stop_token Token() const { return source_.get_token(); }

  // Runs `fn` once when the context is cancelled (at once, on this thread,
  // if it already is). Keep the hook alive for as long as `fn` may run.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> fn) const;

  // Sleeps for `d` unless cancelled first. Returns false when cancelled.
  bool SleepFor(Clock::duration d) const;

  // Waits on `cv` until `pred` holds or the context is cancelled; returns
  // pred(). `lock` must be held on entry and is held on return.
  template <class Lock, class Pred>
  bool Wait(Lock& lock, std::condition_variable_any& cv, Pred pred) const {
    return cv.wait(lock, Token(), std::move(pred));
  }
  template <class Lock, class Pred>
  bool WaitUntil(Lock& lock, std::condition_variable_any& cv, Clock::time_point t,
                  Pred pred) const {
    return cv.wait_until(lock, Token(), t, std::move(pred));
  }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

 private:
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  ContextPtr MakeChild(std::optional<Clock::time_point> deadline);

  std::stop_source source_;
  std::atomic<int> reason_{-1};
  std::optional<Clock::time_point> deadline_;
  ContextPtr parent_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link_;
};

}  // namespace vrn
