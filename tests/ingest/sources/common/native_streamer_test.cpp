// The capture source streamer running real sessions: the card stand-in in place of the DeckLink
// sources feeds a real capture, whose frames go through the WHIP pipeline to the project's test
// endpoint in this process. Settings and stream key in a private HOME without a session bus (the
// key stays in the settings file).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ingest/capture/card_stand_in.h"
#include "ingest/capture/config.h"
#include "ingest/reconnect.h"
#include "ingest/sources/common/native_streamer.h"
#include "ingest/whip_fixture.h"
#include "logging/test_env.h"
#include "settings/settings.h"

namespace velto::ingest::sources::common {

// The reconnect hooks the streamer hands to the loop of its current session.
struct NativeStreamerTestAccess {
  static ReconnectHooks CurrentHooks(NativeStreamer& s) {
    std::lock_guard lock(s.mu_);
    return s.hooksFor(s.sessGen_);
  }
};

namespace {

using namespace std::chrono_literals;
using ingest::testing::WaitFor;

constexpr const char* kKey = "capture-key";
constexpr int64_t kStoredOffsetMs = 120;

class NativeStreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    home_.set("XDG_RUNTIME_DIR", home_.Path());
    gstreamer::EnsureInit();
    whiptest::Options o;
    o.behaviour.token = kKey;
    endpoint_ = velto::testing::StartTestEndpoint(std::move(o));
    ASSERT_TRUE(endpoint_);

    settings::IngestSettings in;
    in.StreamKey = kKey;
    in.VideoKbps = 600;
    in.VideoOffsetMs["sdi"] = kStoredOffsetMs;
    ASSERT_TRUE(settings::SaveIngest(in).ok());
    settings::PerformanceSettings perf;
    perf.CongestionControl = "disabled";
    perf.EncoderPreset = "ultrafast";
    ASSERT_TRUE(settings::SavePerformance(perf).ok());

    streamer_ = std::make_unique<NativeStreamer>(
        NativeStreamerConfig{.ID = "sdi",
                             .DisplayName = "SDI IN",
                             .Vendor = "Blackmagic Design",
                             .NoSignalMsg = "no signal",
                             .Build =
                                 [] {
                                   // A small progressive input, as the card would deliver it.
                                   capture::DeckLinkConfig c;
                                   c.Mode = "320x240p25";
                                   c.PixelFormat = "8bit-yuv";
                                   c.Channels = 2;
                                   capture::Config cfg;
                                   cfg.Launch = capture::testing::CardStandIn(capture::DeckLinkLaunch(c),
                                                                              {.pattern = "ball", .extra = ""});
                                   return Result<capture::Config>(std::move(cfg));
                                 }},
        endpoint_->Url());
    ASSERT_TRUE(streamer_->Activate().ok());
    ASSERT_TRUE(WaitFor([&] { return streamer_->SourceFormat().Width == 320; }, 30s));
  }
  void TearDown() override {
    streamer_.reset();
    endpoint_.reset();
  }

  // The video delay the encoder's output pad of p carries, in ms; -1 while p has no encoder.
  static int64_t encoderOffsetMs(WhipPipeline& p) {
    if (!WaitFor([&] { return WhipPipelineTestAccess::EncoderPad(p) != nullptr; }, 30s)) return -1;
    return gst_pad_get_offset(WhipPipelineTestAccess::EncoderPad(p)) / GST_MSECOND;
  }
  bool framesArrive(int64_t more) {
    const int64_t from = endpoint_->GetStats().videoFrames;
    return WaitFor([&] { return endpoint_->GetStats().videoFrames >= from + more; }, 60s);
  }
  // The card switches its mode: the stand-in's source delivers this format from now on.
  void cardSends(int width, int height, int fps) {
    auto vsrc = streamer_->Capture()->Element("vsrc");
    ASSERT_TRUE(vsrc);
    gstreamer::ObjectPtr<GstPad> src(gst_element_get_static_pad(vsrc.get(), "src"));
    gstreamer::ObjectPtr<GstPad> peer(gst_pad_get_peer(src.get()));
    ASSERT_TRUE(peer);
    gstreamer::ObjectPtr<GstElement> filter(gst_pad_get_parent_element(peer.get()));
    gstreamer::CapsPtr caps(gst_caps_from_string(
        fmt::format("video/x-raw,format=UYVY,width={},height={},framerate={}/1,pixel-aspect-ratio=1/1,"
                    "interlace-mode=progressive",
                    width, height, fps)
            .c_str()));
    g_object_set(filter.get(), "caps", caps.get(), nullptr);
  }

  velto::testing::TempHome home_;
  std::unique_ptr<whiptest::TestEndpoint> endpoint_;
  std::unique_ptr<NativeStreamer> streamer_;
};

