// Bilinear sampling of an equirectangular picture for the reframe shaders: the same result as
// texture2d::sample with sampler(filter::linear, s_address::repeat, t_address::clamp_to_edge)
// (u repeats across the seam, v is clamped at the poles), written out with the texel format fixed
// so that the per-pixel path has no format switch and no division. The tests hold the two equal.
//
// Two forms of the same arithmetic: SampleEquirectReference, plain scalar code, and SampleEquirect,
// which does x and y together in one SSE register (scale, floor, fraction, index) and, for 16-bit
// floats, converts the two texels of a row with one load when they are neighbours. Every step is
// the same IEEE operation in the same order, so the two give the same bits; a test holds them so.
// 16-bit texels are converted either by SSE2 integer steps or, in SamplePictureSpan's runs on a
// processor that has it, by the F16C instruction (one instruction per texel instead of a dozen).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "metal/shader/ShaderTypes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace reframe_shader {

inline int WrapRepeat(int i, int n) {
    if (static_cast<unsigned>(i) < static_cast<unsigned>(n)) return i;
    i %= n;
    return i < 0 ? i + n : i;
}
inline int ClampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

template <uint32_t F>
inline metal::float4 SampleEquirectReference(const metal::texture2d& t, metal::float2 uv) {
    const int w = static_cast<int>(t.width), h = static_cast<int>(t.height);
    const float x = uv.x * static_cast<float>(w) - 0.5f;
    const float y = uv.y * static_cast<float>(h) - 0.5f;
    if (!(x > -1e7f && x < 1e7f && y > -1e7f && y < 1e7f)) return metal::float4(0.0f);  // NaN or far off
    const float fx = std::floor(x), fy = std::floor(y);
    const float ax = x - fx, ay = y - fy;
    const int xi = static_cast<int>(fx), yi = static_cast<int>(fy);
    const int x0 = WrapRepeat(xi, w), x1 = WrapRepeat(xi + 1, w);
    const uint8_t* r0 = t.data + static_cast<size_t>(ClampIndex(yi, h)) * t.bytesPerRow;
    const uint8_t* r1 = t.data + static_cast<size_t>(ClampIndex(yi + 1, h)) * t.bytesPerRow;
    const size_t b0 = static_cast<size_t>(x0) * t.texelBytes, b1 = static_cast<size_t>(x1) * t.texelBytes;
    const metal::float4 t00 = metal::fmt::load<F>(r0 + b0), t10 = metal::fmt::load<F>(r0 + b1);
    const metal::float4 t01 = metal::fmt::load<F>(r1 + b0), t11 = metal::fmt::load<F>(r1 + b1);
    const metal::float4 top = t00 + (t10 - t00) * ax;
    const metal::float4 bottom = t01 + (t11 - t01) * ax;
    return top + (bottom - top) * ay;
}

#if defined(__SSE2__)
// Four halves (the low 64 bits of h) to floats: the processor's conversion (F16C) when kF16C (only
// where metal::hasF16C(); written as the instruction itself, so that the code around it needs no
// target of its own), else fmt::halvesToFloats on the four widened to 32 bits. The same bits for
// every half but signalling NaNs, which the processor quietens; the blend's arithmetic quietens
// them anyway, so the sampled colour has the same bits either way.
template <bool kF16C>
__attribute__((always_inline)) inline __m128 HalvesToFloats(__m128i h) {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (kF16C) {
        __m128 f;
        __asm__("vcvtph2ps %1, %0" : "=x"(f) : "x"(h));
        return f;
    }
#endif
    return metal::fmt::halvesToFloats(_mm_unpacklo_epi16(h, _mm_setzero_si128()));
}

// The bilinear blend of texels x0 and x1 of rows r0 and r1 by the fractions vx and vy (in every
// lane): along x in both rows, then along y.
template <uint32_t F, bool kF16C = false>
__attribute__((always_inline)) inline __m128 BlendTexels(const uint8_t* r0, const uint8_t* r1, int x0, int x1,
                                                         __m128 vx, __m128 vy) {
    static_assert(F == metal::fmt::RGBA32Float || F == metal::fmt::RGBA16Float);
    __m128 t00, t10, t01, t11;
    if constexpr (F == metal::fmt::RGBA32Float) {
        const size_t b0 = static_cast<size_t>(x0) * 16, b1 = static_cast<size_t>(x1) * 16;
        t00 = _mm_loadu_ps(reinterpret_cast<const float*>(r0 + b0));
        t10 = _mm_loadu_ps(reinterpret_cast<const float*>(r0 + b1));
        t01 = _mm_loadu_ps(reinterpret_cast<const float*>(r1 + b0));
        t11 = _mm_loadu_ps(reinterpret_cast<const float*>(r1 + b1));
    } else if (x1 == x0 + 1) {  // both texels of a row in one 16-byte load
        const size_t b0 = static_cast<size_t>(x0) * 8;
        const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + b0));
        const __m128i bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + b0));
        t00 = HalvesToFloats<kF16C>(top);
        t10 = HalvesToFloats<kF16C>(_mm_unpackhi_epi64(top, top));
        t01 = HalvesToFloats<kF16C>(bottom);
        t11 = HalvesToFloats<kF16C>(_mm_unpackhi_epi64(bottom, bottom));
    } else {  // across the seam
        auto texel = [](const uint8_t* p) __attribute__((always_inline)) {
            return HalvesToFloats<kF16C>(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        };
        const size_t b0 = static_cast<size_t>(x0) * 8, b1 = static_cast<size_t>(x1) * 8;
        t00 = texel(r0 + b0);
        t10 = texel(r0 + b1);
        t01 = texel(r1 + b0);
        t11 = texel(r1 + b1);
    }
    const __m128 top = _mm_add_ps(t00, _mm_mul_ps(_mm_sub_ps(t10, t00), vx));
    const __m128 bottom = _mm_add_ps(t01, _mm_mul_ps(_mm_sub_ps(t11, t01), vx));
    return _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), vy));
}
#endif

