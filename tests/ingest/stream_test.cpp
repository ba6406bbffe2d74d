// The stream session end to end on loopback: the plug-in stand-in (velto-transmit, a separate
// process) → the plug-in channel → the frame listener → Session with the paced feed (pacing, ring audio) → a real
// WhipPipeline → the project's test WHIP endpoint, which decodes the picture and the tone.
// Runs with a private /dev/shm (the audio ring's name is fixed) and a private runtime folder.
#include "ingest/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "ingest/channel/link_fixture.h"
#include "ingest/channel/registry_suite.h"
#include "ingest/listener/listener.h"
#include "ingest/tap/pulse_fixture.h"
#include "ingest/tasks.h"
#include "ingest/whip_fixture.h"

namespace velto::ingest {
namespace {

using namespace std::chrono_literals;
using velto::testing::Child;
using velto::testing::Eventually;

// A session configuration that reports the session's end by itself on tasks.
SessionConfig endedOn(std::function<void(EndReason)> onEnded, TaskGroup& tasks) {
  SessionConfig c;
  c.OnEnded = std::move(onEnded);
  c.EndedTasks = &tasks;
  return c;
}

// Surfaces are sealed memory files: counting them shows that every reference went back.
int OpenMemfds() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const auto target = std::filesystem::read_symlink(e.path(), lec);
    if (!lec && target.string().starts_with("/memfd:")) ++n;
  }
  return n;
}


// What the endpoint decoded of the sound: the left channel, in order.
class Sound {
 public:
  void Add(const int16_t* samples, std::size_t count, int channels) {
    if (channels <= 0) return;
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i + static_cast<std::size_t>(channels) <= count; i += static_cast<std::size_t>(channels)) {
      left_.push_back(static_cast<float>(samples[i]) / 32768.0f);
    }
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return left_.size();
  }
  // The newest `n` samples (fewer at the start).
  std::vector<float> Last(std::size_t n) const {
    std::lock_guard lock(mu_);
    return {left_.end() - static_cast<std::ptrdiff_t>(std::min(n, left_.size())), left_.end()};
  }
  // The longest run of near silence among samples [from, to).
  std::size_t LongestQuietRun(std::size_t from, std::size_t to) const {
    std::lock_guard lock(mu_);
    std::size_t longest = 0, run = 0;
    for (std::size_t i = from; i < std::min(to, left_.size()); ++i) {
      run = std::fabs(left_[i]) < 0.02f ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    return longest;
  }

 private:
  mutable std::mutex mu_;
  std::vector<float> left_;
};

class StreamTest : public velto::testing::SharedRegistrySuite {
 protected:
  void SetUp() override {
    gstreamer::EnsureInit();
    memfds_ = OpenMemfds();
    listener_ = listener::StartListener(8, 256);
    listener_->RegisterSource("premiere");
    listener_->SetSelectedSource("premiere");
    whiptest::Options o;
    o.behaviour.token = "test-key";
    o.onFrame = [this](const whiptest::DecodedFrame& f) { pictures_.Add(f); };
    o.onAudio = [this](const int16_t* samples, std::size_t count, int channels) { sound_.Add(samples, count, channels); };
    endpoint_ = velto::testing::StartTestEndpoint(std::move(o));
    ASSERT_TRUE(endpoint_);
  }
  void TearDown() override {
    transmit_.reset();
    if (listener_) listener_->Stop();
    listener_.reset();
    endpoint_.reset();
    EXPECT_EQ(OpenMemfds(), memfds_) << "a surface was not released";
  }

  void transmit(std::vector<std::string> args) { transmit_ = velto::testing::StartStandIn(VELTO_TRANSMIT, std::move(args)); }

  // Waits for the stand-in's first frames and builds the session's parameters from what arrived.
  StreamMeta metaFromSource() {
    EXPECT_TRUE(Eventually([&] { return listener_->SourceFormatFor("premiere").Width > 0; }, 30s));
    StreamMeta m = testing::SmallMeta(endpoint_->Url());
    m.Source = listener_->SourceFormatFor("premiere");
    if (m.Source.AudioChannels == 0) m.Source.AudioChannels = 2;
    return m;
  }

  int memfds_ = 0;
  std::shared_ptr<listener::Listener> listener_;
  testing::DecodedPictures pictures_;
  Sound sound_;
  std::unique_ptr<whiptest::TestEndpoint> endpoint_;
  std::unique_ptr<Child> transmit_;
};

