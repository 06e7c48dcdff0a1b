// Video decoder of one fisheye stream (see VideoDecoder.h).
#include "VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "UserDataAtoms.h"
#include "log/log.h"

// Each message is prefixed with the importer tag, the calling thread's id and the function name;
// the level number goes to vlog as it stands.
#define DLOG(level, fmt, ...) vlog(level, "[PLUGIN-IMPORT][%d][%s] " fmt, pano_log::gettid(), __func__, ##__VA_ARGS__)

namespace {

// BT.709 colour attachments for every decoded picture, made once per process: whatever the stream
// declares, the conversion to BGRA uses BT.709.
const CVAttachmentDictionary& bt709Attachment() {
    // Function-local static: built on the first call, then shared by every later call, which all
    // get the same const dictionary.
    static const CVAttachmentDictionary dict = {
        {kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_ITU_R_709_2},
        {kCVImageBufferTransferFunctionKey, kCVImageBufferTransferFunction_ITU_R_709_2},
        {kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_709_2},
    };
    return dict;
}

// A rate counts only with both parts above zero, so a later division by num or den cannot be by
// zero.
bool validRate(AVRational r) { return r.num > 0 && r.den > 0; }

// Software decoding threads of one stream when none are asked for. The two lens streams decode
// side by side, ahead of the renderer, and cost far less than it: a quarter of the cores each
// (1 to 4) keeps up, where FFmpeg's own choice (a frame thread per core, each with a picture in
// flight and buffers of its own) only adds memory and start-up delay.
int defaultDecodeThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u)); }

}  // namespace

// Capacity 1 with a ring of three frames: at most one slot waits in the deque while the consumer
// holds another and the thread fills the third.
VideoDecoder::VideoDecoder(DecoderType type) : DecoderBase(type) {
    blockDeque = std::make_unique<BlockDeque>(1);
    DLOG(40, "VideoDecoder::VideoDecoder\n");
}

VideoDecoder::~VideoDecoder() {
    DLOG(40, "VideoDecoder::~VideoDecoder\n");
    // Only a decoder whose thread was started has one to stop and join; the thread reads the
    // codec, the deque and the frames freed below.
    if (thread) {  // owners stop and join first; never leave a thread running on freed members
        stopDecoder();
        threadJoin();
    }
    // The codec's threads may ask for pictures until it is closed: it goes before pictureBuffers.
    avcodec_free_context(&codecContext);
    // The codec held its own reference to the device (av_buffer_ref at open); this drops the
    // decoder's reference after the codec is gone.
    av_buffer_unref(&hwDeviceContext);
    // terminate wakes anything blocked on the deque and flush drops queued pointers into frames[],
    // both before destroyFrames frees those frames.
    if (blockDeque) {
        blockDeque->terminate();
        blockDeque->flush();
        blockDeque.reset();
    }
    pixelTransfer.reset();
    timestampMap.clear();
    destroyFrames();
    av_frame_free(&transferFrame);
    av_frame_free(&convertedFrame);
    sws_freeContext(swsContext);
}

int32_t VideoDecoder::getAVMediaType() { return AVMEDIA_TYPE_VIDEO; }

int32_t VideoDecoder::videoModeFromDbpm(int32_t value) { return videoModeOfDbpm(value); }

int32_t VideoDecoder::getVideoMode() {
    videoMode = videoModeFromDbpm(dbpm);
    return videoMode;
}

// Maps the stream's colour matrix to 709, 601 or 240. An unknown matrix is judged by size:
// 1280x720 is 921600 pixels (at least 750001), giving 709; 720x576 is 414720, giving 601. The
// product is taken in 64 bits so large sizes cannot overflow.
int32_t VideoDecoder::colorspaceToYuvColorspace(int colorspace, int width, int height) {
    switch (colorspace) {
    case AVCOL_SPC_BT709:
        return 709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return 601;
    case AVCOL_SPC_SMPTE240M:
        return 240;
    default:
        return static_cast<int64_t>(width) * height >= 750001 ? 709 : 601;
    }
}

