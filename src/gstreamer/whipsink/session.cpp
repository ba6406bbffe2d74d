#include "gstreamer/whipsink/session.h"

#define GST_USE_UNSTABLE_API 1
#include <fmt/format.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include "gstreamer/whipsink/answer_terms.h"
#include "gstreamer/whipsink/encoder_settings.h"
#include "gstreamer/whipsink/late_relay.h"
#include "gstreamer/whipsink/peer_watch.h"
#include "gstreamer/whipsink/sdp_munge.h"

#define GST_CAT_DEFAULT velto_whipsink_debug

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
constexpr auto kStatsPeriod = 1s;
constexpr auto kControlPeriod = 200ms;
// Key-frame requests closer together than this are served by the key frame already on its way:
// a lossy receiver that asks on every gap would otherwise turn every frame into a key frame,
// whose size causes more loss.
constexpr auto kKeyFrameRequestGap = 500ms;
// Retransmission history: at least this long, and longer on a long round trip so that a NACK that
// waited for the receiver's reordering patience still finds its packet.
constexpr guint kRtxHistoryMinMs = 1000;
constexpr guint kRtxHistoryMaxMs = 5000;
constexpr double kRtxHistoryRtts = 4.0;

template <typename T>
T* as(gpointer p) {
  return static_cast<T*>(p);
}

int64_t steadyNowNs() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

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

ObjectPtr<GstElement> refElement(GstElement* e) {
  return ObjectPtr<GstElement>(e != nullptr ? GST_ELEMENT(gst_object_ref(e)) : nullptr);
}

void restrictToLoopback(GstElement* wb) {
  // libnice ignores loopback interfaces; a receiver on this machine's loopback can only be
  // reached when gathering is limited to it explicitly (and only then: added addresses replace
  // the interface scan).
  GstObject* raw = nullptr;
  g_object_get(wb, "ice-agent", &raw, nullptr);
  const ObjectPtr<GstObject> ice(raw);
  if (!ice) return;
  NiceAgent* agent = nullptr;
  g_object_get(ice.get(), "agent", &agent, nullptr);
  const GObjectPtr<NiceAgent> owned(agent);
  if (!owned) return;
  NiceAddress addr;
  nice_address_init(&addr);
  if (nice_address_set_from_string(&addr, "127.0.0.1")) nice_agent_add_local_address(agent, &addr);
}

void tuneIceAgent(GstElement* wb) {
  GstObject* raw = nullptr;
  g_object_get(wb, "ice-agent", &raw, nullptr);
  const ObjectPtr<GstObject> ice(raw);
  if (!ice) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "ice-tcp"))
    g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
  GObject* agentRaw = nullptr;
  g_object_get(ice.get(), "agent", &agentRaw, nullptr);
  const GObjectPtr<GObject> agent(agentRaw);
  if (!agent) return;
  // Keep checking the selected pair so that a receiver that vanished turns the connection to
  // failed instead of leaving it connected forever.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "keepalive-conncheck")) {
    g_object_set(agent.get(), "keepalive-conncheck", TRUE, nullptr);
  }
  // The media service is a server with addresses of its own; asking the local router for a
  // port mapping only adds SSDP multicast on the LAN and a helper thread per session.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "upnp")) {
    g_object_set(agent.get(), "upnp", FALSE, nullptr);
  }
}

}  // namespace

Session::Session(GstElement* element, GstObject* signaller)
    : element_(element), signaller_(signaller), exchange_(signaller) {
  settings_.videoCaps.reset(gst_caps_from_string("video/x-h264"));
  settings_.audioCaps.reset(gst_caps_from_string("audio/x-opus"));
}

Session::~Session() {
  Stop();
}

Session::State Session::CurrentState() const {
  std::lock_guard lock(mu_);
  return state_;
}

ObjectPtr<GstElement> Session::webrtcbin() const {
  std::lock_guard lock(mu_);
  return refElement(webrtcbin_.get());
}

bool Session::advance(std::initializer_list<State> from, State to) {
  std::lock_guard lock(mu_);
  if (std::ranges::find(from, state_) == from.end()) return false;
  state_ = to;
  return true;
}

bool Session::ending() const {
  return state_ == State::Failed || state_ == State::PeerGone || state_ == State::Draining ||
         state_ == State::Stopping;
}

GstPad* Session::RequestPad(GstPadTemplate* templ, const gchar* name) {
  bool video = g_str_has_prefix(GST_PAD_TEMPLATE_NAME_TEMPLATE(templ), "video");
  std::string padName;
  {
    std::lock_guard lock(mu_);
    if (webrtcbin_) {
      GST_WARNING_OBJECT(element_, "cannot add a pad to a running sink");
      return nullptr;
    }
    if (name != nullptr) {
      padName = name;
      for (auto& p : pads_) {
        if (padName == GST_PAD_NAME(p.ghost)) return nullptr;
      }
    } else {
      padName = fmt::format("{}_{}", video ? "video" : "audio", padSerial_[video ? 0 : 1]++);
    }
  }
  GstPad* ghost = gst_ghost_pad_new_no_target_from_template(padName.c_str(), templ);
  if (!gst_element_add_pad(element_, ghost)) {
    return nullptr;
  }
  gst_pad_add_probe(ghost, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onSinkEvent, this, nullptr);
  std::lock_guard lock(mu_);
  pads_.push_back(SinkPad{ghost, video});
  return ghost;
}

void Session::ReleasePad(GstPad* pad) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(pads_, [&](const SinkPad& p) { return p.ghost == pad; });
  }
  gst_element_remove_pad(element_, pad);
}

void Session::MarkSink() {
  // The pipeline waits for the EOS of every sink; our sinks live inside webrtcbin and come and go
  // with the session, so the element is a sink in its own right and posts its own EOS.
  GST_OBJECT_LOCK(element_);
  GST_OBJECT_FLAG_SET(element_, GST_ELEMENT_FLAG_SINK);
  GST_OBJECT_UNLOCK(element_);
}

GstPadProbeReturn Session::onSinkEvent(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
  auto* s = as<Session>(self);
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(ev) == GST_EVENT_FLUSH_STOP) {
    std::lock_guard lock(s->mu_);
    for (auto& p : s->pads_) {
      if (p.ghost == pad) p.eos = false;
    }
    return GST_PAD_PROBE_OK;
  }
  if (GST_EVENT_TYPE(ev) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  // EOS stops here: past the encoders it would only reach webrtcbin's funnel, which cannot pass
  // it on, and the pipeline would wait for it forever.
  {
    std::lock_guard lock(s->mu_);
    bool all = true;
    for (auto& p : s->pads_) {
      if (p.ghost == pad) p.eos = true;
      all = all && p.eos;
    }
    if (!all || s->state_ == State::Draining) return GST_PAD_PROBE_DROP;
    if (s->state_ != State::Stopping) s->state_ = State::Draining;
  }
  GST_INFO_OBJECT(s->element_, "every sink pad had EOS: ending the session");
  // An offer still waiting for its answer is given up: there is nothing left to send.
  s->exchange_.CancelPendingOffer();
  bool queued = false;
  {
    std::lock_guard lock(s->qmu_);
    queued = !s->quit_;
  }
  if (queued) {
    s->post([s] { s->finishStream(); });
  } else {
    gst_element_post_message(s->element_, gst_message_new_eos(GST_OBJECT(s->element_)));
  }
  return GST_PAD_PROBE_DROP;
}

