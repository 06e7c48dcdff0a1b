// Texture helpers of the stitching library: one blit, render pass or dispatch each, encoded into
// the shared command buffer with the pipelines of ImgProcLibs.
#include "imgproc.h"

#include <cstdio>
#include <stdexcept>

#include "config/SWAssert.h"

namespace stitching_utils {

using stitching_modules::StitcherSharedContext;

namespace {

// A full-target quad: source textures 0 (and 1) onto colour attachments 0 (and 1), cleared first.
void DrawQuad(const MTL::RenderPipelineStatePtr& state, const MTL::TexturePtr& src, const MTL::TexturePtr& dst,
              const ContextPtr& context, const MTL::TexturePtr& src1 = nullptr, const MTL::TexturePtr& dst1 = nullptr) {
    MTL::RenderPassDescriptor pass;
    // One pass is encoded when dst1 is null and two attachments when it is given, matching the
    // one- or two-target pipelines of MakeRenderState.
    for (int k = 0; k < (dst1 ? 2 : 1); ++k) {
        auto& att = pass.colorAttachments()[k];
        att.setTexture(k == 0 ? dst : dst1);
        // The target is cleared to opaque black before the quad is drawn. The quad covers all of
        // clip space, so every texel is then overwritten, and Store keeps the result.
        att.setClearColor(MTL::ClearColor::Make(0, 0, 0, 1));
        att.setLoadAction(MTL::LoadActionClear);
        att.setStoreAction(MTL::StoreActionStore);
    }
    MTL::RenderCommandEncoderPtr enc = context->GetRenderCommandEncoder(pass);
    // Without an encoder nothing is encoded and the caller is not told; the destination keeps
    // whatever it held.
    if (!enc) return;
    enc->setRenderPipelineState(state);
    enc->setVertexBuffer(context->img_proc_libs.quad_vertices, 0, 0);
    enc->setFragmentTexture(src, 0);
    if (src1) enc->setFragmentTexture(src1, 1);
    // Six vertices make two triangles over the full target, reading the quad buffer bound at
    // vertex index 0.
    enc->drawPrimitives(MTL::PrimitiveTypeTriangle, 0, 6);
    enc->endEncoding();
}

// Both textures were made: one the device could not make (its memory refused, the shortage noted)
// ends the frame through the assertion (a std::bad_alloc then) before anything reads its size.
void AssertMade(const MTL::TexturePtr& src, const MTL::TexturePtr& dst) {
    SW_ASSERT(src != nullptr && dst != nullptr, "imgproc", 0, "srcTexture != nil && dstTexture != nil");
}

bool IsFourChannel(MTL::PixelFormat f) {
    // These formats share the pipelines built with the context's pixel format. Single-channel
    // formats have their own pipelines.
    return f == MTL::PixelFormatBGRA8Unorm || f == MTL::PixelFormatRGBA8Unorm || f == MTL::PixelFormatRGBA16Float ||
           f == MTL::PixelFormatRGBA32Float;
}

void Dispatch(const MTL::ComputePipelineStatePtr& state, const MTL::TexturePtr& src, const MTL::TexturePtr& dst,
              const float* scale, MTL::UInteger w, MTL::UInteger h, MTL::UInteger tw, MTL::UInteger th,
              const ContextPtr& context) {
    MTL::ComputeCommandEncoderPtr enc = context->GetComputeCommandEncoder();
    if (!enc) return;
    enc->setComputePipelineState(state);
    enc->setTexture(src, 0);
    enc->setTexture(dst, 1);
    // The scale is copied into the command stream as 4 bytes at buffer index 0, so the caller's
    // local float may go out of scope after this returns.
    if (scale) enc->setBytes(scale, sizeof(float), 0);
    // dispatchThreads launches exactly w by h threads in groups of tw by th, so sizes that are not
    // multiples of the group size need no padding. For example, 100 by 50 with 8 by 4 groups gives
    // 13 by 13 groups, the last ones partial.
    enc->dispatchThreads(MTL::Size::Make(w, h, 1), MTL::Size::Make(tw, th, 1));
    enc->endEncoding();
}

}  // namespace

void CopyTo(const MTL::TexturePtr& srcTexture, const MTL::TexturePtr& dstTexture, const ContextPtr& context) {
    AssertMade(srcTexture, dstTexture);
    SW_ASSERT(srcTexture->width() == dstTexture->width() && srcTexture->height() == dstTexture->height(), "imgproc", 34,
              "srcTexture.width == dstTexture.width && srcTexture.height == dstTexture.height");
    SW_ASSERT(srcTexture->pixelFormat() == dstTexture->pixelFormat(), "imgproc", 35,
              "srcTexture.pixelFormat == dstTexture.pixelFormat");
    MTL::BlitCommandEncoderPtr blit = context->GetBlitCommandEncoder();
    if (!blit) return;
    // Mip level 0 of slice 0 is copied in full, from origin to origin, which is why both textures
    // must match in size and format.
    blit->copyFromTexture(srcTexture, 0, 0, MTL::Origin::Make(0, 0, 0),
                          MTL::Size::Make(srcTexture->width(), srcTexture->height(), srcTexture->depth()), dstTexture,
                          0, 0, MTL::Origin::Make(0, 0, 0));
    blit->endEncoding();
}

void ResizeTexture(const MTL::TexturePtr& srcTexture, const MTL::TexturePtr& dstTexture, const ContextPtr& context) {
    AssertMade(srcTexture, dstTexture);
    SW_ASSERT(srcTexture->pixelFormat() == dstTexture->pixelFormat(), "imgproc", 93,
              "srcTexture.pixelFormat == dstTexture.pixelFormat");
    const MTL::PixelFormat f = srcTexture->pixelFormat();
    const auto& libs = context->img_proc_libs;
    // The format checks come after the assertion, so only a matching pair reaches a pipeline. A
    // format outside these three throws a std::runtime_error, which the caller can catch, instead
    // of aborting.
    if (IsFourChannel(f)) {
        DrawQuad(libs.resample_state, srcTexture, dstTexture, context);
    } else if (f == MTL::PixelFormatR8Unorm) {
        DrawQuad(libs.resample_r8_state, srcTexture, dstTexture, context);
    } else if (f == MTL::PixelFormatR32Float) {
        DrawQuad(libs.resample_r32f_state, srcTexture, dstTexture, context);
    } else {
        throw std::runtime_error("The pixel format of srcTexture is not supported");
    }
}

void GaussianBlurTexture(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, const ContextPtr& context) {
    AssertMade(src, dst);
    // Only the source format is checked. The blur pipeline's attachment uses the context's pixel
    // format.
    if (!IsFourChannel(src->pixelFormat())) throw std::runtime_error("The pixel format of srcTexture is not supported");
    DrawQuad(context->img_proc_libs.gaussian_render_state, src, dst, context);
}

void GaussianBlurTexturePair(const MTL::TexturePtr& src0, const MTL::TexturePtr& src1, const MTL::TexturePtr& dst0,
                             const MTL::TexturePtr& dst1, const ContextPtr& context) {
    AssertMade(src0, dst0);
    AssertMade(src1, dst1);
    // Both sources must share one four-channel format, because one pipeline samples both in a
    // single pass.
    if (!IsFourChannel(src0->pixelFormat()) || src1->pixelFormat() != src0->pixelFormat())
        throw std::runtime_error("The pixel format of srcTexture is not supported");
    SW_ASSERT(src0->width() == src1->width() && src0->height() == src1->height() && dst0->width() == dst1->width() &&
                  dst0->height() == dst1->height() && dst0->pixelFormat() == dst1->pixelFormat(),
              "imgproc", 84, "src0.size == src1.size && dst0.size == dst1.size");
    // Both pairs are blurred in one render pass, src0 into dst0 and src1 into dst1.
    DrawQuad(context->img_proc_libs.dual_gaussian_render_state, src0, dst0, context, src1, dst1);
}

void CvtContextMask(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, const ContextPtr& context) {
    // The gray pipeline writes a single R8Unorm attachment, so dst must be a one-channel 8-bit
    // texture.
    DrawQuad(context->img_proc_libs.gray_state, src, dst, context);
}

void SobelX(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, const ContextPtr& context) {
    AssertMade(src, dst);
    // One thread per source texel, in 8 by 4 groups; dst is taken to be at least the source size.
    Dispatch(context->img_proc_libs.sobel_x_state, src, dst, nullptr, src->width(), src->height(), 8, 4, context);
}

void SobelY(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, const ContextPtr& context) {
    AssertMade(src, dst);
    Dispatch(context->img_proc_libs.sobel_y_state, src, dst, nullptr, src->width(), src->height(), 8, 4, context);
}

void ResizeWithRescale(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, float scale, const ContextPtr& context) {
    AssertMade(src, dst);
    SW_ASSERT(src->pixelFormat() == dst->pixelFormat(), "imgproc", 306, "src.pixelFormat == dst.pixelFormat");
    // Unlike Sobel, the grid follows the destination, one thread per output texel in 32 by 4
    // groups, so src and dst may differ in size.
    Dispatch(context->img_proc_libs.resize_rescale_state, src, dst, &scale, dst->width(), dst->height(), 32, 4,
             context);
}

CVPixelBufferRef setupPixelBufferRef(int width, int height, uint32_t pixel_format) {
    CVPixelBufferAttributes attrs;
    attrs.ioSurfaceBacked = true;
    attrs.metalCompatibility = true;
    attrs.cgImageCompatibility = true;
    attrs.cgBitmapContextCompatibility = true;
    CVPixelBufferRef buffer = nullptr;
    // Under the CoreFoundation create rule, a successful call returns a buffer owned by the
    // caller, who must release it.
    const CVReturn status = CVPixelBufferCreate(kCFAllocatorDefault, static_cast<size_t>(width),
                                                static_cast<size_t>(height), pixel_format, &attrs, &buffer);
    if (status != kCVReturnSuccess) {
        // On failure the status is printed and nullptr is returned, so the caller has to check for
        // nullptr.
        std::printf("error when create input texture:%d!\n", status);
        return nullptr;
    }
    return buffer;
}

MTL::TexturePtr TextureOverPixelBuffer(const MTL::DevicePtr& device, CVPixelBufferRef buffer) {
    if (!device || !buffer) return nullptr;
    const OSType type = CVPixelBufferGetPixelFormatType(buffer);
    MTL::PixelFormat format;
    // Only one-component 8-bit and 32-bit float buffers are mapped. Any other pixel type,
    // including four-channel ones, gives nullptr.
    if (type == kCVPixelFormatType_OneComponent8) {
        format = MTL::PixelFormatR8Unorm;
    } else if (type == kCVPixelFormatType_OneComponent32Float) {
        format = MTL::PixelFormatR32Float;
    } else {
        return nullptr;
    }
    // One texture cache per view, released once the view is made (the view keeps the buffer).
    CVMetalTextureCacheRef cache = nullptr;
    if (CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, device, nullptr, &cache) != kCVReturnSuccess ||
        !cache) {
        std::printf("error! texture cache not exit!\n");
        return nullptr;
    }
    CVMetalTextureRef view = nullptr;
    MTL::TexturePtr texture;
    // The view covers plane 0 at the buffer's full width and height.
    if (CVMetalTextureCacheCreateTextureFromImage(kCFAllocatorDefault, cache, buffer, nullptr, format,
                                                  CVPixelBufferGetWidth(buffer), CVPixelBufferGetHeight(buffer), 0,
                                                  &view) == kCVReturnSuccess &&
        view) {
        texture = CVMetalTextureGetTexture(view);
    }
    if (view) CVBufferRelease(view);
    CVMetalTextureCacheRelease(cache);
    return texture;
}

