// Shaders of the colour and edge compensation.
//
// Measurement (one thread per calc column; thresholds in config/CompensationParams.h):
//   - a texel is usable in a lens when its alpha is at least kUsableAlpha and its grey value is
//     neither crushed nor clipped (kUsableGreyLo < grey < kUsableGreyHi);
//   - a texel usable in both lenses is accepted for the two-lens comparison when its two grey
//     values differ by less than kAcceptAbsGrey (bytes 5 of the histogram kernel) or by less
//     than kAcceptRelGrey (bytes 6) of their mean: the same scene point, seen with different
//     exposures;
//   - grey histograms have kGreyBins bins over 0..1, light histograms kEdgeBins.
// Application (conventions of Compensator.h): Y/Cr/Cb full-range BT.601 in 0..1, colour gains
// multiplicative, edge gains additive in full scale, row weight = applied fraction of a gain,
// curve texture (indexed by the texel's grey level) fading brightening luma gains in the
// highlights. Neutral gains leave a texel bit-exact.
#include "../config/CompensationParams.h"
#include "SeamShaderCommon.h"

namespace seam_shaders {
// Internal linkage: each shader is then inlined into the per-pixel (per-thread) loop of its
// registration instead of being called out of line for every pixel.
namespace {

using namespace cpst_params;

inline bool Usable(float4 c, float g) { return c.w >= kUsableAlpha && g > kUsableGreyLo && g < kUsableGreyHi; }
inline bool Accepted(float g0, float g1, float abs_tol, float rel_tol) {
    const float d = std::fabs(g0 - g1);
    return d < abs_tol || d < rel_tol * 0.5f * (g0 + g1);
}

__attribute__((always_inline)) inline float3 ToYCrCb(float4 c) {
    const float y = Grey(c);
    return float3(y, 0.5f + 0.713f * (c.x - y), 0.5f + 0.564f * (c.z - y));
}

__attribute__((always_inline)) inline float4 FromYCrCb(float3 v, float a) {
    const float cr = v.y - 0.5f, cb = v.z - 0.5f;
    return float4(v.x + 1.403f * cr, v.x - 0.344f * cb - 0.714f * cr, v.x + 1.773f * cb, a);
}

__attribute__((always_inline)) inline float CurveFade(const texture2d& curve, float grey) {
    if (!curve.valid() || curve.get_width() == 0) return 1.0f;
    const float idx = clamp(grey * 255.0f, 0.0f, 255.0f) * float(curve.get_width() - 1) / 255.0f;
    return min(1.0f, kCurveFadeScale * curve.read(uint(idx + 0.5f)).x);
}

// gains: luma, Cr, Cb gain (grey level in w, reported only); edge: additive luma, Cr, Cb.
__attribute__((always_inline)) inline float4 ApplyCompensation(float4 c, float row_w, float4 gains, float3 edge,
                                                               float edge_w, const texture2d& curve, float dither) {
    float gy = 1.0f + (gains.x - 1.0f) * row_w;
    const float gcr = 1.0f + (gains.y - 1.0f) * row_w;
    const float gcb = 1.0f + (gains.z - 1.0f) * row_w;
    const float3 e(edge.x * edge_w, edge.y * edge_w, edge.z * edge_w);
    if (gy == 1.0f && gcr == 1.0f && gcb == 1.0f && e.x == 0.0f && e.y == 0.0f && e.z == 0.0f) return c;
    float3 v = ToYCrCb(c);
    if (gy > 1.0f) gy = 1.0f + (gy - 1.0f) * CurveFade(curve, v.x);
    v = float3(v.x * gy + e.x, v.y * gcr + e.y, v.z * gcb + e.z);
    float4 o = FromYCrCb(v, c.w);
    o = float4(o.x + dither, o.y + dither, o.z + dither, o.w);
    return clamp(o, float4(0.0f), float4(1.0f));
}

template <typename T>
inline const T* Entry(const Args& args, int slot, uint index, uint stride_floats) {
    const float* b = args.buffer<const float>(slot);
    if (!b || (size_t(index) + 1) * stride_floats * sizeof(float) > args.bufferLength(slot)) return nullptr;
    return reinterpret_cast<const T*>(b + size_t(index) * stride_floats);
}

// ---- measurement ----

void StatisticsHistPreShader(uint x, const Args& args) {
    const texture2d& a = args.texture(0);
    const texture2d& b = args.texture(1);
    if (x >= a.get_width()) return;
    const float abs_tol = args.buffer<const float>(5) ? args.constant<float>(5) : kAcceptAbsGrey;
    const float rel_tol = args.buffer<const float>(6) ? args.constant<float>(6) : kAcceptRelGrey;
    int32_t* cnt00 = args.buffer<int32_t>(0);
    int32_t* cnt01 = args.buffer<int32_t>(1);
    float* sums = args.buffer<float>(2);
    uint32_t* hist = args.buffer<uint32_t>(3);
    int32_t* accept = args.buffer<int32_t>(4);
    int n0 = 0, n1 = 0, na = 0;
    float s0 = 0.0f, s1 = 0.0f;
    uint32_t h0[kGreyBins] = {}, h1[kGreyBins] = {};
    for (uint y = 0; y < a.get_height(); ++y) {
        const float4 c0 = ReadFast(a, x, y), c1 = ReadFast(b, x, y);
        const float g0 = Grey(c0), g1 = Grey(c1);
        const bool u0 = Usable(c0, g0), u1 = Usable(c1, g1);
        if (u0) {
            ++n0;
            s0 += g0;
            ++h0[min(kGreyBins - 1, int(g0 * float(kGreyBins)))];
        }
        if (u1) {
            ++n1;
            s1 += g1;
            ++h1[min(kGreyBins - 1, int(g1 * float(kGreyBins)))];
        }
        const bool acc = u0 && u1 && Accepted(g0, g1, abs_tol, rel_tol);
        if (acc) ++na;
        args.texture(2).write(float4(g0, g1, acc ? 1.0f : 0.0f, 1.0f), uint2(x, y));
    }
    cnt00[x] = n0;
    cnt01[x] = n1;
    sums[4 * x] = s0;
    sums[4 * x + 1] = float(n0);
    sums[4 * x + 2] = s1;
    sums[4 * x + 3] = float(n1);
    for (int k = 0; k < kGreyBins; ++k) {
        hist[2 * kGreyBins * x + k] = h0[k];
        hist[2 * kGreyBins * x + kGreyBins + k] = h1[k];
    }
    accept[x] = na;
}

// Four pixel sets per column: plane 0 every usable lens-00 texel, plane 3 every usable lens-01
// texel, planes 1 and 2 the accepted texels of the two-lens comparison (lens 00, lens 01).
void StatisticsYCrCbInfoShader(uint x, const Args& args) {
    const texture2d& a = args.texture(0);
    const texture2d& b = args.texture(1);
    const uint W = uint(args.bufferLength(0) / 16);
    if (x >= a.get_width() || x >= W) return;
    int32_t* cnt = args.buffer<int32_t>(0);
    float* sy = args.buffer<float>(1);
    float* scr = args.buffer<float>(2);
    float* scb = args.buffer<float>(3);
    int n[4] = {0, 0, 0, 0};
    float3 s[4] = {float3(0.0f), float3(0.0f), float3(0.0f), float3(0.0f)};
    for (uint y = 0; y < a.get_height(); ++y) {
        const float4 c0 = ReadFast(a, x, y), c1 = ReadFast(b, x, y);
        const float3 v0 = ToYCrCb(c0), v1 = ToYCrCb(c1);
        const bool u0 = Usable(c0, v0.x), u1 = Usable(c1, v1.x);
        if (u0) {
            ++n[0];
            s[0] = s[0] + v0;
        }
        if (u1) {
            ++n[3];
            s[3] = s[3] + v1;
        }
        if (u0 && u1 && Accepted(v0.x, v1.x, kAcceptAbsGrey, kAcceptRelGrey)) {
            ++n[1];
            s[1] = s[1] + v0;
            ++n[2];
            s[2] = s[2] + v1;
        }
    }
    for (int k = 0; k < 4; ++k) {
        cnt[k * W + x] = n[k];
        sy[k * W + x] = s[k].x;
        scr[k * W + x] = s[k].y;
        scb[k * W + x] = s[k].z;
    }
}

// ---- application ----

// Texel gid of lens k (texture k, row weights in buffer k, gains in buffer 2 + k), in place.
inline void CompensateTexel(int k, uint2 gid, const Args& args) {
    const texture2d& t = args.texture(k);
    if (gid.x >= t.get_width() || gid.y >= t.get_height()) return;
    const float* w = Entry<float>(args, k, gid.y, 1);
    const float* g = Entry<float>(args, 2 + k, gid.x, 4);
    const float4 gains = g ? float4(g[0], g[1], g[2], g[3]) : float4(1.0f, 1.0f, 1.0f, 0.5f);
    const float4 c = ReadFast(t, gid.x, gid.y);
    const float4 o = ApplyCompensation(c, w ? *w : 1.0f, gains, float3(0.0f), 0.0f, args.texture(2), 0.0f);
    if (!(o == c)) t.write(o, gid);
}

// In place on textures 0 and 1 with the lens-00 buffers (0, 2) and the lens-01 buffers (1, 3).
void CompensateSeamsShader(uint2 gid, const Args& args) {
    for (int k = 0; k < 2; ++k) CompensateTexel(k, gid, args);
}

// The Stitcher's pass: colour gains and edge corrections of both lenses on copies of the strips.
TwoColors CompensateSeamsWithEdgeRenderShader(const VertexOut& in, const Args& args) {
    const uint x = uint(in.position.x), y = uint(in.position.y);
    const float edge_on = (args.buffer<const float>(6) && args.constant<float>(6) > 0.0f) ? 1.0f : 0.0f;
    const float rnd = args.texture(3).valid() ? args.texture(3).read(uint2(x, y)).x : 0.5f;
    float4 out[2];
    for (int k = 0; k < 2; ++k) {
        const float4 c = ReadFast(args.texture(k), x, y);
        const float* w = Entry<float>(args, k, y, 1);
        const float* g = Entry<float>(args, 2 + k, x, 4);
        const float* e = Entry<float>(args, 4 + k, x, 3);
        const float4 gains = g ? float4(g[0], g[1], g[2], g[3]) : float4(1.0f, 1.0f, 1.0f, 0.5f);
        const float3 edge = e ? float3(e[0], e[1], e[2]) : float3(0.0f);
        const float rw = w ? *w : 1.0f;
        // Dither of half a level against banding, only where an edge correction applies.
        const float dither =
            (edge_on > 0.0f && (edge.x != 0.0f || edge.y != 0.0f || edge.z != 0.0f)) ? (rnd - 0.5f) / 255.0f : 0.0f;
        out[k] = ApplyCompensation(c, rw, gains, edge, rw * edge_on, args.texture(2), dither);
    }
    return {out[0], out[1]};
}

// ApplyCompensation for N pixels of one row (four, or eight in code compiled for AVX2), one pixel
// per lane: c is (R, G, B, A) of the N texels as lanes of four vectors, g the pixels' colour gains
// (luma, Cr, Cb), e their edge corrections (luma, Cr, Cb), dither per lane; every lane does
// ApplyCompensation's float operations in its order (lanes round as the scalar instructions do),
// with its comparisons. A lane whose gains are neutral keeps its colour; the highlight fade of
// brightening lanes reads the curve lane by lane.
template <int N>
__attribute__((always_inline)) inline void ApplyCompensationLanes(typename Lanes<N>::Float c[4], float row_w,
                                                                  const typename Lanes<N>::Float g[3],
                                                                  const typename Lanes<N>::Float e[3], float edge_w,
                                                                  const texture2d& curve,
                                                                  const typename Lanes<N>::Float& dither) {
    using F = typename Lanes<N>::Float;
    constexpr int kAll = (1 << N) - 1;
    const F one = F{} + 1.0f, zero = F{}, rw = F{} + row_w;
    F gy = one + (g[0] - one) * rw;
    const F gcr = one + (g[1] - one) * rw;
    const F gcb = one + (g[2] - one) * rw;
    const F ew = F{} + edge_w;
    const F ex = e[0] * ew, ey = e[1] * ew, ez = e[2] * ew;
    const auto neutral = (gy == one) & (gcr == one) & (gcb == one) & (ex == zero) & (ey == zero) & (ez == zero);
    if (laneBits(neutral) == kAll) return;
    // ToYCrCb
    const F vx = c[0] * 0.299f + c[1] * 0.587f + c[2] * 0.114f;
    const F halfv = F{} + 0.5f;
    const F vy = halfv + (c[0] - vx) * 0.713f;
    const F vz = halfv + (c[2] - vx) * 0.564f;
    const auto brighter_lanes = gy > one;
    const int brighter = laneBits(brighter_lanes);
    bool faded = false;
    if (brighter && curve.valid() && curve.format == fmt::R32Float && curve.width > 0) {
        // CurveFade in lanes: the curve's index of each lane's grey level, its entry read lane by
        // lane (all indices inside the curve, or the lanes go one by one below).
        const F k255 = F{} + 255.0f;
        const F grey = METAL_LANES_MIN(k255, METAL_LANES_MAX(zero, vx * 255.0f));
        const F idx = grey * float(curve.width - 1) / 255.0f;
        const typename Lanes<N>::Int at = __builtin_convertvector(idx + halfv, typename Lanes<N>::Int);
        bool inside = true;
        for (int k = 0; k < N; ++k) inside = inside && uint32_t(at[k]) < curve.width;
        if (inside) {
            const float* entries = reinterpret_cast<const float*>(curve.data);
            F v;
            for (int k = 0; k < N; ++k) v[k] = entries[uint32_t(at[k])];
            const F scaled = v * kCurveFadeScale;
            const F fade = METAL_LANES_MIN(scaled, one);
            const F faded_gy = one + (gy - one) * fade;
            gy = brighter_lanes ? faded_gy : gy;
            faded = true;
        }
    }
    if (brighter && !faded)
        for (int k = 0; k < N; ++k)
            if (brighter & (1 << k)) gy[k] = 1.0f + (gy[k] - 1.0f) * CurveFade(curve, vx[k]);
    const F ny = vx * gy + ex;
    const F ncr = vy * gcr + ey - halfv;
    const F ncb = vz * gcb + ez - halfv;
    // FromYCrCb, the dither, the clamp to [0, 1] (min(max(x, 0), 1) as metal::clamp orders it).
    const F o[3] = {ny + ncr * 1.403f, ny - ncb * 0.344f - ncr * 0.714f, ny + ncb * 1.773f};
    for (int k = 0; k < 3; ++k) {
        const F d = o[k] + dither;
        const F v = METAL_LANES_MIN(one, METAL_LANES_MAX(zero, d));
        c[k] = neutral ? c[k] : v;
    }
    // Alpha: the texel's, clamped like the colour (a neutral lane keeps it as read).
    const F a = METAL_LANES_MIN(one, METAL_LANES_MAX(zero, c[3]));
    c[3] = neutral ? c[3] : a;
}

#if defined(__SSE2__)
// Four texels x .. x + 3 of row y of an 8-bit colour texture, as lanes: R, G, B, A (ByteTexel's
// values: each byte times 1 / 255).
__attribute__((always_inline)) inline void ByteTexelLanes(const texture2d& t, uint x, uint y, __m128 c[4]) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.texelAddress(x, y)));
    const __m128i lowByte = _mm_set1_epi32(0xff);
    const __m128 k = _mm_set1_ps(1.0f / 255.0f);
    const int r = t.format == fmt::BGRA8Unorm ? 16 : 0, b = t.format == fmt::BGRA8Unorm ? 0 : 16;
    c[0] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(raw, r), lowByte)), k);
    c[1] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(raw, 8), lowByte)), k);
    c[2] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(raw, b), lowByte)), k);
    c[3] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(raw, 24)), k);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The pass's eight-lane form over the first whole eights of a run the four-lane form serves
