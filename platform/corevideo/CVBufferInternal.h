// Inside of the Core Video stand-in's objects, shared by its own sources and by the stand-ins
// that work on pixel buffers directly (pixel transfer, texture cache). Not for system code.
//
// Every object derives from __CVBuffer: an atomic retain count, a virtual destructor that the
// last release runs, and the attachment table under a mutex. A pixel buffer adds its planes and
// the way its memory goes away (own allocation freed, or the caller's callback called).
#pragma once

#include "corevideo/CoreVideo.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

struct __CVBuffer {
    __CVBuffer() = default;
    __CVBuffer(const __CVBuffer&) = delete;
    __CVBuffer& operator=(const __CVBuffer&) = delete;
    virtual ~__CVBuffer() = default;

    std::atomic<long> retainCount{1};

    struct Attachment {
        std::string value;
        CVAttachmentMode mode;
    };
    std::mutex attachmentMutex;
    std::map<std::string, Attachment> attachments;
};

namespace corevideo {

// One plane of a pixel buffer.
struct Plane {
    uint8_t* base = nullptr;
    size_t width = 0;  // in samples of the plane (a CbCr pair counts once)
    size_t height = 0;
    size_t bytesPerRow = 0;
};

struct PixelBuffer : __CVBuffer {
    ~PixelBuffer() override;

    OSType format = 0;
    size_t width = 0;
    size_t height = 0;
    bool planar = false;        // the format has planes (plane count > 0 reported)
    std::vector<Plane> planes;  // one entry for one-plane formats
    void* dataPtr = nullptr;    // what GetBaseAddress returns for planar buffers
    size_t dataSize = 0;
    CVPixelBufferAttributes attributes;
    std::atomic<int> lockCount{0};
    std::atomic<int> readOnlyLockCount{0};
    std::function<void()> releaseMemory;  // frees own memory or calls the caller's callback
};

// The pixel buffer behind a reference, or null when it is none (or another kind of object).
PixelBuffer* asPixelBuffer(CVBufferRef buffer);

// Layout facts of the formats this stand-in knows.
struct FormatInfo {
    OSType format;
    size_t planeCount;         // 1 for one-plane formats, 2 or 3 for 4:2:0
    size_t bytesPerSample[3];  // per plane; a CbCr pair is one 2-byte sample
    bool chromaSubsampled;     // planes 1.. are half size, rounded up
    bool fullRange;            // YUV formats only
    bool yuv;
};
const FormatInfo* formatInfo(OSType format);

}  // namespace corevideo
