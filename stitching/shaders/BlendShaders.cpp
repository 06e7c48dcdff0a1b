// Shaders of the blender and of the Stitcher front: seam blends, selfie-stick column
// information and the compensation pass.
//
// Blend profile (SeamShaderCommon.h): lens 00 weighs 1 at the top row, 0 at the bottom row;
// a column a lens has masked, or a texel it does not see (alpha < 0.5), gives way to the other.
// The two-band blend mixes the low-pass images with that profile and the detail (strip minus its
// low-pass) with a steeper one (the profile raised to the power in bytes 2, renormalised), so
// that fine structure comes from one lens at a time and keeps its contrast.
#include "SeamShaderCommon.h"

namespace seam_shaders {
// Internal linkage: each shader is then inlined into the per-pixel (per-thread) loop of its
// registration instead of being called out of line for every pixel.
namespace {

inline float Stick(const Args& args, int slot, uint x) {
    const float* s = args.buffer<const float>(slot);
    if (!s || (x + 1) * sizeof(float) > args.bufferLength(slot)) return 0.0f;
    return clamp(s[x], 0.0f, 1.0f);
}

inline float Steep(float r, int p) {
    float a = 1.0f, b = 1.0f;
    for (int i = 0; i < p; ++i) {
        a *= r;
        b *= 1.0f - r;
    }
    return (a + b) > 0.0f ? a / (a + b) : r;
}

float4 multibandBlendOptShader(const VertexOut& in, const Args& args) {
    const uint x = uint(in.position.x), y = uint(in.position.y);
    const int p = args.constant<int32_t>(2);
    const float texel_h = args.constant<float>(4);
    const float ramp = RowRamp(in.position.y, 1.0f / texel_h);
    const float k0 = 1.0f - Stick(args, 0, x), k1 = 1.0f - Stick(args, 1, x);
    const float4 wl = ReadFast(args.texture(0), x, y), wr = ReadFast(args.texture(1), x, y);
    const float4 gl = ReadFast(args.texture(2), x, y), gr = ReadFast(args.texture(3), x, y);
    // Lens-00 weights of the two bands (SeamWeight00 with this texel's validity).
    const float v0 = wl.w >= 0.5f ? 1.0f : 0.0f, v1 = wr.w >= 0.5f ? 1.0f : 0.0f;
    auto weight = [&](float r) {
        const float a = r * k0 * v0, b = (1.0f - r) * k1 * v1, s = a + b;
        if (s > 1e-6f) return a / s;
        if (v0 != v1) return v0;
        return r;
    };
    const float w_low = weight(ramp);
    const float w_high = weight(p == 2 ? ramp * ramp / (ramp * ramp + (1.0f - ramp) * (1.0f - ramp)) : Steep(ramp, p));
    const float4 hl = wl - gl, hr = wr - gr;
    float4 out = gr + (gl - gr) * w_low + hr + (hl - hr) * w_high;
    out.w = wr.w + (wl.w - wr.w) * w_low;
    return out;
}

#if defined(__SSE2__)
// Texels x .. x + 3 of row y of an 8-bit colour texture as RGBA floats (ByteTexel's values).
__attribute__((always_inline)) inline void ByteTexels4(const texture2d& t, uint x, uint y, __m128 c[4]) {
    texture2d::widenTexels8x4(t.texelAddress(x, y), c);
    const __m128 k = _mm_set1_ps(1.0f / 255.0f);
    for (int i = 0; i < 4; ++i) {
        c[i] = _mm_mul_ps(c[i], k);
        if (t.format == fmt::BGRA8Unorm) c[i] = _mm_shuffle_ps(c[i], c[i], _MM_SHUFFLE(3, 0, 1, 2));
    }
}

// The four alphas of four RGBA colours, in lanes.
__attribute__((always_inline)) inline __m128 Alphas(const __m128 c[4]) {
    const __m128 a01 = _mm_unpackhi_ps(c[0], c[1]), a23 = _mm_unpackhi_ps(c[2], c[3]);  // z0 z1 w0 w1, z2 z3 w2 w3
    return _mm_movehl_ps(a23, a01);
}
#endif

// The blend of a run of pixels of one row: the row's ramps once, then four pixels at a time with
// their weights side by side in SSE lanes, each lane doing multibandBlendOptShader's operations in
// its order; the rest, and pixels the fast reads do not cover, pixel by pixel.
void multibandBlendOptSpan(const VertexOut* in, uint n, const Args& args, float4* out) {
    uint i = 0;
#if defined(__SSE2__)
    const texture2d* t[4] = {&args.texture(0), &args.texture(1), &args.texture(2), &args.texture(3)};
    const uint x0 = uint(in[0].position.x), y = uint(in[0].position.y);
    bool fast = n >= 4;
    for (const texture2d* tex : t) fast = fast && IsByteColour(*tex) && x0 + n <= tex->width && y < tex->height;
    const float* stick[2] = {args.buffer<const float>(0), args.buffer<const float>(1)};
    for (int k = 0; k < 2; ++k)  // Stick's test for the last column covers the run
        fast = fast && (!stick[k] || (x0 + n) * sizeof(float) <= args.bufferLength(k));
    if (fast) {
        const int p = args.constant<int32_t>(2);
        const float ramp = RowRamp(in[0].position.y, 1.0f / args.constant<float>(4));
        const float high = p == 2 ? ramp * ramp / (ramp * ramp + (1.0f - ramp) * (1.0f - ramp)) : Steep(ramp, p);
        const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), halfv = _mm_set1_ps(0.5f);
        auto sticks = [&](int k, uint x) {
            if (!stick[k]) return zero;
            return _mm_min_ps(one, _mm_max_ps(zero, _mm_loadu_ps(stick[k] + x)));
        };
        // weight() of multibandBlendOptShader for four pixels.
        auto weight = [&](float r, __m128 k0, __m128 k1, __m128 v0, __m128 v1) {
            const __m128 rv = _mm_set1_ps(r);
            const __m128 a = _mm_mul_ps(_mm_mul_ps(rv, k0), v0);
            const __m128 b = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(1.0f - r), k1), v1);
            const __m128 s = _mm_add_ps(a, b);
            const __m128 big = _mm_cmpgt_ps(s, _mm_set1_ps(1e-6f));
            const __m128 differ = _mm_cmpneq_ps(v0, v1);
            const __m128 other = _mm_or_ps(_mm_and_ps(differ, v0), _mm_andnot_ps(differ, rv));
            return _mm_or_ps(_mm_and_ps(big, _mm_div_ps(a, s)), _mm_andnot_ps(big, other));
        };
        for (; i + 4 <= n; i += 4) {
            const uint x = x0 + i;
            __m128 wl[4], wr[4], gl[4], gr[4];
            ByteTexels4(*t[0], x, y, wl);
            ByteTexels4(*t[1], x, y, wr);
            ByteTexels4(*t[2], x, y, gl);
            ByteTexels4(*t[3], x, y, gr);
            const __m128 k0 = _mm_sub_ps(one, sticks(0, x)), k1 = _mm_sub_ps(one, sticks(1, x));
            const __m128 v0 = _mm_and_ps(_mm_cmpge_ps(Alphas(wl), halfv), one);
            const __m128 v1 = _mm_and_ps(_mm_cmpge_ps(Alphas(wr), halfv), one);
            alignas(16) float lowW[4], highW[4];
            _mm_store_ps(lowW, weight(ramp, k0, k1, v0, v1));
            _mm_store_ps(highW, weight(high, k0, k1, v0, v1));
            for (int k = 0; k < 4; ++k) {
                const __m128 low = _mm_set1_ps(lowW[k]), hi = _mm_set1_ps(highW[k]);
                const __m128 hl = _mm_sub_ps(wl[k], gl[k]), hr = _mm_sub_ps(wr[k], gr[k]);
                __m128 c = _mm_add_ps(_mm_add_ps(_mm_add_ps(gr[k], _mm_mul_ps(_mm_sub_ps(gl[k], gr[k]), low)), hr),
                                      _mm_mul_ps(_mm_sub_ps(hl, hr), hi));
                // Alpha: the low band's blend of the strips' alphas.
                const __m128 alpha = _mm_add_ps(wr[k], _mm_mul_ps(_mm_sub_ps(wl[k], wr[k]), low));
                c = _mm_shuffle_ps(c, _mm_unpackhi_ps(c, alpha), _MM_SHUFFLE(3, 0, 1, 0));  // x, y, z, alpha
                _mm_storeu_ps(out[i + k].data, c);
            }
        }
    }
