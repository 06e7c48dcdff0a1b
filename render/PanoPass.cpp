// Render pass base and sphere passes.
//
// Sphere passes draw indexed triangles through the frame's matrix block into the output texture:
// clear to opaque red, viewport the target, front faces clockwise, back faces culled (front faces
// for the stabilization meshes, which are wound the other way round as seen from inside).
#include "PanoPass.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "PanoMesh.h"
#include "PanoUtil.h"
#include "eis/EisWrapper.h"
#include "log/log.h"

namespace {

// Shader function names chosen by a pass label; "sphere.uniform" names the same fragment function
// for both texture modes, so its pipeline does not depend on fisheye_texture_mode.
struct Functions {
    const char* vertex;
    const char* fragment1;  // fisheye_texture_mode 1: one texture per lens
    const char* fragment2;  // otherwise: both lenses in one texture
};

// Maps a label to its function names by exact string match; a label that matches none yields three
// empty names, which buildPipeline then looks up like any other name.
Functions sphereFunctions(const std::string& label) {
    if (label == "sphere.simple")
        return {"sphereSimpleVertexShader", "sphereSimpleSamplingShader", "sphereSimpleSamplingShader2"};
    if (label == "sphere.uniform")
        return {"sphereUniformVertexShader", "sphereUniformSamplingShader", "sphereUniformSamplingShader"};
    if (label == "sphere.mesh")
        return {"sphereMeshVertexShader", "sphereMeshSamplingShader", "sphereMeshSamplingShader2"};
    if (label == "sphere.eisCpuMesh")
        return {"sphereEisCpuMeshVertexShader", "sphereEisCpuMeshSamplingShader", "sphereEisCpuMeshSamplingShader2"};
    if (label == "hemisphere.simple")
        return {"hemisphereSimpleVertexShader", "hemisphereSimpleSamplingShader", "hemisphereSimpleSamplingShader2"};
    if (label == "hemisphere.eisMesh")
        return {"hemiSphereEisCpuMeshVertexShader", "hemiSphereEisCpuMeshSamplingShader",
                "hemiSphereEisCpuMeshSamplingShader2"};
    return {"", "", ""};
}

// The input heights that commonFields seeds into paddingDict, each with padding 0.
const uint32_t kPaddingHeights[] = {2976, 5984, 1472, 1920, 2880, 3840, 5632};

}  // namespace

// ---- base ------------------------------------------------------------------------------------------

void PanoPass::commonFields(PanoContext* ctx) {
    // Device and queue come from the context; buildPipeline, uploadMesh and newCommandBuffer all
    // test them, so this must run first.
    device = ctx->mtl_device;
    commandQueue = ctx->mtl_cmd_queue;
    panoContext = ctx;
    // Cleared before reseeding, so calling this again resets every padding entry, including ones
    // added later, back to the seeded table with padding 0.
    paddingDict.clear();
    for (uint32_t h : kPaddingHeights) paddingDict[h] = 0;
}

// Loads the metal library from panoContext->metal_lib_path on every call. Any failure (no device
// or context, no library, a missing function, no pipeline state) is logged and leaves
// pipelineState null, which beginPass and drawAndCommit check before using it.
void PanoPass::buildPipeline(const std::string& vertexName, const std::string& fragmentName, int attachments) {
    // Reset first so that a failed rebuild cannot leave the previous state in place.
    pipelineState = nullptr;
    if (!device || panoContext == nullptr) {
        vlog(8, "Error!!! library %s", "no device");
        return;
    }
    std::string error;
    MTL::LibraryPtr library = device->newLibraryWithURL("file://" + panoContext->metal_lib_path, &error);
    if (!library) {
        vlog(8, "Error!!! library %s", error.c_str());
        return;
    }
    MTL::FunctionPtr vertexFunction = library->newFunctionWithName(vertexName, &error);
    // Both lookups run before the check so the log can show which of the two is missing; the error
    // string holds only the message of the later lookup.
    MTL::FunctionPtr fragmentFunction = library->newFunctionWithName(fragmentName, &error);
    if (!vertexFunction || !fragmentFunction) {
        vlog(8, "Error!!! vertexFunction(%s) or fragmentFunction(%s)", vertexFunction ? vertexName.c_str() : "nil",
             fragmentFunction ? fragmentName.c_str() : "nil");
        return;
    }
    MTL::RenderPipelineDescriptor desc;
    desc.setLabel(label);
    desc.setVertexFunction(vertexFunction);
    desc.setFragmentFunction(fragmentFunction);
    // Every attachment gets the context's pixel format; the sphere passes ask for one attachment.
    for (int i = 0; i < attachments; ++i)
        desc.colorAttachments()[i].setPixelFormat(static_cast<MTL::PixelFormat>(panoContext->mtl_pixel_format));
    pipelineState = device->newRenderPipelineStateWithDescriptor(desc, &error);
    if (!pipelineState) vlog(8, "Error!!! pipelineState %s", error.c_str());
}

