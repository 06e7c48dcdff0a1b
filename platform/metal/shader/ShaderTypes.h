// Shader-side header of the CPU GPU: what C++ shader sources compile against.
//
// A shader library is a shared object built from C++ sources with add_shader_library(). Each
// source includes this header, writes plain C++ functions in the style of the GPU's shading
// language, and registers the ones the application looks up by name:
//
//   struct VertexOut { float4 position; float2 texCoord; };       // position first, then floats
//   VertexOut quadVertex(uint vid, const Args& args) { ... }      // one call per vertex id
//   float4    quadFragment(const VertexOut& in, const Args& args); // one call per covered pixel
//   void      addKernel(uint2 gid, const Args& args);              // one call per grid position
//   SHADER_VERTEX(quadVertex)  SHADER_FRAGMENT(quadFragment)  SHADER_KERNEL(addKernel)
//
// A fragment function may also come with a span form that shades a run of up to 64 pixels of one
// row per call (to work on several pixels at once, in SSE lanes): SHADER_FRAGMENT_SPAN(quadFragment,
// quadSpan) with void quadSpan(const VertexOut* in, uint n, const Args&, float4* out), which must
// give quadFragment's results. A span function that takes each pixel's place from in[i].position
// alone (not from i and in[0]) may be registered with SHADER_FRAGMENT_SPAN_ROWS instead: its calls
// then carry up to 64 pixels from one row or several, of one triangle or several of one draw.
// A span function that reads only varyings (not in[i].position) may take them as lanes instead of
// records: SHADER_FRAGMENT_LANES(quadFragment, quadLanes, mask) with void quadLanes(const float*
// const* v, uint n, const Args&, float4* out), where v[j][i] is varying float j (the floats after
// position, in order) of pixel i, made for the bits j of mask only (see spanBatch).
//
// How it runs: the registration macros export one descriptor per function
// (symbol "pano_shader_fn_<name>"); the device finds it with dlsym on the library's own handle.
// The descriptor points at template wrappers instantiated here, inside the shader library, so
// that the per-pixel and per-thread calls are inlined: the rasterizer calls a fragment wrapper
// once per row span, the compute dispatch calls a kernel wrapper once per row of the grid.
//
// Conventions (those of the real GPU):
//   - Bindings: `args.buffer<T>(i)` is buffer/bytes slot i (setBuffer/setBytes share one index
//     space per stage), `args.texture(i)` texture slot i. Unbound slots give nullptr / an empty
//     texture (reads give 0, writes are dropped).
//   - Texture coordinates (0, 0) are the top-left corner of texel (0, 0); texel centres are at
//     (i + 0.5) / width. BGRA8 textures are stored B, G, R, A and read and written as RGBA.
//   - Vertex outputs start with `float4 position` in clip space (x, y in [-w, w], y up; z in
//     [0, w]). All following members are floats (float, float2, float3, float4, matrices) and
//     are interpolated perspective-correctly; there are no flat or integer varyings.
//   - In a fragment function `in.position` holds the window position of the pixel centre
//     (x + 0.5, y + 0.5; y down from the top row), the depth z/w and 1/w.
//   - A fragment function returns float4 (one colour attachment) or a struct of float4s, one per
//     attachment (colour 0 first).
//   - A kernel must not depend on the threadgroup size: threads run one row at a time, and
//     threadgroup memory and barriers do not exist. Atomics on buffer words work across threads.
//   - Vector types follow the GPU's layout: float2 is 8 bytes, float3 and float4 16 bytes
//     (float3 has a padding float), float3x3 is three float3 columns (48 bytes).
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "cpu/CpuFeatures.h"

namespace metal {

using uint = uint32_t;
using ushort = uint16_t;
using uchar = uint8_t;

// ---------------------------------------------------------------------------------------------
// half: IEEE binary16 storage with float arithmetic (conversions round to nearest even).

inline uint16_t floatToHalfBits(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t absx = x & 0x7fffffffu;
    if (absx >= 0x7f800000u) {  // inf or NaN
        return uint16_t(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u | ((absx >> 13) & 0x3ffu) : 0u));
    }
    if (absx >= 0x477ff000u) return uint16_t(sign | 0x7c00u);  // rounds to >= 65520: inf
    if (absx < 0x38800000u) {                                  // half subnormal or zero
        if (absx < 0x33000000u) return uint16_t(sign);         // below half the smallest subnormal
        const uint32_t mant = (absx & 0x7fffffu) | 0x800000u;
        const int shift = 126 - int(absx >> 23);  // 14..24
        const uint32_t rounded = mant >> shift;
        const uint32_t rem = mant & ((1u << shift) - 1u);
        const uint32_t halfway = 1u << (shift - 1);
        uint32_t r = rounded + ((rem > halfway || (rem == halfway && (rounded & 1u))) ? 1u : 0u);
        return uint16_t(sign | r);
    }
    uint32_t r = absx - 0x38000000u;  // rebias exponent (127 -> 15)
    const uint32_t rem = r & 0x1fffu;
    r >>= 13;
    if (rem > 0x1000u || (rem == 0x1000u && (r & 1u))) ++r;  // may carry into the exponent
    return uint16_t(sign | r);
}

#if defined(__SSE2__)
// Four floats to halves (in the low 16 bits of each lane), bit for bit floatToHalfBits, with no
// branch: the three ranges are computed side by side and selected per lane.
//   - normal halves: the exponent rebiased in the integer domain and the 13 dropped bits rounded to
//     nearest even by adding 0xfff plus the lowest kept bit (a carry may reach the exponent, and at
//     65520 and above it gives exactly infinity's bits);
//   - subnormal halves and zero: one float addition of 0.5 puts the value's bits at the bottom of
//     the mantissa, rounded to nearest even by the addition itself (the default rounding mode;
//     inputs flushed by DAZ are below every subnormal half and give zero either way);
//   - infinity and NaN (quietened, payload's top bits kept), and finite values that round past
//     the largest half: infinity.
inline __m128i floatsToHalves(__m128 v) {
    const __m128i x = _mm_castps_si128(v);
    const __m128i absx = _mm_and_si128(x, _mm_set1_epi32(0x7fffffff));
    const __m128i sign = _mm_and_si128(_mm_srli_epi32(x, 16), _mm_set1_epi32(0x8000));
    const __m128i odd = _mm_and_si128(_mm_srli_epi32(absx, 13), _mm_set1_epi32(1));
    const __m128i normal = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(absx, _mm_set1_epi32(int32_t(0xc8000fffu))), odd),
                                          13);                          // -(112 << 23) + 0xfff
    const __m128 magic = _mm_castsi128_ps(_mm_set1_epi32(0x3f000000));  // 0.5
    const __m128i tiny =
        _mm_sub_epi32(_mm_castps_si128(_mm_add_ps(_mm_castsi128_ps(absx), magic)), _mm_castps_si128(magic));
    const __m128i isTiny = _mm_cmplt_epi32(absx, _mm_set1_epi32(0x38800000));
    const __m128i isHuge = _mm_cmpgt_epi32(absx, _mm_set1_epi32(0x477fefff));
    const __m128i isNaN = _mm_cmpgt_epi32(absx, _mm_set1_epi32(0x7f800000));
    const __m128i payload =
        _mm_or_si128(_mm_set1_epi32(0x200), _mm_and_si128(_mm_srli_epi32(absx, 13), _mm_set1_epi32(0x3ff)));
    const __m128i huge = _mm_or_si128(_mm_set1_epi32(0x7c00), _mm_and_si128(isNaN, payload));
    __m128i r = _mm_or_si128(_mm_and_si128(isTiny, tiny), _mm_andnot_si128(isTiny, normal));
    r = _mm_or_si128(_mm_and_si128(isHuge, huge), _mm_andnot_si128(isHuge, r));
    return _mm_or_si128(r, sign);
}
// Eight floats to eight halves packed in order (lanes of floatsToHalves, sign-extended so that the
// signed saturating pack keeps all 16 bits).
inline __m128i floatsToHalves8(__m128 lo, __m128 hi) {
    const __m128i a = _mm_srai_epi32(_mm_slli_epi32(floatsToHalves(lo), 16), 16);
    const __m128i b = _mm_srai_epi32(_mm_slli_epi32(floatsToHalves(hi), 16), 16);
    return _mm_packs_epi32(a, b);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The processor's own conversion (F16C), round to nearest even by the instruction's immediate
// (not MXCSR), NaN quietened with the payload's top bits kept: floatToHalfBits' bits.
// Converts the first n rounded down to a multiple of four and returns that count.
__attribute__((target("avx,f16c"))) inline uint32_t floatsToHalvesF16C(const float* src, uint32_t n, uint8_t* dst) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i + 4 <= n; i += 4)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * i),
                         _mm_cvtps_ph(_mm_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
    return i;
}
#endif

// The processor's half conversion (F16C) and the eight-lane (AVX2) forms may run: the processor has
// them and the process's vector level allows them (cpu/CpuFeatures.h).
inline bool hasF16C() { return cpu::f16cForms(); }
inline bool hasAvx2() { return cpu::avx2Forms(); }

// The form of a span or lanes function this process runs: the eight-lane one where the vector
// level allows it, else the four-lane one; chosen once, when the library is loaded. (With the
// vector forms off the span wrapper calls the one-pixel function, and neither form runs.)
template <auto kFour, auto kEight>
inline const auto kLaneForm = cpu::avx2Forms() ? kEight : kFour;

