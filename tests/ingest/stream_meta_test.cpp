/*
 * Pins down how missing or out-of-range stream bitrates are filled in and limited. The table runs
 * NormalizeBitrates on whole StreamMeta values, while the last test calls VideoBitrateKbps
 * directly to reach the width boundaries and the value before capping.
 */
#include "ingest/stream_meta.h"

#include <gtest/gtest.h>

#include <vector>

namespace velto::ingest {
namespace {

// One table row. A videoKbps of 0 or below asks for a value derived from the source's width and
// frame rate; a positive one is kept up to the cap of 20000.
struct BitrateCase {
  const char* name;
  SourceFormat source;
  int videoKbps;  // before normalising
  int audioKbps;
  int wantVideo;
  int wantAudio;
};

// The frame rate is numerator over denominator in whole frames: 60000/1001 gives 59 and earns the
// high-rate 3500, while 49999/1000 gives 49 and stays at 2500.
TEST(NormalizeBitrates, Table) {
  const std::vector<BitrateCase> cases = {
      {"HD 25 fps derived", {1920, 1080, 25, 1, 2}, 0, 128, 2500, 128},
      {"HD 59.94 counts as 59 whole frames", {1920, 1080, 60000, 1001, 2}, 0, 128, 3500, 128},
      {"UHD 29.97", {3840, 2160, 30000, 1001, 2}, 0, 128, 8000, 128},
      {"UHD 50", {3840, 2160, 50, 1, 2}, 0, 128, 12000, 128},
      {"QHD 30", {2560, 1440, 30, 1, 2}, 0, 128, 4000, 128},
      {"QHD 60", {2560, 1440, 60, 1, 2}, 0, 128, 6000, 128},
      {"8K 60 capped", {7680, 4320, 60, 1, 2}, 0, 128, 20000, 128},
      {"8K 30", {7680, 4320, 30, 1, 2}, 0, 128, 20000, 128},
      {"49.x fps is not high", {1920, 1080, 49999, 1000, 2}, 0, 128, 2500, 128},
      {"denominator 0 counts as 1", {1920, 1080, 60, 0, 2}, 0, 128, 3500, 128},
      {"negative video derived too", {1920, 1080, 25, 1, 2}, -5, 128, 2500, 128},
      {"explicit video above cap", {1920, 1080, 25, 1, 2}, 25000, 128, 20000, 128},
      {"explicit video kept", {1920, 1080, 25, 1, 2}, 6000, 128, 6000, 128},
      {"unknown format", {}, 0, 128, 2500, 128},
      {"audio 0 becomes 128", {1920, 1080, 25, 1, 2}, 1000, 0, 1000, 128},
      {"audio 3 becomes 128", {1920, 1080, 25, 1, 2}, 1000, 3, 1000, 128},
      {"audio 4 stays", {1920, 1080, 25, 1, 2}, 1000, 4, 1000, 4},
      {"audio 510 stays", {1920, 1080, 25, 1, 2}, 1000, 510, 1000, 510},
      {"audio 511 capped", {1920, 1080, 25, 1, 2}, 1000, 511, 1000, 510},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamMeta meta;
    meta.URL = "https://example.invalid/whip";
    meta.Source = c.source;
    meta.VideoKbps = c.videoKbps;
    meta.AudioKbps = c.audioKbps;
    // An arbitrary non-default value, so that a reset of this field would be noticed below.
    meta.VideoOffsetMs = 120;
    NormalizeBitrates(meta);
    EXPECT_EQ(meta.VideoKbps, c.wantVideo);
    EXPECT_EQ(meta.AudioKbps, c.wantAudio);
    // Only the bitrates change.
    EXPECT_EQ(meta.Source, c.source);
    EXPECT_EQ(meta.VideoOffsetMs, 120);
    EXPECT_EQ(meta.URL, "https://example.invalid/whip");
  }
}

TEST(VideoBitrateKbps, WidthBoundariesAndUncappedHighRate) {
  // Each of the first three widths lies one pixel below a step: 2559 still gets 2500, whereas the
  // table's 2560 gets 4000.
  EXPECT_EQ(VideoBitrateKbps(2559, 0, 30, 1), 2500);
  EXPECT_EQ(VideoBitrateKbps(3839, 0, 30, 1), 4000);
  EXPECT_EQ(VideoBitrateKbps(7679, 0, 30, 1), 8000);
  EXPECT_EQ(VideoBitrateKbps(7680, 4320, 60, 1), 30000);  // capping is NormalizeBitrates' job
  EXPECT_EQ(VideoBitrateKbps(1920, 1080, 30, 0), 2500);   // 30/0 reads as 30 fps
  EXPECT_EQ(VideoBitrateKbps(1920, 99999, 30, 1), 2500);  // height ignored
}

}  // namespace
}  // namespace velto::ingest