// Takes ownership of the generator's arrays: they are released with std::free whether or not the
// buffers are made, so they must come from malloc-family allocation and must not be used after the
// call.
void PanoPass::uploadMesh(float* v, float* t0, float* t1, float* t2, uint32_t* idx, int vertexCount, int indexCount) {
    auto make = [&](const void* data, size_t bytes) -> MTL::BufferPtr {
        if (data == nullptr || bytes == 0 || !device) return nullptr;
        return device->newBufferWithBytes(data, bytes, MTL::ResourceStorageModeShared);
    };
    // A negative vertex count is clamped to 0, which makes every per-vertex buffer null.
    const size_t n = vertexCount > 0 ? static_cast<size_t>(vertexCount) : 0;
    // 16 bytes is four floats per vertex, and 8 is two floats per texture coordinate: 1000
    // vertices give a 16000-byte vertex buffer and 8000-byte coordinate buffers.
    vertices = make(v, n * 16);
    texCoords00 = make(t0, n * 8);
    texCoords01 = make(t1, n * 8);
    texCoords02 = make(t2, n * 8);
    // 4 bytes per uint32 index; a non-positive index count leaves indices null, and drawAndCommit
    // then skips the draw.
    indices = make(idx, indexCount > 0 ? static_cast<size_t>(indexCount) * 4 : 0);
    // Freed even when a buffer could not be made; std::free accepts the null arrays of unused
    // outputs.
    std::free(v);
    std::free(t0);
    std::free(t1);
    std::free(t2);
    std::free(idx);
}

// With the seeded table an input of height 2976 writes the pair {2976, 0}. A null input gives
// height 0, and a height missing from the table gives padding 0.
void PanoPass::writePadding(const MTL::TexturePtr& input) {
    const uint32_t height = input ? static_cast<uint32_t>(input->height()) : 0;
    const auto it = paddingDict.find(height);
    const uint32_t padding = it == paddingDict.end() ? 0 : it->second;
    vlog(40, "effect_control (%d, %d)", static_cast<int>(height), static_cast<int>(padding));
    // Written only when it changes: a draw of the same pass may be reading it on another thread.
    if (paddingData && paddingData->length() >= 8) {
        const uint32_t pair[2] = {height, padding};
        // The copy is skipped when the buffer already holds the same eight bytes.
        if (std::memcmp(paddingData->contents(), pair, sizeof pair) != 0)
            std::memcpy(paddingData->contents(), pair, sizeof pair);
    }
}

// Null when the pass has no queue or the queue returns none; every render method returns at once
// on null.
MTL::CommandBufferPtr PanoPass::newCommandBuffer() {
    MTL::CommandBufferPtr cb = commandQueue ? commandQueue->commandBuffer() : nullptr;
    if (!cb) vlog(8, "Error!!! commandBuffer(%s)", "nil");
    return cb;
}

