/*
 * Reads interleaved samples from a ring that another thread or process fills. The two positions
 * are running byte counts: their difference is what is buffered, and the remainder by the data
 * size is the place in memory. ReadFloats and SkipToLive both store the read position, so they
 * belong to the one reader. Close tells a shared mapping from borrowed memory by the descriptor,
 * which is -1 for the latter.
 */
#include "ingest/listener/audio_ring.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "ingest/channel/audio_ring_shm.h"

namespace velto::ingest::listener {
namespace {

namespace ch = channel;

// The positions cross process boundaries: the writer publishes data before the write position
// (release), the reader copies before publishing the read position (release).
std::atomic_ref<uint64_t> position(uint8_t* base, std::size_t offset) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base + offset));
}

}  // namespace

AudioRing AudioRing::OverMemory(void* base) noexcept {
  return AudioRing(static_cast<uint8_t*>(base), -1);
}

AudioRing::AudioRing(AudioRing&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

AudioRing& AudioRing::operator=(AudioRing&& other) noexcept {
  if (this != &other) {
    // Closing first keeps the old mapping from being lost when base_ is overwritten; the self
    // check keeps a ring from closing itself.
    Close();
    base_ = std::exchange(other.base_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int64_t AudioRing::ReadFloats(std::span<float> dst, int64_t maxFrames, int channels) noexcept {
  if (base_ == nullptr || channels < 1 || channels > 8 || maxFrames <= 0 || dst.empty()) return 0;
  // A different channel count would cut the byte stream at the wrong frame borders.
  if (static_cast<uint32_t>(channels) != Channels()) return 0;

  // Acquire pairs with the writer's release, so the samples before w are visible. r needs no
  // ordering, as the reader itself stores it.
  const uint64_t w = position(base_, ch::kRingWritePosOffset).load(std::memory_order_acquire);
  const uint64_t r = position(base_, ch::kRingReadPosOffset).load(std::memory_order_relaxed);
  // Otherwise the unsigned w - r would wrap to a huge amount.
  if (r > w) return 0;
  const uint64_t frameBytes = static_cast<uint64_t>(channels) * sizeof(float);
  uint64_t want = std::min<uint64_t>(w - r, ch::kRingDataBytes);
  want = std::min<uint64_t>(want, dst.size() * sizeof(float));
  // maxFrames is bounded by the data area before multiplying, so the product cannot overflow.
  want = std::min<uint64_t>(
      want, std::min<uint64_t>(static_cast<uint64_t>(maxFrames), ch::kRingDataBytes) * frameBytes);
  // Whole frames only: with 2 channels a frame is 8 bytes, so 100 buffered bytes yield 96, and 4
  // stay for the next call.
  want -= want % frameBytes;
  if (want < frameBytes) return 0;

  const uint8_t* data = base_ + ch::kRingDataOffset;
  const std::size_t at = r % ch::kRingDataBytes;
  // Splits the copy at the end of the data area: with 100 bytes left there and 160 wanted, 100
  // come from the end and 60 from the start.
  const std::size_t first = std::min<std::size_t>(want, ch::kRingDataBytes - at);
  auto* out = reinterpret_cast<uint8_t*>(dst.data());
  std::memcpy(out, data + at, first);
  if (first < want) std::memcpy(out + first, data, want - first);

  // Stored after both copies, because the writer may reuse the space once it sees the new
  // position.
  position(base_, ch::kRingReadPosOffset).store(r + want, std::memory_order_release);
  return static_cast<int64_t>(want / frameBytes);
}

void AudioRing::SkipToLive() noexcept {
  if (base_ == nullptr) return;
  // Samples published after this load stay buffered.
  const uint64_t w = position(base_, ch::kRingWritePosOffset).load(std::memory_order_acquire);
  position(base_, ch::kRingReadPosOffset).store(w, std::memory_order_release);
}

uint32_t AudioRing::Channels() const noexcept {
  if (base_ == nullptr) return 0;
  uint32_t channels;
  std::memcpy(&channels, base_ + ch::kRingChannelsOffset, sizeof channels);
  return channels;
}

void AudioRing::Close() noexcept {
  if (base_ == nullptr) return;
  if (fd_ >= 0) ch::VeltoUnmapAudioRing(base_, fd_);
  // Cleared for both kinds of ring, so a second Close, such as the destructor's, does nothing.
  base_ = nullptr;
  fd_ = -1;
}

Result<AudioRing> OpenAudioRing() {
  void* base = nullptr;
  int fd = -1;
  int64_t size = -1;
  int err = 0;
  uint32_t owner = 0;
  uint32_t mode = 0;
  const int code = ch::VeltoMapAudioRing(&base, &fd, &size, &err, &owner, &mode);
  const char* name = ch::kAudioRingName;
  // On 0 the AudioRing takes over base and fd. The other outputs feed the message of the step that
  // failed: err for 1, 2 and 4, size for 3, owner and mode for the privacy refusal.
  switch (code) {
    case 0:
      return AudioRing(static_cast<uint8_t*>(base), fd);
    case 1:
      return Error(
          fmt::format("audio shm {} absent: shm_open errno={} ({}) — plugin not connected, or its buffer "
                      "is not visible to this process",
                      name, err, std::strerror(err)));
    case 2:
      return Error(fmt::format("audio shm {} fstat errno={} ({})", name, err, std::strerror(err)));
    case 3:
      return Error(
          fmt::format("audio shm {} wrong size: have {} bytes, need {} — stale plugin bundle loaded; "
                      "rebuild + reinstall the plugin (make plugin) and restart Premiere",
                      name, size, ch::VeltoAudioRingExpectedBytes()));
    case 4:
      return Error(fmt::format("audio shm {} mmap errno={} ({})", name, err, std::strerror(err)));
    case ch::kAudioRingNotPrivate:
      return Error(
          fmt::format("audio shm {} refused: owner uid={} mode={:04o} — only a ring of this user (uid={}) "
                      "without group or other access is used; another user may have created it to read or "
                      "inject the host's audio",
                      name, owner, mode, ::geteuid()));
    default:
      return Error(fmt::format("audio shm {} open failed (code={})", name, code));
  }
}

}  // namespace velto::ingest::listener
