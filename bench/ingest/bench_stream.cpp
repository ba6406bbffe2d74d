// The live session's whole path, measured against baselines in the same run:
//  1. Pacing: how late the pacing loop's ticks run (p50, p99, max) against a bare thread sleeping
//     to the same absolute 30 fps deadlines at the same time, and whether every output timestamp
//     the video source sees lies exactly on the grid.
//  2. Glass to receiver: the stand-in stamps each frame with CLOCK_MONOTONIC milliseconds as it
//     hands it over; the in-process test endpoint reads the stamp from every decoded picture.
//  3. CPU per frame of the application's side of the path (channel → listener → pacing → push →
//     encode → send; the stand-in's rendering is the host's, and the endpoint is a process of its
//     own) against whip-push's bare push path with the same encoder settings to the same endpoint.
// --velto_smoke runs a small picture for a moment, only proving the machinery.
#include <fcntl.h>
#include <fmt/format.h>
#include <gst/gst.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "bench_args.h"
#include "bench_measure.h"
#include "gstreamer/gstreamer.h"
#include "ingest/listener/listener.h"
#include "ingest/stream.h"
#include "ingest/whip_pipeline.h"
#include "whip-test-endpoint/endpoint.h"
#include "support/child.h"
#include "whip-test-endpoint/frame_stamp.h"

extern char** environ;

namespace velto::ingest {

// The bench's look at the video source of a running pipeline.
struct WhipPipelineTestAccess {
  static GstElement* VideoSource(WhipPipeline& p) { return p.vsrc_.get(); }
};

}  // namespace velto::ingest

namespace {

using namespace std::chrono_literals;
namespace ingest = velto::ingest;
using SteadyClock = std::chrono::steady_clock;
using velto::bench::CpuSeconds;
using velto::bench::DecodedFrames;
using velto::bench::Percentile;
using velto::bench::SelfCpuSeconds;
using velto::bench::WaitFor;

struct Settings {
  int width, height;
  int seconds, warm;
};

using velto::testing::Child;
using velto::testing::Output;

// A program of the run with its standard error discarded and its output kept only where it is read.
constexpr velto::testing::SpawnOptions kQuiet{.out = Output::kDiscard, .err = Output::kDiscard,
                                              .stopGrace = std::chrono::seconds(5)};
constexpr velto::testing::SpawnOptions kQuietButOutput{.err = Output::kDiscard, .stopGrace = std::chrono::seconds(5)};

ingest::StreamMeta sessionMeta(const std::string& url, const ingest::SourceFormat& src) {
  ingest::StreamMeta m;
  m.URL = url;
  m.StreamKey = "bench";
  m.Source = src;
  m.VideoKbps = 0;  // derived, as whip-push does with --kbps 0
  m.AudioEnabled = false;
  m.CongestionControl = "gcc";
  m.EncoderPreset = "veryfast";
  return m;
}

std::unique_ptr<Child> standIn(const Settings& s, bool stamp) {
  std::vector<std::string> args{VELTO_TRANSMIT, "--size", fmt::format("{}x{}", s.width, s.height), "--fps", "30",
                                "--wait", "20"};
  if (stamp) args.emplace_back("--stamp");
  return std::make_unique<Child>(args, std::vector<std::string>{}, kQuiet);
}

// Pacing and glass-to-receiver latency, with the endpoint in this process.
void pacingAndLatency(const Settings& s, ingest::listener::Listener& l, std::shared_ptr<ingest::listener::Listener> lp) {
  std::mutex mu;
  std::vector<double> latencyMs;
  int64_t unreadable = 0;
  velto::whiptest::Options o;
  o.onFrame = [&](const velto::whiptest::DecodedFrame& f) {
    const auto c = velto::whiptest::ReadCounter(f.y, f.yStride, f.width, f.height);
    std::lock_guard lock(mu);
    if (!c) {
      ++unreadable;
      return;
    }
    const auto nowMs = static_cast<uint16_t>(f.monotonicUs / 1000);
    latencyMs.push_back(static_cast<double>(static_cast<uint16_t>(nowMs - *c)));
  };
  auto ep = velto::whiptest::TestEndpoint::Start(std::move(o));
  if (!ep.ok()) {
    fmt::print(stderr, "endpoint: {}\n", ep.error().Message());
    std::exit(1);
  }
  auto transmit = standIn(s, true);
  if (!WaitFor([&] { return l.SourceFormat().Width == s.width; }, 30s)) {
    fmt::print(stderr, "no frame from the stand-in\n");
    std::exit(1);
  }

  // Tick lateness of the loop, and of a bare sleeper on the same grid at the same time.
  const std::size_t cap = static_cast<std::size_t>(s.seconds + s.warm + 30) * 30;
  std::vector<int64_t> loopLate(cap), bareLate(cap);
  std::atomic<std::size_t> loopN{0};
  std::atomic<bool> measuring{false};
  auto started = ingest::StartStream(lp, sessionMeta((*ep)->Url(), l.SourceFormat()), {},
                                     [&](std::chrono::nanoseconds late) {
                                       if (!measuring.load(std::memory_order_relaxed)) return;
                                       const std::size_t i = loopN.fetch_add(1, std::memory_order_relaxed);
                                       if (i < loopLate.size()) loopLate[i] = late.count();
                                     });
  if (!started.ok()) {
    fmt::print(stderr, "stream: {}\n", started.error().Message());
    std::exit(1);
  }
  std::shared_ptr<ingest::Session> stream = *started;

  // Output timestamps as the video source pushes them.
  struct Grid {
    int64_t dur = 1'000'000'000 / 30;
    std::vector<int64_t> pts;
  } grid;
  grid.pts.reserve(cap * 2);
  std::shared_ptr<ingest::WhipPipeline> pipeline = stream->Pipeline();
  GstPad* vpad = gst_element_get_static_pad(ingest::WhipPipelineTestAccess::VideoSource(*pipeline), "src");
  const gulong probe = gst_pad_add_probe(
      vpad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto* g = static_cast<Grid*>(data);
        const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
        if (GST_CLOCK_TIME_IS_VALID(pts) && g->pts.size() < g->pts.capacity()) g->pts.push_back(static_cast<int64_t>(pts));
        return GST_PAD_PROBE_OK;
      },
      &grid, nullptr);

