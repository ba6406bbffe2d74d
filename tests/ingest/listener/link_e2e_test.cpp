// The application side (frame listener, channel, audio ring) against the plug-in stand-in
// velto-transmit as a separate process, through the real socket, memfd surfaces and shared ring.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <csignal>
#include <thread>

#include "ingest/channel/link_fixture.h"
#include "ingest/channel/registry_suite.h"
#include "ingest/listener/audio_ring.h"
#include "ingest/listener/listener.h"
#include "support/log_capture.h"

namespace velto::ingest::listener {
namespace {

using velto::testing::Child;
using velto::testing::Eventually;

// One runtime folder (and GStreamer registry) for the suite: the stand-in's first start scans the
// plug-ins once instead of in every test.
class LinkTest : public velto::testing::SharedRegistrySuite {
 protected:
  void SetUp() override {
    baselineFds_ = velto::testing::OpenFdCount();
    listener_ = start();
  }
  void TearDown() override {
    if (listener_) listener_->Stop();
    listener_.reset();
    EXPECT_EQ(velto::testing::OpenFdCount(), baselineFds_) << "a surface or descriptor was not released";
  }

  // As the application starts it: the sources known before the channel opens, so that a stand-in
  // already waiting is served from its first hello.
  static std::shared_ptr<Listener> start() { return StartListener(8, 256, {"premiere", "aftereffects"}); }

  static std::unique_ptr<Child> transmit(std::vector<std::string> args) {
    args.emplace_back("--stats");
    return velto::testing::StartStandIn(VELTO_TRANSMIT, std::move(args));
  }

  static nlohmann::json stats(Child& p) {
    EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0);
    try {
      return nlohmann::json::parse(p.Out());
    } catch (const nlohmann::json::exception&) {
      ADD_FAILURE() << "no stats in: " << p.Out();
      return {};
    }
  }

  velto::testing::LogCapture log_;
  int baselineFds_ = 0;
  std::shared_ptr<Listener> listener_;
};

TEST_F(LinkTest, AllFiveMessageKindsArriveFromTheStandIn) {
  listener_->SetSelectedSource("premiere");
  listener_->SetStreaming(true);
  auto p = transmit(
      {"--size", "64x36", "--fps", "30", "--wait", "5", "--audio", "--control", "1", "--script", "play:45"});
  // Audio: read the ring while the stand-in holds it.
  ASSERT_TRUE(Eventually([&] { return listener_->AudioChan().Len() > 0; }, std::chrono::seconds(20)));
  auto ring = OpenAudioRing();
  ASSERT_TRUE(ring.ok()) << ring.error().Message();
  std::vector<float> samples(4096);
  int64_t got = 0;
  ASSERT_TRUE(Eventually([&] {
    got = ring->ReadFloats(samples, 2048, 2);
    return got > 0;
  }));
  float peak = 0;
  for (int64_t i = 0; i < got * 2; ++i) peak = std::max(peak, std::abs(samples[static_cast<std::size_t>(i)]));
  EXPECT_NEAR(peak, 0.25f, 0.05f) << "the stand-in's tone came through the ring";
  EXPECT_EQ(samples[0], samples[1]) << "interleaved stereo, both channels alike";

  const auto s = stats(*p);
  EXPECT_EQ(s["videoSent"], 45);
  EXPECT_EQ(s["controlSent"], 1);
  ring->Close();

  EXPECT_EQ(log_.With("plugin connected (").front(),
            "plugin connected (version=1.0.0, source=premiere, pid=" + std::to_string(p->Pid()) + ")");
  EXPECT_EQ(log_.With("plugin control").front(), "plugin control (source=premiere, flags=0x1)");
  EXPECT_TRUE(Eventually([&] { return !log_.With("plugin disconnected (source=premiere)").empty(); }));
  EXPECT_TRUE(listener_->AudioTapWanted());
  EXPECT_EQ(listener_->HostPID(), static_cast<uint64_t>(p->Pid()));
  EXPECT_EQ(listener_->SourceFormat(), (SourceFormat{64, 36, 30, 1, 2}));
  EXPECT_FALSE(listener_->PluginConnected());
  EXPECT_EQ(listener_->DisconnectGen(), 1);
  const auto [queued, cap] = listener_->QueueLen();
  EXPECT_EQ(queued, 8U);
  EXPECT_EQ(listener_->DroppedCount(), 45 - 8);
  auto frame = listener_->VideoChan().TryPop();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->IOSurfaceRetained.Width(), 64);
  EXPECT_EQ(frame->TlUs, 0) << "the first frame sits at the start of the timeline";
}

