/*
 * Creates, checks, maps and copies BGRA frames that live in sealed memory files. Create sizes and
 * seals a new file and maps it for writing; Open validates a received descriptor and maps it
 * read-only. Both end in one VeltoSurface that owns the descriptor and the mapping. Surface
 * handles and the plain functions share the atomic count inside it, and the release that drops the
 * last reference deletes the object. Getters and the copy loop take the layout from its checked
 * fields, not from the shared page.
 */
#include "ingest/frames/surface.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ingest/frames/color.h"
#include "ingest/frames/pixel_ops.h"

namespace velto::ingest::frames {

namespace {

// Owns one mmap range. Moving nulls the source, so a range handed from Create or Open into a
// VeltoSurface is unmapped once, by its last holder.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* addr, std::size_t len) noexcept : addr_(addr), len_(len) {}
  Mapping(Mapping&& o) noexcept : addr_(std::exchange(o.addr_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  Mapping& operator=(Mapping&&) = delete;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (addr_ != nullptr) ::munmap(addr_, len_);
  }
  std::uint8_t* bytes() const noexcept { return static_cast<std::uint8_t*>(addr_); }
  std::size_t size() const noexcept { return len_; }

 private:
  void* addr_ = nullptr;
  std::size_t len_ = 0;
};

Error invalid(std::string message) {
  return Error(kInvalidSurface, std::move(message));
}

// A refusal of kInvalidSurface whose cause carries the finer kind.
Error refused(const ErrorKind& kind, std::string message) {
  return Error::Wrap(kInvalidSurface, "", Error(kind, std::move(message)));
}

Error notBGRA(std::string message) {
  return refused(kSurfaceNotBGRA, std::move(message));
}

// The bytes a surface needs: the header's offset plus every row, the last one unpadded.
std::uint64_t neededBytes(std::uint64_t pixelOffset, std::uint32_t width, std::uint32_t height,
                          std::uint32_t bytesPerRow) {
  // Widened to 64 bits before multiplying. height must be at least 1, or height - 1 wraps. Offset
  // 4096, width 100, height 3 and 512 bytes per row give 4096 + 1024 + 400 = 5520.
  return pixelOffset + std::uint64_t{bytesPerRow} * (height - 1) + std::uint64_t{width} * 4;
}

// The upper limit also makes the casts to int32_t in the VeltoSurface constructor lossless.
bool validDimension(std::uint32_t v) {
  return v >= 1 && v <= static_cast<std::uint32_t>(kMaxSurfaceDimension);
}

// Callers first check that the row holds width * 4 bytes: the subtraction is unsigned and would
// wrap for a shorter one. A width of 1920 allows 7680 to 11776 bytes per row.
bool paddingInBounds(std::uint32_t width, std::uint64_t bytesPerRow) {
  return bytesPerRow - std::uint64_t{width} * 4 <= kMaxSurfaceRowPadding;
}

}  // namespace

// Member order matters: map is initialised before mappedBytes and the pixel pointers, which read
// it, and on destruction the mapping goes before the descriptor.
struct VeltoSurface {
  // Tests nothing itself: the header values must have passed the checks in Create or Open, or the
  // pointer sum could leave the mapping.
  VeltoSurface(Fd f, Mapping m, const SurfaceHeader& h, bool writable)
      : fd(std::move(f)),
        map(std::move(m)),
        width(static_cast<std::int32_t>(h.width)),
        height(static_cast<std::int32_t>(h.height)),
        bytesPerRow(h.bytesPerRow),
        mappedBytes(map.size()),
        pixelFormat(h.pixelFormat),
        pixels(map.bytes() + h.pixelOffset),
        mutablePixels(writable ? map.bytes() + h.pixelOffset : nullptr) {}

