// GPU-filter side of EffectHost: the filter's suites (GPU device, GPU image processing, memory
// manager, PPix, PPix 2, transition, video segment) and the host's GPU frames. A frame is one
// Metal buffer on the system's default device holding RGBA pixels as 32-bit or 16-bit floats
// (PrPixelFormat_GPU_BGRA_4444_32f / _16f), rows `rowBytes` apart.
//
// Parameters reach the filter as the editor hands them to GPU filters: index = parameter id - 1;
// popups as the 0-based choice (Int32), angles and sliders as Float32 in their units, the point as
// two Float64 relative to the input layer's size.
#include <cmath>
#include <cstring>

#include "EffectHost.h"
#include "metal/Metal.h"

struct EffectHost::Frame {
    // The buffer is shared so DisposeFrame can use use_count to see whether anything else still
    // holds it. parNum, parDen and field stay 1/1/none unless CreateGPUPPix sets them. withoutData
    // makes GetGPUPPixData report null while the buffer exists.
    MTL::BufferPtr buffer;
    PrPixelFormat format = 0;
    int width = 0, height = 0;
    int rowBytes = 0;
    csSDK_uint32 parNum = 1, parDen = 1;
    prFieldType field = prFieldsNone;
    bool withoutData = false;
};

struct FrameAccess {
    using Frame = EffectHost::Frame;
    // Null when no host is current or the handle is unknown. The pointer is valid until the frame
    // is disposed.
    static EffectHost::Frame* Get(PPixHand h) {
        EffectHost* host = EffectHost::current();
        if (!host) return nullptr;
        auto it = host->frames_.find(h);
        return it == host->frames_.end() ? nullptr : it->second.get();
    }
    static bool Held(const char* suite) {
        // There is no null check here, so a current host is required.
        EffectHost* host = EffectHost::current();
        auto it = host->heldSuites.find(suite);
        return it != host->heldSuites.end() && it->second > 0;
    }

    // GPU device suite
    static prSuiteError GetDeviceCount(csSDK_uint32* n) {
        *n = 1;
        return suiteError_NoError;
    }
    static prSuiteError GetDeviceInfo(csSDK_uint32, csSDK_uint32 index, PrGPUDeviceInfo* info) {
        EffectHost* host = EffectHost::current();
        *info = PrGPUDeviceInfo{};
        info->outDeviceInfoVersion = kPrSDKGPUDeviceInfoVersion;
        // The handles are the host's raw device and queue, which stay null until NewFrame or
        // GpuStartup creates them.
        info->outDeviceFramework = host->framework;
        info->outDeviceHandle = host->device.get();
        info->outCommandQueueHandle = host->queue.get();
        return index <= 16 ? suiteError_NoError : suiteError_InvalidParms;
    }
    static prSuiteError CreateGPUPPix(csSDK_uint32, PrPixelFormat format, csSDK_int32 w, csSDK_int32 h,
                                      csSDK_int32 parNum, csSDK_int32 parDen, prFieldType field, PPixHand* out) {
        EffectHost* host = EffectHost::current();
        *out = nullptr;
        // *out is cleared first. Refused or non-positive sizes give Fail; a null from NewFrame (no
        // device) gives OutOfMemory. The device index argument is not used.
        if (host->refuseFrames || w <= 0 || h <= 0) return suiteError_Fail;
        PPixHand f = host->NewFrame(format, w, h);
        if (!f) return suiteError_OutOfMemory;
        Frame* fr = Get(f);
        fr->parNum = static_cast<csSDK_uint32>(parNum);
        fr->parDen = static_cast<csSDK_uint32>(parDen);
        fr->field = field;
        *out = f;
        return suiteError_NoError;
    }
    static prSuiteError GetGPUPPixData(PPixHand h, void** data) {
        Frame* f = Get(h);
        *data = (f && !f->withoutData) ? f->buffer.get() : nullptr;
        return f ? suiteError_NoError : suiteError_InvalidParms;
    }
    static prSuiteError GetGPUPPixDeviceIndex(PPixHand h, csSDK_uint32* index) {
        *index = 0;
        return Get(h) ? suiteError_NoError : suiteError_InvalidParms;
    }
    static prSuiteError GetGPUPPixSize(PPixHand h, size_t* size) {
        Frame* f = Get(h);
        *size = f ? static_cast<size_t>(f->rowBytes) * f->height : 0;
        return f ? suiteError_NoError : suiteError_InvalidParms;
    }

