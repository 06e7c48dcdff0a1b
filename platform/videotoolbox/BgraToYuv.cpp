// BGRA to 4:2:0 with libswscale's fixed-point steps (see BgraToYuv.h).
#include "videotoolbox/BgraToYuv.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "thread/ThreadScratch.h"

namespace videotoolbox {

namespace {

int64_t roundedDiv(int64_t a, int64_t b) { return (a >= 0 ? a + (b >> 1) : a - (b >> 1)) / b; }

constexpr int32_t kLumaRound = 0x80100;     // 16.5 << 15
constexpr int32_t kChromaRound = 0x400100;  // 128.5 << 15

inline uint8_t clipByte(int32_t v) { return uint8_t(std::clamp(v, 0, 255)); }

// One channel's 8.6 chroma of a row, padded by a repeat of its first and last sample (p[x + 1] is
// pixel x), split by the parity of the padded position: even[m] = p[2m], odd[m] = p[2m + 1]. So
// pixel x goes to odd[x / 2] when x is even and to even[(x + 1) / 2] when odd; the halving's taps
// for output i, p[2i .. 2i + 3], are even[i], odd[i], even[i + 1], odd[i + 1].
struct SplitRow {
    int32_t* even;
    int32_t* odd;
    SplitRow at(size_t pair) const { return {even + pair, odd + pair}; }
};

// Step 1 for one row: luma bytes into `luma` (when given) and 8.6 chroma into u, v.
void pixelsPortable(const uint8_t* px, size_t width, const BgraToYuvCoefficients& k, uint8_t* luma, SplitRow u,
                    SplitRow v) {
    for (size_t x = 0; x < width; ++x) {
        const int32_t b = px[4 * x], g = px[4 * x + 1], r = px[4 * x + 2];
        if (luma) luma[x] = clipByte((((k.ry * r + k.gy * g + k.by * b + kLumaRound) >> 9) + 32) >> 6);
        const size_t slot = (x + 1) / 2;
        (x % 2 ? u.even : u.odd)[slot] = (k.ru * r + k.gu * g + k.bu * b + kChromaRound) >> 9;
        (x % 2 ? v.even : v.odd)[slot] = (k.rv * r + k.gv * g + k.bv * b + kChromaRound) >> 9;
    }
}

// Step 2 (the row's edge repeats in place): out[i] for i < half.
void halveAcrossPortable(SplitRow p, size_t half, int32_t* out) {
    for (size_t i = 0; i < half; ++i) out[i] = (p.even[i] + 3 * (p.odd[i] + p.even[i + 1]) + p.odd[i + 1]) >> 2;
}

// Step 3 for chroma: four halved rows to one output row.
void halveDownPortable(const int32_t* r0, const int32_t* r1, const int32_t* r2, const int32_t* r3, size_t half,
                       uint8_t* out) {
    for (size_t i = 0; i < half; ++i) out[i] = clipByte((512 + r0[i] + 3 * (r1[i] + r2[i]) + r3[i]) >> 10);
}

// Eight 32-bit lanes to eight bytes with unsigned saturation (libswscale's clip to a byte).
__attribute__((target("avx2"), always_inline)) inline void storeBytes(uint8_t* out, __m256i v) {
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

// One weighted sum of eight pixels, >> 9: blue and red (16-bit pairs of each 32-bit lane) against
// the pair (c_b, c_r), green against c_g, in pmaddwd's exact 32-bit sums.
__attribute__((target("avx2"), always_inline)) inline __m256i weigh(__m256i blueRed, __m256i green, int32_t cr,
                                                                    int32_t cg, int32_t cb, int32_t round) {
    const __m256i pair = _mm256_set1_epi32(int32_t(uint32_t(cr) << 16 | (uint32_t(cb) & 0xFFFF)));
    const __m256i sum = _mm256_add_epi32(
        _mm256_madd_epi16(blueRed, pair),
        _mm256_add_epi32(_mm256_madd_epi16(green, _mm256_set1_epi32(cg & 0xFFFF)), _mm256_set1_epi32(round)));
    return _mm256_srai_epi32(sum, 9);
}

// Eight pixels' chroma (pixels x .. x + 7, x even) into a split row: the even pixels to odd[x / 2 ..],
// the odd ones to even[x / 2 + 1 ..].
__attribute__((target("avx2"), always_inline)) inline void storeSplit(SplitRow row, size_t x, __m256i values) {
    const __m256i byParity = _mm256_permutevar8x32_epi32(values, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row.odd + x / 2), _mm256_castsi256_si128(byParity));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row.even + x / 2 + 1), _mm256_extracti128_si256(byParity, 1));
}

