/*
 * Draws the colour wedge and a 16-bit counter into packed BGRA pictures and recovers the counter
 * from a luma plane. Writer and reader derive the block grid from width and height through the
 * same two helpers, so a picture must be read at the size it was stamped. Stamp after filling,
 * because the wedge covers every row.
 */
#include "whip-test-endpoint/frame_stamp.h"

#include <algorithm>
#include <cstring>

namespace velto::whiptest {
namespace {

constexpr int kBits = 16;

int blockWidth(int width) {
  return width / kBits;
}
int blockHeight(int height) {
  return std::max(16, height / 12);
}

}  // namespace

void FillWedge(uint8_t* bgra, int width, int height) {
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bgra + static_cast<std::ptrdiff_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) std::memcpy(row + x * 4, kWedgeBgra[std::min(3, x * 4 / width)], 4);
  }
}

void StampCounter(uint8_t* bgra, int width, int height, uint16_t counter) {
  int bw = blockWidth(width);
  int bh = std::min(height, blockHeight(height));
  for (int y = 0; y < bh; ++y) {
    uint8_t* row = bgra + static_cast<std::ptrdiff_t>(y) * width * 4;
    for (int b = 0; b < kBits; ++b) {
      // Block 0 takes bit 15, so counter 0x8001 whitens only the first and last blocks.
      uint8_t v = ((counter >> (kBits - 1 - b)) & 1) != 0 ? 255 : 0;
      std::memset(row + static_cast<std::ptrdiff_t>(b) * bw * 4, v, static_cast<std::size_t>(bw) * 4);
    }
  }
}

std::optional<uint16_t> ReadCounter(const uint8_t* y, int stride, int width, int height) {
  int bw = blockWidth(width);
  int bh = std::min(height, blockHeight(height));
  uint16_t out = 0;
  for (int b = 0; b < kBits; ++b) {
    // Sample the middle of the block, away from edges that the codec smears.
    int sum = 0;
    int n = 0;
    for (int dy = bh / 4; dy < bh * 3 / 4; dy += 2) {
      for (int dx = bw / 4; dx < bw * 3 / 4; dx += 2) {
        sum += y[static_cast<std::ptrdiff_t>(dy) * stride + b * bw + dx];
        ++n;
      }
    }
    int mean = n > 0 ? sum / n : 0;
    // A mean of 81 to 169 is neither black nor white and voids the whole counter.
    if (mean > 80 && mean < 170) return std::nullopt;
    out = static_cast<uint16_t>((out << 1) | (mean >= 170 ? 1 : 0));
  }
  return out;
}

}  // namespace velto::whiptest