// A missing context or an index outside the stream list gives {0, 1}. Callers such as frameTimeUs
// replace that with 30/1.
VideoRational VideoDecoder::getFrameRate() const {
    if (!formatContext || streamIndex < 0 || streamIndex >= static_cast<int32_t>(formatContext->nb_streams))
        return {0, 1};
    const AVStream* st = formatContext->streams[streamIndex];
    if (validRate(st->r_frame_rate)) return {st->r_frame_rate.num, st->r_frame_rate.den};
    if (validRate(st->avg_frame_rate)) return {st->avg_frame_rate.num, st->avg_frame_rate.den};
    return {30, 1};
}

// The presentation-order table wins when it has entries. A declared count is used with it only
// when it is smaller: declared 300 with 302 ranks gives 300, and declared 0 gives 302.
int64_t VideoDecoder::getFrameCount() {
    if (!formatContext || streamIndex < 0) return 0;
    const AVStream* st = formatContext->streams[streamIndex];
    const int64_t declared = st->nb_frames;
    const int64_t ranked = static_cast<int64_t>(timestampMap.size());
    if (ranked > 0) return declared > 0 && declared < ranked ? declared : ranked;
    if (declared > 0) return declared;
    // The container gives no count (0): estimate it from the duration and the frame rate.
    int64_t durationUs = -1;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        durationUs = av_rescale_q(st->duration, st->time_base, AVRational{1, 1000000});
    else if (formatContext->duration != AV_NOPTS_VALUE && formatContext->duration > 0)
        durationUs = formatContext->duration;
    if (durationUs <= 0) return 0;
    const VideoRational rate = getFrameRate();
    // For example, a 10 s stream at 30000/1001 gives 10,000,000 * 30000 / (1e6 * 1001) = 299.7,
    // rounded to 300.
    const double estimate = static_cast<double>(durationUs) * rate.num / (1000000.0 * rate.den);
    // A damaged duration can make more frames than 64 bits count, where llround answers a
    // negative number: the largest count is told instead (the host refuses the clip as too long).
    if (!(estimate < 9.0e18)) return std::numeric_limits<int64_t>::max();
    return std::llround(estimate);
}

// An invalid rate falls back to 30/1. At 30000/1001, frame 1 is 1001 * 1e6 / 30000 = 33366.67 µs,
// which rounds to 33367.
int64_t VideoDecoder::frameTimeUs(int64_t n, VideoRational rate) {
    if (rate.num <= 0 || rate.den <= 0) rate = {30, 1};
    return std::llround(static_cast<double>(rate.den) * (static_cast<double>(n) * 1000000.0) / rate.num);
}

