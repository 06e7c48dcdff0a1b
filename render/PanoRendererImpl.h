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
#include <utility>
#include <vector>

#include "PanoContext.h"
#include "PanoMatrixBlock.h"
#include "glkit/GLKMath.h"
#include "metal/Metal.h"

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

    // ---- properties: the worker sets the frame's values before each render ---------------
    const Timer& timer() const { return _timer; }
    void setTimer(Timer v) { _timer = std::move(v); }
    bool useBufferMode() const { return _useBufferMode; }
    void setUseBufferMode(bool v) { _useBufferMode = v; }
    bool matrixPrepared() const { return _matrixPrepared; }
    void setMatrixPrepared(bool v) { _matrixPrepared = v; }
    float eyez() const { return _eyez; }
    void setEyez(float v) { _eyez = v; }
    float fovDegree() const { return _fovDegree; }
    void setFovDegree(float v) { _fovDegree = v; }
    float deDistortion() const { return _deDistortion; }
    void setDeDistortion(float v) { _deDistortion = v; }
    int32_t intraFrameStabilize() const { return _intraFrameStabilize; }
    void setIntraFrameStabilize(int32_t v) { _intraFrameStabilize = v; }
    int32_t interFrameStabilize() const { return _interFrameStabilize; }
    void setInterFrameStabilize(int32_t v) { _interFrameStabilize = v; }
    int32_t useStitcher() const { return _useStitcher; }
    void setUseStitcher(int32_t v) { _useStitcher = v; }
    int32_t stitcherMeshType() const { return _stitcherMeshType; }
    void setStitcherMeshType(int32_t v) { _stitcherMeshType = v; }
    int32_t stitcherColorAdjust() const { return _stitcherColorAdjust; }
    void setStitcherColorAdjust(int32_t v) { _stitcherColorAdjust = v; }
    int32_t frameIndex() const { return _frameIndex; }
    void setFrameIndex(int32_t v) { _frameIndex = v; }
    int32_t chooseSeam() const { return _chooseSeam; }
    void setChooseSeam(int32_t v) { _chooseSeam = v; }
    uint64_t eisTimestamp() const { return _eisTimestamp; }
    void setEisTimestamp(uint64_t v) { _eisTimestamp = v; }
    int64_t ptsMs() const { return _ptsMs; }
    void setPtsMs(int64_t v) { _ptsMs = v; }
    const std::shared_ptr<EisWrapper>& eis() const { return _eis; }
    void setEis(std::shared_ptr<EisWrapper> v) { _eis = std::move(v); }
    const std::shared_ptr<PanoPipeline>& renderPipeline() const { return _renderPipeline; }
    void setRenderPipeline(std::shared_ptr<PanoPipeline> v) { _renderPipeline = std::move(v); }
    PanoContext* panoContext() const { return _panoContext; }
    void setPanoContext(PanoContext* v) { _panoContext = v; }
    _MKVector3 eulerAngle() const { return _eulerAngle; }
    void setEulerAngle(_MKVector3 v) { _eulerAngle = v; }
    _MKQuaternion quaternion() const { return _quaternion; }
    void setQuaternion(_MKQuaternion v) { _quaternion = v; }
    const GLKMatrix4& viewMatrix() const { return _viewMatrix; }
    void setViewMatrix(GLKMatrix4 v) { _viewMatrix = std::move(v); }
    const GLKMatrix4& mMatrix() const { return _mMatrix; }
    void setMMatrix(GLKMatrix4 v) { _mMatrix = std::move(v); }
    const GLKMatrix4& vpMatrix() const { return _vpMatrix; }
    void setVpMatrix(GLKMatrix4 v) { _vpMatrix = std::move(v); }
    const GLKMatrix4& mvpMatrix() const { return _mvpMatrix; }
    void setMvpMatrix(GLKMatrix4 v) { _mvpMatrix = std::move(v); }
    // Output rectangle x, y, width, height; width / height is the aspect ratio of the view.
    const double* viewRect() const { return _viewRect; }
    void setViewRect(double x, double y, double width, double height) {
        _viewRect[0] = x;
        _viewRect[1] = y;
        _viewRect[2] = width;
        _viewRect[3] = height;
    }

private:
    PanoRendererImpl() = default;

    Timer _timer;
    bool _useBufferMode = false;
    bool _matrixPrepared = false;
    float _eyez = 0.0f;
    float _fovDegree = 0.0f;
    float _deDistortion = 0.0f;
    int32_t _intraFrameStabilize = 0;
    int32_t _interFrameStabilize = 0;
    int32_t _useStitcher = 0;
    int32_t _stitcherMeshType = 0;
    int32_t _stitcherColorAdjust = 0;
    int32_t _frameIndex = 0;
    int32_t _chooseSeam = 0;
    uint64_t _eisTimestamp = 0;
    int64_t _ptsMs = 0;
    std::shared_ptr<EisWrapper> _eis;
    std::shared_ptr<PanoPipeline> _renderPipeline;
    PanoContext* _panoContext = nullptr;
    _MKVector3 _eulerAngle = {0.0f, 0.0f, 0.0f};
    _MKQuaternion _quaternion = {0.0f, 0.0f, 0.0f, 1.0f};
    GLKMatrix4 _viewMatrix = GLKMatrix4Identity;
    GLKMatrix4 _mMatrix = GLKMatrix4Identity;
    GLKMatrix4 _vpMatrix = GLKMatrix4Identity;
    GLKMatrix4 _mvpMatrix = GLKMatrix4Identity;
    double _viewRect[4] = {0.0, 0.0, 0.0, 0.0};
};
