// Effect entry of the reframe effect: EffectMain and its commands (global, parameter and sequence
// set-up and set-down), the parameter list, the sequence-size refresh, and the parameter reactions
// (presets loaded on resolution / projection changes, the UI switching between the perspective
// parameters and the "Original" re-orientation parameters).
//
// EffectMain draws nothing: frames are rendered by the GPU filter (SDK_ProcAmp_GPU.cpp), which sees
// only the parameter values. No exception leaves EffectMain: a suite the scoper cannot acquire
// becomes the command's result (A_Err_MISSING_SUITE), anything else an internal error.
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "ReframeLog.h"
#include "SDK_ProcAmp.h"
#include "SDK_ProcAmp_Strings.h"
#include "effect_sdk/AEFX_SuiteScoper.h"

// ---- presets --------------------------------------------------------------------------------

namespace {
// Builds one preset cell with both reserved fields at zero, so P(-90, 138, 1.0) holds tilt -90,
// FOV 138 and eyez 1.0 in the field order of PresetEntry.
constexpr PresetEntry P(float tilt, float fov, float eyez) { return {0.f, tilt, 0.f, fov, eyez}; }
// One projection row over the twelve resolutions: 16:9-like, 9:16 (2 and 8) and 3:4 (6) FOVs.
#define PRESET_ROW(tilt, eyez, f, f916, f34)                                                               \
    {                                                                                                      \
        P(tilt, f, eyez), P(tilt, f916, eyez), P(tilt, f, eyez), P(tilt, f, eyez), P(tilt, f, eyez),       \
            P(tilt, f34, eyez), P(tilt, f, eyez), P(tilt, f916, eyez), P(tilt, f, eyez), P(tilt, f, eyez), \
            P(tilt, f, eyez), P(tilt, f, eyez)                                                             \
    }

// A fixed slider whose slider range is its valid range, starting at its default.
void SetFixedSlider(PF_FixedSliderDef& fd, PF_Fixed min, PF_Fixed max, PF_Fixed dephault, A_short precision) {
    // The valid range and the slider range get the same bounds, so the slider covers every value
    // the parameter accepts. The value is set to the default so a new instance starts there.
    fd.valid_min = fd.slider_min = min;
    fd.valid_max = fd.slider_max = max;
    fd.value = fd.dephault = dephault;
    fd.precision = precision;
    fd.display_flags = 0;
}
}  // namespace

// Rows are indexed by projection value minus one and columns by resolution value minus one (see
// UserChangedParam). For example, Wide (3) at resolution 2 (1080x1920) reads row 2, column 1, the
// 9:16 cell: tilt 0, FOV 90, eyez 0.6.
const PresetEntry cameraEffectSettingMap[kProjectionCount][kResolutionCount] = {
    PRESET_ROW(0.f, 1.8f, 75.f, 110.f, 87.f),      // Crystal Ball
    PRESET_ROW(-90.f, 1.0f, 138.f, 147.f, 147.f),  // Asteroid
    PRESET_ROW(0.f, 0.6f, 60.f, 90.f, 72.f),       // Wide
    PRESET_ROW(0.f, 0.5f, 78.f, 110.f, 95.f),      // Ultra Wide
    PRESET_ROW(0.f, 0.2f, 80.f, 112.f, 97.f),      // Dewarping
};
#undef PRESET_ROW

