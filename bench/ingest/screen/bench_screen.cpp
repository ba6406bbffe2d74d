// The screen source's path from a window on the X display to the receiver, measured against
// baselines in the same run:
//  1. CPU per frame of the window capture → WHIP path (the screen source's own streamer: ximagesrc
//     on the window, the capture pipeline with its preview branch, the push into the WhipPipeline,
//     encode, send) against whip-push's packed push with the same encoder settings, both at
//     1920x1080, 30 fps, to the same endpoint process, each per picture the endpoint decoded.
//  2. Window glass to receiver: the test application stamps each picture with its number and
//     reports when the X server holds it; the latency runs from then to the moment the in-process
//     endpoint decoded it.
//  3. Full-frame copies before the encoder: buffers that leave the capture's video sink in other
//     memory than ximagesrc grabbed into (a copy in the capture) per frame, plus the push into the
//     WhipPipeline's pooled buffer, which is one by construction.
// Both sides send video only. --velto_smoke runs a small window for a moment, only proving the
// machinery. Runs on an X display (tests/tools/with-display.sh).
#include <fmt/format.h>
#include <gst/gst.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "bench_args.h"
#include "bench_measure.h"
#include "gstreamer/gstreamer.h"
#include "ingest/sources/screen/adapter.h"
#include "settings/settings.h"
#include "support/child.h"
#include "whip-test-endpoint/endpoint.h"
#include "whip-test-endpoint/frame_stamp.h"

namespace {

using namespace std::chrono_literals;
using velto::bench::Percentile;
using velto::bench::WaitFor;
using velto::ingest::sources::screen::Adapter;

struct Settings {
  int width, height, seconds, warm, rounds;
};
constexpr int kFps = 30;

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "bench_screen: {}\n", why);
  std::exit(1);  // NOLINT(concurrency-mt-unsafe)
}

// The test application's window: its id, and when each numbered picture reached the server.
class Window {
 public:
  explicit Window(const Settings& s)
      : child_({SCREEN_TEST_WINDOW, "--title", "bench window", "--size", fmt::format("{}x{}", s.width, s.height),
                "--fps", std::to_string(kFps), "--report", "1"}) {
    const auto line = child_.Line(30s);
    if (!line || !line->starts_with("window ")) fail("the test window did not open: " + line.value_or("") + child_.Err());
    xid_ = line->substr(7, line->find(' ', 7) - 7);
    reader_ = std::jthread([this](const std::stop_token& st) {
      while (!st.stop_requested()) {
        const auto l = child_.Line(1s);
        if (!l) continue;
        unsigned n = 0;
        long long us = 0;
        if (std::sscanf(l->c_str(), "shown %u %lld", &n, &us) != 2) continue;
        std::lock_guard lock(mu_);
        shown_[static_cast<uint16_t>(n)] = us;
      }
    });
  }
  ~Window() {
    reader_.request_stop();
    reader_.join();
    (void)child_.Stop();
  }
  std::string Target() const { return "window:" + xid_; }
  int64_t ShownAt(uint16_t n) {
    std::lock_guard lock(mu_);
    auto it = shown_.find(n);
    return it == shown_.end() ? 0 : it->second;
  }

 private:
  velto::testing::Child child_;
  std::string xid_;
  std::mutex mu_;
  std::map<uint16_t, int64_t> shown_;  // guarded by mu_
  std::jthread reader_;
};

// Remembers the memory ximagesrc grabbed into and counts the frames that reach the video sink in
// other memory.
class CopyCounter {
 public:
  void Attach(velto::ingest::capture::Pipeline& cap) {
    auto src = cap.Element("vsrc");
    auto sink = cap.Element("vsink");
    if (!src || !sink) fail("capture elements missing");
    GstPad* out = gst_element_get_static_pad(src.get(), "src");
    GstPad* in = gst_element_get_static_pad(sink.get(), "sink");
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, &CopyCounter::grabbed, this, nullptr);
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, &CopyCounter::delivered, this, nullptr);
    gst_object_unref(out);
    gst_object_unref(in);
  }
  int64_t Frames() const { return frames_.load(); }
  int64_t Copied() const { return copied_.load(); }

 private:
  static GstPadProbeReturn grabbed(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer self) {
    auto* c = static_cast<CopyCounter*>(self);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    if (gst_buffer_n_memory(b) > 0) c->seen_[c->next_.fetch_add(1) % c->seen_.size()].store(gst_buffer_peek_memory(b, 0));
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn delivered(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer self) {
    auto* c = static_cast<CopyCounter*>(self);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstMemory* m = gst_buffer_n_memory(b) > 0 ? gst_buffer_peek_memory(b, 0) : nullptr;
    bool same = false;
    for (const auto& s : c->seen_) same = same || s.load() == m;
    c->frames_.fetch_add(1);
    if (!same) c->copied_.fetch_add(1);
    return GST_PAD_PROBE_OK;
  }

  std::array<std::atomic<const GstMemory*>, 16> seen_{};
  std::atomic<uint64_t> next_{0};
  std::atomic<int64_t> frames_{0}, copied_{0};
};

