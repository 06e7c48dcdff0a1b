// PanoCylinder: re-orientation of an equirectangular picture (see Pano_Cylinder.cpp).
#pragma once

#include <memory>

#include "Pano_Sphere.h"

class PanoCylinder : public ReframeView {
public:
    // The new renderer with both pipeline states built, or null without a device or queue. The
    // creator sends setupVertex() once right after.
    static std::shared_ptr<PanoCylinder> initWithDevice(MTL::DevicePtr device, MTL::CommandQueuePtr commandQueue);

    void setupPipeline();
    void setupVertex();

    // Draws the re-oriented picture into `out` (a different texture than `in`; RGBA16Float when
    // is16f, else RGBA32Float). Skips the draw when a pipeline state or grid buffer is missing.
    void renderInTexture(const MTL::TexturePtr& in, const MTL::TexturePtr& out, bool is16f);
    void setupMatrixWithEncoder(const MTL::RenderCommandEncoderPtr& encoder, MTL::UInteger bufferIndex);
    // M = Rx(roll) Ry(tilt + pi) Rz(pan), column-major.
    GLKMatrix3 rotation() const;
    static CylinderRotation Matrix_GLKMatrix3Tofloat3x3(const GLKMatrix3& m);
};