// Worked example: 1.8f times 65536 is about 117964.8; adding 0.5 gives 117965.3, which truncates
// to 117965 (0x1CCCD). That is why kEyezMax equals what the Crystal Ball preset writes.
PF_Fixed FloatToFixedRounded(float value) {
    // NaN fails every comparison below, and casting it to an integer is undefined, so it is turned
    // into 0 before any arithmetic.
    if (std::isnan(value)) return 0;
    float scaled = value * 65536.0f;
    double d = static_cast<double>(scaled);
    // Adding plus or minus 0.5 before the truncating cast rounds half away from zero. For example,
    // -0.6 becomes -39321.6, then -39322.1, which casts to -39322.
    d += (value >= 0.f) ? 0.5 : -0.5;
    // The range is checked in double because converting an out-of-range double to a 32-bit integer
    // is undefined. For example, 40000 degrees gives about 2.62e9 and saturates to the maximum.
    if (d >= 2147483647.0) return std::numeric_limits<PF_Fixed>::max();
    if (d <= -2147483648.0) return std::numeric_limits<PF_Fixed>::min();
    return static_cast<PF_Fixed>(d);
}

// ---- handles --------------------------------------------------------------------------------

template <typename T>
LockedHandle<T>::LockedHandle(const PF_InData* in_data, PF_Handle h) : h_(h) {
    // If any piece is missing, suite_ stays null and ptr_ stays null, so the object tests false
    // and the destructor does nothing.
    if (!h || !in_data || !in_data->pica_basicP || !in_data->pica_basicP->AcquireSuite) return;
    basic_ = in_data->pica_basicP;
    const void* s = nullptr;
    // Each LockedHandle acquires its own handle suite here and releases it in the destructor, so
    // every successful acquire is paired with exactly one release.
    if (basic_->AcquireSuite(kPFHandleSuite, kPFHandleSuiteVersion1, &s) != A_Err_NONE || !s) return;
    suite_ = static_cast<const PF_HandleSuite1*>(s);
    // A failed lock leaves ptr_ null. The destructor then skips the unlock but still releases the
    // suite.
    if (suite_->host_lock_handle) ptr_ = static_cast<T*>(suite_->host_lock_handle(h));
}
template <typename T>
LockedHandle<T>::~LockedHandle() {
    if (!suite_) return;
    // The handle is unlocked only if the lock succeeded. The suite is released whenever it was
    // acquired.
    if (ptr_ && suite_->host_unlock_handle) suite_->host_unlock_handle(h_);
    if (basic_->ReleaseSuite) basic_->ReleaseSuite(kPFHandleSuite, kPFHandleSuiteVersion1);
}
// The member templates are defined only in this file, so these explicit instantiations are what
// other files that use the two record types link against.
template class LockedHandle<SequenceSizeData>;
template class LockedHandle<GlobalSuites>;

// A handle written into out_data during the current command (as SequenceSetup and GlobalSetup do)
// takes precedence over the one the host passed in.
PF_Handle SequenceHandle(const PF_InData* in_data, const PF_OutData* out_data) {
    if (out_data && out_data->sequence_data) return out_data->sequence_data;
    return in_data ? in_data->sequence_data : nullptr;
}
PF_Handle GlobalHandle(const PF_InData* in_data, const PF_OutData* out_data) {
    if (out_data && out_data->global_data) return out_data->global_data;
    return in_data ? in_data->global_data : nullptr;
}

// ---- global set-up / set-down -----------------------------------------------------------------

static void AcquireGlobalSuites(SPBasicSuite* basic, GlobalSuites* g) {
    // Each suite pointer is stored only when its acquire returns A_Err_NONE; otherwise it stays
    // null. GlobalSetdown releases exactly the non-null ones, which keeps acquire and release
    // paired. s is reset before each call so no earlier result is carried over.
    const void* s = nullptr;
    if (basic->AcquireSuite(kPrSDKSequenceInfoSuite, kPrSDKSequenceInfoSuiteVersion, &s) == A_Err_NONE)
        g->sequenceInfoSuite = static_cast<const PrSDKSequenceInfoSuite*>(s);
    s = nullptr;
    if (basic->AcquireSuite(kPFUtilitySuite, kPFUtilitySuiteVersion, &s) == A_Err_NONE)
        g->utilitySuite = static_cast<const PF_UtilitySuite*>(s);
    s = nullptr;
    if (basic->AcquireSuite(kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3, &s) == A_Err_NONE)
        g->paramUtilsSuite = static_cast<const PF_ParamUtilsSuite3*>(s);
}