  std::this_thread::sleep_for(std::chrono::seconds(s.warm));
  {
    std::lock_guard lock(mu);
    latencyMs.clear();
    unreadable = 0;
  }
  measuring = true;
  std::size_t bareN = 0;
  {
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    const auto end = SteadyClock::now() + std::chrono::seconds(s.seconds);
    while (SteadyClock::now() < end && bareN < bareLate.size()) {
      next.tv_nsec += 1'000'000'000 / 30;
      if (next.tv_nsec >= 1'000'000'000) {
        next.tv_nsec -= 1'000'000'000;
        ++next.tv_sec;
      }
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      bareLate[bareN++] = (now.tv_sec - next.tv_sec) * 1'000'000'000 + (now.tv_nsec - next.tv_nsec);
    }
  }
  measuring = false;
  const auto counters = ingest::PacedFeedOf(*stream).Counters();
  gst_pad_remove_probe(vpad, probe);
  gst_object_unref(vpad);
  pipeline.reset();
  (void)stream->Stop();
  transmit->Stop();

  const auto ms = [](const std::vector<int64_t>& v, std::size_t n) {
    std::vector<double> out;
    for (std::size_t i = 0; i < std::min(n, v.size()); ++i) out.push_back(static_cast<double>(v[i]) / 1e6);
    return out;
  };
  const auto loop = ms(loopLate, loopN.load());
  const auto bare = ms(bareLate, bareN);
  const double frameMs = 1000.0 / 30;
  fmt::print("\npacing tick lateness over {} s ({} ticks; bare sleeper {} wake-ups at the same time):\n", s.seconds,
             loop.size(), bare.size());
  fmt::print("  loop  p50 {:.3f} ms  p99 {:.3f} ms  max {:.3f} ms   (target p99 <= 2 ms)\n", Percentile(loop, 0.5),
             Percentile(loop, 0.99), Percentile(loop, 1));
  fmt::print("  bare  p50 {:.3f} ms  p99 {:.3f} ms  max {:.3f} ms\n", Percentile(bare, 0.5), Percentile(bare, 0.99), Percentile(bare, 1));
  fmt::print("  p99 loop / bare {:.2f}\n", Percentile(bare, 0.99) > 0 ? Percentile(loop, 0.99) / Percentile(bare, 0.99) : 0.0);
  // The grid settles its base during the first second of output; from then on every timestamp
  // lies a whole number of frame durations from the last one.
  int64_t settled = 0, off = 0, nonIncreasing = 0;
  for (std::size_t i = 0; i < grid.pts.size(); ++i) {
    if (grid.pts[i] - grid.pts.front() < 1'000'000'000) continue;
    ++settled;
    if ((grid.pts.back() - grid.pts[i]) % grid.dur != 0) ++off;
    if (i > 0 && grid.pts[i] <= grid.pts[i - 1]) ++nonIncreasing;
  }
  fmt::print("output timestamps after the first second: {} of {} off the {} ns grid, {} not increasing (target 0)\n",
             off, settled, grid.dur, nonIncreasing);
  fmt::print("pacing: recv={} paced={} repeat={}\n", counters.Recv, counters.Paced, counters.Repeat);
  std::lock_guard lock(mu);
  fmt::print("glass to receiver, {}x{} at 30 fps: p50 {:.1f} ms = {:.2f} frames, p95 {:.1f} ms ({} pictures, {} "
             "unreadable; target p50 <= 2 frames)\n",
             s.width, s.height, Percentile(latencyMs, 0.5), Percentile(latencyMs, 0.5) / frameMs, Percentile(latencyMs, 0.95),
             latencyMs.size(), unreadable);
}

// CPU per frame of the application's path and of whip-push, each streaming to an endpoint process,
// in rounds that alternate which goes first, both at the same fixed bitrate: under congestion
// control each run followed its own estimate, and x264's work with it.
void cpuPerFrame(const Settings& s, int rounds, ingest::listener::Listener& l,
                 std::shared_ptr<ingest::listener::Listener> lp) {
  Child endpoint({WHIP_TEST_ENDPOINT, "--listen", "127.0.0.1", "--port", "0"}, {}, kQuietButOutput);
  const std::string line = endpoint.Line().value_or("");
  if (!line.starts_with("listening ")) {
    fmt::print(stderr, "endpoint: {}\n", line);
    std::exit(1);
  }
  const std::string url = line.substr(10);
  const std::string base = url.substr(0, url.rfind('/'));

  double app = 0, host = 0, bare = 0;
  int64_t got = 0, pushGot = 0;
  const auto applicationPath = [&] {
    auto transmit = standIn(s, false);
    if (!WaitFor([&] { return l.PluginConnected(); }, 30s)) std::exit(1);
    auto meta = sessionMeta(url, l.SourceFormat());
    meta.CongestionControl = "disabled";
    auto started = ingest::StartStream(lp, meta);
    if (!started.ok()) {
      fmt::print(stderr, "stream: {}\n", started.error().Message());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::seconds(s.warm));
    const double self0 = SelfCpuSeconds(), host0 = CpuSeconds(transmit->Pid());
    const int64_t got0 = DecodedFrames(base);
    std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
    app += SelfCpuSeconds() - self0;
    host += CpuSeconds(transmit->Pid()) - host0;
    got += DecodedFrames(base) - got0;
    (void)(*started)->Stop();
    transmit->Stop();
    // The next stand-in connects afresh.
    if (!WaitFor([&] { return !l.PluginConnected(); }, 10s)) std::exit(1);
  };
  const auto barePushPath = [&] {
    Child push({WHIP_PUSH, "--url", url, "--token", "bench", "--size", fmt::format("{}x{}", s.width, s.height),
                "--fps", "30/1", "--seconds", std::to_string(s.seconds + s.warm + 5), "--no-audio", "--preset",
                "veryfast", "--kbps", "0", "--cc", "disabled"},
               {}, kQuiet);
    std::this_thread::sleep_for(std::chrono::seconds(s.warm));
    const double push0 = CpuSeconds(push.Pid());
    const int64_t pushGot0 = DecodedFrames(base);
    std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
    bare += CpuSeconds(push.Pid()) - push0;
    pushGot += DecodedFrames(base) - pushGot0;
    push.Stop();
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      applicationPath();
      barePushPath();
    } else {
      barePushPath();
      applicationPath();
    }
  }
  endpoint.Stop();