// Copies both lens meshes of the current frame from the stabilization wrapper into texCoords00 and
// texCoords01 as two floats per grid point.
void PanoPass::fetchEisMeshesIntoTexCoords() {
    if (panoContext == nullptr || !device) return;
    const int w = panoContext->innate_meta.wGridForPano, h = panoContext->innate_meta.hGridForPano;
    // Computed in 64 bits with negative grid sizes clamped to 0. A 64 x 32 grid gives 64*32*8 =
    // 16384 bytes, that is 4096 floats per lens.
    const int64_t size = static_cast<int64_t>(w > 0 ? w : 0) * (h > 0 ? h : 0) * 8;
    vlog(40, "cpu mesh %d %d %lld", w, h, static_cast<long long>(size));
    if (size <= 0 || !panoContext->eis) return;
    // size / 4 floats, four bytes each, so the vectors hold exactly size bytes for the wrapper to
    // fill.
    std::vector<float> mesh0(static_cast<size_t>(size / 4)), mesh1(static_cast<size_t>(size / 4));
    EisWrapper& eis = *panoContext->eis;
    // A non-zero intraFrameStabilize selects the meshes with rolling-shutter calibration.
    if (intraFrameStabilize != 0) {
        eis.EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(mesh0.data());
        eis.EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01(mesh1.data());
    } else {
        eis.EisGetCpuMeshForPanoCamera00(mesh0.data());
        eis.EisGetCpuMeshForPanoCamera01(mesh1.data());
    }
    // A buffer is made only when missing or too small; a larger existing one is reused, and only
    // its first size bytes are overwritten.
    if (!texCoords00 || texCoords00->length() < static_cast<uint64_t>(size))
        texCoords00 = device->newBufferWithLength(size, MTL::ResourceStorageModeShared);
    if (!texCoords01 || texCoords01->length() < static_cast<uint64_t>(size))
        texCoords01 = device->newBufferWithLength(size, MTL::ResourceStorageModeShared);
    // Skipped when the device could not allocate the buffer.
    if (texCoords00) std::memcpy(texCoords00->contents(), mesh0.data(), static_cast<size_t>(size));
    if (texCoords01) std::memcpy(texCoords01->contents(), mesh1.data(), static_cast<size_t>(size));
}

// Reads the last two list items as integers divided by the input height; an item that is not an
// integer counts as 0. With a list ending in 120, 60 and height 2976 the result is {0.0403,
// 0.0202}.
std::pair<float, float> compensationReach(const PanoCpstList& list, double inputHeight) {
    const size_t n = list.size();
    auto number = [&](size_t i) -> double {
        const int64_t* v = std::get_if<int64_t>(&list[i]);
        return v ? static_cast<double>(*v) : 0.0;
    };
    // The negated comparison also rejects NaN heights; a list shorter than two items or a height
    // that is not positive gives {0, 0}.
    if (n < 2 || !(inputHeight > 0.0)) return {0.0f, 0.0f};
    return {static_cast<float>(number(n - 2) / inputHeight), static_cast<float>(number(n - 1) / inputHeight)};
}

// Items must agree slot by slot in alternative, texture slots only in being null or not (never in
// identity), and integer slots in value.
bool compensationBindsAlike(const PanoCpstList& a, const PanoCpstList& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
        if (a[k].index() != b[k].index()) return false;
        const MTL::TexturePtr* ta = std::get_if<MTL::TexturePtr>(&a[k]);
        const MTL::TexturePtr* tb = std::get_if<MTL::TexturePtr>(&b[k]);
        // tb cannot be null here: the alternatives were found equal just above.
        if (ta && (*ta == nullptr) != (*tb == nullptr)) return false;
        const int64_t* na = std::get_if<int64_t>(&a[k]);
        // std::get cannot throw here, since b[k] holds the same alternative as a[k].
        if (na && *na != std::get<int64_t>(b[k])) return false;
    }
    return true;
}

// Binds the two reach values at fragment buffer slots 3 and 4 and every item except the last two
// at fragment texture slots 3 + k. A nine-item list fills texture slots 3 to 9; with colourAdjust
// 0 each of those slots is bound null.
void bindCompensation(const MTL::RenderCommandEncoderPtr& enc, const PanoCpstList& list, int32_t colourAdjust,
                      double inputHeight) {
    const size_t n = list.size();
    const auto [extAlphaH, edgeExtAlphaH] = compensationReach(list, inputHeight);
    vlog(40, "ext_alpha_h %f edge_ext_alpha_h %f", extAlphaH, edgeExtAlphaH);
    enc->setFragmentBytes(&extAlphaH, sizeof extAlphaH, 3);
    enc->setFragmentBytes(&edgeExtAlphaH, sizeof edgeExtAlphaH, 4);
    // The k + 2 < n form avoids the unsigned wrap of n - 2, so a list of fewer than three items
    // binds no textures.
    for (size_t k = 0; k + 2 < n; ++k) {
        const MTL::TexturePtr* held = std::get_if<MTL::TexturePtr>(&list[k]);
        // An integer item in a texture position binds null, the same as colour adjustment being
        // off.
        const MTL::TexturePtr t = colourAdjust != 0 && held ? *held : nullptr;
        vlog(40, "cpts_textures [%d] %p", static_cast<int>(3 + k), static_cast<void*>(t.get()));
        enc->setFragmentTexture(t, 3 + k);
    }
}