PF_Err GlobalSetup(PF_InData* in_data, PF_OutData* out_data) {
    out_data->my_version = 0x00080000;

    // In Premiere, the list of supported pixel formats is cleared and then only VUYA_4444_32f is
    // added.
    if (in_data->appl_id == PF_APPL_ID_PREMIERE) {
        // If the scoper cannot acquire its suite, it throws; EffectMain turns that into the
        // command's result.
        AEFX_SuiteScoper<PF_PixelFormatSuite1> pixelFormatSuite(in_data, kPFPixelFormatSuite,
                                                                kPFPixelFormatSuiteVersion1, out_data);
        if (pixelFormatSuite->ClearSupportedPixelFormats)
            pixelFormatSuite->ClearSupportedPixelFormats(in_data->effect_ref);
        if (pixelFormatSuite->AddSupportedPixelFormat)
            pixelFormatSuite->AddSupportedPixelFormat(in_data->effect_ref, PrPixelFormat_VUYA_4444_32f);
    }

    // PF_OutFlag_SEND_UPDATE_PARAMS_UI is what makes the host send PF_Cmd_UPDATE_PARAMS_UI, the
    // command that UpdateParameterUI handles.
    out_data->out_flags |= PF_OutFlag_USE_OUTPUT_EXTENT | PF_OutFlag_PIX_INDEPENDENT | PF_OutFlag_DEEP_COLOR_AWARE |
                           PF_OutFlag_SEND_UPDATE_PARAMS_UI;
    out_data->out_flags2 |= PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG | PF_OutFlag2_PRESERVES_FULLY_OPAQUE_PIXELS |
                            PF_OutFlag2_FLOAT_COLOR_AWARE | PF_OutFlag2_SUPPORTS_THREADED_RENDERING;
    RF_LOG(24, "out_flags 0x%x, out_flags2 0x%x\n", out_data->out_flags, out_data->out_flags2);

    AEFX_SuiteScoper<PF_HandleSuite1> handleSuite(in_data, kPFHandleSuite, kPFHandleSuiteVersion1, out_data);
    // Without a handle there is nowhere to keep the suites, so set-up fails with an error.
    PF_Handle h = handleSuite->host_new_handle ? handleSuite->host_new_handle(sizeof(GlobalSuites)) : nullptr;
    if (!h) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    void* mem = handleSuite->host_lock_handle ? handleSuite->host_lock_handle(h) : nullptr;
    if (mem) {
        // Placement new zeroes the three pointers, so a suite that is not acquired reads as null.
        // UpdateSequenceSize and GlobalSetdown test for that.
        auto* g = new (mem) GlobalSuites{};
        if (in_data->pica_basicP && in_data->pica_basicP->AcquireSuite) AcquireGlobalSuites(in_data->pica_basicP, g);
        // The handle is published only after it has been filled. If the lock fails, the handle is
        // disposed and set-up still succeeds with no global data; later LockedHandle<GlobalSuites>
        // objects then test false and their commands do nothing.
        out_data->global_data = h;
        if (handleSuite->host_unlock_handle) handleSuite->host_unlock_handle(h);
    } else if (handleSuite->host_dispose_handle) {
        // A handle that cannot be locked is of no use to anyone: give it back.
        handleSuite->host_dispose_handle(h);
    }
    return PF_Err_NONE;
}

