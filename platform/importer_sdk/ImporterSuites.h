// The host suites the importer acquires through the broker, by name and version: frames (create,
// planes, pixel format), the frame cache, the time base and the GPU device description.
//
// A suite is a table of C function pointers owned by the host; the importer keeps the pointer
// from acquisition to release and checks it before every use (a host may refuse a suite).
// Frames are host handles (PPixHand); their memory belongs to the host.
#pragma once

#include "importer_sdk/ImporterSDK.h"

extern "C" {

using prSuiteError = csSDK_int32;
constexpr prSuiteError suiteError_NoError = 0;
constexpr prSuiteError suiteError_Fail = 1;
constexpr prSuiteError suiteError_InvalidParms = 2;
// GetFrameFromCache: the cache holds no frame for the key.
constexpr prSuiteError suiteError_NotFound = 3;

#pragma pack(push, 1)
struct prRect {
    csSDK_int16 top, left, bottom, right;
};
#pragma pack(pop)

enum PrPPixBufferAccess : csSDK_int32 {
    PrPPixBufferAccess_ReadOnly = 0,
    PrPPixBufferAccess_WriteOnly = 1,
    PrPPixBufferAccess_ReadWrite = 2,
};

// "Premiere PPix Creator Suite", version 1: new frames in a pixel format and size.
#define kPrSDKPPixCreatorSuite "Premiere PPix Creator Suite"
#define kPrSDKPPixCreatorSuiteVersion 1
struct PrSDKPPixCreatorSuite {
    prSuiteError (*CreatePPix)(PPixHand* outPPixHand, PrPPixBufferAccess inRequestedAccess, PrPixelFormat inPixelFormat,
                               const prRect* inBoundingRect);
};

// "Premiere PPix Cache Suite", version 8: the host's frame cache, keyed by importer id, stream,
// frame number and the clip's settings blob.
#define kPrSDKPPixCacheSuite "Premiere PPix Cache Suite"
#define kPrSDKPPixCacheSuiteVersion 8
struct PrSDKPPixCacheSuite {
    prSuiteError (*AddFrameToCache)(csSDK_int32 inImporterID, csSDK_int32 inStreamIndex, PPixHand inPPixHand,
                                    csSDK_int32 inFrameNumber, const void* inPreferences,
                                    csSDK_int32 inPreferencesLength);
    // suiteError_NoError with *outPPixHand filled on a hit.
    prSuiteError (*GetFrameFromCache)(csSDK_int32 inImporterID, csSDK_int32 inStreamIndex, csSDK_int32 inFrameNumber,
                                      csSDK_int32 inNumFormats, const imFrameFormat* inFormats, PPixHand* outPPixHand,
                                      const void* inPreferences, csSDK_int32 inPreferencesLength);
    // Drops every frame the importer added to the cache.
    prSuiteError (*ExpireAllPPixesFromCache)();
};

// "Premiere PPix Suite", version 1: disposal and pixel format of a frame.
#define kPrSDKPPixSuite "Premiere PPix Suite"
#define kPrSDKPPixSuiteVersion 1
struct PrSDKPPixSuite {
    prSuiteError (*Dispose)(PPixHand inPPixHand);
    prSuiteError (*GetPixelFormat)(PPixHand inPPixHand, PrPixelFormat* outPixelFormat);
};

// "Premiere PPix 2 Suite", version 3: the planes of a planar 4:2:0 frame.
#define kPrSDKPPix2Suite "Premiere PPix 2 Suite"
#define kPrSDKPPix2SuiteVersion 3
struct PrSDKPPix2Suite {
    prSuiteError (*GetYUV420PlanarBuffers)(PPixHand inPPixHand, PrPPixBufferAccess inRequestedAccess,
                                           char** outYAddress, csSDK_uint32* outYRowBytes, char** outUAddress,
                                           csSDK_uint32* outURowBytes, char** outVAddress, csSDK_uint32* outVRowBytes);
};

// "Premiere Time Suite", version 1.
#define kPrSDKTimeSuite "Premiere Time Suite"
#define kPrSDKTimeSuiteVersion 1
struct PrSDKTimeSuite {
    prSuiteError (*GetTicksPerSecond)(PrTime* outTicksPerSec);
};

// "MediaCore GPU Device Suite", version 2.
#define kPrSDKGPUDeviceSuite "MediaCore GPU Device Suite"
#define kPrSDKGPUDeviceSuiteVersion 2
enum PrGPUDeviceFramework : csSDK_int32 {
    PrGPUDeviceFramework_CUDA = 0,
    PrGPUDeviceFramework_OpenCL = 1,
    PrGPUDeviceFramework_Metal = 2,
};
struct PrGPUDeviceInfo {
    PrGPUDeviceFramework outDeviceFramework;
    void* outPlatformHandle;
    void* outDeviceHandle;
    void* outContextHandle;
    void* outCommandQueueHandle;
};
struct PrSDKGPUDeviceSuite {
    prSuiteError (*GetDeviceCount)(csSDK_uint32 inSuiteVersion, csSDK_uint32* outDeviceCount);
    prSuiteError (*GetDeviceInfo)(csSDK_uint32 inSuiteVersion, csSDK_uint32 inDeviceIndex,
                                  PrGPUDeviceInfo* outDeviceInfo);
};

}  // extern "C"
