// Render passes: one GPU draw each, with a fixed mesh and a fixed shader pair.
//
// A pipeline creates its passes once, when the renderer builds it for a clip; each pass is
// identified by its label, which selects its mesh generator (PanoMesh.h) and its shader functions
// in pano.metalLib. Creation: commonSetup (device, queue, context, padding table), setupPipeline
// (functions of the label, variant by fisheye_texture_mode), then the mesh upload (generator ->
// shared GPU buffers, CPU arrays freed). Per frame the pipeline calls one render method with the
// frame's textures, buffers and matrices; the method encodes, commits and waits until scheduled,
// so successive passes of a frame run in submission order on the context's queue.
//
//   PanoSpherePass: sphere and hemisphere meshes through the matrix block into the output.
//   PanoRectPass:   full-target rectangle meshes: seam strips, the cylinder picture, rotations.
//
// Failures (library, function, pipeline state, command buffer, empty mesh) are logged and leave a
// pass that draws nothing useful; the frame goes on.
//
// The labels "sphere.simple", "sphere.mesh", "sphere.eisCpuMesh" and "rect.mesh" are kept only
// because the system specifies them: no pipeline creates them (nor the flat-view pipeline of
// type 9, which nothing selects), so only the pass tests reach them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "PanoContext.h"
#include "PanoMatrixBlock.h"
#include "metal/Metal.h"

// The compensation list of a stabilized draw: seven factor textures (colour lens 00, colour lens
// 01, alpha, mean grey, edge colour lens 00, edge colour lens 01, edge alpha), then the two
// integers "ext_alpha_h" and "edge_ext_alpha_h" (the pipeline base packs it; the same alias is
// declared there).
using PanoCpstItem = std::variant<MTL::TexturePtr, int64_t>;
using PanoCpstList = std::vector<PanoCpstItem>;

class PanoPass {
public:
    // The context's stabilization meshes of this frame (rolling-shutter corrected when
    // intraFrameStabilize is set) copied into texCoords00/01, made on first use; nothing without a
    // wrapper or a grid.
    void fetchEisMeshesIntoTexCoords();

    virtual ~PanoPass() = default;

    // Per-frame flags, copied in by the stabilized pipelines.
    int32_t intraFrameStabilize = 0;  // 1: rolling-shutter mesh correction on
    int32_t interFrameStabilize = 0;  // 1: stabilization rotation applied
    int32_t useStitcher = 0;          // seam stitch method; -1: no stitching
    int32_t stitcherMeshType = 0;     // carried only
    int32_t stitcherColorAdjust = 0;  // 1: seam colour compensation on
    float deDistortion = 0.0f;
    float distortionCofCof_x_0[4] = {0, 0, 0, 0};

    MTL::RenderPipelineStatePtr pipelineState;
    MTL::BufferPtr vertices;     // 16 bytes per vertex
    MTL::BufferPtr texCoords00;  // 8 bytes per vertex, or null
    MTL::BufferPtr texCoords01;
    MTL::BufferPtr texCoords02;
    MTL::BufferPtr indices;                    // 4 bytes per index
    MTL::BufferPtr paddingData;                // uint32 input height, uint32 padding
    std::map<uint32_t, uint32_t> paddingDict;  // input height -> padding
    uint64_t indicesNum = 0;
    std::string label;
    MTL::DevicePtr device;
    MTL::CommandQueuePtr commandQueue;
    PanoContext* panoContext = nullptr;  // not owned; outlives the pass

protected:
    // Device, queue, context and padding table; then the pipeline and the mesh.
    void commonFields(PanoContext* ctx);
    // Builds pipelineState from the named functions with `attachments` colour attachments.
    void buildPipeline(const std::string& vertexName, const std::string& fragmentName, int attachments);
    // Uploads the generator's arrays into GPU buffers (null arrays leave null buffers) and frees them.
    void uploadMesh(float* v, float* t0, float* t1, float* t2, uint32_t* idx, int vertexCount, int indexCount);
    // Looks the height of `input` up in paddingDict, logs it and writes the pair into paddingData.
    void writePadding(const MTL::TexturePtr& input);
    // A command buffer of the pass's queue, or null (logged).
    MTL::CommandBufferPtr newCommandBuffer();
};