#endif
    for (; i < n; ++i) out[i] = multibandBlendOptShader(in[i], args);
}

void NovelLinearBlendShader(uint2 gid, const Args& args) {
    const texture2d& out = args.texture(2);
    if (gid.x >= out.get_width() || gid.y >= out.get_height()) return;
    const float ramp = RowRamp(float(gid.y) + 0.5f, float(out.get_height()));
    const float4 a = args.texture(0).read(gid), b = args.texture(1).read(gid);
    const float w = SeamWeight00(ramp, Stick(args, 0, gid.x), Stick(args, 1, gid.x), a.w, b.w);
    out.write(b + (a - b) * w, gid);
}

void EqualWeightsViewBlendShader(uint2 gid, const Args& args) {
    const texture2d& out = args.texture(2);
    if (gid.x >= out.get_width() || gid.y >= out.get_height()) return;
    const float4 a = args.texture(0).read(gid), b = args.texture(1).read(gid);
    const float w = SeamWeight00(0.5f, 0.0f, 0.0f, a.w, b.w);
    out.write(b + (a - b) * w, gid);
}

// Not dispatched by the library: a linear blend of textures 0 and 1 into texture 2.
void LowFreqBlendShader(uint2 gid, const Args& args) { NovelLinearBlendShader(gid, args); }
void NovelFlowBlendShader(uint2 gid, const Args& args) { NovelLinearBlendShader(gid, args); }
void NovelLinearBlendShaderTest(uint2 gid, const Args& args) { NovelLinearBlendShader(gid, args); }
void NovelLinearBlendShaderOneStep(uint2 gid, const Args& args) { NovelLinearBlendShader(gid, args); }
void convertTexturePixelformat(uint2 gid, const Args& args) {
    const texture2d& out = args.texture(1);
    if (gid.x >= out.get_width() || gid.y >= out.get_height()) return;
    out.write(args.texture(0).read(gid), gid);
}

