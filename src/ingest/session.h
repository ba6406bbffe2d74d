// Session: one live session from a source to a WHIP endpoint, whatever the source. It owns the
// session's WhipPipeline and its life (start, the reconnect loop that rebuilds it, stop), the
// automatic stop, the telemetry task, the idle inhibitor while it runs, the video offset in force,
// its typed state and the hold (a picture kept on the output grid while the source is away).
// Pictures and sound come from a Feed: paced by the feed itself (the plug-in listener's pacing
// loop, see stream.h) or pushed into PushVideoPacked/PushAudio by a capture's callbacks.
//
// SessionSlot is what a source streamer owns: one session at a time, ended when it ends by itself,
// with the notice the idle status shows afterwards.
//
// Threads: every public operation may be called from any thread, except that video is pushed by
// one thread at a time (the feed's). A session runs its reconnect and telemetry tasks (and, for a
// feed that may go quiet, the repeat task) from Start until Stop; Stop joins them, then ends the
// feed, then stops the pipeline. The automatic stop and OnEnded run on tasks of the owner's group.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ingest/frames/surface.h"
#include "ingest/state.h"
#include "ingest/stream_meta.h"
#include "ingest/tasks.h"

namespace velto::ingest {

class WhipPipeline;

// A consistent triple, replaced whole on every change.
struct StreamStats {
  int VideoKbps = 0;
  int AudioKbps = 0;      // 0 while the session sends no sound
  std::string LastError;  // the hold's text, else the connection problem; empty while healthy
};

// The meters' levels: the peak of each side as a fraction of full scale, 0 to 1.
struct AudioPeaks {
  float Left = 0;
  float Right = 0;
};

// Why a session ended by itself.
enum class EndReason {
  Cut,       // the reconnect loop gave up
  Refused,   // the server refused the ingest for good
  AutoStop,  // the maximum duration passed or the source stayed gone
};

// The notices a session that ended by itself leaves for the idle status.
inline constexpr const char* kRefusedNotice =
    "The streaming server refused this ingest. It stays refused until it is allowed again on the server.";
inline constexpr const char* kCutNotice =
    "The stream was cut. The connection to the server is gone. Press Start to reconnect.";
// The notice for a reason: one of the two above, empty for the automatic stop.
std::string_view EndedNotice(EndReason r);

// What a held session shows on its output grid.
enum class HoldPicture {
  LastFrame,  // the last picture the feed delivered (black when it delivered none)
  Black,
};

class Session;

// A session's source of pictures and sound. The session calls these on its own threads.
class Feed {
 public:
  virtual ~Feed() = default;
  // The first pipeline runs: start delivering into s (PushVideo*, PushAudio). Errors abort the
  // start (nothing keeps running).
  virtual Status Begin(Session& s) = 0;
  // Stop delivering and join the feed's threads; once, from Stop.
  virtual void End() = 0;
  // A rebuilt pipeline is about to take over (frames that waited through the outage are stale).
  virtual void Rebuilt() {}
  // Once a second on the telemetry task: log the feed's telemetry line for the session's state
  // and current pipeline (null during a reconnect).
  virtual void Telemetry(State st, const WhipPipeline* p) = 0;
};

struct SessionConfig {
  StreamMeta Meta;  // checked and normalised by Start
  // The automatic stop: after AutoStopHours, or once SourceConnected answered false for
  // AutoStopSourceGoneMin minutes (each when above 0).
  int64_t AutoStopHours = 0;
  int64_t AutoStopSourceGoneMin = 0;
  std::function<bool()> SourceConnected;
  // The session ended by itself (the reconnect loop gave up, or the automatic stop): called once,
  // on a task of EndedTasks, so that it may call Stop. May be empty.
  std::function<void(EndReason)> OnEnded;
  // Owned by the session's owner and kept alive beyond every session it started, so that an owner
  // destroying a session under its own lock never waits for an OnEnded that wants that lock.
  // Null: the session keeps a group of its own, joined when it goes away.
  TaskGroup* EndedTasks = nullptr;
  // A feed that may go quiet (a capture that can lose its input): while no picture came for two
  // frame periods, or while held, the session repeats the last picture (or black) on the grid so
  // that the receiver keeps the session's size and rate.
  bool RepeatWhileQuiet = false;
};

class Session {
  struct Private {};

 public:
  struct Impl;
  Session(Private, std::unique_ptr<Impl> impl);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Stops the session if Stop was not called.
  ~Session();

