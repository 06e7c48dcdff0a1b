// PanoramaWorker's frame road: from a frame index to a finished host frame (see PanoramaWorker.h).
//
//   getFrameData(i)  -> takeFrames: videoSeek, then pop each stream's queue until a frame carries
//                       the time of index i (20 unmatched frames give up)
//                    -> processFrameData: host frame + planar pixel buffer over its planes;
//                       first frame: product parsers, metadata store, render context, renderer
//                       (made by a helper thread while takeFrames waits for the decoders);
//                       every frame: pipeline type and settings into the context (rebuilding the
//                       pipeline when one of them changed), per-frame stabilization inputs, view,
//                       render into the own BGRA frame, BGRA -> host YUV in place.
// Requests of one clip are serialised here: the render objects have no lock of their own.
// The render step needs the renderer library; a build without it ends every request there with
// null (the host then reports the frame as not found) instead of handing out an undrawn picture.
#include <chrono>
#include <cmath>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "ImportLog.h"
#include "PanoRenderBridge.h"
#include "PanoramaWorker.h"
#include "VideoDecoder.h"
#include "foundation/Foundation.h"
#include "importer/Mp4BoxReader.h"
#include "metadata/MetaCollector.h"
#include "metadata/MetaHelper.h"
#include "metadata/product_adapter.h"
#include "render/PanoUtils.h"
#include "thread/ThreadStart.h"

namespace eis = DARAREZEVARURADEVOV;

namespace {
// Unmatched frames after which a request gives up.
constexpr int kMaxSkippedFrames = 20;

bool is601Format(PrPixelFormat f) {
    return f == PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601 ||
           f == PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601_FullRange;
}

bool isVideoRangeFormat(PrPixelFormat f) {
    return f == PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709 ||
           f == PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601;
}
}  // namespace

int64_t PanoramaWorker::frameTimeUs(int64_t frameIndex) const {
    if (frameRate_.numerator <= 0 || frameRate_.denominator <= 0) return 0;
    return VideoDecoder::frameTimeUs(frameIndex, VideoRational{frameRate_.numerator, frameRate_.denominator});
}

PanoPipelineType PanoramaWorker::pipelineType(int32_t videoMode, bool usable, int32_t stitcherType) {
    const bool meshes = usable && stitcherType != PanoStitcherTypeNone;
    if (videoMode == eis::VideoModeFlatView || videoMode == eis::VideoModeBulletTime) {
        return meshes ? PanoPipelineTypePlaneEis : PanoPipelineTypePlaneCSV;
    }
    return meshes ? PanoPipelineTypeCylinderEis : PanoPipelineTypeCylinderCSV;
}

const char* PanoramaWorker::maskName(int32_t innateLensType) {
    switch (innateLensType) {
    case eis::LensTypeTable1:
        return "mask+10px_CAM_20240105010324_0019_D.QZV.mp4.00.png";
    case eis::LensTypeTable3:
        return "mask-15-CAM_20250412142457_0016_D.QZV.mp4.00.png";
    default:
        return "mask_00.png";
    }
}

int32_t PanoramaWorker::staticInnateFor(int32_t innateLensType) {
    switch (innateLensType) {
    case eis::LensTypeTable1:
        return 20;
    case eis::LensTypeTable2:
        return 18;
    case eis::LensTypeTable3:
        return 19;
    default:
        return 0;
    }
}

