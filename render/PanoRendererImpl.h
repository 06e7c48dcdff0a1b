// PanoRendererImpl: the one render object the clip worker talks to.
//
// It owns the clip's current render pipeline and, for clips with a valid calibration, creates the
// stabilization wrapper on every pipeline set-up. Per frame it
//   1. computes the projection, view and model matrices (getMVPMatrix): the model is the viewer's
//      quaternion rotation, times the stabilization rotation when the metadata is usable (the
//      subject-following one for the flat stabilized view, type 8); the view looks from
//      (0, 0, eyez) towards -z with -y up; the projection is a single-precision perspective with
//      near 0.0005 and far 10;
//   2. orders the two inputs for the pipeline (the second stream's lens first, except for type 4,
//      which orders its inputs itself);
//   3. pushes the frame's flags into the pipeline and times its render.
// The worker picks the pipeline type (context in_out_type): 3/4 equirectangular output, 7/8 flat
// view, the second of each pair when the metadata is usable (stabilization meshes), the first
// otherwise (remap tables); 9 exists but nothing selects it. setupPipeline is called again whenever
// the type or a setting the pipeline depends on changes.
//
// Every stabilization call goes to the context's wrapper (ctx.eis), which is the same object as
// the renderer's own `eis` after a set-up with a valid calibration. All calls come from the thread
// that renders the clip's frames.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "PanoContext.h"
#include "PanoPass.h"
#include "glkit/GLKMath.hpp"
#include "metal/Metal.hpp"

class EisWrapper;
class PanoPipeline;

class PanoRendererImpl {
public:
    // The renderer with its first pipeline set up; null when that set-up fails.
    static std::shared_ptr<PanoRendererImpl> initWithPanoContext(PanoContext* panoContext);
    ~PanoRendererImpl();
    PanoRendererImpl(const PanoRendererImpl&) = delete;
    PanoRendererImpl& operator=(const PanoRendererImpl&) = delete;

    // Builds the pipeline for the context's current state: 0 success, 1 failure (no pipeline).
    int32_t setupPipeline(PanoContext* panoContext);
    // Renders one frame into out. inTexture1 may be null (one texture holding both lenses).
    void renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& inTexture0,
                         const MTL::TexturePtr& inTexture1);
    PanoMatrixBlock getMVPMatrix();
    void setPanoramicModel(int32_t unused);
    void setDeDistortionParamsWithAspect(double aspect, double fovy, double eyez);

    // ---- stabilization forwarding (to the context's wrapper; nothing happens without one) -----
    void setEisInnateMeta(const EisArgs::InnateMeta* innateMeta);
    void setEisFrameMeta(const EisFrameMeta* eisFrameMeta);
    void setEisFirstPhysicalQuaternionsFront(const std::vector<DARAREZEVARURADEVOV::Quaternion>* list);
    void setEisFirstPhysicalQuaternionsBack(const std::vector<DARAREZEVARURADEVOV::Quaternion>* list);
    void setEisDeRollingLevel(int32_t level);
    void getEisMatrixForDirectionLock(int32_t mode);
    void getEisMatrixWithFrameMeta(EisArgs::FrameMeta frameMeta);
    void setEisFrameMetaFront(const EisArgs::FrameMeta* frameMeta);
    void setEisFrameMetaCurrent(const EisArgs::FrameMeta* frameMeta);
    void setEisFrameMetaBack(const EisArgs::FrameMeta* frameMeta);
    void setEisFrameMetaArray(const std::vector<EisArgs::FrameMeta>* frameMetaArray);
    void getEisMatrixIdentity();
    void getEisMatrixForDirection();

    // ---- the current pipeline's buffers ----------------------------------------------------------
    void setSeamTextureBuffer(const MTL::TexturePtr& texture);
    MTL::TexturePtr getSeamTextureBuffer() const;
    void setTexCoordBuffer0(const MTL::BufferPtr& buffer);
    MTL::BufferPtr getTexCoordBuffer0() const;
    void setTexCoordBuffer1(const MTL::BufferPtr& buffer);
    MTL::BufferPtr getTexCoordBuffer1() const;

    static void printGLKMatrix4(const GLKMatrix4& m, const char* name);
    static void printGLKMatrix3(const GLKMatrix3& m, const char* name);

    // ---- properties (the worker sets the frame's values before each render) -----------------
    Timer timer;
    bool useBufferMode = false;
    bool matrixPrepared = false;
    float eyez = 0.0f;
    float fovDegree = 0.0f;
    float deDistortion = 0.0f;
    int32_t intraFrameStabilize = 0;
    int32_t interFrameStabilize = 0;
    int32_t useStitcher = 0;
    int32_t stitcherMeshType = 0;
    int32_t stitcherColorAdjust = 0;
    int32_t frameIndex = 0;
    int32_t chooseSeam = 0;
    uint64_t eisTimestamp = 0;
    int64_t ptsMs = 0;
    std::shared_ptr<EisWrapper> eis;
    std::shared_ptr<PanoPipeline> renderPipeline;
    PanoContext* panoContext = nullptr;
    _MKVector3 eulerAngle{0.0f, 0.0f, 0.0f};
    _MKQuaternion quaternion{0.0f, 0.0f, 0.0f, 1.0f};
    double viewRect[4] = {0.0, 0.0, 0.0, 0.0};
    GLKMatrix4 viewMatrix = GLKMatrix4Identity;
    GLKMatrix4 mMatrix = GLKMatrix4Identity;
    GLKMatrix4 vpMatrix = GLKMatrix4Identity;
    GLKMatrix4 mvpMatrix = GLKMatrix4Identity;

private:
    PanoRendererImpl() = default;
};
