#include "ingest/frames/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "ingest/frames/color.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale_argb.h"

namespace velto::ingest::frames {

namespace {

using Bytes = std::unique_ptr<std::uint8_t[]>;

Bytes allocate(std::size_t n) {
  try {
    return std::make_unique_for_overwrite<std::uint8_t[]>(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool ensure(std::vector<std::uint8_t>& v, std::size_t n) {
  try {
    if (v.size() < n) v.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};

// The working memory of one preview, kept between calls: fresh buffers of this size come straight
// from the kernel and cost more in page faults than the scaling itself.
struct Scratch {
  std::vector<std::uint8_t> steps[2];
  std::vector<std::uint8_t> scaled;
  std::vector<std::uint8_t> jpeg;
  std::unique_ptr<void, TjDeleter> tj;
};

std::mutex gScratchMu;
Scratch gScratch;  // guarded by gScratchMu

// libyuv takes strides as int: every stride stays size_t up to this check and the calls after it.
bool fitsInt(std::size_t stride) {
  return stride <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

// Scales image (width x height, stride bytes apart, stride checked with fitsInt) into out
// (outW x outH, packed).
bool scaleInto(Scratch& sc, const std::uint8_t* image, std::size_t stride, std::int32_t width,
               std::int32_t height, std::uint8_t* out, std::int32_t outW, std::int32_t outH) {
  const std::size_t outRow = static_cast<std::size_t>(outW) * 4;
  if (outW == width && outH == height) {
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
      std::copy_n(image + y * stride, outRow, out + y * outRow);
    }
    return true;
  }
  // libyuv's ARGB box filter averages every pixel only for exact quarters and halves; larger steps
  // sample a few rows and alias fine detail. So shrink by exact factors of 4 or 2 (a trailing partial
  // block left out) while the picture is at least twice the target, then take the last, smaller step.
  std::int32_t w = width;
  std::int32_t h = height;
  for (int i = 0; w >= 2 * outW && h >= 2 * outH; i ^= 1) {
    const std::int32_t f = w >= 4 * outW && h >= 4 * outH ? 4 : 2;
    const std::int32_t sw = w / f;
    const std::int32_t sh = h / f;
    if (!ensure(sc.steps[i], static_cast<std::size_t>(sw) * 4 * static_cast<std::size_t>(sh))) return false;
    if (libyuv::ARGBScale(image, static_cast<int>(stride), sw * f, sh * f, sc.steps[i].data(), sw * 4, sw, sh,
                          libyuv::kFilterBox) != 0) {
      return false;
    }
    image = sc.steps[i].data();
    stride = static_cast<std::size_t>(sw) * 4;
    w = sw;
    h = sh;
  }
  return libyuv::ARGBScale(image, static_cast<int>(stride), w, h, out, static_cast<int>(outRow), outW, outH,
                           libyuv::kFilterBox) == 0;
}

}  // namespace

int VeltoEncodeIOSurfaceToJpeg(VeltoSurface* surface, std::int32_t longestEdge, std::int32_t quality,
                               std::uint8_t** out, std::size_t* outLen) {
  if (surface == nullptr || longestEdge <= 0 || out == nullptr || outLen == nullptr) return kJpegBadArgument;
  const std::int32_t width = VeltoIOSurfaceGetWidth(surface);
  const std::int32_t height = VeltoIOSurfaceGetHeight(surface);
  const std::size_t packedRow = static_cast<std::size_t>(width) * 4;

  // The picture to scale: a corrected (or test-pattern) packed copy when colour work is on, else the
  // surface's own pixels, uncorrected.
  const std::uint8_t* image = nullptr;
  std::size_t imageStride = 0;
  Bytes corrected;
  if (VeltoColorIsActive() && width > 0 && height > 0) {
    const std::size_t n = packedRow * static_cast<std::size_t>(height);
    corrected = allocate(n);
    if (corrected && VeltoCopyIOSurfaceBGRA(surface, corrected.get(), n) == n) {
      image = corrected.get();
      imageStride = packedRow;
    } else {
      corrected.reset();
    }
  }
  if (image == nullptr) {
    image = VeltoIOSurfaceGetBaseAddress(surface);
    imageStride = VeltoIOSurfaceGetBytesPerRow(surface);
    if (image == nullptr || width <= 0 || height <= 0 || imageStride < packedRow) return kJpegNoImage;
  }
  if (!fitsInt(imageStride) || !fitsInt(packedRow)) return kJpegNoImage;

  // Concurrent previews are rare; the one that finds the scratch memory busy brings its own.
  std::unique_lock lock(gScratchMu, std::try_to_lock);
  Scratch ownScratch;
  Scratch& sc = lock.owns_lock() ? gScratch : ownScratch;

  const double scale = std::min(1.0, static_cast<double>(longestEdge) / std::max(width, height));
  const auto outW = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(width * scale)));
  const auto outH = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(height * scale)));
  const std::size_t outPixels = static_cast<std::size_t>(outW) * static_cast<std::size_t>(outH);
  if (!ensure(sc.scaled, outPixels * 4) ||
      !scaleInto(sc, image, imageStride, width, height, sc.scaled.data(), outW, outH)) {
    return kJpegRenderFailed;
  }
  corrected.reset();
  // Over opaque black: each colour scaled by its alpha (straight alpha), so that transparent
  // pixels come out black; opaque ones are left exactly as they are. The encoder ignores alpha.
  libyuv::ARGBAttenuate(sc.scaled.data(), outW * 4, sc.scaled.data(), outW * 4, outW, outH);

  if (!sc.tj) sc.tj.reset(tjInitCompress());
  if (!sc.tj) return kJpegNoWriter;
  const unsigned long capacity =
      tjBufSize(outW, outH, TJSAMP_420);  // NOLINT(google-runtime-int): the library's type
  if (capacity == static_cast<unsigned long>(-1) || !ensure(sc.jpeg, capacity))
    return kJpegWriteFailed;  // NOLINT
  unsigned char* jpeg = sc.jpeg.data();
  unsigned long jpegSize = capacity;  // NOLINT(google-runtime-int)
  if (tjCompress2(sc.tj.get(), sc.scaled.data(), outW, outW * 4, outH, TJPF_BGRX, &jpeg, &jpegSize,
                  TJSAMP_420, std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0 ||
      jpegSize == 0) {
    return kJpegWriteFailed;
  }

  Bytes result = allocate(jpegSize);
  if (!result) return kJpegNoBuffer;
  std::copy_n(sc.jpeg.data(), jpegSize, result.get());
  *out = result.release();
  *outLen = jpegSize;
  return kJpegOk;
}

void VeltoFreeBuffer(std::uint8_t* buffer) {
  const Bytes owned(buffer);
}

}  // namespace velto::ingest::frames
