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

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "metal/shader/ShaderTypes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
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

#if defined(__x86_64__) && defined(__GNUC__)
// The floor of SampleEquirect in eight lanes: truncate, and step down where that rounded up; the
// index into *index, the fraction returned.
__attribute__((target("avx2,f16c"), always_inline)) inline __m256 FloorLanes8(__m256 p, __m256i* index) {
    const __m256i truncated = _mm256_cvttps_epi32(p);
    const __m256 t0 = _mm256_cvtepi32_ps(truncated);
    const __m256 up = _mm256_cmp_ps(t0, p, _CMP_GT_OQ);
    *index = _mm256_add_epi32(truncated, _mm256_castps_si256(up));
    return _mm256_sub_ps(p, _mm256_sub_ps(t0, _mm256_and_ps(up, _mm256_set1_ps(1.0f))));
}
// Row index i clamped to [0, last].
__attribute__((target("avx2,f16c"), always_inline)) inline __m256i ClampLanes8(__m256i i, __m256i last) {
    return _mm256_min_epi32(_mm256_max_epi32(i, _mm256_setzero_si256()), last);
}
// The four floats at a in the low half, those at b in the high half.
__attribute__((target("avx2,f16c"), always_inline)) inline __m256 FloatTexels8x2(const uint8_t* a, const uint8_t* b) {
    return _mm256_loadu2_m128(reinterpret_cast<const float*>(b), reinterpret_cast<const float*>(a));
}
// The eight halves at p (two neighbouring texels) as floats.
__attribute__((target("avx2,f16c"), always_inline)) inline __m256 HalfTexelPair(const uint8_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// SampleEquirect of eight pixels at a time, for a picture of at most 2^31 bytes (the texel offsets
// are made in 32-bit lanes) on a processor with AVX2 and F16C. Each lane does the scalar form's
// operations in the same order (scale, floor, fraction, row clamp; no fused multiply-add: neither
// target enables it), and the blend takes two pixels per register, one in each 128-bit half, with
// the scalar blend's steps: the colours are SampleEquirect's to the bit. A pixel whose columns wrap
// across the seam, or that is NaN or far off, is left to the scalar form. Pixel i's (u, v) is the
// pair of floats at uv + stride i (stride 2: pairs side by side), or with kPlanar (u[i], v[i]) for
// u = uv and v = vs, each array readable up to the next multiple of eight.
template <uint32_t F, bool kPlanar = false>
__attribute__((target("avx2,f16c"), noinline)) void SampleEquirectLanes8(const metal::texture2d& t, uint32_t n,
                                                                         const float* uv, uint32_t stride,
                                                                         metal::float4* out,
                                                                         const float* vs = nullptr) {
    static_assert(F == metal::fmt::RGBA32Float || F == metal::fmt::RGBA16Float);
    constexpr int32_t kTexel = F == metal::fmt::RGBA32Float ? 16 : 8;
    const int32_t w = static_cast<int32_t>(t.width), h = static_cast<int32_t>(t.height);
    const __m256 scale =
        _mm256_setr_ps(static_cast<float>(w), static_cast<float>(h), static_cast<float>(w), static_cast<float>(h),
                       static_cast<float>(w), static_cast<float>(h), static_cast<float>(w), static_cast<float>(h));
    const __m256i lastX = _mm256_set1_epi32(w - 2), lastY = _mm256_set1_epi32(h - 1);
    const __m256i row = _mm256_set1_epi32(static_cast<int32_t>(t.bytesPerRow)), one = _mm256_set1_epi32(1);
    const uint8_t* const base = t.data;
    // Pass 1, eight pixels at a time: the texel offsets of both rows and the fractions. Pass 2
    // blends. Apart, the texel loads of a whole span go out back to back, free of the arithmetic
    // that finds them. (Asking for the texels ahead as well, two hints a pixel, cost more than it
    // saved: neighbouring pixels share their texels' lines.)
    constexpr uint32_t kMax = metal::abi::kFragmentChunk;
    alignas(32) int32_t o0[kMax], o1[kMax];
    alignas(32) float fx[kMax], fy[kMax];
    uint64_t scalar = 0;
    for (uint32_t done = 0; done < n; done += kMax) {
        const uint32_t count = n - done < kMax ? n - done : kMax;
        const float* const c = uv + size_t(stride) * done;
        for (uint32_t k0 = 0; k0 < count; k0 += 8) {
            const uint32_t m = count - k0 < 8 ? count - k0 : 8;
            __m256 px, py;
            if constexpr (kPlanar) {  // the scalar form's u w - 0.5 and v h - 0.5
                px =
                    _mm256_sub_ps(_mm256_mul_ps(_mm256_loadu_ps(uv + done + k0), _mm256_set1_ps(static_cast<float>(w))),
                                  _mm256_set1_ps(0.5f));
                py =
                    _mm256_sub_ps(_mm256_mul_ps(_mm256_loadu_ps(vs + done + k0), _mm256_set1_ps(static_cast<float>(h))),
                                  _mm256_set1_ps(0.5f));
            } else {
                // Pairs (u, v) of pixels k0 .. k0 + 7: x and y in alternate lanes, then apart.
                __m256 a, b;
                if (m == 8 && stride == 2) {
                    a = _mm256_loadu_ps(c + 2 * k0);
                    b = _mm256_loadu_ps(c + 2 * k0 + 8);
                } else if (m == 8) {  // two pairs per 128 bits
                    auto pairs2 = [c, stride](uint32_t k) {
                        return _mm_castpd_ps(
                            _mm_loadh_pd(_mm_load_sd(reinterpret_cast<const double*>(c + size_t(stride) * k)),
                                         reinterpret_cast<const double*>(c + size_t(stride) * (k + 1))));
                    };
                    a = _mm256_set_m128(pairs2(k0 + 2), pairs2(k0));
                    b = _mm256_set_m128(pairs2(k0 + 6), pairs2(k0 + 4));
                } else {  // a short group: the missing pixels at (0, 0), never stored
                    alignas(32) float pairs[16] = {};
                    for (uint32_t k = 0; k < m; ++k) {
                        pairs[2 * k] = c[size_t(stride) * (k0 + k)];
                        pairs[2 * k + 1] = c[size_t(stride) * (k0 + k) + 1];
                    }
                    a = _mm256_load_ps(pairs);
                    b = _mm256_load_ps(pairs + 8);
                }
                a = _mm256_sub_ps(_mm256_mul_ps(a, scale), _mm256_set1_ps(0.5f));
                b = _mm256_sub_ps(_mm256_mul_ps(b, scale), _mm256_set1_ps(0.5f));
                // The shuffles give pixels 0, 1, 4, 5, 2, 3, 6, 7; the permutation puts them in order.
                px = _mm256_castpd_ps(
                    _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), 0xd8));
                py = _mm256_castpd_ps(
                    _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), 0xd8));
            }
            const __m256 near = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(px, _mm256_set1_ps(-1e7f), _CMP_GT_OQ),
                                                            _mm256_cmp_ps(px, _mm256_set1_ps(1e7f), _CMP_LT_OQ)),
                                              _mm256_and_ps(_mm256_cmp_ps(py, _mm256_set1_ps(-1e7f), _CMP_GT_OQ),
                                                            _mm256_cmp_ps(py, _mm256_set1_ps(1e7f), _CMP_LT_OQ)));
            __m256i xi, yi;
            _mm256_store_ps(fx + k0, FloorLanes8(px, &xi));
            _mm256_store_ps(fy + k0, FloorLanes8(py, &yi));
            // Pixels whose two columns are inside the picture without wrapping: 0 <= x0 <= w - 2.
            const __m256i plain = _mm256_andnot_si256(
                _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), xi), _mm256_cmpgt_epi32(xi, lastX)),
                _mm256_castps_si256(near));
            const uint32_t others =
                ~static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(plain))) & ((1u << m) - 1);
            scalar |= static_cast<uint64_t>(others) << k0;
            // The others read texel (0, 0) here and are sampled again after.
            const __m256i column = _mm256_mullo_epi32(xi, _mm256_set1_epi32(kTexel));
            const __m256i top = _mm256_add_epi32(_mm256_mullo_epi32(ClampLanes8(yi, lastY), row), column);
            const __m256i bottom =
                _mm256_add_epi32(_mm256_mullo_epi32(ClampLanes8(_mm256_add_epi32(yi, one), lastY), row), column);
            _mm256_store_si256(reinterpret_cast<__m256i*>(o0 + k0), _mm256_and_si256(top, plain));
            _mm256_store_si256(reinterpret_cast<__m256i*>(o1 + k0), _mm256_and_si256(bottom, plain));
        }
        metal::float4* const o = out + done;
        for (uint32_t k = 0; k < count; k += 2) {
            // Pixel k in the low half, k + 1 (pixel k again past the end) in the high half.
            const uint32_t k1 = k + 1 < count ? k + 1 : k;
            __m256 t00, t10, t01, t11;
            if constexpr (F == metal::fmt::RGBA32Float) {
                t00 = FloatTexels8x2(base + o0[k], base + o0[k1]);
                t10 = FloatTexels8x2(base + o0[k] + 16, base + o0[k1] + 16);
                t01 = FloatTexels8x2(base + o1[k], base + o1[k1]);
                t11 = FloatTexels8x2(base + o1[k] + 16, base + o1[k1] + 16);
            } else {  // each row's two texels in one 16-byte load, as in BlendTexels
                const __m256 r0k = HalfTexelPair(base + o0[k]), r0k1 = HalfTexelPair(base + o0[k1]);
                const __m256 r1k = HalfTexelPair(base + o1[k]), r1k1 = HalfTexelPair(base + o1[k1]);
                t00 = _mm256_permute2f128_ps(r0k, r0k1, 0x20);
                t10 = _mm256_permute2f128_ps(r0k, r0k1, 0x31);
                t01 = _mm256_permute2f128_ps(r1k, r1k1, 0x20);
                t11 = _mm256_permute2f128_ps(r1k, r1k1, 0x31);
            }
            const __m256 vx = _mm256_set_m128(_mm_set1_ps(fx[k1]), _mm_set1_ps(fx[k]));
            const __m256 vy = _mm256_set_m128(_mm_set1_ps(fy[k1]), _mm_set1_ps(fy[k]));
            const __m256 top = _mm256_add_ps(t00, _mm256_mul_ps(_mm256_sub_ps(t10, t00), vx));
            const __m256 bottom = _mm256_add_ps(t01, _mm256_mul_ps(_mm256_sub_ps(t11, t01), vx));
            const __m256 colour = _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), vy));
            if (k1 != k)
                _mm256_storeu_ps(o[k].data, colour);
            else
                _mm_storeu_ps(o[k].data, _mm256_castps256_ps128(colour));
        }
        for (uint64_t bits = scalar; bits; bits &= bits - 1) {
            const uint32_t k = static_cast<uint32_t>(__builtin_ctzll(bits));
            if constexpr (kPlanar)
                o[k] = SampleEquirect<F>(t, metal::float2(uv[done + k], vs[done + k]));
            else
                o[k] = SampleEquirect<F>(t, metal::float2(c[size_t(stride) * k], c[size_t(stride) * k + 1]));
        }
        scalar = 0;
    }
}
#endif

