// velto-transmit: the host plug-in's side of the link as a program of its own. It finds the
// application, sends connect, video frames (sealed memfd surfaces) from a GStreamer source with a
// frame counter burned in, audio batches written to the shared ring, control and disconnect, and
// scripts the host behaviours the application must survive (bursts, stalls, scrubbing, timeline
// jumps and steps back, another source id). While the application is gone it renders nothing and
// waits for it with a growing pause, announcing itself again when it is back.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "glib/options.h"
#include "ingest/channel/wire.h"
#include "ingest/frames/monotonic.h"
#include "ingest/frames/surface.h"
#include "plugin_link.h"
#include "whip-test-endpoint/frame_stamp.h"

namespace {

namespace ch = velto::ingest::channel;
namespace frames = velto::ingest::frames;
using velto::transmit::PluginLink;
using Clock = std::chrono::steady_clock;

constexpr const char* kSummary =
    "The host plug-in's side of the link: finds the application and sends it frames, sound and\n"
    "control messages, scripted like a host.";
constexpr const char* kScriptHelp = R"(Steps of --script (comma-separated, run in order):
  play:N      N frames paced at the frame rate, play mode 1
  burst:N     N frames back to back without pacing
  stall:MS    nothing sent for MS milliseconds
  scrub:N     N frames in scrub mode (2), timeline jumping back and forth
  stop:N      N frames in stop mode (0), timeline standing still
  jump:MS     move the timeline by MS milliseconds (may be negative)
  back:N      step the timeline back N frames
  source:ID   use another source id from now on (sends connect)
  control:F   send a control message with flags F
  connect / disconnect
)";

std::atomic<bool> gInterrupted{false};

struct Options {
  std::string source = "premiere";
  std::string launch = "videotestsrc pattern=smpte horizontal-speed=8";
  int width = 1920;
  int height = 1080;
  uint32_t fpsNum = 60;
  uint32_t fpsDen = 1;
  int64_t frames = -1;
  std::string script;
  bool audio = false;
  bool tap = false;
  double tapFreq = 440;
  bool stamp = false;
  std::optional<uint32_t> control;
  double waitSeconds = 0;
  bool disconnect = true;
  bool stats = false;
  // More than the application ever holds at once (video queue 8, preview, the frame on air,
  // fallback), so a surface comes round again only after the application has let go of it.
  int pool = 16;
};

struct Stats {
  int64_t videoRendered = 0;  // frames copied into a surface (only while connected)
  int64_t videoSent = 0;
  int64_t videoSkipped = 0;  // not connected, or the send failed or was late
  int64_t audioSent = 0;
  int64_t audioDropped = 0;
};

