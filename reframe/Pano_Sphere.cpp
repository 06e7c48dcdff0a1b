// PanoSphere: a flat perspective view of an equirectangular picture.
//
// The picture is laid over a unit UV sphere (200 slices, 100 parallels; Sphere.cpp) built once
// and kept in GPU buffers. Per frame the CPU computes three matrices (SphereUniforms): a
// perspective projection from the vertical field of view and the viewport's aspect, a look-at
// view from (0, 0, eyez) toward -z with up -y, and the model rotation Rz(roll) Rx(tilt) Ry(pan);
// one render pass then draws the sphere's inside (clockwise front faces, back faces culled) into
// the output texture within the viewport, sampling the picture at the mesh's coordinates.
// With zero angles the view centre shows the picture's centre; pan p and tilt t bring picture
// coordinates u = 0.5 - p / 360, v = 0.5 - t / 180 to the centre. An eye beyond the sphere
// (eyez > 1) sees the far half from outside: the "crystal ball".
#include "Pano_Sphere.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ReframeLog.h"
#include "SDK_ProcAmp_Strings.h"
#include "Sphere.h"
#include "foundation/Foundation.h"

std::string ReframeShaderLibraryPath() {
    NSBundle* bundle = NSBundle::bundleWithIdentifier(NSString(kReframeBundleIdentifier));
    if (!bundle) return {};
    return bundle->bundlePath()
        .stringByAppendingPathComponent(NSString("Contents/Resources/MetalLib/shaders.metalLib"))
        .str();
}

namespace {

float DegreesToRadians(float degrees) { return static_cast<float>(degrees / 180.0 * M_PI); }

}  // namespace

void BuildReframePipelines(const MTL::DevicePtr& device, const char* vertexName, const char* fragmentName,
                           MTL::RenderPipelineStatePtr* f32, MTL::RenderPipelineStatePtr* f16, const char* caller) {
    const std::string path = ReframeShaderLibraryPath();
    if (path.empty() || !NSFileManager::defaultManager()->fileExistsAtPath(NSString(path))) {
        vlog(8, "[PLUGIN-IMPORT][%d][%s] Metallib file missing\n", static_cast<int>(pano_log::gettid()), caller);
    }
    std::string error;
    MTL::LibraryPtr library = device->newLibraryWithFile(path, &error);
    if (!library) {
        vlog(8, "[PLUGIN-IMPORT][%d][%s] error: %s\n", static_cast<int>(pano_log::gettid()), caller, error.c_str());
        return;
    }
    MTL::RenderPipelineDescriptor desc;
    desc.setVertexFunction(library->newFunctionWithName(vertexName));
    desc.setFragmentFunction(library->newFunctionWithName(fragmentName));
    desc.colorAttachments()[0].setPixelFormat(MTL::PixelFormatRGBA32Float);
    error.clear();
    *f32 = device->newRenderPipelineStateWithDescriptor(desc, &error);
    if (!*f32)
        vlog(8, "[PLUGIN-IMPORT][%d][%s] 0. pipelineStateError: %s\n", static_cast<int>(pano_log::gettid()), caller,
             error.c_str());
    desc.colorAttachments()[0].setPixelFormat(MTL::PixelFormatRGBA16Float);
    error.clear();
    *f16 = device->newRenderPipelineStateWithDescriptor(desc, &error);
    if (!*f16)
        vlog(8, "[PLUGIN-IMPORT][%d][%s] 1. pipelineStateError: %s\n", static_cast<int>(pano_log::gettid()), caller,
             error.c_str());
}

void UploadReframeMesh(const MTL::DevicePtr& device, float* positions, float* texCoords, uint32_t* idx, int numVertices,
                       int numIndices, MTL::BufferPtr* vertices, MTL::BufferPtr* textures, MTL::BufferPtr* indices) {
    if (positions) *vertices = device->newBufferWithBytes(positions, static_cast<MTL::UInteger>(numVertices) * 16);
    if (texCoords) *textures = device->newBufferWithBytes(texCoords, static_cast<MTL::UInteger>(numVertices) * 8);
    if (idx) *indices = device->newBufferWithBytes(idx, static_cast<MTL::UInteger>(numIndices) * 4);
    std::free(positions);
    std::free(texCoords);
    std::free(idx);
}