    // PPix suites
    static prSuiteError Dispose(PPixHand h) {
        EffectHost* host = EffectHost::current();
        // Disposing without holding the PPix suite is logged, yet the frame is still disposed;
        // only unknown frames are rejected.
        if (!Held(kPrSDKPPixSuite)) host->misuse.push_back("frame disposed through a PPix suite not held");
        if (!Get(h)) {
            host->misuse.push_back("unknown frame disposed");
            return suiteError_InvalidParms;
        }
        host->DisposeFrame(h);
        return suiteError_NoError;
    }
    static prSuiteError GetBounds(PPixHand h, prRect* r) {
        Frame* f = Get(h);
        if (!f) return suiteError_InvalidParms;
        *r = prRect{0, 0, static_cast<int16_t>(f->height), static_cast<int16_t>(f->width)};
        return suiteError_NoError;
    }
    static prSuiteError GetRowBytes(PPixHand h, csSDK_int32* rb) {
        Frame* f = Get(h);
        if (!f) return suiteError_InvalidParms;
        *rb = f->rowBytes;
        return suiteError_NoError;
    }
    static prSuiteError GetPixelAspectRatio(PPixHand h, csSDK_uint32* num, csSDK_uint32* den) {
        Frame* f = Get(h);
        if (!f) return suiteError_InvalidParms;
        *num = f->parNum;
        *den = f->parDen;
        return suiteError_NoError;
    }
    static prSuiteError GetPixelFormat(PPixHand h, PrPixelFormat* pf) {
        Frame* f = Get(h);
        if (!f) return suiteError_InvalidParms;
        *pf = f->format;
        return suiteError_NoError;
    }
    static prSuiteError GetSize(PPixHand h, size_t* size) { return GetGPUPPixSize(h, size); }
    static prSuiteError GetFieldOrder(PPixHand h, prFieldType* field) {
        Frame* f = Get(h);
        if (!f) return suiteError_InvalidParms;
        *field = f->field;
        return suiteError_NoError;
    }

    // Parameters at a time (no keyframes here: the current values).
    static prSuiteError GetParam(csSDK_int32, csSDK_int32 index, PrTime, PrParam* out) {
        EffectHost* host = EffectHost::current();
        // GPU index 0 is parameter id 1, because the layer is excluded. Ids at or past paramCount
        // are invalid, and the time is ignored. A popup value of 3 becomes 2. A point at x_value
        // 960 << 16 with layerWidth 1920 becomes 0.5. A zero layer size divides by 1. Other
        // parameter types fail.
        const int id = index + 1;
        *out = PrParam{};
        if (id < 1 || id >= host->paramCount()) return suiteError_InvalidParms;
        const PF_ParamDef& p = host->param(id);
        switch (p.param_type) {
        case PF_Param_POPUP:
            out->mType = kPrParamType_Int32;
            out->mInt32 = p.u.pd.value - 1;
            break;
        case PF_Param_POINT:
            out->mType = kPrParamType_Point;
            out->mPoint.x = p.u.td.x_value / 65536.0 / (host->layerWidth > 0 ? host->layerWidth : 1);
            out->mPoint.y = p.u.td.y_value / 65536.0 / (host->layerHeight > 0 ? host->layerHeight : 1);
            break;
        case PF_Param_ANGLE:
            out->mType = kPrParamType_Float32;
            out->mFloat32 = static_cast<float>(p.u.ad.value / 65536.0);
            break;
        case PF_Param_FIX_SLIDER:
            out->mType = kPrParamType_Float32;
            out->mFloat32 = static_cast<float>(p.u.fd.value / 65536.0);
            break;
        default:
            return suiteError_InvalidParms;
        }
        return suiteError_NoError;
    }

    // These stubs fill suite slots the filter may call and answer NotImplemented.
    static prSuiteError Unused1(PPixHand, PPixHand) { return suiteError_NotImplemented; }
    static prSuiteError Unused2(csSDK_uint32, csSDK_uint32) { return suiteError_NotImplemented; }
    static prSuiteError Unused3(PF_ProgPtr, PF_ParamIndex) { return suiteError_NotImplemented; }
};

namespace {
const PrSDKGPUDeviceSuite kDeviceSuite{&FrameAccess::GetDeviceCount,        &FrameAccess::GetDeviceInfo,
                                       &FrameAccess::CreateGPUPPix,         &FrameAccess::GetGPUPPixData,
                                       &FrameAccess::GetGPUPPixDeviceIndex, &FrameAccess::GetGPUPPixSize};
const PrSDKGPUImageProcessingSuite kImageSuite{&FrameAccess::Unused1};
const PrSDKMemoryManagerSuite kMemorySuite{&FrameAccess::Unused2};
const PrSDKPPixSuite kPPixSuite{&FrameAccess::Dispose, &FrameAccess::GetBounds, &FrameAccess::GetRowBytes,
                                &FrameAccess::GetPixelAspectRatio, &FrameAccess::GetPixelFormat};
const PrSDKPPix2Suite kPPix2Suite{&FrameAccess::GetSize, &FrameAccess::GetFieldOrder};
const PrSDKTransitionSuite kTransitionSuite{&FrameAccess::Unused3};
const PrSDKVideoSegmentSuite kSegmentSuite{&FrameAccess::GetParam};

// 32f means 4 channels of 4 bytes (16 bytes). Every other format is treated as 16f at 8 bytes.
int BytesPerPixel(PrPixelFormat f) { return f == PrPixelFormat_GPU_BGRA_4444_32f ? 16 : 8; }
}  // namespace

