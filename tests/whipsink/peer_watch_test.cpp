// When the far end of a session counts as lost, and the bus message that says so, without media.
#include "gstreamer/whipsink/peer_watch.h"

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API 1
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gstreamer/whipsink/whipsink.h"

namespace velto::gstreamer::whipsink {
namespace {

constexpr int64_t kSec = 1'000'000'000;

using Step = std::function<std::optional<PeerLost>(PeerWatch&)>;

// The report one step must give. final is compared when a reason is expected, so {none} can leave
// it alone, and a reason by itself asks for a final report.
struct Expect {
  std::optional<PeerLostReason> reason;  // none: no report
  bool final = true;
};

// Each case runs its steps on a watch started at 100 s and checks the report of every step.
TEST(PeerWatch, ReportsWhatTheFarEndAndTheAgentSay) {
  // These builders capture a state or a time by value and return a call to be made later, so a
  // table row can be run on the watch its case creates.
  const auto ice = [](int s, int64_t at) -> Step { return [=](PeerWatch& w) { return w.IceState(s, at); }; };
  const auto dtls = [](int s) -> Step { return [=](PeerWatch& w) { return w.DtlsState(s); }; };
  const auto pc = [](int s) -> Step { return [=](PeerWatch& w) { return w.ConnectionState(s); }; };
  const Step bye = [](PeerWatch& w) { return w.Bye(); };
  // The second argument is when RTCP was last heard, with 0 for not yet. In the table 130 s
  // against 100 s is exactly 30 s and gives nothing, one nanosecond more reports silence, and 1000
  // s against 0 gives nothing.
  const auto tick = [](int64_t at, int64_t rtcp) -> Step { return [=](PeerWatch& w) { return w.Tick(at, rtcp); }; };
  constexpr auto kDisc = GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED;
  constexpr auto kConn = GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED;
  const std::optional<PeerLostReason> none;
  struct Case {
    const char* name;
    std::vector<std::pair<Step, Expect>> steps;
  };
  // The steps of a case share one watch, so their order is part of the case. In the grace case the
  // clock runs from 110 s: at 115 s exactly 5 s have passed, at 115.1 s the final report is due.
  // Had the repeated disconnect at 112 s restarted the clock, 115.1 s would be 3.1 s in and the
  // last step would get nothing.
  const std::vector<Case> cases = {
      {"close_notify", {{dtls(GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED), {PeerLostReason::DtlsClosed}}}},
      {"fatal DTLS alert", {{dtls(GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED), {PeerLostReason::DtlsFailed}}}},
      {"DTLS connecting is no loss", {{dtls(GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED), {none}}}},
      {"RTCP BYE", {{bye, {PeerLostReason::RtcpBye}}}},
      {"consent expired", {{ice(GST_WEBRTC_ICE_CONNECTION_STATE_FAILED, 101 * kSec), {PeerLostReason::IceFailed}}}},
      {"ICE closed", {{ice(GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED, 101 * kSec), {PeerLostReason::IceClosed}}}},
      {"peer connection failed", {{pc(GST_WEBRTC_PEER_CONNECTION_STATE_FAILED), {PeerLostReason::ConnectionFailed}}}},
      {"peer connection closed", {{pc(GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED), {PeerLostReason::ConnectionClosed}}}},
      {"one final report only",
       {{bye, {PeerLostReason::RtcpBye}},
        {dtls(GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED), {none}},
        {ice(GST_WEBRTC_ICE_CONNECTION_STATE_FAILED, 101 * kSec), {none}},
        {tick(200 * kSec, 101 * kSec), {none}}}},
      {"disconnect: at once not final, final past 5 s of grace",
       {{ice(kDisc, 110 * kSec), {PeerLostReason::IceDisconnected, false}},
        {ice(kDisc, 112 * kSec), {none}},  // the first disconnect time wins
        {tick(115 * kSec, 0), {none}},     // exactly 5 s: still in grace
        {tick(115 * kSec + 100'000'000, 0), {PeerLostReason::IceDisconnected, true}}}},
      {"disconnect healed within the grace",
       {{ice(kDisc, 110 * kSec), {PeerLostReason::IceDisconnected, false}},
        {ice(kConn, 113 * kSec), {none}},
        {tick(200 * kSec, 0), {none}},
        // A new disconnect is a new episode.
        {ice(kDisc, 300 * kSec), {PeerLostReason::IceDisconnected, false}}}},
      {"RTCP silence past 30 s",
       {{tick(130 * kSec, 100 * kSec), {none}},
        {tick(130 * kSec + 1, 100 * kSec), {PeerLostReason::RtcpSilence}}}},
      {"no RTCP yet is no silence", {{tick(1000 * kSec, 0), {none}}}},
      {"checking and new states change nothing",
       {{ice(GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING, 101 * kSec), {none}},
        {ice(GST_WEBRTC_ICE_CONNECTION_STATE_NEW, 101 * kSec), {none}},
        {pc(GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING), {none}}}},
  };
  for (const auto& c : cases) {
    PeerWatch w;
    w.Start(100 * kSec);
    int n = 0;
    for (const auto& [step, want] : c.steps) {
      ++n;
      const auto got = step(w);
      // ASSERT, not EXPECT: after a missed or extra report the watch is in another state than the
      // later steps assume. It also guarantees that want.reason is set where it is dereferenced
      // below.
      ASSERT_EQ(got.has_value(), want.reason.has_value()) << c.name << " step " << n;
      if (!got) continue;
      EXPECT_EQ(got->Reason, *want.reason) << c.name << " step " << n;
      EXPECT_EQ(got->Final, want.final) << c.name << " step " << n;
    }
  }
}

// Before media flowed nothing counts as lost: failures then are the session's errors.
TEST(PeerWatch, NothingIsLostBeforeMediaFlows) {
  PeerWatch w;
  EXPECT_FALSE(w.DtlsState(GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED));
  EXPECT_FALSE(w.Bye());
  EXPECT_FALSE(w.IceState(GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED, kSec));
  // RTCP was last heard 99 s earlier, well past the 30 s limit, so the missing Start is what keeps
  // this quiet.
  EXPECT_FALSE(w.Tick(100 * kSec, kSec));
  // Started again after a loss, it watches afresh.
  w.Start(kSec);
  EXPECT_TRUE(w.Bye());
  EXPECT_TRUE(w.Lost());
  // The Bye above was a final report, after which the watch gives no more. Start has to clear
  // that, or the DTLS close below would go unreported.
  w.Start(2 * kSec);
  EXPECT_FALSE(w.Lost());
  EXPECT_TRUE(w.DtlsState(GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED));
}

// Builds messages straight from PeerLost values and parses them back, without a running pipeline.
// The plugin must be registered before the factory can make the sink, which serves here as the
// message source.
TEST(PeerLostMessage, ReadsBackWhatTheSinkPosts) {
  gst_init(nullptr, nullptr);
  ASSERT_TRUE(RegisterStatic());
  GstElement* sink = gst_element_factory_make("whipclientsink", nullptr);
  ASSERT_NE(sink, nullptr);
  gst_object_ref_sink(sink);
  // The two inputs differ in reason, finality and consumer, so a parser that returned a fixed
  // value for one of them would fail.
  for (const PeerLost& in : {PeerLost{PeerLostReason::DtlsClosed, true, "whip-session-3"},
                             PeerLost{PeerLostReason::IceDisconnected, false, "whip-session-4"}}) {
    GstMessage* msg = NewPeerLostMessage(sink, in);
    const auto out = ParsePeerLost(msg);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Reason, in.Reason);
    EXPECT_EQ(out->Final, in.Final);
    EXPECT_EQ(out->Consumer, in.Consumer);
    // The reason reads as its nick where the message is printed (gst-launch-1.0 -m).
    gchar* text = gst_structure_to_string(gst_message_get_structure(msg));
    EXPECT_NE(std::string(text).find(PeerLostReasonName(in.Reason)), std::string::npos) << text;
    g_free(text);
    gst_message_unref(msg);
  }
  EXPECT_STREQ(PeerLostReasonName(PeerLostReason::RtcpBye), "rtcp-bye");
  // Other element messages are not peer-lost reports.
  GstMessage* other =
      gst_message_new_element(GST_OBJECT(sink), gst_structure_new("velto-whip-other", "final", G_TYPE_BOOLEAN, TRUE, nullptr));
  // This message has a boolean "final" field too, so that field alone must not make it a report.
  EXPECT_FALSE(ParsePeerLost(other));
  gst_message_unref(other);
  GstMessage* eos = gst_message_new_eos(GST_OBJECT(sink));
  // An EOS message is not an element message and carries no structure, so the parser has to cope
  // with both.
  EXPECT_FALSE(ParsePeerLost(eos));
  gst_message_unref(eos);
  gst_object_unref(sink);
}

}  // namespace
}  // namespace velto::gstreamer::whipsink
