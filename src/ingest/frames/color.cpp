/*
 * Builds a 256-entry correction table from colour settings and applies it, or a grey test pattern,
 * to packed BGRA pixels. ApplyColorSettings computes and installs the table in one process-wide
 * state, which the pixel functions read at each call. VeltoColorApplyPacked tries the pattern
 * first and falls back to the curve, so an armed pattern is never colour corrected.
 */
#include "ingest/frames/color.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <mutex>

#include "ingest/frames/pixel_ops.h"
#include "logging/logging.h"

namespace velto::ingest::frames {

namespace {

constexpr ColorCurve identityCurve() {
  ColorCurve c{};
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i);
  return c;
}

struct ColorState {
  std::mutex mu;
  // Starts as the identity so that switching on without ever giving a table changes nothing.
  ColorCurve curve = identityCurve();
  std::atomic<std::int32_t> active{0};
  std::atomic<std::int32_t> steps{0};
};

// Initialised at compile time, so even code running during static initialisation finds a valid
// table and an unlocked mutex.
constinit ColorState gColor;

bool validFrame(const std::uint8_t* buf, std::int32_t width, std::int32_t height) {
  return buf != nullptr && width > 0 && height > 0;
}

}  // namespace

std::int32_t VeltoColorSetCurve(const std::uint8_t* table, std::int32_t active) {
  if (table != nullptr) {
    const std::lock_guard lock(gColor.mu);
    std::copy(table, table + gColor.curve.size(), gColor.curve.begin());
  }
  // Stored after the table, so a reader that sees the flag newly set also finds the new curve.
  gColor.active.store(active, std::memory_order_release);
  return active;
}

bool VeltoColorIsActive() {
  return gColor.active.load(std::memory_order_acquire) != 0 ||
         gColor.steps.load(std::memory_order_acquire) >= 2;
}

bool detail::SnapshotCurve(ColorCurve& out) {
  if (gColor.active.load(std::memory_order_acquire) == 0) return false;
  const std::lock_guard lock(gColor.mu);
  out = gColor.curve;
  return true;
}

void VeltoColorApplyBGRA(std::uint8_t* buf, std::int32_t width, std::int32_t height) {
  if (!validFrame(buf, width, height)) return;
  ColorCurve curve;
  // The lock is held only for the table copy, not for the pixel work.
  if (!detail::SnapshotCurve(curve)) return;
  detail::LookupBgr(buf, buf, static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                    curve.data());
}

std::int32_t VeltoColorSetTestPattern(std::int32_t steps) {
  if (steps != 11 && steps != 21) steps = 0;
  gColor.steps.store(steps, std::memory_order_release);
  return steps;
}

void SetTestPattern(std::int32_t steps) {
  logging::Info("test pattern: {} steps", steps);
  VeltoColorSetTestPattern(steps);
}

std::int32_t VeltoColorTestPatternSteps() {
  return gColor.steps.load(std::memory_order_acquire);
}

std::int32_t VeltoColorFillTestPattern(std::uint8_t* buf, std::int32_t width, std::int32_t height) {
  const std::int32_t steps = VeltoColorTestPatternSteps();
  // The armed count is read once, and the wedge divides by steps - 1, so fewer than 2 must not
  // reach it.
  if (steps < 2 || !validFrame(buf, width, height)) return 0;
  detail::FillWedge(buf, width, height, static_cast<std::size_t>(width) * 4, steps);
  return 1;
}

std::int32_t VeltoColorApplyPacked(std::uint8_t* buf, std::int32_t width, std::int32_t height) {
  if (VeltoColorFillTestPattern(buf, width, height) == 1) return 1;
  VeltoColorApplyBGRA(buf, width, height);
  return 0;
}

ColorCurve BuildColorCurve(std::string_view sourceRange, double lift, double gamma, double gain) {
  // NaN counts as "0 or less" too, so that a damaged value cannot poison the whole table.
  if (!(gamma > 0)) gamma = 1;
  const bool legal = sourceRange == "legal";
  ColorCurve curve{};
  for (std::size_t i = 0; i < curve.size(); ++i) {
    const double in = static_cast<double>(i);
    // Legal 16 maps to 0 and 235 to 1; inputs outside that range overshoot and are clamped below.
    const double x = legal ? (in - 16) / 219 : in / 255;
    // Lift raises black and leaves white fixed: with lift 0.2 and gain 1, input 0 becomes 51 and
    // 255 stays 255.
    double v = (x + (1 - x) * lift) * gain;
    // A negative base with a fractional exponent would make pow return NaN.
    if (v < 0) v = 0;
    double p = std::pow(v, 1 / gamma);
    // Written so that NaN (an infinite lift meeting white) ends at 0 instead of an undefined cast.
    if (!(p >= 0)) p = 0;
    if (p > 1) p = 1;
    curve[i] = static_cast<std::uint8_t>(std::round(p * 255));
  }
  return curve;
}

void ApplyColorSettings(std::string_view sourceRange, bool bypass, double lift, double gamma, double gain) {
  // Repaired before the comparison, so an unusable gamma among neutral settings still counts as no
  // change.
  if (!(gamma > 0)) gamma = 1;
  const bool identity = sourceRange != "legal" && lift == 0 && gamma == 1 && gain == 1;
  if (bypass || identity) {
    VeltoColorSetCurve(nullptr, 0);
    return;
  }
  const ColorCurve curve = BuildColorCurve(sourceRange, lift, gamma, gain);
  VeltoColorSetCurve(curve.data(), 1);
}

}  // namespace velto::ingest::frames