PF_Err GlobalSetdown(PF_InData* in_data, PF_OutData* out_data) {
    RF_LOG(24, "GlobalSetdown\n");
    AEFX_SuiteScoper<PF_HandleSuite1> handleSuite(in_data, kPFHandleSuite, kPFHandleSuiteVersion1, out_data);
    PF_Handle h = GlobalHandle(in_data, out_data);
    // Suites are released only when the record can be locked, and only those it records as
    // non-null. The record is zeroed so a stale pointer cannot be released twice.
    if (h) {
        auto* g =
            handleSuite->host_lock_handle ? static_cast<GlobalSuites*>(handleSuite->host_lock_handle(h)) : nullptr;
        SPBasicSuite* basic = in_data->pica_basicP;
        if (g && basic && basic->ReleaseSuite) {
            if (g->sequenceInfoSuite) basic->ReleaseSuite(kPrSDKSequenceInfoSuite, kPrSDKSequenceInfoSuiteVersion);
            if (g->utilitySuite) basic->ReleaseSuite(kPFUtilitySuite, kPFUtilitySuiteVersion);
            if (g->paramUtilsSuite) basic->ReleaseSuite(kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
            *g = GlobalSuites{};
        }
        if (g && handleSuite->host_unlock_handle) handleSuite->host_unlock_handle(h);
        // The handle is disposed and global_data cleared even if the lock failed.
        if (handleSuite->host_dispose_handle) handleSuite->host_dispose_handle(h);
        out_data->global_data = nullptr;
    }
    return PF_Err_NONE;
}

// ---- parameters ---------------------------------------------------------------------------------

namespace {

// The platform's ordered list of preferred languages; this platform has no user setting for it.
const char* const kPreferredLanguages[] = {"en"};

// Label of a parameter: the localized text, or the default when the lookup fails.
const char* LabelText(const char* key, int id) {
    // Falls back to the built-in text for the id when the localized lookup returns null.
    const char* t = GetStringInterPtr(key, id);
    return t ? t : GetStringPtr(id);
}

struct ParamSpec {
    PF_ParamType type;
    const char* key;
    int stringId;
    A_long flags;
    A_long uiFlags;
};

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data) {
    for (const char* lang : kPreferredLanguages) RF_LOG(40, "支持的languages:%s\n", lang);
    RF_LOG(40, "当前语言currentLanguage:%s\n", kPreferredLanguages[0]);

    // Indexed by parameter id. Entry 0, the input layer, is never added because the loop starts at
    // 1.
    static const ParamSpec specs[REFRAME_NUM_PARAMS] = {
        {PF_Param_LAYER, nullptr, 0, 0, 0},
        {PF_Param_POPUP, "Str_Resolution", StrID_Resolution, PF_ParamFlag_SUPERVISE, 0},
        {PF_Param_POINT, "Str_Resolution_Custom", StrID_Resolution_Custom, 0, 0},
        {PF_Param_GROUP_START, "Str_Camera_Setting", StrID_Camera_Setting, 0, 0},
        {PF_Param_POPUP, "Str_Camera_Projection", StrID_Camera_Projection,
         PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_INTERP, PF_PUI_STD_CONTROL_ONLY},
        {PF_Param_ANGLE, "Str_Camera_Pan", StrID_Camera_Pan, 0, 0},
        {PF_Param_ANGLE, "Str_Camera_Tilt", StrID_Camera_Tilt, 0, 0},
        {PF_Param_ANGLE, "Str_Camera_Roll", StrID_Camera_Roll, 0, 0},
        {PF_Param_FIX_SLIDER, "Str_Camera_Fov", StrID_Camera_Fov, PF_ParamFlag_SUPERVISE, 0},
        {PF_Param_FIX_SLIDER, "Str_Camera_Eyez", StrID_Camera_Eyez, PF_ParamFlag_SUPERVISE, 0},
        {PF_Param_GROUP_END, nullptr, 0, 0, 0},
        {PF_Param_GROUP_START, "Str_Source_Setting", StrID_Source_Setting, PF_ParamFlag_START_COLLAPSED,
         PF_PUI_DISABLED},
        {PF_Param_ANGLE, "Str_Source_Pan", StrID_Source_Pan, 0, PF_PUI_DISABLED},
        {PF_Param_ANGLE, "Str_Source_Tilt", StrID_Source_Tilt, 0, PF_PUI_DISABLED},
        {PF_Param_ANGLE, "Str_Source_Roll", StrID_Source_Roll, 0, PF_PUI_DISABLED},
        {PF_Param_GROUP_END, nullptr, 0, 0, 0},
    };

    // Parameters are appended in id order, so each one's position equals its id; the GPU filter
    // relies on this when it reads id - 1.
    for (int id = 1; id < REFRAME_NUM_PARAMS; ++id) {
        const ParamSpec& s = specs[id];
        PF_ParamDef def;
        // The definition is zeroed so every field not set below starts at 0. For the point, that
        // means a default of (0, 0), which UpdateParameterUI later replaces with the sequence
        // size.
        std::memset(&def, 0, sizeof(def));
        def.param_type = s.type;
        def.id = id;
        def.flags = s.flags;
        def.ui_flags = s.uiFlags;
        if (s.key) CopyBoundedText(def.name, sizeof(def.name), LabelText(s.key, s.stringId));
        switch (id) {
        case REFRAME_RESOLUTION:
            def.u.pd.num_choices = kResolutionCount;
            // Resolution starts at Custom (12) and projection at Wide (3).
            def.u.pd.dephault = kResolutionCustom;
            def.u.pd.value = kResolutionCustom;
            def.u.pd.namesptr = LabelText("Str_Resolution_Choices", StrID_Resolution_Choices);
            break;
        case REFRAME_CUSTOM:
            // With restrict_bounds at 0, the point is not kept inside the layer; it holds an
            // output size in pixels, not a position.
            def.u.td.restrict_bounds = 0;
            break;
        case REFRAME_PROJECTION:
            def.u.pd.num_choices = kProjectionCount;
            def.u.pd.dephault = kProjectionWide;
            def.u.pd.value = kProjectionWide;
            def.u.pd.namesptr = LabelText("Str_Camera_Projection_Choices", StrID_Camera_Projection_Choices);
            break;
        case REFRAME_FOV:
            // The precision gives one decimal place for FOV and two for eyez.
            SetFixedSlider(def.u.fd, kFovMin, kFovMax, kFovDefault, 1);
            break;
        case REFRAME_EYEZ:
            SetFixedSlider(def.u.fd, kEyezMin, kEyezMax, kEyezDefault, 2);
            break;
        default:
            break;  // angles and groups: zero values and defaults
        }
        // add_param is checked on every pass. The first error is returned at once, and parameters
        // already added stay added.
        if (!in_data->inter.add_param) return PF_Err_BAD_CALLBACK_PARAM;
        PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &def);
        if (err != PF_Err_NONE) return err;
    }
    // The count includes the input layer: 16.
    out_data->num_params = REFRAME_NUM_PARAMS;
    RF_LOG(24, "num_params %d\n", out_data->num_params);
    return PF_Err_NONE;
}

