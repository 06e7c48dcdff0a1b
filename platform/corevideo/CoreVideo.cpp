// Core Video stand-in: pixel buffers, their planes, locks and attachments (see CoreVideo.h).
//
// Own buffers: every plane row is padded to the row alignment (64 bytes unless the attributes ask
// for another power of two); the planes lie one after the other in one zero-filled allocation
// (mapped from the kernel when it is frame-sized, as memory/LargeBlock.h decides).
// Wrapped buffers keep the caller's addresses and row bytes; creation checks that each row can hold
// its samples, so that nothing reading a plane's rows by its bytes per row runs past a row.
#include "corevideo/CVBufferInternal.h"

#include "memory/LargeBlock.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace corevideo {

// Rows give format, plane count, bytes per sample of each plane, chroma subsampling, full range
// and YUV, in that order. In the bi-planar formats plane 1 holds interleaved CbCr, so one 2-byte
// sample covers one chroma position; the three-plane formats keep Cb and Cr apart at 1 byte each.
static const FormatInfo kFormats[] = {
    {kCVPixelFormatType_32BGRA, 1, {4, 0, 0}, false, true, false},
    {kCVPixelFormatType_OneComponent8, 1, {1, 0, 0}, false, true, false},
    {kCVPixelFormatType_OneComponent32Float, 1, {4, 0, 0}, false, true, false},
    {kCVPixelFormatType_420YpCbCr8Planar, 3, {1, 1, 1}, true, false, true},
    {kCVPixelFormatType_420YpCbCr8PlanarFullRange, 3, {1, 1, 1}, true, true, true},
    {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, {1, 2, 0}, true, false, true},
    {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 2, {1, 2, 0}, true, true, true},
};

// Plane 0, and every plane of a format without subsampling, keeps the picture width. A chroma
// plane halves it, rounding up, so width 7 gives 4 and the last odd column still has a chroma
// sample.
static size_t planeWidthFor(const FormatInfo& info, size_t plane, size_t width) {
    return (plane > 0 && info.chromaSubsampled) ? (width + 1) / 2 : width;
}
static size_t planeHeightFor(const FormatInfo& info, size_t plane, size_t height) {
    return (plane > 0 && info.chromaSubsampled) ? (height + 1) / 2 : height;
}

// Zero on either side is rejected, and 65536 itself is allowed.
static bool validSize(size_t width, size_t height) {
    // Keep every byte count far from overflow: 65536 x 65536 x 16 bytes fits easily in 64 bits.
    return width > 0 && height > 0 && width <= 65536 && height <= 65536;
}

// Linear search over the short table. Null means the format is unknown; the creation calls turn
// that into kCVReturnInvalidPixelFormat.
const FormatInfo* formatInfo(OSType format) {
    for (const FormatInfo& f : kFormats)
        if (f.format == format) return &f;
    return nullptr;
}

// dynamic_cast gives null both for a null reference and for other __CVBuffer kinds such as a Metal
// texture, which is why every accessor below answers 0 or null for them.
PixelBuffer* asPixelBuffer(CVBufferRef buffer) { return dynamic_cast<PixelBuffer*>(buffer); }

// Runs when the last release deletes the buffer. Own buffers free their block here, wrapped
// buffers call the caller's callback, and wrapped buffers without a callback do nothing, so that
// memory stays with the caller.
PixelBuffer::~PixelBuffer() {
    if (releaseMemory) releaseMemory();
}

}  // namespace corevideo

using corevideo::asPixelBuffer;
using corevideo::FormatInfo;
using corevideo::PixelBuffer;
using corevideo::Plane;
using corevideo::planeHeightFor;
using corevideo::planeWidthFor;
using corevideo::validSize;

// ---------------------------------------------------------------------------------------------
// Reference counting

CVBufferRef CVBufferRetain(CVBufferRef buffer) {
    // A relaxed increment is enough: the caller already holds a reference, so the object cannot be
    // deleted while the count rises.
    if (buffer) buffer->retainCount.fetch_add(1, std::memory_order_relaxed);
    return buffer;
}

