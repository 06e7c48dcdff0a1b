// The editor's importer interface as our importer and our host programs see it: the entry
// signature, the selector numbers, the result codes, the packed records that travel through the
// entry, the host memory functions and the suite broker. Only what the importer uses is declared.
//
// Every record here is laid out byte for byte as the host lays it out (packed, little-endian);
// the offsets the importer relies on are checked at compile time below, so a field that moves
// breaks the build instead of a clip. Members the importer never reads are kept as opaque
// reserved bytes only so that the offsets of the ones it does read stay right.
// The suites themselves (frames, frame cache, time, GPU device) are in ImporterSuites.h.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

using csSDK_int8 = int8_t;
using csSDK_uint8 = uint8_t;
using csSDK_int16 = int16_t;
using csSDK_int32 = int32_t;
using csSDK_uint32 = uint32_t;
using csSDK_int64 = int64_t;
using prUTF16Char = char16_t;
using prBool = csSDK_int32;
using PrTime = csSDK_int64;  // host ticks; see the time suite for ticks per second
using PrPixelFormat = csSDK_uint32;
using imFileRef = csSDK_int64;  // a host file reference (our importer keeps a file descriptor)

// Host memory: a handle is a pointer to a pointer whose target the host may move while unlocked.
using PrMemoryPtr = char*;
using PrMemoryHandle = char**;

// Builds a pixel-format code whose bytes in memory read the four characters a, b, c, d.
constexpr PrPixelFormat MAKE_PIXEL_FORMAT_FOURCC(char a, char b, char c, char d) {
    return static_cast<PrPixelFormat>(static_cast<uint8_t>(a)) |
           static_cast<PrPixelFormat>(static_cast<uint8_t>(b)) << 8 |
           static_cast<PrPixelFormat>(static_cast<uint8_t>(c)) << 16 |
           static_cast<PrPixelFormat>(static_cast<uint8_t>(d)) << 24;
}
// Builds a file-type code that reads as the four characters a, b, c, d (first character high).
constexpr csSDK_int32 MAKE_FILE_TYPE(char a, char b, char c, char d) {
    return static_cast<csSDK_int32>(
        static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16 |
        static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(d)));
}

// Planar 4:2:0, 8 bits: BT.709 video range, BT.601 video range, BT.601 full range, BT.709 full range.
constexpr PrPixelFormat PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709 =
    MAKE_PIXEL_FORMAT_FOURCC('Y', 'v', '1', '7');
constexpr PrPixelFormat PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601 =
    MAKE_PIXEL_FORMAT_FOURCC('Y', 'v', '1', '2');
constexpr PrPixelFormat PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601_FullRange =
    MAKE_PIXEL_FORMAT_FOURCC('Y', 'v', '1', 'f');
constexpr PrPixelFormat PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709_FullRange =
    MAKE_PIXEL_FORMAT_FOURCC('Y', 'v', '1', 'F');
static_assert(PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709 == 0x37317659u);
static_assert(PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601 == 0x32317659u);
static_assert(PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601_FullRange == 0x66317659u);
static_assert(PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709_FullRange == 0x46317659u);

// ---------------------------------------------------------------------------------------------
// Selectors the host sends to xImportEntry.
enum : csSDK_int32 {
    imInit = 0,                    // fill the importer information record
    imShutdown = 1,                // the importer is about to be unloaded
    imQuietFile = 8,               // release the open file but keep its private data
    imCloseFile = 9,               // release everything of the file
    imGetIndFormat = 14,           // describe the file format of an index
    imImportAudio7 = 25,           // fill planar float audio buffers
    imGetIndPixelFormat = 27,      // the pixel format of an index
    imQueryContentState = 36,      // answered with imNoContent
    imGetInfo8 = 37,               // report the file's video and audio properties
    imGetPrefs8 = 38,              // per-clip settings: size request, then the settings dialog
    imOpenFile8 = 39,              // open the file and make its private data
    imSaveFile8 = 40,              // copy or move the file
    imDeleteFile = 41,             // delete the file
    imGetPreferredFrameSize = 45,  // the frame size of an index
    imGetSourceVideo = 47,         // hand out one video frame
    imQueryHostCapability = 66,    // acknowledged, nothing to do
};
// Selectors acknowledged with imNoErr and nothing else.
constexpr csSDK_int32 kImporterNoOpSelectors[] = {12, 13, 23, 24, 42, 43, 44, 52, 53};

