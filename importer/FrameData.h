// FrameData: one decoded (or rendered) picture: BGRA pixels in a pixel buffer that a GPU texture
// views without a copy, with the time of the frame index it was decoded for.
//
// createFrame makes the pixel buffer (IOSurface-backed, Metal-compatible), a texture cache on the
// system's default GPU device, and through it a BGRA8Unorm texture over plane 0: what the
// decoder's pixel transfer writes into the buffer is what the renderer samples from the texture.
//
// A video decoder owns a ring of three; the worker reads `timeUs` and the texture of a frame it
// took and must be done with it before it takes the next frame of the same decoder. A frame whose
// `timeUs` is kNoPicture is the decoder's answer to a request that has no picture (an index at or
// beyond the end of the stream); its pixels are stale and must not be used.
#pragma once

#include <cstdint>

#include "corevideo/CoreVideo.h"
#include "metal/Metal.h"

struct FrameData {
    static constexpr int64_t kNoPicture = -1;

    int32_t width = 0;
    int32_t height = 0;
    int64_t timeUs = 0;
    // The frame index (rank in presentation order) this frame answers; -1 before any.
    int32_t frameIndex = -1;
    // Set to the identity for the frames the CPU dewarp worker emits; nothing else uses it.
    float rotation[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    MTL::DevicePtr device;                          // the system default device
    CVPixelBufferRef pixelBuffer = nullptr;         // 'BGRA', owned
    CVMetalTextureCacheRef textureCache = nullptr;  // owned
    CVMetalTextureRef cvTexture = nullptr;          // the cache's view of plane 0, owned
    MTL::TexturePtr texture;                        // BGRA8Unorm over the pixel buffer's memory

    FrameData() = default;
    ~FrameData() { destroyFrame(); }
    FrameData(const FrameData&) = delete;
    FrameData& operator=(const FrameData&) = delete;

    // Creates the BGRA pixel buffer of width x height and its texture view. Returns false when a
    // step fails; the later members then stay empty (a frame without a pixel buffer is skipped by
    // the decoders' conversion).
    bool createFrame(int32_t width, int32_t height);
    // Releases the texture view, the pixel buffer and the cache. The texture and device references
    // go with the FrameData itself.
    void destroyFrame();
};
