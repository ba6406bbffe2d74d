// The plug-in source streamer running real sessions: a real frame listener fed through the
// channel's entry points, the WHIP pipeline sending to the project's test endpoint in this
// process, the settings in a private HOME and the stream key in a real keyring daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ingest/channel/sink.h"
#include "ingest/channel/link_fixture.h"
#include "ingest/channel/registry_suite.h"
#include "ingest/channel/wire.h"
#include "ingest/frames/color.h"
#include "ingest/frames/surface.h"
#include "ingest/listener/listener.h"
#include "ingest/sources/aftereffects/adapter.h"
#include "ingest/sources/common/streamer.h"
#include "ingest/stream.h"
#include "ingest/whip_fixture.h"
#include "settings/settings.h"

namespace velto::ingest::sources::common {
namespace {

namespace ch = channel;
using namespace std::chrono_literals;
using velto::testing::Eventually;

constexpr const char* kKey = "test-key";

// One media registry for the suite, outside the per-test HOME.
class StreamerSessionTest : public velto::testing::SharedRegistrySuite {
 protected:
  // The private runtime comes first because the settings and the listener's channel live in the
  // folders it sets up. The streamer takes the endpoint's address when it is built, so the
  // endpoint has to be running by then.
  void SetUp() override {
    runtime_ = std::make_unique<velto::testing::PrivateRuntime>();
    gstreamer::EnsureInit();
    whiptest::Options o;
    o.behaviour.token = kKey;
    endpoint_ = velto::testing::StartTestEndpoint(std::move(o));
    ASSERT_TRUE(endpoint_);
    listener_ = listener::StartListener(8, 256);
    streamer_ = std::make_unique<Streamer>(listener_, aftereffects::Config(), endpoint_->Url());
    listener_->SetSelectedSource("aftereffects");
    listener_->OnPluginConnected("1.0.0", "aftereffects", 4242);
    auto s = frames::Surface::Create(320, 240);
    ASSERT_TRUE(s.ok());
    // A start is refused until a plug-in is connected and a frame has arrived, so one 320x240
    // frame at 25/1 is delivered here. The status checks read these numbers back, and the sessions
    // below run on this single frame.
    listener_->OnVideoFrame(std::move(*s), {320, 240, ch::kFourccBGRA, 25, 1, 1, 1000, 0}, "aftereffects");
  }
  // Undoes SetUp from the far end: the streamer uses the listener and the endpoint, so it goes
  // while both still exist, and the private folders go last.
  void TearDown() override {
    streamer_.reset();
    listener_->Stop();
    endpoint_.reset();
    runtime_.reset();
  }

  // Has to run before StartIngest, which takes the key and the starting offset from the saved
  // settings.
  static void store(int64_t offsetMs) {
    settings::IngestSettings s;
    s.StreamKey = kKey;
    s.VideoOffsetMs["aftereffects"] = offsetMs;
    ASSERT_TRUE(settings::SaveIngest(s).ok());
  }
  // The running session's video delay as the encoder's output pad carries it, in ms.
  int64_t encoderOffsetMs() {
    auto session = streamer_->Session();
    if (!session) return -1;
    auto p = session->Pipeline();
    // -1 stands for no session, no pipeline or no encoder within 10 s. It cannot pass for a real
    // delay, since the tests expect values of 0 or more.
    if (!p || !Eventually([&] { return WhipPipelineTestAccess::EncoderPad(*p) != nullptr; }, 10s)) return -1;
    // Pad offsets are in nanoseconds: 350,000,000 / 1,000,000 gives 350.
    return gst_pad_get_offset(WhipPipelineTestAccess::EncoderPad(*p)) / GST_MSECOND;
  }
  // Replaces the endpoint's whole behaviour, so the token has to be set again each time. A
  // failStatus of 0 lets sessions through.
  void setBehaviour(int failStatus) {
    whiptest::Behaviour b;
    b.token = kKey;
    b.failStatus = failStatus;
    if (failStatus != 0) b.failBody = "This session is disabled";
    endpoint_->SetBehaviour(b);
  }