// Result codes.
enum : csSDK_int32 {
    imNoErr = 0,
    imFileOpenFailed = 2,
    imUnsupported = 3,
    imBadSizeIndex = 5,
    imSaveErr = 14,
    imDeleteErr = 15,
    imNoContent = 101,
    imBadFormatIndex = 301,
    imIsCacheable = 400,
};
constexpr csSDK_int32 imFrameNotFound = static_cast<csSDK_int32>(0x80000000u);   // no frame made
constexpr csSDK_int32 imBadPrivateData = static_cast<csSDK_int32>(0x80000001u);  // no record/worker
// The request failed for want of memory or a thread (the recording is not at fault: it may succeed
// where the machine has more).
constexpr csSDK_int32 imOutOfMemory = static_cast<csSDK_int32>(0x80000002u);
// A read of the file failed (a card that fails to read), or found it cut short or written over
// since it was opened: what was read is not the recording, and the request is not served.
constexpr csSDK_int32 imReadFailed = static_cast<csSDK_int32>(0x80000003u);
// The clip's length cannot be given in the information record: its frame count times the frame
// rate's denominator passes the record's 32-bit duration (a recording of many hours, or a frame
// rate with an outlandish denominator). The record then holds a duration of 0.
constexpr csSDK_int32 imClipTooLong = static_cast<csSDK_int32>(0x80000004u);
// The audio decoder could not serve a request (the buffers hold zeros where nothing came).
constexpr csSDK_int32 imAudioNotServed = imFrameNotFound;

// Sample type of the audio the importer hands out: 32-bit float.
constexpr csSDK_int32 kPrAudioSampleType_32BitFloat = 6;
// Interface version from which the host reads the newer fields of the information records.
constexpr csSDK_int32 IMPORTMOD_VERSION_6 = 6;
// Open-record access value that asks for read-write access.
constexpr csSDK_int32 kImOpenReadWrite = 1;

// ---------------------------------------------------------------------------------------------
// Host memory functions and the suite broker.
struct PlugMemoryFuncs {
    PrMemoryHandle (*newHandleClear)(csSDK_uint32 size);  // zero-filled handle
    void (*disposeHandle)(PrMemoryHandle handle);
    void (*lockHandle)(PrMemoryHandle handle);
    void (*unlockHandle)(PrMemoryHandle handle);
};

// The broker hands out suites by name and version; every acquisition wants one release.
struct SPBasicSuite {
    csSDK_int32 (*AcquireSuite)(const char* name, csSDK_int32 version, const void** suite);
    csSDK_int32 (*ReleaseSuite)(const char* name, csSDK_int32 version);
};

struct PlugUtilFuncs {
    SPBasicSuite* (*getSPBasicSuite)();
};

#pragma pack(push, 1)

struct piSuites {
    csSDK_int32 piInterfaceVer;  // 0
    PlugMemoryFuncs* memFuncs;   // 4
    void* windFuncs;             // 12 (not used)
    void* ppixFuncs;             // 20 (not used)
    PlugUtilFuncs* utilFuncs;    // 28
};

struct imStdParms {
    csSDK_int32 imInterfaceVer;  // 0
    csSDK_int32 reserved[2];     // 4
    piSuites* piSuites;          // 12
};

// Selector imInit, first parameter.
struct imImportInfoRec {
    csSDK_int32 importerType;               // 0
    csSDK_int32 canOpen;                    // 4
    csSDK_int32 canSave;                    // 8
    csSDK_int32 reserved12[6];              // 12
    csSDK_int32 hasSetup;                   // 36
    csSDK_int32 dontCache;                  // 40
    csSDK_int32 setupOnDblClk;              // 44
    csSDK_int32 keepLoaded;                 // 48
    csSDK_int32 priority;                   // 52
    csSDK_int32 reserved56[2];              // 56
    csSDK_int32 canCalcSizes;               // 64
    csSDK_int32 canTrim;                    // 68
    csSDK_int32 avoidAudioConform;          // 72 (interface version 6 and later)
    csSDK_uint8 reserved76[69];             // 76
    csSDK_int32 canSupplyMetadataClipName;  // 145
    csSDK_uint8 reserved149[107];           // 149
};

// Selector imGetIndFormat, second parameter.
struct imIndFormatRec {
    csSDK_int32 filetype;          // 0
    csSDK_int32 reserved4;         // 4
    csSDK_int32 canWriteTimecode;  // 8
    char FormatName[256];          // 12
    char FormatShortName[32];      // 268
    char PlatformExtension[256];   // 300: NUL-separated list, ends at an empty entry
};

// Selector imImportAudio7, second parameter.
struct imImportAudioRec7 {
    PrTime position;    // 0: first sample frame; negative continues after the last request
    csSDK_uint32 size;  // 8: sample frames wanted
    float** buffer;     // 12: one float buffer per channel
    void* privateData;  // 20: the file's private-data handle
};

// Selector imGetIndPixelFormat, second parameter (the first is the index).
struct imIndPixelFormatRec {
    void* privatedata;             // 0
    PrPixelFormat outPixelFormat;  // 8
};