// ---- sequence data ------------------------------------------------------------------------------

PF_Err SequenceSetdown(PF_InData* in_data, PF_OutData* out_data) {
    AEFX_SuiteScoper<PF_HandleSuite1> handleSuite(in_data, kPFHandleSuite, kPFHandleSuiteVersion1, out_data);
    // Only the handle in out_data is disposed and cleared.
    if (out_data->sequence_data) {
        if (handleSuite->host_dispose_handle) handleSuite->host_dispose_handle(out_data->sequence_data);
        out_data->sequence_data = nullptr;
    }
    return PF_Err_NONE;
}

PF_Err SequenceSetup(PF_InData* in_data, PF_OutData* out_data) {
    // Any record already in out_data is disposed first, so a repeated set-up does not leave two
    // records.
    SequenceSetdown(in_data, out_data);
    bool made = false;
    {
        AEFX_SuiteScoper<PF_HandleSuite1> handleSuite(in_data, kPFHandleSuite, kPFHandleSuiteVersion1, out_data);
        PF_Handle h = handleSuite->host_new_handle ? handleSuite->host_new_handle(sizeof(SequenceSizeData)) : nullptr;
        if (h) {
            void* mem = handleSuite->host_lock_handle ? handleSuite->host_lock_handle(h) : nullptr;
            if (mem) {
                // Width and height start at 0, so the first UpdateSequenceSize sees a change and
                // sets sizeChanged.
                new (mem) SequenceSizeData{};  // borders included: no overlay drawn yet
                out_data->sequence_data = h;
                if (handleSuite->host_unlock_handle) handleSuite->host_unlock_handle(h);
                made = true;
            } else if (handleSuite->host_dispose_handle) {
                handleSuite->host_dispose_handle(h);
            }
        }
    }
    // The size is read after the block has closed the handle-suite scoper; UpdateSequenceSize
    // locks the new record through its own LockedHandle.
    if (made) UpdateSequenceSize(in_data, out_data);
    return PF_Err_NONE;
}

