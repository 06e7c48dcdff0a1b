// GPU-filter helpers of the SDK: the base class `PrGPUFilterBase`, which keeps the instance's host
// suites and device information, and the module template `PrGPUFilterModule<T>`, whose static
// forwarders form the callback table that `xGPUFilterEntry` hands the host.
//
// Ownership: the base acquires its seven suites in Initialize and releases them in its destructor,
// so a derived object can still use them (to dispose frames it owns) while it is being destroyed,
// and an instance whose Initialize fails gives its suites back when it is deleted. No exception
// leaves a forwarder: anything thrown becomes suiteError_Fail.
#pragma once

#include <new>

#include "effect_sdk/PrGPUFilter.h"

class PrGPUFilterBase {
public:
    PrGPUFilterBase() = default;
    PrGPUFilterBase(const PrGPUFilterBase&) = delete;
    PrGPUFilterBase& operator=(const PrGPUFilterBase&) = delete;
    virtual ~PrGPUFilterBase() { ReleaseSuites(); }

    // Keeps the instance's identity, acquires the suites (a missing one stays null) and queries the
    // device information. Derived classes call this first.
    virtual prSuiteError Initialize(PrGPUFilterInstance* ioInstanceData) {
        mSuites = ioInstanceData->piSuites;
        mTimelineID = static_cast<csSDK_int32>(ioInstanceData->inTimelineID);
        mNodeID = ioInstanceData->inNodeID;
        mDeviceIndex = ioInstanceData->inDeviceIndex;
        mBasic = (mSuites && mSuites->utilFuncs && mSuites->utilFuncs->getSPBasicSuite)
                     ? mSuites->utilFuncs->getSPBasicSuite()
                     : nullptr;
        Acquire(kPrSDKGPUDeviceSuite, kPrSDKGPUDeviceSuiteVersion, mGPUDeviceSuite);
        Acquire(kPrSDKGPUImageProcessingSuite, kPrSDKGPUImageProcessingSuiteVersion, mGPUImageProcessingSuite);
        Acquire(kPrSDKMemoryManagerSuite, kPrSDKMemoryManagerSuiteVersion, mMemoryManagerSuite);
        Acquire(kPrSDKPPixSuite, kPrSDKPPixSuiteVersion, mPPixSuite);
        Acquire(kPrSDKPPix2Suite, kPrSDKPPix2SuiteVersion, mPPix2Suite);
        Acquire(kPrSDKTransitionSuite, kPrSDKTransitionSuiteVersion, mTransitionSuite);
        Acquire(kPrSDKVideoSegmentSuite, kPrSDKVideoSegmentSuiteVersion, mVideoSegmentSuite);
        mDeviceInfo = {};
        return suiteError_NoError;
    }

    virtual prSuiteError GetFrameDependencies(const PrGPUFilterRenderParams*, csSDK_int32*,
                                              PrGPUFilterFrameDependency*) {
        return suiteError_NotImplemented;
    }
    virtual prSuiteError Precompute(const PrGPUFilterRenderParams*, csSDK_int32, PPixHand) {
        return suiteError_NotImplemented;
    }
    virtual prSuiteError Render(const PrGPUFilterRenderParams* inRenderParams, const PPixHand* inFrames,
                                csSDK_size_t inFrameCount, PPixHand* outFrame) = 0;

    // A parameter at a clip time; a missing suite or a host error gives a zeroed value of type 0.
    PrParam GetParam(csSDK_int32 inIndex, PrTime inTime) const {
        PrParam p{};
        if (!mVideoSegmentSuite || !mVideoSegmentSuite->GetParam ||
            mVideoSegmentSuite->GetParam(mNodeID, inIndex, inTime, &p) != suiteError_NoError) {
            p = PrParam{};
        }
        return p;
    }

protected:
    template <typename S>
    void Acquire(const char* name, A_long version, const S*& out) {
        const void* s = nullptr;
        if (mBasic && mBasic->AcquireSuite && mBasic->AcquireSuite(name, version, &s) == A_Err_NONE) {
            out = static_cast<const S*>(s);
        } else {
            out = nullptr;
        }
    }
    template <typename S>
    void Release(const char* name, A_long version, const S*& s) {
        if (s && mBasic && mBasic->ReleaseSuite) mBasic->ReleaseSuite(name, version);
        s = nullptr;
    }
    void ReleaseSuites() {
        Release(kPrSDKGPUDeviceSuite, kPrSDKGPUDeviceSuiteVersion, mGPUDeviceSuite);
        Release(kPrSDKGPUImageProcessingSuite, kPrSDKGPUImageProcessingSuiteVersion, mGPUImageProcessingSuite);
        Release(kPrSDKMemoryManagerSuite, kPrSDKMemoryManagerSuiteVersion, mMemoryManagerSuite);
        Release(kPrSDKPPixSuite, kPrSDKPPixSuiteVersion, mPPixSuite);
        Release(kPrSDKPPix2Suite, kPrSDKPPix2SuiteVersion, mPPix2Suite);
        Release(kPrSDKTransitionSuite, kPrSDKTransitionSuiteVersion, mTransitionSuite);
        Release(kPrSDKVideoSegmentSuite, kPrSDKVideoSegmentSuiteVersion, mVideoSegmentSuite);
    }

