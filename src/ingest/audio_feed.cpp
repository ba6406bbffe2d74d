#include "ingest/audio_feed.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "logging/logging.h"

namespace velto::ingest {

namespace {

// The held level falls by a fifth per block; worked in 32-bit floats as the meters always were.
int64_t decayed(int64_t stored, float block) {
  const float held = static_cast<float>(stored) / 10000.0f * 0.8f;
  return static_cast<int64_t>(std::max(block, held) * 10000.0f);
}

}  // namespace

void PeakMeter::Update(std::span<const float> samples, int channels) {
  if (channels <= 0 || samples.empty()) return;
  const auto ch = static_cast<std::size_t>(channels);
  float l = 0;
  float r = 0;
  for (std::size_t i = 0; i + ch <= samples.size(); i += ch) {
    l = std::max(l, std::fabs(samples[i]));
    if (ch > 1) r = std::max(r, std::fabs(samples[i + 1]));
  }
  if (ch == 1) r = l;
  l_.store(decayed(l_.load(std::memory_order_relaxed), l), std::memory_order_relaxed);
  r_.store(decayed(r_.load(std::memory_order_relaxed), r), std::memory_order_relaxed);
}

AudioPeaks PeakMeter::Load() const {
  return {static_cast<float>(LeftRaw()) / 10000.0f, static_cast<float>(RightRaw()) / 10000.0f};
}

RingFeeder::RingFeeder(int channels, OpenFn open)
    : channels_(channels), open_(std::move(open)), buf_(kAudioBufferFloats) {}

std::span<const float> RingFeeder::OnNotice(const listener::AudioBatch& notice, Clock::TimePoint now) {
  if (!ring_.IsOpen()) {
    if (now < nextAttempt_) return {};
    nextAttempt_ = now + kRingRetryPeriod;
    auto opened = open_();
    if (!opened) {
      if (!failureLogged_) {
        logging::Error("audio ring unavailable — retrying while the plugin pushes audio: {}",
                       opened.error().Message());
      }
      failureLogged_ = true;
      return {};
    }
    ring_ = std::move(*opened);
    ring_.SkipToLive();
    logging::Info("audio ring mapped — plugin audio path live");
    emptyReads_ = 0;
    failureLogged_ = false;
  }

  const int64_t n = ring_.ReadFloats(buf_, notice.Frames, channels_);
  if (n > 0) {
    emptyReads_ = 0;
    return std::span<const float>(buf_).first(static_cast<std::size_t>(n * channels_));
  }
  if (++emptyReads_ >= kRingEmptyReadsBeforeClose) {
    ring_.Close();
    emptyReads_ = 0;
  }
  return {};
}

}  // namespace velto::ingest