void UpdateSequenceSize(PF_InData* in_data, PF_OutData* out_data) {
    LockedHandle<GlobalSuites> g(in_data, GlobalHandle(in_data, out_data));
    LockedHandle<SequenceSizeData> seq(in_data, SequenceHandle(in_data, out_data));
    if (!g || !seq) return;
    // If either record or any needed suite function is missing, the stored size and flags are left
    // untouched.
    if (!g->utilitySuite || !g->utilitySuite->GetContainingTimelineID || !g->sequenceInfoSuite ||
        !g->sequenceInfoSuite->GetFrameRect)
        return;
    PrTimelineID timeline = 0;
    if (g->utilitySuite->GetContainingTimelineID(in_data->effect_ref, &timeline) != A_Err_NONE) return;
    prRect rect{};
    if (g->sequenceInfoSuite->GetFrameRect(timeline, &rect) != A_Err_NONE) return;
    // The size comes from the frame rectangle: left 0, right 1920, top 0 and bottom 1080 give 1920
    // by 1080.
    int32_t w = rect.right - rect.left;
    int32_t h = rect.bottom - rect.top;
    // sizeChanged is cleared on every successful read, so it is 1 only after the read in which the
    // size moved. If a query fails, it keeps its earlier value.
    seq->sizeChanged = 0;
    if (w != seq->width || h != seq->height) {
        seq->width = w;
        seq->height = h;
        seq->sizeChanged = 1;
        RF_LOG(24, "Sequence size %d, %d, Video size %d, %d\n", w, h, in_data->width, in_data->height);
    }
}

// ---- parameter reactions ----------------------------------------------------------------------

namespace {
int ClampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Marks the value as changed so the host takes the new value from the params array.
void SetFixed(PF_ParamDef* p, PF_Fixed v) {
    p->u.fd.value = v;
    p->change_flags = PF_ChangeFlag_CHANGED_VALUE;
}
}  // namespace