// (columns x0 .. x0 + n - 1 of row y; rw the lenses' row weights, rnd_row the dither row or null):
// the four-lane form's steps for eight pixels at a time. Returns the pixels done.
__attribute__((target("avx2"), noinline)) uint CompensateSeamsWithEdgeEightLanes(uint x0, uint y, uint n,
                                                                                 const Args& args, const float rw[2],
                                                                                 float edge_on, const float* rnd_row,
                                                                                 TwoColors* out) {
    const __m256 zero = _mm256_setzero_ps(), k255 = _mm256_set1_ps(1.0f / 255.0f);
    const __m256i lowByte = _mm256_set1_epi32(0xff);
    uint i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint x = x0 + i;
        const __m256 r = rnd_row ? _mm256_loadu_ps(rnd_row + x) : _mm256_set1_ps(0.5f);
        const __m256 dither_on = _mm256_sub_ps(r, _mm256_set1_ps(0.5f));
        __m256 p[2][4];  // per lens, RGBA of texels j (low half) and j + 4 (high half)
        for (int k = 0; k < 2; ++k) {
            const texture2d& t = args.texture(k);
            // ByteTexelLanes of eight texels.
            const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.texelAddress(x, y)));
            const int rs = t.format == fmt::BGRA8Unorm ? 16 : 0, bs = t.format == fmt::BGRA8Unorm ? 0 : 16;
            __m256 c[4] = {
                _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(raw, rs), lowByte)), k255),
                _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(raw, 8), lowByte)), k255),
                _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(raw, bs), lowByte)), k255),
                _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(raw, 24)), k255)};
            // The gains of texels j and j + 4 in the halves of a register, turned by the 4 x 4
            // transpose in each half: g[c] holds channel c of the eight in order.
            const float* gp = args.buffer<const float>(2 + k) + size_t(x) * 4;
            __m256 g[4];
            for (int j = 0; j < 4; ++j)
                g[j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(gp + 4 * j)),
                                            _mm_loadu_ps(gp + 4 * (j + 4)), 1);
            {
                const __m256 lo01 = _mm256_unpacklo_ps(g[0], g[1]), lo23 = _mm256_unpacklo_ps(g[2], g[3]);
                const __m256 hi01 = _mm256_unpackhi_ps(g[0], g[1]), hi23 = _mm256_unpackhi_ps(g[2], g[3]);
                g[0] = _mm256_shuffle_ps(lo01, lo23, 0x44);
                g[1] = _mm256_shuffle_ps(lo01, lo23, 0xee);
                g[2] = _mm256_shuffle_ps(hi01, hi23, 0x44);
                g[3] = _mm256_shuffle_ps(hi01, hi23, 0xee);
            }
            const float* ep = args.buffer<const float>(4 + k) + size_t(x) * 3;
            __m256 e[3];
            for (int j = 0; j < 3; ++j)
                e[j] = _mm256_setr_ps(ep[j], ep[3 + j], ep[6 + j], ep[9 + j], ep[12 + j], ep[15 + j], ep[18 + j],
                                      ep[21 + j]);
            __m256 dither = zero;
            if (edge_on > 0.0f) {
                const __m256 has_edge = _mm256_or_ps(
                    _mm256_or_ps(_mm256_cmp_ps(e[0], zero, _CMP_NEQ_UQ), _mm256_cmp_ps(e[1], zero, _CMP_NEQ_UQ)),
                    _mm256_cmp_ps(e[2], zero, _CMP_NEQ_UQ));
                dither = _mm256_and_ps(has_edge, _mm256_div_ps(dither_on, _mm256_set1_ps(255.0f)));
            }
            using F8 = Lanes<8>::Float;
            ApplyCompensationLanes<8>(reinterpret_cast<F8*>(c), rw[k], reinterpret_cast<const F8*>(g),
                                      reinterpret_cast<const F8*>(e), rw[k] * edge_on, args.texture(2),
                                      reinterpret_cast<const F8&>(dither));
            // Back to one RGBA per texel: texel j in the low half of p[k][j], texel j + 4 in the high.
            const __m256 lo01 = _mm256_unpacklo_ps(c[0], c[1]), lo23 = _mm256_unpacklo_ps(c[2], c[3]);
            const __m256 hi01 = _mm256_unpackhi_ps(c[0], c[1]), hi23 = _mm256_unpackhi_ps(c[2], c[3]);
            p[k][0] = _mm256_shuffle_ps(lo01, lo23, 0x44);
            p[k][1] = _mm256_shuffle_ps(lo01, lo23, 0xee);
            p[k][2] = _mm256_shuffle_ps(hi01, hi23, 0x44);
            p[k][3] = _mm256_shuffle_ps(hi01, hi23, 0xee);
        }
        for (int j = 0; j < 4; ++j) {
            _mm256_storeu_ps(reinterpret_cast<float*>(out + i + j), _mm256_permute2f128_ps(p[0][j], p[1][j], 0x20));
            _mm256_storeu_ps(reinterpret_cast<float*>(out + i + j + 4), _mm256_permute2f128_ps(p[0][j], p[1][j], 0x31));
        }
    }
    return i;
}
#endif

