// Samplers and textures as a shader sees them: texture2d's reads, writes and sampling, the
// sampling's fast paths for 8-bit textures, and its four- and eight-lane forms (taps made in lanes,
// texels fetched and blended). Part of the shader-side header (ShaderTypes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "metal/shader/PixelFormats.h"
#include "metal/shader/ShaderLanguage.h"
#include "metal/shader/VectorForms.h"

namespace metal {

// ---------------------------------------------------------------------------------------------
// Samplers, declared in the shader as on the GPU:
//   constexpr sampler s(filter::linear, address::clamp_to_edge);
// Defaults: nearest filtering, clamp to edge, normalized coordinates.

enum class filter { nearest, linear };
enum class mag_filter { nearest, linear };
enum class min_filter { nearest, linear };
enum class address { clamp_to_edge, repeat, mirrored_repeat, clamp_to_zero };
enum class s_address { clamp_to_edge, repeat, mirrored_repeat, clamp_to_zero };
enum class t_address { clamp_to_edge, repeat, mirrored_repeat, clamp_to_zero };
enum class coord { normalized, pixel };

struct sampler {
    filter filt = filter::nearest;
    address sAddr = address::clamp_to_edge;
    address tAddr = address::clamp_to_edge;
    coord coords = coord::normalized;
    constexpr sampler() = default;
    template <class... A>
    constexpr explicit sampler(A... a) {
        (set(a), ...);
    }
    constexpr void set(filter f) { filt = f; }
    constexpr void set(mag_filter f) { filt = f == mag_filter::linear ? filter::linear : filter::nearest; }
    constexpr void set(min_filter) {}  // no mipmaps: the magnification filter decides
    constexpr void set(address a) { sAddr = tAddr = a; }
    constexpr void set(s_address a) { sAddr = address(int(a)); }
    constexpr void set(t_address a) { tAddr = address(int(a)); }
    constexpr void set(coord c) { coords = c; }
};

// ---------------------------------------------------------------------------------------------
// texture2d: a shader's view of a bound texture (1D textures have height 1 and take x only).

struct texture2d {
    uint8_t* data = nullptr;  // texel (0, 0)
    uint32_t width = 0;
    uint32_t height = 0;
    size_t bytesPerRow = 0;
    uint32_t format = 0;  // fmt:: value
    uint32_t texelBytes = 0;

    uint get_width() const { return width; }
    uint get_height() const { return height; }
    uint get_num_mip_levels() const { return 1; }
    bool valid() const { return data != nullptr; }

    uint8_t* texelAddress(uint32_t x, uint32_t y) const { return data + y * bytesPerRow + size_t(x) * texelBytes; }

    // Out of range (or no texture bound): zero.
    float4 read(uint2 p) const {
        if (p.x >= width || p.y >= height) return float4(0.0f);
        return fmt::loadAny(format, texelAddress(p.x, p.y));
    }
    float4 read(uint x) const { return read(uint2(x, 0u)); }
    float4 read(int2 p) const { return read(uint2(uint32_t(p.x), uint32_t(p.y))); }
    // Out of range (or no texture bound): dropped.
    void write(const float4& c, uint2 p) const {
        if (p.x >= width || p.y >= height) return;
        fmt::storeAny(format, texelAddress(p.x, p.y), c);
    }
    void write(const float4& c, uint x) const { write(c, uint2(x, 0u)); }
    void write(const float4& c, int2 p) const { write(c, uint2(uint32_t(p.x), uint32_t(p.y))); }

    // The 8-bit colour formats of the render passes take the fast path, inlined into the shader
    // (the sampler is a constant there, so its mode tests fold away); the other formats go through
    // one out-of-line call, which keeps this function small enough to inline.
    // The out-of-line call hands its colour back through memory: a float4 returned by value comes
    // back as two 8-byte halves, and merged with the inlined paths' colours it would make those go
    // through integer registers too (a store-forwarding stall per pixel).
    __attribute__((always_inline)) float4 sample(const sampler& s, float2 uv) const {
        if (format == fmt::BGRA8Unorm) return sampleFast<fmt::BGRA8Unorm>(s, uv);
        if (format == fmt::RGBA8Unorm) return sampleFast<fmt::RGBA8Unorm>(s, uv);
        float4 c;
        sampleOther(s, uv, c);
        return c;
    }
    __attribute__((noinline)) void sampleOther(const sampler& s, float2 uv, float4& out) const {
#define METAL_SAMPLE_CASE(F)  \
    out = sampleAs<F>(s, uv); \
    return;
        METAL_FORMAT_SWITCH(format, METAL_SAMPLE_CASE)
#undef METAL_SAMPLE_CASE
        out = float4(0.0f);
    }
    float4 sample(const sampler& s, float u) const { return sample(s, float2(u, 0.5f)); }