// Width-generic lanes, for a formula written once for four lanes (SSE) and eight (AVX2): N floats
// or 32-bit integers in one vector of the compiler's vector extension. Operators work lane by
// lane and round as the scalar ones do; a comparison gives a mask (all ones where it holds), and
// mask ? a : b selects lane by lane. Eight lanes only in code compiled for AVX2 (an always-inline
// formula instantiated there): values of eight lanes are never passed to or returned from a
// function that is not, hence the helpers below are macros or take references.
template <int N>
struct Lanes {
    static_assert(N == 4 || N == 8, "four or eight lanes");
    typedef float Float __attribute__((vector_size(4 * N)));
    typedef int32_t Int __attribute__((vector_size(4 * N)));
};
// The minimum and maximum of lanes as the SSE instructions (and metal::min, max, clamp) order
// them: b where either is NaN.
#define METAL_LANES_MIN(a, b) ((a) < (b) ? (a) : (b))
#define METAL_LANES_MAX(a, b) ((a) > (b) ? (a) : (b))
// Bit k set where lane k of the mask is.
template <class I>
__attribute__((always_inline)) inline int laneBits(const I& mask) {
    int bits = 0;
    for (int k = 0; k < int(sizeof(I) / 4); ++k) bits |= int(uint32_t(mask[k]) >> 31) << k;
    return bits;
}

// n floats to n halves at dst (any alignment), bit for bit floatToHalfBits: the processor's
// conversion where it has one, else the SSE2 form, else one at a time.
inline void floatsToHalfRow(const float* src, uint32_t n, uint8_t* dst) {
    uint32_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasF16C()) i = floatsToHalvesF16C(src, n, dst);
#endif
#if defined(__SSE2__)
    if (cpu::sseForms())
        for (; i + 8 <= n; i += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i),
                             floatsToHalves8(_mm_loadu_ps(src + i), _mm_loadu_ps(src + i + 4)));
#endif
    for (; i < n; ++i) {
        const uint16_t h = floatToHalfBits(src[i]);
        std::memcpy(dst + 2 * i, &h, 2);
    }
}

inline float halfBitsToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t mant = h & 0x3ffu;
    uint32_t x;
    if (exp == 0) {
        if (mant == 0) {
            x = sign;
        } else {  // subnormal: normalise
            int e = -1;
            do {
                mant <<= 1;
                ++e;
            } while (!(mant & 0x400u));
            x = sign | uint32_t(127 - 15 - e) << 23 | (mant & 0x3ffu) << 13;
        }
    } else if (exp == 31) {
        x = sign | 0x7f800000u | mant << 13;
    } else {
        x = sign | (exp + 112u) << 23 | mant << 13;
    }
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

struct half {
    uint16_t bits;
    half() = default;
    template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
    half(T v) : bits(floatToHalfBits(float(v))) {}
    operator float() const { return halfBitsToFloat(bits); }
    static half fromBits(uint16_t b) {
        half h;
        h.bits = b;
        return h;
    }
};
static_assert(sizeof(half) == 2 && std::is_trivially_copyable_v<half>);

// ---------------------------------------------------------------------------------------------
// Vectors. x/y/z/w alias r/g/b/a; `data[i]` indexes. vec<T, 3> is padded to four components.

template <class T, int N>
struct vec;

template <class T>
struct alignas(2 * sizeof(T)) vec<T, 2> {
    union {
        struct {
            T x, y;
        };
        struct {
            T r, g;
        };
        T data[2];
    };
    vec() = default;
    constexpr vec(T a, T b) : x(a), y(b) {}
    explicit constexpr vec(T s) : x(s), y(s) {}
    template <class U>
    explicit vec(const vec<U, 2>& o) : x(T(o.x)), y(T(o.y)) {}
    T& operator[](int i) { return data[i]; }
    const T& operator[](int i) const { return data[i]; }
    vec<T, 2> yx() const { return {y, x}; }
};

template <class T>
struct alignas(4 * sizeof(T)) vec<T, 3> {
    union {
        struct {
            T x, y, z;
        };
        struct {
            T r, g, b;
        };
        T data[3];
    };
    vec() = default;
    constexpr vec(T a, T b, T c) : x(a), y(b), z(c) {}
    explicit constexpr vec(T s) : x(s), y(s), z(s) {}
    constexpr vec(vec<T, 2> v, T c) : x(v.x), y(v.y), z(c) {}
    template <class U>
    explicit vec(const vec<U, 3>& o) : x(T(o.x)), y(T(o.y)), z(T(o.z)) {}
    T& operator[](int i) { return data[i]; }
    const T& operator[](int i) const { return data[i]; }
    vec<T, 2> xy() const { return {x, y}; }
    vec<T, 2> xz() const { return {x, z}; }
    vec<T, 2> yz() const { return {y, z}; }
    vec<T, 2> rg() const { return {x, y}; }
};

template <class T>
struct alignas(4 * sizeof(T)) vec<T, 4> {
    union {
        struct {
            T x, y, z, w;
        };
        struct {
            T r, g, b, a;
        };
        T data[4];
    };
    vec() = default;
    constexpr vec(T a, T b, T c, T d) : x(a), y(b), z(c), w(d) {}
    explicit constexpr vec(T s) : x(s), y(s), z(s), w(s) {}
    constexpr vec(vec<T, 3> v, T d) : x(v.x), y(v.y), z(v.z), w(d) {}
    constexpr vec(vec<T, 2> v, T c, T d) : x(v.x), y(v.y), z(c), w(d) {}
    constexpr vec(vec<T, 2> v, vec<T, 2> u) : x(v.x), y(v.y), z(u.x), w(u.y) {}
    template <class U>
    explicit vec(const vec<U, 4>& o) : x(T(o.x)), y(T(o.y)), z(T(o.z)), w(T(o.w)) {}
    T& operator[](int i) { return data[i]; }
    const T& operator[](int i) const { return data[i]; }
    vec<T, 2> xy() const { return {x, y}; }
    vec<T, 2> zw() const { return {z, w}; }
    vec<T, 2> rg() const { return {x, y}; }
    vec<T, 2> ba() const { return {z, w}; }
    vec<T, 3> xyz() const { return {x, y, z}; }
    vec<T, 3> rgb() const { return {x, y, z}; }
    vec<T, 4> bgra() const { return {z, y, x, w}; }
};

using float2 = vec<float, 2>;
using float3 = vec<float, 3>;
using float4 = vec<float, 4>;
using half2 = vec<half, 2>;
using half3 = vec<half, 3>;
using half4 = vec<half, 4>;
using int2 = vec<int32_t, 2>;
using int3 = vec<int32_t, 3>;
using int4 = vec<int32_t, 4>;
using uint2 = vec<uint32_t, 2>;
using uint3 = vec<uint32_t, 3>;
using uint4 = vec<uint32_t, 4>;
using uchar4 = vec<uint8_t, 4>;
using ushort2 = vec<uint16_t, 2>;

static_assert(sizeof(float2) == 8 && sizeof(float3) == 16 && sizeof(float4) == 16);
static_assert(sizeof(half4) == 8 && sizeof(uint2) == 8 && sizeof(uint3) == 16);

// Unpadded three-component vector, for buffer layouts that pack 12-byte records.
struct packed_float3 {
    float x, y, z;
    packed_float3() = default;
    constexpr packed_float3(float a, float b, float c) : x(a), y(b), z(c) {}
    packed_float3(float3 v) : x(v.x), y(v.y), z(v.z) {}
    operator float3() const { return {x, y, z}; }
};
static_assert(sizeof(packed_float3) == 12);

// Componentwise maps, written out per size on the named members. Why not a loop over data[]: a
// shader reads the members by name (c.y, v.xy()), and mixing that with indexed access through the
// union keeps the vector in memory; GCC then assembles it with partial stores and reloads it whole
// (a store-forwarding stall per operation, which made a 3x3 matrix product the costliest part of
// the rotation pass). On named members the values stay in registers. Same operations, same order:
// the results are those of the loop.
namespace detail {
template <class T, int N, class F>
__attribute__((always_inline)) inline vec<T, N> vmap(const vec<T, N>& a, F f) {
    if constexpr (N == 2)
        return vec<T, 2>(f(a.x), f(a.y));
    else if constexpr (N == 3)
        return vec<T, 3>(f(a.x), f(a.y), f(a.z));
    else
        return vec<T, 4>(f(a.x), f(a.y), f(a.z), f(a.w));
}
template <class T, int N, class F>
__attribute__((always_inline)) inline vec<T, N> vzip(const vec<T, N>& a, const vec<T, N>& b, F f) {
    if constexpr (N == 2)
        return vec<T, 2>(f(a.x, b.x), f(a.y, b.y));
    else if constexpr (N == 3)
        return vec<T, 3>(f(a.x, b.x), f(a.y, b.y), f(a.z, b.z));
    else
        return vec<T, 4>(f(a.x, b.x), f(a.y, b.y), f(a.z, b.z), f(a.w, b.w));
}
}  // namespace detail

// Elementwise operators on vectors of equal size and type, and with a scalar on either side.
#define METAL_VEC_BINOP(op)                                                               \
    template <class T, int N>                                                             \
    inline vec<T, N> operator op(const vec<T, N>& a, const vec<T, N>& b) {                \
        return detail::vzip(a, b, [](T p, T q) { return T(p op q); });                    \
    }                                                                                     \
    template <class T, int N, class S, class = std::enable_if_t<std::is_arithmetic_v<S>>> \
    inline vec<T, N> operator op(const vec<T, N>& a, S s) {                               \
        const T t = T(s);                                                                 \
        return detail::vmap(a, [t](T p) { return T(p op t); });                           \
    }                                                                                     \
    template <class T, int N, class S, class = std::enable_if_t<std::is_arithmetic_v<S>>> \
    inline vec<T, N> operator op(S s, const vec<T, N>& a) {                               \
        const T t = T(s);                                                                 \
        return detail::vmap(a, [t](T p) { return T(t op p); });                           \
    }                                                                                     \
    template <class T, int N>                                                             \
    inline vec<T, N>& operator op##=(vec<T, N>& a, const vec<T, N>& b) {                  \
        return a = a op b;                                                                \
    }                                                                                     \
    template <class T, int N, class S, class = std::enable_if_t<std::is_arithmetic_v<S>>> \
    inline vec<T, N>& operator op##=(vec<T, N>& a, S s) {                                 \
        return a = a op s;                                                                \
    }
