// The plug-in's frame feed: carries the host plug-in's frames and sound, as the frame listener
// delivers them, into a Session. It paces the host's irregular frames onto the source's frame grid
// (the pacing loop around BasicPacer), feeds the plug-in's audio ring and, while the plug-in asks
// for it, the process tap's sound. StartStream makes a Session with this feed.
//
// The feed runs three tasks (pacing, ring audio, tap audio) from the session's start until its
// Stop, which ends them through End before it stops the pipeline. Accessors may be called from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ingest/session.h"
#include "ingest/source_format.h"
#include "ingest/stream_meta.h"
#include "ingest/telemetry.h"

namespace velto::ingest {

namespace listener {
class Listener;
}

// Running totals of the pacing loop (telemetry, tests).
struct PacingCounters {
  int64_t Recv = 0;    // frames taken from the listener's video queue
  int64_t Paced = 0;   // frames dropped by pacing, never shown
  int64_t Repeat = 0;  // ticks that offered the current frame again
  int64_t TlBack = 0;  // frames at or behind the previous timeline position
  int64_t TlJump = 0;  // frames more than half a frame beyond the next one on the timeline
};

// Measurements: called on the pacing task after every tick with how late the tick ran. Must not
// block.
using TickProbeFn = std::function<void(std::chrono::nanoseconds late)>;

class PacedFeed final : public Feed {
 public:
  PacedFeed(std::shared_ptr<listener::Listener> listener, const StreamMeta& meta, TickProbeFn tickProbe = {});
  ~PacedFeed() override;

  // Empties the listener's queues of what came before the session, switches it to streaming and
  // starts the tasks.
  Status Begin(Session& s) override;
  // Switches the listener out of streaming and joins the tasks.
  void End() override;
  // Frames that waited during the outage are stale.
  void Rebuilt() override;
  void Telemetry(State st, const WhipPipeline* p) override;

  PacingCounters Counters() const;
  // Whether the process tap supplies the audio instead of the plug-in's ring.
  bool TapActive() const { return tapActive_.load(); }
  // The listener's current source format: its stored size and channels with the frame rate the
  // plug-in sent last.
  SourceFormat DetectedSourceFormat() const;

 private:
  void run(const std::stop_token& st);
  void runAudio(const std::stop_token& st);
  void runAudioTap(const std::stop_token& st);

  const std::shared_ptr<listener::Listener> listener_;
  const SourceFormat source_;
  const bool audioEnabled_;
  const int audioChannels_;
  const TickProbeFn tickProbe_;
  Session* session_ = nullptr;  // set by Begin, before the tasks start
  std::atomic<bool> tapActive_{false};
  std::atomic<int64_t> recv_{0}, paced_{0}, repeat_{0}, tlBack_{0}, tlJump_{0};
  TelemetryReporter reporter_;  // telemetry task only
  std::stop_source cancel_;
  std::vector<std::jthread> tasks_;
};

// The PacedFeed of a session, for the plug-in streamer and tests.
inline PacedFeed& PacedFeedOf(const Session& s) { return static_cast<PacedFeed&>(s.Feed()); }

// Checks meta (URL, then stream key), normalises its bitrates, builds and starts the pipeline,
// empties the listener's video queue, switches the listener to streaming and starts the session.
// Errors: "listener is nil — call StartListener once at app startup", "server URL empty", "stream key empty",
// "pipeline: <cause>", "pipeline start: <cause>"; on any of them nothing keeps running and the
// listener is not switched to streaming. cfg.Meta is replaced by meta.
[[nodiscard]] Result<std::shared_ptr<Session>> StartStream(std::shared_ptr<listener::Listener> listener,
                                                           StreamMeta meta, SessionConfig cfg = {},
                                                           TickProbeFn tickProbe = {});

}  // namespace velto::ingest
