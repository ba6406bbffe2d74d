// GObject code written as C++: the type is registered by hand (no G_DECLARE_* macros, whose
// C casts our warnings reject); the instance holds its C++ state constructed in place.
#include "gstreamer/whipsink/whipsink.h"

#define GST_USE_UNSTABLE_API 1
#include <fmt/format.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gstreamer/ptr.h"
#include "gstreamer/whipsink/bitrate_controller.h"
#include "gstreamer/whipsink/late_relay.h"
#include "gstreamer/whipsink/sdp_munge.h"
#include "gstreamer/whipsink/whip_http.h"

GST_DEBUG_CATEGORY_STATIC(whipsink_debug);
#define GST_CAT_DEFAULT whipsink_debug

namespace velto::gstreamer::whipsink {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr int kTwccExtId = 1;
// RFC 8843: the media section's identifier in every packet, so that a receiver that binds streams
// by MID (as SFUs do) finds each one.
constexpr const char* kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr int kMidExtId = 2;
constexpr int kVideoPt = 96;
constexpr int kAudioPt = 111;
constexpr auto kGatherTimeout = 5s;
constexpr auto kDeleteTimeout = 2s;
constexpr auto kStatsPeriod = 1s;
constexpr auto kControlPeriod = 200ms;
// This long without any RTCP from the receiver (reports, transport-wide feedback, key-frame
// requests, NACKs: every packet counts) means the far end is gone. A slow receiver reports only
// every 5 to 9 s, so the limit sits well above that, at RFC 7675's 30 s consent expiry; a peer that
// stops answering connectivity checks is caught by the ICE agent's own keep-alive checks.
constexpr auto kPeerSilence = 30s;
constexpr guint kDefaultTimeoutSec = 15;
// Key-frame requests closer together than this are served by the key frame already on its way:
// a lossy receiver that asks on every gap would otherwise turn every frame into a key frame,
// whose size causes more loss.
constexpr auto kKeyFrameRequestGap = 500ms;

enum CongestionControl { kCcDisabled = 0, kCcGcc = 1 };

GType congestionControlType() {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {
        {kCcDisabled, "Disabled: the encoder keeps the bitrate it was set up with", "disabled"},
        {kCcGcc, "Delay and loss based congestion control", "gcc"},
        {0, nullptr, nullptr},
    };
    g_once_init_leave(&type, g_enum_register_static("VeltoWhipCongestionControl", values));
  }
  return type;
}

template <typename T>
T* as(gpointer p) {
  return static_cast<T*>(p);
}

// ---------------------------------------------------------------------------------------------
// The signaller child: holds the endpoint settings; the sink reads them when it starts.

struct SignallerSettings {
  std::mutex mu;
  std::string endpoint;
  std::string token;
  bool useLinkHeaders = false;
  guint timeoutSec = kDefaultTimeoutSec;
};

struct Signaller {
  GstObject parent;
  SignallerSettings settings;
};

struct SignallerClass {
  GstObjectClass parentClass;
};

enum { kPropSigEndpoint = 1, kPropSigToken, kPropSigLinkHeaders, kPropSigTimeout };

GstObjectClass* signallerParentClass = nullptr;

void signallerSetProperty(GObject* obj, guint id, const GValue* value, GParamSpec* pspec) {
  auto& s = as<Signaller>(obj)->settings;
  std::lock_guard lock(s.mu);
  switch (id) {
    case kPropSigEndpoint:
      s.endpoint = g_value_get_string(value) ? g_value_get_string(value) : "";
      break;
    case kPropSigToken:
      s.token = g_value_get_string(value) ? g_value_get_string(value) : "";
      break;
    case kPropSigLinkHeaders:
      s.useLinkHeaders = g_value_get_boolean(value);
      break;
    case kPropSigTimeout:
      s.timeoutSec = g_value_get_uint(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
      break;
  }
}

void signallerGetProperty(GObject* obj, guint id, GValue* value, GParamSpec* pspec) {
  auto& s = as<Signaller>(obj)->settings;
  std::lock_guard lock(s.mu);
  switch (id) {
    case kPropSigEndpoint:
      g_value_set_string(value, s.endpoint.empty() ? nullptr : s.endpoint.c_str());
      break;
    case kPropSigToken:
      g_value_set_string(value, s.token.empty() ? nullptr : s.token.c_str());
      break;
    case kPropSigLinkHeaders:
      g_value_set_boolean(value, s.useLinkHeaders);
      break;
    case kPropSigTimeout:
      g_value_set_uint(value, s.timeoutSec);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
      break;
  }
}

void signallerFinalize(GObject* obj) {
  as<Signaller>(obj)->settings.~SignallerSettings();
  G_OBJECT_CLASS(signallerParentClass)->finalize(obj);
}

void signallerClassInit(gpointer klass, gpointer) {
  signallerParentClass = as<GstObjectClass>(g_type_class_peek_parent(klass));
  auto* oc = as<GObjectClass>(klass);
  oc->set_property = signallerSetProperty;
  oc->get_property = signallerGetProperty;
  oc->finalize = signallerFinalize;
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      oc, kPropSigEndpoint,
      g_param_spec_string("whip-endpoint", "WHIP endpoint", "URL of the WHIP endpoint", nullptr, flags));
  g_object_class_install_property(
      oc, kPropSigToken,
      g_param_spec_string("auth-token", "Authorization token", "Bearer token sent to the endpoint's origin",
                          nullptr, flags));
  g_object_class_install_property(
      oc, kPropSigLinkHeaders,
      g_param_spec_boolean(
          "use-link-headers", "Use Link headers",
          "Use the ICE servers the endpoint announces in Link headers: those of an OPTIONS pre-flight "
          "before gathering, and TURN servers that come only with the answer as late relays",
          FALSE,
          flags));
  g_object_class_install_property(
      oc, kPropSigTimeout,
      g_param_spec_uint("timeout", "Timeout", "Time-out of each HTTP request in seconds", 1, 3600,
                        kDefaultTimeoutSec, flags));
}

void signallerInstanceInit(GTypeInstance* inst, gpointer) {
  new (&as<Signaller>(inst)->settings) SignallerSettings();
}

GType signallerType() {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GType t = g_type_register_static_simple(GST_TYPE_OBJECT, "VeltoWhipSignaller", sizeof(SignallerClass),
                                            signallerClassInit, sizeof(Signaller), signallerInstanceInit,
                                            static_cast<GTypeFlags>(0));
    g_once_init_leave(&type, t);
  }
  return type;
}

// ---------------------------------------------------------------------------------------------
// Owning wrappers for the WebRTC types; the GStreamer ones come from gstreamer/ptr.h.

struct SdpDescFree {
  void operator()(GstWebRTCSessionDescription* d) const {
    if (d) gst_webrtc_session_description_free(d);
  }
};
using SdpDescRef = std::unique_ptr<GstWebRTCSessionDescription, SdpDescFree>;

struct PromiseUnref {
  void operator()(GstPromise* p) const {
    if (p) gst_promise_unref(p);
  }
};
using PromiseRef = std::unique_ptr<GstPromise, PromiseUnref>;

std::string factoryName(GstElement* e) {
  GstElementFactory* f = gst_element_get_factory(e);
  return f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
}

// ---------------------------------------------------------------------------------------------
// The element.

struct SinkPad {
  GstPad* ghost = nullptr;  // owned by the element once added
  bool video = false;
  bool eos = false;
};

struct Chain {
  std::string padName;
  bool video = false;
  std::vector<GstElement*> elements;  // owned by the bin
  GstElement* encoder = nullptr;
  GstElement* payloader = nullptr;
  int pt = 0;
  guint ssrc = 0;
  ObjectPtr<GstElement> midExt;  // told the section's MID once the offer names it
};

struct Sink;

struct Impl {
  explicit Impl(GstElement* e);
  ~Impl();

  // Called with the element's state lock held (state changes), from the application's thread.
  bool prepare();
  void stop();
  void teardown();
  void markSink();

  GstPad* requestPad(GstPadTemplate* templ, const gchar* name);
  void releasePad(GstPad* pad);

  GstStructure* statsSnapshot();

 private:
  friend struct Sink;
  bool buildChain(GstElement* webrtcbin, const std::string& padName, GstPad* ghost, bool video);
  void applyIceServers(const std::vector<IceServer>& servers);
  void addAnnouncedRelays(GstElement* webrtcbin, const std::vector<IceServer>& servers);
  void restrictToLoopback(GstElement* webrtcbin);

