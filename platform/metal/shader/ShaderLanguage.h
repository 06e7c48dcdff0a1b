// The shader language's types and functions on the CPU: half, the vector and matrix types with
// their operators, the maths library (scalar and elementwise) and atomics on buffer words. Part of
// the shader-side header (ShaderTypes.h).
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace metal {

using uint = uint32_t;
using ushort = uint16_t;
using uchar = uint8_t;

// ---------------------------------------------------------------------------------------------
// half: IEEE binary16 storage with float arithmetic (conversions round to nearest even).

inline uint16_t floatToHalfBits(float f) {
    // Works on the float's bit pattern. The sign is moved to bit 15, then the magnitude picks one
    // of four cases: infinity or NaN, too large so it becomes infinity, half subnormal or zero,
    // and normal.
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t absx = x & 0x7fffffffu;
    if (absx >= 0x7f800000u) {  // inf or NaN
        // A NaN gets bit 0x200 set as well as the top ten payload bits. A NaN whose top payload
        // bits are all zero therefore still comes out as NaN and not as infinity. Infinity itself
        // gives only 0x7c00.
        return uint16_t(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u | ((absx >> 13) & 0x3ffu) : 0u));
    }
    if (absx >= 0x477ff000u) return uint16_t(sign | 0x7c00u);  // rounds to >= 65520: inf
    if (absx < 0x38800000u) {                                  // half subnormal or zero
        if (absx < 0x33000000u) return uint16_t(sign);         // below half the smallest subnormal
        // The implicit leading one is put back so that the shift gives the subnormal mantissa
        // directly. Example: 2^-15 (float exponent field 112) has shift 14, and 0x800000 >> 14 =
        // 0x200, which is the half subnormal for 2^-15.
        const uint32_t mant = (absx & 0x7fffffu) | 0x800000u;
        const int shift = 126 - int(absx >> 23);  // 14..24
        const uint32_t rounded = mant >> shift;
        const uint32_t rem = mant & ((1u << shift) - 1u);
        const uint32_t halfway = 1u << (shift - 1);
        // Rounds half to even. A result of 0x400 is the bit pattern of the smallest normal half,
        // so rounding up past the subnormal range needs no special case.
        uint32_t r = rounded + ((rem > halfway || (rem == halfway && (rounded & 1u))) ? 1u : 0u);
        return uint16_t(sign | r);
    }
    // Example: 1.0f is 0x3f800000. Subtracting gives 0x07800000, the remainder is 0, and the shift
    // by 13 gives 0x3c00, which is half 1.0. The 13 bits dropped by the shift are the remainder,
    // and 0x1000 is exactly halfway.
    uint32_t r = absx - 0x38000000u;  // rebias exponent (127 -> 15)
    const uint32_t rem = r & 0x1fffu;
    r >>= 13;
    if (rem > 0x1000u || (rem == 0x1000u && (r & 1u))) ++r;  // may carry into the exponent
    return uint16_t(sign | r);
}

// Exact, because every binary16 value, subnormals included, is representable as a float.
inline float halfBitsToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t mant = h & 0x3ffu;
    uint32_t x;
    if (exp == 0) {
        if (mant == 0) {
            x = sign;
        } else {  // subnormal: normalise
            // e counts the shifts after the first one. Example: mant = 1 takes ten shifts, so e =
            // 9 and the float exponent field is 127 - 15 - 9 = 103. That is 2^-24, the smallest
            // half subnormal.
            int e = -1;
            do {
                mant <<= 1;
                ++e;
            } while (!(mant & 0x400u));
            x = sign | uint32_t(127 - 15 - e) << 23 | (mant & 0x3ffu) << 13;
        }
    } else if (exp == 31) {
        // Exponent 31 maps to float infinity, or to NaN with the payload moved to the top of the
        // float mantissa.
        x = sign | 0x7f800000u | mant << 13;
    } else {
        // Adding 112 is the rebias from 15 to 127.
        x = sign | (exp + 112u) << 23 | mant << 13;
    }
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

