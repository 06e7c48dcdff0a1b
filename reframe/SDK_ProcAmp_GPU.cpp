// GPU filter of the reframe effect.
//
// The host creates one ProcAmp2 per effect instance and GPU device (Metal only) and calls Render
// for every frame. Render reads the effect's parameters at the clip time (GPU index = parameter id
// - 1), wraps the input frame's GPU buffer as a texture, has the host make a new output frame and
// wraps that too (textures are views on the frames' buffers: nothing is copied), then draws:
//   - every resolution but "Original": PanoSphere renders the flat view of the chosen size,
//     centred in an output frame of the render size (letterboxed or pillarboxed);
//   - "Original": PanoCylinder renders the picture re-oriented by the source angles into an output
//     frame of the input frame's own size. The input frame is never written.
// Failures answer the host's error code; no frame is drawn half-made, and an output frame that
// cannot be drawn is given back. No exception leaves an entry point. A render during which memory,
// a thread or a descriptor was refused (noted where it happened, thread/ThreadStart.h; or a
// std::bad_alloc) answers with the memory error, which the host names with the limit, and hands
// out no frame: a renderer made without its mesh or pipelines draws the clear colour alone, so it
// is made anew at the next frame.
#include "SDK_ProcAmp_GPU.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "ReframeLog.h"
#include "SDK_ProcAmp.h"
#include "thread/ThreadStart.h"

namespace {
constexpr PrPixelFormat kPixelFormatUnset = 0x66646162;
constexpr csSDK_uint32 kMaxDeviceIndex = 12;

int DivideByFactor(int size, float factor) {
    return factor > 0.f ? static_cast<int>(static_cast<float>(size) / factor) : size;
}

// The filter's renderer of one kind, made with its mesh at first use and kept; null (and made
// again at the next frame) when the device cannot give it one.
template <class Renderer>
const std::shared_ptr<Renderer>& MakeRendererOnce(std::shared_ptr<Renderer>& renderer, MTL::DevicePtr device,
                                                  MTL::CommandQueuePtr queue) {
    if (!renderer) {
        renderer = Renderer::initWithDevice(std::move(device), std::move(queue));
        if (renderer) renderer->setupVertex();
    }
    return renderer;
}
}  // namespace

ProcAmp2::ProcAmp2() { RF_LOG(24, "new GPUFilter\n"); }

ProcAmp2::~ProcAmp2() {
    mPanoSphere.reset();
    mPanoCylinder.reset();
    RF_LOG(24, "delete GPUFilter\n");
    // The base releases the suites after this.
}

void ProcAmp2::OnDisposeInstance() { RF_LOG(24, "DisposeInstance\n"); }

prSuiteError ProcAmp2::Initialize(PrGPUFilterInstance* ioInstanceData) {
    PrGPUFilterBase::Initialize(ioInstanceData);
    if (mGPUDeviceSuite && mGPUDeviceSuite->GetDeviceInfo)
        mGPUDeviceSuite->GetDeviceInfo(kPrSDKGPUDeviceInfoVersion, mDeviceIndex, &mDeviceInfo);
    RF_LOG(24, "mDeviceIndex %d, outDeviceFramework %d, mTimelineID %d\n", static_cast<int>(mDeviceIndex),
           static_cast<int>(mDeviceInfo.outDeviceFramework), mTimelineID);
    if (mDeviceIndex > kMaxDeviceIndex) return suiteError_Fail;
    if (mDeviceInfo.outDeviceFramework == PrGPUDeviceFramework_Metal) return suiteError_NoError;
    if (mDeviceInfo.outDeviceFramework == PrGPUDeviceFramework_OpenCL) return suiteError_NotImplemented;
    return suiteError_Fail;
}

prSuiteError ProcAmp2::Precompute(const PrGPUFilterRenderParams*, csSDK_int32, PPixHand) {
    RF_LOG(24, "Precompute\n");
    return suiteError_NotImplemented;
}

prSuiteError ProcAmp2::Render(const PrGPUFilterRenderParams* inRenderParams, const PPixHand* inFrames, csSDK_size_t,
                              PPixHand* outFrame) {
    // Only Metal devices are drawn on: the device and queue handles are Metal objects then. (An
    // OpenCL instance cannot exist: Initialize refuses it.)
    if (mDeviceInfo.outDeviceFramework != PrGPUDeviceFramework_Metal) return suiteError_Fail;
    try {
        return Render(inRenderParams, inFrames, outFrame);
    } catch (const std::bad_alloc&) {
        platform::noteShortage(ENOMEM);
    } catch (const std::system_error& e) {
        const int error = e.code().category() == std::generic_category() ? e.code().value() : 0;
        if (error != ENOMEM && error != EAGAIN) throw;
        platform::noteShortage(error);
    }
    RF_LOG(8, "memory or a thread was refused\n");
    mPanoSphere.reset();
    mPanoCylinder.reset();
    return suiteError_OutOfMemory;
}

