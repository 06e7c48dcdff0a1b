// Effect API stand-in: the records, commands, parameter definitions, event record and basic suite
// through which a host drives a video effect's `EffectMain`.
//
// Only what the reframe effect uses is declared, with the host's numbering of commands, parameter
// types, flags and error codes. The host fills PF_InData and the parameter array, calls EffectMain
// with a command, and reads PF_OutData and the changed parameters back. Everything is plain data
// so the host program and the tests can build the records directly.
#pragma once

#include <cstddef>
#include <cstdint>

using A_long = int32_t;
using A_u_long = uint32_t;
using A_short = int16_t;
using A_u_short = uint16_t;
using A_char = char;
using A_Boolean = uint8_t;
using A_intptr_t = intptr_t;
using A_u_longlong = uint64_t;
using A_Err = int32_t;
using PF_Err = int32_t;
using PF_Boolean = uint8_t;
using PF_Fixed = int32_t;  // 16.16 fixed point
using PF_FpLong = double;
using PF_FpShort = float;
using PF_ParamIndex = A_long;
using PF_ProgPtr = void*;  // the host's reference to one effect instance
using PF_Handle = void**;  // host memory handle
using PrPixelFormat = uint32_t;
using PrTimelineID = int32_t;

constexpr PF_Fixed PF_Fixed_ONE = 0x10000;

// Results.
enum : PF_Err {
    PF_Err_NONE = 0,
    PF_Err_OUT_OF_MEMORY = 4,
    PF_Err_INTERNAL_STRUCT_DAMAGED = 0x200,
    PF_Err_INVALID_INDEX = 0x203,
    PF_Err_UNRECOGNIZED_PARAM_TYPE = 0x204,
    PF_Err_BAD_CALLBACK_PARAM = 0x207,
};
constexpr A_Err A_Err_NONE = 0;
constexpr A_Err A_Err_GENERIC = 1;
constexpr A_Err A_Err_MISSING_SUITE = 13;

// Commands handed to EffectMain.
enum PF_Cmd : A_long {
    PF_Cmd_ABOUT = 0,
    PF_Cmd_GLOBAL_SETUP = 1,
    PF_Cmd_UNUSED_0 = 2,
    PF_Cmd_GLOBAL_SETDOWN = 3,
    PF_Cmd_PARAMS_SETUP = 4,
    PF_Cmd_SEQUENCE_SETUP = 5,
    PF_Cmd_SEQUENCE_RESETUP = 6,
    PF_Cmd_SEQUENCE_FLATTEN = 7,
    PF_Cmd_SEQUENCE_SETDOWN = 8,
    PF_Cmd_DO_DIALOG = 9,
    PF_Cmd_FRAME_SETUP = 10,
    PF_Cmd_RENDER = 11,
    PF_Cmd_FRAME_SETDOWN = 12,
    PF_Cmd_USER_CHANGED_PARAM = 13,
    PF_Cmd_UPDATE_PARAMS_UI = 14,
    PF_Cmd_EVENT = 15,
    PF_Cmd_GET_EXTERNAL_DEPENDENCIES = 16,
    PF_Cmd_COMPLETELY_GENERAL = 17,
};

// Application ids (four-character codes).
constexpr A_long PF_APPL_ID_PREMIERE = 0x50724D72;       // 'PrMr'
constexpr A_long PF_APPL_ID_AFTER_EFFECTS = 0x46584354;  // 'FXTC'

// Output flags.
enum : A_long {
    PF_OutFlag_USE_OUTPUT_EXTENT = 0x40,
    PF_OutFlag_DISPLAY_ERROR_MESSAGE = 0x100,
    PF_OutFlag_PIX_INDEPENDENT = 0x400,
    PF_OutFlag_REFRESH_UI = 0x20000,
    PF_OutFlag_FORCE_RERENDER = 0x400000,
    PF_OutFlag_DEEP_COLOR_AWARE = 0x02000000,
    PF_OutFlag_SEND_UPDATE_PARAMS_UI = 0x04000000,
};
enum : A_long {
    PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG = 0x8,
    PF_OutFlag2_PRESERVES_FULLY_OPAQUE_PIXELS = 0x100,
    PF_OutFlag2_FLOAT_COLOR_AWARE = 0x1000,
    PF_OutFlag2_SUPPORTS_THREADED_RENDERING = 0x08000000,
};

// Parameter types, flags and UI flags.
enum PF_ParamType : A_long {
    PF_Param_LAYER = 0,
    PF_Param_SLIDER = 1,
    PF_Param_FIX_SLIDER = 2,
    PF_Param_ANGLE = 3,
    PF_Param_CHECKBOX = 4,
    PF_Param_COLOR = 5,
    PF_Param_POINT = 6,
    PF_Param_POPUP = 7,
    PF_Param_GROUP_START = 13,
    PF_Param_GROUP_END = 14,
};
enum : A_long {
    PF_ParamFlag_CANNOT_INTERP = 0x4,
    PF_ParamFlag_START_COLLAPSED = 0x20,
    PF_ParamFlag_SUPERVISE = 0x40,
};
enum : A_long {
    PF_PUI_STD_CONTROL_ONLY = 0x4,
    PF_PUI_DISABLED = 0x20,
    PF_PUI_INVISIBLE = 0x200,
};
enum : A_long { PF_ChangeFlag_NONE = 0, PF_ChangeFlag_CHANGED_VALUE = 1 };

struct PF_Point {
    A_long h, v;
};
struct PF_FixedPoint {
    PF_Fixed x, y;
};
struct PF_Rect {
    A_long left, top, right, bottom;
};
struct PF_RationalScale {
    A_long num;
    A_u_long den;
};

