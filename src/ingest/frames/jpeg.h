// JPEG previews of shared surfaces for the window and the status of a source: scaled down to a
// longest edge (never enlarged), with the colour correction or the armed test pattern applied,
// composited over black. Any thread; each call works on its own buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ingest/frames/surface.h"

namespace velto::ingest::frames {

// Result codes of VeltoEncodeIOSurfaceToJpeg.
inline constexpr int kJpegOk = 0;
inline constexpr int kJpegBadArgument = -1;  // no surface, longest edge 0 or less, or an out argument missing
inline constexpr int kJpegNoImage = -2;      // no image could be made of the surface
inline constexpr int kJpegRenderFailed = -3;
inline constexpr int kJpegNoWriter = -4;
inline constexpr int kJpegWriteFailed = -5;  // the writer failed or wrote nothing
inline constexpr int kJpegNoBuffer = -6;     // the out buffer could not be allocated

// Encodes the surface at quality percent (clamped to 1..100). On kJpegOk *out and *outLen are set
// and the caller frees *out with VeltoFreeBuffer; on any other code they are left untouched.
int VeltoEncodeIOSurfaceToJpeg(VeltoSurface* surface, std::int32_t longestEdge, std::int32_t quality,
                               std::uint8_t** out, std::size_t* outLen);

// Frees a buffer returned by the encoder; null is ignored.
void VeltoFreeBuffer(std::uint8_t* buffer);

}  // namespace velto::ingest::frames
