// Rectangle passes: full-target meshes drawn as indexed triangle strips without culling.
//
// Seam passes render into the two seam strips (viewport floor(2 input_width) x
// floor(b input_width) for the seam band ratio b = 2 seam_ratio), clearing attachment 0 to red
// and attachment 1 to green; picture and rotation passes render into their target at its size.
// The rotation pass uploads M x R each frame (M the stabilization's cylinder rotation when the
// metadata is usable, the wrapper exists and inter-frame stabilization is on; identity otherwise).
// Each render method states its draw as a table (targets, then vertex buffers, fragment bytes and
// textures in index order); one encode step builds the pass, binds the table, draws and commits.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "PanoMesh.h"
#include "PanoPass.h"
#include "PanoUtil.h"
#include "eis/EisWrapper.h"
#include "log/log.h"

namespace {

// Shader names and attachment count for one pass label. fragment1 serves fisheye_texture_mode 1
// and fragment2 every other mode.
struct RectFunctions {
    const char* vertex;
    const char* fragment1;
    const char* fragment2;
    // The count is 2 only for labels that cut both seam strips in one draw, and 1 for those that
    // draw a single target.
    int attachments;
};

// The labels are matched as exact strings. A label that is not listed gets empty function names
// and one attachment.
RectFunctions rectFunctions(const std::string& label) {
    // The remap seam labels share shaders and differ only in the mesh that
    // setupVertexWithPanoContext builds for them.
    if (label == "rect.seam" || label == "rect.seam.hemi")
        return {"rectSeamVertexShader", "rectSeamSamplingShader", "rectSeamSamplingShader2", 2};
    if (label == "rect.downsample" || label == "rect.downsample.hemi")
        return {"rectDownsampleVertexShader", "rectDownsampleSamplingShader", "rectDownsampleSamplingShader2", 1};
    if (label == "rect.mesh")
        return {"sphereMeshVertexShader", "sphereMeshSampleTwoFisheyeTexShader", "sphereMeshSampleOneFisheyeTexShader",
                1};
    if (label == "rect.eisCpuMask")
        return {"rectEisCpuSeamVertexShader", "rectEisCpuMaskSamplingShader", "rectEisCpuMaskSamplingShader2", 2};
    if (label == "rect.seam.eisCpuMask")
        return {"rectEisCpuSeamVertexShader", "rectSeamEisCpuMaskSamplingShader", "rectSeamEisCpuMaskSamplingShader2",
                2};
    if (label == "rect.eisCpuCylinder")
        return {"rectEisCpuCylinderVertexShader", "rectEisCpuCylinderSamplingShader",
                "rectEisCpuCylinderSamplingShader2", 1};
    // Both fragment names are the same here, so for the rotation labels fisheye_texture_mode
    // changes nothing.
    if (label == "rect.eisCylinderRotate" || label == "rect.downsampleCylinderRotate")
        return {"rectEisCylinderRotateVertexShader", "rectEisCylinderRotateSamplingShader",
                "rectEisCylinderRotateSamplingShader", 1};
    return {"", "", "", 1};
}

// A null ctx yields a null pass, so every init factory below returns null for it. The label is set
// before commonSetup because both the shader choice and the mesh builder dispatch on it.
std::shared_ptr<PanoRectPass> makeRect(PanoContext* ctx, const char* label) {
    if (ctx == nullptr) return nullptr;
    auto pass = std::make_shared<PanoRectPass>();
    pass->label = label;
    pass->commonSetup(ctx);
    return pass;
}

}  // namespace