TEST_F(StreamTest, RefusalsLeaveNothingRunning) {
  struct Refusal {
    std::string url, key, text;
  };
  for (const auto& r : {Refusal{" \t", "k", "server URL empty"}, Refusal{"", "", "server URL empty"},
                        Refusal{endpoint_->Url(), " \n", "stream key empty"}}) {
    StreamMeta m = testing::SmallMeta(r.url);
    m.StreamKey = r.key;
    auto s = StartStream(listener_, m);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), r.text);
  }
  auto nil = StartStream(nullptr, testing::SmallMeta(endpoint_->Url()));
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().Message(), "listener is nil — call StartListener once at app startup");
  EXPECT_EQ(endpoint_->GetStats().posts, 0);

  // The listener was never switched to streaming: frames refresh the preview only.
  transmit({"--size", "64x36", "--fps", "30", "--wait", "5", "--script", "play:20"});
  ASSERT_EQ(transmit_->Wait(30s), 0);
  EXPECT_TRUE(Eventually([&] { return listener_->DisconnectGen() == 1; }, 10s));
  EXPECT_EQ(listener_->QueueLen().first, 0u);
}

// The product's main path: picture and tone arrive, the plug-in's disconnect shows black until it
// is back, the offset reaches the encoder, and Stop ends the WHIP session with DELETE.
TEST_F(StreamTest, StandInToEndpointWithDisconnectOffsetAndStop) {
  // Plays until told to end; its end sends the disconnect.
  transmit({"--size", "320x240", "--fps", "30", "--wait", "5", "--audio"});
  const StreamMeta meta = metaFromSource();
  EXPECT_EQ(meta.Source, (SourceFormat{320, 240, 30, 1, 2}));

  std::atomic<int> ended{0};
  TaskGroup endedTasks;
  auto started = StartStream(listener_, meta, endedOn([&](EndReason) { ++ended; }, endedTasks));
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::shared_ptr<Session> s = *started;
  EXPECT_EQ(StateName(s->State()), "streaming");
  EXPECT_EQ(s->Stats().VideoKbps, 800);
  EXPECT_EQ(s->Stats().AudioKbps, 64);
  EXPECT_EQ(s->Stats().LastError, "");

  // Picture (the stand-in's bars: far from black) and the tone.
  ASSERT_TRUE(Eventually([&] { return pictures_.Count() >= 20 && endpoint_->GetStats().audioSamples > 4800; }, 60s))
      << endpoint_->StatsJson();
  EXPECT_TRUE(pictures_.Any(0, 40, 255));
  EXPECT_EQ(endpoint_->GetStats().audioChannels, 2) << "the sound goes out in stereo";
  // The ring opens on the first notice and starts at the writer's position; the tone follows.
  EXPECT_TRUE(Eventually([&] { return s->AudioPeak().Left > 0.2f; }, 30s));
  EXPECT_NEAR(s->AudioPeak().Left, 0.25f, 0.03f) << "the stand-in's tone, 0.25 of full scale";
  EXPECT_NEAR(s->AudioPeak().Right, 0.25f, 0.03f);
  EXPECT_GT(PacedFeedOf(*s).Counters().Recv, 0);
  EXPECT_EQ(endpoint_->GetStats().width, 320);

  // The plug-in goes away: the session keeps sending, now a black picture of the source's size,
  // until a plug-in is back.
  const std::size_t atDisconnect = pictures_.Count();
  transmit_->Signal(SIGTERM);
  ASSERT_EQ(transmit_->Wait(30s), 0);
  ASSERT_TRUE(Eventually([&] { return listener_->DisconnectGen() == 1; }, 30s));
  EXPECT_TRUE(Eventually([&] { return pictures_.Any(atDisconnect, 0, 20); }, 60s)) << "black after the disconnect";
  const std::size_t black = pictures_.Count();
  transmit({"--size", "320x240", "--fps", "30", "--wait", "5", "--audio"});
  EXPECT_TRUE(Eventually([&] { return pictures_.Any(black, 40, 255); }, 60s)) << "the picture is back";

  // The offset reaches the encoder's output; a negative one is kept but changes nothing.
  std::shared_ptr<WhipPipeline> p = s->Pipeline();
  ASSERT_TRUE(p);
  s->SetVideoOffsetMs(200);
  ASSERT_TRUE(Eventually([&] { return WhipPipelineTestAccess::EncoderPad(*p) != nullptr; }, 10s));
  EXPECT_EQ(gst_pad_get_offset(WhipPipelineTestAccess::EncoderPad(*p)), 200 * GST_MSECOND);
  s->SetVideoOffsetMs(-1);
  EXPECT_EQ(s->VideoOffsetMs(), -1);
  EXPECT_EQ(gst_pad_get_offset(WhipPipelineTestAccess::EncoderPad(*p)), 200 * GST_MSECOND);
  EXPECT_EQ(p->DeliveryStats().CopyFail, 0);
  p.reset();

  EXPECT_TRUE(s->Stop().ok());
  EXPECT_EQ(StateName(s->State()), "idle");
  EXPECT_TRUE(Eventually([&] { return endpoint_->GetStats().deletes == 1; }, 10s));
  EXPECT_TRUE(s->Stop().ok()) << "a second Stop does nothing";
  EXPECT_EQ(endpoint_->GetStats().deletes, 1);
  EXPECT_EQ(ended.load(), 0);

  // The stand-in still plays; nothing is queued any more.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(listener_->QueueLen().first, 0u);
  s.reset();
}

