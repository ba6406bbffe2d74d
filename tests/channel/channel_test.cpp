// The plug-in frame channel on its own: the real service socket and receive thread, with recording
// entry points in place of the frame listener.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel/link_fixture.h"
#include "ingest/channel/callbacks.h"
#include "ingest/channel/channel.h"
#include "ingest/channel/wire.h"
#include "ingest/native/surface.h"
#include "support/log_capture.h"

namespace velto::ingest::channel {
namespace {

// One record serves all five callbacks. A callback fills just the fields it has arguments for and
// the rest keep their defaults, so the kind decides which fields mean something.
struct Event {
  std::string kind{};
  std::string version{};
  std::string source{};
  int64_t pid = 0;
  uint32_t width = 0, height = 0, fourcc = 0, fpsNum = 0, fpsDen = 0, channels = 0, flags = 0;
  int32_t playMode = 0;
  int64_t pts = 0, timeline = 0, frames = 0;
  uint64_t handle = 0;
  // Kept as an address to compare, not to read through: the record does not hold the surface, so
  // nothing here keeps the rows mapped.
  const uint8_t* pixels = nullptr;  // where this process sees the frame's rows
};

// Guards gEvents, which the callbacks fill from the receive thread while the test body reads it.
std::mutex gMu;
std::vector<Event> gEvents;

void record(Event e) {
  std::lock_guard lock(gMu);
  gEvents.push_back(std::move(e));
}

// Returns a copy, so a test can index it without the lock and later arrivals do not change it.
// Call it again after further sends.
std::vector<Event> events() {
  std::lock_guard lock(gMu);
  return gEvents;
}

}  // namespace

// The callbacks stand outside the unnamed namespaces and so have external linkage, unlike the
// helpers around them. Texts are copied into the Event's strings, so a record does not depend on
// the caller's buffers. The pointers must not be null: missing text has to arrive as an empty
// string.
void VeltoGoOnPluginConnected(uint64_t handle, const char* version, const char* sourceId, int64_t pid) {
  record({.kind = "connect", .version = version, .source = sourceId, .pid = pid, .handle = handle});
}
void VeltoGoOnVideoFrame(uint64_t handle, native::Surface surface, uint32_t width, uint32_t height,
                         uint32_t fourcc, uint32_t fpsNum, uint32_t fpsDen, int32_t playMode, int64_t ptsUs,
                         int64_t timelineUs, const char* sourceId) {
  // A frame with an empty surface fails the running test here, even if that test never looks at
  // the pixels.
  EXPECT_TRUE(surface);
  record({.kind = "video",
          .source = sourceId,
          .width = width,
          .height = height,
          .fourcc = fourcc,
          .fpsNum = fpsNum,
          .fpsDen = fpsDen,
          .playMode = playMode,
          .pts = ptsUs,
          .timeline = timelineUs,
          .handle = handle,
          .pixels = surface.Pixels()});
}
void VeltoGoOnAudioBatch(uint64_t handle, int64_t frames, uint32_t channels, int64_t ptsUs,
                         const char* sourceId) {
  record({.kind = "audio",
          .source = sourceId,
          .channels = channels,
          .pts = ptsUs,
          .frames = frames,
          .handle = handle});
}
void VeltoGoOnControl(uint64_t handle, const char* sourceId, uint32_t flags) {
  record({.kind = "control", .source = sourceId, .flags = flags, .handle = handle});
}
void VeltoGoOnPluginDisconnected(uint64_t handle, const char* sourceId) {
  record({.kind = "disconnect", .source = sourceId, .handle = handle});
}
void VeltoGoLogError(const char* message) {
  // The message goes in as an argument, not as the format string, so braces inside it are not read
  // as placeholders.
  logging::Error("{}", message);
}

namespace {

// Passed when the listener starts and expected back as the handle in the callbacks.
constexpr uint64_t kToken = 77;

// Each test gets its own runtime directory and log capture around a freshly started listener. The
// event list, the source filter and the entry points belong to the process, not to the fixture, so
// they are set again for each test.
class ChannelTest : public ::testing::Test {
 protected:
  // The order matters: old events, the filter and the entry points are settled before the listener
  // starts, so the first message already finds them in place.
  void SetUp() override {
    {
      std::lock_guard lock(gMu);
      gEvents.clear();
    }
    VeltoMachSetSelectedSource(nullptr);
    SetEntryPoints(VeltoGoEntryPoints());
    ASSERT_EQ(VeltoMachStartListener(kToken), 1);
  }
  // Runs before the members are destroyed, so the listener stops while runtime_ still exists.
  // Clearing the filter keeps it from reaching whatever runs next in this process.
  void TearDown() override {
    VeltoMachStopListener();
    VeltoMachSetSelectedSource(nullptr);
  }

