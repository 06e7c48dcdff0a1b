// The editor's side of the importer interface (see ImporterHost.h): memory, broker, suites,
// frames, cache, and one method per selector that fills the packed records.
#include "ImporterHost.h"

#include "Watchdog.h"
#include "thread/ThreadStart.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The one host the C callbacks below reach; each new ImporterHost takes it over, and a host's
// destructor clears it only while it still points at that host.
ImporterHost* gHost = nullptr;

// The plug-in calls the functions below as C functions: nothing thrown by the host's side (a
// failed allocation of a frame or a name) may cross back into it, so the call fails instead.
template <typename R, typename F>
R guarded(R failed, F&& call) noexcept {
    // Any exception from the host's side is swallowed here and the C caller gets `failed` instead:
    // a null handle, or suiteError_Fail for the broker and suites.
    try {
        return call();
    } catch (...) {
        return failed;
    }
}

// ---- Memory -----------------------------------------------------------------------------
PrMemoryHandle cNewHandleClear(csSDK_uint32 size) {
    // Null when no host is active or the allocation throws; the plug-in then sees an ordinary
    // failed allocation.
    return guarded<PrMemoryHandle>(nullptr, [&] { return gHost ? gHost->newHandleClear(size) : nullptr; });
}
void cDisposeHandle(PrMemoryHandle h) {
    if (gHost) gHost->disposeHandle(h);
}
void cLockHandle(PrMemoryHandle) {}  // handles never move here
void cUnlockHandle(PrMemoryHandle) {}
PlugMemoryFuncs gMemFuncs = {cNewHandleClear, cDisposeHandle, cLockHandle, cUnlockHandle};

// ---- Broker -----------------------------------------------------------------------------
csSDK_int32 cAcquireSuite(const char* name, csSDK_int32 version, const void** suite) {
    return guarded<csSDK_int32>(suiteError_Fail,
                                [&] { return gHost ? gHost->acquireSuite(name, version, suite) : suiteError_Fail; });
}
csSDK_int32 cReleaseSuite(const char* name, csSDK_int32 version) {
    return guarded<csSDK_int32>(suiteError_Fail,
                                [&] { return gHost ? gHost->releaseSuite(name, version) : suiteError_Fail; });
}
// The broker is one static table shared by every host; its two calls go to whichever host gHost
// names at the time of the call.
SPBasicSuite gBroker = {cAcquireSuite, cReleaseSuite};
SPBasicSuite* cGetSPBasicSuite() { return &gBroker; }
// Handed out instead of the broker by gNoBrokerUtilFuncs (see setBrokerAvailable), so the plug-in
// gets a null broker.
SPBasicSuite* cNoBroker() { return nullptr; }
PlugUtilFuncs gUtilFuncs = {cGetSPBasicSuite};
PlugUtilFuncs gNoBrokerUtilFuncs = {cNoBroker};

// ---- Suites -----------------------------------------------------------------------------
prSuiteError cCreatePPix(PPixHand* out, PrPPixBufferAccess, PrPixelFormat format, const prRect* bounds) {
    return guarded<prSuiteError>(suiteError_Fail,
                                 [&] { return gHost ? gHost->createPPix(out, format, bounds) : suiteError_Fail; });
}
PrSDKPPixCreatorSuite gCreatorSuite = {cCreatePPix};

// The C argument order (stream, ppix, frame) is rearranged to the member's (stream, ppix, frame,
// prefs, len) before the call.
prSuiteError cAddFrameToCache(csSDK_int32 id, csSDK_int32 stream, PPixHand ppix, csSDK_int32 frame, const void* prefs,
                              csSDK_int32 len) {
    return guarded<prSuiteError>(suiteError_Fail, [&] {
        return gHost ? gHost->addFrameToCache(id, stream, ppix, frame, prefs, len) : suiteError_Fail;
    });
}
// The fourth argument and the requested frame format are ignored: a lookup matches only on
// importer id, stream, frame number and the settings blob.
prSuiteError cGetFrameFromCache(csSDK_int32 id, csSDK_int32 stream, csSDK_int32 frame, csSDK_int32,
                                const imFrameFormat*, PPixHand* out, const void* prefs, csSDK_int32 len) {
    return guarded<prSuiteError>(suiteError_Fail, [&] {
        return gHost ? gHost->getFrameFromCache(id, stream, frame, prefs, len, out) : suiteError_Fail;
    });
}
prSuiteError cExpireAll() {
    return guarded<prSuiteError>(suiteError_Fail, [] { return gHost ? gHost->expireAll() : suiteError_Fail; });
}
PrSDKPPixCacheSuite gCacheSuite = {cAddFrameToCache, cGetFrameFromCache, cExpireAll};