// ---- sphere passes ------------------------------------------------------------------------------------

namespace {
// A null context gives a null pass. The label is set before commonSetup because both the shader
// functions and the mesh generator are chosen by it.
std::shared_ptr<PanoSpherePass> makeSphere(PanoContext* ctx, const char* label) {
    if (ctx == nullptr) return nullptr;
    auto pass = std::make_shared<PanoSpherePass>();
    pass->label = label;
    pass->commonSetup(ctx);
    return pass;
}
}  // namespace

std::shared_ptr<PanoSpherePass> PanoSpherePass::initSimpleSphere(PanoContext* ctx) {
    return makeSphere(ctx, "sphere.simple");
}
std::shared_ptr<PanoSpherePass> PanoSpherePass::initUniformSphere(PanoContext* ctx) {
    return makeSphere(ctx, "sphere.uniform");
}
std::shared_ptr<PanoSpherePass> PanoSpherePass::initMeshSphere(PanoContext* ctx) {
    return makeSphere(ctx, "sphere.mesh");
}
std::shared_ptr<PanoSpherePass> PanoSpherePass::initEisCpuMeshSphere(PanoContext* ctx) {
    return makeSphere(ctx, "sphere.eisCpuMesh");
}
std::shared_ptr<PanoSpherePass> PanoSpherePass::initSimpleHemisphere(PanoContext* ctx) {
    return makeSphere(ctx, "hemisphere.simple");
}
std::shared_ptr<PanoSpherePass> PanoSpherePass::initEisMeshHemisphere(PanoContext* ctx) {
    return makeSphere(ctx, "hemisphere.eisMesh");
}

// The order matters: commonFields supplies the device and context that the pipeline build and the
// mesh upload need.
void PanoSpherePass::commonSetup(PanoContext* ctx) {
    commonFields(ctx);
    setupPipeline();
    setupModelVertexWithPanoContext(ctx);
}

// fisheye_texture_mode 1 selects the per-lens fragment function; any other mode, or no context,
// selects the two-lens one.
void PanoSpherePass::setupPipeline() {
    const Functions f = sphereFunctions(label);
    const bool perLens = panoContext != nullptr && panoContext->fisheye_texture_mode == 1;
    buildPipeline(f.vertex, perLens ? f.fragment1 : f.fragment2, 1);
}

// Generators return their arrays through the out-pointers. A label that matches none leaves every
// pointer null and both counts 0, so no buffers are made and the pass never draws.
void PanoSpherePass::setupModelVertexWithPanoContext(PanoContext* ctx) {
    float *v = nullptr, *t0 = nullptr, *t1 = nullptr, *t2 = nullptr;
    uint32_t* idx = nullptr;
    int nv = 0, ni = 0;
    // ctx is dereferenced unchecked; makeSphere only gets here with a non-null context.
    const PanoContext copy = *ctx;
    if (label == "sphere.simple") {
        initSphere(200, 2.0f, 360.0f, &v, &t0, &idx, &nv, &ni);
    } else if (label == "sphere.uniform") {
        // The flag is 1 only when the context's in_out_type is PanoPipelineTypeUniformSphere.
        initPanoTextureSphere(200, 1.0f, 360.0f, ctx->in_out_type == PanoPipelineTypeUniformSphere ? 1 : 0, &v, &t0,
                              &idx, &nv, &ni);
    } else if (label == "sphere.mesh") {
        initSphereWithCSV(copy, ctx->remap_00, ctx->remap_01, 1.0f, 360.0f, &v, &t0, &t1, &t2, &idx, &nv, &ni);
    } else if (label == "sphere.eisCpuMesh" || label == "hemisphere.eisMesh") {
        const int w = copy.innate_meta.wGridForPano, h = copy.innate_meta.hGridForPano;
        vlog(40, "innate_meta (%d, %d)", w, h);
        if (label == "sphere.eisCpuMesh")
            initSphereWithCpuGrid(w, h, 1.0f, &v, &t2, &idx, &nv, &ni);
        else
            initHemiSphereWithCpuGrid(w, h, &v, &t2, &idx, &nv, &ni);
    } else if (label == "hemisphere.simple") {
        initHemisphere(200, &v, &t0, &idx, &nv, &ni);
    }
    // Only the three mesh labels get the padding buffer; for the other labels it stays null and
    // writePadding only logs.
    if ((label == "sphere.mesh" || label == "sphere.eisCpuMesh" || label == "hemisphere.eisMesh") && device)
        paddingData = device->newBufferWithLength(8, MTL::ResourceStorageModeShared);
    // Read by drawAndCommit as the index count of the draw; a negative count is clamped to 0.
    indicesNum = ni > 0 ? static_cast<uint64_t>(ni) : 0;
    vlog(40,
         "vertices(%p) texcoord_00(%p) texcoord_01(%p) texcoord_02(%p) indices(%p) indices_amount(%d) "
         "vertices_amount(%d)",
         static_cast<void*>(v), static_cast<void*>(t0), static_cast<void*>(t1), static_cast<void*>(t2),
         static_cast<void*>(idx), ni, nv);
    // uploadMesh frees the arrays, so the pointers logged above no longer point to live memory
    // after this call.
    uploadMesh(v, t0, t1, t2, idx, nv, ni);
}

