// Internal to the pipelines: the passes they drive, the flags they copy into them, and the steps
// of set-up and drawing that the cylinder and flat-view pipelines share.
#pragma once

#include <memory>

#include "PanoPass.h"
#include "PanoPipeline.h"
#include "PanoUtil.h"
#include "Seamwright.h"

// The stabilization pipelines copy their five per-frame switches into each pass before a frame.
inline void panoPushStitchFlags(PanoPass& pass, const PanoPipeline& pipeline) {
    pass.intraFrameStabilize = pipeline.intraFrameStabilize;
    pass.interFrameStabilize = pipeline.interFrameStabilize;
    pass.useStitcher = pipeline.useStitcher;
    pass.stitcherMeshType = pipeline.stitcherMeshType;
    pass.stitcherColorAdjust = pipeline.stitcherColorAdjust;
}

// Every pipeline's initWithPanoContext: the fresh pipeline (owned from here on; its constructor is
// private to its class) takes the context, then sets itself up from it (its own set-up does nothing
// without a context).
template <class Pipeline>
std::shared_ptr<Pipeline> panoSetUpPipeline(Pipeline* fresh, PanoContext* ctx) {
    std::shared_ptr<Pipeline> pipeline(fresh);
    pipeline->panoContext = ctx;
    pipeline->setupWithPanoContext(ctx);
    return pipeline;
}

// The equirectangular picture that the remap pipelines and the stabilized cylinder draw before
// their last pass: 3840 x 2160 in the context's pixel format, whatever the output size.
inline MTL::TexturePtr panoNewCylinderPicture(const PanoContext& ctx) {
    constexpr uint64_t kCylinderWidth = 3840;
    constexpr uint64_t kCylinderHeight = 2160;
    return PanoUtil::creatTextureWithDevice(ctx.mtl_device, kCylinderWidth, kCylinderHeight, ctx.mtl_pixel_format);
}

// The remap roads' seam step up to the stitch: two fresh strips from the stitching library (its
// overlap is asked for as the library expects; the value is not used), then the lenses cut into
// them by the seam pass when there is one. Each road stitches the strips its own way.
inline void panoCutRemapSeams(Seamwright& stitcher, PanoRectPass* seamPass, PanoContext* ctx,
                              const MTL::TexturePtr& in0, const MTL::TexturePtr& in1, MTL::TexturePtr* up,
                              MTL::TexturePtr* down) {
    stitcher.initUpSeamTexture(up, down, ctx);
    float overlap = 0.0f;
    stitcher.getSeamOverlap(&overlap);
    if (seamPass) seamPass->renderSeamToUpSeamTexture(*up, *down, in0, in1);
}

// The stabilized roads' seam step: the mask reloaded when the context names another one, the
// persistent strips cut through this frame's lens meshes (timer 2), `meanwhile` (work that should
// run beside the stitch, started before it), then the strips stitched by `stitch` (timer 3; the
// pipeline's stitch by method, which only the pipeline itself may call).
template <class Stitch, class Meanwhile>
MTL::TexturePtr panoCutAndStitchStabilizedSeams(PanoPipeline& p, PanoRectPass* seamPass, const MTL::TexturePtr& in0,
                                                const MTL::TexturePtr& in1, Stitch stitch, Meanwhile meanwhile) {
    if (!p.maskTexture || p.panoContext->mask_name != p.maskPath) p.updateMask();
    p.timers[2].start();
    if (seamPass)
        seamPass->renderEisCpuMaskToUpSeamTexture(p.upSeamTexture, p.downSeamTexture, in0, in1, p.maskTexture,
                                                  p.texCoordBuffer0, p.texCoordBuffer1);
    p.timers[2].stop();
    meanwhile();
    p.timers[3].start();
    MTL::TexturePtr stitched = stitch();
    p.timers[3].stop();
    return stitched;
}
template <class Stitch>
MTL::TexturePtr panoCutAndStitchStabilizedSeams(PanoPipeline& p, PanoRectPass* seamPass, const MTL::TexturePtr& in0,
                                                const MTL::TexturePtr& in1, Stitch stitch) {
    return panoCutAndStitchStabilizedSeams(p, seamPass, in0, in1, stitch, [] {});
}
