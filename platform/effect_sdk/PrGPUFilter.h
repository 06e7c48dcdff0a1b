// GPU-filter API stand-in: the entry `xGPUFilterEntry`, the filter callback table, the instance
// and render-parameter records, and the suites a GPU filter uses: GPU device (device info, GPU
// frames and their memory), GPU image processing, memory manager, PPix and PPix 2 (frame bounds,
// row bytes, pixel format, aspect ratio, field order, disposal), transition, and video segment
// (parameter values at a clip time).
//
// A GPU frame (PPixHand) is the host's: its pixels live in one GPU buffer that GetGPUPPixData
// hands out (here a `MTL::Buffer*`), rows `GetRowBytes` apart, in the frame's pixel format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effect_sdk/AE_Effect.h"
#include "effect_sdk/AE_EffectSuites.h"

using csSDK_int32 = int32_t;
using csSDK_uint32 = uint32_t;
using csSDK_int64 = int64_t;
using csSDK_size_t = size_t;
using prBool = int32_t;
using PrTime = int64_t;
using prSuiteError = int32_t;

// Zero is the only success code; PrGPUFilterModule::CreateInstance treats any negative result from
// Initialize as failure.
constexpr prSuiteError suiteError_NoError = 0;
// The failure codes set the top bit, so once cast to a signed 32-bit prSuiteError each is
// negative; that sign is what the `r < 0` test in CreateInstance relies on to delete the new
// object.
constexpr prSuiteError suiteError_Fail = static_cast<prSuiteError>(0x80000000u);
constexpr prSuiteError suiteError_InvalidParms = static_cast<prSuiteError>(0x80000001u);
constexpr prSuiteError suiteError_OutOfMemory = static_cast<prSuiteError>(0x80000002u);
constexpr prSuiteError suiteError_NotImplemented = static_cast<prSuiteError>(0x80000004u);

// GPU pixel formats: four float channels per pixel in R, G, B, A order in memory here.
constexpr PrPixelFormat PrPixelFormat_GPU_BGRA_4444_32f = 0x41444340;
constexpr PrPixelFormat PrPixelFormat_GPU_BGRA_4444_16f = 0x41444240;

// The host reports one of these in PrGPUDeviceInfo::outDeviceFramework, and it tells the filter
// how to read the untyped device, context and queue handles.
enum PrGPUDeviceFramework : csSDK_int32 {
    PrGPUDeviceFramework_CUDA = 0,
    PrGPUDeviceFramework_OpenCL = 1,
    PrGPUDeviceFramework_Metal = 2,
};

// The same field setting travels in the render parameters, is given to CreateGPUPPix when a frame
// is made, and is read back through GetFieldOrder.
enum prFieldType : csSDK_int32 { prFieldsNone = 0, prFieldsUpperFirst = 1, prFieldsLowerFirst = 2 };

// Opaque host frame.
struct PPixOpaque;
using PPixHand = PPixOpaque*;

// A fixed buffer of 256 chars, so a match name written as a C string holds at most 255 characters
// before its terminator.
struct PrSDKString {
    char text[256];
};

// Filled by GetDeviceInfo for one device index. PrGPUFilterBase::Initialize only zeroes its own
// copy and does not query the host.
struct PrGPUDeviceInfo {
    csSDK_uint32 outDeviceInfoVersion;
    PrGPUDeviceFramework outDeviceFramework;
    void* outPlatformHandle;
    void* outDeviceHandle;  // MTL::Device*
    void* outContextHandle;
    void* outCommandQueueHandle;  // MTL::CommandQueue*
    void* outOffscreenOpenGLContextHandle;
    void* outOffscreenOpenGLDeviceHandle;
};
constexpr csSDK_uint32 kPrSDKGPUDeviceInfoVersion = 2;

// Host's utility functions; the only one a filter needs is the basic suite.
struct PlugUtilFuncs {
    // PrGPUFilterBase::Initialize calls this only when piSuites, utilFuncs and this pointer are
    // all non-null. Otherwise every suite stays null.
    SPBasicSuite* (*getSPBasicSuite)();
};
struct piSuites {
    csSDK_int32 piInterfaceVer;
    PlugUtilFuncs* utilFuncs;
};
using piSuitesPtr = piSuites*;