// Returns null for a null target or when no encoder is made; the calling render methods then
// return. Because the target is cleared to opaque red, pixels the mesh does not cover stay red.
MTL::RenderCommandEncoderPtr PanoSpherePass::beginPass(const MTL::CommandBufferPtr& cb, const MTL::TexturePtr& target,
                                                       MTL::CullMode cull) {
    if (!target) return nullptr;
    vlog(40, "viewportSize 渲染 %f %f", static_cast<double>(target->width()), static_cast<double>(target->height()));
    MTL::RenderPassDescriptor pass;
    auto& a = pass.colorAttachments()[0];
    a.setTexture(target);
    a.setLoadAction(MTL::LoadActionClear);
    a.setClearColor(MTLClearColorMake(1, 0, 0, 1));
    a.setStoreAction(MTL::StoreActionStore);
    MTL::RenderCommandEncoderPtr enc = cb->renderCommandEncoderWithDescriptor(pass);
    if (!enc) return nullptr;
    if (pipelineState) enc->setRenderPipelineState(pipelineState);
    // The viewport covers the whole target with the depth range -1 to 1.
    enc->setViewport(
        {0.0, 0.0, static_cast<double>(target->width()), static_cast<double>(target->height()), -1.0, 1.0});
    enc->setFrontFacingWinding(MTL::WindingClockwise);
    enc->setCullMode(cull);
    return enc;
}

// The draw is encoded only when the pipeline, index and vertex buffers and a non-zero count all
// exist, but encoding is always ended and the buffer committed. waitUntilScheduled blocks only
// until the GPU has scheduled the work, not until it completes.
void PanoSpherePass::drawAndCommit(const MTL::CommandBufferPtr& cb, const MTL::RenderCommandEncoderPtr& enc) {
    if (pipelineState && indices && vertices && indicesNum > 0)
        enc->drawIndexedPrimitives(MTL::PrimitiveTypeTriangle, indicesNum, MTL::IndexTypeUInt32, indices, 0);
    enc->endEncoding();
    cb->commit();
    cb->waitUntilScheduled();
}

// Vertex slot layout of the mesh shaders: 0 positions, 1 and 2 the two lens coordinate buffers, 3
// texCoords02, 4 the matrix block, whose bytes are copied into the encoder at this call.
void PanoSpherePass::bindMeshStage(const MTL::RenderCommandEncoderPtr& enc, const MTL::BufferPtr& lens0,
                                   const MTL::BufferPtr& lens1, const PanoMatrixBlock& matrix) {
    enc->setVertexBuffer(vertices, 0, 0);
    enc->setVertexBuffer(lens0, 0, 1);
    enc->setVertexBuffer(lens1, 0, 2);
    enc->setVertexBuffer(texCoords02, 0, 3);
    enc->setVertexBytes(&matrix, sizeof matrix, 4);
}

// The padding pair is written before its buffer is bound at fragment buffer slot 0; the seam ratio
// goes to fragment buffer slot 1.
void PanoSpherePass::bindSeamFragment(const MTL::RenderCommandEncoderPtr& enc, const MTL::TexturePtr& inTexture0,
                                      float ratio) {
    writePadding(inTexture0);
    enc->setFragmentBuffer(paddingData, 0, 0);
    enc->setFragmentBytes(&ratio, sizeof ratio, 1);
}

