// AudioRing: the application's reading end of a single-producer, single-consumer ring of
// interleaved float samples, either the plug-in's shared-memory object "/velto.transmit.audio" or a
// private ring of the same layout (the process tap's). One reader thread at a time; the writer
// (another process or an audio thread) runs concurrently without any shared lock.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace velto::ingest::listener {

class AudioRing {
 public:
  // An absent ring: every read returns 0.
  AudioRing() = default;
  // A ring laid out at base (8-byte aligned, at least 1,048,640 bytes) that the caller owns and
  // keeps alive; Close only forgets it.
  static AudioRing OverMemory(void* base) noexcept;

  AudioRing(AudioRing&& other) noexcept;
  AudioRing& operator=(AudioRing&& other) noexcept;
  AudioRing(const AudioRing&) = delete;
  AudioRing& operator=(const AudioRing&) = delete;
  ~AudioRing() { Close(); }

  // Copies up to maxFrames whole frames of `channels` floats into dst and consumes them; returns
  // the frames copied. 0 when channels is outside 1..8 or differs from the ring's, when maxFrames
  // is 0 or less, dst is empty, or less than one frame is buffered.
  int64_t ReadFloats(std::span<float> dst, int64_t maxFrames, int channels) noexcept;
  // Discards everything buffered: the read position jumps to the write position.
  void SkipToLive() noexcept;
  // The channel count the creator wrote into the header; 0 for an absent ring.
  uint32_t Channels() const noexcept;
  // Unmaps and closes a shared ring; forgets a private one. Nothing on an absent ring.
  void Close() noexcept;
  bool IsOpen() const noexcept { return base_ != nullptr; }

 private:
  friend Result<AudioRing> OpenAudioRing();
  AudioRing(uint8_t* base, int fd) noexcept : base_(base), fd_(fd) {}

  uint8_t* base_ = nullptr;
  int fd_ = -1;  // -1 for a ring that is not a shared-memory mapping
};

// Maps the plug-in's shared ring; the errors carry the texts users find in the log.
Result<AudioRing> OpenAudioRing();

}  // namespace velto::ingest::listener