  // webrtcbin callbacks (webrtcbin's own threads).
  static void onNegotiationNeeded(GstElement* wb, gpointer self);
  static void onOfferCreated(GstPromise* promise, gpointer self);
  static void onGatheringState(GstElement* wb, GParamSpec*, gpointer self);
  static void onIceConnectionState(GstElement* wb, GParamSpec*, gpointer self);
  static void onConnectionState(GstElement* wb, GParamSpec*, gpointer self);
  static void onStats(GstPromise* promise, gpointer self);
  static void onRtpbinPad(GstElement* rtpbin, GstPad* pad, gpointer self);
  static GstPadProbeReturn onRtcpFromPeer(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn onKeyFrameRequest(GstPad* pad, GstPadProbeInfo* info, gpointer self);

  void maybeCreateOffer();
  void nameMids(const GstSDPMessage* offer);
  void patchKeyFrameCounts(GstStructure* stats);
  void peerDown(bool failed, const char* what);

  // Worker thread.
  void post(std::function<void()> fn, std::chrono::steady_clock::duration delay = {});
  void workerLoop();
  void preflight();
  void postOffer();
  void requestStats();
  void control();
  void watchPeer();
  void signallerError(const std::string& detail);
  static GstPadProbeReturn onSinkEvent(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  void finishStream();

  struct Endpoint {
    std::string url;
    std::string token;
    bool useLinkHeaders = false;
    std::chrono::milliseconds timeout{kDefaultTimeoutSec * 1000};
  };
  Endpoint endpoint();

 public:
  GstElement* element;             // the sink itself (not owned)
  GstObject* signaller = nullptr;  // owned

  std::mutex mu;
  // Settings.
  int cc = kCcGcc;
  guint maxBitrate = 8192000;
  guint minBitrate = 1000;
  guint startBitrate = 2048000;
  CapsPtr videoCaps;
  CapsPtr audioCaps;
  std::vector<SinkPad> pads;
  guint padSerial[2] = {0, 0};

 private:
  // The consumer: one WHIP session.
  std::string consumerId;
  GstElement* webrtcbin = nullptr;  // owned by the bin
  std::vector<Chain> chains;
  GstElement* videoEncoder = nullptr;
  GstElement* videoPayloader = nullptr;
  guint serial = 0;
  bool negotiationNeeded = false;
  bool preflightDone = false;
  bool offerCreated = false;
  bool offerPosted = false;
  bool connected = false;
  bool removed = false;
  bool failedReported = false;
  bool stopping = false;
  bool draining = false;  // every sink pad had EOS: the session ends, then the element posts EOS
  bool twcc = false;
  std::string resourceUrl;
  std::vector<std::string> relayUrls;  // TURN servers this session's agent already allocates on
  StructurePtr stats;
  guint64 statsGeneration = 0;
  std::shared_ptr<WhipHttp> http;

  // Worker.
  struct Task {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
  };
  std::mutex qmu;
  std::condition_variable qcv;
  std::vector<Task> tasks;
  bool quit = false;
  std::thread worker;  // joined in stop()

  // Owned by the worker thread.
  std::optional<BitrateController> gcc;
  guint lastSetKbps = 0;
  guint64 lastStatsGeneration = 0;
  // Identity of the last receiver report used: its extended highest sequence number.
  gint64 lastReportSeq = -1;
  ObjectPtr<GstElement> rtpSession;
  std::atomic<guint> videoSsrc{0};
  // Key frame requests from the receiver, as they reach the video payloader (webrtcbin 1.22
  // leaves its own pli-count and fir-count at 0).
  std::atomic<guint> pliCount{0};
  std::atomic<guint> firCount{0};
  // Steady-clock time of the last RTCP packet from the receiver (ns, 0 before the first).
  std::atomic<int64_t> lastPeerRtcpNs{0};
  // Steady-clock time of the last key-frame request let through to the encoder (ns, 0 before).
  std::atomic<int64_t> lastKeyRequestNs{0};
};

struct Sink {
  GstBin parent;
  Impl impl;
};

struct SinkClass {
  GstBinClass parentClass;
};

GstBinClass* sinkParentClass = nullptr;

enum {
  kPropCc = 1,
  kPropMaxBitrate,
  kPropMinBitrate,
  kPropStartBitrate,
  kPropVideoCaps,
  kPropAudioCaps,
  kPropStats,
  kPropSignaller,
};

enum { kSigConsumerAdded, kSigConsumerRemoved, kSigEncoderSetup, kSigPayloaderSetup, kSigCount };
guint signals[kSigCount];

Impl& implOf(gpointer p) {
  return as<Sink>(p)->impl;
}

Impl::Impl(GstElement* e) : element(e) {
  signaller = GST_OBJECT(g_object_new(signallerType(), "name", "signaller", nullptr));
  gst_object_ref_sink(signaller);
  gst_object_set_parent(signaller, GST_OBJECT(e));
  videoCaps.reset(gst_caps_from_string("video/x-h264"));
  audioCaps.reset(gst_caps_from_string("audio/x-opus"));
}

Impl::~Impl() {
  stop();
  gst_object_unparent(signaller);
  gst_object_unref(signaller);
}

Impl::Endpoint Impl::endpoint() {
  auto& s = as<Signaller>(signaller)->settings;
  std::lock_guard lock(s.mu);
  return Endpoint{s.endpoint, s.token, s.useLinkHeaders, std::chrono::milliseconds(s.timeoutSec * 1000LL)};
}

void Impl::signallerError(const std::string& detail) {
  GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("WHIP signalling failed"), ("signaller: %s", detail.c_str()));
}

GstPad* Impl::requestPad(GstPadTemplate* templ, const gchar* name) {
  bool video = g_str_has_prefix(GST_PAD_TEMPLATE_NAME_TEMPLATE(templ), "video");
  std::string padName;
  {
    std::lock_guard lock(mu);
    if (webrtcbin != nullptr) {
      GST_WARNING_OBJECT(element, "cannot add a pad to a running sink");
      return nullptr;
    }
    if (name != nullptr) {
      padName = name;
      for (auto& p : pads) {
        if (padName == GST_PAD_NAME(p.ghost)) return nullptr;
      }
    } else {
      padName = fmt::format("{}_{}", video ? "video" : "audio", padSerial[video ? 0 : 1]++);
    }
  }
  GstPad* ghost = gst_ghost_pad_new_no_target_from_template(padName.c_str(), templ);
  if (!gst_element_add_pad(element, ghost)) {
    return nullptr;
  }
  gst_pad_add_probe(ghost, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onSinkEvent, this, nullptr);
  std::lock_guard lock(mu);
  pads.push_back(SinkPad{ghost, video});
  return ghost;
}

void Impl::releasePad(GstPad* pad) {
  {
    std::lock_guard lock(mu);
    std::erase_if(pads, [&](const SinkPad& p) { return p.ghost == pad; });
  }
  gst_element_remove_pad(element, pad);
}

void Impl::markSink() {
  // The pipeline waits for the EOS of every sink; our sinks live inside webrtcbin and come and go
  // with the session, so the element is a sink in its own right and posts its own EOS.
  GST_OBJECT_LOCK(element);
  GST_OBJECT_FLAG_SET(element, GST_ELEMENT_FLAG_SINK);
  GST_OBJECT_UNLOCK(element);
}

GstPadProbeReturn Impl::onSinkEvent(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
  auto* impl = as<Impl>(self);
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(ev) == GST_EVENT_FLUSH_STOP) {
    std::lock_guard lock(impl->mu);
    for (auto& p : impl->pads) {
      if (p.ghost == pad) p.eos = false;
    }
    return GST_PAD_PROBE_OK;
  }
  if (GST_EVENT_TYPE(ev) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  // EOS stops here: past the encoders it would only reach webrtcbin's funnel, which cannot pass
  // it on, and the pipeline would wait for it forever.
  bool all = true;
  std::shared_ptr<WhipHttp> pendingOffer;
  {
    std::lock_guard lock(impl->mu);
    for (auto& p : impl->pads) {
      if (p.ghost == pad) p.eos = true;
      all = all && p.eos;
    }
    if (!all || impl->draining) return GST_PAD_PROBE_DROP;
    impl->draining = true;
    // An offer still waiting for its answer is given up: there is nothing left to send.
    if (impl->resourceUrl.empty()) pendingOffer = impl->http;
  }
  GST_INFO_OBJECT(impl->element, "every sink pad had EOS: ending the session");
  if (pendingOffer) pendingOffer->Cancel();
  bool queued = false;
  {
    std::lock_guard lock(impl->qmu);
    queued = !impl->quit;
  }
  if (queued) {
    impl->post([impl] { impl->finishStream(); });
  } else {
    gst_element_post_message(impl->element, gst_message_new_eos(GST_OBJECT(impl->element)));
  }
  return GST_PAD_PROBE_DROP;
}

void Impl::finishStream() {
  // Worker thread: after any offer exchange still running, so a session it created is deleted.
  std::string resource;
  {
    std::lock_guard lock(mu);
    resource = std::exchange(resourceUrl, {});
  }
  if (!resource.empty()) {
    Endpoint ep = endpoint();
    auto client = std::make_shared<WhipHttp>(ep.url, ep.token,
                                             std::chrono::duration_cast<std::chrono::milliseconds>(kDeleteTimeout));
    bool cancelled = false;
    {
      std::lock_guard lock(mu);
      cancelled = stopping;
      http = client;
    }
    if (!cancelled) {
      if (auto st = client->Delete(resource); !st.ok()) {
        GST_WARNING_OBJECT(element, "signaller: session delete failed: %s", st.error().Message().c_str());
      } else {
        GST_INFO_OBJECT(element, "signaller: session %s deleted", resource.c_str());
      }
    }
  }
  gst_element_post_message(element, gst_message_new_eos(GST_OBJECT(element)));
}

void Impl::restrictToLoopback(GstElement* wb) {
  // libnice ignores loopback interfaces; a receiver on this machine's loopback can only be
  // reached when gathering is limited to it explicitly (and only then: added addresses replace
  // the interface scan).
  ObjectPtr<GstObject> ice;
  {
    GstObject* raw = nullptr;
    g_object_get(wb, "ice-agent", &raw, nullptr);
    ice.reset(raw);
  }
  if (!ice) return;
  NiceAgent* agent = nullptr;
  g_object_get(ice.get(), "agent", &agent, nullptr);
  if (agent == nullptr) return;
  NiceAddress addr;
  nice_address_init(&addr);
  if (nice_address_set_from_string(&addr, "127.0.0.1")) nice_agent_add_local_address(agent, &addr);
  g_object_unref(agent);
}

bool Impl::buildChain(GstElement* wb, const std::string& padName, GstPad* ghost, bool video) {
  Chain chain;
  chain.padName = padName;
  chain.video = video;
  auto make = [&](const char* factory) -> GstElement* {
    GstElement* e = gst_element_factory_make(factory, nullptr);
    if (e == nullptr) {
      GST_ELEMENT_ERROR(element, CORE, MISSING_PLUGIN, ("Missing element '%s'", factory), (nullptr));
      return nullptr;
    }
    gst_bin_add(GST_BIN(element), e);
    chain.elements.push_back(e);
    return e;
  };
  GstElement* convert = make(video ? "videoconvert" : "audioconvert");
  // 4:2:0 is what every WebRTC receiver decodes; left alone, RGB input would become 4:4:4.
  GstElement* resample = make(video ? "capsfilter" : "audioresample");
  if (video && resample) {
    CapsPtr i420(gst_caps_from_string("video/x-raw,format=I420"));
    g_object_set(resample, "caps", i420.get(), nullptr);
  }
  GstElement* enc = make(video ? "x264enc" : "opusenc");
  GstElement* filter = make("capsfilter");
  GstElement* pay = make(video ? "rtph264pay" : "rtpopuspay");
  if (!convert || !resample || !enc || !filter || !pay) {
    chains.push_back(std::move(chain));
    return false;
  }
  chain.encoder = enc;
  chain.payloader = pay;
  {
    std::lock_guard lock(mu);
    GstCaps* caps = video ? videoCaps.get() : audioCaps.get();
    CapsPtr want(gst_caps_from_string(video ? "video/x-h264" : "audio/x-opus"));
    CapsPtr usable(gst_caps_intersect(caps, want.get()));
    g_object_set(filter, "caps", usable.get(), nullptr);
  }
  // Every sending m-line signals its SSRC (a=ssrc): receivers that accept only signalled streams
  // would drop an unannounced one. The payloader and the offer share the number.
  guint ssrc = 0;
  while (ssrc == 0 || std::ranges::any_of(chains, [&](const Chain& c) { return c.ssrc == ssrc; })) {
    ssrc = g_random_int();
  }
  chain.pt = video ? kVideoPt : kAudioPt;
  chain.ssrc = ssrc;
  g_object_set(pay, "pt", chain.pt, "ssrc", ssrc, nullptr);

  // Handlers run until one returns true. When none did, our defaults fill in only what the
  // handlers left alone, so a handler that configured one property and returned false keeps it.
  struct Default {
    const char* name;
    const char* value;
  };
  auto configure = [&](GstElement* target, guint signal, const std::vector<Default>& defaults) {
    std::vector<std::pair<GParamSpec*, GValue>> before;
    for (auto& d : defaults) {
      GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(target), d.name);
      if (spec == nullptr) continue;
      GValue v = G_VALUE_INIT;
      g_value_init(&v, spec->value_type);
      g_object_get_property(G_OBJECT(target), d.name, &v);
      before.emplace_back(spec, v);
    }
    gboolean handled = FALSE;
    g_signal_emit(element, signals[signal], 0, consumerId.c_str(), padName.c_str(), target, &handled);
    for (auto& [spec, v] : before) {
      if (!handled) {
        GValue now = G_VALUE_INIT;
        g_value_init(&now, spec->value_type);
        g_object_get_property(G_OBJECT(target), spec->name, &now);
        if (g_param_values_cmp(spec, &v, &now) == 0) {
          for (auto& d : defaults) {
            if (g_str_equal(d.name, spec->name)) gst_util_set_object_arg(G_OBJECT(target), d.name, d.value);
          }
        }
        g_value_unset(&now);
      }
      g_value_unset(&v);
    }
  };