int32_t VideoDecoder::openCodecContext() {
    AVStream* st = formatContext->streams[streamIndex];
    // A stream whose container id is zero or below is refused with -1 before any codec is looked
    // up.
    if (st->id <= 0) return -1;
    const char* typeName = av_get_media_type_string(AVMEDIA_TYPE_VIDEO);
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (!decoder) {
        DLOG(8, "Failed to find %s codec\n", typeName);
        return AVERROR(EINVAL);
    }
    // Hardware decoding through VideoToolbox only; other device types this FFmpeg may offer are
    // never chosen (they may be listed and still not work here).
    const AVHWDeviceType wanted = av_hwdevice_find_type_by_name("videotoolbox");
    if (wanted == AV_HWDEVICE_TYPE_NONE) {
        DLOG(24, "find hw device type failed - name %s, hw_type %d\n", "videotoolbox", static_cast<int>(wanted));
    } else {
        // Checks the decoder's first four hardware configurations, last index first; an index past
        // its list gives null and is skipped. The first one that takes a device context of the
        // videotoolbox type sets the hardware pixel format and device type.
        for (int i = 3; i >= 0; --i) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, i);
            if (!config) {
                DLOG(8, "Decoder %s does not supported\n", decoder->name);
                continue;
            }
            if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == wanted) {
                hwPixelFormat = config->pix_fmt;
                hwDeviceType = config->device_type;
                DLOG(24, "hwPixelFormat %d, hwDeviceType %d, %s\n", hwPixelFormat, hwDeviceType,
                     av_hwdevice_get_type_name(wanted));
                break;
            }
        }
    }
    // Early returns after this point leave codecContext allocated; the destructor frees it.
    codecContext = avcodec_alloc_context3(decoder);
    if (!codecContext) {
        DLOG(8, "Failed to allocate the %s codec context\n", typeName);
        return AVERROR(ENOMEM);
    }
    int ret = avcodec_parameters_to_context(codecContext, st->codecpar);
    if (ret < 0) {
        DLOG(8, "Failed to copy %s codec parameters to decoder context\n", typeName);
        return ret;
    }
    if (hwDeviceType != AV_HWDEVICE_TYPE_NONE) {
        // When the device cannot be created, all three hardware members are reset. usesHardware
        // then answers false, and the transfer test in decodeRequested never matches.
        if (av_hwdevice_ctx_create(&hwDeviceContext, static_cast<AVHWDeviceType>(hwDeviceType), nullptr, nullptr, 0) <
            0) {
            // No device: decode in software rather than fail the clip.
            DLOG(8, "Failed to create specified HW device.\n");
            hwDeviceContext = nullptr;
            hwDeviceType = AV_HWDEVICE_TYPE_NONE;
            hwPixelFormat = -1;
        } else {
            // The codec gets its own reference; the member keeps the decoder's reference, released
            // in the destructor.
            codecContext->hw_device_ctx = av_buffer_ref(hwDeviceContext);
        }
    }
    // An explicit setDecodeThreads value wins. Otherwise, on 8 cores each stream gets 2 threads.
    codecContext->thread_count = decodeThreads > 0 ? decodeThreads : defaultDecodeThreads();
    // Attached before avcodec_open2; the destructor frees the codec before pictureBuffers is
    // destroyed.
    pictureBuffers.attach(codecContext);
    ret = avcodec_open2(codecContext, decoder, nullptr);
    // Its frame threads refused (ulimit -u): opened again on the calling thread alone, which
    // decodes every frame to the same picture.
    if (ret == AVERROR(EAGAIN) && codecContext->thread_count != 1) {
        codecContext->thread_count = 1;
        ret = avcodec_open2(codecContext, decoder, nullptr);
    }
    if (ret < 0) {
        // Its frame threads refused count as a shortage too.
        noteShortageOf(ret == AVERROR(EAGAIN) ? AVERROR(ENOMEM) : ret);
        DLOG(8, "Failed to open %s codec\n", typeName);
        return ret;
    }
    // The atom values are read from the container metadata, then the table is built. A table error
    // fails the whole open with its negative code.
    parseMetadata();
    if (const int table = parseEntries(); table < 0) {  // noted by the open (noteRefusedOpen)
        DLOG(8, "Cannot read the %s stream's sample tables\n", typeName);
        return table;
    }
    return 0;
}

void VideoDecoder::parseMetadata() {
    // The values are the hex text that addUserDataAtoms stored, parsed as base 16: "00000003"
    // gives 3. An absent key leaves the member as it was (0 by default).
    const std::pair<const char*, int32_t*> tags[] = {{"dbpm", &dbpm}, {"dbpa", &dbpa}, {"dbcm", &dbcm}};
    for (const auto& [key, member] : tags) {
        const AVDictionaryEntry* e = av_dict_get(formatContext->metadata, key, nullptr, AV_DICT_MATCH_CASE);
        if (e && e->value) *member = static_cast<int32_t>(std::strtol(e->value, nullptr, 16));
    }
}

// Fills timestampMap, which later drives getFrameCount, the seek targets and the labels of
// pictures.
int VideoDecoder::parseEntries() { return buildPresentationOrderTable(formatContext, streamIndex, timestampMap); }

void VideoDecoder::getDecoderFormats() {
    videoWidth = codecContext->width;
    videoHeight = codecContext->height;
    avPixelFormat = codecContext->pix_fmt;
    // Only r_frame_rate is used here, with 30 fps when it is missing or not positive. getFrameRate
    // also tries the average rate. This value serves setVideoTimeUs.
    const AVRational r = formatContext->streams[streamIndex]->r_frame_rate;
    frameRate = 30.f;
    if (r.den > 0) {
        const float q = static_cast<float>(r.num) / static_cast<float>(r.den);
        if (q > 0) frameRate = q;
    }
    yuvColorspace = colorspaceToYuvColorspace(codecContext->colorspace, videoWidth, videoHeight);
    fullRange = codecContext->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    // Refreshes videoMode from the dbpm just read.
    getVideoMode();
}

