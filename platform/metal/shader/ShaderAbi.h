// The shader library's interface with the CPU GPU: the bindings a shader invocation sees (Args),
// the descriptor each registered function exports, and the batch records the rasterizer hands the
// fragment wrappers. Part of the shader-side header (ShaderTypes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "metal/shader/ShaderLanguage.h"
#include "metal/shader/Texture.h"

namespace metal {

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
}  // namespace abi

}  // namespace metal
