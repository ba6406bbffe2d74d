/*
 * Fills in a missing video bitrate from width and frame rate, then bounds video and audio.
 */
#include "ingest/stream_meta.h"

namespace velto::ingest {

int VideoBitrateKbps(int64_t width, int64_t /*height*/, int64_t fpsNum, int64_t fpsDen) {
  // Integer division truncates: 60000/1001 gives 59, still high, but 50000/1001 gives 49, which is
  // not.
  const int64_t fps = fpsNum / (fpsDen < 1 ? 1 : fpsDen);
  const bool high = fps >= 50;
  if (width >= 7680) return high ? 30000 : 20000;
  if (width >= 3840) return high ? 12000 : 8000;
  if (width >= 2560) return high ? 6000 : 4000;
  return high ? 3500 : 2500;
}

void NormalizeBitrates(StreamMeta& meta) {
  if (meta.VideoKbps < 1) {
    meta.VideoKbps =
        VideoBitrateKbps(meta.Source.Width, meta.Source.Height, meta.Source.FpsNum, meta.Source.FpsDen);
  }
  // Also caps derived values: 30000 becomes 20000.
  if (meta.VideoKbps > kMaxVideoKbps) meta.VideoKbps = kMaxVideoKbps;
  // Anything below 4, including 0, becomes 128, not 4.
  if (meta.AudioKbps < kMinAudioKbps) {
    meta.AudioKbps = kDefaultAudioKbps;
  } else if (meta.AudioKbps > kMaxAudioKbps) {
    meta.AudioKbps = kMaxAudioKbps;
  }
}

}  // namespace velto::ingest