void VideoDecoder::createFrames() {
    // Creates all three ring slots at the decoded size and restarts the ring at slot 0.
    for (FrameData& f : frames) f.createFrame(videoWidth, videoHeight);
    frameRingIndex = 0;
}

void VideoDecoder::destroyFrames() {
    for (FrameData& f : frames) f.destroyFrame();
    frameRingIndex = 0;
}

// A negative index is clamped to 0. requestPending makes the thread answer even an index past the
// frame count, and the notify wakes it from its wait.
void VideoDecoder::setVideoFrameIndex(int32_t n) {
    DLOG(40, "VideoDecoder::setVideoFrameIndex frameIndex %d\n", n);
    std::lock_guard<std::mutex> lock(videoMutex);
    frameIndex = n < 0 ? 0 : n;
    requestPending = true;
    videoCond.notify_all();
}

void VideoDecoder::setVideoTimeUs(int64_t timeUs) {
    DLOG(40, "VideoDecoder::setVideoFrameIndex timeUs %lld\n", static_cast<long long>(timeUs));
    std::lock_guard<std::mutex> lock(videoMutex);
    // Rounds to the nearest index using the float rate from getDecoderFormats: 1,000,000 µs at
    // 29.97 fps gives 29.97, so index 30.
    const float n = std::round(static_cast<float>(timeUs) * frameRate / 1000000.0f);
    frameIndex = n < 0 ? 0 : static_cast<int32_t>(n);
    requestPending = true;
    videoCond.notify_all();
}

int32_t VideoDecoder::getFrameIndexLast() {
    std::lock_guard<std::mutex> lock(videoMutex);
    return frameIndexLast;
}

bool VideoDecoder::getVideoEof() {
    std::lock_guard<std::mutex> lock(videoMutex);
    return videoEof;
}

void VideoDecoder::notify() {
    std::lock_guard<std::mutex> lock(videoMutex);
    videoCond.notify_all();
}

// Fills the current slot with no picture, labelled with the index being answered, and advances the
// ring as a delivered picture would.
void VideoDecoder::pushNoPicture() {
    FrameData& slot = frames[frameRingIndex];
    slot.timeUs = FrameData::kNoPicture;
    slot.frameIndex = frameIndexLast;
    DLOG(24, "no picture for frame %d\n", frameIndexLast);
    blockDeque->push(&slot);
    frameRingIndex = (frameRingIndex + 1) % 3;
}

