// SIGINT and SIGTERM reach the program through one place.
//
// SignalRelay blocks both signals in the thread that creates it (so in every
// thread created after it) and reads them from a signalfd on a thread of its
// own. While a subscription exists, a signal cancels the subscribed Context
// (the newest subscription wins) and is recorded; with no subscription the
// signal's default action runs, so the process ends as if nothing caught it.
// SIGTERM while the terminal is in raw mode (terminal::RawMode, the line
// editor's prompt) also ends the process, subscribers or not. Before a
// signal ends the process, a terminal held in raw mode gets its mode back.
//
// Child processes inherit the blocked mask: whoever spawns a child must
// unblock SIGINT and SIGTERM in it (posix_spawnattr_setsigmask with an empty
// set).
//
// Create at most one relay, on the main thread, before other threads start.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/fs.h"

namespace vrn {

class SignalRelay {
 public:
  class Subscription {
   public:
    Subscription() = default;
    Subscription(SignalRelay* relay, int id) : relay_(relay), id_(id) {}
    Subscription(Subscription&& o) noexcept : relay_(o.relay_), id_(o.id_) { o.relay_ = nullptr; }
    Subscription& operator=(Subscription&& o) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }
    void Reset();

   private:
    SignalRelay* relay_ = nullptr;
    int id_ = 0;
  };

  // Blocks the signals and starts the relay thread.
  static Result<std::unique_ptr<SignalRelay>> Start();
  // The relay created by start(), or nullptr.
  static SignalRelay* Current();

  // Until the subscription is destroyed, SIGINT and SIGTERM cancel `ctx` and
  // then call `fn` (if any) with the signal number, on the relay thread.
  [[nodiscard]] Subscription Subscribe(ContextPtr ctx, std::function<void(int)> fn = {});

  // The last signal delivered to a subscriber, or 0.
  int LastSignal() const;

  ~SignalRelay();
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

 private:
  struct Entry {
    int id;
    ContextPtr ctx;
    std::function<void(int)> fn;
  };
  SignalRelay(fs::UniqueFd sigfd, fs::UniqueFd wakefd);
  void Run(std::stop_token st);
  void Deliver(int signo);
  void Unsubscribe(int id);

  fs::UniqueFd sigfd_;
  fs::UniqueFd wakefd_;
  mutable std::mutex mu_;  // guards entries_, next_id_, last_signal_
  std::vector<Entry> entries_;
  int next_id_ = 1;
  int last_signal_ = 0;
  std::jthread thread_;  // last member: stopped and joined first
};

}  // namespace vrn