  // Sends a control message behind whatever was sent before and waits until it arrives, so that
  // everything sent earlier on the same connection has been handled. Waiting on the sentinel itself
  // (not on the event count) matters: an earlier message may still be in flight when this starts.
  void Flush(velto::testing::RawClient& c) {
    // Control messages pass the source filter, so Flush works whatever filter a test has set. An
    // audio or video sentinel would be dropped under a filter and the wait would run out.
    ASSERT_TRUE(c.Send(EncodeControl({.source = "sentinel", .flags = 9}).view()));
    ASSERT_TRUE(velto::testing::Eventually([] {
      std::lock_guard lock(gMu);
      return !gEvents.empty() && gEvents.back().source == "sentinel";
    }));
    std::lock_guard lock(gMu);
    // Taking the sentinel off again lets tests count just their own messages, however often they
    // flush.
    gEvents.pop_back();
    for (const auto& e : gEvents) ASSERT_NE(e.source, "sentinel") << "a sentinel overtook a message";
  }

  velto::testing::PrivateRuntime runtime_;
  velto::testing::LogCapture log_;
  int baselineFds_ = 0;
};

// A failed creation is reported and gives an empty surface, since dereferencing a result that
// holds an error is not an option.
native::Surface makeSurface(int w, int h) {
  auto s = native::Surface::Create(w, h);
  EXPECT_TRUE(s.ok());
  return s.ok() ? std::move(*s) : native::Surface();
}

// A memfd that looks like a surface header but is not sealed, is shorter than its rows, or has a
// header that edit changed.
native::Fd fakeSurfaceFd(int w, int h, bool seal, std::size_t size,
                         const std::function<void(native::SurfaceHeader&)>& edit = {}) {
  // MFD_ALLOW_SEALING is needed for the seals below; without it the kernel refuses F_ADD_SEALS
  // with EPERM.
  native::Fd fd(::memfd_create("fake", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  native::SurfaceHeader hdr{};
  hdr.magic = native::kSurfaceMagic;
  hdr.version = native::kSurfaceVersion;
  hdr.headerSize = sizeof hdr;
  hdr.width = static_cast<uint32_t>(w);
  hdr.height = static_cast<uint32_t>(h);
  // Four bytes per pixel and no padding: a width of 64 gives rows of 256 bytes.
  hdr.bytesPerRow = static_cast<uint32_t>(w) * 4;
  hdr.pixelFormat = native::kPixelFormatBGRA;
  hdr.bytesPerElement = 4;
  hdr.pixelOffset = native::kSurfacePixelOffset;
  // Runs after the valid values are in place, so an edit that touches one field leaves that field
  // as the sole difference from a good header.
  if (edit) edit(hdr);
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  EXPECT_EQ(::pwrite(fd.get(), &hdr, sizeof hdr, 0), static_cast<ssize_t>(sizeof hdr));
  // Sealing comes last because the size is fixed from then on: an ftruncate to another size would
  // fail.
  if (seal) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  }
  return fd;
}

// Encodes a complete video message, then packs the first metaLen bytes of its meta block again
// under a new header. The tests use 56 bytes for everything, 48 to lose the timeline, 32 to lose
// the source id as well, and 31 to fall below what is accepted. metaLen must stay within the
// encoded block, as subspan does not check it.
std::vector<uint8_t> video(uint32_t w, uint32_t h, std::string_view source = "premiere",
                           std::size_t metaLen = 56) {
  const Datagram d = EncodeVideo({.width = w,
                                  .height = h,
                                  .fpsNum = 25,
                                  .fpsDen = 1,
                                  .playMode = 1,
                                  .ptsUs = 1234,
                                  .source = source,
                                  .timelineUs = 40000});
  return EncodeRaw(kVideoFrame, std::span(d.bytes).subspan(kHeaderSize, metaLen));
}

TEST_F(ChannelTest, AllFiveKindsReachTheListenerWithTheirFields) {
  velto::testing::RawClient c(runtime_.SocketPath());
  ASSERT_TRUE(c.Connected());
  auto surface = makeSurface(64, 36);
  // 4242 is deliberately not this process's pid, so the check below can tell which of the two the
  // listener reported.
  ASSERT_TRUE(c.Send(EncodeConnect({.pid = 4242, .source = "premiere"}).view()));
  const int fd = surface.Descriptor();
  ASSERT_TRUE(c.Send(video(64, 36), std::span(&fd, 1)));
  ASSERT_TRUE(c.Send(EncodeAudio({.frames = 800, .ptsUs = 99, .source = "premiere"}).view()));
  ASSERT_TRUE(c.Send(EncodeControl({.source = "premiere", .flags = 1, .value = -3}).view()));
  ASSERT_TRUE(c.Send(EncodeDisconnect({.source = "premiere"}).view()));
  // Waiting on the count is enough here, because the list starts empty and exactly five messages
  // are sent.
  ASSERT_TRUE(velto::testing::Eventually([] { return events().size() == 5; }));

  const auto ev = events();
  EXPECT_EQ(ev[0].kind, "connect");
  // The version is not set in the message above, so this value comes from the encoder's defaults,
  // as do the 2 audio channels below.
  EXPECT_EQ(ev[0].version, "1.0.0");
  EXPECT_EQ(ev[0].source, "premiere");
  EXPECT_EQ(ev[0].pid, ::getpid()) << "the pid comes from the kernel, not from the meta block";
  EXPECT_EQ(ev[0].handle, kToken);
  EXPECT_EQ(ev[1].kind, "video");
  EXPECT_EQ(ev[1].width, 64U);
  EXPECT_EQ(ev[1].height, 36U);
  EXPECT_EQ(ev[1].fourcc, kFourccBGRA);
  EXPECT_EQ(ev[1].fpsNum, 25U);
  EXPECT_EQ(ev[1].fpsDen, 1U);
  EXPECT_EQ(ev[1].playMode, 1);
  EXPECT_EQ(ev[1].pts, 1234);
  EXPECT_EQ(ev[1].timeline, 40000);
  EXPECT_EQ(ev[2].kind, "audio");
  EXPECT_EQ(ev[2].frames, 800);
  EXPECT_EQ(ev[2].channels, 2U);
  EXPECT_EQ(ev[2].pts, 99);
  EXPECT_EQ(ev[3].kind, "control");
  EXPECT_EQ(ev[3].flags, 1U);
  EXPECT_EQ(ev[4].kind, "disconnect");
  EXPECT_EQ(ev[4].source, "premiere");
}

TEST_F(ChannelTest, MalformedMessagesAreDroppedSilentlyAndEveryDescriptorIsClosed) {
  const auto good = video(64, 36);
  // Changes one byte in a copy of the good message. The offsets used are 0 for the magic, 4 for
  // the version, 6 for the message id, 8 for the meta size and 12 for the reserved word.
  auto withHeader = [&](std::size_t at, uint8_t value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  // Cuts the meta block but keeps the message kind, which is read back from byte 6, the same byte
  // the id cases overwrite.
  const auto metaOnly = [](const Datagram& d, std::size_t len) {
    return EncodeRaw(static_cast<uint16_t>(d.bytes[6]), std::span(d.bytes).subspan(kHeaderSize, len));
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int surfaces;                                      // real surfaces attached
    int extraFds;                                      // pipes attached after them
    std::optional<std::pair<bool, std::size_t>> fake;  // a fake surface: sealed?, file size
  };
  // Several cases sit one step past a limit that another test shows to be accepted: 31 bytes of
  // video meta against 32, and a width of 8193 against 8192. For the fake surfaces the rows need
  // 64 * 36 * 4 = 9216 bytes after the pixel offset; the unsealed file has them all, while the
  // short one has 100.
  const std::vector<Case> cases = {
      {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 10), 1, 0, {}},
      {"wrong magic", withHeader(0, 'X'), 1, 0, {}},
      {"wrong version", withHeader(4, 9), 1, 0, {}},
      {"reserved word set", withHeader(12, 1), 1, 0, {}},
      {"meta size disagrees with the datagram", withHeader(8, 55), 1, 0, {}},
      {"message id 0", withHeader(6, 0), 1, 0, {}},
      {"message id 6", withHeader(6, 6), 1, 0, {}},
      {"video without a surface", good, 0, 0, {}},
      {"video meta of 31 bytes", video(64, 36, "premiere", 31), 1, 0, {}},
      {"width 0", video(0, 36), 1, 0, {}},
      {"width 8193", video(8193, 36), 1, 0, {}},
      {"height 8193", video(64, 8193), 1, 0, {}},
      {"nine descriptors", good, 1, 8, {}},
      {"descriptors beyond the control buffer", good, 1, 30, {}},
      {"datagram longer than the largest message", std::vector<uint8_t>(kMaxDatagram + 1, 0), 1, 0, {}},
      {"audio meta of 31 bytes", metaOnly(EncodeAudio({.frames = 1, .source = "premiere"}), 31), 0, 0, {}},
      {"control meta of 23 bytes", metaOnly(EncodeControl({.source = "premiere"}), 23), 0, 0, {}},
      {"surface memfd not sealed", good, 0, 0,
       std::make_pair(false, native::kSurfacePixelOffset + 64 * 36 * 4)},
      {"surface memfd shorter than its rows", good, 0, 0,
       std::make_pair(true, native::kSurfacePixelOffset + 100)},
  };

  velto::testing::RawClient c(runtime_.SocketPath());
  ASSERT_TRUE(c.Connected());
  Flush(c);  // both ends of the connection now count in the baseline
  baselineFds_ = velto::testing::OpenFdCount();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      // The two vectors own the sender's descriptors and fds just borrows their numbers. Sender
      // and listener share this process, so the owners must be gone before the count after this
      // block; what is left over then belongs to the receiving side.
      std::vector<native::Surface> surfaces;
      std::vector<native::Fd> owned;
      std::vector<int> fds;
      for (int i = 0; i < k.surfaces; ++i) {
        surfaces.push_back(makeSurface(64, 36));
        fds.push_back(surfaces.back().Descriptor());
      }
      if (k.fake) {
        owned.push_back(fakeSurfaceFd(64, 36, k.fake->first, k.fake->second));
        fds.push_back(owned.back().get());
      }
      for (int i = 0; i < k.extraFds; ++i) {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        // Both pipe ends get an owner at once, although only the read end is sent, so neither
        // disturbs the descriptor count.
        owned.emplace_back(p[0]);
        owned.emplace_back(p[1]);
        fds.push_back(p[0]);
      }
      ASSERT_TRUE(c.Send(k.bytes, fds));
      // Also shows that the connection survives the bad message: the sentinel travels over the
      // same socket.
      Flush(c);
    }
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(velto::testing::OpenFdCount(), baselineFds_) << "a received descriptor was left open";
  }
  EXPECT_TRUE(log_.With("mach:").empty()) << "malformed messages are dropped without a log line";
}

TEST_F(ChannelTest, SurfaceThatDoesNotMatchItsMetaIsLoggedAndReleased) {
  velto::testing::RawClient c(runtime_.SocketPath());
  Flush(c);
  baselineFds_ = velto::testing::OpenFdCount();
  {
    auto surface = makeSurface(1920, 1080);
    const int fd = surface.Descriptor();
    // The message is well formed, and so is the surface, but the meta claims 1088 rows where the
    // surface has 1080. Unlike a malformed message, this leaves a log line.
    ASSERT_TRUE(c.Send(video(1920, 1088), std::span(&fd, 1)));
    Flush(c);
  }
  // Well-formed surfaces of the right size that are not BGRA with full rows.
  const std::size_t size = native::kSurfacePixelOffset + 64 * 36 * 4;
  // Each edit breaks one field of an otherwise good header. The last one gives rows of 252 bytes
  // where 64 pixels need 256.
  const std::vector<std::function<void(native::SurfaceHeader&)>> edits = {
      [](native::SurfaceHeader& h) { h.pixelFormat = 0x52474241; },  // "RGBA"
      [](native::SurfaceHeader& h) { h.bytesPerElement = 2; },
      [](native::SurfaceHeader& h) { h.bytesPerRow = 64 * 4 - 4; },
  };
  for (const auto& edit : edits) {
    native::Fd fd = fakeSurfaceFd(64, 36, true, size, edit);
    const int raw = fd.get();
    ASSERT_TRUE(c.Send(video(64, 36), std::span(&raw, 1)));
    Flush(c);
  }
  EXPECT_TRUE(events().empty());
  // One line per dropped frame: the size mismatch and the three edited headers make 4.
  EXPECT_EQ(log_.With("mach: frame dropped, surface does not match its meta").size(), 1U + edits.size());
  EXPECT_EQ(velto::testing::OpenFdCount(), baselineFds_);
}

TEST_F(ChannelTest, VideoEdgeCasesOfMetaLengthSizeAndSourceFilter) {
  velto::testing::RawClient c(runtime_.SocketPath());
  // Flushes before the surface goes out of scope, so every send is fully handled when the lambda
  // returns.
  auto send = [&](const std::vector<uint8_t>& bytes, int w, int h) {
    auto surface = makeSurface(w, h);
    const int fd = surface.Descriptor();
    ASSERT_TRUE(c.Send(bytes, std::span(&fd, 1)));
    Flush(c);
  };
  send(video(64, 36, "premiere", 48), 64, 36);
  send(video(64, 36, "premiere", 32), 64, 36);
  // The largest width accepted, with a surface of 8192 * 4320 * 4 = 141557760 bytes of pixels.
  send(video(8192, 4320), 8192, 4320);
  auto ev = events();
  ASSERT_EQ(ev.size(), 3U);
  EXPECT_EQ(ev[0].timeline, 0) << "a 48-byte meta block has no timeline position";
  EXPECT_EQ(ev[0].source, "premiere");
  EXPECT_EQ(ev[1].source, "") << "a 32-byte meta block has no source id";
  EXPECT_EQ(ev[2].width, 8192U);

  VeltoMachSetSelectedSource("premiere");
  send(video(64, 36, "premiere", 32), 64, 36);
  EXPECT_EQ(events().size(), 3U) << "with a filter set, an empty source id is dropped";
}

// A host renders into a pool of surfaces used in turn: a surface sent again reuses the mapping of
// its first arrival. What is kept stays bounded (surfaces of an old size leave, at most 16 remain)
// and leaves with the connection.
TEST_F(ChannelTest, SurfacesSentAgainReuseTheirMappingWhileTheConnectionLasts) {
  std::vector<native::Surface> pool;
  for (int i = 0; i < 17; ++i) pool.push_back(makeSurface(64, 36));
  auto bigger = makeSurface(128, 72);
  // Taken after the pool and the bigger surface exist, so their own descriptors are part of each
  // count that follows and cancel out.
  const int withoutClient = velto::testing::OpenFdCount();
  {
    velto::testing::RawClient c(runtime_.SocketPath());
    Flush(c);
    const int base = velto::testing::OpenFdCount();
    auto send = [&](const native::Surface& s, uint32_t w, uint32_t h) {
      const int fd = s.Descriptor();
      ASSERT_TRUE(c.Send(video(w, h), std::span(&fd, 1)));
      Flush(c);
    };
    send(pool[0], 64, 36);
    send(pool[1], 64, 36);
    send(pool[0], 64, 36);
    auto ev = events();
    ASSERT_EQ(ev.size(), 3U);
    EXPECT_EQ(ev[2].pixels, ev[0].pixels) << "the second arrival of a surface is not mapped again";
    EXPECT_NE(ev[1].pixels, ev[0].pixels);
    // Three sends but two different surfaces, and the listener holds one descriptor for each
    // surface it keeps.
    EXPECT_EQ(velto::testing::OpenFdCount(), base + 2);

    // The pool has 17 surfaces, one more than is kept, so one has to leave even though the first
    // two were already known.
    for (const auto& s : pool) send(s, 64, 36);
    EXPECT_EQ(velto::testing::OpenFdCount(), base + 16) << "at most 16 surfaces are kept";
    send(pool[16], 64, 36);
    // 3 frames from the first part, 17 from the loop and 1 repeat: a surface that was let go still
    // does not cost a frame.
    EXPECT_EQ(events().size(), 21U);

    send(bigger, 128, 72);
    EXPECT_EQ(velto::testing::OpenFdCount(), base + 1) << "surfaces of the old size are let go";
    EXPECT_EQ(events().back().width, 128U);
  }
  // The client closed its end when the block ended, but the listener notices on its own thread, so
  // the count is polled.
  EXPECT_TRUE(velto::testing::Eventually([&] { return velto::testing::OpenFdCount() == withoutClient; }))
      << "the kept surfaces outlived their connection";
}

TEST_F(ChannelTest, MissingOrShortMetaGivesEmptyTexts) {
  velto::testing::RawClient c(runtime_.SocketPath());
  // A session message with no meta at all is still delivered, while audio and control messages
  // with too short a block are dropped.
  ASSERT_TRUE(c.Send(EncodeRaw(kConnect, {})));
  const Datagram full = EncodeConnect({.source = "premiere"});
  ASSERT_TRUE(c.Send(EncodeRaw(kConnect, std::span(full.bytes).subspan(kHeaderSize, 39))));
  // Reuses the connect message's block under the disconnect id; at 55 bytes it is one short, and
  // the length is what this checks.
  ASSERT_TRUE(c.Send(EncodeRaw(kDisconnect, std::span(full.bytes).subspan(kHeaderSize, 55))));
  Flush(c);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 3U);
  EXPECT_EQ(ev[0].kind, "connect");
  EXPECT_EQ(ev[0].version, "");
  EXPECT_EQ(ev[0].source, "");
  EXPECT_EQ(ev[1].version, "") << "the version needs a meta block of 40 bytes";
  EXPECT_EQ(ev[2].kind, "disconnect");
  EXPECT_EQ(ev[2].source, "") << "the source id of a disconnect needs the whole 56 bytes";
}

