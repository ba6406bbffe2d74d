// A bounded FIFO between the channel thread (one producer that never waits) and any number of
// consumers that may wait. Closing wakes every waiter; entries still queued can be taken after a
// close, then every take reports the close. Thread-safe; no allocation after construction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace velto::ingest::listener {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Never waits. Moves from value only when it was taken; false (value untouched) when the queue
  // is full or closed.
  bool TryPush(T&& value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || len_ == slots_.size()) return false;
      slots_[(head_ + len_) % slots_.size()].emplace(std::move(value));
      ++len_;
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  // Waits for an entry until the deadline, a stop request or the close; nothing in the last three cases.
  std::optional<T> PopUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    const std::stop_callback onStop(stop, [this] { wakeAll(); });
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return len_ > 0 || closed_ || stop.stop_requested(); });
    return popLocked();
  }

  // Waits for an entry, a stop request or the close.
  std::optional<T> Pop(std::stop_token stop) {
    const std::stop_callback onStop(stop, [this] { wakeAll(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return len_ > 0 || closed_ || stop.stop_requested(); });
    return popLocked();
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return len_;
  }
  std::size_t Cap() const noexcept { return slots_.size(); }

 private:
  // Taking the lock orders the wake-up after a waiter's last look at the stop state, so it cannot
  // fall between that look and the wait.
  void wakeAll() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  std::optional<T> popLocked() {
    if (len_ == 0) return std::nullopt;
    std::optional<T> out = std::move(slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --len_;
    return out;
  }

  mutable std::mutex mu_;
  // A plain condition variable: the stop-token waits of condition_variable_any notify under an
  // internal mutex, which costs the producer a second futex call per wake-up on the frame path.
  std::condition_variable cv_;
  std::vector<std::optional<T>> slots_;  // guarded by mu_
  std::size_t head_ = 0;                 // guarded by mu_
  std::size_t len_ = 0;                  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
};

}  // namespace velto::ingest::listener