// First parameter of imGetInfo8 and imGetPrefs8.
struct imFileAccessRec8 {
    void* importID;               // 0
    csSDK_int32 filetype;         // 8
    const prUTF16Char* filepath;  // 12: NUL-terminated
    imFileRef fileref;            // 20
    csSDK_uint8 reserved28[8];    // 28
};

// Selector imGetInfo8, second parameter.
struct imFileInfoRec8 {
    csSDK_uint8 hasVideo;        // 0
    csSDK_uint8 hasAudio;        // 1
    csSDK_int32 imageWidth;      // 2
    csSDK_int32 imageHeight;     // 6
    csSDK_int16 reserved10;      // 10
    csSDK_int16 depth;           // 12: bits per pixel
    PrPixelFormat subType;       // 14
    csSDK_uint8 fieldType;       // 18
    csSDK_uint8 reserved19[3];   // 19
    csSDK_uint8 alphaType;       // 22
    csSDK_uint8 reserved23[11];  // 23
    csSDK_int32 pixelAspectNum;  // 34
    csSDK_int32 pixelAspectDen;  // 38
    csSDK_uint8 reserved42[4];   // 42
    csSDK_int32 importerID;      // 46: the host's id of this importer for the frame cache
    // Flags the host reads at 50, 54, 58 and 214; the importer answers 0, 1, 0 and 1.
    csSDK_int32 hostFlag50;       // 50
    csSDK_int32 hostFlag54;       // 54
    csSDK_int32 hostFlag58;       // 58
    csSDK_uint8 reserved62[100];  // 62
    csSDK_int32 vidScale;         // 162: frame-rate numerator
    csSDK_int32 vidSampleSize;    // 166: frame-rate denominator
    csSDK_int32 vidDuration;      // 170: denominator x frame count
    csSDK_int32 numChannels;      // 174
    float sampleRate;             // 178
    csSDK_int32 sampleType;       // 182
    csSDK_int64 audDuration;      // 186: sample frames
    csSDK_int32 accessModes;      // 194
    void* privatedata;            // 198: the file's private-data handle
    csSDK_uint8 reserved206[8];   // 206
    csSDK_uint8 hostFlag214;      // 214
    csSDK_uint8 reserved215[41];  // 215
};

// Selector imGetPrefs8, second parameter.
struct imGetPrefsRec {
    char* prefs;                 // 0: the settings blob the host keeps for the clip
    csSDK_int32 prefsLength;     // 8
    csSDK_uint8 firstTime;       // 12
    csSDK_uint8 reserved13[19];  // 13
};

// Selector imOpenFile8, second parameter (the first is a pointer to the file reference).
struct imFileOpenRec8 {
    imFileAccessRec8 fileinfo;   // 0 (file type at 8, path at 12)
    void* privatedata;           // 36: the file's private-data handle
    csSDK_int32 reserved44;      // 44
    csSDK_int32 inReadWrite;     // 48: kImOpenReadWrite asks for read-write access
    csSDK_uint8 reserved52[12];  // 52
};

// Selector imSaveFile8, first parameter.
struct imSaveFileRec8 {
    void* privatedata;              // 0
    csSDK_uint8 reserved8[8];       // 8
    const prUTF16Char* sourcePath;  // 16
    const prUTF16Char* destPath;    // 24
    csSDK_uint8 doCopy;             // 32: non-zero copies, zero moves
    csSDK_uint8 reserved33[7];      // 33
};

// Selector imDeleteFile, first parameter.
struct imDeleteFileRec {
    csSDK_int32 filetype;               // 0
    const prUTF16Char* deleteFilePath;  // 4
};

// Selector imGetPreferredFrameSize, first parameter.
struct imPreferredFrameSizeRec {
    void* privatedata;          // 0
    csSDK_uint8 reserved8[12];  // 8
    csSDK_int32 inIndex;        // 20
    csSDK_int32 outWidth;       // 24
    csSDK_int32 outHeight;      // 28
};

// One frame format of a video request.
struct imFrameFormat {
    csSDK_int32 inFrameWidth;
    csSDK_int32 inFrameHeight;
    PrPixelFormat inPixelFormat;
};

using PPixHand = struct PPix**;

// Selector imGetSourceVideo, second parameter.
struct imSourceVideoRec {
    void* privatedata;              // 0
    csSDK_int32 currentStreamIdx;   // 8
    PrTime inFrameTime;             // 12: host ticks
    imFrameFormat* inFrameFormats;  // 20
    csSDK_int32 inNumFrameFormats;  // 28
    csSDK_int32 reserved32;         // 32
    PPixHand* outFrame;             // 36: where the frame handle goes
    const char* prefs;              // 44: the clip's settings blob (part of the cache key)
    csSDK_int32 prefsLength;        // 52
    csSDK_uint8 reserved56[8];      // 56
};

