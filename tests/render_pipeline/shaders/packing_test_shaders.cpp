// The two compute functions of the render shader library that the pipeline base dispatches, in a
// small library of the tests' own, so that the packing of compensation data is checked against the
// contract whatever the shipped library does inside.
#include "metal/shader/ShaderTypes.h"

using namespace metal;

// Channel k of texel (x, y) = element y x width + x of buffer k, for k below the buffer count.
static void combineBuffers(uint2 gid, const Args& args) {
    const uint32_t count = args.constant<uint32_t>(4);
    const uint32_t width = args.constant<uint32_t>(5);
    const size_t element = size_t(gid.y) * width + gid.x;
    float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (uint32_t k = 0; k < count && k < 4; ++k) {
        if ((element + 1) * sizeof(float) <= args.bufferLength(int(k)))
            v[k] = args.buffer<const float>(int(k))[element];
    }
    args.texture(0).write(float4(v[0], v[1], v[2], v[3]), gid);
}
SHADER_KERNEL(combineBuffers)

static void convert32To16Texture(uint2 gid, const Args& args) { args.texture(1).write(args.texture(0).read(gid), gid); }
SHADER_KERNEL(convert32To16Texture)
