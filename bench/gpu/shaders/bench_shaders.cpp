// Shader library of the GPU benchmark: a grid mesh with per-vertex texture coordinates and a
// fragment that samples the source bilinearly, as the remap and rotation passes do; and a fragment
// that only writes its texture coordinate (what the rasterizer and the store cost on their own).
#include "metal/shader/ShaderTypes.h"

using namespace metal;

struct GridOut {
    float4 position;
    float2 texCoord;
};

// buffer 0: float4 positions; buffer 1: float2 texture coordinates.
static GridOut benchGridVertex(uint vid, const Args& args) {
    return {args.buffer<const float4>(0)[vid], args.buffer<const float2>(1)[vid]};
}
SHADER_VERTEX(benchGridVertex)

constexpr sampler kLinear(filter::linear, address::clamp_to_edge);

static float4 benchSampleFragment(const GridOut& in, const Args& args) {
    return args.texture(0).sample(kLinear, in.texCoord);
}

// The same over a span: for an 8-bit source, the coordinate steps of four pixels at a time in
// SSE lanes (each colour the one-pixel colour to the bit; a last four cut short repeats the span's
// last pixel in its spare lanes), the texels of the whole span prefetched, then the fetches and
// blends; otherwise one by one. The picture pass of the importer runs the same steps.
static void benchSampleSpan(const GridOut* in, uint n, const Args& args, float4* out) {
    const texture2d& src = args.texture(0);
    uint i = 0;
#if defined(__SSE2__)
    if (src.lanes8x4(kLinear)) {
        texture2d::Taps8x4 taps[abi::kFragmentChunk / 4];
        for (uint j = 0; j < n; j += 4) {
            auto at = [&](uint k) { return in[j + k < n ? j + k : n - 1].texCoord; };
            const float2 a = at(0), b = at(1), c = at(2), d = at(3);
            src.taps8x4(kLinear, _mm_setr_ps(a.x, b.x, c.x, d.x), _mm_setr_ps(a.y, b.y, c.y, d.y), taps[j / 4]);
            src.prefetch8x4(taps[j / 4], n - j < 4 ? n - j : 4);
        }
        for (; i < n; i += 4) src.fetch8x4(taps[i / 4], out + i, n - i < 4 ? n - i : 4);
    }
#endif
    for (; i < n; ++i) out[i] = benchSampleFragment(in[i], args);
}
SHADER_FRAGMENT_SPAN_ROWS(benchSampleFragment, benchSampleSpan)

static float4 benchCoordFragment(const GridOut& in, const Args&) { return float4(in.texCoord, 0.0f, 1.0f); }
SHADER_FRAGMENT(benchCoordFragment)