// Storage only. Arithmetic goes through the implicit conversion to float, so half + half is a
// float. Any arithmetic value converts through float first, which means a double is rounded twice.
// The default constructor leaves bits indeterminate, and fromBits sets the raw pattern without any
// conversion.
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
// Lets arrays of half match binary16 buffer data word for word.
static_assert(sizeof(half) == 2 && std::is_trivially_copyable_v<half>);

// ---------------------------------------------------------------------------------------------
// Vectors. x/y/z/w alias r/g/b/a; `data[i]` indexes. vec<T, 3> is padded to four components.

template <class T, int N>
struct vec;

// Aligned to its own size, so float2 takes 8 bytes at 8-byte alignment. The scalar constructor is
// explicit and copies the value into both components. The converting constructor casts each
// component from U to T.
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

// Aligned to four components, so float3 and uint3 take 16 bytes and the fourth slot is unnamed
// padding. A float3 in a buffer layout therefore takes 16 bytes; packed_float3 is the 12-byte
// form.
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
    // Builds (v.x, v.y, c). Together with the four-component constructors below, this gives the
    // shader-style composition of a vector from a smaller one plus scalars.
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
    // Swaps x and z and keeps y and w, reordering the channels of a colour between the two byte
    // orders.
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

// These sizes are part of the buffer layouts shaders read, so a change to alignment or padding
// fails here at compile time.
static_assert(sizeof(float2) == 8 && sizeof(float3) == 16 && sizeof(float4) == 16);
static_assert(sizeof(half4) == 8 && sizeof(uint2) == 8 && sizeof(uint3) == 16);

