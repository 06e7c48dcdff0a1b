// Shaders of the tests' own under the rectangle passes' function names. They draw nothing of a
// picture: each fragment writes what it finds in a few binding slots, so that a test reads back
// which object each render method bound where. Every reported number n is written as n / 255, so
// it reads back as the byte n:
//   a texture slot    -> the red byte of its texel (1, 1), 255 when the slot is empty;
//   a buffer slot     -> 100 x its first float, 255 when the slot is empty;
//   fragment buffer 0 -> its first uint32 (the padding record's input height).
#include <cmath>

#include "metal/shader/ShaderTypes.h"

using namespace metal;

namespace {

constexpr float kEmpty = 255.0f;

struct VertexOut {
    float4 position;
    float v1, v2, v3, pad;  // 100 x the first float of vertex slots 1, 2 and 3
};

struct TwoColours {
    float4 c0, c1;
};

float firstFloat(const Args& args, int slot) {
    const float* p = args.buffer<const float>(slot);
    return p ? 100.0f * p[0] : kEmpty;
}

VertexOut reportVertex(uint vid, const Args& args) {
    const float* v = args.buffer<const float>(0) + 4 * vid;
    return {float4(v[0], v[1], 0.0f, 1.0f), firstFloat(args, 1), firstFloat(args, 2), firstFloat(args, 3), 0.0f};
}

float tex(const Args& args, int slot) {
    const texture2d& t = args.texture(slot);
    return t.valid() ? std::round(t.read(uint2(1u, 1u)).x * 255.0f) : kEmpty;
}

float paddingHeight(const Args& args) {
    const uint32_t* p = args.buffer<const uint32_t>(0);
    return p ? float(p[0]) : kEmpty;
}

float4 bytes(float a, float b, float c, float d) { return float4(a, b, c, d) / 255.0f; }

}  // namespace

// The seam-strip label ("rect.eisCpuMask"): fragment bytes 1 an int32; two colour attachments.
static VertexOut rectEisCpuSeamVertexShader(uint vid, const Args& args) { return reportVertex(vid, args); }
SHADER_VERTEX(rectEisCpuSeamVertexShader)
// Per-lens textures: the six texture slots, the int at F1, the padding height.
static TwoColours rectEisCpuMaskSamplingShader(const VertexOut&, const Args& args) {
    return {bytes(tex(args, 0), tex(args, 1), tex(args, 2), tex(args, 3)),
            bytes(tex(args, 4), tex(args, 5), float(args.constant<int32_t>(1)), paddingHeight(args))};
}
SHADER_FRAGMENT(rectEisCpuMaskSamplingShader)
// One texture for both lenses: the vertex slots, in attachment 0 and again in attachment 1.
static TwoColours rectEisCpuMaskSamplingShader2(const VertexOut& in, const Args&) {
    return {bytes(in.v1, in.v2, in.v3, 0.0f), bytes(in.v1, in.v2, in.v3, 0.0f)};
}
SHADER_FRAGMENT(rectEisCpuMaskSamplingShader2)

// The cylinder-picture label ("rect.eisCpuCylinder"): fragment bytes 1 a float, 2 an int32.
static VertexOut rectEisCpuCylinderVertexShader(uint vid, const Args& args) { return reportVertex(vid, args); }
SHADER_VERTEX(rectEisCpuCylinderVertexShader)
static float4 rectEisCpuCylinderSamplingShader(const VertexOut&, const Args& args) {
    return bytes(tex(args, 0), tex(args, 1), tex(args, 2), tex(args, 3));
}
SHADER_FRAGMENT(rectEisCpuCylinderSamplingShader)
static float4 rectEisCpuCylinderSamplingShader2(const VertexOut&, const Args& args) {
    return bytes(tex(args, 4), paddingHeight(args), 100.0f * args.constant<float>(1), float(args.constant<int32_t>(2)));
}
SHADER_FRAGMENT(rectEisCpuCylinderSamplingShader2)
