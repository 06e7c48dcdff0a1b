// PanoramaWorker: the object behind one open clip.
//
// Life: made (no decoders) -> prepare(path) opens the clip's decoders and fixes every property
// the host is told (sizes, frame rate, frame count, video mode, host pixel format, audio format)
// -> start() creates the video decoders' frame rings and starts the decoder threads (at the first
// frame or audio request) -> requests -> destruction stops every decoder thread before joining
// any, then frees what exists.
//
// Decoder slots: 0 the first video stream, 1 the second video stream, 2 the audio stream, 3
// always empty. A decoder that fails to prepare is dropped from its slot, so the clip simply has
// less (no video, one lens stream, no audio). One whose thread the system refuses at start is
// dropped too, but its stream stays the clip's: the requests that need it fail (the frames for a
// video stream, the audio for the audio stream), as the host was told the clip has it.
//
// Threads: host threads call in through the selectors. start() is serialised: two first
// requests of one clip (a frame and an audio request) may race into it, and only one starts the
// decoders. The audio road passes each request straight to the audio decoder, which fills the
// host's planar float buffers on its own thread and returns when they are full.
//
// Frame road (PanoramaWorkerFrames.cpp): getFrameData pops the decoded fisheye frames of the
// wanted index from the video decoders (seeking only when the frame is not about to arrive), and
// processFrameData turns them into a host frame: the first frame sets up the clip's metadata
// store, render context and renderer; every frame hands the renderer its inputs, lets it draw
// into the worker's own BGRA frame and converts that into the host frame's YUV planes in place.
// Frame requests of one clip are serialised by the worker (the render objects have no lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "FrameData.h"
#include "PixelTransfer.h"
#include "corevideo/CoreVideo.h"
#include "importer_sdk/ImporterSuites.h"
#include "render/PanoContext.h"

class DecoderBase;
class MetaCollector;
struct PanoRenderState;
struct PanoContext;
class PanoRendererImpl;

// The frame rate as a fraction; 0/0 without video.
struct FrameRate {
    int32_t numerator = 0;
    int32_t denominator = 0;
};

class PanoramaWorker {
public:
    static constexpr int kSlotCount = 4;

    PanoramaWorker();
    ~PanoramaWorker();
    PanoramaWorker(const PanoramaWorker&) = delete;
    PanoramaWorker& operator=(const PanoramaWorker&) = delete;

    void setPPixCreatorSuite(PrSDKPPixCreatorSuite* suite) { ppixCreatorSuite_ = suite; }
    void setPPix2Suite(PrSDKPPix2Suite* suite) { ppix2Suite_ = suite; }
    void setPPixSuite(PrSDKPPixSuite* suite) { ppixSuite_ = suite; }
    void setGPUDeviceSuite(PrSDKGPUDeviceSuite* suite) { gpuDeviceSuite_ = suite; }

    // Opens the decoders and sets the clip's properties; called once, right after construction.
    void prepare(const char* path);
    // Starts the decoder threads and resets the per-clip settings. Safe to call from several
    // threads at once: the first caller starts, the others wait for it and return.
    void start();
    // Stops and joins the decoders without deleting them.
    void stop();

    bool hasStart() const { return bStart_.load(); }
    bool hasVideo() const { return hasVideo_; }
    bool hasAudio() const { return hasAudio_; }
    // A read of the recording failed, or found it cut short or written over since it was opened,
    // in any of its decoders (DecoderBase::hasReadFailed), also in one that then did not open.
    bool readFailed() const;
    // A decoder could not open the recording at all, the system refusing it (a read that failed,
    // too many open files, no memory): its stream is not missing from the recording.
    bool openFailed() const { return openFailed_; }
    // A read failed while the camera metadata was read (on the first frame): no frame of the clip
    // is then what the recording makes.
    bool metadataReadFailed() const { return metadataReadFailed_; }
    int32_t getVideoWidth() const { return videoWidth_; }
    int32_t getVideoHeight() const { return videoHeight_; }
    int32_t getVideoOutWidth() const { return outWidth_; }
    int32_t getVideoOutHeight() const { return outHeight_; }
    FrameRate getFrameRate() const { return frameRate_; }
    int64_t getFrameCount() const { return frameCount_; }
    int64_t getAudioSampleCount() const { return audioSampleCount_; }
    int32_t getBitDepth() const { return bitDepth_; }
    PrPixelFormat getPrPixelFormat() const { return pixelFormat_; }
    int32_t getChannelsCount() const { return channelsCount_; }
    int32_t getSampleRate() const { return sampleRate_; }
    int32_t getVideoMode() const { return videoMode_; }
    int32_t getDbpm() const { return dbpm_; }
    int32_t getDbpa() const { return dbpa_; }

