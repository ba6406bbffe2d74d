// A virtual clock for the session supervisors: sleeping moves time on at once, so hours of
// back-off and auto-stop ticks run in microseconds. A hook sees each sleep before it happens.
#pragma once

#include <functional>
#include <mutex>

#include "ingest/clock.h"

namespace velto::testing {

using ingest::Clock;

class FakeClock final : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(TimePoint deadline, const std::stop_token& stop) override {
    if (stop.stop_requested()) return false;
    if (on_sleep) on_sleep(Now(), deadline);
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mu_);
    if (deadline > now_) now_ = deadline;
    return true;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Seconds since the clock was made.
  double Elapsed() { return std::chrono::duration<double>(Now() - TimePoint{}).count(); }

  // Called with (now, deadline) before each sleep; may request stop.
  std::function<void(TimePoint, TimePoint)> on_sleep;

 private:
  std::mutex mu_;
  TimePoint now_{};
};

}  // namespace velto::testing
