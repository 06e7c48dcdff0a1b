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

static float4 benchSampleFragment(const GridOut& in, const Args& args) {
    constexpr sampler s(filter::linear, address::clamp_to_edge);
    return args.texture(0).sample(s, in.texCoord);
}
SHADER_FRAGMENT(benchSampleFragment)

static float4 benchCoordFragment(const GridOut& in, const Args&) { return float4(in.texCoord, 0.0f, 1.0f); }
SHADER_FRAGMENT(benchCoordFragment)