// The pass over a run of pixels of one row, kLanes pixels at a time: the row's weights and dither
// row once, then four pixels at a time in SSE lanes (ApplyCompensationLanes; with kLanes 8, eight
// at a time first in CompensateSeamsWithEdgeEightLanes); the rest, runs the fast reads do not
// cover (other formats, buffers shorter than the run), and all of it with kLanes 1, pixel by pixel.
template <int kLanes>
void CompensateSeamsWithEdgeRun(const VertexOut* in, uint n, const Args& args, TwoColors* out) {
    uint i = 0;
#if defined(__SSE2__)
    using F4 = Lanes<4>::Float;
    const uint x0 = uint(in[0].position.x), y = uint(in[0].position.y);
    const texture2d& rnd = args.texture(3);
    bool fast = kLanes >= 4 && n >= 4 &&
                (!rnd.valid() || (rnd.format == fmt::R32Float && x0 + n <= rnd.width && y < rnd.height));
    for (int k = 0; k < 2; ++k) {
        const texture2d& t = args.texture(k);
        fast = fast && IsByteColour(t) && x0 + n <= t.width && y < t.height;
        fast = fast && Entry<float>(args, 2 + k, x0 + n - 1, 4) && Entry<float>(args, 4 + k, x0 + n - 1, 3);
    }
    if (fast) {
        const float edge_on = (args.buffer<const float>(6) && args.constant<float>(6) > 0.0f) ? 1.0f : 0.0f;
        const float* rnd_row = rnd.valid() ? reinterpret_cast<const float*>(rnd.texelAddress(0, y)) : nullptr;
        float rw[2];
        for (int k = 0; k < 2; ++k) {
            const float* w = Entry<float>(args, k, y, 1);
            rw[k] = w ? *w : 1.0f;
        }
#if defined(__x86_64__) && defined(__GNUC__)
        if constexpr (kLanes == 8) i = CompensateSeamsWithEdgeEightLanes(x0, y, n, args, rw, edge_on, rnd_row, out);
#endif
        const __m128 zero = _mm_setzero_ps();
        for (; i + 4 <= n; i += 4) {
            const uint x = x0 + i;
            const __m128 r = rnd_row ? _mm_loadu_ps(rnd_row + x) : _mm_set1_ps(0.5f);
            const __m128 dither_on = _mm_sub_ps(r, _mm_set1_ps(0.5f));
            __m128 c[2][4];
            for (int k = 0; k < 2; ++k) {
                ByteTexelLanes(args.texture(k), x, y, c[k]);
                __m128 g[4], e[3];
                const float* gp = args.buffer<const float>(2 + k) + size_t(x) * 4;
                for (int j = 0; j < 4; ++j) g[j] = _mm_loadu_ps(gp + 4 * j);
                _MM_TRANSPOSE4_PS(g[0], g[1], g[2], g[3]);
                const float* ep = args.buffer<const float>(4 + k) + size_t(x) * 3;
                for (int j = 0; j < 3; ++j) e[j] = _mm_setr_ps(ep[j], ep[3 + j], ep[6 + j], ep[9 + j]);
                __m128 dither = zero;
                if (edge_on > 0.0f) {
                    const __m128 has_edge = _mm_or_ps(_mm_or_ps(_mm_cmpneq_ps(e[0], zero), _mm_cmpneq_ps(e[1], zero)),
                                                      _mm_cmpneq_ps(e[2], zero));
                    dither = _mm_and_ps(has_edge, _mm_div_ps(dither_on, _mm_set1_ps(255.0f)));
                }
                ApplyCompensationLanes<4>(reinterpret_cast<F4*>(c[k]), rw[k], reinterpret_cast<const F4*>(g),
                                          reinterpret_cast<const F4*>(e), rw[k] * edge_on, args.texture(2),
                                          reinterpret_cast<const F4&>(dither));
                _MM_TRANSPOSE4_PS(c[k][0], c[k][1], c[k][2], c[k][3]);
            }
            for (int j = 0; j < 4; ++j) {
                _mm_storeu_ps(out[i + j].c0.data, c[0][j]);
                _mm_storeu_ps(out[i + j].c1.data, c[1][j]);
            }
        }
    }
#endif
    for (; i < n; ++i) out[i] = CompensateSeamsWithEdgeRenderShader(in[i], args);
}

