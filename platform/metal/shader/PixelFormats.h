// Pixel formats as the CPU GPU stores them, and the conversion of texels to and from float4
// (scalar, and the SSE forms of the half-float texels). Part of the shader-side header
// (ShaderTypes.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "metal/shader/ShaderLanguage.h"
#include "metal/shader/VectorForms.h"

namespace metal {

// ---------------------------------------------------------------------------------------------
// Pixel formats as stored (values of MTL::PixelFormat) and texel conversion.

namespace fmt {
enum : uint32_t {
    R8Unorm = 10,
    R16Float = 25,
    RG8Unorm = 30,
    R32Float = 55,
    RG16Float = 65,
    RGBA8Unorm = 70,
    BGRA8Unorm = 80,
    RG32Float = 105,
    RGBA16Float = 115,
    RGBA32Float = 125,
};
// Bytes per texel, 0 for a format the CPU GPU does not know.
constexpr uint32_t bytesPerTexel(uint32_t f) {
    switch (f) {
    case R8Unorm:
        return 1;
    case R16Float:
    case RG8Unorm:
        return 2;
    case R32Float:
    case RG16Float:
    case RGBA8Unorm:
    case BGRA8Unorm:
        return 4;
    case RG32Float:
    case RGBA16Float:
        return 8;
    case RGBA32Float:
        return 16;
    default:
        return 0;
    }
}
// Float -> 8-bit unorm: clamp to [0, 1], round to nearest; NaN becomes 0.
inline uint8_t toUnorm8(float v) {
    v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    return uint8_t(int(v * 255.0f + 0.5f));
}
constexpr float kInv255 = 1.0f / 255.0f;

#if defined(__SSE2__)
// Four halves (the low 16 bits of each lane) to floats with the bits of halfBitsToFloat: the
// exponent is rebiased in the integer domain (twice for inf/NaN, which keeps the payload), and a
// subnormal or zero is made a normal float 2^-14 too large, then corrected by one exact subtraction.
// Branch-free and inline, so that a 16-bit float texel costs a few vector instructions.
inline __m128 halvesToFloats(__m128i h) {
    const __m128i magnitude = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x7fff)), 13);
    const __m128i sign = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16);
    const __m128i exponent = _mm_and_si128(magnitude, _mm_set1_epi32(0x0f800000));
    const __m128i infOrNaN = _mm_cmpeq_epi32(exponent, _mm_set1_epi32(0x0f800000));
    const __m128i small = _mm_cmpeq_epi32(exponent, _mm_setzero_si128());
    __m128i bits = _mm_add_epi32(magnitude, _mm_set1_epi32(112 << 23));
    bits = _mm_add_epi32(bits, _mm_and_si128(infOrNaN, _mm_set1_epi32(112 << 23)));
    bits = _mm_add_epi32(bits, _mm_and_si128(small, _mm_set1_epi32(1 << 23)));
    // The subtraction's result is kept only where it applies (arithmetic on a signalling NaN
    // would quieten it).
    const __m128 normal = _mm_castsi128_ps(bits);
    const __m128 corrected = _mm_sub_ps(normal, _mm_castsi128_ps(_mm_set1_epi32(113 << 23)));
    const __m128 value =
        _mm_or_ps(_mm_and_ps(_mm_castsi128_ps(small), corrected), _mm_andnot_ps(_mm_castsi128_ps(small), normal));
    return _mm_or_ps(value, _mm_castsi128_ps(sign));
}
// The four channels of one RGBA16Float texel.
inline __m128 loadHalf4(const uint8_t* p) {
    return halvesToFloats(
        _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128()));
}
#endif