METAL_VEC_BINOP(+)
METAL_VEC_BINOP(-)
METAL_VEC_BINOP(*)
METAL_VEC_BINOP(/)
#undef METAL_VEC_BINOP

template <class T, int N>
inline vec<T, N> operator-(const vec<T, N>& a) {
    return detail::vmap(a, [](T p) { return T(-p); });
}
template <class T, int N>
inline bool operator==(const vec<T, N>& a, const vec<T, N>& b) {
    for (int i = 0; i < N; ++i)
        if (!(a.data[i] == b.data[i])) return false;
    return true;
}
template <class T, int N>
inline bool operator!=(const vec<T, N>& a, const vec<T, N>& b) {
    return !(a == b);
}

// ---------------------------------------------------------------------------------------------
// Maths, scalar and elementwise.

#define METAL_UNARY(name, expr)                                  \
    inline float name(float x) { return expr; }                  \
    template <int N>                                             \
    inline vec<float, N> name(const vec<float, N>& v) {          \
        return detail::vmap(v, [](float p) { return name(p); }); \
    }
METAL_UNARY(floor, std::floor(x))
METAL_UNARY(ceil, std::ceil(x))
METAL_UNARY(round, std::round(x))
METAL_UNARY(rint, std::rint(x))
METAL_UNARY(trunc, std::trunc(x))
METAL_UNARY(fract, x - std::floor(x))
METAL_UNARY(sqrt, std::sqrt(x))
METAL_UNARY(rsqrt, 1.0f / std::sqrt(x))
METAL_UNARY(exp, std::exp(x))
METAL_UNARY(exp2, std::exp2(x))
METAL_UNARY(log, std::log(x))
METAL_UNARY(log2, std::log2(x))
METAL_UNARY(sin, std::sin(x))
METAL_UNARY(cos, std::cos(x))
METAL_UNARY(tan, std::tan(x))
METAL_UNARY(asin, std::asin(x))
METAL_UNARY(acos, std::acos(x))
METAL_UNARY(atan, std::atan(x))
METAL_UNARY(saturate, x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x))
METAL_UNARY(sign, x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f))
#undef METAL_UNARY

// (no int overload: the C library's ::abs(int) serves, and a second one would be ambiguous)
inline float abs(float x) { return std::fabs(x); }
template <class T, int N>
inline vec<T, N> abs(const vec<T, N>& v) {
    return detail::vmap(v, [](T p) { return p < T(0) ? T(-p) : p; });
}
inline float atan2(float y, float x) { return std::atan2(y, x); }
inline float pow(float x, float y) { return std::pow(x, y); }
inline float fmod(float x, float y) { return std::fmod(x, y); }
inline float fma(float a, float b, float c) { return std::fma(a, b, c); }
inline bool isnan(float x) { return std::isnan(x); }
inline bool isinf(float x) { return std::isinf(x); }

template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
inline T min(T a, T b) {
    return b < a ? b : a;
}
template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
inline T max(T a, T b) {
    return a < b ? b : a;
}
template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
inline T clamp(T x, T lo, T hi) {
    return min(max(x, lo), hi);
}
template <class T, int N>
inline vec<T, N> min(const vec<T, N>& a, const vec<T, N>& b) {
    return detail::vzip(a, b, [](T p, T q) { return min(p, q); });
}
template <class T, int N>
inline vec<T, N> max(const vec<T, N>& a, const vec<T, N>& b) {
    return detail::vzip(a, b, [](T p, T q) { return max(p, q); });
}
template <class T, int N>
inline vec<T, N> clamp(const vec<T, N>& x, const vec<T, N>& lo, const vec<T, N>& hi) {
    return min(max(x, lo), hi);
}
template <class T, int N>
inline vec<T, N> clamp(const vec<T, N>& x, T lo, T hi) {
    return detail::vmap(x, [lo, hi](T p) { return clamp(p, lo, hi); });
}
inline float mix(float a, float b, float t) { return a + (b - a) * t; }
template <int N>
inline vec<float, N> mix(const vec<float, N>& a, const vec<float, N>& b, float t) {
    return a + (b - a) * t;
}
template <int N>
inline vec<float, N> mix(const vec<float, N>& a, const vec<float, N>& b, const vec<float, N>& t) {
    return a + (b - a) * t;
}
inline float step(float edge, float x) { return x < edge ? 0.0f : 1.0f; }
inline float smoothstep(float e0, float e1, float x) {
    const float t = saturate((x - e0) / (e1 - e0));
    return t * t * (3.0f - 2.0f * t);
}
template <class T>
inline T select(T a, T b, bool c) {
    return c ? b : a;
}

