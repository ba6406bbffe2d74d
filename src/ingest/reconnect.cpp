#include "ingest/reconnect.h"

#include <optional>

namespace velto::ingest {

void RunAutoStop(const std::stop_token& stop, int max_hours, int gone_minutes,
                 const std::function<bool()>& source_connected, const std::function<Status()>& stop_session,
                 Clock& clock) {
  if (max_hours <= 0 && gone_minutes <= 0) return;
  std::optional<Clock::TimePoint> deadline;
  if (max_hours > 0) deadline = clock.Now() + std::chrono::hours(max_hours);
  Ticker ticker(clock, kAutoStopTick);
  std::optional<Clock::TimePoint> gone_since;

  while (true) {
    if (deadline && *deadline <= ticker.Next()) {
      if (!clock.SleepUntil(*deadline, stop)) return;
      logging::Info("auto-stop: max stream duration ({}h) reached", max_hours);
      (void)stop_session();
      return;
    }
    if (!ticker.Wait(stop)) return;
    if (gone_minutes < 1) continue;
    if (source_connected()) {
      gone_since.reset();
    } else if (!gone_since) {
      gone_since = clock.Now();
    } else if (clock.Now() - *gone_since >= std::chrono::minutes(gone_minutes)) {
      logging::Info("auto-stop: source gone for {} min", gone_minutes);
      (void)stop_session();
      return;
    }
  }
}

}  // namespace velto::ingest
