// Stream: one live session that carries the host plug-in's frames and sound, as the frame listener
// delivers them, into a WhipPipeline. It paces the host's irregular frames onto the source's frame
// grid, feeds the plug-in's audio ring, reports telemetry and rebuilds a failed pipeline.
//
// Owned by the plug-in source streamer, which starts it with StartStream and ends it with Stop.
// Every public operation may be called from any thread. A session runs five tasks (pacing, ring
// audio, tap audio, telemetry, reconnect) from StartStream until Stop; Stop is the only way to end
// them and joins them all before it stops the pipeline. A stopped session is never restarted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "ingest/source_format.h"
#include "ingest/state.h"
#include "ingest/stream_meta.h"

namespace velto::ingest {

namespace listener {
class Listener;
}

class TaskGroup;
class WhipPipeline;

// A consistent triple, replaced whole on every change.
struct StreamStats {
  int VideoKbps = 0;
  int AudioKbps = 0;       // 0 while the session sends no sound
  std::string LastError;  // the user text of the current connection problem; empty while healthy
};

// The meters' levels: the peak of each side as a fraction of full scale, 0 to 1.
struct AudioPeaks {
  float Left = 0;
  float Right = 0;
};

// Running totals of the pacing loop (telemetry, tests).
struct PacingCounters {
  int64_t Recv = 0;    // frames taken from the listener's video queue
  int64_t Paced = 0;   // frames dropped by pacing, never shown
  int64_t Repeat = 0;  // ticks that offered the current frame again
  int64_t TlBack = 0;  // frames at or behind the previous timeline position
  int64_t TlJump = 0;  // frames more than half a frame beyond the next one on the timeline
};

// Called once when the session ends by itself because the reconnect loop gave up; final is true
// when the server refused the ingest for good. It runs on a task of its own, so it may call Stop.
using StreamEndedFn = std::function<void(bool final)>;

struct StreamOptions {
  // Where onEnded runs. Owned by the session's owner and kept alive beyond every session it
  // started, so that an owner destroying a session under its own lock never waits for an onEnded
  // that wants that lock. Null: the session keeps a group of its own, joined when it goes away.
  TaskGroup* EndedTasks = nullptr;
};

// Measurements: called on the pacing task after every tick with how late the tick ran. Must not
// block.
using TickProbeFn = std::function<void(std::chrono::nanoseconds late)>;

class Stream {
  struct Private {};

 public:
  struct Impl;
  // Made by StartStream only.
  Stream(Private, std::unique_ptr<Impl> impl);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Stops the session if Stop was not called.
  ~Stream();

  // Ends the session, once: the listener stops queuing frames, every task is joined, the pipeline
  // current at that moment is stopped, the streaming activity ends and the state becomes idle.
  // Returns the pipeline's stop error (none in practice); later calls do nothing and return none.
  // Must not be called from one of the session's own tasks (onEnded runs on a task of its own).
  Status Stop();

  // "streaming", "reconnecting", "error" (the reconnect loop gave up) or "idle" (after Stop).
  ingest::State State() const;
  StreamStats Stats() const;
  // Stores the video delay; values of 0 or more also reach the current pipeline and every pipeline
  // the reconnect loop builds later. Negative values are kept but change no pipeline.
  void SetVideoOffsetMs(int32_t ms);
  int32_t VideoOffsetMs() const;
  // The listener's current source format: its stored size and channels with the frame rate the
  // plug-in sent last.
  SourceFormat DetectedSourceFormat() const;
  // Peak levels of the latest audio blocks, falling by a fifth per block as the sound gets quieter.
  AudioPeaks AudioPeak() const;

  // The session's parameters after bitrate normalisation.
  const StreamMeta& Meta() const;
  PacingCounters Counters() const;
  // Whether the process tap supplies the audio instead of the plug-in's ring.
  bool TapActive() const;
  // The current pipeline, or null while the reconnect loop has none; for diagnostics.
  std::shared_ptr<WhipPipeline> Pipeline() const;

 private:
  friend Result<std::shared_ptr<Stream>> StartStream(std::shared_ptr<listener::Listener> listener,
                                                     StreamEndedFn onEnded, StreamMeta meta,
                                                     StreamOptions options, TickProbeFn tickProbe);
  std::unique_ptr<Impl> impl_;
};

// Checks meta (URL, then stream key), normalises its bitrates, builds and starts the pipeline,
// empties the listener's video queue, switches the listener to streaming and starts the tasks.
// Errors: "listener is nil — call StartListener once at app startup", "server URL empty",
// "stream key empty", "pipeline: %w", "pipeline start: %w"; on any of them nothing keeps running
// and the listener is not switched to streaming. onEnded may be empty.
[[nodiscard]] Result<std::shared_ptr<Stream>> StartStream(std::shared_ptr<listener::Listener> listener,
                                                          StreamEndedFn onEnded, StreamMeta meta,
                                                          StreamOptions options, TickProbeFn tickProbe);
[[nodiscard]] inline Result<std::shared_ptr<Stream>> StartStream(std::shared_ptr<listener::Listener> listener,
                                                                 StreamEndedFn onEnded, StreamMeta meta,
                                                                 StreamOptions options = {}) {
  return StartStream(std::move(listener), std::move(onEnded), std::move(meta), options, nullptr);
}

}  // namespace velto::ingest
