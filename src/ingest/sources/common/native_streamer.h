// Capture source streamer: the source contract for an input the application captures itself (the
// SDI input). It opens the capture while the source is selected, so that the window sees its
// preview and format, and runs live sessions that push every captured frame and sound block
// straight into the session's WhipPipeline (no pacing loop), with the reconnect loop rebuilding
// that pipeline, the automatic stop and telemetry.
//
// Every operation may be called from any thread. The streamer's mutex guards its state; it is
// held while a capture opens and a session's pipeline starts, never while a pipeline or capture
// stops or telemetry is waited for (those follow after its release, in that order: telemetry,
// WhipPipeline, capture). The capture's callbacks never take the mutex: they read the current
// pipeline from a record replaced whole. Callbacks of a closed capture or an ended session carry
// their generation and do nothing once it has passed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_shared.h"
#include "base/error.h"
#include "ingest/capture/pipeline.h"
#include "ingest/reconnect.h"
#include "ingest/sources/adapter.h"
#include "ingest/stream_meta.h"
#include "ingest/tasks.h"

namespace velto::ingest {
class WhipPipeline;
}

namespace velto::ingest::sources::common {

struct NativeStreamerConfig {
  std::string ID;
  std::string DisplayName;
  std::string Vendor;
  std::string NoSignalMsg;  // the refusal of a start while the input delivers nothing
  // The capture configuration from the current settings; its callbacks are filled here.
  std::function<Result<capture::Config>()> Build;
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
  // Ends any session and closes the capture.
  void Deactivate();
  // Deactivate, then Activate: reopens the capture with the current settings.
  Result<void> Restart();

  // Refusals, in order: "stream already running", the capture's own errors (settings, start),
  // its last error or the no-signal message while no frame has arrived (a card whose driver is
  // missing counts as no signal), "config: %w", "stream key empty. Set it in Ingest Settings",
  // then the WhipPipeline's creation and start errors unchanged. The capture stays open.
  Result<void> StartIngest();
  // Ends the session (the capture stays open): the pipeline's stop error, or success.
  Result<void> StopIngest();
  sources::Status IngestStatus();
  // The delivered format of the open capture; zero while none is open.
  sources::SourceFormat SourceFormat();
  // The capture's 480x270 preview while it is open and live; the arguments do not apply.
  std::vector<uint8_t> LatestPreviewJpeg(int maxSide, int quality);
  // Stored for rebuilt pipelines and passed to the running one; a negative value changes nothing.
  void SetVideoOffsetMs(int32_t ms);
  // 0 always applies; other step counts only while a session runs. Answers the steps in force.
  int SetTestPattern(int steps);

  // For diagnostics: the open capture and the session's current pipeline, or null.
  std::shared_ptr<capture::Pipeline> Capture();
  std::shared_ptr<WhipPipeline> Pipeline();

 private:
  // What the capture callbacks read: the capture generation and the pipeline they feed.
  struct Feed {
    uint64_t capGen = 0;
    std::shared_ptr<WhipPipeline> pipeline;
  };
  // A session taken apart under the mutex, finished after its release.
  struct Detached {
    std::shared_ptr<WhipPipeline> pipeline;
    std::jthread telemetry;
    bool wasRunning = false;
  };

  Result<void> openLocked();
  Detached detachLocked();
  // Waits for the telemetry task, then stops the pipeline; its stop error.
  static Result<void> finish(Detached d);
  void publishLocked();
  void onVideo(uint64_t gen, std::span<const uint8_t> frame, int64_t ptsUs);
  void onAudio(uint64_t gen, std::span<const float> samples, int64_t ptsUs);
  void onCaptureError(uint64_t gen, const std::string& text);
  void onStreamEnded(uint64_t gen, bool refused);
  void runTelemetry(const std::stop_token& stop, uint64_t gen);
  Result<std::shared_ptr<WhipPipeline>> rebuild(uint64_t gen);
  // The reconnect loop's hooks for the session of generation g.
  ReconnectHooks hooksFor(uint64_t g);

  friend struct NativeStreamerTestAccess;

  const NativeStreamerConfig cfg_;
  const std::string whipURL_;

  std::mutex mu_;
  std::shared_ptr<capture::Pipeline> cap_;       // guarded by mu_
  std::shared_ptr<WhipPipeline> pipeline_;       // guarded by mu_
  std::optional<std::stop_source> cancel_;       // guarded by mu_; present exactly while a session runs
  std::string cutNotice_;                        // guarded by mu_
  std::jthread telemetry_;                       // guarded by mu_
  StreamMeta meta_;                              // guarded by mu_
  std::string state_;                            // guarded by mu_
  std::string lastErr_;                          // guarded by mu_
  uint64_t sessGen_ = 0;                         // guarded by mu_
  uint64_t capGen_ = 0;                          // guarded by mu_
  std::atomic<int32_t> offsetMs_{0};
  AtomicSharedPtr<const Feed> feed_;

  // Last member: joined first when the streamer goes away, while everything its tasks use lives.
  TaskGroup tasks_;
};

}  // namespace velto::ingest::sources::common
