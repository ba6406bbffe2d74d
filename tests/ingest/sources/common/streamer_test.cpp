// The plug-in source streamer on a real frame listener (its channel in a private runtime folder,
// fed through the entry points the channel thread calls) with the settings in a private HOME and
// the stream key in a real keyring daemon (tests/tools/with-keyring.sh).
#include "ingest/sources/common/streamer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ingest/channel/sink.h"
#include "ingest/channel/link_fixture.h"
#include "ingest/channel/wire.h"
#include "ingest/frames/color.h"
#include "ingest/frames/surface.h"
#include "ingest/listener/listener.h"
#include "ingest/sources/aftereffects/adapter.h"
#include "ingest/sources/premiere/adapter.h"
#include "settings/settings.h"
#include "support/log_capture.h"

namespace velto::ingest::sources::common {
namespace {

namespace ch = channel;
namespace fs = std::filesystem;

// Both streamers share one listener, so a test can check that what one source delivers does not
// show up in the other's status, format or preview. The starts tried here are all refused before a
// session exists, so nothing has to answer at the configured address.
class StreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = listener::StartListener(8, 256);
    premiere_ = std::make_unique<Streamer>(listener_, premiere::Config(), "http://127.0.0.1:9/whip");
    afterEffects_ = std::make_unique<Streamer>(listener_, aftereffects::Config(), "http://127.0.0.1:9/whip");
  }
  void TearDown() override {
    premiere_.reset();
    afterEffects_.reset();
    listener_->Stop();
  }

  // Each call creates a new surface because the listener takes it over by move. The default rate
  // of 30000/1001 is 29.97 frames per second. The helper returns void because ASSERT_TRUE needs
  // that.
  void frame(std::string_view source, int w = 64, int h = 36, uint32_t fpsNum = 30000, uint32_t fpsDen = 1001) {
    auto s = frames::Surface::Create(w, h);
    ASSERT_TRUE(s.ok());
    const ch::VideoFrameMeta meta{static_cast<uint32_t>(w), static_cast<uint32_t>(h), ch::kFourccBGRA, fpsNum,
                                  fpsDen, 1, 1000, 2000};
    listener_->OnVideoFrame(std::move(*s), meta, source);
  }
  void connect(std::string_view source) {
    listener_->OnPluginConnected("1.0.0", source, 4242);
  }
  void disconnect(std::string_view source) {
    listener_->OnPluginDisconnected(source);
  }
  // A start that unexpectedly succeeds yields "(started)", so the comparison with the expected
  // text fails with a readable value.
  static std::string startError(Streamer& s) {
    auto started = s.StartIngest();
    return started ? "(started)" : started.error().Message();
  }
  // Writes the file directly instead of through SaveIngest, so a test can store content that the
  // typed settings could not hold. Existing content is replaced.
  void writeIngestFile(const std::string& text) {
    fs::create_directories(fs::path(runtime_.Dir()) / ".velto-monitor");
    std::ofstream(fs::path(runtime_.Dir()) / ".velto-monitor" / settings::kIngestFile) << text;
  }

  // Declared first, so HOME and the runtime folder are private before SetUp starts the listener
  // and stay so until the other members are destroyed.
  velto::testing::PrivateRuntime runtime_;  // HOME and XDG_RUNTIME_DIR
  velto::testing::LogCapture log_;
  std::shared_ptr<listener::Listener> listener_;
  std::unique_ptr<Streamer> premiere_;
  std::unique_ptr<Streamer> afterEffects_;
};

TEST(FpsLabel, NamesTheRateAsTheWindowShowsIt) {
  // A zero or negative part gives an empty label and a whole rate has no decimals, also after
  // reduction (50/2 is "25"). Other rates get three decimals, as in 48000/1001 = "47.952", except
  // 59.94 and 29.97, which keep two: 30000/1001 is "29.97", not "29.970".
  struct Case {
    int64_t num, den;
    const char* label;
  } cases[] = {
      {0, 1, ""},          {25, 0, ""},          {-25, 1, ""},         {60000, 1001, "59.94"},
      {30000, 1001, "29.97"}, {24000, 1001, "23.976"}, {50000, 1001, "49.950"}, {48000, 1001, "47.952"},
      {25, 1, "25"},       {50, 2, "25"},        {60, 1, "60"},        {1, 3, "0.333"},
  };
  for (const auto& c : cases) EXPECT_EQ(FpsLabel(c.num, c.den), c.label) << c.num << "/" << c.den;
}

TEST_F(StreamerTest, WithoutAListenerEveryStartIsRefusedAsNotConnected) {
  for (const auto& config : {premiere::Config(), aftereffects::Config()}) {
    // A null listener is a valid argument: status, format and preview come back empty, and a stop
    // without a session succeeds.
    Streamer s(nullptr, config, "http://127.0.0.1:9/whip");
    EXPECT_EQ(startError(s), config.NotConnectedMsg);
    EXPECT_EQ(s.IngestStatus(), sources::Status{});
    EXPECT_EQ(s.SourceFormat(), sources::SourceFormat{});
    EXPECT_TRUE(s.LatestPreviewJpeg(320, 70).empty());
    EXPECT_TRUE(s.StopIngest().ok());
  }
}

