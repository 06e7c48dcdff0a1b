// PanoSphere: flat perspective view of an equirectangular picture (see Pano_Sphere.cpp), and
// ReframeView, the set-up it shares with PanoCylinder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "glkit/GLKMath.h"
#include "metal/Metal.h"
#include "shaders/ReframeShaderTypes.h"

// Viewport rectangle in output pixels (origin x, origin y, width, height).
struct ViewportRect {
    double x = 0, y = 0, width = 0, height = 0;
};

// What the two views (PanoSphere, PanoCylinder) share: the GPU device and queue, the render
// pipeline states of one vertex / fragment pair (RGBA32Float and RGBA16Float outputs), the mesh in
// GPU buffers, the viewport and the orientation (pan, tilt, roll in radians; the update functions
// take degrees). Each view adds its own mesh, uniforms and draw.
//
// The picture-coordinate map: a view whose parameters (output size, viewport, uniforms) are those
// of the frame before is drawn once more while its map is recorded, and from then on from the map
// alone, until any of them changes (see drawView).
class ReframeView {
public:
    void updateViewportRect(ViewportRect rect);
    void updatePan(float degrees);
    void updateTilt(float degrees);
    void updateRoll(float degrees);

    // Accessors: plain field access (the angle setters store radians as given).
    MTL::DevicePtr device() const { return _device; }
    MTL::CommandQueuePtr commandQueue() const { return _commandQueue; }
    MTL::RenderPipelineStatePtr pipelineStateF32() const { return _pipelineStateF32; }
    void setPipelineStateF32(MTL::RenderPipelineStatePtr s) { _pipelineStateF32 = std::move(s); }
    MTL::RenderPipelineStatePtr pipelineStateF16() const { return _pipelineStateF16; }
    void setPipelineStateF16(MTL::RenderPipelineStatePtr s) { _pipelineStateF16 = std::move(s); }
    MTL::BufferPtr vertices() const { return _vertices; }
    MTL::BufferPtr textures() const { return _textures; }
    MTL::BufferPtr indices() const { return _indices; }
    uint64_t numIndices() const { return _numIndices; }
    void setNumIndices(uint64_t n) { _numIndices = n; }
    ViewportRect viewportRect() const { return _viewportRect; }
    void setViewportRect(ViewportRect r) { _viewportRect = r; }
    float horizontalDegree() const { return _horizontalDegree; }
    void setHorizontalDegree(float v) { _horizontalDegree = v; }
    float verticalDegree() const { return _verticalDegree; }
    void setVerticalDegree(float v) { _verticalDegree = v; }
    float rollDegree() const { return _rollDegree; }
    void setRollDegree(float v) { _rollDegree = v; }

    // How the last frame was drawn: from the mesh, from the mesh while recording the map, or from
    // the map.
    enum class Road { Mesh, Record, Map };
    Road lastRoad() const { return _lastRoad; }
    // Forgets the map (the next two frames are drawn from the mesh again).
    void invalidateMap();

protected:
    // Keeps the device and queue; false (nothing kept) when either is missing.
    bool attach(MTL::DevicePtr device, MTL::CommandQueuePtr commandQueue);
    // Builds both pipeline states of the pair (BuildReframePipelines), logging under `caller`.
    void buildPipelines(const char* vertexName, const char* fragmentName, const char* caller);
    // The pipeline state for the output format and whether the mesh and viewport allow a draw.
    const MTL::RenderPipelineStatePtr& pipelineState(bool is16f) const {
        return is16f ? _pipelineStateF16 : _pipelineStateF32;
    }
    bool meshReady() const {
        return _vertices && _textures && _indices && _numIndices > 0 && _viewportRect.width > 0 &&
               _viewportRect.height > 0;
    }
    // Draws one frame into `out`: by the map when `params` (every value of the view's uniforms)
    // and the output's size and viewport are those the map was recorded with; recording the map
    // when they are those of the frame before; else from the mesh alone. `drawMesh` binds the
    // view's mesh and uniforms and draws (the pipeline state and picture are bound already).
    void drawView(const MTL::TexturePtr& in, const MTL::TexturePtr& out, bool is16f, const std::vector<float>& params,
                  const std::function<void(const MTL::RenderCommandEncoderPtr&)>& drawMesh);

    float _horizontalDegree = 0;  // pan, radians
    float _verticalDegree = 0;    // tilt, radians
    float _rollDegree = 0;        // roll, radians
    MTL::DevicePtr _device;
    MTL::RenderPipelineStatePtr _pipelineStateF32;
    MTL::RenderPipelineStatePtr _pipelineStateF16;
    MTL::CommandQueuePtr _commandQueue;
    MTL::BufferPtr _vertices;
    MTL::BufferPtr _textures;
    MTL::BufferPtr _indices;
    uint64_t _numIndices = 0;
    ViewportRect _viewportRect;

private:
    // Pipelines of the map roads (null when the library lacks them: frames are drawn from the mesh).
    MTL::RenderPipelineStatePtr _recordF32, _recordF16;
    MTL::ComputePipelineStatePtr _fromMap;
    MTL::TexturePtr _map;  // RG32Float, the output's size
    std::string _mapKey;   // the bytes of what _map was recorded with (empty: no map)
    std::string _lastKey;
    Road _lastRoad = Road::Mesh;
};