// Both name and version must match exactly; null makes AcquireSuite report a missing suite.
const void* GpuSuite(const std::string& name, A_long version) {
    if (name == kPrSDKGPUDeviceSuite && version == kPrSDKGPUDeviceSuiteVersion) return &kDeviceSuite;
    if (name == kPrSDKGPUImageProcessingSuite && version == kPrSDKGPUImageProcessingSuiteVersion) return &kImageSuite;
    if (name == kPrSDKMemoryManagerSuite && version == kPrSDKMemoryManagerSuiteVersion) return &kMemorySuite;
    if (name == kPrSDKPPixSuite && version == kPrSDKPPixSuiteVersion) return &kPPixSuite;
    if (name == kPrSDKPPix2Suite && version == kPrSDKPPix2SuiteVersion) return &kPPix2Suite;
    if (name == kPrSDKTransitionSuite && version == kPrSDKTransitionSuiteVersion) return &kTransitionSuite;
    if (name == kPrSDKVideoSegmentSuite && version == kPrSDKVideoSegmentSuiteVersion) return &kSegmentSuite;
    return nullptr;
}

PPixHand EffectHost::NewFrame(PrPixelFormat format, int width, int height) {
    MakeCurrent();
    if (!device) {
        device = MTLCreateSystemDefaultDevice();
        queue = device ? device->newCommandQueue() : nullptr;
    }
    if (!device || width <= 0 || height <= 0) return nullptr;
    auto f = std::make_shared<Frame>();
    f->format = format;
    f->width = width;
    f->height = height;
    // Rows are packed tight: a 1920-wide 32f frame has 30720 row bytes.
    f->rowBytes = width * BytesPerPixel(format);
    const MTL::UInteger bytes = static_cast<MTL::UInteger>(f->rowBytes) * height;
    // A pooled buffer is reused only on an exact byte-length match, and the first match wins. Its
    // old pixels stay in it.
    for (auto it = framePool_.begin(); it != framePool_.end(); ++it) {
        if ((*it)->length() == bytes) {
            f->buffer = *it;
            framePool_.erase(it);
            break;
        }
    }
    // The device maps frame-sized buffers from the kernel (zeroed at first touch, on huge pages
    // where the kernel gives them).
    if (!f->buffer) f->buffer = device->newBufferWithLength(bytes, MTL::ResourceStorageModeShared);
    f->withoutData = framesWithoutData;
    if (!f->buffer) return nullptr;
    // The handle is the Frame's address. frames_ owns the Frame, so the handle stays valid until
    // DisposeFrame.
    PPixHand h = reinterpret_cast<PPixHand>(f.get());
    frames_[h] = f;
    return h;
}

void EffectHost::DisposeFrame(PPixHand frame) {
    auto it = frames_.find(frame);
    // Unknown handles are ignored here; the PPix Dispose callback is what logs them.
    if (it == frames_.end()) return;
    // Keep the memory for a later frame unless a texture still views it.
    if (it->second->buffer && it->second->buffer.use_count() == 1 && framePool_.size() < 4)
        framePool_.push_back(it->second->buffer);
    frames_.erase(it);
}
int EffectHost::liveFrames() const { return static_cast<int>(frames_.size()); }

uint8_t* EffectHost::frameData(PPixHand f) const {
    auto it = frames_.find(f);
    // Unknown handles, or frames with no buffer, give null; the accessors below give 0 for unknown
    // handles.
    return it == frames_.end() || !it->second->buffer ? nullptr : static_cast<uint8_t*>(it->second->buffer->contents());
}
int EffectHost::frameRowBytes(PPixHand f) const {
    auto it = frames_.find(f);
    return it == frames_.end() ? 0 : it->second->rowBytes;
}
int EffectHost::frameWidth(PPixHand f) const {
    auto it = frames_.find(f);
    return it == frames_.end() ? 0 : it->second->width;
}
int EffectHost::frameHeight(PPixHand f) const {
    auto it = frames_.find(f);
    return it == frames_.end() ? 0 : it->second->height;
}
PrPixelFormat EffectHost::frameFormat(PPixHand f) const {
    auto it = frames_.find(f);
    return it == frames_.end() ? 0 : it->second->format;
}

