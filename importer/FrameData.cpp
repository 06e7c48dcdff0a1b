// One BGRA picture shared between the CPU and GPU texture views (see FrameData.h).
#include "FrameData.h"

// Releases any previous objects, then records the size even when it is invalid. It builds an
// IOSurface-backed BGRA pixel buffer, a Metal texture cache on the default device, and a texture
// view of that buffer, so CPU writes and GPU reads share one memory. A false return can leave the
// earlier objects held until destroyFrame.
bool FrameData::createFrame(int32_t w, int32_t h) {
    destroyFrame();
    width = w;
    height = h;
    if (w <= 0 || h <= 0) return false;
    CVPixelBufferAttributes attributes;
    attributes.ioSurfaceBacked = true;
    attributes.metalCompatibility = true;
    if (CVPixelBufferCreate(kCFAllocatorDefault, static_cast<size_t>(w), static_cast<size_t>(h),
                            kCVPixelFormatType_32BGRA, &attributes, &pixelBuffer) != kCVReturnSuccess) {
        pixelBuffer = nullptr;
        return false;
    }
    device = MTLCreateSystemDefaultDevice();
    if (!device ||
        CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, device, nullptr, &textureCache) != kCVReturnSuccess) {
        textureCache = nullptr;
        return false;
    }
    if (CVMetalTextureCacheCreateTextureFromImage(kCFAllocatorDefault, textureCache, pixelBuffer, nullptr,
                                                  MTL::PixelFormatBGRA8Unorm, static_cast<size_t>(w),
                                                  static_cast<size_t>(h), 0, &cvTexture) != kCVReturnSuccess) {
        cvTexture = nullptr;
        return false;
    }
    texture = CVMetalTextureGetTexture(cvTexture);
    return texture != nullptr;
}

// Releases the texture wrapper before the buffer it views and the cache last. texture is owned
// through cvTexture, and device is not released here.
void FrameData::destroyFrame() {
    if (cvTexture) {
        CVBufferRelease(cvTexture);
        cvTexture = nullptr;
    }
    if (pixelBuffer) {
        CVPixelBufferRelease(pixelBuffer);
        pixelBuffer = nullptr;
    }
    if (textureCache) {
        CVMetalTextureCacheRelease(textureCache);
        textureCache = nullptr;
    }
}
