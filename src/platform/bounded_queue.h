// A blocking first-in first-out queue with a fixed capacity.
//
// Producers block while the queue is full; consumers block while it is empty.
// close() ends the queue: pushes fail from then on, and pops drain what is
// left and then report the end. Every blocking call also ends when its
// Context is cancelled.
//
// Thread-safety: any number of producers and consumers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/context.h"

namespace vrn {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `item`, waiting for room. Returns false, dropping the item, when
  // the queue is closed or `ctx` is cancelled before there is room.
  bool Push(T item, const Context& ctx) {
    std::unique_lock lock(mu_);
    ctx.Wait(lock, not_full_, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Takes the oldest item, waiting for one. Returns nullopt when the queue is
  // closed and empty, or when `ctx` is cancelled first.
  std::optional<T> Pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    ctx.Wait(lock, not_empty_, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // Takes the oldest item if there is one, without waiting.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Ends the queue; wakes every waiter. Items already queued stay poppable.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vrn
