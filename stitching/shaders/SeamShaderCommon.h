// Conventions shared by the stitching library's shaders.
//
//  - Grey value: BT.601 luma 0.299 R + 0.587 G + 0.114 B of the colour as read (0..1); stored in
//    R8Unorm planes it is the grey level 0..255 that the CPU search works in.
//  - Derivatives: unnormalised 3 x 3 Sobel of grey levels 0..255 (edges clamped), so the CPU's
//    thresholds (|sum Iy| < 1000, ...) are in those units.
//  - Flow textures (RGBA32Float): x = horizontal, y = vertical flow in flow-size pixels.
//  - Validity: alpha / mask >= 0.5 (a byte >= 128) marks a valid texel.
//  - Selfie-stick information: one float per seam column, the fraction (0..1) of that column's
//    rows that are masked (invalid) in a lens. Producers: initSelfiStickMaskInfoShader (from the
//    masks) and updateSelfiStickMaskInfoShader (from the strips' alpha); consumers: the blends.
//  - Seam blend profile: lens 00 (seam0, the upper strip) weighs 1 at the top row and 0 at the
//    bottom row, linearly in between; a column that a lens has masked gives way to the other.
#pragma once

#include "metal/shader/ShaderTypes.h"

namespace seam_shaders {
using namespace metal;

struct QuadVertex {
    float4 position;
    float4 texCoord;  // u, v, 0, 0
};

struct VertexOut {
    float4 position;
    float2 texCoord;
};

struct TwoColors {
    float4 c0;
    float4 c1;
};

inline float Grey(float4 c) { return 0.299f * c.x + 0.587f * c.y + 0.114f * c.z; }

constexpr sampler kLinearClamp(filter::linear, address::clamp_to_edge);
constexpr sampler kNearestClamp(filter::nearest, address::clamp_to_edge);

constexpr sampler kWarpSampler(filter::linear, s_address::repeat, t_address::clamp_to_edge);

// floor() of a float in int range without a library call (the baseline instruction set has no
// rounding instruction).
inline int FloorToInt(float v) {
    const int i = int(v);
    return float(i) > v ? i - 1 : i;
}

inline bool IsByteColour(const texture2d& t) { return t.format == fmt::BGRA8Unorm || t.format == fmt::RGBA8Unorm; }

inline float4 ByteTexel(const texture2d& t, const uint8_t* p) {
    constexpr float k = 1.0f / 255.0f;
    return t.format == fmt::BGRA8Unorm ? float4(p[2] * k, p[1] * k, p[0] * k, p[3] * k)
                                       : float4(p[0] * k, p[1] * k, p[2] * k, p[3] * k);
}

// Texel (x, y) of an in-range position; 8-bit colour and grey formats and the float formats of the
// flow read straight from memory (the values of the texture's own read: bytes times 1 / 255, the
// floats as stored, a single channel with 0, 0, 1).
__attribute__((always_inline)) inline float4 ReadFast(const texture2d& t, uint x, uint y) {
    if (x < t.width && y < t.height) {
        if (IsByteColour(t)) return ByteTexel(t, t.texelAddress(x, y));
        if (t.format == fmt::R8Unorm) return float4(t.texelAddress(x, y)[0] * (1.0f / 255.0f), 0.0f, 0.0f, 1.0f);
        if (t.format == fmt::R32Float) return fmt::load<fmt::R32Float>(t.texelAddress(x, y));
        if (t.format == fmt::RGBA32Float) return fmt::load<fmt::RGBA32Float>(t.texelAddress(x, y));
    }
    return t.read(uint2(x, y));
}

// The texture's write of c at (x, y), with the float formats of the flow stored straight to
// memory (the channels they keep, as stored by write).
__attribute__((always_inline)) inline void WriteFast(const texture2d& t, const float4& c, uint2 p) {
    if (p.x < t.width && p.y < t.height) {
        if (t.format == fmt::RGBA32Float) return fmt::store<fmt::RGBA32Float>(t.texelAddress(p.x, p.y), c);
        if (t.format == fmt::R32Float) return fmt::store<fmt::R32Float>(t.texelAddress(p.x, p.y), c);
    }
    t.write(c, p);
}

// Bilinear sample at normalised uv (texel centres at +0.5), rows clamped, columns clamped or
// wrapped (the seam strip is periodic in x), through the texture's own sampler. Each branch hands
// the sampler a constant, so that its mode tests fold away where it is inlined.
__attribute__((always_inline)) inline float4 SampleLinear(const texture2d& t, float2 uv, bool wrap_x) {
    return wrap_x ? t.sample(kWarpSampler, uv) : t.sample(kLinearClamp, uv);
}

// The first channel of sample(kLinearClamp, uv) of an R32Float texture with at least one texel:
// the sampler's coordinate steps, clamped indices and bilinear blend, in its float operations.
__attribute__((always_inline)) inline float SampleR32Clamped(const texture2d& t, float2 uv) {
    const float x = uv.x * float(t.width) - 0.5f, y = uv.y * float(t.height) - 0.5f;
    const int32_t x0 = texture2d::floorToInt(x), y0 = texture2d::floorToInt(y);
    const float ax = x - float(x0), ay = y - float(y0);
    const int32_t lastX = int32_t(t.width) - 1, lastY = int32_t(t.height) - 1;
    const int32_t ix0 = x0 < 0 ? 0 : (x0 > lastX ? lastX : x0),
                  ix1 = x0 + 1 < 0 ? 0 : (x0 + 1 > lastX ? lastX : x0 + 1);
    const int32_t iy0 = y0 < 0 ? 0 : (y0 > lastY ? lastY : y0),
                  iy1 = y0 + 1 < 0 ? 0 : (y0 + 1 > lastY ? lastY : y0 + 1);
    const float* r0 = reinterpret_cast<const float*>(t.data + size_t(iy0) * t.bytesPerRow);
    const float* r1 = reinterpret_cast<const float*>(t.data + size_t(iy1) * t.bytesPerRow);
    const float top = r0[ix0] + (r0[ix1] - r0[ix0]) * ax;
    const float bottom = r1[ix0] + (r1[ix1] - r1[ix0]) * ax;
    return top + (bottom - top) * ay;
}

__attribute__((always_inline)) inline float4 ReadClamped(const texture2d& t, int x, int y) {
    const int w = int(t.get_width()), h = int(t.get_height());
    x = x < 0 ? 0 : (x >= w ? w - 1 : x);
    y = y < 0 ? 0 : (y >= h ? h - 1 : y);
    return ReadFast(t, uint32_t(x), uint32_t(y));
}

// Lens-00 weight of seam row y (texel centre) in a strip of height h.
inline float RowRamp(float y_centre, float h) { return clamp(1.0f - y_centre / h, 0.0f, 1.0f); }

// Lens-00 weight from the row profile, the column's stick fractions and the texels' validity.
inline float SeamWeight00(float ramp, float stick0, float stick1, float a0, float a1) {
    const float v0 = a0 >= 0.5f ? 1.0f : 0.0f;
    const float v1 = a1 >= 0.5f ? 1.0f : 0.0f;
    const float w0 = ramp * (1.0f - stick0) * v0;
    const float w1 = (1.0f - ramp) * (1.0f - stick1) * v1;
    const float s = w0 + w1;
    if (s > 1e-6f) return w0 / s;
    if (v0 != v1) return v0;  // only one lens sees this texel
    return ramp;
}

}  // namespace seam_shaders
