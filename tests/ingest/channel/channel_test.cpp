// The plug-in frame channel on its own: the real service socket and receive thread, with recording
// entry points in place of the frame listener.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ingest/channel/link_fixture.h"
#include "ingest/channel/receiver.h"
#include "ingest/channel/channel.h"
#include "ingest/channel/sink.h"
#include "ingest/channel/surface_cache.h"
#include "ingest/channel/wire.h"
#include "ingest/frames/surface.h"
#include "support/log_capture.h"

namespace velto::ingest::channel {
namespace {

// Sends datagrams through the service's socket and checks what reaches the listener's side. A
// RawClient sends message bytes, with descriptors attached where a surface is needed; the service
// checks them and calls its sink; RecordingSink turns each call into an Event in one global list
// guarded by gMu. The service receives on its own thread, so a test calls Flush on a connection
// before it reads the list or claims that nothing arrived. The fixture empties the list and starts
// a new service for each test. Some tests also count open descriptors, mappings or log lines, to
// show what the service keeps and reports.
struct Event {
  std::string kind{};
  std::string version{};
  std::string source{};
  int64_t pid = 0;
  uint32_t width = 0, height = 0, fourcc = 0, fpsNum = 0, fpsDen = 0, channels = 0, flags = 0;
  int32_t playMode = 0;
  int64_t pts = 0, timeline = 0, frames = 0;
  const Sink* to = nullptr;  // the sink it reached
  const uint8_t* pixels = nullptr;  // where this process sees the frame's rows
};

// One list for all sinks, since a test may set up a second one; Event::to tells them apart, and
// the order is that of arrival.
std::mutex gMu;
std::vector<Event> gEvents;

void record(Event e) {
  std::lock_guard lock(gMu);
  gEvents.push_back(std::move(e));
}

std::vector<Event> events() {
  std::lock_guard lock(gMu);
  return gEvents;
}

// Records every event, in order, with the sink it reached.
class RecordingSink final : public Sink {
 public:
  void OnPluginConnected(std::string_view version, std::string_view source, int64_t pid) override {
    record({.kind = "connect", .version = std::string(version), .source = std::string(source), .pid = pid, .to = this});
  }
  void OnVideoFrame(frames::Surface surface, const VideoFrameMeta& m, std::string_view source) override {
    EXPECT_TRUE(surface);
    // The surface belongs to this call and is released when it returns, so the recorded pixel
    // address is good for comparing, not for reading.
    record({.kind = "video",
            .source = std::string(source),
            .width = m.width,
            .height = m.height,
            .fourcc = m.fourcc,
            .fpsNum = m.fpsNum,
            .fpsDen = m.fpsDen,
            .playMode = m.playMode,
            .pts = m.ptsUs,
            .timeline = m.timelineUs,
            .to = this,
            .pixels = surface.Pixels()});
  }
  void OnAudioBatch(int64_t frames, uint32_t channels, int64_t ptsUs, std::string_view source) override {
    record({.kind = "audio", .source = std::string(source), .channels = channels, .pts = ptsUs, .frames = frames, .to = this});
  }
  void OnControl(std::string_view source, uint32_t flags) override {
    record({.kind = "control", .source = std::string(source), .flags = flags, .to = this});
  }
  void OnPluginDisconnected(std::string_view source) override {
    record({.kind = "disconnect", .source = std::string(source), .to = this});
  }
};

class ChannelTest : public ::testing::Test {
 protected:
  // The event list is global and outlives a test, so it is emptied before the new service can add
  // to it.
  void SetUp() override {
    {
      std::lock_guard lock(gMu);
      gEvents.clear();
    }
    Start();
  }
  // Ends the service while the sink it reports to and the runtime directory it works in still
  // exist.
  void TearDown() override { service_.reset(); }

  // Also called inside tests to start anew. A failed ASSERT only returns from this function,
  // leaving service_ as it was.
  void Start() {
    auto started = Service::Start(sink_);
    ASSERT_TRUE(started) << started.error().Message();
    service_ = std::move(*started);
  }
  void SetSelectedSource(std::string_view id) { service_->SetSelectedSource(id); }

