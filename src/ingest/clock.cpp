#include "ingest/clock.h"

#include <condition_variable>
#include <mutex>

namespace velto::ingest {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(TimePoint deadline, const std::stop_token& stop) override {
    // A private condition variable per wait: condition_variable_any registers a stop callback on
    // the token that wakes exactly this sleeper.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

Ticker::Ticker(Clock& clock, Clock::Duration period)
    : clock_(clock), period_(period), start_(clock.Now()), next_(start_ + period) {}

bool Ticker::Wait(const std::stop_token& stop) {
  if (stop.stop_requested()) return false;
  const auto now = clock_.Now();
  if (now >= next_) {
    // The pending tick goes out now; the next one is the first multiple of the period after now.
    next_ = start_ + period_ * ((now - start_) / period_ + 1);
    return true;
  }
  if (!clock_.SleepUntil(next_, stop)) return false;
  next_ += period_;
  return true;
}

}  // namespace velto::ingest