    // Settings copied in from the clip's settings blob before every frame the host's cache misses.
    void setStabilize(bool stabilize, bool directionLock) {
        stabilize_ = stabilize;
        directionLock_ = directionLock;
    }
    void setColorAdjust(bool colorAdjust) { colorAdjust_ = colorAdjust; }
    void setInnateLensType(int32_t lensType) { innateLensType_ = lensType; }
    void setStitcherType(int32_t stitcherType) { stitcherType_ = stitcherType; }
    void setFov(double fov) { fov_ = fov; }
    void setEyez(double eyez) { eyez_ = eyez; }

    bool getStabilize() const { return stabilize_; }
    bool getDirectionLock() const { return directionLock_; }
    bool getColorAdjust() const { return colorAdjust_; }
    int32_t getInnateLensType() const { return innateLensType_; }
    int32_t getStitcherType() const { return stitcherType_; }
    double getFov() const { return fov_; }
    double getEyez() const { return eyez_; }

    // ---- Frame road ---------------------------------------------------------------------------
    // The finished host frame for a frame index, or null (no video, an index outside the clip, no
    // decoded frame of that time within 20 unmatched frames, no host frame, nothing rendered).
    // applySettings, when given, copies the request's settings in under the frame lock, so that a
    // concurrent request of the same clip never changes them in the middle of a frame.
    PPixHand getFrameData(int32_t frameIndex, const std::function<void(PanoramaWorker&)>& applySettings = nullptr);

    // The decoded frames of a frame index: pops stream 0 (and stream 1 when the clip has it) until
    // the frames' times equal the index's time, seeking first when needed. True with the frames
    // (the second null for a one-stream clip), which stay the decoders' until the next call; false
    // when they cannot be had. Sets the last frame index on success. Used by getFrameData.
    bool takeFrames(int32_t frameIndex, FrameData** frame0, FrameData** frame1);
    // Tells the video decoders where to go when the wanted frame is not about to arrive anyway.
    void videoSeek(int32_t lastFrameIndex, int32_t frameIndex);
    // Time of the frame waiting at the head of stream 0's queue, -1 when there is none; without
    // tryOnly it waits for one while the decoder can still deliver.
    int64_t getBlockDequeFrameTimeUs(bool tryOnly);
    // A new host frame of the clip's pixel format and output size, and a planar 4:2:0 pixel buffer
    // over its planes (the caller releases it). Null (and no pixel buffer) without a host frame.
    PPixHand createFrame(CVPixelBufferRef* outPixelBuffer);
    // The host frame for the decoded frames of index i, or null.
    PPixHand processFrameData(int32_t frameIndex, FrameData* frame0, FrameData* frame1);

    // Time of frame index i in microseconds at the clip's frame rate (half away from zero).
    int64_t frameTimeUs(int64_t frameIndex) const;
    int32_t getLastFrameIndex() const { return lastFrameIndex_; }
    // Decoder repositionings asked for by videoSeek since start (diagnostics and tests).
    int32_t getSeekRequests() const { return seekRequests_; }
    // Render pipelines built for the clip so far: the renderer's first, then one per rebuild.
    int32_t getPipelineBuilds() const { return pipelineBuilds_; }
    int32_t getStaticInnate() const { return staticInnate_; }
    // The metadata store made at the first frame (null before), and the fetch's result.
    const MetaCollector* getMetaCollector() const { return metaCollector_.get(); }
    // The worker's own BGRA frame that the renderer draws into (empty before the first frame).
    const FrameData& getOwnFrame() const { return ownFrame_; }
    // The render context (null before the first frame) and the renderer (null until one is made).
    const PanoContext* getRenderContext() const;
    const PanoRendererImpl* getRenderer() const;