// The pass's forms by vector level (off: pixel by pixel; four lanes; eight lanes, which is the
// four-lane form where there is no AVX2 form), and this process's, chosen when the library is loaded.
using CompensationSpanFn = void (*)(const VertexOut*, uint, const Args&, TwoColors*);
constexpr CompensationSpanFn kCompensationForms[] = {CompensateSeamsWithEdgeRun<1>, CompensateSeamsWithEdgeRun<4>,
                                                     CompensateSeamsWithEdgeRun<8>};
const CompensationSpanFn kCompensationForm = kCompensationForms[int(cpu::vectorLevel())];

void CompensateSeamsWithEdgeSpan(const VertexOut* in, uint n, const Args& args, TwoColors* out) {
    kCompensationForm(in, n, args, out);
}

// The same over four texels per thread, x = 4 gid.x .. 4 gid.x + 3 of row gid.y (dispatched over a
// grid a quarter as wide): their colours in SSE lanes (ApplyCompensationLanes), each texel written
// where it changes as CompensateSeamsShader writes it; texels the fast reads do not cover (other
// formats, the row's end, gains buffers shorter than the row) one by one.
void CompensateSeams4Shader(uint2 gid, const Args& args) {
    const uint x0 = 4 * gid.x, y = gid.y;
    for (int k = 0; k < 2; ++k) {
#if defined(__SSE2__)
        const texture2d& t = args.texture(k);
        if (IsByteColour(t) && x0 + 4 <= t.width && y < t.height && Entry<float>(args, 2 + k, x0 + 3, 4)) {
            const float* w = Entry<float>(args, k, y, 1);
            __m128 c[4], was[4], g[4];
            ByteTexelLanes(t, x0, y, c);
            for (int j = 0; j < 4; ++j) was[j] = c[j];
            const float* gp = args.buffer<const float>(2 + k) + size_t(x0) * 4;
            for (int j = 0; j < 4; ++j) g[j] = _mm_loadu_ps(gp + 4 * j);
            _MM_TRANSPOSE4_PS(g[0], g[1], g[2], g[3]);
            const __m128 none[3] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
            using F4 = Lanes<4>::Float;
            const F4 noDither{};
            ApplyCompensationLanes<4>(reinterpret_cast<F4*>(c), w ? *w : 1.0f, reinterpret_cast<const F4*>(g),
                                      reinterpret_cast<const F4*>(none), 0.0f, args.texture(2), noDither);
            // The texels that change (a channel unequal, or NaN), written as the texture's write
            // stores them: each channel clamped to [0, 1] (NaN to 0), times 255, plus one half,
            // truncated; bytes in the texture's order.
            __m128 changed = _mm_setzero_ps();
            for (int j = 0; j < 4; ++j) changed = _mm_or_ps(changed, _mm_cmpneq_ps(c[j], was[j]));
            const int write = _mm_movemask_ps(changed);
            if (!write) continue;
            __m128i q[4];
            for (int j = 0; j < 4; ++j) {
                const __m128 v = _mm_min_ps(_mm_max_ps(c[j], _mm_setzero_ps()), _mm_set1_ps(1.0f));
                q[j] = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
            }
            const bool bgra = t.format == fmt::BGRA8Unorm;
            const __m128i words =
                _mm_or_si128(_mm_or_si128(q[bgra ? 2 : 0], _mm_slli_epi32(q[1], 8)),
                             _mm_or_si128(_mm_slli_epi32(q[bgra ? 0 : 2], 16), _mm_slli_epi32(q[3], 24)));
            alignas(16) uint32_t texels[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(texels), words);
            uint8_t* row = t.texelAddress(x0, y);
            for (int j = 0; j < 4; ++j)
                if (write & (1 << j)) std::memcpy(row + 4 * j, &texels[j], 4);
            continue;
        }
#endif
        for (uint x = x0; x < x0 + 4; ++x) CompensateTexel(k, uint2(x, y), args);
    }
}

