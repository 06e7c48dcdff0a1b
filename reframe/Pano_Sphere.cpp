// PanoSphere: a flat perspective view of an equirectangular picture.
//
// The picture is laid over a unit UV sphere (200 slices, 100 parallels; Sphere.cpp) built once
// and kept in GPU buffers. Per frame the CPU computes three matrices (SphereUniforms): a
// perspective projection from the vertical field of view and the viewport's aspect, a look-at
// view from (0, 0, eyez) toward -z with up -y, and the model rotation Rz(roll) Rx(tilt) Ry(pan);
// one render pass then draws the sphere's inside (clockwise front faces, back faces culled) into
// the output texture within the viewport, sampling the picture at the mesh's coordinates. Only the
// triangles that can cover a pixel of the view go to the draw (cullToView: from inside the sphere
// most of it is behind the eye or beside the view), in the mesh's order, so the pixels are those of
// the whole mesh.
// With zero angles the view centre shows the picture's centre; pan p and tilt t bring picture
// coordinates u = 0.5 - p / 360, v = 0.5 - t / 180 to the centre. An eye beyond the sphere
// (eyez > 1) sees the far half from outside: the "crystal ball".
#include "Pano_Sphere.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ReframeLog.h"
#include "SDK_ProcAmp_Strings.h"
#include "Sphere.h"
#include "foundation/Foundation.h"
#include "thread/ThreadStart.h"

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

namespace {

// The effect's shader library, or null (said in the log under `caller`).
MTL::LibraryPtr ReframeLibrary(const MTL::DevicePtr& device, const char* caller) {
    const std::string path = ReframeShaderLibraryPath();
    if (path.empty() || !NSFileManager::defaultManager()->fileExistsAtPath(NSString(path))) {
        vlog(8, "[PLUGIN-IMPORT][%d][%s] Metallib file missing\n", static_cast<int>(pano_log::gettid()), caller);
    }
    std::string error;
    MTL::LibraryPtr library = device->newLibraryWithFile(path, &error);
    if (!library)
        vlog(8, "[PLUGIN-IMPORT][%d][%s] error: %s\n", static_cast<int>(pano_log::gettid()), caller, error.c_str());
    return library;
}

// The compute pipeline of the library's kernel `name`, or null.
MTL::ComputePipelineStatePtr BuildReframeKernel(const MTL::DevicePtr& device, const char* name, const char* caller) {
    MTL::LibraryPtr library = ReframeLibrary(device, caller);
    MTL::FunctionPtr fn = library ? library->newFunctionWithName(name) : nullptr;
    if (!fn) return nullptr;
    std::string error;
    MTL::ComputePipelineStatePtr state = device->newComputePipelineStateWithFunction(fn, &error);
    if (!state)
        vlog(8, "[PLUGIN-IMPORT][%d][%s] computePipelineStateError: %s\n", static_cast<int>(pano_log::gettid()), caller,
             error.c_str());
    return state;
}

}  // namespace

void BuildReframePipelines(const MTL::DevicePtr& device, const char* vertexName, const char* fragmentName,
                           MTL::RenderPipelineStatePtr* f32, MTL::RenderPipelineStatePtr* f16, const char* caller,
                           MTL::PixelFormat second) {
    MTL::LibraryPtr library = ReframeLibrary(device, caller);
    if (!library) return;
    MTL::RenderPipelineDescriptor desc;
    desc.setVertexFunction(library->newFunctionWithName(vertexName));
    desc.setFragmentFunction(library->newFunctionWithName(fragmentName));
    if (second != MTL::PixelFormatInvalid) desc.colorAttachments()[1].setPixelFormat(second);
    desc.colorAttachments()[0].setPixelFormat(MTL::PixelFormatRGBA32Float);
    std::string error;
    *f32 = device->newRenderPipelineStateWithDescriptor(desc, &error);
    if (!*f32)
        vlog(8, "[PLUGIN-IMPORT][%d][%s] 0. pipelineStateError: %s\n", static_cast<int>(pano_log::gettid()), caller,
             error.c_str());
    // 16-bit frames: the fragment function's "Half" form where the library has one.
    if (MTL::FunctionPtr half = library->newFunctionWithName(std::string(fragmentName) + "Half"))
        desc.setFragmentFunction(half);
    desc.colorAttachments()[0].setPixelFormat(MTL::PixelFormatRGBA16Float);
    error.clear();
    *f16 = device->newRenderPipelineStateWithDescriptor(desc, &error);
    if (!*f16)
        vlog(8, "[PLUGIN-IMPORT][%d][%s] 1. pipelineStateError: %s\n", static_cast<int>(pano_log::gettid()), caller,
             error.c_str());
}

