// Frame listener: the receiving end of the host plug-in link. It owns the plug-in frame channel's
// service and turns its events into queues and state for the stream session, the audio feeder, the
// source streamers and the window.
// The channel events (the channel::Sink methods) run on the channel thread, one at a time, and
// never block; every public operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/channel/channel.h"
#include "ingest/channel/sink.h"
#include "ingest/frames/surface.h"
#include "ingest/listener/bounded_queue.h"
#include "ingest/source_format.h"

namespace velto::ingest::listener {

// One queued video frame. The entry owns one surface reference; whoever takes it out of the queue
// owns that reference and releases it (the handle does so when it goes away).
struct VideoFrameRef {
  frames::Surface IOSurfaceRetained;
  int64_t PtsUs = 0;  // raw monotonic microseconds (velto_monotonic_us) when the plug-in handed it over
  int64_t TlUs = 0;   // host timeline position, microseconds; 0 when the plug-in sent none
};

// A notice that the plug-in wrote Frames audio frames into the ring.
struct AudioBatch {
  int64_t Frames = 0;
  int64_t PtsUs = 0;
};

// The wake-up notice for the audio feeder: control state, current source or a host process changed.
struct ControlNotice {};

// A text read and replaced whole by several threads. Source ids are short, so the copy stays in
// the string's own storage and the lock is held for a few instructions.
class AtomicText {
 public:
  std::string Load() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Store(std::string_view text) {
    std::lock_guard lock(mu_);
    text_.assign(text);
  }
  // Stores text and returns the previous value.
  std::string Exchange(std::string_view text) {
    std::lock_guard lock(mu_);
    std::string old = text_;
    text_.assign(text);
    return old;
  }
  bool Equals(std::string_view text) const {
    std::lock_guard lock(mu_);
    return text_ == text;
  }
  bool Empty() const {
    std::lock_guard lock(mu_);
    return text_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class Listener final : public channel::Sink {
 public:
  Listener(std::size_t videoCapacity, std::size_t audioCapacity);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Stops the listener if Stop has not run.
  ~Listener();

  // Runs once: stops the channel (joining its thread), releases every queued frame, closes the
  // video and audio queues, releases the preview and the black surface.
  void Stop();

  // Receiving ends. A closed queue means the listener was stopped.
  BoundedQueue<VideoFrameRef>& VideoChan() noexcept { return video_; }
  BoundedQueue<AudioBatch>& AudioChan() noexcept { return audio_; }
  BoundedQueue<ControlNotice>& ControlChanged() noexcept { return ctl_; }
  // Length and capacity of the video queue.
  std::pair<std::size_t, std::size_t> QueueLen() const { return {video_.Len(), video_.Cap()}; }
  // Takes every queued frame without waiting and releases it.
  void DrainVideo();
  // true first resets the dropped-frame count; frames are queued only while streaming.
  void SetStreaming(bool on);
  int64_t DroppedCount() const noexcept { return framesDropped_.load(); }
  int64_t DisconnectGen() const noexcept { return disconnectGen_.load(); }
  int32_t PlayMode() const noexcept { return playMode_.load(); }

  // Source bookkeeping. An empty id is never registered nor known.
  void RegisterSource(std::string_view id);
  bool KnownSource(std::string_view id) const;
  // Also sets the channel's filter (first 15 bytes) so frames and audio of other ids stop there.
  void SetSelectedSource(std::string_view id);
  std::string SelectedSource() const { return selected_.Load(); }
  std::string CurrentSource() const { return currentSource_.Load(); }

  // Per-source questions; the ...For forms answer "nothing" when another source is current.
  bool PluginConnected() const noexcept { return connected_.load(); }
  bool PluginConnectedFor(std::string_view id) const;
  // Time since the latest accepted frame; one hour when there was none since start or disconnect.
  std::chrono::nanoseconds LastFrameAge() const;
  std::chrono::nanoseconds LastFrameAgeFor(std::string_view id) const;
  // The detected format, with the frame rate the plug-in sent last; all zero when none.
  ingest::SourceFormat SourceFormat() const;
  ingest::SourceFormat SourceFormatFor(std::string_view id) const;
  // JPEG of the latest frame, at most longestEdge pixels on its longer side; none without a frame.
  // Encodes on the caller's thread; never holds the preview lock while encoding.
  std::optional<std::vector<uint8_t>> LatestPreviewJpeg(int32_t longestEdge, int32_t quality) const;
  std::optional<std::vector<uint8_t>> LatestPreviewJpegFor(std::string_view id, int32_t longestEdge,
                                                           int32_t quality) const;

  // Control state for the audio feeder.
  bool AudioTapWanted() const;
  uint64_t HostPID() const;

  // A surface to repeat when frames stop: the latest real picture, else a cached black surface of
  // the detected size (or width x height, 1920 x 1080 when those are 0 or less). The caller owns the
  // returned reference; empty when no black surface could be made.
  frames::Surface FallbackSurface(int64_t width, int64_t height);

  // The channel's events (channel thread).
  void OnPluginConnected(std::string_view version, std::string_view source, int64_t pid) override;
  void OnVideoFrame(frames::Surface surface, const channel::VideoFrameMeta& meta,
                    std::string_view source) override;
  void OnAudioBatch(int64_t frames, uint32_t channels, int64_t ptsUs, std::string_view source) override;
  void OnControl(std::string_view source, uint32_t flags) override;
  void OnPluginDisconnected(std::string_view source) override;

 private:
  friend std::shared_ptr<Listener> StartListener(std::size_t videoCapacity, std::size_t audioCapacity,
                                                 const std::vector<std::string>& sources);

  bool accepts(std::string_view source) const;
  bool currentIsOther(std::string_view id) const;
  void setCurrentSource(std::string_view id);
  void wake();
  void publish(ingest::SourceFormat format);
  std::shared_ptr<const ingest::SourceFormat> detected() const;

  // Set once by StartListener before the listener is shared, stopped by Stop, freed last.
  std::unique_ptr<channel::Service> channel_;
  BoundedQueue<VideoFrameRef> video_;
  BoundedQueue<AudioBatch> audio_;
  std::atomic<bool> connected_{false};
  std::once_flag stopOnce_;
  AtomicText selected_;
  AtomicText currentSource_;
  mutable std::mutex knownMu_;
  std::set<std::string, std::less<>> known_;  // guarded by knownMu_
  std::atomic<uint32_t> ctlFlags_{0};
  AtomicText ctlSource_;
  mutable std::mutex pidsMu_;
  std::map<std::string, uint64_t, std::less<>> hostPIDs_;  // guarded by pidsMu_
  BoundedQueue<ControlNotice> ctl_{1};
  // Replaced whole, never modified; the lock covers only the pointer copy (libstdc++'s atomic
  // shared_ptr is not understood by ThreadSanitizer).
  mutable std::mutex sourceMu_;
  std::shared_ptr<const ingest::SourceFormat> source_;  // guarded by sourceMu_
  std::atomic<bool> streaming_{false};
  std::atomic<int64_t> framesDropped_{0};
  std::atomic<int64_t> srcFpsNum_{0};
  std::atomic<int64_t> srcFpsDen_{0};
  std::atomic<uint64_t> refusedFps_{0};  // the last refused rate (num << 32 | den), logged once
  std::atomic<int32_t> playMode_{0};
  mutable std::mutex previewMu_;
  frames::Surface previewSurf_;  // guarded by previewMu_
  std::atomic<int64_t> lastFrameAt_{0};
  std::atomic<int64_t> disconnectGen_{0};
  std::mutex blackMu_;
  frames::Surface blackSurf_;  // guarded by blackMu_
  int64_t blackW_ = 0;         // guarded by blackMu_
  int64_t blackH_ = 0;         // guarded by blackMu_
};

// Creates a listener with the given queue capacities (8 and 256 at start-up), registers the
// plug-in sources it serves and only then starts its plug-in channel service: a plug-in already
// waiting connects the moment the service is up, and its hello must find its source known. The
// listener is returned even when the channel could not start (another instance owns the name); it
// then never receives anything.
std::shared_ptr<Listener> StartListener(std::size_t videoCapacity, std::size_t audioCapacity,
                                        const std::vector<std::string>& sources = {});

}  // namespace velto::ingest::listener