  std::string startKbps;
  {
    std::lock_guard lock(mu);
    startKbps = std::to_string(std::max<guint>(1, startBitrate / 1000));
  }
  if (factoryName(enc) == "x264enc") {
    configure(enc, kSigEncoderSetup,
              {{"bitrate", startKbps.c_str()},
               {"tune", "zerolatency"},
               {"speed-preset", "ultrafast"},
               {"key-int-max", "120"},
               {"b-adapt", "false"},
               {"vbv-buf-capacity", "120"},
               {"option-string", "scenecut=0"}});
  } else {
    configure(enc, kSigEncoderSetup, {});
  }
  if (video) {
    configure(pay, kSigPayloaderSetup,
              {{"config-interval", "-1"}, {"aggregate-mode", "zero-latency"}, {"mtu", "1200"}});
  } else {
    configure(pay, kSigPayloaderSetup, {{"mtu", "1200"}});
  }

  if (video) {
    // After the encoder-setup handlers' own probes, so that they still see every request.
    ObjectPtr<GstPad> encSrc(gst_element_get_static_pad(enc, "src"));
    gst_pad_add_probe(encSrc.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onKeyFrameRequest, this, nullptr);
  }
  if (video) {
    ObjectPtr<GstPad> src(gst_element_get_static_pad(pay, "src"));
    gst_pad_add_probe(
        src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer self) -> GstPadProbeReturn {
          GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
          if (gst_video_event_is_force_key_unit(ev)) {
            gboolean all = FALSE;
            gst_video_event_parse_upstream_force_key_unit(ev, nullptr, &all, nullptr);
            // The RTP session asks for all headers on FIR, not on PLI.
            ++(all ? as<Impl>(self)->firCount : as<Impl>(self)->pliCount);
          }
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
  }

  // Transport-wide sequence numbers on every stream: the receiver's feedback about them drives
  // the congestion control.
  if (GstElement* ext = gst_element_factory_make("rtphdrexttwcc", nullptr); ext != nullptr) {
    gst_object_ref_sink(ext);
    gst_rtp_header_extension_set_id(GST_RTP_HEADER_EXTENSION(ext), kTwccExtId);
    g_signal_emit_by_name(pay, "add-extension", ext);
    gst_object_unref(ext);
  }
  if (GstElement* ext = gst_element_factory_make("rtphdrextmid", nullptr); ext != nullptr) {
    gst_object_ref_sink(ext);
    gst_rtp_header_extension_set_id(GST_RTP_HEADER_EXTENSION(ext), kMidExtId);
    g_signal_emit_by_name(pay, "add-extension", ext);
    chain.midExt.reset(ext);
  }

  bool linked = gst_element_link_many(convert, resample, enc, filter, pay, nullptr);
  if (!linked) {
    GST_ELEMENT_ERROR(element, CORE, NEGOTIATION,
                      ("Cannot link the %s encoder chain", video ? "video" : "audio"), (nullptr));
    chains.push_back(std::move(chain));
    return false;
  }

  std::string codec =
      video ? fmt::format(
                  "application/x-rtp,media=video,encoding-name=H264,payload={},clock-rate=90000,"
                  "packetization-mode=(string)1,rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
                  "rtcp-fb-ccm-fir=(boolean)true,rtcp-fb-transport-cc=(boolean)true,extmap-{}=(string){}",
                  kVideoPt, kTwccExtId, kTwccUri)
            : fmt::format(
                  "application/x-rtp,media=audio,encoding-name=OPUS,payload={},clock-rate=48000,"
                  "encoding-params=(string)2,rtcp-fb-transport-cc=(boolean)true,extmap-{}=(string){}",
                  kAudioPt, kTwccExtId, kTwccUri);
  codec += fmt::format(",ssrc=(uint){}", ssrc);
  if (chain.midExt) codec += fmt::format(",extmap-{}=(string){}", kMidExtId, kMidUri);
  CapsPtr codecCaps(gst_caps_from_string(codec.c_str()));
  GstPadTemplate* templ = gst_element_get_pad_template(wb, "sink_%u");
  ObjectPtr<GstPad> wpad(gst_element_request_pad(wb, templ, nullptr, codecCaps.get()));
  ObjectPtr<GstPad> paySrc(gst_element_get_static_pad(pay, "src"));
  if (!wpad || gst_pad_link(paySrc.get(), wpad.get()) != GST_PAD_LINK_OK) {
    GST_ELEMENT_ERROR(element, CORE, NEGOTIATION,
                      ("Cannot link the %s stream to webrtcbin", video ? "video" : "audio"), (nullptr));
    chains.push_back(std::move(chain));
    return false;
  }
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(wpad.get(), "transceiver", &trans, nullptr);
  if (trans != nullptr) {
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                 codecCaps.get(), nullptr);
    gst_object_unref(trans);
  }
  ObjectPtr<GstPad> first(gst_element_get_static_pad(convert, "sink"));
  gst_ghost_pad_set_target(GST_GHOST_PAD(ghost), first.get());
  if (video && videoEncoder == nullptr) {
    videoEncoder = enc;
    videoPayloader = pay;
  }
  chains.push_back(std::move(chain));
  return true;
}