// ---- edge measurement ----
// Marks: r / g = usable in lens 00 / 01, b = usable in both and grey values within the
// threshold (bytes 0) of each other after the colour compensation.
void CmpValidTexture_GenerateDstAndMarks(uint2 gid, const Args& args) {
    const texture2d& a = args.texture(0);
    if (gid.x >= a.get_width() || gid.y >= a.get_height()) return;
    const float thr = args.buffer<const float>(0) ? args.constant<float>(0) : kEdgeAgreeGrey;
    const float4 c0 = ReadFast(a, gid.x, gid.y), c1 = ReadFast(args.texture(1), gid.x, gid.y);
    const float g0 = Grey(c0), g1 = Grey(c1);
    const bool u0 = Usable(c0, g0), u1 = Usable(c1, g1);
    const bool both = u0 && u1 && std::fabs(g0 - g1) < thr;
    args.texture(2).write(float4(u0 ? 1.0f : 0.0f, u1 ? 1.0f : 0.0f, both ? 1.0f : 0.0f, 1.0f), gid);
}

// Column sums (texture 0, one row) into three integer buffers.
void TextureFloatToBufferScatter(uint x, const Args& args) {
    const texture2d& t = args.texture(0);
    if (x >= t.get_width()) return;
    const float4 c = t.read(uint2(x, 0u));
    for (int k = 0; k < 3; ++k) {
        int32_t* out = args.buffer<int32_t>(k);
        if (out && (x + 1) * 4 <= args.bufferLength(k)) out[x] = int32_t(c[k] + 0.5f);
    }
}