template <typename T>
bool parseNumber(std::string_view s, T& out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A 3x5 bitmap per digit, one row per 3 bits, drawn big in the top-left corner so that a person
// (and a test reading the pixels) can tell frames apart.
constexpr std::array<std::array<uint8_t, 5>, 10> kDigits{{
    {7, 5, 5, 5, 7},
    {2, 6, 2, 2, 7},
    {7, 1, 7, 4, 7},
    {7, 1, 7, 1, 7},
    {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7},
    {7, 1, 1, 1, 1},
    {7, 5, 7, 5, 7},
    {7, 5, 7, 1, 7},
}};

void burnCounter(uint8_t* pixels, std::size_t stride, int width, int height, int64_t counter) {
  const std::string text = std::to_string(counter);
  const int scale = std::max(2, height / 108);
  const int boxW = static_cast<int>(text.size()) * 4 * scale + scale;
  const int boxH = 7 * scale;
  for (int y = 0; y < boxH && y < height; ++y) {
    for (int x = 0; x < boxW && x < width; ++x) {
      uint8_t* p = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      const int cx = (x - scale) / scale;
      const int cy = (y - scale) / scale;
      bool on = false;
      if (x >= scale && y >= scale && cy < 5) {
        const int digit = cx / 4;
        const int col = cx % 4;
        if (digit < static_cast<int>(text.size()) && col < 3) {
          on = (kDigits[static_cast<std::size_t>(text[static_cast<std::size_t>(digit)] - '0')]
                       [static_cast<std::size_t>(cy)] >>
                (2 - col)) &
               1;
        }
      }
      const uint8_t v = on ? 255 : 0;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
}

class Transmitter {
 public:
  Transmitter(const Options& o, PluginLink& link) : o_(o), link_(link) {}

  bool OpenSource() {
    const std::string desc = fmt::format(
        "{} ! videorate ! videoconvert ! videoscale ! "
        "video/x-raw,format=BGRA,width={},height={},framerate={}/{} ! "
        "appsink name=velto_sink max-buffers=2 sync=false",
        o_.launch, o_.width, o_.height, o_.fpsNum, o_.fpsDen);
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(desc.c_str(), &err);
    if (pipeline_ == nullptr || err != nullptr) {
      std::fprintf(stderr, "velto-transmit: pipeline: %s\n", err != nullptr ? err->message : "failed");
      if (err != nullptr) g_error_free(err);
      return false;
    }
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "velto_sink");
    return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }

  ~Transmitter() {
    if (pipeline_ != nullptr) gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (sink_ != nullptr) gst_object_unref(sink_);
    if (pipeline_ != nullptr) gst_object_unref(pipeline_);
  }

  // One frame from the source into a new surface, sent with the current play mode and timeline.
  // Without the application the frame is only counted: nobody would receive it.
  bool SendFrame(int32_t playMode) {
    if (!link_.Ensure()) {
      SkipFrame();
      return true;
    }
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 5 * GST_SECOND);
    if (sample == nullptr) return false;  // end of the source
    frames::Surface* surface = nextSurface();
    if (surface != nullptr) {
      GstVideoInfo info;
      GstVideoFrame frame;
      if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
          gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
        const auto* src = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        const auto srcStride = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
        uint8_t* dst = surface->MutablePixels();
        const std::size_t row = static_cast<std::size_t>(o_.width) * 4;
        for (int y = 0; y < o_.height; ++y) {
          std::memcpy(dst + static_cast<std::size_t>(y) * surface->BytesPerRow(),
                      src + static_cast<std::size_t>(y) * srcStride, row);
        }
        gst_video_frame_unmap(&frame);
      }
      burnCounter(surface->MutablePixels(), surface->BytesPerRow(), o_.width, o_.height, counter_);
      ++stats_.videoRendered;
    }
    gst_sample_unref(sample);
    ++counter_;

    if (surface != nullptr && link_.Connected()) {
      if (o_.stamp) {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        const auto ms = static_cast<uint16_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1'000'000);
        velto::whiptest::StampCounter(surface->MutablePixels(), o_.width, o_.height, ms);
      }
      const ch::VideoMeta meta{.width = static_cast<uint32_t>(o_.width),
                               .height = static_cast<uint32_t>(o_.height),
                               .fpsNum = o_.fpsNum,
                               .fpsDen = o_.fpsDen,
                               .playMode = playMode,
                               .ptsUs = frames::velto_monotonic_us(),
                               .source = link_.Source(),
                               .timelineUs = timelineUs_};
      if (link_.Send(ch::EncodeVideo(meta), surface->Descriptor(), velto::transmit::kMediaDeadline)) {
        ++stats_.videoSent;
      } else {
        ++stats_.videoSkipped;
      }
    } else {
      ++stats_.videoSkipped;
    }
    if (audio_) sendAudio();
    return true;
  }

  // A frame of the host's that no application receives.
  void SkipFrame() {
    ++counter_;
    ++stats_.videoSkipped;
  }

  // The surface to render the next frame into: the next one of the pool, or a new one.
  frames::Surface* nextSurface() {
    // Turns of the pool follow the frames rendered: skipped frames take no surface.
    const std::size_t slot = o_.pool > 0 ? static_cast<std::size_t>(stats_.videoRendered % o_.pool) : 0;
    if (o_.pool == 0 || pool_.size() <= slot) {
      auto s = frames::Surface::Create(o_.width, o_.height);
      if (!s) return nullptr;
      if (o_.pool == 0) pool_.clear();
      pool_.push_back(std::move(*s));
    }
    return &pool_[slot];
  }

  void EnableAudio(velto::transmit::AudioRingWriter writer) { audio_.emplace(std::move(writer)); }

  void SendControl(uint32_t flags) { link_.SetControl(flags); }

  void SendDisconnect() {
    if (!link_.Connected()) return;
    (void)link_.Send(ch::EncodeDisconnect({.pid = ::getpid(), .source = link_.Source()}), -1,
                     velto::transmit::kControlDeadline);
  }

  int64_t FrameDurationUs() const { return 1000000LL * o_.fpsDen / o_.fpsNum; }
  int64_t FrameDurationNs() const { return 1000000000LL * o_.fpsDen / o_.fpsNum; }
  void MoveTimeline(int64_t us) { timelineUs_ += us; }
  const Stats& Counts() const { return stats_; }

 private:
  void sendAudio() {
    // 48 kHz stereo: the frames of one video frame, carrying the remainder so the rate is exact.
    audioAcc_ += 48000LL * o_.fpsDen;
    const int64_t frames = audioAcc_ / o_.fpsNum;
    audioAcc_ %= o_.fpsNum;
    samples_.resize(static_cast<std::size_t>(frames) * 2);
    for (int64_t i = 0; i < frames; ++i) {
      const float v =
          0.25f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(phase_++) / 48000.0));
      samples_[static_cast<std::size_t>(i) * 2] = v;
      samples_[static_cast<std::size_t>(i) * 2 + 1] = v;
    }
    if (!audio_->Write(samples_)) {
      ++stats_.audioDropped;
      return;
    }
    if (link_.Connected() &&
        link_.Send(ch::EncodeAudio(
                       {.frames = frames, .ptsUs = frames::velto_monotonic_us(), .source = link_.Source()}),
                   -1, velto::transmit::kMediaDeadline)) {
      ++stats_.audioSent;
    }
  }

  const Options& o_;
  PluginLink& link_;
  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;
  int64_t counter_ = 0;
  int64_t timelineUs_ = 0;
  Stats stats_;
  std::vector<frames::Surface> pool_;
  std::optional<velto::transmit::AudioRingWriter> audio_;
  std::vector<float> samples_;
  int64_t audioAcc_ = 0;
  int64_t phase_ = 0;
};

