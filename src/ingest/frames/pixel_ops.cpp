#include "ingest/frames/pixel_ops.h"

#include <immintrin.h>

#include <cstring>

namespace velto::ingest::frames::detail {

namespace {

void lookupPortable(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels,
                    const std::uint8_t* table) {
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = src + i * 4;
    std::uint8_t* q = dst + i * 4;
    // All four bytes are read before any is written, so the look-up may run in place.
    const std::uint8_t b = table[p[0]];
    const std::uint8_t g = table[p[1]];
    const std::uint8_t r = table[p[2]];
    const std::uint8_t a = p[3];
    q[0] = b;
    q[1] = g;
    q[2] = r;
    q[3] = a;
  }
}

#if defined(__x86_64__)

// A 256-entry byte table as 16 pshufb tables of 16 entries: for sub-table k the index v - 16k lands
// in 0..15 only for the bytes it owns; adding 0x70 with saturation sets bit 7 (which makes pshufb
// write 0) for every other byte, so OR-ing the 16 results gives the look-up.
__attribute__((target("avx2"))) void lookupAvx2(const std::uint8_t* src, std::uint8_t* dst,
                                                std::size_t pixels, const std::uint8_t* table) {
  __m256i sub[16];
  for (std::size_t k = 0; k < 16; ++k) {
    sub[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * k)));
  }
  const __m256i bias = _mm256_set1_epi8(0x70);
  const __m256i step = _mm256_set1_epi8(16);
  const __m256i alpha = _mm256_set1_epi32(static_cast<std::int32_t>(0xFF000000U));
  const std::size_t bytes = pixels * 4;
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i idx = v;
    __m256i acc = _mm256_setzero_si256();
    for (const __m256i& t : sub) {
      acc = _mm256_or_si256(acc, _mm256_shuffle_epi8(t, _mm256_adds_epu8(idx, bias)));
      idx = _mm256_sub_epi8(idx, step);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_blendv_epi8(acc, v, alpha));
  }
  lookupPortable(src + i, dst + i, (bytes - i) / 4, table);
}

// vpermi2b looks up 128 entries at once (index bits 0-6); two of them and a blend on bit 7 cover
// the table, and a last blend puts the alpha bytes back.
#define VELTO_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

struct Table512 {
  __m512i t0, t1, t2, t3;
};

VELTO_AVX512 inline __m512i lookup64(const Table512& t, __m512i v) {
  constexpr __mmask64 kAlpha = 0x8888888888888888ULL;
  const __m512i lo = _mm512_permutex2var_epi8(t.t0, v, t.t1);
  const __m512i hi = _mm512_permutex2var_epi8(t.t2, v, t.t3);
  const __m512i r = _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), lo, hi);
  return _mm512_mask_blend_epi8(kAlpha, r, v);
}

// The tail runs through masked loads and stores, which never touch bytes past the end.
VELTO_AVX512 void lookupAvx512(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels,
                               const std::uint8_t* table) {
  const Table512 t{_mm512_loadu_si512(table), _mm512_loadu_si512(table + 64), _mm512_loadu_si512(table + 128),
                   _mm512_loadu_si512(table + 192)};
  const std::size_t bytes = pixels * 4;
  std::size_t i = 0;
  for (; i + 128 <= bytes; i += 128) {
    const __m512i a = _mm512_loadu_si512(src + i);
    const __m512i b = _mm512_loadu_si512(src + i + 64);
    _mm512_storeu_si512(dst + i, lookup64(t, a));
    _mm512_storeu_si512(dst + i + 64, lookup64(t, b));
  }
  for (; i < bytes; i += 64) {
    const std::size_t left = bytes - i;
    const __mmask64 m = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    _mm512_mask_storeu_epi8(dst + i, m, lookup64(t, _mm512_maskz_loadu_epi8(m, src + i)));
  }
}

#undef VELTO_AVX512

#endif

}  // namespace

bool IsaAvailable(Isa isa) {
  switch (isa) {
    case Isa::kPortable:
      return true;
#if defined(__x86_64__)
    case Isa::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Isa::kAvx512Vbmi:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi");
#else
    default:
      return false;
#endif
  }
  return false;
}

Isa BestIsa() {
  static const Isa best = [] {
    if (IsaAvailable(Isa::kAvx512Vbmi)) return Isa::kAvx512Vbmi;
    if (IsaAvailable(Isa::kAvx2)) return Isa::kAvx2;
    return Isa::kPortable;
  }();
  return best;
}

void LookupBgr(Isa isa, const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels,
               const std::uint8_t* table) {
  switch (isa) {
#if defined(__x86_64__)
    case Isa::kAvx512Vbmi:
      lookupAvx512(src, dst, pixels, table);
      return;
    case Isa::kAvx2:
      lookupAvx2(src, dst, pixels, table);
      return;
#endif
    default:
      lookupPortable(src, dst, pixels, table);
      return;
  }
}

std::uint8_t WedgeValue(std::int32_t x, std::int32_t width, std::int32_t steps) {
  const std::int64_t k = std::int64_t{x} * steps / width;
  return static_cast<std::uint8_t>((k * 255 + (steps - 1) / 2) / (steps - 1));
}

void FillWedge(std::uint8_t* dst, std::int32_t width, std::int32_t height, std::size_t stride,
               std::int32_t steps) {
  for (std::int32_t x = 0; x < width; ++x) {
    const std::uint8_t v = WedgeValue(x, width, steps);
    std::uint8_t* p = dst + static_cast<std::size_t>(x) * 4;
    p[0] = v;
    p[1] = v;
    p[2] = v;
    p[3] = 255;
  }
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  for (std::int32_t y = 1; y < height; ++y)
    std::memcpy(dst + static_cast<std::size_t>(y) * stride, dst, rowBytes);
}

}  // namespace velto::ingest::frames::detail
