// Shared surfaces: reference-counted BGRA frames that another process can see. The IOSurface names
// below are kept for the contract; on Linux a surface is a sealed memfd holding a SurfaceHeader and
// the pixels, passed between processes as its descriptor.
// Every function here may be called from any thread; the reference count is atomic. A surface's
// size and layout never change after creation; its pixels may be rewritten by the creator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/fd.h"

namespace velto::ingest::frames {

inline constexpr std::uint32_t kPixelFormatBGRA = 0x42475241;  // "BGRA"
inline constexpr std::uint32_t kSurfaceMagic = 0x46525356;     // "VSRF" in little-endian bytes
inline constexpr std::uint16_t kSurfaceVersion = 1;
inline constexpr std::int32_t kMaxSurfaceDimension = 8192;
// Where Create puts the pixels: a page boundary, so rows start aligned for vector loads.
inline constexpr std::uint64_t kSurfacePixelOffset = 4096;
// A received surface's pixels must start on a multiple of this (one AVX-512 vector, one cache
// line), and at most kMaxSurfacePixelOffset bytes into the file.
inline constexpr std::uint64_t kSurfacePixelAlign = 64;
inline constexpr std::uint64_t kMaxSurfacePixelOffset = 65536;
// Rows may be padded by at most this many bytes beyond width * 4. Real pools align rows to 64 to
// 256 bytes; the bound keeps every stride far below 2^31 (int-taking pixel libraries) and the
// mapping of the largest surface near 300 MiB, whatever a sparse file claims.
inline constexpr std::uint64_t kMaxSurfaceRowPadding = 4096;
inline constexpr std::size_t kMaxSurfaceBytesPerRow =
    static_cast<std::size_t>(kMaxSurfaceDimension) * 4 + kMaxSurfaceRowPadding;

// The first 64 bytes of the memory, little-endian. A receiver trusts none of it until Open has
// checked it against the file, and afterwards uses only its own checked copy: the sender can
// still write to the shared page.
struct SurfaceHeader {
  std::uint32_t magic;            // kSurfaceMagic
  std::uint16_t version;          // kSurfaceVersion
  std::uint16_t headerSize;       // sizeof(SurfaceHeader)
  std::uint32_t width;            // pixels, 1..8192
  std::uint32_t height;           // rows, 1..8192
  std::uint32_t bytesPerRow;      // width * 4 .. width * 4 + kMaxSurfaceRowPadding
  std::uint32_t pixelFormat;      // kPixelFormatBGRA
  std::uint32_t bytesPerElement;  // 4
  std::uint32_t reserved0;
  std::uint64_t pixelOffset;  // byte offset of row 0 from the start of the file, a multiple of 64
  std::uint8_t reserved[24];
};
static_assert(sizeof(SurfaceHeader) == 64);

// Every refusal of Open and Create carries this kind.
inline constexpr ErrorKind kInvalidSurface{"invalid surface"};
// Open's refusals of a well-formed surface that is not BGRA with rows of at least width × 4 bytes
// also carry this kind: a receiver reports those as not matching the frame they came with.
inline constexpr ErrorKind kSurfaceNotBGRA{"surface not BGRA"};
// The other refusals of Open, each under kInvalidSurface as well, so a receiver can say why a
// frame vanished: not a sealed memory file; a header of another format or version; a width,
// height, row length or pixel offset outside the bounds above; a file that does not hold its rows.
inline constexpr ErrorKind kSurfaceUnsealed{"surface not a sealed memory file"};
inline constexpr ErrorKind kSurfaceBadHeader{"surface header unknown"};
inline constexpr ErrorKind kSurfaceOutOfRange{"surface layout out of range"};
inline constexpr ErrorKind kSurfaceShortFile{"surface file too short"};

// One mapped surface; opaque. Created with one reference, freed (unmapped, closed) by the release
// that drops the last one.
struct VeltoSurface;

// Adds one reference and returns the same surface; none stays none.
VeltoSurface* VeltoRetainIOSurface(VeltoSurface* surface);
// Drops one reference; none is ignored.
void VeltoReleaseIOSurface(VeltoSurface* surface);

// A new all-black surface (every byte 0, alpha included) with packed rows; the caller owns its one
// reference. None when width or height is 0 or less, above 8192, or the system refuses memory.
VeltoSurface* VeltoCreateBlackIOSurface(std::int32_t width, std::int32_t height);

// Copies the frame packed (width * 4 bytes per row) into dst, drawing the armed test pattern instead
// of reading the surface, or applying the colour curve in the same pass. Returns width * 4 * height.
// When that is more than capacity nothing is copied and the needed size comes back all the same, so
// callers compare the answer with the size they expect. No surface, no dst or a surface with short
// rows: 0. Real-time safe: no allocation, no lock but the 256-byte curve snapshot.
std::size_t VeltoCopyIOSurfaceBGRA(VeltoSurface* surface, std::uint8_t* dst, std::size_t capacity);

// Layout of a surface (0 or null for none). The base address points at row 0; rows are
// bytes-per-row apart. Read-only for surfaces opened from another process.
std::int32_t VeltoIOSurfaceGetWidth(const VeltoSurface* surface);
std::int32_t VeltoIOSurfaceGetHeight(const VeltoSurface* surface);
std::size_t VeltoIOSurfaceGetBytesPerRow(const VeltoSurface* surface);
std::uint32_t VeltoIOSurfaceGetPixelFormat(const VeltoSurface* surface);
const std::uint8_t* VeltoIOSurfaceGetBaseAddress(const VeltoSurface* surface);

// Owns one reference to a surface and releases it exactly once. Move-only; Retain makes another
// owner of the same surface.
class Surface {
 public:
  Surface() = default;
  Surface(Surface&& other) noexcept;
  Surface& operator=(Surface&& other) noexcept;
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  ~Surface();