void Session::finishStream() {
  // On the worker: after any offer exchange still running, so a session it created is deleted.
  exchange_.FinishSession(element_);
  gst_element_post_message(element_, gst_message_new_eos(GST_OBJECT(element_)));
}

// Handlers run until one returns true. When none did, our defaults fill in only what the handlers
// left alone, so a handler that configured one property and returned false keeps it.
void Session::configure(GstElement* target, SinkSignal signal, const std::string& consumer,
                        const std::string& padName, const PropertyList& defaults) {
  struct Before {
    Before(GParamSpec* s, const std::string* f) : spec(s), value(s->value_type), fallback(f) {}
    GParamSpec* spec;
    Value value;
    const std::string* fallback;
  };
  std::deque<Before> before;  // a Value stays where it was made
  for (const auto& [name, fallback] : defaults) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(target), name);
    if (spec == nullptr) continue;
    Before& b = before.emplace_back(spec, &fallback);
    g_object_get_property(G_OBJECT(target), name, b.value.get());
  }
  gboolean handled = FALSE;
  g_signal_emit(element_, SinkSignalId(signal), 0, consumer.c_str(), padName.c_str(), target, &handled);
  if (handled) return;
  for (auto& b : before) {
    Value now(b.spec->value_type);
    g_object_get_property(G_OBJECT(target), b.spec->name, now.get());
    if (g_param_values_cmp(b.spec, b.value.get(), now.get()) == 0) {
      ApplyProperty(G_OBJECT(target), b.spec->name, *b.fallback);
    }
  }
}

// The level of the H.264 stream for the raw video upstream offers on ghost: from its fixed size
// and rate when upstream has them (an application source with caps), else one that fits 1080p30.
int Session::streamLevel(GstPad* ghost, guint maxBitrate) {
  int width = 0;
  int height = 0;
  int num = 0;
  int den = 0;
  if (CapsPtr up(gst_pad_peer_query_caps(ghost, nullptr)); up && !gst_caps_is_empty(up.get()) && !gst_caps_is_any(up.get())) {
    const GstStructure* st = gst_caps_get_structure(up.get(), 0);
    if (!gst_structure_get_int(st, "width", &width) || !gst_structure_get_int(st, "height", &height) ||
        !gst_structure_get_fraction(st, "framerate", &num, &den)) {
      width = height = num = den = 0;
    }
  }
  return H264LevelIdc(width, height, num, den, maxBitrate / 1000);
}

// The elements of one encoder chain, owned by the bin once made.
struct Session::ChainElements {
  GstElement* convert = nullptr;
  GstElement* resample = nullptr;  // for video the I420 caps filter
  GstElement* enc = nullptr;
  GstElement* filter = nullptr;  // the encoder's output caps
  GstElement* pay = nullptr;
};

bool Session::makeChainElements(Chain& chain, ChainElements& e) {
  auto make = [&](const char* factory) -> GstElement* {
    GstElement* made = gst_element_factory_make(factory, nullptr);
    if (made == nullptr) {
      GST_ELEMENT_ERROR(element_, CORE, MISSING_PLUGIN, ("Missing element '%s'", factory), (nullptr));
      return nullptr;
    }
    gst_bin_add(GST_BIN(element_), made);
    chain.elements.push_back(made);
    return made;
  };
  const bool video = chain.video;
  e.convert = make(video ? "videoconvert" : "audioconvert");
  // 4:2:0 is what every WebRTC receiver decodes; left alone, RGB input would become 4:4:4.
  e.resample = make(video ? "capsfilter" : "audioresample");
  if (video && e.resample) {
    CapsPtr i420(gst_caps_from_string("video/x-raw,format=I420"));
    g_object_set(e.resample, "caps", i420.get(), nullptr);
  }
  e.enc = make(video ? "x264enc" : "opusenc");
  e.filter = make("capsfilter");
  e.pay = make(video ? "rtph264pay" : "rtpopuspay");
  return e.convert && e.resample && e.enc && e.filter && e.pay;
}

// The encoder's output caps from the sink's settings, and an SSRC no other chain has. Answers the
// profile-level-id the offer names (empty for audio or caps that fix a profile of their own) and
// the start bitrate.
std::pair<std::string, guint> Session::chooseChainCaps(Chain& chain, GstPad* ghost, GstElement* filter) {
  const bool video = chain.video;
  std::string profileLevelId;
  const int level = video ? streamLevel(ghost, WithSettings([](SinkSettings& st) { return st.maxBitrate; })) : 0;
  std::lock_guard lock(mu_);
  GstCaps* caps = video ? settings_.videoCaps.get() : settings_.audioCaps.get();
  CapsPtr want(gst_caps_from_string(video ? "video/x-h264" : "audio/x-opus"));
  CapsPtr usable(gst_caps_intersect(caps, want.get()));
  if (video && !gst_caps_is_empty(usable.get()) &&
      !gst_structure_has_field(gst_caps_get_structure(usable.get(), 0), "profile")) {
    // Constrained baseline at the level the stream needs, forced on the encoder, so that the
    // offer's profile-level-id is what the stream carries.
    usable.reset(gst_caps_make_writable(usable.release()));
    gst_caps_set_simple(usable.get(), "profile", G_TYPE_STRING, "constrained-baseline", "level",
                        G_TYPE_STRING, H264LevelText(level).c_str(), nullptr);
    profileLevelId = ConstrainedBaselineProfileLevelId(level);
  }
  g_object_set(filter, "caps", usable.get(), nullptr);
  chain.filter = refElement(filter);
  // Every sending m-line signals its SSRC (a=ssrc): receivers that accept only signalled
  // streams would drop an unannounced one. The payloader and the offer share the number.
  while (chain.ssrc == 0 ||
         std::ranges::any_of(chains_, [&](const Chain& c) { return c.ssrc == chain.ssrc; })) {
    chain.ssrc = g_random_int();
  }
  return {profileLevelId, settings_.startBitrate};
}

// The encoder and payloader settings (the application's setup handlers first), and the probes that
// count key-frame requests.
void Session::setUpEncoder(const Chain& chain, const ChainElements& e, const std::string& consumer,
                           guint startBitrate) {
  g_object_set(e.pay, "pt", chain.pt, "ssrc", chain.ssrc, nullptr);
  if (factoryName(e.enc) == "x264enc") {
    configure(e.enc, SinkSignal::EncoderSetup, consumer, chain.padName,
              X264Properties({.bitrateKbps = std::max<guint>(1, startBitrate / 1000)}));
  } else {
    configure(e.enc, SinkSignal::EncoderSetup, consumer, chain.padName, OpusProperties());
  }
  configure(e.pay, SinkSignal::PayloaderSetup, consumer, chain.padName, PayloaderProperties(chain.video));
  if (!chain.video) return;
  // After the encoder-setup handlers' own probes, so that they still see every request.
  ObjectPtr<GstPad> encSrc(gst_element_get_static_pad(e.enc, "src"));
  gst_pad_add_probe(encSrc.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onKeyFrameRequest, this, nullptr);
  ObjectPtr<GstPad> src(gst_element_get_static_pad(e.pay, "src"));
  gst_pad_add_probe(
      src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer self) -> GstPadProbeReturn {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (gst_video_event_is_force_key_unit(ev)) {
          gboolean all = FALSE;
          gst_video_event_parse_upstream_force_key_unit(ev, nullptr, &all, nullptr);
          // The RTP session asks for all headers on FIR, not on PLI.
          ++(all ? as<Session>(self)->firCount_ : as<Session>(self)->pliCount_);
        }
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);
}