template <class T, int N>
inline T dot(const vec<T, N>& a, const vec<T, N>& b) {
    T s = a.x * b.x + a.y * b.y;
    if constexpr (N >= 3) s += a.z * b.z;
    if constexpr (N >= 4) s += a.w * b.w;
    return s;
}
template <int N>
inline float length(const vec<float, N>& v) {
    return std::sqrt(dot(v, v));
}
template <int N>
inline float length_squared(const vec<float, N>& v) {
    return dot(v, v);
}
template <int N>
inline float distance(const vec<float, N>& a, const vec<float, N>& b) {
    return length(a - b);
}
template <int N>
inline vec<float, N> normalize(const vec<float, N>& v) {
    return v * (1.0f / length(v));
}
inline float3 cross(const float3& a, const float3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// ---------------------------------------------------------------------------------------------
// Column-major matrices: m[c] is column c; m * v applies the matrix to a column vector.

template <int N>
struct mat {
    vec<float, N> columns[N];
    mat() = default;
    explicit mat(float diag) {
        for (int c = 0; c < N; ++c) {
            columns[c] = vec<float, N>(0.0f);
            columns[c][c] = diag;
        }
    }
    template <class... C, class = std::enable_if_t<sizeof...(C) == N>>
    mat(const C&... cols) : columns{cols...} {}
    vec<float, N>& operator[](int c) { return columns[c]; }
    const vec<float, N>& operator[](int c) const { return columns[c]; }
};
using float2x2 = mat<2>;
using float3x3 = mat<3>;
using float4x4 = mat<4>;
static_assert(sizeof(float3x3) == 48 && sizeof(float4x4) == 64);

template <int N>
inline vec<float, N> operator*(const mat<N>& m, const vec<float, N>& v) {
    vec<float, N> r = m.columns[0] * v.x + m.columns[1] * v.y;
    if constexpr (N >= 3) r += m.columns[2] * v.z;
    if constexpr (N >= 4) r += m.columns[3] * v.w;
    return r;
}
template <int N>
inline mat<N> operator*(const mat<N>& a, const mat<N>& b) {
    mat<N> r;
    for (int c = 0; c < N; ++c) r.columns[c] = a * b.columns[c];
    return r;
}
template <int N>
inline mat<N> transpose(const mat<N>& m) {
    mat<N> r;
    for (int c = 0; c < N; ++c)
        for (int k = 0; k < N; ++k) r.columns[c][k] = m.columns[k][c];
    return r;
}

// ---------------------------------------------------------------------------------------------
// Atomics on buffer words (int, uint, float). Buffers are plain memory; view a word as
// `atomic_uint*` through args.buffer<atomic_uint>(i).

using atomic_uint = std::atomic<uint32_t>;
using atomic_int = std::atomic<int32_t>;
using atomic_float = std::atomic<float>;
static_assert(sizeof(atomic_uint) == 4 && atomic_uint::is_always_lock_free);
static_assert(sizeof(atomic_float) == 4 && atomic_float::is_always_lock_free);
enum memory_order { memory_order_relaxed };

template <class T>
inline T atomic_fetch_add_explicit(std::atomic<T>* o, T v, memory_order) {
    return o->fetch_add(v, std::memory_order_relaxed);
}
template <class T>
inline T atomic_fetch_sub_explicit(std::atomic<T>* o, T v, memory_order) {
    return o->fetch_sub(v, std::memory_order_relaxed);
}
template <class T>
inline T atomic_load_explicit(std::atomic<T>* o, memory_order) {
    return o->load(std::memory_order_relaxed);
}
template <class T>
inline void atomic_store_explicit(std::atomic<T>* o, T v, memory_order) {
    o->store(v, std::memory_order_relaxed);
}
template <class T>
inline T atomic_exchange_explicit(std::atomic<T>* o, T v, memory_order) {
    return o->exchange(v, std::memory_order_relaxed);
}
template <class T>
inline T atomic_fetch_max_explicit(std::atomic<T>* o, T v, memory_order) {
    T cur = o->load(std::memory_order_relaxed);
    while (cur < v && !o->compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
    return cur;
}
template <class T>
inline T atomic_fetch_min_explicit(std::atomic<T>* o, T v, memory_order) {
    T cur = o->load(std::memory_order_relaxed);
    while (v < cur && !o->compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
    return cur;
}
template <class T>
inline bool atomic_compare_exchange_weak_explicit(std::atomic<T>* o, T* expected, T desired, memory_order,
                                                  memory_order) {
    return o->compare_exchange_weak(*expected, desired, std::memory_order_relaxed);
}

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
    __attribute__((always_inline)) static __m128 withAlphaOne(__m128 c) {
        const __m128 rgb = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
        return _mm_or_ps(_mm_and_ps(c, rgb), _mm_setr_ps(0.0f, 0.0f, 0.0f, 1.0f));
    }

#if defined(__x86_64__) && defined(__GNUC__)
    // The eight-lane forms of taps8x4, prefetch8x4 and fetch8x4, for callers compiled for AVX2
    // (only where hasAvx2()). Each lane does the four-lane form's operations in the same order
    // (no fused multiply-add: AVX2 alone does not enable it), so each colour is the same to the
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

// ---------------------------------------------------------------------------------------------
// Args: what a shader invocation sees of its encoder's bindings.

struct Args {
    static constexpr int kMaxBuffers = 31;
    static constexpr int kMaxTextures = 31;
    void* buffers[kMaxBuffers] = {};         // buffer slot i at its offset, or the bytes set at i
    size_t bufferLengths[kMaxBuffers] = {};  // bytes available from that address
    texture2d textures[kMaxTextures] = {};
    uint3 threadsPerGrid{0u, 0u, 0u};         // compute only
    uint3 threadsPerThreadgroup{0u, 0u, 0u};  // compute only: as dispatched (not to be relied on)

    template <class T>
    T* buffer(int i) const {
        return static_cast<T*>(buffers[i]);
    }
    template <class T>
    const T& constant(int i) const {
        return *static_cast<const T*>(buffers[i]);
    }
    size_t bufferLength(int i) const { return bufferLengths[i]; }
    const texture2d& texture(int i) const { return textures[i]; }
};

// ---------------------------------------------------------------------------------------------
// Library ABI: the descriptor each registered function exports, and the wrappers it points at.

namespace abi {
constexpr uint32_t kVersion = 3;
enum class FunctionKind : uint32_t { Vertex = 1, Fragment = 2, Kernel = 3 };

// The rows one triangle covers within one band of the target, for the fragment wrapper. Values
// of depth, 1/w and the varyings are planes over the window: base at the centre of pixel
// (ox, oy), steps per pixel in x and y. A call of the wrapper takes the batches of several
// triangles, shaded and stored in their order (a pixel two of them cover ends with the last one's
// colour): a mesh of small triangles gives a few dozen pixels each, and the span form fills its
// calls of the fragment function across them.
struct FragmentRow {
    uint32_t y, x0, count;  // pixels x0 .. x0 + count - 1 of row y
};
struct ColorTarget {
    uint8_t* base;  // texel (0, 0); null: this colour is not written
    size_t bytesPerRow;
    uint32_t format;  // fmt:: value
    uint32_t texelBytes;
};
struct FragmentBatch {
    const FragmentRow* rows;
    uint32_t rowCount;
    int32_t ox, oy;
    float zB, zX, zY;  // depth
    float qB, qX, qY;  // 1/w
    const float* aB;   // varyings (all floats after position): value/w, or the value when affine
    const float* aX;
    const float* aY;
    uint32_t affine;  // 1: w is constant over the triangle
};

using VertexBatchFn = void (*)(const Args&, uint32_t firstVertex, uint32_t count, float* out);
// out: colour attachments 0 and 1 of the draw.
using FragmentBatchFn = void (*)(const Args&, const ColorTarget* out, const FragmentBatch* batches, uint32_t count);
using KernelRowFn = void (*)(const Args&, uint32_t x0, uint32_t x1, uint32_t y, uint32_t z);

struct FunctionEntry {
    uint32_t abiVersion;
    FunctionKind kind;
    const char* name;
    uint32_t stageFloats;  // vertex: floats per output record; fragment: floats per input record
    uint32_t colorCount;   // fragment: colours returned
    VertexBatchFn vertexBatch;
    FragmentBatchFn fragmentBatch;
    KernelRowFn kernelRow;
};

template <class F>
struct FnTraits;
template <class R, class A, class B>
struct FnTraits<R (*)(A, B)> {
    using Result = R;
    using First = std::remove_cv_t<std::remove_reference_t<A>>;
};

template <auto Fn>
void vertexBatch(const Args& args, uint32_t first, uint32_t count, float* out) {
    using Out = typename FnTraits<decltype(Fn)>::Result;
    constexpr size_t kFloats = sizeof(Out) / 4;
    for (uint32_t i = 0; i < count; ++i) {
        const Out o = Fn(first + i, args);
        std::memcpy(out + size_t(i) * kFloats, &o, sizeof(Out));
    }
}

#if defined(__SSE2__)
// An RGBA colour as the four bytes of an 8-bit texel (in BGRA order when `bgra`), in the low lanes
// of the result as 32-bit integers: the clamp, scale and rounding of fmt::toUnorm8 (max with 0
// first: NaN becomes 0).
__attribute__((always_inline)) inline __m128i quantize8(__m128 v, bool bgra) {
    if (bgra) v = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 1, 2));
    v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(1.0f));
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
}
// The colour is read by its named members: a colour just assembled from scalars stays in
// registers (a 16-byte load of it from memory would wait on the partial stores that made it).
__attribute__((always_inline)) inline void storeTexel8(uint8_t* p, const float4& colour, bool bgra) {
    const __m128i q = quantize8(_mm_setr_ps(colour.x, colour.y, colour.z, colour.w), bgra);
    // The four bytes leave as the bits of a float (movss moves them unchanged): a store of a type
    // no descriptor field has, so the fragment loop keeps the bound textures' sizes and addresses
    // in registers across it (a byte store may alias anything, and made them reload per pixel).
    const __m128i word = _mm_packus_epi16(_mm_packs_epi32(q, q), _mm_setzero_si128());
    _mm_store_ss(reinterpret_cast<float*>(p), _mm_castsi128_ps(word));
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The first n colours c[0], c[stride], c[2 stride] ..., rounded down to eights, into 8-bit texels
// at p as quantize8 makes them (the same operations in each lane), two colours per register;
// returns how many. For AVX2 processors; not forced inline, so that it is inlined only into
// callers compiled for AVX2.
__attribute__((target("avx2"))) inline uint32_t storeTexels8x8(uint8_t* p, const float4* c, uint32_t stride, uint32_t n,
                                                               bool bgra) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        auto quantize = [&](uint32_t k) __attribute__((target("avx2"), always_inline)) {  // colours k, k + 1
            const float* a = c[size_t(i + k) * stride].data;
            __m256 v = stride == 1 ? _mm256_loadu_ps(a)
                                   : _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a)),
                                                          _mm_loadu_ps(c[size_t(i + k + 1) * stride].data), 1);
            if (bgra) v = _mm256_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 1, 2));
            v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
            return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(v, _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f)));
        };
        // The packs work within 128-bit halves: bytes of colours 0 2 4 6 | 1 3 5 7, put in order.
        const __m256i words0 = _mm256_packs_epi32(quantize(0), quantize(2));
        const __m256i words1 = _mm256_packs_epi32(quantize(4), quantize(6));
        const __m256i bytes = _mm256_packus_epi16(words0, words1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 4 * i),
                            _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    }
    return i;
}
#endif

#if defined(__SSE2__)
// n colours c[0], c[stride], c[2 stride] ... into 8-bit texels at p (BGRA order when bgra), as
// storeTexel8 quantizes each: kLanes at a time (8 only in callers compiled for AVX2; 4; 1), the
// rest one by one.
template <int kLanes = 4>
inline void storeTexelRow8(uint8_t* p, const float4* c, uint32_t stride, uint32_t n, bool bgra) {
    static_assert(kLanes == 1 || kLanes == 4 || kLanes == 8);
    auto quantize = [&](uint32_t k) { return quantize8(_mm_loadu_ps(c[size_t(k) * stride].data), bgra); };
    uint32_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (kLanes == 8)
        if (n >= 8) i = storeTexels8x8(p, c, stride, n, bgra);
#endif
    for (; kLanes >= 4 && i + 4 <= n; i += 4) {  // four texels per 16-byte store
        const __m128i lo = _mm_packs_epi32(quantize(i), quantize(i + 1));
        const __m128i hi = _mm_packs_epi32(quantize(i + 2), quantize(i + 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4 * i), _mm_packus_epi16(lo, hi));
    }
    for (; i < n; ++i) storeTexel8(p + 4 * i, c[size_t(i) * stride], bgra);
}
#endif

// Writes n colours into a row of a colour target, converting to its format (8-bit texels kLanes
// at a time, as storeTexelRow8).
template <int kLanes = 4>
inline void storeColors(const ColorTarget& t, uint32_t x, uint32_t y, const float4* c, uint32_t n) {
    uint8_t* p = t.base + size_t(y) * t.bytesPerRow + size_t(x) * t.texelBytes;
#if defined(__SSE2__)
    if (t.format == fmt::BGRA8Unorm || t.format == fmt::RGBA8Unorm) {
        storeTexelRow8<kLanes>(p, c, 1, n, t.format == fmt::BGRA8Unorm);
        return;
    }
#endif
    if (t.format == fmt::RGBA32Float) {  // the row as it is
        std::memcpy(p, c, size_t(n) * 16);
        return;
    }
    if (t.format == fmt::RGBA16Float) {  // float4 rows are contiguous floats
        floatsToHalfRow(c[0].data, 4 * n, p);
        return;
    }
#define METAL_STORE_ROW(F)                                                               \
    for (uint32_t i = 0; i < n; ++i) fmt::store<F>(p + i * fmt::bytesPerTexel(F), c[i]); \
    return;
    METAL_FORMAT_SWITCH(t.format, METAL_STORE_ROW)
#undef METAL_STORE_ROW
}

// Values of a chunk of n pixels of one row starting at x0 (offset kx from the batch's origin in x,
// ry in y): depth, 1/w and the varyings at the chunk's first pixel. The arithmetic is that of one
// pixel on its own (plane base plus step times the pixel's offset), so spans cut differently give
// the same values.
struct ChunkPlanes {
    float z0, q0;
};
template <int kVary>
__attribute__((always_inline)) inline ChunkPlanes chunkPlanes(const FragmentBatch& b, const float* aX, float zX,
                                                              float qX, float ry, float kx, float* a0) {
    const float z0 = b.zB + b.zY * ry + zX * kx;
    const float q0 = b.qB + b.qY * ry + qX * kx;
    for (int j = 0; j < kVary; ++j) a0[j] = b.aB[j] + b.aY[j] * ry + aX[j] * kx;
    return {z0, q0};
}