bool Impl::prepare() {
  Endpoint ep = endpoint();
  if (ep.url.empty()) {
    GST_ELEMENT_ERROR(element, RESOURCE, SETTINGS, ("No WHIP endpoint set"),
                      ("signaller: whip-endpoint is not set"));
    return false;
  }
  auto url = ParseHttpUrl(ep.url);
  if (!url.ok()) {
    GST_ELEMENT_ERROR(element, RESOURCE, SETTINGS, ("Invalid WHIP endpoint"),
                      ("signaller: %s", url.error().Message().c_str()));
    return false;
  }
  std::vector<std::pair<GstPad*, bool>> padList;
  guint minB = 0;
  guint maxB = 0;
  guint startB = 0;
  bool useGcc = false;
  {
    std::lock_guard lock(mu);
    CapsPtr h264(gst_caps_from_string("video/x-h264"));
    CapsPtr opus(gst_caps_from_string("audio/x-opus"));
    if (!gst_caps_can_intersect(videoCaps.get(), h264.get()) ||
        !gst_caps_can_intersect(audioCaps.get(), opus.get())) {
      GST_ELEMENT_ERROR(element, CORE, NEGOTIATION, ("Unsupported codec"),
                        ("only video/x-h264 video and audio/x-opus audio can be sent"));
      return false;
    }
    for (auto& p : pads) padList.emplace_back(p.ghost, p.video);
    consumerId = fmt::format("whip-session-{}", ++serial);
    negotiationNeeded = preflightDone = offerCreated = offerPosted = false;
    connected = removed = failedReported = stopping = draining = twcc = false;
    for (auto& p : pads) p.eos = false;
    resourceUrl.clear();
    relayUrls.clear();
    stats.reset();
    minB = minBitrate;
    maxB = maxBitrate;
    startB = startBitrate;
    useGcc = cc == kCcGcc;
  }

  GstElement* wb = gst_element_factory_make("webrtcbin", nullptr);
  if (wb == nullptr) {
    GST_ELEMENT_ERROR(element, CORE, MISSING_PLUGIN, ("Missing element 'webrtcbin'"), (nullptr));
    return false;
  }
  g_object_set(wb, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (IsLoopbackHost(url->host)) restrictToLoopback(wb);
  {
    GstObject* ice = nullptr;
    g_object_get(wb, "ice-agent", &ice, nullptr);
    if (ice != nullptr) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp"))
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      // Keep checking the selected pair so that a receiver that vanished turns the connection to
      // failed instead of leaving it connected forever.
      if (agent != nullptr) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck")) {
          g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
        }
        // The media service is a server with addresses of its own; asking the local router for a
        // port mapping only adds SSDP multicast on the LAN and a helper thread per session.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) {
          g_object_set(agent, "upnp", FALSE, nullptr);
        }
        g_object_unref(agent);
      }
      gst_object_unref(ice);
    }
  }
  gst_bin_add(GST_BIN(element), wb);
  {
    std::lock_guard lock(mu);
    webrtcbin = wb;
  }
  g_signal_connect(wb, "on-negotiation-needed", G_CALLBACK(onNegotiationNeeded), this);
  g_signal_connect(wb, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), this);
  g_signal_connect(wb, "notify::ice-connection-state", G_CALLBACK(onIceConnectionState), this);
  g_signal_connect(wb, "notify::connection-state", G_CALLBACK(onConnectionState), this);

  if (ObjectPtr<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(wb), "rtpbin")); rtpbin) {
    g_signal_connect(rtpbin.get(), "pad-added", G_CALLBACK(onRtpbinPad), this);
  }
  g_signal_emit(element, signals[kSigConsumerAdded], 0, consumerId.c_str(), wb);

  for (auto& [ghost, video] : padList) {
    if (!buildChain(wb, GST_PAD_NAME(ghost), ghost, video)) return false;
  }
  if (useGcc)
    gcc.emplace(minB, maxB, startB);
  else
    gcc.reset();
  lastSetKbps = 0;
  lastStatsGeneration = 0;
  lastReportSeq = -1;
  videoSsrc = 0;
  pliCount = 0;
  firCount = 0;
  lastPeerRtcpNs = 0;
  lastKeyRequestNs = 0;
  rtpSession.reset();

  {
    std::lock_guard lock(qmu);
    quit = false;
    tasks.clear();
  }
  worker = std::thread([this] { workerLoop(); });
  if (ep.useLinkHeaders) {
    post([this] { preflight(); });
  } else {
    std::lock_guard lock(mu);
    preflightDone = true;
  }
  return true;
}

void Impl::stop() {
  std::shared_ptr<WhipHttp> inflight;
  {
    std::lock_guard lock(mu);
    stopping = true;
    inflight = http;
  }
  if (inflight) inflight->Cancel();
  {
    std::lock_guard lock(qmu);
    quit = true;
  }
  qcv.notify_all();
  if (worker.joinable()) worker.join();
  std::string resource;
  {
    std::lock_guard lock(mu);
    resource = std::exchange(resourceUrl, {});
    http.reset();
  }
  if (!resource.empty()) {
    Endpoint ep = endpoint();
    WhipHttp client(ep.url, ep.token, std::chrono::duration_cast<std::chrono::milliseconds>(kDeleteTimeout));
    if (auto st = client.Delete(resource); !st.ok()) {
      GST_WARNING_OBJECT(element, "signaller: session delete failed: %s", st.error().Message().c_str());
    } else {
      GST_INFO_OBJECT(element, "signaller: session %s deleted", resource.c_str());
    }
  }
}