void EffectHost::UploadFrame(PPixHand frame, const float* rgba) {
    auto it = frames_.find(frame);
    if (it == frames_.end()) return;
    // The source is packed at width × 4 floats per row and must hold height rows. 32f rows are
    // copied bytewise; 16f converts each float to half bits. The frame must have a buffer.
    Frame& f = *it->second;
    auto* base = static_cast<uint8_t*>(f.buffer->contents());
    const size_t n = static_cast<size_t>(f.width) * 4;
    for (int y = 0; y < f.height; ++y) {
        const float* src = rgba + y * n;
        uint8_t* row = base + static_cast<size_t>(y) * f.rowBytes;
        if (f.format == PrPixelFormat_GPU_BGRA_4444_32f) {
            std::memcpy(row, src, n * 4);
        } else {
            auto* dst = reinterpret_cast<uint16_t*>(row);
            for (size_t i = 0; i < n; ++i) dst[i] = metal::floatToHalfBits(src[i]);
        }
    }
}

std::vector<float> EffectHost::DownloadFrame(PPixHand frame) const {
    std::vector<float> out;
    DownloadFrame(frame, &out);
    return out;
}

void EffectHost::DownloadFrame(PPixHand frame, std::vector<float>* out) const {
    auto it = frames_.find(frame);
    if (it == frames_.end()) {
        out->clear();
        return;
    }
    // This is the reverse of UploadFrame. An unknown frame leaves out empty.
    const Frame& f = *it->second;
    const size_t n = static_cast<size_t>(f.width) * 4;
    out->resize(n * f.height);  // free when `out` already has the room: the caller's vector is reused
    const auto* base = static_cast<const uint8_t*>(f.buffer->contents());
    float* dst = out->data();
    for (int y = 0; y < f.height; ++y, dst += n) {
        const uint8_t* row = base + static_cast<size_t>(y) * f.rowBytes;
        if (f.format == PrPixelFormat_GPU_BGRA_4444_32f) {
            std::memcpy(dst, row, n * sizeof(float));
        } else {
            const auto* src = reinterpret_cast<const uint16_t*>(row);
            for (size_t i = 0; i < n; ++i) dst[i] = metal::halfBitsToFloat(src[i]);
        }
    }
}

prSuiteError EffectHost::GpuStartup(csSDK_int32 filterIndex) {
    MakeCurrent();
    if (!gpuEntry_) return suiteError_Fail;
    // The device is created first so GetDeviceInfo has handles during the filter's startup.
    // filterIndex_ is a member because the entry receives its address. gpuStarted_ is set only on
    // success, so the destructor shuts down only a started filter.
    if (!device) {
        device = MTLCreateSystemDefaultDevice();
        queue = device ? device->newCommandQueue() : nullptr;
    }
    filterIndex_ = filterIndex;
    prSuiteError r = gpuEntry_(PrSDKGPUFilterInterfaceVersion2, &filterIndex_, 1, &piSuites_, &filter, &filterInfo);
    gpuStarted_ = r == suiteError_NoError;
    return r;
}

prSuiteError EffectHost::GpuShutdown() {
    MakeCurrent();
    if (!gpuEntry_) return suiteError_Fail;
    // The flag is cleared before the call, whatever the call returns. The 0 argument and null
    // outputs mark unloading.
    gpuStarted_ = false;
    return gpuEntry_(PrSDKGPUFilterInterfaceVersion2, &filterIndex_, 0, &piSuites_, nullptr, nullptr);
}

prSuiteError EffectHost::CreateInstance() {
    MakeCurrent();
    // This needs filter to have been filled by GpuStartup. inTimelineID 1 matches what GetTimeline
    // reports. hasInstance follows the ioPrivatePluginData the filter sets.
    if (!filter.CreateInstance) return suiteError_Fail;
    instance_ = PrGPUFilterInstance{};
    instance_.piSuites = &piSuites_;
    instance_.inTimelineID = 1;
    instance_.inNodeID = 7;
    instance_.inDeviceIndex = deviceIndex;
    return filter.CreateInstance(&instance_);
}

prSuiteError EffectHost::DisposeInstance() {
    MakeCurrent();
    if (!filter.DisposeInstance) return suiteError_Fail;
    // instance_ is left as the filter leaves it, so hasInstance depends on what the filter did to
    // ioPrivatePluginData.
    return filter.DisposeInstance(&instance_);
}

prSuiteError EffectHost::Render(PPixHand input, PPixHand* out) {
    MakeCurrent();
    if (!filter.Render) return suiteError_Fail;
    PPixHand frames[1] = {input};
    // A null input passes no frame array and a count of 0. out is passed straight through.
    return filter.Render(&instance_, &renderParams, input ? frames : nullptr, input ? 1 : 0, out);
}
