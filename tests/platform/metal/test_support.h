// Shared set-up of the GPU stand-in's tests: the device, a queue, the test shader library and
// small helpers to build pipelines and read textures back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metal/Metal.h"

namespace metal_test {

// Members are initialised in declaration order, so the device exists before the queue is made from
// it; the library is loaded later, in the constructor body.
struct Gpu {
    MTL::DevicePtr device = MTLCreateSystemDefaultDevice();
    MTL::CommandQueuePtr queue = device->newCommandQueue();
    MTL::LibraryPtr library;

    Gpu() {
        std::string error;
        library = device->newLibraryWithFile(METAL_TEST_LIBRARY, &error);
        // A failed load is a non-fatal test failure that carries the error text; construction
        // still finishes, with library left empty.
        EXPECT_TRUE(library) << error;
    }

    MTL::ComputePipelineStatePtr kernel(const std::string& name) {
        std::string error;
        // Looks the function up by name and builds its pipeline; on failure the test is marked
        // failed and the empty pointer is still returned to the caller.
        auto p = device->newComputePipelineStateWithFunction(library->newFunctionWithName(name), &error);
        EXPECT_TRUE(p) << name << ": " << error;
        return p;
    }

    MTL::RenderPipelineStatePtr pipeline(const std::string& vertex, const std::string& fragment,
                                         std::vector<MTL::PixelFormat> formats) {
        MTL::RenderPipelineDescriptor d;
        d.setVertexFunction(library->newFunctionWithName(vertex));
        d.setFragmentFunction(library->newFunctionWithName(fragment));
        // Format i goes to colour attachment i; attachments past the end of formats keep the
        // descriptor's defaults.
        for (size_t i = 0; i < formats.size(); ++i) d.colorAttachments()[i].setPixelFormat(formats[i]);
        std::string error;
        auto p = device->newRenderPipelineStateWithDescriptor(d, &error);
        EXPECT_TRUE(p) << vertex << "/" << fragment << ": " << error;
        return p;
    }

    MTL::TexturePtr texture(MTL::PixelFormat f, uint32_t w, uint32_t h) {
        auto d = MTL::TextureDescriptor::texture2DDescriptor(f, w, h, false);
        // Read, write and render-target usage together let one texture serve as a kernel input, a
        // kernel output or a render target.
        d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
        return device->newTextureWithDescriptor(d);
    }

    template <class T>
    MTL::BufferPtr buffer(const std::vector<T>& v) {
        // Byte length is element count times sizeof(T), and shared storage lets the CPU reach the
        // data through contents().
        return device->newBufferWithBytes(v.data(), v.size() * sizeof(T), MTL::ResourceStorageModeShared);
    }
};

// All texels of a texture as float4 (through a compute read, so in the shaders' view).
inline std::vector<metal::float4> readBack(Gpu& gpu, const MTL::TexturePtr& t) {
    // One float4 per texel; for example, a 4 x 2 texture needs 8 * 16 = 128 bytes.
    auto out = gpu.device->newBufferWithLength(t->width() * t->height() * sizeof(metal::float4));
    auto cb = gpu.queue->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(gpu.kernel("readTextureKernel"));
    enc->setTexture(t, 0);
    enc->setBuffer(out, 0, 0);
    // The grid equals the texture size, and readTextureKernel stores texel (x, y) at y * width +
    // x, so the buffer fills row by row.
    enc->dispatchThreads(MTL::Size{t->width(), t->height(), 1}, MTL::Size{8, 8, 1});
    enc->endEncoding();
    cb->commit();
    // The wait must come before contents() is read, or the kernel may not have written the buffer
    // yet.
    cb->waitUntilCompleted();
    auto* p = static_cast<const metal::float4*>(out->contents());
    // Copies the texels into a vector so the result does not depend on the buffer staying alive.
    return std::vector<metal::float4>(p, p + t->width() * t->height());
}

}  // namespace metal_test
