// whipclientsink against the project's test WHIP endpoint on loopback: registration and
// interface, streaming, the encoder and payloader hooks, errors, stop, key frames, congestion
// control modes.
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>

#include <map>
#include <optional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "gstreamer/whipsink/whipsink.h"
#include "support/child.h"
#include "support/whip_endpoint.h"
#include "whip-test-endpoint/endpoint.h"
#include "whip-test-endpoint/sender.h"

using namespace std::chrono_literals;
using velto::whipsink_test::Sender;
using velto::whipsink_test::SenderOptions;
using velto::whipsink_test::WaitFor;
using velto::whiptest::Behaviour;
using velto::testing::StartTestEndpoint;
using velto::whiptest::TestEndpoint;

namespace {

std::string stringProp(GObject* o, const char* name) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_STRING);
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(o), name);
  if (spec == nullptr) return "<missing>";
  GValue raw = G_VALUE_INIT;
  g_value_init(&raw, spec->value_type);
  g_object_get_property(o, name, &raw);
  gchar* s = gst_value_serialize(&raw);
  std::string out = s ? s : "";
  g_free(s);
  g_value_unset(&raw);
  g_value_unset(&v);
  return out;
}

GstElement* findByFactory(GstElement* bin, const char* factory) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  GstElement* found = nullptr;
  while (found == nullptr && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && g_str_equal(GST_OBJECT_NAME(f), factory)) found = GST_ELEMENT(gst_object_ref(e));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

}  // namespace

class WhipSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { velto::whipsink_test::InitGst(); }

  // An endpoint that behaves as b (ep_) and a started sender with o sending to it (sender_),
  // replacing the ones of an earlier call.
  ::testing::AssertionResult Start(Behaviour b, SenderOptions o) {
    sender_.reset();
    ep_ = StartTestEndpoint(std::move(b));
    if (!ep_) return ::testing::AssertionFailure() << "no endpoint";
    o.url = ep_->Url();
    sender_ = std::make_unique<Sender>(std::move(o));
    if (!sender_->Start()) return ::testing::AssertionFailure() << "the sender did not start";
    return ::testing::AssertionSuccess();
  }
  // Start, then wait until the endpoint has decoded a few pictures.
  ::testing::AssertionResult Stream(Behaviour b, SenderOptions o) {
    if (auto started = Start(std::move(b), std::move(o)); !started) return started;
    if (!WaitFor([&] { return ep_->GetStats().videoFrames > 10; }, 30s)) {
      return ::testing::AssertionFailure() << "no pictures decoded: " << ep_->StatsJson();
    }
    return ::testing::AssertionSuccess();
  }
  static SenderOptions VideoOnly() {
    SenderOptions o;
    o.audio = false;
    return o;
  }

  std::unique_ptr<TestEndpoint> ep_;
  std::unique_ptr<Sender> sender_;  // ends before its endpoint
};

TEST_F(WhipSinkTest, RegistersOnlyOnceAndOffersTheInterfaceTheApplicationUses) {
  EXPECT_TRUE(velto::gstreamer::whipsink::RegisterStatic());
  EXPECT_TRUE(velto::gstreamer::whipsink::RegisterStatic());
  GstElementFactory* f = gst_element_factory_find("whipclientsink");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(gst_element_factory_get_element_type(f), velto::gstreamer::whipsink::WhipClientSinkGetType());
  gst_object_unref(f);

  GstElement* ws = gst_element_factory_make("whipclientsink", "ws");
  ASSERT_NE(ws, nullptr);
  gst_object_ref_sink(ws);
  ASSERT_TRUE(GST_IS_CHILD_PROXY(ws));
  for (const char* p : {"signaller::whip-endpoint", "signaller::auth-token", "signaller::use-link-headers"}) {
    GObject* target = nullptr;
    GParamSpec* spec = nullptr;
    EXPECT_TRUE(gst_child_proxy_lookup(GST_CHILD_PROXY(ws), p, &target, &spec)) << p;
    if (target) g_object_unref(target);
  }
  gst_util_set_object_arg(G_OBJECT(ws), "congestion-control", "disabled");
  EXPECT_EQ(stringProp(G_OBJECT(ws), "congestion-control"), "disabled");
  EXPECT_EQ(stringProp(G_OBJECT(ws), "audio-caps"), "audio/x-opus");
  for (const char* p : {"max-bitrate", "min-bitrate", "start-bitrate", "video-caps", "stats"}) {
    EXPECT_NE(g_object_class_find_property(G_OBJECT_GET_CLASS(ws), p), nullptr) << p;
  }
  struct Sig {
    const char* name;
    GType ret;
    guint params;
  } sigs[] = {{"consumer-added", G_TYPE_NONE, 2},
              {"consumer-removed", G_TYPE_NONE, 2},
              {"encoder-setup", G_TYPE_BOOLEAN, 3},
              {"payloader-setup", G_TYPE_BOOLEAN, 3}};
  for (auto& s : sigs) {
    GSignalQuery q;
    g_signal_query(g_signal_lookup(s.name, G_OBJECT_TYPE(ws)), &q);
    EXPECT_EQ(q.return_type, s.ret) << s.name;
    EXPECT_EQ(q.n_params, s.params) << s.name;
  }
  // No consumer yet: an empty structure.
  GstStructure* st = nullptr;
  g_object_get(ws, "stats", &st, nullptr);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(gst_structure_n_fields(st), 0);
  gst_structure_free(st);
  gst_object_unref(ws);
}