// Unpadded three-component vector, for buffer layouts that pack 12-byte records.
struct packed_float3 {
    float x, y, z;
    packed_float3() = default;
    constexpr packed_float3(float a, float b, float c) : x(a), y(b), z(c) {}
    // Implicit in both directions, so a packed record can be read into a padded float3 and back
    // without spelling out the members.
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
// Only 2, 3 and 4 are instantiated. Any N other than 2 or 3 takes the four-component branch.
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
// The cast T(p op q) matters for small and half types. half + half computes in float and rounds
// back to half per component, and uint8_t operands promote to int and are truncated back. For
// integer vectors, / is integer division. A scalar operand is converted to T once before the map,
// so float4 * 2 multiplies by 2.0f.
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
    // Any NaN component makes two vectors unequal, including a vector compared with itself. For
    // vec<T, 3> only the three data elements are compared, never the padding.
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
// Each line defines a float overload and a vec<float, N> overload; there are none for other
// element types. round goes half away from zero, while rint follows the current rounding mode.
// fract(-0.25) is 0.75. rsqrt(0) is infinity. saturate and sign pass a NaN through for saturate
// and return 0 for sign, because both comparisons are false.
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
// For any element type. For an unsigned T, the comparison with zero is never true, so the value
// comes back unchanged.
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

// Ties and NaN in b return a, because b is chosen only when b < a. max likewise returns a unless a
// < b.
template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
inline T min(T a, T b) {
    return b < a ? b : a;
}
template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
inline T max(T a, T b) {
    return a < b ? b : a;
}
// Applies lo first and then hi, so when lo > hi the result is hi.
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
// Scalar bounds applied to every component. The vector form above takes per-component bounds.
template <class T, int N>
inline vec<T, N> clamp(const vec<T, N>& x, T lo, T hi) {
    return detail::vmap(x, [lo, hi](T p) { return clamp(p, lo, hi); });
}
// With t = 0 the result is exactly a. With t = 1 it is b only up to the rounding of a + (b - a).
inline float mix(float a, float b, float t) { return a + (b - a) * t; }
template <int N>
inline vec<float, N> mix(const vec<float, N>& a, const vec<float, N>& b, float t) {
    return a + (b - a) * t;
}
template <int N>
inline vec<float, N> mix(const vec<float, N>& a, const vec<float, N>& b, const vec<float, N>& t) {
    return a + (b - a) * t;
}
// x equal to edge gives 1.
inline float step(float edge, float x) { return x < edge ? 0.0f : 1.0f; }
// Example: x halfway between e0 and e1 gives t = 0.5, and 0.25 * 2 = 0.5. Outside the edges, t is
// clamped to 0 or 1 before the cubic is applied.
inline float smoothstep(float e0, float e1, float x) {
    const float t = saturate((x - e0) / (e1 - e0));
    return t * t * (3.0f - 2.0f * t);
}
// A true c picks the second argument.
template <class T>
inline T select(T a, T b, bool c) {
    return c ? b : a;
}

// Summed left to right in x, y, z, w order. For vec<T, 3>, the padding slot is not read.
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
// A zero vector gives 1/0 = infinity, and infinity times zero makes every component NaN.
template <int N>
inline vec<float, N> normalize(const vec<float, N>& v) {
    return v * (1.0f / length(v));
}
// Right-handed. Example: cross((1,0,0), (0,1,0)) = (0,0,1).
inline float3 cross(const float3& a, const float3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// ---------------------------------------------------------------------------------------------
// Column-major matrices: m[c] is column c; m * v applies the matrix to a column vector.

template <int N>
struct mat {
    vec<float, N> columns[N];
    mat() = default;
    // mat(1.0f) is the identity. Each column is zeroed first so that every off-diagonal element is
    // set.
    explicit mat(float diag) {
        for (int c = 0; c < N; ++c) {
            columns[c] = vec<float, N>(0.0f);
            columns[c][c] = diag;
        }
    }
    // Enabled only for exactly N arguments. They become the columns in order, so each argument is
    // a column, not a row.
    template <class... C, class = std::enable_if_t<sizeof...(C) == N>>
    mat(const C&... cols) : columns{cols...} {}
    vec<float, N>& operator[](int c) { return columns[c]; }
    const vec<float, N>& operator[](int c) const { return columns[c]; }
};
using float2x2 = mat<2>;
using float3x3 = mat<3>;
using float4x4 = mat<4>;
// 48 and not 36, because each float3 column carries its padding.
static_assert(sizeof(float3x3) == 48 && sizeof(float4x4) == 64);

template <int N>
inline vec<float, N> operator*(const mat<N>& m, const vec<float, N>& v) {
    // A linear combination of the columns weighted by v's components, the column-major product.
    vec<float, N> r = m.columns[0] * v.x + m.columns[1] * v.y;
    if constexpr (N >= 3) r += m.columns[2] * v.z;
    if constexpr (N >= 4) r += m.columns[3] * v.w;
    return r;
}
template <int N>
inline mat<N> operator*(const mat<N>& a, const mat<N>& b) {
    // Column c of the result is a applied to column c of b, so (a * b) * v equals a * (b * v) up
    // to rounding.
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
// Keeps each atomic exactly one 4-byte word wide and lock-free.
static_assert(sizeof(atomic_uint) == 4 && atomic_uint::is_always_lock_free);
static_assert(sizeof(atomic_float) == 4 && atomic_float::is_always_lock_free);
// Only relaxed exists. Every function below ignores its order arguments and uses relaxed, so these
// atomics order no other memory accesses.
enum memory_order { memory_order_relaxed };

template <class T>
inline T atomic_fetch_add_explicit(std::atomic<T>* o, T v, memory_order) {
    // Returns the value held before the addition, as does fetch_sub.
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
    // On failure, compare_exchange_weak reloads cur, and the loop stops once the stored value is
    // no longer below v. Example: the word holds 5. With v = 3 nothing is stored and 5 is
    // returned. With v = 7, 7 is stored and 5 is returned.
    while (cur < v && !o->compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
    return cur;
}
template <class T>
inline T atomic_fetch_min_explicit(std::atomic<T>* o, T v, memory_order) {
    T cur = o->load(std::memory_order_relaxed);
    // The mirror of fetch_max: it stores v only while v is below the current value, and it returns
    // the value seen before.
    while (v < cur && !o->compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
    return cur;
}
template <class T>
inline bool atomic_compare_exchange_weak_explicit(std::atomic<T>* o, T* expected, T desired, memory_order,
                                                  memory_order) {
    // On failure, *expected receives the current value. The weak form may fail spuriously, so
    // callers retry in a loop.
    return o->compare_exchange_weak(*expected, desired, std::memory_order_relaxed);
}

}  // namespace metal
