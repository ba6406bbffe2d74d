// The audio ring across the two sides of its contract: the plug-in's writer (velto-transmit's)
// creating and filling "/velto.transmit.audio", the application's AudioRing mapping and reading
// it. Runs with a private /dev/shm (private_shm.sh).
#include "ingest/listener/audio_ring.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

#include "ingest/channel/audio_ring_shm.h"
#include "plugin_link.h"

namespace velto::ingest::listener {
namespace {

namespace ch = channel;
using transmit::AudioRingWriter;

uint64_t readPos(void* base, std::size_t off) {
  uint64_t v;
  std::memcpy(&v, static_cast<uint8_t*>(base) + off, sizeof v);
  return v;
}

// Writes frames of stereo samples numbered from `first` so that reads can be checked by value.
bool writeFrames(AudioRingWriter& w, int frames, float first) {
  std::vector<float> s(static_cast<std::size_t>(frames) * 2);
  std::iota(s.begin(), s.end(), first);
  return w.Write(s);
}

// A second mapping of the ring, to look at and set the positions behind AudioRing's back.
struct RawMapping {
  RawMapping() {
    int64_t size = 0;
    int err = 0;
    if (ch::VeltoMapAudioRing(&base, &fd, &size, &err) != 0) base = nullptr;
  }
  ~RawMapping() { ch::VeltoUnmapAudioRing(base, fd); }
  RawMapping(const RawMapping&) = delete;
  RawMapping& operator=(const RawMapping&) = delete;
  void* base = nullptr;
  int fd = -1;
};

class AudioRingTest : public ::testing::Test {
 protected:
  void TearDown() override { ::shm_unlink(ch::kAudioRingName); }
};

// A plug-in instance has created the ring; the application has mapped it, and the test holds a
// raw mapping of its own to look at the positions.
class AttachedRingTest : public AudioRingTest {
 protected:
  void SetUp() override {
    auto writer = AudioRingWriter::Attach();
    ASSERT_TRUE(writer.ok()) << writer.error().Message();
    w.emplace(std::move(*writer));
    auto opened = OpenAudioRing();
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    ring.emplace(std::move(*opened));
    raw.emplace();
    ASSERT_NE(raw->base, nullptr);
    base = raw->base;
  }
  void TearDown() override {
    raw.reset();
    ring.reset();
    w.reset();
    AudioRingTest::TearDown();
  }

  std::optional<AudioRingWriter> w;
  std::optional<AudioRing> ring;
  std::optional<RawMapping> raw;
  void* base = nullptr;
};

TEST_F(AudioRingTest, OpenErrorsCarryTheirTexts) {
  auto absent = OpenAudioRing();
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(
      absent.error().Message(),
      "audio shm /velto.transmit.audio absent: shm_open errno=2 (No such file or directory) — plugin not "
      "connected, or its buffer is not visible to this process");

  EXPECT_EQ(ch::VeltoAudioRingExpectedBytes(), 1048640U);
  int fd = ::shm_open(ch::kAudioRingName, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1048639), 0);
  auto small = OpenAudioRing();
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(
      small.error().Message(),
      "audio shm /velto.transmit.audio wrong size: have 1048639 bytes, need 1048640 — stale plugin bundle "
      "loaded; rebuild + reinstall the plugin (make plugin) and restart Premiere");

  ASSERT_EQ(::ftruncate(fd, 2000000), 0);
  auto large = OpenAudioRing();
  ASSERT_TRUE(large.ok()) << "a larger object is accepted";
  EXPECT_TRUE(large->IsOpen());
  large->Close();
  EXPECT_FALSE(large->IsOpen());
  large->Close();
  ::close(fd);
}

// /dev/shm is shared by every user: a ring someone else could have planted, or can reach, is never
// mapped, whatever it holds.
TEST_F(AudioRingTest, RingOpenToOthersOrOwnedByAnotherUserIsRefused) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
  };
  const uid_t me = ::geteuid();
  std::vector<Case> cases = {
      {"open to everyone", 0666, me},
      {"readable by the group", 0640, me},
      {"writable by others", 0602, me},
  };
  // Only root can give the object away; other runs check the modes alone.
  if (me == 0) cases.push_back({"owned by another user", 0600, 65534});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ::shm_open(ch::kAudioRingName, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(ch::kRingTotalBytes)), 0);
    ASSERT_EQ(::fchmod(fd, c.mode), 0);  // past the umask
    if (c.owner != me) {
      ASSERT_EQ(::fchown(fd, c.owner, static_cast<gid_t>(-1)), 0);
    }

    auto ring = OpenAudioRing();
    ASSERT_FALSE(ring.ok());
    EXPECT_EQ(
        ring.error().Message(),
        fmt::format("audio shm /velto.transmit.audio refused: owner uid={} mode={:04o} — only a ring of "
                    "this user (uid={}) without group or other access is used; another user may have "
                    "created it to read or inject the host's audio",
                    c.owner, c.mode, me));
    // The stand-in plug-in does not attach to it either.
    EXPECT_FALSE(AudioRingWriter::Attach().ok());
    ::close(fd);
    ::shm_unlink(ch::kAudioRingName);
  }
}

