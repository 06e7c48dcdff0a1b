// PanoRendererImpl: see the header.
#include "PanoRendererImpl.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "PanoCylinderPipelines.h"
#include "PanoPipeline.h"
#include "PanoPlanePipelines.h"
#include "PanoUtil.h"
#include "PanoUtils.h"
#include "eis/EisWrapper.h"
#include "log/log.h"

// Prefixes every message with the calling thread's id and the enclosing function's name;
// ##__VA_ARGS__ drops the trailing comma when a call passes no arguments.
#define RENDER_LOG(level, fmt, ...) \
    vlog(level, "[PLUGIN-IMPORT][%d][%s] " fmt, pano_log::gettid(), __func__, ##__VA_ARGS__)

namespace {

// The pipeline class of a pipeline type; null for a type no pipeline has.
std::shared_ptr<PanoPipeline> makePipeline(int32_t type, PanoContext* ctx) {
    // Any type not listed here gives null, and setupPipeline still returns 0 in that case.
    switch (type) {
    case PanoPipelineTypePlaneCSV:
        return HemiFisheyeToPlaneCSVPipeline::initWithPanoContext(ctx);
    case PanoPipelineTypePlaneEis:
        return HemiFisheyeToPlaneEisPipeline::initWithPanoContext(ctx);
    case PanoPipelineTypePlaneSimple:
        return HemiFisheyeToPlaneSimplePipeline::initWithPanoContext(ctx);
    case PanoPipelineTypeCylinderCSV:
        return FisheyeToCylinderCSVPipeline::initWithPanoContext(ctx);
    case PanoPipelineTypeCylinderEis:
        return FisheyeToCylinderEisPipeline::initWithPanoContext(ctx);
    default:
        return nullptr;
    }
}

// Rotation matrix of the quaternion after normalising it to unit length.
GLKMatrix4 rotationOfQuaternion(_MKQuaternion q) {
    // A zero quaternion skips the division, so it yields no NaNs; its products are all zero and
    // the result is the identity. For example, (0, 0, 0, 2) becomes (0, 0, 0, 1), which also gives
    // the identity.
    const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (n > 0.0f) {
        q.x /= n;
        q.y /= n;
        q.z /= n;
        q.w /= n;
    }
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    // Elements are listed column by column, as GLKMatrix4 stores them; the first four are column
    // 0.
    return GLKMatrix4{{1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + z * w), 2.0f * (x * z - y * w), 0.0f,
                       2.0f * (x * y - z * w), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + x * w), 0.0f,
                       2.0f * (x * z + y * w), 2.0f * (y * z - x * w), 1.0f - 2.0f * (x * x + y * y), 0.0f, 0.0f, 0.0f,
                       0.0f, 1.0f}};
}

// Look-at from eye (0, 0, eyez) towards (0, 0, -1) with up (0, -1, 0), built the usual way.
GLKMatrix4 viewLookAt(float eyez) {
    const GLKVector3 eye{0.0f, 0.0f, eyez};
    const GLKVector3 centre{0.0f, 0.0f, -1.0f};
    const GLKVector3 up{0.0f, -1.0f, 0.0f};
    // With eyez 0.99: n = (0, 0, 1), s = up × n = (-1, 0, 0) and t = n × s = (0, -1, 0), so the
    // translation column is (0, 0, -0.99).
    const GLKVector3 n = GLKVector3Normalize(GLKVector3Subtract(eye, centre));
    const GLKVector3 s = GLKVector3Normalize(GLKVector3CrossProduct(up, n));
    const GLKVector3 t = GLKVector3CrossProduct(n, s);
    return GLKMatrix4{{s.x, t.x, n.x, 0.0f, s.y, t.y, n.y, 0.0f, s.z, t.z, n.z, 0.0f, -GLKVector3DotProduct(s, eye),
                       -GLKVector3DotProduct(t, eye), -GLKVector3DotProduct(n, eye), 1.0f}};
}

