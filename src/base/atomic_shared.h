// A shared pointer that several threads load and replace: the session's current pipeline, which
// the pacing and audio tasks load on every push while the reconnect loop swaps it.
// The lock is held only to copy the pointer, never while the old object is destroyed, so no
// thread waits on another's slow work. (libstdc++'s std::atomic<std::shared_ptr> would do the
// same, but its lock bit is invisible to ThreadSanitizer, which this code must pass.)
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace velto {

template <typename T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> p) : p_(std::move(p)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) { (void)exchange(std::move(p)); }
  // Returns the previous pointer; the caller's copy is the one that may destroy it.
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    std::lock_guard lock(mu_);
    std::swap(p_, p);
    return p;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace velto
