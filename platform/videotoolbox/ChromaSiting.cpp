// 4:2:0 chroma spread onto every luma row (see ChromaSiting.h).
#include "videotoolbox/ChromaSiting.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace videotoolbox {

namespace {

// One output row from its two chroma rows; the columns the source has, then the repeated last one.
// Planar rows go sixteen samples at a time in SSE2's 16-bit lanes (every x86-64 has it), the
// rest one by one.
template <size_t Step>
void blendRow(const uint8_t* near, const uint8_t* far, size_t srcWidth, uint8_t* out, size_t width) {
    const size_t n = std::min(srcWidth, width);
    size_t x = 0;
    if constexpr (Step == 1) {
        const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
        auto blend = [&](__m128i a, __m128i b) {
            return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(a, 1), a), b), two), 2);
        };
        for (; x + 16 <= n; x += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(near + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(far + x));
            const __m128i lo = blend(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
            const __m128i hi = blend(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(lo, hi));
        }
    }
    for (; x < n; ++x) out[x] = uint8_t((3 * near[x * Step] + far[x * Step] + 2) / 4);
    if (n < width) std::memset(out + n, out[n - 1], width - n);
}

}  // namespace

void spreadChromaRow(const uint8_t* src, size_t srcRowBytes, size_t step, size_t srcWidth, size_t srcHeight, size_t y,
                     uint8_t* out, size_t width) {
    if (srcWidth == 0 || srcHeight == 0) {
        std::memset(out, 128, width);
        return;
    }
    const size_t k = std::min(y / 2, srcHeight - 1);
    const size_t other = y % 2 ? std::min(y / 2 + 1, srcHeight - 1) : std::min(y / 2 ? y / 2 - 1 : 0, srcHeight - 1);
    const uint8_t* near = src + k * srcRowBytes;
    const uint8_t* far = src + other * srcRowBytes;
    if (step == 1)
        blendRow<1>(near, far, srcWidth, out, width);
    else
        blendRow<2>(near, far, srcWidth, out, width);
}

void spreadChromaRows(const uint8_t* src, size_t srcRowBytes, size_t step, size_t srcWidth, size_t srcHeight,
                      uint8_t* dst, size_t dstRowBytes, size_t width, size_t rowBegin, size_t rowEnd) {
    for (size_t y = rowBegin; y < rowEnd; ++y)
        spreadChromaRow(src, srcRowBytes, step, srcWidth, srcHeight, y, dst + y * dstRowBytes, width);
}

}  // namespace videotoolbox
