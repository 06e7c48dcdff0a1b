// The two pipelines that turn the two fisheye frames of a 360-degree clip into the
// equirectangular ("cylinder") output picture.
//
// FisheyeToCylinderCSVPipeline (type 3) maps the lenses through the calibration remap tables (the
// clip's metadata is not usable for stabilization); FisheyeToCylinderEisPipeline (type 4) maps
// them through the stabilization library's per-vertex meshes, plain or rolling-shutter corrected.
// Each frame, in this order on the context's one command queue:
//   1. the seam pass cuts the lenses' overlap into two seam strips (up, down);
//   2. the stitching library aligns and blends the strips into one (skipped in buffer mode, which
//      reuses the previous blended strip, and for type 4 when the stitch method is -1);
//   3. the picture pass draws a 3840 x 2160 equirectangular picture with the blended seam: the
//      row bands that do not depend on the stitch while the stitch runs (on a second queue, from
//      a side thread), the bands that do after it;
//   4. the rotate pass draws that picture into the output through the fixed rotation R (by -90
//      degrees about y; type 4 combines it with the stabilization's cylinder rotation when the
//      metadata is usable and inter-frame stabilization is on).
#pragma once

#include <memory>

#include "PanoPipeline.h"
#include "PanoSideCommit.h"

class PanoRectPass;

// The output rotation R, column-major: columns (c, 0, 1), (0, 1, 0), (-1, 0, c), c the
// single-precision cosine of 90 degrees (-4.371139e-8).
_MKMatrix3 panoCylinderOutputRotation();

class FisheyeToCylinderCSVPipeline : public PanoPipeline {
public:
    static std::shared_ptr<FisheyeToCylinderCSVPipeline> initWithPanoContext(PanoContext* ctx);
    void setupWithPanoContext(PanoContext* ctx);
    void renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& in0, const MTL::TexturePtr& in1,
                         const PanoMatrixBlock& matrix) override;
    const char* className() const override { return "FisheyeToCylinderCSVPipeline"; }

    std::shared_ptr<PanoRectPass> seamRectPass;                  // "rect.seam"
    std::shared_ptr<PanoRectPass> downsampleRectPass;            // "rect.downsample"
    std::shared_ptr<PanoRectPass> downsampleCylinderRotatePass;  // "rect.downsampleCylinderRotate"
    PanoBesideStitch besideStitch;

private:
    FisheyeToCylinderCSVPipeline() = default;
};

class FisheyeToCylinderEisPipeline : public PanoPipeline {
public:
    static std::shared_ptr<FisheyeToCylinderEisPipeline> initWithPanoContext(PanoContext* ctx);
    void setupWithPanoContext(PanoContext* ctx);
    void renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& in0, const MTL::TexturePtr& in1,
                         const PanoMatrixBlock& matrix) override;
    const char* className() const override { return "FisheyeToCylinderEisPipeline"; }

    std::shared_ptr<PanoRectPass> seamRectPass;           // "rect.eisCpuMask"
    std::shared_ptr<PanoRectPass> eisCylinderPass;        // "rect.eisCpuCylinder"
    std::shared_ptr<PanoRectPass> eisCylinderRotatePass;  // "rect.eisCylinderRotate"
    PanoBesideStitch besideStitch;

private:
    FisheyeToCylinderEisPipeline() = default;
    // Starts the picture's bands clear of the stitch's rows on the side thread, when it can.
    void startPictureClearOfStitch(const MTL::TexturePtr& in0, const MTL::TexturePtr& in1);

    PanoCpstList earlyCompensation_;  // the list the early part was drawn with
};
