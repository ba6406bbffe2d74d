// Sender-side congestion control in the spirit of Google Congestion Control, fed with what
// webrtcbin 1.22 reports: transport-wide feedback statistics (loss, delay gradient, received
// rate) when the receiver negotiated them, else RTCP receiver reports (fraction lost, RTT).
// Not thread-safe: one owner thread calls Update and reads Target.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace velto::gstreamer::whipsink {

struct Feedback {
  std::optional<double> lossFraction;     // 0..1 over the last report interval
  std::optional<double> delayGradientMs;  // mean inter-arrival delta-of-delta, ms
  std::optional<double> rttMs;            // round-trip time
  std::optional<double> receivedBps;      // rate the receiver acknowledged
  std::optional<double> sentBps;          // rate sent over the same packets (transport-wide feedback)
};

class BitrateController {
 public:
  using Clock = std::chrono::steady_clock;

  BitrateController(std::uint32_t minBps, std::uint32_t maxBps, std::uint32_t startBps);

  // Folds one feedback sample in and returns the new target in bit/s.
  std::uint32_t Update(const Feedback& fb, Clock::time_point now);
  std::uint32_t Target() const { return static_cast<std::uint32_t>(target_); }
  bool Overusing() const { return overuse_; }

  static constexpr double kLossBackoff = 0.10;  // loss above this cuts the rate
  static constexpr double kLossClean = 0.02;    // loss below this allows probing
  static constexpr double kIncreasePerSecond = 1.08;
  static constexpr double kDecreaseFactor = 0.85;

 private:
  bool detectOveruse(const Feedback& fb, Clock::time_point now);
  void clamp();

  double min_;
  double max_;
  double target_;
  bool overuse_ = false;
  std::optional<Clock::time_point> last_;
  std::optional<Clock::time_point> lastDecrease_;
  double gradientEma_ = 0;
  std::deque<std::pair<Clock::time_point, double>> rtts_;  // recent samples for the base RTT
  int risingCount_ = 0;
  double sendRatioEma_ = 1.0;
  std::optional<double> capacity_;  // what got through when the path last gave out
  std::deque<std::pair<Clock::time_point, double>> received_;  // the receiver's rate, recent samples
  int saturatedCount_ = 0;
  std::optional<Clock::time_point> lossSince_;  // loss above the back-off level since then
  std::optional<double> burstFrom_;             // the rate before a loss burst, until regained
  std::optional<Clock::time_point> climbingSince_;  // clean steps up without a break since then
  std::optional<Clock::time_point> beyondSince_;    // ... and past the capacity since then
};

}  // namespace velto::gstreamer::whipsink
