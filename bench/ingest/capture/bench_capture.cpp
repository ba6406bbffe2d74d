// The SDI source's path from the card to the receiver, measured against baselines in the same run:
//  1. CPU per frame of the capture → WHIP path (the SDI source's own streamer: capture pipeline
//     with its preview branch, the push into the WhipPipeline, encode, send) against whip-push's
//     packed push with the same encoder settings, both at 1920x1080, 25 fps, to the same endpoint
//     process, each per picture the endpoint decoded.
//  2. Capture to receiver: every picture carries its number; the latency runs from the moment the
//     card stand-in hands the frame to the capture to the moment the in-process endpoint decoded it.
// The card stand-in is an appsrc named like the card's element, fed with whip-push's own picture
// (a white column sweeping over a gradient, only the changed columns painted) so that both paths
// encode the same content. Its pictures come from a small ring handed over without a copy, as a
// card's DMA fills its buffers; only when every ring picture is still held downstream is a frame
// copied into a new buffer (counted against the capture path, and reported).
// Both sides send video only: the SDI input has no audio channels and the session's audio is off.
// --velto_smoke runs a small picture for a moment, only proving the machinery.
#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "bench_args.h"
#include "bench_measure.h"
#include "gstreamer/gstreamer.h"
#include "ingest/sources/decklink/adapter.h"
#include "settings/settings.h"
#include "support/child.h"
#include "whip-test-endpoint/endpoint.h"
#include "whip-test-endpoint/frame_stamp.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using velto::bench::Percentile;
using velto::bench::WaitFor;
using velto::ingest::sources::decklink::Adapter;

struct Settings {
  int width, height, seconds, warm, rounds;
};
constexpr int kFps = 25;

// whip-push's picture: a white column sweeping over a gradient, only changed columns painted.
void paintColumns(uint8_t* dst, int64_t w, int64_t h, int64_t x0, int64_t x1, int64_t bar) {
  for (int64_t y = 0; y < h; ++y) {
    uint8_t* row = dst + y * w * 4;
    for (int64_t x = std::max<int64_t>(x0, 0); x < std::min(x1, w); ++x) {
      uint8_t* px = row + x * 4;
      const bool white = x >= bar && x < bar + 16;
      px[0] = white ? 255 : static_cast<uint8_t>(x * 255 / w);
      px[1] = white ? 255 : static_cast<uint8_t>(y * 255 / h);
      px[2] = white ? 255 : 96;
      px[3] = 255;
    }
  }
}
[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "bench_capture: {}\n", why);
  std::exit(1);  // NOLINT(concurrency-mt-unsafe)
}

// The SDI source on the card stand-in, sending to url, with its stored settings in HOME.
class Source {
 public:
  Source(const Settings& s, const std::string& url, const std::string& congestion) : s_(s) {
    namespace settings = velto::settings;
    settings::IngestSettings ingest;
    ingest.StreamKey = "bench";
    ingest.AudioEnabled = false;  // whip-push runs with --no-audio
    settings::PerformanceSettings perf;
    perf.CongestionControl = congestion;
    perf.EncoderPreset = "veryfast";
    settings::DeckLinkInputSettings input;
    input.Mode = "1080p25";
    input.PixelFormat = "8bit-bgra";
    input.Channels = 0;
    if (!settings::SaveIngest(ingest).ok() || !settings::SavePerformance(perf).ok() ||
        !settings::SaveDeckLinkInput(input).ok()) {
      fail("settings");
    }
    const std::string caps = fmt::format(
        "video/x-raw,format=BGRA,width={},height={},framerate={}/1,pixel-aspect-ratio=1/1,interlace-mode=progressive",
        s.width, s.height, kFps);
    adapter_ = std::make_shared<Adapter>(
        url, velto::ingest::sources::decklink::Options{.RewriteLaunch = [caps](std::string launch) {
          const auto end = launch.find(" ! ");
          return fmt::format("appsrc name=vsrc is-live=true format=time do-timestamp=true caps=\"{}\"", caps) +
                 launch.substr(end);
        }});
    if (auto a = adapter_->Activate(); !a.ok()) fail(a.error().Message());
    feeder_ = std::jthread([this](const std::stop_token& st) { feed(st); });
    if (!WaitFor([&] { return adapter_->SourceFormat().Width == s_.width; }, 30s)) fail("no captured frame");
    if (auto started = adapter_->StartIngest(); !started.ok()) fail(started.error().Message());
  }
  ~Source() {
    (void)adapter_->StopIngest();
    feeder_ = {};
    adapter_->Deactivate();
  }
  // Frames the card stand-in had to copy because every ring picture was still held downstream.
  int64_t Copied() const { return copied_.load(std::memory_order_relaxed); }
  // CLOCK_MONOTONIC µs at which the frame of this number was handed to the capture.
  int64_t HandedAt(uint16_t n) {
    std::lock_guard lock(mu_);
    auto it = handed_.find(n);
    return it == handed_.end() ? 0 : it->second;
  }

 private:
  // One picture of the ring: painted in place, lent to the capture while `lent` is set.
  struct Picture {
    std::vector<uint8_t> bytes;
    int64_t frame = -1;  // the frame it shows
    std::atomic<bool> lent{false};
  };

  // Brings a ring picture from the frame it shows to frame n: the bar of its old frame back to
  // the gradient, the bar of n painted (the whole picture the first time).
  void repaint(Picture& p, int64_t n) const {
    const int64_t w = s_.width, h = s_.height;
    if (p.frame < 0) {
      paintColumns(p.bytes.data(), w, h, 0, w, (n * 16) % w);
    } else {
      const int64_t old = (p.frame * 16) % w, bar = (n * 16) % w;
      paintColumns(p.bytes.data(), w, h, old, old + 16, bar);
      paintColumns(p.bytes.data(), w, h, bar, bar + 16, bar);
    }
    p.frame = n;
    velto::whiptest::StampCounter(p.bytes.data(), s_.width, s_.height, static_cast<uint16_t>(n));
  }

