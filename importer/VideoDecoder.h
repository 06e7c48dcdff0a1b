// VideoDecoder: decodes one fisheye video stream by frame index into a ring of three BGRA frames
// handed to the worker through a BlockDeque of capacity 1.
//
// At open it tries hardware decoding through the "videotoolbox" device only (never another
// device type this FFmpeg happens to offer); without it, it decodes in software. Either way each
// picture is converted once by PixelTransfer into the BGRA pixel buffer of a ring slot.
//
// The thread decodes ahead: from its start it decodes frame 0, then keeps one frame queued and
// the next one ready. A request n (setVideoFrameIndex) is found through the presentation-order
// table: a request 1 to 5 frames ahead of the last one decodes on, any other seeks backward to
// the key frame at or before the decode timestamp of rank n. Pictures are recognised by their
// own presentation timestamps: those before the presentation timestamp of rank n are skipped,
// and a delivered picture is labelled with the rank of its own timestamp, so with B-frames the
// picture of rank n is the one labelled n.
//
// Requests that have no picture never leave the worker waiting: a request at or beyond the frame
// count, or one the stream ends before, is answered with a kNoPicture frame.
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "DecoderBase.h"
#include "FrameData.h"
#include "PictureBuffers.h"
#include "PixelTransfer.h"

extern "C" {
struct AVBufferRef;
struct SwsContext;
}

struct VideoRational {
    int32_t num;
    int32_t den;
};

class VideoDecoder : public DecoderBase {
public:
    explicit VideoDecoder(DecoderType type);
    ~VideoDecoder() override;

    int32_t getVideoWidth() const { return videoWidth; }
    int32_t getVideoHeight() const { return videoHeight; }
    int32_t getAVPixelFormat() const { return avPixelFormat; }
    int32_t getYuvColorspace() const { return yuvColorspace; }
    int32_t getFullRange() const { return fullRange; }
    int32_t getDbpm() const { return dbpm; }
    int32_t getDbpa() const { return dbpa; }
    int32_t getDbcm() const { return dbcm; }
    int32_t getVideoMode();
    bool usesHardware() const { return hwDeviceContext != nullptr; }
    // Software decoding threads (0: a quarter of the cores, 1 to 4); takes effect at the next
    // prepareDecoder.
    void setDecodeThreads(int32_t threads) { decodeThreads = threads; }

    // The stream's real frame rate; a stream without a valid one falls back to its average rate,
    // then to 30/1, so that nobody divides by zero. {0, 1} without a stream.
    VideoRational getFrameRate() const;
    // The stream's frame count from the container, or the number of samples in its table when
    // the container does not give one.
    int64_t getFrameCount() override;

    void createFrames() override;
    void destroyFrames() override;
    void getDecoderFormats() override;
    int32_t startDecoderFfmpeg() override;
    int32_t getAVMediaType() override;
    int32_t openCodecContext() override;
    void notify() override;

    void setVideoFrameIndex(int32_t n);
    void setVideoTimeUs(int64_t timeUs);
    bool getVideoEof();
    // Diagnostics: seeks made since the thread started, and the index being or last decoded.
    int32_t getSeekCount() const { return seekCount.load(); }
    int32_t getFrameIndexLast();

    // Time of frame index n in microseconds: den * n * 1e6 / num, rounded half away from zero.
    static int64_t frameTimeUs(int64_t n, VideoRational rate);
    static int32_t colorspaceToYuvColorspace(int colorspace, int width, int height);
    static int32_t videoModeFromDbpm(int32_t dbpm);

private:
    void parseMetadata();
    // The presentation-order table: its ranks, or a negative error (buildPresentationOrderTable).
    int parseEntries();
    // Decodes until the picture of the current request is delivered (1), the stream ended
    // without it (0), or the thread is to stop (-1).
    int32_t decodeRequested();
    bool outputVideoFrame(AVFrame* decoded, FrameData& slot);
    void pushNoPicture();

    int32_t hwPixelFormat = -1;
    int32_t hwDeviceType = 0;
    AVBufferRef* hwDeviceContext = nullptr;
    int32_t videoWidth = 0;
    int32_t videoHeight = 0;
    float frameRate = 30.f;
    int32_t avPixelFormat = -1;
    int32_t yuvColorspace = 601;
    int32_t fullRange = 0;
    int32_t frameIndex = 0;       // the next index to deliver (the request)
    int32_t frameIndexLast = -1;  // the index being or last decoded
    int64_t timestamp = 0;        // decode timestamp of the request's rank: the seek target
    int64_t targetPts = 0;        // presentation timestamp of the request's rank
    FrameData frames[3];
    int32_t frameRingIndex = 0;
    std::mutex videoMutex;
    std::condition_variable videoCond;
    bool videoEof = false;
    bool requestPending = false;   // an explicit request not yet taken by the thread
    int32_t endLimit = INT32_MAX;  // first rank the stream was found to end before
    bool atEnd = false;            // demuxer and codec have reached the end: the next request seeks
    std::unique_ptr<PixelTransfer> pixelTransfer;
    AVFrame* transferFrame = nullptr;   // hardware frames copied to memory
    AVFrame* convertedFrame = nullptr;  // pictures in formats the transfer does not take
    SwsContext* swsContext = nullptr;
    int32_t dbpm = 0, dbcm = 0, dbpa = 0;
    int32_t videoMode = -1;
    std::atomic<int32_t> seekCount{0};
    int32_t decodeThreads = 0;
    PictureBuffers pictureBuffers;  // the codec's pictures; outlives the codec context
};
