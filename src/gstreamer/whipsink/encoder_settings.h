// The encoder and payloader settings of a WHIP stream, owned here: the sink fills them in on the
// elements it makes when no encoder-setup or payloader-setup handler configured them, and the
// application's handlers apply the same lists with the values of their stream. Any thread.
#pragma once

#include <gst/gst.h>

#include <string>
#include <utility>
#include <vector>

namespace velto::gstreamer::whipsink {

// Property names and values in their textual form ("zerolatency", "false", "120").
using PropertyList = std::vector<std::pair<const char*, std::string>>;

struct X264Settings {
  long long bitrateKbps = 2048;
  std::string speedPreset = "ultrafast";
  long long keyIntMax = 120;  // frames between periodic key frames
};

// x264enc for real-time delivery: the stream's bitrate, preset and key-frame interval, with the
// zero-latency tune, automatic threads, no adaptive B-frame decision, a 120 ms VBV buffer and no
// scene-cut key frames (a busy picture would otherwise become a key frame whose size overruns
// that buffer and loses packets).
PropertyList X264Properties(const X264Settings& s);

// opusenc: in-band forward error correction on (what it spends follows the reported loss).
PropertyList OpusProperties();

// The H.264 level (level_idc, 10 × the level: 31 for 3.1) a stream of this size, rate and maximum
// bitrate needs: the lowest whose frame size, macroblock rate and bitrate limits it fits (ITU-T
// H.264 Table A-1). Unknown size or rate (0) gives 4.0, enough for 1080p30. The sink makes the
// encoder produce this level and offers it, so the offer's profile-level-id tells the truth.
int H264LevelIdc(int width, int height, int fpsNum, int fpsDen, long long maxKbps);
// Its form in caps: "3.1", "1b" never (level 1b is not chosen).
std::string H264LevelText(int levelIdc);
// profile-level-id (RFC 6184) of a constrained-baseline stream at levelIdc: "42c01f".
std::string ConstrainedBaselineProfileLevelId(int levelIdc);

// rtph264pay (video) or rtpopuspay: SPS and PPS with every key frame and no waiting to aggregate
// (video), and 1200-byte packets, which leave room for SRTP and header extensions below the path
// MTU of tunnels and IPv6.
PropertyList PayloaderProperties(bool video);

// Sets name on obj from its textual form, clamped into the property's range. A property obj lacks
// or a text that does not convert is skipped (the element keeps its default); false then.
bool ApplyProperty(GObject* obj, const char* name, const std::string& text);
void ApplyProperties(GstElement* element, const PropertyList& props);

}  // namespace velto::gstreamer::whipsink
