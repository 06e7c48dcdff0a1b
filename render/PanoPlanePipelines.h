// The pipelines that render a flat perspective view of the stitched sphere for the flat-view
// video modes. The view is the renderer's matrix block {projection, view, model}, handed unchanged
// to the final sphere pass.
//
// HemiFisheyeToPlaneCSVPipeline (type 7): remap-table seam strips, stitch (novel optical-flow
// variant), a 3840 x 2160 equirectangular picture, then that picture viewed on a sphere. In
// buffer mode only the sphere view is drawn again from the kept picture.
// HemiFisheyeToPlaneEisPipeline (type 8): stabilization-mesh seam strips, stitch by the stitch
// method, then the view drawn directly from the fisheye inputs and the blended strip; the model
// matrix then carries the subject-following rotation.
// HemiFisheyeToPlaneSimplePipeline (type 9): an ideal-fisheye hemisphere view, no stitching; kept
// only because the system specifies it: nothing selects type 9.
// The renderer has already ordered the inputs: with two inputs the first one handed over is the
// second video stream's frame.
#pragma once

#include <memory>

#include "PanoPipeline.h"

class PanoRectPass;
class PanoSpherePass;

class HemiFisheyeToPlaneCSVPipeline : public PanoPipeline {
public:
    static std::shared_ptr<HemiFisheyeToPlaneCSVPipeline> initWithPanoContext(PanoContext* ctx);
    void setupWithPanoContext(PanoContext* ctx);
    void renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& in0, const MTL::TexturePtr& in1,
                         const PanoMatrixBlock& matrix) override;
    // The frame road; cylinderTexture is not used (the pipeline's own picture is).
    void renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& cylinderTexture, const MTL::TexturePtr& in0,
                         const MTL::TexturePtr& in1, const PanoMatrixBlock& matrix);
    const char* className() const override { return "HemiFisheyeToPlaneCSVPipeline"; }

    std::shared_ptr<PanoSpherePass> spherePass;        // "sphere.uniform"
    std::shared_ptr<PanoRectPass> seamRectPass;        // "rect.seam.hemi"
    std::shared_ptr<PanoRectPass> downsampleRectPass;  // "rect.downsample.hemi"

private:
    HemiFisheyeToPlaneCSVPipeline() = default;
};

class HemiFisheyeToPlaneEisPipeline : public PanoPipeline {
public:
    static std::shared_ptr<HemiFisheyeToPlaneEisPipeline> initWithPanoContext(PanoContext* ctx);
    void setupWithPanoContext(PanoContext* ctx);
    void renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& in0, const MTL::TexturePtr& in1,
                         const PanoMatrixBlock& matrix) override;
    const char* className() const override { return "HemiFisheyeToPlaneEisPipeline"; }

    std::shared_ptr<PanoSpherePass> spherePass;  // "hemisphere.eisMesh"
    std::shared_ptr<PanoRectPass> seamRectPass;  // "rect.seam.eisCpuMask"

private:
    HemiFisheyeToPlaneEisPipeline() = default;
};

class HemiFisheyeToPlaneSimplePipeline : public PanoPipeline {
public:
    static std::shared_ptr<HemiFisheyeToPlaneSimplePipeline> initWithPanoContext(PanoContext* ctx);
    void setupWithPanoContext(PanoContext* ctx);
    void renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& in0, const MTL::TexturePtr& in1,
                         const PanoMatrixBlock& matrix) override;
    const char* className() const override { return "HemiFisheyeToPlaneSimplePipeline"; }

    std::shared_ptr<PanoSpherePass> spherePass;  // "hemisphere.simple"
    std::shared_ptr<PanoRectPass> seamRectPass;  // never set

private:
    HemiFisheyeToPlaneSimplePipeline() = default;
};
