/*
 * Builds a GStreamer pipeline from launch text, feeds it synthetic video and audio, and records
 * what the WebRTC side does with them. The constructor parses the text and attaches signal
 * handlers and pad probes, so they are in place before Start() sets the pipeline playing and
 * launches the pusher thread. Media is sent either through the WHIP sink, which does its own
 * signalling, or through a bare webrtcbin, whose offer this class posts over HTTP. Handlers and
 * probes run on other threads: they count in atomics and take mu when they write names and element
 * pointers. Stop() joins the threads before it takes the pipeline down.
 */
#include "whip-test-endpoint/sender.h"

#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
// The GstWebRTC headers warn about an unstable API unless this is defined before they are
// included.
#define GST_USE_UNSTABLE_API 1
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

#include "gstreamer/whipsink/encoder_settings.h"
#include "gstreamer/whipsink/sdp_munge.h"
#include "gstreamer/whipsink/whip_http.h"
#include "gstreamer/whipsink/whipsink.h"
#include "ingest/whip_config.h"
#include "whip-test-endpoint/frame_stamp.h"

namespace velto::whipsink_test {
namespace {

int64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seconds are widened before the multiplication. For example, 12 s and 345678901 ns give
  // 12345678 µs.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The application's x264 settings for these options: the start bitrate, the preset, two seconds
// of frames between key frames.
gstreamer::whipsink::X264Settings x264Settings(const SenderOptions& o) {
  // Multiplying before dividing keeps the precision: 1500 kbps at 50 percent gives 750. The key
  // frame interval is in frames: 30/1 gives 60, and 30000/1001 gives 59. The floor of 1 matters
  // below one frame in two seconds, where 1/3 fps would give 0.
  return {.bitrateKbps = static_cast<long long>(o.videoKbps) * o.startPct / 100,
          .speedPreset = o.preset,
          .keyIntMax = std::max(1, 2 * o.fpsNum / o.fpsDen)};
}

}  // namespace

void InitGst() {
  // The initialiser of a function-local static runs once even when threads race to it, so later
  // calls cost nothing. gst_init has to come before the element is registered.
  static bool done = [] {
    gst_init(nullptr, nullptr);
    return velto::gstreamer::whipsink::RegisterStatic();
  }();
  (void)done;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last check after the deadline catches a condition that came true during the final sleep, and
  // makes a zero timeout still test the predicate once.
  return pred();
}

std::string Sender::LaunchDescription(const SenderOptions& o) {
  ingest::WhipConfig c;
  c.Width = o.width;
  c.Height = o.height;
  c.FpsNum = o.fpsNum;
  c.FpsDen = o.fpsDen;
  c.AudioEnabled = o.audio;
  c.AudioChannels = 2;
  c.CongestionControl = o.cc;
  c.MaxBitrate = o.videoKbps * 1000LL;
  // The options hold kbps and percentages, the config holds bits per second: 1000 kbps with minPct
  // 20 gives 200000. The long long operand keeps the product out of int range trouble.
  c.MinBitrate = o.videoKbps * static_cast<long long>(o.minPct) * 1000 / 100;
  c.StartBitrate = o.videoKbps * static_cast<long long>(o.startPct) * 1000 / 100;
  // The application's own description, so that tests and benchmarks send what it sends.
  if (!o.plainWebrtcbin) return ingest::WhipLaunchDescription(c);

  // The baseline: what the sink builds per consumer, with the application's encoder settings,
  // written out on a bare webrtcbin and fed the same way.
  const auto props = [](const gstreamer::whipsink::PropertyList& list) {
    // Each pair ends in a space, so the text can be followed directly by "!" or "pt=" in the
    // format strings below. An empty list adds nothing.
    std::string out;
    for (const auto& [name, value] : list) out += fmt::format("{}={} ", name, value);
    return out;
  };
  // In this branch "ws" and "wsa" name the two converters, so the shared input description can
  // feed them under the names it is given below. setUpPlain() finds "venc" and "wb" by name, so a
  // rename must be made in both places. The payload number appears in the payloader and in the
  // caps, and the two must agree. The rtcp-fb fields put NACK into the offer; do-nack on the
  // transceiver, set later, is the other half of retransmission.
  std::string d = fmt::format(
      "webrtcbin name=wb bundle-policy=max-bundle "
      "videoconvert name=ws ! video/x-raw,format=I420 ! x264enc name=venc {}! video/x-h264 ! rtph264pay {}pt=96 ! "
      "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000{} ! wb. ",
      props(gstreamer::whipsink::X264Properties(x264Settings(o))),
      props(gstreamer::whipsink::PayloaderProperties(true)),
      o.plainNack ? ",rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true" : "");
  if (o.audio) {
    d += fmt::format(
        "audioconvert name=wsa ! audioresample ! opusenc bitrate=64000 ! rtpopuspay {}pt=111 ! "
        "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 ! wb. ",
        props(gstreamer::whipsink::PayloaderProperties(false)));
  }
  // Fed as the application feeds its sink.
  return d + ingest::WhipInputsDescription(c, "ws", "wsa");
}

Sender::Sender(SenderOptions o) : o_(std::move(o)) {
  InitGst();
  GError* err = nullptr;
  pipeline_.reset(gst_parse_launch(LaunchDescription(o_).c_str(), &err));
  // After a parse failure the object exists without a pipeline, and Start() then returns false.
  if (!pipeline_) {
    fmt::print(stderr, "parse: {}\n", err ? err->message : "?");
    g_clear_error(&err);
    return;
  }
  // gst_parse_launch returns a floating reference; sinking it turns it into the one pipeline_
  // owns.
  gst_object_ref_sink(pipeline_.get());
  // Each lookup by name returns a new reference, which the smart pointer takes over. An element
  // that is not in the description leaves its pointer null, and pushLoop() tests asrc_ for that
  // reason.
  vsrc_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "vsrc"));
  asrc_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "asrc"));
  // Returning here leaves ws_ null in plain mode, which the stats methods use to tell that there
  // is no sink to ask.
  if (o_.plainWebrtcbin) {
    setUpPlain();
    return;
  }
  ws_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "ws"));
  // The "signaller::" prefix makes the child proxy set the property on the sink's signaller
  // object, not on the sink.
  gst_child_proxy_set(GST_CHILD_PROXY(ws_.get()), "signaller::whip-endpoint", o_.url.c_str(),
                      "signaller::auth-token", o_.token.c_str(), nullptr);
  for (auto& [k, v] : o_.signallerProps) {
    GObject* target = nullptr;
    GParamSpec* spec = nullptr;
    std::string path = "signaller::" + k;
    // The lookup yields a reference to the object that owns the property, released below. The
    // value is text and is converted to the property's own type; a name that does not resolve is
    // skipped.
    if (gst_child_proxy_lookup(GST_CHILD_PROXY(ws_.get()), path.c_str(), &target, &spec)) {
      gst_util_set_object_arg(target, spec->name, v.c_str());
      g_object_unref(target);
    }
  }
  // The count is raised after the id and the element are stored, so a test that waits for
  // consumersAdded finds both filled in. The extra reference keeps webrtcbin usable after the sink
  // drops the consumer.
  g_signal_connect(ws_.get(), "consumer-added",
                   G_CALLBACK(+[](GstElement*, const char* id, GstElement* wb, gpointer ud) {
                     auto* s = static_cast<Sender*>(ud);
                     std::lock_guard lock(s->mu);
                     s->consumerId = id;
                     s->webrtcbin.reset(GST_ELEMENT(gst_object_ref(wb)));
                     ++s->consumersAdded;
                   }),
                   this);
  g_signal_connect(ws_.get(), "consumer-removed",
                   G_CALLBACK(+[](GstElement*, const char*, GstElement*, gpointer ud) {
                     ++static_cast<Sender*>(ud)->consumersRemoved;
                   }),
                   this);
  g_signal_connect(
      ws_.get(), "encoder-setup",
      G_CALLBACK(+[](GstElement*, const char* consumer, const char* pad, GstElement* enc,
                     gpointer ud) -> gboolean {
        auto* s = static_cast<Sender*>(ud);
        GstElementFactory* f = gst_element_get_factory(enc);
        std::string name = f ? GST_OBJECT_NAME(f) : "unknown";
        {
          // The lock covers only this bookkeeping. It is released before encoderSetup runs, so
          // that callback may call VideoEncoder() or lock mu without deadlocking on the
          // non-recursive mutex.
          std::lock_guard lock(s->mu);
          s->encoderFactories.push_back(name);
          // Only the first x264enc is kept for VideoEncoder(). Later ones still get the probes
          // below and add to the same counters.
          if (name == "x264enc" && !s->x264_) s->x264_.reset(GST_ELEMENT(gst_object_ref(enc)));
        }
        if (name == "x264enc") {
          GstPad* src = gst_element_get_static_pad(enc, "src");
          // Key frame requests travel upstream into the encoder through its source pad. The probe
          // counts requests, not the key frames that result, and returning OK lets the event go on
          // to the encoder.
          gst_pad_add_probe(
              src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
              [](GstPad*, GstPadProbeInfo* info, gpointer u) -> GstPadProbeReturn {
                GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
                if (gst_event_has_name(ev, "GstForceKeyUnit")) ++static_cast<Sender*>(u)->forceKeyUnits;
                return GST_PAD_PROBE_OK;
              },
              s, nullptr);
          gst_pad_add_probe(
              src, GST_PAD_PROBE_TYPE_BUFFER,
              [](GstPad*, GstPadProbeInfo*, gpointer u) -> GstPadProbeReturn {
                ++static_cast<Sender*>(u)->encodedFrames;
                return GST_PAD_PROBE_OK;
              },
              s, nullptr);
          // This drops only the reference taken for the lookup. The pad belongs to the encoder and
          // the probes stay on it.
          gst_object_unref(src);
        }
        // A custom handler replaces the defaults below, but the factory name and the probes are
        // already recorded, so the counters work either way.
        if (s->o_.encoderSetup) return s->o_.encoderSetup(consumer, pad, enc) ? TRUE : FALSE;
        // What the application does: x264 fully configured, Opus bitrate only.
        if (name == "opusenc") {
          g_object_set(enc, "bitrate", 64000, nullptr);
          return FALSE;
        }
        if (name == "x264enc") {
          gstreamer::whipsink::ApplyProperties(enc, gstreamer::whipsink::X264Properties(x264Settings(s->o_)));
          return TRUE;
        }
        return FALSE;
      }),
      this);
  g_signal_connect(
      ws_.get(), "payloader-setup",
      G_CALLBACK(+[](GstElement*, const char*, const char*, GstElement* pay, gpointer ud) -> gboolean {
        auto* s = static_cast<Sender*>(ud);
        GstElementFactory* f = gst_element_get_factory(pay);
        std::string name = f ? GST_OBJECT_NAME(f) : "unknown";
        {
          std::lock_guard lock(s->mu);
          s->payloaderFactories.push_back(name);
        }
        // FALSE leaves the other payloaders, such as the Opus one, without any settings from this
        // handler.
        if (name != "rtph264pay") return FALSE;
        gstreamer::whipsink::ApplyProperties(pay, gstreamer::whipsink::PayloaderProperties(true));
        return TRUE;
      }),
      this);
}