// Perspective in single precision: vertical angle in radians, near 0.0005, far 10.
GLKMatrix4 perspective(float angleRad, float aspect) {
    const float nearZ = 0.0005f;
    const float farZ = 10.0f;
    // For 90° f = 1; for 145° f = 1 / tan(72.5°) ≈ 0.315, a wider view. The depth terms map
    // near..far to clip z -1..1.
    const float f = 1.0f / std::tan(angleRad / 2.0f);
    return GLKMatrix4{{f / aspect, 0.0f, 0.0f, 0.0f, 0.0f, f, 0.0f, 0.0f, 0.0f, 0.0f, (farZ + nearZ) / (nearZ - farZ),
                       -1.0f, 0.0f, 0.0f, (2.0f * farZ * nearZ) / (nearZ - farZ), 0.0f}};
}

}  // namespace

// The constructor is private, so instances come only from here; a failed first set-up discards the
// object.
std::shared_ptr<PanoRendererImpl> PanoRendererImpl::initWithPanoContext(PanoContext* ctx) {
    std::shared_ptr<PanoRendererImpl> r(new PanoRendererImpl());
    if (r->setupPipeline(ctx) != 0) return nullptr;
    return r;
}

// The pipeline is reset before _eis, so the wrapper stabilization outlives it.
PanoRendererImpl::~PanoRendererImpl() {
    // Pipeline first: its passes and wrapper go before the stabilization wrapper.
    _renderPipeline.reset();
    _eis.reset();
}

int32_t PanoRendererImpl::setupPipeline(PanoContext* ctx) {
    // Both are dropped first, so a failed set-up leaves no pipeline or wrapper from an earlier
    // call.
    _renderPipeline.reset();
    _eis.reset();
    if (!ctx) return 1;

    // Kept here because getMVPMatrix takes the aspect ratio from width over height.
    for (int i = 0; i < 4; ++i) _viewRect[i] = ctx->view_rect[i];
    _panoContext = ctx;

    // Without innate_ready, ctx->eis is left as it was, and every stabilization forwarder below
    // reads ctx->eis, not _eis.
    if (ctx->innate_ready) {
        _eis = EisWrapper::initWithDevice(ctx->mtl_device, ctx->mtl_cmd_queue, &ctx->innate_meta, &ctx->video_info,
                                          ctx->static_innate, ctx->lens_type, std::string());
        ctx->eis = _eis;
        // This must follow the assignment to ctx->eis, because setEisInnateMeta reaches the
        // wrapper through the context.
        setEisInnateMeta(&ctx->innate_meta);
    }

    // Zero-filled tables filled from the remap files, or the files mapped where they are whole.
    std::unique_ptr<PanoRemapTables> remap = PanoUtil::loadRemapTables(ctx);
    if (!remap) {
        // The product is taken in 64 bits, so large mesh sizes don't overflow the logged count.
        const int64_t records = int64_t(ctx->mesh_width) * int64_t(ctx->mesh_height);
        RENDER_LOG(8, "remap tables of %lld records could not be allocated", static_cast<long long>(records));
        return 1;
    }

    // The tables are published on the context only while the pipeline and its passes are built.
    // They are cleared again below, before remap frees them, so the context never keeps pointers
    // to freed tables.
    ctx->remap_00 = remap->lens0();
    ctx->remap_01 = remap->lens1();
    // When this returns null, the renderer still reports success and later renders do nothing but
    // time an empty call.
    _renderPipeline = makePipeline(ctx->in_out_type, ctx);
    if (_renderPipeline)
        RENDER_LOG(40, "全景渲染管线 %d (<%s: %p>)", ctx->in_out_type, _renderPipeline->className(),
                   static_cast<void*>(_renderPipeline.get()));
    else
        RENDER_LOG(8, "全景渲染管线 %d: no pipeline of this type", ctx->in_out_type);
    // Only pipeline and pass construction reads the tables.
    ctx->remap_00 = nullptr;
    ctx->remap_01 = nullptr;
    remap.reset();
    // The new pipeline has made what it needs: the GPU's free blocks that the old one left and no
    // new one took, and this thread's draw memory sized for the old draws, go back.
    MTL::trimKeptMemory();

    // Resets the field of view and eye distance for the context's fisheye texture mode; the
    // argument is ignored.
    setPanoramicModel(1);
    _viewMatrix = GLKMatrix4Identity;
    return 0;
}