std::shared_ptr<PanoRectPass> PanoRectPass::initSeamWithPanoContext(PanoContext* ctx) {
    return makeRect(ctx, "rect.seam");
}
std::shared_ptr<PanoRectPass> PanoRectPass::initSeamHemiWithPanoContext(PanoContext* ctx) {
    return makeRect(ctx, "rect.seam.hemi");
}
std::shared_ptr<PanoRectPass> PanoRectPass::initDownsampleWithPanoContext(PanoContext* ctx) {
    return makeRect(ctx, "rect.downsample");
}
std::shared_ptr<PanoRectPass> PanoRectPass::initDownsampleHemiWithPanoContext(PanoContext* ctx) {
    return makeRect(ctx, "rect.downsample.hemi");
}
std::shared_ptr<PanoRectPass> PanoRectPass::initMeshWithPanoContext(PanoContext* ctx) {
    return makeRect(ctx, "rect.mesh");
}
std::shared_ptr<PanoRectPass> PanoRectPass::initEisCpuMaskWithPanoContext(PanoContext* ctx) {
    return makeRect(ctx, "rect.eisCpuMask");
}
std::shared_ptr<PanoRectPass> PanoRectPass::initSeamEisCpuMaskWithPanoContext(PanoContext* ctx) {
    return makeRect(ctx, "rect.seam.eisCpuMask");
}
std::shared_ptr<PanoRectPass> PanoRectPass::initEisCpuCylinderWithPanoContext(PanoContext* ctx) {
    return makeRect(ctx, "rect.eisCpuCylinder");
}
std::shared_ptr<PanoRectPass> PanoRectPass::initEisCylinderRotateWithPanoContext(PanoContext* ctx) {
    return makeRect(ctx, "rect.eisCylinderRotate");
}
std::shared_ptr<PanoRectPass> PanoRectPass::initDownsampleCylinderRotateWithPanoContext(PanoContext* ctx) {
    return makeRect(ctx, "rect.downsampleCylinderRotate");
}

// The order matters: setupPipeline reads panoContext and the mesh step reads device, so
// commonFields goes first.
void PanoRectPass::commonSetup(PanoContext* ctx) {
    if (ctx == nullptr) return;
    commonFields(ctx);
    setupPipeline();
    setupVertexWithPanoContext(ctx);
}

void PanoRectPass::setupPipeline() {
    const RectFunctions f = rectFunctions(label);
    // With no context, or with any mode other than 1, the second fragment variant is built.
    const bool perLens = panoContext != nullptr && panoContext->fisheye_texture_mode == 1;
    buildPipeline(f.vertex, perLens ? f.fragment1 : f.fragment2, f.attachments);
}

void PanoRectPass::setupVertexWithPanoContext(PanoContext* ctx) {
    // The builders fill these through out-pointers. Any pointer a builder does not fill stays null
    // and reaches uploadMesh and std::free as null.
    float *v = nullptr, *t0 = nullptr, *t1 = nullptr, *t2 = nullptr;
    uint32_t* idx = nullptr;
    int nv = 0, ni = 0;
    // The builders get a copy of the context's fields, while the remap tables are passed from the
    // live ctx.
    const PanoContext copy = *ctx;
    // The grid size from the metadata sizes only the stabilization meshes; the remap and sphere
    // meshes ignore it.
    const int w = copy.innate_meta.wGridForPano, h = copy.innate_meta.hGridForPano;
    if (label == "rect.seam" || label == "rect.downsample") {
        initDownSampleRectWithCSV(copy, ctx->remap_00, ctx->remap_01, &v, &t0, &t1, &t2, &idx, &nv, &ni);
    } else if (label == "rect.seam.hemi" || label == "rect.downsample.hemi") {
        initDownSampleHemiRectWithCSV(copy, ctx->remap_00, ctx->remap_01, &v, &t0, &t1, &t2, &idx, &nv, &ni);
    } else if (label == "rect.mesh") {
        initSphereWithCSV(copy, ctx->remap_00, ctx->remap_01, 1.0f, 360.0f, &v, &t0, &t1, &t2, &idx, &nv, &ni);
    } else if (label == "rect.eisCpuMask" || label == "rect.seam.eisCpuMask") {
        initRectWithCpuGrid(w, h, &v, &idx, &nv, &ni);
    } else if (label == "rect.eisCpuCylinder") {
        // The cylinder grid builds positions and the third coordinate set only. The stabilized
        // cylinder draw supplies the first two sets each frame as the lens mesh buffers.
        initCylinderWithCpuGrid(w, h, &v, nullptr, nullptr, &t2, &idx, &nv, &ni);
    } else if (label == "rect.eisCylinderRotate") {
        initCylinderRotate(w, h, &v, &t0, nullptr, nullptr, &idx, &nv, &ni);
    } else if (label == "rect.downsampleCylinderRotate") {
        // This label uses a fixed 240 x 120 grid, whatever the metadata's grid size.
        initCylinderRotate(240, 120, &v, &t0, nullptr, nullptr, &idx, &nv, &ni);
    }
    // On failure an empty mesh is uploaded and indicesNum is 0, so record skips the draw. Its pass
    // still clears the targets to their clear colours.
    if (ni <= 0 || nv <= 0) {
        vlog(8, "顶点属性创建失败！indices_amount(%d) vertices_amount(%d)", ni, nv);
        uploadMesh(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
        std::free(v);
        std::free(t0);
        std::free(t1);
        std::free(t2);
        std::free(idx);
        indicesNum = 0;
        return;
    }
    // indicesNum is the index count given to every triangle-strip draw of this pass.
    indicesNum = static_cast<uint64_t>(ni);
    vlog(40, "矩形 indices_amount %d vertices_amount %d", ni, nv);
    // paddingData is an 8-byte buffer shared with the CPU. Most draws bind it at F0, and
    // writePadding refills it from the paddingInput before each encode.
    if (device) paddingData = device->newBufferWithLength(8, MTL::ResourceStorageModeShared);
    uploadMesh(v, t0, t1, t2, idx, nv, ni);
}

// The seam band is twice seam_ratio, and 0 without a context; for example, seam_ratio 0.1 gives b
// = 0.2.
float PanoRectPass::seamBandRatio() const { return 2.0f * (panoContext ? panoContext->seam_ratio : 0.0f); }

// A 3x3 column-major matrix is spread into float3x3 layout, whose columns are padded to four
// floats: element (row r, column c) goes to out[4c + r]. For example, m[5] (column 1, row 2) goes
// to out[6], and out[3], out[7] and out[11] are left untouched.
void PanoRectPass::Matrix_GLKMatrix3Tofloat3x3(const _MKMatrix3& m, float out[12]) {
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) out[4 * c + r] = m.m[3 * c + r];
}