// Runs on the decoder thread until running is cleared. Each pass takes one index under the lock,
// then decodes or answers it with no picture outside the lock.
int32_t VideoDecoder::startDecoderFfmpeg() {
    DLOG(40, "VideoDecoder::startDecoderFfmpeg start\n");
    const VideoRational rate = getFrameRate();
    const int64_t count = getFrameCount();
    seekCount = 0;
    {
        std::lock_guard<std::mutex> lock(videoMutex);
        frameIndex = 0;
        frameIndexLast = -1;
        videoEof = false;
        requestPending = false;
        endLimit = INT32_MAX;
        atEnd = false;
    }
    // The request state is reset first, so a caller polling getVideoEof sees a fresh state even
    // when there is no context.
    if (!formatContext || !codecContext) return -1;
    const AVRational tb = formatContext->streams[streamIndex]->time_base;
    int32_t result = 0;
    while (running) {
        bool noPicture = false, seek = false;
        {
            std::unique_lock<std::mutex> lock(videoMutex);
            for (;;) {
                if (!running) goto finish;
                // Indices at or past the frame count, or past where the stream was found to end,
                // have no picture.
                const int64_t limit = std::min<int64_t>(count, endLimit);
                if (frameIndex < limit) break;
                if (requestPending) {  // asked for an index that has no picture: answer it
                    requestPending = false;
                    noPicture = true;
                    frameIndexLast = frameIndex;
                    break;
                }
                // Nothing left to deliver: videoEof is set while waiting, and a new request or
                // notify wakes the thread.
                videoEof = true;
                videoCond.wait(lock);
            }
            if (!noPicture) {
                videoEof = false;
                requestPending = false;
                int32_t rank = 0;
                // With a table, the rank's decode timestamp becomes the seek target and its
                // presentation timestamp the first picture to keep.
                if (timestampMap.rankFor(frameIndex, rank)) {
                    timestamp = timestampMap.decodeTimestamps.at(rank);
                    targetPts = timestampMap.presentationTimestamps.at(rank);
                } else {  // no table: nominal time of the index, from half a frame before it
                    const int64_t start = formatContext->streams[streamIndex]->start_time;
                    const int64_t startUs =
                        start != AV_NOPTS_VALUE ? av_rescale_q(start, tb, AVRational{1, 1000000}) : 0;
                    const int64_t halfFrameUs = frameTimeUs(1, rate) / 2;
                    timestamp =
                        av_rescale_q(startUs + frameTimeUs(frameIndex, rate) - halfFrameUs, AVRational{1, 1000000}, tb);
                    targetPts = timestamp;
                }
                DLOG(40,
                     "0. VideoDecoder::startDecoderFfmpeg timeUs %lld, timestamp %lld, frameIndex %d, frameIndexLast "
                     "%d, totalFrameCount %lld\n",
                     static_cast<long long>(frameTimeUs(frameIndex, rate)), static_cast<long long>(timestamp),
                     frameIndex, frameIndexLast, static_cast<long long>(count));
                // With last index 10, requests 11 to 15 decode on, while 10 or below, or 16 and
                // above, seek. After the end, any request seeks.
                seek = atEnd || frameIndex <= frameIndexLast || frameIndex > frameIndexLast + 5;
                if (seek)
                    DLOG(24, "need seek frame %d to %d, timestamp %lld\n", frameIndexLast, frameIndex,
                         static_cast<long long>(timestamp));
                // Records the index taken and sets the next one, so without a new request the
                // thread goes on to decode ahead.
                frameIndexLast = frameIndex;
                frameIndex = frameIndexLast + 1;
            }
        }
        if (noPicture) {
            pushNoPicture();
            continue;
        }
        if (seek) {
            ++seekCount;
            // A picture dropped from the deque frees its ring slot: the next picture goes back
            // into it. Moving on instead would reach the slot the consumer took last, which it
            // may still be reading while it judges that picture's time.
            if (blockDeque->flush() > 0) frameRingIndex = (frameRingIndex + 2) % 3;
            // Seeks backward to the key frame at or before the target. The codec flush drops
            // pictures buffered from before the seek, and the flags are cleared so packets are fed
            // again.
            av_seek_frame(formatContext, streamIndex, timestamp, AVSEEK_FLAG_BACKWARD);
            avcodec_flush_buffers(codecContext);
            flushSent = false;
            atEnd = false;
        }
        const int32_t r = decodeRequested();
        if (r < 0) break;
        // The stream ended before this index: endLimit holds later requests at or past it to
        // no-picture answers without decoding.
        if (r == 0) {  // the stream ended before the picture: nothing from this rank on
            atEnd = true;
            {
                std::lock_guard<std::mutex> lock(videoMutex);
                endLimit = std::min(endLimit, frameIndexLast);
            }
            pushNoPicture();
        }
        result = r;
    }
finish:
    DLOG(40, "VideoDecoder::startDecoderFfmpeg finish, running %d\n", running.load() ? 1 : 0);
    return result;
}

