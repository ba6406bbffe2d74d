/*
 * Runs the colour state and surface references from several threads at once. One thread swaps
 * tables and arms the pattern while two copy frames and look for a mix of tables; the shared frame
 * count ends all three. A second test takes and drops references in parallel and then checks that
 * the surface is still alive.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ingest/frames/color.h"
#include "ingest/frames/surface.h"
#include "frames_fixture.h"

namespace velto::ingest::frames {
namespace {

using testing::Bgra;
using testing::ColorStateTest;
using testing::PaintedSurface;

using ColorConcurrency = ColorStateTest;

// While the window's threads swap tables, every copied frame is corrected with one whole table.
TEST_F(ColorConcurrency, EachFrameSeesOneWholeTable) {
  Surface s = PaintedSurface(256, 16, [](int x, int) {
    return Bgra{std::uint8_t(x), std::uint8_t(x), 0, 255};
  });
  ColorCurve tens, twenties;
  // A table filled with one value turns any colour byte into that value, so a frame holding both
  // 10 and 20 was corrected with two tables.
  tens.fill(10);
  twenties.fill(20);
  VeltoColorSetCurve(tens.data(), 1);
  constexpr int kFrames = 400;
  std::atomic<int> mixed{0}, frames{0};
  std::jthread writer([&] {
    for (int i = 0; frames < kFrames; ++i) {
      VeltoColorSetCurve((i % 2 == 0 ? tens : twenties).data(), 1);
      if (i % 100 == 0) VeltoColorSetTestPattern(i % 200 == 0 ? 11 : 0);
    }
  });
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      std::vector<std::uint8_t> out(256 * 16 * 4);
      while (frames < kFrames) {
        ASSERT_EQ(VeltoCopyIOSurfaceBGRA(s.get(), out.data(), out.size()), out.size());
        ++frames;
        // Neither table yields 0 or 255, so these bytes mark a pattern frame, which is no mix.
        if (out[3] == 255 && out[0] == 0 && out[4 * 255] == 255) continue;  // the wedge
        for (std::size_t i = 0; i < out.size(); i += 4) {
          if (out[i] != out[0] || out[i + 2] != out[0]) {
            ++mixed;
            break;
          }
        }
      }
    });
  }
  readers.clear();
  writer.join();
  EXPECT_GT(frames.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
}

// References taken and dropped from many threads: the surface survives until the last one goes.
TEST(SurfaceConcurrency, ReferencesFromManyThreads) {
  Result<Surface> made = Surface::Create(16, 16);
  ASSERT_TRUE(made.ok());
  Surface owner = std::move(*made);
  {
    // Leaving the block joins the threads, so the checks on owner run after their last release.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&owner] {
        for (int i = 0; i < 5000; ++i) {
          Surface extra = owner.Retain();
          ASSERT_EQ(extra.Width(), 16);
          VeltoReleaseIOSurface(VeltoRetainIOSurface(extra.get()));
        }
      });
    }
  }
  EXPECT_EQ(owner.Width(), 16);
  EXPECT_NE(::fcntl(owner.Descriptor(), F_GETFD), -1);
}

}  // namespace
}  // namespace velto::ingest::frames