class PanoSpherePass : public PanoPass {
public:
    static std::shared_ptr<PanoSpherePass> initSimpleSphere(PanoContext* ctx);       // "sphere.simple"
    static std::shared_ptr<PanoSpherePass> initUniformSphere(PanoContext* ctx);      // "sphere.uniform"
    static std::shared_ptr<PanoSpherePass> initMeshSphere(PanoContext* ctx);         // "sphere.mesh"
    static std::shared_ptr<PanoSpherePass> initEisCpuMeshSphere(PanoContext* ctx);   // "sphere.eisCpuMesh"
    static std::shared_ptr<PanoSpherePass> initSimpleHemisphere(PanoContext* ctx);   // "hemisphere.simple"
    static std::shared_ptr<PanoSpherePass> initEisMeshHemisphere(PanoContext* ctx);  // "hemisphere.eisMesh"

    void commonSetup(PanoContext* ctx);
    void setupPipeline();
    void setupModelVertexWithPanoContext(PanoContext* ctx);

    // Type 9: the two inputs through the ideal-fisheye hemisphere.
    void renderSimpleToTexture(const MTL::TexturePtr& target, const MTL::TexturePtr& inTexture0,
                               const MTL::TexturePtr& inTexture1, const PanoMatrixBlock& matrix);
    // Type 7: the cylinder picture on the textured sphere.
    void renderUniformToTexture(const MTL::TexturePtr& target, const MTL::TexturePtr& cylinderTexture,
                                const PanoMatrixBlock& matrix);
    void renderMeshToTexture(const MTL::TexturePtr& target, const MTL::TexturePtr& inTexture0,
                             const MTL::TexturePtr& inTexture1, const MTL::TexturePtr& seamTexture,
                             const PanoMatrixBlock& matrix);
    void renderEisMeshToTexture(const MTL::TexturePtr& target, const MTL::TexturePtr& inTexture0,
                                const MTL::TexturePtr& inTexture1, const MTL::TexturePtr& inRollingTexture0,
                                const MTL::TexturePtr& inRollingTexture1, const MTL::TexturePtr& seamTexture,
                                const PanoMatrixBlock& matrix);
    void renderEisMeshToTexture(const MTL::TexturePtr& target, const MTL::TexturePtr& inTexture0,
                                const MTL::TexturePtr& inTexture1, const MTL::TexturePtr& inRollingTexture0,
                                const MTL::TexturePtr& inRollingTexture1, const MTL::TexturePtr& seamTexture,
                                const MTL::BufferPtr& inTexCoordBuffer0, const MTL::BufferPtr& inTexCoordBuffer1,
                                const PanoMatrixBlock& matrix);
    // The common render method; arguments not given are null. "hemisphere.eisMesh" fetches the
    // lens meshes from the context's stabilization wrapper into texCoords00/01 on this road.
    void renderToTexture(const MTL::TexturePtr& target, const MTL::TexturePtr& inTexture0,
                         const MTL::TexturePtr& inTexture1, const MTL::TexturePtr& inRollingTexture0,
                         const MTL::TexturePtr& inRollingTexture1, const MTL::TexturePtr& seamTexture,
                         const MTL::TexturePtr& cylinderTexture, const MTL::BufferPtr& inTexCoordBuffer0,
                         const MTL::BufferPtr& inTexCoordBuffer1, const PanoMatrixBlock& matrix);
    // Type 8: the stabilized hemisphere view from the inputs, the per-frame lens coordinates and
    // the blended seam, compensated with the list when stitcherColorAdjust is set.
    void renderEisMeshToTexture(const MTL::TexturePtr& target, const MTL::TexturePtr& inTexture0,
                                const MTL::TexturePtr& inTexture1, const MTL::TexturePtr& seamTexture,
                                const MTL::BufferPtr& inTexCoordBuffer0, const MTL::BufferPtr& inTexCoordBuffer1,
                                const PanoCpstList& inCpstBuffers, const PanoMatrixBlock& matrix);

private:
    MTL::RenderCommandEncoderPtr beginPass(const MTL::CommandBufferPtr& cb, const MTL::TexturePtr& target,
                                           MTL::CullMode cull);
    void drawAndCommit(const MTL::CommandBufferPtr& cb, const MTL::RenderCommandEncoderPtr& enc);
    void bindMeshStage(const MTL::RenderCommandEncoderPtr& enc, const MTL::BufferPtr& lens0,
                       const MTL::BufferPtr& lens1, const PanoMatrixBlock& matrix);
    void bindSeamFragment(const MTL::RenderCommandEncoderPtr& enc, const MTL::TexturePtr& inTexture0, float ratio);
};

