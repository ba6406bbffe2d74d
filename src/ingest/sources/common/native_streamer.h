// Capture source streamer: the source contract for an input the application captures itself (the
// SDI input, a screen, a USB device). It opens the capture while the source is selected, so that
// the window sees its preview and format, and runs live sessions (ingest::Session) whose feed is
// the capture's callbacks: every captured frame and sound block is pushed straight into the
// session, no pacing loop.
//
// A capture source is a NativeStreamerConfig (identity, the no-signal refusal, Build: the capture
// configuration from the current settings, and what a lost capture does) plus an adapter deriving
// StreamerSource<NativeStreamer>.
//
// A capture that fails or loses its input mid-session either ends the session with the notice
// "The source failed: <cause>" (CaptureLoss::End, the SDI input) or holds it (CaptureLoss::Hold):
// the session stays up at its size and frame rate showing LossPicture, IngestStatus().LastError
// shows LossText(cause), and the streamer reopens the capture with Build every second, and at once
// when the adapter calls Reopen (a device monitor seeing the device back); once frames flow again
// the text clears. The adapter may also hold the session itself while the capture keeps running
// (Hold/ReleaseHold, a closed window): frames are dropped and the still picture repeats.
//
// Every operation may be called from any thread. The streamer's mutex guards the capture and the
// hold; it is held while a capture opens and a session starts or stops, and is taken before the
// session slot's. The capture's callbacks never take it: they read the current session and
// capture from a record replaced whole, and callbacks of a closed capture carry their generation
// and do nothing once it has passed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/atomic_shared.h"
#include "base/error.h"
#include "ingest/capture/pipeline.h"
#include "ingest/session.h"
#include "ingest/sources/adapter.h"
#include "ingest/stream_meta.h"
#include "ingest/tasks.h"

namespace velto::ingest {
class WhipPipeline;
}

namespace velto::ingest::sources::common {

// What a capture that fails or loses its input does to a running session.
enum class CaptureLoss {
  End,   // the session ends with "The source failed: <cause>"
  Hold,  // the session stays up on a picture while the capture is reopened
};

struct NativeStreamerConfig {
  std::string ID;
  std::string DisplayName;
  std::string Vendor;
  std::string NoSignalMsg;  // the refusal of a start while the input delivers nothing
  // The capture configuration from the current settings; its callbacks are filled here.
  std::function<Result<capture::Config>()> Build;
  CaptureLoss OnCaptureLoss = CaptureLoss::End;
  // With Hold: the picture shown and the status text for the capture's error text (empty: "The
  // source failed: <cause>").
  HoldPicture LossPicture = HoldPicture::LastFrame;
  std::function<std::string(const std::string& cause)> LossText = nullptr;
};

class NativeStreamer {
 public:
  // whipURL: the WHIP endpoint every session sends to.
  NativeStreamer(NativeStreamerConfig config, std::string whipURL);
  // Ends any session, closes the capture and joins the streamer's tasks.
  ~NativeStreamer();
  NativeStreamer(const NativeStreamer&) = delete;
  NativeStreamer& operator=(const NativeStreamer&) = delete;

  const std::string& ID() const noexcept { return cfg_.ID; }
  const std::string& DisplayName() const noexcept { return cfg_.DisplayName; }
  const std::string& Vendor() const noexcept { return cfg_.Vendor; }

  // Opens the capture unless it is open: the builder's error or the capture's start error.
  Result<void> Activate();
  // Ends any session, closes the capture and stops reopening it.
  void Deactivate();
  // Deactivate, then Activate: reopens the capture with the current settings.
  Result<void> Restart();

  // Refusals, in order: "stream already running", the capture's own errors (settings, start),
  // its last error or the no-signal message while no frame has arrived (a card whose driver is
  // missing counts as no signal), "config: <cause>", "stream key empty. Set it in Ingest
  // Settings", then the WhipPipeline's creation and start errors unchanged. The capture stays open.
  Result<void> StartIngest();
  // Ends the session (the capture stays open): the pipeline's stop error, or success.
  Result<void> StopIngest();
  sources::Status IngestStatus();
  // The delivered format of the open capture; zero while none is open.
  sources::SourceFormat SourceFormat();
  // The capture's 480x270 preview while it is open and live; the arguments do not apply.
  std::vector<uint8_t> LatestPreviewJpeg(int maxSide, int quality);
  // Reaches the running session (see Session::SetVideoOffsetMs); a negative value changes nothing.
  void SetVideoOffsetMs(int32_t ms);
  // 0 always applies; other step counts only while a session runs. Answers the steps in force.
  int SetTestPattern(int steps);

  // With CaptureLoss::Hold: try to reopen a lost capture now instead of at the next second.
  void Reopen();
  // Holds the running session, and any started while the hold lasts, on picture with text while
  // the capture keeps running; ReleaseHold ends it (a capture loss meanwhile takes over the text
  // until frames flow again, then this hold applies again).
  void Hold(std::string text, HoldPicture picture);
  void ReleaseHold();

  // For diagnostics: the open capture and the session's current pipeline and session, or null.
  std::shared_ptr<capture::Pipeline> Capture();
  std::shared_ptr<WhipPipeline> Pipeline();
  std::shared_ptr<ingest::Session> Session();

 private:
  // What the capture callbacks read: the open capture's generation, the session it feeds and the
  // hold to apply once frames flow again after a loss. It holds no capture: a streaming thread
  // must never drop a capture's last reference.
  struct Record {
    uint64_t capGen = 0;
    std::shared_ptr<ingest::Session> session;
    std::shared_ptr<std::atomic<bool>> lossHeld;  // set while a loss holds the session
    std::optional<std::pair<std::string, HoldPicture>> adapterHold;
  };
  class CaptureFeed;

  Result<void> openLocked();
  void closeLocked(std::shared_ptr<capture::Pipeline>& out);
  void publishLocked();
  void onVideo(uint64_t gen, std::span<const uint8_t> frame, int64_t ptsUs);
  void onAudio(uint64_t gen, std::span<const float> samples, int64_t ptsUs);
  void onCaptureError(uint64_t gen, const std::string& text);
  void runReopen();

  const NativeStreamerConfig cfg_;
  const std::string whipURL_;

  std::mutex mu_;
  std::condition_variable reopenWake_;
  std::shared_ptr<capture::Pipeline> cap_;  // guarded by mu_
  uint64_t capGen_ = 0;                     // guarded by mu_
  bool lost_ = false;                       // guarded by mu_; a lost capture waits to be reopened
  bool reopenNow_ = false;                  // guarded by mu_
  bool reopening_ = false;                  // guarded by mu_; the reopen task runs
  std::shared_ptr<std::atomic<bool>> lossHeld_;                          // guarded by mu_
  std::optional<std::pair<std::string, HoldPicture>> adapterHold_;  // guarded by mu_
  AtomicSharedPtr<const Record> rec_;
  AtomicSharedPtr<capture::Pipeline> capRead_;  // cap_ for the readers that may not take mu_

  // Stopped before the tasks are joined and the capture closes.
  SessionSlot slot_;
  // Last member: joined first when the streamer goes away, while everything its tasks use lives.
  TaskGroup tasks_;
};

}  // namespace velto::ingest::sources::common
