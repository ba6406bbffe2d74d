/*
 * Ends a session through stop_session once its run time is used up or its source has stayed away
 * too long, whichever comes first. One ticker loop serves both limits, and a stop request ends its
 * waits without calling stop_session.
 */
#include "ingest/reconnect.h"

#include <algorithm>

namespace velto::ingest {

namespace {

// n units of Unit from now, or the clock's last point when that lies beyond what it can count.
template <typename Unit>
Clock::Duration saturated(int64_t n) {
  constexpr int64_t most = Clock::Duration::max() / Unit(1);
  return n >= most ? Clock::Duration::max() : std::chrono::duration_cast<Clock::Duration>(Unit(n));
}

Clock::TimePoint after(Clock::TimePoint now, Clock::Duration d) {
  // Compares with the room left, because now + d itself could overflow.
  return d >= Clock::TimePoint::max() - now ? Clock::TimePoint::max() : now + d;
}

}  // namespace

void RunAutoStop(const std::stop_token& stop, int64_t max_hours, int64_t gone_minutes,
                 const std::function<bool()>& source_connected, const std::function<Status()>& stop_session,
                 Clock& clock) {
  if (max_hours <= 0 && gone_minutes <= 0) return;
  const bool has_deadline = max_hours > 0;
  const Clock::TimePoint deadline =
      has_deadline ? after(clock.Now(), saturated<std::chrono::hours>(max_hours)) : Clock::TimePoint::max();
  const Clock::Duration gone_limit = saturated<std::chrono::minutes>(std::max<int64_t>(gone_minutes, 0));
  Ticker ticker(clock, kAutoStopTick);
  bool gone = false;
  Clock::TimePoint gone_since{};

  while (true) {
    // A deadline at or before the next tick is slept to directly, so the stop does not wait for
    // that tick.
    if (has_deadline && deadline <= ticker.Next()) {
      if (!clock.SleepUntil(deadline, stop)) return;
      logging::Info("auto-stop: max stream duration ({}h) reached", max_hours);
      (void)stop_session();
      return;
    }
    if (!ticker.Wait(stop)) return;
    if (gone_minutes < 1) continue;
    if (source_connected()) {
      gone = false;
    } else if (!gone) {
      gone = true;
      // Counts from the first tick that misses the source: with gone_minutes 1, missed at 15 s,
      // the stop comes at 75 s unless a true answer resets it.
      gone_since = clock.Now();
    } else if (clock.Now() - gone_since >= gone_limit) {
      logging::Info("auto-stop: source gone for {} min", gone_minutes);
      (void)stop_session();
      return;
    }
  }
}

}  // namespace velto::ingest
