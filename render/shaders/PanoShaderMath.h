// Per-pixel maths of the rotation pass, apart from the shader library so that tests and
// benchmarks can hold its forms against each other.
//
//   - fastAtan2: atan2 through a polynomial arctangent (|error| < 1.2e-5 rad, under a hundredth
//     of a texel of a 3840-wide picture; the largest, 1.14e-5, at 45 degrees). The rotation pass
//     needs two per output pixel.
//   - cylinderCoords / cylinderCoords4: output direction -> c = M w -> cylinder (s, t), for one
//     pixel, or for four pixels in the lanes of SSE registers. The four-lane form does the same
//     operations in the same order, with the scalar form's branches turned into selects, so each
//     lane is the one-pixel result to the bit. The pass's span form runs the lane form over each
//     run of pixels it is given; the one-pixel form serves the rest of a run and the pixel-by-
//     pixel callers. cylinderCoords8 is the same in eight AVX2 lanes, for callers compiled for
//     AVX2 and run only where the processor has it.
#pragma once

#include <cmath>

#include "metal/shader/ShaderTypes.h"

namespace pano_shader_math {
using namespace metal;

constexpr float kPi = 3.14159265358979323846f;

// The arctangent's polynomial on [0, 1], atan(a) ~ a (c1 + a^2 (c3 + a^2 (c5 + a^2 (c7 + a^2 c9)))),
// shared by the scalar and the lane forms (each evaluates it in this order).
constexpr float kAtanC1 = 0.9998660f, kAtanC3 = -0.3302995f, kAtanC5 = 0.1801410f, kAtanC7 = -0.0851330f,
                kAtanC9 = 0.0208351f;

inline float fastAtan2(float y, float x) {
    const float ax = std::fabs(x), ay = std::fabs(y);
    const float hi = ax > ay ? ax : ay, lo = ax > ay ? ay : ax;
    if (hi == 0.0f) return 0.0f;
    const float a = lo / hi, a2 = a * a;
    float r = a * (kAtanC1 + a2 * (kAtanC3 + a2 * (kAtanC5 + a2 * (kAtanC7 + a2 * kAtanC9))));
    if (ay > ax) r = 0.5f * kPi - r;
    if (x < 0.0f) r = kPi - r;
    return y < 0.0f ? -r : r;
}

// (s, t) of the cylinder for output direction w under the matrix m (none: the identity).
inline float2 cylinderCoords(const float3x3* m, float3 w) {
    const float3 c = m ? (*m) * w : w;
    const float t = fastAtan2(std::sqrt(c.x * c.x + c.y * c.y), c.z) * (1.0f / kPi);
    const float s = (fastAtan2(c.y, c.x) + kPi) * (0.5f / kPi);
    return float2(s, t);
}

#if defined(__SSE2__)
__attribute__((always_inline)) inline __m128 selectPs(__m128 mask, __m128 ifSet, __m128 ifClear) {
    return _mm_or_ps(_mm_and_ps(mask, ifSet), _mm_andnot_ps(mask, ifClear));
}

// fastAtan2 of each lane. maxps / minps pick as the scalar comparisons do (NaN included), and a
// lane with both inputs zero gives +0 as the scalar's early return does.
__attribute__((always_inline)) inline __m128 fastAtan2x4(__m128 y, __m128 x) {
    const __m128 sign = _mm_set1_ps(-0.0f), zero = _mm_setzero_ps();
    const __m128 ax = _mm_andnot_ps(sign, x), ay = _mm_andnot_ps(sign, y);
    const __m128 hi = _mm_max_ps(ax, ay);  // ax > ay ? ax : ay
    const __m128 lo = _mm_min_ps(ay, ax);  // ay < ax ? ay : ax, that is ax > ay ? ay : ax
    const __m128 a = _mm_div_ps(lo, hi), a2 = _mm_mul_ps(a, a);
    __m128 p = _mm_add_ps(_mm_set1_ps(kAtanC7), _mm_mul_ps(a2, _mm_set1_ps(kAtanC9)));
    p = _mm_add_ps(_mm_set1_ps(kAtanC5), _mm_mul_ps(a2, p));
    p = _mm_add_ps(_mm_set1_ps(kAtanC3), _mm_mul_ps(a2, p));
    p = _mm_add_ps(_mm_set1_ps(kAtanC1), _mm_mul_ps(a2, p));
    __m128 r = _mm_mul_ps(a, p);
    r = selectPs(_mm_cmpgt_ps(ay, ax), _mm_sub_ps(_mm_set1_ps(0.5f * kPi), r), r);
    r = selectPs(_mm_cmplt_ps(x, zero), _mm_sub_ps(_mm_set1_ps(kPi), r), r);
    r = _mm_xor_ps(r, _mm_and_ps(_mm_cmplt_ps(y, zero), sign));
    return _mm_andnot_ps(_mm_cmpeq_ps(hi, zero), r);
}

// cylinderCoords of four directions given by components (wx, wy, wz); s and t of the four lanes.
// The product keeps the matrix's order: (column 0 wx + column 1 wy) + column 2 wz.
__attribute__((always_inline)) inline void cylinderCoords4(const float3x3* m, __m128 wx, __m128 wy, __m128 wz,
                                                           __m128& s, __m128& t) {
    __m128 cx = wx, cy = wy, cz = wz;
    if (m) {
        auto row = [&](int k) {
            const __m128 a = _mm_mul_ps(_mm_set1_ps(m->columns[0][k]), wx);
            const __m128 b = _mm_mul_ps(_mm_set1_ps(m->columns[1][k]), wy);
            return _mm_add_ps(_mm_add_ps(a, b), _mm_mul_ps(_mm_set1_ps(m->columns[2][k]), wz));
        };
        cx = row(0);
        cy = row(1);
        cz = row(2);
    }
    const __m128 rho = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(cx, cx), _mm_mul_ps(cy, cy)));
    t = _mm_mul_ps(fastAtan2x4(rho, cz), _mm_set1_ps(1.0f / kPi));
    s = _mm_mul_ps(_mm_add_ps(fastAtan2x4(cy, cx), _mm_set1_ps(kPi)), _mm_set1_ps(0.5f / kPi));
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same in eight lanes, for callers compiled for AVX2 (only where metal::hasAvx2()): each lane
// does the four-lane form's operations in the same order (the 256-bit max, min and ordered
// comparisons pick as the 128-bit ones do, NaN included; no fused multiply-add), so each lane is
// the one-pixel result to the bit.
__attribute__((target("avx2"), always_inline)) inline __m256 selectPs8(__m256 mask, __m256 ifSet, __m256 ifClear) {
    return _mm256_or_ps(_mm256_and_ps(mask, ifSet), _mm256_andnot_ps(mask, ifClear));
}

