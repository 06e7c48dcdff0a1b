// Cylinder pipelines: see the header.
#include "PanoCylinderPipelines.h"

#include "PanoPipelinePasses.h"
#include "log/log.h"

_MKMatrix3 panoCylinderOutputRotation() {
    const float c = -4.371139e-8f;  // cosf(pi / 2) in single precision
    return _MKMatrix3{{c, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, -1.0f, 0.0f, c}};
}

// ---- type 3 -------------------------------------------------------------------------------------

std::shared_ptr<FisheyeToCylinderCSVPipeline> FisheyeToCylinderCSVPipeline::initWithPanoContext(PanoContext* ctx) {
    return panoSetUpPipeline(new FisheyeToCylinderCSVPipeline(), ctx);
}

void FisheyeToCylinderCSVPipeline::setupWithPanoContext(PanoContext* ctx) {
    if (!ctx) return;
    stitcher = Seamwright::initWithPanoContext(ctx);
    seamRectPass = PanoRectPass::initSeamWithPanoContext(ctx);
    downsampleRectPass = PanoRectPass::initDownsampleWithPanoContext(ctx);
    downsampleCylinderRotatePass = PanoRectPass::initDownsampleCylinderRotateWithPanoContext(ctx);
    cylinderTextureBuffer = panoNewCylinderPicture(*ctx);
}

void FisheyeToCylinderCSVPipeline::renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& a,
                                                   const MTL::TexturePtr& b, const PanoMatrixBlock&) {
    if (!(useBufferMode && seamTextureBuffer) && stitcher && seamRectPass) {
        MTL::TexturePtr up, down;
        panoCutRemapSeams(*stitcher, seamRectPass.get(), panoContext, a, b, &up, &down);
        // Optical flow without compensation (the flat view's remap road takes the novel variant).
        seamTextureBuffer = stitcher->dynamicStitchSeamUp(up, down);
    }
    if (downsampleRectPass) downsampleRectPass->renderDownsampleTo(cylinderTextureBuffer, a, b, seamTextureBuffer);
    if (downsampleCylinderRotatePass)
        downsampleCylinderRotatePass->rotateEisCylinderTextureTo(out, cylinderTextureBuffer,
                                                                 panoCylinderOutputRotation());
}

// ---- type 4 -------------------------------------------------------------------------------------

std::shared_ptr<FisheyeToCylinderEisPipeline> FisheyeToCylinderEisPipeline::initWithPanoContext(PanoContext* ctx) {
    return panoSetUpPipeline(new FisheyeToCylinderEisPipeline(), ctx);
}

void FisheyeToCylinderEisPipeline::setupWithPanoContext(PanoContext* ctx) {
    if (!ctx) return;
    stitcher = Seamwright::initWithPanoContext(ctx);
    seamRectPass = PanoRectPass::initEisCpuMaskWithPanoContext(ctx);
    eisCylinderPass = PanoRectPass::initEisCpuCylinderWithPanoContext(ctx);
    eisCylinderRotatePass = PanoRectPass::initEisCylinderRotateWithPanoContext(ctx);
    cylinderTextureBuffer = panoNewCylinderPicture(*ctx);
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

    if (useStitcher != PanoStitcherTypeNone && !(useBufferMode && seamTextureBuffer)) {
        // The seam pass takes the second stream's lens first; one texture holding both lenses
        // goes alone.
        const MTL::TexturePtr seamIn0 = panoContext->fisheye_texture_mode == 1 ? b : a;
        const MTL::TexturePtr seamIn1 = panoContext->fisheye_texture_mode == 1 ? a : nullptr;
        seamTextureBuffer = panoCutAndStitchStabilizedSeams(*this, seamRectPass.get(), seamIn0, seamIn1, [this] {
            return stitchByMethod(upSeamTexture, downSeamTexture);
        });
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
