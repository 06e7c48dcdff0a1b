// Effect-API side of EffectHost: suites, handles, parameters, commands and overlay events.
#include "EffectHost.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
EffectHost* g_current = nullptr;

PF_Fixed ToFixed(double v) { return static_cast<PF_Fixed>(std::lround(v * 65536.0)); }
}  // namespace

EffectHost* EffectHost::current() { return g_current; }
void EffectHost::MakeCurrent() { g_current = this; }

// The C callbacks, routed to the current host.
struct HostCallbacks {
    static EffectHost* H() { return g_current; }

    // basic suite
    static A_Err AcquireSuite(const char* name, A_long version, const void** suite);
    // Undoes one AcquireSuite by name. Releasing a name never acquired, or more often than
    // acquired, is logged in misuse and fails, so the count never drops below zero.
    static A_Err ReleaseSuite(const char* name, A_long version) {
        EffectHost* h = H();
        auto it = h->heldSuites.find(name);
        if (it == h->heldSuites.end() || it->second <= 0) {
            h->misuse.push_back(std::string("released a suite not held: ") + name);
            return A_Err_GENERIC;
        }
        --it->second;
        return A_Err_NONE;
    }
    static A_Boolean IsEqual(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

    // handles
    static PF_Handle NewHandle(A_u_longlong size) {
        EffectHost* h = H();
        if (h->refuseHandles) return nullptr;
        // A handle is a malloc'd slot whose first word points at zero-filled data; size 0 still
        // gets one byte, so the data pointer is not null for size 0. Registering the slot in
        // handles_ lets Lock and Dispose reject foreign handles and lets the destructor free what
        // the effect leaks.
        auto* slot = static_cast<void**>(std::malloc(sizeof(void*) + sizeof(A_u_longlong)));
        slot[0] = std::calloc(1, size ? size : 1);
        h->handles_.insert(slot);
        return slot;
    }
    // Only a live handle of the current host yields its data; null or unknown handles give null.
    // Unlocking does nothing because data never moves.
    static void* LockHandle(PF_Handle hd) { return hd && H()->handles_.count(hd) ? *hd : nullptr; }
    static void UnlockHandle(PF_Handle) {}
    // Frees the data, then the slot. An unknown or already disposed handle is logged and left
    // alone, so a double dispose is caught rather than freed twice.
    static void DisposeHandle(PF_Handle hd) {
        EffectHost* h = H();
        if (!hd || !h->handles_.count(hd)) {
            h->misuse.push_back("disposed an unknown handle");
            return;
        }
        std::free(*hd);
        std::free(hd);
        h->handles_.erase(hd);
    }
    static A_u_longlong HandleSize(PF_Handle) { return 0; }

    // pixel formats
    static PF_Err ClearPixelFormats(PF_ProgPtr) {
        // Counting clears lets checks see whether the effect reset the list before adding its
        // formats.
        H()->pixelFormats.clear();
        ++H()->pixelFormatClears;
        return PF_Err_NONE;
    }
    static PF_Err AddPixelFormat(PF_ProgPtr, PrPixelFormat f) {
        H()->pixelFormats.push_back(f);
        return PF_Err_NONE;
    }

    // sequence info and utility
    static A_Err GetFrameRect(PrTimelineID, prRect* r) {
        *r = H()->sequenceRect;
        return A_Err_NONE;
    }
    static A_Err GetTimeline(PF_ProgPtr, PrTimelineID* t) {
        *t = 1;
        return A_Err_NONE;
    }
    // The whole definition is recorded for checks. ui_flags are always copied, but the value only
    // when the effect sets CHANGED_VALUE, so a UI-only update keeps the stored value. The bound of
    // 16 is the size of params_, not paramCount_.
    static PF_Err UpdateParamUI(PF_ProgPtr, PF_ParamIndex index, const PF_ParamDef* def) {
        EffectHost* h = H();
        if (index < 0 || index >= 16 || !def) return PF_Err_BAD_CALLBACK_PARAM;
        h->uiUpdates.push_back({index, *def});
        PF_ParamDef& p = h->params_[index];
        p.ui_flags = def->ui_flags;
        if (def->change_flags & PF_ChangeFlag_CHANGED_VALUE) p.u = def->u;
        return PF_Err_NONE;
    }
    static PF_Err AddParam(PF_ProgPtr, PF_ParamIndex index, PF_ParamDefPtr def) { return H()->AddParam(index, def); }

    // event coordinate mapping
    static PF_Err LayerToComp(void*, PF_ContextH, A_long, A_long, PF_FixedPoint* p) {
        EffectHost* h = H();
        // Shifts by compOffset in 16.16 fixed point: with compOffsetX 10, x = 5.0 becomes 15.0.
        p->x += ToFixed(h->compOffsetX);
        p->y += ToFixed(h->compOffsetY);
        return PF_Err_NONE;
    }
    static PF_Err SourceToFrame(void*, PF_ContextH, PF_FixedPoint* p) {
        EffectHost* h = H();
        // Converts from fixed point, scales and offsets, then converts back: frameScale 2 and
        // frameOffsetX 100 turn x = 3.0 into 106.0.
        p->x = ToFixed(p->x / 65536.0 * h->frameScale + h->frameOffsetX);
        p->y = ToFixed(p->y / 65536.0 * h->frameScale + h->frameOffsetY);
        return PF_Err_NONE;
    }

    static const void* Suite(EffectHost* h, const std::string& name, A_long version);
};

namespace {
const PF_PixelFormatSuite1 kPixelFormatSuite{&HostCallbacks::ClearPixelFormats, &HostCallbacks::AddPixelFormat};
const PF_HandleSuite1 kHandleSuite{&HostCallbacks::NewHandle, &HostCallbacks::LockHandle, &HostCallbacks::UnlockHandle,
                                   &HostCallbacks::DisposeHandle, &HostCallbacks::HandleSize};
const PrSDKSequenceInfoSuite kSequenceInfoSuite{&HostCallbacks::GetFrameRect};
const PF_UtilitySuite kUtilitySuite{&HostCallbacks::GetTimeline};
const PF_ParamUtilsSuite3 kParamUtilsSuite{&HostCallbacks::UpdateParamUI};
}  // namespace

// GPU-side suites live in EffectHostGpu.cpp.
const void* GpuSuite(const std::string& name, A_long version);

const void* HostCallbacks::Suite(EffectHost* h, const std::string& name, A_long version) {
    // Name and version must both match; a known name at another version falls through to the
    // drawing recorder and then the GPU table, and null there means a missing suite.
    if (name == kPFPixelFormatSuite && version == kPFPixelFormatSuiteVersion1) return &kPixelFormatSuite;
    if (name == kPFHandleSuite && version == kPFHandleSuiteVersion1) return &kHandleSuite;
    if (name == kPrSDKSequenceInfoSuite && version == kPrSDKSequenceInfoSuiteVersion) return &kSequenceInfoSuite;
    if (name == kPFUtilitySuite && version == kPFUtilitySuiteVersion) return &kUtilitySuite;
    if (name == kPFParamUtilsSuite && version == kPFParamUtilsSuiteVersion3) return &kParamUtilsSuite;
    if (const void* s = h->drawbot.Suite(name, version)) return s;
    return GpuSuite(name, version);
}

A_Err HostCallbacks::AcquireSuite(const char* name, A_long version, const void** suite) {
    EffectHost* h = H();
    *suite = nullptr;
    // Clearing *suite first leaves null on every failure; missingSuites lets a test play a host
    // without that suite. Only successful acquisitions are counted.
    if (h->missingSuites.count(name)) return A_Err_MISSING_SUITE;
    const void* s = Suite(h, name, version);
    if (!s) return A_Err_MISSING_SUITE;
    ++h->heldSuites[name];
    *suite = s;
    return A_Err_NONE;
}

EffectHost::EffectHost(PF_EffectMainFunc effectMain, PrGPUFilterEntryFunc gpuEntry)
    : effectMain_(effectMain), gpuEntry_(gpuEntry) {
    // Parameter 0 is the input layer. paramPtrs_ is the fixed pointer array handed to every
    // command. host_draw_ref routes the effect's drawing to the recorder. The getSPBasicSuite
    // lambda has no capture so it converts to a plain function pointer, and therefore reads
    // g_current. MakeCurrent runs last, so the newest host is current.
    basic_.AcquireSuite = &HostCallbacks::AcquireSuite;
    basic_.ReleaseSuite = &HostCallbacks::ReleaseSuite;
    basic_.IsEqual = &HostCallbacks::IsEqual;
    for (int i = 0; i < 16; ++i) paramPtrs_[i] = &params_[i];
    params_[0].param_type = PF_Param_LAYER;
    context_.magic = 0x4558;
    context_.w_type = PF_Window_COMP;
    context_.host_draw_ref = &drawbot;
    utilFuncs_.getSPBasicSuite = [] { return &g_current->basic_; };
    piSuites_.piInterfaceVer = 1;
    piSuites_.utilFuncs = &utilFuncs_;
    MakeCurrent();
}

EffectHost::~EffectHost() {
    // Becoming current first sends callbacks during teardown to this host. The GPU instance is
    // disposed before GPU shutdown, then set-down commands run, then leaked handles and frames are
    // freed. g_current is cleared only if it still names this host.
    MakeCurrent();
    if (hasInstance()) DisposeInstance();
    if (gpuStarted_) GpuShutdown();
    Teardown();
    for (PF_Handle hd : handles_) {
        std::free(*hd);
        std::free(hd);
    }
    handles_.clear();
    frames_.clear();
    if (g_current == this) g_current = nullptr;
}

PF_Err EffectHost::AddParam(PF_ParamIndex index, PF_ParamDefPtr def) {
    // Only index -1 (append) is accepted, up to 16 slots including the layer. With
    // refuseAddParamAt 3, the third parameter the effect adds fails. change_flags are cleared so a
    // copied definition carries no flags.
    if (index != -1 || paramCount_ >= 16 || !def) return PF_Err_BAD_CALLBACK_PARAM;
    if (paramCount_ == refuseAddParamAt) return PF_Err_OUT_OF_MEMORY;
    params_[paramCount_] = *def;
    params_[paramCount_].change_flags = 0;
    ++paramCount_;
    return PF_Err_NONE;
}

PF_Err EffectHost::Command(PF_Cmd cmd, void* extra) {
    MakeCurrent();
    // in_ and out are rebuilt for every command so nothing leaks from the last one except the
    // global and sequence data handles. After the call, whatever handles the effect left in out
    // are kept. This is how data made in a set-up command reaches later commands.
    in_ = PF_InData{};
    in_.inter.add_param = &HostCallbacks::AddParam;
    in_.effect_ref = this;
    in_.appl_id = applId;
    in_.num_params = paramCount_;
    in_.width = layerWidth;
    in_.height = layerHeight;
    in_.time_scale = 1;
    in_.downsample_x = in_.downsample_y = {1, 1};
    in_.pixel_aspect_ratio = {1, 1};
    in_.global_data = globalData_;
    in_.sequence_data = sequenceData_;
    in_.pica_basicP = &basic_;
    out = PF_OutData{};
    out.global_data = globalData_;
    out.sequence_data = sequenceData_;
    // change_flags of all 16 slots are cleared so that, after the call, they show only what this
    // command changed.
    for (int i = 0; i < 16; ++i) params_[i].change_flags = 0;
    params_[0].u.ld.width = layerWidth;
    params_[0].u.ld.height = layerHeight;
    // The output layer is a zeroed local; whatever the effect writes to it is dropped.
    PF_LayerDef output{};
    PF_Err err = effectMain_(cmd, &in_, &out, paramPtrs_, &output, extra);
    globalData_ = out.global_data;
    sequenceData_ = out.sequence_data;
    return err;
}

PF_Err EffectHost::Setup() {
    PF_Err err = Command(PF_Cmd_GLOBAL_SETUP);
    if (err) return err;
    // Resetting to 1 makes parameter set-up append after the layer each time Setup runs. Each step
    // runs only if the one before succeeded.
    paramCount_ = 1;
    err = Command(PF_Cmd_PARAMS_SETUP);
    if (err) return err;
    return Command(PF_Cmd_SEQUENCE_SETUP);
}

void EffectHost::Teardown() {
    // Set-down is sent only for data the effect actually created.
    if (sequenceData_) Command(PF_Cmd_SEQUENCE_SETDOWN);
    if (globalData_) Command(PF_Cmd_GLOBAL_SETDOWN);
}

PF_Err EffectHost::UserChanged(int id) {
    // Unsupervised parameters get no command, as in an editor. The parameter-UI update follows
    // only if the user-changed command succeeded. id is not range-checked (0..15).
    const bool supervised = params_[id].flags & PF_ParamFlag_SUPERVISE;
    if (!supervised) return PF_Err_NONE;
    PF_UserChangedParamExtra extra{id};
    PF_Err err = Command(PF_Cmd_USER_CHANGED_PARAM, &extra);
    if (err) return err;
    return Command(PF_Cmd_UPDATE_PARAMS_UI);
}

PF_Err EffectHost::UserSetPopup(int id, int value) {
    // The popup value is stored as given; the GPU path treats it as 1-based.
    params_[id].u.pd.value = value;
    return UserChanged(id);
}
PF_Err EffectHost::UserSetAngle(int id, double degrees) {
    // Degrees go to 16.16 fixed point: 45 becomes 2949120.
    params_[id].u.ad.value = ToFixed(degrees);
    return UserChanged(id);
}
PF_Err EffectHost::UserSetFixed(int id, double value) {
    params_[id].u.fd.value = ToFixed(value);
    return UserChanged(id);
}
PF_Err EffectHost::UserSetPoint(int id, double x, double y) {
    // The point is in layer pixels; the GPU path divides by the layer size.
    params_[id].u.td.x_value = ToFixed(x);
    params_[id].u.td.y_value = ToFixed(y);
    return UserChanged(id);
}

PF_Err EffectHost::Event(PF_EventType type, int x, int y, bool last, PF_WindowType wt) {
    // The event record is refilled but u.do_click persists, so a send_drag the effect set on the
    // click is still there for the drags that follow.
    context_.w_type = wt;
    event.contextH = &contextPtr_;
    event.e_type = type;
    event.evt_out_flags = 0;
    event.cbs.refcon = this;
    event.cbs.layer_to_comp = &HostCallbacks::LayerToComp;
    event.cbs.source_to_frame = &HostCallbacks::SourceToFrame;
    if (type == PF_Event_DO_CLICK || type == PF_Event_DRAG) {
        event.u.do_click.screen_point = {x, y};
        event.u.do_click.last_time = last ? 1 : 0;
        if (type == PF_Event_DO_CLICK) event.u.do_click.send_drag = 0;
    }
    return Command(PF_Cmd_EVENT, &event);
}

PF_Err EffectHost::Draw(PF_WindowType wt) { return Event(PF_Event_DRAW, 0, 0, false, wt); }
PF_Err EffectHost::Click(int x, int y, PF_WindowType wt) {
    // Zeroing do_click first keeps a previous gesture's continuation data out of a new click.
    event.u.do_click = PF_DoClickEventInfo{};
    return Event(PF_Event_DO_CLICK, x, y, false, wt);
}
PF_Err EffectHost::Drag(int x, int y, bool last, PF_WindowType wt) { return Event(PF_Event_DRAG, x, y, last, wt); }

PF_Err EffectHost::ClickAndDrag(int x, int y, int dx, int dy, int steps, PF_WindowType wt) {
    PF_Err err = Click(x, y, wt);
    if (err) return err;
    // Steps below 1 count as 1. With x 100, dx 30 and steps 3, drags land at 110, 120 and 130, the
    // last one flagged. The loop ends without error if the effect never set send_drag.
    if (steps < 1) steps = 1;
    for (int s = 1; s <= steps; ++s) {
        // An editor sends drag events only while the effect asks for them.
        if (!event.u.do_click.send_drag) break;
        const int px = x + static_cast<int>(std::lround(static_cast<double>(dx) * s / steps));
        const int py = y + static_cast<int>(std::lround(static_cast<double>(dy) * s / steps));
        err = Drag(px, py, s == steps, wt);
        if (err) return err;
    }
    return PF_Err_NONE;
}
