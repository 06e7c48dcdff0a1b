// Interface texts of the reframe effect: the default text table `g_strs` and the lookup of the
// localized text of a `Str_` key in the effect bundle's string table, with the default as fallback.
//
// `globalString` keeps the last text fetched for each id (the popup choice texts handed to the
// host point into it, so it lives as long as the plug-in). Texts are bounded to their 512-byte
// slots, cut at a character boundary.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kStringCount = 19;
inline constexpr std::size_t kStringSlotBytes = 512;

struct ReframeStringEntry {
    int32_t id;
    char text[kStringSlotBytes];
};
extern ReframeStringEntry g_strs[kStringCount];
extern char globalString[kStringCount][kStringSlotBytes];

enum ReframeStringId : int {
    StrID_NONE = 0,
    StrID_Name = 1,
    StrID_Resolution = 3,
    StrID_Resolution_Choices = 4,
    StrID_Resolution_Custom = 5,
    StrID_Camera_Setting = 6,
    StrID_Camera_Projection = 7,
    StrID_Camera_Projection_Choices = 8,
    StrID_Camera_Pan = 9,
    StrID_Camera_Tilt = 10,
    StrID_Camera_Roll = 11,
    StrID_Camera_Fov = 12,
    StrID_Camera_Eyez = 13,
    StrID_Source_Setting = 14,
    StrID_Source_Pan = 15,
    StrID_Source_Tilt = 16,
    StrID_Source_Roll = 17,
    StrID_Err_Changed_Param = 18,
};

inline constexpr const char* kReframeBundleIdentifier = "com.orbilux.reframe";

// Default text of an id ("" for an id outside the table).
const char* GetStringPtr(int id);
// The localized text of key in slot id of globalString, or null when the effect's bundle cannot
// be found or the id is outside the table.
const char* GetStringInterPtr(const char* key, int id);
// Copies text into a buffer of `size` bytes: at most size - 1 bytes, never splitting a UTF-8
// sequence, always NUL-terminated.
void CopyBoundedText(char* dst, std::size_t size, const char* text);