    template <uint32_t F>
    float4 sampleAs(const sampler& s, float2 uv) const {
        return sampleFast<F>(s, uv);
    }

    // floor() for coordinates, without a libm call; NaN and huge values are pinned far outside.
    static int32_t floorToInt(float v) {
        if (!(v >= -1.0e9f)) v = -1.0e9f;
        if (v > 1.0e9f) v = 1.0e9f;
        const int32_t i = int32_t(v);
        return (float(i) > v) ? i - 1 : i;
    }

    // Sampling with the format fixed at compile time. Linear filtering: the four texels around
    // (x - 0.5, y - 0.5) in texel units, weighted by the fractions.
    template <uint32_t F>
    __attribute__((always_inline)) float4 sampleFast(const sampler& s, float2 uv) const {
#if defined(__SSE2__)
        if constexpr (F == fmt::BGRA8Unorm || F == fmt::RGBA8Unorm)
            if (s.filt == filter::linear && s.sAddr == address::clamp_to_edge && s.tAddr == address::clamp_to_edge &&
                __builtin_expect(width > 0 && height > 0, 1))
                return sampleLinearClamped8(s, uv, F == fmt::BGRA8Unorm);
#endif
        return sampleScalar<F>(s, uv);
    }

#if defined(__SSE2__)
    // floorToInt of each lane, and p less that floor in frac: NaN and values below -1e9 pin to
    // -1e9 (maxps gives its second operand for a NaN), values above 1e9 to 1e9; truncation, less
    // one where it rounded up.
    __attribute__((always_inline)) static __m128i floorLanes(__m128 p, __m128& frac) {
        const __m128 pinned = _mm_min_ps(_mm_max_ps(p, _mm_set1_ps(-1.0e9f)), _mm_set1_ps(1.0e9f));
        __m128i i = _mm_cvttps_epi32(pinned);
        i = _mm_add_epi32(i, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(i), pinned)));
        frac = _mm_sub_ps(p, _mm_cvtepi32_ps(i));
        return i;
    }
    // Each lane of i clamped to [0, that lane of last].
    __attribute__((always_inline)) static __m128i clampLanes(__m128i i, __m128i last) {
        i = _mm_andnot_si128(_mm_cmpgt_epi32(_mm_setzero_si128(), i), i);
        const __m128i over = _mm_cmpgt_epi32(i, last);
        return _mm_or_si128(_mm_and_si128(over, last), _mm_andnot_si128(over, i));
    }

    // Linear filtering of an 8-bit texture under clamp_to_edge (the render passes' sampler): the
    // steps of sampleScalar, with x and y side by side in SSE lanes and without branches. Every
    // lane does the same float operations in the same order, so the colour is the same to the bit.
    __attribute__((always_inline)) float4 sampleLinearClamped8(const sampler& s, float2 uv, bool bgra) const {
        __m128 p = _mm_setr_ps(uv.x, uv.y, 0.0f, 0.0f);
        if (s.coords == coord::normalized) p = _mm_mul_ps(p, _mm_setr_ps(float(width), float(height), 0.0f, 0.0f));
        p = _mm_sub_ps(p, _mm_set1_ps(0.5f));
        __m128 frac;
        const __m128i i0 = floorLanes(p, frac);
        // (x0, y0, x0 + 1, y0 + 1) clamped to [0, last].
        const __m128i idx = clampLanes(
            _mm_unpacklo_epi64(i0, _mm_add_epi32(i0, _mm_set1_epi32(1))),
            _mm_setr_epi32(int32_t(width) - 1, int32_t(height) - 1, int32_t(width) - 1, int32_t(height) - 1));
        alignas(16) int32_t at[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(at), idx);
        const uint8_t* r0 = data + size_t(at[1]) * bytesPerRow;
        const uint8_t* r1 = data + size_t(at[3]) * bytesPerRow;
        const size_t o0 = size_t(at[0]) * 4, o1 = size_t(at[2]) * 4;
        return bilerp8v(r0 + o0, r0 + o1, r1 + o0, r1 + o1, _mm_shuffle_ps(frac, frac, 0x00),
                        _mm_shuffle_ps(frac, frac, 0x55), bgra);
    }

    // Each lane of i wrapped into [0, n) as wrap() does under repeat. One add or subtract of n
    // serves [-n, 2n), which is all a coordinate in [0, 1] or just outside reaches; a lane beyond
    // (far outside, or NaN pinned to -1e9) sends the four through wrap() itself.
    __attribute__((always_inline)) static __m128i repeatLanes(__m128i i, int32_t n) {
        const __m128i zero = _mm_setzero_si128(), vn = _mm_set1_epi32(n), last = _mm_set1_epi32(n - 1);
        __m128i r = _mm_add_epi32(i, _mm_and_si128(_mm_cmpgt_epi32(zero, i), vn));
        r = _mm_sub_epi32(r, _mm_and_si128(_mm_cmpgt_epi32(r, last), vn));
        const __m128i outside = _mm_or_si128(_mm_cmpgt_epi32(zero, r), _mm_cmpgt_epi32(r, last));
        if (__builtin_expect(_mm_movemask_epi8(outside) != 0, 0)) {
            alignas(16) int32_t v[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(v), i);
            for (int32_t& k : v) k = wrap(k, uint32_t(n), address::repeat);
            return _mm_load_si128(reinterpret_cast<const __m128i*>(v));
        }
        return r;
    }

    // Whether sampleLinear8x4 serves this texture under s: an 8-bit colour format with at least
    // one texel, linear filtering, t clamp_to_edge and s clamp_to_edge or repeat (the render
    // passes' samplers). With s constant in the shader, the mode tests fold away.
    __attribute__((always_inline)) bool lanes8x4(const sampler& s) const {
        return s.filt == filter::linear && s.tAddr == address::clamp_to_edge &&
               (s.sAddr == address::clamp_to_edge || s.sAddr == address::repeat) &&
               (format == fmt::BGRA8Unorm || format == fmt::RGBA8Unorm) && width > 0 && height > 0;
    }

    // The texel indices and fractions of four linear samples (lanes8x4 samplers; taps8x4 reads only
    // the texture's size, so it serves a texture of any format with at least one texel).
    struct Taps8x4 {
        alignas(16) int32_t x0[4], x1[4], y0[4], y1[4];
        alignas(16) float fx[4], fy[4];
    };

    // Linear sampling of four coordinates given in SSE lanes (u of the four, v of the four), into
    // out[0..count - 1], for a texture and sampler lanes8x4 accepts: the coordinate steps of the four
    // side by side (taps8x4), then the texel fetches and blends of the first count (fetch8x4; a
    // run's last four may be cut short, its other lanes need only hold some float). Each lane does
    // sampleScalar's float operations in the same order, and its texel indices are those of clamp
    // or wrap, so each colour is sample()'s colour to the bit. A shader with much work per pixel
    // may take the two steps apart, to fetch one four while the next four's texels are on their
    // way (prefetch8x4).
    __attribute__((always_inline)) void sampleLinear8x4(const sampler& s, __m128 u, __m128 v, float4* out,
                                                        uint32_t count = 4) const {
        Taps8x4 taps;
        taps8x4(s, u, v, taps);
        fetch8x4(taps, out, count);
    }

    __attribute__((always_inline)) void taps8x4(const sampler& s, __m128 u, __m128 v, Taps8x4& taps) const {
        if (s.coords == coord::normalized) {
            u = _mm_mul_ps(u, _mm_set1_ps(float(width)));
            v = _mm_mul_ps(v, _mm_set1_ps(float(height)));
        }
        const __m128i one = _mm_set1_epi32(1);
        __m128 fx, fy;
        const __m128i fx0 = floorLanes(_mm_sub_ps(u, _mm_set1_ps(0.5f)), fx);
        const __m128i fy0 = floorLanes(_mm_sub_ps(v, _mm_set1_ps(0.5f)), fy);
        __m128i x0, x1;
        if (s.sAddr == address::repeat) {
            x0 = repeatLanes(fx0, int32_t(width));
            x1 = repeatLanes(_mm_add_epi32(fx0, one), int32_t(width));
        } else {
            const __m128i last = _mm_set1_epi32(int32_t(width) - 1);
            x0 = clampLanes(fx0, last);
            x1 = clampLanes(_mm_add_epi32(fx0, one), last);
        }
        const __m128i lastY = _mm_set1_epi32(int32_t(height) - 1);
        _mm_store_si128(reinterpret_cast<__m128i*>(taps.x0), x0);
        _mm_store_si128(reinterpret_cast<__m128i*>(taps.x1), x1);
        _mm_store_si128(reinterpret_cast<__m128i*>(taps.y0), clampLanes(fy0, lastY));
        _mm_store_si128(reinterpret_cast<__m128i*>(taps.y1), clampLanes(_mm_add_epi32(fy0, one), lastY));
        _mm_store_ps(taps.fx, fx);
        _mm_store_ps(taps.fy, fy);
    }

    // A hint to bring the first count samples' texels towards the cache.
    __attribute__((always_inline)) void prefetch8x4(const Taps8x4& taps, uint32_t count) const {
        for (uint32_t k = 0; k < count; ++k) {
            const size_t o = size_t(taps.x0[k]) * 4;
            _mm_prefetch(reinterpret_cast<const char*>(data + size_t(taps.y0[k]) * bytesPerRow + o), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(data + size_t(taps.y1[k]) * bytesPerRow + o), _MM_HINT_T0);
        }
    }

    // With `opaque`, each colour's alpha is 1 (set in the register, not by a later store: a
    // 16-byte read of a colour just stored in two parts waits for both to retire).
    __attribute__((always_inline)) void fetch8x4(const Taps8x4& taps, float4* out, uint32_t count,
                                                 bool opaque = false) const {
        const bool bgra = format == fmt::BGRA8Unorm;
        for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* r0 = data + size_t(taps.y0[k]) * bytesPerRow;
            const uint8_t* r1 = data + size_t(taps.y1[k]) * bytesPerRow;
            const size_t o0 = size_t(taps.x0[k]) * 4, o1 = size_t(taps.x1[k]) * 4;
            __m128 c =
                blend8(r0 + o0, r0 + o1, r1 + o0, r1 + o1, _mm_set1_ps(taps.fx[k]), _mm_set1_ps(taps.fy[k]), bgra);
            if (opaque) c = withAlphaOne(c);
            _mm_store_ps(out[k].data, c);
        }
    }
    // Channel x alone of the four samples at the taps, for an 8-bit texture (each lane's taps are
    // read, so all four must hold taps of this texture): blend8's operations on that channel in the
    // same order, so each lane is sample()'s x to the bit. For a shader that reads one channel
    // (a mask): a byte per texel and one blend for four samples.
    __attribute__((always_inline)) __m128 fetchX8x4(const Taps8x4& taps) const {
        const size_t c = format == fmt::BGRA8Unorm ? 2 : 0;  // x is red, byte 2 of a BGRA texel
        auto four = [&](const int32_t* x, const int32_t* y) __attribute__((always_inline)) {
            auto at = [&](int k) { return int32_t(data[size_t(y[k]) * bytesPerRow + size_t(x[k]) * 4 + c]); };
            return _mm_cvtepi32_ps(_mm_setr_epi32(at(0), at(1), at(2), at(3)));
        };
        const __m128 t00 = four(taps.x0, taps.y0), t10 = four(taps.x1, taps.y0);
        const __m128 t01 = four(taps.x0, taps.y1), t11 = four(taps.x1, taps.y1);
        const __m128 fx = _mm_load_ps(taps.fx), fy = _mm_load_ps(taps.fy);
        const __m128 top = _mm_add_ps(t00, _mm_mul_ps(_mm_sub_ps(t10, t00), fx));
        const __m128 bottom = _mm_add_ps(t01, _mm_mul_ps(_mm_sub_ps(t11, t01), fx));
        return _mm_mul_ps(_mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), fy)), _mm_set1_ps(fmt::kInv255));
    }
    __attribute__((always_inline)) static __m128 withAlphaOne(__m128 c) {
        const __m128 rgb = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
        return _mm_or_ps(_mm_and_ps(c, rgb), _mm_setr_ps(0.0f, 0.0f, 0.0f, 1.0f));
    }

