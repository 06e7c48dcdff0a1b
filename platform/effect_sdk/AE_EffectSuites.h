// Host suites an effect acquires through SPBasicSuite::AcquireSuite(name, version, &suite):
// pixel formats, memory handles, sequence information, utility, parameter utilities, custom UI,
// the drawing suites and the overlay theme. Each suite is a record of function pointers that the
// host fills; names and versions are the strings and numbers the effect asks for.
#pragma once

#include "effect_sdk/AE_Effect.h"

// Premiere rectangle: four signed 16-bit values.
struct prRect {
    int16_t top, left, bottom, right;
};

#define kPFPixelFormatSuite "PF Pixel Format Suite"
#define kPFPixelFormatSuiteVersion1 1
struct PF_PixelFormatSuite1 {
    PF_Err (*ClearSupportedPixelFormats)(PF_ProgPtr effect_ref);
    PF_Err (*AddSupportedPixelFormat)(PF_ProgPtr effect_ref, PrPixelFormat pixel_format);
};
// Premiere's BGRA 32-bit float CPU format ('V','U','y','a' from the lowest byte up).
constexpr PrPixelFormat PrPixelFormat_VUYA_4444_32f = 0x61795556;

#define kPFHandleSuite "PF Handle Suite"
#define kPFHandleSuiteVersion1 2
struct PF_HandleSuite1 {
    PF_Handle (*host_new_handle)(A_u_longlong size);
    void* (*host_lock_handle)(PF_Handle h);
    void (*host_unlock_handle)(PF_Handle h);
    void (*host_dispose_handle)(PF_Handle h);
    A_u_longlong (*host_get_handle_size)(PF_Handle h);
};

#define kPrSDKSequenceInfoSuite "MediaCore Sequence Info Suite"
#define kPrSDKSequenceInfoSuiteVersion 6
struct PrSDKSequenceInfoSuite {
    A_Err (*GetFrameRect)(PrTimelineID timeline, prRect* out_rect);
};

#define kPFUtilitySuite "PF Utility Suite"
#define kPFUtilitySuiteVersion 11
struct PF_UtilitySuite {
    A_Err (*GetContainingTimelineID)(PF_ProgPtr effect_ref, PrTimelineID* out_timeline);
};

#define kPFParamUtilsSuite "PF Param Utils Suite"
#define kPFParamUtilsSuiteVersion3 3
struct PF_ParamUtilsSuite3 {
    PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, PF_ParamIndex index, const PF_ParamDef* def);
};

// Drawing: opaque references handed out by the host.
struct _DRAWBOT_Object;
using DRAWBOT_ObjectRef = _DRAWBOT_Object*;
using DRAWBOT_DrawRef = _DRAWBOT_Object*;
using DRAWBOT_SupplierRef = _DRAWBOT_Object*;
using DRAWBOT_SurfaceRef = _DRAWBOT_Object*;
using DRAWBOT_PathRef = _DRAWBOT_Object*;
using DRAWBOT_PenRef = _DRAWBOT_Object*;
struct DRAWBOT_ColorRGBA {
    float red, green, blue, alpha;
};

#define kPFEffectCustomUISuite "PF Effect Custom UI Suite"
#define kPFEffectCustomUISuiteVersion1 1
struct PF_EffectCustomUISuite1 {
    PF_Err (*PF_GetDrawingReference)(PF_ContextH context, DRAWBOT_DrawRef* out_ref);
};

#define kDRAWBOT_DrawSuite "DRAWBOT Draw Suite"
#define kDRAWBOT_DrawSuite_Version1 1
struct DRAWBOT_DrawbotSuite1 {
    A_Err (*GetSupplier)(DRAWBOT_DrawRef draw, DRAWBOT_SupplierRef* out_supplier);
    A_Err (*GetSurface)(DRAWBOT_DrawRef draw, DRAWBOT_SurfaceRef* out_surface);
};

#define kDRAWBOT_SupplierSuite "DRAWBOT Supplier Suite"
#define kDRAWBOT_SupplierSuite_Version1 1
struct DRAWBOT_SupplierSuite1 {
    A_Err (*NewPen)(DRAWBOT_SupplierRef supplier, const DRAWBOT_ColorRGBA* color, float size, DRAWBOT_PenRef* out_pen);
    A_Err (*NewPath)(DRAWBOT_SupplierRef supplier, DRAWBOT_PathRef* out_path);
    A_Err (*ReleaseObject)(DRAWBOT_ObjectRef object);
};

#define kDRAWBOT_SurfaceSuite "DRAWBOT Surface Suite"
#define kDRAWBOT_SurfaceSuite_Version2 2
struct DRAWBOT_SurfaceSuite2 {
    A_Err (*StrokePath)(DRAWBOT_SurfaceRef surface, DRAWBOT_PenRef pen, DRAWBOT_PathRef path);
};

#define kDRAWBOT_PathSuite "DRAWBOT Path Suite"
#define kDRAWBOT_PathSuite_Version1 1
struct DRAWBOT_PathSuite1 {
    A_Err (*MoveTo)(DRAWBOT_PathRef path, float x, float y);
    A_Err (*LineTo)(DRAWBOT_PathRef path, float x, float y);
    A_Err (*Close)(DRAWBOT_PathRef path);
};

#define kPFEffectCustomUIOverlayThemeSuite "PF Effect Custom UI Overlay Theme Suite"
#define kPFEffectCustomUIOverlayThemeSuiteVersion1 1
struct PF_EffectCustomUIOverlayThemeSuite1 {
    PF_Err (*PF_StrokeStandardOverlayPath)(DRAWBOT_DrawRef draw, DRAWBOT_PathRef path, PF_Boolean draw_shadow);
};
