// One BGRA picture shared between the CPU and GPU texture views (see FrameData.h).
#include "FrameData.h"

bool FrameData::createFrame(int32_t w, int32_t h) {
    destroyFrame();
    width = w;
    height = h;
    if (w <= 0 || h <= 0) return false;
    CVPixelBufferAttributes attributes;
    attributes.ioSurfaceBacked = true;
    attributes.metalCompatibility = true;
    if (CVPixelBufferCreate(kCFAllocatorDefault, static_cast<size_t>(w), static_cast<size_t>(h), kCVPixelFormatType_32BGRA, &attributes,
                            &pixelBuffer) != kCVReturnSuccess) {
        pixelBuffer = nullptr;
        return false;
    }
    return true;
}

void FrameData::destroyFrame() {
    if (pixelBuffer) {
        CVPixelBufferRelease(pixelBuffer);
        pixelBuffer = nullptr;
    }
}