__attribute__((target("avx2"), always_inline)) inline __m256 fastAtan2x8(__m256 y, __m256 x) {
    const __m256 sign = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps();
    const __m256 ax = _mm256_andnot_ps(sign, x), ay = _mm256_andnot_ps(sign, y);
    const __m256 hi = _mm256_max_ps(ax, ay);
    const __m256 lo = _mm256_min_ps(ay, ax);
    const __m256 a = _mm256_div_ps(lo, hi), a2 = _mm256_mul_ps(a, a);
    __m256 p = _mm256_add_ps(_mm256_set1_ps(kAtanC7), _mm256_mul_ps(a2, _mm256_set1_ps(kAtanC9)));
    p = _mm256_add_ps(_mm256_set1_ps(kAtanC5), _mm256_mul_ps(a2, p));
    p = _mm256_add_ps(_mm256_set1_ps(kAtanC3), _mm256_mul_ps(a2, p));
    p = _mm256_add_ps(_mm256_set1_ps(kAtanC1), _mm256_mul_ps(a2, p));
    __m256 r = _mm256_mul_ps(a, p);
    r = selectPs8(_mm256_cmp_ps(ay, ax, _CMP_GT_OQ), _mm256_sub_ps(_mm256_set1_ps(0.5f * kPi), r), r);
    r = selectPs8(_mm256_cmp_ps(x, zero, _CMP_LT_OQ), _mm256_sub_ps(_mm256_set1_ps(kPi), r), r);
    r = _mm256_xor_ps(r, _mm256_and_ps(_mm256_cmp_ps(y, zero, _CMP_LT_OQ), sign));
    return _mm256_andnot_ps(_mm256_cmp_ps(hi, zero, _CMP_EQ_OQ), r);
}

__attribute__((target("avx2"), always_inline)) inline void cylinderCoords8(const float3x3* m, __m256 wx, __m256 wy,
                                                                           __m256 wz, __m256& s, __m256& t) {
    __m256 cx = wx, cy = wy, cz = wz;
    if (m) {
        auto row = [&](int k) __attribute__((target("avx2"), always_inline)) {
            const __m256 a = _mm256_mul_ps(_mm256_set1_ps(m->columns[0][k]), wx);
            const __m256 b = _mm256_mul_ps(_mm256_set1_ps(m->columns[1][k]), wy);
            return _mm256_add_ps(_mm256_add_ps(a, b), _mm256_mul_ps(_mm256_set1_ps(m->columns[2][k]), wz));
        };
        cx = row(0);
        cy = row(1);
        cz = row(2);
    }
    const __m256 rho = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(cx, cx), _mm256_mul_ps(cy, cy)));
    t = _mm256_mul_ps(fastAtan2x8(rho, cz), _mm256_set1_ps(1.0f / kPi));
    s = _mm256_mul_ps(_mm256_add_ps(fastAtan2x8(cy, cx), _mm256_set1_ps(kPi)), _mm256_set1_ps(0.5f / kPi));
}
#endif
#endif

}  // namespace pano_shader_math
