// Shader library of the GPU stand-in's tests: small vertex, fragment and compute functions whose
// results the tests know in advance.
#include <cstring>

#include "metal/shader/ShaderTypes.h"

using namespace metal;

// ---- vertex functions -------------------------------------------------------------------------

struct ColorOut {
    float4 position;
    float4 color;
};

// buffer 0: float4 clip positions; buffer 1: float4 per-vertex values.
static ColorOut passVertex(uint vid, const Args& args) {
    return {args.buffer<const float4>(0)[vid], args.buffer<const float4>(1)[vid]};
}
SHADER_VERTEX(passVertex)

// buffer 0: float4 positions; buffer 1: float4 values; buffer 2: float4x4 applied to the position.
static ColorOut matrixVertex(uint vid, const Args& args) {
    const float4x4& m = args.constant<float4x4>(2);
    return {m * args.buffer<const float4>(0)[vid], args.buffer<const float4>(1)[vid]};
}
SHADER_VERTEX(matrixVertex)

struct TexOut {
    float4 position;
    float2 texCoord;
};

// buffer 0: records of a float4 position and a float4 texture coordinate (32 bytes).
static TexOut quadVertex(uint vid, const Args& args) {
    const float4* rec = args.buffer<const float4>(0) + 2 * vid;
    return {rec[0], rec[1].xy()};
}
SHADER_VERTEX(quadVertex)

// buffer 0: float4 positions; buffer 1: float2 texture coordinates.
static TexOut gridVertex(uint vid, const Args& args) {
    return {args.buffer<const float4>(0)[vid], args.buffer<const float2>(1)[vid]};
}
SHADER_VERTEX(gridVertex)

// ---- fragment functions -----------------------------------------------------------------------

static float4 colorFragment(const ColorOut& in, const Args&) { return in.color; }
SHADER_FRAGMENT(colorFragment)

struct TwoColors {
    float4 c0;
    float4 c1;
};
static TwoColors twoColorFragment(const ColorOut& in, const Args&) { return {in.color, float4(1.0f) - in.color}; }
SHADER_FRAGMENT(twoColorFragment)

// Counts how often each pixel is shaded: buffer 0 holds one atomic word per pixel, bytes 1 the
// row length. Returns the interpolated colour.
static float4 countFragment(const ColorOut& in, const Args& args) {
    const uint width = args.constant<uint>(1);
    const uint x = uint(in.position.x), y = uint(in.position.y);
    atomic_fetch_add_explicit(args.buffer<atomic_uint>(0) + y * width + x, 1u, memory_order_relaxed);
    return in.color;
}
SHADER_FRAGMENT(countFragment)

// The fragment's window position (pixel centre x, y; depth; 1/w).
static float4 positionFragment(const ColorOut& in, const Args&) { return in.position; }
SHADER_FRAGMENT(positionFragment)

// Texture 0 sampled at the texture coordinate, linear filtering, clamped to edge.
static float4 sampleLinearFragment(const TexOut& in, const Args& args) {
    constexpr sampler s(filter::linear, address::clamp_to_edge);
    return args.texture(0).sample(s, in.texCoord);
}
SHADER_FRAGMENT(sampleLinearFragment)

static float4 texCoordFragment(const TexOut& in, const Args&) { return float4(in.texCoord, 0.0f, 1.0f); }
SHADER_FRAGMENT(texCoordFragment)

// ---- fragment functions with a span form, and their one-pixel twins ---------------------------

// A colour from every input (window position, depth, 1/w, the varyings), partly outside [0, 1]
// when the varyings are: a pixel shaded with another's inputs, or stored at another's place,
// shows in it.
static float4 mixColor(const ColorOut& in) {
    return float4(fract(in.position.x * 0.137f + in.color.x), fract(in.position.y * 0.071f) + in.color.y - 0.5f,
                  in.color.z * in.position.w, in.position.z + in.color.w);
}
static TwoColors mixColors(const ColorOut& in) {
    const float4 c = mixColor(in);
    return {c, float4(c.w, 1.0f - c.z, c.y * in.color.x, c.x)};
}

// Words of buffer 0, when bound: span calls with a full chunk of 64 pixels; calls with more, or
// (for a one-row span function) with pixels that are not one row's consecutive run; calls with
// pixels of several rows.
static void countSpan(const ColorOut* in, uint n, const Args& args, bool oneRow) {
    atomic_uint* counts = args.buffer<atomic_uint>(0);
    if (!counts) return;
    bool run = true, rows = false;
    for (uint i = 1; i < n; ++i) {
        run = run && in[i].position.y == in[0].position.y && in[i].position.x == in[0].position.x + float(i);
        rows = rows || in[i].position.y != in[0].position.y;
    }
    if (n == 64) atomic_fetch_add_explicit(counts, 1u, memory_order_relaxed);
    if (n > 64 || (oneRow && !run)) atomic_fetch_add_explicit(counts + 1, 1u, memory_order_relaxed);
    if (rows) atomic_fetch_add_explicit(counts + 2, 1u, memory_order_relaxed);
}

// A span form of mix: counts its call, then the colours last pixel first (the order within a span
// is the span function's own).
template <class Out, Out (*Mix)(const ColorOut&), bool kOneRow>
static void mixSpanOf(const ColorOut* in, uint n, const Args& args, Out* out) {
    countSpan(in, n, args, kOneRow);
    for (uint i = n; i-- > 0;) out[i] = Mix(in[i]);
}