// Light levels: the nearest of the nominal luminances kLightLevelGrey.
inline int LightLevel(float y) {
    int l = 0;
    while (l < kLightLevels - 1 && y >= kLightLevelEdge[l]) ++l;
    return l;
}

// Per column of one lens (bytes 6): grey curve (0..255) over the texels usable in that lens,
// kEdgeBins light bins added into the column's nominal block, and per light level the sums of
// Y, Cr, Cb (0..1) and the texel count (planes 0..3 of buffer 5, kCalcWidth columns per row).
void EdgeStatLightInfoShader(uint x, const Args& args) {
    const texture2d& img = args.texture(0);
    const texture2d& marks = args.texture(1);
    if (x >= img.get_width()) return;
    const int lens = args.constant<int32_t>(6);
    const uint W = img.get_width();
    float gs = 0.0f;
    uint gn = 0;
    uint bins[kEdgeBins] = {};
    float sums[kLightLevels][4] = {};
    for (uint y = 0; y < img.get_height(); ++y) {
        const float4 m = ReadFast(marks, x, y);
        if ((lens == 0 ? m.x : m.y) < 0.5f) continue;
        const float3 v = ToYCrCb(ReadFast(img, x, y));
        gs += v.x;
        ++gn;
        ++bins[min(kEdgeBins - 1, int(v.x * float(kEdgeBins)))];
        const int l = LightLevel(v.x);
        sums[l][0] += v.x;
        sums[l][1] += v.y;
        sums[l][2] += v.z;
        sums[l][3] += 1.0f;
    }
    const float curve = 255.0f * gs / (float(gn) + 0.00001f);
    float* c = args.buffer<float>(2);
    float* r = args.buffer<float>(3);
    if (c) c[x] = curve;
    if (r) r[W - 1 - x] = curve;
    atomic_uint* hist = args.buffer<atomic_uint>(4);
    constexpr uint kBlockCols = uint(kCalcWidth / kBlocks);
    const uint blk = min(uint(kBlocks - 1), x / kBlockCols);
    if (hist)
        for (int k = 0; k < kEdgeBins; ++k)
            if (bins[k]) atomic_fetch_add_explicit(&hist[blk * kEdgeBins + k], bins[k], memory_order_relaxed);
    float* light = args.buffer<float>(5);
    if (light && x < uint(kCalcWidth))
        for (int p = 0; p < 4; ++p)
            for (int l = 0; l < kLightLevels; ++l) light[(kLightLevels * p + l) * kCalcWidth + x] = sums[l][p];
}

// Uniform random values in [0, 1) from a hash of the texel position.
void intiRndShader(uint2 gid, const Args& args) {
    const texture2d& t = args.texture(0);
    if (gid.x >= t.get_width() || gid.y >= t.get_height()) return;
    uint h = gid.x * 0x8da6b343u ^ gid.y * 0xd8163841u ^ 0x9e3779b9u;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    t.write(float4(float(h >> 8) * (1.0f / 16777216.0f), 0.0f, 0.0f, 1.0f), gid);
}

}  // namespace
}  // namespace seam_shaders

using namespace seam_shaders;
SHADER_KERNEL(StatisticsHistPreShader)
SHADER_KERNEL(StatisticsYCrCbInfoShader)
SHADER_KERNEL(CompensateSeamsShader)
SHADER_KERNEL(CompensateSeams4Shader)
SHADER_FRAGMENT_SPAN(CompensateSeamsWithEdgeRenderShader, CompensateSeamsWithEdgeSpan)
SHADER_KERNEL(CmpValidTexture_GenerateDstAndMarks)
SHADER_KERNEL(TextureFloatToBufferScatter)
SHADER_KERNEL(EdgeStatLightInfoShader)
SHADER_KERNEL(intiRndShader)
