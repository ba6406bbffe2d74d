// WhipPipeline: one GStreamer pipeline that encodes raw BGRA video and 32-bit float audio as H.264
// and Opus and sends them to a WHIP endpoint through "whipclientsink". It places every frame on a
// fixed output grid, configures the encoders the sink creates, turns server and peer failures into
// a user text with a final flag, delays video by the source's offset and counts what it delivered.
//
// Threads: video is pushed from one thread at a time (it alone owns the grid and the content hash),
// audio from one or two; read-outs, SetVideoOffsetMs, LastError and Stop from any thread.
// GStreamer's own threads run the signal handlers and probes, and one bus watcher (asleep until a
// message comes) runs from Start until Stop. A pipeline is never restarted: after a failure its owner builds a new one.
#pragma once

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "gstreamer/gstreamer.h"
#include "gstreamer/ptr.h"
#include "ingest/frames/surface.h"
#include "ingest/output_grid.h"
#include "ingest/stream_meta.h"
#include "ingest/whip_config.h"
#include "ingest/whip_health.h"

namespace velto::ingest {

struct DeliveryCounters {
  int64_t CopyFail = 0;   // no buffer could be allocated, mapped or filled
  int64_t PushFail = 0;   // the video source refused the buffer
  int64_t GridDrop = 0;   // the grid had no free slot
  int64_t GridSkip = 0;   // slots skipped because the pusher fell behind
  int64_t EncFrames = 0;  // H.264 encoder output buffers
  int64_t EncBytes = 0;
  int64_t EncIdr = 0;  // key-frame buffers
  int64_t EncFku = 0;  // force-key-unit requests reaching the encoder
  int64_t GridAhead = 0;  // frames refused because their slot lay more than two periods ahead

  bool operator==(const DeliveryCounters&) const = default;
};

struct AVLatencyMs {
  int64_t Video = 0;  // age of the last video frame at its push
  int64_t Audio = 0;  // age of the last audio block at its push
  int64_t Skew = 0;   // video minus audio
};

class WhipPipeline {
  struct Private {};

 public:
  WhipPipeline(Private, WhipConfig cfg);
  WhipPipeline(const WhipPipeline&) = delete;
  WhipPipeline& operator=(const WhipPipeline&) = delete;
  // Stops the pipeline if Stop was not called, disconnects every handler and probe. Must not run
  // on a GStreamer streaming thread of this pipeline.
  ~WhipPipeline();

  // Sets PLAYING and starts the bus watcher. A failed state change is returned as it is; the
  // caller then calls Stop.
  [[nodiscard]] Status Start();
  // Sets NULL and waits for it, ends the bus watcher and forgets the pipeline. Idempotent; never
  // fails (a failed state change is not reported). LastError survives it.
  Status Stop();

  // Copies the surface (the caller keeps its reference) into a new buffer on the next grid slot,
  // `slots` periods after the previous one. True when the video source accepted it.
  bool PushVideo(frames::VeltoSurface* surface, int64_t capture_us, int slots);
  // The same for a packed BGRA frame of exactly width × height × 4 bytes, one period on. With keep,
  // a reference to the pushed picture (read-only) lands there for PushRepeat.
  bool PushVideoPacked(std::span<const uint8_t> frame, int64_t capture_us,
                       gstreamer::BufferPtr* keep = nullptr);
  // A kept picture of this size again, one period on; black for none or another size.
  bool PushRepeat(GstBuffer* picture);
  // Interleaved samples with the channel count of the pipeline's audio caps.
  bool PushAudio(std::span<const float> samples, int64_t capture_us);

  // Delays the encoded video by ms against the sound; negative values are ignored.
  void SetVideoOffsetMs(int32_t ms);

  // The user text of the current connection problem; empty while healthy.
  std::string LastError() const;
  // True once an error no reconnect can cure was recorded.
  bool LastErrorFinal() const;

  // "packets-sent=… bytes-sent=…", "no consumer yet", or why the sink's stats are unreadable.
  std::string RTPStats() const;
  DeliveryCounters DeliveryStats() const;
  int64_t UniquePushed() const { return content_unique_.load(std::memory_order_relaxed); }
  AVLatencyMs AVLatency() const;
  bool HasAudioTimestamp() const { return a_latency_us_.load(std::memory_order_relaxed) != 0; }

  const WhipConfig& Config() const { return cfg_; }
  // Unique per pipeline in this process, never reused: telemetry tells pipelines apart by it.
  uint64_t Id() const { return id_; }
  // True when the audio branch exists.
  bool HasAudio() const { return asrc_ != nullptr; }

 private:
  friend Result<std::shared_ptr<WhipPipeline>> NewWhipPipeline(const StreamMeta& meta);
  friend struct WhipPipelineTestAccess;

  template <typename Fill>
  bool pushFrame(int64_t capture_us, int slots, Fill&& fill, gstreamer::BufferPtr* keep = nullptr);
  bool runningTime(int64_t& out_ns) const;
  void noteContent(const uint8_t* data);
  void applyVideoOffset();
  bool onBusMessage(GstMessage* msg);

  // Signal handlers and probes; user data is the WhipPipeline, which disconnects them all before
  // it goes away.
  static gboolean onEncoderSetup(GstElement* ws, const gchar* consumer, const gchar* pad, GstElement* enc,
                                 gpointer self);
  static gboolean onPayloaderSetup(GstElement* ws, const gchar* consumer, const gchar* pad, GstElement* pay,
                                   gpointer self);
  static GstPadProbeReturn onEncoderEvent(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn onEncoderBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer self);

  const WhipConfig cfg_;
  const uint64_t id_;

  mutable std::mutex mu_;  // guards pipeline_, last_err_, last_err_final_
  gstreamer::ObjectPtr<GstElement> pipeline_;
  std::string last_err_;
  bool last_err_final_ = false;

  gstreamer::ObjectPtr<GstElement> vsrc_;
  gstreamer::ObjectPtr<GstElement> asrc_;  // null without audio
  gstreamer::ObjectPtr<GstElement> ws_;
  gstreamer::ObjectPtr<GstBufferPool> pool_;  // frame buffers, recycled once downstream lets go
  const int64_t vsize_;

  std::atomic<bool> peer_lost_{false};  // the sink posted a final peer-lost message
  std::atomic<int64_t> v_latency_us_{0};
  std::atomic<int64_t> a_latency_us_{0};
  std::atomic<int32_t> video_offset_ms_{0};
  std::atomic<GstPad*> enc_src_pad_{nullptr};  // kept alive by handles_.pads

  OutputGrid grid_;                 // video pusher only
  uint64_t content_last_hash_ = 0;  // video pusher only
  std::atomic<int64_t> content_unique_{0};
  std::atomic<int64_t> copy_fail_{0}, push_fail_{0}, grid_drop_{0}, grid_skip_{0}, grid_ahead_{0};
  std::atomic<int64_t> enc_frames_{0}, enc_bytes_{0}, enc_idr_{0}, enc_fku_{0};

  // What the handlers connected, so that all of it can be undone before this object goes away.
  struct Handles {
    std::mutex mu;
    std::vector<std::pair<gstreamer::ObjectPtr<GstPad>, gulong>> probes;   // encoder src pad probes
    std::vector<gstreamer::ObjectPtr<GstPad>> pads;                        // every encoder src pad seen
  } handles_;

  gstreamer::BusWatch bus_watcher_;
};

// Builds and links a pipeline for meta in the NULL state; nothing is sent until Start.
[[nodiscard]] Result<std::shared_ptr<WhipPipeline>> NewWhipPipeline(const StreamMeta& meta);

}  // namespace velto::ingest