PF_Err UserChangedParam(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                        const PF_UserChangedParamExtra* extra) {
    LockedHandle<SequenceSizeData> seq(in_data, SequenceHandle(in_data, out_data));
    if (!seq || !params || !extra) return PF_Err_NONE;
    // The popups cannot hold other values; clamp so a broken host cannot index past the table.
    int r = ClampInt(params[REFRAME_RESOLUTION]->u.pd.value, 1, kResolutionCount);
    int p = ClampInt(params[REFRAME_PROJECTION]->u.pd.value, 1, kProjectionCount);
    const PresetEntry& entry = cameraEffectSettingMap[p - 1][r - 1];
    // Cleared on every change and set only by a resolution change. UpdateParameterUI reads it and
    // clears it again.
    seq->resolutionChanged = 0;

    PF_ParamDef* fov = params[REFRAME_FOV];
    PF_ParamDef* eyez = params[REFRAME_EYEZ];
    switch (extra->param_index) {
    case REFRAME_RESOLUTION:
        seq->resolutionChanged = 1;
        // A resolution change also loads the preset, exactly as a projection change does.
        [[fallthrough]];
    case REFRAME_PROJECTION: {
        SetFixed(fov, FloatToFixedRounded(entry.fovDegree));
        SetFixed(eyez, FloatToFixedRounded(entry.eyez));
        PF_Fixed tilt = FloatToFixedRounded(entry.tiltDegree);
        // Tilt is written only when the preset's tilt is nonzero, which is the Asteroid row at
        // -90. Other presets leave the current tilt as it is.
        if (tilt != 0) {
            // Angles are 16.16 as well: -90 becomes -5898240.
            params[REFRAME_TILT]->u.ad.value = tilt;
            params[REFRAME_TILT]->change_flags = PF_ChangeFlag_CHANGED_VALUE;
        }
        RF_LOG(40, "resolutionValue %d, projectionValue %d\n", r, p);
        break;
    }
    case REFRAME_FOV:
        RF_LOG(40, "fov value %d, dephault %d, %f, %f\n", fov->u.fd.value, kFovDefault, fov->u.fd.value / 65536.0,
               kFovDefault / 65536.0);
        // A value exactly equal to kFovDefault (60.01) is replaced by the preset FOV for the
        // current pair, for example 75 for Crystal Ball at resolution 1. No preset FOV equals
        // 60.01, so a loaded preset is never mistaken for the default.
        if (fov->u.fd.value == kFovDefault) SetFixed(fov, FloatToFixedRounded(entry.fovDegree));
        break;
    case REFRAME_EYEZ:
        RF_LOG(40, "eyez value %d, dephault %d, %f, %f\n", eyez->u.fd.value, kEyezDefault, eyez->u.fd.value / 65536.0,
               kEyezDefault / 65536.0);
        // Eyez works the same way: exactly 0.601 is replaced by the preset eyez, for example 1.8
        // for Crystal Ball. No preset equals 0.601.
        if (eyez->u.fd.value == kEyezDefault) SetFixed(eyez, FloatToFixedRounded(entry.eyez));
        break;
    default:
        break;
    }
    return PF_Err_NONE;
}

PF_Err UpdateParameterUI(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[]) {
    LockedHandle<GlobalSuites> g(in_data, GlobalHandle(in_data, out_data));
    LockedHandle<SequenceSizeData> seq(in_data, SequenceHandle(in_data, out_data));
    if (!g || !seq || !params) return PF_Err_NONE;

    // Changes are made on copies and handed to PF_UpdateParamUI one index at a time; the host's
    // params array is never written.
    PF_ParamDef copies[REFRAME_NUM_PARAMS];
    for (int i = 0; i < REFRAME_NUM_PARAMS; ++i) copies[i] = *params[i];
    auto update = [&](int index) {
        if (g->paramUtilsSuite && g->paramUtilsSuite->PF_UpdateParamUI)
            g->paramUtilsSuite->PF_UpdateParamUI(in_data->effect_ref, index, &copies[index]);
    };
    auto setPointToSequence = [&](PF_ParamDef& point) {
        // The sequence size is stored as 16.16: a width of 1920 becomes 125829120.
        point.u.td.x_value = seq->width << 16;
        point.u.td.y_value = seq->height << 16;
        point.change_flags = PF_ChangeFlag_CHANGED_VALUE;
    };

    const int resolution = params[REFRAME_RESOLUTION]->u.pd.value;
    PF_ParamDef& point = copies[REFRAME_CUSTOM];
    // After a resolution change, Original (11) disables the camera parameters 3 to 9 and enables
    // the source parameters 11 to 14; any other value does the reverse. The group ends, 10 and 15,
    // are not touched.
    if (seq->resolutionChanged == 1) {
        const bool original = resolution == kResolutionOriginal;
        for (int i = REFRAME_CAMERA_GROUP; i <= REFRAME_EYEZ; ++i) {
            if (original)
                copies[i].ui_flags |= PF_PUI_DISABLED;
            else
                copies[i].ui_flags &= ~PF_PUI_DISABLED;
        }
        for (int i = REFRAME_SOURCE_GROUP; i <= REFRAME_SOURCE_ROLL; ++i) {
            if (original)
                copies[i].ui_flags &= ~PF_PUI_DISABLED;
            else
                copies[i].ui_flags |= PF_PUI_DISABLED;
        }
        // These are exactly the indices whose flags were changed above.
        for (int i : {3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14}) update(i);
        // The custom point is shown, and reset to the sequence size, only at Custom.
        if (resolution == kResolutionCustom) {
            point.ui_flags &= ~PF_PUI_INVISIBLE;
            setPointToSequence(point);
        } else {
            point.ui_flags |= PF_PUI_INVISIBLE;
        }
        update(REFRAME_CUSTOM);
    } else {
        // With no resolution change, the sequence size is read again. If it moved, the point
        // follows it, and its visibility is set again from the resolution.
        UpdateSequenceSize(in_data, out_data);
        if (seq->sizeChanged == 1) {
            if (resolution != kResolutionCustom)
                point.ui_flags |= PF_PUI_INVISIBLE;
            else
                point.ui_flags &= ~PF_PUI_INVISIBLE;
            setPointToSequence(point);
            update(REFRAME_CUSTOM);
        } else if (params[REFRAME_CUSTOM]->u.td.x_value == 0 && params[REFRAME_CUSTOM]->u.td.y_value == 0) {
            setPointToSequence(point);
            update(REFRAME_CUSTOM);
        }
    }
    // The flag is cleared on every path. Every call asks the host to refresh the UI and render
    // again.
    seq->resolutionChanged = 0;
    out_data->out_flags |= PF_OutFlag_REFRESH_UI | PF_OutFlag_FORCE_RERENDER;
    return PF_Err_NONE;
}

