// Core Video stand-in: the Metal texture cache. A "cached" texture is a view of the GPU stand-in
// over one plane of a pixel buffer: same memory, the plane's bytes per row, no copy. The view
// retains the pixel buffer through the texture's owner reference; nothing is really cached, so a
// flush has nothing to do.
#include "corevideo/CVBufferInternal.h"

#include "metal/Metal.h"

#include <new>

struct __CVMetalTextureCache {
    std::atomic<long> retainCount{1};
    MTL::DevicePtr device;
};

namespace {

struct MetalTexture : __CVBuffer {
    MTL::TexturePtr texture;
};

}  // namespace

CVReturn CVMetalTextureCacheCreate(CFAllocatorRef, const void*, std::shared_ptr<MTL::Device> metalDevice, const void*,
                                   CVMetalTextureCacheRef* cacheOut) {
    if (!cacheOut) return kCVReturnInvalidArgument;
    *cacheOut = nullptr;
    if (!metalDevice) return kCVReturnInvalidArgument;
    auto* cache = new (std::nothrow) __CVMetalTextureCache;
    if (!cache) return kCVReturnAllocationFailed;
    cache->device = std::move(metalDevice);
    *cacheOut = cache;
    return kCVReturnSuccess;
}

CVReturn CVMetalTextureCacheCreateTextureFromImage(CFAllocatorRef, CVMetalTextureCacheRef textureCache,
                                                   CVImageBufferRef sourceImage, const void*, uint64_t pixelFormat,
                                                   size_t width, size_t height, size_t planeIndex,
                                                   CVMetalTextureRef* textureOut) {
    if (!textureOut) return kCVReturnInvalidArgument;
    *textureOut = nullptr;
    corevideo::PixelBuffer* pb = corevideo::asPixelBuffer(sourceImage);
    if (!textureCache || !pb) return kCVReturnInvalidArgument;
    if (planeIndex >= pb->planes.size()) return kCVReturnInvalidArgument;
    const MTL::UInteger texelBytes = MTL::bytesPerPixel(MTL::PixelFormat(pixelFormat));
    if (texelBytes == 0) return kCVReturnInvalidPixelFormat;
    const corevideo::Plane& plane = pb->planes[planeIndex];
    const corevideo::FormatInfo* info = corevideo::formatInfo(pb->format);
    const size_t planeRowBytes = plane.width * (info ? info->bytesPerSample[planeIndex] : 1);
    if (width == 0 || height == 0 || width * texelBytes > planeRowBytes || height > plane.height)
        return kCVReturnInvalidArgument;

    MTL::TextureDescriptor desc =
        MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormat(pixelFormat), width, height, false);
    desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
    desc.setStorageMode(MTL::StorageModeShared);
    // The owner keeps the pixel buffer (and so its memory) alive as long as the texture.
    CVPixelBufferRetain(pb);
    std::shared_ptr<void> owner(static_cast<void*>(pb),
                                [](void* p) { CVPixelBufferRelease(static_cast<CVPixelBufferRef>(p)); });
    MTL::TexturePtr texture =
        textureCache->device->newTextureWithDescriptor(desc, plane.base, plane.bytesPerRow, owner);
    if (!texture) return kCVReturnError;
    auto* mt = new (std::nothrow) MetalTexture;
    if (!mt) return kCVReturnAllocationFailed;
    mt->texture = std::move(texture);
    *textureOut = mt;
    return kCVReturnSuccess;
}

std::shared_ptr<MTL::Texture> CVMetalTextureGetTexture(CVMetalTextureRef image) {
    auto* mt = dynamic_cast<MetalTexture*>(image);
    return mt ? mt->texture : nullptr;
}

void CVMetalTextureCacheFlush(CVMetalTextureCacheRef, CVOptionFlags) {}

CVMetalTextureCacheRef CVMetalTextureCacheRetain(CVMetalTextureCacheRef textureCache) {
    if (textureCache) textureCache->retainCount.fetch_add(1, std::memory_order_relaxed);
    return textureCache;
}

void CVMetalTextureCacheRelease(CVMetalTextureCacheRef textureCache) {
    if (textureCache && textureCache->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete textureCache;
}
