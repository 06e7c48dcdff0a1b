// xImportEntry and its selector handlers: the importer as the host sees it.
//
// Every call: create the log file once, log the selector, dispatch. Handlers translate the
// host's packed records into the record ImporterLocalRec8 and the clip's PanoramaWorker and map
// outcomes to the host's result codes; nothing is thrown across the entry (a failure inside a
// handler is caught here and answered with the selector's failure code).
//
// Life of a file: information (37) and open (39) may come in either order; whichever comes first
// makes the record and fills in the host's memory functions and suite broker, so the other finds
// them. Open acquires the six suites, opens the fork, makes the worker and registers the path in
// the video-mode map; quiet (8) undoes exactly that; close (9) quiets what is left and disposes
// of the handle.
#include "SDK_File_Import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <system_error>

#include "HostText.h"
#include "ImportLog.h"
#include "LocalPrefsSetting.h"
#include "thread/ThreadStart.h"

namespace eis = DARAREZEVARURADEVOV;

namespace {

// ---- The video-mode map ---------------------------------------------------------------------

struct VideoModeEntry {
    // The mode of the first open registered under the path. Later opens do not change it.
    int32_t videoMode;
    int32_t references;  // open records counted under this path
};

// Made before the host's first call and destroyed at process exit. Every access is exclusive.
std::map<std::string, VideoModeEntry> videoModeMap;
// Changes and lookups take this mutex exclusively. The log lines that only read the map's size
// take it shared.
std::shared_mutex videoModeMapMutex;

// Counts one more open of the path; an existing entry keeps its mode.
void registerVideoMode(const std::string& path, int32_t videoMode) {
    std::unique_lock lock(videoModeMapMutex);
    // try_emplace leaves an existing entry untouched. A new entry starts at 0 references and is
    // counted to 1 on the next line.
    auto [it, inserted] = videoModeMap.try_emplace(path, VideoModeEntry{videoMode, 0});
    ++it->second.references;
}

// Drops one open of the path; the entry leaves the map with its last open.
void unregisterVideoMode(const std::string& path) {
    std::unique_lock lock(videoModeMapMutex);
    auto it = videoModeMap.find(path);
    if (it == videoModeMap.end()) return;
    // The entry is erased when its count reaches 0, so a path opened twice stays until its second
    // unregister.
    if (--it->second.references <= 0) videoModeMap.erase(it);
}

// Reads the map without locking. Each caller holds videoModeMapMutex, shared or exclusive, around
// the call.
int32_t mapSizeLocked() { return static_cast<int32_t>(videoModeMap.size()); }

// ---- Records and suites ---------------------------------------------------------------------

constexpr csSDK_int32 kFileTypeZOV = MAKE_FILE_TYPE('Z', 'O', 'V', '_');
// The file type reported back to the host after an open, including an open that could not make a
// record. The format list announces kFileTypeZOV instead.
constexpr csSDK_int32 kFileTypeZORV = MAKE_FILE_TYPE('Z', 'O', 'R', 'V');

ImporterLocalRec8* recordOf(void* privateData) {
    if (!privateData) return nullptr;
    // privateData is a host handle, a pointer to the record's pointer, so one dereference gives
    // the record.
    return *reinterpret_cast<ImporterLocalRec8**>(privateData);
}

PlugMemoryFuncs* memFuncsOf(const imStdParms* std) {
    return (std && std->piSuites) ? std->piSuites->memFuncs : nullptr;
}

SPBasicSuite* brokerOf(const imStdParms* std) {
    if (!std || !std->piSuites || !std->piSuites->utilFuncs || !std->piSuites->utilFuncs->getSPBasicSuite)
        return nullptr;
    return std->piSuites->utilFuncs->getSPBasicSuite();
}

// A cleared handle of the record's size, or null.
PrMemoryHandle newRecordHandle(PlugMemoryFuncs* mem) {
    if (!mem || !mem->newHandleClear) return nullptr;
    // The handle comes back zeroed. fileRef and videoMode are then set to -1, because 0 would read
    // as a valid descriptor or mode before any open.
    PrMemoryHandle h = mem->newHandleClear(sizeof(ImporterLocalRec8));
    if (h && *h) {
        auto* rec = reinterpret_cast<ImporterLocalRec8*>(*h);
        rec->fileRef = -1;
        rec->videoMode = -1;
    }
    return h;
}

// The record made by an information call before any open has no memory functions or broker:
// fill them in from whichever call brings them, so later suites and the close can work.
void fillHostFunctions(ImporterLocalRec8* rec, const imStdParms* std) {
    if (!rec) return;
    // Only fields that are still null are filled. Functions set by an earlier call are never
    // replaced.
    if (!rec->memFuncs) rec->memFuncs = memFuncsOf(std);
    if (!rec->spBasic) rec->spBasic = brokerOf(std);
}

template <class Suite>
Suite* acquireSuite(SPBasicSuite* broker, const char* name, csSDK_int32 version) {
    if (!broker || !broker->AcquireSuite) return nullptr;
    const void* suite = nullptr;
    // A broker error leaves the suite null. Every user of a suite checks for null before calling
    // it.
    if (broker->AcquireSuite(name, version, &suite) != suiteError_NoError) return nullptr;
    return static_cast<Suite*>(const_cast<void*>(suite));
}

template <class Suite>
void releaseSuite(SPBasicSuite* broker, Suite*& suite, const char* name, csSDK_int32 version) {
    // Only suites that were acquired are released. The pointer is nulled anyway, so a second
    // release does nothing.
    if (suite && broker && broker->ReleaseSuite) broker->ReleaseSuite(name, version);
    suite = nullptr;
}

void acquireSuites(ImporterLocalRec8* rec) {
    SPBasicSuite* b = rec->spBasic;
    rec->ppixCreatorSuite =
        acquireSuite<PrSDKPPixCreatorSuite>(b, kPrSDKPPixCreatorSuite, kPrSDKPPixCreatorSuiteVersion);
    rec->ppixCacheSuite = acquireSuite<PrSDKPPixCacheSuite>(b, kPrSDKPPixCacheSuite, kPrSDKPPixCacheSuiteVersion);
    rec->ppixSuite = acquireSuite<PrSDKPPixSuite>(b, kPrSDKPPixSuite, kPrSDKPPixSuiteVersion);
    rec->ppix2Suite = acquireSuite<PrSDKPPix2Suite>(b, kPrSDKPPix2Suite, kPrSDKPPix2SuiteVersion);
    rec->timeSuite = acquireSuite<PrSDKTimeSuite>(b, kPrSDKTimeSuite, kPrSDKTimeSuiteVersion);
    rec->gpuDeviceSuite = acquireSuite<PrSDKGPUDeviceSuite>(b, kPrSDKGPUDeviceSuite, kPrSDKGPUDeviceSuiteVersion);
    // suitesHeld is set even when some suites are missing; releaseSuites skips the null ones.
    rec->suitesHeld = true;
    rec->gpuDeviceInfo = PrGPUDeviceInfo{};
    if (rec->gpuDeviceSuite && rec->gpuDeviceSuite->GetDeviceInfo) {
        // Device info is cleared and then asked of device index 0 only. Without the GPU suite it
        // stays cleared.
        rec->gpuDeviceSuite->GetDeviceInfo(kPrSDKGPUDeviceSuiteVersion, 0, &rec->gpuDeviceInfo);
    }
    IMPORT_LOG(24, "outDeviceFramework %d\n", static_cast<int>(rec->gpuDeviceInfo.outDeviceFramework));
}

// Releases exactly the suites that were acquired.
void releaseSuites(ImporterLocalRec8* rec) {
    SPBasicSuite* b = rec->spBasic;
    releaseSuite(b, rec->ppixCreatorSuite, kPrSDKPPixCreatorSuite, kPrSDKPPixCreatorSuiteVersion);
    releaseSuite(b, rec->ppixCacheSuite, kPrSDKPPixCacheSuite, kPrSDKPPixCacheSuiteVersion);
    releaseSuite(b, rec->ppixSuite, kPrSDKPPixSuite, kPrSDKPPixSuiteVersion);
    releaseSuite(b, rec->ppix2Suite, kPrSDKPPix2Suite, kPrSDKPPix2SuiteVersion);
    releaseSuite(b, rec->timeSuite, kPrSDKTimeSuite, kPrSDKTimeSuiteVersion);
    releaseSuite(b, rec->gpuDeviceSuite, kPrSDKGPUDeviceSuite, kPrSDKGPUDeviceSuiteVersion);
    rec->suitesHeld = false;
}

void releaseVideoModeEntry(ImporterLocalRec8* rec) {
    if (!rec->inVideoModeMap) return;
    unregisterVideoMode(rec->modePath);
    rec->inVideoModeMap = false;
    // Clearing modePath and the flag makes a second call a no-op, so quiet and close can both run
    // it.
    rec->modePath[0] = 0;
}

// Quiet: the worker (joining its decoder threads), the map entry and the fork.
void releaseOpenFile(ImporterLocalRec8* rec) {
    if (rec->worker) {
        // The worker is deleted before the descriptor is closed, so its threads are gone before
        // the descriptor is closed.
        delete rec->worker;
        rec->worker = nullptr;
    }
    releaseVideoModeEntry(rec);
    if (rec->fileOpen) {
        ::close(static_cast<int>(rec->fileRef));
        rec->fileOpen = false;
    }
    rec->fileRef = -1;
}

// ---- Selectors ------------------------------------------------------------------------------

csSDK_int32 SDKInit(imStdParms* std, imImportInfoRec* info) {
    // Even with no record to fill, the module still reports itself cacheable.
    if (!info) return imIsCacheable;
    info->canSave = 1;
    info->hasSetup = 1;
    info->dontCache = 0;
    info->setupOnDblClk = 0;
    info->keepLoaded = 0;
    info->priority = 100;
    info->canCalcSizes = 1;
    info->canTrim = 1;
    // avoidAudioConform is only set for interface version 6 and above.
    if (std && std->imInterfaceVer >= IMPORTMOD_VERSION_6) info->avoidAudioConform = 1;
    info->canSupplyMetadataClipName = 1;
    return imIsCacheable;
}

csSDK_int32 SDKGetIndFormat(intptr_t index, imIndFormatRec* rec) {
    if (index != 0) return imBadFormatIndex;
    if (!rec) return imNoErr;
    rec->filetype = kFileTypeZOV;
    rec->canWriteTimecode = 1;
    std::snprintf(rec->FormatName, sizeof(rec->FormatName), "%s", "Panorama Importer Format");
    std::snprintf(rec->FormatShortName, sizeof(rec->FormatShortName), "%s", "Panorama File");
    // The host reads a list of NUL-terminated extensions ended by an empty one. sizeof counts the
    // literal's implicit terminator, so all 9 bytes, with the list's closing empty entry, are
    // copied.
    static constexpr char kExtensions[] = "ZOV\0ZQR\0";  // ends with an empty entry
    std::memcpy(rec->PlatformExtension, kExtensions, sizeof(kExtensions));
    return imNoErr;
}

// The record may already exist from an earlier info call or open. If not, it is made here, and the
// handle is stored in privatedata for the later selectors.
csSDK_int32 SDKOpenFile8(imStdParms* std, imFileRef* fileRef, imFileOpenRec8* open) {
    if (!open) return imFileOpenFailed;
    auto handle = static_cast<PrMemoryHandle>(open->privatedata);
    ImporterLocalRec8* rec = nullptr;
    if (handle) {
        rec = *reinterpret_cast<ImporterLocalRec8**>(handle);
        IMPORT_LOG(40, "llll 1.SDKOpenFile8 localRecH %p, panoramaWorker %p\n", static_cast<void*>(handle),
                   rec ? static_cast<void*>(rec->worker) : nullptr);
        fillHostFunctions(rec, std);
    } else {
        handle = newRecordHandle(memFuncsOf(std));
        open->privatedata = handle;
        rec = handle ? reinterpret_cast<ImporterLocalRec8*>(*handle) : nullptr;
        IMPORT_LOG(40, "llll 0.SDKOpenFile8 localRecH %p, panoramaWorker %p\n", static_cast<void*>(handle), nullptr);
        fillHostFunctions(rec, std);
    }
    // Without memory functions there is no record. The open still answers success with the file
    // type, but no worker exists, so later frame and audio requests fail or return nothing.
    if (!rec) {
        open->fileinfo.filetype = kFileTypeZORV;
        return imNoErr;
    }
    // Suites are acquired once per record and stay held until a quiet releases them. The next open
    // after a quiet acquires them again.
    if (rec->spBasic && !rec->suitesHeld) acquireSuites(rec);

    // A second open of the same record: the old worker, fork and map entry go first.
    if (rec->worker || rec->fileOpen || rec->inVideoModeMap) releaseOpenFile(rec);

    std::string path;
    if (!utf16ToUtf8(open->fileinfo.filepath, path) || path.empty()) {
        IMPORT_LOG(8, "SDKOpenFile8 the clip path is not valid UTF-16\n");
        return imFileOpenFailed;
    }
    // O_CLOEXEC keeps the descriptor out of any child process. Read-write is used only when the
    // host asks for it.
    int fd = ::open(path.c_str(), (open->inReadWrite == kImOpenReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        IMPORT_LOG(8, "SDKOpenFile8 cannot open %s: %s\n", path.c_str(), std::strerror(error));
        // No descriptor or memory left is the system's refusal, which the host names, not a file
        // that cannot be opened. No worker is kept for a file that did not open.
        if (platform::isShortage(error) && error != EAGAIN) {
            platform::noteShortage(error);
            return imOutOfMemory;
        }
        return imFileOpenFailed;
    }
    struct stat st {};
    // fstat on the open descriptor checks the same file that was opened. Every failure path closes
    // fd before returning.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // a clip is a file, never a folder
        IMPORT_LOG(8, "SDKOpenFile8 %s is not a file\n", path.c_str());
        ::close(fd);
        return imFileOpenFailed;
    }
    rec->fileRef = fd;
    rec->fileOpen = true;
    if (fileRef) *fileRef = fd;
    // The record's path is only set when it is empty, so a path already set by the info call or an
    // earlier open is kept.
    if (rec->path[0] == 0) copyPathBounded(rec->path, kPrefsPathUnits, open->fileinfo.filepath);

    // The suites are handed to the worker before prepare is given the path.
    auto* worker = new PanoramaWorker();
    worker->setPPixCreatorSuite(rec->ppixCreatorSuite);
    worker->setPPix2Suite(rec->ppix2Suite);
    worker->setPPixSuite(rec->ppixSuite);
    worker->setGPUDeviceSuite(rec->gpuDeviceSuite);
    worker->prepare(path.c_str());
    rec->worker = worker;
    // The clip's properties are copied into the record, so info, pixel format and preferred size
    // can answer from the record alone.
    rec->outputWidth = worker->getVideoOutWidth();
    rec->outputHeight = worker->getVideoOutHeight();
    FrameRate rate = worker->getFrameRate();
    rec->frameRateNum = rate.numerator;
    rec->frameRateDen = rate.denominator;
    rec->videoMode = worker->getVideoMode();
    rec->pixelFormat = worker->getPrPixelFormat();
    rec->bitDepth = worker->getBitDepth();
    rec->frameCount = worker->getFrameCount();
    rec->audioSampleCount = worker->getAudioSampleCount();
    rec->channelCount = worker->getChannelsCount();
    rec->sampleRate = worker->getSampleRate();

    // A path that cannot fit in modePath with its terminator is never registered. The prefs dialog
    // then finds no mode for it and treats it as mode -1.
    if (path.size() < sizeof(rec->modePath)) {
        registerVideoMode(path, rec->videoMode);
        std::memcpy(rec->modePath, path.c_str(), path.size() + 1);
        rec->inVideoModeMap = true;
    }
    {
        std::shared_lock lock(videoModeMapMutex);
        IMPORT_LOG(40, "lllll filePathCSPtr %s, videoModeMapSize %d, %p\n", path.c_str(), mapSizeLocked(),
                   static_cast<void*>(&videoModeMap));
    }
    open->fileinfo.filetype = kFileTypeZORV;
    return imNoErr;
}

csSDK_int32 SDKGetInfo8(imStdParms* std, imFileAccessRec8* access, imFileInfoRec8* info) {
    if (!info) return imNoErr;
    // Interface version 6 and above gets access mode 4; older hosts get 0.
    info->accessModes = (std && std->imInterfaceVer >= IMPORTMOD_VERSION_6) ? 4 : 0;
    info->hostFlag50 = 0;
    info->hostFlag54 = 1;
    info->hostFlag58 = 0;
    info->hostFlag214 = 1;

    auto handle = static_cast<PrMemoryHandle>(info->privatedata);
    PlugMemoryFuncs* mem = memFuncsOf(std);
    // An info call before any open makes the record here. The later open finds it through
    // privatedata.
    if (!handle) {
        handle = newRecordHandle(mem);
        info->privatedata = handle;
    }
    ImporterLocalRec8* rec = handle ? reinterpret_cast<ImporterLocalRec8*>(*handle) : nullptr;
    info->hasVideo = 0;
    info->hasAudio = 0;
    if (!rec) return imNoErr;
    if (mem && mem->lockHandle) mem->lockHandle(handle);
    fillHostFunctions(rec, std);
    // Rewinds the sequential audio cursor. An audio request with a negative position then starts
    // at sample 0.
    rec->nextAudioSample = 0;

    PanoramaWorker* worker = rec->worker;
    bool lengthTooLong = false;
    if (worker) {
        info->hasVideo = worker->hasVideo() ? 1 : 0;
        if (info->hasVideo) {
            info->subType = rec->pixelFormat;
            info->imageWidth = rec->outputWidth;
            info->imageHeight = rec->outputHeight;
            // Depth is four channels times the bit depth: 8 bits give 32, which gets alpha type 1;
            // any other depth gets 5.
            info->depth = static_cast<csSDK_int16>(4 * rec->bitDepth);
            info->fieldType = 0;
            info->alphaType = info->depth == 32 ? 1 : 5;
            info->pixelAspectNum = 1;
            info->pixelAspectDen = 1;
            info->vidScale = rec->frameRateNum;
            // The duration is counted in units of 1/vidScale, that is frames × denominator. At
            // 30000/1001 fps, 100 frames give 100100.
            info->vidSampleSize = rec->frameRateDen;
            csSDK_int32 duration = 0;  // the record is packed: no pointer into it
            if (!hostVideoDuration(rec->frameRateDen, rec->frameCount, &duration)) {
                IMPORT_LOG(8, "%lld frames at %d/%d fps make a length the host's record cannot hold\n",
                           static_cast<long long>(rec->frameCount), rec->frameRateNum, rec->frameRateDen);
                lengthTooLong = true;
            }
            info->vidDuration = duration;
        } else {
            info->imageWidth = 0;
            info->imageHeight = 0;
        }
        info->hasAudio = worker->hasAudio() ? 1 : 0;
        if (info->hasAudio) {
            info->numChannels = rec->channelCount;
            info->sampleRate = static_cast<float>(rec->sampleRate);
            info->sampleType = kPrAudioSampleType_32BitFloat;
            info->audDuration = rec->audioSampleCount;
        }
    }
    // Kept for the frame-cache calls, which identify the clip by this id.
    rec->importerID = info->importerID;
    if (access && access->filepath) copyPathBounded(rec->path, kPrefsPathUnits, access->filepath);
    if (mem && mem->unlockHandle) mem->unlockHandle(handle);
    // A stream whose decoder could not open for want of memory or threads is not missing from the
    // recording: reported without it, the clip would be imported without its video or audio.
    if (worker && (!worker->hasVideo() || !worker->hasAudio() || worker->openFailed()) &&
        platform::shortagesNoted() != 0)
        return imOutOfMemory;
    // Nor is a clip whose index could not be read, or that a decoder could not open, what the
    // recording holds.
    if (worker && (worker->readFailed() || worker->openFailed())) return imReadFailed;
    // A clip whose length the record cannot hold is refused rather than described without it.
    if (lengthTooLong) return imClipTooLong;
    return imNoErr;
}

csSDK_int32 SDKGetPrefs8(imStdParms* std, imFileAccessRec8* access, imGetPrefsRec* prefsRec) {
    if (!prefsRec) return imNoErr;
    IMPORT_LOG(8, "lll prefsRec firstTime %d, prefsLength %d, prefs %p\n", prefsRec->firstTime, prefsRec->prefsLength,
               static_cast<void*>(prefsRec->prefs));
    // A blob shorter than the record (or none) is a new clip: ask the host for the full size.
    LocalPrefsSetting* prefs = prefsFromBlob(prefsRec->prefs, prefsRec->prefsLength);
    // Asks the host to call again with a blob of the full record size. Nothing is shown on this
    // pass.
    if (!prefs) {
        prefsRec->prefsLength = kLocalPrefsSettingSize;
        return imNoErr;
    }
    copyPathBounded(prefs->path, kPrefsPathUnits, access ? access->filepath : nullptr);
    // On the first call the blob's settings are initialised to their defaults before the dialog
    // shows them.
    if (prefsRec->firstTime) initPrefsSetting(prefs);

    std::string path;
    // A path that does not convert gets the general dialog without looking up a mode.
    if (!utf16ToUtf8(prefs->path, path, kPrefsPathUnits)) {
        showPrefsSettingCustomAlert(prefs);
    } else {
        int32_t videoMode = -1;
        {
            std::unique_lock lock(videoModeMapMutex);
            auto it = videoModeMap.find(path);
            if (it == videoModeMap.end()) {
                IMPORT_LOG(8, "videoMode %d\n", videoMode);
            } else {
                videoMode = it->second.videoMode;
                IMPORT_LOG(40, "videoMode %d\n", videoMode);
            }
        }
        // Flat view and bullet time get the hemisphere dialog. Time-lapse frozen clears both
        // stabilisation settings and disables their controls before the general dialog. Every
        // other mode, including -1 for an unregistered path, gets the general dialog unchanged.
        if (videoMode == eis::VideoModeFlatView || videoMode == eis::VideoModeBulletTime) {
            showHemiPrefsSettingCustomAlert(prefs);
        } else {
            if (videoMode == eis::VideoModeTimeLapseFrozen) {
                prefs->stabilize = 0;
                prefs->directionLock = 0;
                prefs->stabilizeEnabled = 0;
                prefs->directionLockEnabled = 0;
            }
            showPrefsSettingCustomAlert(prefs);
        }
    }
    IMPORT_LOG(40, "SDKGetPrefs8 chromaticAberrationCorrect %d, stabilize %d\n", prefs->chromaticAberrationCorrect,
               prefs->stabilize);
    SPBasicSuite* broker = brokerOf(std);
    // The cache suite is acquired just for this call and released at once, so it does not depend
    // on a record holding suites.
    auto* cache = acquireSuite<PrSDKPPixCacheSuite>(broker, kPrSDKPPixCacheSuite, kPrSDKPPixCacheSuiteVersion);
    if (cache) {
        // All cached frames are expired after the dialog, so the next requests make frames again
        // rather than reuse ones made before it.
        if (cache->ExpireAllPPixesFromCache) cache->ExpireAllPPixesFromCache();
        IMPORT_LOG(40, "ExpireAllPPixesFromCache\n");
        releaseSuite(broker, cache, kPrSDKPPixCacheSuite, kPrSDKPPixCacheSuiteVersion);
    }
    return imNoErr;
}

// Rounds half away from zero into the int32 range (0 for a value that is not a number).
int32_t roundToInt32(double v) {
    // std::round rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. Out-of-range values
    // are clamped, so 3e9 gives INT32_MAX.
    if (!std::isfinite(v)) return 0;
    double r = std::round(v);
    if (r > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (r < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

void setPrefsToPanoramaWorker(PanoramaWorker* worker, const LocalPrefsSetting* prefs) {
    IMPORT_LOG_AS(40, "SetPrefsToPanoramaWorker", ", panoramaWorker %p, prefs %p\n", static_cast<void*>(worker),
                  static_cast<const void*>(prefs));
    // A blob too short to be a record arrives as null, and the worker keeps its current settings.
    if (!prefs) return;
    worker->setStabilize(prefs->stabilize != 0, prefs->directionLock != 0);
    worker->setColorAdjust(prefs->chromaticAberrationCorrect != 0);
    worker->setInnateLensType(prefs->shotStitchType);
    // stitchOptimizeType 0 selects the simple stitcher; any other value selects optical flow.
    worker->setStitcherType(prefs->stitchOptimizeType == 0 ? PanoStitcherTypeSimple : PanoStitcherTypeOpticalFlow);
    // fov and eyez are only applied in the two modes whose dialog offers them.
    if (worker->getVideoMode() == eis::VideoModeFlatView || worker->getVideoMode() == eis::VideoModeBulletTime) {
        worker->setFov(prefs->fov);
        worker->setEyez(prefs->eyez);
    }
}

csSDK_int32 SDKGetSourceVideo(imSourceVideoRec* req) {
    if (!req || !req->privatedata) return imBadPrivateData;
    ImporterLocalRec8* rec = recordOf(req->privatedata);
    if (!rec) return imBadPrivateData;
    PrTime ticksPerSecond = 0;
    // Without the time suite, ticksPerSecond stays 0. The worker is still started, but the request
    // ends as frame not found.
    if (rec->timeSuite && rec->timeSuite->GetTicksPerSecond) rec->timeSuite->GetTicksPerSecond(&ticksPerSecond);
    PanoramaWorker* worker = rec->worker;
    {
        std::shared_lock lock(videoModeMapMutex);
        IMPORT_LOG(40, "llll SDKGetSourceVideo panoramaWorker %p videoModeMapSize %d\n", static_cast<void*>(worker),
                   mapSizeLocked());
    }
    if (!worker) return imBadPrivateData;
    // The worker's threads start on the first frame request, not at open.
    if (!worker->hasStart()) {
        worker->start();
        IMPORT_LOG(40, "llll SDKGetSourceVideo panoramaWorker %p\n", static_cast<void*>(worker));
    }
    if (ticksPerSecond <= 0) {
        IMPORT_LOG(8, "SDKGetSourceVideo no time base from the host\n");
        return imFrameNotFound;
    }

    // For example, 1000 ticks per second, inFrameTime 500 and a 30/1 rate give frame 15 and timeUs
    // 500000.
    const HostFrameTime ft = frameForHostTime(req->inFrameTime, ticksPerSecond, rec->frameRateNum, rec->frameRateDen);
    const int64_t timeUs = ft.timeUs;
    const int32_t theFrame = ft.frame;
    IMPORT_LOG(24,
               "theFrame %d, inFrameTime %lld, ticksPerSecond %lld, frameRate %f, frameRate (%d, %d), timeUs %lld\n",
               theFrame, static_cast<long long>(req->inFrameTime), static_cast<long long>(ticksPerSecond),
               rec->frameRateDen != 0
                   ? static_cast<double>(static_cast<float>(rec->frameRateNum) / static_cast<float>(rec->frameRateDen))
                   : 0.0,
               rec->frameRateNum, rec->frameRateDen, static_cast<long long>(timeUs));

    const LocalPrefsSetting* prefs = prefsFromBlob(req->prefs, req->prefsLength);
    // A cached frame for this index and these prefs is answered at once, without the worker.
    if (rec->ppixCacheSuite && rec->ppixCacheSuite->GetFrameFromCache && req->outFrame) {
        prSuiteError result = rec->ppixCacheSuite->GetFrameFromCache(
            rec->importerID, 0, theFrame, 1, req->inFrameFormats, req->outFrame, req->prefs, req->prefsLength);
        IMPORT_LOG(24, "GetFrameFromCache theFrame %d, result %d\n", theFrame, result);
        if (result == suiteError_NoError) return imNoErr;
    }
    // A requested size of 0×0 is filled in with the clip's output size before the frame is made.
    if (req->inFrameFormats && req->inFrameFormats[0].inFrameWidth == 0 && req->inFrameFormats[0].inFrameHeight == 0) {
        req->inFrameFormats[0].inFrameWidth = rec->outputWidth;
        req->inFrameFormats[0].inFrameHeight = rec->outputHeight;
    }
    // Memory or a thread refused on the way (a texture not made draws nothing) makes a frame that
    // is not the recording's picture, and one that fails is no fault of the recording: either is
    // answered with the memory error, so that the host neither shows it nor calls the data damaged.
    const uint64_t shortagesBefore = platform::shortagesNoted();
    PPixHand frame =
        worker->getFrameData(theFrame, [prefs](PanoramaWorker& w) { setPrefsToPanoramaWorker(&w, prefs); });
    if (!frame) {
        IMPORT_LOG(8, "getFrameData is NULL\n");
        // Any noted shortage answers out of memory first; a read failure comes before frame not
        // found.
        return platform::shortagesNoted() != 0 ? imOutOfMemory : worker->readFailed() ? imReadFailed : imFrameNotFound;
    }
    if (platform::shortagesNoted() != shortagesBefore) {
        IMPORT_LOG(8, "frame %d made while memory ran short\n", theFrame);
        // A frame that will not be returned is disposed of here, since nothing else holds it.
        if (rec->ppixSuite && rec->ppixSuite->Dispose) rec->ppixSuite->Dispose(frame);
        return imOutOfMemory;
    }
    if (worker->metadataReadFailed()) {
        IMPORT_LOG(8, "frame %d made without the camera data a failed read cut off\n", theFrame);
        if (rec->ppixSuite && rec->ppixSuite->Dispose) rec->ppixSuite->Dispose(frame);
        return imReadFailed;
    }
    if (req->outFrame) *req->outFrame = frame;
    if (rec->ppixCacheSuite && rec->ppixCacheSuite->AddFrameToCache) {
        // Only frames that pass every check are stored, under the same importer id, index and
        // prefs the cache lookup uses.
        rec->ppixCacheSuite->AddFrameToCache(rec->importerID, 0, frame, theFrame, req->prefs, req->prefsLength);
    }
    return imNoErr;
}

csSDK_int32 SDKImportAudio7(imImportAudioRec7* req) {
    if (!req) return imNoErr;
    ImporterLocalRec8* rec = recordOf(req->privateData);
    if (!rec || !rec->worker) return imNoErr;
    PanoramaWorker* worker = rec->worker;
    if (!worker->hasStart()) worker->start();

    // The cursor advances even for an empty span, so a request at the end leaves next at the
    // total.
    const AudioSpan span = clampAudioRequest(req->position, req->size, rec->nextAudioSample, rec->audioSampleCount);
    rec->nextAudioSample = span.next;
    // A request at or past the end gives a count of 0 or below and answers success with no
    // samples.
    if (span.count <= 0) return imNoErr;
    const int32_t result = worker->getAudioFrameData(req->buffer, static_cast<uint32_t>(span.count), span.first);
    if (result != 0) {
        IMPORT_LOG(8, "audio request at %lld for %lld samples failed: %d\n", static_cast<long long>(span.first),
                   static_cast<long long>(span.count), result);
        // One that ran short of memory or a thread is no fault of the recording, as for a frame.
        return platform::shortagesNoted() != 0 ? imOutOfMemory : worker->readFailed() ? imReadFailed : imAudioNotServed;
    }
    return imNoErr;
}

csSDK_int32 SDKSaveFile8(imSaveFileRec8* save) {
    if (!save) return imSaveErr;
    std::string source, dest;
    if (!utf16ToUtf8(save->sourcePath, source) || !utf16ToUtf8(save->destPath, dest)) return imSaveErr;
    // The destination is split at its last slash. With no slash the folder is ".". A leading slash
    // alone leaves an empty folder, which is checked as the root: "/clip.zov" gives "/" and
    // "clip.zov".
    auto slash = dest.rfind('/');
    std::string folder = slash == std::string::npos ? "." : dest.substr(0, slash);
    std::string name = slash == std::string::npos ? dest : dest.substr(slash + 1);
    namespace fs = std::filesystem;
    std::error_code ec;
    // The source must be a regular file and the folder must exist. The checks share ec, and any
    // failure refuses the save.
    if (!fs::is_regular_file(source, ec) || !fs::is_directory(folder.empty() ? "/" : folder, ec) || name.empty())
        return imSaveErr;
    fs::path target = fs::path(folder.empty() ? "/" : folder) / name;
    if (save->doCopy) {
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    } else {
        fs::rename(source, target, ec);
        // A rename across file systems fails with cross_device_link. The file is then copied and
        // the source removed, and an error from either step is what ec holds at the end.
        if (ec == std::errc::cross_device_link) {
            ec.clear();
            fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
            if (!ec) fs::remove(source, ec);
        }
    }
    return ec ? imSaveErr : imNoErr;
}

csSDK_int32 SDKDeleteFile8(imDeleteFileRec* del) {
    if (!del) return imDeleteErr;
    std::string path;
    if (!utf16ToUtf8(del->deleteFilePath, path)) return imDeleteErr;
    std::error_code ec;
    // A path that did not exist removes nothing and is answered as a delete error.
    bool removed = std::filesystem::remove(path, ec);
    return (ec || !removed) ? imDeleteErr : imNoErr;
}

csSDK_int32 SDKQuietFile(imFileRef* fileRef, void* privateData) {
    ImporterLocalRec8* rec = recordOf(privateData);
    {
        std::shared_lock lock(videoModeMapMutex);
        IMPORT_LOG(24, "lllll SDKQuietFile ldataH %p, panoramaWorker %p, videoModeMapSize %d\n", privateData,
                   rec ? static_cast<void*>(rec->worker) : nullptr, mapSizeLocked());
    }
    if (rec) {
        bool hadWorker = rec->worker != nullptr;
        releaseOpenFile(rec);
        if (hadWorker) {
            std::shared_lock lock(videoModeMapMutex);
            IMPORT_LOG(24, "lllll SDKQuietFile videoModeMapSize %d\n", mapSizeLocked());
        }
        // Suites are released here, so an open after a quiet acquires them again.
        if (rec->suitesHeld) releaseSuites(rec);
    }
    if (fileRef) *fileRef = -1;
    return imNoErr;
}

csSDK_int32 SDKCloseFile(imStdParms* std, imFileRef* fileRef, void* privateData) {
    IMPORT_LOG(40, "SDKCloseFile %p, %p\n", static_cast<void*>(fileRef),
               fileRef ? reinterpret_cast<void*>(static_cast<intptr_t>(*fileRef)) : nullptr);
    auto handle = static_cast<PrMemoryHandle>(privateData);
    ImporterLocalRec8* rec = recordOf(privateData);
    // Whatever an earlier quiet left (or never had to release) goes now.
    if (rec && (rec->worker || rec->fileOpen || rec->inVideoModeMap || rec->suitesHeld)) {
        SDKQuietFile(fileRef, privateData);
    }
    if (rec) {
        // Memory functions are filled in from this call in case the record never got them, so its
        // handle can still be disposed of.
        fillHostFunctions(rec, std);
        if (rec->memFuncs && rec->memFuncs->disposeHandle) {
            IMPORT_LOG(40, "llll SDKCloseFile ldataH %p\n", static_cast<void*>(handle));
            // After this the record pointer is invalid. Nothing below touches it.
            rec->memFuncs->disposeHandle(handle);
        }
    }
    return imNoErr;
}

csSDK_int32 dispatch(csSDK_int32 selector, imStdParms* std, void* param1, void* param2) {
    switch (selector) {
    case imInit:
        return SDKInit(std, static_cast<imImportInfoRec*>(param1));
    case imShutdown:
    case imQueryHostCapability:
        IMPORT_LOG(24, "fail %d\n", 1);
        // Shutdown answers unsupported and the capability query answers success; neither does
        // anything.
        return selector == imShutdown ? imUnsupported : imNoErr;
    case imQuietFile:
        return SDKQuietFile(static_cast<imFileRef*>(param1), param2);
    case imCloseFile:
        return SDKCloseFile(std, static_cast<imFileRef*>(param1), param2);
    case imGetIndFormat:
        return SDKGetIndFormat(reinterpret_cast<intptr_t>(param1), static_cast<imIndFormatRec*>(param2));
    case imImportAudio7:
        return SDKImportAudio7(static_cast<imImportAudioRec7*>(param2));
    case imGetIndPixelFormat: {
        // Only pixel format index 0 exists. It answers the pixel format the record took from the
        // worker at open.
        if (reinterpret_cast<intptr_t>(param1) != 0) return imBadFormatIndex;
        auto* pf = static_cast<imIndPixelFormatRec*>(param2);
        ImporterLocalRec8* rec = pf ? recordOf(pf->privatedata) : nullptr;
        if (rec) pf->outPixelFormat = rec->pixelFormat;
        return imNoErr;
    }
    case imQueryContentState:
        return imNoContent;
    case imGetInfo8:
        return SDKGetInfo8(std, static_cast<imFileAccessRec8*>(param1), static_cast<imFileInfoRec8*>(param2));
    case imGetPrefs8:
        return SDKGetPrefs8(std, static_cast<imFileAccessRec8*>(param1), static_cast<imGetPrefsRec*>(param2));
    case imOpenFile8:
        return SDKOpenFile8(std, static_cast<imFileRef*>(param1), static_cast<imFileOpenRec8*>(param2));
    case imSaveFile8:
        return SDKSaveFile8(static_cast<imSaveFileRec8*>(param1));
    case imDeleteFile:
        return SDKDeleteFile8(static_cast<imDeleteFileRec*>(param1));
    case imGetPreferredFrameSize: {
        auto* fs = static_cast<imPreferredFrameSizeRec*>(param1);
        if (!fs) return imNoErr;
        // Only size index 0 exists. Without a record it answers success and leaves the size
        // unchanged.
        if (fs->inIndex != 0) return imBadSizeIndex;
        if (ImporterLocalRec8* rec = recordOf(fs->privatedata)) {
            fs->outWidth = rec->outputWidth;
            fs->outHeight = rec->outputHeight;
        }
        return imNoErr;
    }
    case imGetSourceVideo:
        return SDKGetSourceVideo(static_cast<imSourceVideoRec*>(param2));
    default:
        // Selectors in kImporterNoOpSelectors answer success; every other unknown selector answers
        // unsupported.
        for (csSDK_int32 s : kImporterNoOpSelectors) {
            if (s == selector) return imNoErr;
        }
        return imUnsupported;
    }
}

// What a selector answers when its handler failed unexpectedly.
csSDK_int32 failureResult(csSDK_int32 selector) {
    // The four selectors that have their own failure code get it; every other selector answers
    // unsupported.
    switch (selector) {
    case imOpenFile8:
        return imFileOpenFailed;
    case imGetSourceVideo:
        return imFrameNotFound;
    case imSaveFile8:
        return imSaveErr;
    case imDeleteFile:
        return imDeleteErr;
    default:
        return imUnsupported;
    }
}

// Makes the log file be opened by the first call on any thread. Concurrent first calls wait for
// it.
std::once_flag gLogFileOnce;

}  // namespace

HostFrameTime frameForHostTime(int64_t frameTime, int64_t ticksPerSecond, int32_t rateNum, int32_t rateDen) {
    if (ticksPerSecond <= 0) return {0, 0};
    const double t = static_cast<double>(frameTime);
    const double T = static_cast<double>(ticksPerSecond);
    // Microseconds are rounded from frameTime × 10^6 / ticksPerSecond. A non-finite result becomes
    // 0.
    const double us = std::round(1000000.0 * t / T);
    HostFrameTime out;
    out.timeUs = std::isfinite(us) ? static_cast<int64_t>(us) : 0;
    // Frame = rate × seconds, rounded and clamped to int32. A zero denominator gives frame 0.
    out.frame = rateDen != 0 ? roundToInt32(static_cast<double>(rateNum) * (t / T) / rateDen) : 0;
    return out;
}

bool hostVideoDuration(int32_t rateDen, int64_t frameCount, csSDK_int32* duration) {
    int64_t product = 0;
    // The duration is frames × denominator, and must fit csSDK_int32. At 30000/1001 fps, 3,000,000
    // frames give 3,003,000,000, which is above 2,147,483,647, so the result is false and the
    // duration 0.
    const bool fits = rateDen >= 0 && frameCount >= 0 &&
                      !__builtin_mul_overflow(static_cast<int64_t>(rateDen), frameCount, &product) &&
                      product <= std::numeric_limits<csSDK_int32>::max();
    *duration = fits ? static_cast<csSDK_int32>(product) : 0;
    return fits;
}

AudioSpan clampAudioRequest(int64_t position, uint32_t size, int64_t nextSample, int64_t totalSamples) {
    AudioSpan span;
    // A negative position continues at the cursor. For example, total 1000, cursor 900 and size
    // 256 give first 900, next 1000 and count 100.
    span.first = position < 0 ? nextSample : position;
    const int64_t wantedEnd = span.first + static_cast<int64_t>(size);
    span.next = std::min(wantedEnd, totalSamples);
    // A first sample past the total gives a negative count. next is still capped at the total.
    span.count = wantedEnd <= totalSamples ? static_cast<int64_t>(size) : totalSamples - span.first;
    return span;
}

int32_t lookupVideoMode(const std::string& path) {
    // The lookup holds the mutex exclusively, like the other lookups.
    std::unique_lock lock(videoModeMapMutex);
    auto it = videoModeMap.find(path);
    return it == videoModeMap.end() ? -1 : it->second.videoMode;
}

int32_t videoModeMapSize() {
    std::unique_lock lock(videoModeMapMutex);
    return mapSizeLocked();
}

extern "C" csSDK_int32 xImportEntry(csSDK_int32 selector, imStdParms* stdParms, void* param1, void* param2) {
    try {
        // Logging setup runs inside the try, so an exception from it is answered like a handler
        // failure.
        std::call_once(gLogFileOnce, [] { openLogFile("import"); });
        IMPORT_LOG(24, "llll selector %d\n", selector);
        return dispatch(selector, stdParms, param1, param2);
    } catch (const std::bad_alloc&) {
        IMPORT_LOG(8, "selector %d failed: not enough memory\n", selector);
        return imOutOfMemory;
    } catch (const std::system_error& e) {  // a thread refused (EAGAIN), or memory for one
        IMPORT_LOG(8, "selector %d failed: %s\n", selector, e.what());
        // A refused thread or memory for one answers out of memory. Other system errors fall
        // through to the selector's failure code.
        if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory)
            return imOutOfMemory;
    } catch (const std::exception& e) {
        IMPORT_LOG(8, "selector %d failed: %s\n", selector, e.what());
    } catch (...) {
        IMPORT_LOG(8, "selector %d failed\n", selector);
    }
    return failureResult(selector);
}