// w of each of a chunk's n pixels, 1 / (q0 + qX i), the divisions four at a time.
__attribute__((always_inline)) inline void chunkW(float q0, float qX, uint32_t n, float* wq) {
    uint32_t i = 0;
#if defined(__SSE2__)
    const __m128 vq0 = _mm_set1_ps(q0), vqX = _mm_set1_ps(qX), one = _mm_set1_ps(1.0f);
    // Up to the next multiple of four (wq holds a whole chunk): the lanes past n are not read.
    for (; i < n; i += 4) {
        const __m128 fi = _mm_cvtepi32_ps(_mm_setr_epi32(int(i), int(i + 1), int(i + 2), int(i + 3)));
        _mm_store_ps(wq + i, _mm_div_ps(one, _mm_add_ps(vq0, _mm_mul_ps(vqX, fi))));
    }
#endif
    for (; i < n; ++i) wq[i] = 1.0f / (q0 + qX * float(i));
}

#if defined(__x86_64__) && defined(__GNUC__)
// chunkW eight pixels at a time for AVX2 processors: each lane the four-lane form's operations (no
// fused multiply-add: the target does not enable it), half the divisions. Up to the next multiple
// of eight (wq holds a whole chunk, a multiple of eight). Not forced inline: it is inlined only
// into callers compiled for AVX2.
__attribute__((target("avx2"))) inline void chunkW8(float q0, float qX, uint32_t n, float* wq) {
    const __m256 vq0 = _mm256_set1_ps(q0), vqX = _mm256_set1_ps(qX), one = _mm256_set1_ps(1.0f);
    __m256i vi = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (uint32_t i = 0; i < n; i += 8, vi = _mm256_add_epi32(vi, _mm256_set1_epi32(8)))
        _mm256_storeu_ps(wq + i, _mm256_div_ps(one, _mm256_add_ps(vq0, _mm256_mul_ps(vqX, _mm256_cvtepi32_ps(vi)))));
}
#endif

// The input record of pixel i of a chunk (see chunkPlanes), as floats: window position, depth,
// 1/w, then the varyings.
template <int kVary>
__attribute__((always_inline)) inline void pixelInput(float* buf, uint32_t i, uint32_t x0, float yc, ChunkPlanes p,
                                                      float zX, float qX, const float* a0, const float* aX,
                                                      const float* wq, bool affine) {
    const float fi = float(i);
    if (affine) {
        for (int j = 0; j < kVary; ++j) buf[4 + j] = a0[j] + aX[j] * fi;
    } else {
        const float w = wq[i];
        for (int j = 0; j < kVary; ++j) buf[4 + j] = (a0[j] + aX[j] * fi) * w;
    }
    buf[0] = float(x0 + i) + 0.5f;
    buf[1] = yc;
    buf[2] = p.z0 + zX * fi;
    buf[3] = p.q0 + qX * fi;
}

#if defined(__SSE2__)
// The same values in SSE lanes, four fields of the input record per vector (the record is whole
// float4s: it starts with the float4 position): the batch's planes as vectors (base, steps in x
// and y), loaded once per batch; per chunk the record of its first pixel (each lane the scalar
// expression of chunkPlanes), per pixel base plus x step times i. The window position's lanes
// give pixelInput's values too: x0 + 0.5 + 1 i is exact as float(x0 + i) + 0.5 is (window
// positions are far below 2^22), and yc + 0 i is yc.
template <int kGroups>
struct LanePlanes {
    __m128 B[kGroups], X[kGroups], Y[kGroups];
    explicit LanePlanes(const FragmentBatch& b) {
        B[0] = _mm_setr_ps(0.0f, 0.0f, b.zB, b.qB);
        X[0] = _mm_setr_ps(1.0f, 0.0f, b.zX, b.qX);
        Y[0] = _mm_setr_ps(0.0f, 0.0f, b.zY, b.qY);
        for (int g = 1; g < kGroups; ++g) {
            B[g] = _mm_loadu_ps(b.aB + 4 * (g - 1));
            X[g] = _mm_loadu_ps(b.aX + 4 * (g - 1));
            Y[g] = _mm_loadu_ps(b.aY + 4 * (g - 1));
        }
    }
    // The record of the chunk's first pixel into base; returns its 1/w.
    __attribute__((always_inline)) float chunk(uint32_t x0, float yc, float ry, float kx, __m128* base) const {
        const __m128 vy = _mm_set1_ps(ry), vx = _mm_set1_ps(kx);
        for (int g = 0; g < kGroups; ++g)
            base[g] = _mm_add_ps(_mm_add_ps(B[g], _mm_mul_ps(Y[g], vy)), _mm_mul_ps(X[g], vx));
        base[0] = _mm_shuffle_ps(_mm_setr_ps(float(x0) + 0.5f, yc, 0.0f, 0.0f), base[0], _MM_SHUFFLE(3, 2, 1, 0));
        return _mm_cvtss_f32(_mm_shuffle_ps(base[0], base[0], _MM_SHUFFLE(3, 3, 3, 3)));
    }
    // The record of pixel i (fi: i in every lane).
    __attribute__((always_inline)) void pixel(const __m128* base, uint32_t i, __m128 fi, const float* wq, bool affine,
                                              float* out) const {
        _mm_storeu_ps(out, _mm_add_ps(base[0], _mm_mul_ps(X[0], fi)));
        for (int g = 1; g < kGroups; ++g) {
            __m128 v = _mm_add_ps(base[g], _mm_mul_ps(X[g], fi));
            if (!affine) v = _mm_mul_ps(v, _mm_set1_ps(wq[i]));
            _mm_storeu_ps(out + 4 * g, v);
        }
    }
};
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The record of pixel i at out from the pairs of base and x step (B, X) and fi = i in every lane;
// unless kAffine, the varyings times w = *w (the position, the first float4, is not).
template <int kGroups, bool kAffine>
__attribute__((target("avx2"), always_inline)) inline void pixelRecord8x8(const __m256* B, const __m256* X, __m256 fi,
                                                                          const float* wi, float* out) {
    for (int k = 0; k < (kGroups + 1) / 2; ++k) {
        __m256 v = _mm256_add_ps(B[k], _mm256_mul_ps(X[k], fi));
        if constexpr (!kAffine) {
            const __m256 w = _mm256_set1_ps(*wi);
            v = k == 0 ? _mm256_blend_ps(v, _mm256_mul_ps(v, w), 0xf0) : _mm256_mul_ps(v, w);
        }
        if (2 * k + 1 < kGroups)
            _mm256_storeu_ps(out + 8 * k, v);
        else
            _mm_storeu_ps(out + 8 * k, _mm256_castps256_ps128(v));
    }
}
// The records of a chunk's first n pixels, LanePlanes::pixel's values (the same operations in each
// lane) for AVX2 processors: a record's float4s two to a register, so that a record of up to two
// float4s costs one multiply, add and store; two records per step, i counted in floats from 0 as
// the four-lane form counts it (whole numbers, exact). Each kAffine its own small function, not
// forced inline: it is inlined only into callers compiled for AVX2.
template <int kGroups, bool kAffine>
__attribute__((target("avx2"))) inline void chunkRecords8x8(const LanePlanes<kGroups>& planes, const __m128* base,
                                                            uint32_t n, const float* wq, float* out) {
    constexpr int kPairs = (kGroups + 1) / 2;
    constexpr uint32_t kFloats = 4 * kGroups;
    __m256 B[kPairs], X[kPairs];
    for (int k = 0; k < kPairs; ++k) {
        const int g = 2 * k, h = g + 1 < kGroups ? g + 1 : g;  // an odd last group pairs with itself
        B[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(base[g]), base[h], 1);
        X[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(planes.X[g]), planes.X[h], 1);
    }
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
    __m256 fi = _mm256_setzero_ps();
    uint32_t i = 0;
    if constexpr (kGroups == 3 && kAffine) {
        // Two records of three float4s are three registers, (0: g0 g1), (0: g2, 1: g0), (1: g1 g2),
        // the middle one with the two pixels' i in its halves.
        const __m256 bMid = _mm256_permute2f128_ps(B[1], B[0], 0x20), xMid = _mm256_permute2f128_ps(X[1], X[0], 0x20);
        const __m256 bEnd = _mm256_permute2f128_ps(B[0], B[1], 0x21), xEnd = _mm256_permute2f128_ps(X[0], X[1], 0x21);
        const __m256 steps = _mm256_setr_ps(0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f);
        for (; i + 2 <= n; i += 2, fi = _mm256_add_ps(fi, two), out += 2 * kFloats) {
            const __m256 fi1 = _mm256_add_ps(fi, one);
            _mm256_storeu_ps(out, _mm256_add_ps(B[0], _mm256_mul_ps(X[0], fi)));
            _mm256_storeu_ps(out + 8, _mm256_add_ps(bMid, _mm256_mul_ps(xMid, _mm256_add_ps(fi, steps))));
            _mm256_storeu_ps(out + 16, _mm256_add_ps(bEnd, _mm256_mul_ps(xEnd, fi1)));
        }
    }
    for (; i + 2 <= n; i += 2, fi = _mm256_add_ps(fi, two), out += 2 * kFloats) {
        pixelRecord8x8<kGroups, kAffine>(B, X, fi, wq + i, out);
        pixelRecord8x8<kGroups, kAffine>(B, X, _mm256_add_ps(fi, one), wq + i + 1, out + kFloats);
    }
    if (i < n) pixelRecord8x8<kGroups, kAffine>(B, X, fi, wq + i, out);
}
#endif

constexpr uint32_t kFragmentChunk = 64;  // pixels shaded per step of the fragment wrappers

#if defined(__x86_64__) && defined(__GNUC__)
// One varying of a chunk's n pixels as a lane array, for AVX2 processors: dst[i] = (a0 + aX i) * w[i]
// (w null: affine, no factor), the operations of the records' lanes (LanePlanes::pixel,
// pixelRecord8x8) in their order, eight pixels per step with i counted in floats (whole numbers,
// exact). Up to the next multiple of eight: dst has that room and w holds it (chunkW8). Not
// forced inline: it is inlined only into callers compiled for AVX2.
__attribute__((target("avx2"))) inline void laneRun8(float a0, float aX, uint32_t n, const float* w, float* dst) {
    const __m256 b = _mm256_set1_ps(a0), x = _mm256_set1_ps(aX), eight = _mm256_set1_ps(8.0f);
    __m256 fi = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
    if (w == nullptr) {
        for (uint32_t i = 0; i < n; i += 8, fi = _mm256_add_ps(fi, eight))
            _mm256_storeu_ps(dst + i, _mm256_add_ps(b, _mm256_mul_ps(x, fi)));
        return;
    }
    for (uint32_t i = 0; i < n; i += 8, fi = _mm256_add_ps(fi, eight))
        _mm256_storeu_ps(dst + i, _mm256_mul_ps(_mm256_add_ps(b, _mm256_mul_ps(x, fi)), _mm256_loadu_ps(w + i)));
}

