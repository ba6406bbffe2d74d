/*
 * Reads interleaved float audio from the plug-in's ring or a process tap, and keeps decaying peak
 * levels for display. Both feeders read into a buffer of their own and return a span over it, so
 * the next read overwrites the last result. RingFeeder opens its ring when a notice needs it; for
 * TapFeeder, Evaluate decides whether a tap runs and Poll only reads from it. The shared active
 * flag is set after a tap has started and cleared first on release.
 */
#include "ingest/audio_feed.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ingest/tap/tap.h"
#include "logging/logging.h"

namespace velto::ingest {

namespace {

// The held level falls by a fifth per block; worked in 32-bit floats as the meters always were.
int64_t decayed(int64_t stored, float block) {
  // With 10000 stored, a silent block leaves 8000 and a block peaking at 1.0 leaves 10000. The
  // cast below cuts off fractions, so the level does reach 0: a stored 1 falls to 0.8 and becomes
  // 0.
  const float held = static_cast<float>(stored) / 10000.0f * 0.8f;
  return static_cast<int64_t>(std::max(block, held) * 10000.0f);
}

}  // namespace

void PeakMeter::Update(std::span<const float> samples, int channels) {
  if (channels <= 0 || samples.empty()) return;
  const auto ch = static_cast<std::size_t>(channels);
  float l = 0;
  float r = 0;
  // Stops at the last whole frame: five samples of two channels give two frames. Beyond two
  // channels only the first two are metered.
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

bool RingFeeder::ensureOpen(Clock::TimePoint now) {
  if (ring_.IsOpen()) return true;
  if (now < nextAttempt_) return false;
  // Set before the attempt, so that failures count against the retry period too.
  nextAttempt_ = now + kRingRetryPeriod;
  auto opened = open_();
  if (!opened) {
    if (!failureLogged_) {
      logging::Error("audio ring unavailable — retrying while the plugin pushes audio: {}", opened.error().Message());
    }
    failureLogged_ = true;
    return false;
  }
  ring_ = std::move(*opened);
  ring_.SkipToLive();
  logging::Info("audio ring mapped — plugin audio path live");
  emptyReads_ = 0;
  failureLogged_ = false;
  return true;
}

// Leaves nextAttempt_ alone and stays silent on failure, so the first notice can still try and log
// the reason.
void RingFeeder::Prime() {
  if (ring_.IsOpen()) return;
  auto opened = open_();
  if (!opened) return;
  ring_ = std::move(*opened);
  ring_.SkipToLive();
  logging::Info("audio ring mapped — plugin audio path live");
}

void RingFeeder::Discard(Clock::TimePoint now) {
  if (ensureOpen(now)) ring_.SkipToLive();
}

std::span<const float> RingFeeder::OnNotice(const listener::AudioBatch& notice, Clock::TimePoint now) {
  if (!ensureOpen(now)) return {};

  const int64_t n = ring_.ReadFloats(buf_, notice.Frames, channels_);
  if (n > 0) {
    emptyReads_ = 0;
    return std::span<const float>(buf_).first(static_cast<std::size_t>(n * channels_));
  }
  // A negative result counts as empty too. After the close, later notices reopen the ring through
  // ensureOpen, subject to its retry period.
  if (++emptyReads_ >= kRingEmptyReadsBeforeClose) {
    ring_.Close();
    emptyReads_ = 0;
  }
  return {};
}

TapFeeder::TapFeeder(int channels, std::atomic<bool>& active)
    : channels_(channels), active_(active), buf_(kAudioBufferFloats) {}

void TapFeeder::Evaluate(bool wanted, uint64_t pid, Clock::TimePoint now) {
  if (ring_.IsOpen() && (!wanted || pid != pid_)) {
    const uint64_t old = pid_;
    Release();
    if (wanted) {
      logging::Info("process tap released — host moved from pid {} to {}", old, pid);
    } else {
      logging::Info("process tap stopped — plugin audio ring active again");
    }
  }
  // After a pid change this goes on to start the new tap in the same call.
  if (!wanted || ring_.IsOpen()) return;
  auto started = tap::StartProcessTap(static_cast<int64_t>(pid));
  if (!started) {
    logging::Error("process tap unavailable (audio stays on the plugin path): {}", started.error().Message());
    return;
  }
  ring_ = std::move(*started);
  pid_ = pid;
  startedAt_ = now;
  active_.store(true);
  logging::Info("process tap started (pid={}, io={} frames) — plugin audio ring muted", pid,
                tap::VeltoProcessTapBufferFrames());
}

std::span<const float> TapFeeder::Poll(Clock::TimePoint now, int64_t& ptsUs) {
  if (!ring_.IsOpen()) return {};
  // Fetched before the read, because it has to belong to the first sample the read returns.
  ptsUs = tap::VeltoProcessTapReadPtsUs();
  const int64_t n = ring_.ReadFloats(buf_, static_cast<int64_t>(kAudioBufferFloats) / channels_, channels_);
  if (n > 0) {
    startedAt_.reset();
    return std::span<const float>(buf_).first(static_cast<std::size_t>(n * channels_));
  }
  // startedAt_ is cleared by the first samples or by this warning, so a tap warns at most once,
  // and not when it falls silent later.
  if (startedAt_ && now - *startedAt_ > kTapSilentWarning) {
    logging::Error(
        "process tap silent for 5s while video flows — the host is probably monitoring through hardware, not Core "
        "Audio. Resolve: Preferences > Video and Audio I/O > I/O Engine 'System Audio' + 'Mirror audio I/O engine "
        "output' keeps DeckLink monitoring and feeds the tap (verified 2026-08-18)");
    startedAt_.reset();
  }
  return {};
}

void TapFeeder::Release() {
  // Makes a repeated call harmless, such as the destructor's after an explicit release.
  if (!ring_.IsOpen()) return;
  active_.store(false);
  ring_.Close();  // the reader goes before the memory it reads
  (void)tap::VeltoProcessTapStop();
  pid_ = 0;
  startedAt_.reset();
}

}  // namespace velto::ingest
