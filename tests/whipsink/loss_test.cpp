// The sink on a lossy path, with headless Chromium as the receiver: UDP packets dropped at random
// on this namespace's input (tests/support/lossy_net.h) must cost retransmissions, not pictures.
// Runs inside tests/whipsink/chromium/run.sh, which gives the test a loopback-only namespace.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "gstreamer/ptr.h"
#include "support/chromium_receiver.h"
#include "support/lossy_net.h"
#include "whip-test-endpoint/sender.h"

using namespace std::chrono_literals;
using velto::testing::ChromiumReceiver;
using velto::testing::LossyNet;
using velto::whipsink_test::Sender;
using velto::whipsink_test::SenderOptions;
using velto::whipsink_test::WaitFor;

namespace {

long long framesDecoded(const nlohmann::json& st) {
  return st.contains("video") ? st["video"].value("framesDecoded", 0LL) : 0;
}

// The Opus encoder the sink made (a reference of its own), or null.
velto::gstreamer::ObjectPtr<GstElement> opusEncoder(GstElement* sink) {
  velto::gstreamer::ObjectPtr<GstElement> found;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(sink));
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    if (GstElementFactory* f = gst_element_get_factory(e); f && g_str_equal(GST_OBJECT_NAME(f), "opusenc")) {
      found.reset(GST_ELEMENT(gst_object_ref(e)));
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

}  // namespace

TEST(WhipSinkLoss, ThreePercentLossCostsRetransmissionsNotPictures) {
  const char* script = ChromiumReceiver::Script();
  if (script == nullptr) GTEST_SKIP() << "run through tests/whipsink/chromium/run.sh";
  LossyNet net;
  if (!net.ok()) GTEST_SKIP() << "no loss harness: " << net.why();
  velto::whipsink_test::InitGst();
  ChromiumReceiver receiver(script, "loss-key");
  const std::string url = receiver.Listen();
  ASSERT_FALSE(url.empty());

  SenderOptions o;
  o.url = url;
  o.token = "loss-key";
  o.width = 640;
  o.height = 360;
  o.motion = true;  // every frame needs bits, so every frame spans several packets
  o.videoKbps = 1500;
  Sender s(o);
  ASSERT_TRUE(s.Start());
  nlohmann::json st;
  ASSERT_TRUE(WaitFor(
      [&] {
        st = receiver.Stats();
        return st.value("active", false) && framesDecoded(st) > 60;
      },
      60s))
      << st.dump();

  // Frames decoded over a window, without loss and then with 3 % of every UDP packet dropped in
  // both directions (media, retransmissions and RTCP alike).
  auto window = [&](std::chrono::seconds d) {
    const long long before = framesDecoded(receiver.Stats());
    std::this_thread::sleep_for(d);
    st = receiver.Stats();
    return framesDecoded(st) - before;
  };
  const long long clean = window(10s);
  const long long plisBefore = st["video"].value("pliCount", 0LL);
  ASSERT_TRUE(net.SetLoss(30));
  const long long lossy = window(10s);
  const long long plis = st["video"].value("pliCount", 0LL) - plisBefore;
  ASSERT_TRUE(net.SetLoss(0));
  std::printf("decoded frames in 10 s: %lld without loss, %lld at 3 %% loss; receiver: %s\n", clean, lossy,
              st["video"].dump().c_str());
  EXPECT_GT(clean, 150) << "the sender itself is too slow to judge";
  EXPECT_GE(static_cast<double>(lossy), 0.9 * static_cast<double>(clean)) << st.dump();
  EXPECT_GT(st["video"].value("nackCount", 0), 0) << "the receiver saw no loss to repair";
  // A lost packet costs a retransmission, not a key frame.
  EXPECT_LE(plis, 2) << st.dump();
  // Opus spends on in-band redundancy what the receiver reports lost.
  auto opus = opusEncoder(s.sink());
  ASSERT_TRUE(opus);
  gboolean fec = FALSE;
  gint lossPct = 0;
  g_object_get(opus.get(), "inband-fec", &fec, "packet-loss-percentage", &lossPct, nullptr);
  EXPECT_TRUE(fec);
  EXPECT_GT(lossPct, 0);
  std::printf("opus: inband-fec=%d packet-loss-percentage=%d; audio at the receiver: %s\n", fec, lossPct,
              st["audio"].dump().c_str());
  const auto counters = s.RtpCounters({"retransmitted-packets-sent"});
  EXPECT_GT(counters.at("retransmitted-packets-sent"), 0) << s.StatsText();
  EXPECT_FALSE(s.WaitError(0ms).has_value());
  s.Stop();
  EXPECT_EQ(receiver.Stop(), 0);
}