__attribute__((target("avx2"))) void pixelsAvx2(const uint8_t* px, size_t width, const BgraToYuvCoefficients& given,
                                                uint8_t* luma, SplitRow u, SplitRow v) {
    // A copy the stores below cannot alias, so that the coefficient vectors stay out of the loop.
    const BgraToYuvCoefficients k = given;
    const __m256i blueRedMask = _mm256_set1_epi32(0x00FF00FF), byteMask = _mm256_set1_epi32(0xFF);
    const __m256i lumaRound = _mm256_set1_epi32(32);
    size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + 4 * x));
        const __m256i blueRed = _mm256_and_si256(p, blueRedMask);
        const __m256i green = _mm256_and_si256(_mm256_srli_epi32(p, 8), byteMask);
        if (luma) {
            const __m256i y = weigh(blueRed, green, k.ry, k.gy, k.by, kLumaRound);
            storeBytes(luma + x, _mm256_srai_epi32(_mm256_add_epi32(y, lumaRound), 6));
        }
        storeSplit(u, x, weigh(blueRed, green, k.ru, k.gu, k.bu, kChromaRound));
        storeSplit(v, x, weigh(blueRed, green, k.rv, k.gv, k.bv, kChromaRound));
    }
    pixelsPortable(px + 4 * x, width - x, k, luma ? luma + x : nullptr, u.at(x / 2), v.at(x / 2));
}

__attribute__((target("avx2"), always_inline)) inline __m256i load(const int32_t* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

// halveAcrossPortable eight outputs at a time.
__attribute__((target("avx2"))) void halveAcrossAvx2(SplitRow p, size_t half, int32_t* out) {
    size_t i = 0;
    for (; i + 8 <= half; i += 8) {
        const __m256i inner = _mm256_add_epi32(load(p.odd + i), load(p.even + i + 1));
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(load(p.even + i), load(p.odd + i + 1)),
                                             _mm256_add_epi32(_mm256_slli_epi32(inner, 1), inner));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_srai_epi32(sum, 2));
    }
    halveAcrossPortable(p.at(i), half - i, out + i);
}

__attribute__((target("avx2"))) void halveDownAvx2(const int32_t* r0, const int32_t* r1, const int32_t* r2,
                                                   const int32_t* r3, size_t half, uint8_t* out) {
    const __m256i round = _mm256_set1_epi32(512);
    size_t i = 0;
    for (; i + 8 <= half; i += 8) {
        const __m256i inner = _mm256_add_epi32(load(r1 + i), load(r2 + i));
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(load(r0 + i), load(r3 + i)),
                                             _mm256_add_epi32(_mm256_slli_epi32(inner, 1), inner));
        storeBytes(out + i, _mm256_srai_epi32(_mm256_add_epi32(sum, round), 10));
    }
    halveDownPortable(r0 + i, r1 + i, r2 + i, r3 + i, half - i, out + i);
}

struct Kernels {
    void (*pixels)(const uint8_t*, size_t, const BgraToYuvCoefficients&, uint8_t*, SplitRow, SplitRow);
    void (*halveAcross)(SplitRow, size_t, int32_t*);
    void (*halveDown)(const int32_t*, const int32_t*, const int32_t*, const int32_t*, size_t, uint8_t*);
};
constexpr Kernels kPortable{pixelsPortable, halveAcrossPortable, halveDownPortable};
constexpr Kernels kAvx2{pixelsAvx2, halveAcrossAvx2, halveDownAvx2};

// The scratch of a band (see bgraToYuv420Rows), kept per thread from call to call: a fresh
// (zeroed, at large widths mapped) buffer per band cost more than the band's work.
platform::ThreadScratch<std::vector<int32_t>> gBandStore;

}  // namespace

