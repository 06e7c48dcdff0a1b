// FlowBlender: merges the two seam strips into the one strip the library returns.
//   MultiBandBlendLowHighFrequOpt  two-band blend of the aligned strips (optical-flow stitch)
//   NovelLinearBlend               linear blend across the seam height (simple stitch)
//   EqualWeightsViewBlend          both strips with equal weights
// All work is encoded into the shared command buffer; the last two commit and wait until the
// buffer is scheduled. The blend profile and the selfie-stick values are described in
// shaders/SeamShaderCommon.h.
#pragma once

#include <memory>

#include "config/StitcherSharedContext.h"

class MPSImageConvolution;

namespace stitching_modules {

// 5 x 5 Gaussian (sigma 1, weights rounded to six decimals) of the low-pass images.
extern const float kGaussian5x5Weights[25];

class FlowBlender {
public:
    explicit FlowBlender(std::shared_ptr<StitcherSharedContext> context);
    ~FlowBlender();
    FlowBlender(const FlowBlender&) = delete;
    FlowBlender& operator=(const FlowBlender&) = delete;

    void MultiBandBlendLowHighFrequOpt(const MTL::TexturePtr& warped_l, const MTL::TexturePtr& warped_r,
                                       const MTL::TexturePtr& gauss_l, const MTL::TexturePtr& gauss_r,
                                       const MTL::BufferPtr& info_l, const MTL::BufferPtr& info_r,
                                       const MTL::TexturePtr& blended);
    void NovelLinearBlend(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1, const MTL::BufferPtr& info_l,
                          const MTL::BufferPtr& info_r, const MTL::TexturePtr& blended_img);
    void EqualWeightsViewBlend(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1,
                               const MTL::TexturePtr& blended_img);

    // Kept for experiments; the stitch does not use them.
    void LowFreqBlend(const MTL::TexturePtr& tex0, const MTL::TexturePtr& tex1, const MTL::BufferPtr& buf0,
                      const MTL::BufferPtr& buf1, const MTL::BufferPtr& buf2, const MTL::TexturePtr& gs_blended_img);
    void NovelFlowLinearBlend(const MTL::TexturePtr& tex0, const MTL::TexturePtr& tex1, const MTL::BufferPtr& buf0,
                              const MTL::BufferPtr& buf1, const MTL::BufferPtr& buf2,
                              const MTL::TexturePtr& blended_img);
    static void getGaussianKernel(float* kernel, int radius, float sigma);
    void gaussian2MPS(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, const float* kernel, int size);
    MTL::TexturePtr linerAddTextures(const MTL::TexturePtr& a, const MTL::TexturePtr& b, float alpha, float beta);

private:
    void EncodeBlend(const MTL::ComputePipelineStatePtr& state, const MTL::TexturePtr& t0, const MTL::TexturePtr& t1,
                     const MTL::TexturePtr& out, const MTL::BufferPtr* bufs, int nbufs, MTL::UInteger tg_h);

    std::shared_ptr<StitcherSharedContext> _context;
    MTL::ComputePipelineStatePtr novel_linear_blend_state;
    MTL::ComputePipelineStatePtr equal_weights_blend_state;
    MTL::ComputePipelineStatePtr novel_flow_blend_state;
    MTL::ComputePipelineStatePtr low_freq_blend_state;
    MTL::RenderPipelineStatePtr multiband_blend_state;
    MTL::TexturePtr conv_scratch;
    std::unique_ptr<MPSImageConvolution> gaussian_5x5;
    MTL::ComputePipelineStatePtr liner_add_state;
    MTL::ComputePipelineStatePtr novel_linear_blend_test_state;
    MTL::ComputePipelineStatePtr novel_linear_blend_one_step_state;
    MTL::ComputePipelineStatePtr convert_pixel_format_state;
};

}  // namespace stitching_modules