// The host passes this record to every callback. ioPrivatePluginData carries the T* that
// CreateInstance stores and DisposeInstance deletes and nulls; a null there makes the other
// forwarders answer suiteError_InvalidParms.
struct PrGPUFilterInstance {
    piSuitesPtr piSuites;
    // Unsigned here, but PrGPUFilterBase keeps it as a signed 32-bit value.
    csSDK_uint32 inTimelineID;
    // PrGPUFilterBase::GetParam passes this node to the video segment suite.
    csSDK_int32 inNodeID;
    csSDK_uint32 inDeviceIndex;
    void* ioPrivatePluginData;
};

enum PrRenderQuality : csSDK_int32 { kPrRenderQuality_Draft = 1, kPrRenderQuality_High = 4 };

struct PrGPUFilterRenderParams {
    PrTime inClipTime;
    PrTime inNextClipTime;
    PrTime inSequenceTime;
    PrRenderQuality inQuality;
    float inDownsampleFactorX;
    float inDownsampleFactorY;
    csSDK_uint32 inRenderWidth;  // full-resolution render size
    csSDK_uint32 inRenderHeight;
    // Pixel aspect ratio as numerator over denominator, matching the PAR arguments of
    // CreateGPUPPix.
    csSDK_uint32 inRenderPARNum;
    csSDK_uint32 inRenderPARDen;
    prFieldType inRenderFieldType;
    PrTime inRenderTicksPerFrame;
};

struct PrGPUFilterFrameDependency {
    csSDK_int32 outDependencyType;
    csSDK_int32 outTrackID;
    PrTime outSequenceTime;
};

// PrGPUFilterModule<T>::FillCallbacks sets all five entries to its static forwarders. Each
// forwarder turns a thrown exception into suiteError_Fail.
struct PrGPUFilter {
    prSuiteError (*CreateInstance)(PrGPUFilterInstance* ioInstanceData);
    prSuiteError (*DisposeInstance)(PrGPUFilterInstance* ioInstanceData);
    prSuiteError (*GetFrameDependencies)(PrGPUFilterInstance* inInstanceData,
                                         const PrGPUFilterRenderParams* inRenderParams, csSDK_int32* ioQueryIndex,
                                         PrGPUFilterFrameDependency* outFrameRequirements);
    prSuiteError (*Precompute)(PrGPUFilterInstance* inInstanceData, const PrGPUFilterRenderParams* inRenderParams,
                               csSDK_int32 inIndex, PPixHand inFrame);
    // inFrames points to inFrameCount input frames; the filter writes its result into *outFrame.
    prSuiteError (*Render)(PrGPUFilterInstance* inInstanceData, const PrGPUFilterRenderParams* inRenderParams,
                           const PPixHand* inFrames, csSDK_size_t inFrameCount, PPixHand* outFrame);
};

struct PrGPUFilterInfo {
    csSDK_uint32 outInterfaceVersion;
    PrSDKString outMatchName;
};
constexpr csSDK_uint32 PrSDKGPUFilterInterfaceVersion2 = 2;

using PrGPUFilterEntryFunc = prSuiteError (*)(csSDK_uint32 inHostInterfaceVersion, csSDK_int32* ioIndex,
                                              prBool inStartup, piSuitesPtr piSuites, PrGPUFilter* outFilter,
                                              PrGPUFilterInfo* outFilterInfo);

// --- suites ---------------------------------------------------------------------------------

#define kPrSDKGPUDeviceSuite "MediaCore GPU Device Suite"
#define kPrSDKGPUDeviceSuiteVersion 2
struct PrSDKGPUDeviceSuite {
    prSuiteError (*GetDeviceCount)(csSDK_uint32* outDeviceCount);
    prSuiteError (*GetDeviceInfo)(csSDK_uint32 inSuiteVersion, csSDK_uint32 inDeviceIndex,
                                  PrGPUDeviceInfo* outDeviceInfo);
    // Makes a host-owned GPU frame on one device; its buffer comes from GetGPUPPixData, and it is
    // given back through the PPix suite's Dispose.
    prSuiteError (*CreateGPUPPix)(csSDK_uint32 inDeviceIndex, PrPixelFormat inPixelFormat, csSDK_int32 inWidth,
                                  csSDK_int32 inHeight, csSDK_int32 inPARNumerator, csSDK_int32 inPARDenominator,
                                  prFieldType inFieldType, PPixHand* outPPixHand);
    prSuiteError (*GetGPUPPixData)(PPixHand inPPixHand, void** outData);  // MTL::Buffer*
    prSuiteError (*GetGPUPPixDeviceIndex)(PPixHand inPPixHand, csSDK_uint32* outDeviceIndex);
    prSuiteError (*GetGPUPPixSize)(PPixHand inPPixHand, size_t* outSize);
};

