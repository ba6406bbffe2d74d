// Process-wide colour correction and grey test pattern applied to every frame that leaves the
// application and to every preview. One instance per process; every function may be called from
// any thread. The curve is swapped whole under a short lock and each frame is corrected with a
// private snapshot, so a frame never mixes two tables; the active flag and the armed step count are
// single atomic words, so a change takes effect from the next frame.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velto::ingest::frames {

using ColorCurve = std::array<std::uint8_t, 256>;

// Copies the 256-byte table under the lock when one is given (null keeps the old table), then sets
// the active flag. Returns the flag.
std::int32_t VeltoColorSetCurve(const std::uint8_t* table, std::int32_t active);
// True while the curve is active or a test pattern is armed.
bool VeltoColorIsActive();
// Applies the curve in place to height rows of width packed BGRA pixels. Nothing when the curve is
// off or an argument is null or not positive.
void VeltoColorApplyBGRA(std::uint8_t* buf, std::int32_t width, std::int32_t height);

// Arms 11 or 21 grey steps; every other value switches the pattern off. Returns the armed value.
std::int32_t VeltoColorSetTestPattern(std::int32_t steps);
std::int32_t VeltoColorTestPatternSteps();
// Draws the armed pattern over the whole packed buffer and returns 1; 0 (buffer untouched) when
// none is armed or an argument is null or not positive.
std::int32_t VeltoColorFillTestPattern(std::uint8_t* buf, std::int32_t width, std::int32_t height);
// The pattern when armed (returns 1), else the curve (returns 0), in place.
std::int32_t VeltoColorApplyPacked(std::uint8_t* buf, std::int32_t width, std::int32_t height);

// The correction table for a source range ("legal" is video range 16..235; any other text is full
// range), lift, gamma (0 or less counts as 1) and gain.
ColorCurve BuildColorCurve(std::string_view sourceRange, double lift, double gamma, double gain);

// Installs the correction the colour settings describe, or switches it off when bypass is set or
// the values amount to no change (full range, lift 0, gamma 1, gain 1).
void ApplyColorSettings(std::string_view sourceRange, bool bypass, double lift, double gamma, double gain);

// Logs the request ("test pattern: %d steps") and arms it with VeltoColorSetTestPattern; callers read
// the effective value back with VeltoColorTestPatternSteps. For the sources and the application core.
void SetTestPattern(std::int32_t steps);

namespace detail {
// Copies the current curve into out and returns whether it is active, as one consistent reading.
bool SnapshotCurve(ColorCurve& out);
}  // namespace detail

}  // namespace velto::ingest::frames
