// Cancellation and deadlines for network work: a Context ends when it is cancelled, when its
// deadline passes or when its parent ends. Copies share one state; every method is safe from any
// thread. The default Context never ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace velto::api {

inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  Context() = default;

  // A child that also ends when the returned function is called (idempotent, any thread).
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends after d.
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds d);

  bool Done() const;
  // "context canceled" or "context deadline exceeded" (kinds kCanceled, kDeadlineExceeded);
  // only meaningful once Done() is true.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits d; true when the whole wait ran out, false when the context ended first.
  bool Sleep(std::chrono::nanoseconds d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace velto::api