// Reports success even for a handle the host does not know; disposeFrame ignores such handles.
prSuiteError cDispose(PPixHand h) {
    if (gHost) gHost->disposeFrame(h);
    return suiteError_NoError;
}
// frameOf only checks for null, so any non-null handle is read as a HostFrame.
prSuiteError cGetPixelFormat(PPixHand h, PrPixelFormat* out) {
    HostFrame* f = ImporterHost::frameOf(h);
    if (!f || !out) return suiteError_InvalidParms;
    *out = f->pixelFormat;
    return suiteError_NoError;
}
PrSDKPPixSuite gPPixSuite = {cDispose, cGetPixelFormat};

// Hands out the three plane addresses and their padded row sizes; each output pointer is optional,
// and the access mode is ignored (the planes are always writable).
prSuiteError cGetYUV420PlanarBuffers(PPixHand h, PrPPixBufferAccess, char** y, csSDK_uint32* yRow, char** u,
                                     csSDK_uint32* uRow, char** v, csSDK_uint32* vRow) {
    HostFrame* f = ImporterHost::frameOf(h);
    if (!f) return suiteError_InvalidParms;
    char** addr[3] = {y, u, v};
    csSDK_uint32* rows[3] = {yRow, uRow, vRow};
    for (int i = 0; i < 3; ++i) {
        if (addr[i]) *addr[i] = reinterpret_cast<char*>(f->planes[i].data());
        if (rows[i]) *rows[i] = f->rowBytes[i];
    }
    return suiteError_NoError;
}
PrSDKPPix2Suite gPPix2Suite = {cGetYUV420PlanarBuffers};

// The time base set by setTicksPerSecond, 254016000000 by default.
prSuiteError cGetTicksPerSecond(PrTime* out) {
    if (!gHost || !out) return suiteError_InvalidParms;
    *out = gHost->ticksPerSecond();
    return suiteError_NoError;
}
PrSDKTimeSuite gTimeSuite = {cGetTicksPerSecond};

// Exactly one device is reported; cGetDeviceInfo answers only for index 0.
prSuiteError cGetDeviceCount(csSDK_uint32, csSDK_uint32* out) {
    if (out) *out = 1;
    return suiteError_NoError;
}
prSuiteError cGetDeviceInfo(csSDK_uint32, csSDK_uint32 index, PrGPUDeviceInfo* out) {
    if (!out || index != 0) return suiteError_InvalidParms;
    *out = PrGPUDeviceInfo{};
    // The info is zeroed first, so Metal as the framework is the only field set.
    out->outDeviceFramework = PrGPUDeviceFramework_Metal;
    return suiteError_NoError;
}
PrSDKGPUDeviceSuite gGPUDeviceSuite = {cGetDeviceCount, cGetDeviceInfo};

struct SuiteEntry {
    const char* name;
    csSDK_int32 version;
    const void* table;
};
// acquireSuite needs both the name and the version to match an entry here; any other version of a
// known suite fails like an unknown name.
const SuiteEntry kSuites[] = {
    {kPrSDKPPixCreatorSuite, kPrSDKPPixCreatorSuiteVersion, &gCreatorSuite},
    {kPrSDKPPixCacheSuite, kPrSDKPPixCacheSuiteVersion, &gCacheSuite},
    {kPrSDKPPixSuite, kPrSDKPPixSuiteVersion, &gPPixSuite},
    {kPrSDKPPix2Suite, kPrSDKPPix2SuiteVersion, &gPPix2Suite},
    {kPrSDKTimeSuite, kPrSDKTimeSuiteVersion, &gTimeSuite},
    {kPrSDKGPUDeviceSuite, kPrSDKGPUDeviceSuiteVersion, &gGPUDeviceSuite},
};