  void feed(const std::stop_token& st) {
    auto src = adapter_->Streamer().Capture()->Element("vsrc");
    const size_t size = static_cast<size_t>(s_.width) * s_.height * 4;
    std::vector<std::unique_ptr<Picture>> ring;
    for (int i = 0; i < 8; ++i) {
      ring.push_back(std::make_unique<Picture>());
      ring.back()->bytes.resize(size);
    }
    auto next = SteadyClock::now();
    for (int64_t n = 0; !st.stop_requested(); ++n) {
      Picture& p = *ring[static_cast<size_t>(n) % ring.size()];
      GstBuffer* buf = nullptr;
      if (!p.lent.load(std::memory_order_acquire)) {
        repaint(p, n);
        p.lent.store(true, std::memory_order_release);
        buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, p.bytes.data(), size, 0, size, &p,
                                          +[](gpointer data) {
                                            static_cast<Picture*>(data)->lent.store(false, std::memory_order_release);
                                          });
      } else {
        // Still held downstream: this frame goes out as a copy of a scratch picture.
        copied_.fetch_add(1, std::memory_order_relaxed);
        Picture scratch;
        scratch.bytes.resize(size);
        repaint(scratch, n);
        buf = gst_buffer_new_memdup(scratch.bytes.data(), size);
      }
      {
        std::lock_guard lock(mu_);
        handed_[static_cast<uint16_t>(n)] =
            std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch()).count();
      }
      gst_app_src_push_buffer(GST_APP_SRC(src.get()), buf);
      next += std::chrono::microseconds(1'000'000 / kFps);
      std::this_thread::sleep_until(next);
    }
    // The pipeline lets go of the ring's pictures when it stops, after this thread: they must
    // outlive it.
    ringKeep_ = std::move(ring);
  }

  const Settings s_;
  std::atomic<int64_t> copied_{0};
  std::vector<std::unique_ptr<Picture>> ringKeep_;
  std::shared_ptr<Adapter> adapter_;
  std::mutex mu_;
  std::map<uint16_t, int64_t> handed_;  // guarded by mu_
  std::jthread feeder_;
};

void latency(const Settings& s) {
  std::mutex mu;
  std::vector<double> latencyMs;
  int unreadable = 0;
  Source* source = nullptr;
  velto::whiptest::Options o;
  o.onFrame = [&](const velto::whiptest::DecodedFrame& f) {
    const auto n = velto::whiptest::ReadCounter(f.y, f.yStride, f.width, f.height);
    std::lock_guard lock(mu);
    if (source == nullptr) return;
    if (!n) {
      ++unreadable;
      return;
    }
    if (const int64_t at = source->HandedAt(*n); at > 0) latencyMs.push_back(static_cast<double>(f.monotonicUs - at) / 1000);
  };
  auto ep = velto::whiptest::TestEndpoint::Start(std::move(o));
  if (!ep.ok()) fail(ep.error().Message());
  {
    auto src = std::make_unique<Source>(s, (*ep)->Url(), "gcc");
    std::this_thread::sleep_for(std::chrono::seconds(s.warm));
    {
      std::lock_guard lock(mu);
      source = src.get();
    }
    std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
    std::lock_guard lock(mu);
    source = nullptr;
  }
  const double frameMs = 1000.0 / kFps;
  std::lock_guard lock(mu);
  fmt::print("capture to receiver, {}x{} at {} fps: p50 {:.1f} ms = {:.2f} frames, p95 {:.1f} ms ({} pictures, {} "
             "unreadable; target p50 <= 2 frames)\n",
             s.width, s.height, kFps, Percentile(latencyMs, 0.5), Percentile(latencyMs, 0.5) / frameMs, Percentile(latencyMs, 0.95),
             latencyMs.size(), unreadable);
}

void cpuPerFrame(const Settings& s) {
  velto::testing::Child endpoint({WHIP_TEST_ENDPOINT, "--listen", "127.0.0.1", "--port", "0"});
  const auto line = endpoint.Line(30s);
  if (!line || !line->starts_with("listening ")) fail("endpoint: " + line.value_or(""));
  const std::string url = line->substr(10);
  int64_t copied = 0;
  (void)velto::bench::CompareCpuWithWhipPush(
      {.whipPush = WHIP_PUSH, .url = url, .width = s.width, .height = s.height, .fps = kFps, .warm = s.warm,
       .seconds = s.seconds, .rounds = s.rounds, .label = "capture path"},
      [&]() -> std::function<void()> {
        auto src = std::make_shared<Source>(s, url, "disabled");
        return [src, &copied, copied0 = src->Copied()] { copied += src->Copied() - copied0; };
      });
  fmt::print("  frames copied by the card stand-in: {}\n", copied);
  endpoint.Signal(SIGTERM);
  (void)endpoint.Wait(30s);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = velto::bench::TakeArgs(argc, argv);
  const Settings s = args.smoke ? Settings{320, 180, 2, 1, 1} : Settings{1920, 1080, 20, 3, 3};
  // The SDI settings live in a HOME of the bench's own; no session bus, so the key stays there.
  std::string dir = (std::filesystem::temp_directory_path() / "velto-bench-capture-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  velto::gstreamer::EnsureInit();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  latency(s);
  cpuPerFrame(s);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
