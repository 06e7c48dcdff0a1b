// Internals shared by the CPU GPU's sources: the command list behind a command buffer, the
// record of one draw, and the entry points of the rasterizer and the compute dispatch.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "metal/Metal.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace MTL {

struct LoadedLibrary {
    void* handle = nullptr;
    std::string path;
    ~LoadedLibrary();
};

namespace detail {

// Commands recorded by the encoders of one command buffer, run in order at commit.
struct CommandList {
    std::weak_ptr<Device> device;
    std::mutex mutex;
    std::vector<std::function<void()>> commands;
    bool closed = false;  // committed: encoders record nothing more

    void add(std::function<void()> cmd) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!closed) commands.push_back(std::move(cmd));
    }
};

// The rows a band selection keeps. Given rows [first, end); a draw widens the part of them inside
// its drawable rectangle to whole bands, [s0, s1), and keeps those rows (Touching) or all others
// (ClearOf). Before the band split is known s0 = first and s1 = end.
struct RowSelection {
    BandSelection mode = BandSelectionAll;
    int64_t first = 0, end = 0;

    // Calls fn(a, b) for each run [a, b) of kept rows within [lo, hi).
    template <class Fn>
    void forRuns(int64_t lo, int64_t hi, int64_t s0, int64_t s1, Fn&& fn) const {
        auto run = [&](int64_t a, int64_t b) {
            a = std::max(a, lo);
            b = std::min(b, hi);
            if (a < b) fn(a, b);
        };
        if (mode == BandSelectionAll) {
            run(lo, hi);
        } else if (mode == BandSelectionTouching) {
            run(s0, s1);
        } else {
            run(lo, s0);
            run(std::max(s0, s1), hi);
        }
    }
};

// A load action clear of one attachment. The first draw of the pass takes it over (`absorbed`)
// and clears band by band just before drawing into the band, while the rows are hot in the
// cache; otherwise the clear command itself fills the texture.
struct PendingClear {
    TexturePtr texture;
    ClearColor color;
    bool absorbed = false;
    RowSelection rows;  // the encoder's band selection, for a clear no draw takes over
};

// Everything one draw needs, captured when it is encoded.
struct DrawCall {
    std::vector<std::shared_ptr<PendingClear>> clears;  // to do before drawing (first draw only)
    RenderPipelineStatePtr pipeline;
    std::array<TexturePtr, 2> targets;  // colour attachments 0 and 1 (either may be empty)
    Viewport viewport;
    bool scissorSet = false;
    ScissorRect scissor;
    CullMode cull = CullModeNone;
    Winding winding = WindingClockwise;
    PrimitiveType type = PrimitiveTypeTriangle;
    UInteger first = 0;  // first vertex (direct draws)
    UInteger count = 0;  // vertices or indices
    BufferPtr indices;   // indexed draws
    IndexType indexType = IndexTypeUInt32;
    UInteger indexOffset = 0;
    StageBindings vertex, fragment;
    RowSelection rows;
};

void executeDraw(const DrawCall& draw);
// The calling thread's draw memory: bytes held, and all of it given back.
size_t drawMemoryBytes();
void trimDrawMemory();
void executeDispatch(const ComputePipelineStatePtr& pipeline, const StageBindings& bindings, Size grid, Size group);
// Floating-point mode of the render stages, as on the GPU: subnormal inputs read as zero and
// subnormal results become zero, for as long as the guard lives on the running thread. Besides
// matching the device, it keeps the CPU off its slow subnormal path: vertex records carry their
// padding floats (whatever the vertex function left there) through interpolation, and tiny
// garbage values there made a frame several times slower.
class ShaderFloatMode {
public:
#if defined(__SSE2__)
    ShaderFloatMode() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }  // FTZ | DAZ
    ~ShaderFloatMode() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
#endif
};

// Fill a whole texture with one colour (load action clear), or rows [y0, y1) of it.
void clearTexture(const TexturePtr& texture, const ClearColor& color);
// The rows of a texture a selection keeps, with the given rows not widened to bands.
void clearSelectedRows(const TexturePtr& texture, const ClearColor& color, const RowSelection& rows);
void clearRows(const TexturePtr& texture, const ClearColor& color, UInteger y0, UInteger y1);

}  // namespace detail
}  // namespace MTL