BgraToYuvCoefficients bgraToYuvCoefficients(const int matrix[4]) {
    if (std::memcmp(matrix, sws_getCoefficients(SWS_CS_DEFAULT), 4 * sizeof(int)) == 0) {
        // libswscale's own rounding of the BT.601 numbers for its default matrix.
        constexpr int s = 1 << 15;
        return {
            int(0.299 * 219 / 255 * s + 0.5),  int(0.587 * 219 / 255 * s + 0.5),  int(0.114 * 219 / 255 * s + 0.5),
            -int(0.169 * 224 / 255 * s + 0.5), -int(0.331 * 224 / 255 * s + 0.5), int(0.500 * 224 / 255 * s + 0.5),
            int(0.500 * 224 / 255 * s + 0.5),  -int(0.419 * 224 / 255 * s + 0.5), -int(0.081 * 224 / 255 * s + 0.5)};
    }
    const int64_t one = 65536, shift = 1 << 15;
    const int64_t vr = matrix[0], ub = matrix[1], ug = -matrix[2], vg = -matrix[3];
    const int64_t cy = one * 255 / 219;
    const int64_t w = roundedDiv(one * one * ug, ub), v = roundedDiv(one * one * vg, vr), z = one * one - w - v;
    const int64_t cY = roundedDiv(cy * z, one), cU = roundedDiv(ub * z, one), cV = roundedDiv(vr * z, one);
    return {int32_t(-roundedDiv(shift * v, cY)),         int32_t(roundedDiv(shift * one * one, cY)),
            int32_t(-roundedDiv(shift * w, cY)),         int32_t(roundedDiv(shift * v, cU)),
            int32_t(-roundedDiv(shift * one * one, cU)), int32_t(roundedDiv(shift * (z + w), cU)),
            int32_t(roundedDiv(shift * (v + z), cV)),    int32_t(-roundedDiv(shift * one * one, cV)),
            int32_t(roundedDiv(shift * w, cV))};
}

void bgraToYuv420Rows(const uint8_t* bgra, size_t bgraRowBytes, size_t width, size_t height,
                      const BgraToYuvCoefficients& k, const Yuv420Destination& dst, size_t chromaBegin,
                      size_t chromaEnd, cpu::VectorLevel forms) {
    const Kernels& run = cpu::avx2Forms(forms) ? kAvx2 : kPortable;
    const size_t half = width / 2;
    // Scratch: one row's split 8.6 chroma (u, v: half + 1 entries each side), and a ring of four
    // halved rows per channel (slot = source row & 3) with the row each holds.
    const size_t side = half + 1;
    std::vector<int32_t>& store = gBandStore.get();
    if (store.size() < 4 * side + 8 * half) store.resize(4 * side + 8 * half);
    const SplitRow u{store.data(), store.data() + side}, v{store.data() + 2 * side, store.data() + 3 * side};
    int32_t* const ring = store.data() + 4 * side;
    std::array<long, 4> held;
    held.fill(-1);
    auto halved = [&](size_t row, size_t channel) { return ring + ((row & 3) * 2 + channel) * half; };
    // Reads source row `row` unless the ring has it: its halved chroma into the ring and, when the
    // row belongs to this band, its luma into the destination.
    auto load = [&](size_t row) {
        if (held[row & 3] == long(row)) return;
        const bool ownLuma = row >= 2 * chromaBegin && row < 2 * chromaEnd;
        run.pixels(bgra + row * bgraRowBytes, width, k, ownLuma ? dst.luma + row * dst.lumaRowBytes : nullptr, u, v);
        for (const SplitRow& c : {u, v}) {
            c.even[0] = c.odd[0];        // before pixel 0: pixel 0
            c.odd[half] = c.even[half];  // after pixel width - 1: pixel width - 1
        }
        run.halveAcross(u, half, halved(row, 0));
        run.halveAcross(v, half, halved(row, 1));
        held[row & 3] = long(row);
    };
    for (size_t j = chromaBegin; j < chromaEnd; ++j) {
        // Rows 2j - 1 .. 2j + 2, the edges repeating the first and last row.
        const size_t rows[4] = {j ? 2 * j - 1 : 0, 2 * j, 2 * j + 1, std::min(2 * j + 2, height - 1)};
        for (size_t r : rows) load(r);
        // The ring keeps every row of this window: rows 2j - 1 .. 2j + 2 fall in four distinct slots.
        for (size_t c = 0; c < 2; ++c)
            run.halveDown(halved(rows[0], c), halved(rows[1], c), halved(rows[2], c), halved(rows[3], c), half,
                          c ? dst.cr + j * dst.crRowBytes : dst.cb + j * dst.cbRowBytes);
    }
}

}  // namespace videotoolbox
