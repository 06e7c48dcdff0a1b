// FlowBlender: pipelines, the 5 x 5 low-pass filter and the encoding of the blends.
#include "modules/FlowBlender.h"

#include <cmath>

#include "config/SWAssert.h"
#include "mps/MPS.h"

namespace stitching_modules {

using stitching_details::MakeComputeState;
using stitching_details::MakeRenderState;

// Each entry is the product of its row and column weights from one 5-tap Gaussian row of about
// 0.0545, 0.2442, 0.4026, 0.2442, 0.0545. For example, 0.2442 x 0.4026 = 0.0983. The 25 weights
// therefore sum to about 1, and the low-pass keeps mean brightness; getGaussianKernel(kernel, 2,
// 1.f) yields the same row.
const float kGaussian5x5Weights[25] = {
    0.002969f, 0.013306f, 0.021938f, 0.013306f, 0.002969f,  //
    0.013306f, 0.059634f, 0.09832f,  0.059634f, 0.013306f,  //
    0.021938f, 0.09832f,  0.162103f, 0.09832f,  0.021938f,  //
    0.013306f, 0.059634f, 0.09832f,  0.059634f, 0.013306f,  //
    0.002969f, 0.013306f, 0.021938f, 0.013306f, 0.002969f,  //
};

// Builds every pipeline once, along with the 5 x 5 low-pass filter and a seam-sized float scratch
// texture, so the blend methods only bind and dispatch.
FlowBlender::FlowBlender(std::shared_ptr<StitcherSharedContext> context) : _context(std::move(context)) {
    const auto& dev = _context->mtl_device;
    const auto& lib = _context->mtl_library;
    gaussian_5x5 = std::make_unique<MPSImageConvolution>(dev, 5, 5, kGaussian5x5Weights);
    // Clamp repeats the nearest texel past the image edge, so the low-pass of the outer rows and
    // columns is not pulled toward black.
    gaussian_5x5->setEdgeMode(MPSImageEdgeModeClamp);
    novel_linear_blend_state = MakeComputeState(dev, lib, "NovelLinearBlendShader");
    equal_weights_blend_state = MakeComputeState(dev, lib, "EqualWeightsViewBlendShader");
    novel_flow_blend_state = MakeComputeState(dev, lib, "NovelFlowBlendShader");
    low_freq_blend_state = MakeComputeState(dev, lib, "LowFreqBlendShader");
    liner_add_state = MakeComputeState(dev, lib, "linerAddtextures");
    novel_linear_blend_test_state = MakeComputeState(dev, lib, "NovelLinearBlendShaderTest");
    novel_linear_blend_one_step_state = MakeComputeState(dev, lib, "NovelLinearBlendShaderOneStep");
    convert_pixel_format_state = MakeComputeState(dev, lib, "convertTexturePixelformat");
    multiband_blend_state =
        MakeRenderState(dev, lib, "MeshVertexShader", "multibandBlendOptShader", _context->mtl_pixel_format);
    // Intermediate of gaussian2MPS between its horizontal and vertical pass; it is sized to the
    // seam, so that pass is meant for seam-sized images.
    MTL::TextureDescriptor desc = MTL::TextureDescriptor::texture2DDescriptor(
        MTL::PixelFormatRGBA32Float, _context->seam.w, _context->seam.h, false);
    desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
    conv_scratch = dev->newTextureWithDescriptor(desc);
}

FlowBlender::~FlowBlender() = default;

// Encodes the low-pass of both strips first, then one render pass in the same command buffer, so
// the blend reads finished low-pass images. The fragment shader gets the strips, their low-pass
// images, both info buffers, the band count and the texel size. Nothing is committed here.
void FlowBlender::MultiBandBlendLowHighFrequOpt(const MTL::TexturePtr& warped_l, const MTL::TexturePtr& warped_r,
                                                const MTL::TexturePtr& gauss_l, const MTL::TexturePtr& gauss_r,
                                                const MTL::BufferPtr& info_l, const MTL::BufferPtr& info_r,
                                                const MTL::TexturePtr& blended) {
    // Texel size in normalised coordinates is taken from warped_l alone, so both strips must share
    // its size; a 1920-wide strip gives texel_w = 1/1920, about 0.00052.
    const float texel_w = static_cast<float>(1.0 / static_cast<double>(warped_l->width()));
    const float texel_h = static_cast<float>(1.0 / static_cast<double>(warped_l->height()));
    gaussian_5x5->encodeToCommandBuffer(_context->mtl_cmd_buffer, warped_l, gauss_l);
    gaussian_5x5->encodeToCommandBuffer(_context->mtl_cmd_buffer, warped_r, gauss_r);
    MTL::RenderPassDescriptor pass;
    auto& att = pass.colorAttachments()[0];
    att.setTexture(blended);
    // Any texel the quad leaves uncovered keeps this opaque green clear colour.
    att.setClearColor(MTL::ClearColor::Make(0, 1, 0, 1));
    att.setLoadAction(MTL::LoadActionClear);
    att.setStoreAction(MTL::StoreActionStore);
    MTL::RenderCommandEncoderPtr enc = _context->GetRenderCommandEncoder(pass);
    // Without an encoder the blurs stay encoded but blended is left as it was.
    if (!enc) return;
    enc->setRenderPipelineState(multiband_blend_state);
    enc->setVertexBuffer(_context->img_proc_libs.quad_vertices, 0, 0);
    enc->setFragmentTexture(warped_l, 0);
    enc->setFragmentTexture(warped_r, 1);
    enc->setFragmentTexture(gauss_l, 2);
    enc->setFragmentTexture(gauss_r, 3);
    enc->setFragmentBuffer(info_l, 0, 0);
    enc->setFragmentBuffer(info_r, 0, 1);
    const int32_t bands = 2;
    enc->setFragmentBytes(&bands, sizeof(bands), 2);
    enc->setFragmentBytes(&texel_w, sizeof(texel_w), 3);
    enc->setFragmentBytes(&texel_h, sizeof(texel_h), 4);
    // Six vertices: the two triangles of the quad in quad_vertices.
    enc->drawPrimitives(MTL::PrimitiveTypeTriangle, 0, 6);
    enc->endEncoding();
}

// Shared dispatch of the compute blends. t0, t1 and out go to texture slots 0 to 2, and
// bufs[0..nbufs) go to buffer slots from 0, each at offset 0. The grid is seam.w by out's height
// in groups of 32 x tg_h, so a 1920 x 256 seam with tg_h 8 runs 60 x 32 groups. A missing encoder
// skips the pass silently.
void FlowBlender::EncodeBlend(const MTL::ComputePipelineStatePtr& state, const MTL::TexturePtr& t0,
                              const MTL::TexturePtr& t1, const MTL::TexturePtr& out, const MTL::BufferPtr* bufs,
                              int nbufs, MTL::UInteger tg_h) {
    MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
    if (!enc) return;
    enc->setComputePipelineState(state);
    enc->setTexture(t0, 0);
    enc->setTexture(t1, 1);
    enc->setTexture(out, 2);
    for (int i = 0; i < nbufs; ++i) enc->setBuffer(bufs[i], 0, i);
    enc->dispatchThreads(MTL::Size::Make(_context->seam.w, out->height(), 1), MTL::Size::Make(32, tg_h, 1));
    enc->endEncoding();
}

// Asserts that the output exists, is exactly seam-sized and that a command queue exists. It reads
// _context, so it only works inside FlowBlender members; line is only the tag reported on failure.
#define BLEND_OUTPUT_CHECK(tex, line)                                                         \
    SW_ASSERT(tex && tex->width() == _context->seam.w && tex->height() == _context->seam.h && \
                  _context->mtl_cmd_queue != nullptr,                                         \
              "FlowBlender", line,                                                            \
              #tex ".width == _context->seam.w && " #tex                                      \
                   ".height == _context->seam.h && _context->mtl_cmd_queue != nil")

void FlowBlender::NovelLinearBlend(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1,
                                   const MTL::BufferPtr& info_l, const MTL::BufferPtr& info_r,
                                   const MTL::TexturePtr& blended_img) {
    // Unlike NovelFlowLinearBlend and LowFreqBlend, this blend hands the command buffer to
    // CommitUntilScheduled right after encoding.
    BLEND_OUTPUT_CHECK(blended_img, 117);
    const MTL::BufferPtr bufs[2] = {info_l, info_r};
    EncodeBlend(novel_linear_blend_state, seam0, seam1, blended_img, bufs, 2, 8);
    _context->CommitUntilScheduled();
}

void FlowBlender::NovelFlowLinearBlend(const MTL::TexturePtr& tex0, const MTL::TexturePtr& tex1,
                                       const MTL::BufferPtr& buf0, const MTL::BufferPtr& buf1,
                                       const MTL::BufferPtr& buf2, const MTL::TexturePtr& blended_img) {
    // Encoded only, as in LowFreqBlend: the caller has to commit the command buffer for the result
    // to appear.
    BLEND_OUTPUT_CHECK(blended_img, 153);
    const MTL::BufferPtr bufs[3] = {buf0, buf1, buf2};
    EncodeBlend(novel_flow_blend_state, tex0, tex1, blended_img, bufs, 3, 8);
}

void FlowBlender::EqualWeightsViewBlend(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1,
                                        const MTL::TexturePtr& blended_img) {
    BLEND_OUTPUT_CHECK(blended_img, 184);
    EncodeBlend(equal_weights_blend_state, seam0, seam1, blended_img, nullptr, 0, 4);
    _context->CommitUntilScheduled();
}

void FlowBlender::LowFreqBlend(const MTL::TexturePtr& tex0, const MTL::TexturePtr& tex1, const MTL::BufferPtr& buf0,
                               const MTL::BufferPtr& buf1, const MTL::BufferPtr& buf2,
                               const MTL::TexturePtr& gs_blended_img) {
    BLEND_OUTPUT_CHECK(gs_blended_img, 85);
    const MTL::BufferPtr bufs[3] = {buf0, buf1, buf2};
    EncodeBlend(low_freq_blend_state, tex0, tex1, gs_blended_img, bufs, 3, 8);
}

// Fills kernel[0..2*radius] with a sampled Gaussian, then divides by the sum so the taps add up to
// 1 and the constant factor of the first loop cancels. For radius 2 and sigma 1, the raw values
// 0.1353, 0.6065, 1, 0.6065, 0.1353 sum to 2.4837 and become 0.0545, 0.2442, 0.4026 and so on. A
// negative radius leaves kernel untouched.
void FlowBlender::getGaussianKernel(float* kernel, int radius, float sigma) {
    if (radius < 0) return;
    float sum = 0.f;
    for (int i = 0; i <= 2 * radius; ++i) {
        const float x = static_cast<float>(i - radius);
        kernel[i] = std::exp(-x * x / (2.f * sigma * sigma)) / (sigma * 2.5066282746310002f);
        sum += kernel[i];
    }
    for (int i = 0; i <= 2 * radius; ++i) kernel[i] /= sum;
}

// Separable blur: a size x 1 pass into conv_scratch, then a 1 x size pass into dst with the same
// taps, both with clamped edges. size is the tap count, which is 2 * radius + 1 for a
// getGaussianKernel result. Both convolution objects are rebuilt on every call, and nothing is
// committed.
void FlowBlender::gaussian2MPS(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, const float* kernel, int size) {
    MPSImageConvolution horizontal(_context->mtl_device, size, 1, kernel);
    MPSImageConvolution vertical(_context->mtl_device, 1, size, kernel);
    horizontal.setEdgeMode(MPSImageEdgeModeClamp);
    vertical.setEdgeMode(MPSImageEdgeModeClamp);
    horizontal.encodeToCommandBuffer(_context->mtl_cmd_buffer, src, conv_scratch);
    vertical.encodeToCommandBuffer(_context->mtl_cmd_buffer, conv_scratch, dst);
}

// Allocates a new texture of a's format and size on every call and hands its ownership to the
// caller; alpha and beta go to byte slots 0 and 1. Without an encoder the texture is returned
// unwritten; if allocation fails the result is null.
MTL::TexturePtr FlowBlender::linerAddTextures(const MTL::TexturePtr& a, const MTL::TexturePtr& b, float alpha,
                                              float beta) {
    MTL::TextureDescriptor desc =
        MTL::TextureDescriptor::texture2DDescriptor(a->pixelFormat(), a->width(), a->height(), false);
    desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
    MTL::TexturePtr out = _context->mtl_device->newTextureWithDescriptor(desc);
    MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
    if (!enc || !out) return out;
    enc->setComputePipelineState(liner_add_state);
    enc->setTexture(a, 0);
    enc->setTexture(b, 1);
    enc->setTexture(out, 2);
    enc->setBytes(&alpha, sizeof(alpha), 0);
    enc->setBytes(&beta, sizeof(beta), 1);
    enc->dispatchThreads(MTL::Size::Make(a->width(), a->height(), 1), MTL::Size::Make(32, 8, 1));
    enc->endEncoding();
    return out;
}

}  // namespace stitching_modules
