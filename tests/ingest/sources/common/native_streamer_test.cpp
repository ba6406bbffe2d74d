// The capture source streamer running real sessions: the card stand-in in place of the DeckLink
// sources feeds a real capture, whose frames go through the WHIP pipeline to the project's test
// endpoint in this process. Settings and stream key in a private HOME without a session bus (the
// key stays in the settings file).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>
#include <memory>
#include <string>

#include "ingest/capture/card_stand_in.h"
#include "ingest/capture/config.h"
#include "ingest/sources/common/native_streamer.h"
#include "ingest/whip_fixture.h"
#include "logging/test_env.h"
#include "settings/settings.h"

namespace velto::ingest::sources::common {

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

// A stopped session stays stopped whatever is done with it, and leaves the next one alone. A
// negative offset changes nothing, neither on the running pipeline nor on the one the reconnect
// loop builds after it.
TEST_F(NativeStreamerTest, AStoppedSessionAndANegativeOffsetLeaveTheRunningSessionAlone) {
  ASSERT_TRUE(streamer_->StartIngest().ok());
  std::shared_ptr<ingest::Session> stale = streamer_->Session();
  ASSERT_TRUE(stale);
  std::shared_ptr<WhipPipeline> first = streamer_->Pipeline();
  ASSERT_TRUE(first);
  EXPECT_EQ(encoderOffsetMs(*first), kStoredOffsetMs);
  ASSERT_TRUE(streamer_->StopIngest().ok());
  EXPECT_EQ(StateName(stale->State()), "idle");
  EXPECT_EQ(stale->Pipeline(), nullptr);

  ASSERT_TRUE(streamer_->StartIngest().ok());
  std::shared_ptr<WhipPipeline> current = streamer_->Pipeline();
  ASSERT_TRUE(current);
  EXPECT_TRUE(stale->Stop().ok());
  stale->SetVideoOffsetMs(300);
  stale->Hold("stale trouble", HoldPicture::Black);
  stale.reset();
  EXPECT_EQ(streamer_->Pipeline().get(), current.get());
  Status st = streamer_->IngestStatus();
  EXPECT_EQ(st.State, "streaming");
  EXPECT_EQ(st.LastError, "");
  EXPECT_EQ(st.EndedReason, "");
  ASSERT_TRUE(framesArrive(10)) << endpoint_->StatsJson();
  EXPECT_EQ(encoderOffsetMs(*current), kStoredOffsetMs);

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

// A source that holds its session when the capture is lost: the receiver goes on decoding
// pictures of the session's size (black here) while the status shows the source's text, the
// streamer reopens the capture once the device is back (at once on Reopen), and the picture and
// a clear status return. The adapter's own hold freezes the picture while the capture runs.
TEST_F(NativeStreamerTest, ALostCaptureHoldsTheSessionUntilItIsBack) {
  streamer_.reset();
  ingest::testing::DecodedPictures pictures;
  whiptest::Options o;
  o.behaviour.token = kKey;
  o.onFrame = [&](const whiptest::DecodedFrame& f) { pictures.Add(f); };
  endpoint_ = velto::testing::StartTestEndpoint(std::move(o));
  ASSERT_TRUE(endpoint_);

  std::atomic<bool> present{true};
  std::atomic<int> builds{0};
  NativeStreamerConfig cfg{
      .ID = "usb",
      .DisplayName = "USB",
      .Vendor = "",
      .NoSignalMsg = "no signal",
      .Build =
          [&]() -> Result<capture::Config> {
            ++builds;
            if (!present) return Error("no such device");
            capture::DeckLinkConfig c;
            c.Mode = "320x240p25";
            c.PixelFormat = "8bit-yuv";
            c.Channels = 2;
            capture::Config cc;
            // Bright bars: far from the black of the hold.
            cc.Launch = capture::testing::CardStandIn(capture::DeckLinkLaunch(c), {.pattern = "smpte", .extra = ""});
            return cc;
          },
      .OnCaptureLoss = CaptureLoss::Hold,
      .LossPicture = HoldPicture::Black,
      .LossText = [](const std::string& cause) { return "The device is gone (" + cause + ")."; },
  };
  NativeStreamer streamer(std::move(cfg), endpoint_->Url());
  ASSERT_TRUE(streamer.Activate().ok());
  ASSERT_TRUE(WaitFor([&] { return streamer.SourceFormat().Width == 320; }, 30s));
  ASSERT_TRUE(streamer.StartIngest().ok());
  ASSERT_TRUE(WaitFor([&] { return pictures.Any(0, 60, 255); }, 60s)) << endpoint_->StatsJson();
  std::shared_ptr<WhipPipeline> pipeline = streamer.Pipeline();

  // The device goes away: its source fails and cannot be opened again.
  present = false;
  auto vsrc = streamer.Capture()->Element("vsrc");
  ASSERT_TRUE(vsrc);
  GError* err = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "device unplugged");
  gst_element_post_message(vsrc.get(), gst_message_new_error(GST_OBJECT(vsrc.get()), err, "device"));
  g_error_free(err);
  vsrc.reset();
  ASSERT_TRUE(WaitFor([&] { return streamer.IngestStatus().LastError == "The device is gone (Output error)."; }, 30s))
      << streamer.IngestStatus().LastError;
  const std::size_t held = pictures.Count();
  const int buildsAtLoss = builds.load();
  ASSERT_TRUE(WaitFor([&] { return pictures.Count() >= held + 50; }, 60s)) << "the receiver keeps decoding";
  EXPECT_TRUE(pictures.Any(held + 10, 0, 20)) << "black while held";
  EXPECT_TRUE(pictures.AllSized(0, 320, 240));
  Status st = streamer.IngestStatus();
  EXPECT_EQ(st.State, "streaming");
  EXPECT_FALSE(st.SourceConnected);
  EXPECT_EQ(streamer.Pipeline(), pipeline) << "the session and its pipeline stay";
  EXPECT_GE(builds.load(), buildsAtLoss + 1) << "reopened every second";

  // The device is back; the adapter's monitor says so.
  present = true;
  streamer.Reopen();
  ASSERT_TRUE(WaitFor([&] { return streamer.IngestStatus().LastError.empty(); }, 30s));
  const std::size_t back = pictures.Count();
  ASSERT_TRUE(WaitFor([&] { return pictures.Any(back + 5, 60, 255); }, 60s)) << "the picture is back";
  EXPECT_TRUE(streamer.IngestStatus().SourceConnected);

  // The adapter holds the picture itself while the capture runs, then lets go.
  streamer.Hold("The window was closed.", HoldPicture::LastFrame);
  EXPECT_EQ(streamer.IngestStatus().LastError, "The window was closed.");
  const std::size_t frozen = pictures.Count();
  ASSERT_TRUE(WaitFor([&] { return pictures.Count() >= frozen + 30; }, 60s));
  EXPECT_FALSE(pictures.Any(frozen + 10, 0, 20)) << "the last picture, not black";
  streamer.ReleaseHold();
  EXPECT_EQ(streamer.IngestStatus().LastError, "");
  EXPECT_TRUE(pictures.AllSized(0, 320, 240));
  EXPECT_EQ(streamer.Pipeline(), pipeline);
  pipeline.reset();
  ASSERT_TRUE(streamer.StopIngest().ok());
}

}  // namespace
}  // namespace velto::ingest::sources::common