  // Takes over the one reference the caller holds.
  static Surface Adopt(VeltoSurface* surface) noexcept;

  // A new zero-filled surface in a memfd sealed against shrinking and growing, mapped for writing
  // by this process. bytesPerRow 0 means packed rows (width * 4).
  static Result<Surface> Create(std::int32_t width, std::int32_t height, std::uint32_t bytesPerRow = 0);

  // Maps a descriptor received from another process read-only, after checking that it is sealed
  // against shrinking and growing, that its header is well formed (BGRA, 4 bytes per element,
  // width and height 1..8192, bytes per row from width * 4 to width * 4 + kMaxSurfaceRowPadding,
  // pixel offset aligned and bounded as above) and that the file holds every row. Only the bytes
  // up to the end of the last row are mapped. Anything else is refused (kInvalidSurface) before
  // mapping. Takes the descriptor in all cases.
  static Result<Surface> Open(Fd fd);

  Surface Retain() const noexcept;
  // Gives up ownership of the reference without releasing it.
  VeltoSurface* release() noexcept;
  VeltoSurface* get() const noexcept { return s_; }
  explicit operator bool() const noexcept { return s_ != nullptr; }

  // The memfd to send to another process (SCM_RIGHTS duplicates it); stays owned by the surface.
  int Descriptor() const noexcept;
  std::int32_t Width() const noexcept { return VeltoIOSurfaceGetWidth(s_); }
  std::int32_t Height() const noexcept { return VeltoIOSurfaceGetHeight(s_); }
  std::size_t BytesPerRow() const noexcept { return VeltoIOSurfaceGetBytesPerRow(s_); }
  std::uint32_t PixelFormat() const noexcept { return VeltoIOSurfaceGetPixelFormat(s_); }
  const std::uint8_t* Pixels() const noexcept { return VeltoIOSurfaceGetBaseAddress(s_); }
  // Bytes of address space this surface's mapping takes (0 for none).
  std::size_t MappedBytes() const noexcept;
  // Row 0 for writing, or null when this process mapped the surface read-only (Open).
  std::uint8_t* MutablePixels() const noexcept;

 private:
  explicit Surface(VeltoSurface* s) noexcept : s_(s) {}
  VeltoSurface* s_ = nullptr;
};

}  // namespace velto::ingest::frames