MTL::RenderCommandEncoderPtr PanoRectPass::beginPass(const MTL::CommandBufferPtr& cb, const MTL::TexturePtr& target0,
                                                     const MTL::TexturePtr& target1, bool seamViewport) {
    // Without a first target there is no pass: record returns null and nothing is committed.
    if (!target0) return nullptr;
    MTL::RenderPassDescriptor pass;
    auto& a0 = pass.colorAttachments()[0];
    a0.setTexture(target0);
    a0.setLoadAction(MTL::LoadActionClear);
    // Attachment 0 is cleared to red and attachment 1 to green on every pass, so any pixel the
    // mesh leaves uncovered keeps that colour.
    a0.setClearColor(MTLClearColorMake(1, 0, 0, 1));
    a0.setStoreAction(MTL::StoreActionStore);
    if (target1) {
        auto& a1 = pass.colorAttachments()[1];
        a1.setTexture(target1);
        a1.setLoadAction(MTL::LoadActionClear);
        a1.setClearColor(MTLClearColorMake(0, 1, 0, 1));
        a1.setStoreAction(MTL::StoreActionStore);
    }
    MTL::RenderCommandEncoderPtr enc = cb->renderCommandEncoderWithDescriptor(pass);
    if (!enc) return nullptr;
    // By default the viewport covers the whole first target.
    MTL::Viewport vp{0.0,  0.0, static_cast<double>(target0->width()), static_cast<double>(target0->height()),
                     -1.0, 1.0};
    // Seam passes size the viewport from the input width rather than the target. For example,
    // input_width 1920 with seam_ratio 0.1 (b = 0.2) gives floor(3840) x floor(384) = 3840 x 384.
    if (seamViewport && panoContext) {
        const double b = static_cast<double>(seamBandRatio());
        vp.width = std::floor(2.0 * panoContext->input_width);
        vp.height = std::floor(b * panoContext->input_width);
    }
    enc->setViewport(vp);
    enc->setCullMode(MTL::CullModeNone);
    // A pass without a pipeline state still encodes its clears; record skips only the draw.
    if (pipelineState) enc->setRenderPipelineState(pipelineState);
    return enc;
}

