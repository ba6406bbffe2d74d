// whipclientsink against the project's test WHIP endpoint on loopback: registration and
// interface, streaming, the encoder and payloader hooks, errors, stop, key frames, congestion
// control modes.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "gstreamer/whipsink/whipsink.h"
#include "whip-test-endpoint/endpoint.h"
#include "whip-test-endpoint/sender.h"

using namespace std::chrono_literals;
using velto::whipsink_test::Sender;
using velto::whipsink_test::SenderOptions;
using velto::whipsink_test::WaitFor;
using velto::whiptest::Behaviour;
using velto::whiptest::TestEndpoint;

namespace {

std::unique_ptr<TestEndpoint> startEndpoint(Behaviour b = {}) {
  velto::whiptest::Options o;
  o.behaviour = std::move(b);
  auto ep = TestEndpoint::Start(std::move(o));
  if (!ep.ok()) ADD_FAILURE() << ep.error().Message();
  return ep.ok() ? std::move(*ep) : nullptr;
}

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

// The application's read-out of the stats: the largest value of each counter.
std::map<std::string, long long> rtpCounters(std::string text) {
  std::erase(text, '\\');
  std::map<std::string, long long> out;
  std::regex re(
      R"(\b(packets-sent|bytes-sent|bitrate|pli-count|nack-count|fir-count)=\([a-z0-9]+\)([0-9]+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    long long v = std::stoll((*it)[2]);
    auto& slot = out[(*it)[1]];
    slot = std::max(slot, v);
  }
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
  auto ep = startEndpoint(b);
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
        counters = rtpCounters(s.StatsText());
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

TEST_F(WhipSinkTest, KeyFrameRequestsReachTheEncoder) {
  auto ep = startEndpoint();
  ASSERT_TRUE(ep);
  SenderOptions o;
  o.url = ep->Url();
  o.audio = false;
  Sender s(o);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(WaitFor([&] { return ep->GetStats().videoFrames > 10; }, 30s)) << ep->StatsJson();
  int64_t keysBefore = ep->GetStats().keyFrames;
  int fkuBefore = s.forceKeyUnits.load();
  ep->RequestKeyFrame();
  // The receiver's feedback may wait for its next regular RTCP report, which comes at randomised
  // intervals of up to 7.5 s, and an instrumented build is slower still.
  EXPECT_TRUE(WaitFor([&] { return s.forceKeyUnits.load() > fkuBefore; }, 20s));
  EXPECT_TRUE(WaitFor([&] { return ep->GetStats().keyFrames > keysBefore; }, 5s));
  // Depending on what the receiver asks for, the request arrives as PLI or FIR.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto c = rtpCounters(s.StatsText());
        return c["pli-count"] + c["fir-count"] > 0;
      },
      5s))
      << s.StatsText();
}

TEST_F(WhipSinkTest, SignallingFailuresNameTheSignallerWithStatusAndServerText) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string token = "key";
    std::vector<std::string> want;
    bool unreachable = false;
    std::vector<std::pair<std::string, std::string>> props;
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
      {"disabled session", disabled, "key", {"403", "session is disabled"}, false, {}},
      {"token refused", wrongToken, "wrong", {"401", "invalid token"}, false, {}},
      {"no Location", noLocation, "key", {"without Location"}, false, {}},
      {"time-out", hang, "key", {"Timeout"}, false, {{"timeout", "2"}}},
      {"rejected media line", reject, "key", {"rejected the audio media line"}, false, {}},
      {"server text cut to 1 KiB",
       huge,
       "key",
       {"500", std::string(1000, 'a') + std::string(24, 'b')},
       false,
       {}},
      {"redirect loop", endless, "key", {"more than 10 redirects"}, false, {}},
      {"nobody listening", {}, "key", {"onnect"}, true, {}},
  };
  for (auto& c : cases) {
    auto ep = startEndpoint(c.behaviour);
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
    EXPECT_NE(err->debug.find("signaller"), std::string::npos) << c.name << ": " << err->debug;
    for (auto& w : c.want) EXPECT_NE(err->debug.find(w), std::string::npos) << c.name << ": " << err->debug;
    if (c.name == std::string("server text cut to 1 KiB")) {
      EXPECT_EQ(err->debug.find(std::string(1000, 'a') + std::string(25, 'b')), std::string::npos);
    }
  }
}

TEST_F(WhipSinkTest, PeerLossIsReportedWithoutTheSignallerWord) {
  // Before media flowed: an error the application treats as a connection problem.
  Behaviour broken;
  broken.breakIce = true;
  auto ep = startEndpoint(broken);
  ASSERT_TRUE(ep);
  SenderOptions o;
  o.url = ep->Url();
  o.audio = false;
  Sender s(o);
  ASSERT_TRUE(s.Start());
  auto err = s.WaitError(60s);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ((err->debug + " " + err->message).find("signaller"), std::string::npos) << err->debug;
  EXPECT_EQ(s.consumersRemoved.load(), 0);

  // After it flowed: the consumer is removed.
  Behaviour drop;
  drop.dropAfterSec = 1;
  auto ep2 = startEndpoint(drop);
  ASSERT_TRUE(ep2);
  o.url = ep2->Url();
  Sender s2(o);
  ASSERT_TRUE(s2.Start());
  EXPECT_TRUE(WaitFor([&] { return s2.consumersRemoved.load() == 1; }, 60s));
  EXPECT_GT(ep2->GetStats().videoFrames, 0);
}

TEST_F(WhipSinkTest, LinkHeadersBringIceServersBeforeGathering) {
  Behaviour b;
  b.links = {R"(<stun:127.0.0.1:3478>; rel="ice-server")",
             R"(<turn:127.0.0.1:3478?transport=udp>; rel="ice-server"; username="u"; credential="p")"};
  auto ep = startEndpoint(b);
  ASSERT_TRUE(ep);
  SenderOptions o;
  o.url = ep->Url();
  o.audio = false;
  o.signallerProps = {{"use-link-headers", "true"}};
  Sender s(o);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(WaitFor([&] { return ep->GetStats().posts == 1; }, 30s));
  EXPECT_EQ(ep->GetStats().options, 1);
  std::lock_guard lock(s.mu);
  ASSERT_NE(s.webrtcbin, nullptr);
  EXPECT_EQ(stringProp(G_OBJECT(s.webrtcbin), "stun-server"), "stun://127.0.0.1:3478");
}

TEST_F(WhipSinkTest, CongestionControlModes) {
  struct Case {
    const char* cc;
    bool twcc;  // receiver negotiates transport-wide feedback; else only receiver reports
  } cases[] = {{"disabled", true}, {"gcc", true}, {"gcc", false}};
  for (auto& c : cases) {
    Behaviour b;
    b.twcc = c.twcc;
    auto ep = startEndpoint(b);
    ASSERT_TRUE(ep);
    SenderOptions o;
    o.url = ep->Url();
    o.cc = c.cc;
    o.audio = false;
    o.videoKbps = 1500;
    o.startPct = 50;
    Sender s(o);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(WaitFor([&] { return ep->GetStats().videoFrames > 10; }, 30s));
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