void Sender::setUpPlain() {
  // The encoder is part of the launch text here, so it exists already and no encoder-setup signal
  // is needed to find it.
  x264_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "venc"));
  GstPad* encSrc = gst_element_get_static_pad(x264_.get(), "src");
  gst_pad_add_probe(
      encSrc, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer u) -> GstPadProbeReturn {
        ++static_cast<Sender*>(u)->encodedFrames;
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);
  gst_object_unref(encSrc);
  webrtcbin.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "wb"));
  {
    GstObject* ice = nullptr;
    // The agent is reached in two steps: webrtcbin gives its ICE object, and that gives the
    // libnice agent. Both reads return references, released at the end of the block.
    g_object_get(webrtcbin.get(), "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    // Same agent settings as whipclientsink, so the comparison measures the element alone.
    g_object_set(agent, "upnp", FALSE, nullptr);
    if (auto u = velto::gstreamer::whipsink::ParseHttpUrl(o_.url);
        u.ok() && velto::gstreamer::whipsink::IsLoopbackHost(u->host)) {
      NiceAddress a;
      nice_address_init(&a);
      nice_address_set_from_string(&a, "127.0.0.1");
      nice_agent_add_local_address(agent, &a);
    }
    g_object_unref(agent);
    gst_object_unref(ice);
  }
  // Linking the branches to webrtcbin created the transceivers, so they can be walked by index
  // until the signal returns null. Their direction has to be set before the offer is created,
  // because the offer states it.
  for (guint i = 0;; ++i) {
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(webrtcbin.get(), "get-transceiver", i, &t);
    if (t == nullptr) break;
    g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
    g_object_get(t, "kind", &kind, nullptr);
    // The video branch is linked first: its transceiver comes first while the kind is unknown.
    if (o_.plainNack && (kind == GST_WEBRTC_KIND_VIDEO || (kind == GST_WEBRTC_KIND_UNKNOWN && i == 0))) {
      g_object_set(t, "do-nack", TRUE, nullptr);
    }
    gst_object_unref(t);
  }
  auto onOffer = +[](GstPromise* p, gpointer ud) {
    auto* s = static_cast<Sender*>(ud);
    const GstStructure* reply = gst_promise_get_reply(p);
    GstWebRTCSessionDescription* offer = nullptr;
    // The offer read from the reply is a separate copy, so it outlives the promise and is freed
    // here. Setting it as the local description starts ICE gathering, whose completion triggers
    // the HTTP exchange. Without an offer the chain ends here.
    if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(p);
    if (!offer) return;
    g_signal_emit_by_name(s->webrtcbin.get(), "set-local-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);
  };
  // The negotiation handler must be captureless to serve as a C callback, so it cannot see
  // onOffer. The function pointer is parked on the element and fetched from there.
  g_object_set_data(G_OBJECT(webrtcbin.get()), "velto-on-offer", reinterpret_cast<gpointer>(onOffer));
  g_signal_connect(
      webrtcbin.get(), "on-negotiation-needed", G_CALLBACK(+[](GstElement* wb, gpointer ud) {
        auto* s = static_cast<Sender*>(ud);
        std::lock_guard lock(s->mu);
        // exchange returns the old value, so just the first call goes on. It also leaves
        // consumersAdded at 1, which lets tests wait on the same counter in both modes.
        if (s->consumersAdded.exchange(1) != 0) return;  // one offer
        auto fn = reinterpret_cast<GstPromiseChangeFunc>(g_object_get_data(G_OBJECT(wb), "velto-on-offer"));
        g_signal_emit_by_name(wb, "create-offer", nullptr, gst_promise_new_with_change_func(fn, s, nullptr));
      }),
      this);
  g_signal_connect(webrtcbin.get(), "notify::ice-gathering-state",
                   G_CALLBACK(+[](GstElement* wb, GParamSpec*, gpointer ud) {
                     GstWebRTCICEGatheringState g;
                     g_object_get(wb, "ice-gathering-state", &g, nullptr);
                     // The offer is posted once, so it waits until gathering is complete and the
                     // local description holds all the candidates.
                     if (g != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
                     auto* s = static_cast<Sender*>(ud);
                     // The exchange blocks on HTTP and then on a promise from webrtcbin, so it
                     // gets its own thread and does not hold up the one that delivers this
                     // notification.
                     s->signalling_ = std::jthread([s] { s->postPlainOffer(); });
                   }),
                   this);
}

void Sender::postPlainOffer() {
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(webrtcbin.get(), "local-description", &local, nullptr);
  if (local == nullptr) return;
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string offer = velto::gstreamer::whipsink::MakeEveryLineReachable(text);
  g_free(text);
  gst_webrtc_session_description_free(local);
  velto::gstreamer::whipsink::WhipHttp http(o_.url, o_.token, std::chrono::seconds(10));
  auto answer = http.PostOffer(offer);
  if (!answer.ok()) {
    fmt::print(stderr, "plain webrtcbin: {}\n", answer.error().Message());
    return;
  }
  // Stored before the answer is applied, so Stop() can delete the session even if the later steps
  // fail.
  resource_ = answer->resourceUrl;
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(answer->sdp.c_str(), &sdp);
  // The description takes ownership of sdp, so freeing desc releases both.
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(webrtcbin.get(), "set-remote-description", desc, p);
  gst_promise_wait(p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(desc);
}

Sender::~Sender() {
  Stop();
}

bool Sender::Start() {
  if (!pipeline_) return false;
  // Only an outright failure is refused. The state change may still be in progress when the pusher
  // starts, and pushLoop() copes with a clock that is not there yet.
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
  pusher_ = std::jthread([this](std::stop_token st) { pushLoop(st); });
  return true;
}

void Sender::Stop() {
  // Makes the destructor's call do nothing after an explicit Stop().
  if (stopped_) return;
  stopped_ = true;
  if (pusher_.joinable()) {
    pusher_.request_stop();
    pusher_.join();
  }
  // Waiting for a running exchange lets it finish writing resource_, which is read below without a
  // lock, and using webrtcbin while the pipeline is still up.
  if (signalling_.joinable()) signalling_.join();
  if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  if (!resource_.empty()) {
    velto::gstreamer::whipsink::WhipHttp http(o_.url, o_.token, std::chrono::seconds(2));
    (void)http.Delete(resource_);
  }
}

void Sender::pushLoop(std::stop_token st) {
  const int w = o_.width;
  const int h = o_.height;
  // At 30/1 fps the period is 33333333 ns.
  const auto period = std::chrono::nanoseconds(1000000000LL * o_.fpsDen / o_.fpsNum);
  // Four bytes per pixel, so 320x240 takes 307200 bytes. The wedge is drawn once and copied into
  // each frame; the stamp and the noise change only the copy.
  std::vector<uint8_t> wedge(static_cast<std::size_t>(w) * h * 4);
  velto::whiptest::FillWedge(wedge.data(), w, h);
  auto next = std::chrono::steady_clock::now();
  uint16_t counter = 0;
  GstClockTime lastPts = GST_CLOCK_TIME_NONE;
  double phase = 0;
  while (!st.stop_requested()) {
    std::this_thread::sleep_until(next);
    // The deadline advances by one period from the previous deadline, not from now, so the time
    // spent on a frame does not add up as drift. After a stall, overdue deadlines return at once
    // and frames go out in a burst until the schedule is met.
    next += period;
    GstClock* clock = gst_element_get_clock(vsrc_.get());
    // An element has no clock until the pipeline has given it one. Skipping here leaves counter
    // unchanged, so the pushed numbers stay consecutive.
    if (clock == nullptr) continue;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(vsrc_.get());
    // The timestamp is the running time: a clock at 5.0 s with a base time of 4.9 s gives 100 ms.
    // The subtraction is unsigned, so a clock at or before the base is skipped, and the next check
    // keeps timestamps strictly rising.
    if (now <= base) continue;
    GstClockTime pts = now - base;
    if (lastPts != GST_CLOCK_TIME_NONE && pts <= lastPts) continue;
    lastPts = pts;
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, wedge.size(), nullptr);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    std::memcpy(map.data, wedge.data(), wedge.size());
    velto::whiptest::StampCounter(map.data, w, h, counter);
    if (o_.motion) {
      // xorshift noise over the lower third: incompressible, so the rate follows the target.
      auto* p = reinterpret_cast<uint32_t*>(map.data + static_cast<std::size_t>(w) * 4 * (h * 2 / 3));
      // At 320x240 the band starts at row 160, byte 204800, and covers 320 * 80 = 25600 pixels.
      // Subtracting, not using h / 3, carries it to the last row for any height: 241 rows leave
      // 81, not 80.
      std::size_t n = static_cast<std::size_t>(w) * (h - h * 2 / 3);
      for (std::size_t i = 0; i < n; ++i) {
        // The state lives in the object, so the noise goes on from frame to frame and does not
        // repeat. It must never be zero, because xorshift would then stay at zero; a nonzero seed
        // guarantees that.
        noise_ ^= noise_ << 13;
        noise_ ^= noise_ >> 17;
        noise_ ^= noise_ << 5;
        // Forces the top byte of each 32-bit pixel to 255 and leaves the noise in the other three.
        p[i] = noise_ | 0xff000000u;
      }
    }
    gst_buffer_unmap(buf, &map);
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(period.count());
    // Called before the push, so the time is on record before a receiver can see the frame.
    if (o_.onPush) o_.onPush(counter, monotonicUs());
    // The push takes ownership of the buffer, which is why a new one is allocated for each frame
    // and none is released here.
    gst_app_src_push_buffer(GST_APP_SRC(vsrc_.get()), buf);
    // The 16-bit counter wraps from 65535 to 0, after about 36 minutes at 30 fps, so comparisons
    // over long runs must allow for it.
    ++counter;
    if (o_.audioTone && asrc_) {
      // One frame period of a 440 Hz tone, stereo float.
      int samples = 48000 * o_.fpsDen / o_.fpsNum;
      GstBuffer* ab =
          gst_buffer_new_allocate(nullptr, static_cast<gsize>(samples) * 2 * sizeof(float), nullptr);
      GstMapInfo am;
      gst_buffer_map(ab, &am, GST_MAP_WRITE);
      auto* f = reinterpret_cast<float*>(am.data);
      for (int i = 0; i < samples; ++i) {
        float v = static_cast<float>(0.3 * std::sin(phase));
        // The phase carries over between buffers, so the sine has no jump where one buffer ends
        // and the next begins. At 30 fps each buffer holds 1600 samples per channel.
        phase += 2 * M_PI * 440 / 48000;
        f[2 * i] = f[2 * i + 1] = v;
      }
      gst_buffer_unmap(ab, &am);
      gst_app_src_push_buffer(GST_APP_SRC(asrc_.get()), ab);
    }
  }
}

std::optional<BusError> Sender::WaitError(std::chrono::milliseconds timeout) {
  GstBus* bus = gst_element_get_bus(pipeline_.get());
  auto end = std::chrono::steady_clock::now() + timeout;
  std::optional<BusError> out;
  while (!out) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
    // Besides ending the wait, this keeps a negative remainder from being cast to an unsigned
    // time, which would wait almost forever.
    if (left.count() <= 0) break;
    // Popping with a filter discards the messages of other types that it passes over, so nothing
    // else can read them from this bus afterwards.
    GstMessage* msg =
        gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(left.count()), GST_MESSAGE_ERROR);
    if (msg == nullptr) break;
    GError* err = nullptr;
    gchar* dbg = nullptr;
    gst_message_parse_error(msg, &err, &dbg);
    out = BusError{err ? err->message : "", dbg ? dbg : "", err ? err->domain : 0, err ? err->code : 0, -1};
    const GstStructure* details = nullptr;
    gst_message_parse_error_details(msg, &details);
    // The details belong to the message, so they are read before it is released. If the field is
    // absent, httpStatus keeps the -1 set above.
    if (details != nullptr) gst_structure_get_int(details, "http-status", &out->httpStatus);
    g_clear_error(&err);
    g_free(dbg);
    gst_message_unref(msg);
  }
  gst_object_unref(bus);
  return out;
}

