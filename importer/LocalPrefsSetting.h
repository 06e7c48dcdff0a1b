// The per-clip settings blob the host keeps with each clip in its projects, and its dialogs.
//
// The blob is 3144 bytes with fields at fixed offsets (packed, little-endian), checked below at
// compile time because hosts store it byte for byte and use its bytes as part of their frame-cache
// key. The working fields (2048..2079 and 2112) change with every click of a dialog and are what
// the worker reads; committedSetting (2080..2111 and 2113) holds the state last confirmed with OK,
// which Cancel (or closing the window) restores. Bytes 2114..3143 belong to nobody and are never
// written.
//
// A blob handed over by a host is only trusted when it holds the full 3144 bytes (prefsFromBlob);
// the path is always copied in with a bound of 1023 UTF-16 units plus the terminator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "importer_sdk/ImporterSDK.h"

// Number of UTF-16 units of a path field (blob and per-file record), terminator included.
constexpr std::size_t kPrefsPathUnits = 1024;
// Size the host is asked to keep for every clip.
constexpr int32_t kLocalPrefsSettingSize = 3144;

// Flat-view projection choices.
enum ProjectionChoicesType : int32_t { ProjectionWide = 0, ProjectionUltraWide = 1, ProjectionDewarping = 2 };

#pragma pack(push, 1)
// The 32 bytes from shotStitchType to eyez, as the working fields and as the committed copy.
struct PrefsValues {
    int32_t shotStitchType;              // lens kind: 0 normal, 1 lens protector
    int32_t stitchOptimizeType;          // 1 optical-flow stitching, 0 off
    uint8_t chromaticAberrationCorrect;  // 1 seam colour compensation on
    uint8_t stabilize;                   // 1 stabilization on
    uint8_t directionLock;               // 1 direction lock on
    uint8_t directionLockEnabled;        // 1 the direction-lock control can be used
    int32_t projectionChoicesType;       // ProjectionChoicesType
    double fov;                          // flat-view vertical field of view, degrees
    double eyez;                         // flat-view eye distance
};

struct LocalPrefsSetting {
    prUTF16Char path[kPrefsPathUnits];   // 0: the clip's path, NUL-terminated
    int32_t shotStitchType;              // 2048
    int32_t stitchOptimizeType;          // 2052
    uint8_t chromaticAberrationCorrect;  // 2056
    uint8_t stabilize;                   // 2057
    uint8_t directionLock;               // 2058
    uint8_t directionLockEnabled;        // 2059
    int32_t projectionChoicesType;       // 2060
    double fov;                          // 2064
    double eyez;                         // 2072
    PrefsValues committedSetting;        // 2080
    uint8_t stabilizeEnabled;            // 2112: 1 the stabilization control can be used
    uint8_t committedStabilizeEnabled;   // 2113
    uint8_t unused[1030];                // 2114..3143, left as the host gives them

    PrefsValues workingValues() const;
    void setWorkingValues(const PrefsValues& v);
};
#pragma pack(pop)

static_assert(sizeof(PrefsValues) == 32);
static_assert(sizeof(LocalPrefsSetting) == kLocalPrefsSettingSize);
static_assert(offsetof(LocalPrefsSetting, shotStitchType) == 2048 &&
              offsetof(LocalPrefsSetting, stitchOptimizeType) == 2052 &&
              offsetof(LocalPrefsSetting, chromaticAberrationCorrect) == 2056 &&
              offsetof(LocalPrefsSetting, stabilize) == 2057 && offsetof(LocalPrefsSetting, directionLock) == 2058 &&
              offsetof(LocalPrefsSetting, directionLockEnabled) == 2059 &&
              offsetof(LocalPrefsSetting, projectionChoicesType) == 2060 && offsetof(LocalPrefsSetting, fov) == 2064 &&
              offsetof(LocalPrefsSetting, eyez) == 2072 && offsetof(LocalPrefsSetting, committedSetting) == 2080 &&
              offsetof(LocalPrefsSetting, stabilizeEnabled) == 2112 &&
              offsetof(LocalPrefsSetting, committedStabilizeEnabled) == 2113);
static_assert(offsetof(PrefsValues, stitchOptimizeType) == 4 &&
              offsetof(PrefsValues, chromaticAberrationCorrect) == 8 &&
              offsetof(PrefsValues, projectionChoicesType) == 12 && offsetof(PrefsValues, fov) == 16 &&
              offsetof(PrefsValues, eyez) == 24);

// Field of view and eye distance that a projection choice sets.
struct ProjectionView {
    double fov;
    double eyez;
};
ProjectionView projectionView(int32_t projectionChoicesType);

// Writes the defaults into the working fields and the committed copy; the path is left alone.
void initPrefsSetting(LocalPrefsSetting* prefs);

// The settings in a host blob, or null when the blob is missing or shorter than the full record
// (such a clip is treated as new).
LocalPrefsSetting* prefsFromBlob(void* blob, int32_t length);
const LocalPrefsSetting* prefsFromBlob(const void* blob, int32_t length);

// Copies a NUL-terminated UTF-16 path into a field of `units` units: at most units - 1 units, then
// the terminator. A null source gives an empty path.
void copyPathBounded(prUTF16Char* dst, std::size_t units, const prUTF16Char* src);

// The two modal dialogs; each edits the blob in place and returns when it is closed.
void showPrefsSettingCustomAlert(LocalPrefsSetting* prefs);      // 360-degree clips
void showHemiPrefsSettingCustomAlert(LocalPrefsSetting* prefs);  // flat-view clips (modes 1, 2)
