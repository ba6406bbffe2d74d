// whip-push: pushes synthetic frames and a tone through a WhipPipeline, the way a live session
// does, and prints the session's telemetry lines every second and a summary at the end.
//   whip-push (--url URL [--token T] | --local) [--size 1920x1080] [--fps 30/1] [--seconds 60]
//             [--no-audio] [--packed] [--preset veryfast] [--kbps 0] [--cc gcc|disabled]  (--help)
// --local streams to an in-process test WHIP endpoint and adds what it decoded to the summary.
// Exit status 0 when the pipeline stayed healthy and lost no frame on this side after the first
// second of output (gridDrop, copyFail, pushFail unchanged from then on).
#include <fmt/format.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "glib/options.h"
#include "ingest/frames/monotonic.h"
#include "ingest/frames/surface.h"
#include "ingest/telemetry.h"
#include "ingest/whip_pipeline.h"
#include "logging/logging.h"
#include "whip-test-endpoint/endpoint.h"

namespace {

using namespace std::chrono_literals;
using velto::ingest::DeliveryCounters;
using velto::ingest::WhipPipeline;
namespace frames = velto::ingest::frames;

// These defaults hold for whatever the command line leaves out; parse refuses a result with
// neither or both of url and local.
struct Options {
  std::string url, token = "whip-push";
  bool local = false, audio = true, packed = false;
  int64_t width = 1920, height = 1080, fps_num = 30, fps_den = 1;
  int seconds = 60, kbps = 0;
  std::string preset = "veryfast", cc = "gcc";
};

[[noreturn]] void usage(std::string_view why) {
  std::exit(velto::glib::UsageError(why));  // NOLINT(concurrency-mt-unsafe): argument errors, before any thread
}

// A failure to set the run up, before any thread of ours.
[[noreturn]] void fail(std::string_view why) {
  fmt::print(stderr, "whip-push: {}\n", why);
  std::exit(1);  // NOLINT(concurrency-mt-unsafe)
}

// The command line, GStreamer's own options included; ends the program on a usage error.
Options parse(int& argc, char**& argv) {
  Options o;
  gchar* url = nullptr;
  gchar* token = nullptr;
  gchar* size = nullptr;
  gchar* fps = nullptr;
  gchar* preset = nullptr;
  gchar* cc = nullptr;
  gboolean local = FALSE;
  gboolean noAudio = FALSE;
  gboolean packed = FALSE;
  // Seeded from the defaults, because GLib leaves the variable alone when the option is not given.
  gint seconds = o.seconds;
  gint kbps = o.kbps;
  const GOptionEntry entries[] = {
      {"url", 0, 0, G_OPTION_ARG_STRING, &url, "WHIP endpoint to stream to", "URL"},
      {"token", 0, 0, G_OPTION_ARG_STRING, &token, "Bearer token for the endpoint (default whip-push)", "T"},
      {"local", 0, 0, G_OPTION_ARG_NONE, &local,
       "Stream to an in-process test endpoint and add what it decoded to the summary", nullptr},
      {"size", 0, 0, G_OPTION_ARG_STRING, &size, "Frame size (default 1920x1080)", "WxH"},
      {"fps", 0, 0, G_OPTION_ARG_STRING, &fps, "Frame rate (default 30/1)", "N/D"},
      {"seconds", 0, 0, G_OPTION_ARG_INT, &seconds, "How long to stream (default 60)", "S"},
      {"no-audio", 0, 0, G_OPTION_ARG_NONE, &noAudio, "Video only", nullptr},
      {"packed", 0, 0, G_OPTION_ARG_NONE, &packed, "Push packed frames instead of shared surfaces", nullptr},
      {"preset", 0, 0, G_OPTION_ARG_STRING, &preset, "x264 speed preset (default veryfast)", "NAME"},
      {"kbps", 0, 0, G_OPTION_ARG_INT, &kbps, "Video bitrate, 0 derives it from the size and rate (default 0)",
       "N"},
      {"cc", 0, 0, G_OPTION_ARG_STRING, &cc, "Congestion control, gcc or disabled (default gcc)", "MODE"},
      {}};
  const velto::glib::OptionContextPtr ctx(g_option_context_new(nullptr));
  g_option_context_set_summary(ctx.get(),
                               "Pushes synthetic frames and a tone through the live session's WHIP pipeline and "
                               "prints its telemetry.\nExit status 0 when no frame was lost on this side after "
                               "the first second of output.");
  g_option_context_add_main_entries(ctx.get(), entries, nullptr);
  // Parsing with this group also initialises GStreamer, which is why there is no separate gst_init
  // call.
  g_option_context_add_group(ctx.get(), gst_init_get_option_group());
  if (!velto::glib::ParseCommandLine(ctx.get(), argc, argv)) std::exit(velto::glib::kUsageExit);  // NOLINT(concurrency-mt-unsafe)

  // GLib allocates the option strings; these owners free them when parse returns.
  const velto::glib::GCharPtr urlArg(url), tokenArg(token), sizeArg(size), fpsArg(fps), presetArg(preset), ccArg(cc);
  if (urlArg) o.url = urlArg.get();
  if (tokenArg) o.token = tokenArg.get();
  if (presetArg) o.preset = presetArg.get();
  if (ccArg) o.cc = ccArg.get();
  o.local = local != FALSE;
  o.audio = noAudio == FALSE;
  o.packed = packed != FALSE;
  o.seconds = seconds;
  o.kbps = kbps;
  if (sizeArg && std::sscanf(sizeArg.get(), "%ldx%ld", &o.width, &o.height) != 2) usage("--size WxH");
  if (fpsArg && std::sscanf(fpsArg.get(), "%ld/%ld", &o.fps_num, &o.fps_den) != 2) usage("--fps N/D");
  // The two sides are equal when both options are missing (true and true) or both are given (false
  // and false), and either case is an error.
  if (o.url.empty() == !o.local) usage("give either --url or --local");
  // Also keeps zero out of the later divisions by width, height and fps_num.
  if (o.width < 16 || o.height < 16 || o.fps_num < 1 || o.fps_den < 1 || o.seconds < 1)
    usage("bad size or rate");
  return o;
}

// A picture that changes every frame: a white column sweeping over a gradient. Only the columns
// that change are painted, so that the harness itself stays cheap at any frame size.
void paintColumns(uint8_t* dst, size_t stride, int64_t w, int64_t h, int64_t x0, int64_t x1, int64_t bar) {
  for (int64_t y = 0; y < h; ++y) {
    uint8_t* row = dst + static_cast<size_t>(y) * stride;
    // Clamped to the picture: at width 1000 a bar starting at column 992 is painted only up to
    // column 999.
    for (int64_t x = std::max<int64_t>(x0, 0); x < std::min(x1, w); ++x) {
      uint8_t* px = row + x * 4;
      const bool white = x >= bar && x < bar + 16;
      // The gradient follows the position, so a column the bar has left can be restored without a
      // stored background: at width 1920, column 960 gets 127.
      px[0] = white ? 255 : static_cast<uint8_t>(x * 255 / w);
      px[1] = white ? 255 : static_cast<uint8_t>(y * 255 / h);
      px[2] = white ? 255 : 96;
      px[3] = 255;
    }
  }
}

void paint(uint8_t* dst, size_t stride, int64_t w, int64_t h, int64_t n) {
  // The bar moves 16 columns per frame and wraps: at width 1920, frame 119 starts at 1904 and
  // frame 120 at 0.
  const int64_t bar = (n * 16) % w;
  if (n == 0) {
    paintColumns(dst, stride, w, h, 0, w, bar);
    return;
  }
  // Only the old and the new bar are touched, so dst must still hold frame n - 1. Both calls get
  // the new bar position, which keeps columns white where the two overlap.
  const int64_t prev = ((n - 1) * 16) % w;
  paintColumns(dst, stride, w, h, prev, prev + 16, bar);
  paintColumns(dst, stride, w, h, bar, bar + 16, bar);
}

std::string counters(const DeliveryCounters& d) {
  return fmt::format("copyFail={} pushFail={} gridDrop={} gridSkip={} encFrames={} encIdr={} encFku={}",
                     d.CopyFail, d.PushFail, d.GridDrop, d.GridSkip, d.EncFrames, d.EncIdr, d.EncFku);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  velto::logging::LoggingConfig lc;
  lc.Enabled = false;  // standard error only
  auto logger = velto::logging::Logger::New(lc, "whip-push");
  if (!logger.ok()) fail(logger.error().Message());
  (*logger)->SetLevel(velto::logging::kDebug);
  velto::logging::SetDefault(*logger);

  // Declared before the pipeline, so it is destroyed after it and can still be asked for its
  // statistics once the pipeline has stopped.
  std::unique_ptr<velto::whiptest::TestEndpoint> endpoint;
  std::string url = o.url;
  if (o.local) {
    auto ep = velto::whiptest::TestEndpoint::Start({});
    if (!ep.ok()) fail(ep.error().Message());
    endpoint = std::move(*ep);
    url = endpoint->Url();
  }

  velto::ingest::StreamMeta meta;
  meta.URL = url;
  meta.StreamKey = o.token;
  meta.Source = {o.width, o.height, o.fps_num, o.fps_den, 2};
  meta.VideoKbps = o.kbps;
  meta.AudioEnabled = o.audio;
  meta.CongestionControl = o.cc;
  meta.EncoderPreset = o.preset;
  velto::ingest::NormalizeBitrates(meta);
  auto built = velto::ingest::NewWhipPipeline(meta);
  if (!built.ok()) fail(built.error().Message());
  std::shared_ptr<WhipPipeline> p = *built;
  if (auto st = p->Start(); !st.ok()) fail(st.error().Message());

  auto surf = frames::Surface::Create(static_cast<int32_t>(o.width), static_cast<int32_t>(o.height));
  if (!surf.ok()) fail(surf.error().Message());
  // Rows are tightly packed, 1920x1080 taking 8,294,400 bytes. The buffer is kept for the whole
  // run because paint only updates the previous picture.
  std::vector<uint8_t> packed(static_cast<size_t>(o.width * o.height * 4));

  // The threads below capture run and made by reference; being declared first, both outlive them.
  std::atomic<bool> run{true};
  std::atomic<int64_t> made{0};
  std::jthread audio;
  if (o.audio) {
    audio = std::jthread([&] {
      // 960 floats are 480 stereo frames, 10 ms at 48000 Hz.
      std::vector<float> block(960);
      // Counts on across blocks to keep the tone continuous: 10 ms hold 4.4 periods of 440 Hz, so
      // starting each block at zero would make the wave jump.
      int64_t t = 0;
      auto next = std::chrono::steady_clock::now();
      while (run) {
        for (size_t i = 0; i < 480; ++i, ++t) {
          block[2 * i] = block[2 * i + 1] =
              0.2F *
              static_cast<float>(std::sin(2 * std::numbers::pi * 440 * static_cast<double>(t) / 48000));
        }
        p->PushAudio(block, frames::velto_monotonic_us());
        // Advancing a fixed schedule, not sleeping 10 ms from now, keeps late wake-ups from adding
        // up.
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::jthread telemetry([&] {
    velto::ingest::TelemetryReporter reporter;
    auto next = std::chrono::steady_clock::now();
    while (run) {
      next += 1s;
      // Sleeps before reporting, so the first report comes after one second. When run turns false
      // the thread still finishes its sleep and reports once more.
      std::this_thread::sleep_until(next);
      velto::ingest::TelemetryInput in;
      // Both get the number of frames painted so far, as there is no separate receiving stage
      // here.
      in.Recv = in.Paced = made.load();
      in.Source = meta.Source;
      in.PlayMode = 1;
      in.AudioChannels = 2;
      reporter.Tick(in, p.get());
    }
  });

  // The pacing loop: absolute deadlines one frame apart; a late tick stands for the periods lost.
  const auto period = std::chrono::nanoseconds(o.fps_den * 1'000'000'000 / o.fps_num);
  const auto start = std::chrono::steady_clock::now();
  // At 30/1 the period is 33,333,333 ns, and the first frame is due one period after start.
  auto deadline = start + period;
  DeliveryCounters after_first_second{};
  bool first_second_taken = false;
  int64_t pushed = 0, accepted = 0;
  while (std::chrono::steady_clock::now() < start + std::chrono::seconds(o.seconds)) {
    std::this_thread::sleep_until(deadline);
    const auto late = std::chrono::steady_clock::now() - deadline;
    // With a 33.3 ms period, waking 10 ms late is 1 tick and waking 70 ms late is 70 / 33.3 = 2,
    // plus 1, so 3 ticks. The deadline then moves about 100 ms and lies in the future again, so
    // missed frames are not made up in a burst.
    const int ticks = late < period ? 1 : static_cast<int>(late / period) + 1;
    deadline += ticks * period;
    // Goes up by one per painted picture, not per tick, so paint finds frame n - 1 in the buffer
    // even after a late wake-up. The first value is 0, which paints the whole picture.
    const int64_t n = made.fetch_add(1);
    bool ok = false;
    if (o.packed) {
      paint(packed.data(), static_cast<size_t>(o.width * 4), o.width, o.height, n);
      ok = p->PushVideoPacked(packed, frames::velto_monotonic_us());
    } else {
      paint(surf->MutablePixels(), surf->BytesPerRow(), o.width, o.height, n);
      // The surface path also passes how many frame periods this picture stands for; the packed
      // path has no such argument.
      ok = p->PushVideo(surf->get(), frames::velto_monotonic_us(), ticks);
    }
    pushed++;
    accepted += ok ? 1 : 0;
    // Taken once, after the first push that ends a second or more past the start, so losses while
    // the stream starts up do not count against the result.
    if (!first_second_taken && std::chrono::steady_clock::now() - start >= 1s) {
      after_first_second = p->DeliveryStats();
      first_second_taken = true;
    }
  }
  run = false;
  // Both threads use the pipeline, so they are joined before Stop. This join can take up to about
  // a second, until the reporter wakes.
  telemetry.join();
  // With --no-audio no thread was started, and joining an empty jthread would throw.
  if (audio.joinable()) audio.join();

  // Counters, last error and RTP statistics are read before Stop, so nothing that stopping causes
  // can enter the verdict.
  const DeliveryCounters end = p->DeliveryStats();
  const std::string last_error = p->LastError();
  const std::string rtp = p->RTPStats();
  (void)p->Stop();
  // Compares with the baseline, not with zero: gridDrop 3 after the first second and 3 at the end
  // passes, 4 at the end does not. Frames the pipeline did not accept are printed but not judged
  // here.
  const bool clean = last_error.empty() && end.GridDrop == after_first_second.GridDrop &&
                     end.CopyFail == after_first_second.CopyFail &&
                     end.PushFail == after_first_second.PushFail;
  fmt::print("whip-push: {}x{}@{}/{} {}s pushed={} accepted={} unique={}\n", o.width, o.height, o.fps_num,
             o.fps_den, o.seconds, pushed, accepted, p->UniquePushed());
  fmt::print("whip-push: after 1s: {}\n", counters(after_first_second));
  fmt::print("whip-push: at end:   {}\n", counters(end));
  fmt::print("whip-push: rtp: {}\n", rtp);
  fmt::print("whip-push: last error: {}\n", last_error.empty() ? "(none)" : last_error);
  if (endpoint) fmt::print("whip-push: endpoint: {}\n", endpoint->StatsJson());
  fmt::print("whip-push: {}\n",
             clean ? "clean" : "frames lost after the first second or the connection failed");
  return clean ? 0 : 1;
}
