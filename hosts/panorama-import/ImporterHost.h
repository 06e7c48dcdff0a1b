// The editor's side of the importer interface, played by our own code: it loads an importer
// bundle with dlopen and gives it what the editor gives a plug-in.
//
//  - Host memory: handles (pointer to pointer) made zero-filled, locked and disposed; every live
//    handle is tracked, so a test can see that a close disposed of the file's record.
//  - The suite broker: the six suites the importer acquires by name and version (frames, frame
//    cache, frames' pixel format, planes, time base, GPU device), with acquisition counts.
//  - Frames: planar 4:2:0 8-bit pictures in host memory (rows padded to 64 bytes).
//  - The frame cache: keyed by importer id, stream, frame number and the clip's settings blob.
//  - Calls: one method per selector, filling the packed records as the editor does.
// One ImporterHost is active per process at a time (the C callbacks find it through a global).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "importer_sdk/ImporterSDK.h"
#include "importer_sdk/ImporterSuites.h"
#include "memory/LargeBlock.h"

class Watchdog;

// Storage whose resize leaves new bytes as they come from the allocator: a frame's planes are
// written whole by the importer before anyone reads them, so zeroing them first (11 MB at
// 3840 x 1920, on the thread that asks for the frame) would be wasted work. A frame-sized plane is
// a zero-filled block from the kernel (platform::allocateBlock decides which): the importer's
// first write then faults in a few huge pages instead of thousands of small ones.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n == 0) return nullptr;
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = platform::allocateBlock(n * sizeof(T), alignof(T), platform::BlockFill::Any);
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept { platform::releaseBlock(p, n * sizeof(T), alignof(T)); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using PlaneBytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// One host frame: three planes with padded rows.
struct HostFrame {
    void* self = nullptr;  // the handle points here; must stay the first member
    PrPixelFormat pixelFormat = 0;
    int width = 0, height = 0;
    PlaneBytes planes[3];
    uint32_t rowBytes[3] = {0, 0, 0};
};

// What the file-information selector reported.
struct ClipInfo {
    bool hasVideo = false;
    int32_t width = 0, height = 0;
    int32_t frameRateNum = 0, frameRateDen = 0;
    int64_t frames = 0;
    PrPixelFormat pixelFormat = 0;
    bool hasAudio = false;
    int32_t channels = 0;
    float sampleRate = 0;
    int64_t samples = 0;
};

class ImporterHost {
public:
    ImporterHost();
    ~ImporterHost();
    ImporterHost(const ImporterHost&) = delete;
    ImporterHost& operator=(const ImporterHost&) = delete;

    // Loads the plug-in at path; false with a reason in error().
    bool load(const std::string& pluginPath);
    // Uses an entry linked into this program instead of a loaded bundle.
    void useEntry(xImportEntryFunc entry) { entry_ = entry; }
    const std::string& error() const { return error_; }
    xImportEntryFunc entry() const { return entry_; }

    // The standard parameters handed with every call (interface version 6 or later by default).
    imStdParms* stdParms() { return &stdParms_; }
    void setInterfaceVersion(int32_t v) { stdParms_.imInterfaceVer = v; }
    // Hide the suite broker (simulates a host without one), or refuse one suite by name.
    void setBrokerAvailable(bool available);
    void refuseSuite(const std::string& name) { refused_.insert(name); }
    void setTicksPerSecond(PrTime ticks) { ticksPerSecond_ = ticks; }
    // Every call into the plug-in runs under this watchdog (none by default).
    void setWatchdog(Watchdog* watchdog) { watchdog_ = watchdog; }

    // One call into the plug-in; `request` names its job in words for the watchdog's message
    // ("reading frame 12"), the selector's own job when empty.
    csSDK_int32 call(csSDK_int32 selector, void* param1, void* param2, const std::string& request = {});

    // ---- One file -------------------------------------------------------------------------
    // The file's private data (a host handle) and file reference, as the editor keeps them.
    struct File {
        std::u16string path;
        void* privateData = nullptr;
        imFileRef fileRef = -1;
        // The editor's id of the clip for its frame cache: every file its own.
        int32_t importerID = nextImporterID();
        std::vector<char> prefs;  // the settings blob the editor keeps for the clip
    };

    // A fresh clip id for the frame cache (7, 8, ...).
    static int32_t nextImporterID();

    csSDK_int32 init(imImportInfoRec* info);
    csSDK_int32 getIndFormat(intptr_t index, imIndFormatRec* rec);
    csSDK_int32 getInfo(File& file, ClipInfo* out = nullptr, imFileInfoRec8* raw = nullptr);
    csSDK_int32 open(File& file, bool readWrite = false, int32_t* outFileType = nullptr);
    // The settings call as the editor makes it: first with no blob (the importer names its size),
    // then with a blob of that size (zeroed and firstTime set when the clip has none yet).
    csSDK_int32 getPrefs(File& file);
    csSDK_int32 getPixelFormat(File& file, intptr_t index, PrPixelFormat* out);
    csSDK_int32 getPreferredFrameSize(File& file, int32_t index, int32_t* w, int32_t* h);
    // `frameIndex`, when known, names the request in words ("reading frame 12").
    csSDK_int32 getSourceVideo(File& file, PrTime frameTime, imFrameFormat* format, PPixHand* outFrame,
                               int64_t frameIndex = -1);
    // Asks for `count` sample frames of every channel from `position` on (negative: continue).
    csSDK_int32 importAudio(File& file, int64_t position, uint32_t count, float** buffers);
    csSDK_int32 quiet(File& file);
    csSDK_int32 close(File& file);

    // ---- What the host saw ------------------------------------------------------------------
    int liveHandles() const;
    int suitesHeld() const;  // acquisitions not yet released
    int acquisitions(const std::string& name) const;
    int cacheLookups() const { return cacheLookups_; }
    int32_t lastLookupFrame() const { return lastLookupFrame_; }
    int cacheExpiries() const { return cacheExpiries_; }
    std::size_t cachedFrames() const { return cache_.size(); }
    // Frames made afresh so far (not taken from the disposed ones).
    int framesMade() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return framesMade_;
    }
    // Puts a frame into the cache under a key, as AddFrameToCache would (for tests of hits).
    PPixHand makeFrame(PrPixelFormat format, int width, int height);
    void addToCache(int32_t importerID, int32_t stream, int32_t frame, const std::vector<char>& prefs, PPixHand ppix);
    static HostFrame* frameOf(PPixHand h) { return h ? reinterpret_cast<HostFrame*>(h) : nullptr; }
    void disposeFrame(PPixHand h);

    // ---- C callbacks (public for the function tables) -----------------------------------------
    static ImporterHost* current();
    PrMemoryHandle newHandleClear(csSDK_uint32 size);
    void disposeHandle(PrMemoryHandle h);
    csSDK_int32 acquireSuite(const char* name, csSDK_int32 version, const void** suite);
    csSDK_int32 releaseSuite(const char* name, csSDK_int32 version);
    prSuiteError createPPix(PPixHand* out, PrPixelFormat format, const prRect* bounds);
    prSuiteError getFrameFromCache(csSDK_int32 importerID, csSDK_int32 stream, csSDK_int32 frame, const void* prefs,
                                   csSDK_int32 prefsLength, PPixHand* out);
    prSuiteError addFrameToCache(csSDK_int32 importerID, csSDK_int32 stream, PPixHand ppix, csSDK_int32 frame,
                                 const void* prefs, csSDK_int32 prefsLength);
    prSuiteError expireAll();
    PrTime ticksPerSecond() const { return ticksPerSecond_; }

private:
    using CacheKey = std::tuple<int32_t, int32_t, int32_t, std::string>;
    void* library_ = nullptr;
    xImportEntryFunc entry_ = nullptr;
    std::string error_;
    imStdParms stdParms_{};
    piSuites suites_{};
    std::set<std::string> refused_;
    PrTime ticksPerSecond_ = 254016000000LL;
    Watchdog* watchdog_ = nullptr;

    mutable std::mutex mutex_;
    std::map<PrMemoryHandle, std::unique_ptr<std::vector<char>>> handles_;
    std::map<std::string, int> held_;
    std::map<std::string, int> acquired_;
    std::set<HostFrame*> frames_;
    // Disposed frames kept for the next ones of their size, the oldest dropped first. The export
    // hands frames back in bursts (the encoder lets go of the queued ones together, while the next
    // is being made): with fewer spares than frames out at once, the surplus was freed and the
    // next frames made afresh, every page of each faulted in again (eight fresh 3840 x 1920
    // frames per 60-frame export). Spares never raise the peak: each was out together with the
    // others.
    static constexpr size_t kSpareFrames = 4;
    std::vector<std::unique_ptr<HostFrame>> spareFrames_;
    std::map<CacheKey, HostFrame*> cache_;
    int cacheLookups_ = 0;
    int32_t lastLookupFrame_ = -1;
    int cacheExpiries_ = 0;
    int framesMade_ = 0;
};

// The four characters of a host pixel format ("Yv17").
std::string pixelFormatName(PrPixelFormat format);
// What a selector asks of the importer, in words ("opening the clip", "reading a frame").
std::string selectorJob(csSDK_int32 selector);
// What a result code of the importer means, in words, with the code in parentheses ("it made no
// picture (result 0x80000000)").
std::string resultWords(csSDK_int32 result);
// The code alone ("result 0x80000000", "result 2").
std::string resultCode(csSDK_int32 result);