  std::unique_ptr<velto::testing::PrivateRuntime> runtime_;  // HOME and XDG_RUNTIME_DIR
  std::unique_ptr<whiptest::TestEndpoint> endpoint_;
  std::shared_ptr<listener::Listener> listener_;
  std::unique_ptr<Streamer> streamer_;
};

TEST_F(StreamerSessionTest, RunsOneSessionWithTheStoredOffsetAndStopsItWithDelete) {
  store(500);  // beyond the limit
  frames::VeltoColorSetTestPattern(21);
  ASSERT_TRUE(streamer_->StartIngest().ok());
  EXPECT_EQ(frames::VeltoColorTestPatternSteps(), 0) << "a session never starts on an old pattern";
  auto again = streamer_->StartIngest();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "stream already running");

  // The stored 500 ms reaches the encoder as 350, while the 120 set on the running session passes
  // unchanged.
  EXPECT_EQ(encoderOffsetMs(), 350);
  streamer_->SetVideoOffsetMs(120);
  EXPECT_EQ(encoderOffsetMs(), 120);
  EXPECT_EQ(streamer_->SetTestPattern(11), 11) << "a running session may show the pattern";

  ASSERT_TRUE(Eventually([&] { return endpoint_->GetStats().videoFrames >= 10; }, 60s)) << endpoint_->StatsJson();
  sources::Status st;
  // The bitrate can still be 0 after the first frames, so the status is polled. st keeps the
  // snapshot that ended the wait, and the checks below read that one.
  ASSERT_TRUE(Eventually(
      [&] {
        st = streamer_->IngestStatus();
        return st.VideoKbps > 0;
      },
      30s));
  EXPECT_EQ(st.State, "streaming");
  EXPECT_TRUE(st.SourceConnected);
  EXPECT_EQ(st.Width, 320);
  EXPECT_EQ(st.Height, 240);
  EXPECT_EQ(st.FpsLabel, "25");
  EXPECT_EQ(st.EndedReason, "");

  ASSERT_TRUE(streamer_->StopIngest().ok());
  EXPECT_EQ(endpoint_->GetStats().deletes, 1);
  EXPECT_EQ(streamer_->Session(), nullptr);
  EXPECT_EQ(frames::VeltoColorTestPatternSteps(), 0) << "stopping switches the pattern off";
  st = streamer_->IngestStatus();
  EXPECT_EQ(st.State, "idle");
  EXPECT_EQ(st.VideoKbps, 0);
  // The plug-in is still connected to the listener, so the source outlives the session in the
  // status.
  EXPECT_TRUE(st.SourceConnected);
}

TEST_F(StreamerSessionTest, ARefusalForGoodLeavesItsNoticeUntilTheNextStart) {
  store(-20);
  setBehaviour(403);
  ASSERT_TRUE(streamer_->StartIngest().ok());
  EXPECT_EQ(encoderOffsetMs(), 0);
  sources::Status st;
  // The start itself succeeds; the refusal comes later with the endpoint's answer and ends the
  // session without a StopIngest.
  ASSERT_TRUE(Eventually(
      [&] {
        st = streamer_->IngestStatus();
        return st.State == "idle";
      },
      60s));
  EXPECT_EQ(st.EndedReason, kRefusedNotice);
  EXPECT_EQ(streamer_->Session(), nullptr);
  EXPECT_TRUE(streamer_->StopIngest().ok());
  EXPECT_EQ(streamer_->IngestStatus().EndedReason, kRefusedNotice) << "a stop keeps the notice";

  setBehaviour(0);
  ASSERT_TRUE(streamer_->StartIngest().ok());
  EXPECT_EQ(streamer_->IngestStatus().EndedReason, "");
  ASSERT_TRUE(Eventually([&] { return endpoint_->GetStats().videoFrames > 0; }, 60s)) << endpoint_->StatsJson();
  // The window, the automatic stop and shut-down may stop at the same time as the status is read.
  std::vector<std::jthread> stoppers;
  for (int i = 0; i < 3; ++i) {
    stoppers.emplace_back([&] {
      EXPECT_TRUE(streamer_->StopIngest().ok());
      (void)streamer_->IngestStatus();
    });
  }
  // Destroying a jthread joins it, so all three stops have returned before the state is checked.
  stoppers.clear();
  EXPECT_EQ(streamer_->IngestStatus().State, "idle");
  // Three stops racing for one session still amount to a single DELETE.
  EXPECT_EQ(endpoint_->GetStats().deletes, 1);
}

}  // namespace
}  // namespace velto::ingest::sources::common