MTL::DevicePtr ProcAmp2::Device() const {
    auto* d = static_cast<MTL::Device*>(mDeviceInfo.outDeviceHandle);
    return d ? d->shared_from_this() : nullptr;
}
MTL::CommandQueuePtr ProcAmp2::Queue() const {
    auto* q = static_cast<MTL::CommandQueue*>(mDeviceInfo.outCommandQueueHandle);
    return q ? q->shared_from_this() : nullptr;
}

float ProcAmp2::ParamFloat(int index, PrTime time) const {
    const PrParam p = GetParam(index, time);
    switch (p.mType) {
    case kPrParamType_Float32:
        return p.mFloat32;
    case kPrParamType_Float64:
        return static_cast<float>(p.mFloat64);
    case kPrParamType_Int32:
        return static_cast<float>(p.mInt32);
    default:
        return 0.f;
    }
}
static int ParamIntOf(const PrParam& p) {
    switch (p.mType) {
    case kPrParamType_Int8:
        return p.mInt8;
    case kPrParamType_Int16:
        return p.mInt16;
    case kPrParamType_Int32:
        return p.mInt32;
    case kPrParamType_Int64:
        return static_cast<int>(p.mInt64);
    default:
        return 0;
    }
}
int ProcAmp2::ParamInt(int index, PrTime time) const { return ParamIntOf(GetParam(index, time)); }

MTL::TexturePtr ProcAmp2::TextureOnFrame(PPixHand frame, MTL::TextureUsage usage, bool* is16f, int* width, int* height,
                                         PrPixelFormat* format) const {
    if (!frame || !mPPixSuite || !mGPUDeviceSuite) return nullptr;
    PrPixelFormat pf = kPixelFormatUnset;
    if (mPPixSuite->GetPixelFormat) mPPixSuite->GetPixelFormat(frame, &pf);
    const bool half = pf != PrPixelFormat_GPU_BGRA_4444_32f;
    prRect bounds{};
    if (mPPixSuite->GetBounds) mPPixSuite->GetBounds(frame, &bounds);
    const int w = bounds.right - bounds.left, h = bounds.bottom - bounds.top;
    csSDK_int32 rowBytes = 0;
    if (mPPixSuite->GetRowBytes) mPPixSuite->GetRowBytes(frame, &rowBytes);
    void* data = nullptr;
    if (mGPUDeviceSuite->GetGPUPPixData) mGPUDeviceSuite->GetGPUPPixData(frame, &data);
    if (is16f) *is16f = half;
    if (width) *width = w;
    if (height) *height = h;
    if (format) *format = pf;
    if (!data || w <= 0 || h <= 0 || rowBytes <= 0) return nullptr;
    MTL::BufferPtr buffer = static_cast<MTL::Buffer*>(data)->shared_from_this();
    MTL::TextureDescriptor desc = MTL::TextureDescriptor::texture2DDescriptor(
        half ? MTL::PixelFormatRGBA16Float : MTL::PixelFormatRGBA32Float, static_cast<MTL::UInteger>(w),
        static_cast<MTL::UInteger>(h), false);
    desc.setResourceOptions(buffer->resourceOptions());
    desc.setUsage(usage);
    return buffer->newTextureWithDescriptor(desc, 0, static_cast<MTL::UInteger>(rowBytes));
}

uint64_t ProcAmp2::getResolutionSize(const PrGPUFilterRenderParams* rp, int inW, int inH, int renderW,
                                     int renderH) const {
    const int c = ParamInt(0, rp->inClipTime);
    int width = renderW, height = renderH;
    if (c >= 0 && c <= 9) {
        width = kResolutionSizes[c].width;
        height = kResolutionSizes[c].height;
    } else if (c == 10) {
        width = inW;
        height = inH;
    } else if (c == 11) {
        const PrParam point = GetParam(1, rp->inClipTime);
        const double x = point.mType == kPrParamType_Point ? point.mPoint.x : 0.0;
        const double y = point.mType == kPrParamType_Point ? point.mPoint.y : 0.0;
        const double cw = std::round(inW * x), ch = std::round(inH * y);
        // A custom size of zero or below would make an empty view and a NaN projection: fall back
        // to the render size then.
        if (cw >= 1.0 && ch >= 1.0 && cw <= 65536.0 && ch <= 65536.0)
            return static_cast<uint32_t>(cw) | (static_cast<uint64_t>(static_cast<uint32_t>(ch)) << 32);
    }
    width = DivideByFactor(width, rp->inDownsampleFactorX);
    height = DivideByFactor(height, rp->inDownsampleFactorY);
    return static_cast<uint32_t>(width) | (static_cast<uint64_t>(static_cast<uint32_t>(height)) << 32);
}

