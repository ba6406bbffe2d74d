// The frame listener's rules, driven through the sink methods the channel thread calls, with real
// surfaces; the listener runs with its real channel in a private runtime folder.
#include "ingest/listener/listener.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "ingest/channel/link_fixture.h"
#include "ingest/channel/sink.h"
#include "ingest/channel/service_dir.h"
#include "ingest/channel/wire.h"
#include "support/log_capture.h"

namespace velto::ingest::listener {
namespace {

namespace ch = channel;

// Drives a running Listener through its sink methods on the test's own thread and reads the
// outcome from its state, its queues and the captured log. The helpers frame, connect and
// disconnect stand in for the channel thread, while the real channel stays open in a private
// runtime folder, so a few tests also go through its socket or check that it exists. Each fixture
// test starts with both sources registered, none selected and streaming off. What one call leaves
// behind, such as the current source, the host process or a pending wake-up, is what the next step
// builds on.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the listener starts, so its own socket and lock must be gone again at the
    // end. The runtime folder and log capture are already built here and belong to the baseline.
    baselineFds_ = velto::testing::OpenFdCount();
    listener_ = StartListener(8, 256);
    listener_->RegisterSource("premiere");
    listener_->RegisterSource("aftereffects");
  }
  void TearDown() override {
    listener_->Stop();
    // The last reference has to go before the count: a queued frame or a kept preview holds its
    // surface, and with it a descriptor.
    listener_.reset();
    EXPECT_EQ(velto::testing::OpenFdCount(), baselineFds_) << "a surface or descriptor outlived the listener";
  }

  void frame(int w, int h, std::string_view source = "premiere", uint32_t fpsNum = 25, uint32_t fpsDen = 1) {
    auto s = frames::Surface::Create(w, h);
    ASSERT_TRUE(s.ok());
    const ch::VideoFrameMeta meta{static_cast<uint32_t>(w), static_cast<uint32_t>(h), ch::kFourccBGRA, fpsNum,
                                  fpsDen, 1, 1000, 2000};
    // The surface is moved in, so the test keeps no handle that could hide a leak or hold the
    // descriptor open at TearDown.
    listener_->OnVideoFrame(std::move(*s), meta, source);
  }
  void connect(std::string_view source, int64_t pid) { listener_->OnPluginConnected("1.0.0", source, pid); }
  void disconnect(std::string_view source) { listener_->OnPluginDisconnected(source); }
  // Takes the wake-up it finds, so asking changes the state: a test has to consume an expected
  // wake before it can show that the next call causes none.
  bool woken() { return listener_->ControlChanged().TryPop().has_value(); }

  // Declared before listener_, so the private folder exists before SetUp opens the socket and is
  // removed only after the listener is gone.
  velto::testing::PrivateRuntime runtime_;
  velto::testing::LogCapture log_;
  int baselineFds_ = 0;
  std::shared_ptr<Listener> listener_;
};

TEST_F(ListenerTest, StartsTheChannelAndSaysSo) {
  EXPECT_EQ(log_.With("Mach listener started on bootstrap-name ").front(),
            "Mach listener started on bootstrap-name io.velto.monitor.frames");
}

TEST_F(ListenerTest, FrameBeforeAnyConnectMakesTheSourceCurrentAndConnected) {
  EXPECT_FALSE(listener_->PluginConnected());
  frame(64, 36);
  EXPECT_TRUE(listener_->PluginConnected());
  EXPECT_TRUE(listener_->PluginConnectedFor("premiere"));
  EXPECT_FALSE(listener_->PluginConnectedFor("aftereffects"));
  EXPECT_EQ(listener_->CurrentSource(), "premiere");
  EXPECT_TRUE(woken()) << "a new current source wakes the audio feeder";
  EXPECT_EQ(log_.With("first/changed video frame:").front(),
            "first/changed video frame: 64x36 fourcc=BGRA pts=1000 source=premiere");
}

