// Test pictures for WHIP tests and benchmarks: a colour wedge that survives H.264 within a
// tolerance, and a frame counter written as black and white blocks that survives it exactly.
#pragma once

#include <cstdint>
#include <optional>

namespace velto::whiptest {

// The wedge's four vertical bars, left to right, as BGRA.
inline constexpr uint8_t kWedgeBgra[4][4] = {
    {0, 0, 255, 255},      // red
    {0, 255, 0, 255},      // green
    {255, 0, 0, 255},      // blue
    {255, 255, 255, 255},  // white
};

// Fills a packed BGRA picture with the wedge.
void FillWedge(uint8_t* bgra, int width, int height);
// Writes counter into the top rows as 16 blocks (bit 15 first), each block white for 1.
void StampCounter(uint8_t* bgra, int width, int height, uint16_t counter);
// Reads the counter back from a decoded luma plane; nullopt when a block is ambiguous.
std::optional<uint16_t> ReadCounter(const uint8_t* y, int stride, int width, int height);

}  // namespace velto::whiptest
