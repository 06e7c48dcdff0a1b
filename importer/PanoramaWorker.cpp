// PanoramaWorker set-up, properties, start/stop and the audio road (see PanoramaWorker.h).
//
// prepare: make the three decoders, open them side by side, drop those that do not open, then
// read the properties from what is left: slot 0 gives the picture (two streams side by side
// double the width; the flat-view modes 1 and 2 give a 16:9 view as wide as one lens), slot 2
// the audio format.
// Destruction: every decoder is told to stop before any is joined, so no thread waits on a
// sibling that has not been told yet.
#include "PanoramaWorker.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "ImportLog.h"
#include "PanoRenderBridge.h"
#include "metadata/MetaCollector.h"

#include "AudioDecoder.h"
#include "DecoderBase.h"
#include "VideoDecoder.h"
#include "thread/ThreadStart.h"

namespace eis = DARAREZEVARURADEVOV;

namespace {
// Decoded pixel formats in the decoding library's numbering that the host formats can carry.
constexpr int kAvPixFmtYuv420p = 0;
constexpr int kAvPixFmtYuvj420p = 12;
constexpr int kAvPixFmtNv12 = 23;
constexpr int kAvPixFmtNv21 = 24;
}  // namespace

PanoramaWorker::PanoramaWorker() = default;

PanoramaWorker::~PanoramaWorker() {
    IMPORT_LOG(40, "PanoramaWorker::~PanoramaWorker\n");
    IMPORT_LOG(40, "1. PanoramaWorker::~PanoramaWorker\n");
    for (auto& d : decoders_) {
        if (d) d->stopDecoder();
    }
    IMPORT_LOG(40, "2. PanoramaWorker::~PanoramaWorker\n");
    for (auto& d : decoders_) {
        if (!d) continue;
        d->threadJoin();
        d->destroyFrames();
        d.reset();
    }
    IMPORT_LOG(40, "4. PanoramaWorker::~PanoramaWorker\n");
    // The render objects of the frame road: the renderer before the metadata store and the render
    // context it points into.
    releaseRenderObjects();
    pixelTransfer_.reset();
    ownFrame_.destroyFrame();
    bStart_ = false;
}

PrPixelFormat PanoramaWorker::avPixelFormatToPremierePixelFormat(bool hasVideoDecoder, int avPixelFormat,
                                                                 int yuvColorspace, int fullRange) {
    constexpr PrPixelFormat kYv17 = PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709;
    if (!hasVideoDecoder) return kYv17;
    if (avPixelFormat != kAvPixFmtYuv420p && avPixelFormat != kAvPixFmtYuvj420p && avPixelFormat != kAvPixFmtNv12 &&
        avPixelFormat != kAvPixFmtNv21)
        return kYv17;
    if (yuvColorspace == 601)
        return fullRange == 1 ? PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601_FullRange
                              : PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601;
    if (yuvColorspace == 709)
        return fullRange == 1 ? PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709_FullRange : kYv17;
    return kYv17;
}

void PanoramaWorker::prepare(const char* path) {
    IMPORT_LOG(40, "llll PanoramaWorker::prepare %s, bStart %d\n", path ? path : "(null)", bStart_ ? 1 : 0);
    path_ = path ? path : "";

    decoders_[0] = std::make_unique<VideoDecoder>(DecoderTypeVideo0);
    decoders_[1] = std::make_unique<VideoDecoder>(DecoderTypeVideo1);
    decoders_[2] = std::make_unique<AudioDecoder>(DecoderTypeAudio);
    prepareDecoders();

    hasVideo_ = false;
    hasAudio_ = false;
    frameCount_ = 0;
    videoWidth_ = videoHeight_ = outWidth_ = outHeight_ = 0;
    frameRate_ = FrameRate{};
    videoMode_ = -1;
    bitDepth_ = 8;

    int avPixelFormat = -1, yuvColorspace = 0, fullRange = 0;
    if (auto* video = static_cast<VideoDecoder*>(decoders_[0].get())) {
        hasVideo_ = true;
        videoWidth_ = video->getVideoWidth();
        videoHeight_ = video->getVideoHeight();
        outWidth_ = decoders_[1] ? 2 * videoWidth_ : videoWidth_;
        outHeight_ = videoHeight_;
        auto rate = video->getFrameRate();
        frameRate_ = FrameRate{rate.num, rate.den};
        frameCount_ = video->getFrameCount();
        dbpm_ = video->getDbpm();
        dbpa_ = video->getDbpa();
        videoMode_ = video->getVideoMode();
        if (videoMode_ == eis::VideoModeFlatView || videoMode_ == eis::VideoModeBulletTime) {
            outWidth_ = videoWidth_;
            outHeight_ = static_cast<int32_t>(static_cast<int64_t>(videoWidth_) * 9 / 16);
        }
        avPixelFormat = video->getAVPixelFormat();
        yuvColorspace = video->getYuvColorspace();
        fullRange = video->getFullRange();
    }
    pixelFormat_ = avPixelFormatToPremierePixelFormat(decoders_[0] != nullptr, avPixelFormat, yuvColorspace, fullRange);
    if (auto* audio = static_cast<AudioDecoder*>(decoders_[2].get())) {
        hasAudio_ = true;
        channelsCount_ = audio->getChannelsCount();
        sampleRate_ = audio->getSampleRate();
        audioSampleCount_ = audio->getFrameCount();
    }
    IMPORT_LOG(24, "width %d, height %d, outWidth %d, outHeight %d, frameRate %d\n", videoWidth_, videoHeight_,
               outWidth_, outHeight_, frameRate_.numerator);
}

