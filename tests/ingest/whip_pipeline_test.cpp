// WhipPipeline against the project's test WHIP endpoint on loopback: media flow, encoder and
// payloader setup, delivery counters, and how server and peer failures reach LastError.
#include "ingest/whip_pipeline.h"

#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "ingest/frames/color.h"
#include "ingest/frames/surface.h"
#include "ingest/whip_fixture.h"
#include "support/log_capture.h"

namespace velto::ingest {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::NowUs;
using testing::SmallMeta;
using velto::testing::StartTestEndpoint;
using testing::WaitFor;

// A property in its plain textual form: "800", "false", an enum's or flags' nick.
std::string propertyText(GstElement* e, const char* name) {
  GParamSpec* ps = g_object_class_find_property(G_OBJECT_GET_CLASS(e), name);
  if (ps == nullptr) return "<missing>";
  gstreamer::Value v(ps->value_type);
  g_object_get_property(G_OBJECT(e), name, v.get());
  if (G_VALUE_HOLDS_ENUM(v.get())) {
    const GEnumValue* ev = g_enum_get_value(G_PARAM_SPEC_ENUM(ps)->enum_class, g_value_get_enum(v.get()));
    return ev != nullptr ? ev->value_nick : "<bad enum>";
  }
  if (G_VALUE_HOLDS_FLAGS(v.get())) {
    const GFlagsValue* fv = g_flags_get_first_value(G_PARAM_SPEC_FLAGS(ps)->flags_class, g_value_get_flags(v.get()));
    return fv != nullptr ? fv->value_nick : "0";
  }
  if (G_VALUE_HOLDS_STRING(v.get())) return g_value_get_string(v.get()) != nullptr ? g_value_get_string(v.get()) : "";
  const gstreamer::GCharPtr text(gst_value_serialize(v.get()));
  return text ? text.get() : "<unserialisable>";
}

std::string factoryOf(GstElement* e) {
  GstElementFactory* f = gst_element_get_factory(e);
  return f != nullptr ? GST_OBJECT_NAME(f) : "";
}

std::shared_ptr<WhipPipeline> mustBuild(const StreamMeta& m) {
  auto p = NewWhipPipeline(m);
  if (!p.ok()) {
    ADD_FAILURE() << p.error().Message();
    return nullptr;
  }
  return std::move(*p);
}

// Built and started; null after recording why not.
std::shared_ptr<WhipPipeline> mustStart(const StreamMeta& m) {
  auto p = mustBuild(m);
  if (p == nullptr) return nullptr;
  if (auto started = p->Start(); !started.ok()) {
    ADD_FAILURE() << started.error().Message();
    return nullptr;
  }
  return p;
}

// Packed pictures pushed into a pipeline every 33 ms from a thread of its own, as the pacing loop
// pushes them, until Stop or the end of the pusher.
class FramePusher {
 public:
  // The n-th picture.
  using Picture = std::function<std::vector<uint8_t>(int n)>;