// The host's own output as a host plays it: a tone on a playback stream of this process through
// the desktop's sound server, the sound the application's process tap records.
class SoundServerTone {
 public:
  ~SoundServerTone() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  bool Start(double freq) {
    const std::string desc = fmt::format(
        "audiotestsrc is-live=true volume=0.5 freq={} ! audio/x-raw,format=F32LE,rate=48000,channels=2 ! "
        "pulsesink client-name=velto-transmit",
        freq);
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(desc.c_str(), &err);
    if (pipeline_ == nullptr || err != nullptr) {
      std::fprintf(stderr, "velto-transmit: sound server tone: %s\n", err != nullptr ? err->message : "failed");
      if (err != nullptr) g_error_free(err);
      return false;
    }
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      std::fprintf(stderr, "velto-transmit: sound server tone: no sound server to play through\n");
      return false;
    }
    return true;
  }

 private:
  GstElement* pipeline_ = nullptr;
};

struct Step {
  std::string op;
  std::string arg;
};

std::optional<std::vector<Step>> parseScript(std::string_view script) {
  std::vector<Step> steps;
  while (!script.empty()) {
    const auto comma = script.find(',');
    const std::string_view item = script.substr(0, comma);
    script = comma == std::string_view::npos ? std::string_view{} : script.substr(comma + 1);
    const auto colon = item.find(':');
    Step s{std::string(item.substr(0, colon)),
           colon == std::string_view::npos ? "" : std::string(item.substr(colon + 1))};
    static constexpr std::array<std::string_view, 11> kOps{"play",    "burst",   "stall",     "scrub",
                                                           "stop",    "jump",    "back",      "source",
                                                           "control", "connect", "disconnect"};
    if (std::find(kOps.begin(), kOps.end(), s.op) == kOps.end()) return std::nullopt;
    steps.push_back(std::move(s));
  }
  return steps;
}