int64_t PanoramaWorker::getBlockDequeFrameTimeUs(bool tryOnly) {
    auto* video = static_cast<VideoDecoder*>(decoders_[0].get());
    if (!video || !video->blockDeque) return -1;
    // Waiting polls rather than blocks: a decoder that reaches the end of the stream between the
    // check and the wait would otherwise leave the request waiting for a frame that never comes.
    for (;;) {
        if (auto* f = static_cast<FrameData*>(video->blockDeque->tryFront())) return f->timeUs;
        if (tryOnly || video->getVideoEof() || !video->isRunning()) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto* f = static_cast<FrameData*>(video->blockDeque->tryFront());
    return f ? f->timeUs : -1;
}

void PanoramaWorker::videoSeek(int32_t last, int32_t i) {
    auto* video0 = static_cast<VideoDecoder*>(decoders_[0].get());
    if (!video0) return;
    bool seek = true;
    if (i > last) {
        const bool eof = video0->getVideoEof();
        const int64_t q = getBlockDequeFrameTimeUs(eof);
        const int64_t t = frameTimeUs(i);
        const int64_t window =
            frameRate_.numerator > 0 ? std::llround(2000000.0 * frameRate_.denominator / frameRate_.numerator) : 0;
        IMPORT_LOG(24,
                   "1. PanoramaWorker::videoSeek theFrame %d, lastFrameIndex %d, timeUs %lld, dequeFrametimeUs %lld, "
                   "bufferFrameTimeUs %lld, videoEof %d\n",
                   i, last, static_cast<long long>(t), static_cast<long long>(q), static_cast<long long>(q + window),
                   eof ? 1 : 0);
        seek = !(q != -1 && q <= t && t <= q + window);
    }
    if (!seek) return;
    ++seekRequests_;
    for (int slot = 0; slot < 2; ++slot) {
        if (auto* v = static_cast<VideoDecoder*>(decoders_[slot].get())) v->setVideoFrameIndex(i);
    }
}

FrameData* PanoramaWorker::popFrame(int slot, int32_t i) {
    auto* video = static_cast<VideoDecoder*>(decoders_[slot].get());
    if (!video || !video->blockDeque) return nullptr;
    // A decoder that has reached the end of its stream with nothing queued delivers nothing more
    // until it is asked for a frame: a second stream can get there while the first stream's
    // waiting frame made the request go without a seek. Ask it for the wanted frame then (it
    // answers with the picture or with a no-picture frame) instead of waiting for ever.
    bool asked = false;
    for (;;) {
        if (video->blockDeque->tryFront()) return static_cast<FrameData*>(video->blockDeque->pop());
        if (!video->isRunning()) return static_cast<FrameData*>(video->blockDeque->tryFront());
        if (!asked && video->getVideoEof()) {
            video->setVideoFrameIndex(i);
            ++seekRequests_;
            asked = true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

bool PanoramaWorker::takeFrames(int32_t i, FrameData** frame0, FrameData** frame1) {
    if (frame0) *frame0 = nullptr;
    if (frame1) *frame1 = nullptr;
    if (!decoders_[0]) {
        lastFrameIndex_ = i;
        return false;
    }
    // The decoders have no picture outside the clip: answer at once rather than wait.
    if (i < 0 || (frameCount_ > 0 && i >= frameCount_)) return false;
    videoSeek(lastFrameIndex_, i);
    const int64_t target = frameTimeUs(i);
    int skipped = 0;
    FrameData* matched[2] = {nullptr, nullptr};
    for (int slot = 0; slot < 2; ++slot) {
        DecoderBase* d = decoders_[slot].get();
        if (!d) break;  // one video stream
        while (!matched[slot]) {
            FrameData* f = popFrame(slot, i);
            if (!f) return false;                                  // the decoder is being stopped
            if (f->timeUs == FrameData::kNoPicture) return false;  // the stream has no picture there
            IMPORT_LOG(40, "%d. theFrame %d, frame timeUs %ld, timeUs %ld, skipFrame %d\n", slot, i,
                       static_cast<long>(f->timeUs), static_cast<long>(target), skipped + 1);
            if (f->timeUs == target) {
                matched[slot] = f;
            } else if (++skipped >= kMaxSkippedFrames) {
                return false;
            }
        }
    }
    if (frame0) *frame0 = matched[0];
    if (frame1) *frame1 = matched[1];
    lastFrameIndex_ = i;
    return true;
}

PPixHand PanoramaWorker::getFrameData(int32_t i, const std::function<void(PanoramaWorker&)>& applySettings) {
    std::lock_guard<std::mutex> lock(frameMutex_);
    if (applySettings) applySettings(*this);
    IMPORT_LOG(24, "0. PanoramaWorker::getFrameData theFrame %d, lastFrameIndex %d, frameCount %lld\n", i,
               lastFrameIndex_, static_cast<long long>(frameCount_));
    // A video stream whose decoder the system gave no thread has no frame to give.
    if (threadRefused_[0] || threadRefused_[1]) return nullptr;
    FrameData* frame0 = nullptr;
    FrameData* frame1 = nullptr;
    // Until a renderer exists (the first frame), the metadata store, render context, renderer and
    // own frame are made on a helper thread while the decoders deliver the frames: neither needs
    // the other, and each takes a good part of the first frame's time. What the helper makes is
    // what processFrameData would make (it finds it there); the frames the second stream brings
    // are known before they arrive (stream 1 has a decoder exactly when takeFrames matches one).
    // A failure of the helper's work is raised here, on the caller's thread, as it would be without
    // the helper (an exception leaving a thread's function would end the process); the helper is
    // joined on every way out.
    std::exception_ptr setupError;
    std::thread setup;
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{setup};
    if (decoders_[0] && !(render_ && render_->hasRenderer()) && i >= 0 && (frameCount_ <= 0 || i < frameCount_)) {
        const bool twoStreams = decoders_[1] != nullptr;
        // No thread to spare: processFrameData makes them.
        platform::startThread(setup, [this, twoStreams, &setupError] {
            try {
                prepareRenderer(twoStreams);
            } catch (...) {
                setupError = std::current_exception();
            }
        });
    }
    const bool taken = takeFrames(i, &frame0, &frame1);
    if (setup.joinable()) setup.join();
    if (!taken) return nullptr;
    if (setupError) std::rethrow_exception(setupError);
    return processFrameData(i, frame0, frame1);
}

PPixHand PanoramaWorker::createFrame(CVPixelBufferRef* outPixelBuffer) {
    if (outPixelBuffer) *outPixelBuffer = nullptr;
    if (!ppixCreatorSuite_ || !ppixCreatorSuite_->CreatePPix) return nullptr;
    // The host's bounds are 16-bit.
    if (outWidth_ <= 0 || outHeight_ <= 0 || outWidth_ > 32767 || outHeight_ > 32767) return nullptr;
    prRect bounds{0, 0, static_cast<csSDK_int16>(outHeight_), static_cast<csSDK_int16>(outWidth_)};
    PPixHand frame = nullptr;
    if (ppixCreatorSuite_->CreatePPix(&frame, PrPPixBufferAccess_ReadWrite, pixelFormat_, &bounds) !=
            suiteError_NoError ||
        !frame)
        return nullptr;
    if (!ppix2Suite_ || !ppix2Suite_->GetYUV420PlanarBuffers) return frame;
    char* planes[3] = {nullptr, nullptr, nullptr};
    csSDK_uint32 rowBytes[3] = {0, 0, 0};
    if (ppix2Suite_->GetYUV420PlanarBuffers(frame, PrPPixBufferAccess_ReadWrite, &planes[0], &rowBytes[0], &planes[1],
                                            &rowBytes[1], &planes[2], &rowBytes[2]) != suiteError_NoError ||
        !planes[0] || !planes[1] || !planes[2])
        return frame;
    PrPixelFormat format = pixelFormat_;
    if (ppixSuite_ && ppixSuite_->GetPixelFormat) ppixSuite_->GetPixelFormat(frame, &format);
    void* base[3] = {planes[0], planes[1], planes[2]};
    size_t widths[3] = {static_cast<size_t>(outWidth_), static_cast<size_t>(outWidth_ / 2),
                        static_cast<size_t>(outWidth_ / 2)};
    size_t heights[3] = {static_cast<size_t>(outHeight_), static_cast<size_t>(outHeight_ / 2),
                         static_cast<size_t>(outHeight_ / 2)};
    size_t rows[3] = {rowBytes[0], rowBytes[1], rowBytes[2]};
    const OSType cvFormat =
        isVideoRangeFormat(format) ? kCVPixelFormatType_420YpCbCr8Planar : kCVPixelFormatType_420YpCbCr8PlanarFullRange;
    CVPixelBufferRef buffer = nullptr;
    if (CVPixelBufferCreateWithPlanarBytes(kCFAllocatorDefault, static_cast<size_t>(outWidth_),
                                           static_cast<size_t>(outHeight_), cvFormat, nullptr, 0, 3, base, widths,
                                           heights, rows, nullptr, nullptr, nullptr, &buffer) != kCVReturnSuccess)
        buffer = nullptr;
    if (outPixelBuffer)
        *outPixelBuffer = buffer;
    else if (buffer)
        CVPixelBufferRelease(buffer);
    return frame;
}

PPixHand PanoramaWorker::processFrameData(int32_t i, FrameData* frame0, FrameData* frame1) {
    CVPixelBufferRef hostBuffer = nullptr;
    PPixHand hostFrame = createFrame(&hostBuffer);
    if (!hostBuffer) {
        // A host frame whose planes cannot be reached cannot be drawn: it is not handed out blank.
        if (hostFrame && ppixSuite_ && ppixSuite_->Dispose) ppixSuite_->Dispose(hostFrame);
        return nullptr;
    }
    bool innateValid = false, usable = false;
    fetchMetadata(frame1 ? 2 : 1, innateValid, usable);
    bool drawn = renderFrame(i, frame0, frame1, innateValid, usable);
    if (drawn) {
        if (!pixelTransfer_) {
            pixelTransfer_ = std::make_unique<PixelTransfer>();
            // The host reads "Yv12" and "Yv1f" frames with the BT.601 matrix: write them with it.
            if (is601Format(pixelFormat_) && pixelTransfer_->pixelTransferSession())
                VTSessionSetProperty(pixelTransfer_->pixelTransferSession(),
                                     kVTPixelTransferPropertyKey_DestinationYCbCrMatrix,
                                     kCVImageBufferYCbCrMatrix_ITU_R_601_4);
        }
        drawn = pixelTransfer_->transferFromRGB(ownFrame_.pixelBuffer, hostBuffer) == 0;
    }
    CVPixelBufferRelease(hostBuffer);
    if (!drawn) {
        // An undrawn or unconverted frame is not handed out as if it were the picture.
        if (ppixSuite_ && ppixSuite_->Dispose) ppixSuite_->Dispose(hostFrame);
        return nullptr;
    }
    return hostFrame;
}

const PanoContext* PanoramaWorker::getRenderContext() const { return render_ ? render_->context.get() : nullptr; }

const PanoRendererImpl* PanoramaWorker::getRenderer() const { return render_ ? render_->renderer.get() : nullptr; }

void PanoramaWorker::releaseRenderObjects() {
    if (render_) render_->releaseRenderer();
    metaCollector_.reset();
    render_.reset();  // the render context goes with it
}

namespace {
// The importer bundle's folder: by its identifier, else the bundle around this code.
std::string importerBundlePath() {
    NSBundle* bundle = NSBundle::bundleWithIdentifier("com.orbilux.importer");
    if (!bundle) bundle = NSBundle::bundleForAddress(reinterpret_cast<const void*>(&importerBundlePath));
    return bundle ? bundle->bundlePath().str() : std::string();
}
}  // namespace

void PanoramaWorker::fetchMetadata(int inputCount, bool& innateValid, bool& usable) {
    if (!metaCollector_) {
        mltproto_register_vmx270("DEV EDIVODAZIDO");
        mltproto_register_zyq410("ZORV 360");
        metaCollector_ = std::make_unique<MetaCollector>();
        const uint64_t readFailuresBefore = mp4::readFailuresNotedOnThisThread();
        metaValid_ = MetaHelper::fetchMetadata(path_.c_str(), metaCollector_.get(), inputCount, dbpm_, dbpa_);
        // Camera data cut off by a failed read would leave frames unstabilized without a word.
        if (mp4::readFailuresNotedOnThisThread() != readFailuresBefore) metadataReadFailed_ = true;
        IMPORT_LOG(24, "meta_valid %d\n", static_cast<int>(metaValid_));
    }
    innateValid = metaCollector_->getInnateMetaValid();
    usable = innateValid && metaCollector_->getValid();
    staticInnate_ = staticInnateFor(innateLensType_);
}

void PanoramaWorker::prepareRenderer(bool twoStreams) {
    bool innateValid = false, usable = false;
    fetchMetadata(twoStreams ? 2 : 1, innateValid, usable);
    if (makeRenderer(twoStreams, innateValid, usable) && ownFrame_.width == 0 && ownFrame_.height == 0)
        ownFrame_.createFrame(outWidth_, outHeight_);
}

bool PanoramaWorker::makeRenderer(bool twoStreams, bool innateValid, bool usable) {
    const PanoPipelineType inOutType = pipelineType(videoMode_, usable, stitcherType_);
    const char* mask = maskName(innateLensType_);
    if (!render_) render_ = std::make_unique<PanoRenderState>();
    PanoRenderState& rs = *render_;
    if (!rs.hasRenderer()) {
        rs.context = std::make_unique<PanoContext>();
        PanoContext* ctx = rs.context.get();
        ctx->mesh_width = 3840;
        ctx->mesh_height = 1920;
        ctx->fisheye_width = 3840;
        ctx->fisheye_height = 3840;
        ctx->downsample_step = 16;
        ctx->longitude_offset = 0;
        ctx->fisheye_texture_mode = twoStreams ? 1 : 0;
        ctx->input_width = videoWidth_;
        ctx->input_height = videoHeight_;
        ctx->view_rect[0] = 0;
        ctx->view_rect[1] = 0;
        ctx->view_rect[2] = outWidth_;
        ctx->view_rect[3] = outHeight_;
        ctx->mtl_device = MTL::CreateSystemDefaultDevice();
        if (ctx->mtl_device) ctx->mtl_cmd_queue = ctx->mtl_device->newCommandQueue();
        ctx->mtl_pixel_format = MTL::PixelFormatBGRA8Unorm;
        const std::string bundle = importerBundlePath();
        ctx->metal_lib_path = bundle + "/Contents/Resources/MetalLib/pano.metalLib";
        ctx->resource_path = bundle + "/Contents/Resources/Resource";
        ctx->mask_name = mask;
        ctx->in_out_type = inOutType;
        ctx->innate_meta_usable = usable;
        ctx->innate_ready = innateValid;
        if (usable) {
            ctx->innate_meta = metaCollector_->getInnateMeta(240);
            ctx->video_info = metaCollector_->getVideoInfo();
        } else {
            ctx->innate_meta = EisArgs::InnateMeta();
            ctx->video_info = VideoInfo();
        }
        ctx->static_innate = staticInnate_;
        ctx->lens_type = innateLensType_;
        ctx->stitcher_type = stitcherType_;
        ctx->meta_collector = metaCollector_.get();
        ctx->dbpm = dbpm_;
        ctx->rolling_shutter_serial = true;
        ctx->seam_ratio = 0.038f;
        rs.renderer = PanoRendererImpl::initWithPanoContext(ctx);
        if (rs.renderer) ++pipelineBuilds_;
    }
    return rs.hasRenderer();
}

bool PanoramaWorker::renderFrame(int32_t i, FrameData* frame0, FrameData* frame1, bool innateValid, bool usable) {
    if (!frame0) return false;
    const PanoPipelineType inOutType = pipelineType(videoMode_, usable, stitcherType_);
    const char* mask = maskName(innateLensType_);
    // First frame (and every frame until a renderer could be made): a fresh render context.
    if (!makeRenderer(frame1 != nullptr, innateValid, usable)) {
        IMPORT_LOG(8, "no renderer for frame %d: the frame is not drawn\n", i);
        return false;
    }
    PanoRenderState& rs = *render_;
    PanoContext* ctx = rs.context.get();

    PanoRendererImpl& renderer = *rs.renderer;
    // Settings the pipeline is built from: a change rebuilds it.
    bool reset = ctx->in_out_type != inOutType || ctx->innate_meta_usable != usable || ctx->mask_name != mask ||
                 ctx->static_innate != staticInnate_ || ctx->lens_type != innateLensType_ ||
                 ctx->stitcher_type != stitcherType_;
    ctx->in_out_type = inOutType;
    ctx->innate_meta_usable = usable;
    ctx->mask_name = mask;
    ctx->static_innate = staticInnate_;
    ctx->lens_type = innateLensType_;
    ctx->stitcher_type = stitcherType_;
    if (usable) {
        ctx->innate_meta = metaCollector_->getInnateMeta(240);
        ctx->video_info = metaCollector_->getVideoInfo();
    }
    ctx->dbpm = dbpm_;
    IMPORT_LOG(40, "reset %d, stitcherType %d\n", reset ? 1 : 0, stitcherType_);
    if (reset) {
        renderer.setupPipeline(ctx);
        ++pipelineBuilds_;
    }

    const int64_t ptsMs = frame0->timeUs / 1000;
    renderer.setPtsMs(ptsMs);
    if (usable) {
        IMPORT_LOG(40, "frame_index %d, timesMs %lld\n", i, static_cast<long long>(ptsMs));
        EisFrameMeta frameMeta;
        if (videoMode_ == eis::VideoModeTimeLapseFrozen) {
            stabilize_ = false;
            directionLock_ = false;
            frameMeta = metaCollector_->getEisFrameMetaAtIndex(0);
        } else {
            frameMeta = metaCollector_->getEisFrameMetaAtIndex(i);
        }
        renderer.setEisFrameMeta(&frameMeta);
        const auto front = metaCollector_->getFirstPhysicalQuaternions(ptsMs - 1000, ptsMs);
        const auto back = metaCollector_->getFirstPhysicalQuaternions(ptsMs + 1, ptsMs + 1001);
        renderer.setEisFirstPhysicalQuaternionsFront(&front);
        renderer.setEisFirstPhysicalQuaternionsBack(&back);
        renderer.setEisDeRollingLevel(0);
        renderer.setFrameIndex(i);
        if (directionLock_) {
            renderer.getEisMatrixForDirectionLock(0);
        } else {
            renderer.getEisMatrixWithFrameMeta(metaCollector_->getFrameMeta(0));
        }
    } else {
        stabilize_ = false;
    }

    const int32_t s = stabilize_ ? 1 : 0;
    renderer.setIntraFrameStabilize(s);
    renderer.setInterFrameStabilize(s);
    renderer.setUseStitcher(stitcherType_);
    renderer.setStitcherMeshType(0);
    renderer.setStitcherColorAdjust(colorAdjust_ ? 1 : 0);
    renderer.setUseBufferMode(false);
    renderer.setChooseSeam(0);

    _MKVector3 angles{0.0f, 0.0f, 0.0f};
    _MKQuaternion quaternion{0.0f, 0.0f, 0.0f, 1.0f};
    if (inOutType == PanoPipelineTypePlaneCSV || inOutType == PanoPipelineTypePlaneEis) {
        if (renderer.interFrameStabilize() == 0) angles = _MKVector3{-1.5707964f, -3.1415927f, 0.0f};
        quaternion = PanoUtilsWrapper::convertPanoramaEulerAngleToQuaternion(angles);
    }
    renderer.setFovDegree(static_cast<float>(fov_));
    renderer.setEyez(static_cast<float>(eyez_));
    renderer.setEulerAngle(angles);
    renderer.setQuaternion(quaternion);
    renderer.setViewRect(0, 0, outWidth_, outHeight_);
    IMPORT_LOG(40,
               "stitcherType %d, in_out_type %d, stabilize %d, directionLock %d, colorAdjust %d, fov %f, eyez %f, "
               "quaternion(%f, %f, %f, %f), theFrame %d\n",
               stitcherType_, inOutType, s, directionLock_ ? 1 : 0, colorAdjust_ ? 1 : 0, fov_, eyez_, quaternion.x,
               quaternion.y, quaternion.z, quaternion.w, i);

    if (ownFrame_.width == 0 && ownFrame_.height == 0) ownFrame_.createFrame(outWidth_, outHeight_);
    if (!ownFrame_.texture || !frame0->texture || (frame1 && !frame1->texture)) return false;
    renderer.renderToTexture(ownFrame_.texture, frame0->texture, frame1 ? frame1->texture : nullptr);
    return true;
}
