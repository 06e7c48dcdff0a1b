// stitching_utils: texture operations of the stitching library, encoded into the shared
// context's current command buffer (nothing here commits: results are ready after the caller's
// next commit), pixel buffers shared by the CPU and the GPU, and a debug read-back.
//
// Sources are bound by index and the shaders sample them themselves (bilinear, clamped).
// Render helpers draw the full-screen quad at the destination's size, so they also resize.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config/StitcherSharedContext.h"
#include "corevideo/CoreVideo.h"

namespace stitching_utils {

using ContextPtr = std::shared_ptr<stitching_modules::StitcherSharedContext>;

// dst becomes a texel-exact copy of src (same size and pixel format, asserted).
void CopyTo(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, const ContextPtr& context);
// src resampled over the whole of dst (same pixel format, asserted). Four-channel, R8Unorm and
// R32Float sources; any other throws std::runtime_error.
void ResizeTexture(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, const ContextPtr& context);
// Gaussian blur of sigma 1.5 source texels, resampled to dst's size; four-channel sources only.
void GaussianBlurTexture(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, const ContextPtr& context);
// Both blurs of a pair in one pass (one job for the workers instead of two): the same pixels as
// two calls of GaussianBlurTexture. The sources share one size, and so do the destinations.
void GaussianBlurTexturePair(const MTL::TexturePtr& src0, const MTL::TexturePtr& src1, const MTL::TexturePtr& dst0,
                             const MTL::TexturePtr& dst1, const ContextPtr& context);
// Grey value of src's colour into the R8Unorm dst.
void CvtContextMask(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, const ContextPtr& context);
// Unnormalised 3 x 3 Sobel of the grey levels (0..255) of an R8Unorm src into an R32Float dst.
void SobelX(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, const ContextPtr& context);
void SobelY(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, const ContextPtr& context);
// dst = src resampled at the corresponding position, times scale (same pixel format, asserted).
void ResizeWithRescale(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, float scale, const ContextPtr& context);

// A new CPU/GPU pixel buffer (caller releases it), or null with a message on standard output.
CVPixelBufferRef setupPixelBufferRef(int width, int height, uint32_t pixel_format);
// A texture viewing plane 0 of a one-component pixel buffer (R8Unorm for 8-bit, R32Float for
// float); it keeps the buffer alive. Null when no view can be made.
MTL::TexturePtr TextureOverPixelBuffer(const MTL::DevicePtr& device, CVPixelBufferRef buffer);

// An RGBA image of a texture's contents, for debugging.
struct SeamImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;  // 4 bytes per pixel, rows top to bottom
};
std::shared_ptr<SeamImage> CvtTex2UIImage(const MTL::TexturePtr& texture);

}  // namespace stitching_utils
