// The running capture: a pipeline built from a launch description (DeckLinkLaunch, or a test's
// stand-in with the same element names) that hands out BGRA frames, 48 kHz float stereo audio and
// 480x270 JPEG previews five times a second, tracks the format the card delivers, tells whether
// the input is alive and watches its bus.
//
// Threads: OnVideo, OnAudio and the preview run on GStreamer's streaming threads, one per branch,
// concurrently; OnError on the bus watch thread. The accessors and Stop may be called from any
// thread. The owner must not drop its last reference from inside OnError (the bus watch thread
// is joined when the Pipeline goes away).
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "gstreamer/gstreamer.h"
#include "gstreamer/ptr.h"

namespace velto::ingest::capture {

struct Config {
  std::string Launch;
  // One BGRA frame, rows tightly packed at the delivered width, and its timestamp in µs. The bytes
  // are valid only during the call: push or copy them before returning.
  std::function<void(std::span<const uint8_t> frame, int64_t ptsUs)> OnVideo;
  // One block of interleaved stereo float samples at 48 kHz, valid only during the call.
  std::function<void(std::span<const float> samples, int64_t ptsUs)> OnAudio;
  // The pipeline ended ("Playback ended") or failed ("Output error"); it stops itself afterwards.
  std::function<void(const std::string& text)> OnError;
  // Runs once on the starting thread when the pipeline is parsed and wired, before it plays: the
  // caller binds elements of its own there (an appsrc it feeds). What it keeps of the pipeline it
  // lets go when this Config goes away with the Pipeline.
  std::function<void(GstElement* pipeline)> OnReady;
};

// What reaches the video sink (after any scaling), and what the card produces. 0 until known.
struct Format {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t FpsNum = 0;
  int64_t FpsDen = 0;
  int64_t SrcWidth = 0;
  int64_t SrcHeight = 0;

  bool operator==(const Format&) const = default;
};

class Pipeline {
  struct Private {};

 public:
  Pipeline(Private, Config cfg);
  // Stops the pipeline and joins the bus watch. Not from OnError.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // A copy of the current format.
  capture::Format Format() const;
  // A sample arrived less than 2 s ago.
  bool Live() const;
  // The latest preview JPEG, shared and never changed (a new picture replaces it whole); null
  // before the first, which is kept only once Format() knows the stream's size.
  std::shared_ptr<const std::vector<uint8_t>> PreviewJPEG() const;
  // The latest text passed to OnError.
  std::string LastError() const;
  // Stops the capture; a second call does nothing. Format, preview and last error stay readable.
  void Stop();

  // The element of this name in the running pipeline (vsrc, vsink, ...), or null once stopped.
  gstreamer::ObjectPtr<GstElement> Element(const char* name) const;

 private:
  friend Result<std::shared_ptr<Pipeline>> Start(Config cfg);

  Status wire();
  void onVideoSample(GstSample* sample);
  void onAudioSample(GstSample* sample);
  void onPreviewSample(GstSample* sample);
  void noteCaps(const GstCaps* caps);
  void noteSourceCaps(const GstCaps* caps);
  void touch();
  bool readsCard() const;
  static GstFlowReturn pullSample(GstElement* sink, Pipeline* self, void (Pipeline::*handler)(GstSample*));
  static GstPadProbeReturn onSourceEvent(GstPad* pad, GstPadProbeInfo* info, gpointer self);

  const Config cfg_;
  std::stop_source stop_;  // the bus watch ends on it

  mutable std::shared_mutex mu_;
  gstreamer::ObjectPtr<GstElement> pipeline_;  // guarded by mu_; null once stopped
  capture::Format format_;                     // guarded by mu_
  std::shared_ptr<const std::vector<uint8_t>> preview_;  // guarded by mu_
  std::string lastErr_;                        // guarded by mu_
  // Steady-clock nanoseconds of the latest video or preview sample; 0 before the first. An atomic
  // so that the frame path never waits for a reader.
  std::atomic<int64_t> lastAt_{0};

  // Set once in Start, before PLAYING.
  gstreamer::ObjectPtr<GstElement> vsrc_, asrc_;
  // Raised (release) once the Pipeline is complete, just before PLAYING; every callback on a
  // streaming thread reads it (acquire) first. GStreamer hands its pooled streaming threads their
  // work through GLib's own futexes, which ThreadSanitizer cannot see: this edge is one it can.
  std::atomic<bool> armed_{false};
  capture::Format seen_;                // video streaming thread only: the caps last read

  gstreamer::BusWatch watch_;
};

// Builds, wires and starts the pipeline. Errors: "capture pipeline: %w" (the description does
// not parse), "capture pipeline has no vsink", "capture start: %w" (it refuses to play; the cause
// is of kind kNoDriver when the card's driver is missing). Nothing runs after an error.
[[nodiscard]] Result<std::shared_ptr<Pipeline>> Start(Config cfg);

}  // namespace velto::ingest::capture
