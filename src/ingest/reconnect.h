// Session supervisors: the reconnect loop that replaces a failed WHIP pipeline with back-off, and
// the automatic stop after a maximum duration or a source that stays gone.
// Both run on a task of the owner's, which ends them through a stop token; every hook except
// OnEnded is called on that task. OnEnded runs on a task of its own in the owner's TaskGroup.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "ingest/clock.h"
#include "ingest/state.h"
#include "ingest/tasks.h"
#include "logging/logging.h"

namespace velto::ingest {

class WhipPipeline;

inline constexpr std::chrono::milliseconds kReconnectCheckPeriod{500};
inline constexpr std::chrono::seconds kReconnectFirstBackoff{1};
inline constexpr std::chrono::seconds kReconnectMaxBackoff{30};
inline constexpr int kReconnectMaxAttempts = 6;
// Twenty checks, ten seconds without trouble, earn a fresh budget of attempts.
inline constexpr int kReconnectHealthyChecks = 20;
inline constexpr std::chrono::seconds kAutoStopTick{15};

// What the reconnect loop needs of its owner. P is the pipeline type: WhipPipeline in the
// product, anything with LastError(), LastErrorFinal() and Stop() in tests.
template <typename P>
struct BasicReconnectHooks {
  std::function<std::shared_ptr<P>()> Load;             // the owner's current pipeline, or null
  std::function<void(std::shared_ptr<P>)> Swap;         // replace it (null: none)
  std::function<Result<std::shared_ptr<P>>()> Rebuild;  // a new, started pipeline
  std::function<void(State)> SetState;
  std::function<void(const std::string&)> SetError;  // the user text of the problem; empty when healthy
  std::function<void(bool final)> OnEnded;           // the loop gave up; may be empty
  // Where OnEnded runs, each time on a thread of its own, so that the owner may stop the session
  // (joining this loop) from it. Must outlive the loop's give-up; without a group OnEnded runs on
  // the loop's own thread.
  TaskGroup* EndedTasks = nullptr;
};
using ReconnectHooks = BasicReconnectHooks<WhipPipeline>;

// Checks the pipeline every 500 ms until stop is requested or it gives up: an unhealthy pipeline is
// stopped and rebuilt after 1, 2, 4, 8, 16, 30 s; the seventh failure in a row, or a failure the
// server declared final, ends the session (state "error", OnEnded on a task of EndedTasks).
template <typename P>
void RunReconnect(const std::stop_token& stop, const BasicReconnectHooks<P>& hooks,
                  Clock& clock = SystemClock()) {
  Clock::Duration backoff = kReconnectFirstBackoff;
  int attempts = 0;
  int healthy = 0;
  Ticker ticker(clock, kReconnectCheckPeriod);

  const auto give_up = [&](bool final) {
    hooks.SetState(State::Error);
    if (!hooks.OnEnded) return;
    if (hooks.EndedTasks != nullptr) {
      hooks.EndedTasks->Start([on_ended = hooks.OnEnded, final] { on_ended(final); });
    } else {
      hooks.OnEnded(final);
    }
  };

  while (ticker.Wait(stop)) {
    std::shared_ptr<P> p = hooks.Load();
    const std::string err = p ? p->LastError() : std::string();
    if (p && err.empty()) {
      hooks.SetError("");
      if (++healthy >= kReconnectHealthyChecks) {
        attempts = 0;
        backoff = kReconnectFirstBackoff;
      }
      continue;
    }

    bool final = false;
    if (p) {
      final = p->LastErrorFinal();
      hooks.SetError(err);
      if (final) {
        logging::Error("WHIP refused for good: {}", err);
      } else {
        logging::Error("WHIP terminal error, reconnecting in {}: {}", FormatDuration(backoff), err);
      }
      (void)p->Stop();
      hooks.Swap(nullptr);
      p.reset();
    }

    ++attempts;
    if (final) {
      logging::Error("WHIP reconnect: server refused for good - ingest cut, no retry");
      give_up(true);
      return;
    }
    if (attempts > kReconnectMaxAttempts) {
      logging::Error("WHIP reconnect: giving up after {} attempts - ingest cut", kReconnectMaxAttempts);
      give_up(false);
      return;
    }

    hooks.SetState(State::Reconnecting);
    if (!clock.SleepUntil(clock.Now() + backoff, stop)) return;
    backoff = std::min<Clock::Duration>(backoff * 2, kReconnectMaxBackoff);
    auto rebuilt = hooks.Rebuild();
    if (!rebuilt) {
      logging::Error("WHIP reconnect: rebuild failed: {}", rebuilt.error().Message());
    } else if (stop.stop_requested()) {
      (void)(*rebuilt)->Stop();
      return;
    } else {
      hooks.Swap(std::move(*rebuilt));
      hooks.SetState(State::Streaming);
      logging::Info("WHIP reconnect: pipeline rebuilt, streaming");
    }
    healthy = 0;
  }
}

// Ends a session after max_hours (when above 0), or once source_connected has answered false on
// every 15 s tick for at least gone_minutes (when above 0). stop_session's error is ignored.
// Returns at once when both limits are 0 or less, and quietly when stop is requested. Limits
// beyond what the clock can count (about 2.5 million hours) never fall due.
void RunAutoStop(const std::stop_token& stop, int64_t max_hours, int64_t gone_minutes,
                 const std::function<bool()>& source_connected, const std::function<Status()>& stop_session,
                 Clock& clock = SystemClock());

}  // namespace velto::ingest