void Impl::teardown() {
  std::vector<Chain> oldChains;
  GstElement* wb = nullptr;
  std::vector<GstPad*> ghosts;
  {
    std::lock_guard lock(mu);
    oldChains = std::exchange(chains, {});
    wb = std::exchange(webrtcbin, nullptr);
    videoEncoder = videoPayloader = nullptr;
    for (auto& p : pads) ghosts.push_back(p.ghost);
    stats.reset();
  }
  rtpSession.reset();
  for (GstPad* g : ghosts) gst_ghost_pad_set_target(GST_GHOST_PAD(g), nullptr);
  for (auto& c : oldChains) {
    for (GstElement* e : c.elements) {
      gst_element_set_state(e, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(element), e);
    }
  }
  if (wb != nullptr) {
    g_signal_handlers_disconnect_by_data(wb, this);
    gst_element_set_state(wb, GST_STATE_NULL);
    if (!ReleaseRelays(wb)) GST_WARNING_OBJECT(element, "signaller: TURN allocations not released within 2 s");
    gst_bin_remove(GST_BIN(element), wb);
  }
  markSink();  // removing the last inner sink took the flag away
}

// --- negotiation -----------------------------------------------------------------------------

void Impl::onNegotiationNeeded(GstElement*, gpointer self) {
  auto* impl = as<Impl>(self);
  {
    std::lock_guard lock(impl->mu);
    impl->negotiationNeeded = true;
  }
  impl->maybeCreateOffer();
}

void Impl::maybeCreateOffer() {
  GstElement* wb = nullptr;
  {
    std::lock_guard lock(mu);
    // WHIP has no renegotiation: one offer per session. (webrtcbin 1.22 also aborts on a second
    // offer after an answer rejected a line.)
    if (!negotiationNeeded || !preflightDone || offerCreated || stopping || webrtcbin == nullptr) return;
    offerCreated = true;
    wb = GST_ELEMENT(gst_object_ref(webrtcbin));
  }
  GstPromise* promise =
      gst_promise_new_with_change_func(onOfferCreated, gst_object_ref(element), gst_object_unref);
  g_signal_emit_by_name(wb, "create-offer", nullptr, promise);
  gst_object_unref(wb);
}

void Impl::onOfferCreated(GstPromise* promise, gpointer user) {
  PromiseRef owned(promise);
  Impl& impl = implOf(user);
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* raw = nullptr;
  if (reply == nullptr ||
      !gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr)) {
    GError* err = nullptr;
    if (reply != nullptr) gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    GST_ELEMENT_ERROR(impl.element, STREAM, FAILED, ("Cannot create the WebRTC offer"),
                      ("create-offer: %s", err ? err->message : "no offer"));
    if (err) g_error_free(err);
    return;
  }
  SdpDescRef offer(raw);
  GstElement* wb = nullptr;
  {
    std::lock_guard lock(impl.mu);
    if (impl.webrtcbin == nullptr || impl.stopping) return;
    wb = GST_ELEMENT(gst_object_ref(impl.webrtcbin));
    impl.nameMids(offer->sdp);
  }
  g_signal_emit_by_name(wb, "set-local-description", offer.get(), nullptr);
  GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(wb, "ice-gathering-state", &gathering, nullptr);
  gst_object_unref(wb);
  // Non-trickle: the offer leaves once gathering completes, or after a bounded wait with what
  // has been gathered so far.
  if (gathering == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) impl.post([&impl] { impl.postOffer(); });
  impl.post([&impl] { impl.postOffer(); }, kGatherTimeout);
}

void Impl::nameMids(const GstSDPMessage* offer) {
  // The offer names the sections; each chain's section is the one that carries its payload type.
  for (guint i = 0; i < gst_sdp_message_medias_len(offer); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(offer, i);
    const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
    if (mid == nullptr) continue;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const int pt = std::atoi(gst_sdp_media_get_format(media, f));
      for (auto& c : chains) {
        if (c.pt == pt && c.midExt) g_object_set(c.midExt.get(), "mid", mid, nullptr);
      }
    }
  }
}

void Impl::onGatheringState(GstElement* wb, GParamSpec*, gpointer self) {
  auto* impl = as<Impl>(self);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(wb, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
    bool ready = false;
    {
      std::lock_guard lock(impl->mu);
      ready = impl->offerCreated;
    }
    if (ready) impl->post([impl] { impl->postOffer(); });
  }
}

void Impl::applyIceServers(const std::vector<IceServer>& servers) {
  GstElement* wb = nullptr;
  {
    std::lock_guard lock(mu);
    if (webrtcbin == nullptr) return;
    wb = GST_ELEMENT(gst_object_ref(webrtcbin));
  }
  bool stunSet = false;
  for (const auto& s : servers) {
    std::string_view url = s.url;
    auto colon = url.find(':');
    std::string scheme(url.substr(0, colon));
    std::string rest(url.substr(colon + 1));
    if ((scheme == "stun" || scheme == "stuns") && !stunSet) {
      std::string value = fmt::format("stun://{}", rest);
      g_object_set(wb, "stun-server", value.c_str(), nullptr);
      stunSet = true;
      GST_INFO_OBJECT(element, "signaller: using STUN server %s", value.c_str());
    } else if (scheme == "turn" || scheme == "turns") {
      GCharPtr user(g_uri_escape_string(s.username.c_str(), nullptr, FALSE));
      GCharPtr pass(g_uri_escape_string(s.credential.c_str(), nullptr, FALSE));
      std::string value = fmt::format("{}://{}:{}@{}", scheme, user.get(), pass.get(), rest);
      gboolean ok = FALSE;
      g_signal_emit_by_name(wb, "add-turn-server", value.c_str(), &ok);
      if (ok) {
        std::lock_guard lock(mu);
        relayUrls.push_back(s.url);
      }
      GST_INFO_OBJECT(element, "signaller: using TURN server %s:%s (%s)", scheme.c_str(), rest.c_str(),
                      ok ? "accepted" : "refused");
    }
  }
  gst_object_unref(wb);
}

void Impl::addAnnouncedRelays(GstElement* wb, const std::vector<IceServer>& servers) {
  for (const auto& s : servers) {
    if (!g_str_has_prefix(s.url.c_str(), "turn:") && !g_str_has_prefix(s.url.c_str(), "turns:")) continue;
    {
      std::lock_guard lock(mu);
      if (std::ranges::find(relayUrls, s.url) != relayUrls.end()) continue;
      relayUrls.push_back(s.url);
    }
    // A STUN server announced this late is of no use to a non-trickle offer; a TURN server still is.
    if (auto n = AddLateRelay(wb, s); n.ok()) {
      GST_INFO_OBJECT(element, "signaller: relaying through TURN server %s announced with the answer (%d streams)",
                      s.url.c_str(), *n);
    } else {
      GST_WARNING_OBJECT(element, "signaller: TURN server %s announced with the answer is unusable: %s",
                         s.url.c_str(), n.error().Message().c_str());
    }
  }
}

void Impl::preflight() {
  Endpoint ep = endpoint();
  auto client = std::make_shared<WhipHttp>(ep.url, ep.token, ep.timeout);
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    http = client;
  }
  auto servers = client->Options();
  if (servers.ok()) {
    applyIceServers(*servers);
  } else {
    // Endpoints need not answer OPTIONS; gathering then goes on without their ICE servers.
    GST_INFO_OBJECT(element, "signaller: pre-flight failed, ignored: %s", servers.error().Message().c_str());
  }
  {
    std::lock_guard lock(mu);
    preflightDone = true;
  }
  maybeCreateOffer();
}