void ProcAmp2::copyTexture(const MTL::TexturePtr& destination, const MTL::TexturePtr& source) {
    MTL::CommandQueuePtr queue = Queue();
    if (!queue || !destination || !source) return;
    MTL::CommandBufferPtr cb = queue->commandBuffer();
    if (!cb) return;
    MTL::BlitCommandEncoderPtr blit = cb->blitCommandEncoder();
    if (blit) {
        const MTL::UInteger w = std::min(source->width(), destination->width());
        const MTL::UInteger h = std::min(source->height(), destination->height());
        blit->copyFromTexture(source, 0, 0, MTL::Origin{0, 0, 0}, MTL::Size{w, h, 1}, destination, 0, 0,
                              MTL::Origin{0, 0, 0});
        blit->endEncoding();
    }
    cb->commit();
    cb->waitUntilScheduled();
}

prSuiteError ProcAmp2::Render(const PrGPUFilterRenderParams* rp, const PPixHand* inFrames, PPixHand* outFrame) {
    if (!rp || !inFrames || !inFrames[0] || !outFrame) return suiteError_Fail;
    if (!mPPixSuite || !mGPUDeviceSuite || !mGPUDeviceSuite->CreateGPUPPix) return suiteError_Fail;
    PPixHand input = inFrames[0];
    // What a step that could not be done answers: the memory error where a shortage was noted on
    // the way (a texture or a renderer that could not be made for want of memory or a descriptor).
    const uint64_t shortagesBefore = platform::shortagesNoted();
    const auto failed = [shortagesBefore] {
        return platform::shortagesNoted() != shortagesBefore ? suiteError_OutOfMemory : suiteError_Fail;
    };

    // The input first: without a texture on it there is nothing to draw and no frame is made.
    bool inIs16f = false;
    int inW = 0, inH = 0;
    PrPixelFormat inFormat = kPixelFormatUnset;
    MTL::TexturePtr inTexture = TextureOnFrame(input, MTL::TextureUsageShaderRead | MTL::TextureUsageRenderTarget,
                                               &inIs16f, &inW, &inH, &inFormat);
    csSDK_uint32 parNum = 1, parDen = 1;
    if (mPPixSuite->GetPixelAspectRatio) mPPixSuite->GetPixelAspectRatio(input, &parNum, &parDen);
    prFieldType field = prFieldsNone;
    if (mPPix2Suite && mPPix2Suite->GetFieldOrder) mPPix2Suite->GetFieldOrder(input, &field);
    RF_LOG(40, "quality %d, downsample %f %f, is16f %d, render %u x %u\n", static_cast<int>(rp->inQuality),
           rp->inDownsampleFactorX, rp->inDownsampleFactorY, inIs16f ? 1 : 0, rp->inRenderWidth, rp->inRenderHeight);
    if (!inTexture) {
        RF_LOG(8, "no input texture\n");
        return failed();
    }
    RF_LOG(
        24, "inTextureDescriptor.resourceOptions 0x%x, %d, %d, %d\n",
        static_cast<unsigned>(inTexture->buffer() ? static_cast<uint64_t>(inTexture->buffer()->resourceOptions()) : 0u),
        inW, inH, static_cast<int>(inTexture->bufferBytesPerRow()));

    const int resolution = ParamInt(0, rp->inClipTime) + 1;
    RF_LOG(24, "resolution index %d\n", resolution);
    const bool original = resolution == kResolutionOriginal;

    // The output frame: the render size for a view, the input's own size for "Original".
    int targetW = inW, targetH = inH;
    if (!original) {
        targetW = DivideByFactor(static_cast<int>(rp->inRenderWidth), rp->inDownsampleFactorX);
        targetH = DivideByFactor(static_cast<int>(rp->inRenderHeight), rp->inDownsampleFactorY);
    }
    if (targetW <= 0 || targetH <= 0) return suiteError_Fail;
    PPixHand target = nullptr;
    // The host's answer passes through: out of memory is its own reason, which the host shows.
    const prSuiteError made =
        mGPUDeviceSuite->CreateGPUPPix(mDeviceIndex, inFormat, targetW, targetH, static_cast<csSDK_int32>(parNum),
                                       static_cast<csSDK_int32>(parDen), field, &target);
    if (made != suiteError_NoError || !target) return made == suiteError_OutOfMemory ? made : suiteError_Fail;
    // Given back unless handed out, however the render ends (a draw whose memory is refused throws).
    struct GiveBack {
        const PrSDKPPixSuite* suite;
        PPixHand frame;
        ~GiveBack() {
            if (frame && suite->Dispose) suite->Dispose(frame);
        }
    } giveBack{mPPixSuite, target};
    bool is16f = false;
    int tW = 0, tH = 0;
    MTL::TexturePtr outTexture =
        TextureOnFrame(target, MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget, &is16f, &tW, &tH, nullptr);
    if (!outTexture) {
        RF_LOG(8, "no output texture\n");
        return failed();
    }
    RF_LOG(24, "outTextureDescriptor - resourceOptions 0x%x, %d, %d, %d\n",
           static_cast<unsigned>(outTexture->buffer() ? static_cast<uint64_t>(outTexture->buffer()->resourceOptions())
                                                      : 0u),
           tW, tH, static_cast<int>(outTexture->bufferBytesPerRow()));

    const PrTime t = rp->inClipTime;
    if (original) {
        if (!MakeRendererOnce(mPanoCylinder, Device(), Queue())) return failed();
        mPanoCylinder->updateViewportRect({0, 0, static_cast<double>(tW), static_cast<double>(tH)});
        mPanoCylinder->updatePan(ParamFloat(11, t));
        mPanoCylinder->updateTilt(-ParamFloat(12, t));
        mPanoCylinder->updateRoll(ParamFloat(13, t));
        mPanoCylinder->renderInTexture(inTexture, outTexture, is16f);
    } else {
        const uint64_t size =
            getResolutionSize(rp, inW, inH, static_cast<int>(rp->inRenderWidth), static_cast<int>(rp->inRenderHeight));
        const int w = static_cast<int>(static_cast<uint32_t>(size));
        const int h = static_cast<int>(static_cast<uint32_t>(size >> 32));
        const ViewportRect viewport{static_cast<double>((tW - w) / 2), static_cast<double>((tH - h) / 2),
                                    static_cast<double>(w), static_cast<double>(h)};
        if (!MakeRendererOnce(mPanoSphere, Device(), Queue())) return failed();
        const float pan = ParamFloat(4, t), tilt = ParamFloat(5, t), roll = ParamFloat(6, t);
        const float fov = ParamFloat(7, t), eyez = ParamFloat(8, t);
        const float sPan = ParamFloat(11, t), sTilt = ParamFloat(12, t), sRoll = ParamFloat(13, t);
        mPanoSphere->updateViewportRect(viewport);
        mPanoSphere->updatePan(pan + sPan);
        mPanoSphere->updateTilt(tilt + sTilt);
        mPanoSphere->updateRoll(-(roll + sRoll));
        mPanoSphere->updateFov(fov);
        mPanoSphere->updateEyez(eyez);
        mPanoSphere->renderInTexture(inTexture, outTexture, is16f);
    }
    if (platform::shortagesNoted() != shortagesBefore) {
        RF_LOG(8, "frame drawn while memory, a thread or a descriptor was refused\n");
        if (original)
            mPanoCylinder.reset();
        else
            mPanoSphere.reset();
        return suiteError_OutOfMemory;
    }
    *outFrame = std::exchange(giveBack.frame, nullptr);
    return suiteError_NoError;
}

// ---- entry -------------------------------------------------------------------------------------

static prSuiteError Shutdown(piSuitesPtr, csSDK_int32) {
    RF_LOG(24, "suiteError_NoError\n");
    return suiteError_NoError;
}

extern "C" __attribute__((visibility("default"))) prSuiteError xGPUFilterEntry(csSDK_uint32, csSDK_int32* ioIndex,
                                                                               prBool inStartup, piSuitesPtr piSuites,
                                                                               PrGPUFilter* outFilter,
                                                                               PrGPUFilterInfo* outFilterInfo) {
    try {
        if (!inStartup) return Shutdown(piSuites, ioIndex ? *ioIndex : 0);
        if (!ioIndex || !outFilter) return suiteError_InvalidParms;
        PrGPUFilterModule<ProcAmp2>::FillCallbacks(outFilter);
        if (*ioIndex > 0) return suiteError_InvalidParms;
        if (*ioIndex < 0) *ioIndex += 1;
        if (outFilterInfo) {
            outFilterInfo->outInterfaceVersion = PrSDKGPUFilterInterfaceVersion2;
            outFilterInfo->outMatchName.text[0] = '\0';
        }
        return suiteError_NoError;
    } catch (...) {
        return suiteError_Fail;
    }
}
