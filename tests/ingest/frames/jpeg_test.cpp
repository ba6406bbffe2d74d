#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "ingest/frames/color.h"
#include "ingest/frames/jpeg.h"
#include "frames_fixture.h"

namespace velto::ingest::frames {
namespace {

using testing::Bgra;
using testing::ColorStateTest;
using testing::PaintedSurface;
using testing::RowSurface;
using testing::SolidSurface;

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgrx;
  int at(int x, int y, int channel) const {
    return bgrx[(static_cast<std::size_t>(y) * width + x) * 4 + channel];
  }
};

// Runs the preview path and decodes its JPEG with an independent decoder.
Decoded preview(const Surface& s, int edge, int quality = 90) {
  std::uint8_t* jpeg = nullptr;
  std::size_t len = 0;
  const int rc = VeltoEncodeIOSurfaceToJpeg(s.get(), edge, quality, &jpeg, &len);
  EXPECT_EQ(rc, kJpegOk);
  Decoded d;
  if (rc != kJpegOk) return d;
  const std::unique_ptr<std::uint8_t, void (*)(std::uint8_t*)> owned(jpeg, VeltoFreeBuffer);
  EXPECT_GT(len, 2U);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8) << "starts with a JPEG marker";
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg, len, &d.width, &d.height, &sub, &space), 0);
  d.bgrx.resize(static_cast<std::size_t>(d.width) * d.height * 4);
  EXPECT_EQ(tjDecompress2(tj, jpeg, len, d.bgrx.data(), d.width, 0, d.height, TJPF_BGRX, 0), 0);
  tjDestroy(tj);
  return d;
}

using JpegPreview = ColorStateTest;

TEST_F(JpegPreview, ScalesToTheLongestEdgeAndNeverEnlarges) {
  struct Case {
    int w, h, edge, wantW, wantH;
  };
  for (const Case c :
       {Case{3840, 2160, 320, 320, 180}, Case{200, 100, 320, 200, 100}, Case{400, 1000, 320, 128, 320},
        Case{1920, 1080, 320, 320, 180}, Case{7, 3000, 100, 1, 100}}) {
    Surface s = SolidSurface(c.w, c.h, Bgra{40, 80, 120, 255});
    const Decoded d = preview(s, c.edge);
    EXPECT_EQ(d.width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(d.height, c.wantH) << c.w << "x" << c.h;
    if (d.width > 0) {
      EXPECT_NEAR(d.at(d.width / 2, d.height / 2, 2), 120, 3);
    }
  }
}

// Fine detail averages out instead of aliasing: stripes one pixel in four lit read as a quarter grey.
TEST_F(JpegPreview, ScalingAveragesEveryPixel) {
  for (const auto& [w, h] : {std::pair{3840, 2160}, std::pair{1920, 1080}, std::pair{2560, 1440}}) {
    Surface s = RowSurface(w, h, [](int x) {
      const std::uint8_t v = x % 4 == 0 ? 255 : 0;
      return Bgra{v, v, v, 255};
    });
    const Decoded d = preview(s, 320);
    ASSERT_EQ(d.width, 320);
    for (int x = 10; x < 310; x += 37) EXPECT_NEAR(d.at(x, d.height / 2, 1), 64, 6) << w << " column " << x;
  }
}

TEST_F(JpegPreview, BadArgumentsAndBlackSurfaces) {
  Surface s = Surface::Adopt(VeltoCreateBlackIOSurface(64, 64));
  std::uint8_t* out = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(VeltoEncodeIOSurfaceToJpeg(nullptr, 320, 70, &out, &len), kJpegBadArgument);
  EXPECT_EQ(VeltoEncodeIOSurfaceToJpeg(s.get(), 0, 70, &out, &len), kJpegBadArgument);
  EXPECT_EQ(VeltoEncodeIOSurfaceToJpeg(s.get(), -5, 70, &out, &len), kJpegBadArgument);
  EXPECT_EQ(VeltoEncodeIOSurfaceToJpeg(s.get(), 320, 70, nullptr, &len), kJpegBadArgument);
  EXPECT_EQ(VeltoEncodeIOSurfaceToJpeg(s.get(), 320, 70, &out, nullptr), kJpegBadArgument);
  EXPECT_EQ(out, nullptr);
  VeltoFreeBuffer(nullptr);
  // Out-of-range qualities are clamped, not refused.
  for (int q : {0, 101}) EXPECT_EQ(preview(s, 32, q).width, 32);
  const Decoded d = preview(s, 32);
  for (std::size_t i = 0; i < d.bgrx.size(); i += 4) ASSERT_LE(d.bgrx[i + 2], 2) << "black stays black";
}

TEST_F(JpegPreview, TransparentPixelsComeOutBlack) {
  // Left half fully transparent with colour behind it, right half opaque.
  Surface s = PaintedSurface(64, 32, [](int x, int) {
    return x < 32 ? Bgra{200, 200, 200, 0} : Bgra{200, 200, 200, 255};
  });
  const Decoded d = preview(s, 64);
  EXPECT_LE(d.at(8, 16, 1), 3);
  EXPECT_NEAR(d.at(56, 16, 1), 200, 3);
}

// The wedge and a curve-corrected gradient through the whole preview path (copy, look-up, box
// scaling, encoding), read back by a decoder: every band and sample within JPEG tolerance.
TEST_F(JpegPreview, ShowsTheWedgeAndTheCorrectedPicture) {
  Surface s = PaintedSurface(2200, 200, [](int x, int) {
    const auto v = static_cast<std::uint8_t>(16 + x * 219 / 2199);  // legal-range ramp 16..235
    return Bgra{v, v, v, 255};
  });
  VeltoColorSetTestPattern(11);
  const Decoded wedge = preview(s, 1100);
  ASSERT_EQ(wedge.width, 1100);
  const int bands[] = {0, 26, 51, 77, 102, 128, 153, 179, 204, 230, 255};
  for (int k = 0; k < 11; ++k) {
    const int x = k * 100 + 50;
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(wedge.at(x, 50, c), bands[k], 3) << "band " << k << " channel " << c;
  }

  VeltoColorSetTestPattern(0);
  ApplyColorSettings("legal", false, 0, 2.0, 1);
  const ColorCurve curve = BuildColorCurve("legal", 0, 2.0, 1);
  const Decoded ramp = preview(s, 1100);
  ASSERT_EQ(ramp.width, 1100);
  const auto ramped = [](int sx) { return 16 + sx * 219 / 2199; };
  for (int x = 5; x < 1100; x += 55) {
    // Halving averages two source columns, each corrected before scaling.
    const int want = (curve[ramped(2 * x)] + curve[ramped(2 * x + 1)] + 1) / 2;
    EXPECT_NEAR(ramp.at(x, 50, 1), want, 4) << "column " << x;
  }
  // The correction is what the preview shows: the uncorrected ramp is far from it in the shadows.
  ApplyColorSettings("full", false, 0, 1, 1);
  const Decoded plain = preview(s, 1100);
  EXPECT_NEAR(plain.at(110, 50, 1), ramped(220), 3);
  EXPECT_GT(ramp.at(110, 50, 1) - plain.at(110, 50, 1), 30);
}

}  // namespace
}  // namespace velto::ingest::frames