// ---- entry --------------------------------------------------------------------------------------

static std::once_flag onceToken;

extern "C" __attribute__((visibility("default"))) PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data,
                                                                    PF_OutData* out_data, PF_ParamDef* params[],
                                                                    PF_LayerDef* output, void* extra) {
    try {
        // The log file is opened once per process, on the first command, even if several threads
        // arrive at once.
        std::call_once(onceToken, [] { openLogFile("reframe"); });
        RF_LOG(24, "cmd %d\n", static_cast<int>(cmd));
        // Every command handler dereferences both records, so both are required.
        if (!in_data || !out_data) return PF_Err_BAD_CALLBACK_PARAM;
        switch (cmd) {
        case PF_Cmd_GLOBAL_SETUP:
            return GlobalSetup(in_data, out_data);
        case PF_Cmd_GLOBAL_SETDOWN:
            return GlobalSetdown(in_data, out_data);
        case PF_Cmd_PARAMS_SETUP:
            return ParamsSetup(in_data, out_data);
        case PF_Cmd_SEQUENCE_SETUP:
            return SequenceSetup(in_data, out_data);
        case PF_Cmd_SEQUENCE_SETDOWN:
            return SequenceSetdown(in_data, out_data);
        case PF_Cmd_USER_CHANGED_PARAM:
            return UserChangedParam(in_data, out_data, params, static_cast<const PF_UserChangedParamExtra*>(extra));
        case PF_Cmd_UPDATE_PARAMS_UI:
            return UpdateParameterUI(in_data, out_data, params);
        case PF_Cmd_EVENT:
            return HandleEvent(in_data, out_data, params, output, static_cast<PF_EventExtra*>(extra));
        // Any other command, render commands included, returns success without doing any work.
        default:
            return PF_Err_NONE;
        }
    } catch (const AEFX_SuiteError& e) {
        // The suite error is caught first, so the scoper's own error code becomes the result
        // rather than the generic error.
        return e.err;
    } catch (const std::bad_alloc&) {
        return PF_Err_OUT_OF_MEMORY;
    } catch (...) {
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
}