TEST_F(WhipSinkTest, DefaultsFillOnlyWhatNoHandlerConfigured) {
  struct Case {
    const char* name;
    std::function<bool(GstElement*)> handler;  // for x264enc
    const char* wantPreset;
    const char* wantTune;
  } cases[] = {
      {"no handler work: our defaults", [](GstElement*) { return false; }, "ultrafast", "Zero latency"},
      {"handler set the preset and returned false: kept",
       [](GstElement* e) {
         gst_util_set_object_arg(G_OBJECT(e), "speed-preset", "veryfast");
         return false;
       },
       "veryfast", "Zero latency"},
      {"handler returned true: nothing added",
       [](GstElement* e) {
         gst_util_set_object_arg(G_OBJECT(e), "speed-preset", "faster");
         return true;
       },
       "faster", "0"},
  };
  for (auto& c : cases) {
    SenderOptions o;
    o.url = "http://127.0.0.1:9/whip";
    o.encoderSetup = [&](const std::string&, const std::string& pad, GstElement* e) {
      GstElementFactory* f = gst_element_get_factory(e);
      if (g_str_equal(GST_OBJECT_NAME(f), "opusenc")) {
        g_object_set(e, "bitrate", 48000, nullptr);
        EXPECT_EQ(pad, "audio_0");
        return false;
      }
      EXPECT_EQ(pad, "video_0");
      return c.handler(e);
    };
    Sender s(o);
    ASSERT_NE(s.pipeline(), nullptr);
    ASSERT_NE(gst_element_set_state(s.pipeline(), GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    GstElement* x264 = s.VideoEncoder();
    ASSERT_NE(x264, nullptr) << c.name;
    EXPECT_EQ(stringProp(G_OBJECT(x264), "speed-preset"), c.wantPreset) << c.name;
    EXPECT_EQ(stringProp(G_OBJECT(x264), "tune"), c.wantTune) << c.name;
    GstElement* opus = findByFactory(s.sink(), "opusenc");
    ASSERT_NE(opus, nullptr);
    gint bitrate = 0;
    g_object_get(opus, "bitrate", &bitrate, nullptr);
    EXPECT_EQ(bitrate, 48000) << c.name;
    gst_object_unref(opus);
    EXPECT_EQ(s.consumersAdded.load(), 1);
    s.Stop();
  }
}

TEST_F(WhipSinkTest, StreamsThroughTheApplicationsLaunchDescriptionAndDeletesOnStop) {
  Behaviour b;
  b.token = "stream-key";
  auto ep = StartTestEndpoint(b);
  ASSERT_TRUE(ep);
  SenderOptions o;
  o.url = ep->Url();
  o.token = "stream-key";
  Sender s(o);
  ASSERT_NE(s.pipeline(), nullptr) << Sender::LaunchDescription(o);
  GstPad* vpad = gst_element_get_static_pad(s.sink(), "video_0");
  GstPad* apad = gst_element_get_static_pad(s.sink(), "audio_0");
  ASSERT_TRUE(vpad && apad);
  EXPECT_TRUE(gst_pad_is_linked(vpad) && gst_pad_is_linked(apad));
  gst_object_unref(vpad);
  gst_object_unref(apad);
  ASSERT_TRUE(s.Start());

  ASSERT_TRUE(
      WaitFor([&] { return ep->GetStats().videoFrames > 30 && ep->GetStats().audioSamples > 48000; }, 30s))
      << ep->StatsJson();
  EXPECT_FALSE(s.WaitError(0ms).has_value());
  auto st = ep->GetStats();
  EXPECT_EQ(st.width, 320);
  EXPECT_EQ(st.height, 240);
  EXPECT_GE(st.keyFrames, 1);
  ASSERT_EQ(st.authorizations.size(), 1u);
  EXPECT_EQ(st.authorizations[0], "Bearer stream-key");
  EXPECT_EQ(st.lastOffer.find("a=bundle-only"), std::string::npos);
  EXPECT_EQ(s.consumersAdded.load(), 1);
  {
    std::lock_guard lock(s.mu);
    EXPECT_EQ(s.encoderFactories, (std::vector<std::string>{"x264enc", "opusenc"}));
    EXPECT_EQ(s.payloaderFactories, (std::vector<std::string>{"rtph264pay", "rtpopuspay"}));
    EXPECT_FALSE(s.consumerId.empty());
  }
  // The stats carry what the application's read-out looks for.
  std::map<std::string, long long> counters;
  ASSERT_TRUE(WaitFor(
      [&] {
        counters = s.RtpCounters({"packets-sent", "bytes-sent"});
        return counters["packets-sent"] > 0 && counters["bytes-sent"] > 0;
      },
      5s))
      << s.StatsText();
  EXPECT_NE(s.StatsText().find(s.consumerId), std::string::npos);
  // The session's ICE agent keeps checking its pair and asks no router for port mappings.
  {
    GstElement* wb = findByFactory(s.sink(), "webrtcbin");
    ASSERT_NE(wb, nullptr);
    GstObject* ice = nullptr;
    g_object_get(wb, "ice-agent", &ice, nullptr);
    ASSERT_NE(ice, nullptr);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    ASSERT_NE(agent, nullptr);
    gboolean upnp = TRUE;
    gboolean keepalive = FALSE;
    g_object_get(agent, "upnp", &upnp, "keepalive-conncheck", &keepalive, nullptr);
    EXPECT_FALSE(upnp);
    EXPECT_TRUE(keepalive);
    g_object_unref(agent);
    gst_object_unref(ice);
    gst_object_unref(wb);
  }

  s.Stop();
  st = ep->GetStats();
  EXPECT_EQ(st.deletes, 1);
  EXPECT_EQ(st.active, 0);
  EXPECT_EQ(s.consumersRemoved.load(), 0) << "a normal stop is not the far end going away";
}

// A receiver that binds streams only by signalled SSRC and by MID, as selective forwarding
// servers do. The sink announces every stream and tags every packet, so both media arrive there; a
// bare webrtcbin announces no video SSRC and sends no MID, and the same receiver gets nothing.
TEST_F(WhipSinkTest, ReceiverBindingBySignalledSsrcAndMidGetsVideoAndAudio) {
  struct Case {
    const char* name;
    bool plain;
  } cases[] = {{"whipclientsink", false}, {"bare webrtcbin", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Behaviour b;
    b.strictBinding = true;
    SenderOptions o;
    o.audioTone = true;
    o.plainWebrtcbin = c.plain;
    ASSERT_TRUE(Start(b, o));
    const TestEndpoint& ep = *ep_;
    Sender& s = *sender_;
    if (c.plain) {
      ASSERT_TRUE(WaitFor([&] { return ep.GetStats().rtpDropped > 200; }, 30s)) << ep.StatsJson();
      const auto st = ep.GetStats();
      EXPECT_EQ(st.rtpBound, 0);
      EXPECT_EQ(st.videoFrames, 0);
      continue;
    }
    ASSERT_TRUE(
        WaitFor([&] { return ep.GetStats().videoFrames > 30 && ep.GetStats().audioSamples > 48000; }, 30s))
        << ep.StatsJson();
    const auto st = ep.GetStats();
    EXPECT_EQ(st.rtpDropped, 0) << ep.StatsJson();
    // Each sending section of the offer names its SSRC and the MID extension.
    std::string offer = st.lastOffer;
    std::vector<std::string> sections;
    for (size_t at = offer.find("m="); at != std::string::npos;) {
      const size_t next = offer.find("\r\nm=", at);
      sections.push_back(offer.substr(at, next == std::string::npos ? std::string::npos : next - at));
      at = next == std::string::npos ? next : next + 2;
    }
    ASSERT_EQ(sections.size(), 2u) << offer;
    for (const auto& sec : sections) {
      EXPECT_TRUE(std::regex_search(sec, std::regex(R"(a=ssrc:[0-9]+ cname:)"))) << sec;
      EXPECT_NE(sec.find("urn:ietf:params:rtp-hdrext:sdes:mid"), std::string::npos) << sec;
    }
    // Video offers retransmission (RFC 4588): an rtx payload type bound to H.264, and both of its
    // SSRCs grouped and announced, so that a receiver binding by SSRC accepts retransmissions too.
    const std::string& video = sections[0].starts_with("m=video") ? sections[0] : sections[1];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(video, m, std::regex(R"(a=rtpmap:([0-9]+) rtx/90000)"))) << video;
    EXPECT_NE(video.find("a=fmtp:" + m[1].str() + " apt=96"), std::string::npos) << video;
    ASSERT_TRUE(std::regex_search(video, m, std::regex(R"(a=ssrc-group:FID ([0-9]+) ([0-9]+))"))) << video;
    for (int i : {1, 2}) EXPECT_NE(video.find("a=ssrc:" + m[i].str() + " cname:"), std::string::npos) << video;
    EXPECT_NE(video.find("a=rtcp-fb:96 nack\r\n"), std::string::npos) << video;
    EXPECT_NE(video.find("a=rtcp-fb:96 goog-remb"), std::string::npos) << video;
    // RFC 6184 reads a missing profile-level-id as Baseline level 1.0.
    EXPECT_TRUE(std::regex_search(video, std::regex(R"(a=fmtp:96 .*profile-level-id=42c0[0-9a-f]{2})"))) << video;
    EXPECT_NE(video.find("level-asymmetry-allowed=1"), std::string::npos) << video;
    const std::string& audio = sections[0].starts_with("m=audio") ? sections[0] : sections[1];
    EXPECT_EQ(audio.find(" nack"), std::string::npos) << "nothing retransmits audio: " << audio;
    s.Stop();
  }
}

// EOS on every sink pad ends the WHIP session (DELETE) and then the pipeline, also when the
// endpoint has gone meanwhile: the DELETE then fails fast or within its own time-out.
TEST_F(WhipSinkTest, EosDeletesTheSessionAndFinishesThePipeline) {
  for (bool endpointGone : {false, true}) {
    SCOPED_TRACE(endpointGone ? "endpoint gone" : "live endpoint");
    ASSERT_TRUE(Stream({}, {}));
    Sender& s = *sender_;
    if (endpointGone) ep_.reset();
    const auto sent = std::chrono::steady_clock::now();
    gst_element_send_event(s.pipeline(), gst_event_new_eos());
    GstBus* bus = gst_element_get_bus(s.pipeline());
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    ASSERT_NE(msg, nullptr) << "no EOS from the pipeline";
    EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_EOS);
    EXPECT_EQ(GST_MESSAGE_SRC(msg), GST_OBJECT(s.pipeline()));
    gst_message_unref(msg);
    gst_object_unref(bus);
    std::printf("EOS after %lld ms (%s)\n", static_cast<long long>(took.count()),
                endpointGone ? "endpoint gone" : "live endpoint");
    if (!endpointGone) {
      const auto st = ep_->GetStats();
      EXPECT_EQ(st.deletes, 1);
      EXPECT_EQ(st.active, 0);
    }
    s.Stop();
    if (!endpointGone) {
      EXPECT_EQ(ep_->GetStats().deletes, 1) << "the session is deleted once";
    }
  }
}

// What a user types: gst-launch-1.0 -e … whipclientsink … and Ctrl+C. The program ends by itself.
TEST_F(WhipSinkTest, InterruptedGstLaunchEnds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the plug-in of a sanitizer build cannot load into gst-launch-1.0";
#else
  for (bool endpointGone : {false, true}) {
    SCOPED_TRACE(endpointGone ? "endpoint gone" : "live endpoint");
    auto ep = StartTestEndpoint(Behaviour{});
    ASSERT_TRUE(ep);
    velto::testing::Child launch(
        {"env", std::string("GST_PLUGIN_PATH=") + VELTO_WHIP_PLUGIN_DIR, "gst-launch-1.0", "-e",
         "videotestsrc", "is-live=true", "!", "video/x-raw,width=320,height=240,framerate=30/1", "!", "ws.",
         "audiotestsrc", "is-live=true", "!", "ws.", "whipclientsink", "name=ws",
         "signaller::whip-endpoint=" + ep->Url()},
        {}, velto::testing::kServerProcess);
    ASSERT_TRUE(launch.Running());
    ASSERT_TRUE(WaitFor([&] { return ep->GetStats().videoFrames > 10; }, 60s)) << ep->StatsJson();
    if (endpointGone) ep.reset();
    const auto sent = std::chrono::steady_clock::now();
    launch.Signal(SIGINT);
    const int status = launch.Wait(20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    ASSERT_GE(status, 0) << "gst-launch-1.0 still waits for EOS";
    EXPECT_EQ(status, 0);
    std::printf("gst-launch-1.0 ended %lld ms after SIGINT (%s)\n", static_cast<long long>(took.count()),
                endpointGone ? "endpoint gone" : "live endpoint");
    if (!endpointGone) {
      EXPECT_EQ(ep->GetStats().deletes, 1);
      EXPECT_EQ(ep->GetStats().active, 0);
    }
  }
#endif
}

TEST_F(WhipSinkTest, KeyFrameRequestsReachTheEncoder) {
  ASSERT_TRUE(Stream({}, VideoOnly()));
  Sender& s = *sender_;
  int64_t keysBefore = ep_->GetStats().keyFrames;
  int fkuBefore = s.forceKeyUnits.load();
  ep_->RequestKeyFrame();
  // The receiver's feedback may wait for its next regular RTCP report, which comes at randomised
  // intervals of up to 7.5 s, and an instrumented build is slower still.
  EXPECT_TRUE(WaitFor([&] { return s.forceKeyUnits.load() > fkuBefore; }, 20s));
  EXPECT_TRUE(WaitFor([&] { return ep_->GetStats().keyFrames > keysBefore; }, 5s));
  // Depending on what the receiver asks for, the request arrives as PLI or FIR.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto c = s.RtpCounters({"pli-count", "fir-count"});
        return c["pli-count"] + c["fir-count"] > 0;
      },
      5s))
      << s.StatsText();
}

