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
// Sending persistently faster than the receiver gets the same packets means a queue is filling
// at the bottleneck, whatever the delay signals say.
constexpr double kSaturationRatio = 1.10;
constexpr int kSaturationSamples = 2;
// After a cut the queue needs time to drain before the next verdict.
constexpr auto kDecreaseHold = std::chrono::milliseconds(800);
// The base RTT is re-learnt slowly so that a route change does not pin it forever.
constexpr auto kMinRttWindow = std::chrono::seconds(30);
// The path's capacity is taken as the most that got through in the second before it last gave out.
// A clean climb keeps the normal pace below it and a little above (a standing bottleneck shows its
// queue there again); once both the target and what the receiver gets have left that band behind,
// the bottleneck is gone, and the pace (per second, in log terms) grows by kAcceleration times the
// normal pace each second, up to kFastestIncreasePerSecond, so that a lifted limit is left behind
// within seconds.
constexpr auto kCapacityWindow = std::chrono::seconds(1);
constexpr double kCapacityBand = 0.1;
constexpr auto kSteadyClimb = std::chrono::seconds(1);  // a climb's first second keeps the normal pace
constexpr double kAcceleration = 4.0;
constexpr double kFastestIncreasePerSecond = 1.5;
// Loss without any sign of a queue (no delay growth, no send/receive gap) that lasts less than
// this is a burst of a radio or a router, not congestion: it may halve the rate once, and the rate
// climbs straight back once it ends. Loss that lasts longer is treated as congestion.
constexpr auto kBurstLength = std::chrono::milliseconds(1000);
constexpr double kBurstFloor = 0.5;
constexpr double kBurstRecoveryPerSecond = 4.0;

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
    rtts_.emplace_back(now, *fb.rttMs);
    while (!rtts_.empty() && now - rtts_.front().first > kMinRttWindow) rtts_.pop_front();
    double base = *fb.rttMs;
    for (auto& [at, rtt] : rtts_) base = std::min(base, rtt);
    if (*fb.rttMs > base + std::max(kQueueDelayMs, base * 0.5)) over = true;
  }
  if (fb.delayGradientMs) {
    gradientEma_ = 0.7 * gradientEma_ + 0.3 * *fb.delayGradientMs;
    risingCount_ = gradientEma_ > kGradientMs ? risingCount_ + 1 : 0;
    if (risingCount_ >= kGradientSamples) over = true;
  }
  // Packets that were lost never arrive at any rate: only what survived is compared, and a sample
  // that is mostly loss (a burst) says nothing about a queue.
  const double loss = std::clamp(fb.lossFraction.value_or(0.0), 0.0, 1.0);
  if (fb.sentBps && fb.receivedBps && *fb.receivedBps > 0 && loss <= kLossBackoff) {
    sendRatioEma_ = 0.6 * sendRatioEma_ + 0.4 * (*fb.sentBps * (1.0 - loss) / *fb.receivedBps);
    saturatedCount_ = sendRatioEma_ > kSaturationRatio ? saturatedCount_ + 1 : 0;
    if (saturatedCount_ >= kSaturationSamples) over = true;
  }
  return over;
}

std::uint32_t BitrateController::Update(const Feedback& fb, Clock::time_point now) {
  double dt = last_ ? duration<double>(now - *last_).count() : 0.0;
  // Receiver reports may come seconds apart; each one stands for the time since the last.
  dt = std::clamp(dt, 0.0, 5.0);
  last_ = now;
  overuse_ = detectOveruse(fb, now);
  bool holding = lastDecrease_ && now - *lastDecrease_ < kDecreaseHold;
  double loss = fb.lossFraction.value_or(0.0);

  if (loss > kLossBackoff) {
    if (!lossSince_) {
      lossSince_ = now;
      burstFrom_ = target_;
    }
  } else {
    lossSince_.reset();
  }
  // A queue seen during the loss (overuse forgets burstFrom_) makes it congestion for good.
  const bool burst = lossSince_ && burstFrom_ && !overuse_ && now - *lossSince_ < kBurstLength;
  if (!burst && lossSince_) burstFrom_.reset();  // sustained: no quick way back
  if (overuse_) burstFrom_.reset();

  if (fb.receivedBps && *fb.receivedBps > 0) received_.emplace_back(now, *fb.receivedBps);
  while (!received_.empty() && now - received_.front().first > kCapacityWindow) received_.pop_front();
  if ((loss > kLossBackoff || overuse_) && !holding && !burst) {
    capacity_ = received_.empty() ? target_ : 0.0;
    for (const auto& [at, bps] : received_) capacity_ = std::max(*capacity_, bps);
  }
  bool climbed = false;
  if (burst) {
    if (!holding) {
      target_ = std::max(target_ * (1.0 - 0.5 * loss), kBurstFloor * *burstFrom_);
      lastDecrease_ = now;
    }
  } else if (loss > kLossBackoff) {
    if (!holding) {
      target_ *= 1.0 - 0.5 * loss;
      // What arrived includes audio and packet overhead; staying under it drains the queue that
      // made the loss, where a cut of the wish alone can leave the link saturated.
      if (fb.receivedBps && *fb.receivedBps > 0) target_ = std::min(target_, 0.9 * *fb.receivedBps);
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
  } else if (loss < kLossClean && burstFrom_ && target_ < *burstFrom_) {
    // Back to where the burst found it: the path never showed a queue.
    target_ = std::min(*burstFrom_, target_ * std::pow(kBurstRecoveryPerSecond, dt));
    if (target_ >= *burstFrom_) burstFrom_.reset();
  } else if (loss < kLossClean && !holding) {
    if (!climbingSince_) climbingSince_ = now;
    double pace = std::log(kIncreasePerSecond);
    const double above = capacity_ ? *capacity_ * (1 + kCapacityBand) : 0.0;
    if (!beyondSince_ && target_ > above && fb.receivedBps.value_or(target_) > above) beyondSince_ = now;
    if (beyondSince_) {
      const double beyond = duration<double>(now - std::max(*beyondSince_, *climbingSince_ + kSteadyClimb)).count();
      if (beyond > 0) pace = std::min(pace * (1.0 + kAcceleration * beyond), std::log(kFastestIncreasePerSecond));
    }
    target_ *= std::exp(pace * dt);
    climbed = true;
  }
  if (!climbed) {  // any sample that is not a clean step up ends the climb
    climbingSince_.reset();
    beyondSince_.reset();
  }
  clamp();
  return Target();
}

}  // namespace velto::gstreamer::whipsink
