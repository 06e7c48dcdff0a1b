// What the vector forms of the shader side share: the processor's features as the process's
// vector level allows them (cpu/CpuFeatures.h), the choice of a span function's form, width-generic
// lanes for formulas written once for four and eight lanes, and the lane forms of the half-float
// conversion. Part of the shader-side header (ShaderTypes.h).
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "cpu/CpuFeatures.h"
#include "metal/shader/ShaderLanguage.h"

namespace metal {

#if defined(__SSE2__)
// Four floats to halves (in the low 16 bits of each lane), bit for bit floatToHalfBits, with no
// branch: the three ranges are computed side by side and selected per lane.
//   - normal halves: the exponent rebiased in the integer domain and the 13 dropped bits rounded to
//     nearest even by adding 0xfff plus the lowest kept bit (a carry may reach the exponent, and at
//     65520 and above it gives exactly infinity's bits);
//   - subnormal halves and zero: one float addition of 0.5 puts the value's bits at the bottom of
//     the mantissa, rounded to nearest even by the addition itself (the default rounding mode;
//     inputs flushed by DAZ are below every subnormal half and give zero either way);
//   - infinity and NaN (quietened, payload's top bits kept), and finite values that round past
//     the largest half: infinity.
inline __m128i floatsToHalves(__m128 v) {
    const __m128i x = _mm_castps_si128(v);
    const __m128i absx = _mm_and_si128(x, _mm_set1_epi32(0x7fffffff));
    const __m128i sign = _mm_and_si128(_mm_srli_epi32(x, 16), _mm_set1_epi32(0x8000));
    const __m128i odd = _mm_and_si128(_mm_srli_epi32(absx, 13), _mm_set1_epi32(1));
    const __m128i normal = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(absx, _mm_set1_epi32(int32_t(0xc8000fffu))), odd),
                                          13);                          // -(112 << 23) + 0xfff
    const __m128 magic = _mm_castsi128_ps(_mm_set1_epi32(0x3f000000));  // 0.5
    const __m128i tiny =
        _mm_sub_epi32(_mm_castps_si128(_mm_add_ps(_mm_castsi128_ps(absx), magic)), _mm_castps_si128(magic));
    const __m128i isTiny = _mm_cmplt_epi32(absx, _mm_set1_epi32(0x38800000));
    const __m128i isHuge = _mm_cmpgt_epi32(absx, _mm_set1_epi32(0x477fefff));
    const __m128i isNaN = _mm_cmpgt_epi32(absx, _mm_set1_epi32(0x7f800000));
    const __m128i payload =
        _mm_or_si128(_mm_set1_epi32(0x200), _mm_and_si128(_mm_srli_epi32(absx, 13), _mm_set1_epi32(0x3ff)));
    const __m128i huge = _mm_or_si128(_mm_set1_epi32(0x7c00), _mm_and_si128(isNaN, payload));
    __m128i r = _mm_or_si128(_mm_and_si128(isTiny, tiny), _mm_andnot_si128(isTiny, normal));
    r = _mm_or_si128(_mm_and_si128(isHuge, huge), _mm_andnot_si128(isHuge, r));
    return _mm_or_si128(r, sign);
}
// Eight floats to eight halves packed in order (lanes of floatsToHalves, sign-extended so that the
// signed saturating pack keeps all 16 bits).
inline __m128i floatsToHalves8(__m128 lo, __m128 hi) {
    const __m128i a = _mm_srai_epi32(_mm_slli_epi32(floatsToHalves(lo), 16), 16);
    const __m128i b = _mm_srai_epi32(_mm_slli_epi32(floatsToHalves(hi), 16), 16);
    return _mm_packs_epi32(a, b);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The processor's own conversion (F16C), round to nearest even by the instruction's immediate
// (not MXCSR), NaN quietened with the payload's top bits kept: floatToHalfBits' bits.
// Converts the first n rounded down to a multiple of four and returns that count.
__attribute__((target("avx,f16c"))) inline uint32_t floatsToHalvesF16C(const float* src, uint32_t n, uint8_t* dst) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i + 4 <= n; i += 4)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * i),
                         _mm_cvtps_ph(_mm_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
    return i;
}
#endif

// The processor's half conversion (F16C) and the eight-lane (AVX2) forms may run: the processor has
// them and the process's vector level allows them (cpu/CpuFeatures.h).
inline bool hasF16C() { return cpu::f16cForms(); }
inline bool hasAvx2() { return cpu::avx2Forms(); }

// The form of a span or lanes function this process runs: the eight-lane one where the vector
// level allows it, else the four-lane one; chosen once, when the library is loaded. (With the
// vector forms off the span wrapper calls the one-pixel function, and neither form runs.)
template <auto kFour, auto kEight>
inline const auto kLaneForm = cpu::avx2Forms() ? kEight : kFour;

// Width-generic lanes, for a formula written once for four lanes (SSE) and eight (AVX2): N floats
// or 32-bit integers in one vector of the compiler's vector extension. Operators work lane by
// lane and round as the scalar ones do; a comparison gives a mask (all ones where it holds), and
// mask ? a : b selects lane by lane. Eight lanes only in code compiled for AVX2 (an always-inline
// formula instantiated there): values of eight lanes are never passed to or returned from a
// function that is not, hence the helpers below are macros or take references.
template <int N>
struct Lanes {
    static_assert(N == 4 || N == 8, "four or eight lanes");
    typedef float Float __attribute__((vector_size(4 * N)));
    typedef int32_t Int __attribute__((vector_size(4 * N)));
};
// The minimum and maximum of lanes as the SSE instructions (and metal::min, max, clamp) order
// them: b where either is NaN.
#define METAL_LANES_MIN(a, b) ((a) < (b) ? (a) : (b))
#define METAL_LANES_MAX(a, b) ((a) > (b) ? (a) : (b))
// Bit k set where lane k of the mask is: its sign bit, by the sign-mask instruction four lanes at
// a time where there is one.
template <class I>
__attribute__((always_inline)) inline int laneBits(const I& mask) {
    int bits = 0;
#if defined(__SSE2__)
    static_assert(sizeof(I) % 16 == 0, "whole fours of lanes");
    __m128 q[sizeof(I) / 16];
    std::memcpy(q, &mask, sizeof q);
    for (size_t k = 0; k < sizeof(I) / 16; ++k) bits |= _mm_movemask_ps(q[k]) << (4 * k);
#else
    for (int k = 0; k < int(sizeof(I) / 4); ++k) bits |= int(uint32_t(mask[k]) >> 31) << k;
#endif
    return bits;
}

// n floats to n halves at dst (any alignment), bit for bit floatToHalfBits: the processor's
// conversion where it has one, else the SSE2 form, else one at a time.
inline void floatsToHalfRow(const float* src, uint32_t n, uint8_t* dst) {
    uint32_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasF16C()) i = floatsToHalvesF16C(src, n, dst);
#endif
#if defined(__SSE2__)
    if (cpu::sseForms())
        for (; i + 8 <= n; i += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i),
                             floatsToHalves8(_mm_loadu_ps(src + i), _mm_loadu_ps(src + i + 4)));
#endif
    for (; i < n; ++i) {
        const uint16_t h = floatToHalfBits(src[i]);
        std::memcpy(dst + 2 * i, &h, 2);
    }
}

}  // namespace metal