// Keys held_ per name and version, e.g. a suite acquired at version 2 is counted under "<name>#2",
// so releasing a different version does not match.
std::string suiteKey(const char* name, csSDK_int32 version) {
    return std::string(name) + "#" + std::to_string(version);
}

// A handle is the address of `ptr` inside its block.
struct HandleBlock {
    // Points at the data of the vector that handles_ owns for this handle; the handle itself is
    // this block's address, so dereferencing the handle yields the memory.
    char* ptr;
};

}  // namespace

// The lowest byte comes first; e.g. 0x37317659 gives the bytes 0x59, 0x76, 0x31, 0x37, i.e.
// "Yv17". A byte outside printable ASCII becomes '?'.
std::string pixelFormatName(PrPixelFormat f) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((f >> (8 * i)) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

// The plug-in finds the memory and utility tables through stdParms_.piSuites; the broker starts
// out available.
ImporterHost::ImporterHost() {
    gHost = this;
    suites_.piInterfaceVer = 1;
    suites_.memFuncs = &gMemFuncs;
    suites_.utilFuncs = &gUtilFuncs;
    stdParms_.imInterfaceVer = 6;
    stdParms_.piSuites = &suites_;
}

// Frames still out are deleted here; the spare frames are freed by their unique_ptrs, and the
// cache holds only raw pointers, so clearing it frees nothing.
ImporterHost::~ImporterHost() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (HostFrame* f : frames_) delete f;
    frames_.clear();
    spareFrames_.clear();
    cache_.clear();
    // The HandleBlock is freed by hand; the memory it pointed at goes with the vector when the map
    // is cleared.
    for (auto& [h, block] : handles_) delete reinterpret_cast<HandleBlock*>(h);
    handles_.clear();
    // The library stays loaded: its threads and static objects may outlive this host object.
    if (gHost == this) gHost = nullptr;
}

ImporterHost* ImporterHost::current() { return gHost; }

int32_t ImporterHost::nextImporterID() {
    // Atomic, so Files made on different threads still get distinct ids; each File takes one
    // through its default member initialiser.
    static std::atomic<int32_t> next{7};
    return next++;
}

void ImporterHost::setBrokerAvailable(bool available) {
    // Takes effect from the next call: the plug-in reads the utility table through the standard
    // parameters each time.
    suites_.utilFuncs = available ? &gUtilFuncs : &gNoBrokerUtilFuncs;
}

bool ImporterHost::load(const std::string& pluginPath) {
    // On failure openLibrary leaves its reason in error_.
    library_ = platform::openLibrary(pluginPath, &error_);
    if (!library_) return false;
    // When the entry is missing, the library stays open and entry_ stays null, so every later call
    // answers imUnsupported.
    entry_ = reinterpret_cast<xImportEntryFunc>(dlsym(library_, "xImportEntry"));
    if (!entry_) {
        error_ = "the importer has no entry xImportEntry";
        return false;
    }
    return true;
}

std::string selectorJob(csSDK_int32 selector) {
    switch (selector) {
    case imInit:
        return "starting the importer";
    case imGetIndFormat:
        return "naming its file format";
    case imGetInfo8:
        return "reading the clip's properties";
    case imOpenFile8:
        return "opening the clip";
    case imGetPrefs8:
        return "the clip's settings dialog";
    case imGetIndPixelFormat:
        return "naming the clip's pixel format";
    case imGetPreferredFrameSize:
        return "naming the clip's frame size";
    case imGetSourceVideo:
        return "reading a frame";
    case imImportAudio7:
        return "reading the audio";
    case imQuietFile:
        return "closing the clip";
    case imCloseFile:
        return "releasing the clip";
    default:
        // Selectors without words are named by number, e.g. "request 42".
        return "request " + std::to_string(selector);
    }
}