TEST_F(ListenerTest, SelectedSdiIgnoresPluginMediaButConnectStillRecordsTheHost) {
  listener_->SetSelectedSource("sdi");
  frame(64, 36);
  listener_->OnAudioBatch(480, 2, 5, "premiere");
  EXPECT_FALSE(listener_->PluginConnected());
  EXPECT_EQ(listener_->AudioChan().Len(), 0U);
  EXPECT_EQ(listener_->SourceFormat(), SourceFormat{});
  // The connect is logged and its process noted, but with "sdi" selected it makes no source
  // current.
  connect("premiere", 321);
  EXPECT_FALSE(listener_->PluginConnected());
  EXPECT_EQ(listener_->CurrentSource(), "");
  listener_->OnControl("premiere", 1);  // ignored: not selected
  EXPECT_EQ(log_.With("plugin connected (").front(),
            "plugin connected (version=1.0.0, source=premiere, pid=321)");
}

TEST_F(ListenerTest, ConnectOfAnUnservedSourceIsLoggedAndChangesNothing) {
  connect("resolve", 9);
  EXPECT_EQ(log_.With("plugin connected for source").front(),
            "plugin connected for source \"resolve\", which this build does not serve - ignored");
  EXPECT_FALSE(listener_->PluginConnected());
  EXPECT_FALSE(woken());
  // The disconnect of an unserved source gets a log line of its own, worded apart from the usual
  // "plugin disconnected (" line.
  disconnect("resolve");
  EXPECT_EQ(log_.With("plugin disconnected for source").size(), 1U);
}

TEST_F(ListenerTest, HostProcessChangeWakesTheFeederAndControlSelectsIt) {
  connect("premiere", 100);
  EXPECT_TRUE(woken());  // premiere became current
  connect("premiere", 100);
  EXPECT_FALSE(woken()) << "same process: nothing changed";
  connect("premiere", 200);
  EXPECT_TRUE(woken());
  EXPECT_EQ(listener_->HostPID(), 0U) << "no control source yet";
  EXPECT_FALSE(listener_->AudioTapWanted());

  // Control is what names the source whose process counts. HostPID goes from 0 to 200, the process
  // of the latest connect, not the 100 seen first.
  listener_->OnControl("premiere", 1);
  EXPECT_TRUE(woken());
  EXPECT_TRUE(listener_->AudioTapWanted());
  EXPECT_EQ(listener_->HostPID(), 200U);
  EXPECT_EQ(log_.With("plugin control").front(), "plugin control (source=premiere, flags=0x1)");
  listener_->OnControl("premiere", 1);
  EXPECT_FALSE(woken()) << "unchanged control state";
  EXPECT_EQ(log_.With("plugin control").size(), 1U);
}

TEST_F(ListenerTest, FramesAreQueuedOnlyWhileStreamingAndAFullQueueDropsTheNewest) {
  frame(64, 36);
  EXPECT_EQ(listener_->QueueLen(), std::make_pair(std::size_t{0}, std::size_t{8}));
  // A frame that arrives while nobody streams is not a drop; it only becomes the preview.
  EXPECT_EQ(listener_->DroppedCount(), 0);
  EXPECT_TRUE(listener_->LatestPreviewJpeg(320, 70).has_value()) << "frames refresh the preview";

  listener_->SetStreaming(true);
  // Nine frames meet room for eight: the first eight stay queued and the ninth is counted as
  // dropped.
  for (int i = 0; i < 9; ++i) frame(64, 36);
  EXPECT_EQ(listener_->QueueLen().first, 8U);
  EXPECT_EQ(listener_->DroppedCount(), 1);
  auto first = listener_->VideoChan().TryPop();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->IOSurfaceRetained);
  EXPECT_EQ(first->PtsUs, 1000);
  EXPECT_EQ(first->TlUs, 2000);
  // Streaming is already on here; setting it again still resets the drop count from 1 to 0. Seven
  // frames are left in the queue for DrainVideo to remove.
  listener_->SetStreaming(true);
  EXPECT_EQ(listener_->DroppedCount(), 0) << "a new stream starts counting afresh";
  listener_->DrainVideo();
  EXPECT_EQ(listener_->QueueLen().first, 0U);
  // Frames still queued at Stop are released by it (checked in TearDown).
  for (int i = 0; i < 3; ++i) frame(64, 36);
}