// Loops on receiving frames and feeding packets until one picture at or after targetPts has gone
// out, the stream ends, or the thread stops.
int32_t VideoDecoder::decodeRequested() {
    const VideoRational rate = getFrameRate();
    for (;;) {
        if (!running) return -1;
        int ret = avcodec_receive_frame(codecContext, frame);
        if (ret == 0) {
            // A frame without pts falls back to FFmpeg's best-effort timestamp. Frames with
            // neither are kept and labelled with the requested index.
            const int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
            // Pictures before the target, left from decoding up from the key frame, are dropped
            // one by one.
            if (pts != AV_NOPTS_VALUE && pts < targetPts) {
                DLOG(24, "continue decoder %lld <-> %lld\n", static_cast<long long>(pts),
                     static_cast<long long>(targetPts));
                av_frame_unref(frame);
                continue;
            }
            // Label the picture with the rank of its own presentation time.
            int32_t rank = frameIndexLast;
            // Without a table, the label is the nearest nominal index. For example, pts 40040 in
            // time base 1/30000 at 30000/1001 is 1.33467 s * 29.97 = 40, so label 40. The label
            // only ever rises above the requested index.
            if (pts != AV_NOPTS_VALUE &&
                timestampMap.size() == 0) {  // nominal times: the index nearest the picture's time
                const AVStream* st = formatContext->streams[streamIndex];
                const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
                const double seconds = static_cast<double>(pts - start) * av_q2d(st->time_base);
                const int64_t nominal = std::llround(seconds * rate.num / rate.den);
                if (nominal > rank && nominal < INT32_MAX) rank = static_cast<int32_t>(nominal);
            } else if (pts != AV_NOPTS_VALUE && pts != targetPts) {
                auto it = timestampMap.rankOfPresentation.find(pts);
                if (it != timestampMap.rankOfPresentation.end()) rank = it->second;
            }
            AVFrame* picture = frame;
            // A hardware frame is copied into system memory before conversion. When allocation or
            // the copy fails, that picture is dropped and decoding goes on.
            if (hwPixelFormat >= 0 && frame->format == hwPixelFormat) {
                if (!transferFrame) transferFrame = av_frame_alloc();
                av_frame_unref(transferFrame);
                if (!transferFrame || av_hwframe_transfer_data(transferFrame, frame, 0) < 0) {
                    DLOG(8, "Error transferring the data to system memory\n\n");
                    av_frame_unref(frame);
                    continue;
                }
                picture = transferFrame;
            }
            FrameData& slot = frames[frameRingIndex];
            slot.frameIndex = rank;
            // The slot's time is the nominal time of its label, not the picture's own pts.
            slot.timeUs = frameTimeUs(rank, rate);
            DLOG(40,
                 "frame->pts %lld, timestamp %lld, frameOut->timeUs %lld, timeUs %lld, streamIndex %d, frameIndex %d\n",
                 static_cast<long long>(pts), static_cast<long long>(timestamp), static_cast<long long>(slot.timeUs),
                 static_cast<long long>(
                     av_rescale_q(pts, formatContext->streams[streamIndex]->time_base, AVRational{1, 1000000})),
                 streamIndex, rank);
            // The picture and transfer frames are unreferenced only after the conversion, which
            // reads their data directly.
            outputVideoFrame(picture, slot);
            av_frame_unref(frame);
            if (picture == transferFrame) av_frame_unref(transferFrame);
            // A later picture than asked for means the asked one does not exist. The thread moves
            // its position there, and it continues after it unless a new request is waiting.
            if (rank > frameIndexLast) {  // the asked picture does not exist; go on after this one
                std::lock_guard<std::mutex> lock(videoMutex);
                frameIndexLast = rank;
                if (!requestPending) frameIndex = rank + 1;
            }
            blockDeque->push(&slot);
            frameRingIndex = (frameRingIndex + 1) % 3;
            return 1;
        }
        // The codec has given out its last picture: the caller treats the request as past the end.
        if (ret == AVERROR_EOF) {
            DLOG(24, "video EOF or EAGAIN, codec type %d, ret %d\n", AVMEDIA_TYPE_VIDEO, ret);
            return 0;
        }
        noteShortageOf(ret);
        if (ret != AVERROR(EAGAIN)) DLOG(8, "Error during decoding (%s)\n", avErrorText(ret).c_str());
        // Once flushSent is set, no packets can follow, so an error or EAGAIN here ends the
        // request as missing. Otherwise a failed feed stops the thread with -1.
        if (flushSent) return 0;
        if (!feedPacket(__func__)) return -1;
    }
}

