// The host side of the effect API and the GPU-filter API, as an editor plays it for one applied
// instance of a video effect: host memory handles, the suites the effect asks for (pixel formats,
// handles, sequence info, utility, parameter utilities, custom UI and drawing, overlay theme, GPU
// device, PPix, video segment parameters ...), the parameter array, overlay events, GPU frames.
//
// The `reframe` program drives the effect bundle through it; the tests drive the effect directly.
// Callbacks into the host carry no context, so one EffectHost at a time is "current" (the one whose
// method is running); hosts are not meant to be used from several threads at once.
//
// Bookkeeping for checks: outstanding suite acquisitions by name, live handles and frames,
// parameter-UI updates, supported pixel formats, recorded drawing calls, and suite misuse (a frame
// disposed through a PPix suite that was not held).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "effect_sdk/AE_Effect.h"
#include "effect_sdk/AE_EffectSuites.h"
#include "effect_sdk/DrawbotRecorder.h"
#include "effect_sdk/PrGPUFilter.h"

namespace MTL {
class Device;
class CommandQueue;
class Buffer;
}  // namespace MTL

class EffectHost {
public:
    EffectHost(PF_EffectMainFunc effectMain, PrGPUFilterEntryFunc gpuEntry);
    ~EffectHost();
    EffectHost(const EffectHost&) = delete;
    EffectHost& operator=(const EffectHost&) = delete;

    // ---- effect API ----
    A_long applId = PF_APPL_ID_PREMIERE;
    int layerWidth = 1920, layerHeight = 1080;  // input layer (the 360-degree picture)
    prRect sequenceRect{0, 0, 1080, 1920};      // top, left, bottom, right
    std::set<std::string> missingSuites;        // AcquireSuite refuses these
    int refuseAddParamAt = -1;                  // add_param fails for this parameter id
    bool refuseHandles = false;                 // host_new_handle gives null

    PF_Err Command(PF_Cmd cmd, void* extra = nullptr);
    // Global set-up, parameter set-up and sequence set-up, in the editor's order.
    PF_Err Setup();
    // Sequence and global set-down.
    void Teardown();

    PF_ParamDef& param(int id) { return params_[id]; }
    int paramCount() const { return paramCount_; }
    // Sets a value as the user would: for a supervised parameter the user-changed-parameter command
    // and then the parameter-UI update follow.
    PF_Err UserSetPopup(int id, int value);
    PF_Err UserSetAngle(int id, double degrees);
    PF_Err UserSetFixed(int id, double value);
    PF_Err UserSetPoint(int id, double x, double y);
    PF_Err UserChanged(int id);  // commands 13 and 14 for a parameter whose value was just set

    // Overlay events in a window of the given type. Mapping layer -> composition is a shift by
    // compOffset; source -> frame is frame = source * frameScale + frameOffset.
    double compOffsetX = 0, compOffsetY = 0;
    double frameScale = 1, frameOffsetX = 0, frameOffsetY = 0;
    PF_Err Draw(PF_WindowType wt = PF_Window_COMP);
    PF_Err Click(int x, int y, PF_WindowType wt = PF_Window_COMP);
    PF_Err Drag(int x, int y, bool last, PF_WindowType wt = PF_Window_COMP);
    // Click at (x, y) and drag by (dx, dy) in `steps` events, the last one flagged.
    PF_Err ClickAndDrag(int x, int y, int dx, int dy, int steps = 1, PF_WindowType wt = PF_Window_COMP);
    PF_EventExtra event{};  // the record of the last event (continuation data carried over)

