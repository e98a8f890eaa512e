/*
 * Implements Context on a std::stop_source. Cancel stores the first reason in an atomic and then
 * requests stop, which runs every callback on the token on the cancelling thread. Those callbacks
 * are OnCancel hooks and each child's link, which cancels the child with the parent's reason, so
 * one Cancel reaches the whole subtree. One process-wide timer thread fires deadlines.
 */
#include "platform/context.h"

#include <map>
#include <thread>

namespace vrn {
namespace {

// One thread for the whole process fires every deadline. It holds contexts
// weakly: a context that dies before its deadline is simply skipped.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    pending_.emplace(when, std::move(ctx));
    cv_.notify_all();
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token st) { Run(st); }) {}

  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (pending_.empty()) {
        cv_.wait(lock, st, [&] { return !pending_.empty(); });
        continue;
      }
      auto next = pending_.begin()->first;
      if (Clock::now() < next) {
        cv_.wait_until(lock, st, next, [&] { return pending_.begin()->first < next; });
        continue;
      }
      auto ctx = pending_.begin()->second.lock();
      pending_.erase(pending_.begin());
      if (ctx) {
        // mu_ is released because Cancel runs hooks synchronously, and a hook that made a timed
        // child would call Add and block on mu_.
        lock.unlock();
        ctx->Cancel(CancelReason::kDeadlineExceeded);
        ctx.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;  // guards pending_
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context>> pending_;
  std::jthread thread_;  // last member: stopped and joined first
};

}  // namespace

ContextPtr Context::Make() { return std::make_shared<Context>(Private{}); }

Context::~Context() {
  // Deregister from the parent before our stop source goes away.
  parent_link_.reset();
}

ContextPtr Context::MakeChild(std::optional<Clock::time_point> deadline) {
  auto c = std::make_shared<Context>(Private{});
  c->parent_ = shared_from_this();
  c->deadline_ = deadline_;
  // Keeps the earlier deadline: under a parent due in 1 h, a request for 2 h leaves the child at
  // the parent's deadline.
  if (deadline && (!c->deadline_ || *deadline < *c->deadline_)) c->deadline_ = deadline;
  Context* raw = c.get();
  // The child is captured raw because the child owns this callback, so a shared capture would keep
  // it alive through itself. On an already cancelled parent, the callback runs inside this
  // constructor.
  c->parent_link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      source_.get_token(), std::function<void()>([raw, this] {
        raw->Cancel(Reason().value_or(CancelReason::kCancelled));
      }));
  // Only the requested deadline is scheduled; an earlier inherited one arrives through the
  // ancestor's cancellation.
  if (deadline && !c->Cancelled()) {
    if (*deadline <= Clock::now()) {
      c->Cancel(CancelReason::kDeadlineExceeded);
    } else {
      DeadlineTimer::Instance().Add(*deadline, c);
    }
  }
  return c;
}

ContextPtr Context::Child() { return MakeChild(std::nullopt); }

ContextPtr Context::WithDeadline(Clock::time_point deadline) { return MakeChild(deadline); }

ContextPtr Context::WithTimeout(Clock::duration timeout) {
  return MakeChild(Clock::now() + timeout);
}

void Context::Cancel(CancelReason reason) {
  int expected = -1;
  // Only a swap from -1 succeeds, so the first reason sticks. It is stored before request_stop so
  // that callbacks can read it.
  if (reason_.compare_exchange_strong(expected, static_cast<int>(reason))) {
    source_.request_stop();
  }
}

std::optional<CancelReason> Context::Reason() const {
  int r = reason_.load();
  if (r < 0) return std::nullopt;
  return static_cast<CancelReason>(r);
}

vrn::Error Context::Error() const {
  return CancelledError(Reason().value_or(CancelReason::kCancelled));
}

CancelHook Context::OnCancel(std::function<void()> fn) const {
  return CancelHook(
      std::make_unique<std::stop_callback<std::function<void()>>>(source_.get_token(), std::move(fn)));
}

bool Context::SleepFor(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv and the predicate is never true, so only cancellation or the end of `d`
  // ends the wait.
  cv.wait_for(lock, Token(), d, [] { return false; });
  return !Cancelled();
}

}  // namespace vrn