std::string resultCode(csSDK_int32 r) {
    // Codes 0 to 999 appear in decimal; any other, negative ones included, as eight hex digits of
    // their bits, e.g. -1 gives "result 0xffffffff" (11 bytes with the terminator, so 16 is
    // enough).
    if (r >= 0 && r < 1000) return "result " + std::to_string(r);
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08x", static_cast<unsigned>(r));
    return std::string("result ") + code;
}

std::string resultWords(csSDK_int32 r) {
    std::string words;
    switch (r) {
    case imFrameNotFound:
        // Under a limit of memory or threads the decoders can come up empty for want of either
        // inside the codec library, where no failure of ours notes it: the limit is named.
        words = platform::libraryFailureWords(0, "it handed out nothing");
        break;
    case imOutOfMemory: {
        // The importer answers every shortage with its memory error; one of descriptors is named
        // as what it is (the note is the process's: the plug-in shares the platform library).
        if (const int noted = platform::lastShortage(); noted == EMFILE || noted == ENFILE) {
            words = platform::shortageWords(noted);
            break;
        }
        const std::string limits = platform::resourceLimits();
        // The resource limits are appended after a colon only when platform::resourceLimits names
        // any.
        words = "it ran out of memory or threads" + (limits.empty() ? std::string() : ": " + limits);
        break;
    }
    case imBadPrivateData:
        words = "it holds no open clip for the request";
        break;
    case imFileOpenFailed:
        words = "it could not open the file";
        break;
    case imReadFailed:
        words = "a read of the file failed";
        break;
    case imUnsupported:
        words = "it does not take the request";
        break;
    case imClipTooLong:
        words = "the clip's frame count at its frame rate is a length the editor's 32-bit duration cannot hold";
        break;
    default:
        words = "it failed";
    }
    return words + " (" + resultCode(r) + ")";
}

csSDK_int32 ImporterHost::call(csSDK_int32 selector, void* param1, void* param2, const std::string& request) {
    // A host with no entry answers every selector as unsupported without calling anything.
    if (!entry_) return imUnsupported;
    if (!watchdog_) return entry_(selector, &stdParms_, param1, param2);
    // `what` lives until after disarm, so the string pointer handed to arm stays valid for the
    // whole call.
    const std::string what = request.empty() ? selectorJob(selector) : request;
    watchdog_->arm(what.c_str());
    csSDK_int32 result = entry_(selector, &stdParms_, param1, param2);
    watchdog_->disarm();
    return result;
}

// ---- Memory and suites ------------------------------------------------------------------

PrMemoryHandle ImporterHost::newHandleClear(csSDK_uint32 size) {
    // The zero-filled storage and its block are made before the lock is taken; only the map
    // insertion is serialised.
    auto data = std::make_unique<std::vector<char>>(size, 0);
    auto* block = new HandleBlock{data->data()};
    auto h = reinterpret_cast<PrMemoryHandle>(block);
    std::lock_guard<std::mutex> lock(mutex_);
    handles_[h] = std::move(data);
    return h;
}

void ImporterHost::disposeHandle(PrMemoryHandle h) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(h);
    // Unknown or already disposed handles are ignored, so a second dispose of one handle does
    // nothing.
    if (it == handles_.end()) return;
    handles_.erase(it);
    delete reinterpret_cast<HandleBlock*>(h);
}

int ImporterHost::liveHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(handles_.size());
}

csSDK_int32 ImporterHost::acquireSuite(const char* name, csSDK_int32 version, const void** suite) {
    // *suite is nulled before any check that can fail, so every failure past this point leaves the
    // plug-in a null table.
    if (!name || !suite) return suiteError_InvalidParms;
    *suite = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused name fails before the table is searched, whatever the version.
    if (refused_.count(name)) return suiteError_Fail;
    for (const auto& s : kSuites) {
        if (std::strcmp(s.name, name) == 0 && s.version == version) {
            *suite = s.table;
            ++held_[suiteKey(name, version)];
            // acquired_ counts every acquisition by name and is never lowered; held_ is the count
            // that releases lower.
            ++acquired_[name];
            return suiteError_NoError;
        }
    }
    return suiteError_Fail;
}

