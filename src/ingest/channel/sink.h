// What the plug-in channel delivers: the five events of the plug-in link and its error lines. The
// frame listener implements Sink; a test or benchmark may implement its own. The channel's receive
// thread calls one method at a time and the sink must return quickly (no blocking, no network).
// Texts are valid for the call only.
#pragma once

#include <cstdint>
#include <string_view>

#include "ingest/frames/surface.h"

namespace velto::ingest::channel {

// A video frame as the plug-in described it.
struct VideoFrameMeta {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fourcc = 0;
  uint32_t fpsNum = 0;
  uint32_t fpsDen = 0;
  int32_t playMode = 0;
  int64_t ptsUs = 0;       // raw monotonic microseconds when the plug-in handed the frame over
  int64_t timelineUs = 0;  // host timeline position; 0 when the plug-in sent none
};

class Sink {
 public:
  virtual void OnPluginConnected(std::string_view version, std::string_view source, int64_t pid) = 0;
  // The surface's one reference now belongs to the sink.
  virtual void OnVideoFrame(frames::Surface surface, const VideoFrameMeta& meta, std::string_view source) = 0;
  virtual void OnAudioBatch(int64_t frames, uint32_t channels, int64_t ptsUs, std::string_view source) = 0;
  virtual void OnControl(std::string_view source, uint32_t flags) = 0;
  virtual void OnPluginDisconnected(std::string_view source) = 0;
  // A fault the user should find in the log; written at error level as it is unless overridden.
  virtual void OnChannelError(std::string_view message);

 protected:
  Sink() = default;
  Sink(const Sink&) = default;
  Sink& operator=(const Sink&) = default;
  virtual ~Sink() = default;
};

}  // namespace velto::ingest::channel
