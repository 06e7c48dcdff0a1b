// Shared declarations of the reframe effect: parameter ids, the global and sequence data records,
// the output-resolution table, the projection presets and the 16.16 conversion.
//
// Parameter 0 is the host's input layer; the effect adds parameters 1 to 15, each with its id equal
// to its position. The GPU filter reads the same parameters at index id - 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effect_sdk/AE_Effect.h"
#include "effect_sdk/AE_EffectSuites.h"

enum ReframeParam : int {
    REFRAME_INPUT = 0,
    REFRAME_RESOLUTION = 1,  // popup, 1..12
    REFRAME_CUSTOM = 2,      // point, output size in pixels for "Custom"
    REFRAME_CAMERA_GROUP = 3,
    REFRAME_PROJECTION = 4,  // popup, 1..5
    REFRAME_PAN = 5,         // angle, degrees
    REFRAME_TILT = 6,
    REFRAME_ROLL = 7,
    REFRAME_FOV = 8,   // fixed slider, degrees
    REFRAME_EYEZ = 9,  // fixed slider, eye position in sphere radii
    REFRAME_CAMERA_GROUP_END = 10,
    REFRAME_SOURCE_GROUP = 11,
    REFRAME_SOURCE_PAN = 12,  // angles used at "Original"
    REFRAME_SOURCE_TILT = 13,
    REFRAME_SOURCE_ROLL = 14,
    REFRAME_SOURCE_GROUP_END = 15,
    REFRAME_NUM_PARAMS = 16,
};

enum ReframeResolution : int {
    kResolution1080p16x9 = 1,
    kResolutionOriginal = 11,
    kResolutionCustom = 12,
    kResolutionCount = 12,
};

enum ReframeProjection : int {
    kProjectionCrystalBall = 1,
    kProjectionAsteroid = 2,
    kProjectionWide = 3,
    kProjectionUltraWide = 4,
    kProjectionDewarping = 5,
    kProjectionCount = 5,
};

struct ResolutionSize {
    int32_t width, height;
};
// Output sizes of resolution values 1 to 10.
inline constexpr ResolutionSize kResolutionSizes[10] = {
    {1920, 1080}, {1080, 1920}, {1080, 1080}, {2538, 1080}, {1440, 1080},
    {1080, 1440}, {3840, 2160}, {2160, 3840}, {2160, 2160}, {3840, 1634},
};

// Declared parameter values (16.16).
inline constexpr PF_Fixed kFovMin = 0x00010000;      // 1 degree
inline constexpr PF_Fixed kFovMax = 0x00B20000;      // 178 degrees
inline constexpr PF_Fixed kFovDefault = 0x003C028F;  // 60.01: a hair off the Wide preset
inline constexpr PF_Fixed kEyezMin = 0;
// 1.8 rounded, so that the Crystal Ball preset (which writes 1.8 rounded) lies inside the range.
inline constexpr PF_Fixed kEyezMax = 0x0001CCCD;
inline constexpr PF_Fixed kEyezDefault = 0x000099DB;  // 0.601

// Global data, one per plug-in load: the suites acquired at global set-up.
struct GlobalSuites {
    const PrSDKSequenceInfoSuite* sequenceInfoSuite;
    const PF_UtilitySuite* utilitySuite;
    const PF_ParamUtilsSuite3* paramUtilsSuite;
};
static_assert(sizeof(GlobalSuites) == 24);

// Sequence data, one per applied instance. `bordersDrawn` uses the record's padding byte: the
// border fields hold window positions only once an overlay has been drawn.
struct SequenceSizeData {
    int32_t width;
    int32_t height;
    uint8_t sizeChanged;
    uint8_t resolutionChanged;
    uint8_t bordersDrawn;
    uint8_t reserved;
    float borderLeft;
    float borderRight;
    float borderTop;
    float borderBottom;
};
static_assert(sizeof(SequenceSizeData) == 28);
static_assert(offsetof(SequenceSizeData, borderLeft) == 12);

// Projection preset: FOV, correction value and tilt for a (projection, resolution) pair.
struct PresetEntry {
    float reserved0;
    float tiltDegree;
    float reserved1;
    float fovDegree;
    float eyez;
};
extern const PresetEntry cameraEffectSettingMap[kProjectionCount][kResolutionCount];

// 16.16 with rounding half away from zero: value x 65536 in float, widened, +-0.5, truncated.
// Values beyond the 16.16 range saturate.
PF_Fixed FloatToFixedRounded(float value);
inline double FixedToDouble(PF_Fixed v) { return v / 65536.0; }

// Sequence and global data through the handle suite (null when a handle or the suite is missing).
// The pointer stays valid while the object lives.
template <typename T>
class LockedHandle {
public:
    LockedHandle(const PF_InData* in_data, PF_Handle h);
    ~LockedHandle();
    LockedHandle(const LockedHandle&) = delete;
    LockedHandle& operator=(const LockedHandle&) = delete;
    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    SPBasicSuite* basic_ = nullptr;
    const PF_HandleSuite1* suite_ = nullptr;
    PF_Handle h_ = nullptr;
    T* ptr_ = nullptr;
};

// The handle of this instance's sequence data (the output record's, else the input record's).
PF_Handle SequenceHandle(const PF_InData* in_data, const PF_OutData* out_data);
PF_Handle GlobalHandle(const PF_InData* in_data, const PF_OutData* out_data);

// Commands of EffectMain (SDK_ProcAmp_CPU.cpp).
PF_Err GlobalSetup(PF_InData* in_data, PF_OutData* out_data);
PF_Err GlobalSetdown(PF_InData* in_data, PF_OutData* out_data);
PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data);
PF_Err SequenceSetup(PF_InData* in_data, PF_OutData* out_data);
PF_Err SequenceSetdown(PF_InData* in_data, PF_OutData* out_data);
void UpdateSequenceSize(PF_InData* in_data, PF_OutData* out_data);
PF_Err UserChangedParam(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                        const PF_UserChangedParamExtra* extra);
PF_Err UpdateParameterUI(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[]);

// Overlay (SDK_ProcAmp_UI.cpp).
struct OverlaySegment {
    float x0, y0, x1, y1;
};
inline constexpr int kOverlaySegments = 26;
inline constexpr float kOverlayLineWidth = 1.92f;
ResolutionSize ResolutionFromParams(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[]);
void LinePoint(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EventExtra* event,
               OverlaySegment segments[kOverlaySegments], float* lineWidth);
void DrawHandles(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EventExtra* event);
PF_Err HandleEvent(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output,
                   PF_EventExtra* event);

// Hit zones of the overlay.
enum HandleZone : int {
    kZoneNone = 0,
    kZonePanTilt = 1,
    kZoneRollLeft = 2,
    kZoneRollRight = 3,
    kZoneFov = 4,
    kZoneEyezTopLeft = 5,
    kZoneEyezBottomLeft = 6,
    kZoneEyezTopRight = 7,
    kZoneEyezBottomRight = 8,
};
HandleZone ClassifyZone(const SequenceSizeData& seq, float x, float y);

extern "C" PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                             PF_LayerDef* output, void* extra);