TEST_F(ChannelTest, SourceFilterStopsFramesAndAudioButNotSessionMessages) {
  velto::testing::RawClient c(runtime_.SocketPath());
  VeltoMachSetSelectedSource("premiere");
  auto surface = makeSurface(64, 36);
  const int fd = surface.Descriptor();
  // All five kinds are sent from a source other than the selected one, so the three events that
  // remain show which kinds skip the filter.
  ASSERT_TRUE(c.Send(video(64, 36, "aftereffects"), std::span(&fd, 1)));
  ASSERT_TRUE(c.Send(EncodeAudio({.frames = 1, .source = "aftereffects"}).view()));
  ASSERT_TRUE(c.Send(EncodeConnect({.source = "aftereffects"}).view()));
  ASSERT_TRUE(c.Send(EncodeControl({.source = "aftereffects", .flags = 1}).view()));
  ASSERT_TRUE(c.Send(EncodeDisconnect({.source = "aftereffects"}).view()));
  Flush(c);
  auto ev = events();
  ASSERT_EQ(ev.size(), 3U);
  EXPECT_EQ(ev[0].kind, "connect");
  EXPECT_EQ(ev[1].kind, "control");
  EXPECT_EQ(ev[2].kind, "disconnect");

  // A 20-byte filter keeps 15 bytes; an id that agrees in those 15 passes.
  VeltoMachSetSelectedSource("abcdefghijklmnopqrst");
  ASSERT_TRUE(c.Send(EncodeAudio({.frames = 2, .source = "abcdefghijklmnoXYZ"}).view()));
  Flush(c);
  ev = events();
  ASSERT_EQ(ev.size(), 4U);
  EXPECT_EQ(ev[3].source, "abcdefghijklmno");
}