  fmt::print("\nCPU per frame, {}x{} at 30 fps, {} alternating rounds of {} s (veryfast, derived bitrate fixed, "
             "no audio):\n",
             s.width, s.height, rounds, s.seconds);
  // Per picture that reached the endpoint: an encoder that cannot keep up on a loaded machine
  // sends fewer, and its CPU is not spread over pictures nobody got.
  const auto perFrame = [](double cpu, int64_t n) { return n > 0 ? cpu / static_cast<double>(n) * 1000 : 0.0; };
  const double a = perFrame(app, got), b = perFrame(bare, pushGot);
  fmt::print("  application path  {:.2f} ms/frame  ({} pictures decoded)\n", a, got);
  fmt::print("  whip-push         {:.2f} ms/frame  ({} pictures decoded)\n", b, pushGot);
  fmt::print("  ratio             {:.2f}  (target <= 1.10)\n", b > 0 ? a / b : 0.0);
  fmt::print("  (the stand-in's own rendering and sending: {:.2f} ms/frame, not counted)\n", perFrame(host, got));
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = velto::bench::TakeArgs(argc, argv);
  const Settings s = args.smoke ? Settings{320, 180, 2, 1} : Settings{1920, 1080, 20, 3};

  // A runtime folder of our own for the plug-in channel's socket.
  std::string dir = (std::filesystem::temp_directory_path() / "velto-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  velto::gstreamer::EnsureInit();
  {
    auto l = ingest::listener::StartListener(8, 256);
    l->RegisterSource("premiere");
    l->SetSelectedSource("premiere");
    pacingAndLatency(s, *l, l);
    // The next stand-in connects afresh.
    if (!WaitFor([&] { return !l->PluginConnected(); }, 10s)) return 1;
    cpuPerFrame(s, args.smoke ? 1 : 3, *l, l);
    l->Stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
