// GPU filter of the reframe effect: `xGPUFilterEntry` and the filter instance `ProcAmp2`
// (see SDK_ProcAmp_GPU.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include "Pano_Cylinder.h"
#include "Pano_Sphere.h"
#include "effect_sdk/PrGPUFilterModule.h"
#include "metal/Metal.h"

class ProcAmp2 : public PrGPUFilterBase {
public:
    ProcAmp2();
    ~ProcAmp2() override;

    prSuiteError Initialize(PrGPUFilterInstance* ioInstanceData) override;
    prSuiteError Precompute(const PrGPUFilterRenderParams* inRenderParams, csSDK_int32 inIndex,
                            PPixHand inFrame) override;
    // Host-facing render: Metal devices only.
    prSuiteError Render(const PrGPUFilterRenderParams* inRenderParams, const PPixHand* inFrames,
                        csSDK_size_t inFrameCount, PPixHand* outFrame) override;
    // The work: one frame through PanoSphere, or PanoCylinder at "Original".
    prSuiteError Render(const PrGPUFilterRenderParams* inRenderParams, const PPixHand* inFrames, PPixHand* outFrame);

    // Output view size: width in the low 32 bits, height in the high 32 bits.
    uint64_t getResolutionSize(const PrGPUFilterRenderParams* inRenderParams, int inW, int inH, int renderW,
                               int renderH) const;
    // Copies source into destination from the origin, bounded by the smaller of the two.
    void copyTexture(const MTL::TexturePtr& destination, const MTL::TexturePtr& source);

    static void OnDisposeInstance();

    // For tests.
    const std::shared_ptr<PanoSphere>& panoSphere() const { return mPanoSphere; }
    const std::shared_ptr<PanoCylinder>& panoCylinder() const { return mPanoCylinder; }

private:
    MTL::DevicePtr Device() const;
    MTL::CommandQueuePtr Queue() const;
    // A texture over a host frame's GPU buffer (null when the frame has none or it does not fit).
    MTL::TexturePtr TextureOnFrame(PPixHand frame, MTL::TextureUsage usage, bool* is16f, int* width, int* height,
                                   PrPixelFormat* format) const;
    float ParamFloat(int index, PrTime time) const;
    int ParamInt(int index, PrTime time) const;

    std::shared_ptr<PanoSphere> mPanoSphere;
    std::shared_ptr<PanoCylinder> mPanoCylinder;
};

extern "C" prSuiteError xGPUFilterEntry(csSDK_uint32 inHostInterfaceVersion, csSDK_int32* ioIndex, prBool inStartup,
                                        piSuitesPtr piSuites, PrGPUFilter* outFilter, PrGPUFilterInfo* outFilterInfo);