// A burst of requests, as a lossy receiver sends them, gives one key frame per 500 ms; every
// request is still seen where the application counts and logs them.
TEST_F(WhipSinkTest, KeyFrameRequestsAreCoalesced) {
  ASSERT_TRUE(Stream({}, VideoOnly()));
  Sender& s = *sender_;
  GstElement* enc = s.VideoEncoder();
  GstElement* pay = findByFactory(s.sink(), "rtph264pay");
  ASSERT_TRUE(enc && pay);
  std::atomic<int> keys{0};
  GstPad* encSrc = gst_element_get_static_pad(enc, "src");
  const gulong probe = gst_pad_add_probe(
      encSrc, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer u) -> GstPadProbeReturn {
        if (!GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT))
          ++*static_cast<std::atomic<int>*>(u);
        return GST_PAD_PROBE_OK;
      },
      &keys, nullptr);
  // Clear of the receiver's own request at start-up, whose key frame would serve the burst too.
  std::this_thread::sleep_for(1s);
  // As the RTP session hands them up: upstream into the payloader, one every 20 ms for 400 ms.
  const int fkuBefore = s.forceKeyUnits.load();
  GstPad* paySrc = gst_element_get_static_pad(pay, "src");
  for (int i = 0; i < 20; ++i) {
    gst_pad_send_event(paySrc, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);  // the last frames of the burst leave the encoder
  const int burstKeys = keys.load();
  s.Stop();  // no streaming thread is left in the probe
  gst_pad_remove_probe(encSrc, probe);
  gst_object_unref(paySrc);
  gst_object_unref(encSrc);
  gst_object_unref(pay);
  EXPECT_EQ(s.forceKeyUnits.load() - fkuBefore, 20);
  // The first request's key frame, and at most a periodic one (every 2 s) and one the receiver
  // asked for besides; without coalescing, nearly every frame of the burst.
  EXPECT_GE(burstKeys, 1);
  EXPECT_LE(burstKeys, 3);
}