void CVBufferRelease(CVBufferRef buffer) {
    // Only the release that takes the count from 1 to 0 deletes. acq_rel makes writes made by
    // other holders before their releases visible to that thread, and the virtual destructor lets
    // a delete through the base pointer reach the PixelBuffer or texture destructor.
    if (buffer && buffer->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete buffer;
}

// Pixel buffers share the one count of every CVBuffer, so mixing the two retain and release
// families on one buffer stays balanced.
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef pixelBuffer) { return CVBufferRetain(pixelBuffer); }
void CVPixelBufferRelease(CVPixelBufferRef pixelBuffer) { CVBufferRelease(pixelBuffer); }

// A relaxed snapshot that may already be stale when the caller reads it.
long CVBufferGetRetainCount(CVBufferRef buffer) {
    return buffer ? buffer->retainCount.load(std::memory_order_relaxed) : 0;
}

// ---------------------------------------------------------------------------------------------
// Creation

CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType,
                             const CVPixelBufferAttributes* attributes, CVPixelBufferRef* pixelBufferOut) {
    // The output is nulled before any other check, so every failure below leaves it null.
    if (!pixelBufferOut) return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    const FormatInfo* info = corevideo::formatInfo(pixelFormatType);
    if (!info) return kCVReturnInvalidPixelFormat;
    if (!validSize(width, height)) return kCVReturnInvalidSize;
    // A zero alignment attribute keeps the default of 64. Others must be powers of two: 48 & 47 is
    // 32, so 48 is rejected. Values below 16 are raised, so 4 becomes 16.
    size_t alignment = 64;
    if (attributes && attributes->bytesPerRowAlignment) {
        alignment = attributes->bytesPerRowAlignment;
        if (alignment & (alignment - 1)) return kCVReturnInvalidArgument;
        if (alignment < 16) alignment = 16;
    }

    auto* pb = new (std::nothrow) PixelBuffer;
    if (!pb) return kCVReturnAllocationFailed;
    pb->format = pixelFormatType;
    pb->width = width;
    pb->height = height;
    // Only formats with more than one plane count as planar, so a BGRA buffer reports zero planes.
    pb->planar = info->planeCount > 1;
    if (attributes) pb->attributes = *attributes;
    pb->planes.resize(info->planeCount);
    size_t total = 0;
    std::vector<size_t> offsets(info->planeCount);
    for (size_t p = 0; p < info->planeCount; ++p) {
        Plane& pl = pb->planes[p];
        pl.width = planeWidthFor(*info, p, width);
        pl.height = planeHeightFor(*info, p, height);
        // Example for 420 bi-planar at 1920x1080, alignment 64. Plane 0 rows are 1920 bytes,
        // already a multiple of 64, giving 2073600 bytes. Plane 1 is 960 samples of 2 bytes, so
        // 1920-byte rows over 540 rows give 1036800 bytes at offset 2073600, for a total of
        // 3110400. A BGRA row of 100 pixels, 400 bytes, pads to 448.
        size_t row = pl.width * info->bytesPerSample[p];
        pl.bytesPerRow = (row + alignment - 1) / alignment * alignment;
        offsets[p] = total;
        total += pl.bytesPerRow * pl.height;
    }
    // The block is rounded up to the alignment and ends with 64 spare bytes: vector code (the
    // colour converter's) may read a little past the last row's samples.
    const size_t allocBytes = (total + 64 + alignment - 1) / alignment * alignment;
    // Frame-sized blocks come from the kernel, zero and page-aligned, their pages mapped by whoever
    // writes them first (a decoder thread filling its frame) rather than all at once by the thread
    // that creates the buffer.
    void* mem = platform::allocateBlock(allocBytes, alignment, platform::BlockFill::Zero);
    // releaseMemory is still empty here, so deleting the object frees nothing but the object
    // itself.
    if (!mem) {
        delete pb;
        return kCVReturnAllocationFailed;
    }
    // The lambda keeps the exact size and alignment given to allocateBlock, so releaseBlock is
    // called with the same values.
    pb->releaseMemory = [mem, allocBytes, alignment] { platform::releaseBlock(mem, allocBytes, alignment); };
    // Bases are set only now, once the block exists; the offsets were gathered in the sizing loop.
    for (size_t p = 0; p < info->planeCount; ++p) pb->planes[p].base = static_cast<uint8_t*>(mem) + offsets[p];
    // dataPtr is the block start, which is also plane 0's base. dataSize is the sum of the padded
    // planes, without the 64 spare bytes and the final rounding.
    pb->dataPtr = mem;
    pb->dataSize = total;
    *pixelBufferOut = pb;
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferCreateWithBytes(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType,
                                      void* baseAddress, size_t bytesPerRow,
                                      CVPixelBufferReleaseBytesCallback releaseCallback, void* releaseRefCon,
                                      const CVPixelBufferAttributes* attributes, CVPixelBufferRef* pixelBufferOut) {
    if (!pixelBufferOut) return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    const FormatInfo* info = corevideo::formatInfo(pixelFormatType);
    if (!info) return kCVReturnInvalidPixelFormat;
    // This call wraps exactly one plane; formats with more planes must go through the planar call.
    if (info->planeCount != 1) return kCVReturnInvalidPixelFormat;  // planar: use the planar call
    if (!validSize(width, height)) return kCVReturnInvalidSize;
    // Each row must hold its samples: a BGRA width of 100 needs at least 400 bytes per row.
    if (!baseAddress || bytesPerRow < width * info->bytesPerSample[0]) return kCVReturnInvalidArgument;

    auto* pb = new (std::nothrow) PixelBuffer;
    if (!pb) return kCVReturnAllocationFailed;
    pb->format = pixelFormatType;
    pb->width = width;
    pb->height = height;
    if (attributes) pb->attributes = *attributes;
    // The caller's bytes per row is kept as given, and planar stays false.
    pb->planes.push_back(Plane{static_cast<uint8_t*>(baseAddress), width, height, bytesPerRow});
    pb->dataPtr = baseAddress;
    // The size counts the full stride of every row, the last row's padding included.
    pb->dataSize = bytesPerRow * height;
    // With no callback the buffer never frees anything, so the caller's memory must outlive the
    // buffer and everything that retains it.
    if (releaseCallback)
        pb->releaseMemory = [releaseCallback, releaseRefCon, baseAddress] {
            releaseCallback(releaseRefCon, baseAddress);
        };
    *pixelBufferOut = pb;
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferCreateWithPlanarBytes(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType,
                                            void* dataPtr, size_t dataSize, size_t numberOfPlanes,
                                            void* planeBaseAddress[], size_t planeWidth[], size_t planeHeight[],
                                            size_t planeBytesPerRow[],
                                            CVPixelBufferReleasePlanarBytesCallback releaseCallback,
                                            void* releaseRefCon, const CVPixelBufferAttributes* attributes,
                                            CVPixelBufferRef* pixelBufferOut) {
    if (!pixelBufferOut) return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    const FormatInfo* info = corevideo::formatInfo(pixelFormatType);
    if (!info) return kCVReturnInvalidPixelFormat;
    // The plane count must match the format exactly: 2 for bi-planar and 3 for three-plane
    // formats.
    if (info->planeCount < 2 || numberOfPlanes != info->planeCount) return kCVReturnInvalidArgument;
    if (!validSize(width, height)) return kCVReturnInvalidSize;
    if (!planeBaseAddress || !planeWidth || !planeHeight || !planeBytesPerRow) return kCVReturnInvalidArgument;
    for (size_t p = 0; p < numberOfPlanes; ++p) {
        if (!planeBaseAddress[p] || !validSize(planeWidth[p], planeHeight[p])) return kCVReturnInvalidArgument;
        if (planeBytesPerRow[p] < planeWidth[p] * info->bytesPerSample[p]) return kCVReturnInvalidArgument;
        // A plane never claims more samples than the picture has.
        if (planeWidth[p] > planeWidthFor(*info, p, width) || planeHeight[p] > planeHeightFor(*info, p, height))
            return kCVReturnInvalidArgument;
    }
    // Plane 0 must match the picture exactly. Chroma planes may be smaller than the derived size:
    // at width 7 a chroma plane may be up to 4 samples wide.
    if (planeWidth[0] != width || planeHeight[0] != height) return kCVReturnInvalidArgument;

    auto* pb = new (std::nothrow) PixelBuffer;
    if (!pb) return kCVReturnAllocationFailed;
    pb->format = pixelFormatType;
    pb->width = width;
    pb->height = height;
    pb->planar = true;
    if (attributes) pb->attributes = *attributes;
    // The addresses are copied into the lambda, so the callback gets a plane array that is still
    // alive at release time. mutable makes data() yield a non-const array pointer.
    std::vector<const void*> addresses(numberOfPlanes);
    for (size_t p = 0; p < numberOfPlanes; ++p) {
        pb->planes.push_back(
            Plane{static_cast<uint8_t*>(planeBaseAddress[p]), planeWidth[p], planeHeight[p], planeBytesPerRow[p]});
        addresses[p] = planeBaseAddress[p];
    }
    // dataPtr and dataSize are stored as given, with no check. They are only reported by
    // GetBaseAddress and GetDataSize and passed back to the callback.
    pb->dataPtr = dataPtr;
    pb->dataSize = dataSize;
    if (releaseCallback)
        pb->releaseMemory = [releaseCallback, releaseRefCon, dataPtr, dataSize, addresses]() mutable {
            releaseCallback(releaseRefCon, dataPtr, dataSize, addresses.size(), addresses.data());
        };
    *pixelBufferOut = pb;
    return kCVReturnSuccess;
}

// ---------------------------------------------------------------------------------------------
// Access

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVOptionFlags lockFlags) {
    PixelBuffer* pb = asPixelBuffer(pixelBuffer);
    if (!pb) return kCVReturnInvalidArgument;
    // Locking only counts; it neither blocks nor maps anything. lockCount counts every lock, and
    // readOnlyLockCount counts the read-only ones among them.
    pb->lockCount.fetch_add(1);
    if (lockFlags & kCVPixelBufferLock_ReadOnly) pb->readOnlyLockCount.fetch_add(1);
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVOptionFlags unlockFlags) {
    PixelBuffer* pb = asPixelBuffer(pixelBuffer);
    if (!pb) return kCVReturnInvalidArgument;
    // An unlock must match a lock of the same kind.
    if (unlockFlags & kCVPixelBufferLock_ReadOnly) {
        int ro = pb->readOnlyLockCount.load();
        do {
            // The loop decrements only while the count is positive; when compare_exchange_weak
            // fails it reloads ro, and the check runs again.
            if (ro <= 0) return kCVReturnError;
        } while (!pb->readOnlyLockCount.compare_exchange_weak(ro, ro - 1));
    } else if (pb->lockCount.load() - pb->readOnlyLockCount.load() <= 0) {
        return kCVReturnError;
    }
    // Both kinds of unlock lower the total.
    pb->lockCount.fetch_sub(1);
    return kCVReturnSuccess;
}

// The count includes read-only locks.
int CVPixelBufferGetLockCount(CVPixelBufferRef pixelBuffer) {
    PixelBuffer* pb = asPixelBuffer(pixelBuffer);
    return pb ? pb->lockCount.load() : 0;
}

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer) {
    PixelBuffer* pb = asPixelBuffer(pixelBuffer);
    return pb ? pb->format : 0;
}
size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer) {
    PixelBuffer* pb = asPixelBuffer(pixelBuffer);
    return pb ? pb->width : 0;
}
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer) {
    PixelBuffer* pb = asPixelBuffer(pixelBuffer);
    return pb ? pb->height : 0;
}
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer) {
    PixelBuffer* pb = asPixelBuffer(pixelBuffer);
    // Every creation path fills planes[0], so this never indexes an empty vector; for planar
    // buffers it is plane 0's row bytes.
    return pb ? pb->planes[0].bytesPerRow : 0;
}
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer) {
    PixelBuffer* pb = asPixelBuffer(pixelBuffer);
    if (!pb) return nullptr;
    // For wrapped planar buffers this is whatever dataPtr the caller passed, null included.
    return pb->planar ? pb->dataPtr : pb->planes[0].base;
}
size_t CVPixelBufferGetDataSize(CVPixelBufferRef pixelBuffer) {
    PixelBuffer* pb = asPixelBuffer(pixelBuffer);
    return pb ? pb->dataSize : 0;
}
bool CVPixelBufferIsPlanar(CVPixelBufferRef pixelBuffer) {
    PixelBuffer* pb = asPixelBuffer(pixelBuffer);
    return pb && pb->planar;
}
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pixelBuffer) {
    PixelBuffer* pb = asPixelBuffer(pixelBuffer);
    // Zero for one-plane buffers, even though they hold one Plane entry.
    return (pb && pb->planar) ? pb->planes.size() : 0;
}

