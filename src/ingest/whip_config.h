// How a WHIP pipeline reads its StreamMeta: the normalised encoder settings and the launch
// description built from them. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ingest/stream_meta.h"

namespace velto::ingest {

struct WhipConfig {
  int64_t Width = 0, Height = 0;
  int64_t FpsNum = 25, FpsDen = 1;  // 25/1 when the source has no usable rate
  int64_t FrameDurNs = 40'000'000;  // FpsDen * 1e9 / FpsNum
  int64_t AudioChannels = 2;        // below 1 becomes 2
  bool AudioEnabled = false;
  std::string CongestionControl = "gcc";  // "gcc" or "disabled"
  int MinBitratePct = 20;                 // 1..100
  int StartBitratePct = 100;              // 1..100
  std::string EncoderPreset = "veryfast";
  int64_t MaxBitrate = 0, MinBitrate = 0, StartBitrate = 0;  // bit/s
  int64_t X264Kbps = 0;                                      // StartBitrate / 1000
  int64_t OpusBitrate = 0;                                   // bit/s
  int64_t KeyIntMax = 1;                                     // two seconds of frames, at least 1
};

WhipConfig MakeWhipConfig(const StreamMeta& meta);

// The launch description of the sending pipeline: video enters through the element "vsrc", audio
// (when enabled) through "asrc" mixed with a live silent source, both into the sink "ws".
std::string WhipLaunchDescription(const WhipConfig& c);

// Its inputs alone, for a pipeline that puts other elements behind them: "vsrc" feeds the element
// named videoInto, and (when audio is enabled) the mix of "asrc" and the silent source, as 48 kHz
// stereo, feeds audioInto.
std::string WhipInputsDescription(const WhipConfig& c, std::string_view videoInto, std::string_view audioInto);

}  // namespace velto::ingest
