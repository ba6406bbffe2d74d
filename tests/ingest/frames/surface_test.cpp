/*
 * Tests the life of a shared-memory surface: creation, hand-over through a Unix socket, reference
 * counting and the copy into a packed buffer. Memory files with hand-made headers, sizes and seals
 * go through Surface::Open, which must refuse the malformed ones. A receiver works from its own
 * checked copy of the header and a read-only mapping of the sender's memory, so later pixel writes
 * show and header writes do not. Frame copies pass through the process-wide colour state, so those
 * tests use the fixture that resets it.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ingest/frames/monotonic.h"
#include "ingest/frames/surface.h"
#include "frames_fixture.h"

namespace velto::ingest::frames {
namespace {

using testing::Bgra;
using testing::ColorStateTest;
using testing::PaintedSurface;

bool fdOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// The permissions column of /proc/self/maps for the mapping holding addr ("r--s", "rw-s").
std::string mappingPerms(const void* addr) {
  std::ifstream maps("/proc/self/maps");
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  // A line starts with the range as lo-hi in hex, then the permissions. The end address is not
  // part of the range, hence the strict comparison; an address in no mapping gives an empty
  // string, which matches no expected value.
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::string perms;
    std::istringstream in(line);
    in >> std::hex >> lo >> dash >> hi >> perms;
    if (a >= lo && a < hi) return perms;
  }
  return "";
}

// A header that Open accepts when the file is long enough and sealed: packed rows, pixels from
// byte 64. Tests start from it and alter fields.
SurfaceHeader goodHeader(std::uint32_t w, std::uint32_t h) {
  SurfaceHeader hd{};
  hd.magic = kSurfaceMagic;
  hd.version = kSurfaceVersion;
  hd.headerSize = sizeof(SurfaceHeader);
  hd.width = w;
  hd.height = h;
  hd.bytesPerRow = w * 4;
  hd.pixelFormat = kPixelFormatBGRA;
  hd.bytesPerElement = 4;
  hd.pixelOffset = 64;
  return hd;
}

// A memfd as a foreign sender might build it: any header, any size, any seals.
Fd foreignMemfd(const SurfaceHeader& hd, off_t size, int seals, bool headerFits = true) {
  // Without MFD_ALLOW_SEALING a memfd starts out sealed against further seals, and F_ADD_SEALS
  // would fail.
  Fd fd(::memfd_create("foreign", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::ftruncate(fd.get(), size), 0);
  if (headerFits) {
    EXPECT_EQ(::pwrite(fd.get(), &hd, sizeof hd, 0), static_cast<ssize_t>(sizeof hd));
    // Writing the header grows a file that is shorter than it, so the wanted size is set again.
    EXPECT_EQ(::ftruncate(fd.get(), size), 0);
  }
  // Seals come last, because a file sealed against shrinking and growing can no longer be resized.
  if (seals != 0) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// Together these fix the file's size. Without the shrink seal the file could be cut while a
// receiver has it mapped, and touching a page past the new end raises SIGBUS.
constexpr int kResize = F_SEAL_SHRINK | F_SEAL_GROW;

TEST(SurfaceOpen, RefusesEverythingButAWellFormedSealedSurface) {
  struct Case {
    const char* name;
    std::function<void(SurfaceHeader&)> edit;
    off_t size;  // 0: exactly what the rows need
    int seals;
    bool ok;
  };
  const std::uint32_t w = 16, h = 8;
  // 64 bytes before the pixels, 7 rows of 64 and a last row of 64 make 576. The last row needs no
  // padding, so 32 bytes of padding a row add 7 * 32, not 8 * 32.
  const off_t exact = 64 + (h - 1) * w * 4 + w * 4;
  // Several cases enlarge the file along with the field, so its length is not what refuses them:
  // height 8193 with rows of 64 bytes needs 64 + 524352 bytes and gets 1 MiB. Padding of 4096
  // bytes a row is still accepted, 4100 is not.
  const Case cases[] = {
      {"well formed", [](SurfaceHeader&) {}, 0, kResize, true},
      {"sealed for good", [](SurfaceHeader&) {}, 0, kResize | F_SEAL_SEAL, true},
      {"padded rows, last row unpadded", [](SurfaceHeader& x) { x.bytesPerRow = 16 * 4 + 32; },
       exact + 7 * 32, kResize, true},
      {"no seals", [](SurfaceHeader&) {}, 0, 0, false},
      {"shrinkable", [](SurfaceHeader&) {}, 0, F_SEAL_GROW, false},
      {"growable", [](SurfaceHeader&) {}, 0, F_SEAL_SHRINK, false},
      {"unsealable for good", [](SurfaceHeader&) {}, 0, F_SEAL_SEAL, false},
      {"file one byte short", [](SurfaceHeader&) {}, exact - 1, kResize, false},
      {"file shorter than the header", [](SurfaceHeader&) {}, 10, kResize, false},
      {"bad magic", [](SurfaceHeader& x) { x.magic = 0; }, 0, kResize, false},
      {"future version", [](SurfaceHeader& x) { x.version = 2; }, 0, kResize, false},
      {"RGBA", [](SurfaceHeader& x) { x.pixelFormat = 0x52474241; }, 0, kResize, false},
      {"3 bytes per element", [](SurfaceHeader& x) { x.bytesPerElement = 3; }, 0, kResize, false},
      {"width 0", [](SurfaceHeader& x) { x.width = 0; }, 0, kResize, false},
      {"height 0", [](SurfaceHeader& x) { x.height = 0; }, 0, kResize, false},
      {"width 8193", [](SurfaceHeader& x) { x.width = 8193; }, 1 << 20, kResize, false},
      {"height 8193", [](SurfaceHeader& x) { x.height = 8193; }, 1 << 20, kResize, false},
      {"rows shorter than width * 4", [](SurfaceHeader& x) { x.bytesPerRow = 16 * 4 - 1; }, 0, kResize,
       false},
      {"pixels inside the header", [](SurfaceHeader& x) { x.pixelOffset = 32; }, 0, kResize, false},
      {"pixels past the end", [](SurfaceHeader& x) { x.pixelOffset = ~std::uint64_t{0} - 8; }, 0, kResize,
       false},
      {"huge rows", [](SurfaceHeader& x) { x.bytesPerRow = 0xFFFFFFFF; }, 0, kResize, false},
      // A sparse file holds rows of any claimed length for free: the length itself is bounded.
      {"rows of 2^31 bytes in a file that holds them", [](SurfaceHeader& x) { x.bytesPerRow = 0x80000000U; },
       64 + off_t{0x80000000LL} * 8, kResize, false},
      {"rows padded to the bound", [](SurfaceHeader& x) { x.bytesPerRow = 16 * 4 + 4096; },
       exact + 7 * 4096, kResize, true},
      {"rows padded beyond the bound", [](SurfaceHeader& x) { x.bytesPerRow = 16 * 4 + 4100; },
       exact + 7 * 4100, kResize, false},
      {"pixel offset not aligned for the vector copy", [](SurfaceHeader& x) { x.pixelOffset = 68; }, exact + 4,
       kResize, false},
      {"pixel offset far into the file", [](SurfaceHeader& x) { x.pixelOffset = 1 << 20; }, exact + (1 << 20),
       kResize, false},
  };
  for (const Case& c : cases) {
    SurfaceHeader hd = goodHeader(w, h);
    c.edit(hd);
    // Size 0 stands for the 576 bytes of the unpadded picture; size 10 also leaves the header out,
    // as it would not fit.
    Result<Surface> s = Surface::Open(foreignMemfd(hd, c.size != 0 ? c.size : exact, c.seals, c.size != 10));
    EXPECT_EQ(s.ok(), c.ok) << c.name << ": " << (s.ok() ? "opened" : s.error().Message());
    if (!s.ok()) {
      // A refusal carries the same error kind whichever check failed; the case name tells them
      // apart.
      EXPECT_TRUE(s.error().Is(kInvalidSurface)) << c.name;
    }
  }
}

TEST(SurfaceOpen, RefusesDescriptorsThatAreNoMemoryFile) {
  EXPECT_FALSE(Surface::Open(Fd()).ok());
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The write end stays open while the read end is tried, so Open gets a working pipe and not one
  // that is already at end-of-file.
  Fd writeEnd(p[1]);
  EXPECT_FALSE(Surface::Open(Fd(p[0])).ok());
  // This device can be read and mapped like memory, but it has no size or seals of its own to
  // check.
  Fd devnull(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(Surface::Open(std::move(devnull)).ok());
}

// One byte of payload with room for one descriptor, for a hand-over over a Unix socket.
struct FdMessage {
  // msg points at this object's own members, so a copy would still point into the original; that
  // is why copying is deleted. The whole control buffer is announced, which suits receiving as it
  // stands, while sending needs attach() first.
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
  // CMSG_LEN counts the control header and the descriptor without trailing padding, while the
  // buffer is sized with CMSG_SPACE, which includes it. Mixing the two up would announce a wrong
  // payload length.
  void attach(int fd) {
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
  }
  // recvmsg has rewritten msg_controllen by now, so a message that brought no descriptor has no
  // first header and gives an empty Fd. Call this once a message: a second call would wrap the
  // same descriptor number again.
  Fd received() {
    const cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (cm == nullptr || cm->cmsg_type != SCM_RIGHTS) return {};
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
    return Fd(fd);
  }

  char byte = 'v';
  iovec iov{&byte, 1};
  // The CMSG macros read a cmsghdr straight out of this buffer, so it needs that type's alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
};

// The receiving side of a real hand-over: the descriptor travels over a socket as SCM_RIGHTS, the
// receiver maps it read-only and sees the sender's pixels and later writes.
TEST(SurfaceOpen, ReceivedSurfaceIsMappedReadOnlyAndShared) {
  Surface sent = PaintedSurface(
      64, 32,
      [](int x, int y) {
        return Bgra{std::uint8_t(x), std::uint8_t(y), 7, 255};
      },
      64 * 4 + 128);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  FdMessage toSend;
  toSend.attach(sent.Descriptor());
  ASSERT_EQ(::sendmsg(a.get(), &toSend.msg, 0), 1);
  FdMessage in;
  // The result is the one payload byte. MSG_CMSG_CLOEXEC sets close-on-exec as the descriptor
  // arrives, leaving no moment in which a child could inherit it.
  ASSERT_EQ(::recvmsg(b.get(), &in.msg, MSG_CMSG_CLOEXEC), 1);
  Fd received = in.received();
  Result<Surface> got = Surface::Open(std::move(received));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Width(), 64);
  EXPECT_EQ(got->Height(), 32);
  EXPECT_EQ(got->BytesPerRow(), 64U * 4 + 128);
  EXPECT_EQ(got->PixelFormat(), kPixelFormatBGRA);
  EXPECT_EQ(got->MutablePixels(), nullptr);
  EXPECT_EQ(mappingPerms(got->Pixels()), "r--s");
  EXPECT_EQ(mappingPerms(sent.MutablePixels()), "rw-s");
  // A row takes 64 * 4 + 128 = 384 bytes, so pixel (9, 5) starts at 5 * 384 + 36 = 1956.
  const std::uint8_t* px = got->Pixels() + 5 * got->BytesPerRow() + 9 * 4;
  EXPECT_EQ((std::vector<int>(px, px + 4)), (std::vector<int>{9, 5, 7, 255}));
  sent.MutablePixels()[5 * sent.BytesPerRow() + 9 * 4] = 200;
  EXPECT_EQ(px[0], 200) << "one memory, two mappings";

  // The sender rewriting the header after the hand-over changes nothing for the receiver, which
  // keeps its checked copy: a copy of the frame stays within the mapping.
  SurfaceHeader evil = goodHeader(8192, 8192);
  ASSERT_EQ(::pwrite(sent.Descriptor(), &evil, sizeof evil, 0), static_cast<ssize_t>(sizeof evil));
  EXPECT_EQ(got->Width(), 64);
  std::vector<std::uint8_t> out(64 * 32 * 4);
  // Going by the rewritten header the frame would need 8192 * 8192 * 4 bytes; the 8192 returned
  // here are 64 * 32 * 4, from the checked copy.
  EXPECT_EQ(VeltoCopyIOSurfaceBGRA(got->get(), out.data(), out.size()), out.size());
}

// The reference count runs 1 after Create, 2 after VeltoRetainIOSurface, 3 after Retain. Moving
// first leaves it at 3, clearing moved makes it 2, and assigning third to second makes it 1.
TEST(SurfaceReferences, LastReleaseFreesTheSurfaceOnce) {
  Result<Surface> made = Surface::Create(4, 4);
  ASSERT_TRUE(made.ok());
  Surface first = std::move(*made);
  const int fd = first.Descriptor();
  VeltoSurface* raw = first.get();
  EXPECT_EQ(VeltoRetainIOSurface(raw), raw);
  Surface second = Surface::Adopt(raw);  // owns the reference just taken
  Surface third = second.Retain();
  EXPECT_EQ(third.get(), raw);
  Surface moved = std::move(first);
  EXPECT_FALSE(first) << "a moved-from handle owns nothing";  // NOLINT(bugprone-use-after-move)
  moved = Surface();
  second = std::move(third);  // drops second's old reference, takes third's
  EXPECT_TRUE(fdOpen(fd)) << "one reference is still held";
  // release() empties the handle without dropping its reference, so the raw pointer now has to be
  // released by hand.
  VeltoSurface* leaked = second.release();
  EXPECT_TRUE(fdOpen(fd));
  VeltoReleaseIOSurface(leaked);
  EXPECT_FALSE(fdOpen(fd)) << "the last release closes the memfd";
  EXPECT_EQ(VeltoRetainIOSurface(nullptr), nullptr);
  VeltoReleaseIOSurface(nullptr);
}

TEST(SurfaceCreate, BlackSurfacesAreAllZero) {
  EXPECT_EQ(VeltoCreateBlackIOSurface(0, 10), nullptr);
  EXPECT_EQ(VeltoCreateBlackIOSurface(10, -1), nullptr);
  EXPECT_EQ(VeltoCreateBlackIOSurface(8193, 10), nullptr);
  Surface black = Surface::Adopt(VeltoCreateBlackIOSurface(1920, 1080));
  ASSERT_TRUE(black);
  EXPECT_EQ(black.Width(), 1920);
  EXPECT_EQ(black.Height(), 1080);
  EXPECT_EQ(black.BytesPerRow(), 1920U * 4);
  const std::uint8_t* p = black.Pixels();
  // Rows are packed, as checked above, so the picture is one run of bytes without gaps.
  EXPECT_TRUE(std::all_of(p, p + 1920 * 4 * 1080, [](std::uint8_t v) { return v == 0; }));
  // It opens like any surface another process sent.
  Result<Surface> again = Surface::Open(Fd(::fcntl(black.Descriptor(), F_DUPFD_CLOEXEC, 0)));
  // Open got a duplicate, so black keeps its own descriptor. Success means that a created surface
  // already has the header and size seals Open asks for.
  EXPECT_TRUE(again.ok());
  EXPECT_FALSE(Surface::Create(16, 16, 63).ok()) << "rows shorter than width * 4";
  EXPECT_FALSE(Surface::Create(16, 16, 16 * 4 + 4097).ok()) << "rows padded beyond the bound";
}

// The largest surface a sender may claim is mapped up to the end of its last row and no further,
// whatever the file's size; the mapping's size is what a receiver budgets with.
TEST(SurfaceOpen, MapsOnlyUpToTheEndOfTheLastRow) {
  SurfaceHeader hd = goodHeader(8192, 8192);
  hd.bytesPerRow = 8192 * 4 + kMaxSurfaceRowPadding;
  // The last row counts 8192 * 4 bytes, without its padding. The file is made 1 GiB longer than
  // that, so a mapping sized by the file would show in MappedBytes; untouched pages of a memfd
  // take no memory.
  const std::size_t rows = std::size_t{hd.bytesPerRow} * 8191 + 8192 * 4;
  Result<Surface> s = Surface::Open(foreignMemfd(hd, static_cast<off_t>(64 + rows + (std::size_t{1} << 30)), kResize));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->MappedBytes(), 64 + rows);
  EXPECT_EQ(s->BytesPerRow(), std::size_t{hd.bytesPerRow});
}

using SurfaceCopy = ColorStateTest;

TEST_F(SurfaceCopy, CopiesPaddedRowsPacked) {
  const int w = 37, h = 5;
  Surface s = PaintedSurface(
      w, h,
      [](int x, int y) {
        return Bgra{std::uint8_t(x), std::uint8_t(y), 99, 128};
      },
      w * 4 + 60);
  // Four guard bytes follow the 37 * 5 * 4 = 740 of the frame. The capacity passed includes them,
  // so the copy must stop at the frame's size and not at the buffer's.
  std::vector<std::uint8_t> out(w * h * 4 + 4, 0xCC);
  ASSERT_EQ(VeltoCopyIOSurfaceBGRA(s.get(), out.data(), out.size()), static_cast<std::size_t>(w * h * 4));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = &out[(y * w + x) * 4];
      ASSERT_EQ((std::vector<int>(p, p + 4)), (std::vector<int>{x, y, 99, 128})) << x << "," << y;
    }
  }
  EXPECT_EQ(out[w * h * 4], 0xCC) << "nothing past the frame";
}

TEST_F(SurfaceCopy, ShortCapacityReturnsTheNeededSizeAndCopiesNothing) {
  Surface s = PaintedSurface(8, 4, [](int, int) { return Bgra{1, 2, 3, 4}; });
  const std::size_t n = 8 * 4 * 4;
  std::vector<std::uint8_t> out(n, 0xAB);
  // One byte too few, 127 of 128: the caller learns the size to allocate, and no partial frame is
  // written.
  EXPECT_EQ(VeltoCopyIOSurfaceBGRA(s.get(), out.data(), n - 1), n);
  EXPECT_EQ(VeltoCopyIOSurfaceBGRA(s.get(), out.data(), 0), n);
  // The capacity check must also come before the pattern is drawn, or the 0xAB bytes would be
  // gone.
  VeltoColorSetTestPattern(11);
  EXPECT_EQ(VeltoCopyIOSurfaceBGRA(s.get(), out.data(), n - 1), n);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t v) { return v == 0xAB; }));
  // A missing surface or buffer gives 0, which cannot be mistaken for a needed size.
  EXPECT_EQ(VeltoCopyIOSurfaceBGRA(nullptr, out.data(), n), 0U);
  EXPECT_EQ(VeltoCopyIOSurfaceBGRA(s.get(), nullptr, n), 0U);
}

TEST_F(SurfaceCopy, AppliesTheCurveWhileCopying) {
  Surface s = PaintedSurface(
      300, 3,
      [](int x, int y) {
        return Bgra{std::uint8_t(x), std::uint8_t(x + y), 5, 77};
      },
      300 * 4 + 4);
  ApplyColorSettings("legal", false, 0, 1, 1);
  const ColorCurve curve = BuildColorCurve("legal", 0, 1, 1);
  std::vector<std::uint8_t> out(300 * 3 * 4);
  ASSERT_EQ(VeltoCopyIOSurfaceBGRA(s.get(), out.data(), out.size()), out.size());
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 300; ++x) {
      const std::uint8_t* p = &out[(y * 300 + x) * 4];
      // Blue was x cut to a byte, so column 256 holds 0 again and the index wraps with it. Red is
      // 5 everywhere, below legal black, and comes out as 0.
      ASSERT_EQ(p[0], curve[x & 0xFF]);
      ASSERT_EQ(p[1], curve[(x + y) & 0xFF]);
      ASSERT_EQ(p[2], curve[5]);
      ASSERT_EQ(p[3], 77) << "alpha untouched";
    }
  }
  // The surface itself is never corrected.
  EXPECT_EQ(s.Pixels()[0 * 4 + 2], 5);
}

TEST_F(SurfaceCopy, ArmedPatternReplacesThePicture) {
  Surface s = PaintedSurface(22, 2, [](int, int) { return Bgra{9, 9, 9, 9}; });
  ApplyColorSettings("legal", false, 0.3, 2, 1);  // ignored while the pattern is armed
  VeltoColorSetTestPattern(11);
  std::vector<std::uint8_t> out(22 * 2 * 4);
  ASSERT_EQ(VeltoCopyIOSurfaceBGRA(s.get(), out.data(), out.size()), out.size());
  // Bands are two columns wide here: column 2 is band 2 * 11 / 22 = 1, grey 26. The picture's
  // alpha of 9 gives way to 255.
  EXPECT_EQ((std::vector<int>(out.begin(), out.begin() + 12)),
            (std::vector<int>{0, 0, 0, 255, 0, 0, 0, 255, 26, 26, 26, 255}));
  // Row 1, column 21 is band 21 * 11 / 22 = 10, the white one, so the second row is drawn too.
  EXPECT_EQ(out[(22 + 21) * 4], 255);
}

TEST(Clock, RawMonotonicMicroseconds) {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  // Rounded down to whole microseconds, so a later reading of the same clock cannot be smaller.
  const std::int64_t before = std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
  const std::int64_t a = velto_monotonic_us();
  const std::int64_t b = velto_monotonic_us();
  EXPECT_GE(a, before);
  // A second leaves room for a busy machine, while a reading in nanoseconds would normally be far
  // outside it.
  EXPECT_LT(a - before, 1'000'000) << "the same clock, in microseconds";
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace velto::ingest::frames
