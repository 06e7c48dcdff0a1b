// The importer's boundary with the host: the per-file record kept in a host memory handle, the
// process-wide map from clip path to video mode, and the entry point xImportEntry.
//
// One record per open file lives in the host handle that the host keeps as the file's private
// data. Open fills it (suites, the fork, the clip's worker and properties); quiet releases the
// worker, the fork and the suites; close disposes of the handle. The video-mode map lets the
// settings selector, which only sees a path, choose the dialog of the clip's video mode; entries
// are counted per open, so one of two clips on the same path can be quieted without erasing the
// other's entry.
#pragma once

#include <cstdint>
#include <string>

#include "PanoramaWorker.h"
#include "importer_sdk/ImporterSDK.h"
#include "importer_sdk/ImporterSuites.h"

struct ImporterLocalRec8 {
    PanoramaWorker* worker;  // owned; null while no file is open
    int32_t outputWidth;
    int32_t outputHeight;
    int32_t frameRateNum;
    int32_t frameRateDen;
    int32_t videoMode;  // -1 unknown; 1, 2 flat view; 4 no stabilization
    PrPixelFormat pixelFormat;
    int32_t bitDepth;
    int64_t frameCount;
    int64_t audioSampleCount;
    int32_t channelCount;
    int32_t sampleRate;
    int64_t nextAudioSample;  // where an audio request without a position continues
    prUTF16Char path[1024];   // NUL-terminated, at most 1023 units
    imFileRef fileRef;        // the open fork, -1 when none (0 in a fresh record: see below)
    PlugMemoryFuncs* memFuncs;
    int32_t importerID;  // key of every frame-cache call
    SPBasicSuite* spBasic;
    PrSDKPPixCreatorSuite* ppixCreatorSuite;
    PrSDKPPixCacheSuite* ppixCacheSuite;
    PrSDKPPixSuite* ppixSuite;
    PrSDKPPix2Suite* ppix2Suite;
    PrSDKTimeSuite* timeSuite;
    PrSDKGPUDeviceSuite* gpuDeviceSuite;
    PrGPUDeviceInfo gpuDeviceInfo;
    // Bookkeeping of this implementation.
    bool suitesHeld;      // the suites were acquired by an open and not yet released
    bool fileOpen;        // fileRef is a fork this record opened
    bool inVideoModeMap;  // this record holds one reference of videoModeMap[modePath]
    char modePath[4096];  // UTF-8 path under which the record is counted in the map
};

// A host time turned into the clip's frame: timeUs = round(1e6 t / T) and
// frame = round(num (t / T) / den), both rounded half away from zero; frame 0 for a frame rate
// without denominator.
struct HostFrameTime {
    int64_t timeUs;
    int32_t frame;
};
HostFrameTime frameForHostTime(int64_t frameTime, int64_t ticksPerSecond, int32_t rateNum, int32_t rateDen);

// The clip's length as the host's information record holds it: frame-rate denominator x frame
// count, in 32 bits. False (and 0) when the product does not fit or either factor is negative:
// a length that wrapped would tell the host a negative frame count.
bool hostVideoDuration(int32_t rateDen, int64_t frameCount, csSDK_int32* duration);

// An audio request clamped to the clip: `first` is where it starts (the continuation point for a
// negative position), `count` how many sample frames go to the worker (nothing when <= 0), and
// `next` where the next request without a position continues.
struct AudioSpan {
    int64_t first;
    int64_t count;
    int64_t next;
};
AudioSpan clampAudioRequest(int64_t position, uint32_t size, int64_t nextSample, int64_t totalSamples);

// The video mode the map holds for a path, or -1.
int32_t lookupVideoMode(const std::string& path);
// Number of paths in the map.
int32_t videoModeMapSize();

extern "C" {
// The importer's one entry point (exported from the plug-in).
__attribute__((visibility("default"))) csSDK_int32 xImportEntry(csSDK_int32 selector, imStdParms* stdParms,
                                                                void* param1, void* param2);
}