GstElement* Sender::VideoEncoder() {
  // The encoder-setup handler may be storing the pointer on another thread at this moment.
  std::lock_guard lock(mu);
  return x264_.get();
}

namespace {

void collectCounters(const GstStructure* s, const std::vector<std::string>& keys,
                     std::map<std::string, long long>& out) {
  for (gint n = 0; n < gst_structure_n_fields(s); ++n) {
    const gchar* field = gst_structure_nth_field_name(s, static_cast<guint>(n));
    const GValue* v = gst_structure_get_value(s, field);
    if (GST_VALUE_HOLDS_STRUCTURE(v)) {
      // Nested structures write into the same map, so the maximum is taken over the whole tree.
      collectCounters(gst_value_get_structure(v), keys, out);
      continue;
    }
    const std::string_view name(field);
    for (const auto& key : keys) {
      // The hyphen makes the suffix match whole words: the key "count" accepts "nack-count" but
      // not "discount".
      if (name != key && !(name.ends_with("-" + key))) continue;
      guint64 u64 = 0;
      gint64 i64 = 0;
      guint u = 0;
      gint i = 0;
      long long value = 0;
      // The typed getters succeed only on an exact type match, so the four integer types are tried
      // in turn. A matching field of another type, such as a string, is ignored.
      if (gst_structure_get_uint64(s, field, &u64)) {
        value = static_cast<long long>(u64);
      } else if (gst_structure_get_int64(s, field, &i64)) {
        value = i64;
      } else if (gst_structure_get_uint(s, field, &u)) {
        value = u;
      } else if (gst_structure_get_int(s, field, &i)) {
        value = i;
      } else {
        continue;
      }
      auto& slot = out[key];
      slot = std::max(slot, value);
    }
  }
}

}  // namespace

std::map<std::string, long long> Sender::RtpCounters(const std::vector<std::string>& keys) {
  std::map<std::string, long long> out;
  // Seeding with 0 gives the caller an entry for each key even without a sink or stats. It also
  // means a negative value never shows, since the larger one is kept.
  for (const auto& key : keys) out[key] = 0;
  if (!ws_) return out;
  GstStructure* s = nullptr;
  g_object_get(ws_.get(), "stats", &s, nullptr);
  if (s == nullptr) return out;
  collectCounters(s, keys, out);
  gst_structure_free(s);
  return out;
}

std::string Sender::StatsText() {
  // Plain mode has no sink, so the text is empty there, as it is when the sink returns no stats.
  if (!ws_) return {};
  GstStructure* s = nullptr;
  g_object_get(ws_.get(), "stats", &s, nullptr);
  if (s == nullptr) return {};
  gchar* text = gst_structure_to_string(s);
  std::string out = text;
  g_free(text);
  gst_structure_free(s);
  return out;
}

}  // namespace velto::whipsink_test