// The lanes of a batch for AVX2 processors when its varyings fit one register: the planes as
// vectors over the varyings (base, steps in x and y, zero past the varyings), and for each varying
// its x step times 0 .. 7, so that a chunk's first eight pixels cost one add (and the w multiply)
// per varying made.
struct BatchLanes8 {
    alignas(32) float B[8], X[8], Y[8];
    alignas(32) float xi[8][8];
};
template <int kVary, uint32_t kMask>
__attribute__((target("avx2"))) inline void batchLanes8(const FragmentBatch& b, BatchLanes8& s) {
    static_assert(kVary <= 8);
    for (int j = 0; j < 8; ++j) {
        s.B[j] = j < kVary ? b.aB[j] : 0.0f;
        s.X[j] = j < kVary ? b.aX[j] : 0.0f;
        s.Y[j] = j < kVary ? b.aY[j] : 0.0f;
    }
    const __m256 iota = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
#pragma GCC unroll 8
    for (int j = 0; j < kVary; ++j)
        if (kMask >> j & 1) _mm256_store_ps(s.xi[j], _mm256_mul_ps(_mm256_set1_ps(s.X[j]), iota));
}
// The lanes of a chunk of n pixels (offset kx from the batch's origin in x, ry in y) at dst[j] for
// each varying j of the mask: laneRun8's values, its base the chunkPlanes expression of each
// varying in the lanes of one register. Up to the next multiple of eight, as laneRun8.
// The lanes of the mask's varyings are consecutive arrays of kStride floats from lanes, in order.
template <int kVary, uint32_t kMask, uint32_t kStride>
__attribute__((target("avx2"))) inline void chunkLanes8(const BatchLanes8& s, float ry, float kx, uint32_t n,
                                                        const float* w, float* lanes) {
    const __m256 X = _mm256_load_ps(s.X);
    const __m256 base =
        _mm256_add_ps(_mm256_add_ps(_mm256_load_ps(s.B), _mm256_mul_ps(_mm256_load_ps(s.Y), _mm256_set1_ps(ry))),
                      _mm256_mul_ps(X, _mm256_set1_ps(kx)));
    const __m256 w0 = w ? _mm256_loadu_ps(w) : _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int j = 0; j < kVary; ++j) {
        if (!(kMask >> j & 1)) continue;
        float* const dst = lanes + size_t(__builtin_popcount(kMask & ((1u << j) - 1))) * kStride;
        const __m256 bj = _mm256_permutevar8x32_ps(base, _mm256_set1_epi32(j));
        __m256 v = _mm256_add_ps(bj, _mm256_load_ps(s.xi[j]));
        _mm256_storeu_ps(dst, w ? _mm256_mul_ps(v, w0) : v);
        if (n <= 8) continue;
        const __m256 xj = _mm256_permutevar8x32_ps(X, _mm256_set1_epi32(j)), eight = _mm256_set1_ps(8.0f);
        __m256 fi = _mm256_setr_ps(8.0f, 9.0f, 10.0f, 11.0f, 12.0f, 13.0f, 14.0f, 15.0f);
        for (uint32_t i = 8; i < n; i += 8, fi = _mm256_add_ps(fi, eight)) {
            v = _mm256_add_ps(bj, _mm256_mul_ps(xj, fi));
            _mm256_storeu_ps(dst + i, w ? _mm256_mul_ps(v, _mm256_loadu_ps(w + i)) : v);
        }
    }
}
#endif

// laneRun8's values four pixels per step (up to the next multiple of four, as chunkW fills w),
// or one by one without SSE2; kAvx2 (only in a caller compiled for AVX2) takes laneRun8.
template <bool kAvx2>
__attribute__((always_inline)) inline void laneRun(float a0, float aX, uint32_t n, const float* w, float* dst) {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (kAvx2) {
        laneRun8(a0, aX, n, w, dst);
        return;
    }
#endif
#if defined(__SSE2__)
    const __m128 b = _mm_set1_ps(a0), x = _mm_set1_ps(aX), four = _mm_set1_ps(4.0f);
    __m128 fi = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    for (uint32_t i = 0; i < n; i += 4, fi = _mm_add_ps(fi, four)) {
        const __m128 v = _mm_add_ps(b, _mm_mul_ps(x, fi));
        _mm_storeu_ps(dst + i, w ? _mm_mul_ps(v, _mm_loadu_ps(w + i)) : v);
    }
#else
    for (uint32_t i = 0; i < n; ++i) dst[i] = w ? (a0 + aX * float(i)) * w[i] : a0 + aX * float(i);
#endif
}

// The chunks of a batch's rows: g(row, x0, n, ry, yc) for pixels x0 .. x0 + n - 1 of row row.y, ry
// its offset from the batch's origin, yc its window y.
template <class G>
__attribute__((always_inline)) inline void forEachRowChunk(const FragmentBatch& b, G&& g) {
    for (uint32_t r = 0; r < b.rowCount; ++r) {
        const FragmentRow row = b.rows[r];
        const float ry = float(int32_t(row.y) - b.oy);
        const float yc = float(row.y) + 0.5f;
        for (uint32_t done = 0; done < row.count; done += kFragmentChunk) {
            const uint32_t n = row.count - done < kFragmentChunk ? row.count - done : kFragmentChunk;
            g(row, row.x0 + done, n, ry, yc);
        }
    }
}

// Walks the rows of a batch in chunks of up to kFragmentChunk pixels: f(row, x0, n, input, inputs),
// where input(i, in) makes the input record of the chunk's pixel i, and inputs(in) those of all n
// pixels into in[0 .. n). The steps are kept in locals here: the shader's writes to memory cannot
// make them reload per pixel. With kLanes the records are made in SSE lanes (LanePlanes),
// otherwise one float at a time (chunkPlanes, pixelInput): a record of the position alone that
// the one-pixel wrapper hands straight to the shader stays scalar, as the shader then reads
// single floats of it and the compiler keeps those in registers (through a vector store they cost
// the reframe effect's map pass a fifth more time per pixel).
// With kAvx2 (only in a caller compiled for AVX2), inputs() makes the records in eight lanes.
template <class In, bool kLanes, class F, bool kAvx2 = false>
__attribute__((always_inline)) inline void forEachChunk(const FragmentBatch& b, F&& f) {
    static_assert(sizeof(In) % 16 == 0, "an input record is whole float4s (it starts with float4 position)");
    constexpr int kVary = int(sizeof(In) / 4) - 4;
    constexpr uint32_t kChunk = kFragmentChunk;
    alignas(16) float wq[kChunk];
    const bool affine = b.affine != 0;
#if defined(__SSE2__)
    if constexpr (kLanes) {
        constexpr int kGroups = int(sizeof(In) / 16);
        const LanePlanes<kGroups> planes(b);
        __m128 base[kGroups];
        forEachRowChunk(
            b, [&](const FragmentRow& row, uint32_t x0, uint32_t n, float ry, float yc) __attribute__((always_inline)) {
                const float q0 = planes.chunk(x0, yc, ry, float(int32_t(x0) - b.ox), base);
                if (!affine) {
#if defined(__x86_64__) && defined(__GNUC__)
                    if constexpr (kAvx2)
                        chunkW8(q0, b.qX, n, wq);
                    else
#endif
                        chunkW(q0, b.qX, n, wq);
                }
                f(
                    row, x0, n,
                    [&](uint32_t i, In & in) __attribute__((always_inline)) {
                        planes.pixel(base, i, _mm_set1_ps(float(i)), wq, affine, reinterpret_cast<float*>(&in));
                    },
                    [&](In * in) __attribute__((always_inline)) {
#if defined(__x86_64__) && defined(__GNUC__)
                        if constexpr (kAvx2) {
                            if (affine)
                                chunkRecords8x8<kGroups, true>(planes, base, n, wq, reinterpret_cast<float*>(in));
                            else
                                chunkRecords8x8<kGroups, false>(planes, base, n, wq, reinterpret_cast<float*>(in));
                            return;
                        }
#endif
                        __m128 fi = _mm_setzero_ps();  // i counted in floats (exact below 2^24)
                        for (uint32_t i = 0; i < n; ++i, fi = _mm_add_ps(fi, _mm_set1_ps(1.0f)))
                            planes.pixel(base, i, fi, wq, affine, reinterpret_cast<float*>(in + i));
                    });
            });
        return;
    }
#endif
    float a0[kVary > 0 ? kVary : 1], aX[kVary > 0 ? kVary : 1];
    for (int j = 0; j < kVary; ++j) aX[j] = b.aX[j];
    const float zX = b.zX, qX = b.qX;
    forEachRowChunk(
        b, [&](const FragmentRow& row, uint32_t x0, uint32_t n, float ry, float yc) __attribute__((always_inline)) {
            const ChunkPlanes p = chunkPlanes<kVary>(b, aX, zX, qX, ry, float(int32_t(x0) - b.ox), a0);
            if (!affine) chunkW(p.q0, qX, n, wq);
            auto input = [&](uint32_t i, In & in) __attribute__((always_inline)) {
                float buf[sizeof(In) / 4];
                pixelInput<kVary>(buf, i, x0, yc, p, zX, qX, a0, aX, wq, affine);
                std::memcpy(&in, buf, sizeof(In));
            };
            f(
                row, x0, n, input, [&](In * in) __attribute__((always_inline)) {
                    for (uint32_t i = 0; i < n; ++i) input(i, in[i]);
                });
        });
}

