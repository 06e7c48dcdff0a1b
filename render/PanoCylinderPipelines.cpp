// Cylinder pipelines: see the header.
#include "PanoCylinderPipelines.h"

#include "PanoPipelinePasses.h"
#include "PanoUtil.h"
#include "Seamwright.h"
#include "log/log.h"

namespace {
constexpr uint64_t kCylinderWidth = 3840;
constexpr uint64_t kCylinderHeight = 2160;
}  // namespace

_MKMatrix3 panoCylinderOutputRotation() {
    const float c = -4.371139e-8f;  // cosf(pi / 2) in single precision
    return _MKMatrix3{{c, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, -1.0f, 0.0f, c}};
}

// ---- type 3 -------------------------------------------------------------------------------------

std::shared_ptr<FisheyeToCylinderCSVPipeline> FisheyeToCylinderCSVPipeline::initWithPanoContext(PanoContext* ctx) {
    std::shared_ptr<FisheyeToCylinderCSVPipeline> p(new FisheyeToCylinderCSVPipeline());
    p->panoContext = ctx;
    p->setupWithPanoContext(ctx);
    return p;
}

void FisheyeToCylinderCSVPipeline::setupWithPanoContext(PanoContext* ctx) {
    if (!ctx) return;
    stitcher = Seamwright::initWithPanoContext(ctx);
    seamRectPass = PanoRectPass::initSeamWithPanoContext(ctx);
    downsampleRectPass = PanoRectPass::initDownsampleWithPanoContext(ctx);
    downsampleCylinderRotatePass = PanoRectPass::initDownsampleCylinderRotateWithPanoContext(ctx);
    cylinderTextureBuffer =
        PanoUtil::creatTextureWithDevice(ctx->mtl_device, kCylinderWidth, kCylinderHeight, ctx->mtl_pixel_format);
}

void FisheyeToCylinderCSVPipeline::renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& a,
                                                   const MTL::TexturePtr& b, const PanoMatrixBlock&) {
    if (!(useBufferMode && seamTextureBuffer) && stitcher && seamRectPass) {
        MTL::TexturePtr up, down;
        stitcher->initUpSeamTexture(&up, &down, panoContext);
        float overlap = 0.0f;
        stitcher->getSeamOverlap(&overlap);
        seamRectPass->renderSeamToUpSeamTexture(up, down, a, b);
        seamTextureBuffer = stitcher->dynamicStitchSeamUp(up, down);
    }
    if (downsampleRectPass)
        downsampleRectPass->renderDownsampleTo(cylinderTextureBuffer, a, b, seamTextureBuffer);
    if (downsampleCylinderRotatePass)
        downsampleCylinderRotatePass->rotateEisCylinderTextureTo(out, cylinderTextureBuffer,
                                                                 panoCylinderOutputRotation());
}

// ---- type 4 -------------------------------------------------------------------------------------

std::shared_ptr<FisheyeToCylinderEisPipeline> FisheyeToCylinderEisPipeline::initWithPanoContext(PanoContext* ctx) {
    std::shared_ptr<FisheyeToCylinderEisPipeline> p(new FisheyeToCylinderEisPipeline());
    p->panoContext = ctx;
    p->setupWithPanoContext(ctx);
    return p;
}

void FisheyeToCylinderEisPipeline::setupWithPanoContext(PanoContext* ctx) {
    if (!ctx) return;
    stitcher = Seamwright::initWithPanoContext(ctx);
    seamRectPass = PanoRectPass::initEisCpuMaskWithPanoContext(ctx);
    eisCylinderPass = PanoRectPass::initEisCpuCylinderWithPanoContext(ctx);
    eisCylinderRotatePass = PanoRectPass::initEisCylinderRotateWithPanoContext(ctx);
    cylinderTextureBuffer =
        PanoUtil::creatTextureWithDevice(ctx->mtl_device, kCylinderWidth, kCylinderHeight, ctx->mtl_pixel_format);
    initUpDownSeamTexture();
}

void FisheyeToCylinderEisPipeline::renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& a,
                                                   const MTL::TexturePtr& b, const PanoMatrixBlock&) {
    if (!panoContext) return;
    timers[0].start();
    if (seamRectPass) panoPushStitchFlags(*seamRectPass, *this);
    if (eisCylinderPass) panoPushStitchFlags(*eisCylinderPass, *this);
    if (eisCylinderRotatePass) {
        eisCylinderRotatePass->intraFrameStabilize = intraFrameStabilize;
        eisCylinderRotatePass->interFrameStabilize = interFrameStabilize;
    }

    timers[6].start();
    fetchTexcoordBuffer();
    timers[6].stop();

    if (useStitcher != -1 && !(useBufferMode && seamTextureBuffer)) {
        if (!maskTexture || panoContext->mask_name != maskPath) updateMask();
        // The seam pass takes the second stream's lens first; one texture holding both lenses
        // goes alone.
        const MTL::TexturePtr seamIn0 = panoContext->fisheye_texture_mode == 1 ? b : a;
        const MTL::TexturePtr seamIn1 = panoContext->fisheye_texture_mode == 1 ? a : nullptr;
        timers[2].start();
        if (seamRectPass)
            seamRectPass->renderEisCpuMaskToUpSeamTexture(upSeamTexture, downSeamTexture, seamIn0, seamIn1,
                                                          maskTexture, texCoordBuffer0, texCoordBuffer1);
        timers[2].stop();
        timers[3].start();
        seamTextureBuffer = stitchByMethod(upSeamTexture, downSeamTexture);
        timers[3].stop();
    }
    if (stitcherColorAdjust != 0) cpstData = getCpstBuffers().value_or(PanoCpstList{});

    timers[4].start();
    if (eisCylinderPass)
        eisCylinderPass->renderEisCpuCylinderTo(cylinderTextureBuffer, seamTextureBuffer, a, b, texCoordBuffer0,
                                                texCoordBuffer1, cpstData);
    if (eisCylinderRotatePass)
        eisCylinderRotatePass->rotateEisCylinderTextureTo(out, cylinderTextureBuffer, panoCylinderOutputRotation());
    timers[4].stop();
    timers[0].stop();
}
