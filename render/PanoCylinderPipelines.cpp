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
    if (ctx->mtl_device) besideStitch.queue = ctx->mtl_device->newCommandQueue();
}

void FisheyeToCylinderCSVPipeline::renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& a,
                                                   const MTL::TexturePtr& b, const PanoMatrixBlock&) {
    const PanoBesideStitch::Settle settle{besideStitch};
    if (!(useBufferMode && seamTextureBuffer) && stitcher && seamRectPass) {
        MTL::TexturePtr up, down;
        panoCutRemapSeams(*stitcher, seamRectPass.get(), panoContext, a, b, &up, &down);
        // The picture's bands clear of the seam band do not read the blended strip: they are
        // drawn while the stitch runs (no strip bound, the stitch is writing it).
        if (besideStitch.enabled && downsampleRectPass && besideStitch.queue && cylinderTextureBuffer) {
            besideStitch.rows =
                PanoRectPass::seamBandRows(cylinderTextureBuffer->height(), downsampleRectPass->seamBandRatio(), 0.0f);
            besideStitch.start(downsampleRectPass->encodeDownsamplePart(
                {MTL::BandSelectionClearOf, besideStitch.rows.first, besideStitch.rows.second, besideStitch.queue},
                cylinderTextureBuffer, a, b, nullptr));
        }
        // Optical flow without compensation (the flat view's remap road takes the novel variant).
        seamTextureBuffer = stitcher->dynamicStitchSeamUp(up, down);
    }
    if (downsampleRectPass && besideStitch.started) {
        besideStitch.complete(downsampleRectPass->encodeDownsamplePart(
            {MTL::BandSelectionTouching, besideStitch.rows.first, besideStitch.rows.second, nullptr},
            cylinderTextureBuffer, a, b, seamTextureBuffer));
    } else if (downsampleRectPass) {
        downsampleRectPass->renderDownsampleTo(cylinderTextureBuffer, a, b, seamTextureBuffer);
    }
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
    if (ctx->mtl_device) besideStitch.queue = ctx->mtl_device->newCommandQueue();
}

void FisheyeToCylinderEisPipeline::startPictureClearOfStitch(const MTL::TexturePtr& a, const MTL::TexturePtr& b) {
    // Beyond the compensation's reach the picture depends on the list only through which of its
    // slots hold a texture: the last frame's list stands in for this frame's, which the stitch
    // makes, and is checked against it afterwards. The first frame has none to go by.
    if (!besideStitch.enabled || !eisCylinderPass || !besideStitch.queue || !cylinderTextureBuffer) return;
    if (stitcherColorAdjust != 0 && cpstData.empty()) return;
    const double inputHeight = a ? static_cast<double>(a->height()) : 0.0;
    besideStitch.rows = eisCylinderPass->eisCylinderStitchRows(cylinderTextureBuffer->height(), cpstData, inputHeight);
    if (besideStitch.rows.first >= besideStitch.rows.second) return;
    earlyCompensation_ = cpstData;
    // No seam strip bound: these rows never read it, and the stitch is writing it.
    besideStitch.start(eisCylinderPass->encodeEisCpuCylinderPart(
        {MTL::BandSelectionClearOf, besideStitch.rows.first, besideStitch.rows.second, besideStitch.queue},
        cylinderTextureBuffer, nullptr, a, b, texCoordBuffer0, texCoordBuffer1, earlyCompensation_));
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

    const PanoBesideStitch::Settle settle{besideStitch};
    if (useStitcher != PanoStitcherTypeNone && !(useBufferMode && seamTextureBuffer)) {
        // The seam pass takes the second stream's lens first; one texture holding both lenses
        // goes alone.
        const MTL::TexturePtr seamIn0 = panoContext->fisheye_texture_mode == 1 ? b : a;
        const MTL::TexturePtr seamIn1 = panoContext->fisheye_texture_mode == 1 ? a : nullptr;
        seamTextureBuffer = panoCutAndStitchStabilizedSeams(
            *this, seamRectPass.get(), seamIn0, seamIn1,
            [this] { return stitchByMethod(upSeamTexture, downSeamTexture); },
            [&] { startPictureClearOfStitch(a, b); });
    }
    if (stitcherColorAdjust != 0) cpstData = getCpstBuffers().value_or(PanoCpstList{});

    timers[4].start();
    // Drawn with bindings that turned out different: drawn again whole below.
    if (besideStitch.started && !compensationBindsAlike(earlyCompensation_, cpstData)) besideStitch.finish();
    if (eisCylinderPass && besideStitch.started) {
        besideStitch.complete(eisCylinderPass->encodeEisCpuCylinderPart(
            {MTL::BandSelectionTouching, besideStitch.rows.first, besideStitch.rows.second, nullptr},
            cylinderTextureBuffer, seamTextureBuffer, a, b, texCoordBuffer0, texCoordBuffer1, cpstData));
    } else if (eisCylinderPass) {
        eisCylinderPass->renderEisCpuCylinderTo(cylinderTextureBuffer, seamTextureBuffer, a, b, texCoordBuffer0,
                                                texCoordBuffer1, cpstData);
    }
    if (eisCylinderRotatePass)
        eisCylinderRotatePass->rotateEisCylinderTextureTo(out, cylinderTextureBuffer, panoCylinderOutputRotation());
    timers[4].stop();
    timers[0].stop();
}
