// The USB source's path from an MJPEG grabber to the receiver, against a baseline in the same run:
//  1. CPU per frame: the "usb" source (device discovery, the capture pipeline with jpegdec, the
//     conversion, its preview branch, the push into the WhipPipeline, encode, send) against a bare
//     pipeline of the same elements (the same MJPEG feed, jpegdec, videoconvert to BGRA, the WHIP
//     sink with the same encoder settings), both at 1920x1080, 60 fps, to the same endpoint
//     process, each per picture the endpoint decoded; the two alternate over the rounds.
//  2. Capture to receiver: every picture carries its number; the latency runs from the moment the
//     grabber stand-in hands the JPEG to the capture to the moment the in-process endpoint decoded
//     it, for the source and for the bare pipeline.
// The grabber is the tests' device provider's device, whose element here is an appsrc fed with a
// ring of pre-encoded JPEG pictures (whip-push's wedge with the counter stamped in), handed over
// without a copy, as a grabber's driver hands over its buffers; so the measured work is the
// decode onwards, as on a real grabber.
// --velto_smoke runs a small picture for a moment, only proving the machinery; VELTO_BENCH_USB_FPS
// sets another frame rate for the full run.
#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <unistd.h>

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
#include "gstreamer/whipsink/encoder_settings.h"
#include "ingest/sources/usb/adapter.h"
#include "ingest/whip_pipeline.h"
#include "settings/settings.h"
#include "support/child.h"
#include "usb/test_provider.h"
#include "whip-test-endpoint/endpoint.h"
#include "whip-test-endpoint/frame_stamp.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using velto::bench::CpuSeconds;
using velto::bench::DecodedFrames;
using velto::bench::Percentile;
using velto::bench::SelfCpuSeconds;
using velto::bench::WaitFor;
using velto::ingest::sources::usb::Adapter;
using velto::usb::testing::TestProvider;

struct Settings {
  int width, height, fps, seconds, warm, rounds;
};
constexpr int kRing = 120;  // distinct pictures; the counter runs modulo this
constexpr const char* kBus = "pci-0000:00:14.0-usb-0:2:1.0";

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "bench_usb: {}\n", why);
  std::exit(1);  // NOLINT(concurrency-mt-unsafe)
}

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch()).count();
}

std::string jpegCaps(const Settings& s) {
  return fmt::format("image/jpeg,width={},height={},framerate={}/1", s.width, s.height, s.fps);
}

// The ring of JPEG pictures: the wedge with its number stamped in, encoded once.
std::vector<std::vector<uint8_t>> encodeRing(const Settings& s) {
  GError* err = nullptr;
  velto::gstreamer::ObjectPtr<GstElement> p(gst_parse_launch(
      fmt::format("appsrc name=in format=time caps=video/x-raw,format=BGRx,width={},height={},framerate={}/1 ! "
                  "jpegenc quality=85 ! appsink name=out sync=false",
                  s.width, s.height, s.fps)
          .c_str(),
      &err));
  if (err != nullptr) fail(err->message);
  velto::gstreamer::ObjectPtr<GstElement> in(gst_bin_get_by_name(GST_BIN(p.get()), "in"));
  velto::gstreamer::ObjectPtr<GstElement> out(gst_bin_get_by_name(GST_BIN(p.get()), "out"));
  gst_element_set_state(p.get(), GST_STATE_PLAYING);
  const size_t size = static_cast<size_t>(s.width) * s.height * 4;
  std::vector<std::vector<uint8_t>> ring;
  for (int n = 0; n < kRing; ++n) {
    std::vector<uint8_t> bgra(size);
    velto::whiptest::FillWedge(bgra.data(), s.width, s.height);
    velto::whiptest::StampCounter(bgra.data(), s.width, s.height, static_cast<uint16_t>(n));
    GstBuffer* b = gst_buffer_new_memdup(bgra.data(), size);
    GST_BUFFER_PTS(b) = static_cast<GstClockTime>(n) * GST_SECOND / s.fps;
    gst_app_src_push_buffer(GST_APP_SRC(in.get()), b);
    velto::gstreamer::SamplePtr sample(gst_app_sink_pull_sample(GST_APP_SINK(out.get())));
    if (!sample) fail("jpegenc gave nothing");
    GstMapInfo map;
    GstBuffer* jb = gst_sample_get_buffer(sample.get());
    gst_buffer_map(jb, &map, GST_MAP_READ);
    ring.emplace_back(map.data, map.data + map.size);
    gst_buffer_unmap(jb, &map);
  }
  gst_element_set_state(p.get(), GST_STATE_NULL);
  return ring;
}