static float4 mixFragment(const ColorOut& in, const Args&) { return mixColor(in); }
SHADER_FRAGMENT(mixFragment)
static float4 mixSpanFragment(const ColorOut& in, const Args&) { return mixColor(in); }
static void mixSpan(const ColorOut* in, uint n, const Args& args, float4* out) {
    mixSpanOf<float4, mixColor, true>(in, n, args, out);
}
SHADER_FRAGMENT_SPAN(mixSpanFragment, mixSpan)
static float4 mixRowsSpanFragment(const ColorOut& in, const Args&) { return mixColor(in); }
static void mixRowsSpan(const ColorOut* in, uint n, const Args& args, float4* out) {
    mixSpanOf<float4, mixColor, false>(in, n, args, out);
}
SHADER_FRAGMENT_SPAN_ROWS(mixRowsSpanFragment, mixRowsSpan)

static TwoColors mixTwoFragment(const ColorOut& in, const Args&) { return mixColors(in); }
SHADER_FRAGMENT(mixTwoFragment)
static TwoColors mixTwoSpanFragment(const ColorOut& in, const Args&) { return mixColors(in); }
static void mixTwoSpan(const ColorOut* in, uint n, const Args& args, TwoColors* out) {
    mixSpanOf<TwoColors, mixColors, true>(in, n, args, out);
}
SHADER_FRAGMENT_SPAN(mixTwoSpanFragment, mixTwoSpan)
static TwoColors mixTwoRowsSpanFragment(const ColorOut& in, const Args&) { return mixColors(in); }
static void mixTwoRowsSpan(const ColorOut* in, uint n, const Args& args, TwoColors* out) {
    mixSpanOf<TwoColors, mixColors, false>(in, n, args, out);
}
SHADER_FRAGMENT_SPAN_ROWS(mixTwoRowsSpanFragment, mixTwoRowsSpan)

// A colour from the varyings x, y and w alone (z is not read), partly outside [0, 1]: the twins of
// a lanes form, which gets no position.
static float4 mixVaryings(const ColorOut& in) {
    return float4(fract(in.color.x * 3.1f), in.color.y * in.color.w, in.color.x - in.color.w, in.color.y + 0.25f);
}
static float4 mixVaryingsFragment(const ColorOut& in, const Args&) { return mixVaryings(in); }
SHADER_FRAGMENT(mixVaryingsFragment)
// Its lanes form, of varyings x, y and w. Word 1 of buffer 0, when bound, counts calls whose lanes
// break the form's promises: a call of no pixel or more than a chunk, a lane made for z, a lane
// whose floats from n up to the next eight are not the last pixel's.
static float4 mixLanesFragment(const ColorOut& in, const Args&) { return mixVaryings(in); }
static void mixLanes(const float* const* v, uint n, const Args& args, float4* out) {
    bool bad = n == 0 || n > 64 || v[2] != nullptr;
    for (const int j : {0, 1, 3})
        for (uint i = n; i % 8 != 0 && n != 0; ++i) bad = bad || std::memcmp(v[j] + i, v[j] + n - 1, 4) != 0;
    if (atomic_uint* counts = args.buffer<atomic_uint>(0); counts && bad)
        atomic_fetch_add_explicit(counts + 1, 1u, memory_order_relaxed);
    for (uint i = 0; i < n; ++i) {
        ColorOut in{};
        in.color = float4(v[0][i], v[1][i], 0.0f, v[3][i]);
        out[i] = mixVaryings(in);
    }
}
SHADER_FRAGMENT_LANES(mixLanesFragment, mixLanes, 0xb)

// ---- kernels ----------------------------------------------------------------------------------

// buffer 0: one uint per grid position = x + 1000 y + 1000000 z; buffer 1: atomic count of calls.
static void gridKernel(uint3 gid, const Args& args) {
    const uint3 n = args.threadsPerGrid;
    args.buffer<uint>(0)[(gid.z * n.y + gid.y) * n.x + gid.x] = gid.x + 1000u * gid.y + 1000000u * gid.z;
    atomic_fetch_add_explicit(args.buffer<atomic_uint>(1), 1u, memory_order_relaxed);
}
SHADER_KERNEL(gridKernel)

// Histogram of buffer 0 (uint values) into buffer 1 bins (bytes 2: bin count) with atomic adds,
// and the float sum of all values into buffer 3.
static void histogramKernel(uint gid, const Args& args) {
    const uint v = args.buffer<const uint>(0)[gid];
    const uint bins = args.constant<uint>(2);
    atomic_fetch_add_explicit(args.buffer<atomic_uint>(1) + v % bins, 1u, memory_order_relaxed);
    atomic_fetch_add_explicit(args.buffer<atomic_float>(3), float(v), memory_order_relaxed);
}
SHADER_KERNEL(histogramKernel)

// Texture 0 -> float4 buffer 0 (one texel per thread, row-major).
static void readTextureKernel(uint2 gid, const Args& args) {
    args.buffer<float4>(0)[gid.y * args.threadsPerGrid.x + gid.x] = args.texture(0).read(gid);
}
SHADER_KERNEL(readTextureKernel)

// float4 buffer 0 -> texture 0.
static void writeTextureKernel(uint2 gid, const Args& args) {
    args.texture(0).write(args.buffer<const float4>(0)[gid.y * args.threadsPerGrid.x + gid.x], gid);
}
SHADER_KERNEL(writeTextureKernel)

// Samples texture 0 at the float2 coordinates of buffer 0 into float4 buffer 1, with the sampler
// chosen by bytes 2 (uint: bit 0 linear, bits 1-2 the address mode).
static void sampleKernel(uint gid, const Args& args) {
    const uint mode = args.constant<uint>(2);
    sampler s;
    s.filt = (mode & 1u) ? filter::linear : filter::nearest;
    s.sAddr = s.tAddr = address((mode >> 1) & 3u);
    args.buffer<float4>(1)[gid] = args.texture(0).sample(s, args.buffer<const float2>(0)[gid]);
}
SHADER_KERNEL(sampleKernel)