void PanoramaWorker::prepareDecoders() {
    // Each decoder opens the recording on its own (its own demuxer and codec, and a probe that
    // decodes its stream's first pictures), so the three open side by side: the open
    // selector then waits for the slowest one instead of the sum. A slot whose decoder did not
    // open is emptied afterwards, in slot order, as if they had opened one after another.
    int32_t results[kSlotCount] = {};
    std::vector<std::thread> helpers;
    helpers.reserve(kSlotCount);
    for (int slot = 1; slot < kSlotCount; ++slot) {
        if (!decoders_[slot]) continue;
        DecoderBase* d = decoders_[slot].get();
        int32_t* result = &results[slot];
        std::thread helper;
        if (platform::startThread(helper, [d, result, this] { *result = d->prepareDecoder(path_.c_str()); }))
            helpers.push_back(std::move(helper));
        else  // no thread to spare: open it here
            *result = d->prepareDecoder(path_.c_str());
    }
    if (decoders_[0]) results[0] = decoders_[0]->prepareDecoder(path_.c_str());
    for (std::thread& t : helpers) t.join();
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (decoders_[slot] && decoders_[slot]->hasReadFailed()) readFailedAtOpen_ = true;
        if (decoders_[slot] && decoders_[slot]->hasOpenFailed()) openFailed_ = true;
        if (decoders_[slot] && results[slot] < 0) decoders_[slot].reset();
    }
}

bool PanoramaWorker::readFailed() const {
    if (readFailedAtOpen_ || metadataReadFailed_) return true;
    for (const auto& d : decoders_)
        if (d && d->hasReadFailed()) return true;
    return false;
}

void PanoramaWorker::start() {
    std::lock_guard<std::mutex> lock(startMutex_);
    if (bStart_) return;  // another request started the clip while this one waited
    startLocked();
}

void PanoramaWorker::startLocked() {
    IMPORT_LOG(40, "llll PanoramaWorker::start bStart %d\n", bStart_ ? 1 : 0);
    for (int slot = 0; slot < kSlotCount; ++slot) {
        auto& d = decoders_[slot];
        if (!d) continue;
        // A video decoder writes its frame ring from the moment its thread runs.
        d->createFrames();
        if (d->startDecoder(path_.c_str()) < 0) {
            // The system refused the thread (a shortage, noted): the stream is still the clip's,
            // and what needs it fails rather than go on without it (a frame drawn from one lens
            // stream, audio left silent).
            threadRefused_[slot] = true;
            d->stopDecoder();
            d->threadJoin();
            d->destroyFrames();
            d.reset();
        }
    }
    stabilize_ = true;
    directionLock_ = false;
    colorAdjust_ = true;
    stitcherType_ = 0;
    staticInnate_ = 0;
    innateLensType_ = 0;
    fov_ = 48.4;
    eyez_ = 0.81;
    lastFrameIndex_ = -1;
    seekRequests_ = 0;
    bStart_ = true;
}

void PanoramaWorker::stop() {
    std::lock_guard<std::mutex> lock(startMutex_);
    IMPORT_LOG(40, "llll PanoramaWorker::stop bStart %d\n", bStart_ ? 1 : 0);
    for (auto& d : decoders_) {
        if (d) d->stopDecoder();
    }
    for (auto& d : decoders_) {
        if (!d) continue;
        d->threadJoin();
        d->destroyFrames();
    }
    bStart_ = false;
}

int32_t PanoramaWorker::getAudioFrameData(float** buffers, uint32_t count, int64_t firstSample) {
    if (threadRefused_[2]) return -1;
    auto* audio = static_cast<AudioDecoder*>(decoders_[2].get());
    if (!audio || !buffers || channelsCount_ <= 0) return 0;
    // The decoder takes at most INT32_MAX sample frames per call: longer requests go in pieces,
    // each continuing where the previous one ended.
    constexpr uint32_t kMaxPiece = static_cast<uint32_t>(INT32_MAX);
    std::vector<float*> piece(buffers, buffers + channelsCount_);
    uint32_t done = 0;
    while (done < count) {
        const uint32_t n = std::min(count - done, kMaxPiece);
        for (int32_t c = 0; c < channelsCount_; ++c) piece[c] = buffers[c] ? buffers[c] + done : nullptr;
        const int32_t result = audio->getAudioFrameData(piece.data(), static_cast<int32_t>(n), firstSample + done);
        if (result != 0) return result;
        done += n;
    }
    return 0;
}