void EncodeReframePass(const MTL::CommandQueuePtr& commandQueue, const MTL::TexturePtr& out, const ViewportRect& rect,
                       const std::function<void(const MTL::RenderCommandEncoderPtr&)>& draw) {
    MTL::CommandBufferPtr commandBuffer = commandQueue ? commandQueue->commandBuffer() : nullptr;
    if (!commandBuffer) return;
    MTL::RenderPassDescriptor pass = MTL::RenderPassDescriptor::renderPassDescriptor();
    pass.colorAttachments()[0].setTexture(out);
    pass.colorAttachments()[0].setClearColor(MTL::ClearColor::Make(0, 0, 0, 1));
    pass.colorAttachments()[0].setLoadAction(MTL::LoadActionClear);
    pass.colorAttachments()[0].setStoreAction(MTL::StoreActionStore);
    MTL::RenderCommandEncoderPtr encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
    if (encoder) {
        MTL::Viewport vp;
        vp.originX = rect.x;
        vp.originY = rect.y;
        vp.width = rect.width;
        vp.height = rect.height;
        vp.znear = -1.0;
        vp.zfar = 1.0;
        encoder->setViewport(vp);
        draw(encoder);
        encoder->endEncoding();
    }
    commandBuffer->commit();
    commandBuffer->waitUntilScheduled();
}

bool ReframeView::attach(MTL::DevicePtr device, MTL::CommandQueuePtr commandQueue) {
    if (!device || !commandQueue) return false;
    _device = std::move(device);
    _commandQueue = std::move(commandQueue);
    return true;
}

void ReframeView::buildPipelines(const char* vertexName, const char* fragmentName, const char* caller) {
    MTL::RenderPipelineStatePtr f32, f16;
    BuildReframePipelines(_device, vertexName, fragmentName, &f32, &f16, caller);
    setPipelineStateF32(f32);
    setPipelineStateF16(f16);
}

void ReframeView::updateViewportRect(ViewportRect r) {
    RF_LOG(24, "custom viewportRect %f %f %f %f\n", r.x, r.y, r.width, r.height);
    _viewportRect = r;
}
void ReframeView::updatePan(float degrees) {
    RF_LOG(24, "horizontalDegree %f\n", degrees);
    _horizontalDegree = DegreesToRadians(degrees);
}
void ReframeView::updateTilt(float degrees) {
    RF_LOG(24, "verticalDegree %f\n", degrees);
    _verticalDegree = DegreesToRadians(degrees);
}
void ReframeView::updateRoll(float degrees) {
    RF_LOG(24, "rollDegree %f\n", degrees);
    _rollDegree = DegreesToRadians(degrees);
}

std::shared_ptr<PanoSphere> PanoSphere::initWithDevice(MTL::DevicePtr device, MTL::CommandQueuePtr commandQueue) {
    auto s = std::make_shared<PanoSphere>();
    if (!s->attach(std::move(device), std::move(commandQueue))) return nullptr;
    s->setupPipeline();
    s->_smoothEffect = s->_scaleEffect = false;
    s->_fovDegree = s->_eyezDegree = 0;
    s->_horizontalDegree = s->_verticalDegree = s->_rollDegree = 0;
    return s;
}

void PanoSphere::setupPipeline() { buildPipelines("vertexShaderSphere", "samplingShaderSphere", __func__); }

void PanoSphere::setupVertex() {
    float* positions = nullptr;
    float* texCoords = nullptr;
    uint32_t* idx = nullptr;
    int numVertices = 0;
    const int numIndices = initSphere(200, 1.0f, 360.0f, &positions, &texCoords, &idx, &numVertices);
    setNumIndices(static_cast<uint64_t>(numIndices));
    RF_LOG(24, "numVertices %d, numIndices %d\n", numVertices, numIndices);
    UploadReframeMesh(_device, positions, texCoords, idx, numVertices, numIndices, &_vertices, &_textures, &_indices);
}