// The bindings of one draw. Buffers and bytes share one index space per stage: the vertex
// buffers take V0, V1, ... and the vertex ratio the next index; the fragment stage has its
// buffer at F0 and its bytes from F1 on. Textures are numbered from 0 in each stage.
struct PanoRectPass::Draw {
    struct Bytes {
        // The bytes are copied when they are bound. A Draw may therefore point at a caller's local
        // such as b, which lives until record returns.
        const void* data;
        size_t size;
        const char* log;  // level-40 text for an int32 value, logged as it is bound; or null
    };
    MTL::TexturePtr attachment0{};
    MTL::TexturePtr attachment1{};  // the second seam strip, or null for one attachment
    bool seamViewport = false;      // seam strip size instead of the target's
    std::vector<MTL::BufferPtr> vertexBuffers{};
    // The ratio takes the index right after the vertex buffers. With three buffers at V0 to V2 it
    // lands at V3, and with four at V4.
    const float* vertexRatio = nullptr;  // bound after the vertex buffers when set
    MTL::TexturePtr paddingInput{};      // its height selects the padding written into paddingData
    MTL::BufferPtr fragmentBuffer{};     // F0
    std::vector<Bytes> fragmentBytes{};
    const PanoCpstList* compensation = nullptr;  // F3, F4 and textures F3... (after the bytes)
    std::vector<MTL::TexturePtr> fragmentTextures{};
};

// encode records with a default Part and then blocks only until the command buffer is scheduled,
// not until the GPU finishes.
void PanoRectPass::encode(const Draw& d) { commitAndWait(record(d, Part{})); }

void PanoRectPass::commitAndWait(const MTL::CommandBufferPtr& cb) {
    // A null command buffer, from a failed record, is ignored.
    if (!cb) return;
    cb->commit();
    cb->waitUntilScheduled();
}

MTL::CommandBufferPtr PanoRectPass::record(const Draw& d, const Part& part) {
    // A Part's own queue, when it has one, supplies the command buffer; otherwise the pass makes
    // its own.
    MTL::CommandBufferPtr cb = part.queue ? part.queue->commandBuffer() : newCommandBuffer();
    if (!cb) return nullptr;
    MTL::RenderCommandEncoderPtr enc = beginPass(cb, d.attachment0, d.attachment1, d.seamViewport);
    if (!enc) return nullptr;
    // Band selection is set only when the Part asks for fewer than all bands, limiting the pass to
    // rows firstRow to endRow.
    if (part.bands != MTL::BandSelectionAll) enc->setBandSelection(part.bands, part.firstRow, part.endRow);
    const size_t nv = d.vertexBuffers.size();
    for (size_t i = 0; i < nv; ++i) enc->setVertexBuffer(d.vertexBuffers[i], 0, i);
    if (d.vertexRatio) enc->setVertexBytes(d.vertexRatio, sizeof *d.vertexRatio, nv);
    // The padding is written before F0 is bound, so the buffer holds values for this draw's input
    // height.
    writePadding(d.paddingInput);
    enc->setFragmentBuffer(d.fragmentBuffer, 0, 0);
    for (size_t i = 0; i < d.fragmentBytes.size(); ++i) {
        const Draw::Bytes& bytes = d.fragmentBytes[i];
        // Entries with log text are read as int32 for logging, so only int32 values carry text.
        if (bytes.log) vlog(40, bytes.log, *static_cast<const int32_t*>(bytes.data));
        // The bytes take F1, F2 and so on, after the buffer at F0.
        enc->setFragmentBytes(bytes.data, bytes.size, 1 + i);
    }
    // The compensation is bound after the bytes, together with the input height, or 0 when there
    // is no padding input.
    if (d.compensation)
        bindCompensation(enc, *d.compensation, stitcherColorAdjust,
                         d.paddingInput ? static_cast<double>(d.paddingInput->height()) : 0.0);
    for (size_t i = 0; i < d.fragmentTextures.size(); ++i) enc->setFragmentTexture(d.fragmentTextures[i], i);
    // The draw needs a pipeline state, an index buffer, a vertex buffer and a nonzero count.
    // Without any of them the targets are only cleared.
    if (pipelineState && indices && vertices && indicesNum > 0)
        enc->drawIndexedPrimitives(MTL::PrimitiveTypeTriangleStrip, indicesNum, MTL::IndexTypeUInt32, indices, 0);
    // Encoding always ends, so the command buffer can be committed even when nothing was drawn.
    enc->endEncoding();
    return cb;
}