// The sink reports a broken connection: the reconnect loop builds a new pipeline that carries the
// stored offset, and the picture goes on. Then the server refuses the next session for good: the
// session ends by itself with the server's reason, reporting it once on the owner's task group.
// (The failure is posted on the bus as the sink posts it; a dropped session takes the sink half a
// minute of ICE consent to notice, which the pipeline's own tests cover.)
TEST_F(StreamTest, ReconnectCarriesTheOffsetAndAFinalRefusalEndsTheSession) {
  transmit({"--size", "160x120", "--fps", "30", "--wait", "5"});
  const StreamMeta meta = metaFromSource();
  std::atomic<int> endedFinal{0}, endedOther{0};
  TaskGroup endedTasks;
  auto started = StartStream(
      listener_, meta, endedOn([&](EndReason r) { ++(r == EndReason::Refused ? endedFinal : endedOther); }, endedTasks));
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::shared_ptr<Session> s = *started;
  ASSERT_TRUE(Eventually([&] { return pictures_.Count() >= 10; }, 60s)) << endpoint_->StatsJson();
  s->SetVideoOffsetMs(120);
  const uint64_t first = s->Pipeline()->Id();

  WhipPipelineTestAccess::PostError(*s->Pipeline(), "Could not connect to the server", "");
  ASSERT_TRUE(Eventually([&] { return endpoint_->GetStats().posts >= 2 && s->Pipeline() && s->Pipeline()->Id() != first; },
                         60s))
      << StateName(s->State()) << " posts=" << endpoint_->GetStats().posts << " error=" << s->Stats().LastError;
  EXPECT_EQ(StateName(s->State()), "streaming");
  std::shared_ptr<WhipPipeline> second = s->Pipeline();
  ASSERT_TRUE(Eventually([&] { return WhipPipelineTestAccess::EncoderPad(*second) != nullptr; }, 30s));
  EXPECT_EQ(gst_pad_get_offset(WhipPipelineTestAccess::EncoderPad(*second)), 120 * GST_MSECOND);
  const std::size_t before = pictures_.Count();
  EXPECT_TRUE(Eventually([&] { return pictures_.Count() > before + 10; }, 60s)) << "pictures after the rebuild";
  EXPECT_EQ(s->Stats().LastError, "");
  second.reset();

  whiptest::Behaviour refuse;
  refuse.failStatus = 403;
  refuse.failBody = "session is disabled";
  endpoint_->SetBehaviour(refuse);
  WhipPipelineTestAccess::PostError(*s->Pipeline(), "Could not connect to the server", "");
  ASSERT_TRUE(Eventually([&] { return endedFinal.load() == 1; }, 90s)) << StateName(s->State());
  EXPECT_EQ(StateName(s->State()), "error");
  EXPECT_EQ(s->Stats().LastError, kTextIngestDisabled);
  EXPECT_EQ(s->Stats().VideoKbps, 800) << "the bitrates stay with the new text";
  EXPECT_EQ(endedOther.load(), 0);
  EXPECT_TRUE(s->Stop().ok());
  EXPECT_EQ(StateName(s->State()), "idle");
  s.reset();
}

