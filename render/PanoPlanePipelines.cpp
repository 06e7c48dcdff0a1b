// Flat-view pipelines: see the header.
#include "PanoPlanePipelines.h"

#include "PanoPipelinePasses.h"
#include "log/log.h"

// ---- type 7 -------------------------------------------------------------------------------------

std::shared_ptr<HemiFisheyeToPlaneCSVPipeline> HemiFisheyeToPlaneCSVPipeline::initWithPanoContext(PanoContext* ctx) {
    // The constructor is private, so the factory allocates here and panoSetUpPipeline takes
    // ownership, stores ctx and runs setup. With a null ctx the pipeline gets no stitcher or
    // passes, and renderToTexture then draws nothing.
    return panoSetUpPipeline(new HemiFisheyeToPlaneCSVPipeline(), ctx);
}

void HemiFisheyeToPlaneCSVPipeline::setupWithPanoContext(PanoContext* ctx) {
    // Returning early leaves the stitcher, every pass and the picture empty. The render path tests
    // each of them before use.
    if (!ctx) return;
    stitcher = Seamwright::initWithPanoContext(ctx);
    seamRectPass = PanoRectPass::initSeamHemiWithPanoContext(ctx);
    downsampleRectPass = PanoRectPass::initDownsampleHemiWithPanoContext(ctx);
    spherePass = PanoSpherePass::initUniformSphere(ctx);
    // The picture is made once at setup. Every frame that stitches redraws into this same texture,
    // and every frame's sphere view reads from it.
    cylinderTextureBuffer = panoNewCylinderPicture(*ctx);
}

void HemiFisheyeToPlaneCSVPipeline::renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& a,
                                                    const MTL::TexturePtr& b, const PanoMatrixBlock& m) {
    // The override feeds the frame road, filling its cylinder slot with the pipeline's own
    // picture; that road ignores the slot and uses cylinderTextureBuffer.
    renderToTexture(out, cylinderTextureBuffer, a, b, m);
}

void HemiFisheyeToPlaneCSVPipeline::renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr&,
                                                    const MTL::TexturePtr& a, const MTL::TexturePtr& b,
                                                    const PanoMatrixBlock& m) {
    // The seam step is skipped only in buffer mode and only when both the kept strip and the
    // picture exist; if either is missing, the frame stitches again. Without a stitcher nothing is
    // redrawn, and the sphere view shows whatever the picture already holds.
    if (!(useBufferMode && seamTextureBuffer && cylinderTextureBuffer) && stitcher) {
        MTL::TexturePtr up, down;
        panoCutRemapSeams(*stitcher, seamRectPass.get(), panoContext, a, b, &up, &down);
        // The stitched strip is stored in seamTextureBuffer. That makes it the downsample pass's
        // seam input and the strip that buffer mode reuses on later frames.
        seamTextureBuffer = stitcher->novelStitchSeamUp(up, down);
        // The downsample pass composes both fisheye inputs with the stitched strip into the 3840 x
        // 2160 picture.
        if (downsampleRectPass) downsampleRectPass->renderDownsampleTo(cylinderTextureBuffer, a, b, seamTextureBuffer);
    }
    if (spherePass) spherePass->renderUniformToTexture(out, cylinderTextureBuffer, m);
}

// ---- type 8 -------------------------------------------------------------------------------------

std::shared_ptr<HemiFisheyeToPlaneEisPipeline> HemiFisheyeToPlaneEisPipeline::initWithPanoContext(PanoContext* ctx) {
    return panoSetUpPipeline(new HemiFisheyeToPlaneEisPipeline(), ctx);
}

void HemiFisheyeToPlaneEisPipeline::setupWithPanoContext(PanoContext* ctx) {
    if (!ctx) return;
    stitcher = Seamwright::initWithPanoContext(ctx);
    seamRectPass = PanoRectPass::initSeamEisCpuMaskWithPanoContext(ctx);
    spherePass = PanoSpherePass::initEisMeshHemisphere(ctx);
    // These are the persistent up and down strips, which the seam step cuts into on every frame
    // that stitches.
    initUpDownSeamTexture();
}

void HemiFisheyeToPlaneEisPipeline::renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& a,
                                                    const MTL::TexturePtr& b, const PanoMatrixBlock& m) {
    // Unlike setup, rendering needs the context, because the seam step compares
    // panoContext->mask_name with the loaded mask.
    if (!panoContext) return;
    // timers[0] spans the whole frame. timers[2], [3] and [4] time the cut, the stitch and the
    // draw inside it.
    timers[0].start();
    // The switches are copied on every frame, before any pass draws, so a change made on the
    // pipeline takes effect on this frame.
    if (seamRectPass) panoPushStitchFlags(*seamRectPass, *this);
    if (spherePass) {
        panoPushStitchFlags(*spherePass, *this);
        spherePass->deDistortion = deDistortion;
        // Only the sphere pass gets the lens-distortion switch and its four coefficients.
        for (int i = 0; i < 4; ++i) spherePass->distortionCofCof_x_0[i] = distortionCofCof_x_0[i];
    }

    // Without a stitcher, or in buffer mode with a kept strip and both mesh buffers, no stitch
    // runs. In that case seamTextureBuffer, the mesh buffers and cpstData keep their values from
    // an earlier frame.
    if (useStitcher != PanoStitcherTypeNone &&
        !(useBufferMode && seamTextureBuffer && texCoordBuffer0 && texCoordBuffer1)) {
        // Unlike the stabilized cylinder, the lens meshes are fetched only for a frame that
        // stitches, and the compensation is read only after a stitch.
        fetchTexcoordBuffer();
        // The lambda captures this because stitchByMethod may only be called by the pipeline
        // itself; the seam step runs it after the cut.
        seamTextureBuffer = panoCutAndStitchStabilizedSeams(
            *this, seamRectPass.get(), a, b, [this] { return stitchByMethod(upSeamTexture, downSeamTexture); });
        // The compensation is read only when colour adjustment is on. A missing result becomes an
        // empty list rather than keeping the previous frame's data.
        if (stitcherColorAdjust != 0) cpstData = getCpstBuffers().value_or(PanoCpstList{});
    }

    timers[4].start();
    if (spherePass)
        spherePass->renderEisMeshToTexture(out, a, b, seamTextureBuffer, texCoordBuffer0, texCoordBuffer1, cpstData, m);
    timers[4].stop();
    timers[0].stop();
}

// ---- type 9 -------------------------------------------------------------------------------------

std::shared_ptr<HemiFisheyeToPlaneSimplePipeline> HemiFisheyeToPlaneSimplePipeline::initWithPanoContext(
    PanoContext* ctx) {
    return panoSetUpPipeline(new HemiFisheyeToPlaneSimplePipeline(), ctx);
}

void HemiFisheyeToPlaneSimplePipeline::setupWithPanoContext(PanoContext* ctx) {
    if (!ctx) return;
    // Type 9 sets up only the sphere pass: there is no stitcher, seam pass or picture.
    spherePass = PanoSpherePass::initSimpleHemisphere(ctx);
}

void HemiFisheyeToPlaneSimplePipeline::renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& a,
                                                       const MTL::TexturePtr& b, const PanoMatrixBlock& m) {
    // The ideal hemisphere is drawn straight from both inputs with the matrix block.
    if (spherePass) spherePass->renderSimpleToTexture(out, a, b, m);
}