void PanoRectPass::renderSeamToUpSeamTexture(const MTL::TexturePtr& upSeamTexture,
                                             const MTL::TexturePtr& downSeamTexture, const MTL::TexturePtr& inTexture0,
                                             const MTL::TexturePtr& inTexture1) {
    const float b = seamBandRatio();
    // On the remap road the upper strip is attachment 0. The three remap buffers take V0 to V2, b
    // takes V3, and the two lenses take T0 and T1.
    encode({.attachment0 = upSeamTexture,
            .attachment1 = downSeamTexture,
            .seamViewport = true,
            .vertexBuffers = {vertices, texCoords00, texCoords01},
            .vertexRatio = &b,
            .paddingInput = inTexture0,
            .fragmentBuffer = paddingData,
            .fragmentTextures = {inTexture0, inTexture1}});
}

void PanoRectPass::renderDownsampleTo(const MTL::TexturePtr& target, const MTL::TexturePtr& inTexture0,
                                      const MTL::TexturePtr& inTexture1, const MTL::TexturePtr& inSeamTexture) {
    // This is the blocking form of encodeDownsamplePart, with a default Part.
    commitAndWait(encodeDownsamplePart(Part{}, target, inTexture0, inTexture1, inSeamTexture));
}

MTL::CommandBufferPtr PanoRectPass::encodeDownsamplePart(const Part& part, const MTL::TexturePtr& target,
                                                         const MTL::TexturePtr& inTexture0,
                                                         const MTL::TexturePtr& inTexture1,
                                                         const MTL::TexturePtr& inSeamTexture) {
    const float b = seamBandRatio();
    // Here b goes to both stages, at V4 after the four vertex buffers and at F1; the stitched
    // strip is the third texture.
    return record({.attachment0 = target,
                   .vertexBuffers = {vertices, texCoords00, texCoords01, texCoords02},
                   .vertexRatio = &b,
                   .paddingInput = inTexture0,
                   .fragmentBuffer = paddingData,
                   .fragmentBytes = {{&b, sizeof b, nullptr}},
                   .fragmentTextures = {inTexture0, inTexture1, inSeamTexture}},
                  part);
}

void PanoRectPass::renderEisCpuMaskToUpSeamTexture(const MTL::TexturePtr& upSeamTexture,
                                                   const MTL::TexturePtr& downSeamTexture,
                                                   const MTL::TexturePtr& inTexture0, const MTL::TexturePtr& inTexture1,
                                                   const MTL::TexturePtr& inMaskTexture,
                                                   const MTL::BufferPtr& inTexCoordBuffer0,
                                                   const MTL::BufferPtr& inTexCoordBuffer1) {
    const float b = seamBandRatio();
    // The lower strip is attachment 0 on this road (the remap seams put the upper strip there).
    encode({.attachment0 = downSeamTexture,
            .attachment1 = upSeamTexture,
            .seamViewport = true,
            .vertexBuffers = {vertices, inTexCoordBuffer0, inTexCoordBuffer1},
            .vertexRatio = &b,
            .paddingInput = inTexture0,
            .fragmentBuffer = paddingData,
            .fragmentBytes = {{&intraFrameStabilize, sizeof intraFrameStabilize, "帧内增稳开关 画缝 %d"}},
            .fragmentTextures = {inTexture0, inTexture1, inMaskTexture}});
}

void PanoRectPass::renderEisCpuCylinderTo(const MTL::TexturePtr& target, const MTL::TexturePtr& inSeamTexture,
                                          const MTL::TexturePtr& inTexture0, const MTL::TexturePtr& inTexture1,
                                          const MTL::BufferPtr& inTexCoordBuffer0,
                                          const MTL::BufferPtr& inTexCoordBuffer1, const PanoCpstList& inCptsBuffers) {
    commitAndWait(encodeEisCpuCylinderPart(Part{}, target, inSeamTexture, inTexture0, inTexture1, inTexCoordBuffer0,
                                           inTexCoordBuffer1, inCptsBuffers));
}

