// Shared pieces of the frame-service tests: a fixture that leaves the process-wide colour state off
// before and after each test, and surfaces filled with a known picture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include "ingest/frames/color.h"
#include "ingest/frames/surface.h"

namespace velto::ingest::frames::testing {

class ColorStateTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    VeltoColorSetCurve(nullptr, 0);
    VeltoColorSetTestPattern(0);
  }
};

struct Bgra {
  std::uint8_t b, g, r, a;
};

// A surface whose pixel (x, y) is paint(x, y); rows padded when bytesPerRow says so.
inline Surface PaintedSurface(std::int32_t width, std::int32_t height,
                              const std::function<Bgra(int, int)>& paint, std::uint32_t bytesPerRow = 0) {
  Result<Surface> s = Surface::Create(width, height, bytesPerRow);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
  if (!s.ok()) return {};
  std::uint8_t* base = s->MutablePixels();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Bgra c = paint(x, y);
      std::uint8_t* p =
          base + static_cast<std::size_t>(y) * s->BytesPerRow() + static_cast<std::size_t>(x) * 4;
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = c.a;
    }
  }
  return std::move(*s);
}

// A surface whose rows all equal paint(x); quick even for UHD frames in unoptimised builds.
inline Surface RowSurface(std::int32_t width, std::int32_t height, const std::function<Bgra(int)>& paint) {
  Surface row = PaintedSurface(width, 1, [&paint](int x, int) { return paint(x); });
  Result<Surface> s = Surface::Create(width, height);
  EXPECT_TRUE(s.ok());
  if (!row || !s.ok()) return {};
  for (int y = 0; y < height; ++y) {
    std::memcpy(s->MutablePixels() + static_cast<std::size_t>(y) * s->BytesPerRow(), row.Pixels(),
                static_cast<std::size_t>(width) * 4);
  }
  return std::move(*s);
}

inline Surface SolidSurface(std::int32_t width, std::int32_t height, Bgra c) {
  return RowSurface(width, height, [c](int) { return c; });
}

}  // namespace velto::ingest::frames::testing