// The forms this process runs, decided when the library is loaded: the eight-lane sampler (AVX2
// and F16C), and the processor's half conversion (F16C) for the half-float picture's span form.
inline const bool kEquirectInEightLanes = metal::hasAvx2() && metal::hasF16C();
inline const bool kHalvesByF16C = metal::hasF16C();

// Whether SampleEquirectLanes8 serves picture t in this process. (It reads the two texels of a
// row from the first one's offset, texel (0, 0) for the pixels it leaves to the scalar form: the
// picture is at least two texels wide.)
inline bool SamplesInLanes(const metal::texture2d& t) {
#if defined(__x86_64__) && defined(__GNUC__)
    return kEquirectInEightLanes && (t.format == metal::fmt::RGBA32Float || t.format == metal::fmt::RGBA16Float) &&
           t.valid() && t.width >= 2 && t.height != 0 &&
           static_cast<uint64_t>(t.bytesPerRow) * t.height <= static_cast<uint64_t>(INT32_MAX);
#else
    (void)t;
    return false;
#endif
}

// The colours of n pixels for the span forms of the shaders: out[i] = SamplePicture(t, (c[0],
// c[1])) with c = coord(i), the address of pixel i's coordinate pair. The two float formats go
// eight pixels at a time where the processor has AVX2 (SampleEquirectLanes8).
template <class Coord>
__attribute__((always_inline)) inline void SamplePictureSpan(const metal::texture2d& t, uint32_t n, Coord&& coord,
                                                             metal::float4* out) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (SamplesInLanes(t)) {
        constexpr uint32_t kRun = metal::abi::kFragmentChunk;
        alignas(32) float uv[2 * kRun];
        for (uint32_t done = 0; done < n; done += kRun) {
            const uint32_t m = n - done < kRun ? n - done : kRun;
            for (uint32_t i = 0; i < m; ++i) {
                const float* c = coord(done + i);
                uv[2 * i] = c[0];
                uv[2 * i + 1] = c[1];
            }
            if (t.format == metal::fmt::RGBA32Float)
                SampleEquirectLanes8<metal::fmt::RGBA32Float>(t, m, uv, 2, out + done);
            else
                SampleEquirectLanes8<metal::fmt::RGBA16Float>(t, m, uv, 2, out + done);
        }
        return;
    }
    if (t.format == metal::fmt::RGBA16Float && t.valid() && t.width != 0 && t.height != 0 && kHalvesByF16C)
        return SampleHalfPictureF16C(t, n, coord, out);
