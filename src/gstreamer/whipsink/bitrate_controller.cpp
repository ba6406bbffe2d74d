#include "gstreamer/whipsink/bitrate_controller.h"

#include <algorithm>
#include <cmath>

namespace velto::gstreamer::whipsink {
namespace {

using std::chrono::duration;

// A queue that grows by more than this (on top of the path's base RTT) means the bottleneck is
// full; loopback and LAN paths sit well below it, a saturated 1.5 Mbit/s link well above.
constexpr double kQueueDelayMs = 40.0;
// Mean delta-of-delta above this for consecutive samples means the queue is growing.
constexpr double kGradientMs = 0.35;
constexpr int kGradientSamples = 3;
// After a cut the queue needs time to drain before the next verdict.
constexpr auto kDecreaseHold = std::chrono::milliseconds(800);
// The base RTT is re-learnt slowly so that a route change does not pin it forever.
constexpr auto kMinRttWindow = std::chrono::seconds(30);

}  // namespace

BitrateController::BitrateController(std::uint32_t minBps, std::uint32_t maxBps, std::uint32_t startBps)
    : min_(std::max<double>(1, minBps)), max_(std::max<double>(minBps, maxBps)), target_(startBps) {
  clamp();
}

void BitrateController::clamp() {
  target_ = std::clamp(target_, min_, max_);
}

bool BitrateController::detectOveruse(const Feedback& fb, Clock::time_point now) {
  bool over = false;
  if (fb.rttMs && *fb.rttMs > 0) {
    if (!minRtt_ || *fb.rttMs < *minRtt_ || (minRttAt_ && now - *minRttAt_ > kMinRttWindow)) {
      minRtt_ = *fb.rttMs;
      minRttAt_ = now;
    }
    if (*fb.rttMs > *minRtt_ + std::max(kQueueDelayMs, *minRtt_ * 0.5)) over = true;
  }
  if (fb.delayGradientMs) {
    gradientEma_ = 0.7 * gradientEma_ + 0.3 * *fb.delayGradientMs;
    risingCount_ = gradientEma_ > kGradientMs ? risingCount_ + 1 : 0;
    if (risingCount_ >= kGradientSamples) over = true;
  }
  return over;
}

std::uint32_t BitrateController::Update(const Feedback& fb, Clock::time_point now) {
  double dt = last_ ? duration<double>(now - *last_).count() : 0.0;
  dt = std::clamp(dt, 0.0, 1.0);
  last_ = now;
  overuse_ = detectOveruse(fb, now);
  bool holding = lastDecrease_ && now - *lastDecrease_ < kDecreaseHold;
  double loss = fb.lossFraction.value_or(0.0);

  if (loss > kLossBackoff) {
    if (!holding) {
      target_ *= 1.0 - 0.5 * loss;
      lastDecrease_ = now;
    }
  } else if (overuse_) {
    if (!holding) {
      // Cut below what actually got through, not below our own wish, so a long queue does not
      // drive the rate down step after step while it drains.
      double base = target_;
      if (fb.receivedBps && *fb.receivedBps > 0) base = std::min(base, *fb.receivedBps);
      target_ = kDecreaseFactor * base;
      lastDecrease_ = now;
    }
  } else if (loss < kLossClean && !holding) {
    target_ *= std::pow(kIncreasePerSecond, dt);
  }
  clamp();
  return Target();
}

}  // namespace velto::gstreamer::whipsink