  explicit FramePusher(WhipPipeline& p, Picture picture = [](int n) { return Frame(320, 240, n); })
      : thread_([&p, picture = std::move(picture)](const std::stop_token& st) {
          for (int n = 0; !st.stop_requested(); ++n) {
            p.PushVideoPacked(picture(n), NowUs());
            std::this_thread::sleep_for(33ms);
          }
        }) {}
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
};

// The suite runs with GST_PLUGIN_FEATURE_RANK set empty: the engine fills in its default before
// the media runtime starts, so that the platform encoders are never picked automatically.
TEST(WhipPipeline, PlatformEncodersGetRankZeroWhenTheUserSetNone) {
  const char* rank = std::getenv("GST_PLUGIN_FEATURE_RANK");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_NE(rank, nullptr);
  EXPECT_STREQ(rank, "vtenc_h264_hw:0,vtenc_h264:0");
}

// The element downstream of e's "src" pad, or null.
gstreamer::ObjectPtr<GstElement> downstream(GstElement* e) {
  const gstreamer::ObjectPtr<GstPad> src(gst_element_get_static_pad(e, "src"));
  if (!src) return {};
  const gstreamer::ObjectPtr<GstPad> peer(gst_pad_get_peer(src.get()));
  return gstreamer::ObjectPtr<GstElement>(peer ? gst_pad_get_parent_element(peer.get()) : nullptr);
}

std::string capsText(GstElement* e) {
  GstCaps* raw = nullptr;
  g_object_get(e, "caps", &raw, nullptr);
  const gstreamer::CapsPtr caps(raw);
  const gstreamer::GCharPtr text(caps ? gst_caps_to_string(caps.get()) : nullptr);
  return text ? text.get() : "";
}

// The built pipeline, read element by element: the sink's bitrates and endpoint, video through a
// leaky queue of four frames, audio (when enabled) mixed with a live silent source behind a leaky
// queue of eight buffers, a converter and a resampler.
TEST(WhipPipeline, BuiltPipelineCarriesTheStreamSettings) {
  StreamMeta m = SmallMeta("http://127.0.0.1:9/whip/path");
  m.Source = {1920, 1080, 25, 1, 0};  // no channel count: two
  m.VideoKbps = 2500;
  m.MinBitratePct = 0;     // becomes 20
  m.StartBitratePct = 101;  // becomes 100
  m.CongestionControl = "GCC";
  auto p = mustBuild(m);
  ASSERT_TRUE(p);
  auto ws = WhipPipelineTestAccess::ByName(*p, "ws");
  ASSERT_TRUE(ws);
  const std::vector<std::pair<const char*, std::string>> sink = {{"congestion-control", "gcc"},
                                                                 {"max-bitrate", "2500000"},
                                                                 {"min-bitrate", "500000"},
                                                                 {"start-bitrate", "2500000"}};
  for (const auto& [name, value] : sink) EXPECT_EQ(propertyText(ws.get(), name), value) << name;
  GstCaps* raw_caps = nullptr;
  g_object_get(ws.get(), "video-caps", &raw_caps, nullptr);
  const gstreamer::CapsPtr video_caps(raw_caps);
  ASSERT_TRUE(video_caps);
  EXPECT_TRUE(gst_caps_is_equal(video_caps.get(), gstreamer::CapsPtr(gst_caps_from_string("video/x-h264")).get()));
  gchar* endpoint = nullptr;
  gchar* token = nullptr;
  gboolean links = FALSE;
  gst_child_proxy_get(GST_CHILD_PROXY(ws.get()), "signaller::whip-endpoint", &endpoint, "signaller::auth-token",
                      &token, "signaller::use-link-headers", &links, nullptr);
  const gstreamer::GCharPtr endpoint_owned(endpoint), token_owned(token);
  EXPECT_STREQ(endpoint, "http://127.0.0.1:9/whip/path");
  EXPECT_STREQ(token, "test-key");
  EXPECT_TRUE(links);

  auto vsrc = WhipPipelineTestAccess::ByName(*p, "vsrc");
  ASSERT_TRUE(vsrc);
  for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
           {"is-live", "true"}, {"do-timestamp", "false"}, {"format", "time"}, {"block", "false"}}) {
    EXPECT_EQ(propertyText(vsrc.get(), name), value) << "vsrc " << name;
  }
  EXPECT_EQ(capsText(vsrc.get()), "video/x-raw, format=(string)BGRA, width=(int)1920, height=(int)1080, "
                                  "framerate=(fraction)25/1");
  auto vqueue = downstream(vsrc.get());
  ASSERT_TRUE(vqueue);
  for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
           {"max-size-buffers", "4"}, {"max-size-bytes", "0"}, {"max-size-time", "0"}, {"leaky", "downstream"}}) {
    EXPECT_EQ(propertyText(vqueue.get(), name), value) << "video queue " << name;
  }
  EXPECT_EQ(downstream(vqueue.get()).get(), ws.get());

  auto asrc = WhipPipelineTestAccess::ByName(*p, "asrc");
  auto amix = WhipPipelineTestAccess::ByName(*p, "amix");
  auto silence = WhipPipelineTestAccess::ByFactory(*p, "audiotestsrc");
  ASSERT_TRUE(asrc && amix && silence);
  auto amixcaps = downstream(amix.get());
  ASSERT_TRUE(amixcaps);
  EXPECT_EQ(capsText(amixcaps.get()), "audio/x-raw, rate=(int)48000, channels=(int)2") << "stereo whatever is mixed";
  EXPECT_EQ(downstream(amixcaps.get()).get(), ws.get());
  EXPECT_EQ(propertyText(silence.get(), "wave"), "silence");
  EXPECT_EQ(propertyText(silence.get(), "is-live"), "true");
  for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
           {"is-live", "true"}, {"do-timestamp", "true"}, {"format", "time"}, {"block", "false"}}) {
    EXPECT_EQ(propertyText(asrc.get(), name), value) << "asrc " << name;
  }
  EXPECT_EQ(capsText(asrc.get()),
            "audio/x-raw, format=(string)F32LE, rate=(int)48000, channels=(int)2, layout=(string)interleaved");
  auto aqueue = downstream(asrc.get());
  ASSERT_TRUE(aqueue);
  EXPECT_EQ(propertyText(aqueue.get(), "max-size-buffers"), "8");
  EXPECT_EQ(propertyText(aqueue.get(), "leaky"), "downstream");
  auto convert = downstream(aqueue.get());
  ASSERT_TRUE(convert);
  auto resample = downstream(convert.get());
  ASSERT_TRUE(resample);
  EXPECT_EQ(factoryOf(convert.get()), "audioconvert");
  EXPECT_EQ(factoryOf(resample.get()), "audioresample");
  EXPECT_EQ(downstream(resample.get()).get(), amix.get());

  // Without audio there is no audio branch at all; without a frame rate the caps say 25/1.
  m.AudioEnabled = false;
  m.Source.FpsNum = 0;
  auto q = mustBuild(m);
  ASSERT_TRUE(q);
  for (const char* absent : {"amix", "asrc"}) EXPECT_FALSE(WhipPipelineTestAccess::ByName(*q, absent)) << absent;
  EXPECT_FALSE(WhipPipelineTestAccess::ByFactory(*q, "audiotestsrc"));
  auto qsrc = WhipPipelineTestAccess::ByName(*q, "vsrc");
  ASSERT_TRUE(qsrc);
  EXPECT_NE(capsText(qsrc.get()).find("framerate=(fraction)25/1"), std::string::npos) << capsText(qsrc.get());
}

