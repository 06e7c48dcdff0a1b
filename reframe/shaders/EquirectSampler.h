// Bilinear sampling of an equirectangular picture for the reframe shaders: the same result as
// texture2d::sample with sampler(filter::linear, s_address::repeat, t_address::clamp_to_edge)
// (u repeats across the seam, v is clamped at the poles), written out with the texel format fixed
// so that the per-pixel path has no format switch and no division. The tests hold the two equal.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "metal/shader/ShaderTypes.h"

namespace reframe_shader {

inline int WrapRepeat(int i, int n) {
    if (static_cast<unsigned>(i) < static_cast<unsigned>(n)) return i;
    i %= n;
    return i < 0 ? i + n : i;
}
inline int ClampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

template <uint32_t F>
__attribute__((always_inline)) inline metal::float4 SampleEquirect(const metal::texture2d& t, metal::float2 uv) {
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

// The picture's colour at uv: the fast path for the two float formats of the host's frames, the
// general sampler for anything else.
__attribute__((always_inline)) inline metal::float4 SamplePicture(const metal::texture2d& t, metal::float2 uv) {
    if (!t.valid() || t.width == 0 || t.height == 0) return metal::float4(0.0f);
    if (t.format == metal::fmt::RGBA32Float) return SampleEquirect<metal::fmt::RGBA32Float>(t, uv);
    if (t.format == metal::fmt::RGBA16Float) return SampleEquirect<metal::fmt::RGBA16Float>(t, uv);
    constexpr metal::sampler kPictureSampler(metal::filter::linear, metal::s_address::repeat,
                                             metal::t_address::clamp_to_edge);
    return t.sample(kPictureSampler, uv);
}

}  // namespace reframe_shader