// Runs the steps; false when the source ended early.
bool runScript(const std::vector<Step>& steps, Transmitter& t, PluginLink& link) {
  // Whole nanoseconds, as the application's own frame period: whole microseconds would make 30 fps
  // run 10 ppm fast, and the application's latency creep up with it.
  const auto frameDuration = std::chrono::nanoseconds(t.FrameDurationNs());
  auto next = Clock::now();
  auto paced = [&](int64_t n, int32_t mode, auto&& beforeFrame) {
    for (int64_t i = 0; (n < 0 || i < n) && !gInterrupted; ++i) {
      if (!link.Ensure()) {
        // The application is gone: wait for it (or for this frame's time, if later) without
        // waking for every frame; the host's frames of that time are lost, as with a real host.
        link.WaitForService(std::max(next, link.NextAttempt()));
        const auto now = Clock::now();
        for (; next <= now && (n < 0 || i < n) && !link.Connected(); ++i) {
          beforeFrame(i);
          t.SkipFrame();
          next += frameDuration;
        }
        --i;  // the loop's step: the next frame is tried again
        continue;
      }
      beforeFrame(i);
      if (!t.SendFrame(mode)) return false;
      next += frameDuration;
      const auto now = Clock::now();
      if (next > now) {
        std::this_thread::sleep_until(next);
      } else if (now - next > 10 * frameDuration) {
        next = now;  // a slow source: do not try to catch up in a burst
      }
    }
    return true;
  };
  for (const Step& s : steps) {
    if (gInterrupted) break;
    int64_t n = 0;
    (void)parseNumber(s.arg, n);
    if (s.op == "play") {
      if (!paced(s.arg.empty() ? -1 : n, 1, [&](int64_t i) {
            if (i > 0) t.MoveTimeline(t.FrameDurationUs());
          })) {
        return false;
      }
    } else if (s.op == "burst") {
      for (int64_t i = 0; i < n && !gInterrupted; ++i) {
        t.MoveTimeline(t.FrameDurationUs());
        if (!t.SendFrame(1)) return false;
      }
      next = Clock::now();
    } else if (s.op == "stall") {
      std::this_thread::sleep_for(std::chrono::milliseconds(n));
      next = Clock::now();
    } else if (s.op == "scrub") {
      if (!paced(n, 2, [&](int64_t i) { t.MoveTimeline((i % 2 == 0 ? 7 : -4) * t.FrameDurationUs()); })) {
        return false;
      }
    } else if (s.op == "stop") {
      if (!paced(n, 0, [](int64_t) {})) return false;
    } else if (s.op == "jump") {
      t.MoveTimeline(n * 1000);
    } else if (s.op == "back") {
      if (!paced(n, 1, [&](int64_t) { t.MoveTimeline(-t.FrameDurationUs()); })) return false;
    } else if (s.op == "source") {
      link.SetSource(s.arg);
    } else if (s.op == "control") {
      t.SendControl(static_cast<uint32_t>(n));
    } else if (s.op == "connect") {
      link.SetSource(link.Source());
    } else if (s.op == "disconnect") {
      t.SendDisconnect();
    }
  }
  return true;
}

// A string option's value, owned again by us.
std::optional<std::string> taken(gchar* value) {
  const velto::glib::GCharPtr owned(value);
  if (!owned) return std::nullopt;
  return std::string(owned.get());
}