#define kPrSDKGPUImageProcessingSuite "MediaCore GPU Image Processing Suite"
#define kPrSDKGPUImageProcessingSuiteVersion 1
struct PrSDKGPUImageProcessingSuite {
    prSuiteError (*PixelFormatConvert)(PPixHand inSrc, PPixHand inDst);
};

#define kPrSDKMemoryManagerSuite "Premiere Memory Manager Suite"
#define kPrSDKMemoryManagerSuiteVersion 4
struct PrSDKMemoryManagerSuite {
    prSuiteError (*ReserveMemory)(csSDK_uint32 inPluginID, csSDK_uint32 inSize);
};

#define kPrSDKPPixSuite "Premiere PPix Suite"
#define kPrSDKPPixSuiteVersion 1
// PrGPUFilterBase releases this suite only in its destructor, so a derived destructor can still
// Dispose the frames it owns.
struct PrSDKPPixSuite {
    prSuiteError (*Dispose)(PPixHand inPPixHand);
    // prRect holds signed 16-bit edges, so bounds beyond 32767 cannot be represented.
    prSuiteError (*GetBounds)(PPixHand inPPixHand, prRect* outBounds);
    // The step between rows in the frame's buffer. For a format of four 32-bit floats, a
    // 1920-pixel row needs at least 1920 × 16 = 30720 bytes, but addressing should use this value
    // rather than width times pixel size.
    prSuiteError (*GetRowBytes)(PPixHand inPPixHand, csSDK_int32* outRowBytes);
    prSuiteError (*GetPixelAspectRatio)(PPixHand inPPixHand, csSDK_uint32* outNum, csSDK_uint32* outDen);
    prSuiteError (*GetPixelFormat)(PPixHand inPPixHand, PrPixelFormat* outFormat);
};

#define kPrSDKPPix2Suite "Premiere PPix 2 Suite"
#define kPrSDKPPix2SuiteVersion 3
struct PrSDKPPix2Suite {
    prSuiteError (*GetSize)(PPixHand inPPixHand, size_t* outSize);
    prSuiteError (*GetFieldOrder)(PPixHand inPPixHand, prFieldType* outFieldType);
};

#define kPrSDKTransitionSuite "PF Transition Suite"
#define kPrSDKTransitionSuiteVersion 2
struct PrSDKTransitionSuite {
    prSuiteError (*RegisterTransitionInputParam)(PF_ProgPtr effect_ref, PF_ParamIndex index);
};

enum PrParamType : csSDK_int32 {
    kPrParamType_Int8 = 1,
    kPrParamType_Int16 = 2,
    kPrParamType_Int32 = 3,
    kPrParamType_Int64 = 4,
    kPrParamType_Float32 = 5,
    kPrParamType_Float64 = 6,
    kPrParamType_Bool = 7,
    kPrParamType_Point = 8,
};
struct prFPoint64 {
    double x, y;
};
// mType selects the one union member that holds the value. PrGPUFilterBase::GetParam returns an
// all-zero PrParam with type 0 (no enumerator) on any failure, so callers should check mType
// before reading a member.
struct PrParam {
    PrParamType mType;
    union {
        int8_t mInt8;
        int16_t mInt16;
        int32_t mInt32;
        int64_t mInt64;
        float mFloat32;
        double mFloat64;
        uint8_t mBool;
        prFPoint64 mPoint;  // relative to the frame size
    };
};

#define kPrSDKVideoSegmentSuite "MediaCore Video Segment Suite"
#define kPrSDKVideoSegmentSuiteVersion 9
struct PrSDKVideoSegmentSuite {
    // inTime is a clip time, and inNodeID is the instance's node from PrGPUFilterInstance.
    prSuiteError (*GetParam)(csSDK_int32 inNodeID, csSDK_int32 inIndex, PrTime inTime, PrParam* outParam);
};