// Every signalling failure is an error of the signaller's domain whose code says what kind it is
// and whose details carry the endpoint's HTTP status; its debug text names the signaller and
// quotes the status and the server's text.
TEST_F(WhipSinkTest, SignallingFailuresNameTheSignallerWithStatusAndServerText) {
  using velto::gstreamer::whipsink::SignallerError;
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string token = "key";
    std::vector<std::string> want;
    bool unreachable = false;
    std::vector<std::pair<std::string, std::string>> props;
    SignallerError code = SignallerError::Refused;
    int status = 0;
  };
  Behaviour disabled;
  disabled.failStatus = 403;
  disabled.failBody = "This session is disabled by the administrator";
  Behaviour wrongToken;
  wrongToken.token = "right";
  Behaviour noLocation;
  noLocation.omitLocation = true;
  Behaviour hang;
  hang.hang = true;
  Behaviour reject;
  reject.rejectAudio = true;
  Behaviour huge;
  huge.failStatus = 500;
  huge.failBody = std::string(1000, 'a') + std::string(4000, 'b');
  Behaviour endless;
  endless.redirects = 11;
  std::vector<Case> cases = {
      {"disabled session", disabled, "key", {"403", "session is disabled"}, false, {}, SignallerError::Disabled, 403},
      {"token refused", wrongToken, "wrong", {"401", "invalid token"}, false, {}, SignallerError::Refused, 401},
      {"no Location", noLocation, "key", {"without Location"}, false, {}, SignallerError::BadAnswer, 201},
      {"time-out", hang, "key", {"Timeout"}, false, {{"timeout", "2"}}, SignallerError::Unreachable, 0},
      {"rejected media line", reject, "key", {"rejected the audio media line"}, false, {},
       SignallerError::BadAnswer, 201},
      {"server text cut to 1 KiB",
       huge,
       "key",
       {"500", std::string(1000, 'a') + std::string(24, 'b')},
       false,
       {},
       SignallerError::Refused,
       500},
      {"redirect loop", endless, "key", {"more than 10 redirects"}, false, {}, SignallerError::Refused, 307},
      {"nobody listening", {}, "key", {"onnect"}, true, {}, SignallerError::Unreachable, 0},
  };
  for (auto& c : cases) {
    auto ep = StartTestEndpoint(c.behaviour);
    ASSERT_TRUE(ep);
    SenderOptions o;
    o.url = ep->Url();
    if (c.unreachable) {
      ep.reset();  // the port is closed now
    }
    o.token = c.token;
    o.audio = true;
    o.signallerProps = c.props;
    Sender s(o);
    ASSERT_TRUE(s.Start()) << c.name;
    auto err = s.WaitError(30s);
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->domain, velto::gstreamer::whipsink::SignallerErrorQuark()) << c.name;
    EXPECT_EQ(err->code, static_cast<int>(c.code)) << c.name;
    EXPECT_EQ(err->httpStatus, c.status) << c.name;
    EXPECT_NE(err->debug.find("signaller"), std::string::npos) << c.name << ": " << err->debug;
    for (auto& w : c.want) EXPECT_NE(err->debug.find(w), std::string::npos) << c.name << ": " << err->debug;
    if (c.name == std::string("server text cut to 1 KiB")) {
      EXPECT_EQ(err->debug.find(std::string(1000, 'a') + std::string(25, 'b')), std::string::npos);
    }
  }

  // Settings the element refuses before it sends anything: no endpoint, or none that is http(s).
  for (const char* url : {"", "ftp://127.0.0.1/whip"}) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* ws = gst_element_factory_make("whipclientsink", nullptr);
    ASSERT_TRUE(pipeline && ws);
    gst_bin_add(GST_BIN(pipeline), ws);
    if (*url != '\0') gst_util_set_object_arg(G_OBJECT(ws), "signaller::whip-endpoint", url);
    EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_FAILURE) << url;
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    ASSERT_NE(msg, nullptr) << url;
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    const GstStructure* details = nullptr;
    gst_message_parse_error_details(msg, &details);
    int status = -1;
    EXPECT_TRUE(details && gst_structure_get_int(details, "http-status", &status)) << url;
    EXPECT_EQ(status, 0) << url;
    EXPECT_TRUE(g_error_matches(err, velto::gstreamer::whipsink::SignallerErrorQuark(),
                                static_cast<int>(SignallerError::Settings)))
        << url;
    g_clear_error(&err);
    gst_message_unref(msg);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
}