// Defaults are 90° and eyez 0.99. Mode 0 sets eyez to 0, mode 1 sets 145° with eyez 0.99, and mode
// 2 sets eyez to 2. Other modes, or no context, keep the defaults.
void PanoRendererImpl::setPanoramicModel(int32_t) {
    _fovDegree = 90.0f;
    _eyez = 0.99f;
    if (!_panoContext) return;
    switch (_panoContext->fisheye_texture_mode) {
    case 0:
        _eyez = 0.0f;
        break;
    case 1:
        _fovDegree = 145.0f;
        _eyez = 0.99f;
        break;
    case 2:
        _eyez = 2.0f;
        break;
    default:
        break;
    }
}

// For a 1920 × 1080 view, aspect = 1.777…; a height of 0 or less gives 1.
PanoMatrixBlock PanoRendererImpl::getMVPMatrix() {
    const double w = _viewRect[2];
    const double h = _viewRect[3];
    // An output without height has no aspect ratio: 1 keeps the matrices finite.
    const double aspect = h > 0.0 ? w / h : 1.0;
    RENDER_LOG(40, "getMVP中 width %f, height %f", w, h);
    RENDER_LOG(40, "视角信息 self(%p) fovDegree(%f)", static_cast<void*>(this), _fovDegree);
    RENDER_LOG(40, "旋转角信息 旋转四元数 (%f %f %f %f)", _quaternion.x, _quaternion.y, _quaternion.z, _quaternion.w);

    const GLKMatrix4 Q = rotationOfQuaternion(_quaternion);
    GLKMatrix4 M = Q;
    EisWrapper* ctxEis = _panoContext ? _panoContext->eis.get() : nullptr;
    // Stabilization enters the model only with usable metadata, a context wrapper and a nonzero
    // pipeline type; otherwise M is the quaternion rotation alone.
    if (_panoContext && _panoContext->innate_meta_usable && ctxEis && _panoContext->in_out_type != 0) {
        RENDER_LOG(40, "帧间增稳开关 %d", _interFrameStabilize);
        const int32_t isBullet = _panoContext->dbpm == 27 ? 1 : 0;
        GLKMatrix4 E = GLKMatrix4Identity;
        // With inter-frame stabilization off, E stays the identity, so M equals Q even though this
        // branch runs and logs.
        if (_interFrameStabilize != 0) {
            if (_panoContext->in_out_type == PanoPipelineTypePlaneEis)
                E = ctxEis->getMatrixForProtagonistWithFov(_fovDegree, static_cast<float>(aspect), _eyez, isBullet);
            else
                E = ctxEis->getMatrixForEisAndHorizontal();
        }
        RENDER_LOG(40, "开启Eis %lu 乘增稳矩阵 in_out_type(%d) ", static_cast<unsigned long>(_eisTimestamp),
                   _panoContext->in_out_type);
        printGLKMatrix4(E, "EisAndHorizontalMatrix");
        // The result is only logged.
        printGLKMatrix3(ctxEis->getMatrixForCylinderEisAndHorizontal(), "CylinderEisAndHorizontal");
        // With column vectors, E acts on a vertex before Q.
        M = GLKMatrix4Multiply(Q, E);
    }

    const GLKMatrix4 V = viewLookAt(_eyez);
    // Degrees to radians: 90° gives 1.5708.
    const float angle = static_cast<float>(_fovDegree * 0.017453292519943295);
    const GLKMatrix4 P = perspective(angle, static_cast<float>(aspect));
    // Cached for the accessors: vp = P·V and mvp = P·V·M. The returned block keeps P, V and M
    // separate.
    _mMatrix = M;
    _vpMatrix = GLKMatrix4Multiply(P, V);
    _mvpMatrix = GLKMatrix4Multiply(_vpMatrix, M);
    _viewMatrix = V;
    return PanoMatrixBlock{P, V, M};
}