    // Pipeline type for a video mode, metadata usability and stitcher type: the flat-view pipelines
    // for the flat-view modes (VideoModeFlatView, VideoModeBulletTime), the equirectangular ones
    // otherwise; the stabilization-mesh pipeline of each pair with usable metadata and a stitch.
    static PanoPipelineType pipelineType(int32_t videoMode, bool usable, int32_t stitcherType);
    // Mask image file name and built-in calibration preset for an innate lens type.
    static const char* maskName(int32_t innateLensType);
    static int32_t staticInnateFor(int32_t innateLensType);
    // Fills `count` sample frames of every channel from `firstSample` on. 0 when served (and,
    // buffers untouched, without an audio decoder); the decoder's negative result when it could not
    // serve the request (what was not delivered is zero-filled), -1 (buffers untouched) when the
    // system refused the audio decoder its thread.
    int32_t getAudioFrameData(float** buffers, uint32_t count, int64_t firstSample);

    // The host pixel format for a decoded pixel format, colourspace (601, 709, other) and range.
    static PrPixelFormat avPixelFormatToPremierePixelFormat(bool hasVideoDecoder, int avPixelFormat, int yuvColorspace,
                                                            int fullRange);

private:
    void startLocked();
    // prepareDecoder on every decoder, the three at once; empties the slots that fail.
    void prepareDecoders();

    std::unique_ptr<DecoderBase> decoders_[kSlotCount];
    std::atomic<bool> bStart_{false};
    std::mutex startMutex_;
    bool readFailedAtOpen_ = false;
    bool openFailed_ = false;  // a decoder could not open the recording at all (the system refused)
    // The slots whose decoder the system gave no thread at start (its slot is then empty); set
    // before bStart_, read by requests after it.
    bool threadRefused_[kSlotCount] = {};
    std::atomic<bool> metadataReadFailed_{false};
    bool hasVideo_ = false;
    int32_t videoWidth_ = 0, videoHeight_ = 0;
    int32_t outWidth_ = 0, outHeight_ = 0;
    FrameRate frameRate_;
    int64_t frameCount_ = 0;
    int32_t bitDepth_ = 8;
    PrPixelFormat pixelFormat_ = PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709;
    int32_t dbpm_ = 0, dbpa_ = 0;
    int32_t videoMode_ = -1;
    bool hasAudio_ = false;
    int32_t channelsCount_ = 0, sampleRate_ = 0;
    int64_t audioSampleCount_ = 0;
    std::string path_;

    bool stabilize_ = true;
    bool directionLock_ = false;
    bool colorAdjust_ = true;
    int32_t stitcherType_ = 0;
    int32_t staticInnate_ = 0;
    int32_t innateLensType_ = 0;
    double fov_ = 48.4;
    double eyez_ = 0.81;
    int32_t lastFrameIndex_ = -1;
    int32_t seekRequests_ = 0;
    int32_t pipelineBuilds_ = 0;

    // Frame road state, made at the first frame. Released renderer first: the renderer, its
    // pipelines and wrappers point into the metadata store and the render context.
    std::mutex frameMutex_;
    std::unique_ptr<PanoRenderState> render_;
    std::unique_ptr<MetaCollector> metaCollector_;
    int64_t metaValid_ = -1;
    FrameData ownFrame_;
    std::unique_ptr<PixelTransfer> pixelTransfer_;
    void releaseRenderObjects();
    // The next frame of a video decoder's queue, or null once the decoder is stopped.
    FrameData* popFrame(int slot, int32_t frameIndex);
    // Steps 6 to 15 of a frame (render context, renderer, per-frame inputs, render into the own
    // frame); true when the own frame holds the picture.
    bool renderFrame(int32_t frameIndex, FrameData* frame0, FrameData* frame1, bool innateValid, bool usable);
    // The metadata store (made once, for one or two lens streams) and what it says: innate
    // metadata valid, and usable as a whole.
    void fetchMetadata(int inputCount, bool& innateValid, bool& usable);
    // A fresh render context and renderer unless a renderer exists; true when one exists.
    bool makeRenderer(bool twoStreams, bool innateValid, bool usable);
    // Metadata store, render context, renderer and own frame as the first frame makes them: run
    // while the decoders deliver the first frame.
    void prepareRenderer(bool twoStreams);

    PrSDKPPixCreatorSuite* ppixCreatorSuite_ = nullptr;
    PrSDKPPix2Suite* ppix2Suite_ = nullptr;
    PrSDKPPixSuite* ppixSuite_ = nullptr;
    PrSDKGPUDeviceSuite* gpuDeviceSuite_ = nullptr;  // kept, not used
};
