// Interoperability with a second, independent WebRTC stack: headless Chromium receives the
// application's launch description through our sink, decodes H.264 and Opus, and shows the
// test wedge's colours.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "whip-test-endpoint/frame_stamp.h"
#include "support/child.h"
#include "whip-test-endpoint/http_get.h"
#include "whip-test-endpoint/sender.h"

using namespace std::chrono_literals;
using velto::testing::Child;
using velto::testing::kServerProcess;
using velto::whipsink_test::HttpGet;
using velto::whipsink_test::Sender;
using velto::whipsink_test::SenderOptions;
using velto::whipsink_test::WaitFor;

// Runs the receiver script as a child process, learns its address from the first line it prints,
// streams to it, and judges the result only from the JSON polled at its stats address.
TEST(WhipSinkChromium, ChromiumDecodesVideoAndAudioAndSeesTheWedge) {
  const char* script = std::getenv("VELTO_CHROMIUM_RECEIVER");
  ASSERT_NE(script, nullptr) << "run through tests/whipsink/chromium/run.sh";
  // Set before the child starts so that it can inherit the variable; the value has to equal
  // o.token below.
  setenv("TOKEN", "chromium-key", 1);
  Child receiver({"node", script}, {}, kServerProcess);
  auto line = receiver.Line(60s);
  ASSERT_TRUE(line.has_value()) << "the receiver did not start";
  ASSERT_EQ(line->rfind("listening ", 0), 0u) << *line;
  std::string url = line->substr(std::string("listening ").size());
  // Cuts at the last "/whip", so ".../whip" becomes ".../stats"; without a match the whole address
  // is kept and "/stats" appended.
  std::string statsUrl = url.substr(0, url.rfind("/whip")) + "/stats";

  SenderOptions o;
  o.url = url;
  o.token = "chromium-key";
  o.width = 640;
  o.height = 360;
  o.audioTone = true;
  Sender s(o);
  ASSERT_TRUE(s.Start());

  nlohmann::json st;
  bool decoded = WaitFor(
      [&] {
        auto body = HttpGet(statsUrl);
        if (!body) return false;
        // With exceptions off, malformed JSON gives a discarded value, which fails is_object() and
        // so leads to another poll. st lives outside the lambda because the checks below read the
        // last snapshot.
        st = nlohmann::json::parse(*body, nullptr, false);
        return st.is_object() && st.value("active", false) && st["video"].value("framesDecoded", 0) > 60 &&
               st["audio"].value("totalSamplesReceived", 0) > 48000 && st.contains("bars");
      },
      60s);
  ASSERT_TRUE(decoded) << st.dump();
  EXPECT_FALSE(s.WaitError(0ms).has_value());
  EXPECT_EQ(st["video"].value("frameWidth", 0), 640);
  EXPECT_EQ(st["video"].value("frameHeight", 0), 360);
  EXPECT_GE(st["video"].value("keyFramesDecoded", 0), 1);
  EXPECT_GT(st["audio"].value("totalAudioEnergy", 0.0), 0.0) << "the tone arrived as silence";
  bool h264 = false;
  bool opus = false;
  for (auto& c : st["codecs"]) {
    std::string mime = c.get<std::string>();
    // The cast matters because tolower is undefined for negative char values; "video/H264" becomes
    // "video/h264".
    for (auto& ch : mime) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    h264 = h264 || mime == "video/h264";
    opus = opus || mime == "audio/opus";
  }
  EXPECT_TRUE(h264 && opus) << st["codecs"].dump();
  // The wedge's bars, as RGB, within what H.264 at this rate keeps.
  ASSERT_EQ(st["bars"].size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const auto* bgra = velto::whiptest::kWedgeBgra[i];
    // Reverses the stored blue, green, red order; the tolerance of 40 below lets a wanted 200 pass
    // from 160 to 240.
    int want[3] = {bgra[2], bgra[1], bgra[0]};
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(st["bars"][i][ch].get<int>(), want[ch], 40)
          << "bar " << i << " channel " << ch << ": " << st["bars"].dump();
    }
  }

  // The stats are read once, without polling, so the DELETE must have been counted by the time
  // Stop returns.
  s.Stop();
  auto after = HttpGet(statsUrl);
  ASSERT_TRUE(after.has_value());
  auto fin = nlohmann::json::parse(*after, nullptr, false);
  EXPECT_EQ(fin.value("deletes", 0), 1);
  EXPECT_EQ(fin.value("posts", 0), 1);
  EXPECT_EQ(receiver.Stop(), 0);
}