// Hands the ring's pictures to an appsrc at the frame rate, each without a copy, noting when.
class Feeder {
 public:
  Feeder(const Settings& s, const std::vector<std::vector<uint8_t>>& ring, GstElement* appsrc)
      : src_(GST_ELEMENT(gst_object_ref(appsrc))),
        thread_([this, s, &ring](const std::stop_token& st) { run(st, s, ring); }) {}
  ~Feeder() {
    thread_.request_stop();
    thread_.join();
    gst_object_unref(src_);
  }
  int64_t HandedAt(uint16_t n) {
    std::lock_guard lock(mu_);
    auto it = handed_.find(n);
    return it == handed_.end() ? 0 : it->second;
  }

 private:
  void run(const std::stop_token& st, const Settings& s, const std::vector<std::vector<uint8_t>>& ring) {
    auto next = SteadyClock::now();
    for (int64_t n = 0; !st.stop_requested(); ++n) {
      const auto& jpeg = ring[static_cast<size_t>(n % kRing)];
      GstBuffer* buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(jpeg.data()),
                                                   jpeg.size(), 0, jpeg.size(), nullptr, nullptr);
      {
        std::lock_guard lock(mu_);
        handed_[static_cast<uint16_t>(n % kRing)] = nowUs();
      }
      gst_app_src_push_buffer(GST_APP_SRC(src_), buf);
      next += std::chrono::microseconds(1'000'000 / s.fps);
      std::this_thread::sleep_until(next);
    }
  }

  GstElement* src_;
  std::mutex mu_;
  std::map<uint16_t, int64_t> handed_;  // guarded by mu_
  std::jthread thread_;
};

// The grabber's element, caught when the capture starts it.
struct Grabber {
  std::mutex mu;
  velto::gstreamer::ObjectPtr<GstElement> appsrc;  // guarded by mu

  Grabber() {
    TestProvider::OnRawPad([this](GstPad* pad) {
      std::lock_guard lock(mu);
      appsrc.reset(gst_pad_get_parent_element(pad));
    });
  }
  ~Grabber() { TestProvider::OnRawPad({}); }
  velto::gstreamer::ObjectPtr<GstElement> Take() {
    std::lock_guard lock(mu);
    return std::move(appsrc);
  }
};

// The session's bitrates, which the bare pipeline takes over.
struct Encoding {
  int64_t kbps = 0, maxBitrate = 0, minBitrate = 0, startBitrate = 0;
};

// One side of the comparison: something that sends the ring to url.
class Side {
 public:
  virtual ~Side() = default;
  virtual int64_t HandedAt(uint16_t n) = 0;
};

// The "usb" source on the grabber stand-in.
class UsbSide final : public Side {
 public:
  UsbSide(const Settings& s, const std::vector<std::vector<uint8_t>>& ring, const std::string& url,
          const std::string& congestion) {
    namespace settings = velto::settings;
    settings::IngestSettings ingest;
    ingest.StreamKey = "bench";
    ingest.AudioEnabled = false;  // the bare pipeline sends no sound either
    settings::PerformanceSettings perf;
    perf.CongestionControl = congestion;
    perf.EncoderPreset = "veryfast";
    const settings::UsbInputSettings input{
        .Device = kBus, .Mode = fmt::format("mjpeg-{}x{}@{}/1", s.width, s.height, s.fps), .Audio = "none"};
    if (!settings::SaveIngest(ingest).ok() || !settings::SavePerformance(perf).ok() ||
        !settings::SaveUsbInput(input).ok()) {
      fail("settings");
    }
    Grabber grabber;
    adapter_ = std::make_shared<Adapter>(url);
    if (!WaitFor([&] { return adapter_->Readiness() == "ready"; }, 30s)) fail("no device");
    if (auto a = adapter_->Activate(); !a.ok()) fail(a.error().Message());
    auto src = grabber.Take();
    if (!src) fail("the grabber's element did not start");
    feeder_ = std::make_unique<Feeder>(s, ring, src.get());
    if (!WaitFor([&] { return adapter_->SourceFormat().Width == s.width; }, 30s)) fail("no captured frame");
    if (auto started = adapter_->StartIngest(); !started.ok()) fail(started.error().Message());
    const auto& c = adapter_->Streamer().Pipeline()->Config();
    enc_ = {c.X264Kbps, c.MaxBitrate, c.MinBitrate, c.StartBitrate};
  }
  ~UsbSide() override {
    (void)adapter_->StopIngest();
    adapter_->Deactivate();
    feeder_.reset();
  }
  int64_t HandedAt(uint16_t n) override { return feeder_->HandedAt(n); }
  Encoding Enc() const { return enc_; }

