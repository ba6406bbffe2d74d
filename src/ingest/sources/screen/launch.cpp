/*
 * Builds GStreamer launch text, keeping no state. A caller takes the session's size from
 * SessionSize and a source fragment from one of the X11 functions or elsewhere, and ScreenLaunch
 * puts the rest behind it. After the tee, one branch carries full-size frames to vsink and another
 * a small JPEG picture to psink; the sound chain stands apart and ends in asink.
 */
#include "ingest/sources/screen/launch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace velto::ingest::sources::screen {
namespace {

constexpr int64_t kMaxW = 1920, kMaxH = 1080, kMinSide = 16;

// Rounds down to an even number, then raises it to 16: 1079.9 gives 1078, 5 gives 16.
int64_t even(double v) {
  return std::max<int64_t>(kMinSide, static_cast<int64_t>(std::floor(v / 2)) * 2);
}

}  // namespace

std::pair<int64_t, int64_t> SessionSize(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return {kMaxW, kMaxH};
  // The 1.0 keeps small targets from being enlarged. 2560 × 1440 gives 0.75 and so 1920 × 1080;
  // 3840 × 20 gives 0.5, and its height of 10 is raised to 16, so very thin targets lose their
  // aspect.
  const double k = std::min({1.0, static_cast<double>(kMaxW) / static_cast<double>(w),
                             static_cast<double>(kMaxH) / static_cast<double>(h)});
  return {even(static_cast<double>(w) * k), even(static_cast<double>(h) * k)};
}

std::string X11WindowSource(unsigned long xid, bool pointer, int64_t fps) {
  return fmt::format("ximagesrc name=vsrc xid={} use-damage=false show-pointer={} ! video/x-raw,framerate={}/1", xid,
                     pointer, fps);
}

std::string X11MonitorSource(int64_t x, int64_t y, int64_t w, int64_t h, bool pointer, int64_t fps) {
  // endx and endy are inclusive, hence the minus one: x 1920 with w 1920 ends at 3839.
  return fmt::format(
      "ximagesrc name=vsrc startx={} starty={} endx={} endy={} use-damage=false show-pointer={} ! "
      "video/x-raw,framerate={}/1",
      x, y, x + w - 1, y + h - 1, pointer, fps);
}

std::string ScreenLaunch(const LaunchPlan& p) {
  // videoconvert and videoscale pass buffers through untouched when nothing is to be done.
  std::string launch = fmt::format(
      "{} ! videoconvert n-threads=0 ! video/x-raw,format=BGRx ! videoscale add-borders=true n-threads=0 ! "
      "video/x-raw,width={},height={},pixel-aspect-ratio=1/1 ! tee name=vt ",
      p.VideoSource, p.Width, p.Height);
  // The source is never held up: small leaky queues, sinks that keep only the newest samples.
  launch +=
      "vt. ! queue max-size-buffers=4 max-size-bytes=0 max-size-time=0 leaky=downstream ! appsink name=vsink "
      "emit-signals=false sync=false max-buffers=2 drop=true ";
  // videorate thins the frames out to five a second first, so that scaling and JPEG encoding are
  // spent only on those kept.
  launch +=
      "vt. ! queue max-size-buffers=1 leaky=downstream ! videorate ! video/x-raw,framerate=5/1 ! videoscale "
      "add-borders=true ! video/x-raw,width=480,height=270,pixel-aspect-ratio=1/1 ! videoconvert ! jpegenc "
      "quality=70 ! appsink name=psink emit-signals=false sync=false max-buffers=1 drop=true ";
  constexpr const char* kAudioTail =
      "! audioconvert ! audioresample ! audio/x-raw,format=F32LE,rate=48000,channels=2 ! queue max-size-buffers=8 "
      "leaky=downstream ! appsink name=asink emit-signals=false sync=false ";
  if (p.Sound == "app") {
    // do-timestamp stamps buffers as they arrive, so the feeder may push them without times of its
    // own.
    launch += fmt::format(
        "appsrc name=asrc is-live=true format=time do-timestamp=true "
        "caps=\"audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved\" {}",
        kAudioTail);
  } else if (p.Sound == "system") {
    // Both times are in microseconds: 40 ms of buffer, read in pieces of 10 ms.
    launch += fmt::format(
        "pulsesrc name=asrc device=@DEFAULT_MONITOR@ client-name=\"velto monitor\" buffer-time=40000 "
        "latency-time=10000 {}",
        kAudioTail);
  }
  return launch;
}

}  // namespace velto::ingest::sources::screen