MTL::CommandBufferPtr PanoRectPass::encodeEisCpuCylinderPart(
    const Part& part, const MTL::TexturePtr& target, const MTL::TexturePtr& inSeamTexture,
    const MTL::TexturePtr& inTexture0, const MTL::TexturePtr& inTexture1, const MTL::BufferPtr& inTexCoordBuffer0,
    const MTL::BufferPtr& inTexCoordBuffer1, const PanoCpstList& inCptsBuffers) {
    // Without stitching there is no blended strip, so no seam band either.
    const float b = useStitcher == PanoStitcherTypeNone ? 0.0f : seamBandRatio();
    // Here b sits at F1 and the colour-adjust switch at F2, with no vertex ratio. The compensation
    // is bound after them.
    return record(
        {.attachment0 = target,
         .vertexBuffers = {vertices, inTexCoordBuffer0, inTexCoordBuffer1, texCoords02},
         .paddingInput = inTexture0,
         .fragmentBuffer = paddingData,
         .fragmentBytes = {{&b, sizeof b, nullptr}, {&stitcherColorAdjust, sizeof stitcherColorAdjust, nullptr}},
         .compensation = &inCptsBuffers,
         .fragmentTextures = {inTexture0, inTexture1, inSeamTexture}},
        part);
}

std::pair<uint64_t, uint64_t> PanoRectPass::seamBandRows(uint64_t height, float b, float reach) {
    // The grids run t from 0 on the top row's edge to 1 on the bottom's, as the window y does.
    const double h = static_cast<double>(height);
    // The band of relative height b, centred on the middle and widened by reach on each side, is
    // converted to pixel-centre rows. Then 2 rows of margin are added and the end is made
    // exclusive. For height 2160, b 0.2 and reach 0: top 863.5 and bottom 1295.5 give rows [861,
    // 1299).
    const double top = (0.5 - 0.5 * b - reach) * h - 0.5, bottom = (0.5 + 0.5 * b + reach) * h - 0.5;
    constexpr double kMargin = 2.0;
    const double first = std::clamp(std::floor(top - kMargin), 0.0, h);
    const double end = std::clamp(std::ceil(bottom + kMargin) + 1.0, 0.0, h);
    // Both ends are clamped to [0, height], and end is never below first, so a degenerate band
    // yields an empty range.
    return {static_cast<uint64_t>(first), static_cast<uint64_t>(std::max(first, end))};
}

std::pair<uint64_t, uint64_t> PanoRectPass::eisCylinderStitchRows(uint64_t height, const PanoCpstList& compensation,
                                                                  double inputHeight) const {
    // With no stitcher there is no band, and the range is empty.
    if (useStitcher == PanoStitcherTypeNone) return {0, 0};
    float reach = 0.0f;
    if (stitcherColorAdjust != 0) {
        const auto [ext, edge] = compensationReach(compensation, inputHeight);
        // The band widens by the larger of the two compensation reaches, and only when colour
        // adjustment is on.
        reach = std::max(ext, edge);
    }
    return seamBandRows(height, seamBandRatio(), reach);
}