    piSuitesPtr mSuites = nullptr;
    SPBasicSuite* mBasic = nullptr;
    const PrSDKGPUDeviceSuite* mGPUDeviceSuite = nullptr;
    const PrSDKGPUImageProcessingSuite* mGPUImageProcessingSuite = nullptr;
    const PrSDKMemoryManagerSuite* mMemoryManagerSuite = nullptr;
    const PrSDKPPixSuite* mPPixSuite = nullptr;
    const PrSDKPPix2Suite* mPPix2Suite = nullptr;
    const PrSDKTransitionSuite* mTransitionSuite = nullptr;
    const PrSDKVideoSegmentSuite* mVideoSegmentSuite = nullptr;
    csSDK_int32 mTimelineID = 0;
    csSDK_int32 mNodeID = 0;
    csSDK_uint32 mDeviceIndex = 0;
    PrGPUDeviceInfo mDeviceInfo{};
};

// The static forwarders of one filter class T (derived from PrGPUFilterBase). Optional hooks:
// `static void T::OnDisposeInstance()` runs after an instance is destroyed.
template <typename T>
struct PrGPUFilterModule {
    static prSuiteError CreateInstance(PrGPUFilterInstance* ioInstanceData) {
        if (!ioInstanceData) return suiteError_InvalidParms;
        try {
            T* obj = new (std::nothrow) T();
            if (!obj) return suiteError_OutOfMemory;
            prSuiteError r = obj->Initialize(ioInstanceData);
            if (r < 0) {  // 0x8000xxxx: the object (and the suites it acquired) goes away
                delete obj;
                return r;
            }
            ioInstanceData->ioPrivatePluginData = obj;
            return r;
        } catch (...) {
            return suiteError_Fail;
        }
    }
    static prSuiteError DisposeInstance(PrGPUFilterInstance* ioInstanceData) {
        if (!ioInstanceData) return suiteError_InvalidParms;
        try {
            delete static_cast<T*>(ioInstanceData->ioPrivatePluginData);
            ioInstanceData->ioPrivatePluginData = nullptr;
            if constexpr (requires { T::OnDisposeInstance(); }) T::OnDisposeInstance();
            return suiteError_NoError;
        } catch (...) {
            return suiteError_Fail;
        }
    }
    static prSuiteError GetFrameDependencies(PrGPUFilterInstance* inInstanceData,
                                             const PrGPUFilterRenderParams* inRenderParams, csSDK_int32* ioQueryIndex,
                                             PrGPUFilterFrameDependency* outFrameRequirements) {
        T* obj = Instance(inInstanceData);
        if (!obj) return suiteError_InvalidParms;
        try {
            return obj->GetFrameDependencies(inRenderParams, ioQueryIndex, outFrameRequirements);
        } catch (...) {
            return suiteError_Fail;
        }
    }
    static prSuiteError Precompute(PrGPUFilterInstance* inInstanceData, const PrGPUFilterRenderParams* inRenderParams,
                                   csSDK_int32 inIndex, PPixHand inFrame) {
        T* obj = Instance(inInstanceData);
        if (!obj) return suiteError_InvalidParms;
        try {
            return obj->Precompute(inRenderParams, inIndex, inFrame);
        } catch (...) {
            return suiteError_Fail;
        }
    }
    static prSuiteError Render(PrGPUFilterInstance* inInstanceData, const PrGPUFilterRenderParams* inRenderParams,
                               const PPixHand* inFrames, csSDK_size_t inFrameCount, PPixHand* outFrame) {
        T* obj = Instance(inInstanceData);
        if (!obj) return suiteError_InvalidParms;
        try {
            return obj->Render(inRenderParams, inFrames, inFrameCount, outFrame);
        } catch (...) {
            return suiteError_Fail;
        }
    }
    static void FillCallbacks(PrGPUFilter* outFilter) {
        outFilter->CreateInstance = &CreateInstance;
        outFilter->DisposeInstance = &DisposeInstance;
        outFilter->GetFrameDependencies = &GetFrameDependencies;
        outFilter->Precompute = &Precompute;
        outFilter->Render = &Render;
    }

private:
    static T* Instance(PrGPUFilterInstance* inst) {
        return inst ? static_cast<T*>(inst->ioPrivatePluginData) : nullptr;
    }
};
