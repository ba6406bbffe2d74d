// Audio feeding of a stream session from the plug-in's shared ring, and the level meters. The
// session's ring-audio task owns a RingFeeder and calls it for every notice of the listener; the
// PeakMeter is written by whichever task reads audio and read by the window's status thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "ingest/clock.h"
#include "ingest/listener/audio_ring.h"
#include "ingest/listener/listener.h"
#include "ingest/stream.h"

namespace velto::ingest {

inline constexpr std::size_t kAudioBufferFloats = 32768;  // 4,096 frames of 8 channels
inline constexpr auto kRingRetryPeriod = std::chrono::seconds(1);
inline constexpr int kRingEmptyReadsBeforeClose = 3;

// Peaks × 10,000, jumping up at once and falling by a fifth per block. Update from the audio
// tasks, Load from any thread.
class PeakMeter {
 public:
  // Interleaved samples; nothing happens for channels of 0 or less or no samples. With one
  // channel both sides show it.
  void Update(std::span<const float> samples, int channels);
  AudioPeaks Load() const;
  int64_t LeftRaw() const { return l_.load(std::memory_order_relaxed); }
  int64_t RightRaw() const { return r_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> l_{0};
  std::atomic<int64_t> r_{0};
};

// Reads the plug-in's ring on each audio notice. The ring is opened on a notice at most once a
// second, starting at the writer's position so nothing old is ever sent; three empty reads in a
// row close it again (the plug-in may have made a new one). One thread.
class RingFeeder {
 public:
  using OpenFn = std::function<Result<listener::AudioRing>()>;

  explicit RingFeeder(int channels, OpenFn open = listener::OpenAudioRing);

  // The samples read for this notice (whole frames of the session's channel count), valid until
  // the next call; empty when the ring is missing or had nothing new.
  std::span<const float> OnNotice(const listener::AudioBatch& notice, Clock::TimePoint now);
  bool RingOpen() const { return ring_.IsOpen(); }
  // Drops the ring (the task's end).
  void Close() { ring_.Close(); }

 private:
  const int channels_;
  OpenFn open_;
  std::vector<float> buf_;
  listener::AudioRing ring_;
  Clock::TimePoint nextAttempt_{};
  bool failureLogged_ = false;
  int emptyReads_ = 0;
};

}  // namespace velto::ingest