// The fragment wrapper: shades the rows of a batch in chunks of up to kFragmentChunk pixels. Per
// pixel: its input record (chunkPlanes, pixelInput), the call of the fragment function (inlined:
// one call site, so the store modes below are not template copies).
// Where every attachment written is 8-bit RGBA or BGRA (the render passes' targets), each colour
// goes straight into its texel as it is made; otherwise a chunk's colours are kept and converted
// by storeColors.
template <auto Fn>
void fragmentBatch(const Args& args, const ColorTarget* out, const FragmentBatch* batches, uint32_t count) {
    using In = typename FnTraits<decltype(Fn)>::First;
    using Out = typename FnTraits<decltype(Fn)>::Result;
    constexpr int kColors = int(sizeof(Out) / sizeof(float4));
    constexpr uint32_t kChunk = kFragmentChunk;
    bool direct = false, bgra[kColors];
#if defined(__SSE2__)
    direct = true;
    for (int k = 0; k < kColors; ++k) {
        bgra[k] = out[k].format == fmt::BGRA8Unorm;
        if (out[k].base) direct = direct && (bgra[k] || out[k].format == fmt::RGBA8Unorm);
    }
#endif
    float4 colors[kColors][kChunk];
    In in;
    for (uint32_t t = 0; t < count; ++t)
        forEachChunk<In, (sizeof(In) > 16)>(
            batches[t], [&](const FragmentRow& row, uint32_t x0, uint32_t n, auto&& input,
                            auto&&) __attribute__((always_inline)) {
                uint8_t* dst[kColors];
                for (int k = 0; k < kColors; ++k)
                    dst[k] = direct && out[k].base ? out[k].base + size_t(row.y) * out[k].bytesPerRow + size_t(x0) * 4
                                                   : nullptr;
                for (uint32_t i = 0; i < n; ++i) {
                    input(i, in);
                    const Out o = Fn(in, args);
                    if constexpr (std::is_same_v<Out, float4>) {
#if defined(__SSE2__)
                        if (dst[0])
                            storeTexel8(dst[0] + 4 * i, o, bgra[0]);
                        else
#endif
                            colors[0][i] = o;
                    } else {
                        float4 c[kColors];
                        std::memcpy(c, &o, sizeof(Out));
                        for (int k = 0; k < kColors; ++k) {
#if defined(__SSE2__)
                            if (dst[k]) {
                                storeTexel8(dst[k] + 4 * i, c[k], bgra[k]);
                                continue;
                            }
#endif
                            colors[k][i] = c[k];
                        }
                    }
                }
                if (!direct)
                    for (int k = 0; k < kColors; ++k)
                        if (out[k].base) storeColors(out[k], x0, row.y, colors[k], n);
            });
}

// The span form of the wrapper, for a shader that also has a function seeing many pixels at once,
// `void spanFn(const In* in, uint32_t n, const Args&, Out* out)`: out[i] is the colour(s) of in[i],
// for n from 1 to kFragmentChunk pixels. The rows are cut into chunks as the one-pixel wrapper cuts
// them; a call gets one chunk (consecutive pixels of one row), or, when kRows, the chunks of
// consecutive rows, of this triangle and the next ones of the wrapper's call, packed while they
// fit: the rows of a mesh of small triangles are a few pixels long, and a call per row (or per
// triangle) leaves many of the span function's SSE lanes to its tail. The inputs are made as
// the one-pixel wrapper makes them and the colours stored as it stores them (storeColors' 8-bit path quantizes as
// storeTexel8 does), so a span function that gives Fn's results gives Fn's picture. Running many
// pixels through one call is what lets a shader overlap the long dependent chains of several
// pixels.
// On AVX2 processors the wrapper runs as a copy compiled for AVX2 (fragmentSpanBatchAvx2): the records
// made and the colours quantized in eight lanes, bit for bit the same.
//
// With a mask (kMask != 0: SHADER_FRAGMENT_LANES), the span function takes the varyings as lanes
// rather than records: only the floats of the mask are made, each into its own array, eight
// pixels per step on AVX2 processors (laneRun8), and no record is stored or read back.
template <auto Fn, auto SpanFn, bool kRows, bool kAvx2, uint32_t kMask = 0>
__attribute__((always_inline)) inline void spanBatch(const Args& args, const ColorTarget* out,
                                                     const FragmentBatch* batches, uint32_t count) {
    using In = typename FnTraits<decltype(Fn)>::First;
    using Out = typename FnTraits<decltype(Fn)>::Result;
    constexpr bool kLanes = kMask != 0;
    constexpr int kVary = int(sizeof(In) / 4) - 4;
    if constexpr (kLanes) {
        static_assert(std::is_same_v<decltype(SpanFn), void (*)(const float* const*, uint32_t, const Args&, Out*)>,
                      "a lanes function is void(const float* const* v, uint32_t n, const Args&, Out* out)");
        static_assert(kVary < 32 && (kMask >> kVary) == 0, "the mask names varying floats of the input record");
    } else {
        static_assert(std::is_same_v<decltype(SpanFn), void (*)(const In*, uint32_t, const Args&, Out*)>,
                      "a span function is void(const In* in, uint32_t n, const Args&, Out* out)");
    }
    constexpr int kColors = int(sizeof(Out) / sizeof(float4));
    constexpr uint32_t kChunk = kFragmentChunk;
    // Records (unused with lanes) or lanes (a single float with records): the lanes of a call, with
    // room past its last pixel for the eight-lane steps' tail and the padding.
    alignas(32) In ins[kLanes ? 1 : kChunk];
    constexpr int kLaneCount = kLanes ? __builtin_popcount(kMask) : 1;
    constexpr uint32_t kLaneStride = kLanes ? kChunk + 8 : 1;  // a multiple of eight: each lane 32-byte aligned
    alignas(32) float laneData[kLaneCount * kLaneStride];
    const float* lanes[kVary > 0 ? kVary : 1] = {};
    float* laneOf[kVary > 0 ? kVary : 1] = {};
    if constexpr (kLanes) {
        int at = 0;
        for (int j = 0; j < kVary; ++j)
            if (kMask >> j & 1) lanes[j] = laneOf[j] = laneData + kLaneStride * at++;
    }
    alignas(16) Out outs[kChunk];
    float4 colors[kColors > 1 ? kChunk : 1];
    struct Piece {
        uint32_t y, x0, n;  // a chunk of a row: its pixels are ins[offset .. offset + n)
    };
    Piece pieces[kChunk];
    uint32_t npieces = 0, filled = 0;
    // Colour k of the call's pixels into attachment t, piece by piece. An 8-bit attachment's colours
    // are quantized over the whole call first (read in place from the span function's results),
    // into a scratch row, then copied into the pieces' rows: the pieces are a few pixels long, and
    // quantized per piece most of them went one by one (the quantizer's steps take four or eight).
    auto storePieces = [&](const ColorTarget& t, int k) __attribute__((always_inline)) {
        const float4* c = reinterpret_cast<const float4*>(outs) + k;
#if defined(__SSE2__)
        if (t.format == fmt::BGRA8Unorm || t.format == fmt::RGBA8Unorm) {
            alignas(32) uint32_t texels[kChunk];
            storeTexelRow8<kAvx2 ? 8 : 4>(reinterpret_cast<uint8_t*>(texels), c, kColors, filled,
                                          t.format == fmt::BGRA8Unorm);
            const uint32_t* src = texels;
            for (uint32_t j = 0; j < npieces; src += pieces[j].n, ++j) {
                uint8_t* dst = t.base + size_t(pieces[j].y) * t.bytesPerRow + size_t(pieces[j].x0) * 4;
                const uint32_t n = pieces[j].n;
                uint32_t m = 0;
                for (; m + 4 <= n; m += 4)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * m),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + m)));
                // The last one to three texels as a pair and a single (most pieces are that short).
                if (m + 2 <= n) {
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 4 * m),
                                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + m)));
                    m += 2;
                }
                if (m < n)
                    _mm_store_ss(reinterpret_cast<float*>(dst + 4 * m),
                                 _mm_load_ss(reinterpret_cast<const float*>(src + m)));
            }
            return;
        }