void PanoRendererImpl::renderToTexture(const MTL::TexturePtr& out, const MTL::TexturePtr& a, const MTL::TexturePtr& b) {
    const PanoMatrixBlock m = getMVPMatrix();

    // With one texture, that texture goes first and the second is null. With two, they are swapped
    // unless the type is CylinderEis, which takes them in the given order.
    MTL::TexturePtr first = a;
    MTL::TexturePtr second;
    if (b) {
        if (!_panoContext || _panoContext->in_out_type != PanoPipelineTypeCylinderEis) {
            RENDER_LOG(40, "调换左右眼");
            first = b;
            second = a;
        } else {
            second = b;
        }
    }

    // The current frame's flags are copied into the pipeline before each render, so that render
    // reads this frame's values.
    if (_renderPipeline) {
        PanoPipeline& p = *_renderPipeline;
        p.ptsMs = _ptsMs;
        p.intraFrameStabilize = _intraFrameStabilize;
        p.interFrameStabilize = _interFrameStabilize;
        p.useStitcher = _useStitcher;
        p.stitcherMeshType = _stitcherMeshType;
        p.stitcherColorAdjust = _stitcherColorAdjust;
        p.useBufferMode = _useBufferMode;
        p.frameIndex = _frameIndex;
        p.chooseSeam = _chooseSeam;
    }

    // Timed even without a pipeline; the span carries the count of earlier frames plus the last,
    // average and total times.
    _timer.start();
    if (_renderPipeline) _renderPipeline->renderToTexture(out, first, second, m);
    const Timer::Span span = _timer.stop();
    RENDER_LOG(24, "[Timer stop_watch][全景渲染全链路耗时] frame-%llu [%.2f] average[%.2f] total[%.2f] \n",
               static_cast<unsigned long long>(span.countBefore), span.elapsedMs, span.averageMs, span.totalMs);
}

void PanoRendererImpl::setDeDistortionParamsWithAspect(double aspect, double fovy, double ez) {
    if (!_renderPipeline) return;
    // The value is reloaded from _deDistortion on each call, so repeated calls don't compound the
    // intensity scale. The result is _deDistortion times the computed intensity, and a zero value
    // clears the coefficients.
    _renderPipeline->deDistortion = _deDistortion;
    if (_deDistortion != 0.0f) {
        _renderPipeline->distortionCofCof_x_0 = PanoUtilsWrapper::calcDistortionCofWithGridCnt(10, aspect, fovy, ez);
        _renderPipeline->deDistortion *=
            static_cast<float>(PanoUtilsWrapper::calcDeDistortionIntensityWithAspect(aspect, fovy, ez));
    } else {
        _renderPipeline->distortionCofCof_x_0 = {0.0f, 0.0f, 0.0f, 0.0f};
        _renderPipeline->deDistortion = 0.0f;
    }
}

// ---- stabilization forwarding ---------------------------------------------------------------------

#define CTX_EIS (_panoContext ? _panoContext->eis.get() : nullptr)