// A layer (the input picture, parameter 0, and the output).
struct PF_LayerDef {
    void* data;
    A_long rowbytes;
    A_long width;
    A_long height;
    PF_Rect extent_hint;
};

struct PF_FixedSliderDef {
    PF_Fixed value;
    PF_Fixed dephault;
    PF_Fixed valid_min, valid_max;
    PF_Fixed slider_min, slider_max;
    A_short precision;
    A_short display_flags;
};
struct PF_AngleDef {
    PF_Fixed value;  // degrees, 16.16
    PF_Fixed dephault;
    PF_Fixed valid_min, valid_max;
};
struct PF_PopupDef {
    A_long value;  // 1-based choice
    A_short num_choices;
    A_short dephault;
    const A_char* namesptr;  // choices joined by '|'
};
struct PF_PointDef {
    PF_Fixed x_value, y_value;  // pixels, 16.16
    A_char restrict_bounds;
    PF_Fixed x_dephault, y_dephault;
};

union PF_ParamDefUnion {
    PF_LayerDef ld;
    PF_FixedSliderDef fd;
    PF_AngleDef ad;
    PF_PopupDef pd;
    PF_PointDef td;
};

struct PF_ParamDef {
    A_long id;            // set by the effect at parameter set-up
    A_long change_flags;  // set by the effect when it changes a value
    A_long ui_flags;
    A_short ui_width, ui_height;
    PF_ParamType param_type;
    A_char name[32];
    A_long flags;
    PF_ParamDefUnion u;
};
using PF_ParamDefPtr = PF_ParamDef*;
using PF_ParamList = PF_ParamDef**;

// Callbacks the host hands in with every command.
struct PF_InteractCallbacks {
    PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
};

struct SPBasicSuite {
    A_Err (*AcquireSuite)(const char* name, A_long version, const void** suite);
    A_Err (*ReleaseSuite)(const char* name, A_long version);
    A_Boolean (*IsEqual)(const char* token1, const char* token2);
};

struct PF_InData {
    PF_InteractCallbacks inter;
    PF_ProgPtr effect_ref;
    A_long version_major, version_minor;
    A_long appl_id;
    A_long num_params;
    A_long current_time;
    A_long time_step;
    A_long total_time;
    A_u_long time_scale;
    A_long width, height;  // the input layer
    PF_RationalScale downsample_x, downsample_y;
    PF_RationalScale pixel_aspect_ratio;
    PF_Handle global_data;
    PF_Handle sequence_data;
    PF_Handle frame_data;
    SPBasicSuite* pica_basicP;
};

struct PF_OutData {
    A_u_long my_version;
    A_char name[32];
    PF_Handle global_data;
    A_long num_params;
    PF_Handle sequence_data;
    A_long flat_sdata_size;
    PF_Handle frame_data;
    A_long width, height;
    PF_Point origin;
    A_long out_flags;
    A_char return_msg[256];
    A_long out_flags2;
};

// PF_Cmd_USER_CHANGED_PARAM's extra record.
struct PF_UserChangedParamExtra {
    PF_ParamIndex param_index;
};

// Events (PF_Cmd_EVENT).
enum PF_WindowType : A_long { PF_Window_COMP = 0, PF_Window_LAYER = 1, PF_Window_EFFECT = 2 };
enum PF_EventType : A_long {
    PF_Event_NEW_CONTEXT = 0,
    PF_Event_ACTIVATE = 1,
    PF_Event_DO_CLICK = 2,
    PF_Event_DRAG = 3,
    PF_Event_DRAW = 4,
    PF_Event_DEACTIVATE = 5,
};
enum : A_long { PF_EO_NONE = 0, PF_EO_HANDLED_EVENT = 1 };

// The window an event happens in. `host_draw_ref` is where the host keeps the drawing reference
// that PF_GetDrawingReference hands out.
struct PF_Context {
    A_u_long magic;
    PF_WindowType w_type;
    void* host_draw_ref;
};
using PF_ContextH = PF_Context**;

struct PF_DoClickEventInfo {
    A_u_long when;
    PF_Point screen_point;  // window frame coordinates
    A_long num_clicks;
    A_long modifiers;
    A_intptr_t continue_refcon[4];
    A_short send_drag;
    A_short last_time;
};
struct PF_DrawEventInfo {
    PF_Rect update_rect;
    A_long depth;
};
union PF_EventUnion {
    PF_DoClickEventInfo do_click;
    PF_DoClickEventInfo drag;  // drag events carry the same record
    PF_DrawEventInfo draw;
};

struct PF_EventCallbacks {
    void* refcon;
    PF_Err (*layer_to_comp)(void* refcon, PF_ContextH context, A_long curr_time, A_long time_scale, PF_FixedPoint* pt);
    PF_Err (*comp_to_layer)(void* refcon, PF_ContextH context, A_long curr_time, A_long time_scale, PF_FixedPoint* pt);
    PF_Err (*source_to_frame)(void* refcon, PF_ContextH context, PF_FixedPoint* pt);
    PF_Err (*frame_to_source)(void* refcon, PF_ContextH context, PF_FixedPoint* pt);
};

struct PF_EventExtra {
    PF_ContextH contextH;
    PF_EventType e_type;
    PF_EventUnion u;
    PF_EventCallbacks cbs;
    A_long evt_in_flags;
    A_long evt_out_flags;
};

// The effect's main entry.
using PF_EffectMainFunc = PF_Err (*)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                     PF_LayerDef* output, void* extra);
