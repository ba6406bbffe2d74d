// Time for the session supervisors (reconnect loop, automatic stop). The loops take a Clock so that
// tests can run hours of waiting on a virtual clock in milliseconds; production uses SystemClock().
#pragma once

#include <chrono>
#include <stop_token>

namespace velto::ingest {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;
  // Blocks until deadline or until stop is requested, whichever comes first; false when stopped.
  // A deadline in the past returns true at once unless stop was already requested.
  virtual bool SleepUntil(TimePoint deadline, const std::stop_token& stop) = 0;
};

// The monotonic clock of the machine; waits wake at once on a stop request. MT safe.
Clock& SystemClock();

// A periodic tick on fixed multiples of the period after construction. A tick that fell due while
// the caller was busy is delivered at once when it next waits; any further missed ticks are
// dropped, so a slow caller never receives a burst. One thread uses a Ticker.
class Ticker {
 public:
  Ticker(Clock& clock, Clock::Duration period);

  // Waits for the next tick; false when stop was requested first.
  bool Wait(const std::stop_token& stop);
  // When the next tick falls due (may lie in the past when a tick is pending).
  Clock::TimePoint Next() const { return next_; }

 private:
  Clock& clock_;
  Clock::Duration period_;
  Clock::TimePoint start_;
  Clock::TimePoint next_;
};

}  // namespace velto::ingest