TEST_F(StreamerTest, RefusesEachMissingPieceWithItsSourcesOwnText) {
  // The steps below remove one obstacle at a time and so fix the order of the checks: plug-in
  // first, then a frame, then the settings and the key.
  EXPECT_EQ(startError(*premiere_),
            "plugin not connected. Activate Velto Transmit in Premiere → Preferences → Playback → Mercury Transmit.");

  // Each plug-in's connect makes its source the current one and the other's plug-in absent.
  connect("aftereffects");
  EXPECT_EQ(startError(*afterEffects_), "no source frame yet. Start a preview in After Effects, then click Start.");
  EXPECT_EQ(startError(*premiere_),
            "plugin not connected. Activate Velto Transmit in Premiere → Preferences → Playback → Mercury Transmit.");
  connect("premiere");
  EXPECT_EQ(startError(*premiere_), "no source frame yet. Start playback or preview in Premiere, then click Start.");
  EXPECT_EQ(startError(*afterEffects_),
            "plugin not connected. Enable Velto Transmit in After Effects → Settings → Video Preview.");

  frame("premiere");
  EXPECT_EQ(startError(*premiere_), "stream key empty. Set it in Ingest Settings");
  // A key of nothing but whitespace counts as empty, just like the one that was never saved.
  settings::IngestSettings blankKey;
  blankKey.StreamKey = " \t\n ";
  ASSERT_TRUE(settings::SaveIngest(blankKey).ok());
  EXPECT_EQ(startError(*premiere_), "stream key empty. Set it in Ingest Settings");

  // Text where a number belongs makes the settings unreadable, which is reported as such and not
  // as an empty key. Only the prefix is compared, as the rest describes the parse failure.
  writeIngestFile(R"({"videoKbps": "fast"})");
  EXPECT_TRUE(startError(*premiere_).starts_with("config: ")) << startError(*premiere_);

  // A disconnect also forgets the last frame, so the plug-in no longer counts as present.
  disconnect("premiere");
  EXPECT_EQ(startError(*premiere_),
            "plugin not connected. Activate Velto Transmit in Premiere → Preferences → Playback → Mercury Transmit.");

  // After Effects takes over: its frames make it current and premiere's plug-in absent.
  frame("aftereffects");
  EXPECT_EQ(startError(*premiere_),
            "plugin not connected. Activate Velto Transmit in Premiere → Preferences → Playback → Mercury Transmit.");
  // This source gets past the plug-in and frame checks on its frame alone, without a connect, and
  // then meets the unreadable settings file written above.
  EXPECT_TRUE(startError(*afterEffects_).starts_with("config: "));
}

TEST_F(StreamerTest, IdleStatusAndFormatFollowTheCurrentSource) {
  frame("premiere", 1280, 720, 60000, 1001);
  EXPECT_EQ(premiere_->SourceFormat(), (sources::SourceFormat{.Width = 1280, .Height = 720, .FpsLabel = "59.94"}));
  // The listener does hold a frame, but it belongs to premiere, so this streamer reports nothing.
  EXPECT_EQ(afterEffects_->SourceFormat(), sources::SourceFormat{});
  // Idle: only the connection is reported.
  sources::Status connected;
  connected.SourceConnected = true;
  // Comparing the whole struct also catches any other field that an idle streamer fills in.
  EXPECT_EQ(premiere_->IngestStatus(), connected);
  EXPECT_EQ(afterEffects_->IngestStatus(), sources::Status{});

  const auto jpeg = premiere_->LatestPreviewJpeg(320, 70);
  // An ASSERT, because the lines below index into the data.
  ASSERT_GE(jpeg.size(), 4U);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);  // a JPEG start-of-image marker
  EXPECT_TRUE(afterEffects_->LatestPreviewJpeg(320, 70).empty());
}

TEST_F(StreamerTest, TestPatternWithoutASessionIsRefusedButZeroAlwaysReachesTheService) {
  frames::VeltoColorSetTestPattern(21);  // left armed from before
  // The return value is the step count in force, not the one asked for: the refused 11 leaves 21
  // standing. After the 0 below has gone through, the same refused request returns 0.
  EXPECT_EQ(premiere_->SetTestPattern(11), 21);
  EXPECT_EQ(log_.With("test pattern: 11 steps refused").size(), 1U);
  EXPECT_EQ(premiere_->SetTestPattern(0), 0);
  EXPECT_EQ(frames::VeltoColorTestPatternSteps(), 0);
  EXPECT_EQ(premiere_->SetTestPattern(11), 0);
}

}  // namespace
}  // namespace velto::ingest::sources::common