// Converts one decoded picture into the slot's BGRA buffer and reports success. A slot without a
// buffer is skipped.
bool VideoDecoder::outputVideoFrame(AVFrame* picture, FrameData& slot) {
    if (!slot.pixelBuffer) return false;
    AVFrame* src = picture;
    // YUVJ420P is full range by definition, whatever color_range says.
    const bool full = picture->color_range == AVCOL_RANGE_JPEG || picture->format == AV_PIX_FMT_YUVJ420P;
    OSType format = 0;
    switch (picture->format) {
    case AV_PIX_FMT_YUV420P:
        format = full ? kCVPixelFormatType_420YpCbCr8PlanarFullRange : kCVPixelFormatType_420YpCbCr8Planar;
        break;
    case AV_PIX_FMT_YUVJ420P:
        format = kCVPixelFormatType_420YpCbCr8PlanarFullRange;
        break;
    case AV_PIX_FMT_NV12:
        format =
            full ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange : kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
        break;
    default: {
        // Other layouts (10-bit, 4:2:2, ...): to 8-bit 4:2:0 first.
        if (!convertedFrame) convertedFrame = av_frame_alloc();
        if (!convertedFrame) return false;
        // The frame is reallocated only when the size changes. Its format is always YUV420P, so a
        // same-size picture reuses the buffer.
        if (convertedFrame->width != picture->width || convertedFrame->height != picture->height) {
            av_frame_unref(convertedFrame);
            convertedFrame->format = AV_PIX_FMT_YUV420P;
            convertedFrame->width = picture->width;
            convertedFrame->height = picture->height;
            if (av_frame_get_buffer(convertedFrame, 0) < 0) return false;
        }
        // sws_getCachedContext returns the same context while the parameters stay the same, and
        // builds a new one otherwise.
        swsContext = sws_getCachedContext(swsContext, picture->width, picture->height,
                                          static_cast<AVPixelFormat>(picture->format), picture->width, picture->height,
                                          AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!swsContext) return false;
        sws_scale(swsContext, picture->data, picture->linesize, 0, picture->height, convertedFrame->data,
                  convertedFrame->linesize);
        src = convertedFrame;
        format = full ? kCVPixelFormatType_420YpCbCr8PlanarFullRange : kCVPixelFormatType_420YpCbCr8Planar;
    }
    }
    const bool biplanar = format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
                          format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    const size_t planes = biplanar ? 2 : 3;
    const size_t w = static_cast<size_t>(src->width), h = static_cast<size_t>(src->height);
    void* base[3] = {src->data[0], src->data[1], src->data[2]};
    // Chroma planes round up for odd sizes: width 1921 gives 961. For NV12, plane 1 holds
    // interleaved CbCr, one pair per chroma sample.
    size_t planeWidth[3] = {w, (w + 1) / 2, (w + 1) / 2};
    size_t planeHeight[3] = {h, (h + 1) / 2, (h + 1) / 2};
    size_t bytesPerRow[3] = {static_cast<size_t>(src->linesize[0]), static_cast<size_t>(src->linesize[1]),
                             static_cast<size_t>(src->linesize[2])};
    CVPixelBufferRef decoded = nullptr;
    // With no release callback, the wrapper uses the frame's memory without copying. That memory
    // must stay valid until the release below, which the caller ensures by unreferencing only
    // after this returns.
    if (CVPixelBufferCreateWithPlanarBytes(kCFAllocatorDefault, w, h, format, nullptr, 0, planes, base, planeWidth,
                                           planeHeight, bytesPerRow, nullptr, nullptr, nullptr,
                                           &decoded) != kCVReturnSuccess) {
        DLOG(8, "cannot wrap the decoded picture (format %d)\n", src->format);
        return false;
    }
    CVBufferSetAttachments(decoded, bt709Attachment(), kCVAttachmentMode_ShouldPropagate);
    if (!pixelTransfer) pixelTransfer = std::make_unique<PixelTransfer>();
    // The wrapper is released whatever the transfer's outcome. A status of 0 means the slot's BGRA
    // buffer now holds the picture.
    const int32_t status = pixelTransfer->transferFromYUV(decoded, slot.pixelBuffer);
    CVPixelBufferRelease(decoded);
    return status == 0;
}