csSDK_int32 ImporterHost::releaseSuite(const char* name, csSDK_int32 version) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(suiteKey(name, version));
    // A release without a matching acquisition fails; a key is erased at zero, so held_ keeps only
    // suites still held.
    if (it == held_.end() || it->second <= 0) return suiteError_Fail;
    if (--it->second == 0) held_.erase(it);
    return suiteError_NoError;
}

int ImporterHost::suitesHeld() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto& [k, count] : held_) n += count;
    return n;
}

int ImporterHost::acquisitions(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = acquired_.find(name);
    return it == acquired_.end() ? 0 : it->second;
}

PPixHand ImporterHost::makeFrame(PrPixelFormat format, int width, int height) {
    HostFrame* f = nullptr;
    {
        // A disposed frame of the same size is taken again: its planes are already allocated and
        // mapped (a new frame of 3840 x 1920 has every page faulted in when first written). Its
        // old picture stays until overwritten; a new frame's content is undefined, as an
        // editor's is (its planes are not zeroed).
        std::lock_guard<std::mutex> lock(mutex_);
        // Spares are matched on size alone; the pixel format is overwritten below, and the plane
        // layout depends only on the size.
        auto it = std::find_if(spareFrames_.begin(), spareFrames_.end(), [&](const std::unique_ptr<HostFrame>& s) {
            return s->width == width && s->height == height;
        });
        if (it != spareFrames_.end()) {
            // Ownership moves from the spare's unique_ptr to frames_, whose raw pointers are
            // deleted by disposeFrame's reuse or the destructor.
            f = it->release();
            spareFrames_.erase(it);
            f->pixelFormat = format;
            frames_.insert(f);
            // The handle is the address of `self`, the frame's first member, so frameOf can read
            // the handle itself as the frame.
            return reinterpret_cast<PPixHand>(&f->self);
        }
    }
    f = new HostFrame();
    f->self = f;
    f->pixelFormat = format;
    f->width = width;
    f->height = height;
    // Chroma planes take half the size, rounded down: width 3841 gives chroma rows of 1920 pixels.
    const int w[3] = {width, width / 2, width / 2};
    const int h[3] = {height, height / 2, height / 2};
    for (int i = 0; i < 3; ++i) {
        // Each row is rounded up to a multiple of 64 bytes: 1920 stays 1920, 1921 becomes 1984.
        f->rowBytes[i] = static_cast<uint32_t>((w[i] + 63) / 64 * 64);
        // Negative heights give empty planes; the bytes are left as the allocator hands them out
        // (see UninitialisedAllocator).
        f->planes[i].resize(static_cast<std::size_t>(f->rowBytes[i]) * std::max(h[i], 0));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.insert(f);
    ++framesMade_;
    return reinterpret_cast<PPixHand>(&f->self);
}

void ImporterHost::disposeFrame(PPixHand h) {
    // frameOf needs no lock; whether the frame is one of this host's is checked under the lock,
    // and unknown frames are ignored.
    HostFrame* f = frameOf(h);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!f || !frames_.count(f)) return;
    // Every cache entry that points at the frame is removed, so the cache never hands out a
    // disposed frame.
    for (auto it = cache_.begin(); it != cache_.end();) {
        it = it->second == f ? cache_.erase(it) : std::next(it);
    }
    frames_.erase(f);
    spareFrames_.emplace_back(f);
    // With more than kSpareFrames (four) spares, the oldest, at the front, is dropped and freed.
    if (spareFrames_.size() > kSpareFrames) spareFrames_.erase(spareFrames_.begin());
}

prSuiteError ImporterHost::createPPix(PPixHand* out, PrPixelFormat format, const prRect* bounds) {
    if (!out || !bounds) return suiteError_InvalidParms;
    // Size from the bounds, e.g. left 0, top 0, right 3840, bottom 1920 gives a 3840 x 1920 frame;
    // empty or inverted bounds fail.
    int w = bounds->right - bounds->left, h = bounds->bottom - bounds->top;
    if (w <= 0 || h <= 0) return suiteError_InvalidParms;
    *out = makeFrame(format, w, h);
    return suiteError_NoError;
}