// Stick information: fraction of a column's rows that are masked in each lens.
inline void ColumnMaskedFraction(uint x, const Args& args, int channel) {
    for (int k = 0; k < 2; ++k) {
        const texture2d& t = args.texture(k);
        float* out = args.buffer<float>(k);
        if (!out || x >= t.get_width() || (x + 1) * sizeof(float) > args.bufferLength(k)) continue;
        uint masked = 0;
        // Byte formats: the channel's byte directly (< 128 is below one half).
        const int byte = t.format == fmt::R8Unorm
                             ? 0
                             : ((t.format == fmt::BGRA8Unorm || t.format == fmt::RGBA8Unorm) && channel == 3 ? 3 : -1);
        for (uint y = 0; y < t.get_height(); ++y) {
            if (byte >= 0) {
                if (t.texelAddress(x, y)[byte] < 128) ++masked;
                continue;
            }
            const float4 c = t.read(uint2(x, y));
            if ((channel == 0 ? c.x : c.w) < 0.5f) ++masked;
        }
        out[x] = t.get_height() ? float(masked) / float(t.get_height()) : 0.0f;
    }
}
void initSelfiStickMaskInfoShader(uint gid, const Args& args) { ColumnMaskedFraction(gid, args, 0); }
void updateSelfiStickMaskInfoShader(uint gid, const Args& args) { ColumnMaskedFraction(gid, args, 3); }

}  // namespace
}  // namespace seam_shaders

using namespace seam_shaders;
SHADER_FRAGMENT_SPAN(multibandBlendOptShader, multibandBlendOptSpan)
SHADER_KERNEL(NovelLinearBlendShader)
SHADER_KERNEL(EqualWeightsViewBlendShader)
SHADER_KERNEL(LowFreqBlendShader)
SHADER_KERNEL(NovelFlowBlendShader)
SHADER_KERNEL(NovelLinearBlendShaderTest)
SHADER_KERNEL(NovelLinearBlendShaderOneStep)
SHADER_KERNEL(convertTexturePixelformat)
SHADER_KERNEL(initSelfiStickMaskInfoShader)
SHADER_KERNEL(updateSelfiStickMaskInfoShader)
