// PanoCylinder: an equirectangular picture re-oriented by a pan, tilt and roll.
//
// A full-frame grid of 480 x 240 vertices (one triangle strip; Cylinder.cpp) is drawn over the
// output; its texture coordinate runs 0..1 left to right and bottom to top. Per frame the CPU
// builds the rotation M = Rx(roll) Ry(tilt + pi) Rz(pan) and hands it to the fragment stage in a
// small buffer; the fragment function turns each output pixel into a direction, rotates it by M
// and samples the input picture there (see shaders/ReframeShaders.cpp for the direction
// conventions: zero angles give the picture back, and a pan moves it as the sphere view's pan does).
#include "Pano_Cylinder.h"

#include <cmath>

#include "Cylinder.h"
#include "ReframeLog.h"

std::shared_ptr<PanoCylinder> PanoCylinder::initWithDevice(MTL::DevicePtr device, MTL::CommandQueuePtr commandQueue) {
    auto c = std::make_shared<PanoCylinder>();
    if (!c->attach(std::move(device), std::move(commandQueue))) return nullptr;
    c->setupPipeline();
    c->_horizontalDegree = c->_verticalDegree = c->_rollDegree = 0;
    return c;
}

void PanoCylinder::setupPipeline() { buildPipelines("vertexShaderCylinder", "samplingShaderCylinder", __func__); }

void PanoCylinder::setupVertex() {
    float* positions = nullptr;
    float* texCoords = nullptr;
    uint32_t* idx = nullptr;
    int numVertices = 0;
    const int numIndices = initCylinder(480, 240, &positions, &texCoords, &idx, &numVertices);
    setNumIndices(static_cast<uint64_t>(numIndices));
    RF_LOG(24, "numVertices %d, numIndices %d\n", numVertices, numIndices);
    UploadReframeMesh(_device, positions, texCoords, idx, numVertices, numIndices, &_vertices, &_textures, &_indices);
    invalidateMap();
}

GLKMatrix3 PanoCylinder::rotation() const {
    GLKMatrix3 m = GLKMatrix3Identity;
    m = GLKMatrix3RotateX(m, _rollDegree);
    m = GLKMatrix3RotateY(m, static_cast<float>(_verticalDegree + M_PI));
    m = GLKMatrix3RotateZ(m, _horizontalDegree);
    return m;
}

CylinderRotation PanoCylinder::Matrix_GLKMatrix3Tofloat3x3(const GLKMatrix3& m) {
    CylinderRotation r{};
    for (int c = 0; c < 3; ++c) r.m.columns[c] = metal::float3(m.m[c * 3], m.m[c * 3 + 1], m.m[c * 3 + 2]);
    return r;
}

void PanoCylinder::setupMatrixWithEncoder(const MTL::RenderCommandEncoderPtr& encoder, MTL::UInteger bufferIndex) {
    RF_LOG(24, "setupMatrixWithEncoder (%.2f) (%.2f) (%.2f)\n", _horizontalDegree, _verticalDegree, _rollDegree);
    const CylinderRotation r = Matrix_GLKMatrix3Tofloat3x3(rotation());
    MTL::BufferPtr buffer = _device->newBufferWithBytes(&r, sizeof(r));
    encoder->setFragmentBuffer(buffer, 0, bufferIndex);
}

void PanoCylinder::renderInTexture(const MTL::TexturePtr& in, const MTL::TexturePtr& out, bool is16f) {
    const CylinderRotation r = Matrix_GLKMatrix3Tofloat3x3(rotation());
    std::vector<float> params;
    for (const metal::float3& c : r.m.columns) params.insert(params.end(), {c.x, c.y, c.z});
    drawView(in, out, is16f, params, [&](const MTL::RenderCommandEncoderPtr& encoder) {
        encoder->setVertexBuffer(_vertices, 0, 0);
        encoder->setVertexBuffer(_textures, 0, 1);
        setupMatrixWithEncoder(encoder, 0);
        encoder->drawIndexedPrimitives(MTL::PrimitiveTypeTriangleStrip, _numIndices, MTL::IndexTypeUInt32, _indices, 0);
    });
}
