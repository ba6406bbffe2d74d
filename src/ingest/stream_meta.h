// Parameters of one live session and the rules that complete and bound its bitrates.
// Filled by the source streamers from the settings and the detected format; the WHIP pipeline and
// the reconnect loop build from it. Plain values and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "ingest/source_format.h"

namespace velto::ingest {

inline constexpr int kMaxVideoKbps = 20000;
inline constexpr int kDefaultAudioKbps = 128;
inline constexpr int kMinAudioKbps = 4;
inline constexpr int kMaxAudioKbps = 510;

// A session keeps its StreamMeta unchanged from start to end once normalised.
struct StreamMeta {
  std::string URL;
  std::string StreamKey;
  SourceFormat Source;
  int VideoKbps = 0;  // 0: derive from the frame size and rate
  int AudioKbps = 0;
  bool AudioEnabled = false;
  std::string CongestionControl;  // "gcc" or "disabled"
  int MinBitratePct = 0;
  int StartBitratePct = 0;
  std::string EncoderPreset;
  int VideoOffsetMs = 0;
};

// Completes a video bitrate left at 0 from the source format and bounds both bitrates.
void NormalizeBitrates(StreamMeta& meta);

// The video bitrate for a source of this width and frame rate (whole frames per second; a
// denominator below 1 counts as 1). The height does not matter.
int VideoBitrateKbps(int64_t width, int64_t height, int64_t fpsNum, int64_t fpsDen);

}  // namespace velto::ingest