  // Sends a control message behind whatever was sent before and waits until it arrives, so that
  // everything sent earlier on the same connection has been handled. Waiting on the sentinel itself
  // (not on the event count) matters: an earlier message may still be in flight when this starts.
  void Flush(velto::testing::RawClient& c) {
    // A control message serves as the sentinel because the source filter does not hold these back,
    // so it arrives whatever source is selected.
    ASSERT_TRUE(c.Send(EncodeControl({.source = "sentinel", .flags = 9}).view()));
    ASSERT_TRUE(velto::testing::Eventually([] {
      std::lock_guard lock(gMu);
      return !gEvents.empty() && gEvents.back().source == "sentinel";
    }));
    // Takes the sentinel out again so that tests count only their own events. No other connection
    // may be sending meanwhile, or its event could land behind the sentinel.
    std::lock_guard lock(gMu);
    gEvents.pop_back();
    for (const auto& e : gEvents) ASSERT_NE(e.source, "sentinel") << "a sentinel overtook a message";
  }

  // Whether a debug line says input was dropped for this reason.
  bool hasDropLine(std::string_view reason, pid_t pid = ::getpid()) const {
    // The text stays open after the reason because a line can go on with the number of drops left
    // out. Clients mostly run in this process, hence the default pid.
    const std::string prefix = fmt::format("channel: input dropped (pid={}, reason={}", pid, reason);
    return !log_.With(prefix).empty();
  }