// Transport-wide sequence numbers on every stream (the receiver's feedback about them drives the
// congestion control) and the MID; nothing leaves the payloader before the answer.
void Session::addHeaderExtensions(Chain& chain, GstElement* pay) {
  chain.payloader = refElement(pay);
  // Packets made before the answer would carry the extensions it may decline; no receiver could
  // get them anyway before the connection stands.
  ObjectPtr<GstPad> src(gst_element_get_static_pad(pay, "src"));
  gst_pad_add_probe(
      src.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo*, gpointer self) -> GstPadProbeReturn {
        return as<Session>(self)->answered_.load() ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
      },
      this, nullptr);
  // Only the extensions added here (and kept by the answer): left on, the payloader would create
  // every extension the downstream caps name each time it renegotiates.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(pay), "auto-header-extension") != nullptr) {
    g_object_set(pay, "auto-header-extension", FALSE, nullptr);
  }
  if (GstElement* ext = gst_element_factory_make("rtphdrexttwcc", nullptr); ext != nullptr) {
    chain.twccExt.reset(GST_ELEMENT(gst_object_ref_sink(ext)));
    gst_rtp_header_extension_set_id(GST_RTP_HEADER_EXTENSION(ext), kTwccExtId);
    g_signal_emit_by_name(pay, "add-extension", ext);
  }
  if (GstElement* ext = gst_element_factory_make("rtphdrextmid", nullptr); ext != nullptr) {
    chain.midExt.reset(GST_ELEMENT(gst_object_ref_sink(ext)));
    gst_rtp_header_extension_set_id(GST_RTP_HEADER_EXTENSION(ext), kMidExtId);
    g_signal_emit_by_name(pay, "add-extension", ext);
  }
}

// The RTP caps the offer announces for the chain: codec, feedback, extensions and SSRC.
std::string Session::chainCodecCaps(const Chain& chain, const std::string& profileLevelId) {
  std::string codec =
      chain.video
          ? fmt::format(
                "application/x-rtp,media=video,encoding-name=H264,payload={},clock-rate=90000,"
                "packetization-mode=(string)1,rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
                "rtcp-fb-ccm-fir=(boolean)true,rtcp-fb-transport-cc=(boolean)true,extmap-{}=(string){}",
                kVideoPt, kTwccExtId, kTwccUri)
          : fmt::format(
                "application/x-rtp,media=audio,encoding-name=OPUS,payload={},clock-rate=48000,"
                "encoding-params=(string)2,useinbandfec=(string)1,rtcp-fb-transport-cc=(boolean)true,"
                "extmap-{}=(string){}",
                kAudioPt, kTwccExtId, kTwccUri);
  codec += fmt::format(",ssrc=(uint){}", chain.ssrc);
  if (!profileLevelId.empty()) {
    codec += fmt::format(",profile-level-id=(string){},level-asymmetry-allowed=(string)1", profileLevelId);
  }
  if (chain.midExt) codec += fmt::format(",extmap-{}=(string){}", kMidExtId, kMidUri);
  return codec;
}

// A send-only transceiver of webrtcbin fed by the payloader.
bool Session::linkToWebrtcbin(GstElement* wb, GstElement* pay, const std::string& codec, bool video) {
  CapsPtr codecCaps(gst_caps_from_string(codec.c_str()));
  GstPadTemplate* templ = gst_element_get_pad_template(wb, "sink_%u");
  ObjectPtr<GstPad> wpad(gst_element_request_pad(wb, templ, nullptr, codecCaps.get()));
  ObjectPtr<GstPad> paySrc(gst_element_get_static_pad(pay, "src"));
  if (!wpad || gst_pad_link(paySrc.get(), wpad.get()) != GST_PAD_LINK_OK) {
    GST_ELEMENT_ERROR(element_, CORE, NEGOTIATION,
                      ("Cannot link the %s stream to webrtcbin", video ? "video" : "audio"), (nullptr));
    return false;
  }
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(wpad.get(), "transceiver", &trans, nullptr);
  if (trans != nullptr) {
    const ObjectPtr<GstWebRTCRTPTransceiver> owned(trans);
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                 codecCaps.get(), nullptr);
    // Video answers NACKs with retransmissions (RFC 4588): webrtcbin then offers an rtx payload
    // type and a second, signalled SSRC grouped with the first (FID).
    if (video) g_object_set(trans, "do-nack", TRUE, nullptr);
  }
  return true;
}

bool Session::buildChain(GstElement* wb, const std::string& consumer, GstPad* ghost, bool video) {
  Chain chain;
  chain.padName = GST_PAD_NAME(ghost);
  chain.video = video;
  chain.pt = video ? kVideoPt : kAudioPt;
  // The chain is kept, built or not, so that teardown removes whatever of it was made.
  const auto keep = [&](bool built) {
    std::lock_guard lock(mu_);
    chains_.push_back(std::move(chain));
    return built;
  };
  ChainElements e;
  if (!makeChainElements(chain, e)) return keep(false);
  const auto [profileLevelId, startBitrate] = chooseChainCaps(chain, ghost, e.filter);
  setUpEncoder(chain, e, consumer, startBitrate);
  addHeaderExtensions(chain, e.pay);
  if (!gst_element_link_many(e.convert, e.resample, e.enc, e.filter, e.pay, nullptr)) {
    GST_ELEMENT_ERROR(element_, CORE, NEGOTIATION,
                      ("Cannot link the %s encoder chain", video ? "video" : "audio"), (nullptr));
    return keep(false);
  }
  if (!linkToWebrtcbin(wb, e.pay, chainCodecCaps(chain, profileLevelId), video)) return keep(false);
  ObjectPtr<GstPad> first(gst_element_get_static_pad(e.convert, "sink"));
  gst_ghost_pad_set_target(GST_GHOST_PAD(ghost), first.get());
  {
    std::lock_guard lock(mu_);
    if (video && !videoEncoder_) {
      videoEncoder_ = refElement(e.enc);
      videoSsrc_ = chain.ssrc;
    } else if (!video && !audioEncoder_) {
      audioEncoder_ = refElement(e.enc);
      audioSsrc_ = chain.ssrc;
    }
  }
  return keep(true);
}