void PanoSphere::updateFov(float degrees) {
    RF_LOG(24, "fovDegree %f\n", degrees);
    _fovDegree = degrees;
}
void PanoSphere::updateEyez(float radii) {
    RF_LOG(24, "eyezDegree %f\n", radii);
    _eyezDegree = radii;
}

metal::float4x4 PanoSphere::getMetalMatrixFromGLKMatrix(const GLKMatrix4& m) {
    metal::float4x4 r;
    for (int c = 0; c < 4; ++c)
        r.columns[c] = metal::float4(m.m[c * 4], m.m[c * 4 + 1], m.m[c * 4 + 2], m.m[c * 4 + 3]);
    return r;
}

SphereUniforms PanoSphere::uniforms() const {
    const float aspect = static_cast<float>(_viewportRect.width / _viewportRect.height);
    const float fovy = static_cast<float>(_fovDegree * M_PI / 180.0);
    const GLKMatrix4 projection = GLKMatrix4MakePerspective(fovy, aspect, 0.0005f, 10.0f);
    const GLKMatrix4 view = GLKMatrix4MakeLookAt(0, 0, _eyezDegree, 0, 0, -1, 0, -1, 0);
    GLKMatrix4 model = GLKMatrix4Identity;
    model = GLKMatrix4RotateZ(model, _rollDegree);
    model = GLKMatrix4RotateX(model, _verticalDegree);
    model = GLKMatrix4RotateY(model, _horizontalDegree);
    return {getMetalMatrixFromGLKMatrix(projection), getMetalMatrixFromGLKMatrix(view),
            getMetalMatrixFromGLKMatrix(model)};
}

void PanoSphere::setupMatrixWithEncoder(const MTL::RenderCommandEncoderPtr& encoder, MTL::UInteger bufferIndex) {
    RF_LOG(24, "setupMatrixWithEncoder (%.2f) (%.2f) (%.2f) (%.2f)\n", _horizontalDegree, _verticalDegree, _rollDegree,
           _fovDegree);
    const SphereUniforms u = uniforms();
    encoder->setVertexBytes(&u, sizeof(u), bufferIndex);
}

void PanoSphere::renderInTexture(const MTL::TexturePtr& in, const MTL::TexturePtr& out, bool is16f) {
    EncodeReframePass(_commandQueue, out, _viewportRect, [&](const MTL::RenderCommandEncoderPtr& encoder) {
        const MTL::RenderPipelineStatePtr& state = pipelineState(is16f);
        // Never draw with a missing state or mesh: the pass then only clears.
        if (!state || !meshReady()) return;
        encoder->setRenderPipelineState(state);
        encoder->setFrontFacingWinding(MTL::WindingClockwise);
        encoder->setCullMode(MTL::CullModeBack);
        encoder->setVertexBuffer(_vertices, 0, 0);
        encoder->setVertexBuffer(_textures, 0, 1);
        setupMatrixWithEncoder(encoder, 2);
        encoder->setFragmentTexture(in, 0);
        encoder->drawIndexedPrimitives(MTL::PrimitiveTypeTriangle, _numIndices, MTL::IndexTypeUInt32, _indices, 0);
    });
}

float PanoSphere::smoothSpace(float value) {
    if (value == 0.f) return 0.f;
    if (_acceleration > 1.f) _acceleration -= 0.05f;
    const float step = std::trunc(_acceleration);
    if (value > 0.f) return value - step > 0.f ? value - step : 0.f;
    return value + step < 0.f ? value + step : 0.f;
}

void PanoSphere::setVerticalMaxAndMin() {
    const float bound = 1.5707964f;
    if (_verticalDegree > bound) _verticalDegree = bound;
    if (_verticalDegree < -bound) _verticalDegree = -bound;
}