#endif
        if (t.format == fmt::RGBA32Float) {  // texels of the colours' own bits, read in place
            for (uint32_t j = 0; j < npieces; c += size_t(pieces[j].n) * kColors, ++j) {
                uint8_t* dst = t.base + size_t(pieces[j].y) * t.bytesPerRow + size_t(pieces[j].x0) * 16;
                for (uint32_t m = 0; m < pieces[j].n; ++m) std::memcpy(dst + 16 * m, c + size_t(m) * kColors, 16);
            }
            return;
        }
        if constexpr (kColors > 1) {  // storeColors takes a row of one attachment's colours
            for (uint32_t i = 0; i < filled; ++i) colors[i] = c[size_t(i) * kColors];
            c = colors;
        }
        for (uint32_t j = 0; j < npieces; c += pieces[j].n, ++j)
            storeColors<kAvx2 ? 8 : 4>(t, pieces[j].x0, pieces[j].y, c, pieces[j].n);
    };
    auto shadeAndStore = [&]() __attribute__((always_inline)) {
        if constexpr (kLanes) {
            // Up to the next eight, the last pixel's values stand in: an eight-lane step of the
            // span function reads whole eights, and a repeated value is as finite as the pixel's.
            for (int j = 0; j < kVary; ++j)
                if (kMask >> j & 1)
                    for (uint32_t i = filled; i % 8 != 0; ++i) laneOf[j][i] = laneOf[j][filled - 1];
            SpanFn(lanes, filled, args, outs);
        } else {
            SpanFn(ins, filled, args, outs);
        }
        for (int k = 0; k < kColors; ++k)
            if (out[k].base) storePieces(out[k], k);
        npieces = filled = 0;
    };
    auto chunk = [&](const FragmentRow& row, uint32_t x0, uint32_t n, auto&&, auto&& inputs)
        __attribute__((always_inline)) {
        if (filled && (!kRows || filled + n > kChunk)) shadeAndStore();
        inputs(ins + filled);
        pieces[npieces++] = Piece{row.y, x0, n};
        filled += n;
    };
    if constexpr (kLanes) {
        alignas(32) float wq[kChunk];
#if defined(__x86_64__) && defined(__GNUC__)
        [[maybe_unused]] BatchLanes8 planes8;
#endif
        for (uint32_t t = 0; t < count; ++t) {
            const FragmentBatch& b = batches[t];
            const bool affine = b.affine != 0;
#if defined(__x86_64__) && defined(__GNUC__)
            if constexpr (kAvx2 && kVary <= 8) batchLanes8<kVary, kMask>(b, planes8);
#endif
            forEachRowChunk(
                b, [&](const FragmentRow& row, uint32_t x0, uint32_t n, float ry, float)
                       __attribute__((always_inline)) {
                           if (filled + n > kChunk) shadeAndStore();
                           // chunkPlanes' values at the chunk's first pixel, then per pixel base plus x step
                           // times i, times w: the operations of the records' lanes, in their order.
                           const float kx = float(int32_t(x0) - b.ox);
                           if (!affine) {
                               const float q0 = b.qB + b.qY * ry + b.qX * kx;
#if defined(__x86_64__) && defined(__GNUC__)
                               if constexpr (kAvx2)
                                   chunkW8(q0, b.qX, n, wq);
                               else
#endif
                                   chunkW(q0, b.qX, n, wq);
                           }
#if defined(__x86_64__) && defined(__GNUC__)
                           if constexpr (kAvx2 && kVary <= 8) {
                               chunkLanes8<kVary, kMask, kLaneStride>(planes8, ry, kx, n, affine ? nullptr : wq,
                                                                      laneData + filled);
                           } else
#endif
                               for (int j = 0; j < kVary; ++j) {
                                   if (!(kMask >> j & 1)) continue;
                                   const float a0 = b.aB[j] + b.aY[j] * ry + b.aX[j] * kx;
                                   laneRun<kAvx2>(a0, b.aX[j], n, affine ? nullptr : wq, laneOf[j] + filled);
                               }
                           pieces[npieces++] = Piece{row.y, x0, n};
                           filled += n;
                       });
        }
    } else {
        for (uint32_t t = 0; t < count; ++t) forEachChunk<In, true, decltype(chunk)&, kAvx2>(batches[t], chunk);
    }
    if (filled) shadeAndStore();
}

// The span wrapper's entry points, one copy per instruction set; kMask != 0 gives the lanes form
// (the calls then carry the pixels of several rows, as SHADER_FRAGMENT_SPAN_ROWS's do).
#if defined(__x86_64__) && defined(__GNUC__)
template <auto Fn, auto SpanFn, bool kRows, uint32_t kMask = 0>
__attribute__((target("avx2"), noinline)) void fragmentSpanBatchAvx2(const Args& args, const ColorTarget* out,
                                                                     const FragmentBatch* batches, uint32_t count) {
    spanBatch<Fn, SpanFn, kRows, true, kMask>(args, out, batches, count);
}
#endif

template <auto Fn, auto SpanFn, bool kRows, uint32_t kMask = 0>
void fragmentSpanBatchSse(const Args& args, const ColorTarget* out, const FragmentBatch* batches, uint32_t count) {
    spanBatch<Fn, SpanFn, kRows, false, kMask>(args, out, batches, count);
}

// The wrapper's form for a vector level: the AVX2 copy, the baseline copy, or with the vector forms
// off the one-pixel wrapper (the span function is then never called).
template <auto Fn, auto SpanFn, bool kRows, uint32_t kMask = 0>
FragmentBatchFn fragmentSpanForm(cpu::VectorLevel level) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (cpu::avx2Forms(level)) return &fragmentSpanBatchAvx2<Fn, SpanFn, kRows, kMask>;
#endif
    if (level == cpu::VectorLevel::Off) return &fragmentBatch<Fn>;
    return &fragmentSpanBatchSse<Fn, SpanFn, kRows, kMask>;
}

// The entry the descriptor points at: the form chosen once, at the first draw.
template <auto Fn, auto SpanFn, bool kRows, uint32_t kMask = 0>
void fragmentSpanBatch(const Args& args, const ColorTarget* out, const FragmentBatch* batches, uint32_t count) {
    static const FragmentBatchFn form = fragmentSpanForm<Fn, SpanFn, kRows, kMask>(cpu::vectorLevel());
    form(args, out, batches, count);
}

template <auto Fn>
void kernelRow(const Args& args, uint32_t x0, uint32_t x1, uint32_t y, uint32_t z) {
    using P = typename FnTraits<decltype(Fn)>::First;
    for (uint32_t x = x0; x < x1; ++x) {
        if constexpr (std::is_same_v<P, uint3>)
            Fn(uint3(x, y, z), args);
        else if constexpr (std::is_same_v<P, uint2>)
            Fn(uint2(x, y), args);
        else
            Fn(P(x), args);
    }
}

template <auto Fn>
constexpr FunctionEntry vertexEntry(const char* name) {
    using Out = typename FnTraits<decltype(Fn)>::Result;
    static_assert(std::is_trivially_copyable_v<Out> && sizeof(Out) % 4 == 0 && sizeof(Out) >= 16,
                  "a vertex function returns a struct that starts with float4 position");
    return {kVersion, FunctionKind::Vertex, name, uint32_t(sizeof(Out) / 4), 0, &vertexBatch<Fn>, nullptr, nullptr};
}
template <auto Fn>
constexpr void checkFragment() {
    using In = typename FnTraits<decltype(Fn)>::First;
    using Out = typename FnTraits<decltype(Fn)>::Result;
    static_assert(std::is_trivially_copyable_v<In> && sizeof(In) % 4 == 0 && sizeof(In) >= 16,
                  "a fragment function takes the vertex output struct (float4 position first)");
    static_assert(sizeof(Out) % sizeof(float4) == 0 && sizeof(Out) / sizeof(float4) <= 2,
                  "a fragment function returns float4 or a struct of two float4");
}
// The descriptor of fragment function Fn whose draws run through the wrapper batch: the record
// sizes come from Fn, whichever form (one pixel, span, lanes) the wrapper calls.
template <auto Fn>
constexpr FunctionEntry fragmentEntryWith(const char* name, FragmentBatchFn batch) {
    using In = typename FnTraits<decltype(Fn)>::First;
    using Out = typename FnTraits<decltype(Fn)>::Result;
    checkFragment<Fn>();
    return {kVersion,
            FunctionKind::Fragment,
            name,
            uint32_t(sizeof(In) / 4),
            uint32_t(sizeof(Out) / sizeof(float4)),
            nullptr,
            batch,
            nullptr};
}
template <auto Fn>
constexpr FunctionEntry fragmentEntry(const char* name) {
    return fragmentEntryWith<Fn>(name, &fragmentBatch<Fn>);
}
// The entry of a fragment function with a span form (a lanes form with kMask != 0): the same
// descriptor, its wrapper the span one (the rasterizer's calls do not change; its reference path
// shades one-pixel spans).
template <auto Fn, auto SpanFn, bool kRows, uint32_t kMask = 0>
constexpr FunctionEntry fragmentSpanEntry(const char* name) {
    return fragmentEntryWith<Fn>(name, &fragmentSpanBatch<Fn, SpanFn, kRows, kMask>);
}
template <auto Fn>
constexpr FunctionEntry kernelEntry(const char* name) {
    using P = typename FnTraits<decltype(Fn)>::First;
    static_assert(std::is_same_v<P, uint3> || std::is_same_v<P, uint2> || std::is_same_v<P, uint>,
                  "a kernel takes its position in the grid as uint, uint2 or uint3");
    return {kVersion, FunctionKind::Kernel, name, 0, 0, nullptr, nullptr, &kernelRow<Fn>};
}
}  // namespace abi
}  // namespace metal

#define PANO_SHADER_EXPORT extern "C" __attribute__((visibility("default"), used))
#define SHADER_VERTEX(fn) \
    PANO_SHADER_EXPORT const ::metal::abi::FunctionEntry pano_shader_fn_##fn = ::metal::abi::vertexEntry<&fn>(#fn);
#define SHADER_FRAGMENT(fn) \
    PANO_SHADER_EXPORT const ::metal::abi::FunctionEntry pano_shader_fn_##fn = ::metal::abi::fragmentEntry<&fn>(#fn);
// A fragment function registered under fn's name with a span form (see fragmentSpanBatch): calls
// of one row's run, or (ROWS) of the runs of several rows.
#define SHADER_FRAGMENT_SPAN(fn, spanFn)                                       \
    PANO_SHADER_EXPORT const ::metal::abi::FunctionEntry pano_shader_fn_##fn = \
        ::metal::abi::fragmentSpanEntry<&fn, &spanFn, false>(#fn);
#define SHADER_FRAGMENT_SPAN_ROWS(fn, spanFn)                                  \
    PANO_SHADER_EXPORT const ::metal::abi::FunctionEntry pano_shader_fn_##fn = \
        ::metal::abi::fragmentSpanEntry<&fn, &spanFn, true>(#fn);
// A fragment function registered under fn's name with a lanes form (see spanBatch): the varying
// floats of MASK's bits as lanes, the runs of several rows per call.
#define SHADER_FRAGMENT_LANES(fn, lanesFn, mask)                               \
    PANO_SHADER_EXPORT const ::metal::abi::FunctionEntry pano_shader_fn_##fn = \
        ::metal::abi::fragmentSpanEntry<&fn, &lanesFn, true, (mask)>(#fn);
#define SHADER_KERNEL(fn) \
    PANO_SHADER_EXPORT const ::metal::abi::FunctionEntry pano_shader_fn_##fn = ::metal::abi::kernelEntry<&fn>(#fn);