bool Session::Prepare() {
  Endpoint ep = exchange_.Settings();
  if (ep.url.empty()) {
    PostSignalFailure(element_, {SignallerError::Settings, 0, "whip-endpoint is not set"}, "No WHIP endpoint set");
    return false;
  }
  auto url = ParseHttpUrl(ep.url);
  if (!url.ok()) {
    PostSignalFailure(element_, {SignallerError::Settings, 0, url.error().Message()}, "Invalid WHIP endpoint");
    return false;
  }
  std::vector<std::pair<GstPad*, bool>> padList;
  std::string consumer;
  guint minB = 0;
  guint maxB = 0;
  guint startB = 0;
  bool useGcc = false;
  {
    std::lock_guard lock(mu_);
    CapsPtr h264(gst_caps_from_string("video/x-h264"));
    CapsPtr opus(gst_caps_from_string("audio/x-opus"));
    if (!gst_caps_can_intersect(settings_.videoCaps.get(), h264.get()) ||
        !gst_caps_can_intersect(settings_.audioCaps.get(), opus.get())) {
      GST_ELEMENT_ERROR(element_, CORE, NEGOTIATION, ("Unsupported codec"),
                        ("only video/x-h264 video and audio/x-opus audio can be sent"));
      return false;
    }
    for (auto& p : pads_) {
      padList.emplace_back(p.ghost, p.video);
      p.eos = false;
    }
    consumerId_ = consumer = fmt::format("whip-session-{}", ++serial_);
    state_ = ep.useLinkHeaders ? State::Preflight : State::Negotiating;
    negotiationNeeded_ = twcc_ = false;
    rtxSend_.reset();
    peers_ = PeerWatch{};
    relayUrls_.clear();
    stats_.reset();
    minB = settings_.minBitrate;
    maxB = settings_.maxBitrate;
    startB = settings_.startBitrate;
    useGcc = settings_.cc == kCcGcc;
  }
  exchange_.Reset();

  GstElement* wb = gst_element_factory_make("webrtcbin", nullptr);
  if (wb == nullptr) {
    GST_ELEMENT_ERROR(element_, CORE, MISSING_PLUGIN, ("Missing element 'webrtcbin'"), (nullptr));
    return false;
  }
  g_object_set(wb, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (IsLoopbackHost(url->host)) restrictToLoopback(wb);
  tuneIceAgent(wb);
  gst_bin_add(GST_BIN(element_), wb);
  {
    std::lock_guard lock(mu_);
    webrtcbin_ = refElement(wb);
  }
  g_signal_connect(wb, "on-negotiation-needed", G_CALLBACK(onNegotiationNeeded), this);
  g_signal_connect(wb, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), this);
  g_signal_connect(wb, "notify::ice-connection-state", G_CALLBACK(onIceConnectionState), this);
  g_signal_connect(wb, "notify::connection-state", G_CALLBACK(onConnectionState), this);
  g_signal_connect(wb, "deep-element-added", G_CALLBACK(onDeepElementAdded), this);

  if (ObjectPtr<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(wb), "rtpbin")); rtpbin) {
    g_signal_connect(rtpbin.get(), "pad-added", G_CALLBACK(onRtpbinPad), this);
    g_signal_connect(rtpbin.get(), "on-bye-ssrc", G_CALLBACK(onByeSsrc), this);
    std::lock_guard lock(mu_);
    rtpbin_ = std::move(rtpbin);
  }
  g_signal_emit(element_, SinkSignalId(SinkSignal::ConsumerAdded), 0, consumer.c_str(), wb);

  // Held back from before the new chains exist: the last session's answer says nothing of this one.
  nackAsKeyFrame_ = false;
  answered_ = false;
  for (auto& [ghost, video] : padList) {
    if (!buildChain(wb, consumer, ghost, video)) return false;
  }
  if (useGcc)
    congestion_.emplace(minB, maxB, startB);
  else
    congestion_.reset();
  lastStatsGeneration_ = 0;
  pliCount_ = 0;
  firCount_ = 0;
  lastPeerRtcpNs_ = 0;
  lastKeyRequestNs_ = 0;
  rembBps_ = 0;
  rtxHistoryMs_ = 0;
  audioLossPct_ = 0;

  {
    std::lock_guard lock(qmu_);
    quit_ = false;
    tasks_.clear();
  }
  worker_ = std::thread([this] { workerLoop(); });
  if (ep.useLinkHeaders) post([this] { preflight(); });
  return true;
}

void Session::Stop() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Idle) state_ = State::Stopping;
  }
  exchange_.Cancel();
  {
    std::lock_guard lock(qmu_);
    quit_ = true;
  }
  qcv_.notify_all();
  if (worker_.joinable()) worker_.join();
  exchange_.DeleteAfterStop(element_);
}

void Session::Teardown() {
  std::vector<Chain> oldChains;
  ObjectPtr<GstElement> wb;
  std::vector<GstPad*> ghosts;
  std::vector<GObjectPtr<GObject>> watched;
  {
    std::lock_guard lock(mu_);
    oldChains = std::exchange(chains_, {});
    watched = std::exchange(dtlsTransports_, {});
    if (rtpbin_) watched.emplace_back(G_OBJECT(rtpbin_.release()));
    wb = std::move(webrtcbin_);
    videoEncoder_.reset();
    audioEncoder_.reset();
    rtxSend_.reset();
    videoSsrc_ = 0;
    audioSsrc_ = 0;
    for (auto& p : pads_) ghosts.push_back(p.ghost);
    stats_.reset();
    state_ = State::Idle;
  }
  for (auto& w : watched) g_signal_handlers_disconnect_by_data(w.get(), this);
  for (GstPad* g : ghosts) gst_ghost_pad_set_target(GST_GHOST_PAD(g), nullptr);
  for (auto& c : oldChains) {
    for (GstElement* e : c.elements) {
      gst_element_set_state(e, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(element_), e);
    }
  }
  if (wb) {
    g_signal_handlers_disconnect_by_data(wb.get(), this);
    gst_element_set_state(wb.get(), GST_STATE_NULL);
    if (!ReleaseRelays(wb.get())) GST_WARNING_OBJECT(element_, "signaller: TURN allocations not released within 2 s");
    gst_bin_remove(GST_BIN(element_), wb.get());
  }
  MarkSink();  // removing the last inner sink took the flag away
}

// --- negotiation -----------------------------------------------------------------------------

void Session::onNegotiationNeeded(GstElement*, gpointer self) {
  auto* s = as<Session>(self);
  {
    std::lock_guard lock(s->mu_);
    s->negotiationNeeded_ = true;
  }
  s->maybeCreateOffer();
}

void Session::maybeCreateOffer() {
  ObjectPtr<GstElement> wb;
  {
    std::lock_guard lock(mu_);
    // WHIP has no renegotiation: one offer per session. (webrtcbin 1.22 also aborts on a second
    // offer after an answer rejected a line.) The pre-flight's ICE servers must be set first.
    if (state_ != State::Negotiating || !negotiationNeeded_ || !webrtcbin_) return;
    state_ = State::Offering;
    wb = refElement(webrtcbin_.get());
  }
  GstPromise* promise = gst_promise_new_with_change_func(onOfferCreated, gst_object_ref(element_), gst_object_unref);
  g_signal_emit_by_name(wb.get(), "create-offer", nullptr, promise);
}

