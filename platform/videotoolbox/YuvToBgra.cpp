// 8-bit 4:2:0 Y'CbCr to BGRA with libswscale's fixed-point steps (see YuvToBgra.h).
#include "videotoolbox/YuvToBgra.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "thread/ThreadScratch.h"
#include "videotoolbox/ChromaSiting.h"

namespace videotoolbox {

namespace {

// libswscale's rounding of a 16.16 value to a 16-bit coefficient.
int32_t roundToInt16(int64_t f) {
    const int r = int((f + (1 << 15)) >> 16);
    return r < -0x7FFF ? -0x8000 : std::min(r, 0x7FFF);
}

constexpr int32_t kMax30 = (1 << 30) - 1;

// One channel's 30-bit sum, read as libswscale's int, clipped to [0, 2^30) and cut to 8 bits.
inline uint32_t channel(uint32_t sum) { return uint32_t(std::clamp(int32_t(sum), 0, kMax30)) >> 22; }

// BGRA of one pixel: luma byte y, widened chroma u, v (3 * near + far, 0..1020).
inline uint32_t pixel(int y, int u, int v, const YuvToBgraCoefficients& k) {
    const uint32_t yv = uint32_t((y * 512 - k.yOffset) * k.yCoeff) + (1u << 21);
    const uint32_t uv = uint32_t(u * 128 - 65536), vv = uint32_t(v * 128 - 65536);
    const uint32_t r = yv + vv * uint32_t(k.v2r);
    const uint32_t g = yv + vv * uint32_t(k.v2g) + uv * uint32_t(k.u2g);
    const uint32_t b = yv + uv * uint32_t(k.u2b);
    return channel(b) | channel(g) << 8 | channel(r) << 16 | 0xFF000000u;
}

// One row of pixels from the luma row and the 4:2:2 chroma rows padded by one repeated sample at
// each end (p[k + 1] is sample k): column x takes 3 * its own sample + the neighbour on its side.
void pixelRowPortable(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, uint8_t* out, size_t width,
                      const YuvToBgraCoefficients& k) {
    for (size_t x = 0; x < width; ++x) {
        const size_t c = x / 2 + 1, side = x % 2 ? c + 1 : c - 1;
        const uint32_t p = pixel(luma[x], 3 * cb[c] + cb[side], 3 * cr[c] + cr[side], k);
        std::memcpy(out + 4 * x, &p, 4);
    }
}

// Chroma of the eight columns 2k .. 2k + 7 from p = padded row + k, as 32-bit lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i widen8(const uint8_t* p) {
    const __m256i w = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    const __m256i near = _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(1, 1, 2, 2, 3, 3, 4, 4));
    const __m256i far = _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(0, 2, 1, 3, 2, 4, 3, 5));
    return _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(near, 1), near), far);
}

// A sum read as libswscale's int, clipped to [0, 2^30) and cut to 8 bits.
__attribute__((target("avx2"), always_inline)) inline __m256i cut(__m256i sum) {
    const __m256i clipped = _mm256_min_epi32(_mm256_max_epi32(sum, _mm256_setzero_si256()), _mm256_set1_epi32(kMax30));
    return _mm256_srli_epi32(clipped, 22);
}

