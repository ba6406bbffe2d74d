/*
 * Implements Context as a stop token plus an optional deadline. Cancellation is pushed: WithCancel
 * gives the child its own stop source and registers a callback on the parent's token. Deadlines
 * are pulled: they are copied from parent to child and compared with the clock in Done, Err and
 * Sleep, so no timer fires when one passes.
 */
#include "http/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velto::http {

namespace {

struct Forward {
  std::stop_source to;
  void operator()() noexcept { to.request_stop(); }
};

// now + d, held at the clock's end for durations beyond it (a far-off wait is simply long).
Context::Clock::time_point after(std::chrono::nanoseconds d) {
  const auto now = Context::Clock::now();
  // Comparing d with the room left avoids adding first, which could overflow the clock's counter.
  const auto room =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Context::Clock::time_point::max() - now);
  if (d >= room) return Context::Clock::time_point::max();
  return now + std::chrono::duration_cast<Context::Clock::duration>(d);
}

}  // namespace

// Holding the parent's link keeps the whole chain working: if A cancels B and B cancels C, C still
// hears from A after B's Context is gone.
struct Context::Link {
  std::stop_source source;
  std::shared_ptr<const Link> parent;
  std::optional<std::stop_callback<Forward>> fromParent;
};

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto link = std::make_shared<Link>();
  link->parent = parent.link_;
  // Runs at once when the parent has already ended.
  if (parent.stop_.stop_possible()) link->fromParent.emplace(parent.stop_, Forward{link->source});
  Context c(link->source.get_token());
  c.deadline_ = parent.deadline_;
  // Holds its own reference to the stop state, so it may be called after the contexts are gone. It
  // must copy the source before link is moved away below.
  CancelFunc cancel = [source = link->source]() mutable { source.request_stop(); };
  c.link_ = std::move(link);
  return {std::move(c), std::move(cancel)};
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  Context c = parent;
  const auto end = after(d);
  // A child can shorten the deadline but not extend it: with 5 s left on the parent, a timeout of
  // 30 s still ends after 5.
  if (!c.deadline_ || end < *c.deadline_) c.deadline_ = end;
  return c;
}

bool Context::Done() const {
  return stop_.stop_requested() || (deadline_ && Clock::now() >= *deadline_);
}

Error Context::Err() const {
  // A cancellation takes precedence when the deadline has passed too.
  if (!stop_.stop_requested() && deadline_ && Clock::now() >= *deadline_)
    return Error(kDeadlineExceeded, "context deadline exceeded");
  return Error(kCanceled, "context canceled");
}

bool Context::Sleep(std::chrono::nanoseconds d) const {
  const auto until = after(d);
  // A tie counts as the deadline's, so Sleep then returns false.
  const bool deadlineFirst = deadline_ && *deadline_ <= until;
  const auto wakeAt = deadlineFirst ? *deadline_ : until;
  if (!stop_.stop_possible()) {
    std::this_thread::sleep_until(wakeAt);
    return !deadlineFirst;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Wakes on the stop request itself; nothing else notifies this private variable.
  cv.wait_until(lock, stop_, wakeAt, [] { return false; });
  // With 1 s left and d of 2 s, the wait ends after 1 s and gives false.
  return !stop_.stop_requested() && !deadlineFirst;
}

}  // namespace velto::http