void Session::onOfferCreated(GstPromise* promise, gpointer element) {
  PromiseRef owned(promise);
  Session& s = SessionOf(element);
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* raw = nullptr;
  if (reply == nullptr || !gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr)) {
    GError* rawErr = nullptr;
    if (reply != nullptr) gst_structure_get(reply, "error", G_TYPE_ERROR, &rawErr, nullptr);
    const GErrorPtr err(rawErr);
    GST_ELEMENT_ERROR(s.element_, STREAM, FAILED, ("Cannot create the WebRTC offer"),
                      ("create-offer: %s", err ? err->message : "no offer"));
    return;
  }
  SdpDescRef offer(raw);
  {
    std::lock_guard lock(s.mu_);
    if (!s.webrtcbin_ || s.ending()) return;
  }
  ObjectPtr<GstElement> wb = s.webrtcbin();
  if (!wb) return;
  s.nameMids(offer->sdp);
  g_signal_emit_by_name(wb.get(), "set-local-description", offer.get(), nullptr);
  GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(wb.get(), "ice-gathering-state", &gathering, nullptr);
  // Non-trickle: the offer leaves once gathering completes, or after a bounded wait with what
  // has been gathered so far.
  if (gathering == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) s.post([&s] { s.postOffer(); });
  s.post([&s] { s.postOffer(); }, kGatherTimeout);
}

void Session::nameMids(const GstSDPMessage* offer) {
  // The offer names the sections; each chain's section is the one that carries its payload type.
  std::vector<std::pair<int, ObjectPtr<GstElement>>> exts;
  {
    std::lock_guard lock(mu_);
    for (auto& c : chains_) {
      if (c.midExt) exts.emplace_back(c.pt, refElement(c.midExt.get()));
    }
  }
  for (guint i = 0; i < gst_sdp_message_medias_len(offer); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(offer, i);
    const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
    if (mid == nullptr) continue;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const int pt = std::atoi(gst_sdp_media_get_format(media, f));
      for (auto& [extPt, ext] : exts) {
        if (extPt == pt) g_object_set(ext.get(), "mid", mid, nullptr);
      }
    }
  }
}

void Session::onGatheringState(GstElement* wb, GParamSpec*, gpointer self) {
  auto* s = as<Session>(self);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(wb, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  if (s->CurrentState() == State::Offering) s->post([s] { s->postOffer(); });
}

void Session::applyIceServers(const std::vector<IceServer>& servers) {
  ObjectPtr<GstElement> wb = webrtcbin();
  if (!wb) return;
  bool stunSet = false;
  for (const auto& srv : servers) {
    std::string_view url = srv.url;
    auto colon = url.find(':');
    std::string scheme(url.substr(0, colon));
    std::string rest(url.substr(colon + 1));
    if ((scheme == "stun" || scheme == "stuns") && !stunSet) {
      std::string value = fmt::format("stun://{}", rest);
      g_object_set(wb.get(), "stun-server", value.c_str(), nullptr);
      stunSet = true;
      GST_INFO_OBJECT(element_, "signaller: using STUN server %s", value.c_str());
    } else if (scheme == "turn" || scheme == "turns") {
      GCharPtr user(g_uri_escape_string(srv.username.c_str(), nullptr, FALSE));
      GCharPtr pass(g_uri_escape_string(srv.credential.c_str(), nullptr, FALSE));
      std::string value = fmt::format("{}://{}:{}@{}", scheme, user.get(), pass.get(), rest);
      gboolean ok = FALSE;
      g_signal_emit_by_name(wb.get(), "add-turn-server", value.c_str(), &ok);
      if (ok) {
        std::lock_guard lock(mu_);
        relayUrls_.push_back(srv.url);
      }
      GST_INFO_OBJECT(element_, "signaller: using TURN server %s:%s (%s)", scheme.c_str(), rest.c_str(),
                      ok ? "accepted" : "refused");
    }
  }
}

void Session::addAnnouncedRelays(GstElement* wb, const std::vector<IceServer>& servers) {
  for (const auto& srv : servers) {
    if (!g_str_has_prefix(srv.url.c_str(), "turn:") && !g_str_has_prefix(srv.url.c_str(), "turns:")) continue;
    {
      std::lock_guard lock(mu_);
      if (std::ranges::find(relayUrls_, srv.url) != relayUrls_.end()) continue;
      relayUrls_.push_back(srv.url);
    }
    // A STUN server announced this late is of no use to a non-trickle offer; a TURN server still is.
    if (auto n = AddLateRelay(wb, srv); n.ok()) {
      GST_INFO_OBJECT(element_, "signaller: relaying through TURN server %s announced with the answer (%d streams)",
                      srv.url.c_str(), *n);
    } else {
      GST_WARNING_OBJECT(element_, "signaller: TURN server %s announced with the answer is unusable: %s",
                         srv.url.c_str(), n.error().Message().c_str());
    }
  }
}

void Session::preflight() {
  auto servers = exchange_.Preflight();
  if (servers.ok()) {
    applyIceServers(*servers);
  } else {
    // Endpoints need not answer OPTIONS; gathering then goes on without their ICE servers.
    GST_INFO_OBJECT(element_, "signaller: pre-flight failed, ignored: %s", servers.error().Message().c_str());
  }
  if (advance({State::Preflight}, State::Negotiating)) maybeCreateOffer();
}

void Session::postOffer() {
  if (!advance({State::Offering}, State::Posting)) return;
  ObjectPtr<GstElement> wb = webrtcbin();
  if (!wb) return;
  GstWebRTCSessionDescription* rawLocal = nullptr;
  g_object_get(wb.get(), "local-description", &rawLocal, nullptr);
  SdpDescRef local(rawLocal);
  if (!local) {
    GST_ELEMENT_ERROR(element_, STREAM, FAILED, ("No local WebRTC description"), ("offer missing after gathering"));
    return;
  }
  GCharPtr text(gst_sdp_message_as_text(local->sdp));
  // The receiver's bitrate cap (REMB) is read in readFeedback.
  std::string offer = AddFeedback(MakeEveryLineReachable(text.get()), kVideoPt, "goog-remb");
  if (offer.find("a=candidate:") == std::string::npos) {
    GST_ELEMENT_ERROR(element_, RESOURCE, FAILED, ("No ICE candidate"),
                      ("ICE gathering found no local candidate to offer"));
    return;
  }
  GST_DEBUG_OBJECT(element_, "signaller: offer\n%s", offer.c_str());
  auto outcome = exchange_.PostOffer(offer);
  if (auto* failure = std::get_if<SignalFailure>(&outcome)) {
    // Stopping or draining cancelled the call: nothing to report.
    if (advance({State::Posting}, State::Failed)) PostSignalFailure(element_, *failure);
    return;
  }
  auto& answer = std::get<AcceptedAnswer>(outcome);
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Posting) return;
    state_ = State::Answered;
    twcc_ = answer.twcc;
  }
  applyAnswerTerms(answer.sdp.get());
  // Before the answer is applied, so the relay's allocation runs alongside the first checks.
  if (exchange_.Settings().useLinkHeaders) addAnnouncedRelays(wb.get(), answer.iceServers);
  SdpDescRef desc(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, answer.sdp.release()));
  PromiseRef promise(gst_promise_new());
  g_signal_emit_by_name(wb.get(), "set-remote-description", desc.get(), promise.get());
  gst_promise_wait(promise.get());
  const GstStructure* reply = gst_promise_get_reply(promise.get());
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* rawErr = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &rawErr, nullptr);
    const GErrorPtr err(rawErr);
    if (advance({State::Answered, State::Connected}, State::Failed)) {
      PostSignalFailure(element_, WhipExchange::AnswerRefused(err ? err->message : "refused by webrtcbin"));
    }
    return;
  }
  GST_INFO_OBJECT(element_, "signaller: session %s established", answer.resourceUrl.c_str());
}