  velto::testing::PrivateRuntime runtime_;
  velto::testing::LogCapture log_;
  int baselineFds_ = 0;
  RecordingSink sink_;
  std::unique_ptr<Service> service_;
};

frames::Surface makeSurface(int w, int h) {
  auto s = frames::Surface::Create(w, h);
  EXPECT_TRUE(s.ok());
  return s.ok() ? std::move(*s) : frames::Surface();
}

// A memfd that looks like a surface header but is not sealed, is shorter than its rows, or has a
// header that edit changed.
Fd fakeSurfaceFd(int w, int h, bool seal, std::size_t size,
                         const std::function<void(frames::SurfaceHeader&)>& edit = {}) {
  // Sealing must be allowed at creation, or adding the seals below would be refused. The name is
  // what mappedFrom searches for in the list of mappings.
  Fd fd(::memfd_create("fake", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  frames::SurfaceHeader hdr{};
  hdr.magic = frames::kSurfaceMagic;
  hdr.version = frames::kSurfaceVersion;
  hdr.headerSize = sizeof hdr;
  hdr.width = static_cast<uint32_t>(w);
  hdr.height = static_cast<uint32_t>(h);
  hdr.bytesPerRow = static_cast<uint32_t>(w) * 4;
  hdr.pixelFormat = frames::kPixelFormatBGRA;
  hdr.bytesPerElement = 4;
  hdr.pixelOffset = frames::kSurfacePixelOffset;
  // Runs after all fields are set, so it can spoil a single one and leave the rest correct.
  if (edit) edit(hdr);
  // Only sets the length: no page is used until it is written, which lets tests claim very large
  // surfaces.
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  EXPECT_EQ(::pwrite(fd.get(), &hdr, sizeof hdr, 0), static_cast<ssize_t>(sizeof hdr));
  if (seal) {
    // The seals come last, once the size is set, because from then on the file can neither shrink
    // nor grow.
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  }
  return fd;
}

std::vector<uint8_t> video(uint32_t w, uint32_t h, std::string_view source = "premiere",
                           std::size_t metaLen = 56) {
  // Encodes the whole message, then puts only metaLen bytes of the meta block under a new header,
  // so a shortened message still agrees with its own size. 56 is the full block; 48 loses the
  // timeline position, and 32 the source id as well.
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
  // The claimed pid 4242 must not come through; the check below expects the pid of this process.
  ASSERT_TRUE(c.Send(EncodeConnect({.pid = 4242, .source = "premiere"}).view()));
  // The number is only borrowed: sending gives the receiver a descriptor of its own, and surface
  // keeps this one open.
  const int fd = surface.Descriptor();
  ASSERT_TRUE(c.Send(video(64, 36), std::span(&fd, 1)));
  ASSERT_TRUE(c.Send(EncodeAudio({.frames = 800, .ptsUs = 99, .source = "premiere"}).view()));
  ASSERT_TRUE(c.Send(EncodeControl({.source = "premiere", .flags = 1, .value = -3}).view()));
  ASSERT_TRUE(c.Send(EncodeDisconnect({.source = "premiere"}).view()));
  // All five are expected, so their count is enough to wait on. One connection keeps its messages
  // in order, which allows the checks by index.
  ASSERT_TRUE(velto::testing::Eventually([] { return events().size() == 5; }));

  const auto ev = events();
  EXPECT_EQ(ev[0].kind, "connect");
  EXPECT_EQ(ev[0].version, "1.0.0");
  EXPECT_EQ(ev[0].source, "premiere");
  EXPECT_EQ(ev[0].pid, ::getpid()) << "the pid comes from the kernel, not from the meta block";
  EXPECT_EQ(ev[0].to, &sink_);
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
  // Changes one byte of an otherwise valid message. The offsets used below are 0 for the magic, 4
  // for the version, 6 for the message id, 8 for the meta size and 12 for the reserved word.
  auto withHeader = [&](std::size_t at, uint8_t value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  const auto metaOnly = [](const Datagram& d, std::size_t len) {
    return EncodeRaw(static_cast<uint16_t>(d.bytes[6]), std::span(d.bytes).subspan(kHeaderSize, len));
  };
  struct Fake {
    bool seal;
    std::size_t size;
    std::function<void(frames::SurfaceHeader&)> edit = {};
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int surfaces;              // real surfaces attached
    int extraFds;              // pipes attached after them
    std::optional<Fake> fake;  // a forged surface
    const char* reason;        // as the debug line names it
  };
  const std::size_t rows = frames::kSurfacePixelOffset + 64 * 36 * 4;
  // A sparse file claiming rows of 2^31 bytes or more costs its sender nothing.
  const auto giantRows = [](uint32_t bytesPerRow) {
    // The file is as long as the rows it claims, for 0x80000000 * 36 about 77 GB, so the refusal
    // comes from the layout and not from a short file.
    return Fake{true, frames::kSurfacePixelOffset + std::size_t{bytesPerRow} * 36,
                [bytesPerRow](frames::SurfaceHeader& h) { h.bytesPerRow = bytesPerRow; }};
  };
  // Rows are built so that the named reason is the one met. One surface and eight pipes make nine
  // descriptors, one too many. The row with the moved pixel offset adds 4 bytes to the file, so
  // its length still fits and only the alignment is wrong.
  const std::vector<Case> cases = {
      {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 10), 1, 0, {}, "header truncated"},
      {"wrong magic", withHeader(0, 'X'), 1, 0, {}, "bad magic"},
      {"wrong version", withHeader(4, 9), 1, 0, {}, "bad version"},
      {"reserved word set", withHeader(12, 1), 1, 0, {}, "reserved header word set"},
      {"meta size disagrees with the datagram", withHeader(8, 55), 1, 0, {}, "meta size mismatch"},
      {"message id 0", withHeader(6, 0), 1, 0, {}, "unknown message id"},
      {"message id 6", withHeader(6, 6), 1, 0, {}, "unknown message id"},
      {"video without a surface", good, 0, 0, {}, "no surface descriptor"},
      {"video meta of 31 bytes", video(64, 36, "premiere", 31), 1, 0, {}, "meta block too short"},
      {"width 0", video(0, 36), 1, 0, {}, "size out of range"},
      {"width 8193", video(8193, 36), 1, 0, {}, "size out of range"},
      {"height 8193", video(64, 8193), 1, 0, {}, "size out of range"},
      {"nine descriptors", good, 1, 8, {}, "too many descriptors"},
      {"descriptors beyond the control buffer", good, 1, 30, {}, "too many descriptors"},
      {"datagram longer than the largest message", std::vector<uint8_t>(kMaxDatagram + 1, 0), 1, 0, {},
       "datagram truncated"},
      {"audio meta of 31 bytes", metaOnly(EncodeAudio({.frames = 1, .source = "premiere"}), 31), 0, 0, {},
       "meta block too short"},
      {"control meta of 23 bytes", metaOnly(EncodeControl({.source = "premiere"}), 23), 0, 0, {},
       "meta block too short"},
      {"surface memfd not sealed", good, 0, 0, Fake{false, rows}, "unsealed or non-memfd descriptor"},
      {"surface memfd shorter than its rows", good, 0, 0, Fake{true, frames::kSurfacePixelOffset + 100},
       "short file"},
      {"surface header of another format", good, 0, 0,
       Fake{true, rows, [](frames::SurfaceHeader& h) { h.magic = 0; }}, "bad surface header"},
      {"rows of 2^31 bytes", good, 0, 0, giantRows(0x80000000U), "surface layout out of range"},
      {"rows of 2^32 - 4 bytes", good, 0, 0, giantRows(0xFFFFFFFCU), "surface layout out of range"},
      {"pixel offset not aligned for the vector copy", good, 0, 0,
       Fake{true, rows + 4, [](frames::SurfaceHeader& h) { h.pixelOffset = frames::kSurfacePixelOffset + 4; }},
       "surface layout out of range"},
  };

  velto::testing::RawClient c(runtime_.SocketPath());
  ASSERT_TRUE(c.Connected());
  Flush(c);  // both ends of the connection now count in the baseline
  baselineFds_ = velto::testing::OpenFdCount();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      // These own the sending side's descriptors and go out of scope before the count below, which
      // then sees only what the receiver kept.
      std::vector<frames::Surface> surfaces;
      std::vector<Fd> owned;
      std::vector<int> fds;
      for (int i = 0; i < k.surfaces; ++i) {
        surfaces.push_back(makeSurface(64, 36));
        fds.push_back(surfaces.back().Descriptor());
      }
      if (k.fake) {
        owned.push_back(fakeSurfaceFd(64, 36, k.fake->seal, k.fake->size, k.fake->edit));
        fds.push_back(owned.back().get());
      }
      for (int i = 0; i < k.extraFds; ++i) {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        owned.emplace_back(p[0]);
        owned.emplace_back(p[1]);
        fds.push_back(p[0]);
      }
      ASSERT_TRUE(c.Send(k.bytes, fds));
      // One connection serves all rows, so each Flush also proves that the malformed message
      // before it did not end the connection.
      Flush(c);
    }
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(velto::testing::OpenFdCount(), baselineFds_) << "a received descriptor was left open";
    // Rows with the same reason may share a line, as repeats within a second are left out; the log
    // is not emptied between rows.
    EXPECT_TRUE(hasDropLine(k.reason)) << "no debug line names the reason";
  }
  EXPECT_TRUE(log_.With("mach:").empty()) << "malformed messages are dropped without an error line";
}

TEST_F(ChannelTest, SurfaceThatDoesNotMatchItsMetaIsLoggedAndReleased) {
  velto::testing::RawClient c(runtime_.SocketPath());
  Flush(c);
  baselineFds_ = velto::testing::OpenFdCount();
  {
    auto surface = makeSurface(1920, 1080);
    const int fd = surface.Descriptor();
    // Both sizes are legal by themselves; the mismatch is the height of 1088 claimed for a surface
    // of 1080 rows.
    ASSERT_TRUE(c.Send(video(1920, 1088), std::span(&fd, 1)));
    Flush(c);
  }
  // Well-formed surfaces of the right size that are not BGRA with full rows.
  const std::size_t size = frames::kSurfacePixelOffset + 64 * 36 * 4;
  // Each edit leaves the size at 64 x 36 and breaks one other rule: the pixel format, the bytes
  // per pixel, or the row length, 252 bytes where 64 pixels need 256.
  const std::vector<std::function<void(frames::SurfaceHeader&)>> edits = {
      [](frames::SurfaceHeader& h) { h.pixelFormat = 0x52474241; },  // "RGBA"
      [](frames::SurfaceHeader& h) { h.bytesPerElement = 2; },
      [](frames::SurfaceHeader& h) { h.bytesPerRow = 64 * 4 - 4; },
  };
  for (const auto& edit : edits) {
    Fd fd = fakeSurfaceFd(64, 36, true, size, edit);
    const int raw = fd.get();
    ASSERT_TRUE(c.Send(video(64, 36), std::span(&raw, 1)));
    Flush(c);
  }
  EXPECT_TRUE(events().empty());
  // One line per frame, four in all: this message is not held to one a second as the drop reasons
  // are.
  EXPECT_EQ(log_.With("mach: frame dropped, surface does not match its meta").size(), 1U + edits.size());
  EXPECT_EQ(velto::testing::OpenFdCount(), baselineFds_);
}

TEST_F(ChannelTest, VideoEdgeCasesOfMetaLengthSizeAndSourceFilter) {
  velto::testing::RawClient c(runtime_.SocketPath());
  auto send = [&](const std::vector<uint8_t>& bytes, int w, int h) {
    auto surface = makeSurface(w, h);
    const int fd = surface.Descriptor();
    ASSERT_TRUE(c.Send(bytes, std::span(&fd, 1)));
    Flush(c);
  };
  // Blocks of 48 and 32 bytes are short but accepted, while the malformed cases show 31 refused.
  // Likewise 8192 is the largest width, since 8193 is refused there.
  send(video(64, 36, "premiere", 48), 64, 36);
  send(video(64, 36, "premiere", 32), 64, 36);
  send(video(8192, 4320), 8192, 4320);
  auto ev = events();
  ASSERT_EQ(ev.size(), 3U);
  EXPECT_EQ(ev[0].timeline, 0) << "a 48-byte meta block has no timeline position";
  EXPECT_EQ(ev[0].source, "premiere");
  EXPECT_EQ(ev[1].source, "") << "a 32-byte meta block has no source id";
  EXPECT_EQ(ev[2].width, 8192U);

  SetSelectedSource("premiere");
  send(video(64, 36, "premiere", 32), 64, 36);
  EXPECT_EQ(events().size(), 3U) << "with a filter set, an empty source id is dropped";
}

// A host renders into a pool of surfaces used in turn: a surface sent again reuses the mapping of
// its first arrival. What is kept stays bounded (surfaces of an old size leave, at most 16 remain)
// and leaves with the connection.
TEST_F(ChannelTest, SurfacesSentAgainReuseTheirMappingWhileTheConnectionLasts) {
  std::vector<frames::Surface> pool;
  // Seventeen, one more than the limit, so that sending the whole pool has to push a surface out.
  for (int i = 0; i < 17; ++i) pool.push_back(makeSurface(64, 36));
  auto bigger = makeSurface(128, 72);
  // Taken with the pool already open, so the test's own surfaces are part of the count here and in
  // base, and differences show only what the service keeps.
  const int withoutClient = velto::testing::OpenFdCount();
  {
    velto::testing::RawClient c(runtime_.SocketPath());
    Flush(c);
    const int base = velto::testing::OpenFdCount();
    auto send = [&](const frames::Surface& s, uint32_t w, uint32_t h) {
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
    // Each kept surface costs one descriptor; the third arrival added none.
    EXPECT_EQ(velto::testing::OpenFdCount(), base + 2);

    for (const auto& s : pool) send(s, 64, 36);
    EXPECT_EQ(velto::testing::OpenFdCount(), base + 16) << "at most 16 surfaces are kept";
    send(pool[16], 64, 36);
    // The first 3 sends, the 17 of the pool and 1 more of its last surface make 21 frames: letting
    // a mapping go loses no frame.
    EXPECT_EQ(events().size(), 21U);

    send(bigger, 128, 72);
    EXPECT_EQ(velto::testing::OpenFdCount(), base + 1) << "surfaces of the old size are let go";
    EXPECT_EQ(events().back().width, 128U);
  }
  // The service notices the closed connection in its own time, hence the wait.
  EXPECT_TRUE(velto::testing::Eventually([&] { return velto::testing::OpenFdCount() == withoutClient; }))
      << "the kept surfaces outlived their connection";
}

TEST_F(ChannelTest, MissingOrShortMetaGivesEmptyTexts) {
  velto::testing::RawClient c(runtime_.SocketPath());
  // Unlike video, audio and control messages, connect and disconnect are passed on even without a
  // meta block, with empty texts.
  ASSERT_TRUE(c.Send(EncodeRaw(kConnect, {})));
  const Datagram full = EncodeConnect({.source = "premiere"});
  ASSERT_TRUE(c.Send(EncodeRaw(kConnect, std::span(full.bytes).subspan(kHeaderSize, 39))));
  // Borrows the bytes of the connect block, one short of the full 56; the id in the new header
  // makes it a disconnect.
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
  // The filter is set before anything is sent, so it applies to all five messages, of which only
  // the video and the audio are stopped.
  SetSelectedSource("premiere");
  auto surface = makeSurface(64, 36);
  const int fd = surface.Descriptor();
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
  SetSelectedSource("abcdefghijklmnopqrst");
  // The id has 18 characters, of which the first 15, a to o, match the shortened filter. It is
  // itself delivered cut to 15.
  ASSERT_TRUE(c.Send(EncodeAudio({.frames = 2, .source = "abcdefghijklmnoXYZ"}).view()));
  Flush(c);
  ev = events();
  ASSERT_EQ(ev.size(), 4U);
  EXPECT_EQ(ev[3].source, "abcdefghijklmno");
}

TEST_F(ChannelTest, SenderOfAnotherUserIsLoggedOnceAndAllItsMessagesDropped) {
  // Let another user reach the socket at all; the check under test is the peer's credentials.
  ASSERT_EQ(::chmod(runtime_.Dir().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(runtime_.SocketPath().c_str(), 0666), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs no exit handlers of the test program; its code, 3
  // to 5, tells the parent which step failed.
  if (child == 0) {
    // The group goes first, because after giving up the user id the process may no longer change
    // it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    velto::testing::RawClient c(runtime_.SocketPath());
    if (!c.Connected()) ::_exit(4);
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
  // Shows that the service goes on serving this user, while the child's three messages have left
  // no event and a single line.
  velto::testing::RawClient ours(runtime_.SocketPath());
  Flush(ours);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(log_.With("mach: message from untrusted pid").size(), 1U) << "one line per process";
}

TEST_F(ChannelTest, NameOwnershipStaleSocketAndRestart) {
  // A second service of this process finds the name taken and leaves the first one serving.
  RecordingSink other;
  EXPECT_FALSE(Service::Start(other)) << "one owner of the name per user, even within a process";
  velto::testing::RawClient first(runtime_.SocketPath());
  ASSERT_TRUE(first.Connected());
  // The failed start must leave the first service's socket working, which this round trip shows.
  Flush(first);

  // A crashed instance leaves its socket file behind; the next owner replaces it.
  service_.reset();
  EXPECT_FALSE(std::filesystem::exists(runtime_.SocketPath()));
  {
    const Fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = velto::testing::SocketAddress(runtime_.SocketPath());
    // bind creates the file and closing the socket does not remove it, which is the state a crash
    // leaves.
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  // Watching has to begin before Start, or the creation would be missed. It is non-blocking, so a
  // missing event fails the read instead of hanging the test.
  Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_GE(::inotify_add_watch(watch.get(), runtime_.Dir().c_str(), IN_CREATE), 0);
  Start();
  char buf[4096];
  EXPECT_GT(::read(watch.get(), buf, sizeof buf), 0) << "a start announces itself by creating the socket";
  velto::testing::RawClient second(runtime_.SocketPath());
  ASSERT_TRUE(second.Connected());
  Flush(second);

  // Another instance holding the name: registration fails, the text is logged, start fails.
  service_->Stop();
  Fd lock(::open(LockPath(runtime_.Dir()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // A flock belongs to the open file and not to the process, so this separate open of the lock
  // file competes with Start as another instance would. It can be taken here only because Stop has
  // given up the name.
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(Service::Start(sink_));
  EXPECT_EQ(log_.With("mach: NSMachBootstrapServer servicePortWithName failed").size(), 2U)
      << "once for the second service above, once now";
  lock.reset();
  Start();
}

// Address space this process has mapped from memory files named name.
std::size_t mappedFrom(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  std::size_t total = 0;
  for (std::string line; std::getline(maps, line);) {
    // The kernel lists such a mapping as /memfd:name (deleted); the space after the name keeps a
    // longer name with the same beginning from matching.
    if (line.find(fmt::format("/memfd:{} ", name)) == std::string::npos) continue;
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    // A line begins with its address range in hexadecimal: 7f0000000000-7f0000001000 adds 0x1000,
    // or 4096 bytes.
    std::istringstream in(line);
    in >> std::hex >> lo >> dash >> hi;
    total += hi - lo;
  }
  return total;
}

using velto::testing::HungUp;

// Sparse surfaces of the largest legal layout (8192 x 8192, rows padded to the bound) cost a
// sender nothing; what one connection keeps mapped of them stays within its budget.
TEST_F(ChannelTest, GiantSparseSurfacesStayWithinTheConnectionsMappingBudget) {
  // Even without the padding a row is 32768 bytes and a surface of 8192 rows 268435456, so the
  // eight surfaces together claim more than 2 GiB.
  const uint32_t bytesPerRow = 8192 * 4 + frames::kMaxSurfaceRowPadding;
  const std::size_t size = frames::kSurfacePixelOffset + std::size_t{bytesPerRow} * 8192;
  velto::testing::RawClient c(runtime_.SocketPath());
  constexpr int kSurfaces = 8;
  for (int i = 0; i < kSurfaces; ++i) {
    Fd fd = fakeSurfaceFd(8192, 8192, true, size, [&](frames::SurfaceHeader& h) {
      h.bytesPerRow = bytesPerRow;
    });
    // The test itself does not map these files, so what mappedFrom finds later are the service's
    // mappings.
    const int raw = fd.get();
    ASSERT_TRUE(c.Send(video(8192, 8192), std::span(&raw, 1)));
    Flush(c);
  }
  EXPECT_EQ(events().size(), static_cast<std::size_t>(kSurfaces)) << "every frame of a legal layout arrives";
  const std::size_t kept = mappedFrom("fake");
  EXPECT_GT(kept, 0U) << "the latest surfaces stay mapped for the sender's next round";
  EXPECT_LE(kept, detail::kSurfaceCacheBytes) << "more than the budget of one connection stays mapped";
}

// A connection that sends nothing valid is closed after a few seconds; one that spoke up stays.
// Beyond the connection limit a new sender is closed at once, so it never waits in connect.
TEST_F(ChannelTest, ConnectionLimitAndConnectionsThatSendNothingValid) {
  velto::testing::RawClient silent(runtime_.SocketPath());
  velto::testing::RawClient garbage(runtime_.SocketPath());
  // Sending counts for nothing unless a message is valid, so this connection must end as the
  // silent one does.
  ASSERT_TRUE(garbage.Send(std::vector<uint8_t>(40, 0xEE)));
  std::vector<std::unique_ptr<velto::testing::RawClient>> valid;
  constexpr int kLimit = 64;
  // With silent and garbage already open, 62 more reach the limit of 64.
  for (int i = 0; i < kLimit - 2; ++i) {
    valid.push_back(std::make_unique<velto::testing::RawClient>(runtime_.SocketPath()));
    ASSERT_TRUE(valid.back()->Connected());
    ASSERT_TRUE(valid.back()->Send(EncodeConnect({.source = "premiere"}).view()));
  }
  // A message handled on the last connection means that those opened before it have been accepted
  // too, so the next one goes beyond the limit.
  Flush(*valid.back());

  velto::testing::RawClient beyond(runtime_.SocketPath());
  EXPECT_TRUE(HungUp(beyond.Fd(), std::chrono::seconds(3))) << "a connection beyond the limit is closed at once";

  EXPECT_TRUE(HungUp(silent.Fd(), std::chrono::seconds(20))) << "a silent connection stays open";
  EXPECT_TRUE(HungUp(garbage.Fd(), std::chrono::seconds(20))) << "a connection sending garbage stays open";
  EXPECT_FALSE(HungUp(valid.front()->Fd(), std::chrono::milliseconds(0)));
  Flush(*valid.front());

  // With room again, a new sender is served.
  velto::testing::RawClient next(runtime_.SocketPath());
  Flush(next);
  EXPECT_FALSE(HungUp(next.Fd(), std::chrono::milliseconds(0)));
}

// Removing (or moving away) the socket file would leave new senders nothing to find: the service
// makes it again, and connections already open are not disturbed.
TEST_F(ChannelTest, RemovedSocketFileIsMadeAgain) {
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> removals = {
      {"unlinked", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
      {"moved away", [](const std::string& path) { ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0); }},
  };
  velto::testing::RawClient before(runtime_.SocketPath());
  Flush(before);
  for (const auto& [name, remove] : removals) {
    SCOPED_TRACE(name);
    remove(runtime_.SocketPath());
    // The service makes the file again some time after the removal, so connecting is tried with a
    // new client until it works.
    ASSERT_TRUE(velto::testing::Eventually([&] {
      velto::testing::RawClient probe(runtime_.SocketPath());
      return probe.Connected();
    })) << "no socket to connect to";
    velto::testing::RawClient after(runtime_.SocketPath());
    auto surface = makeSurface(64, 36);
    const int fd = surface.Descriptor();
    ASSERT_TRUE(after.Send(video(64, 36), std::span(&fd, 1)));
    Flush(after);
    EXPECT_EQ(events().back().kind, "video") << "a sender of the new socket is served";
    // The connection from before the removals still works, since an open socket does not depend on
    // the file's name.
    Flush(before);
  }
  EXPECT_EQ(log_.With("channel: socket ").size(), removals.size());
}

// A connection that closes takes its sources with it; a disconnect, or a closed connection, of one
// sender does not end a source another connection still streams.
TEST_F(ChannelTest, SourcesAreDisconnectedWhenTheLastConnectionSpeakingForThemCloses) {
  auto kinds = [](std::string_view source) {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.source == source) out.push_back(e.kind);
    }
    return out;
  };
  auto a = std::make_unique<velto::testing::RawClient>(runtime_.SocketPath());
  auto b = std::make_unique<velto::testing::RawClient>(runtime_.SocketPath());
  ASSERT_TRUE(a->Send(EncodeConnect({.source = "premiere"}).view()));
  Flush(*a);
  // b never sent connect: its frames alone make it a sender of the source.
  auto surface = makeSurface(64, 36);
  const int fd = surface.Descriptor();
  ASSERT_TRUE(b->Send(video(64, 36), std::span(&fd, 1)));
  ASSERT_TRUE(b->Send(EncodeAudio({.frames = 1, .source = "aftereffects"}).view()));
  Flush(*b);

  ASSERT_TRUE(a->Send(EncodeDisconnect({.source = "premiere"}).view()));
  Flush(*a);
  EXPECT_EQ(kinds("premiere"), (std::vector<std::string>{"connect", "video"}))
      << "a disconnect while another connection streams the source is kept back";

  // Makes a a sender of the source again after its disconnect; this time it leaves by closing the
  // connection.
  ASSERT_TRUE(a->Send(EncodeConnect({.source = "premiere"}).view()));
  Flush(*a);
  a.reset();
  // An event that must not come cannot be waited for; the pause and the flush of a third
  // connection give the service time to handle the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  velto::testing::RawClient other(runtime_.SocketPath());
  Flush(other);
  EXPECT_EQ(kinds("premiere").back(), "connect") << "b still streams premiere";

  b.reset();  // as a sender killed with SIGKILL: no disconnect message
  // b spoke for two sources, one through its frame and one through its audio, so its close must
  // end both.
  ASSERT_TRUE(velto::testing::Eventually([&] { return kinds("aftereffects").size() == 2; }));
  EXPECT_EQ(kinds("premiere").back(), "disconnect");
  EXPECT_EQ(kinds("aftereffects"), (std::vector<std::string>{"audio", "disconnect"}));
  Flush(other);
  // The first connect, the video, the second connect and one disconnect make four.
  EXPECT_EQ(kinds("premiere").size(), 4U) << "one disconnect for the source, not one per connection";
}

// Each reason is logged at debug level at most once a second per connection, so a sender that
// gets everything wrong cannot flood the log; another connection gets lines of its own.
TEST_F(ChannelTest, DropReasonsAreRateLimitedPerConnectionAndReason) {
  auto badMagic = video(64, 36);
  badMagic[0] = 'X';
  // Two reasons alternate, 200 times each, so a limit shared between them would show as a reason
  // with no line.
  auto flood = [&](velto::testing::RawClient& c) {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(c.Send(badMagic));
      ASSERT_TRUE(c.Send(EncodeRaw(kAudioBatch, {})));
    }
    Flush(c);
  };
  // Counts the lines of all connections, since they share this process's pid; another connection's
  // lines therefore show only as growth of the count.
  auto count = [&](std::string_view reason) {
    return log_.With(fmt::format("channel: input dropped (pid={}, reason={}", ::getpid(), reason)).size();
  };
  velto::testing::RawClient first(runtime_.SocketPath());
  flood(first);
  // At most one line a second: the 400 messages take far less than that, even on a loaded machine.
  EXPECT_GE(count("bad magic"), 1U);
  // Three leaves room for a flood that lasts a little over two seconds.
  EXPECT_LE(count("bad magic"), 3U);
  EXPECT_GE(count("meta block too short"), 1U);
  EXPECT_LE(count("meta block too short"), 3U);
  const std::size_t afterFirst = count("bad magic");
  velto::testing::RawClient second(runtime_.SocketPath());
  flood(second);
  EXPECT_GT(count("bad magic"), afterFirst) << "another connection has limits of its own";

  // Later lines tell how many were left out in between.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The pause is longer than the one-second limit, so this message gets a line, which also carries
  // the number left out during the flood.
  ASSERT_TRUE(second.Send(badMagic));
  Flush(second);
  const auto lines = log_.With(fmt::format("channel: input dropped (pid={}, reason=bad magic", ::getpid()));
  EXPECT_NE(lines.back().find(" more since the last line)"), std::string::npos) << lines.back();

  // Without debug logging nothing is written.
  logging::Default()->SetLevel(logging::kOff);
  const std::size_t before = log_.Messages().size();
  // A new connection has unused limits, so with debug logging on its first bad message would have
  // been logged.
  velto::testing::RawClient third(runtime_.SocketPath());
  flood(third);
  EXPECT_EQ(log_.Messages().size(), before);
}

}  // namespace
}  // namespace velto::ingest::channel