void UploadReframeMesh(const MTL::DevicePtr& device, float* positions, float* texCoords, uint32_t* idx, int numVertices,
                       int numIndices, MTL::BufferPtr* vertices, MTL::BufferPtr* textures, MTL::BufferPtr* indices) {
    // A mesh whose arrays could not be allocated draws nothing: noted, the frame is not handed out.
    if (numVertices > 0 && (!positions || !texCoords || (numIndices > 0 && !idx))) platform::noteShortage(ENOMEM);
    if (positions) *vertices = device->newBufferWithBytes(positions, static_cast<MTL::UInteger>(numVertices) * 16);
    if (texCoords) *textures = device->newBufferWithBytes(texCoords, static_cast<MTL::UInteger>(numVertices) * 8);
    if (idx) *indices = device->newBufferWithBytes(idx, static_cast<MTL::UInteger>(numIndices) * 4);
    std::free(positions);
    std::free(texCoords);
    std::free(idx);
}

void EncodeReframePass(const MTL::CommandQueuePtr& commandQueue, const MTL::TexturePtr& out, const ViewportRect& rect,
                       const std::function<void(const MTL::RenderCommandEncoderPtr&)>& draw, const MTL::TexturePtr& map,
                       bool clearOut) {
    MTL::CommandBufferPtr commandBuffer = commandQueue ? commandQueue->commandBuffer() : nullptr;
    if (!commandBuffer) return;
    MTL::RenderPassDescriptor pass = MTL::RenderPassDescriptor::renderPassDescriptor();
    pass.colorAttachments()[0].setTexture(out);
    pass.colorAttachments()[0].setClearColor(MTL::ClearColor::Make(0, 0, 0, 1));
    pass.colorAttachments()[0].setLoadAction(clearOut ? MTL::LoadActionClear : MTL::LoadActionDontCare);
    pass.colorAttachments()[0].setStoreAction(MTL::StoreActionStore);
    if (map) {
        pass.colorAttachments()[1].setTexture(map);
        pass.colorAttachments()[1].setClearColor(
            MTL::ClearColor::Make(std::numeric_limits<double>::quiet_NaN(), kMapUncovered, 0, 0));
        pass.colorAttachments()[1].setLoadAction(MTL::LoadActionClear);
        pass.colorAttachments()[1].setStoreAction(MTL::StoreActionStore);
    }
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
    invalidateMap();
    _recordF32 = _recordF16 = nullptr;
    _fromMap = nullptr;
    if (!f32 && !f16) return;  // the library is missing or broken: said once is enough
    const std::string record = std::string(fragmentName) + "Record";
    BuildReframePipelines(_device, vertexName, record.c_str(), &_recordF32, &_recordF16, caller,
                          MTL::PixelFormatRG32Float);
    _fromMap = BuildReframeKernel(_device, "samplingKernelMap", caller);
}

void ReframeView::invalidateMap() {
    _mapKey.clear();
    _lastKey.clear();
}

void ReframeView::drawView(const MTL::TexturePtr& in, const MTL::TexturePtr& out, bool is16f,
                           const std::vector<float>& params,
                           const std::function<void(const MTL::RenderCommandEncoderPtr&)>& drawMesh) {
    const MTL::RenderPipelineStatePtr& state = pipelineState(is16f);
    // Never draw with a missing state or mesh, nor into the picture itself: the pass then only clears.
    const bool drawable = state && meshReady() && out && in != out;
    // The key: every value the map depends on, compared bit for bit (a sign of zero or a NaN
    // changes the trigonometry). The mesh is fixed from setupVertex on, which forgets the map.
    std::string key;
    if (drawable) {
        auto put = [&key](const void* p, size_t n) { key.append(static_cast<const char*>(p), n); };
        const uint64_t size[2] = {out->width(), out->height()};
        put(size, sizeof(size));
        put(&_viewportRect, sizeof(_viewportRect));
        put(params.data(), params.size() * sizeof(float));
    }
    const MTL::RenderPipelineStatePtr& record = is16f ? _recordF16 : _recordF32;
    if (drawable && _fromMap && !_mapKey.empty() && key == _mapKey) {
        // Every pixel of the output from its map entry: a kernel over runs of rows.
        if (MTL::CommandBufferPtr commandBuffer = _commandQueue->commandBuffer()) {
            _lastRoad = Road::Map;
            MTL::ComputeCommandEncoderPtr encoder = commandBuffer->computeCommandEncoder();
            encoder->setComputePipelineState(_fromMap);
            encoder->setTexture(in, 0);
            encoder->setTexture(_map, 1);
            encoder->setTexture(out, 2);
            const MTL::UInteger runs = (out->width() + kMapRun - 1) / kMapRun;
            const MTL::UInteger group = std::min<MTL::UInteger>(runs, _fromMap->maxTotalThreadsPerThreadgroup());
            encoder->dispatchThreads(MTL::Size{runs, out->height(), 1}, MTL::Size{group, 1, 1});
            encoder->endEncoding();
            commandBuffer->commit();
            commandBuffer->waitUntilScheduled();
        }
        return;
    }
    const bool recording = drawable && record && key == _lastKey;
    if (recording && (!_map || _map->width() != out->width() || _map->height() != out->height())) {
        _mapKey.clear();
        MTL::TextureDescriptor desc =
            MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatRG32Float, out->width(), out->height(), false);
        desc.setUsage(MTL::TextureUsageRenderTarget | MTL::TextureUsageShaderRead);
        _map = _device->newTextureWithDescriptor(desc);
    }
    _lastRoad = recording && _map ? Road::Record : Road::Mesh;
    _mapKey.clear();
    _lastKey = key;
    EncodeReframePass(
        _commandQueue, out, _viewportRect,
        [&](const MTL::RenderCommandEncoderPtr& encoder) {
            if (!drawable) return;
            encoder->setRenderPipelineState(_lastRoad == Road::Record ? record : state);
            encoder->setFragmentTexture(in, 0);
            drawMesh(encoder);
        },
        _lastRoad == Road::Record ? _map : nullptr);
    if (_lastRoad == Road::Record) _mapKey = key;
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
    invalidateMap();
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