// The command line (GStreamer's own options included, which also start GStreamer); nullopt after
// a usage error has been printed.
std::optional<Options> parseArgs(int& argc, char**& argv) {
  Options o;
  gchar* source = nullptr;
  gchar* launch = nullptr;
  gchar* size = nullptr;
  gchar* fps = nullptr;
  gchar* script = nullptr;
  gchar* control = nullptr;
  gboolean audio = FALSE;
  gboolean tap = FALSE;
  gdouble tapFreq = o.tapFreq;
  gboolean stamp = FALSE;
  gboolean noDisconnect = FALSE;
  gboolean stats = FALSE;
  gint64 frames = o.frames;
  gint pool = o.pool;
  gdouble wait = o.waitSeconds;
  const GOptionEntry entries[] = {
      {"source", 0, 0, G_OPTION_ARG_STRING, &source, "Source id of the messages (default premiere)", "ID"},
      {"launch", 0, 0, G_OPTION_ARG_STRING, &launch,
       "GStreamer launch description of the picture (default: moving test bars)", "DESC"},
      {"size", 0, 0, G_OPTION_ARG_STRING, &size, "Frame size (default 1920x1080)", "WxH"},
      {"fps", 0, 0, G_OPTION_ARG_STRING, &fps, "Frame rate (default 60/1)", "N[/D]"},
      {"frames", 0, 0, G_OPTION_ARG_INT64, &frames,
       "Frames to play when no --script is given (default: until interrupted)", "N"},
      {"script", 0, 0, G_OPTION_ARG_STRING, &script, "Comma-separated steps, run in order (see below)", "STEPS"},
      {"audio", 0, 0, G_OPTION_ARG_NONE, &audio,
       "Write a 440 Hz tone to the audio ring with every frame and send audio batches", nullptr},
      {"tap", 0, 0, G_OPTION_ARG_NONE, &tap,
       "Play a tone through the sound server (a playback stream of this process) and ask the application to "
       "record it with its process tap (control flag bit 0, added to --control)",
       nullptr},
      {"tap-freq", 0, 0, G_OPTION_ARG_DOUBLE, &tapFreq, "Frequency of the --tap tone in Hz (default 440)", "HZ"},
      {"control", 0, 0, G_OPTION_ARG_STRING, &control, "Send a control message with flags F after connecting",
       "F"},
      {"wait", 0, 0, G_OPTION_ARG_DOUBLE, &wait,
       "Wait up to S seconds for the application before starting (default 0)", "S"},
      {"pool", 0, 0, G_OPTION_ARG_INT, &pool,
       "Render into N surfaces used in turn, as a host's surface pool does (default 16); 0 makes a new "
       "surface for every frame",
       "N"},
      {"no-disconnect", 0, 0, G_OPTION_ARG_NONE, &noDisconnect, "End without sending disconnect (like a host "
       "that crashed)", nullptr},
      {"stamp", 0, 0, G_OPTION_ARG_NONE, &stamp,
       "Stamp each frame as it is sent with the milliseconds of CLOCK_MONOTONIC (low 16 bits, the test "
       "endpoint's frame counter blocks), so a receiver on this machine can tell how old the picture is",
       nullptr},
      {"stats", 0, 0, G_OPTION_ARG_NONE, &stats, "Print a JSON summary on standard output at the end", nullptr},
      {}};
  const velto::glib::OptionContextPtr ctx(g_option_context_new(nullptr));
  g_option_context_set_summary(ctx.get(), kSummary);
  g_option_context_set_description(ctx.get(), kScriptHelp);
  g_option_context_add_main_entries(ctx.get(), entries, nullptr);
  g_option_context_add_group(ctx.get(), gst_init_get_option_group());
  if (!velto::glib::ParseCommandLine(ctx.get(), argc, argv)) return std::nullopt;

  const auto sourceArg = taken(source);
  const auto launchArg = taken(launch);
  const auto sizeArg = taken(size);
  const auto fpsArg = taken(fps);
  const auto scriptArg = taken(script);
  const auto controlArg = taken(control);
  if (sourceArg) o.source = *sourceArg;
  if (launchArg) o.launch = *launchArg;
  if (scriptArg) o.script = *scriptArg;
  o.audio = audio != FALSE;
  o.tap = tap != FALSE;
  if (tapFreq <= 0 || tapFreq >= 24000) {
    velto::glib::UsageError("--tap-freq takes a frequency between 0 and 24000 Hz");
    return std::nullopt;
  }
  o.tapFreq = tapFreq;
  o.stamp = stamp != FALSE;
  o.disconnect = noDisconnect == FALSE;
  o.stats = stats != FALSE;
  o.frames = frames;
  o.waitSeconds = wait;
  if (sizeArg) {
    const std::string_view v = *sizeArg;
    const auto x = v.find('x');
    if (x == std::string_view::npos || !parseNumber(v.substr(0, x), o.width) ||
        !parseNumber(v.substr(x + 1), o.height) || o.width <= 0 || o.height <= 0) {
      velto::glib::UsageError("--size takes WxH with positive numbers, not " + *sizeArg);
      return std::nullopt;
    }
  }
  if (fpsArg) {
    const std::string_view v = *fpsArg;
    const auto slash = v.find('/');
    if (!parseNumber(v.substr(0, slash), o.fpsNum) ||
        (slash != std::string_view::npos && !parseNumber(v.substr(slash + 1), o.fpsDen)) || o.fpsNum == 0 ||
        o.fpsDen == 0) {
      velto::glib::UsageError("--fps takes N or N/D with positive numbers, not " + *fpsArg);
      return std::nullopt;
    }
  }
  if (controlArg) {
    uint32_t flags = 0;
    if (!parseNumber(std::string_view(*controlArg), flags)) {
      velto::glib::UsageError("--control takes a number of flags, not " + *controlArg);
      return std::nullopt;
    }
    o.control = flags;
  }
  if (o.tap) o.control = o.control.value_or(0) | 1U;
  if (pool < 0) {
    velto::glib::UsageError("--pool takes 0 or more surfaces");
    return std::nullopt;
  }
  o.pool = pool;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parseArgs(argc, argv);
  if (!options) return velto::glib::kUsageExit;
  const Options& o = *options;
  const auto steps = parseScript(
      o.script.empty() ? (o.frames < 0 ? std::string("play") : fmt::format("play:{}", o.frames)) : o.script);
  if (!steps) return velto::glib::UsageError("--script has a step it does not know: " + o.script);
  std::signal(SIGINT, [](int) { gInterrupted = true; });
  std::signal(SIGTERM, [](int) { gInterrupted = true; });

  // The host and its picture come first; the plug-in then finds the application and tells it
  // its control state on every connection.
  PluginLink link(o.source);
  Transmitter t(o, link);
  if (!t.OpenSource()) return 1;
  if (o.audio) {
    auto writer = velto::transmit::AudioRingWriter::Attach();
    if (!writer) {
      std::fprintf(stderr, "velto-transmit: audio ring: %s\n", writer.error().Message().c_str());
      return 1;
    }
    t.EnableAudio(std::move(*writer));
  }
  SoundServerTone tone;
  if (o.tap && !tone.Start(o.tapFreq)) return 1;
  if (o.control) t.SendControl(*o.control);
  const auto waitUntil = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(o.waitSeconds));
  while (!link.Ensure() && Clock::now() < waitUntil && !gInterrupted) link.WaitForService(waitUntil);
  runScript(*steps, t, link);
  if (o.disconnect) t.SendDisconnect();

  if (o.stats) {
    const Stats& s = t.Counts();
    std::printf(
        "{\"connections\":%d,\"connectSent\":%d,\"videoRendered\":%lld,\"videoSent\":%lld,"
        "\"videoSkipped\":%lld,\"audioSent\":%lld,\"audioDropped\":%lld,\"controlSent\":%d}\n",
        link.Connections(), link.ConnectsSent(), static_cast<long long>(s.videoRendered),
        static_cast<long long>(s.videoSent), static_cast<long long>(s.videoSkipped),
        static_cast<long long>(s.audioSent), static_cast<long long>(s.audioDropped), link.ControlsSent());
  }
  return 0;
}