class PanoRectPass : public PanoPass {
public:
    static std::shared_ptr<PanoRectPass> initSeamWithPanoContext(PanoContext* ctx);            // "rect.seam"
    static std::shared_ptr<PanoRectPass> initSeamHemiWithPanoContext(PanoContext* ctx);        // "rect.seam.hemi"
    static std::shared_ptr<PanoRectPass> initDownsampleWithPanoContext(PanoContext* ctx);      // "rect.downsample"
    static std::shared_ptr<PanoRectPass> initDownsampleHemiWithPanoContext(PanoContext* ctx);  // "rect.downsample.hemi"
    static std::shared_ptr<PanoRectPass> initMeshWithPanoContext(PanoContext* ctx);            // "rect.mesh"
    static std::shared_ptr<PanoRectPass> initEisCpuMaskWithPanoContext(PanoContext* ctx);      // "rect.eisCpuMask"
    static std::shared_ptr<PanoRectPass> initSeamEisCpuMaskWithPanoContext(PanoContext* ctx);  // "rect.seam.eisCpuMask"
    static std::shared_ptr<PanoRectPass> initEisCpuCylinderWithPanoContext(PanoContext* ctx);  // "rect.eisCpuCylinder"
    static std::shared_ptr<PanoRectPass> initEisCylinderRotateWithPanoContext(
        PanoContext* ctx);  // "rect.eisCylinderRotate"
    static std::shared_ptr<PanoRectPass> initDownsampleCylinderRotateWithPanoContext(
        PanoContext* ctx);  // "rect.downsampleCylinderRotate"

    void commonSetup(PanoContext* ctx);
    void setupPipeline();
    void setupVertexWithPanoContext(PanoContext* ctx);

    // Remap seams: attachment 0 the upper strip, attachment 1 the lower strip.
    void renderSeamToUpSeamTexture(const MTL::TexturePtr& upSeamTexture, const MTL::TexturePtr& downSeamTexture,
                                   const MTL::TexturePtr& inTexture0, const MTL::TexturePtr& inTexture1);
    // Remap picture: both lenses, the blended strip in the seam band.
    void renderDownsampleTo(const MTL::TexturePtr& target, const MTL::TexturePtr& inTexture0,
                            const MTL::TexturePtr& inTexture1, const MTL::TexturePtr& inSeamTexture);
    // Stabilized seams: attachment 0 the lower strip, attachment 1 the upper strip.
    void renderEisCpuMaskToUpSeamTexture(const MTL::TexturePtr& upSeamTexture, const MTL::TexturePtr& downSeamTexture,
                                         const MTL::TexturePtr& inTexture0, const MTL::TexturePtr& inTexture1,
                                         const MTL::TexturePtr& inMaskTexture, const MTL::BufferPtr& inTexCoordBuffer0,
                                         const MTL::BufferPtr& inTexCoordBuffer1);
    // Stabilized cylinder picture.
    void renderEisCpuCylinderTo(const MTL::TexturePtr& target, const MTL::TexturePtr& inSeamTexture,
                                const MTL::TexturePtr& inTexture0, const MTL::TexturePtr& inTexture1,
                                const MTL::BufferPtr& inTexCoordBuffer0, const MTL::BufferPtr& inTexCoordBuffer1,
                                const PanoCpstList& inCptsBuffers);
    // The stabilized cylinder picture drawn in parts: one part shades the row bands touching or
    // clear of rows [firstRow, endRow) (MTL::RenderCommandEncoder::setBandSelection), on `queue`
    // (the pass's own when null). Encoded only: the caller commits the command buffer returned
    // (null when there is nothing to draw), from another thread if it likes, as long as the part's
    // bindings stay unchanged until it has run.
    struct Part {
        MTL::BandSelection bands = MTL::BandSelectionAll;
        uint64_t firstRow = 0, endRow = 0;
        MTL::CommandQueuePtr queue;
    };
    MTL::CommandBufferPtr encodeEisCpuCylinderPart(const Part& part, const MTL::TexturePtr& target,
                                                   const MTL::TexturePtr& inSeamTexture,
                                                   const MTL::TexturePtr& inTexture0, const MTL::TexturePtr& inTexture1,
                                                   const MTL::BufferPtr& inTexCoordBuffer0,
                                                   const MTL::BufferPtr& inTexCoordBuffer1,
                                                   const PanoCpstList& inCptsBuffers);
    // The same for the remap picture.
    MTL::CommandBufferPtr encodeDownsamplePart(const Part& part, const MTL::TexturePtr& target,
                                               const MTL::TexturePtr& inTexture0, const MTL::TexturePtr& inTexture1,
                                               const MTL::TexturePtr& inSeamTexture);
    // The rows [first, end) of a picture of `height` rows drawn over the grid's t = (y + 0.5) /
    // height whose pixels may read what the stitch makes: t in the seam band [0.5 - b/2,
    // 0.5 + b/2] or within `reach` of it, two rows wider each side for the rounding of the
    // interpolated t.
    static std::pair<uint64_t, uint64_t> seamBandRows(uint64_t height, float b, float reach);
    // Those rows of the stabilized cylinder picture: the seam band, and with colour adjustment the
    // rows its compensation (the list's reach) extends into. Empty without a stitcher.
    std::pair<uint64_t, uint64_t> eisCylinderStitchRows(uint64_t height, const PanoCpstList& compensation,
                                                        double inputHeight) const;
    // The cylinder picture into the output through M x rotateMatrix (M: the stabilization's
    // cylinder rotation when the metadata is usable and inter-frame stabilization is on).
    void rotateEisCylinderTextureTo(const MTL::TexturePtr& target, const MTL::TexturePtr& inCylinderTexture,
                                    const _MKMatrix3& rotateMatrix);

