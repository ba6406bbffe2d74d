/*
 * Runs posted functions one after another on a single thread, which sleeps on a condition variable
 * while the queue is empty.
 */
#include "ingest/background.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace velto::ingest {

namespace {

class Worker {
 public:
  Worker() : thread_([this](const std::stop_token& stop) { run(stop); }) {}

  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void run(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (true) {
      // A stop request also ends the wait, but what is still queued runs first.
      cv_.wait(lock, stop, [this] { return !queue_.empty(); });
      if (queue_.empty()) return;  // stopped with nothing left to run
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked while fn runs, so that other threads can post meanwhile and fn itself can post
      // without deadlocking.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  std::jthread thread_;  // last: starts after the queue exists, joined before it goes away
};

}  // namespace

void RunInBackground(std::function<void()> fn) {
  static Worker worker;
  worker.Post(std::move(fn));
}

}  // namespace velto::ingest