#if defined(__x86_64__) && defined(__GNUC__)
    // The eight-lane forms of taps8x4, prefetch8x4 and fetch8x4, for callers compiled for AVX2
    // (only where hasAvx2(): the vector level allows them). Each lane does the four-lane form's
    // operations in the same order (no fused multiply-add: AVX2 alone does not enable it, and the
    // floating-point contract keeps it off under any -march), so each colour is the same to the
    // bit. The taps hold each texel's byte offset (row times bytesPerRow plus column times four,
    // made in lanes), so they serve a texture of at most 2^31 bytes (lanes8x8). fetch8x8 blends
    // two samples per register, one in each 128-bit half.
    struct Taps8x8 {
        alignas(32) int32_t o00[8], o10[8], o01[8], o11[8];  // texels (x0, y0), (x1, y0), (x0, y1), (x1, y1)
        alignas(32) float fx[8], fy[8];
    };
    __attribute__((always_inline)) bool lanes8x8(const sampler& s) const {
        return lanes8x4(s) && uint64_t(bytesPerRow) * height <= uint64_t(INT32_MAX);
    }

    __attribute__((target("avx2"), always_inline)) static __m256i floorLanes8(__m256 p, __m256& frac) {
        const __m256 pinned = _mm256_min_ps(_mm256_max_ps(p, _mm256_set1_ps(-1.0e9f)), _mm256_set1_ps(1.0e9f));
        __m256i i = _mm256_cvttps_epi32(pinned);
        i = _mm256_add_epi32(i, _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(i), pinned, _CMP_GT_OQ)));
        frac = _mm256_sub_ps(p, _mm256_cvtepi32_ps(i));
        return i;
    }
    __attribute__((target("avx2"), always_inline)) static __m256i clampLanes8(__m256i i, __m256i last) {
        return _mm256_min_epi32(_mm256_max_epi32(i, _mm256_setzero_si256()), last);
    }
    __attribute__((target("avx2"), always_inline)) static __m256i repeatLanes8(__m256i i, int32_t n) {
        const __m256i zero = _mm256_setzero_si256(), vn = _mm256_set1_epi32(n), last = _mm256_set1_epi32(n - 1);
        __m256i r = _mm256_add_epi32(i, _mm256_and_si256(_mm256_cmpgt_epi32(zero, i), vn));
        r = _mm256_sub_epi32(r, _mm256_and_si256(_mm256_cmpgt_epi32(r, last), vn));
        const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(zero, r), _mm256_cmpgt_epi32(r, last));
        if (__builtin_expect(!_mm256_testz_si256(outside, outside), 0)) {
            alignas(32) int32_t v[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(v), i);
            for (int32_t& k : v) k = wrap(k, uint32_t(n), address::repeat);
            return _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
        }
        return r;
    }

    __attribute__((target("avx2"), always_inline)) void taps8x8(const sampler& s, __m256 u, __m256 v,
                                                                Taps8x8& taps) const {
        if (s.coords == coord::normalized) {
            u = _mm256_mul_ps(u, _mm256_set1_ps(float(width)));
            v = _mm256_mul_ps(v, _mm256_set1_ps(float(height)));
        }
        const __m256i one = _mm256_set1_epi32(1);
        __m256 fx, fy;
        const __m256i fx0 = floorLanes8(_mm256_sub_ps(u, _mm256_set1_ps(0.5f)), fx);
        const __m256i fy0 = floorLanes8(_mm256_sub_ps(v, _mm256_set1_ps(0.5f)), fy);
        __m256i x0, x1;
        if (s.sAddr == address::repeat) {
            x0 = repeatLanes8(fx0, int32_t(width));
            x1 = repeatLanes8(_mm256_add_epi32(fx0, one), int32_t(width));
        } else {
            const __m256i last = _mm256_set1_epi32(int32_t(width) - 1);
            x0 = clampLanes8(fx0, last);
            x1 = clampLanes8(_mm256_add_epi32(fx0, one), last);
        }
        const __m256i lastY = _mm256_set1_epi32(int32_t(height) - 1), row = _mm256_set1_epi32(int32_t(bytesPerRow));
        const __m256i r0 = _mm256_mullo_epi32(clampLanes8(fy0, lastY), row);
        const __m256i r1 = _mm256_mullo_epi32(clampLanes8(_mm256_add_epi32(fy0, one), lastY), row);
        x0 = _mm256_slli_epi32(x0, 2);
        x1 = _mm256_slli_epi32(x1, 2);
        _mm256_store_si256(reinterpret_cast<__m256i*>(taps.o00), _mm256_add_epi32(r0, x0));
        _mm256_store_si256(reinterpret_cast<__m256i*>(taps.o10), _mm256_add_epi32(r0, x1));
        _mm256_store_si256(reinterpret_cast<__m256i*>(taps.o01), _mm256_add_epi32(r1, x0));
        _mm256_store_si256(reinterpret_cast<__m256i*>(taps.o11), _mm256_add_epi32(r1, x1));
        _mm256_store_ps(taps.fx, fx);
        _mm256_store_ps(taps.fy, fy);
    }

    __attribute__((always_inline)) void prefetch8x8(const Taps8x8& taps, uint32_t count) const {
        for (uint32_t k = 0; k < count; ++k) {
            _mm_prefetch(reinterpret_cast<const char*>(data + taps.o00[k]), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(data + taps.o01[k]), _MM_HINT_T0);
        }
    }

    // The texel at a in the low half, at b in the high half, as floats.
    __attribute__((target("avx2"), always_inline)) static __m256 widenTexels8x2(const uint8_t* a, const uint8_t* b) {
        int32_t va, vb;
        std::memcpy(&va, a, 4);
        std::memcpy(&vb, b, 4);
        return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_insert_epi32(_mm_cvtsi32_si128(va), vb, 1)));
    }

    // Samples k and k + 1 of the taps blended, one in each 128-bit half (BGRA as RGBA).
    __attribute__((target("avx2"), always_inline)) __m256 blendPair8x8(const Taps8x8& taps, uint32_t k) const {
        return blendPair8x8(data, taps, k, format == fmt::BGRA8Unorm);
    }
    // The same from the texture's data p and whether it is BGRA, for loops that keep those in
    // registers (a colour store may alias the texture's fields, so read through this they were
    // loaded again per pair).
    __attribute__((target("avx2"), always_inline)) static __m256 blendPair8x8(const uint8_t* p, const Taps8x8& taps,
                                                                              uint32_t k, bool bgra) {
        const __m256 t00 = widenTexels8x2(p + taps.o00[k], p + taps.o00[k + 1]);
        const __m256 t10 = widenTexels8x2(p + taps.o10[k], p + taps.o10[k + 1]);
        const __m256 t01 = widenTexels8x2(p + taps.o01[k], p + taps.o01[k + 1]);
        const __m256 t11 = widenTexels8x2(p + taps.o11[k], p + taps.o11[k + 1]);
        const __m256 vx = _mm256_set_m128(_mm_set1_ps(taps.fx[k + 1]), _mm_set1_ps(taps.fx[k]));
        const __m256 vy = _mm256_set_m128(_mm_set1_ps(taps.fy[k + 1]), _mm_set1_ps(taps.fy[k]));
        const __m256 top = _mm256_add_ps(t00, _mm256_mul_ps(_mm256_sub_ps(t10, t00), vx));
        const __m256 bottom = _mm256_add_ps(t01, _mm256_mul_ps(_mm256_sub_ps(t11, t01), vx));
        const __m256 r = _mm256_mul_ps(_mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), vy)),
                                       _mm256_set1_ps(fmt::kInv255));
        return bgra ? _mm256_shuffle_ps(r, r, _MM_SHUFFLE(3, 0, 1, 2)) : r;
    }
    // Sample k of the taps blended alone (the four-lane form's blend).
    __attribute__((always_inline)) __m128 blendOne8x8(const Taps8x8& taps, uint32_t k) const {
        const uint8_t* const p = data;
        return blend8(p + taps.o00[k], p + taps.o10[k], p + taps.o01[k], p + taps.o11[k], _mm_set1_ps(taps.fx[k]),
                      _mm_set1_ps(taps.fy[k]), format == fmt::BGRA8Unorm);
    }

    __attribute__((target("avx2"), always_inline)) void fetch8x8(const Taps8x8& taps, float4* out, uint32_t count,
                                                                 bool opaque = false) const {
        const uint8_t* const p = data;
        const bool bgra = format == fmt::BGRA8Unorm;
        uint32_t k = 0;
        for (; k + 2 <= count; k += 2) {
            __m256 r = blendPair8x8(p, taps, k, bgra);
            if (opaque) r = _mm256_blend_ps(r, _mm256_set1_ps(1.0f), 0x88);
            _mm256_storeu_ps(out[k].data, r);
        }
        if (k < count) {
            __m128 c = blendOne8x8(taps, k);
            if (opaque) c = withAlphaOne(c);
            _mm_store_ps(out[k].data, c);
        }
    }
    // fetchX8x4 over eight samples (all eight lanes' taps are read): each texel's four bytes
    // gathered from its offset, the channel's byte shifted down.
    __attribute__((target("avx2"), always_inline)) __m256 fetchX8x8(const Taps8x8& taps) const {
        const __m128i shift = _mm_cvtsi32_si128(format == fmt::BGRA8Unorm ? 16 : 0);
        auto eight = [&](const int32_t* o) __attribute__((target("avx2"), always_inline)) {
            const __m256i t = _mm256_i32gather_epi32(reinterpret_cast<const int*>(data),
                                                     _mm256_load_si256(reinterpret_cast<const __m256i*>(o)), 1);
            return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srl_epi32(t, shift), _mm256_set1_epi32(0xff)));
        };
        const __m256 t00 = eight(taps.o00), t10 = eight(taps.o10), t01 = eight(taps.o01), t11 = eight(taps.o11);
        const __m256 fx = _mm256_load_ps(taps.fx), fy = _mm256_load_ps(taps.fy);
        const __m256 top = _mm256_add_ps(t00, _mm256_mul_ps(_mm256_sub_ps(t10, t00), fx));
        const __m256 bottom = _mm256_add_ps(t01, _mm256_mul_ps(_mm256_sub_ps(t11, t01), fx));
        return _mm256_mul_ps(_mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), fy)),
                             _mm256_set1_ps(fmt::kInv255));
    }