// pixelRowPortable eight pixels at a time (32-bit lanes wrap as libswscale's unsigned sums do).
__attribute__((target("avx2"))) void pixelRowAvx2(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr,
                                                  uint8_t* out, size_t width, const YuvToBgraCoefficients& k) {
    const __m256i yOffset = _mm256_set1_epi32(k.yOffset), yCoeff = _mm256_set1_epi32(k.yCoeff);
    const __m256i v2r = _mm256_set1_epi32(k.v2r), v2g = _mm256_set1_epi32(k.v2g);
    const __m256i u2g = _mm256_set1_epi32(k.u2g), u2b = _mm256_set1_epi32(k.u2b);
    const __m256i round = _mm256_set1_epi32(1 << 21), centre = _mm256_set1_epi32(65536);
    const __m256i alpha = _mm256_set1_epi32(int32_t(0xFF000000u));
    size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i y = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + x)));
        const __m256i yv =
            _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(_mm256_slli_epi32(y, 9), yOffset), yCoeff), round);
        const __m256i u = _mm256_sub_epi32(_mm256_slli_epi32(widen8(cb + x / 2), 7), centre);
        const __m256i v = _mm256_sub_epi32(_mm256_slli_epi32(widen8(cr + x / 2), 7), centre);
        const __m256i b = cut(_mm256_add_epi32(yv, _mm256_mullo_epi32(u, u2b)));
        const __m256i g =
            cut(_mm256_add_epi32(_mm256_add_epi32(yv, _mm256_mullo_epi32(v, v2g)), _mm256_mullo_epi32(u, u2g)));
        const __m256i r = cut(_mm256_add_epi32(yv, _mm256_mullo_epi32(v, v2r)));
        const __m256i bgra = _mm256_or_si256(_mm256_or_si256(b, _mm256_slli_epi32(g, 8)),
                                             _mm256_or_si256(_mm256_slli_epi32(r, 16), alpha));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), bgra);
    }
    pixelRowPortable(luma + x, cb + x / 2, cr + x / 2, out + 4 * x, width - x, k);
}

using RowFn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, size_t, const YuvToBgraCoefficients&);

// The padded chroma rows of a band, kept per thread: no allocation per band.
platform::ThreadScratch<std::vector<uint8_t>> gChromaRows;

}  // namespace

YuvToBgraCoefficients yuvToBgraCoefficients(const int inverseMatrix[4], bool fullRange) {
    int64_t crv = inverseMatrix[0], cbu = inverseMatrix[1], cgu = -inverseMatrix[2], cgv = -inverseMatrix[3];
    int64_t cy = 1 << 16, oy = 0;
    if (!fullRange) {
        cy = cy * 255 / 219;
        oy = 16 << 16;
    } else {
        crv = crv * 224 / 255;
        cbu = cbu * 224 / 255;
        cgu = cgu * 224 / 255;
        cgv = cgv * 224 / 255;
    }
    // Neutral brightness, contrast and saturation leave these as they are.
    return {roundToInt16(oy * (1 << 9)),   roundToInt16(cy * (1 << 13)),  roundToInt16(crv * (1 << 13)),
            roundToInt16(cgv * (1 << 13)), roundToInt16(cgu * (1 << 13)), roundToInt16(cbu * (1 << 13))};
}

void yuv420ToBgraRows(const Yuv420Planes& src, size_t width, size_t height, const YuvToBgraCoefficients& k,
                      uint8_t* dst, size_t dstRowBytes, size_t rowBegin, size_t rowEnd, cpu::VectorLevel forms) {
    const RowFn rowFn = cpu::avx2Forms(forms) ? pixelRowAvx2 : pixelRowPortable;
    const size_t half = width / 2;
    // Each chroma row padded by a repeat of its first and last sample (the filter's edges), with
    // room for widen8's reads past the end.
    const size_t padded = half + 8;
    std::vector<uint8_t>& rows = gChromaRows.get();
    if (rows.size() < 2 * padded) rows.resize(2 * padded);
    uint8_t* const cb = rows.data();
    uint8_t* const cr = rows.data() + padded;
    for (size_t y = rowBegin; y < rowEnd; ++y) {
        for (const auto& [c, from] : {std::pair{cb, &src.cb}, std::pair{cr, &src.cr}}) {
            spreadChromaRow(from->samples, from->rowBytes, from->step, std::min(from->width, (width + 1) / 2),
                            std::min(from->height, (height + 1) / 2), y, c + 1, half);
            c[0] = c[1];
            c[half + 1] = c[half];
        }
        rowFn(src.luma + y * src.lumaRowBytes, cb, cr, dst + y * dstRowBytes, width, k);
    }
}

}  // namespace videotoolbox