void ImporterHost::addToCache(int32_t id, int32_t stream, int32_t frame, const std::vector<char>& prefs,
                              PPixHand ppix) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An existing entry under the same key is replaced; the frame is not checked to be one of this
    // host's.
    cache_[CacheKey{id, stream, frame, std::string(prefs.begin(), prefs.end())}] = frameOf(ppix);
}

prSuiteError ImporterHost::getFrameFromCache(csSDK_int32 id, csSDK_int32 stream, csSDK_int32 frame, const void* prefs,
                                             csSDK_int32 len, PPixHand* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every lookup is counted, hit or miss, and its frame number kept for lastLookupFrame.
    ++cacheLookups_;
    lastLookupFrame_ = frame;
    // A null blob and a non-positive length both give the empty blob, the same key as a clip
    // without settings.
    std::string blob = (prefs && len > 0) ? std::string(static_cast<const char*>(prefs), len) : std::string();
    auto it = cache_.find(CacheKey{id, stream, frame, blob});
    if (it == cache_.end()) return suiteError_NotFound;
    if (out) *out = reinterpret_cast<PPixHand>(&it->second->self);
    return suiteError_NoError;
}

prSuiteError ImporterHost::addFrameToCache(csSDK_int32 id, csSDK_int32 stream, PPixHand ppix, csSDK_int32 frame,
                                           const void* prefs, csSDK_int32 len) {
    // Only a null frame is refused here.
    if (!frameOf(ppix)) return suiteError_InvalidParms;
    std::vector<char> blob;
    if (prefs && len > 0) blob.assign(static_cast<const char*>(prefs), static_cast<const char*>(prefs) + len);
    addToCache(id, stream, frame, blob, ppix);
    return suiteError_NoError;
}

prSuiteError ImporterHost::expireAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++cacheExpiries_;
    // Only the entries go; the frames themselves stay out until disposed.
    cache_.clear();
    return suiteError_NoError;
}

// ---- Selectors ----------------------------------------------------------------------------

csSDK_int32 ImporterHost::init(imImportInfoRec* info) { return call(imInit, info, nullptr); }

csSDK_int32 ImporterHost::getIndFormat(intptr_t index, imIndFormatRec* rec) {
    // The format index travels in param1 as a pointer-sized integer, as the selector expects.
    return call(imGetIndFormat, reinterpret_cast<void*>(index), rec);
}

csSDK_int32 ImporterHost::getInfo(File& file, ClipInfo* out, imFileInfoRec8* raw) {
    imFileAccessRec8 access{};
    access.filepath = file.path.c_str();
    access.fileref = file.fileRef;
    imFileInfoRec8 info{};
    info.importerID = file.importerID;
    info.privatedata = file.privateData;
    csSDK_int32 r = call(imGetInfo8, &access, &info);
    // The private data is passed in and taken back whatever the result, so a handle the importer
    // made survives a failed call.
    file.privateData = info.privatedata;
    if (raw) *raw = info;
    if (out) {
        *out = ClipInfo{};
        out->hasVideo = info.hasVideo != 0;
        if (out->hasVideo) {
            out->width = info.imageWidth;
            out->height = info.imageHeight;
            out->frameRateNum = info.vidScale;
            out->frameRateDen = info.vidSampleSize;
            // Frames = vidDuration / vidSampleSize, e.g. 600 / 10 = 60; with the rate vidScale /
            // vidSampleSize this is the clip's length in frames. A sample size of 0 gives 0
            // frames.
            out->frames = info.vidSampleSize > 0 ? info.vidDuration / info.vidSampleSize : 0;
            out->pixelFormat = info.subType;
        }
        out->hasAudio = info.hasAudio != 0;
        if (out->hasAudio) {
            out->channels = info.numChannels;
            out->sampleRate = info.sampleRate;
            out->samples = info.audDuration;
        }
    }
    return r;
}

csSDK_int32 ImporterHost::open(File& file, bool readWrite, int32_t* outFileType) {
    imFileOpenRec8 rec{};
    rec.fileinfo.filepath = file.path.c_str();
    // The file type is preset and may be changed by the importer; outFileType receives the value
    // it leaves.
    rec.fileinfo.filetype = MAKE_FILE_TYPE('Z', 'O', 'V', '_');
    rec.privatedata = file.privateData;
    rec.inReadWrite = readWrite ? kImOpenReadWrite : 0;
    csSDK_int32 r = call(imOpenFile8, &file.fileRef, &rec);
    file.privateData = rec.privatedata;
    if (outFileType) *outFileType = rec.fileinfo.filetype;
    return r;
}