#endif
#endif

    // The scalar steps of sampleFast, for every sampler.
    template <uint32_t F>
    __attribute__((always_inline)) float4 sampleScalar(const sampler& s, float2 uv) const {
        float x = uv.x, y = uv.y;
        if (s.coords == coord::normalized) {
            x *= float(width);
            y *= float(height);
        }
        if (s.filt == filter::nearest) {
            const int32_t ix = wrap(floorToInt(x), width, s.sAddr);
            const int32_t iy = wrap(floorToInt(y), height, s.tAddr);
            if (ix < 0 || iy < 0) return fmt::zeroTexel(F);
            return fmt::load<F>(texelAddress(uint32_t(ix), uint32_t(iy)));
        }
        x -= 0.5f;
        y -= 0.5f;
        const int32_t x0 = floorToInt(x), y0 = floorToInt(y);
        const float ax = x - float(x0), ay = y - float(y0);
        int32_t ix0, ix1, iy0, iy1;
        if (s.sAddr == address::clamp_to_edge && width > 0) {
            const int32_t last = int32_t(width) - 1;
            ix0 = x0 < 0 ? 0 : (x0 > last ? last : x0);
            ix1 = x0 + 1 < 0 ? 0 : (x0 + 1 > last ? last : x0 + 1);
        } else {
            ix0 = wrap(x0, width, s.sAddr);
            ix1 = wrap(x0 + 1, width, s.sAddr);
        }
        if (s.tAddr == address::clamp_to_edge && height > 0) {
            const int32_t last = int32_t(height) - 1;
            iy0 = y0 < 0 ? 0 : (y0 > last ? last : y0);
            iy1 = y0 + 1 < 0 ? 0 : (y0 + 1 > last ? last : y0 + 1);
        } else {
            iy0 = wrap(y0, height, s.tAddr);
            iy1 = wrap(y0 + 1, height, s.tAddr);
        }
        if ((ix0 | ix1 | iy0 | iy1) < 0) return bilerpWithZeros<F>(ix0, ix1, iy0, iy1, ax, ay);
        const uint8_t* r0 = data + size_t(iy0) * bytesPerRow;
        const uint8_t* r1 = data + size_t(iy1) * bytesPerRow;
        constexpr size_t kTexel = fmt::bytesPerTexel(F);  // the texelBytes of a texture of format F
        const size_t o0 = size_t(ix0) * kTexel, o1 = size_t(ix1) * kTexel;
#if defined(__SSE2__)
        if constexpr (F == fmt::BGRA8Unorm || F == fmt::RGBA8Unorm)
            return bilerp8(r0 + o0, r0 + o1, r1 + o0, r1 + o1, ax, ay, F == fmt::BGRA8Unorm);
#endif
        return bilerp(fmt::load<F>(r0 + o0), fmt::load<F>(r0 + o1), fmt::load<F>(r1 + o0), fmt::load<F>(r1 + o1), ax,
                      ay);
    }

    // The plain scalar form of linear sampling, kept as the reference of the fast path.
    template <uint32_t F>
    float4 sampleReference(const sampler& s, float2 uv) const {
        float x = uv.x, y = uv.y;
        if (s.coords == coord::normalized) {
            x *= float(width);
            y *= float(height);
        }
        if (s.filt == filter::nearest) {
            const int32_t ix = wrap(int32_t(std::floor(x)), width, s.sAddr);
            const int32_t iy = wrap(int32_t(std::floor(y)), height, s.tAddr);
            if (ix < 0 || iy < 0) return fmt::zeroTexel(F);
            return fmt::load<F>(texelAddress(uint32_t(ix), uint32_t(iy)));
        }
        const float fx = std::floor(x - 0.5f), fy = std::floor(y - 0.5f);
        const int32_t x0 = int32_t(fx), y0 = int32_t(fy);
        return bilerpWithZeros<F>(wrap(x0, width, s.sAddr), wrap(x0 + 1, width, s.sAddr), wrap(y0, height, s.tAddr),
                                  wrap(y0 + 1, height, s.tAddr), x - 0.5f - fx, y - 0.5f - fy);
    }

    static float4 bilerp(const float4& t00, const float4& t10, const float4& t01, const float4& t11, float ax,
                         float ay) {
        const float4 top = t00 + (t10 - t00) * ax;
        const float4 bottom = t01 + (t11 - t01) * ax;
        return top + (bottom - top) * ay;
    }

    // Texels outside (index -1 under clamp_to_zero) count as zero texels.
    template <uint32_t F>
    float4 bilerpWithZeros(int32_t ix0, int32_t ix1, int32_t iy0, int32_t iy1, float ax, float ay) const {
        auto at = [&](int32_t ix, int32_t iy) {
            return (ix < 0 || iy < 0) ? fmt::zeroTexel(F) : fmt::load<F>(texelAddress(uint32_t(ix), uint32_t(iy)));
        };
        return bilerp(at(ix0, iy0), at(ix1, iy0), at(ix0, iy1), at(ix1, iy1), ax, ay);
    }