// Each wrapper passes null for the arguments its label does not read.
void PanoSpherePass::renderSimpleToTexture(const MTL::TexturePtr& target, const MTL::TexturePtr& inTexture0,
                                           const MTL::TexturePtr& inTexture1, const PanoMatrixBlock& matrix) {
    renderToTexture(target, inTexture0, inTexture1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, matrix);
}

void PanoSpherePass::renderUniformToTexture(const MTL::TexturePtr& target, const MTL::TexturePtr& cylinderTexture,
                                            const PanoMatrixBlock& matrix) {
    renderToTexture(target, nullptr, nullptr, nullptr, nullptr, nullptr, cylinderTexture, nullptr, nullptr, matrix);
}

void PanoSpherePass::renderMeshToTexture(const MTL::TexturePtr& target, const MTL::TexturePtr& inTexture0,
                                         const MTL::TexturePtr& inTexture1, const MTL::TexturePtr& seamTexture,
                                         const PanoMatrixBlock& matrix) {
    renderToTexture(target, inTexture0, inTexture1, nullptr, nullptr, seamTexture, nullptr, nullptr, nullptr, matrix);
}

void PanoSpherePass::renderEisMeshToTexture(const MTL::TexturePtr& target, const MTL::TexturePtr& inTexture0,
                                            const MTL::TexturePtr& inTexture1, const MTL::TexturePtr& inRollingTexture0,
                                            const MTL::TexturePtr& inRollingTexture1,
                                            const MTL::TexturePtr& seamTexture, const PanoMatrixBlock& matrix) {
    renderToTexture(target, inTexture0, inTexture1, inRollingTexture0, inRollingTexture1, seamTexture, nullptr, nullptr,
                    nullptr, matrix);
}

void PanoSpherePass::renderEisMeshToTexture(const MTL::TexturePtr& target, const MTL::TexturePtr& inTexture0,
                                            const MTL::TexturePtr& inTexture1, const MTL::TexturePtr& inRollingTexture0,
                                            const MTL::TexturePtr& inRollingTexture1,
                                            const MTL::TexturePtr& seamTexture, const MTL::BufferPtr& inTexCoordBuffer0,
                                            const MTL::BufferPtr& inTexCoordBuffer1, const PanoMatrixBlock& matrix) {
    renderToTexture(target, inTexture0, inTexture1, inRollingTexture0, inRollingTexture1, seamTexture, nullptr,
                    inTexCoordBuffer0, inTexCoordBuffer1, matrix);
}

