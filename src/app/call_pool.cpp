#include "app/call_pool.h"

#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"

namespace velto::app {

CallPool::CallPool(CallPoolLimits limits) : limits_(limits) {}

CallPool::~CallPool() {
  Drain();
}

bool CallPool::startWorker() {
  const auto self = workers_.emplace(workers_.end());
  try {
    // The worker waits for mu_, which the caller holds until its handle is stored.
    *self = std::thread([this, self] { work(self); });
  } catch (const std::system_error& e) {
    workers_.erase(self);
    if (!refusedThread_) logging::Error("calls: cannot start a worker: {} workers={}", e.what(), workers_.size());
    refusedThread_ = true;
    return false;
  }
  refusedThread_ = false;
  return true;
}

Result<void> CallPool::Submit(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // A worker that waits takes it at once; otherwise one more is started while the limit allows.
  if (queue_.size() >= waiting_ && workers_.size() < limits_.workers && !startWorker() && workers_.empty()) {
    return Error(kCallsBusy,
                 "The application cannot start another thread for this call (the system's limit). Try again in a moment.");
  }
  if (queue_.size() >= waiting_ + limits_.queued) {
    return Error(kCallsBusy, "The application is busy with too many calls. Try again in a moment.");
  }
  queue_.push_back(std::move(fn));
  wake_.notify_one();
  return Ok();
}

void CallPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        logging::Error("calls: a call threw: {}", e.what());
      }
      fn = nullptr;  // what it holds is released outside the lock
      lock.lock();
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
      continue;
    }
    if (stopping_) break;
    ++waiting_;
    const bool woken = wake_.wait_for(lock, limits_.idle, [this] { return !queue_.empty() || stopping_; });
    --waiting_;
    if (!woken) break;  // idle for too long
  }
  // A thread cannot join itself: it leaves its handle for the next worker that ends (or Drain)
  // and joins the one that ended before it, which has nothing left to do but return.
  std::thread previous = std::move(retired_);
  retired_ = std::move(*self);
  workers_.erase(self);
  idle_.notify_all();
  lock.unlock();
  if (previous.joinable()) previous.join();
}

void CallPool::Drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
  stopping_ = true;
  wake_.notify_all();
  idle_.wait(lock, [this] { return workers_.empty(); });
  stopping_ = false;
  std::thread last = std::move(retired_);
  lock.unlock();
  if (last.joinable()) last.join();
}

}  // namespace velto::app