// --- peer state --------------------------------------------------------------------------------

void Session::notePeer(const std::function<std::optional<PeerLost>(PeerWatch&)>& decide, bool failed,
                       const char* what) {
  std::optional<PeerLost> lost;
  bool reportError = false;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Connected) {
      lost = decide(peers_);
      if (lost) {
        lost->Consumer = consumerId_;
        if (lost->Final) state_ = State::PeerGone;
      }
    } else if (failed && !ending() && state_ != State::Idle) {
      state_ = State::Failed;
      reportError = true;
    }
  }
  if (reportError) {
    GST_ELEMENT_ERROR(element_, RESOURCE, FAILED, ("WebRTC connection failed"), ("%s before media flowed", what));
  }
  if (!lost) return;
  GST_WARNING_OBJECT(element_, "%s: the far end is %s (reason %s)", what, lost->Final ? "gone" : "unreachable",
                     PeerLostReasonName(lost->Reason));
  // At once, from this thread: the owner learns it before any further packet could tell it.
  gst_element_post_message(element_, NewPeerLostMessage(element_, *lost));
  if (!lost->Final) return;
  post([this] {
    std::string id;
    ObjectPtr<GstElement> wb;
    {
      std::lock_guard lock(mu_);
      if (!webrtcbin_) return;
      id = consumerId_;
      wb = refElement(webrtcbin_.get());
    }
    g_signal_emit(element_, SinkSignalId(SinkSignal::ConsumerRemoved), 0, id.c_str(), wb.get());
  });
}

void Session::onIceConnectionState(GstElement* wb, GParamSpec*, gpointer self) {
  auto* s = as<Session>(self);
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(wb, "ice-connection-state", &state, nullptr);
  GST_INFO_OBJECT(s->element_, "ice-connection-state %d", state);
  const int64_t now = steadyNowNs();
  if (state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
    bool connected = false;
    {
      std::lock_guard lock(s->mu_);
      if (s->state_ == State::Answered) {
        s->state_ = State::Connected;
        s->peers_.Start(now);
        connected = true;
      }
    }
    // The transports exist by now, whatever the order webrtcbin made them in.
    if (connected) s->watchDtls(wb);
  }
  const bool failed = state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED;
  s->notePeer([&](PeerWatch& w) { return w.IceState(state, now); }, failed, "ICE");
}

void Session::onConnectionState(GstElement* wb, GParamSpec*, gpointer self) {
  auto* s = as<Session>(self);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(wb, "connection-state", &state, nullptr);
  GST_INFO_OBJECT(s->element_, "connection-state %d", state);
  // The first picture the receiver can decode: a key frame as soon as media can flow.
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) s->requestKeyFrame();
  s->notePeer([&](PeerWatch& w) { return w.ConnectionState(state); },
              state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED, "DTLS or ICE");
}

void Session::onDtlsState(GObject* transport, GParamSpec*, gpointer self) {
  auto* s = as<Session>(self);
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(transport, "state", &state, nullptr);
  GST_INFO_OBJECT(s->element_, "dtls-state %d", state);
  s->notePeer([&](PeerWatch& w) { return w.DtlsState(state); }, false, "DTLS");
}

void Session::onByeSsrc(GstElement*, guint session, guint ssrc, gpointer self) {
  auto* s = as<Session>(self);
  GST_INFO_OBJECT(s->element_, "RTCP BYE from SSRC %u in session %u", ssrc, session);
  s->notePeer([](PeerWatch& w) { return w.Bye(); }, false, "RTCP BYE");
}

void Session::watchDtls(GstElement* wb) {
  // With max-bundle every transceiver shares one DTLS transport; each is watched once.
  GArray* raw = nullptr;
  g_signal_emit_by_name(wb, "get-transceivers", &raw);
  if (raw == nullptr) return;
  std::vector<GObjectPtr<GObject>> found;
  for (guint i = 0; i < raw->len; ++i) {
    auto* t = g_array_index(raw, GstWebRTCRTPTransceiver*, i);
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(t, "sender", &sender, nullptr);
    const ObjectPtr<GstWebRTCRTPSender> ownedSender(sender);
    if (sender == nullptr) continue;
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sender, "transport", &dtls, nullptr);
    if (dtls != nullptr) found.emplace_back(G_OBJECT(dtls));
  }
  g_array_unref(raw);
  for (auto& t : found) {
    {
      std::lock_guard lock(mu_);
      // Connected under the lock that Teardown takes the list with, so that a teardown racing
      // this watch either finds the handler to disconnect or leaves nothing connected.
      if (webrtcbin_.get() != wb) return;
      if (std::ranges::any_of(dtlsTransports_, [&](const GObjectPtr<GObject>& w) { return w.get() == t.get(); })) {
        continue;
      }
      dtlsTransports_.emplace_back(G_OBJECT(g_object_ref(t.get())));
      g_signal_connect(t.get(), "notify::state", G_CALLBACK(onDtlsState), this);
    }
    // A close that came before the watch started still counts.
    onDtlsState(t.get(), nullptr, this);
  }
}

void Session::onRtpbinPad(GstElement*, GstPad* pad, gpointer self) {
  // Decrypted RTCP from the receiver enters the RTP session here, whatever its kind.
  if (!g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtcp_sink_")) return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    onRtcpFromPeer, self, nullptr);
}

GstPadProbeReturn Session::onKeyFrameRequest(GstPad*, GstPadProbeInfo* info, gpointer self) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (!gst_video_event_is_force_key_unit(ev)) return GST_PAD_PROBE_OK;
  auto* s = as<Session>(self);
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = s->lastKeyRequestNs_.load();
  for (;;) {
    if (last != 0 && now - last < std::chrono::nanoseconds(kKeyFrameRequestGap).count()) {
      GST_DEBUG_OBJECT(s->element_, "key-frame request coalesced with the one %" G_GINT64_FORMAT " ms ago",
                       (now - last) / 1000000);
      return GST_PAD_PROBE_DROP;
    }
    if (s->lastKeyRequestNs_.compare_exchange_weak(last, now)) return GST_PAD_PROBE_OK;
  }
}