std::shared_ptr<SeamImage> CvtTex2UIImage(const MTL::TexturePtr& texture) {
    if (!texture) return nullptr;
    auto img = std::make_shared<SeamImage>();
    img->width = static_cast<int>(texture->width());
    img->height = static_cast<int>(texture->height());
    // The cast to size_t makes the product wide, so width times height cannot overflow int for
    // large textures.
    const size_t n = static_cast<size_t>(img->width) * img->height;
    const auto region = MTL::Region::Make2D(0, 0, texture->width(), texture->height());
    if (texture->pixelFormat() == MTL::PixelFormatBGRA8Unorm || texture->pixelFormat() == MTL::PixelFormatRGBA8Unorm) {
        img->rgba.resize(n * 4);
        texture->getBytes(img->rgba.data(), texture->width() * 4, region, 0);
        // BGRA bytes B, G, R, A at texel i become R, G, B, A after bytes 0 and 2 are swapped, so
        // the image is always RGBA.
        if (texture->pixelFormat() == MTL::PixelFormatBGRA8Unorm)
            for (size_t i = 0; i < n; ++i) std::swap(img->rgba[4 * i], img->rgba[4 * i + 2]);
        return img;
    }
    if (texture->pixelFormat() == MTL::PixelFormatRGBA32Float) {
        std::vector<float> f(n * 4);
        // Each RGBA32Float texel is 16 bytes, so a row is width times 16.
        texture->getBytes(f.data(), texture->width() * 16, region, 0);
        img->rgba.resize(n * 4);
        for (size_t i = 0; i < n * 4; ++i) {
            // Values are clamped to 0 to 1, then rounded. 0.5 gives 127.5 + 0.5 = 128, -0.2 gives
            // 0, and 1.3 gives 255.
            const float v = f[i] < 0.f ? 0.f : (f[i] > 1.f ? 1.f : f[i]);
            img->rgba[i] = static_cast<uint8_t>(v * 255.f + 0.5f);
        }
        return img;
    }
    return nullptr;  // other formats have no texel size here
}

}  // namespace stitching_utils
