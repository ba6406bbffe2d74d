#include "ingest/reconnect.h"

#include <algorithm>

namespace velto::ingest {

void RunAutoStop(const std::stop_token& stop, int max_hours, int gone_minutes,
                 const std::function<bool()>& source_connected, const std::function<Status()>& stop_session,
                 Clock& clock) {
  if (max_hours <= 0 && gone_minutes <= 0) return;
  const bool has_deadline = max_hours > 0;
  const Clock::TimePoint deadline = clock.Now() + std::chrono::hours(std::max(max_hours, 0));
  Ticker ticker(clock, kAutoStopTick);
  bool gone = false;
  Clock::TimePoint gone_since{};

  while (true) {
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
      gone_since = clock.Now();
    } else if (clock.Now() - gone_since >= std::chrono::minutes(gone_minutes)) {
      logging::Info("auto-stop: source gone for {} min", gone_minutes);
      (void)stop_session();
      return;
    }
  }
}

}  // namespace velto::ingest