GstPadProbeReturn Session::onRtcpFromPeer(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto* s = as<Session>(self);
  s->lastPeerRtcpNs_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    s->readFeedback(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info); list != nullptr) {
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) s->readFeedback(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

// The feedback webrtcbin's RTP session leaves to us: REMB (the receiver's bitrate cap, which it
// does not read) and, when the answer refused retransmission, NACKs (which only a key frame can
// answer then).
void Session::readFeedback(GstBuffer* buf) {
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buf, GST_MAP_READ, &rtcp)) return;
  bool keyFrame = false;
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
    if (type == GST_RTCP_TYPE_RTPFB && gst_rtcp_packet_fb_get_type(&packet) == GST_RTCP_RTPFB_TYPE_NACK) {
      keyFrame = keyFrame || nackAsKeyFrame_.load();
      continue;
    }
    if (type != GST_RTCP_TYPE_PSFB || gst_rtcp_packet_fb_get_type(&packet) != GST_RTCP_PSFB_TYPE_AFB) continue;
    // draft-alvestrand-rmcat-remb: "REMB", SSRC count, 6-bit exponent and 18-bit mantissa.
    const guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
    if (fci == nullptr || gst_rtcp_packet_fb_get_fci_length(&packet) < 2 || std::memcmp(fci, "REMB", 4) != 0) continue;
    const guint exp = fci[5] >> 2;
    const guint64 mantissa = (static_cast<guint64>(fci[5] & 0x3) << 16) | (static_cast<guint64>(fci[6]) << 8) | fci[7];
    const guint64 bps = exp > 40 ? G_MAXUINT : mantissa << exp;
    rembBps_.store(static_cast<guint>(std::clamp<guint64>(bps, 1, G_MAXUINT)));
  }
  gst_rtcp_buffer_unmap(&rtcp);
  if (keyFrame) requestKeyFrame();
}

void Session::requestKeyFrame() {
  ObjectPtr<GstElement> enc;
  {
    std::lock_guard lock(mu_);
    enc = refElement(videoEncoder_.get());
  }
  if (!enc) return;
  // Through the encoder's source pad, where requests are coalesced and the application counts them.
  ObjectPtr<GstPad> src(gst_element_get_static_pad(enc.get(), "src"));
  if (ObjectPtr<GstPad> peer(gst_pad_get_peer(src.get())); peer) {
    gst_pad_push_event(peer.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  }
}

void Session::onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer self) {
  if (factoryName(element) != "rtprtxsend") return;
  auto* s = as<Session>(self);
  // Its default history is 100 packets, a few hundred milliseconds of video: a NACK that comes
  // after a round trip and the receiver's wait for reordering finds nothing.
  g_object_set(element, "max-size-packets", 0u, "max-size-time", kRtxHistoryMinMs, nullptr);
  std::lock_guard lock(s->mu_);
  s->rtxSend_ = refElement(element);
}

void Session::sizeRetransmissionHistory() {
  if (!congestion_ || congestion_->RttMs() <= 0) return;
  const auto want = static_cast<guint>(std::clamp(congestion_->RttMs() * kRtxHistoryRtts,
                                                  static_cast<double>(kRtxHistoryMinMs),
                                                  static_cast<double>(kRtxHistoryMaxMs)));
  // Steps of 100 ms: the RTT jitters, the history need not follow every sample.
  const guint rounded = (want + 99) / 100 * 100;
  if (rounded == rtxHistoryMs_) return;
  ObjectPtr<GstElement> rtx;
  {
    std::lock_guard lock(mu_);
    rtx = refElement(rtxSend_.get());
  }
  if (!rtx) return;
  g_object_set(rtx.get(), "max-size-time", rounded, nullptr);
  rtxHistoryMs_ = rounded;
}

void Session::applyAnswerTerms(const GstSDPMessage* answer) {
  const auto terms = ReadAnswerTerms(answer);
  std::vector<std::pair<ObjectPtr<GstElement>, std::vector<ObjectPtr<GstElement>>>> payloaders;
  std::vector<std::pair<ObjectPtr<GstElement>, std::string>> lowerLevels;  // encoder caps filter, answered fmtp
  bool nackOnly = false;
  {
    std::lock_guard lock(mu_);
    for (auto& c : chains_) {
      const SectionTerms* section = SectionFor(terms, c.pt);
      if (section == nullptr) continue;
      if (c.video) {
        nackOnly = section->Feedback(c.pt, "nack") && !section->rtxFor.contains(c.pt);
        if (c.filter) lowerLevels.emplace_back(refElement(c.filter.get()), section->fmtp.contains(c.pt) ? section->fmtp.at(c.pt) : "");
      }
      // Only the extensions the answer kept, with the id it gave them; a receiver may reject
      // packets that carry one it declined.
      std::vector<ObjectPtr<GstElement>> keep;
      for (auto* ext : {&c.twccExt, &c.midExt}) {
        if (!*ext) continue;
        const gchar* uri = gst_rtp_header_extension_get_uri(GST_RTP_HEADER_EXTENSION(ext->get()));
        if (auto id = section->ExtensionId(uri); id && *id <= 14) {
          gst_rtp_header_extension_set_id(GST_RTP_HEADER_EXTENSION(ext->get()), static_cast<guint>(*id));
          keep.push_back(refElement(ext->get()));
        } else {
          GST_INFO_OBJECT(element_, "signaller: the answer declined %s on %s", uri, c.padName.c_str());
          if (ext == &c.midExt) c.midExt.reset();
          if (ext == &c.twccExt) c.twccExt.reset();
        }
      }
      if (c.payloader) payloaders.emplace_back(refElement(c.payloader.get()), std::move(keep));
    }
  }
  nackAsKeyFrame_ = nackOnly;
  if (nackOnly) GST_INFO_OBJECT(element_, "signaller: the answer has no retransmission; NACKs get key frames");
  for (auto& [pay, exts] : payloaders) {
    g_signal_emit_by_name(pay.get(), "clear-extensions");
    for (auto& e : exts) g_signal_emit_by_name(pay.get(), "add-extension", e.get());
  }
  // Packets leave only now that each payloader carries just what the answer kept.
  answered_ = true;
  // A receiver that does not allow level asymmetry decodes only up to the level it answered: the
  // encoder then produces that level.
  for (auto& [filter, fmtp] : lowerLevels) {
    const std::string pli = FmtpValue(fmtp, "profile-level-id");
    if (pli.size() != 6 || FmtpValue(fmtp, "level-asymmetry-allowed") == "1") continue;
    const int answered = static_cast<int>(std::strtol(pli.substr(4).c_str(), nullptr, 16));
    GstCaps* raw = nullptr;
    g_object_get(filter.get(), "caps", &raw, nullptr);
    CapsPtr caps(raw);
    if (!caps || gst_caps_is_empty(caps.get())) continue;
    const gchar* ours = gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "level");
    if (ours == nullptr || answered <= 0 || answered >= static_cast<int>(std::lround(std::atof(ours) * 10))) continue;
    caps.reset(gst_caps_make_writable(caps.release()));
    gst_caps_set_simple(caps.get(), "level", G_TYPE_STRING, H264LevelText(answered).c_str(), nullptr);
    GST_INFO_OBJECT(element_, "signaller: the answer asks for H.264 level %s", H264LevelText(answered).c_str());
    g_object_set(filter.get(), "caps", caps.get(), nullptr);
  }
}

// --- worker ------------------------------------------------------------------------------------