TEST_F(WhipSinkTest, PeerLossIsReportedWithoutTheSignallerWord) {
  // Before media flowed: an error the application treats as a connection problem.
  Behaviour broken;
  broken.breakIce = true;
  ASSERT_TRUE(Start(broken, VideoOnly()));
  auto err = sender_->WaitError(60s);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->domain, velto::gstreamer::whipsink::SignallerErrorQuark()) << err->debug;
  EXPECT_EQ(err->httpStatus, -1) << err->debug;
  EXPECT_EQ((err->debug + " " + err->message).find("signaller"), std::string::npos) << err->debug;
  EXPECT_EQ(sender_->consumersRemoved.load(), 0);

  // After it flowed: the consumer is removed.
  ASSERT_TRUE(Stream({}, VideoOnly()));
  ep_->DropSessions();
  // Silence for the watchdog's 30 s, or the ICE agent noticing first.
  EXPECT_TRUE(WaitFor([&] { return sender_->consumersRemoved.load() == 1; }, 60s));
}

// A receiver that ends the session says so; the sink posts its typed peer-lost message at once,
// final, naming what the receiver said, and removes the consumer.
TEST_F(WhipSinkTest, ReceiversGoodbyeIsPostedAtOnceWithItsReason) {
  using velto::gstreamer::whipsink::PeerLostReason;
  struct Case {
    const char* name;
    bool bye, closeNotify;
    PeerLostReason reason;
  } cases[] = {{"close_notify", false, true, PeerLostReason::DtlsClosed},
               {"RTCP BYE", true, false, PeerLostReason::RtcpBye}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Stream({}, VideoOnly())) << c.name;
    GstBus* bus = gst_element_get_bus(sender_->pipeline());
    gst_bus_set_flushing(bus, TRUE);  // nothing from before the goodbye
    gst_bus_set_flushing(bus, FALSE);
    const auto hungUp = std::chrono::steady_clock::now();
    ASSERT_EQ(ep_->HangUp(c.bye, c.closeNotify), 1) << c.name;
    std::optional<velto::gstreamer::whipsink::PeerLost> lost;
    while (!lost && std::chrono::steady_clock::now() - hungUp < 10s) {
      GstMessage* msg = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND, GST_MESSAGE_ELEMENT);
      if (msg == nullptr) continue;
      lost = velto::gstreamer::whipsink::ParsePeerLost(msg);
      gst_message_unref(msg);
    }
    gst_object_unref(bus);
    ASSERT_TRUE(lost) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - hungUp, 2s) << c.name;
    EXPECT_EQ(lost->Reason, c.reason) << c.name << ": " << velto::gstreamer::whipsink::PeerLostReasonName(lost->Reason);
    EXPECT_TRUE(lost->Final) << c.name;
    {
      std::lock_guard lock(sender_->mu);
      EXPECT_EQ(lost->Consumer, sender_->consumerId) << c.name;
    }
    EXPECT_TRUE(WaitFor([&] { return sender_->consumersRemoved.load() == 1; }, 5s)) << c.name;
    sender_->Stop();
  }
}

