/*
 * Fills in defaults for a stream's settings and writes the GStreamer launch text from them.
 * MakeWhipConfig replaces unusable rates, channel counts and percentages, and the description
 * functions format its values without checking them again. WhipLaunchDescription puts the sink
 * first and appends WhipInputsDescription, whose branches link to the sink by name.
 */
#include "ingest/whip_config.h"

#include <fmt/format.h>

namespace velto::ingest {

WhipConfig MakeWhipConfig(const StreamMeta& meta) {
  WhipConfig c;
  c.Width = meta.Source.Width;
  c.Height = meta.Source.Height;
  if (meta.Source.FpsNum >= 1 && meta.Source.FpsDen >= 1) {
    c.FpsNum = meta.Source.FpsNum;
    c.FpsDen = meta.Source.FpsDen;
    // Cut to whole nanoseconds: 30000/1001 gives 33366666. The check above also keeps FpsDen from
    // being a zero divisor in KeyIntMax.
    c.FrameDurNs = c.FpsDen * 1'000'000'000 / c.FpsNum;
  }
  c.AudioChannels = meta.Source.AudioChannels < 1 ? 2 : meta.Source.AudioChannels;
  c.AudioEnabled = meta.AudioEnabled;
  c.CongestionControl = meta.CongestionControl == "disabled" ? "disabled" : "gcc";
  c.MinBitratePct = meta.MinBitratePct >= 1 && meta.MinBitratePct <= 100 ? meta.MinBitratePct : 20;
  c.StartBitratePct = meta.StartBitratePct >= 1 && meta.StartBitratePct <= 100 ? meta.StartBitratePct : 100;
  c.EncoderPreset = meta.EncoderPreset.empty() ? "veryfast" : meta.EncoderPreset;

  const int64_t kbps = meta.VideoKbps;
  c.MaxBitrate = kbps * 1000;
  // Multiplied before dividing so nothing is cut: 6000 kbit/s at 20 percent gives 1200000 bit/s.
  c.MinBitrate = kbps * c.MinBitratePct * 1000 / 100;
  c.StartBitrate = kbps * c.StartBitratePct * 1000 / 100;
  c.X264Kbps = c.StartBitrate / 1000;
  c.OpusBitrate = int64_t{meta.AudioKbps} * 1000;
  // 30000/1001 gives 59; a rate below one frame in two seconds gives 0 and is raised to 1.
  c.KeyIntMax = 2 * c.FpsNum / c.FpsDen;
  if (c.KeyIntMax == 0) c.KeyIntMax = 1;
  return c;
}

std::string WhipLaunchDescription(const WhipConfig& c) {
  return fmt::format(
             "whipclientsink name=ws congestion-control={} max-bitrate={} min-bitrate={} start-bitrate={} "
             "video-caps=video/x-h264 ",
             c.CongestionControl, c.MaxBitrate, c.MinBitrate, c.StartBitrate) +
         WhipInputsDescription(c, "ws", "ws");
}

std::string WhipInputsDescription(const WhipConfig& c, std::string_view videoInto, std::string_view audioInto) {
  // The queue is limited by its four frames alone and drops the oldest when full, so a slow sink
  // does not hold up the push. do-timestamp is off because pushFrame stamps the buffers; asrc
  // below has it on because PushAudio sets no time.
  std::string d = fmt::format(
      "appsrc name=vsrc is-live=true do-timestamp=false format=time block=false "
      "caps=\"video/x-raw,format=BGRA,width={},height={},framerate={}/{}\""
      " ! queue max-size-buffers=4 max-size-bytes=0 max-size-time=0 leaky=downstream ! {}. ",
      c.Width, c.Height, c.FpsNum, c.FpsDen, videoInto);
  if (c.AudioEnabled) {
    d += fmt::format(
        // The mixer's output is pinned: left open, it settles on the first format offered (the
        // silence source's mono) and the sound goes out in mono.
        "audiomixer name=amix ! capsfilter name=amixcaps caps=\"audio/x-raw,rate=48000,channels=2\" ! {}. "
        "audiotestsrc is-live=true wave=silence ! audioconvert ! amix. "
        "appsrc name=asrc is-live=true do-timestamp=true format=time block=false "
        "caps=\"audio/x-raw,format=F32LE,rate=48000,channels={},layout=interleaved\""
        " ! queue max-size-buffers=8 leaky=downstream ! audioconvert ! audioresample ! amix.",
        audioInto, c.AudioChannels);
  }
  return d;
}

}  // namespace velto::ingest