void Impl::postOffer() {
  GstElement* wb = nullptr;
  {
    std::lock_guard lock(mu);
    if (offerPosted || stopping || webrtcbin == nullptr) return;
    offerPosted = true;
    wb = GST_ELEMENT(gst_object_ref(webrtcbin));
  }
  ObjectPtr<GstElement> wbRef(wb);
  GstWebRTCSessionDescription* rawLocal = nullptr;
  g_object_get(wb, "local-description", &rawLocal, nullptr);
  SdpDescRef local(rawLocal);
  if (!local) {
    GST_ELEMENT_ERROR(element, STREAM, FAILED, ("No local WebRTC description"),
                      ("offer missing after gathering"));
    return;
  }
  GCharPtr text(gst_sdp_message_as_text(local->sdp));
  std::string offer = MakeEveryLineReachable(text.get());
  if (offer.find("a=candidate:") == std::string::npos) {
    GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("No ICE candidate"),
                      ("ICE gathering found no local candidate to offer"));
    return;
  }
  Endpoint ep = endpoint();
  auto client = std::make_shared<WhipHttp>(ep.url, ep.token, ep.timeout);
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    http = client;
  }
  GST_DEBUG_OBJECT(element, "signaller: offer\n%s", offer.c_str());
  auto answer = client->PostOffer(offer);
  if (!answer.ok()) {
    bool cancelled;
    {
      std::lock_guard lock(mu);
      cancelled = stopping || draining;
    }
    if (!cancelled) signallerError(answer.error().Message());
    return;
  }
  {
    std::lock_guard lock(mu);
    resourceUrl = answer->resourceUrl;
  }
  GST_DEBUG_OBJECT(element, "signaller: answer\n%s", answer->sdp.c_str());
  if (auto rejected = RejectedMediaLine(answer->sdp); !rejected.empty()) {
    signallerError(fmt::format("unusable answer: the endpoint rejected the {} media line", rejected));
    return;
  }
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(answer->sdp.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr ||
      gst_sdp_message_medias_len(sdp) == 0) {
    if (sdp) gst_sdp_message_free(sdp);
    signallerError("unusable answer: not an SDP description with media");
    return;
  }
  {
    std::lock_guard lock(mu);
    twcc = answer->sdp.find(kTwccUri) != std::string::npos;
  }
  // Before the answer is applied, so the relay's allocation runs alongside the first checks.
  if (ep.useLinkHeaders) addAnnouncedRelays(wb, answer->iceServers);
  SdpDescRef desc(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp));
  PromiseRef promise(gst_promise_new());
  g_signal_emit_by_name(wb, "set-remote-description", desc.get(), promise.get());
  gst_promise_wait(promise.get());
  const GstStructure* reply = gst_promise_get_reply(promise.get());
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    signallerError(fmt::format("unusable answer: {}", err ? err->message : "refused by webrtcbin"));
    if (err) g_error_free(err);
    return;
  }
  GST_INFO_OBJECT(element, "signaller: session %s established", answer->resourceUrl.c_str());
}

// --- peer state --------------------------------------------------------------------------------

void Impl::peerDown(bool failed, const char* what) {
  bool notifyRemoved = false;
  bool reportError = false;
  {
    std::lock_guard lock(mu);
    if (stopping || removed) return;
    if (connected) {
      removed = true;
      notifyRemoved = true;
    } else if (failed && !failedReported) {
      failedReported = true;
      reportError = true;
    }
  }
  if (reportError) {
    GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("WebRTC connection failed"),
                      ("%s before media flowed", what));
  }
  if (notifyRemoved) {
    GST_WARNING_OBJECT(element, "%s: the far end is gone", what);
    post([this] {
      std::string id;
      GstElement* wb = nullptr;
      {
        std::lock_guard lock(mu);
        if (webrtcbin == nullptr) return;
        id = consumerId;
        wb = GST_ELEMENT(gst_object_ref(webrtcbin));
      }
      g_signal_emit(element, signals[kSigConsumerRemoved], 0, id.c_str(), wb);
      gst_object_unref(wb);
    });
  }
}

void Impl::onIceConnectionState(GstElement* wb, GParamSpec*, gpointer self) {
  auto* impl = as<Impl>(self);
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(wb, "ice-connection-state", &state, nullptr);
  GST_INFO_OBJECT(impl->element, "ice-connection-state %d", state);
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: {
      std::lock_guard lock(impl->mu);
      impl->connected = true;
      break;
    }
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      impl->peerDown(true, "ICE connection failed");
      break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      impl->peerDown(false, "ICE connection closed");
      break;
    default:
      break;
  }
}

void Impl::onRtpbinPad(GstElement*, GstPad* pad, gpointer self) {
  // Decrypted RTCP from the receiver enters the RTP session here, whatever its kind.
  if (!g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtcp_sink_")) return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    onRtcpFromPeer, self, nullptr);
}

GstPadProbeReturn Impl::onKeyFrameRequest(GstPad*, GstPadProbeInfo* info, gpointer self) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (!gst_video_event_is_force_key_unit(ev)) return GST_PAD_PROBE_OK;
  auto* impl = as<Impl>(self);
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = impl->lastKeyRequestNs.load();
  for (;;) {
    if (last != 0 && now - last < std::chrono::nanoseconds(kKeyFrameRequestGap).count()) {
      GST_DEBUG_OBJECT(impl->element, "key-frame request coalesced with the one %" G_GINT64_FORMAT " ms ago",
                       (now - last) / 1000000);
      return GST_PAD_PROBE_DROP;
    }
    if (impl->lastKeyRequestNs.compare_exchange_weak(last, now)) return GST_PAD_PROBE_OK;
  }
}

GstPadProbeReturn Impl::onRtcpFromPeer(GstPad*, GstPadProbeInfo*, gpointer self) {
  as<Impl>(self)->lastPeerRtcpNs.store(std::chrono::steady_clock::now().time_since_epoch().count());
  return GST_PAD_PROBE_OK;
}

void Impl::onConnectionState(GstElement* wb, GParamSpec*, gpointer self) {
  auto* impl = as<Impl>(self);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(wb, "connection-state", &state, nullptr);
  GST_INFO_OBJECT(impl->element, "connection-state %d", state);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED)
    impl->peerDown(true, "DTLS or ICE failed");
  else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
    impl->peerDown(false, "peer connection closed");
}

// --- worker ------------------------------------------------------------------------------------

void Impl::post(std::function<void()> fn, std::chrono::steady_clock::duration delay) {
  {
    std::lock_guard lock(qmu);
    if (quit) return;
    tasks.push_back(Task{std::chrono::steady_clock::now() + delay, std::move(fn)});
  }
  qcv.notify_all();
}

void Impl::workerLoop() {
  auto nextStats = std::chrono::steady_clock::now() + kStatsPeriod;
  auto nextControl = std::chrono::steady_clock::now() + kControlPeriod;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(qmu);
      for (;;) {
        if (quit) return;
        auto now = std::chrono::steady_clock::now();
        auto due = std::min(nextStats, nextControl);
        auto it = tasks.end();
        for (auto i = tasks.begin(); i != tasks.end(); ++i) {
          if (i->due <= now && (it == tasks.end() || i->due < it->due)) it = i;
          due = std::min(due, i->due);
        }
        if (it != tasks.end()) {
          task = std::move(it->fn);
          tasks.erase(it);
          break;
        }
        if (now >= nextStats || now >= nextControl) break;
        qcv.wait_until(lock, due);
      }
    }
    if (task) {
      task();
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= nextStats) {
      requestStats();
      nextStats = now + kStatsPeriod;
    }
    if (now >= nextControl) {
      watchPeer();
      control();
      nextControl = now + kControlPeriod;
    }
  }
}

void Impl::requestStats() {
  GstElement* wb = nullptr;
  {
    std::lock_guard lock(mu);
    if (webrtcbin == nullptr) return;
    wb = GST_ELEMENT(gst_object_ref(webrtcbin));
  }
  GstPromise* promise = gst_promise_new_with_change_func(onStats, gst_object_ref(element), gst_object_unref);
  g_signal_emit_by_name(wb, "get-stats", nullptr, promise);
  gst_object_unref(wb);
}

void Impl::onStats(GstPromise* promise, gpointer user) {
  PromiseRef owned(promise);
  Impl& impl = implOf(user);
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply == nullptr) return;
  StructurePtr copy(gst_structure_copy(reply));
  impl.patchKeyFrameCounts(copy.get());
  std::lock_guard lock(impl.mu);
  if (impl.webrtcbin == nullptr) return;
  impl.stats = std::move(copy);
  ++impl.statsGeneration;
}

void Impl::patchKeyFrameCounts(GstStructure* reply) {
  guint ssrc = videoSsrc.load();
  if (ssrc == 0) return;
  guint pli = pliCount.load();
  guint fir = firCount.load();
  for (int i = 0; i < gst_structure_n_fields(reply); ++i) {
    const gchar* field = gst_structure_nth_field_name(reply, static_cast<guint>(i));
    const GValue* v = gst_structure_get_value(reply, field);
    if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* s = gst_value_get_structure(v);
    guint have = 0;
    if (!gst_structure_has_name(s, "outbound-rtp") || !gst_structure_get_uint(s, "ssrc", &have) ||
        have != ssrc) {
      continue;
    }
    StructurePtr fixed(gst_structure_copy(s));
    guint old = 0;
    if (!gst_structure_get_uint(fixed.get(), "pli-count", &old) || old < pli) {
      gst_structure_set(fixed.get(), "pli-count", G_TYPE_UINT, pli, nullptr);
    }
    if (!gst_structure_get_uint(fixed.get(), "fir-count", &old) || old < fir) {
      gst_structure_set(fixed.get(), "fir-count", G_TYPE_UINT, fir, nullptr);
    }
    gst_structure_set(reply, field, GST_TYPE_STRUCTURE, fixed.get(), nullptr);
  }
}

