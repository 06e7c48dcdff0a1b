// Debug image dumps to PNG (see debug_dump.h).
//
// savePixelBuffer un-premultiplies the buffer's colours into a private copy (the buffer is only
// read). saveMTLTexture goes through the GPU stand-in: it encodes a bilinear scale into an RGBA8
// texture of the output size on a command buffer of its own, commits and waits, then reads the
// texture's bytes.
#include "log/debug_dump.h"

#include "foundation/Foundation.h"
#include "imageio/PngFile.h"
#include "mps/MPS.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

// Always returns false, so each check can end with `return failed(path)`; a null path is logged as
// "(null)" instead of being passed to the format.
bool failed(const char* path) {
    NSLog("Failed to write image to %s", path ? path : "(null)");
    return false;
}

}  // namespace

bool savePixelBuffer(CVPixelBufferRef pixelBuffer, const char* path) {
    if (!pixelBuffer || !path || !*path) return failed(path);
    // Only 32-bit BGRA is read, because the loop below steps four bytes per pixel and takes alpha
    // from byte 3.
    if (CVPixelBufferGetPixelFormatType(pixelBuffer) != kCVPixelFormatType_32BGRA) return failed(path);
    if (CVPixelBufferLockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) return failed(path);
    const size_t w = CVPixelBufferGetWidth(pixelBuffer), h = CVPixelBufferGetHeight(pixelBuffer);
    const size_t bpr = CVPixelBufferGetBytesPerRow(pixelBuffer);
    const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer));
    // The copy is tightly packed at w * 4 bytes per row, while source rows are bpr bytes apart and
    // may carry padding.
    std::vector<uint8_t> straight(w * h * 4);
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* s = base + y * bpr;
        uint8_t* d = straight.data() + y * w * 4;
        for (size_t x = 0; x < w; ++x, s += 4, d += 4) {
            const unsigned a = s[3];
            d[3] = uint8_t(a);
            // Un-premultiplies with rounding: colour 100 at alpha 128 gives (25500 + 64) / 128 =
            // 199; colour 200 at alpha 100 would give 510 and is clamped to 255; alpha 0 gives
            // black and alpha 255 copies as is.
            for (int c = 0; c < 3; ++c)
                d[c] = a == 255 ? s[c] : a == 0 ? 0 : uint8_t(std::min(255u, (s[c] * 255u + a / 2) / a));
        }
    }
    CVPixelBufferUnlockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly);
    if (!imageio::writePngFile(path, straight.data(), int(w), int(h), w * 4, imageio::PngPixelFormat::BGRA8))
        return failed(path);
    return true;
}

bool saveMTLTexture(const MTL::TexturePtr& texture, const char* path, float scale) {
    // Writing the test as !(scale > 0) also refuses a NaN scale.
    if (!texture || !path || !*path || !(scale > 0.0f)) return failed(path);
    // For example, a 1920-wide texture at scale 0.5 gives 960, while a 1-pixel side at scale 0.4
    // rounds to 0 and is refused below.
    const long outW = std::lround(double(texture->width()) * scale);
    const long outH = std::lround(double(texture->height()) * scale);
    MTL::DevicePtr device = texture->device();
    if (!device) device = MTLCreateSystemDefaultDevice();
    if (outW <= 0 || outH <= 0 || !device) return failed(path);

    MTL::TextureDescriptor desc = MTL::TextureDescriptor::texture2DDescriptor(
        MTL::PixelFormatRGBA8Unorm, MTL::UInteger(outW), MTL::UInteger(outH), false);
    desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
    MTL::TexturePtr out = device->newTextureWithDescriptor(desc);
    MTL::CommandQueuePtr queue = device->newCommandQueue();
    MTL::CommandBufferPtr cmd = queue ? queue->commandBuffer() : nullptr;
    if (!out || !cmd) return failed(path);
    MPSImageBilinearScale scaler(device);
    scaler.encodeToCommandBuffer(cmd, texture, out);
    cmd->commit();
    // The wait comes before getBytes because the output texture holds the scaled picture only once
    // the GPU work has finished.
    cmd->waitUntilCompleted();
    if (cmd->status() != MTL::CommandBufferStatusCompleted) return failed(path);

    std::vector<uint8_t> rgba(size_t(outW) * outH * 4);
    // Reads mip level 0 of the whole output into a buffer packed at outW * 4 bytes per row, the
    // same stride passed to the PNG writer.
    out->getBytes(rgba.data(), MTL::UInteger(outW) * 4, MTL::Region::Make2D(0, 0, outW, outH), 0);
    if (!imageio::writePngFile(path, rgba.data(), int(outW), int(outH), size_t(outW) * 4,
                               imageio::PngPixelFormat::RGBA8))
        return failed(path);
    return true;
}
