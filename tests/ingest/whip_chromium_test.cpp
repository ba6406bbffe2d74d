// A second, independent WebRTC stack as the far end: headless Chromium receives a WhipPipeline's
// stream, decodes H.264 and Opus, and sees the picture that was pushed, colour bars first, then
// the grey test wedge of the colour service.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <numbers>

#include "ingest/frames/color.h"
#include "ingest/frames/surface.h"
#include "ingest/whip_fixture.h"
#include "support/child.h"
#include "whip-test-endpoint/http_get.h"
#include "whip-test-endpoint/frame_stamp.h"

namespace velto::ingest {
namespace {

using namespace std::chrono_literals;
using testing::NowUs;
using testing::WaitFor;
using velto::testing::Child;
using velto::testing::kServerProcess;
using whipsink_test::HttpGet;

// Four vertical bars in the wedge colours (BGRA).
void paintBars(frames::Surface& s) {
  for (int32_t y = 0; y < s.Height(); ++y) {
    // Rows are addressed through BytesPerRow, since a surface's stride may be larger than Width *
    // 4.
    uint8_t* row = s.MutablePixels() + static_cast<size_t>(y) * s.BytesPerRow();
    // Integer division picks the bar: at width 640, x 0 to 159 gives 0, x 160 gives 1 and x 639
    // gives 3, so the index stays below 4.
    for (int32_t x = 0; x < s.Width(); ++x)
      std::memcpy(row + size_t(x) * 4, whiptest::kWedgeBgra[x * 4 / s.Width()], 4);
  }
}

TEST(WhipPipelineChromium, ChromiumDecodesThePushedPictureAndSound) {
  const char* script =
      std::getenv("VELTO_CHROMIUM_RECEIVER");  // NOLINT(concurrency-mt-unsafe): before any thread
  ASSERT_NE(script, nullptr) << "run through tests/whipsink/chromium/run.sh";
  ::setenv("TOKEN", "chromium-key", 1);  // NOLINT(concurrency-mt-unsafe)
  Child receiver({"node", script}, {}, kServerProcess);
  const auto line = receiver.Line(60s);
  ASSERT_TRUE(line.has_value()) << "the receiver did not start";
  ASSERT_TRUE(line->starts_with("listening ")) << *line;
  const std::string url = line->substr(std::string("listening ").size());
  // The statistics page sits beside the WHIP path: a URL ending in /whip becomes the same base
  // with /stats.
  const std::string stats_url = url.substr(0, url.rfind("/whip")) + "/stats";

  StreamMeta m = testing::SmallMeta(url);
  // Must equal the TOKEN put into the environment before the receiver was started.
  m.StreamKey = "chromium-key";
  // Overrides SmallMeta's 320x240 so that the source matches the 640x360 surface pushed below.
  m.Source.Width = 640;
  m.Source.Height = 360;
  m.VideoKbps = 1500;
  auto built = NewWhipPipeline(m);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  std::shared_ptr<WhipPipeline> p = *built;
  ASSERT_TRUE(p->Start().ok());

  auto surf = frames::Surface::Create(640, 360);
  ASSERT_TRUE(surf.ok());
  paintBars(*surf);
  frames::VeltoColorSetCurve(nullptr, 0);
  // Written by the test thread and read by the video thread for each frame; declared before the
  // threads, so it outlives them.
  std::atomic<bool> wedge{false};
  // jthreads stopped through their tokens, so that a failed assertion still ends them.
  std::jthread video([&](const std::stop_token& run) {
    while (!run.stop_requested()) {
      frames::VeltoColorSetTestPattern(wedge ? 11 : 0);
      p->PushVideo(surf->get(), NowUs(), 1);
      std::this_thread::sleep_for(33ms);
    }
    // The pattern is set through a free function and not on the pipeline, so it is put back to 0
    // here.
    frames::VeltoColorSetTestPattern(0);
  });
  std::jthread audio([&](const std::stop_token& run) {
    std::vector<float> block(960);
    int64_t t = 0;
    while (!run.stop_requested()) {
      // 480 stereo frames are 10 ms at 48 kHz, matching the sleep below; t runs on across blocks,
      // so the sine has no phase jump at their borders.
      for (size_t i = 0; i < 480; ++i, ++t) {
        block[2 * i] = block[2 * i + 1] =
            0.3F * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * double(t) / 48000));
      }
      p->PushAudio(block, NowUs());
      std::this_thread::sleep_for(10ms);
    }
  });