namespace {
// Non-planar buffers give null even at index 0, so every per-plane accessor reports 0 or null for
// them.
const Plane* planeOf(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
    PixelBuffer* pb = asPixelBuffer(pixelBuffer);
    if (!pb || !pb->planar || planeIndex >= pb->planes.size()) return nullptr;
    return &pb->planes[planeIndex];
}
}  // namespace

size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
    const Plane* p = planeOf(pixelBuffer, planeIndex);
    return p ? p->width : 0;
}
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
    const Plane* p = planeOf(pixelBuffer, planeIndex);
    return p ? p->height : 0;
}
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
    const Plane* p = planeOf(pixelBuffer, planeIndex);
    return p ? p->bytesPerRow : 0;
}
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
    const Plane* p = planeOf(pixelBuffer, planeIndex);
    return p ? p->base : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Attachments

void CVBufferSetAttachment(CVBufferRef buffer, const std::string& key, const std::string& value,
                           CVAttachmentMode attachmentMode) {
    if (!buffer) return;
    std::lock_guard<std::mutex> lock(buffer->attachmentMutex);
    // An existing key gets the new value and the new mode.
    buffer->attachments[key] = {value, attachmentMode};
}

std::string CVBufferGetAttachment(CVBufferRef buffer, const std::string& key, CVAttachmentMode* attachmentMode) {
    // A missing key gives an empty string and leaves *attachmentMode unchanged, so an empty stored
    // value looks like no value; CVBufferHasAttachment tells them apart.
    if (!buffer) return {};
    std::lock_guard<std::mutex> lock(buffer->attachmentMutex);
    auto it = buffer->attachments.find(key);
    if (it == buffer->attachments.end()) return {};
    if (attachmentMode) *attachmentMode = it->second.mode;
    return it->second.value;
}