  // The initial reference belongs to the Surface that Create or Open returns.
  std::atomic<std::int32_t> refs{1};
  Fd fd;
  Mapping map;
  // The checked copy of the header; the shared page itself may change under us.
  const std::int32_t width;
  const std::int32_t height;
  const std::size_t bytesPerRow;
  const std::size_t mappedBytes;
  const std::uint32_t pixelFormat;
  const std::uint8_t* const pixels;
  // Null after Open, since a write through its PROT_READ mapping would fault.
  std::uint8_t* const mutablePixels;
};

VeltoSurface* VeltoRetainIOSurface(VeltoSurface* surface) {
  // Relaxed is enough: the caller already holds a reference, so the object cannot go away
  // meanwhile, and adding one publishes no data.
  if (surface != nullptr) surface->refs.fetch_add(1, std::memory_order_relaxed);
  return surface;
}

void VeltoReleaseIOSurface(VeltoSurface* surface) {
  if (surface == nullptr) return;
  // fetch_sub returns the count before the drop, so 1 means this was the last reference. acq_rel
  // orders the other threads' earlier uses of the surface before the deletion.
  if (surface->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const std::unique_ptr<VeltoSurface> last(surface);
  }
}

std::int32_t VeltoIOSurfaceGetWidth(const VeltoSurface* s) {
  return s != nullptr ? s->width : 0;
}
std::int32_t VeltoIOSurfaceGetHeight(const VeltoSurface* s) {
  return s != nullptr ? s->height : 0;
}
std::size_t VeltoIOSurfaceGetBytesPerRow(const VeltoSurface* s) {
  return s != nullptr ? s->bytesPerRow : 0;
}
std::uint32_t VeltoIOSurfaceGetPixelFormat(const VeltoSurface* s) {
  return s != nullptr ? s->pixelFormat : 0;
}
const std::uint8_t* VeltoIOSurfaceGetBaseAddress(const VeltoSurface* s) {
  return s != nullptr ? s->pixels : nullptr;
}

Surface::Surface(Surface&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}

Surface& Surface::operator=(Surface&& other) noexcept {
  // The inner exchange empties other, the outer one installs its pointer and hands back the old
  // one. The old reference is dropped after s_ already holds the new surface.
  if (this != &other) VeltoReleaseIOSurface(std::exchange(s_, std::exchange(other.s_, nullptr)));
  return *this;
}

Surface::~Surface() {
  VeltoReleaseIOSurface(s_);
}

// The count is not raised, so the caller must not release the same reference again.
Surface Surface::Adopt(VeltoSurface* surface) noexcept {
  return Surface(surface);
}

Surface Surface::Retain() const noexcept {
  return Surface(VeltoRetainIOSurface(s_));
}

// The caller must later release the pointer or adopt it again, or the surface leaks.
VeltoSurface* Surface::release() noexcept {
  return std::exchange(s_, nullptr);
}

int Surface::Descriptor() const noexcept {
  return s_ != nullptr ? s_->fd.get() : -1;
}

std::size_t Surface::MappedBytes() const noexcept {
  return s_ != nullptr ? s_->mappedBytes : 0;
}

std::uint8_t* Surface::MutablePixels() const noexcept {
  return s_ != nullptr ? s_->mutablePixels : nullptr;
}

// The steps depend on each other: size, seal, map, write the header, wrap. On an early return the
// local Fd and Mapping clean up what exists so far.
Result<Surface> Surface::Create(std::int32_t width, std::int32_t height, std::uint32_t bytesPerRow) {
  if (width < 1 || width > kMaxSurfaceDimension || height < 1 || height > kMaxSurfaceDimension) {
    return invalid(fmt::format("surface: size {}x{} out of range", width, height));
  }
  const std::uint32_t packed = static_cast<std::uint32_t>(width) * 4;
  if (bytesPerRow == 0) bytesPerRow = packed;
  if (bytesPerRow < packed || !paddingInBounds(static_cast<std::uint32_t>(width), bytesPerRow)) {
    return invalid(fmt::format("surface: {} bytes per row for a width of {}", bytesPerRow, width));
  }
  SurfaceHeader h{};
  h.magic = kSurfaceMagic;
  h.version = kSurfaceVersion;
  h.headerSize = sizeof(SurfaceHeader);
  h.width = static_cast<std::uint32_t>(width);
  h.height = static_cast<std::uint32_t>(height);
  h.bytesPerRow = bytesPerRow;
  h.pixelFormat = kPixelFormatBGRA;
  h.bytesPerElement = 4;
  h.pixelOffset = kSurfacePixelOffset;
  // Counts the last row in full, unlike neededBytes, so the file passes the size check in Open:
  // 100 x 3 at 512 bytes per row makes 5632 bytes where 5520 are needed.
  const std::size_t size = kSurfacePixelOffset + std::size_t{bytesPerRow} * h.height;

  Fd fd(::memfd_create("velto-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return Error::FromErrno("surface: memfd_create", errno);
  // A fresh memfd reads as zeros, so the surface starts black without touching its pages.
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    return Error::FromErrno("surface: ftruncate", errno);
  // Must follow ftruncate, which F_SEAL_GROW would make fail. F_SEAL_SEAL then stops anyone from
  // adding a write seal later; writing stays open for the creator's pixels.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return Error::FromErrno("surface: seal", errno);
  }
  void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  // mmap signals failure with MAP_FAILED, not null, so the test comes before Mapping takes the
  // address and would try to unmap it.
  if (addr == MAP_FAILED) return Error::FromErrno("surface: mmap", errno);
  Mapping map(addr, size);
  std::memcpy(map.bytes(), &h, sizeof h);
  try {
    // make_unique allocates before it runs the constructor: if that throws, fd and map have not
    // been moved from and still free themselves here.
    return Surface(std::make_unique<VeltoSurface>(std::move(fd), std::move(map), h, true).release());
  } catch (const std::bad_alloc&) {
    return Error::FromErrno("surface: allocate", ENOMEM);
  }
}

// Checks go from the file to its contents, and later ones rely on earlier ones: the padding test
// needs rows that are long enough, the size sum needs bounded fields.
Result<Surface> Surface::Open(Fd fd) {
  if (!fd.valid()) return refused(kSurfaceUnsealed, "surface: no descriptor");
  // Seals before size: with shrinking sealed, the size checked below holds for the life of the
  // mapping, so no read through it can fault.
  const int seals = ::fcntl(fd.get(), F_GET_SEALS);
  if (seals < 0) return refused(kSurfaceUnsealed, "surface: not a sealable memory file");
  // Tests just these two bits, so a file with further seals is accepted and one with a single bit
  // of the pair is not.
  if ((seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) {
    return refused(kSurfaceUnsealed, "surface: not sealed against shrinking and growing");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno("surface: fstat", errno);
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);

  SurfaceHeader h{};
  // This one read is the snapshot that the checks and the VeltoSurface use; reading a field again
  // from the mapping could give a value that was not checked.
  if (::pread(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
    return refused(kSurfaceShortFile, "surface: file shorter than its header");
  }
  if (h.magic != kSurfaceMagic || h.version != kSurfaceVersion || h.headerSize != sizeof(SurfaceHeader)) {
    return refused(kSurfaceBadHeader, "surface: unknown header");
  }
  if (h.pixelFormat != kPixelFormatBGRA || h.bytesPerElement != 4) {
    return notBGRA(fmt::format("surface: pixel format {:x} with {} bytes per element, want BGRA",
                               h.pixelFormat, h.bytesPerElement));
  }
  if (!validDimension(h.width) || !validDimension(h.height)) {
    return refused(kSurfaceOutOfRange, fmt::format("surface: size {}x{} out of range", h.width, h.height));
  }
  if (std::uint64_t{h.bytesPerRow} < std::uint64_t{h.width} * 4) {
    return notBGRA(fmt::format("surface: {} bytes per row for a width of {}", h.bytesPerRow, h.width));
  }
  // A sparse file costs its sender nothing, so its claims bound nothing: the row length and the
  // offset are bounded here, and with them the mapping.
  if (!paddingInBounds(h.width, h.bytesPerRow)) {
    return refused(kSurfaceOutOfRange,
                   fmt::format("surface: {} bytes per row for a width of {} pad more than {} bytes",
                               h.bytesPerRow, h.width, kMaxSurfaceRowPadding));
  }
  // A smaller offset would put pixels on top of the header. What passes is 64, 128 and so on up to
  // 65536.
  if (h.pixelOffset < sizeof(SurfaceHeader) || h.pixelOffset > kMaxSurfacePixelOffset ||
      h.pixelOffset % kSurfacePixelAlign != 0) {
    return refused(kSurfaceOutOfRange,
                   fmt::format("surface: pixel offset {} not a multiple of {} from {} to {}", h.pixelOffset,
                               kSurfacePixelAlign, sizeof(SurfaceHeader), kMaxSurfacePixelOffset));
  }
  // With the bounds above, the largest sum is 65536 + 36864 * 8191 + 32768 = 302,051,328, so
  // neither the addition nor the cast to size_t can overflow.
  const std::uint64_t needed = neededBytes(h.pixelOffset, h.width, h.height, h.bytesPerRow);
  if (needed > fileSize) {
    return refused(kSurfaceShortFile,
                   fmt::format("surface: file of {} bytes too short for {} rows of {} bytes at offset {}",
                               fileSize, h.height, h.bytesPerRow, h.pixelOffset));
  }
  const auto len = static_cast<std::size_t>(needed);
  // Maps from 0 rather than from pixelOffset, because mmap wants a page-aligned offset and the
  // pixels need only 64-byte alignment.
  void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) return Error::FromErrno("surface: mmap", errno);
  Mapping map(addr, len);
  try {
    return Surface(std::make_unique<VeltoSurface>(std::move(fd), std::move(map), h, false).release());
  } catch (const std::bad_alloc&) {
    return Error::FromErrno("surface: allocate", ENOMEM);
  }
}

// Any error from Create is reduced to null, and release() passes the reference on to the caller.
VeltoSurface* VeltoCreateBlackIOSurface(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return nullptr;
  Result<Surface> s = Surface::Create(width, height);
  return s ? s->release() : nullptr;
}

std::size_t VeltoCopyIOSurfaceBGRA(VeltoSurface* surface, std::uint8_t* dst, std::size_t capacity) {
  if (surface == nullptr) return 0;
  const auto width = static_cast<std::size_t>(surface->width);
  const auto height = static_cast<std::size_t>(surface->height);
  const std::size_t rowBytes = width * 4;
  const std::size_t n = rowBytes * height;
  // Comes before the dst check, so a null dst with capacity 0 can ask for the size: 1920 x 1080
  // answers 7680 * 1080 = 8,294,400.
  if (n == 0 || n > capacity) return n;
  if (dst == nullptr) return 0;

  const std::int32_t steps = VeltoColorTestPatternSteps();
  // The pattern takes its size from the surface but reads none of its pixels, and returns before
  // the curve is fetched.
  if (steps >= 2) {
    detail::FillWedge(dst, surface->width, surface->height, rowBytes, steps);
    return n;
  }
  if (surface->bytesPerRow < rowBytes || surface->pixels == nullptr) return 0;

  ColorCurve curve;
  // One snapshot serves the whole frame, so a curve changed during the loop cannot split the
  // picture.
  const bool correct = detail::SnapshotCurve(curve);
  // Packed surfaces go in one call; padded ones row by row. Either way the look-up happens while
  // copying, so the frame crosses memory once.
  const bool packed = surface->bytesPerRow == rowBytes;
  // Packed 1920 x 1080 is one call of 2,073,600 pixels. At 7936 bytes per row it is 1080 calls of
  // 1920 pixels, with src advancing by 7936 and out by 7680, which leaves the padding behind.
  const std::size_t rows = packed ? 1 : height;
  const std::size_t pixelsPerCall = packed ? width * height : width;
  for (std::size_t y = 0; y < rows; ++y) {
    const std::uint8_t* src = surface->pixels + y * surface->bytesPerRow;
    std::uint8_t* out = dst + y * rowBytes;
    if (correct) {
      detail::LookupBgr(src, out, pixelsPerCall, curve.data());
    } else {
      std::memcpy(out, src, pixelsPerCall * 4);
    }
  }
  return n;
}

}  // namespace velto::ingest::frames
