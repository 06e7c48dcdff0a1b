// DewarpFishEye: a CPU worker that pairs the two lenses' decoded frames by time and emits output
// frames following a wanted time, and the CPU functions that map and resample a dual-fisheye
// 4:2:0 picture into an equirectangular one.
//
// The worker thread takes frames from one input deque (both lenses side by side, type 1) or two
// (one per lens, type 2), pairs equal times, drops pairs that are not the wanted time while one
// is wanted, asks the decoders to seek when the wanted time moved away, and pushes a frame of
// its own ring (time and identity rotation set; its pixels are not drawn here) into its output
// deque. It waits on its inputs by polling, so stop() ends it even while the decoders feed
// nothing. It is kept only because the system specifies it: nothing in the importer's roads
// starts it, and only its tests reach it.
//
// The map (initMapData / dewarpFishEyeFrame) is an equidistant lens of 186 degrees: for each
// destination pixel (row i, column j) of a dw x dh equirectangular picture, colatitude
// theta = i pi / dh and longitude lambda = 2 pi - 2 j pi / dw give the direction
// (-cos lambda sin theta, cos theta, sin lambda sin theta); its angle alpha (degrees) from the
// lens axis +x lands at radius alpha (sw / 2) / 93 from the lens centre, at azimuth
// atan2(z, y). remap() samples each lens bilinearly through the map (x = source column, y =
// source row), the first lens a quarter width to the left, the second a quarter to the right.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BlockDeque.h"
#include "FrameData.h"
#include "videotoolbox/VideoToolbox.h"

class VideoDecoder;

// A CPU picture of two lenses: planes, strides, and the first lens's size.
struct FrameData0 {
    uint8_t* lens0Planes[3];  // Y, Cb, Cr
    uint32_t lens0Strides[3];
    int32_t width;
    int32_t height;
    uint8_t* lens1Planes[3];
    uint32_t lens1Strides[3];
};

// Heap record whose data a free function releases (destroyFrame).
struct FrameHolder {
    void* data;
    void (*freeFunc)(void*);
};

class DewarpFishEye {
public:
    DewarpFishEye(int32_t width, int32_t height, int32_t type);
    ~DewarpFishEye();
    DewarpFishEye(const DewarpFishEye&) = delete;
    DewarpFishEye& operator=(const DewarpFishEye&) = delete;

    void setDecoder(VideoDecoder* d0, VideoDecoder* d1, VideoDecoder* d2, VideoDecoder* d3);
    void setFishEyeFrame(BlockDeque* input0, BlockDeque* input1);
    void start(const char* path);
    void stop();
    void threadJoin();
    void setVideoTimeUs(int64_t timeUs);
    int64_t getOutBlockDequeFrameTimeUs(bool noWait);
    int32_t getOutBlockDequeSize();
    BlockDeque* getOutBlockDeque() { return outDeque.get(); }
    FrameData* getFrameData() { return nullptr; }
    void getEisRotateMatrix(float out[3][3]) const;
    void setStabilize(bool stabilize, bool directionLock);
    void setPPixCreatorSuite(const void* suite) { ppixCreatorSuite = suite; }
    void setPPix2Suite(const void* suite) { ppix2Suite = suite; }
    void setPPixSuite(const void* suite) { ppixSuite = suite; }
    void setGPUDeviceSuite(const void* suite) { gpuDeviceSuite = suite; }
    void setPrPixelFormat(int32_t format) { prPixelFormat = format; }
    // BGRA source -> YUV destination through a session made on first use. 0 on success.
    int32_t pixelTransferRGBToYUV(CVPixelBufferRef source, CVPixelBufferRef destination);
    static void destroyFrame(FrameHolder* holder);

    int32_t outputWidth() const { return outWidth; }
    int32_t outputHeight() const { return outHeight; }
    int32_t lensWidth() const { return lensW; }
    int32_t lensHeight() const { return lensH; }

private:
    void run();
    bool shouldSeek(int64_t timeUs);
    bool shouldDiscard(int64_t timeUs);
    bool videoEof();
    // Pops from an input deque without blocking for long; null when stopping.
    FrameData* popInput(BlockDeque* q, bool& eofAndEmpty);

    int32_t outWidth = 0, outHeight = 0;
    int32_t lensW = 0, lensH = 0;
    int32_t inputType = 0;
    VideoDecoder* decoders[4] = {nullptr, nullptr, nullptr, nullptr};
    int64_t videoTimeUs = -1;
    bool videoTimeUsValid = false;
    bool videoTimeUsChanged = false;
    std::mutex lock;
    std::condition_variable cond;
    BlockDeque* inDeque0 = nullptr;
    BlockDeque* inDeque1 = nullptr;
    std::unique_ptr<BlockDeque> outDeque;
    std::unique_ptr<std::thread> thread;
    bool running = false;
    std::mutex runningMutex;
    FrameData frames[3];
    int32_t ringIndex = 0;
    FrameData spareFrame;
    VTPixelTransferSessionRef transferSession = nullptr;
    std::string path;
    const void* ppixCreatorSuite = nullptr;
    const void* ppix2Suite = nullptr;
    const void* ppixSuite = nullptr;
    const void* gpuDeviceSuite = nullptr;
    int32_t prPixelFormat = 0;
    bool stabilize = true;
    bool directionLock = false;
};

// Allocates a width x height x 2 float map (zeroed) when *map is empty. Returns 0.
int initMapData(float** map, int32_t width, int32_t height);
int releaseMapData(float** map);
// Fills the map for the destination size and remaps both lenses of source into destination.
// source: both lenses (size from the first lens entry); destination: the first lens entry's
// planes and strides with its width and height as the destination size. Returns 0.
int dewarpFishEyeFrame(const FrameData0* source, FrameData0* destination, float* map);
// Resamples one lens through the map into the destination planes (flag: the first lens).
void remap(uint8_t* const srcPlanes[3], uint8_t* const dstPlanes[3], const float* map, int32_t sh, int32_t sw,
           const uint32_t srcStrides[3], int32_t dh, int32_t dw, const uint32_t dstStrides[3], bool flag);
