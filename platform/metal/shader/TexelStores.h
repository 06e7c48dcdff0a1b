// The fragment wrappers' colour stores: colours quantized into 8-bit texels one at a time, four
// at a time (SSE) or eight (AVX2), and rows of colours into a target of any format. Part of the
// shader-side header (ShaderTypes.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "metal/shader/PixelFormats.h"
#include "metal/shader/ShaderAbi.h"
#include "metal/shader/VectorForms.h"

namespace metal {
namespace abi {

#if defined(__SSE2__)
// An RGBA colour as the four bytes of an 8-bit texel (in BGRA order when `bgra`), in the low lanes
// of the result as 32-bit integers: the clamp, scale and rounding of fmt::toUnorm8 (max with 0
// first: NaN becomes 0).
__attribute__((always_inline)) inline __m128i quantize8(__m128 v, bool bgra) {
    if (bgra) v = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 1, 2));
    v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(1.0f));
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
}
// The colour is read by its named members: a colour just assembled from scalars stays in
// registers (a 16-byte load of it from memory would wait on the partial stores that made it).
__attribute__((always_inline)) inline void storeTexel8(uint8_t* p, const float4& colour, bool bgra) {
    const __m128i q = quantize8(_mm_setr_ps(colour.x, colour.y, colour.z, colour.w), bgra);
    // The four bytes leave as the bits of a float (movss moves them unchanged): a store of a type
    // no descriptor field has, so the fragment loop keeps the bound textures' sizes and addresses
    // in registers across it (a byte store may alias anything, and made them reload per pixel).
    const __m128i word = _mm_packus_epi16(_mm_packs_epi32(q, q), _mm_setzero_si128());
    _mm_store_ss(reinterpret_cast<float*>(p), _mm_castsi128_ps(word));
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The first n colours c[0], c[stride], c[2 stride] ..., rounded down to eights, into 8-bit texels
// at p as quantize8 makes them (the same operations in each lane), two colours per register;
// returns how many. For AVX2 processors; not forced inline, so that it is inlined only into
// callers compiled for AVX2.
__attribute__((target("avx2"))) inline uint32_t storeTexels8x8(uint8_t* p, const float4* c, uint32_t stride, uint32_t n,
                                                               bool bgra) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        auto quantize = [&](uint32_t k) __attribute__((target("avx2"), always_inline)) {  // colours k, k + 1
            const float* a = c[size_t(i + k) * stride].data;
            __m256 v = stride == 1 ? _mm256_loadu_ps(a)
                                   : _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a)),
                                                          _mm_loadu_ps(c[size_t(i + k + 1) * stride].data), 1);
            if (bgra) v = _mm256_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 1, 2));
            v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
            return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(v, _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f)));
        };
        // The packs work within 128-bit halves: bytes of colours 0 2 4 6 | 1 3 5 7, put in order.
        const __m256i words0 = _mm256_packs_epi32(quantize(0), quantize(2));
        const __m256i words1 = _mm256_packs_epi32(quantize(4), quantize(6));
        const __m256i bytes = _mm256_packus_epi16(words0, words1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 4 * i),
                            _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    }
    return i;
}
#endif

#if defined(__SSE2__)
// n colours c[0], c[stride], c[2 stride] ... into 8-bit texels at p (BGRA order when bgra), as
// storeTexel8 quantizes each: kLanes at a time (8 only in callers compiled for AVX2; 4; 1), the
// rest one by one.
template <int kLanes = 4>
inline void storeTexelRow8(uint8_t* p, const float4* c, uint32_t stride, uint32_t n, bool bgra) {
    static_assert(kLanes == 1 || kLanes == 4 || kLanes == 8);
    auto quantize = [&](uint32_t k) { return quantize8(_mm_loadu_ps(c[size_t(k) * stride].data), bgra); };
    uint32_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (kLanes == 8)
        if (n >= 8) i = storeTexels8x8(p, c, stride, n, bgra);
#endif
    for (; kLanes >= 4 && i + 4 <= n; i += 4) {  // four texels per 16-byte store
        const __m128i lo = _mm_packs_epi32(quantize(i), quantize(i + 1));
        const __m128i hi = _mm_packs_epi32(quantize(i + 2), quantize(i + 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4 * i), _mm_packus_epi16(lo, hi));
    }
    for (; i < n; ++i) storeTexel8(p + 4 * i, c[size_t(i) * stride], bgra);
}
#endif

// Writes n colours into a row of a colour target, converting to its format (8-bit texels kLanes
// at a time, as storeTexelRow8).
template <int kLanes = 4>
inline void storeColors(const ColorTarget& t, uint32_t x, uint32_t y, const float4* c, uint32_t n) {
    uint8_t* p = t.base + size_t(y) * t.bytesPerRow + size_t(x) * t.texelBytes;
#if defined(__SSE2__)
    if (t.format == fmt::BGRA8Unorm || t.format == fmt::RGBA8Unorm) {
        storeTexelRow8<kLanes>(p, c, 1, n, t.format == fmt::BGRA8Unorm);
        return;
    }
#endif
    if (t.format == fmt::RGBA32Float) {  // the row as it is
        std::memcpy(p, c, size_t(n) * 16);
        return;
    }
    if (t.format == fmt::RGBA16Float) {  // float4 rows are contiguous floats
        floatsToHalfRow(c[0].data, 4 * n, p);
        return;
    }
#define METAL_STORE_ROW(F)                                                               \
    for (uint32_t i = 0; i < n; ++i) fmt::store<F>(p + i * fmt::bytesPerTexel(F), c[i]); \
    return;
    METAL_FORMAT_SWITCH(t.format, METAL_STORE_ROW)
#undef METAL_STORE_ROW
}

}  // namespace abi
}  // namespace metal
