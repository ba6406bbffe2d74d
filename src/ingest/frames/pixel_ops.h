// Pixel kernels behind the colour, copy and preview services. Internal to this module; exposed
// only so that tests can hold every instruction-set variant against the portable one.
// Pure functions over caller-owned memory: any thread, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velto::ingest::frames::detail {

enum class Isa { kPortable, kAvx2, kAvx512Vbmi };

// Whether this CPU and kernel can run the variant.
bool IsaAvailable(Isa isa);
// The fastest available variant, chosen once per process.
Isa BestIsa();

// Maps blue, green and red of `pixels` BGRA pixels through table (256 entries), copying alpha
// unchanged, from src to dst in one pass. src == dst is allowed; other overlaps are not.
void LookupBgr(Isa isa, const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels,
               const std::uint8_t* table);
inline void LookupBgr(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels,
                      const std::uint8_t* table) {
  LookupBgr(BestIsa(), src, dst, pixels, table);
}

// The grey value of column x of an n-step wedge that is width pixels wide.
std::uint8_t WedgeValue(std::int32_t x, std::int32_t width, std::int32_t steps);

// Draws the n-step wedge into height rows of width pixels, stride bytes apart: one row is built in
// place, then copied down.
void FillWedge(std::uint8_t* dst, std::int32_t width, std::int32_t height, std::size_t stride,
               std::int32_t steps);

}  // namespace velto::ingest::frames::detail