bool CVBufferHasAttachment(CVBufferRef buffer, const std::string& key) {
    if (!buffer) return false;
    std::lock_guard<std::mutex> lock(buffer->attachmentMutex);
    return buffer->attachments.count(key) != 0;
}

void CVBufferSetAttachments(CVBufferRef buffer, const CVAttachmentDictionary& attachments,
                            CVAttachmentMode attachmentMode) {
    if (!buffer) return;
    std::lock_guard<std::mutex> lock(buffer->attachmentMutex);
    // Every entry gets the same mode and replaces any entry with the same key; other keys stay.
    for (const auto& [k, v] : attachments) buffer->attachments[k] = {v, attachmentMode};
}

void CVBufferRemoveAttachment(CVBufferRef buffer, const std::string& key) {
    if (!buffer) return;
    std::lock_guard<std::mutex> lock(buffer->attachmentMutex);
    buffer->attachments.erase(key);
}

void CVBufferRemoveAllAttachments(CVBufferRef buffer) {
    if (!buffer) return;
    std::lock_guard<std::mutex> lock(buffer->attachmentMutex);
    buffer->attachments.clear();
}

void CVBufferPropagateAttachments(CVBufferRef sourceBuffer, CVBufferRef destinationBuffer) {
    // Skipping the same buffer avoids locking one std::mutex twice.
    if (!sourceBuffer || !destinationBuffer || sourceBuffer == destinationBuffer) return;
    std::map<std::string, __CVBuffer::Attachment> copy;
    {
        std::lock_guard<std::mutex> lock(sourceBuffer->attachmentMutex);
        for (const auto& [k, a] : sourceBuffer->attachments)
            if (a.mode == kCVAttachmentMode_ShouldPropagate) copy[k] = a;
    }
    std::lock_guard<std::mutex> lock(destinationBuffer->attachmentMutex);
    // Propagated keys overwrite the destination's entries; its other attachments stay.
    for (auto& [k, a] : copy) destinationBuffer->attachments[k] = a;
}