// A sparse memfd whose rows claim 2^31 bytes or more costs its sender nothing. Through the real
// socket it must never become a frame or the preview (whose scaler takes strides as int); a good
// frame after it is shown as usual.
TEST_F(ListenerTest, SurfaceWithRowsOf2To31BytesOrMoreNeverReachesThePreview) {
  listener_->SetSelectedSource("premiere");
  // With streaming off the queue would stay empty whatever arrived, and the check of its length
  // below would prove nothing.
  listener_->SetStreaming(true);
  velto::testing::RawClient c(runtime_.SocketPath());
  ASSERT_TRUE(c.Connected());
  const auto frameMsg = ch::EncodeVideo({.width = 64, .height = 36, .fpsNum = 25, .fpsDen = 1, .source = "premiere"});
  std::size_t notices = 0;
  // The first value is 2^31, one more than a signed 32-bit int can hold. The second is the largest
  // 32-bit multiple of the 4-byte pixel and would turn into -4 as an int.
  for (const uint32_t bytesPerRow : {0x80000000U, 0xFFFFFFFCU}) {
    SCOPED_TRACE(bytesPerRow);
    Fd fd(::memfd_create("giant", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    frames::SurfaceHeader h{};
    h.magic = frames::kSurfaceMagic;
    h.version = frames::kSurfaceVersion;
    h.headerSize = sizeof h;
    h.width = 64;
    h.height = 36;
    h.bytesPerRow = bytesPerRow;
    h.pixelFormat = frames::kPixelFormatBGRA;
    h.bytesPerElement = 4;
    h.pixelOffset = frames::kSurfacePixelOffset;
    // The object really is as long as its header claims, so a plain size check cannot be what
    // turns it away. The product needs 64 bits: 0x80000000 times 36 is 72 GiB, and in 32 bits it
    // would wrap to 0.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(frames::kSurfacePixelOffset + uint64_t{bytesPerRow} * 36)), 0);
    ASSERT_EQ(::pwrite(fd.get(), &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    // Sealing comes after ftruncate, because F_SEAL_GROW forbids making the object any longer.
    ASSERT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    const int raw = fd.get();
    ASSERT_TRUE(c.Send(frameMsg.view(), std::span(&raw, 1)));
    // The audio notice behind it tells that the frame has been handled.
    ASSERT_TRUE(c.Send(ch::EncodeAudio({.frames = 1, .source = "premiere"}).view()));
    ++notices;
    // Nobody pops the audio queue, so its length equals the number of notices sent so far: 1 after
    // the first giant frame, 2 after the second.
    ASSERT_TRUE(velto::testing::Eventually([&] { return listener_->AudioChan().Len() == notices; }));
    EXPECT_FALSE(listener_->LatestPreviewJpeg(320, 70).has_value());
    EXPECT_EQ(listener_->QueueLen().first, 0U);
  }
  auto good = frames::Surface::Create(64, 36);
  ASSERT_TRUE(good.ok());
  const int raw = good->Descriptor();
  ASSERT_TRUE(c.Send(frameMsg.view(), std::span(&raw, 1)));
  ASSERT_TRUE(velto::testing::Eventually([&] { return listener_->QueueLen().first == 1; }));
  EXPECT_TRUE(listener_->LatestPreviewJpeg(320, 70).has_value());
}

TEST_F(ListenerTest, LastFrameAgeIsOneHourWithoutAFrame) {
  // One hour is the answer for "no frame", so callers that compare ages see a silent source as
  // very old. A disconnect brings the same value back below.
  EXPECT_EQ(listener_->LastFrameAge(), std::chrono::hours(1));
  frame(64, 36);
  EXPECT_LT(listener_->LastFrameAge(), std::chrono::seconds(5));
  EXPECT_EQ(listener_->LastFrameAgeFor("aftereffects"), std::chrono::hours(1));
  const int64_t gen = listener_->DisconnectGen();
  disconnect("premiere");
  EXPECT_EQ(listener_->LastFrameAge(), std::chrono::hours(1));
  EXPECT_FALSE(listener_->PluginConnected());
  EXPECT_EQ(listener_->DisconnectGen(), gen + 1);
  EXPECT_FALSE(listener_->LatestPreviewJpeg(320, 70).has_value());
}

TEST_F(ListenerTest, SourceFormatFollowsFramesAndAudio) {
  frame(1920, 1080, "premiere", 25, 1);
  EXPECT_EQ(listener_->SourceFormat(), (SourceFormat{1920, 1080, 25, 1, 0}));
  listener_->OnAudioBatch(480, 2, 5, "premiere");
  EXPECT_EQ(listener_->SourceFormat().AudioChannels, 2);
  EXPECT_EQ(listener_->AudioChan().Len(), 1U);
  // Only the size changes: the rate stays 25/1 and the two audio channels learned from the batch
  // stay too. The new size is also why a second "first/changed" line is logged.
  frame(3840, 2160, "premiere", 0, 0);
  EXPECT_EQ(listener_->SourceFormat(), (SourceFormat{3840, 2160, 25, 1, 2}))
      << "a 0/0 rate keeps the last one";
  EXPECT_EQ(listener_->SourceFormatFor("aftereffects"), SourceFormat{});
  EXPECT_EQ(listener_->SourceFormatFor("premiere").Width, 3840);
  EXPECT_FALSE(listener_->LatestPreviewJpegFor("aftereffects", 320, 70).has_value());
  EXPECT_EQ(log_.With("first/changed video frame:").size(), 2U);
}

TEST_F(ListenerTest, FrameRatesOutsideOneToAThousandAreRefusedAndLoggedOnce) {
  frame(1280, 720, "premiere", 30000, 1001);
  struct Case {
    uint32_t num, den;
    bool kept;
  };
  const std::vector<Case> cases = {
      {1000, 1, true},                   // the fastest allowed
      {1, 1, true},                      // the slowest allowed
      {4000000000U, 4000000000U, true},  // 1 fps in huge numbers
      {1001, 1, false},                  // just too fast
      {4000000000U, 1, false},           // would give a zero frame duration
      {1, 2, false},                     // below one frame a second
      {1, 4000000000U, false},           // a huge denominator
      {999999, 1000, true},              // 999.999 fps
  };
  for (const auto& c : cases) {
    // Without this frame a refused rate could not be told from a kept one: after it, 60/1 must
    // still stand when the tested rate is refused.
    frame(1280, 720, "premiere", 60, 1);  // a good rate in between
    frame(1280, 720, "premiere", c.num, c.den);
    frame(1280, 720, "premiere", c.num, c.den);  // repeated: one log line, not one per frame
    const auto fmt = listener_->SourceFormat();
    if (c.kept) {
      EXPECT_EQ(fmt.FpsNum, c.num) << c.num << "/" << c.den;
      EXPECT_EQ(fmt.FpsDen, c.den) << c.num << "/" << c.den;
    } else {
      EXPECT_EQ(fmt.FpsNum, 60) << c.num << "/" << c.den << " must be refused";
      EXPECT_EQ(fmt.FpsDen, 1) << c.num << "/" << c.den << " must be refused";
      EXPECT_EQ(
          log_.With(fmt::format("plugin frame rate {}/{} outside 1-1000 fps - ignored (source=premiere)",
                                c.num, c.den))
              .size(),
          1U);
    }
  }
  // Four of the eight cases are refused, and each leaves one line although its frame came twice.
  // The good rates log nothing here.
  EXPECT_EQ(log_.With("plugin frame rate ").size(), 4U);
}

TEST_F(ListenerTest, FallbackSurfaceRepeatsThePreviewOrACachedBlackSurface) {
  // Before any frame there is no format to follow, so a request for 0x0 gets 1920x1080.
  frames::Surface a = listener_->FallbackSurface(0, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.Width(), 1920);
  EXPECT_EQ(a.Height(), 1080);
  frames::Surface b = listener_->FallbackSurface(0, 0);
  EXPECT_EQ(a.get(), b.get()) << "the black surface is cached";

  frame(1280, 720);
  frames::Surface preview = listener_->FallbackSurface(0, 0);
  EXPECT_EQ(preview.Width(), 1280);
  EXPECT_NE(preview.get(), a.get());

  // The disconnect drops the preview but not the format, so the next fallback is black at
  // 1280x720. The cached 1920x1080 surface no longer fits, hence a different one.
  disconnect("premiere");
  frames::Surface black = listener_->FallbackSurface(0, 0);
  EXPECT_EQ(black.Width(), 1280) << "the detected format outlives the disconnect";
  EXPECT_EQ(black.Height(), 720);
  EXPECT_NE(black.get(), a.get());
  const auto* px = black.Pixels();
  EXPECT_EQ(px[0] | px[1] | px[2] | px[3], 0);
}

TEST_F(ListenerTest, DisconnectOfAnotherSourceIsIgnored) {
  frame(64, 36);
  disconnect("aftereffects");
  EXPECT_TRUE(listener_->PluginConnected());
  EXPECT_EQ(log_.With("plugin disconnected (").front(),
            "plugin disconnected (source=aftereffects) — ignored, not current");
  disconnect("premiere");
  EXPECT_EQ(log_.With("plugin disconnected (").back(), "plugin disconnected (source=premiere)");
}

TEST_F(ListenerTest, StopRunsOnceClosesTheQueuesAndGivesUpTheChannel) {
  listener_->SetStreaming(true);
  frame(64, 36);
  ASSERT_TRUE(std::filesystem::exists(runtime_.SocketPath()));
  listener_->Stop();
  // A repeated Stop must do nothing, and TearDown relies on that too when it stops the listener
  // once more.
  listener_->Stop();
  EXPECT_TRUE(listener_->VideoChan().Closed());
  EXPECT_TRUE(listener_->AudioChan().Closed());
  EXPECT_EQ(listener_->QueueLen().first, 0U);
  EXPECT_FALSE(listener_->LatestPreviewJpeg(320, 70).has_value());
  EXPECT_FALSE(std::filesystem::exists(runtime_.SocketPath())) << "no plug-in reaches a stopped listener";
  // The name is free again: a second listener takes it.
  auto next = StartListener(8, 256);
  EXPECT_TRUE(std::filesystem::exists(runtime_.SocketPath()));
  // The second listener is stopped and destroyed within the test body, before TearDown compares
  // the descriptor count.
  next->Stop();
}

// The channel thread's entry points against consumers and readers on other threads, then a Stop
// while a consumer still waits: no race (under TSan), every surface released (TearDown).
TEST_F(ListenerTest, EntryPointsRaceConsumersReadersAndStop) {
  listener_->SetStreaming(true);
  std::atomic<int> taken{0};
  std::jthread consumer([&](std::stop_token stop) {
    while (auto f = listener_->VideoChan().Pop(stop)) ++taken;
  });
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      (void)listener_->SourceFormat();
      (void)listener_->PluginConnectedFor("premiere");
      (void)listener_->LatestPreviewJpeg(32, 70);
      (void)listener_->FallbackSurface(16, 9);
      (void)listener_->AudioTapWanted();
      // Writes back the value just read, so the selection is written while the producer's calls
      // run, yet no frame is filtered out.
      listener_->SetSelectedSource(listener_->SelectedSource());
    }
  });
  std::jthread producer([&] {
    for (int i = 0; i < 300; ++i) {
      frame(32, 18);
      listener_->OnAudioBatch(480, 2, i, "premiere");
      if (i % 50 == 0) listener_->OnControl("premiere", static_cast<uint32_t>(i % 2));
      // Happens after frames 99, 199 and 299. The frame that follows each of the first two makes
      // the source current again without a connect.
      if (i % 100 == 99) disconnect("premiere");
    }
  });
  // The order matters: the consumer may be blocked in Pop on an empty queue, and join alone does
  // not ask it to stop. Stop has to close the queue first, or the join would wait forever.
  producer.join();
  reader.request_stop();
  reader.join();
  listener_->Stop();  // closes the video queue: the consumer ends
  consumer.join();
  // No exact number can be expected: frames that meet a full queue are dropped, and those still
  // queued at Stop may never be taken.
  EXPECT_GT(taken.load(), 0);
}

TEST(ListenerStartTest, AnotherOwnerOfTheNameIsLoggedAndTheListenerStillWorks) {
  velto::testing::PrivateRuntime runtime;
  velto::testing::LogCapture log;
  Fd other(::open(ch::LockPath(runtime.Dir()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // A flock belongs to the open file, not the process, so this descriptor shuts the listener out
  // even though both live in the same test. It must be taken before StartListener.
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  auto listener = StartListener(8, 256);
  EXPECT_EQ(log.With("another process owns").front(),
            "another process owns io.velto.monitor.frames - no plugin can reach this app");
  listener->RegisterSource("premiere");
  EXPECT_TRUE(listener->KnownSource("premiere"));
  EXPECT_FALSE(listener->KnownSource(""));
  listener->Stop();
}

}  // namespace
}  // namespace velto::ingest::listener