    // Variants that no pipeline of this system draws with: rolling-shutter inputs bound beside
    // the lenses, two masks, and a stabilized cylinder that fetches its lens meshes itself.
    void renderEisSeamToUpSeamTexture(const MTL::TexturePtr& upSeamTexture, const MTL::TexturePtr& downSeamTexture,
                                      const MTL::TexturePtr& inTexture0, const MTL::TexturePtr& inTexture1,
                                      const MTL::TexturePtr& inRollingTexture0,
                                      const MTL::TexturePtr& inRollingTexture1);
    void renderEisMaskToUpSeamTexture(const MTL::TexturePtr& upSeamTexture, const MTL::TexturePtr& downSeamTexture,
                                      const MTL::TexturePtr& inTexture0, const MTL::TexturePtr& inTexture1,
                                      const MTL::TexturePtr& inMaskTexture0, const MTL::TexturePtr& inMaskTexture1,
                                      const MTL::TexturePtr& inRollingTexture0,
                                      const MTL::TexturePtr& inRollingTexture1);
    void renderEisCylinderTo(const MTL::TexturePtr& target, const MTL::TexturePtr& inSeamTexture,
                             const MTL::TexturePtr& inTexture0, const MTL::TexturePtr& inTexture1,
                             const MTL::TexturePtr& inRollingTexture0, const MTL::TexturePtr& inRollingTexture1,
                             const _MKMatrix3& rotateMatrix);
    void renderEisCpuCylinderTo(const MTL::TexturePtr& target, const MTL::TexturePtr& inSeamTexture,
                                const MTL::TexturePtr& inTexture0, const MTL::TexturePtr& inTexture1,
                                const PanoCpstList& inCptsBuffers, const _MKMatrix3& rotateMatrix);

    // Nine column-major floats -> three columns of four floats (the fourth not written).
    static void Matrix_GLKMatrix3Tofloat3x3(const _MKMatrix3& m, float out[12]);
    // The seam band ratio, 2 x seam_ratio in single precision.
    float seamBandRatio() const;

private:
    // One draw's targets and bindings, in index order (defined beside the render methods).
    struct Draw;
    // Builds the render pass, binds the draw's table, draws, commits and waits until scheduled.
    void encode(const Draw& draw);
    // The same up to the commit, for one part of the draw; the command buffer, or null.
    MTL::CommandBufferPtr record(const Draw& draw, const Part& part);
    // Commits a recorded command buffer (if any) and waits until it is scheduled.
    static void commitAndWait(const MTL::CommandBufferPtr& cb);
    MTL::RenderCommandEncoderPtr beginPass(const MTL::CommandBufferPtr& cb, const MTL::TexturePtr& target0,
                                           const MTL::TexturePtr& target1, bool seamViewport);
};

// Binds the compensation list of a stabilized draw: the two numbers at its end divided by the
// input height as fragment bytes 3 and 4, and its textures at fragment slots 3... when colour
// adjustment is on (empty slots otherwise).
void bindCompensation(const MTL::RenderCommandEncoderPtr& enc, const PanoCpstList& list, int32_t colourAdjust,
                      double inputHeight);
// The two reach numbers of a compensation list over the input height (0 for a list without them).
std::pair<float, float> compensationReach(const PanoCpstList& list, double inputHeight);
// Whether two compensation lists bind alike wherever the compensation does not reach: the same
// length, the same slots holding a texture, the same reach numbers. (Beyond its reach the
// compensation reads none of the textures' texels, only whether the gains are bound.)
bool compensationBindsAlike(const PanoCpstList& a, const PanoCpstList& b);