TEST_F(LinkTest, ThousandsOfFramesReleaseEverySurfaceOnceWithAndWithoutAConsumer) {
  constexpr int kFrames = 3000;
  const std::vector<std::string> args{"--size", "32x18", "--wait", "5", "--script", "burst:3000"};

  // The stand-in's closing disconnect arrives behind all its frames.
  auto handled = [&](int64_t runs) {
    EXPECT_TRUE(Eventually([&] { return listener_->DisconnectGen() == runs; }, std::chrono::seconds(10)));
  };

  // Nobody streams: frames only refresh the preview.
  stats(*transmit(args));
  handled(1);
  EXPECT_EQ(listener_->QueueLen().first, 0U);

  // Streaming without a consumer: the queue fills and the newest frames are dropped.
  listener_->SetStreaming(true);
  auto full = stats(*transmit(args));
  EXPECT_EQ(full["videoSent"], kFrames);
  handled(2);
  EXPECT_EQ(listener_->DroppedCount(), kFrames - 8);
  listener_->DrainVideo();

  // Streaming with a consumer that takes every frame.
  listener_->SetStreaming(true);
  std::atomic<int> taken{0};
  std::jthread consumer([&](std::stop_token stop) {
    while (auto f = listener_->VideoChan().Pop(stop)) {
      EXPECT_EQ(f->IOSurfaceRetained.Width(), 32);
      ++taken;
    }
  });
  auto consumed = stats(*transmit(args));
  const int sent = consumed["videoSent"];
  handled(3);
  EXPECT_TRUE(Eventually([&] {
    return taken.load() + listener_->DroppedCount() + static_cast<int64_t>(listener_->QueueLen().first) ==
           sent;
  })) << "every frame sent was either taken, dropped or is still queued";
  listener_->Stop();  // closes the queue: the consumer ends
  consumer.join();
}

TEST_F(LinkTest, StandInFindsAnApplicationThatStartsLateOrRestarts) {
  listener_->Stop();
  listener_.reset();
  // The host plays before the application runs; the socket appearing brings the stand-in at once.
  auto p = transmit({"--size", "32x18", "--fps", "30", "--script", "play:120"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  listener_ = start();
  ASSERT_TRUE(Eventually([&] { return listener_->PluginConnected(); }, std::chrono::seconds(10)));

  // The application restarts: a new listener, a new socket, the same stand-in.
  listener_->Stop();
  listener_ = start();
  ASSERT_TRUE(Eventually([&] { return listener_->PluginConnected(); }, std::chrono::seconds(10)));
  const auto s = stats(*p);
  EXPECT_EQ(s["connections"], 2);
  EXPECT_EQ(log_.With("plugin connected (").size(), 2U);
}

TEST_F(LinkTest, ScriptedHostBehavioursAndAnotherSource) {
  listener_->SetStreaming(true);
  std::vector<int64_t> timeline;
  std::vector<int32_t> modes;
  std::jthread consumer([&](std::stop_token stop) {
    while (auto f = listener_->VideoChan().Pop(stop)) {
      timeline.push_back(f->TlUs);
      modes.push_back(listener_->PlayMode());
    }
  });
  auto s =
      stats(*transmit({"--size", "32x18", "--fps", "100", "--wait", "5", "--script",
                       "play:3,jump:1000,play:2,back:2,stall:50,burst:3,scrub:2,stop:2,source:aftereffects,"
                       "play:2"}));
  EXPECT_EQ(s["videoSent"], 16);
  EXPECT_TRUE(Eventually([&] { return listener_->CurrentSource() == "aftereffects"; }));
  listener_->Stop();
  consumer.join();
  // play 0,10,20 | jump +1000 | play 1020,1030 | back 1020,1010 | burst 1020,1030,1040 | scrub ...
  ASSERT_GE(timeline.size(), 12U);
  EXPECT_EQ(std::vector<int64_t>(timeline.begin(), timeline.begin() + 12),
            (std::vector<int64_t>{0, 10000, 20000, 1020000, 1030000, 1020000, 1010000, 1020000, 1030000,
                                  1040000, 1110000, 1070000}));
}

// A host that crashes sends no disconnect: the closed connection says it instead. Each killed
// sender's connect line is matched by a disconnect line, and a sender killed while another one
// streams the same source does not end that source.
TEST_F(LinkTest, SendersKilledWithSigkillDisconnectTheirSourcesOnlyWhenNoOtherStreamsThem) {
  const std::vector<std::string> args{"--size", "32x18", "--fps", "30", "--wait", "10", "--script", "play:100000"};
  auto connectedLines = [&] { return log_.With("plugin connected (").size(); };
  auto disconnectedLines = [&] { return log_.With("plugin disconnected (source=premiere)").size(); };

  constexpr std::size_t kOneByOne = 4;
  for (std::size_t i = 1; i <= kOneByOne; ++i) {
    auto p = transmit(args);
    ASSERT_TRUE(Eventually([&] { return connectedLines() == i && listener_->PluginConnected(); },
                           std::chrono::seconds(30)));
    p->Signal(SIGKILL);
    EXPECT_EQ(p->Wait(std::chrono::seconds(10)), 128 + SIGKILL);
    ASSERT_TRUE(Eventually([&] { return disconnectedLines() == i; }, std::chrono::seconds(10)));
    EXPECT_FALSE(listener_->PluginConnected());
  }

  auto first = transmit(args);
  auto second = transmit(args);
  ASSERT_TRUE(Eventually([&] { return connectedLines() == kOneByOne + 2; }, std::chrono::seconds(30)));
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(std::chrono::seconds(10)), 128 + SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(disconnectedLines(), kOneByOne) << "the second sender still streams premiere";
  EXPECT_TRUE(listener_->PluginConnected());
  EXPECT_LT(listener_->LastFrameAge(), std::chrono::seconds(2)) << "frames of the second sender still arrive";

  second->Signal(SIGKILL);
  EXPECT_EQ(second->Wait(std::chrono::seconds(10)), 128 + SIGKILL);
  ASSERT_TRUE(Eventually([&] { return disconnectedLines() == kOneByOne + 1; }, std::chrono::seconds(10)));
  EXPECT_FALSE(listener_->PluginConnected());
  EXPECT_EQ(listener_->DisconnectGen(), static_cast<int64_t>(kOneByOne + 1));
}

}  // namespace
}  // namespace velto::ingest::listener