TEST(WhipPipeline, FramesAndAudioReachTheEndpoint) {
  auto ep = StartTestEndpoint();
  ASSERT_TRUE(ep);
  StreamMeta m = SmallMeta(ep->Url());
  m.Source.AudioChannels = 0;  // becomes 2
  auto p = mustBuild(m);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->HasAudio());
  EXPECT_TRUE(WhipPipelineTestAccess::HasElement(*p, "amix"));
  EXPECT_TRUE(WhipPipelineTestAccess::HasElement(*p, "asrc"));
  p->SetVideoOffsetMs(-5);  // ignored
  p->SetVideoOffsetMs(200);
  p->SetVideoOffsetMs(-1);  // ignored: 200 stays
  ASSERT_TRUE(p->Start().ok());

  // Audio from a thread of its own, as the audio task does: 10 ms blocks of stereo samples.
  std::atomic<int> audio_ok{0};
  std::jthread audio([&](const std::stop_token& run) {
    std::vector<float> block(size_t{960}, 0.1F);
    while (!run.stop_requested()) {
      if (p->PushAudio(block, NowUs() - 30'000)) audio_ok++;
      std::this_thread::sleep_for(10ms);
    }
  });

  // Video from a shared surface, the way the pacing loop pushes it.
  auto surf = frames::Surface::Create(320, 240);
  ASSERT_TRUE(surf.ok()) << surf.error().Message();
  // Until the endpoint has decoded a second's worth: the connection takes a moment to come up.
  int pushed = 0, accepted = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // One push per grid slot it takes, on a schedule a hair slower than the grid: a pusher that ran
  // ahead of the running time would rightly see frames refused.
  auto next = std::chrono::steady_clock::now();
  while ((pushed < 75 || ep->GetStats().videoFrames < 30 || ep->GetStats().audioBuffers == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    const auto f = Frame(320, 240, pushed);
    for (size_t y = 0; y < 240; ++y) {
      std::memcpy(surf->MutablePixels() + y * surf->BytesPerRow(), f.data() + y * size_t{320} * 4,
                  size_t{320} * 4);
    }
    const int slots = pushed == 40 ? 3 : 1;
    if (p->PushVideo(surf->get(), NowUs() - 20'000, slots)) accepted++;
    pushed++;
    next += std::chrono::microseconds(33'334) * slots;
    std::this_thread::sleep_until(next);
  }
  EXPECT_GE(ep->GetStats().videoFrames, 30) << ep->StatsJson();
  EXPECT_GT(ep->GetStats().audioBuffers, 0) << ep->StatsJson();
  EXPECT_TRUE(WaitFor([&] { return p->RTPStats().starts_with("packets-sent="); }, 5s)) << p->RTPStats();
  audio.request_stop();
  audio.join();

  EXPECT_EQ(accepted, pushed);
  EXPECT_GT(audio_ok.load(), 0);
  const DeliveryCounters d = p->DeliveryStats();
  EXPECT_EQ(d.CopyFail, 0);
  EXPECT_EQ(d.PushFail, 0);
  EXPECT_EQ(d.GridDrop, 0);
  EXPECT_EQ(d.GridSkip, 2);  // the frame that stood for three periods
  EXPECT_GE(d.EncFrames, 30);
  EXPECT_GT(d.EncBytes, 1000);
  EXPECT_GE(d.EncIdr, 1);
  EXPECT_EQ(p->UniquePushed(), pushed);
  const AVLatencyMs lat = p->AVLatency();
  EXPECT_GE(lat.Video, 20);
  EXPECT_GE(lat.Audio, 30);
  EXPECT_EQ(lat.Skew, (lat.Video * 1000 - lat.Audio * 1000) / 1000);
  EXPECT_TRUE(p->HasAudioTimestamp());
  EXPECT_EQ(p->LastError(), "");

  // The video delay sits on the encoder's output pad.
  GstPad* pad = WhipPipelineTestAccess::EncoderPad(*p);
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(gst_pad_get_offset(pad), 200 * GST_MSECOND);
  p->SetVideoOffsetMs(0);
  EXPECT_EQ(gst_pad_get_offset(pad), 0);

  // What the encoder-setup and payloader-setup handlers configured, read from the running
  // elements: this stream's bitrate, preset and two-second key-frame interval (60 at 30 fps, not
  // the sink's own 120) on a real-time x264, the Opus bitrate, SPS and PPS with every key frame.
  auto x264 = WhipPipelineTestAccess::ByFactory(*p, "x264enc");
  auto opus = WhipPipelineTestAccess::ByFactory(*p, "opusenc");
  auto h264pay = WhipPipelineTestAccess::ByFactory(*p, "rtph264pay");
  ASSERT_TRUE(x264 && opus && h264pay);
  const std::vector<std::pair<const char*, std::string>> want = {
      {"bitrate", "800"},        {"speed-preset", "ultrafast"}, {"tune", "zerolatency"},
      {"threads", "0"},          {"key-int-max", "60"},         {"b-adapt", "false"},
      {"bframes", "0"},          {"vbv-buf-capacity", "120"},   {"option-string", "scenecut=0"}};
  for (const auto& [name, value] : want) EXPECT_EQ(propertyText(x264.get(), name), value) << name;
  EXPECT_EQ(propertyText(opus.get(), "bitrate"), "64000");
  EXPECT_EQ(propertyText(h264pay.get(), "config-interval"), "-1");
  // The encoder's output is H.264.
  const gstreamer::ObjectPtr<GstPad> enc_src(gst_element_get_static_pad(x264.get(), "src"));
  const gstreamer::CapsPtr enc_caps(gst_pad_get_current_caps(enc_src.get()));
  ASSERT_TRUE(enc_caps);
  EXPECT_TRUE(gst_structure_has_name(gst_caps_get_structure(enc_caps.get(), 0), "video/x-h264"));

  ASSERT_TRUE(p->Stop().ok());
  EXPECT_TRUE(p->Stop().ok());
  EXPECT_FALSE(p->PushVideoPacked(Frame(320, 240, 1), 0));
  EXPECT_FALSE(p->Start().ok());  // never restarted
}

// The handler owns config-interval, the sink its 1200-byte MTU and zero-latency aggregation: all
// three hold in the running payloaders, and no RTP packet leaves bigger than the MTU (header
// extensions aside).
TEST(WhipPipeline, PayloadersKeepTheSinksMtuAndAggregationBesideConfigInterval) {
  auto ep = StartTestEndpoint();
  ASSERT_TRUE(ep);
  StreamMeta m = SmallMeta(ep->Url());
  m.VideoKbps = 3000;
  auto p = mustStart(m);
  ASSERT_TRUE(p);
  // Noise: key frames of many kilobytes, which the payloader has to fragment.
  std::vector<uint8_t> noise(size_t{320} * 240 * 4);
  uint32_t x = 2463534242U;
  for (auto& b : noise) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  FramePusher pusher(*p, [noise = std::move(noise)](int n) mutable {
    noise[static_cast<size_t>(n) % noise.size()] ^= 0xFF;
    return noise;
  });
  ASSERT_TRUE(WaitFor([&] { return ep->GetStats().videoFrames >= 10; }, 20s)) << ep->StatsJson();

  auto h264 = WhipPipelineTestAccess::ByFactory(*p, "rtph264pay");
  auto opus = WhipPipelineTestAccess::ByFactory(*p, "rtpopuspay");
  ASSERT_TRUE(h264 && opus);
  guint mtu = 0;
  gint interval = 0;
  g_object_get(h264.get(), "mtu", &mtu, "config-interval", &interval, nullptr);
  EXPECT_EQ(mtu, 1200U);
  EXPECT_EQ(interval, -1);
  GParamSpec* ps = g_object_class_find_property(G_OBJECT_GET_CLASS(h264.get()), "aggregate-mode");
  ASSERT_NE(ps, nullptr);
  gstreamer::Value mode(ps->value_type);
  g_object_get_property(G_OBJECT(h264.get()), "aggregate-mode", mode.get());
  const GEnumValue* nick = g_enum_get_value(G_PARAM_SPEC_ENUM(ps)->enum_class, g_value_get_enum(mode.get()));
  ASSERT_NE(nick, nullptr);
  EXPECT_STREQ(nick->value_nick, "zero-latency");
  g_object_get(opus.get(), "mtu", &mtu, nullptr);
  EXPECT_EQ(mtu, 1200U);

  // What actually leaves the payloader: a key frame fragmented into packets within the MTU.
  struct Sizes {
    std::atomic<size_t> largest{0};
    std::atomic<int> seen{0};
    void note(GstBuffer* b) {
      // The payloader's MTU bounds the packet without the header extensions added after it.
      size_t n = gst_buffer_get_size(b);
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      if (gst_rtp_buffer_map(b, GST_MAP_READ, &rtp)) {
        guint16 bits = 0;
        gpointer data = nullptr;
        guint words = 0;
        if (gst_rtp_buffer_get_extension_data(&rtp, &bits, &data, &words)) n -= 4 + size_t{words} * 4;
        gst_rtp_buffer_unmap(&rtp);
      }
      size_t cur = largest.load();
      while (n > cur && !largest.compare_exchange_weak(cur, n)) {
      }
      ++seen;
    }
  } sizes;
  const gstreamer::ObjectPtr<GstPad> src(gst_element_get_static_pad(h264.get(), "src"));
  const gulong probe = gst_pad_add_probe(
      src.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo* info, gpointer ud) -> GstPadProbeReturn {
        auto* out = static_cast<Sizes*>(ud);
        if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
          GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
          for (guint i = 0; i < gst_buffer_list_length(list); ++i) out->note(gst_buffer_list_get(list, i));
        } else {
          out->note(GST_PAD_PROBE_INFO_BUFFER(info));
        }
        return GST_PAD_PROBE_OK;
      },
      &sizes, nullptr);
  // A periodic key frame comes every two seconds.
  EXPECT_TRUE(WaitFor([&] { return sizes.largest.load() > 1000; }, 15s)) << sizes.largest.load();
  pusher.Stop();
  (void)p->Stop();  // no streaming thread is left in the probe
  gst_pad_remove_probe(src.get(), probe);
  EXPECT_LE(sizes.largest.load(), 1200U);
}

TEST(WhipPipeline, WithoutAudioAndWithPackedFrames) {
  auto ep = StartTestEndpoint();
  ASSERT_TRUE(ep);
  const StreamMeta m = SmallMeta(ep->Url(), /*audio=*/false);
  auto p = mustBuild(m);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->HasAudio());
  EXPECT_TRUE(WhipPipelineTestAccess::HasElement(*p, "vsrc"));
  for (const char* absent : {"amix", "asrc", "audiotestsrc0"}) {
    EXPECT_FALSE(WhipPipelineTestAccess::HasElement(*p, absent)) << absent;
  }
  EXPECT_FALSE(p->PushAudio(std::vector<float>(960, 0.F), NowUs()));
  EXPECT_EQ(p->RTPStats(), "no consumer yet");
  ASSERT_TRUE(p->Start().ok());

  // A frame one byte short is refused before anything else: a copy failure, no slot, no latency.
  std::vector<uint8_t> short_frame = Frame(320, 240, 0);
  short_frame.pop_back();
  EXPECT_FALSE(p->PushVideoPacked(short_frame, NowUs() - 50'000));
  EXPECT_EQ(p->DeliveryStats().CopyFail, 1);
  EXPECT_EQ(p->AVLatency().Video, 0);

  // Packed frames pass the colour service: an armed test pattern replaces the picture, so the
  // pushed content is the same wedge every time and counts as one unique picture.
  frames::VeltoColorSetTestPattern(11);
  for (int n = 0; n < 20; ++n) {
    EXPECT_TRUE(p->PushVideoPacked(Frame(320, 240, n), NowUs()));
    std::this_thread::sleep_for(33ms);
  }
  frames::VeltoColorSetTestPattern(0);
  EXPECT_EQ(p->UniquePushed(), 1);
  int pushed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((pushed < 20 || ep->GetStats().videoFrames < 20) && std::chrono::steady_clock::now() < deadline) {
    EXPECT_TRUE(p->PushVideoPacked(Frame(320, 240, pushed++), NowUs()));
    std::this_thread::sleep_for(33ms);
  }
  EXPECT_EQ(p->UniquePushed(), 1 + pushed);
  EXPECT_GE(ep->GetStats().videoFrames, 20) << ep->StatsJson();
  const DeliveryCounters d = p->DeliveryStats();
  EXPECT_EQ(d.CopyFail, 1);
  EXPECT_EQ(d.GridDrop, 0);
  EXPECT_EQ(d.PushFail, 0);
  EXPECT_EQ(ep->GetStats().audioBuffers, 0);
}

// A pusher on a clock of its own that runs fast (every 10 ms into a 30 fps grid) cannot stamp
// frames into the future: the grid refuses what lies more than two periods ahead, so the frames it
// accepts keep to the running time and the receiver goes on decoding them as they come.
TEST(WhipPipeline, FastPusherIsHeldToTheRunningTime) {
  auto ep = StartTestEndpoint();
  ASSERT_TRUE(ep);
  auto p = mustStart(SmallMeta(ep->Url(), false));
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitFor(
      [&] {
        p->PushVideoPacked(Frame(320, 240, 0), NowUs());
        return ep->GetStats().videoFrames > 0;
      },
      30s))
      << ep->StatsJson();
  const DeliveryCounters before = p->DeliveryStats();
  const int64_t decodedBefore = ep->GetStats().videoFrames;
  const std::vector<uint8_t> frames[2] = {Frame(320, 240, 1), Frame(320, 240, 2)};
  // Four seconds of pushes every 10 ms; the last two, long after any start-up lag is caught up,
  // are the steady state.
  const auto start = std::chrono::steady_clock::now();
  int pushed = 0, accepted = 0, steadyAccepted = 0;
  while (std::chrono::steady_clock::now() - start < 4s) {
    const bool late = std::chrono::steady_clock::now() - start >= 2s;
    if (p->PushVideoPacked(frames[++pushed % 2], NowUs())) {
      ++accepted;
      if (late) ++steadyAccepted;
    }
    std::this_thread::sleep_for(10ms);
  }
  const DeliveryCounters d = p->DeliveryStats();
  EXPECT_GT(d.GridAhead - before.GridAhead, 0);
  EXPECT_EQ(d.GridAhead - before.GridAhead + accepted, pushed);
  // One frame per period, give or take the grid's lead of at most two periods.
  EXPECT_LE(steadyAccepted, 2 * 30 + 3) << pushed << " pushed in all";
  EXPECT_GE(steadyAccepted, 2 * 30 * 8 / 10) << pushed << " pushed in all";
  // The receiver decodes the accepted frames as they come, not seconds later.
  EXPECT_TRUE(WaitFor([&] { return ep->GetStats().videoFrames - decodedBefore >= accepted * 8 / 10; }, 3s))
      << ep->StatsJson() << " accepted=" << accepted;
}

TEST(WhipPipeline, SurfaceOfAnotherSizeIsACopyFailure) {
  auto ep = StartTestEndpoint();
  ASSERT_TRUE(ep);
  auto p = mustStart(SmallMeta(ep->Url(), false));
  ASSERT_TRUE(p);
  auto big = frames::Surface::Create(640, 480);
  auto small = frames::Surface::Create(160, 120);
  ASSERT_TRUE(big.ok() && small.ok());
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(p->PushVideo(big->get(), 0, 1));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(p->PushVideo(small->get(), 0, 1));
  EXPECT_FALSE(p->PushVideo(nullptr, 0, 1));
  EXPECT_EQ(p->DeliveryStats().CopyFail, 3);
}

struct FailureCase {
  const char* name;
  whiptest::Behaviour behaviour;
  std::string key;
  std::string_view text;
  bool final;
};

TEST(WhipPipeline, ServerFailuresBecomeUserTexts) {
  whiptest::Behaviour disabled;
  disabled.failStatus = 403;
  disabled.failBody = "This session is disabled";
  whiptest::Behaviour token;
  token.token = "right-key";
  const std::vector<FailureCase> cases = {
      {"disabled", disabled, "test-key", kTextIngestDisabled, true},
      {"bad token", token, "wrong-key", kTextRejected, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velto::testing::LogCapture logs;
    auto ep = StartTestEndpoint(c.behaviour);
    ASSERT_TRUE(ep);
    StreamMeta m = SmallMeta(ep->Url(), false);
    m.StreamKey = c.key;
    auto p = mustStart(m);
    ASSERT_TRUE(p);
    EXPECT_TRUE(WaitFor([&] { return !p->LastError().empty(); }, 10s));
    EXPECT_EQ(p->LastError(), c.text);
    EXPECT_EQ(p->LastErrorFinal(), c.final);
    EXPECT_FALSE(logs.With("WHIP pipeline error: ").empty());
    if (c.final) {
      // A later connection error does not replace a final one, and Stop keeps it.
      WhipPipelineTestAccess::PostError(*p, "Could not connect", "webrtcbin: ICE failed");
      EXPECT_TRUE(
          WaitFor([&] { return logs.With("WHIP pipeline error: Could not connect").size() == 1; }, 5s));
      EXPECT_EQ(p->LastError(), c.text);
      EXPECT_TRUE(p->LastErrorFinal());
      (void)p->Stop();
      EXPECT_EQ(p->LastError(), c.text);
    }
  }
}

TEST(WhipPipeline, ConnectionErrorIsNotFinal) {
  auto ep = StartTestEndpoint();
  ASSERT_TRUE(ep);
  auto p = mustStart(SmallMeta(ep->Url(), false));
  ASSERT_TRUE(p);
  WhipPipelineTestAccess::PostError(*p, "Could not connect", "webrtcbin: ICE failed");
  EXPECT_TRUE(WaitFor([&] { return !p->LastError().empty(); }, 5s));
  EXPECT_EQ(p->LastError(), kTextConnectionError);
  EXPECT_FALSE(p->LastErrorFinal());
  // A later error replaces a curable one.
  WhipPipelineTestAccess::PostSignallerError(*p, gstreamer::whipsink::SignallerError::Disabled, 403,
                                             "signaller: POST: status 403: session is disabled");
  EXPECT_TRUE(WaitFor([&] { return p->LastErrorFinal(); }, 5s));
  EXPECT_EQ(p->LastError(), kTextIngestDisabled);
}

TEST(WhipPipeline, EndpointDroppingTheSessionReadsAsClosed) {
  auto ep = StartTestEndpoint();
  ASSERT_TRUE(ep);
  auto p = mustStart(SmallMeta(ep->Url(), false));
  ASSERT_TRUE(p);
  FramePusher pusher(*p);
  ASSERT_TRUE(WaitFor([&] { return ep->GetStats().videoFrames > 0; }, 30s)) << ep->StatsJson();
  ep->DropSessions();  // once media flowed, as a crashed server would
  // The sink notices the silent far end after half a minute; the text is the "closed" one, and
  // it is not final: a reconnect can cure it.
  EXPECT_TRUE(WaitFor([&] { return !p->LastError().empty(); }, 60s));
  pusher.Stop();
  EXPECT_EQ(p->LastError(), kTextPeerClosed);
  EXPECT_FALSE(p->LastErrorFinal());
}

// Pictures that change completely from frame to frame are coded as ordinary frames: key frames
// come only every key-int-max (2 s here) or on request, never from x264's scene-cut detection.
TEST(WhipPipeline, BusyPicturesGetNoSceneCutKeyFrames) {
  auto ep = StartTestEndpoint();
  ASSERT_TRUE(ep);
  StreamMeta m = SmallMeta(ep->Url(), false);
  m.EncoderPreset = "veryfast";  // detects scene cuts, unlike "ultrafast"
  auto p = mustStart(m);
  ASSERT_TRUE(p);
  std::vector<uint8_t> frame(size_t{320} * 240 * 4);
  uint32_t x = 88172645U;
  const auto began = std::chrono::steady_clock::now();
  for (int n = 0; n < 90; ++n) {
    for (auto& b : frame) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    p->PushVideoPacked(frame, NowUs());
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_TRUE(WaitFor([&] { return p->DeliveryStats().EncFrames >= 60; }, 10s));
  const DeliveryCounters d = p->DeliveryStats();
  // Every key frame is the first one, a periodic one (every 2 s of the run: a slow machine
  // stretches the three seconds of pushing) or one the receiver asked for; a loaded receiver may
  // ask more than once, so the requests are counted rather than assumed.
  const auto periodic = (std::chrono::steady_clock::now() - began) / 2s;
  EXPECT_LE(d.EncIdr, d.EncFku + 1 + periodic) << "of " << d.EncFrames << " frames";
}

// A receiver that reports only every 6 s and sends no transport-wide feedback in between is slow,
// not gone: the stream goes on and nothing asks for a rebuild.
TEST(WhipPipeline, SlowReceiverIsNotCutWhileFramesDecode) {
  whiptest::Behaviour b;
  b.twcc = false;
  b.rtcpIntervalMs = 6000;
  auto ep = StartTestEndpoint(b);
  ASSERT_TRUE(ep);
  auto p = mustStart(SmallMeta(ep->Url(), false));
  ASSERT_TRUE(p);
  FramePusher pusher(*p);
  ASSERT_TRUE(WaitFor([&] { return ep->GetStats().videoFrames > 10; }, 20s)) << ep->StatsJson();
  // Four report intervals and more: randomised, some gaps exceed the old five-second limit.
  for (int i = 0; i < 5; ++i) {
    const int64_t before = ep->GetStats().videoFrames;
    std::this_thread::sleep_for(5s);
    EXPECT_GT(ep->GetStats().videoFrames, before) << "frames stopped decoding at " << (i + 1) * 5 << " s";
    EXPECT_EQ(p->LastError(), "");
  }
  pusher.Stop();
  EXPECT_EQ(ep->GetStats().sessions, 1);
}

}  // namespace
}  // namespace velto::ingest
