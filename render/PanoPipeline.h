// PanoPipeline: the base of the five render pipelines.
//
// A pipeline is built once per renderer set-up of a clip and then draws every frame. The base
// carries what all pipelines share:
//   - the per-frame flags that the renderer pushes before each frame (stitch method, colour
//     compensation, stabilization switches, frame time);
//   - the resources built on first use and reused afterwards: the two persistent seam strips, the
//     mask texture at input size, the plain and rolling-shutter stabilization meshes of both lenses
//     and the two shared GPU buffers the passes read them from, the compute pipelines that pack the
//     stitching library's compensation factors into float textures;
//   - the shared steps: feeding the stabilization meshes into the GPU buffers
//     (fetchTexcoordBuffer), (re)loading and scaling the mask (updateMask), creating the seam
//     strips (initUpDownSeamTexture) and packing the compensation data (getCpstBuffers).
// Each subclass builds its passes in its set-up and implements renderToTexture.
//
// A stabilization mesh is wGridForPano x hGridForPano (u, v) float pairs of the context's
// calibration record, in the stabilization library's vertex order (230400 bytes for 240 x 120).
//
// Everything runs on the thread that renders the clip's frames. The passes wait until their
// command buffers are scheduled, and on this machine a commit runs the work before it returns, so
// the GPU has finished reading the texture-coordinate buffers of one frame before the next frame
// rewrites them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "PanoContext.h"
#include "PanoMatrixBlock.h"
#include "metal/Metal.h"

class Seamwright;
class RollingShutterHelper;

// The packed compensation data handed to the passes: seven float textures (colour lens 00, colour
// lens 01, alpha, mean grey, edge colour lens 00, edge colour lens 01, edge alpha), then the two
// integers "ext_alpha_h" and "edge_ext_alpha_h".
using PanoCpstItem = std::variant<MTL::TexturePtr, int64_t>;
using PanoCpstList = std::vector<PanoCpstItem>;

class PanoPipeline {
public:
    virtual ~PanoPipeline();
    PanoPipeline(const PanoPipeline&) = delete;
    PanoPipeline& operator=(const PanoPipeline&) = delete;

    // Draws one frame into out. in1 may be null (one texture holding both lenses).
    virtual void renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& in0, const MTL::TexturePtr& in1,
                                 const PanoMatrixBlock& matrix) = 0;
    // Class name for the renderer's log line and for tests.
    virtual const char* className() const = 0;

    // Creates upSeamTexture and downSeamTexture: (int)(2 x input_width) x
    // floor(2 x seam_ratio x input_width), the context's pixel format, shader read + render target.
    void initUpDownSeamTexture();
    // (Re)loads the mask image named by the context into maskTexture at input_width x input_width.
    // 0 loaded, 1 failed (maskTexture keeps its previous value).
    int32_t updateMask();
    // Fills texCoordBuffer0/1 with this frame's lens meshes (plain, or rolling-shutter corrected
    // when intraFrameStabilize is set).
    void fetchTexcoordBuffer();
    // The asynchronous rolling-shutter road: fills rollingShutterMeshPair.
    void fetchRollingShutterCalibrationMeshForCamera();
    // The stitching library's compensation factors packed for the passes; nothing without a
    // stitcher.
    std::optional<PanoCpstList> getCpstBuffers();
    // Packs 1 to 4 float buffers into one float texture of width x height (texel (x, y) channel i =
    // element y x width + x of buffer i); null for no buffers or more than four.
    MTL::TexturePtr combineBuffers(const std::vector<MTL::BufferPtr>& buffers, uint64_t width, uint64_t height);

    // Helpers nothing on the frame road calls.
    void copyTexture(const MTL::TexturePtr& source, const MTL::TexturePtr& destination);
    MTL::TexturePtr cropSourceTexture(const MTL::TexturePtr& source, MTL::Size destinationSize, MTL::Origin cropOrigin);
    static MTL::TexturePtr convertBufferToTexture(const MTL::BufferPtr& buffer, uint64_t width, uint64_t height,
                                                  MTL::PixelFormat pixelFormat, const MTL::DevicePtr& device);
    MTL::TexturePtr get16FloatTextureFrom32Float(const MTL::TexturePtr& source);

    // Byte size of one stabilization mesh of the context's pano grid (0 without a context).
    size_t meshByteSize() const;

    // ---- properties ---------------------------------------------------------------------------
    // Timer slots: 0 whole render, 2 seam drawing, 3 stitch, 4 output drawing, 5 rolling-shutter
    // mesh fetch, 6 mesh fetch of the type-4 pipeline; 1 and 7 unused. Nothing prints them.
    std::array<Timer, 8> timers;
    std::unique_ptr<RollingShutterHelper> rollingShutterHelper;
    bool useBufferMode = false;
    int32_t intraFrameStabilize = 0;
    int32_t interFrameStabilize = 0;
    int32_t useStitcher = 0;
    int32_t stitcherMeshType = 0;
    int32_t stitcherColorAdjust = 0;
    int32_t frameIndex = 0;
    int32_t deRollingLevel = 0;
    float deDistortion = 0.0f;
    int32_t chooseSeam = 0;
    PanoContext* panoContext = nullptr;
    std::shared_ptr<Seamwright> stitcher;
    int64_t ptsMs = 0;
    MTL::TexturePtr seamTextureBuffer;
    MTL::TexturePtr cylinderTextureBuffer;
    MTL::TexturePtr maskTexture;
    MTL::TexturePtr upSeamTexture;
    MTL::TexturePtr downSeamTexture;
    PanoCpstList cpstData;  // empty until the first compensated frame
    MTL::BufferPtr texCoordBuffer0;
    MTL::BufferPtr texCoordBuffer1;
    std::string maskPath;
    std::vector<float> rollingMeshTexCoords0;
    std::vector<float> rollingMeshTexCoords1;
    std::vector<float> cameraMeshTexCoords0;
    std::vector<float> cameraMeshTexCoords1;
    MTL::ComputePipelineStatePtr convert32To16ComputePipelineState;
    MTL::ComputePipelineStatePtr combineBuffersComputePipelineState;
    std::array<float, 4> distortionCofCof_x_0{0.0f, 0.0f, 0.0f, 0.0f};
    // Meshes of the asynchronous road: the helper's arrays, or rollingPairOwned when the pipeline
    // had to fill its own.
    std::pair<float*, float*> rollingShutterMeshPair{nullptr, nullptr};
    std::string outputFolderName;  // local time "HHmmss" at construction

protected:
    PanoPipeline();
    // The stitch of the stabilization pipelines by useStitcher: 0 optical flow, 1 simple blend
    // (both compensated when stitcherColorAdjust is set), 2 equal weights without compensation,
    // any other value as 0. Strips up then down.
    MTL::TexturePtr stitchByMethod(const MTL::TexturePtr& up, const MTL::TexturePtr& down);

private:
    MTL::ComputePipelineStatePtr computeState(const char* kernel);

    std::vector<float> rollingPairOwned0_;
    std::vector<float> rollingPairOwned1_;
};
