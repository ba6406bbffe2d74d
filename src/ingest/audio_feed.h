// Audio feeding of a stream session from the plug-in's shared ring or the process tap, and the
// level meters. The session's ring-audio task owns a RingFeeder and calls it for every notice of the
// listener; its tap-audio task owns a TapFeeder. The PeakMeter is written by whichever task reads
// audio and read by the window's status thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "ingest/clock.h"
#include "ingest/listener/audio_ring.h"
#include "ingest/listener/listener.h"
#include "ingest/session.h"

namespace velto::ingest {

inline constexpr std::size_t kAudioBufferFloats = 32768;  // 4,096 frames of 8 channels
inline constexpr auto kRingRetryPeriod = std::chrono::seconds(1);
inline constexpr int kRingEmptyReadsBeforeClose = 3;
inline constexpr auto kTapPollPeriod = std::chrono::milliseconds(5);
inline constexpr auto kTapSilentWarning = std::chrono::seconds(5);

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
  // At the session's start: a ring the plug-in already has is opened and emptied, so that one an
  // earlier reader left full (the plug-in drops its batches, and their notices, while it is full)
  // flows again. A missing ring is left to the notices.
  void Prime();
  // A notice while the tap supplies the sound: the ring is opened as for reading, and what the
  // plug-in wrote is dropped unread, so that the ring never fills (a full ring makes the plug-in
  // drop its batches and their notices) and the ring path resumes with live sound.
  void Discard(Clock::TimePoint now);
  bool RingOpen() const { return ring_.IsOpen(); }
  // Drops the ring (the task's end).
  void Close() { ring_.Close(); }

 private:
  bool ensureOpen(Clock::TimePoint now);

  const int channels_;
  OpenFn open_;
  std::vector<float> buf_;
  listener::AudioRing ring_;
  Clock::TimePoint nextAttempt_{};
  bool failureLogged_ = false;
  int emptyReads_ = 0;
};

// Records the host process's own output with the process tap while the plug-in asks for it
// (control flag bit 0) and a host pid is known. While a tap runs, `active` is set and the ring path
// stays quiet; a host that moved to another process gets a fresh tap. One thread (the session's
// tap task); it owns the process's one tap while it runs.
class TapFeeder {
 public:
  TapFeeder(int channels, std::atomic<bool>& active);
  TapFeeder(const TapFeeder&) = delete;
  TapFeeder& operator=(const TapFeeder&) = delete;
  // Releases a running tap.
  ~TapFeeder() { Release(); }

  // Starts, keeps, moves or stops the tap. wanted: audio enabled and the plug-in asks for the tap.
  void Evaluate(bool wanted, uint64_t pid, Clock::TimePoint now);
  // One poll: the samples the tap delivered since the last one (whole frames, valid until the next
  // call) and the capture time of the first of them; empty while no tap runs or nothing is new.
  std::span<const float> Poll(Clock::TimePoint now, int64_t& ptsUs);
  bool Running() const { return ring_.IsOpen(); }
  // Stops a running tap and clears `active` (the task's end).
  void Release();

 private:
  const int channels_;
  std::atomic<bool>& active_;
  std::vector<float> buf_;
  listener::AudioRing ring_;
  uint64_t pid_ = 0;
  std::optional<Clock::TimePoint> startedAt_;  // none once the tap delivered
};

}  // namespace velto::ingest
