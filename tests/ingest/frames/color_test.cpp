/*
 * Checks the process-wide colour correction and test pattern, from building a table to the bytes
 * that leave a frame. Settings become a 256-entry table, the table is installed, and a frame is
 * run through it; the wedge is armed separately and takes the frame over when both are on. Table,
 * switch and pattern are shared by the whole process, so the fixture turns correction and pattern
 * off before and after its tests. The look-up variants need no such state and get their table as
 * an argument.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "ingest/frames/color.h"
#include "ingest/frames/pixel_ops.h"
#include "frames_fixture.h"

namespace velto::ingest::frames {
namespace {

using testing::ColorStateTest;

// Installs a table through the settings entry point and returns what a frame of every value turns
// into, plus whether the correction was left on.
struct Applied {
  ColorCurve curve;
  bool active;
};
Applied applyAndRead(std::string_view range, bool bypass, double lift, double gamma, double gain) {
  ApplyColorSettings(range, bypass, lift, gamma, gain);
  std::vector<std::uint8_t> frame(256 * 4);
  for (int i = 0; i < 256; ++i) {
    frame[i * 4 + 0] = frame[i * 4 + 1] = frame[i * 4 + 2] = static_cast<std::uint8_t>(i);
    // Alpha runs the other way and never equals the colour bytes of its own pixel (i = 255 - i has
    // no whole solution), so a byte taken from the wrong channel shows.
    frame[i * 4 + 3] = static_cast<std::uint8_t>(255 - i);
  }
  VeltoColorApplyBGRA(frame.data(), 256, 1);
  Applied out{{}, VeltoColorIsActive()};
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(frame[i * 4 + 0], frame[i * 4 + 2]) << "blue and red use the same table";
    EXPECT_EQ(frame[i * 4 + 1], frame[i * 4 + 2]) << "green and red use the same table";
    EXPECT_EQ(frame[i * 4 + 3], 255 - i) << "alpha passes through";
    out.curve[i] = frame[i * 4 + 2];
  }
  return out;
}

using ColorCurveTest = ColorStateTest;

TEST_F(ColorCurveTest, NeutralFullRangeInstallsNothing) {
  const Applied a = applyAndRead("full", false, 0, 1, 1);
  EXPECT_FALSE(a.active);
  // With the correction off the frame comes back as it went in, which reads as the identity table.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(a.curve[i], i);
  // Any text but "legal" is full range, and gamma 0 or below counts as 1.
  EXPECT_FALSE(applyAndRead("Legal", false, 0, 0, 1).active);
  EXPECT_FALSE(applyAndRead("", false, 0, -2, 1).active);
  // The calls before left the correction off, so the pattern alone makes the state active.
  VeltoColorSetTestPattern(11);
  EXPECT_TRUE(VeltoColorIsActive()) << "an armed pattern counts as colour work";
}

TEST_F(ColorCurveTest, LegalRangeExpandsToFull) {
  const Applied a = applyAndRead("legal", false, 0, 1, 1);
  ASSERT_TRUE(a.active);
  // Legal black is 16 and legal white 235; outside them (i - 16) / 219 falls below 0 or above 1
  // and is clipped.
  for (int i = 0; i <= 16; ++i) EXPECT_EQ(a.curve[i], 0) << i;
  for (int i = 235; i <= 255; ++i) EXPECT_EQ(a.curve[i], 255) << i;
  EXPECT_EQ(a.curve[126], 128);  // 110 / 219 * 255 = 128.08
  EXPECT_EQ(a.curve[17], 1);     // 1 / 219 * 255 = 1.16
}

TEST_F(ColorCurveTest, LiftGammaGain) {
  struct Case {
    const char* name;
    const char* range;
    double lift, gamma, gain;
    std::vector<std::pair<int, int>> entries;  // input, expected output
  };
  // The lift rows fit x * (1 - lift) + lift with x = input / 255: input 128 with lift 0.1 gives
  // 0.502 * 0.9 + 0.1 = 0.552, times 255 is 141. With lift -0.5, input 85 gives 1/3 * 1.5 - 0.5 =
  // 0, the point up to which results clip to black.
  const Case cases[] = {
      // 0.1 * 255 = 25.5 rounds away from zero; white does not move.
      {"lift", "full", 0.1, 1, 1, {{0, 26}, {255, 255}, {128, 141}}},
      {"gain zero", "full", 0, 1, 0, {{0, 0}, {128, 0}, {255, 0}}},
      {"gain two clips", "full", 0, 1, 2, {{64, 128}, {128, 255}, {255, 255}}},
      // (128/255)^(1/2.2) * 255 = 186.0
      {"gamma brightens", "full", 0, 2.2, 1, {{0, 0}, {128, 186}, {255, 255}}},
      {"gamma zero is one", "legal", 0, 0, 1, {{16, 0}, {126, 128}, {235, 255}}},
      {"negative gamma is one", "legal", 0, -1, 1, {{126, 128}}},
      {"negative lift clips", "full", -0.5, 1, 1, {{0, 0}, {85, 0}, {255, 255}}},
  };
  for (const Case& c : cases) {
    const Applied a = applyAndRead(c.range, false, c.lift, c.gamma, c.gain);
    // No row is neutral, so the correction must be on; the rows with gamma 0 or -1 are active
    // through their legal range alone.
    EXPECT_TRUE(a.active) << c.name;
    for (auto [in, want] : c.entries) EXPECT_EQ(a.curve[in], want) << c.name << " entry " << in;
  }
}

TEST_F(ColorCurveTest, BypassTurnsTheCorrectionOff) {
  // The correction is on first, so the bypass call has to switch it off and cannot pass on the
  // state the fixture left.
  ASSERT_TRUE(applyAndRead("legal", false, 0.2, 1.5, 0.8).active);
  const Applied a = applyAndRead("legal", true, 0.2, 1.5, 0.8);
  EXPECT_FALSE(a.active);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(a.curve[i], i);
}

TEST_F(ColorCurveTest, DamagedValuesGiveDefinedTables) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(BuildColorCurve("legal", 0, nan, 1), BuildColorCurve("legal", 0, 1, 1))
      << "NaN gamma counts as 1";
  const ColorCurve lifted = BuildColorCurve("full", inf, 1, 1);
  EXPECT_EQ(lifted[0], 255);
  EXPECT_EQ(lifted[254], 255);
  // Entry 1 is the lowest with a non-zero input; 0 times infinity is NaN, so entry 0 would say
  // nothing about clipping.
  EXPECT_EQ(BuildColorCurve("full", 0, 1, inf)[1], 255);
  EXPECT_EQ(BuildColorCurve("full", 0, 1, -inf)[1], 0);
}

TEST_F(ColorCurveTest, SetCurveWithoutTableKeepsTheOldOne) {
  ColorCurve inverse;
  for (int i = 0; i < 256; ++i) inverse[i] = static_cast<std::uint8_t>(255 - i);
  EXPECT_EQ(VeltoColorSetCurve(inverse.data(), 1), 1);
  EXPECT_EQ(VeltoColorSetCurve(nullptr, 0), 0);
  EXPECT_FALSE(VeltoColorIsActive());
  std::uint8_t px[4] = {10, 20, 30, 40};
  VeltoColorApplyBGRA(px, 1, 1);
  EXPECT_EQ(px[0], 10) << "off means untouched";
  // A null table with the switch on brings back the inverse table stored by the first call: 10
  // becomes 255 - 10 = 245, while alpha 40 stays.
  VeltoColorSetCurve(nullptr, 1);
  VeltoColorApplyBGRA(px, 1, 1);
  EXPECT_EQ((std::vector<int>{px[0], px[1], px[2], px[3]}), (std::vector<int>{245, 235, 225, 40}));
  // Null or empty frames are ignored.
  VeltoColorApplyBGRA(nullptr, 1, 1);
  VeltoColorApplyBGRA(px, 0, 1);
  VeltoColorApplyBGRA(px, 1, -1);
  EXPECT_EQ(px[0], 245);
}

// Every vector variant against the portable one, over lengths that leave every possible tail and
// over the whole table, in place and between buffers.
TEST(LookupKernels, EveryVariantMatchesThePortableOne) {
  // The fixed seed gives the same table and pixels on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  ColorCurve table;
  for (auto& v : table) v = static_cast<std::uint8_t>(rng());
  for (detail::Isa isa : {detail::Isa::kPortable, detail::Isa::kAvx2, detail::Isa::kAvx512Vbmi}) {
    if (!detail::IsaAvailable(isa)) {
      std::cout << "variant " << static_cast<int>(isa) << " not available on this CPU\n";
      continue;
    }
    // A 32-byte vector holds 8 pixels and a 64-byte one 16, so most lengths sit on or beside
    // multiples of these; 0 must write nothing.
    for (std::size_t pixels : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1000, 4099}) {
      std::vector<std::uint8_t> src(pixels * 4 + 64);
      for (auto& v : src) v = static_cast<std::uint8_t>(rng());
      // Both buffers start as 0xEE, so comparing them whole also catches a write into the 64 spare
      // bytes after the last pixel.
      std::vector<std::uint8_t> want(src.size(), 0xEE), got(src.size(), 0xEE);
      // The expected bytes come from this plain loop, so the portable variant is itself checked
      // and not just used as the reference.
      for (std::size_t i = 0; i < pixels * 4; ++i) want[i] = (i % 4 == 3) ? src[i] : table[src[i]];
      detail::LookupBgr(isa, src.data(), got.data(), pixels, table.data());
      ASSERT_EQ(got, want) << "isa " << static_cast<int>(isa) << " pixels " << pixels;
      std::vector<std::uint8_t> inPlace = src;
      detail::LookupBgr(isa, inPlace.data(), inPlace.data(), pixels, table.data());
      ASSERT_TRUE(std::equal(inPlace.begin(), inPlace.begin() + static_cast<std::ptrdiff_t>(pixels * 4),
                             want.begin()))
          << "in place, isa " << static_cast<int>(isa) << " pixels " << pixels;
      ASSERT_TRUE(std::equal(inPlace.begin() + static_cast<std::ptrdiff_t>(pixels * 4), inPlace.end(),
                             src.begin() + static_cast<std::ptrdiff_t>(pixels * 4)))
          << "bytes past the end stay";
    }
  }
}

using TestPatternTest = ColorStateTest;

TEST_F(TestPatternTest, OnlyElevenAndTwentyOneArm) {
  for (std::int32_t steps : {5, 1, 2, -11, 22, 0}) {
    // Arming 21 first shows that a refused step count disarms the pattern instead of leaving the
    // old one in place.
    VeltoColorSetTestPattern(21);
    EXPECT_EQ(VeltoColorSetTestPattern(steps), 0) << steps;
    EXPECT_EQ(VeltoColorTestPatternSteps(), 0) << steps;
  }
  EXPECT_EQ(VeltoColorSetTestPattern(21), 21);
  EXPECT_EQ(VeltoColorTestPatternSteps(), 21);
  EXPECT_EQ(VeltoColorSetTestPattern(11), 11);
  EXPECT_EQ(VeltoColorTestPatternSteps(), 11);
}

TEST_F(TestPatternTest, ElevenStepWedgeOnAFullHdRow) {
  const int w = 1920, h = 3;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(w) * h * 4, 0x55);
  EXPECT_EQ(VeltoColorFillTestPattern(buf.data(), w, h), 0);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t v) { return v == 0x55; }))
      << "unarmed: untouched";

  VeltoColorSetTestPattern(11);
  ASSERT_EQ(VeltoColorFillTestPattern(buf.data(), w, h), 1);
  const auto at = [&](int x, int y) { return buf[(static_cast<std::size_t>(y) * w + x) * 4]; };
  EXPECT_EQ(at(0, 0), 0);
  EXPECT_EQ(at(174, 0), 0);  // 174 * 11 / 1920 = 0.997
  // 175 * 11 / 1920 = 1.003, so this is the first column of band 1, whose grey is (1 * 255 + 5) /
  // 10 = 26.
  EXPECT_EQ(at(175, 0), 26);
  EXPECT_EQ(at(1919, 0), 255);
  std::vector<int> bands;
  // A value is noted when it differs from the column before, so the list also proves that the
  // bands are unbroken and in rising order.
  for (int x = 0; x < w; ++x) {
    if (bands.empty() || bands.back() != at(x, 0)) bands.push_back(at(x, 0));
  }
  EXPECT_EQ(bands, (std::vector<int>{0, 26, 51, 77, 102, 128, 153, 179, 204, 230, 255}));
  for (std::size_t i = 0; i < buf.size(); i += 4) {
    ASSERT_EQ(buf[i + 3], 255) << "alpha at byte " << i;
    ASSERT_EQ(buf[i], buf[i + 1]);
    ASSERT_EQ(buf[i], buf[i + 2]);
    ASSERT_EQ(buf[i], buf[i % (static_cast<std::size_t>(w) * 4)]) << "every row equals the first";
  }
}

TEST_F(TestPatternTest, TwentyOneStepsAreFivePercentSteps) {
  VeltoColorSetTestPattern(21);
  const int w = 21 * 7;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(w) * 4);
  ASSERT_EQ(VeltoColorFillTestPattern(buf.data(), w, 1), 1);
  // 147 columns make 7 a band; band 10, for example, is (10 * 255 + 10) / 20 = 128.
  for (int k = 0; k < 21; ++k) {
    for (int x = k * 7; x < (k + 1) * 7; ++x) EXPECT_EQ(buf[x * 4], (k * 255 + 10) / 20) << "band " << k;
  }
  // Narrower than the step count: every column still gets a band of its own.
  std::vector<std::uint8_t> narrow(5 * 4);
  ASSERT_EQ(VeltoColorFillTestPattern(narrow.data(), 5, 1), 1);
  EXPECT_EQ(narrow[0], 0);
  EXPECT_EQ(narrow[4 * 4], (16 * 255 + 10) / 20);  // column 4 of 5 is band 4 * 21 / 5 = 16
  EXPECT_EQ(VeltoColorFillTestPattern(nullptr, 5, 1), 0);
  EXPECT_EQ(VeltoColorFillTestPattern(narrow.data(), 0, 1), 0);
}

TEST_F(TestPatternTest, PackedServiceDrawsThePatternOrAppliesTheCurve) {
  ColorCurve plusOne;
  // The cap keeps 255 at 255; without it the cast would wrap 256 to 0.
  for (int i = 0; i < 256; ++i) plusOne[i] = static_cast<std::uint8_t>(std::min(255, i + 1));
  VeltoColorSetCurve(plusOne.data(), 1);
  std::uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(VeltoColorApplyPacked(px, 2, 1), 0);
  EXPECT_EQ((std::vector<int>(px, px + 8)), (std::vector<int>{2, 3, 4, 4, 6, 7, 8, 8}));
  VeltoColorSetTestPattern(11);
  // The result tells the two cases apart: 1 when the pattern was drawn, 0 when the curve was
  // applied or there was no frame.
  EXPECT_EQ(VeltoColorApplyPacked(px, 2, 1), 1);
  // Column 1 of 2 is band 1 * 11 / 2 = 5, grey 128; the plus-one curve would have made it 129.
  EXPECT_EQ((std::vector<int>(px, px + 8)), (std::vector<int>{0, 0, 0, 255, 128, 128, 128, 255}))
      << "the curve is not applied to the pattern";
  EXPECT_EQ(VeltoColorApplyPacked(nullptr, 2, 1), 0);
}

}  // namespace
}  // namespace velto::ingest::frames