template <uint32_t F>
inline float4 load(const uint8_t* p) {
    if constexpr (F == R8Unorm)
        return {p[0] * kInv255, 0.0f, 0.0f, 1.0f};
    else if constexpr (F == RG8Unorm)
        return {p[0] * kInv255, p[1] * kInv255, 0.0f, 1.0f};
    else if constexpr (F == RGBA8Unorm)
        return {p[0] * kInv255, p[1] * kInv255, p[2] * kInv255, p[3] * kInv255};
    else if constexpr (F == BGRA8Unorm)
        return {p[2] * kInv255, p[1] * kInv255, p[0] * kInv255, p[3] * kInv255};
    else if constexpr (F == R32Float) {
        float v;
        std::memcpy(&v, p, 4);
        return {v, 0.0f, 0.0f, 1.0f};
    } else if constexpr (F == RG32Float) {
        float v[2];
        std::memcpy(v, p, 8);
        return {v[0], v[1], 0.0f, 1.0f};
    } else if constexpr (F == RGBA32Float) {
        float4 v;
        std::memcpy(&v, p, 16);
        return v;
    }
#if defined(__SSE2__)
    else if constexpr (F == RGBA16Float) {
        float4 v;
        _mm_storeu_ps(v.data, loadHalf4(p));
        return v;
    }
#endif
    else if constexpr (F == R16Float || F == RG16Float || F == RGBA16Float) {
        uint16_t h[4] = {0, 0, 0, 0x3c00};
        std::memcpy(h, p, F == R16Float ? 2 : (F == RG16Float ? 4 : 8));
        return {halfBitsToFloat(h[0]), halfBitsToFloat(h[1]), halfBitsToFloat(h[2]), halfBitsToFloat(h[3])};
    } else
        return float4(0.0f);
}
template <uint32_t F>
inline void store(uint8_t* p, const float4& c) {
    if constexpr (F == R8Unorm)
        p[0] = toUnorm8(c.x);
    else if constexpr (F == RG8Unorm) {
        p[0] = toUnorm8(c.x);
        p[1] = toUnorm8(c.y);
    } else if constexpr (F == RGBA8Unorm) {
        p[0] = toUnorm8(c.x);
        p[1] = toUnorm8(c.y);
        p[2] = toUnorm8(c.z);
        p[3] = toUnorm8(c.w);
    } else if constexpr (F == BGRA8Unorm) {
        p[0] = toUnorm8(c.z);
        p[1] = toUnorm8(c.y);
        p[2] = toUnorm8(c.x);
        p[3] = toUnorm8(c.w);
    } else if constexpr (F == R32Float)
        std::memcpy(p, &c.x, 4);
    else if constexpr (F == RG32Float)
        std::memcpy(p, &c.x, 8);
    else if constexpr (F == RGBA32Float)
        std::memcpy(p, &c.x, 16);
    else if constexpr (F == R16Float || F == RG16Float || F == RGBA16Float) {
        const uint16_t h[4] = {floatToHalfBits(c.x), floatToHalfBits(c.y), floatToHalfBits(c.z), floatToHalfBits(c.w)};
        std::memcpy(p, h, F == R16Float ? 2 : (F == RG16Float ? 4 : 8));
    }
}
// Runtime-format forms; F is the value of a known format.
#define METAL_FORMAT_SWITCH(f, CALL)     \
    switch (f) {                         \
    case ::metal::fmt::R8Unorm:          \
        CALL(::metal::fmt::R8Unorm);     \
    case ::metal::fmt::R16Float:         \
        CALL(::metal::fmt::R16Float);    \
    case ::metal::fmt::RG8Unorm:         \
        CALL(::metal::fmt::RG8Unorm);    \
    case ::metal::fmt::R32Float:         \
        CALL(::metal::fmt::R32Float);    \
    case ::metal::fmt::RG16Float:        \
        CALL(::metal::fmt::RG16Float);   \
    case ::metal::fmt::RGBA8Unorm:       \
        CALL(::metal::fmt::RGBA8Unorm);  \
    case ::metal::fmt::BGRA8Unorm:       \
        CALL(::metal::fmt::BGRA8Unorm);  \
    case ::metal::fmt::RG32Float:        \
        CALL(::metal::fmt::RG32Float);   \
    case ::metal::fmt::RGBA16Float:      \
        CALL(::metal::fmt::RGBA16Float); \
    case ::metal::fmt::RGBA32Float:      \
        CALL(::metal::fmt::RGBA32Float); \
    default:                             \
        break;                           \
    }
inline float4 loadAny(uint32_t f, const uint8_t* p) {
#define METAL_LOAD_CASE(F) return load<F>(p);
    METAL_FORMAT_SWITCH(f, METAL_LOAD_CASE)
#undef METAL_LOAD_CASE
    return float4(0.0f);
}
inline void storeAny(uint32_t f, uint8_t* p, const float4& c) {
#define METAL_STORE_CASE(F) \
    store<F>(p, c);         \
    return;
    METAL_FORMAT_SWITCH(f, METAL_STORE_CASE)
#undef METAL_STORE_CASE
}
// The value an out-of-range texel has under clamp_to_zero: transparent black, or opaque black
// for formats without alpha.
inline float4 zeroTexel(uint32_t f) {
    return (f == RGBA8Unorm || f == BGRA8Unorm || f == RGBA16Float || f == RGBA32Float)
               ? float4(0.0f)
               : float4(0.0f, 0.0f, 0.0f, 1.0f);
}
}  // namespace fmt

}  // namespace metal