void PanoRectPass::rotateEisCylinderTextureTo(const MTL::TexturePtr& target, const MTL::TexturePtr& inCylinderTexture,
                                              const _MKMatrix3& rotateMatrix) {
    _MKMatrix3 M{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    // The stabilization's rotation replaces the identity only when the metadata is usable and the
    // wrapper exists.
    if (panoContext && panoContext->innate_meta_usable && panoContext->eis) {
        // Asked every frame, also when inter-frame stabilization is off. Without a wrapper the
        // identity stands (a zero matrix would collapse every direction).
        const GLKMatrix3 g = panoContext->eis->getMatrixForCylinderEisAndHorizontal();
        std::memcpy(M.m, g.m, sizeof M.m);
    }
    // With inter-frame stabilization off, the identity overrides the wrapper's matrix, so only
    // rotateMatrix is applied.
    if (interFrameStabilize == 0) M = _MKMatrix3{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    _MKMatrix3 used;
    // used = M x rotateMatrix in column-major form: entry (r, c) is the sum over k of M(r, k)
    // times R(k, c). With M the identity, used equals rotateMatrix.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) {
            float s = 0.0f;
            for (int k = 0; k < 3; ++k) s += M.m[3 * k + r] * rotateMatrix.m[3 * c + k];
            used.m[3 * c + r] = s;
        }
    // The array is zero-initialized so the padding slots 3, 7 and 11 are zero.
    float gpu[12] = {0};
    Matrix_GLKMatrix3Tofloat3x3(used, gpu);
    // A new rotation buffer is made on every call. Without a device it is null, and F0 is bound to
    // null.
    const MTL::BufferPtr rotation =
        device ? device->newBufferWithBytes(gpu, sizeof gpu, MTL::ResourceStorageModeShared) : nullptr;
    // The rotation buffer takes F0 in place of paddingData. The cylinder picture is still the
    // padding input, so writePadding runs for its height.
    encode({.attachment0 = target,
            .vertexBuffers = {vertices, texCoords00},
            .paddingInput = inCylinderTexture,
            .fragmentBuffer = rotation,
            .fragmentTextures = {inCylinderTexture}});
}

// ---- variants no pipeline of this system draws with ------------------------------------------------

void PanoRectPass::renderEisSeamToUpSeamTexture(const MTL::TexturePtr& upSeamTexture,
                                                const MTL::TexturePtr& downSeamTexture,
                                                const MTL::TexturePtr& inTexture0, const MTL::TexturePtr& inTexture1,
                                                const MTL::TexturePtr& inRollingTexture0,
                                                const MTL::TexturePtr& inRollingTexture1) {
    // The rolling-shutter inputs land at T2 and T3, and T4 and T5 are bound to null.
    renderEisMaskToUpSeamTexture(upSeamTexture, downSeamTexture, inTexture0, inTexture1, inRollingTexture0,
                                 inRollingTexture1, nullptr, nullptr);
}

void PanoRectPass::renderEisMaskToUpSeamTexture(
    const MTL::TexturePtr& upSeamTexture, const MTL::TexturePtr& downSeamTexture, const MTL::TexturePtr& inTexture0,
    const MTL::TexturePtr& inTexture1, const MTL::TexturePtr& inMaskTexture0, const MTL::TexturePtr& inMaskTexture1,
    const MTL::TexturePtr& inRollingTexture0, const MTL::TexturePtr& inRollingTexture1) {
    // (renderEisSeamToUpSeamTexture hands its rolling-shutter inputs through the mask slots 2 and 3.)
    const float b = seamBandRatio();
    encode({.attachment0 = upSeamTexture,
            .attachment1 = downSeamTexture,
            .seamViewport = true,
            .vertexBuffers = {vertices, texCoords00, texCoords01},
            .vertexRatio = &b,
            .paddingInput = inTexture0,
            .fragmentBuffer = paddingData,
            .fragmentBytes = {{&intraFrameStabilize, sizeof intraFrameStabilize, nullptr}},
            .fragmentTextures = {inTexture0, inTexture1, inMaskTexture0, inMaskTexture1, inRollingTexture0,
                                 inRollingTexture1}});
}

void PanoRectPass::renderEisCylinderTo(const MTL::TexturePtr& target, const MTL::TexturePtr& inSeamTexture,
                                       const MTL::TexturePtr& inTexture0, const MTL::TexturePtr& inTexture1,
                                       const MTL::TexturePtr& inRollingTexture0,
                                       const MTL::TexturePtr& inRollingTexture1, const _MKMatrix3& /*rotateMatrix*/) {
    const float b = seamBandRatio();
    // The rolling-shutter inputs follow the strip at T3 and T4, and intraFrameStabilize follows b
    // at F2.
    encode({.attachment0 = target,
            .vertexBuffers = {vertices, texCoords00, texCoords01, texCoords02},
            .paddingInput = inTexture0,
            .fragmentBuffer = paddingData,
            .fragmentBytes = {{&b, sizeof b, nullptr}, {&intraFrameStabilize, sizeof intraFrameStabilize, nullptr}},
            .fragmentTextures = {inTexture0, inTexture1, inSeamTexture, inRollingTexture0, inRollingTexture1}});
}

void PanoRectPass::renderEisCpuCylinderTo(const MTL::TexturePtr& target, const MTL::TexturePtr& inSeamTexture,
                                          const MTL::TexturePtr& inTexture0, const MTL::TexturePtr& inTexture1,
                                          const PanoCpstList& inCptsBuffers, const _MKMatrix3& /*rotateMatrix*/) {
    // This frame's meshes are fetched before the draw binds texCoords00 and texCoords01 as its
    // lens mesh buffers.
    fetchEisMeshesIntoTexCoords();
    renderEisCpuCylinderTo(target, inSeamTexture, inTexture0, inTexture1, texCoords00, texCoords01, inCptsBuffers);
}