    PF_OutData out{};  // output record of the last command
    struct UiUpdate {
        int index;
        PF_ParamDef def;
    };
    std::vector<UiUpdate> uiUpdates;
    std::vector<PrPixelFormat> pixelFormats;
    int pixelFormatClears = 0;
    DrawbotRecorder drawbot;
    std::map<std::string, int> heldSuites;  // outstanding acquisitions by suite name
    int liveHandles() const { return static_cast<int>(handles_.size()); }
    std::vector<std::string> misuse;  // descriptions of suite misuse seen by the host
    PF_Handle sequenceData() const { return sequenceData_; }
    PF_Handle globalData() const { return globalData_; }
    template <typename T>
    T* handleData(PF_Handle h) const {
        return h ? static_cast<T*>(*h) : nullptr;
    }

    // ---- GPU filter ----
    // Framework of device 0 and the number of devices; frames are Metal buffers of `device`.
    PrGPUDeviceFramework framework = PrGPUDeviceFramework_Metal;
    csSDK_uint32 deviceIndex = 0;
    bool refuseFrames = false;       // CreateGPUPPix gives nothing
    bool framesWithoutData = false;  // frames without a GPU buffer
    prSuiteError GpuStartup(csSDK_int32 filterIndex = 0);
    prSuiteError GpuShutdown();
    prSuiteError CreateInstance();
    prSuiteError DisposeInstance();
    bool hasInstance() const { return instance_.ioPrivatePluginData != nullptr; }
    PrGPUFilterInstance* instance() { return &instance_; }
    PrGPUFilter filter{};
    PrGPUFilterInfo filterInfo{};
    PrGPUFilterRenderParams renderParams{};  // render size etc.; set before Render

    // A host GPU frame: RGBA float pixels (32 or 16 bits per channel) in a Metal buffer.
    PPixHand NewFrame(PrPixelFormat format, int width, int height);
    void DisposeFrame(PPixHand frame);
    int liveFrames() const;
    // Writes / reads RGBA float pixels (4 per pixel, row by row) of a frame.
    void UploadFrame(PPixHand frame, const float* rgba);
    std::vector<float> DownloadFrame(PPixHand frame) const;
    // The same into `out`, whose room is reused (nothing is allocated when it is large enough).
    void DownloadFrame(PPixHand frame, std::vector<float>* out) const;
    // The frame's pixel memory and row pitch, for a host that fills or reads it in place.
    uint8_t* frameData(PPixHand f) const;
    int frameRowBytes(PPixHand f) const;
    int frameWidth(PPixHand f) const;
    int frameHeight(PPixHand f) const;
    PrPixelFormat frameFormat(PPixHand f) const;
    // Renders one frame: `out` receives the output frame (or stays as passed).
    prSuiteError Render(PPixHand input, PPixHand* out);

    std::shared_ptr<MTL::Device> device;
    std::shared_ptr<MTL::CommandQueue> queue;

    static EffectHost* current();

private:
    friend struct HostCallbacks;
    void MakeCurrent();
    PF_Err AddParam(PF_ParamIndex index, PF_ParamDefPtr def);
    PF_Err Event(PF_EventType type, int x, int y, bool last, PF_WindowType wt);

    PF_EffectMainFunc effectMain_;
    PrGPUFilterEntryFunc gpuEntry_;
    SPBasicSuite basic_{};
    PF_InData in_{};
    PF_ParamDef params_[16]{};
    PF_ParamDef* paramPtrs_[16]{};
    int paramCount_ = 1;
    PF_Handle globalData_ = nullptr;
    PF_Handle sequenceData_ = nullptr;
    std::set<PF_Handle> handles_;
    PF_Context context_{};
    PF_Context* contextPtr_ = &context_;
    bool gpuStarted_ = false;
    csSDK_int32 filterIndex_ = 0;
    PlugUtilFuncs utilFuncs_{};
    piSuites piSuites_{};
    PrGPUFilterInstance instance_{};
    struct Frame;
    std::map<PPixHand, std::shared_ptr<Frame>> frames_;
    // Buffers of disposed frames, reused for new frames of the same byte size (as an editor keeps
    // a pool of frame memory); their contents are whatever the last frame left.
    std::vector<std::shared_ptr<MTL::Buffer>> framePool_;
    friend struct FrameAccess;
};