 private:
  Encoding enc_;
  std::shared_ptr<Adapter> adapter_;
  std::unique_ptr<Feeder> feeder_;
};

// The same elements as a bare pipeline: the feed, jpegdec, videoconvert to BGRA, the WHIP sink
// with the source's encoder settings.
class BareSide final : public Side {
 public:
  BareSide(const Settings& s, const std::vector<std::vector<uint8_t>>& ring, const std::string& url,
           const std::string& congestion, const Encoding& like) {
    const std::string launch = fmt::format(
        "whipclientsink name=ws congestion-control={} max-bitrate={} min-bitrate={} start-bitrate={} "
        "video-caps=video/x-h264 appsrc name=src is-live=true format=time do-timestamp=true caps=\"{}\" ! jpegdec ! "
        "videoconvert n-threads=0 ! video/x-raw,format=BGRA ! queue max-size-buffers=4 max-size-bytes=0 "
        "max-size-time=0 leaky=downstream ! ws.",
        congestion, like.maxBitrate, like.minBitrate, like.startBitrate, jpegCaps(s));
    GError* err = nullptr;
    pipeline_.reset(gst_parse_launch(launch.c_str(), &err));
    if (err != nullptr) fail(err->message);
    velto::gstreamer::ObjectPtr<GstElement> ws(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "ws"));
    gst_child_proxy_set(GST_CHILD_PROXY(ws.get()), "signaller::whip-endpoint", url.c_str(), nullptr);
    gst_child_proxy_set(GST_CHILD_PROXY(ws.get()), "signaller::auth-token", "bench", nullptr);
    kbps_ = like.kbps;
    keyInt_ = 2 * s.fps;
    g_signal_connect(ws.get(), "encoder-setup",
                     G_CALLBACK(+[](GstElement*, const gchar*, const gchar*, GstElement* enc, gpointer self) -> gboolean {
                       GstElementFactory* f = gst_element_get_factory(enc);
                       if (f == nullptr || std::string_view(GST_OBJECT_NAME(f)) != "x264enc") return FALSE;
                       auto* b = static_cast<BareSide*>(self);
                       velto::gstreamer::whipsink::ApplyProperties(
                           enc, velto::gstreamer::whipsink::X264Properties(
                                    {.bitrateKbps = b->kbps_, .speedPreset = "veryfast", .keyIntMax = b->keyInt_}));
                       return TRUE;
                     }),
                     this);
    velto::gstreamer::ObjectPtr<GstElement> src(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "src"));
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) fail("bare pipeline");
    feeder_ = std::make_unique<Feeder>(s, ring, src.get());
  }
  ~BareSide() override {
    feeder_.reset();
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }
  int64_t HandedAt(uint16_t n) override { return feeder_->HandedAt(n); }

 private:
  velto::gstreamer::ObjectPtr<GstElement> pipeline_;
  long long kbps_ = 0, keyInt_ = 120;
  std::unique_ptr<Feeder> feeder_;
};

void latency(const Settings& s, const std::vector<std::vector<uint8_t>>& ring) {
  std::mutex mu;
  std::vector<double> latencyMs;
  int unreadable = 0;
  Side* side = nullptr;
  velto::whiptest::Options o;
  o.onFrame = [&](const velto::whiptest::DecodedFrame& f) {
    const auto n = velto::whiptest::ReadCounter(f.y, f.yStride, f.width, f.height);
    std::lock_guard lock(mu);
    if (side == nullptr) return;
    if (!n) {
      ++unreadable;
      return;
    }
    if (const int64_t at = side->HandedAt(*n); at > 0) latencyMs.push_back(static_cast<double>(f.monotonicUs - at) / 1000);
  };
  auto ep = velto::whiptest::TestEndpoint::Start(std::move(o));
  if (!ep.ok()) fail(ep.error().Message());
  const double frameMs = 1000.0 / s.fps;
  const auto measure = [&](const char* name, Side& sd) {
    std::this_thread::sleep_for(std::chrono::seconds(s.warm));
    {
      std::lock_guard lock(mu);
      latencyMs.clear();
      unreadable = 0;
      side = &sd;
    }
    std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
    std::lock_guard lock(mu);
    side = nullptr;
    const double p50 = Percentile(latencyMs, 0.5);
    fmt::print("  {:<14} p50 {:.1f} ms = {:.2f} frames, p95 {:.1f} ms ({} pictures, {} unreadable)\n", name, p50,
               p50 / frameMs, Percentile(latencyMs, 0.95), latencyMs.size(), unreadable);
  };
  fmt::print("capture to receiver, MJPEG {}x{} at {} fps (target: usb source p50 <= 2 frames):\n", s.width, s.height,
             s.fps);
  Encoding enc;
  {
    UsbSide usb(s, ring, (*ep)->Url(), "gcc");
    measure("usb source", usb);
    enc = usb.Enc();
  }
  BareSide bare(s, ring, (*ep)->Url(), "gcc", enc);
  measure("bare pipeline", bare);
}