#endif
    for (uint32_t i = 0; i < n; ++i) {
        const float* c = coord(i);
        out[i] = SamplePicture(t, metal::float2(c[0], c[1]));
    }
}

// SamplePictureSpan of coordinates already in memory: pixel i's (u, v) is the pair of floats at
// uv + stride i (SamplePictureRun: stride 2, pairs side by side).
__attribute__((always_inline)) inline void SamplePictureStrided(const metal::texture2d& t, uint32_t n, const float* uv,
                                                                uint32_t stride, metal::float4* out) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (SamplesInLanes(t)) {
        if (t.format == metal::fmt::RGBA32Float)
            return SampleEquirectLanes8<metal::fmt::RGBA32Float>(t, n, uv, stride, out);
        return SampleEquirectLanes8<metal::fmt::RGBA16Float>(t, n, uv, stride, out);
    }
#endif
    SamplePictureSpan(
        t, n, [uv, stride](uint32_t i) { return uv + size_t(stride) * i; }, out);
}
// SamplePictureSpan of coordinates in two arrays, pixel i's (u[i], v[i]), each readable up to the
// next multiple of eight.
__attribute__((always_inline)) inline void SamplePicturePlanar(const metal::texture2d& t, uint32_t n, const float* u,
                                                               const float* v, metal::float4* out) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (SamplesInLanes(t)) {
        if (t.format == metal::fmt::RGBA32Float)
            return SampleEquirectLanes8<metal::fmt::RGBA32Float, true>(t, n, u, 1, out, v);
        return SampleEquirectLanes8<metal::fmt::RGBA16Float, true>(t, n, u, 1, out, v);
    }
#endif
    alignas(32) float uv[2 * metal::abi::kFragmentChunk];
    for (uint32_t done = 0; done < n; done += metal::abi::kFragmentChunk) {
        const uint32_t m = n - done < metal::abi::kFragmentChunk ? n - done : metal::abi::kFragmentChunk;
        for (uint32_t i = 0; i < m; ++i) {
            uv[2 * i] = u[done + i];
            uv[2 * i + 1] = v[done + i];
        }
        SamplePictureStrided(t, m, uv, 2, out + done);
    }
}
__attribute__((always_inline)) inline void SamplePictureRun(const metal::texture2d& t, uint32_t n, const float* uv,
                                                            metal::float4* out) {
    SamplePictureStrided(t, n, uv, 2, out);
}

}  // namespace reframe_shader