// The host changes its frame size mid-session: the session keeps the size it started with, the
// pipeline counts the frames it cannot copy, and the session goes on.
TEST_F(StreamTest, FrameSizeChangeMidSessionKeepsTheSessionSize) {
  transmit({"--size", "160x120", "--fps", "30", "--wait", "5", "--script", "play:60"});
  const StreamMeta meta = metaFromSource();
  auto s = StartStream(listener_, meta);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_EQ(transmit_->Wait(30s), 0);
  transmit({"--size", "192x108", "--fps", "30", "--wait", "5", "--script", "play:300"});
  ASSERT_TRUE(Eventually([&] { return PacedFeedOf(**s).DetectedSourceFormat().Width == 192; }, 30s));
  std::shared_ptr<WhipPipeline> p = (*s)->Pipeline();
  ASSERT_TRUE(p);
  EXPECT_TRUE(Eventually([&] { return p->DeliveryStats().CopyFail > 10; }, 30s));
  EXPECT_EQ(StateName((*s)->State()), "streaming");
  EXPECT_EQ((*s)->Meta().Source.Width, 160);
  EXPECT_EQ(endpoint_->GetStats().width, 160);
  p.reset();
  EXPECT_TRUE((*s)->Stop().ok());
}

// The plug-in asks for the process tap: the host's own output, played through a private sound
// server, reaches the endpoint instead of the ring's tone, and the meters show it. When the plug-in
// withdraws the request the ring's tone takes over again without a gap of 100 ms.
TEST_F(StreamTest, TheTapCarriesTheHostsOwnSoundAndHandsBackToTheRing) {
  using velto::testing::ToneLevel;
  velto::testing::PulseServer server;
  // Ring: 440 Hz at 0.25. Sound server: 1000 Hz at 0.5, with the tap asked for until frame 450.
  transmit({"--size", "160x120", "--fps", "30", "--wait", "5", "--audio", "--tap", "--tap-freq", "1000", "--script",
            "play:450,control:0,play"});
  const StreamMeta meta = metaFromSource();
  auto started = StartStream(listener_, meta);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::shared_ptr<Session> s = *started;

  constexpr std::size_t k200ms = 9600;
  ASSERT_TRUE(Eventually([&] { return PacedFeedOf(*s).TapActive() && ToneLevel(sound_.Last(k200ms), 1000) > 0.3; }, 60s))
      << endpoint_->StatsJson();
  EXPECT_LT(ToneLevel(sound_.Last(k200ms), 440), 0.05) << "the ring is muted while the tap plays";
  EXPECT_TRUE(Eventually([&] { return std::fabs(s->AudioPeak().Left - 0.5f) < 0.05f; }, 10s)) << s->AudioPeak().Left;
  EXPECT_NEAR(s->AudioPeak().Right, 0.5f, 0.05f);

  ASSERT_TRUE(Eventually([&] { return !PacedFeedOf(*s).TapActive(); }, 60s));
  const std::size_t atSwitch = sound_.Size();
  // The ring's tone is back and the tap's is gone (the two may overlap for a moment at the switch).
  ASSERT_TRUE(Eventually(
      [&] {
        const std::vector<float> last = sound_.Last(k200ms);
        return ToneLevel(last, 440) > 0.15 && ToneLevel(last, 1000) < 0.05;
      },
      30s))
      << "440: " << ToneLevel(sound_.Last(k200ms), 440) << " 1000: " << ToneLevel(sound_.Last(k200ms), 1000)
      << " peak: " << s->AudioPeak().Left << " " << endpoint_->StatsJson();
  EXPECT_TRUE(Eventually([&] { return std::fabs(s->AudioPeak().Left - 0.25f) < 0.03f; }, 10s)) << s->AudioPeak().Left;
  // From half a second before the switch reached the endpoint to a second after it.
  EXPECT_LT(sound_.LongestQuietRun(atSwitch - std::min<std::size_t>(atSwitch, 24000), atSwitch + 48000), 4800u)
      << "a gap of 100 ms or more at the switch";
  EXPECT_TRUE(s->Stop().ok());
  EXPECT_FALSE(PacedFeedOf(*s).TapActive());
}

}  // namespace
}  // namespace velto::ingest
