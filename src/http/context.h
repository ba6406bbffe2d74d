// Cancellation and deadlines for network work, built on std::stop_token: a Context ends when its
// stop token is triggered or its deadline passes. Children made by WithCancel end with their
// parent; a jthread's own token can be wrapped directly. Copies share one state; every method is
// safe from any thread. The default Context never ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace velto::http {

inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  Context() = default;
  // Ends when stop is triggered (a jthread's token, a stop_source the caller keeps).
  explicit Context(std::stop_token stop) : stop_(std::move(stop)) {}

  // A child that also ends when the returned function is called (idempotent, any thread).
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends after d.
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds d);

  bool Done() const;
  // "context canceled" or "context deadline exceeded" (kinds kCanceled, kDeadlineExceeded);
  // only meaningful once Done() is true.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Triggered on cancellation only; the deadline is the waiter's to watch.
  const std::stop_token& Token() const { return stop_; }

  // Waits d; true when the whole wait ran out, false when the context ended first.
  bool Sleep(std::chrono::nanoseconds d) const;

  struct Link;

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
  // Keeps the callbacks alive that pass a parent's cancellation on to this context.
  std::shared_ptr<const Link> link_;
};

}  // namespace velto::http