// Every forwarder below does nothing when there is no context or the context has no wrapper.
void PanoRendererImpl::setEisInnateMeta(const EisArgs::InnateMeta* innateMeta) {
    if (EisWrapper* e = CTX_EIS) e->setInnateMeta(innateMeta);
}
void PanoRendererImpl::setEisFrameMeta(const EisFrameMeta* eisFrameMeta) {
    if (EisWrapper* e = CTX_EIS) e->setEisFrameMeta(eisFrameMeta);
}
void PanoRendererImpl::setEisFirstPhysicalQuaternionsFront(const std::vector<DARAREZEVARURADEVOV::Quaternion>* l) {
    if (EisWrapper* e = CTX_EIS) e->setEisFirstPhysicalQuaternionsFront(l);
}
void PanoRendererImpl::setEisFirstPhysicalQuaternionsBack(const std::vector<DARAREZEVARURADEVOV::Quaternion>* l) {
    if (EisWrapper* e = CTX_EIS) e->setEisFirstPhysicalQuaternionsBack(l);
}
// The pipeline gets the level even when there is no wrapper.
void PanoRendererImpl::setEisDeRollingLevel(int32_t level) {
    if (EisWrapper* e = CTX_EIS) e->setDeRollingLevel(level);
    if (_renderPipeline) _renderPipeline->deRollingLevel = level;
}
// Whatever the wrapper computes is not kept here; this returns nothing.
void PanoRendererImpl::getEisMatrixForDirectionLock(int32_t mode) {
    if (EisWrapper* e = CTX_EIS) e->getMatrixForDirectionLock(mode);
}
// The frame meta is passed by value, and nothing from the call is kept here.
void PanoRendererImpl::getEisMatrixWithFrameMeta(EisArgs::FrameMeta frameMeta) {
    if (EisWrapper* e = CTX_EIS) e->getMatrixWithFrameMeta(frameMeta);
}
void PanoRendererImpl::setEisFrameMetaFront(const EisArgs::FrameMeta* m) {
    if (EisWrapper* e = CTX_EIS) e->setFrameMetaFront(m);
}
void PanoRendererImpl::setEisFrameMetaCurrent(const EisArgs::FrameMeta* m) {
    if (EisWrapper* e = CTX_EIS) e->setFrameMetaCurrent(m);
}
void PanoRendererImpl::setEisFrameMetaBack(const EisArgs::FrameMeta* m) {
    if (EisWrapper* e = CTX_EIS) e->setFrameMetaBack(m);
}
void PanoRendererImpl::setEisFrameMetaArray(const std::vector<EisArgs::FrameMeta>* a) {
    if (EisWrapper* e = CTX_EIS) e->setFrameMetaArray(a);
}
// Nothing from the call is kept here.
void PanoRendererImpl::getEisMatrixIdentity() {
    if (EisWrapper* e = CTX_EIS) e->getMatrixIdentity();
}
void PanoRendererImpl::getEisMatrixForDirection() {
    // Runs once. The flag stays set, even if no wrapper was called, until
    // setMatrixPrepared(false).
    if (_matrixPrepared) return;
    if (EisWrapper* e = CTX_EIS) e->getMatrixForDirection();
    RENDER_LOG(40, "计算 MatrixForDirection");
    _matrixPrepared = true;
}

#undef CTX_EIS

// ---- the pipeline's buffers -------------------------------------------------------------------------

void PanoRendererImpl::setSeamTextureBuffer(const MTL::TexturePtr& t) {
    // These values live on the pipeline, so setupPipeline's new pipeline does not carry them over.
    // Without a pipeline, setters do nothing and getters return null.
    if (_renderPipeline) _renderPipeline->seamTextureBuffer = t;
}
MTL::TexturePtr PanoRendererImpl::getSeamTextureBuffer() const {
    return _renderPipeline ? _renderPipeline->seamTextureBuffer : nullptr;
}
void PanoRendererImpl::setTexCoordBuffer0(const MTL::BufferPtr& b) {
    if (_renderPipeline) _renderPipeline->texCoordBuffer0 = b;
}
MTL::BufferPtr PanoRendererImpl::getTexCoordBuffer0() const {
    return _renderPipeline ? _renderPipeline->texCoordBuffer0 : nullptr;
}
void PanoRendererImpl::setTexCoordBuffer1(const MTL::BufferPtr& b) {
    if (_renderPipeline) _renderPipeline->texCoordBuffer1 = b;
}
MTL::BufferPtr PanoRendererImpl::getTexCoordBuffer1() const {
    return _renderPipeline ? _renderPipeline->texCoordBuffer1 : nullptr;
}

// Prints the sixteen elements in storage order, four per line.
void PanoRendererImpl::printGLKMatrix4(const GLKMatrix4& m, const char* name) {
    const float* e = m.m;
    RENDER_LOG(40, "%s GLKMatrix4: \n [%f %f %f %f] \n [%f %f %f %f] \n [%f %f %f %f] \n [%f %f %f %f]", name, e[0],
               e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8], e[9], e[10], e[11], e[12], e[13], e[14], e[15]);
}

// Prints the nine elements in storage order, three per line.
void PanoRendererImpl::printGLKMatrix3(const GLKMatrix3& m, const char* name) {
    const float* e = m.m;
    RENDER_LOG(40, "%s GLKMatrix3: \n [%f %f %f] \n [%f %f %f] \n [%f %f %f]", name, e[0], e[1], e[2], e[3], e[4], e[5],
               e[6], e[7], e[8]);
}