  // Checks the meta (URL, then stream key), normalises its bitrates, builds and starts the
  // pipeline, begins the feed, takes the idle inhibitor and starts the tasks. Errors: "server URL
  // empty", "stream key empty", the pipeline's creation and start errors wrapped by `wrap`'s two
  // prefixes when given, else unchanged, the feed's Begin error; nothing keeps running after one.
  struct ErrorPrefixes {
    std::string Create, Start;
  };
  [[nodiscard]] static Result<std::shared_ptr<Session>> Start(SessionConfig cfg, std::unique_ptr<Feed> feed,
                                                              ErrorPrefixes wrap = {});

  // Ends the session, once: every task is joined, the feed ends, the pipeline current at that
  // moment is stopped, the idle inhibitor is given back and the state becomes idle. Returns the
  // pipeline's stop error; later calls do nothing and return none. Not from the session's own
  // tasks (OnEnded runs on a task of the owner's).
  Status Stop();

  ingest::State State() const;
  StreamStats Stats() const;
  // Stores the video delay (VideoOffsetMs answers it); values of 0 or more also reach the current
  // pipeline and every pipeline the reconnect loop builds later. A negative value changes no
  // pipeline: the offset in force stays.
  void SetVideoOffsetMs(int32_t ms);
  int32_t VideoOffsetMs() const;
  // The session's parameters after bitrate normalisation.
  const StreamMeta& Meta() const;
  // Peak levels of the latest audio blocks, falling by a fifth per block.
  AudioPeaks AudioPeak() const;
  // The current pipeline, or null while the reconnect loop has none or after Stop.
  std::shared_ptr<WhipPipeline> Pipeline() const;
  // The feed the session was started with; lives as long as the session.
  ingest::Feed& Feed() const;

  // ---- delivery, from the feed ----
  // A surface on the next grid slot `slots` periods on (the paced feed).
  bool PushVideo(const frames::Surface& surface, int64_t ptsUs, int slots);
  // A packed BGRA frame of the session's size (a capture). Dropped while held.
  bool PushVideoPacked(std::span<const uint8_t> frame, int64_t ptsUs);
  // Interleaved samples at the session's channel count; the meters follow them.
  bool PushAudio(std::span<const float> samples, int64_t ptsUs);

  // ---- the hold ----
  // Keeps the session up without pictures from the feed: frames pushed meanwhile are dropped, the
  // picture repeats on the grid (with RepeatWhileQuiet) and Stats().LastError shows text. A
  // second Hold replaces the text and picture. Release ends it; frames show again at once.
  void Hold(std::string text, HoldPicture picture);
  void Release();
  bool Held() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// One source's live session at a time. Every operation may be called from any thread; the slot's
// mutex serialises start, stop and the end of a session by itself, and is held while a session
// starts or stops.
class SessionSlot {
 public:
  SessionSlot() = default;
  // Stops a running session and joins the slot's tasks.
  ~SessionSlot();
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

  // "stream already running" while one runs; else clears the notice and starts a session
  // (Session::Start's errors unchanged). cfg.OnEnded and cfg.EndedTasks are the slot's: a session
  // that ends by itself is stopped and leaves its notice. onStarted, when given, runs under the
  // slot's mutex with the new session before Start returns (the owner wires its callbacks).
  Result<void> Start(SessionConfig cfg, std::unique_ptr<Feed> feed, Session::ErrorPrefixes wrap = {},
                     const std::function<void(const std::shared_ptr<Session>&)>& onStarted = {});
  // Stops the running session (waiting for it); success when none runs. Keeps the notice.
  Status Stop();
  // Stops s if it is still the running session and leaves notice for the idle status.
  void End(const std::shared_ptr<Session>& s, std::string notice);
  // The running session, or null.
  std::shared_ptr<Session> Current() const;
  // The notice of the last session that ended by itself; empty once a new one starts.
  std::string Notice() const;
  // Runs fn under the slot's mutex with the running session (or null): a decision that must not
  // race a start or stop.
  template <typename Fn>
  auto WithCurrent(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(cur_);
  }

 private:
  void onEnded(uint64_t gen, EndReason r);
  Status stopLocked();

  mutable std::mutex mu_;
  std::shared_ptr<Session> cur_;  // guarded by mu_
  uint64_t gen_ = 0;              // guarded by mu_; counts sessions started
  std::string notice_;            // guarded by mu_

  // Last member: joined first when the slot goes away, while everything its tasks use lives.
  TaskGroup tasks_;
};

}  // namespace velto::ingest
