// Audio feeding from the plug-in's ring: the level meters, and the ring reader's open, retry and
// close rules against a real ring written by the stand-in's writer. Runs with a private /dev/shm
// (private_shm.sh), so the ring's fixed name meets no other test's.
#include "ingest/audio_feed.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <vector>

#include "plugin_link.h"

namespace velto::ingest {
namespace {

using namespace std::chrono_literals;
using transmit::AudioRingWriter;

TEST(PeakMeter, JumpsUpAndFallsByAFifthPerBlock) {
  struct Block {
    std::vector<float> samples;
    int channels;
    int64_t left, right;
  };
  // One meter through a sequence of blocks; each row is the state after its block.
  const std::vector<Block> blocks{
      {{0.5f, -0.25f, -0.5f, 0.1f}, 2, 5000, 2500},  // absolute values; left and right apart
      {{0, 0, 0, 0}, 2, 4000, 2000},                 // silence: 80 % of what was held
      {{0, 0}, 2, 3200, 1600},
      {{0, 0}, 2, 2560, 1280},
      {{0.9f, 0.9f}, 0, 2560, 1280},            // no channels: nothing happens
      {{}, 2, 2560, 1280},                      // no samples: nothing happens
      {{0.75f}, 1, 7500, 7500},                 // mono: both sides show the one channel
      {{0.1f, 0.2f, 0.95f}, 2, 6000, 6000},     // the trailing half frame is not read
      {{-1.0f, 0.0f, 0.0f, -1.0f}, 2, 10000, 10000},
  };
  PeakMeter m;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    m.Update(blocks[i].samples, blocks[i].channels);
    EXPECT_EQ(m.LeftRaw(), blocks[i].left) << "block " << i;
    EXPECT_EQ(m.RightRaw(), blocks[i].right) << "block " << i;
  }
  EXPECT_FLOAT_EQ(m.Load().Left, 1.0f);
}

std::vector<float> Numbered(int frames, float first) {
  std::vector<float> s(static_cast<std::size_t>(frames) * 2);
  std::iota(s.begin(), s.end(), first);
  return s;
}

class RingFeederTest : public ::testing::Test {
 protected:
  // The real opener, counted.
  RingFeeder::OpenFn counted() {
    return [this]() {
      ++attempts_;
      return listener::OpenAudioRing();
    };
  }
  static listener::AudioBatch notice(int64_t frames) { return {frames, 0}; }

  int attempts_ = 0;
  const Clock::TimePoint t0_ = Clock::TimePoint{} + 100s;
};

TEST_F(RingFeederTest, MissingRingIsTriedAtMostOnceASecondWhileNoticesArrive) {
  RingFeeder feeder(2, counted());
  EXPECT_TRUE(feeder.OnNotice(notice(480), t0_).empty());
  EXPECT_EQ(attempts_, 1);
  for (auto dt : {1ms, 200ms, 999ms}) EXPECT_TRUE(feeder.OnNotice(notice(480), t0_ + dt).empty());
  EXPECT_EQ(attempts_, 1) << "no second attempt within the second";

  // The plug-in makes its ring; the next attempt finds it, and starts at the writer's position.
  auto writer = AudioRingWriter::Attach();
  ASSERT_TRUE(writer.ok()) << writer.error().Message();
  ASSERT_TRUE(writer->Write(Numbered(100, 1)));
  EXPECT_TRUE(feeder.OnNotice(notice(100), t0_ + 1s).empty()) << "audio from before the open is never sent";
  EXPECT_EQ(attempts_, 2);
  EXPECT_TRUE(feeder.RingOpen());

  ASSERT_TRUE(writer->Write(Numbered(10, 1000)));
  const auto got = feeder.OnNotice(notice(480), t0_ + 1100ms);
  EXPECT_EQ(std::vector<float>(got.begin(), got.end()), Numbered(10, 1000));
  // At most the notice's frame count is read; the rest waits for the next notice.
  ASSERT_TRUE(writer->Write(Numbered(10, 2000)));
  EXPECT_EQ(feeder.OnNotice(notice(4), t0_ + 1200ms).size(), 8u);
  EXPECT_EQ(feeder.OnNotice(notice(480), t0_ + 1300ms).front(), 2008.0f);
}

TEST_F(RingFeederTest, ThreeEmptyReadsCloseTheRingAndALaterNoticeOpensItAgain) {
  auto writer = AudioRingWriter::Attach();
  ASSERT_TRUE(writer.ok()) << writer.error().Message();
  RingFeeder feeder(2, counted());
  ASSERT_TRUE(writer->Write(Numbered(10, 1)));
  (void)feeder.OnNotice(notice(10), t0_);  // opens, skips to live, reads nothing: first empty read
  ASSERT_TRUE(feeder.RingOpen());
  (void)feeder.OnNotice(notice(10), t0_ + 100ms);
  EXPECT_TRUE(feeder.RingOpen());
  (void)feeder.OnNotice(notice(10), t0_ + 200ms);
  EXPECT_FALSE(feeder.RingOpen()) << "three empty reads in a row";
  // The fourth notice comes within the second of the last attempt: nothing; then it reopens.
  (void)feeder.OnNotice(notice(10), t0_ + 900ms);
  EXPECT_EQ(attempts_, 1);
  ASSERT_TRUE(writer->Write(Numbered(5, 1)));
  EXPECT_TRUE(feeder.OnNotice(notice(10), t0_ + 1s).empty());
  EXPECT_EQ(attempts_, 2);
  EXPECT_TRUE(feeder.RingOpen());
}

// A ring an earlier session stopped reading is full: the plug-in drops every batch and sends no
// notice. The session's start empties it, so the plug-in's writes, and their notices, go on. While
// the tap supplies the sound the ring is kept empty the same way.
TEST_F(RingFeederTest, AFullRingFromAnEarlierSessionIsEmptiedAtTheStartAndWhileTheTapPlays) {
  auto writer = AudioRingWriter::Attach();
  ASSERT_TRUE(writer.ok()) << writer.error().Message();
  while (writer->Write(Numbered(4096, 1))) {
  }
  ASSERT_FALSE(writer->Write(Numbered(10, 1))) << "full: batches are dropped";
  RingFeeder feeder(2, counted());
  feeder.Prime();
  EXPECT_TRUE(feeder.RingOpen());
  ASSERT_TRUE(writer->Write(Numbered(10, 1000))) << "room again";
  const auto got = feeder.OnNotice(notice(10), t0_);
  EXPECT_EQ(std::vector<float>(got.begin(), got.end()), Numbered(10, 1000)) << "nothing old is sent";

  // Ten rings' worth, each batch's notice discarded as the tap plays: no batch is dropped.
  for (int i = 0; i < 320; ++i) {
    ASSERT_TRUE(writer->Write(Numbered(4096, 1))) << "batch " << i;
    feeder.Discard(t0_ + 1s);
  }
  EXPECT_EQ(attempts_, 1);
}

TEST_F(RingFeederTest, ChannelCountOfAnotherRingStaysSilent) {
  auto writer = AudioRingWriter::Attach();
  ASSERT_TRUE(writer.ok()) << writer.error().Message();
  ASSERT_EQ(writer->Channels(), 2u);
  RingFeeder feeder(1, counted());  // the session started with one channel
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(writer->Write(Numbered(10, 1)));
    EXPECT_TRUE(feeder.OnNotice(notice(10), t0_ + i * 600ms).empty());
  }
  // Opened, three empty reads, closed; reopened a second later; and so on.
  EXPECT_EQ(attempts_, 3);
}

}  // namespace
}  // namespace velto::ingest
