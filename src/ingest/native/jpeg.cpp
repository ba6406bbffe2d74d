/*
 * Turns a surface into a JPEG held in a heap buffer that the caller owns. The pixels,
 * colour-corrected when that is active, are scaled or copied into a private packed image, blended
 * over black there and then compressed. Each failing stage returns its own code, and the outputs
 * are written only on success. The caller hands the buffer back through VeltoFreeBuffer.
 */
#include "ingest/native/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "ingest/native/color.h"
#include "libyuv/scale_argb.h"

namespace velto::ingest::native {

namespace {

using Bytes = std::unique_ptr<std::uint8_t[]>;

// Reports exhausted memory as null instead of throwing, so the encoder can fall back or return a
// code. The bytes start uninitialised.
Bytes allocate(std::size_t n) {
  try {
    return std::make_unique_for_overwrite<std::uint8_t[]>(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
struct TjBufferDeleter {
  void operator()(unsigned char* p) const { tjFree(p); }
};

// Straight alpha over opaque black: each colour scaled by its alpha, alpha made opaque. Opaque
// frames, the usual case, pass through untouched.
void overBlack(std::uint8_t* px, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint8_t* p = px + i * 4;
    const unsigned a = p[3];
    if (a == 255) continue;
    // Adding 127 rounds to nearest: colour 200 at alpha 128 gives 25727 / 255 = 100.
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * a + 127) / 255);
    p[3] = 255;
  }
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
    // Anything but a full copy is discarded, and the surface's own pixels are used below.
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

  // Capped at 1, so small pictures are never enlarged. 1920 x 1080 with longestEdge 320 becomes
  // 320 x 180; the floor of 1 below keeps very thin pictures from rounding to zero.
  const double scale = std::min(1.0, static_cast<double>(longestEdge) / std::max(width, height));
  const auto outW = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(width * scale)));
  const auto outH = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(height * scale)));
  const std::size_t outRow = static_cast<std::size_t>(outW) * 4;
  const Bytes scaled = allocate(outRow * static_cast<std::size_t>(outH));
  if (!scaled) return kJpegRenderFailed;
  if (outW == width && outH == height) {
    // Row by row, because the source stride may exceed the packed row. A copy is needed even at
    // equal size, since overBlack writes in place and must not alter the surface.
    for (std::int32_t y = 0; y < height; ++y) {
      std::copy_n(image + static_cast<std::size_t>(y) * imageStride, outRow, scaled.get() + y * outRow);
    }
  } else if (libyuv::ARGBScale(image, static_cast<int>(imageStride), width, height, scaled.get(),
                               static_cast<int>(outRow), outW, outH, libyuv::kFilterBox) != 0) {
    return kJpegRenderFailed;
  }
  corrected.reset();
  overBlack(scaled.get(), static_cast<std::size_t>(outW) * static_cast<std::size_t>(outH));

  const std::unique_ptr<void, TjDeleter> tj(tjInitCompress());
  if (!tj) return kJpegNoWriter;
  unsigned char* jpegRaw = nullptr;
  unsigned long jpegSize = 0;  // NOLINT(google-runtime-int): the library's type
  // BGRX ignores the fourth byte, so alpha has to be blended in beforehand.
  const int rc = tjCompress2(tj.get(), scaled.get(), outW, static_cast<int>(outRow), outH, TJPF_BGRX,
                             &jpegRaw, &jpegSize, TJSAMP_420, std::clamp(quality, 1, 100), 0);
  // Owned before rc is checked, so a failed compression still frees its buffer.
  const std::unique_ptr<unsigned char, TjBufferDeleter> jpeg(jpegRaw);
  if (rc != 0 || !jpeg || jpegSize == 0) return kJpegWriteFailed;

  // Copied out of the library's buffer because VeltoFreeBuffer releases with delete[], not tjFree.
  Bytes result = allocate(jpegSize);
  if (!result) return kJpegNoBuffer;
  std::copy_n(jpeg.get(), jpegSize, result.get());
  *out = result.release();
  *outLen = jpegSize;
  return kJpegOk;
}

void VeltoFreeBuffer(std::uint8_t* buffer) {
  // Frees on scope exit; null is harmless.
  const Bytes owned(buffer);
}

}  // namespace velto::ingest::native