TEST_F(ChannelTest, SenderOfAnotherUserIsLoggedOnceAndAllItsMessagesDropped) {
  // Let another user reach the socket at all; the check under test is the peer's credentials.
  ASSERT_EQ(::chmod(runtime_.Dir().c_str(), 0711), 0);
  // Connecting to a Unix socket needs write permission on its file, and search permission on the
  // directory above it.
  ASSERT_EQ(::chmod(runtime_.SocketPath().c_str(), 0666), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first, since giving up the user id also gives up the right to change
    // groups. Both need privileges: under an ordinary user the child ends with status 3 and the
    // test fails.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    velto::testing::RawClient c(runtime_.SocketPath());
    if (!c.Connected()) ::_exit(4);
    // Three messages, so that the single log line checked at the end means something. The child
    // leaves through _exit, which skips the fixture's destructors and with them the cleanup of
    // what the parent still uses.
    for (int i = 0; i < 3; ++i) {
      if (!c.Send(EncodeConnect({.source = "premiere"}).view())) ::_exit(5);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string line = log_.WaitFor("mach: message from untrusted pid", std::chrono::seconds(3));
  EXPECT_EQ(line, "mach: message from untrusted pid " + std::to_string(child) + " dropped");
  velto::testing::RawClient ours(runtime_.SocketPath());
  Flush(ours);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(log_.With("mach: message from untrusted pid").size(), 1U) << "one line per process";
}

TEST_F(ChannelTest, NameOwnershipStaleSocketAndRestart) {
  EXPECT_EQ(VeltoMachStartListener(kToken + 1), 1) << "a second start while serving changes nothing";
  velto::testing::RawClient first(runtime_.SocketPath());
  ASSERT_TRUE(first.Connected());
  Flush(first);

  // A crashed instance leaves its socket file behind; the next owner replaces it.
  VeltoMachStopListener();
  EXPECT_FALSE(std::filesystem::exists(runtime_.SocketPath()));
  {
    // bind creates the file and closing the socket does not remove it, which leaves the same trace
    // as a crash.
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, runtime_.SocketPath().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  // The watch is set before the start, so the creation is queued by the time start returns. The
  // descriptor does not block: with no event the read fails at once instead of hanging.
  native::Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_GE(::inotify_add_watch(watch.get(), runtime_.Dir().c_str(), IN_CREATE), 0);
  ASSERT_EQ(VeltoMachStartListener(kToken), 1);
  char buf[4096];
  EXPECT_GT(::read(watch.get(), buf, sizeof buf), 0) << "a start announces itself by creating the socket";
  velto::testing::RawClient second(runtime_.SocketPath());
  ASSERT_TRUE(second.Connected());
  Flush(second);

  // Another instance holding the name: registration fails, the text is logged, start says 0.
  VeltoMachStopListener();
  // flock belongs to the open file, not to the process, so this second open of the lock file shuts
  // out the listener just as another instance would.
  native::Fd other(::open(LockPath(runtime_.Dir()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(VeltoMachStartListener(kToken), 0);
  EXPECT_EQ(log_.With("mach: NSMachBootstrapServer servicePortWithName failed").size(), 1U);
  // Closing the descriptor releases the lock, and the next start succeeds without any other
  // cleanup.
  other.reset();
  EXPECT_EQ(VeltoMachStartListener(kToken), 1);
}

}  // namespace
}  // namespace velto::ingest::channel