TEST_F(WhipSinkTest, LinkHeadersBringIceServersBeforeGathering) {
  Behaviour b;
  b.links = {R"(<stun:127.0.0.1:3478>; rel="ice-server")",
             R"(<turn:127.0.0.1:3478?transport=udp>; rel="ice-server"; username="u"; credential="p")"};
  SenderOptions o = VideoOnly();
  o.signallerProps = {{"use-link-headers", "true"}};
  ASSERT_TRUE(Start(b, o));
  ASSERT_TRUE(WaitFor([&] { return ep_->GetStats().posts == 1; }, 30s));
  EXPECT_EQ(ep_->GetStats().options, 1);
  std::lock_guard lock(sender_->mu);
  ASSERT_NE(sender_->webrtcbin, nullptr);
  EXPECT_EQ(stringProp(G_OBJECT(sender_->webrtcbin.get()), "stun-server"), "stun://127.0.0.1:3478");
}

TEST_F(WhipSinkTest, CongestionControlModes) {
  struct Case {
    const char* cc;
    bool twcc;  // receiver negotiates transport-wide feedback; else only receiver reports
  } cases[] = {{"disabled", true}, {"gcc", true}, {"gcc", false}};
  for (auto& c : cases) {
    Behaviour b;
    b.twcc = c.twcc;
    SenderOptions o = VideoOnly();
    o.cc = c.cc;
    o.videoKbps = 1500;
    o.startPct = 50;
    ASSERT_TRUE(Stream(b, o));
    Sender& s = *sender_;
    guint kbps = 0;
    bool moved = WaitFor(
        [&] {
          g_object_get(s.VideoEncoder(), "bitrate", &kbps, nullptr);
          return kbps != 750;
        },
        // Receiver reports may come seconds apart.
        std::string(c.cc) == "disabled" ? 4s : 10s);
    std::string name =
        std::string(c.cc) + (c.twcc ? " with transport-wide feedback" : " with receiver reports");
    if (std::string(c.cc) == "disabled") {
      EXPECT_FALSE(moved) << name << ": the encoder keeps what encoder-setup set, got " << kbps;
    } else {
      EXPECT_TRUE(moved) << name;
      EXPECT_GT(kbps, 750u) << name << ": a clean path lets the rate climb";
      EXPECT_LE(kbps, 1500u) << name;
    }
    s.Stop();
  }
}