template <uint32_t F, bool kF16C = false>
__attribute__((always_inline)) inline metal::float4 SampleEquirect(const metal::texture2d& t, metal::float2 uv) {
#if defined(__SSE2__)
    const int w = static_cast<int>(t.width), h = static_cast<int>(t.height);
    // Lanes 0 and 1: x and y. One multiplication and one subtraction, as in the reference.
    const __m128 p = _mm_sub_ps(_mm_mul_ps(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(uv.data))),
                                           _mm_setr_ps(static_cast<float>(w), static_cast<float>(h), 0.0f, 0.0f)),
                                _mm_set1_ps(0.5f));
    const __m128 inside = _mm_and_ps(_mm_cmpgt_ps(p, _mm_set1_ps(-1e7f)), _mm_cmplt_ps(p, _mm_set1_ps(1e7f)));
    if ((_mm_movemask_ps(inside) & 3) != 3) return metal::float4(0.0f);  // NaN or far off
    // Floor within +-1e7: truncate, and step down where that rounded up. (p is never -0: x - 0.5f
    // gives +0 when it gives zero, so the floor's sign of zero needs no care.)
    const __m128i truncated = _mm_cvttps_epi32(p);
    const __m128 t0 = _mm_cvtepi32_ps(truncated);
    const __m128 up = _mm_cmpgt_ps(t0, p);
    const __m128 fl = _mm_sub_ps(t0, _mm_and_ps(up, _mm_set1_ps(1.0f)));
    const __m128i index = _mm_add_epi32(truncated, _mm_castps_si128(up));  // up is -1 as an integer
    alignas(16) float frac[4];
    _mm_store_ps(frac, _mm_sub_ps(p, fl));
    const float ax = frac[0], ay = frac[1];
    const int xi = _mm_cvtsi128_si32(index), yi = _mm_cvtsi128_si32(_mm_shuffle_epi32(index, 1));
    const int x0 = WrapRepeat(xi, w), x1 = WrapRepeat(xi + 1, w);
    const uint8_t* r0 = t.data + static_cast<size_t>(ClampIndex(yi, h)) * t.bytesPerRow;
    const uint8_t* r1 = t.data + static_cast<size_t>(ClampIndex(yi + 1, h)) * t.bytesPerRow;
    metal::float4 c;
    _mm_storeu_ps(c.data, BlendTexels<F, kF16C>(r0, r1, x0, x1, _mm_set1_ps(ax), _mm_set1_ps(ay)));
    return c;
#else
    return SampleEquirectReference<F>(t, uv);
#endif
}

// The picture's sampler: bilinear, u repeating, v clamped.
constexpr metal::sampler kPictureSampler(metal::filter::linear, metal::s_address::repeat,
                                         metal::t_address::clamp_to_edge);

// The picture's colour at uv: the fast path for the two float formats of the host's frames, the
// general sampler for anything else.
__attribute__((always_inline)) inline metal::float4 SamplePicture(const metal::texture2d& t, metal::float2 uv) {
    if (!t.valid() || t.width == 0 || t.height == 0) return metal::float4(0.0f);
    if (t.format == metal::fmt::RGBA32Float) return SampleEquirect<metal::fmt::RGBA32Float>(t, uv);
    if (t.format == metal::fmt::RGBA16Float) return SampleEquirect<metal::fmt::RGBA16Float>(t, uv);
    return t.sample(kPictureSampler, uv);
}

#if defined(__x86_64__) && defined(__GNUC__)
// A 16-bit float picture's colours at the coordinates coord(i) of n pixels, the texels converted
// by the processor (called only where metal::hasF16C()).
template <class Coord>
__attribute__((noinline)) void SampleHalfPictureF16C(const metal::texture2d& t, uint32_t n, Coord coord,
                                                     metal::float4* out) {
    for (uint32_t i = 0; i < n; ++i) {
        const float* c = coord(i);
        out[i] = SampleEquirect<metal::fmt::RGBA16Float, true>(t, metal::float2(c[0], c[1]));
    }
}
#endif

// The colours of n pixels for the span forms of the shaders: out[i] = SamplePicture(t, (c[0],
// c[1])) with c = coord(i), the address of pixel i's coordinate pair.
template <class Coord>
__attribute__((always_inline)) inline void SamplePictureSpan(const metal::texture2d& t, uint32_t n, Coord&& coord,
                                                             metal::float4* out) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (t.format == metal::fmt::RGBA16Float && t.valid() && t.width != 0 && t.height != 0 && metal::hasF16C())
        return SampleHalfPictureF16C(t, n, coord, out);
#endif
    for (uint32_t i = 0; i < n; ++i) {
        const float* c = coord(i);
        out[i] = SamplePicture(t, metal::float2(c[0], c[1]));
    }
}

}  // namespace reframe_shader