#if defined(__SSE2__)
    // The four bytes of the 8-bit texel at p as floats (0 to 255, in the order stored: no scaling,
    // no exchange of B and R), and the four texels at p .. p + 15 likewise, one per register.
    __attribute__((always_inline)) static __m128 widenTexel8(const uint8_t* p) {
        int32_t v;
        std::memcpy(&v, p, 4);
        const __m128i z = _mm_setzero_si128();
        return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), z), z));
    }
    __attribute__((always_inline)) static void widenTexels8x4(const uint8_t* p, __m128 c[4]) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i z = _mm_setzero_si128();
        const __m128i lo = _mm_unpacklo_epi8(raw, z), hi = _mm_unpackhi_epi8(raw, z);
        c[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, z));
        c[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, z));
        c[2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, z));
        c[3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, z));
    }

    // Four 8-bit texels blended in SSE registers on their raw values, scaled to [0, 1] at the end;
    // BGRA comes back as RGBA.
    static float4 bilerp8(const uint8_t* p00, const uint8_t* p10, const uint8_t* p01, const uint8_t* p11, float ax,
                          float ay, bool bgra) {
        return bilerp8v(p00, p10, p01, p11, _mm_set1_ps(ax), _mm_set1_ps(ay), bgra);
    }
    static float4 bilerp8v(const uint8_t* p00, const uint8_t* p10, const uint8_t* p01, const uint8_t* p11, __m128 vx,
                           __m128 vy, bool bgra) {
        float4 out;
        _mm_store_ps(out.data, blend8(p00, p10, p01, p11, vx, vy, bgra));
        return out;
    }
    __attribute__((always_inline)) static __m128 blend8(const uint8_t* p00, const uint8_t* p10, const uint8_t* p01,
                                                        const uint8_t* p11, __m128 vx, __m128 vy, bool bgra) {
        const __m128 t00 = widenTexel8(p00), t10 = widenTexel8(p10), t01 = widenTexel8(p01), t11 = widenTexel8(p11);
        const __m128 top = _mm_add_ps(t00, _mm_mul_ps(_mm_sub_ps(t10, t00), vx));
        const __m128 bottom = _mm_add_ps(t01, _mm_mul_ps(_mm_sub_ps(t11, t01), vx));
        __m128 r = _mm_mul_ps(_mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), vy)), _mm_set1_ps(fmt::kInv255));
        if (bgra) r = _mm_shuffle_ps(r, r, _MM_SHUFFLE(3, 0, 1, 2));
        return r;
    }
#endif

    // Texel index under an address mode; -1 for a texel outside under clamp_to_zero (or an
    // empty texture).
    static int32_t wrap(int32_t i, uint32_t n, address a) {
        const int32_t sn = int32_t(n);
        if (sn <= 0) return -1;
        switch (a) {
        case address::clamp_to_edge:
            return i < 0 ? 0 : (i >= sn ? sn - 1 : i);
        case address::repeat: {  // no division for an index already in range (the common case)
            if (uint32_t(i) < n) return i;
            int32_t m = i % sn;
            return m < 0 ? m + sn : m;
        }
        case address::mirrored_repeat: {
            int32_t m = i % (2 * sn);
            if (m < 0) m += 2 * sn;
            return m < sn ? m : 2 * sn - 1 - m;
        }
        case address::clamp_to_zero:
            return (i < 0 || i >= sn) ? -1 : i;
        }
        return -1;
    }
};
using texture1d = texture2d;

}  // namespace metal