void Session::post(std::function<void()> fn, std::chrono::steady_clock::duration delay) {
  {
    std::lock_guard lock(qmu_);
    if (quit_) return;
    tasks_.push_back(Task{std::chrono::steady_clock::now() + delay, std::move(fn)});
  }
  qcv_.notify_all();
}

void Session::workerLoop() {
  auto nextStats = std::chrono::steady_clock::now() + kStatsPeriod;
  auto nextControl = std::chrono::steady_clock::now() + kControlPeriod;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(qmu_);
      for (;;) {
        if (quit_) return;
        auto now = std::chrono::steady_clock::now();
        auto due = std::min(nextStats, nextControl);
        auto it = tasks_.end();
        for (auto i = tasks_.begin(); i != tasks_.end(); ++i) {
          if (i->due <= now && (it == tasks_.end() || i->due < it->due)) it = i;
          due = std::min(due, i->due);
        }
        if (it != tasks_.end()) {
          task = std::move(it->fn);
          tasks_.erase(it);
          break;
        }
        if (now >= nextStats || now >= nextControl) break;
        // Sleeps until the earliest task or period is due; post() wakes it for a new task.
        qcv_.wait_until(lock, due);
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

void Session::requestStats() {
  ObjectPtr<GstElement> wb = webrtcbin();
  if (!wb) return;
  GstPromise* promise = gst_promise_new_with_change_func(onStats, gst_object_ref(element_), gst_object_unref);
  g_signal_emit_by_name(wb.get(), "get-stats", nullptr, promise);
}

void Session::onStats(GstPromise* promise, gpointer element) {
  PromiseRef owned(promise);
  Session& s = SessionOf(element);
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply == nullptr) return;
  StructurePtr copy(gst_structure_copy(reply));
  s.patchKeyFrameCounts(copy.get());
  std::lock_guard lock(s.mu_);
  if (!s.webrtcbin_) return;
  s.stats_ = std::move(copy);
  ++s.statsGeneration_;
}

void Session::patchKeyFrameCounts(GstStructure* reply) {
  const guint ssrc = videoSsrc_.load();
  if (ssrc == 0) return;
  const guint pli = pliCount_.load();
  const guint fir = firCount_.load();
  // webrtcbin 1.22 has no retransmission counters: its retransmission sender has them.
  guint rtxPackets = 0;
  guint rtxRequests = 0;
  bool rtx = false;
  if (ObjectPtr<GstElement> sender = [&] {
        std::lock_guard lock(mu_);
        return refElement(rtxSend_.get());
      }()) {
    g_object_get(sender.get(), "num-rtx-packets", &rtxPackets, "num-rtx-requests", &rtxRequests, nullptr);
    rtx = true;
  }
  for (int i = 0; i < gst_structure_n_fields(reply); ++i) {
    const gchar* field = gst_structure_nth_field_name(reply, static_cast<guint>(i));
    const GValue* v = gst_structure_get_value(reply, field);
    if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* st = gst_value_get_structure(v);
    guint have = 0;
    if (!gst_structure_has_name(st, "outbound-rtp") || !gst_structure_get_uint(st, "ssrc", &have) || have != ssrc) {
      continue;
    }
    StructurePtr fixed(gst_structure_copy(st));
    guint old = 0;
    if (!gst_structure_get_uint(fixed.get(), "pli-count", &old) || old < pli) {
      gst_structure_set(fixed.get(), "pli-count", G_TYPE_UINT, pli, nullptr);
    }
    if (!gst_structure_get_uint(fixed.get(), "fir-count", &old) || old < fir) {
      gst_structure_set(fixed.get(), "fir-count", G_TYPE_UINT, fir, nullptr);
    }
    if (rtx) {
      gst_structure_set(fixed.get(), "retransmitted-packets-sent", G_TYPE_UINT64, static_cast<guint64>(rtxPackets),
                        "retransmission-requests", G_TYPE_UINT, rtxRequests, nullptr);
    }
    gst_structure_set(reply, field, GST_TYPE_STRUCTURE, fixed.get(), nullptr);
  }
}

GstStructure* Session::StatsSnapshot() {
  GstStructure* st = gst_structure_new_empty("application/x-webrtcsink-stats");
  std::lock_guard lock(mu_);
  if (stats_ && !consumerId_.empty()) gst_structure_set(st, consumerId_.c_str(), GST_TYPE_STRUCTURE, stats_.get(), nullptr);
  return st;
}

void Session::watchPeer() {
  const int64_t now = steadyNowNs();
  const int64_t lastRtcp = lastPeerRtcpNs_.load();
  notePeer([&](PeerWatch& w) { return w.Tick(now, lastRtcp); }, false, "peer watch");
}

// Opus hides a lost packet with the redundancy carried in the next one (in-band FEC), at the cost
// of some of the bitrate; how much it spends follows the loss the receiver reports for audio.
void Session::followAudioLoss(GstElement* opus, const GstStructure* stats) {
  if (factoryName(opus) != "opusenc") return;
  const guint ssrc = audioSsrc_.load();
  std::optional<double> lost;
  for (int i = 0; i < gst_structure_n_fields(stats); ++i) {
    const GValue* v = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, static_cast<guint>(i)));
    if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* st = gst_value_get_structure(v);
    guint have = 0;
    double fraction = 0;
    if (gst_structure_has_name(st, "remote-inbound-rtp") && gst_structure_get_uint(st, "ssrc", &have) &&
        have == ssrc && gst_structure_get_double(st, "fraction-lost", &fraction)) {
      lost = fraction;
    }
  }
  if (!lost) return;
  // Reports are seconds apart and a single one may be an outlier: rise at once, fall slowly.
  const int reported = static_cast<int>(std::lround(std::clamp(*lost, 0.0, 1.0) * 100));
  const int pct = reported >= audioLossPct_ ? reported : (audioLossPct_ + reported) / 2;
  if (pct == audioLossPct_) return;
  audioLossPct_ = pct;
  g_object_set(opus, "packet-loss-percentage", pct, nullptr);
  GST_DEBUG_OBJECT(element_, "opus: packet-loss-percentage %d", pct);
}

void Session::control() {
  ObjectPtr<GstElement> enc;
  ObjectPtr<GstElement> audioEnc;
  ObjectPtr<GstElement> wb;
  StructurePtr snapshot;
  bool twcc = false;
  {
    std::lock_guard lock(mu_);
    if (!webrtcbin_ || state_ != State::Connected) return;
    enc = refElement(videoEncoder_.get());
    audioEnc = refElement(audioEncoder_.get());
    wb = refElement(webrtcbin_.get());
    twcc = twcc_;
    if (stats_ && statsGeneration_ != lastStatsGeneration_) {
      snapshot.reset(gst_structure_copy(stats_.get()));
      lastStatsGeneration_ = statsGeneration_;
    }
  }
  if (snapshot && audioEnc) followAudioLoss(audioEnc.get(), snapshot.get());
  if (!congestion_ || !enc || factoryName(enc.get()) != "x264enc") return;
  congestion_->Tick({enc.get(), wb.get(), twcc, snapshot.get(), videoSsrc_.load(), rembBps_.load()}, element_);
  sizeRetransmissionHistory();
}

}  // namespace velto::gstreamer::whipsink