void cpuPerFrame(const Settings& s, const std::vector<std::vector<uint8_t>>& ring) {
  velto::testing::Child endpoint({WHIP_TEST_ENDPOINT, "--listen", "127.0.0.1", "--port", "0"});
  const auto line = endpoint.Line(30s);
  if (!line || !line->starts_with("listening ")) fail("endpoint: " + line.value_or(""));
  const std::string url = line->substr(10);
  const std::string base = url.substr(0, url.rfind('/'));

  // The encoder at its fixed derived bitrate on both sides: with congestion control the bitrate,
  // and with it the encoder's work, follows each run's own estimate.
  const auto perFrame = [](double cpu, int64_t n) { return n > 0 ? cpu / static_cast<double>(n) * 1000 : 0.0; };
  double app = 0, bare = 0;
  int64_t got = 0, bareGot = 0;
  fmt::print("\nCPU per frame, MJPEG {}x{} at {} fps, {} rounds of {} s each side (veryfast, derived bitrate "
             "without congestion control, no audio):\n",
             s.width, s.height, s.fps, s.rounds, s.seconds);
  const auto run = [&] {
    std::this_thread::sleep_for(std::chrono::seconds(s.warm));
    const double cpu0 = SelfCpuSeconds();
    const int64_t got0 = DecodedFrames(base);
    std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
    return std::pair{SelfCpuSeconds() - cpu0, DecodedFrames(base) - got0};
  };
  for (int round = 1; round <= s.rounds; ++round) {
    std::pair<double, int64_t> a, b;
    Encoding enc;
    {
      UsbSide usb(s, ring, url, "disabled");
      a = run();
      enc = usb.Enc();
    }
    {
      BareSide bareSide(s, ring, url, "disabled", enc);
      b = run();
    }
    const double pa = perFrame(a.first, a.second), pb = perFrame(b.first, b.second);
    fmt::print("  round {}: usb source {:.2f} ms/frame ({} decoded), bare pipeline {:.2f} ms/frame ({} decoded), "
               "ratio {:.2f}\n",
               round, pa, a.second, pb, b.second, pb > 0 ? pa / pb : 0.0);
    app += a.first;
    got += a.second;
    bare += b.first;
    bareGot += b.second;
  }
  const double pa = perFrame(app, got), pb = perFrame(bare, bareGot);
  fmt::print("  usb source     {:.2f} ms/frame  ({} pictures decoded)\n", pa, got);
  fmt::print("  bare pipeline  {:.2f} ms/frame  ({} pictures decoded)\n", pb, bareGot);
  fmt::print("  ratio          {:.2f}  (target <= 1.10)\n", pb > 0 ? pa / pb : 0.0);
  endpoint.Signal(SIGTERM);
  (void)endpoint.Wait(30s);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = velto::bench::TakeArgs(argc, argv);
  Settings s = args.smoke ? Settings{320, 180, 30, 2, 1, 1} : Settings{1920, 1080, 60, 20, 3, 3};
  // VELTO_BENCH_USB_FPS: another grabber rate (30 where a loaded machine cannot carry 1080p60).
  if (const char* fps = std::getenv("VELTO_BENCH_USB_FPS"); fps != nullptr && std::atoi(fps) > 0 && !args.smoke) {
    s.fps = std::atoi(fps);
  }
  // The settings live in a HOME of the bench's own; no session bus, so the key stays there.
  std::string dir = (std::filesystem::temp_directory_path() / "velto-bench-usb-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  velto::gstreamer::EnsureInit();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TestProvider::Announce({{.name = "USB3 Video", .path = "/dev/video0", .busPath = kBus,
                           .caps = jpegCaps(s)}});
  TestProvider::Inside(fmt::format("appsrc name=raw is-live=true format=time do-timestamp=true caps=\"{}\"", jpegCaps(s)));
  const auto ring = encodeRing(s);
  latency(s, ring);
  cpuPerFrame(s, ring);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