// Dispatches on the label; the two rolling-shutter textures are accepted but never bound.
void PanoSpherePass::renderToTexture(const MTL::TexturePtr& target, const MTL::TexturePtr& inTexture0,
                                     const MTL::TexturePtr& inTexture1, const MTL::TexturePtr& /*inRollingTexture0*/,
                                     const MTL::TexturePtr& /*inRollingTexture1*/, const MTL::TexturePtr& seamTexture,
                                     const MTL::TexturePtr& cylinderTexture, const MTL::BufferPtr& inTexCoordBuffer0,
                                     const MTL::BufferPtr& inTexCoordBuffer1, const PanoMatrixBlock& matrix) {
    MTL::CommandBufferPtr cb = newCommandBuffer();
    if (!cb) return;
    const bool eisMesh = label == "sphere.eisCpuMesh" || label == "hemisphere.eisMesh";
    // Stabilized meshes cull front faces, and all others cull back faces.
    MTL::RenderCommandEncoderPtr enc = beginPass(cb, target, eisMesh ? MTL::CullModeFront : MTL::CullModeBack);
    if (!enc) return;
    // The seam ratio is doubled: a seam_ratio of 0.05 binds 0.1. It is 0 without a context.
    const float ratio = 2.0f * (panoContext ? panoContext->seam_ratio : 0.0f);
    if (label == "sphere.simple" || label == "hemisphere.simple") {
        enc->setVertexBuffer(vertices, 0, 0);
        enc->setVertexBuffer(texCoords00, 0, 1);
        enc->setVertexBytes(&matrix, sizeof matrix, 2);
        enc->setFragmentTexture(inTexture0, 0);
        enc->setFragmentTexture(inTexture1, 1);
    } else if (label == "sphere.uniform") {
        enc->setVertexBuffer(vertices, 0, 0);
        enc->setVertexBuffer(texCoords00, 0, 1);
        enc->setVertexBytes(&matrix, sizeof matrix, 2);
        enc->setVertexBytes(&deDistortion, sizeof deDistortion, 3);
        enc->setVertexBytes(distortionCofCof_x_0, sizeof distortionCofCof_x_0, 4);
        enc->setFragmentTexture(cylinderTexture, 0);
    } else if (label == "sphere.mesh" || label == "hemisphere.eisMesh") {
        // "hemisphere.eisMesh" refreshes texCoords00/01 from the wrapper on every frame before
        // they are bound, while "sphere.mesh" binds the coordinates uploaded when the pass was
        // made.
        if (label == "hemisphere.eisMesh") fetchEisMeshesIntoTexCoords();
        bindMeshStage(enc, texCoords00, texCoords01, matrix);
        bindSeamFragment(enc, inTexture0, ratio);
        enc->setFragmentTexture(inTexture0, 0);
        enc->setFragmentTexture(inTexture1, 1);
        enc->setFragmentTexture(seamTexture, 2);
    } else if (label == "sphere.eisCpuMesh") {
        bindMeshStage(enc, inTexCoordBuffer0, inTexCoordBuffer1, matrix);
        // Without a stitcher the ratio is 0, so no seam band is blended.
        bindSeamFragment(enc, inTexture0, useStitcher == PanoStitcherTypeNone ? 0.0f : ratio);
        enc->setFragmentTexture(inTexture0, 0);
        enc->setFragmentTexture(inTexture1, 1);
        enc->setFragmentTexture(seamTexture, 2);
    } else {
        // The encoder is still ended and the buffer committed, so no command buffer is left open.
        enc->endEncoding();  // a label that matches none draws nothing
        cb->commit();
        cb->waitUntilScheduled();
        return;
    }
    drawAndCommit(cb, enc);
}

// Ignores the label: it always culls front faces and binds the stabilized layout. That is the mesh
// slots plus vertex slots 5 and 6 for distortion, fragment buffer 2 for the colour flag, and
// buffers 3 and 4 and textures 3 onward for compensation. Buffer slot 2 and texture slot 2 are
// separate Metal argument tables.
void PanoSpherePass::renderEisMeshToTexture(const MTL::TexturePtr& target, const MTL::TexturePtr& inTexture0,
                                            const MTL::TexturePtr& inTexture1, const MTL::TexturePtr& seamTexture,
                                            const MTL::BufferPtr& inTexCoordBuffer0,
                                            const MTL::BufferPtr& inTexCoordBuffer1, const PanoCpstList& inCpstBuffers,
                                            const PanoMatrixBlock& matrix) {
    MTL::CommandBufferPtr cb = newCommandBuffer();
    if (!cb) return;
    MTL::RenderCommandEncoderPtr enc = beginPass(cb, target, MTL::CullModeFront);
    if (!enc) return;
    // Without a stitcher the ratio is 0; otherwise it is 2 x seam_ratio, as in renderToTexture.
    const float ratio =
        useStitcher != PanoStitcherTypeNone ? 2.0f * (panoContext ? panoContext->seam_ratio : 0.0f) : 0.0f;
    bindMeshStage(enc, inTexCoordBuffer0, inTexCoordBuffer1, matrix);
    enc->setVertexBytes(&deDistortion, sizeof deDistortion, 5);
    enc->setVertexBytes(distortionCofCof_x_0, sizeof distortionCofCof_x_0, 6);
    bindSeamFragment(enc, inTexture0, ratio);
    enc->setFragmentBytes(&stitcherColorAdjust, sizeof stitcherColorAdjust, 2);
    // The reach values are divided by the height of inTexture0; a null input gives height 0, which
    // makes both reach values 0.
    bindCompensation(enc, inCpstBuffers, stitcherColorAdjust,
                     inTexture0 ? static_cast<double>(inTexture0->height()) : 0.0);
    enc->setFragmentTexture(inTexture0, 0);
    enc->setFragmentTexture(inTexture1, 1);
    enc->setFragmentTexture(seamTexture, 2);
    drawAndCommit(cb, enc);
}