// The card changes its mode mid-session: the session goes on at the size its encoder started
// with and the status tells the user to restart; the next session follows the new format.
TEST_F(NativeStreamerTest, AFormatChangeDuringASessionIsToldUntilTheNextStart) {
  ASSERT_TRUE(streamer_->StartIngest().ok());
  ASSERT_TRUE(framesArrive(10)) << endpoint_->StatsJson();
  EXPECT_EQ(streamer_->IngestStatus().LastError, "");

  cardSends(160, 120, 50);
  ASSERT_TRUE(WaitFor([&] { return streamer_->SourceFormat().Width == 160; }, 30s));
  Status st;
  ASSERT_TRUE(WaitFor(
      [&] {
        st = streamer_->IngestStatus();
        return !st.LastError.empty();
      },
      10s));
  EXPECT_EQ(st.LastError, "The source now sends 160x120 at 50. Stop the stream and start it again so the encoder follows.");
  EXPECT_EQ(st.State, "streaming");
  EXPECT_EQ(st.Width, 160);
  EXPECT_EQ(st.FpsLabel, "50");
  EXPECT_EQ(streamer_->Pipeline()->Config().Width, 320) << "the encoder keeps its size";

  ASSERT_TRUE(streamer_->StopIngest().ok());
  EXPECT_EQ(streamer_->IngestStatus().LastError, "") << "not while idle";
  ASSERT_TRUE(streamer_->StartIngest().ok());
  st = streamer_->IngestStatus();
  EXPECT_EQ(st.LastError, "");
  EXPECT_EQ(streamer_->Pipeline()->Config().Width, 160);
  EXPECT_EQ(streamer_->Pipeline()->Config().FpsNum, 50);
  EXPECT_TRUE(WaitFor([&] { return endpoint_->GetStats().width == 160; }, 60s)) << endpoint_->StatsJson();
  ASSERT_TRUE(streamer_->StopIngest().ok());
}

// The reconnect loop of a stopped session may still be running its last round: whatever its hooks
// do must leave the next session alone. A negative offset changes nothing, neither on the running
// pipeline nor on the one the reconnect loop builds after it.
TEST_F(NativeStreamerTest, AnEndedSessionsHooksAndANegativeOffsetLeaveTheRunningSessionAlone) {
  ASSERT_TRUE(streamer_->StartIngest().ok());
  std::shared_ptr<WhipPipeline> first = streamer_->Pipeline();
  ASSERT_TRUE(first);
  EXPECT_EQ(encoderOffsetMs(*first), kStoredOffsetMs);
  const ReconnectHooks stale = NativeStreamerTestAccess::CurrentHooks(*streamer_);
  ASSERT_TRUE(streamer_->StopIngest().ok());

  ASSERT_TRUE(streamer_->StartIngest().ok());
  std::shared_ptr<WhipPipeline> current = streamer_->Pipeline();
  ASSERT_TRUE(current);
  EXPECT_EQ(stale.Load(), nullptr);
  auto rebuilt = stale.Rebuild();
  ASSERT_FALSE(rebuilt.ok());
  EXPECT_EQ(rebuilt.error().Message(), "session ended");
  stale.SetState(State::Error);
  stale.SetError("stale trouble");
  // A pipeline the stale loop offers is stopped, not installed.
  auto offered = NewWhipPipeline(ingest::testing::SmallMeta(endpoint_->Url(), false));
  ASSERT_TRUE(offered.ok());
  ASSERT_TRUE(WhipPipelineTestAccess::HasElement(**offered, "vsrc"));
  stale.Swap(*offered);
  EXPECT_FALSE(WhipPipelineTestAccess::HasElement(**offered, "vsrc")) << "stopped";
  stale.OnEnded(false);
  EXPECT_EQ(streamer_->Pipeline().get(), current.get());
  Status st = streamer_->IngestStatus();
  EXPECT_EQ(st.State, "streaming");
  EXPECT_EQ(st.LastError, "");
  EXPECT_EQ(st.EndedReason, "");
  ASSERT_TRUE(framesArrive(10)) << endpoint_->StatsJson();

  streamer_->SetVideoOffsetMs(-40);
  EXPECT_EQ(encoderOffsetMs(*current), kStoredOffsetMs);
  // The sink reports a broken connection: the loop rebuilds, carrying the offset in force.
  WhipPipelineTestAccess::PostError(*current, "Could not connect to the server", "");
  ASSERT_TRUE(WaitFor([&] { return streamer_->Pipeline() && streamer_->Pipeline() != current; }, 60s));
  EXPECT_EQ(encoderOffsetMs(*streamer_->Pipeline()), kStoredOffsetMs);
  streamer_->SetVideoOffsetMs(60);
  EXPECT_EQ(encoderOffsetMs(*streamer_->Pipeline()), 60);
  ASSERT_TRUE(WaitFor([&] { return streamer_->IngestStatus().State == "streaming"; }, 30s));
  ASSERT_TRUE(framesArrive(10)) << endpoint_->StatsJson();
  ASSERT_TRUE(streamer_->StopIngest().ok());
}

}  // namespace
}  // namespace velto::ingest::sources::common