// The screen source on the window, sending to url, with its stored settings in HOME.
class Source {
 public:
  Source(const std::string& target, const std::string& url, const std::string& congestion) {
    namespace settings = velto::settings;
    settings::IngestSettings ingest;
    ingest.StreamKey = "bench";
    ingest.AudioEnabled = false;  // whip-push runs with --no-audio
    settings::PerformanceSettings perf;
    perf.CongestionControl = congestion;
    perf.EncoderPreset = "veryfast";
    settings::ScreenInputSettings input;
    input.Target = target;
    input.Sound = "none";
    input.Pointer = false;
    input.Fps = kFps;
    if (!settings::SaveIngest(ingest).ok() || !settings::SavePerformance(perf).ok() ||
        !settings::SaveScreenInput(input).ok()) {
      fail("settings");
    }
    adapter_ = velto::ingest::sources::screen::New(url);
    if (auto a = adapter_->Activate(); !a.ok()) fail(a.error().Message());
    copies_.Attach(*adapter_->Streamer().Capture());
    if (!WaitFor([&] { return adapter_->SourceFormat().Width > 0; }, 30s)) fail("no captured frame");
    if (auto started = adapter_->StartIngest(); !started.ok()) fail(started.error().Message());
  }
  ~Source() {
    (void)adapter_->StopIngest();
    adapter_->Deactivate();
  }
  const CopyCounter& Copies() const { return copies_; }

 private:
  CopyCounter copies_;
  std::shared_ptr<Adapter> adapter_;
};

void latency(const Settings& s, Window& w) {
  std::mutex mu;
  std::vector<double> latencyMs;
  int unreadable = 0;
  bool measuring = false;
  velto::whiptest::Options o;
  o.onFrame = [&](const velto::whiptest::DecodedFrame& f) {
    const auto n = velto::whiptest::ReadCounter(f.y, f.yStride, f.width, f.height);
    std::lock_guard lock(mu);
    if (!measuring) return;
    if (!n) {
      ++unreadable;
      return;
    }
    if (const int64_t at = w.ShownAt(*n); at > 0) latencyMs.push_back(static_cast<double>(f.monotonicUs - at) / 1000);
  };
  auto ep = velto::whiptest::TestEndpoint::Start(std::move(o));
  if (!ep.ok()) fail(ep.error().Message());
  {
    Source src(w.Target(), (*ep)->Url(), "gcc");
    std::this_thread::sleep_for(std::chrono::seconds(s.warm));
    {
      std::lock_guard lock(mu);
      measuring = true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
    std::lock_guard lock(mu);
    measuring = false;
  }
  const double frameMs = 1000.0 / kFps;
  std::lock_guard lock(mu);
  fmt::print("window glass to receiver, {}x{} at {} fps: p50 {:.1f} ms = {:.2f} frames, p95 {:.1f} ms ({} pictures, "
             "{} unreadable; target p50 <= 2 frames)\n",
             s.width, s.height, kFps, Percentile(latencyMs, 0.5), Percentile(latencyMs, 0.5) / frameMs,
             Percentile(latencyMs, 0.95), latencyMs.size(), unreadable);
}

void cpuPerFrame(const Settings& s, Window& w) {
  velto::testing::Child endpoint({WHIP_TEST_ENDPOINT, "--listen", "127.0.0.1", "--port", "0"});
  const auto line = endpoint.Line(30s);
  if (!line || !line->starts_with("listening ")) fail("endpoint: " + line.value_or(""));
  const std::string url = line->substr(10);
  int64_t delivered = 0, copied = 0;
  (void)velto::bench::CompareCpuWithWhipPush(
      {.whipPush = WHIP_PUSH, .url = url, .width = s.width, .height = s.height, .fps = kFps, .warm = s.warm,
       .seconds = s.seconds, .rounds = s.rounds, .label = "window capture"},
      [&]() -> std::function<void()> {
        auto src = std::make_shared<Source>(w.Target(), url, "disabled");
        return [src, &delivered, &copied] {
          delivered += src->Copies().Frames();
          copied += src->Copies().Copied();
        };
      });
  endpoint.Signal(SIGTERM);
  (void)endpoint.Wait(30s);
  const double inCapture = delivered > 0 ? static_cast<double>(copied) / static_cast<double>(delivered) : 0.0;
  fmt::print("full-frame copies before the encoder: {:.2f} per frame ({:.2f} in the capture over {} frames, plus the "
             "push into the encoder's pipeline; target <= 1)\n",
             inCapture + 1, inCapture, delivered);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = velto::bench::TakeArgs(argc, argv);
  const Settings s = args.smoke ? Settings{320, 180, 2, 1, 1} : Settings{1920, 1080, 20, 3, 3};
  std::string dir = (std::filesystem::temp_directory_path() / "velto-bench-screen-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  velto::gstreamer::EnsureInit();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    Window w(s);
    latency(s, w);
    cpuPerFrame(s, w);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