  nlohmann::json st;
  // Polls until pred accepts an active receiver's statistics. st keeps the last parsed answer, so
  // the checks after a successful wait read the very snapshot that passed. With exceptions off,
  // malformed JSON parses to a discarded value, which is_object() rejects, and the poll goes on.
  const auto statsWhere = [&](const std::function<bool(const nlohmann::json&)>& pred) {
    return WaitFor(
        [&] {
          const auto body = HttpGet(stats_url);
          if (!body) return false;
          st = nlohmann::json::parse(*body, nullptr, false);
          return st.is_object() && st.value("active", false) && pred(st);
        },
        60s);
  };
  ASSERT_TRUE(statsWhere([](const nlohmann::json& s) {
    // More than 60 pictures is about two seconds of pushing at 33 ms each; 48000 samples are one
    // second of sound.
    return s["video"].value("framesDecoded", 0) > 60 && s["audio"].value("totalSamplesReceived", 0) > 48000 &&
           s.contains("bars");
  })) << st.dump();
  EXPECT_EQ(st["video"].value("frameWidth", 0), 640);
  EXPECT_EQ(st["video"].value("frameHeight", 0), 360);
  EXPECT_GT(st["audio"].value("totalAudioEnergy", 0.0), 0.0) << "the tone arrived as silence";
  for (int i = 0; i < 4; ++i) {
    const uint8_t* bgra = whiptest::kWedgeBgra[i];
    // The wedge table is stored as BGRA while the receiver reports R, G, B, hence the reversed
    // indices.
    const int want[3] = {bgra[2], bgra[1], bgra[0]};
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(st["bars"][i][ch].get<int>(), want[ch], 40) << "bar " << i << ": " << st["bars"].dump();
    }
  }

  // The armed 11-step wedge replaces the picture: at the centres of the four quarters it shows
  // the steps 1, 4, 6 and 9 (26, 102, 153, 230).
  wedge = true;
  // The quarter centres are x = 80, 240, 400 and 560; 80 * 11 / 640 gives step 1 and 560 * 11 /
  // 640 gives step 9. Step k has grey k * 255 / 10, so step 4 is 102.
  const int grey[4] = {26, 102, 153, 230};
  EXPECT_TRUE(statsWhere([&](const nlohmann::json& s) {
    if (!s.contains("bars")) return false;
    for (int i = 0; i < 4; ++i) {
      for (int ch = 0; ch < 3; ++ch) {
        // Neighbouring steps lie about 25 apart, so a tolerance of 20 still rejects a wedge
        // shifted by one step.
        if (std::abs(s["bars"][i][ch].get<int>() - grey[i]) > 20) return false;
      }
    }
    return true;
  })) << st.dump();

  // Both threads are asked to stop before either is joined, and the counters are read only once no
  // more pushes can come.
  video.request_stop();
  audio.request_stop();
  video.join();
  audio.join();
  const DeliveryCounters d = p->DeliveryStats();
  EXPECT_EQ(d.CopyFail, 0);
  EXPECT_EQ(d.PushFail, 0);
  EXPECT_GE(d.EncIdr, 1);
  EXPECT_EQ(p->LastError(), "");
  (void)p->Stop();
  EXPECT_EQ(receiver.Stop(), 0);
}

}  // namespace
}  // namespace velto::ingest