csSDK_int32 ImporterHost::getPrefs(File& file) {
    imFileAccessRec8 access{};
    access.filepath = file.path.c_str();
    access.fileref = file.fileRef;
    imGetPrefsRec rec{};
    bool firstTime = file.prefs.empty();
    // First pass: no blob, so the importer names the size it needs; the second pass below then
    // hands it a zeroed blob of that size with firstTime still set.
    if (firstTime) {
        rec.prefs = nullptr;
        rec.prefsLength = 0;
        rec.firstTime = 1;
        csSDK_int32 r = call(imGetPrefs8, &access, &rec);
        // When the first pass fails or names no size, the clip keeps no blob and the next getPrefs
        // starts over with a first pass.
        if (r != imNoErr || rec.prefsLength <= 0) return r;
        file.prefs.assign(static_cast<std::size_t>(rec.prefsLength), 0);
    }
    rec.prefs = file.prefs.data();
    rec.prefsLength = static_cast<csSDK_int32>(file.prefs.size());
    rec.firstTime = firstTime ? 1 : 0;
    return call(imGetPrefs8, &access, &rec);
}

csSDK_int32 ImporterHost::getPixelFormat(File& file, intptr_t index, PrPixelFormat* out) {
    imIndPixelFormatRec rec{};
    rec.privatedata = file.privateData;
    // As with formats, the index goes in param1; only the record carries the file's private data.
    csSDK_int32 r = call(imGetIndPixelFormat, reinterpret_cast<void*>(index), &rec);
    if (out) *out = rec.outPixelFormat;
    return r;
}

csSDK_int32 ImporterHost::getPreferredFrameSize(File& file, int32_t index, int32_t* w, int32_t* h) {
    imPreferredFrameSizeRec rec{};
    rec.privatedata = file.privateData;
    rec.inIndex = index;
    csSDK_int32 r = call(imGetPreferredFrameSize, &rec, nullptr);
    if (w) *w = rec.outWidth;
    if (h) *h = rec.outHeight;
    return r;
}

csSDK_int32 ImporterHost::getSourceVideo(File& file, PrTime frameTime, imFrameFormat* format, PPixHand* outFrame,
                                         int64_t frameIndex) {
    imSourceVideoRec rec{};
    rec.privatedata = file.privateData;
    rec.inFrameTime = frameTime;
    rec.inFrameFormats = format;
    rec.inNumFrameFormats = 1;
    rec.outFrame = outFrame;
    // An empty settings blob is passed as null with length 0.
    rec.prefs = file.prefs.empty() ? nullptr : file.prefs.data();
    rec.prefsLength = static_cast<csSDK_int32>(file.prefs.size());
    // Without a frame index the request is empty, so call names it by the selector's own job.
    return call(imGetSourceVideo, nullptr, &rec, frameIndex >= 0 ? "reading frame " + std::to_string(frameIndex) : "");
}

csSDK_int32 ImporterHost::importAudio(File& file, int64_t position, uint32_t count, float** buffers) {
    imImportAudioRec7 rec{};
    rec.position = position;
    rec.size = count;
    rec.buffer = buffers;
    rec.privateData = file.privateData;
    // A negative position means the importer continues where it left off, so no sample is named.
    return call(imImportAudio7, nullptr, &rec,
                position >= 0 ? "reading the audio at sample " + std::to_string(position) : "reading the audio");
}

// The private data stays with the file, so the clip can be used again after quieting.
csSDK_int32 ImporterHost::quiet(File& file) { return call(imQuietFile, &file.fileRef, file.privateData); }

csSDK_int32 ImporterHost::close(File& file) {
    csSDK_int32 r = call(imCloseFile, &file.fileRef, file.privateData);
    // Cleared whatever the result, so later calls on this File pass no private data.
    file.privateData = nullptr;
    return r;
}