GstStructure* Impl::statsSnapshot() {
  GstStructure* s = gst_structure_new_empty("application/x-webrtcsink-stats");
  std::lock_guard lock(mu);
  if (stats && !consumerId.empty())
    gst_structure_set(s, consumerId.c_str(), GST_TYPE_STRUCTURE, stats.get(), nullptr);
  return s;
}

void Impl::watchPeer() {
  int64_t last = lastPeerRtcpNs.load();
  if (last == 0) return;
  auto silent = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds(last);
  if (silent > kPeerSilence) {
    lastPeerRtcpNs.store(0);  // report once
    peerDown(false, "no RTCP from the receiver for 30 s");
  }
}

void Impl::control() {
  if (!gcc) return;
  GstElement* enc = nullptr;
  GstElement* pay = nullptr;
  GstElement* wb = nullptr;
  bool useTwcc = false;
  StructurePtr snapshot;
  guint64 generation = 0;
  {
    std::lock_guard lock(mu);
    if (videoEncoder == nullptr || webrtcbin == nullptr || !connected || resourceUrl.empty()) return;
    enc = GST_ELEMENT(gst_object_ref(videoEncoder));
    pay = GST_ELEMENT(gst_object_ref(videoPayloader));
    wb = GST_ELEMENT(gst_object_ref(webrtcbin));
    useTwcc = twcc;
    generation = statsGeneration;
    if (stats && generation != lastStatsGeneration) snapshot.reset(gst_structure_copy(stats.get()));
  }
  ObjectPtr<GstElement> encRef(enc);
  ObjectPtr<GstElement> payRef(pay);
  ObjectPtr<GstElement> wbRef(wb);
  if (factoryName(enc) != "x264enc") return;

  if (videoSsrc.load() == 0) {
    GstStructure* ps = nullptr;
    g_object_get(pay, "stats", &ps, nullptr);
    if (ps != nullptr) {
      guint ssrc = 0;
      if (gst_structure_get_uint(ps, "ssrc", &ssrc)) videoSsrc.store(ssrc);
      gst_structure_free(ps);
    }
  }

  Feedback fb;
  bool fresh = false;
  if (useTwcc) {
    if (!rtpSession) {
      ObjectPtr<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(wb), "rtpbin"));
      if (rtpbin) {
        GstElement* session = nullptr;
        g_signal_emit_by_name(rtpbin.get(), "get-session", 0u, &session);
        rtpSession.reset(session);
      }
    }
    if (rtpSession) {
      GstStructure* tw = nullptr;
      g_object_get(rtpSession.get(), "twcc-stats", &tw, nullptr);
      if (tw != nullptr) {
        StructurePtr twRef(tw);
        guint recv = 0;
        guint sent = 0;
        guint sentPackets = 0;
        gdouble lossPct = 0;
        gint64 dod = 0;
        if (gst_structure_get_uint(tw, "packets-sent", &sentPackets) && sentPackets > 0) {
          if (gst_structure_get_double(tw, "packet-loss-pct", &lossPct)) fb.lossFraction = lossPct / 100.0;
          // G_MININT64 stands for "not measured yet".
          if (gst_structure_get_int64(tw, "avg-delta-of-delta", &dod) && dod > -GST_SECOND &&
              dod < GST_SECOND) {
            fb.delayGradientMs = static_cast<double>(dod) / 1e6;
          }
          if (gst_structure_get_uint(tw, "bitrate-recv", &recv) && recv > 0) fb.receivedBps = recv;
          if (gst_structure_get_uint(tw, "bitrate-sent", &sent) && sent > 0) fb.sentBps = sent;
          fresh = true;
        }
      }
    }
  }
  if (snapshot) {
    lastStatsGeneration = generation;
    // Receiver reports: found by SSRC, since the kind field of webrtcbin 1.22's statistics is
    // not reliable.
    struct Ctx {
      guint ssrc;
      Feedback* fb;
      bool useLoss;
      gint64 lastSeq;
      bool found = false;
    } ctx{videoSsrc.load(), &fb, !useTwcc, lastReportSeq};
    gst_structure_foreach(
        snapshot.get(),
        [](GQuark, const GValue* v, gpointer ud) -> gboolean {
          auto* c = static_cast<Ctx*>(ud);
          if (!GST_VALUE_HOLDS_STRUCTURE(v)) return TRUE;
          const GstStructure* s = gst_value_get_structure(v);
          if (!gst_structure_has_name(s, "remote-inbound-rtp")) return TRUE;
          guint ssrc = 0;
          if (!gst_structure_get_uint(s, "ssrc", &ssrc) || (c->ssrc != 0 && ssrc != c->ssrc)) return TRUE;
          gdouble rtt = 0;
          gdouble lost = 0;
          gst_structure_get_double(s, "round-trip-time", &rtt);
          gst_structure_get_double(s, "fraction-lost", &lost);
          // The statistics repeat the last report until a new one arrives; a new report names a
          // higher sequence number.
          guint seq = 0;
          const GValue* nested = gst_structure_get_value(s, "gst-rtpsource-stats");
          if (nested == nullptr || !GST_VALUE_HOLDS_STRUCTURE(nested) ||
              !gst_structure_get_uint(gst_value_get_structure(nested), "rb-exthighestseq", &seq)) {
            return TRUE;
          }
          if (static_cast<gint64>(seq) == c->lastSeq) return TRUE;
          c->lastSeq = seq;
          if (rtt > 0) c->fb->rttMs = rtt * 1000.0;
          if (c->useLoss) c->fb->lossFraction = lost;
          c->found = true;
          return TRUE;
        },
        &ctx);
    lastReportSeq = ctx.lastSeq;
    fresh = fresh || ctx.found;
  }
  if (!fresh) return;
  guint target = gcc->Update(fb, std::chrono::steady_clock::now());
  guint kbps = std::max<guint>(1, target / 1000);
  if (kbps != lastSetKbps) {
    g_object_set(enc, "bitrate", kbps, nullptr);
    GST_DEBUG_OBJECT(element, "gcc: target %u kbit/s (loss %.3f gradient %.3f ms rtt %.1f ms recv %.0f)",
                     kbps, fb.lossFraction.value_or(-1), fb.delayGradientMs.value_or(0),
                     fb.rttMs.value_or(-1), fb.receivedBps.value_or(-1));
    lastSetKbps = kbps;
  }
}

// --- GObject glue ----------------------------------------------------------------------------

void sinkSetProperty(GObject* obj, guint id, const GValue* value, GParamSpec* pspec) {
  Impl& impl = implOf(obj);
  std::lock_guard lock(impl.mu);
  switch (id) {
    case kPropCc:
      impl.cc = g_value_get_enum(value);
      break;
    case kPropMaxBitrate:
      impl.maxBitrate = g_value_get_uint(value);
      break;
    case kPropMinBitrate:
      impl.minBitrate = g_value_get_uint(value);
      break;
    case kPropStartBitrate:
      impl.startBitrate = g_value_get_uint(value);
      break;
    case kPropVideoCaps: {
      const GstCaps* c = gst_value_get_caps(value);
      impl.videoCaps.reset(c ? gst_caps_copy(c) : gst_caps_new_empty());
      break;
    }
    case kPropAudioCaps: {
      const GstCaps* c = gst_value_get_caps(value);
      impl.audioCaps.reset(c ? gst_caps_copy(c) : gst_caps_new_empty());
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
      break;
  }
}

void sinkGetProperty(GObject* obj, guint id, GValue* value, GParamSpec* pspec) {
  Impl& impl = implOf(obj);
  if (id == kPropStats) {
    g_value_take_boxed(value, impl.statsSnapshot());
    return;
  }
  if (id == kPropSignaller) {
    g_value_set_object(value, impl.signaller);
    return;
  }
  std::lock_guard lock(impl.mu);
  switch (id) {
    case kPropCc:
      g_value_set_enum(value, impl.cc);
      break;
    case kPropMaxBitrate:
      g_value_set_uint(value, impl.maxBitrate);
      break;
    case kPropMinBitrate:
      g_value_set_uint(value, impl.minBitrate);
      break;
    case kPropStartBitrate:
      g_value_set_uint(value, impl.startBitrate);
      break;
    case kPropVideoCaps:
      gst_value_set_caps(value, impl.videoCaps.get());
      break;
    case kPropAudioCaps:
      gst_value_set_caps(value, impl.audioCaps.get());
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
      break;
  }
}

GstStateChangeReturn sinkChangeState(GstElement* el, GstStateChange transition) {
  Impl& impl = implOf(el);
  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
      if (!impl.prepare()) {
        impl.stop();
        impl.teardown();
        return GST_STATE_CHANGE_FAILURE;
      }
      break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      impl.stop();
      break;
    default:
      break;
  }
  GstStateChangeReturn ret = GST_ELEMENT_CLASS(sinkParentClass)->change_state(el, transition);
  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
      if (ret == GST_STATE_CHANGE_FAILURE) {
        impl.stop();
        impl.teardown();
      }
      break;
    case GST_STATE_CHANGE_READY_TO_NULL:
      impl.stop();
      impl.teardown();
      break;
    default:
      break;
  }
  return ret;
}