class PanoSphere : public ReframeView {
public:
    // The new renderer with both pipeline states built, or null without a device or queue. The
    // creator sends setupVertex() once right after.
    static std::shared_ptr<PanoSphere> initWithDevice(MTL::DevicePtr device, MTL::CommandQueuePtr commandQueue);

    void setupPipeline();
    void setupVertex();

    void updateFov(float degrees);
    void updateEyez(float radii);

    // Draws one frame of the view into `out` (RGBA16Float when is16f, else RGBA32Float). Skips the
    // draw (the output holds the clear colour) when a pipeline state or mesh buffer is missing.
    void renderInTexture(const MTL::TexturePtr& in, const MTL::TexturePtr& out, bool is16f);
    void setupMatrixWithEncoder(const MTL::RenderCommandEncoderPtr& encoder, MTL::UInteger bufferIndex);
    // The uniforms of the current parameters (what setupMatrixWithEncoder binds).
    SphereUniforms uniforms() const;
    static metal::float4x4 getMetalMatrixFromGLKMatrix(const GLKMatrix4& m);
    // Writes the indices of the mesh's triangles that may cover a pixel under uniforms u into the
    // kept buffer (their order kept) and returns how many it wrote.
    MTL::UInteger cullToView(const SphereUniforms& u);

    // Kept with the class; nothing in the effect calls them.
    float smoothSpace(float value);
    void setVerticalMaxAndMin();

    float fovDegree() const { return _fovDegree; }
    void setFovDegree(float v) { _fovDegree = v; }
    float eyezDegree() const { return _eyezDegree; }
    void setEyezDegree(float v) { _eyezDegree = v; }
    float horizontalSpeed() const { return _horizontalSpeed; }
    void setHorizontalSpeed(float v) { _horizontalSpeed = v; }
    float verticalSpeed() const { return _verticalSpeed; }
    void setVerticalSpeed(float v) { _verticalSpeed = v; }
    float acceleration() const { return _acceleration; }
    void setAcceleration(float v) { _acceleration = v; }
    bool smoothEffect() const { return _smoothEffect; }
    void setSmoothEffect(bool v) { _smoothEffect = v; }
    bool scaleEffect() const { return _scaleEffect; }
    void setScaleEffect(bool v) { _scaleEffect = v; }

private:
    bool _smoothEffect = false;
    bool _scaleEffect = false;
    float _fovDegree = 0;
    float _eyezDegree = 0;  // eye position on z in sphere radii
    float _horizontalSpeed = 0;
    float _verticalSpeed = 0;
    float _acceleration = 0;
    MTL::BufferPtr _visible;        // the indices of the triangles drawn in the last frame
    std::vector<uint8_t> _outside;  // per vertex: the clip planes it lies beyond (cullToView)
};

// Path of the effect's shader library in its bundle; empty when the bundle cannot be found.
std::string ReframeShaderLibraryPath();

// Loads the effect's shader library and builds the RGBA32Float and RGBA16Float render pipeline
// states of one vertex / fragment pair (with `second` as colour attachment 1 unless it is
// PixelFormatInvalid; the RGBA16Float state takes the fragment function's form named with "Half"
// appended where the library has one); failures are logged and leave the states null.
void BuildReframePipelines(const MTL::DevicePtr& device, const char* vertexName, const char* fragmentName,
                           MTL::RenderPipelineStatePtr* f32, MTL::RenderPipelineStatePtr* f16, const char* caller,
                           MTL::PixelFormat second = MTL::PixelFormatInvalid);

// Copies a generated mesh into GPU buffers (16-byte positions, 8-byte texture coordinates, 32-bit
// indices; a missing array leaves its buffer as it was) and frees the generator's arrays.
void UploadReframeMesh(const MTL::DevicePtr& device, float* positions, float* texCoords, uint32_t* idx, int numVertices,
                       int numIndices, MTL::BufferPtr* vertices, MTL::BufferPtr* textures, MTL::BufferPtr* indices);

// Draws one frame in one render pass and hands it to the GPU: `out` is cleared to opaque black
// (left as it is when not clearOut: the draw covers it) and stored, `map` (if any) is colour
// attachment 1, cleared to the uncovered entry, the viewport set to `rect` (depth -1..1), then
// `draw` encodes into the pass. Nothing happens without a command buffer; without an encoder the
// empty buffer is still committed.
void EncodeReframePass(const MTL::CommandQueuePtr& commandQueue, const MTL::TexturePtr& out, const ViewportRect& rect,
                       const std::function<void(const MTL::RenderCommandEncoderPtr&)>& draw,
                       const MTL::TexturePtr& map = nullptr, bool clearOut = true);
