/*
 * Contexts form a tree of shared states, each holding its parent strongly and its children weakly.
 * Cancelling records a reason, wakes sleepers and then walks down the children. Deadlines need no
 * timer or notification: a child takes the earliest deadline above it at creation, and readers
 * compare it with the clock.
 */
#include "api/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::api {

enum class Reason { none, canceled, deadline };

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Reason reason = Reason::none;                // guarded by mu
  std::optional<Clock::time_point> deadline;   // fixed at creation
  std::vector<std::weak_ptr<State>> children;  // guarded by mu
  // Also keeps a middle state alive when its Context is gone, since a grandparent's cancel reaches
  // this one only through that state's children list.
  std::shared_ptr<State> parent;               // keeps the chain alive for Err()

  Reason reasonNow() {
    std::lock_guard lock(mu);
    if (reason == Reason::none && deadline && Clock::now() >= *deadline) return Reason::deadline;
    return reason;
  }
};

namespace {

// The first reason stays, so repeated calls return early. The lock is released before descending,
// so no two states' mutexes are held together.
void cancelState(const std::shared_ptr<Context::State>& s, Reason why) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->reason != Reason::none) return;
    s->reason = why;
    children.swap(s->children);
  }
  s->cv.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) cancelState(c, why);
  }
}

std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent,
                                      std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->deadline = deadline;
  if (!parent) return s;
  s->parent = parent;
  // With 2 s left on the parent, a child asking for 5 s gets 2 s.
  if (parent->deadline && (!s->deadline || *parent->deadline < *s->deadline)) s->deadline = parent->deadline;
  Reason inherited;
  {
    // Checking and registering under one lock means a concurrent cancel either shows here as a
    // reason or finds the child in the list.
    std::lock_guard lock(parent->mu);
    inherited = parent->reason;
    if (inherited == Reason::none) {
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(s);
    }
  }
  if (inherited != Reason::none) cancelState(s, inherited);
  return s;
}

// now + d, held at the clock's end for durations beyond it (a far-off wait is simply long).
Context::Clock::time_point after(std::chrono::nanoseconds d) {
  const auto now = Context::Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Context::Clock::time_point::max() - now);
  // Comparing with the room left avoids overflow in now + d.
  if (d >= room) return Context::Clock::time_point::max();
  return now + std::chrono::duration_cast<Context::Clock::duration>(d);
}

}  // namespace

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = child(parent.s_, std::nullopt);
  // Weak, so a kept cancel function doesn't hold the state; once that is gone, calling it does
  // nothing.
  std::weak_ptr<State> w = s;
  return {Context(s), [w] {
            if (auto st = w.lock()) cancelState(st, Reason::canceled);
          }};
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return Context(child(parent.s_, after(d)));
}

bool Context::Done() const {
  return s_ && s_->reasonNow() != Reason::none;
}

Error Context::Err() const {
  if (s_ && s_->reasonNow() == Reason::deadline) return Error(kDeadlineExceeded, "context deadline exceeded");
  return Error(kCanceled, "context canceled");
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

bool Context::Sleep(std::chrono::nanoseconds d) const {
  const auto until = after(d);
  if (!s_) {
    std::this_thread::sleep_until(until);
    return true;
  }
  std::unique_lock lock(s_->mu);
  // Sleep(5s) with 2 s left wakes at 2 s and returns false; a tie also counts as the deadline.
  const bool deadlineFirst = s_->deadline && *s_->deadline <= until;
  const auto wakeAt = deadlineFirst ? *s_->deadline : until;
  if (s_->cv.wait_until(lock, wakeAt, [&] { return s_->reason != Reason::none; })) return false;
  return !deadlineFirst;
}

}  // namespace velto::api