MTL::UInteger PanoSphere::cullToView(const SphereUniforms& u) {
    const MTL::UInteger count = std::min<MTL::UInteger>(_numIndices, _indices->length() / 4) / 3 * 3;
    const size_t numVertices = _vertices->length() / sizeof(metal::float4);
    if (!_visible || _visible->length() < count * 4) _visible = _device->newBufferWithLength(count * 4);
    if (!_visible) return 0;
    // Outside bits of each vertex: beyond x = -w, x = w, y = -w, y = w, w = 0, z = 0 or z = w. A
    // triangle whose three vertices share one bit lies beyond that plane in clip space, so it covers
    // no pixel of the viewport; the margin keeps a triangle that only rounding could put there.
    // One matrix for the three (the shader applies them one by one: the margin covers the rounding).
    const metal::float4x4 mvp = u.projection * (u.view * u.model);
    const auto* positions = static_cast<const metal::float4*>(_vertices->contents());
    _outside.resize(numVertices);
    for (size_t i = 0; i < numVertices; ++i) {
        const metal::float4 p = mvp * positions[i];
        const float e = 1e-3f * (std::fabs(p.x) + std::fabs(p.y) + std::fabs(p.z) + std::fabs(p.w)) + 1e-6f;
        _outside[i] =
            static_cast<uint8_t>((p.x < -p.w - e) | (p.x > p.w + e) << 1 | (p.y < -p.w - e) << 2 |
                                 (p.y > p.w + e) << 3 | (p.w < -e) << 4 | (p.z < -e) << 5 | (p.z > p.w + e) << 6);
    }
    const auto* indices = static_cast<const uint32_t*>(_indices->contents());
    auto* kept = static_cast<uint32_t*>(_visible->contents());
    MTL::UInteger n = 0;
    for (MTL::UInteger i = 0; i < count; i += 3) {
        const uint32_t a = indices[i], b = indices[i + 1], c = indices[i + 2];
        if (a < numVertices && b < numVertices && c < numVertices && (_outside[a] & _outside[b] & _outside[c]))
            continue;
        kept[n++] = a;
        kept[n++] = b;
        kept[n++] = c;
    }
    return n;
}

void PanoSphere::renderInTexture(const MTL::TexturePtr& in, const MTL::TexturePtr& out, bool is16f) {
    const SphereUniforms u = uniforms();
    std::vector<float> params(sizeof(u) / sizeof(float));
    std::memcpy(params.data(), &u, sizeof(u));
    drawView(in, out, is16f, params, [&](const MTL::RenderCommandEncoderPtr& encoder) {
        encoder->setFrontFacingWinding(MTL::WindingClockwise);
        encoder->setCullMode(MTL::CullModeBack);
        encoder->setVertexBuffer(_vertices, 0, 0);
        encoder->setVertexBuffer(_textures, 0, 1);
        setupMatrixWithEncoder(encoder, 2);
        // Only the triangles that can be seen, in the mesh's order: the pixels are the whole
        // mesh's, and the triangles behind the eye or beside the view cost no vertex or set-up.
        if (const MTL::UInteger n = cullToView(u))
            encoder->drawIndexedPrimitives(MTL::PrimitiveTypeTriangle, n, MTL::IndexTypeUInt32, _visible, 0);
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
