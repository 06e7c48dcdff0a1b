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
SHADER_FRAGMENT(multibandBlendOptShader)
SHADER_KERNEL(NovelLinearBlendShader)
SHADER_KERNEL(EqualWeightsViewBlendShader)
SHADER_KERNEL(LowFreqBlendShader)
SHADER_KERNEL(NovelFlowBlendShader)
SHADER_KERNEL(NovelLinearBlendShaderTest)
SHADER_KERNEL(NovelLinearBlendShaderOneStep)
SHADER_KERNEL(convertTexturePixelformat)
SHADER_KERNEL(initSelfiStickMaskInfoShader)
SHADER_KERNEL(updateSelfiStickMaskInfoShader)