GstPad* sinkRequestNewPad(GstElement* el, GstPadTemplate* templ, const gchar* name, const GstCaps*) {
  return implOf(el).requestPad(templ, name);
}

void sinkReleasePad(GstElement* el, GstPad* pad) {
  implOf(el).releasePad(pad);
}

void sinkFinalize(GObject* obj) {
  as<Sink>(obj)->impl.~Impl();
  G_OBJECT_CLASS(sinkParentClass)->finalize(obj);
}

// The child proxy exposes the signaller (GstBin's own one, listing internal elements, is
// replaced: those elements are an implementation detail).
GObject* proxyChildByName(GstChildProxy* proxy, const gchar* name) {
  Impl& impl = implOf(proxy);
  if (g_strcmp0(name, "signaller") == 0) return G_OBJECT(gst_object_ref(impl.signaller));
  return nullptr;
}

GObject* proxyChildByIndex(GstChildProxy* proxy, guint index) {
  Impl& impl = implOf(proxy);
  return index == 0 ? G_OBJECT(gst_object_ref(impl.signaller)) : nullptr;
}

guint proxyChildrenCount(GstChildProxy*) {
  return 1;
}

void childProxyInit(gpointer iface, gpointer) {
  auto* i = as<GstChildProxyInterface>(iface);
  i->get_child_by_name = proxyChildByName;
  i->get_child_by_index = proxyChildByIndex;
  i->get_children_count = proxyChildrenCount;
}

void sinkClassInit(gpointer klass, gpointer) {
  sinkParentClass = as<GstBinClass>(g_type_class_peek_parent(klass));
  auto* oc = as<GObjectClass>(klass);
  auto* ec = as<GstElementClass>(klass);
  oc->set_property = sinkSetProperty;
  oc->get_property = sinkGetProperty;
  oc->finalize = sinkFinalize;
  ec->change_state = sinkChangeState;
  ec->request_new_pad = sinkRequestNewPad;
  ec->release_pad = sinkReleasePad;

  auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      oc, kPropCc,
      g_param_spec_enum("congestion-control", "Congestion control",
                        "How the video bitrate follows the network", congestionControlType(), kCcGcc, rw));
  g_object_class_install_property(
      oc, kPropMaxBitrate,
      g_param_spec_uint("max-bitrate", "Maximum bitrate",
                        "Highest video bitrate congestion control may choose (bit/s)", 1, G_MAXUINT, 8192000,
                        rw));
  g_object_class_install_property(
      oc, kPropMinBitrate,
      g_param_spec_uint("min-bitrate", "Minimum bitrate",
                        "Lowest video bitrate congestion control may choose (bit/s)", 1, G_MAXUINT, 1000,
                        rw));
  g_object_class_install_property(
      oc, kPropStartBitrate,
      g_param_spec_uint("start-bitrate", "Start bitrate", "Video bitrate at the start of a session (bit/s)",
                        1, G_MAXUINT, 2048000, rw));
  g_object_class_install_property(
      oc, kPropVideoCaps,
      g_param_spec_boxed("video-caps", "Video caps", "Encoded video formats to offer", GST_TYPE_CAPS, rw));
  g_object_class_install_property(
      oc, kPropAudioCaps,
      g_param_spec_boxed("audio-caps", "Audio caps", "Encoded audio formats to offer", GST_TYPE_CAPS, rw));
  g_object_class_install_property(
      oc, kPropStats,
      g_param_spec_boxed("stats", "Statistics", "One field per consumer holding webrtcbin's get-stats answer",
                         GST_TYPE_STRUCTURE,
                         static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      oc, kPropSignaller,
      g_param_spec_object(
          "signaller", "Signaller",
          "The WHIP signaller, child \"signaller\" with the properties whip-endpoint, auth-token, "
          "use-link-headers and timeout (set them as signaller::whip-endpoint=...)",
          signallerType(), static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  GType sinkType = G_TYPE_FROM_CLASS(klass);
  signals[kSigConsumerAdded] =
      g_signal_new("consumer-added", sinkType, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE,
                   2, G_TYPE_STRING, GST_TYPE_ELEMENT);
  signals[kSigConsumerRemoved] =
      g_signal_new("consumer-removed", sinkType, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE,
                   2, G_TYPE_STRING, GST_TYPE_ELEMENT);
  signals[kSigEncoderSetup] =
      g_signal_new("encoder-setup", sinkType, G_SIGNAL_RUN_LAST, 0, g_signal_accumulator_true_handled,
                   nullptr, nullptr, G_TYPE_BOOLEAN, 3, G_TYPE_STRING, G_TYPE_STRING, GST_TYPE_ELEMENT);
  signals[kSigPayloaderSetup] =
      g_signal_new("payloader-setup", sinkType, G_SIGNAL_RUN_LAST, 0, g_signal_accumulator_true_handled,
                   nullptr, nullptr, G_TYPE_BOOLEAN, 3, G_TYPE_STRING, G_TYPE_STRING, GST_TYPE_ELEMENT);

  CapsPtr video(gst_caps_from_string("video/x-raw"));
  CapsPtr audio(gst_caps_from_string("audio/x-raw"));
  gst_element_class_add_pad_template(
      ec, gst_pad_template_new("video_%u", GST_PAD_SINK, GST_PAD_REQUEST, video.get()));
  gst_element_class_add_pad_template(
      ec, gst_pad_template_new("audio_%u", GST_PAD_SINK, GST_PAD_REQUEST, audio.get()));
  gst_element_class_set_static_metadata(ec, "WHIP client sink", "Sink/Network/WebRTC",
                                        "Encodes raw video and audio and sends them to a WHIP endpoint",
                                        "velto <dev@velto.io>");
}

void sinkInstanceInit(GTypeInstance* inst, gpointer) {
  new (&as<Sink>(inst)->impl) Impl(GST_ELEMENT(inst));
  as<Sink>(inst)->impl.markSink();
}

}  // namespace

GType WhipClientSinkGetType() {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GST_DEBUG_CATEGORY_INIT(whipsink_debug, "whipclientsink", 0, "WHIP client sink");
    GType t =
        g_type_register_static_simple(GST_TYPE_BIN, "VeltoWhipClientSink", sizeof(SinkClass), sinkClassInit,
                                      sizeof(Sink), sinkInstanceInit, static_cast<GTypeFlags>(0));
    static const GInterfaceInfo proxyInfo = {childProxyInit, nullptr, nullptr};
    g_type_add_interface_static(t, GST_TYPE_CHILD_PROXY, &proxyInfo);
    g_once_init_leave(&type, t);
  }
  return type;
}

bool RegisterStatic() {
  GstElementFactory* existing = gst_element_factory_find("whipclientsink");
  if (existing != nullptr) {
    bool ours = gst_element_factory_get_element_type(existing) == WhipClientSinkGetType();
    gst_object_unref(existing);
    return ours;
  }
  return gst_element_register(nullptr, "whipclientsink", GST_RANK_NONE, WhipClientSinkGetType());
}

bool RegisterInPlugin(GstPlugin* plugin) {
  return gst_element_register(plugin, "whipclientsink", GST_RANK_NONE, WhipClientSinkGetType());
}

}  // namespace velto::gstreamer::whipsink