// A receiver that caps the publisher by REMB alone (no transport-wide feedback, as some SFUs do):
// the sink follows the cap whatever its own estimate says.
TEST_F(WhipSinkTest, RembOnlyReceiverCapsTheBitrate) {
  Behaviour b;
  b.twcc = false;
  b.rembKbps = 500;
  b.rtcpIntervalMs = 500;
  SenderOptions o = VideoOnly();
  o.videoKbps = 2500;
  o.motion = true;
  ASSERT_TRUE(Stream(b, o));
  Sender& s = *sender_;
  std::this_thread::sleep_for(5s);
  EXPECT_GT(ep_->GetStats().rembsSent, 0);
  guint kbps = 0;
  g_object_get(s.VideoEncoder(), "bitrate", &kbps, nullptr);
  EXPECT_LE(kbps, 500u);
  // What actually leaves: video bytes over 3 s.
  const auto b0 = s.RtpCounters({"bytes-sent"}).at("bytes-sent");
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const auto b1 = s.RtpCounters({"bytes-sent"}).at("bytes-sent");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double sentKbps = static_cast<double>(b1 - b0) * 8 / 1000 / secs;
  std::printf("REMB 500 kbit/s: encoder target %u kbit/s, %.0f kbit/s sent\n", kbps, sentKbps);
  EXPECT_LE(sentKbps, 650) << s.StatsText();
}

// Packets carry only the header extensions the answer kept: a receiver may drop a packet that
// carries an id it declined (or reuse the id for another extension).
TEST_F(WhipSinkTest, SendsOnlyTheHeaderExtensionsTheAnswerKept) {
  const std::string twcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
  const std::string mid = "urn:ietf:params:rtp-hdrext:sdes:mid";
  struct Case {
    const char* name;
    std::vector<std::string> kept;
    std::vector<int> ids;  // the offer gives transport-cc id 1 and mid id 2
  } cases[] = {
      {"both kept", {twcc, mid}, {1, 2}},
      {"only transport-cc kept", {twcc}, {1}},
      {"none kept", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Behaviour b;
    b.answerExtensions = c.kept;
    SenderOptions o;
    o.audioTone = true;
    ASSERT_TRUE(Stream(b, o));
    ASSERT_TRUE(WaitFor([&] { return ep_->GetStats().audioSamples > 48000; }, 20s)) << ep_->StatsJson();
    EXPECT_EQ(ep_->GetStats().extensionIds, c.ids) << ep_->StatsJson();
    sender_->Stop();
  }
}