TEST_F(AudioRingTest, PluginSideCreatesOwnerOnlyCountsInstancesAndRemovesTheNameWhenLast) {
  {
    auto first = AudioRingWriter::Attach();
    ASSERT_TRUE(first.ok()) << first.error().Message();
    struct stat st {};
    ASSERT_EQ(::stat("/dev/shm/velto.transmit.audio", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(st.st_size, 1048640);
    auto ring = OpenAudioRing();
    ASSERT_TRUE(ring.ok());
    EXPECT_EQ(ring->Channels(), 2U);
    {
      auto second = AudioRingWriter::Attach();
      ASSERT_TRUE(second.ok());
      EXPECT_EQ(second->Channels(), 2U);
    }
    // The first instance still holds it: the name stays.
    EXPECT_EQ(::access("/dev/shm/velto.transmit.audio", F_OK), 0);
  }
  EXPECT_NE(::access("/dev/shm/velto.transmit.audio", F_OK), 0) << "the last instance removes the name";
}

TEST_F(AttachedRingTest, ReadFloatsTakesWholeFramesWithinEveryBound) {
  ASSERT_TRUE(writeFrames(*w, 10, 0));
  std::vector<float> dst(64);
  EXPECT_EQ(ring->ReadFloats(dst, 4, 2), 4);
  EXPECT_EQ(readPos(base, ch::kRingReadPosOffset), 32U);
  EXPECT_EQ(dst[0], 0.0f);
  EXPECT_EQ(dst[7], 7.0f);

  EXPECT_EQ(ring->ReadFloats(dst, 4, 1), 0) << "channel count differs from the ring's";
  EXPECT_EQ(readPos(base, ch::kRingReadPosOffset), 32U);
  EXPECT_EQ(ring->ReadFloats(dst, 0, 2), 0);
  EXPECT_EQ(ring->ReadFloats(dst, 4, 9), 0);
  EXPECT_EQ(ring->ReadFloats({}, 4, 2), 0);

  std::vector<float> seven(7);
  EXPECT_EQ(ring->ReadFloats(seven, 100, 2), 3) << "7 floats hold 3 stereo frames";
  EXPECT_EQ(seven[0], 8.0f);
  EXPECT_EQ(ring->ReadFloats(dst, 100, 2), 3);
  EXPECT_EQ(ring->ReadFloats(dst, 100, 2), 0) << "nothing left";

  // 100 unread frames, then SkipToLive: nothing until new data arrives.
  ASSERT_TRUE(writeFrames(*w, 100, 0));
  ring->SkipToLive();
  EXPECT_EQ(ring->ReadFloats(dst, 100, 2), 0);
  ASSERT_TRUE(writeFrames(*w, 1, 500));
  EXPECT_EQ(ring->ReadFloats(dst, 100, 2), 1);
  EXPECT_EQ(dst[0], 500.0f);
}

TEST_F(AttachedRingTest, ReadsAndWritesWrapAroundTheDataArea) {
  // Put both positions 8 bytes before the end of the data area.
  for (std::size_t off : {ch::kRingWritePosOffset, ch::kRingReadPosOffset}) {
    const uint64_t p = 1048568;
    std::memcpy(static_cast<uint8_t*>(base) + off, &p, sizeof p);
  }
  ASSERT_TRUE(writeFrames(*w, 2, 1));  // 16 bytes: 8 at the end, 8 at the start
  const auto* data = reinterpret_cast<const float*>(static_cast<uint8_t*>(base) + ch::kRingDataOffset);
  EXPECT_EQ(data[0], 3.0f) << "the second frame wrapped to the start";
  std::vector<float> dst(8);
  EXPECT_EQ(ring->ReadFloats(dst, 8, 2), 2);
  EXPECT_EQ(std::vector<float>(dst.begin(), dst.begin() + 4), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(readPos(base, ch::kRingReadPosOffset), 1048584U);

  // The writer drops a batch that would overwrite unread data, or that is empty.
  std::vector<float> full(ch::kRingDataBytes / sizeof(float));
  EXPECT_TRUE(w->Write(full));
  EXPECT_FALSE(writeFrames(*w, 1, 0));
  EXPECT_FALSE(w->Write({}));
}

TEST_F(AudioRingTest, PrivateRingIsOnlyForgottenOnClose) {
  alignas(8) static std::array<uint8_t, ch::kRingTotalBytes> memory{};
  const uint32_t channels = 2;
  std::memcpy(memory.data() + ch::kRingChannelsOffset, &channels, sizeof channels);
  const uint64_t w = 16;
  std::memcpy(memory.data() + ch::kRingWritePosOffset, &w, sizeof w);
  const float samples[4] = {1, 2, 3, 4};
  std::memcpy(memory.data() + ch::kRingDataOffset, samples, sizeof samples);
  {
    AudioRing ring = AudioRing::OverMemory(memory.data());
    std::vector<float> dst(4);
    EXPECT_EQ(ring.ReadFloats(dst, 2, 2), 2);
    EXPECT_EQ(dst[3], 4.0f);
    ring.Close();
    EXPECT_FALSE(ring.IsOpen());
    EXPECT_EQ(ring.ReadFloats(dst, 2, 2), 0);
  }
  EXPECT_EQ(memory[ch::kRingDataOffset + 12], reinterpret_cast<const uint8_t*>(samples)[12])
      << "memory left alone";
}

}  // namespace
}  // namespace velto::ingest::listener
