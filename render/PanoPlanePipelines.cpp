// Flat-view pipelines: see the header.
#include "PanoPlanePipelines.h"

#include "PanoPipelinePasses.h"
#include "PanoUtil.h"
#include "Seamwright.h"
#include "log/log.h"

namespace {
constexpr uint64_t kCylinderWidth = 3840;
constexpr uint64_t kCylinderHeight = 2160;
}  // namespace

// ---- type 7 -------------------------------------------------------------------------------------

std::shared_ptr<HemiFisheyeToPlaneCSVPipeline> HemiFisheyeToPlaneCSVPipeline::initWithPanoContext(PanoContext* ctx) {
    std::shared_ptr<HemiFisheyeToPlaneCSVPipeline> p(new HemiFisheyeToPlaneCSVPipeline());
    p->panoContext = ctx;
    p->setupWithPanoContext(ctx);
    return p;
}

void HemiFisheyeToPlaneCSVPipeline::setupWithPanoContext(PanoContext* ctx) {
    if (!ctx) return;
    stitcher = Seamwright::initWithPanoContext(ctx);
    seamRectPass = PanoRectPass::initSeamHemiWithPanoContext(ctx);
    downsampleRectPass = PanoRectPass::initDownsampleHemiWithPanoContext(ctx);
    spherePass = PanoSpherePass::initUniformSphere(ctx);
    cylinderTextureBuffer =
        PanoUtil::creatTextureWithDevice(ctx->mtl_device, kCylinderWidth, kCylinderHeight, ctx->mtl_pixel_format);
}

void HemiFisheyeToPlaneCSVPipeline::renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& a,
                                                    const MTL::TexturePtr& b, const PanoMatrixBlock& m) {
    renderToTexture(out, cylinderTextureBuffer, a, b, m);
}

void HemiFisheyeToPlaneCSVPipeline::renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr&,
                                                    const MTL::TexturePtr& a, const MTL::TexturePtr& b,
                                                    const PanoMatrixBlock& m) {
    if (!(useBufferMode && seamTextureBuffer && cylinderTextureBuffer) && stitcher) {
        MTL::TexturePtr up, down;
        stitcher->initUpSeamTexture(&up, &down, panoContext);
        float overlap = 0.0f;
        stitcher->getSeamOverlap(&overlap);
        if (seamRectPass) seamRectPass->renderSeamToUpSeamTexture(up, down, a, b);
        seamTextureBuffer = stitcher->novelStitchSeamUp(up, down);
        if (downsampleRectPass) downsampleRectPass->renderDownsampleTo(cylinderTextureBuffer, a, b, seamTextureBuffer);
    }
    if (spherePass) spherePass->renderUniformToTexture(out, cylinderTextureBuffer, m);
}

// ---- type 8 -------------------------------------------------------------------------------------

std::shared_ptr<HemiFisheyeToPlaneEisPipeline> HemiFisheyeToPlaneEisPipeline::initWithPanoContext(PanoContext* ctx) {
    std::shared_ptr<HemiFisheyeToPlaneEisPipeline> p(new HemiFisheyeToPlaneEisPipeline());
    p->panoContext = ctx;
    p->setupWithPanoContext(ctx);
    return p;
}

void HemiFisheyeToPlaneEisPipeline::setupWithPanoContext(PanoContext* ctx) {
    if (!ctx) return;
    stitcher = Seamwright::initWithPanoContext(ctx);
    seamRectPass = PanoRectPass::initSeamEisCpuMaskWithPanoContext(ctx);
    spherePass = PanoSpherePass::initEisMeshHemisphere(ctx);
    initUpDownSeamTexture();
}

void HemiFisheyeToPlaneEisPipeline::renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& a,
                                                    const MTL::TexturePtr& b, const PanoMatrixBlock& m) {
    if (!panoContext) return;
    timers[0].start();
    if (seamRectPass) panoPushStitchFlags(*seamRectPass, *this);
    if (spherePass) {
        panoPushStitchFlags(*spherePass, *this);
        spherePass->deDistortion = deDistortion;
        for (int i = 0; i < 4; ++i) spherePass->distortionCofCof_x_0[i] = distortionCofCof_x_0[i];
    }

    if (useStitcher != -1 && !(useBufferMode && seamTextureBuffer && texCoordBuffer0 && texCoordBuffer1)) {
        fetchTexcoordBuffer();
        if (!maskTexture || panoContext->mask_name != maskPath) updateMask();
        timers[2].start();
        if (seamRectPass)
            seamRectPass->renderEisCpuMaskToUpSeamTexture(upSeamTexture, downSeamTexture, a, b, maskTexture,
                                                          texCoordBuffer0, texCoordBuffer1);
        timers[2].stop();
        timers[3].start();
        seamTextureBuffer = stitchByMethod(upSeamTexture, downSeamTexture);
        timers[3].stop();
        if (stitcherColorAdjust != 0) cpstData = getCpstBuffers().value_or(PanoCpstList{});
    }

    timers[4].start();
    if (spherePass)
        spherePass->renderEisMeshToTexture(out, a, b, seamTextureBuffer, texCoordBuffer0, texCoordBuffer1, cpstData,
                                           m);
    timers[4].stop();
    timers[0].stop();
}

// ---- type 9 -------------------------------------------------------------------------------------

std::shared_ptr<HemiFisheyeToPlaneSimplePipeline> HemiFisheyeToPlaneSimplePipeline::initWithPanoContext(
    PanoContext* ctx) {
    std::shared_ptr<HemiFisheyeToPlaneSimplePipeline> p(new HemiFisheyeToPlaneSimplePipeline());
    p->panoContext = ctx;
    p->setupWithPanoContext(ctx);
    return p;
}

void HemiFisheyeToPlaneSimplePipeline::setupWithPanoContext(PanoContext* ctx) {
    if (!ctx) return;
    spherePass = PanoSpherePass::initSimpleHemisphere(ctx);
}

void HemiFisheyeToPlaneSimplePipeline::renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& a,
                                                       const MTL::TexturePtr& b, const PanoMatrixBlock& m) {
    if (spherePass) spherePass->renderSimpleToTexture(out, a, b, m);
}