#pragma pack(pop)

static_assert(offsetof(imStdParms, piSuites) == 12);
static_assert(offsetof(piSuites, memFuncs) == 4 && offsetof(piSuites, utilFuncs) == 28);
static_assert(offsetof(imImportInfoRec, canSave) == 8 && offsetof(imImportInfoRec, hasSetup) == 36 &&
              offsetof(imImportInfoRec, dontCache) == 40 && offsetof(imImportInfoRec, setupOnDblClk) == 44 &&
              offsetof(imImportInfoRec, keepLoaded) == 48 && offsetof(imImportInfoRec, priority) == 52 &&
              offsetof(imImportInfoRec, canCalcSizes) == 64 && offsetof(imImportInfoRec, canTrim) == 68 &&
              offsetof(imImportInfoRec, avoidAudioConform) == 72 &&
              offsetof(imImportInfoRec, canSupplyMetadataClipName) == 145);
static_assert(offsetof(imIndFormatRec, canWriteTimecode) == 8 && offsetof(imIndFormatRec, FormatName) == 12 &&
              offsetof(imIndFormatRec, FormatShortName) == 268 && offsetof(imIndFormatRec, PlatformExtension) == 300);
static_assert(offsetof(imImportAudioRec7, size) == 8 && offsetof(imImportAudioRec7, buffer) == 12 &&
              offsetof(imImportAudioRec7, privateData) == 20);
static_assert(offsetof(imIndPixelFormatRec, outPixelFormat) == 8);
static_assert(offsetof(imFileAccessRec8, filepath) == 12);
static_assert(offsetof(imFileInfoRec8, imageWidth) == 2 && offsetof(imFileInfoRec8, imageHeight) == 6 &&
              offsetof(imFileInfoRec8, depth) == 12 && offsetof(imFileInfoRec8, subType) == 14 &&
              offsetof(imFileInfoRec8, fieldType) == 18 && offsetof(imFileInfoRec8, alphaType) == 22 &&
              offsetof(imFileInfoRec8, pixelAspectNum) == 34 && offsetof(imFileInfoRec8, pixelAspectDen) == 38 &&
              offsetof(imFileInfoRec8, importerID) == 46 && offsetof(imFileInfoRec8, hostFlag50) == 50 &&
              offsetof(imFileInfoRec8, hostFlag54) == 54 && offsetof(imFileInfoRec8, hostFlag58) == 58 &&
              offsetof(imFileInfoRec8, vidScale) == 162 && offsetof(imFileInfoRec8, vidSampleSize) == 166 &&
              offsetof(imFileInfoRec8, vidDuration) == 170 && offsetof(imFileInfoRec8, numChannels) == 174 &&
              offsetof(imFileInfoRec8, sampleRate) == 178 && offsetof(imFileInfoRec8, sampleType) == 182 &&
              offsetof(imFileInfoRec8, audDuration) == 186 && offsetof(imFileInfoRec8, accessModes) == 194 &&
              offsetof(imFileInfoRec8, privatedata) == 198 && offsetof(imFileInfoRec8, hostFlag214) == 214);
static_assert(offsetof(imGetPrefsRec, prefsLength) == 8 && offsetof(imGetPrefsRec, firstTime) == 12);
static_assert(offsetof(imFileOpenRec8, fileinfo) + offsetof(imFileAccessRec8, filetype) == 8 &&
              offsetof(imFileOpenRec8, fileinfo) + offsetof(imFileAccessRec8, filepath) == 12 &&
              offsetof(imFileOpenRec8, privatedata) == 36 && offsetof(imFileOpenRec8, inReadWrite) == 48);
static_assert(offsetof(imSaveFileRec8, sourcePath) == 16 && offsetof(imSaveFileRec8, destPath) == 24 &&
              offsetof(imSaveFileRec8, doCopy) == 32);
static_assert(offsetof(imDeleteFileRec, deleteFilePath) == 4);
static_assert(offsetof(imPreferredFrameSizeRec, inIndex) == 20 && offsetof(imPreferredFrameSizeRec, outWidth) == 24 &&
              offsetof(imPreferredFrameSizeRec, outHeight) == 28);
static_assert(offsetof(imSourceVideoRec, inFrameTime) == 12 && offsetof(imSourceVideoRec, inFrameFormats) == 20 &&
              offsetof(imSourceVideoRec, outFrame) == 36 && offsetof(imSourceVideoRec, prefs) == 44 &&
              offsetof(imSourceVideoRec, prefsLength) == 52);

// The importer's one entry point.
using xImportEntryFunc = csSDK_int32 (*)(csSDK_int32 selector, imStdParms* stdParms, void* param1, void* param2);

}  // extern "C"
