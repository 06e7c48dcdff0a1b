// Core Video stand-in: pixel buffers in plain memory, shared by the CPU code, the pixel-transfer
// session and texture views of the GPU stand-in.
//
// How it works:
//  1. A pixel buffer is a reference-counted object (retain/release, as on the platform) holding a
//     pixel format code, a size and one to three planes. Each plane has a base address, a width,
//     a height and its own bytes per row; rows may be padded (own buffers are padded to 64 bytes).
//  2. CVPixelBufferCreate allocates the planes itself (zero-filled); CVPixelBufferCreateWithBytes
//     and CVPixelBufferCreateWithPlanarBytes wrap memory the caller owns, with the caller's row
//     bytes, and call the caller's release callback (if any) when the last reference goes.
//  3. Locking only counts: memory is always addressable, but the counts let code and tests see
//     that every lock is matched by an unlock.
//  4. Attachments are string keys with string values (colour primaries, transfer function, Y'CbCr
//     matrix); the pixel-transfer session reads and writes them.
//  5. The Metal texture cache (CVMetalTextureCache...) makes GPU textures that view one plane's
//     memory with its bytes per row; a view keeps the pixel buffer alive.
//
// Only what the system calls is here. Objects are released with their own release function
// (CVPixelBufferRelease / CVBufferRelease, CVMetalTextureCacheRelease).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace MTL {
class Device;
class Texture;
}  // namespace MTL

typedef uint32_t OSType;
typedef int32_t CVReturn;
typedef uint64_t CVOptionFlags;

// The allocator argument of the creation functions is accepted and ignored; pass nullptr.
#ifndef PANO_CF_ALLOCATOR_DEFINED
#define PANO_CF_ALLOCATOR_DEFINED
typedef const void* CFAllocatorRef;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
#endif

// Four-character code as the platform writes it: 'BGRA' == CVFourCC("BGRA").
constexpr OSType CVFourCC(const char (&s)[5]) {
    return (OSType(uint8_t(s[0])) << 24) | (OSType(uint8_t(s[1])) << 16) | (OSType(uint8_t(s[2])) << 8) |
           OSType(uint8_t(s[3]));
}

// Pixel formats.
enum : OSType {
    kCVPixelFormatType_32BGRA = CVFourCC("BGRA"),                        // B, G, R, A bytes
    kCVPixelFormatType_OneComponent8 = CVFourCC("L008"),                 // one unsigned byte
    kCVPixelFormatType_OneComponent32Float = CVFourCC("L00f"),           // one 32-bit float
    kCVPixelFormatType_420YpCbCr8Planar = CVFourCC("y420"),              // Y, Cb, Cr planes, video range
    kCVPixelFormatType_420YpCbCr8PlanarFullRange = CVFourCC("f420"),     // Y, Cb, Cr planes, full range
    kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = CVFourCC("420v"),  // Y, CbCr interleaved, video range
    kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = CVFourCC("420f"),   // Y, CbCr interleaved, full range
};

// Result codes.
enum : CVReturn {
    kCVReturnSuccess = 0,
    kCVReturnError = -6660,
    kCVReturnInvalidArgument = -6661,
    kCVReturnAllocationFailed = -6662,
    kCVReturnUnsupported = -6663,
    kCVReturnInvalidPixelFormat = -6680,
    kCVReturnInvalidSize = -6681,
    kCVReturnPixelBufferNotMetalCompatible = -6684,
};

// Lock flags.
enum : CVOptionFlags {
    kCVPixelBufferLock_ReadOnly = 0x00000001,
};

enum CVAttachmentMode : uint32_t {
    kCVAttachmentMode_ShouldNotPropagate = 0,
    kCVAttachmentMode_ShouldPropagate = 1,
};

// Attachment keys and values.
inline constexpr const char kCVImageBufferColorPrimariesKey[] = "CVImageBufferColorPrimaries";
inline constexpr const char kCVImageBufferTransferFunctionKey[] = "CVImageBufferTransferFunction";
inline constexpr const char kCVImageBufferYCbCrMatrixKey[] = "CVImageBufferYCbCrMatrix";
inline constexpr const char kCVImageBufferColorPrimaries_ITU_R_709_2[] = "ITU_R_709_2";
inline constexpr const char kCVImageBufferColorPrimaries_ITU_R_2020[] = "ITU_R_2020";
inline constexpr const char kCVImageBufferTransferFunction_ITU_R_709_2[] = "ITU_R_709_2";
inline constexpr const char kCVImageBufferTransferFunction_ITU_R_2100_HLG[] = "ITU_R_2100_HLG";
inline constexpr const char kCVImageBufferYCbCrMatrix_ITU_R_709_2[] = "ITU_R_709_2";
inline constexpr const char kCVImageBufferYCbCrMatrix_ITU_R_601_4[] = "ITU_R_601_4";
inline constexpr const char kCVImageBufferYCbCrMatrix_ITU_R_2020[] = "ITU_R_2020";

// A set of attachments, key -> value (CVBufferSetAttachments).
using CVAttachmentDictionary = std::map<std::string, std::string>;

// Creation attributes. The memory of every buffer is CPU- and GPU-visible, so the compatibility
// flags are recorded but change nothing; they exist so that callers state what they need.
struct CVPixelBufferAttributes {
    bool ioSurfaceBacked = false;  // IOSurface properties given
    bool metalCompatibility = false;
    bool cgImageCompatibility = false;
    bool cgBitmapContextCompatibility = false;
    size_t bytesPerRowAlignment = 0;  // 0: 64 bytes; otherwise a power of two
};

struct __CVBuffer;
struct __CVMetalTextureCache;
typedef __CVBuffer* CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
typedef CVBufferRef CVPixelBufferRef;
typedef CVBufferRef CVMetalTextureRef;  // released with CVBufferRelease
typedef __CVMetalTextureCache* CVMetalTextureCacheRef;

typedef void (*CVPixelBufferReleaseBytesCallback)(void* releaseRefCon, const void* baseAddress);
typedef void (*CVPixelBufferReleasePlanarBytesCallback)(void* releaseRefCon, const void* dataPtr, size_t dataSize,
                                                        size_t numberOfPlanes, const void* planeAddresses[]);

// ---- reference counting (nullptr is accepted and ignored) ----
CVBufferRef CVBufferRetain(CVBufferRef buffer);
void CVBufferRelease(CVBufferRef buffer);
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef pixelBuffer);
void CVPixelBufferRelease(CVPixelBufferRef pixelBuffer);

// ---- creation ----
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height, OSType pixelFormatType,
                             const CVPixelBufferAttributes* attributes, CVPixelBufferRef* pixelBufferOut);
// One-plane formats over caller memory; bytesPerRow must hold a row.
CVReturn CVPixelBufferCreateWithBytes(CFAllocatorRef allocator, size_t width, size_t height, OSType pixelFormatType,
                                      void* baseAddress, size_t bytesPerRow,
                                      CVPixelBufferReleaseBytesCallback releaseCallback, void* releaseRefCon,
                                      const CVPixelBufferAttributes* attributes, CVPixelBufferRef* pixelBufferOut);
// Planar formats over caller planes, each with its own width, height and bytes per row.
CVReturn CVPixelBufferCreateWithPlanarBytes(CFAllocatorRef allocator, size_t width, size_t height,
                                            OSType pixelFormatType, void* dataPtr, size_t dataSize,
                                            size_t numberOfPlanes, void* planeBaseAddress[], size_t planeWidth[],
                                            size_t planeHeight[], size_t planeBytesPerRow[],
                                            CVPixelBufferReleasePlanarBytesCallback releaseCallback,
                                            void* releaseRefCon, const CVPixelBufferAttributes* attributes,
                                            CVPixelBufferRef* pixelBufferOut);

// ---- access ----
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVOptionFlags lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVOptionFlags unlockFlags);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer);  // plane 0
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer);   // plane 0
size_t CVPixelBufferGetDataSize(CVPixelBufferRef pixelBuffer);
bool CVPixelBufferIsPlanar(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pixelBuffer);  // 0 for one-plane formats
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);

// ---- attachments ----
void CVBufferSetAttachment(CVBufferRef buffer, const std::string& key, const std::string& value,
                           CVAttachmentMode attachmentMode);
// The value, or an empty string when the key is not attached (attachmentMode may be null).
std::string CVBufferGetAttachment(CVBufferRef buffer, const std::string& key, CVAttachmentMode* attachmentMode);
bool CVBufferHasAttachment(CVBufferRef buffer, const std::string& key);
void CVBufferSetAttachments(CVBufferRef buffer, const CVAttachmentDictionary& attachments,
                            CVAttachmentMode attachmentMode);
void CVBufferRemoveAttachment(CVBufferRef buffer, const std::string& key);
void CVBufferRemoveAllAttachments(CVBufferRef buffer);
// Copies the source's should-propagate attachments onto the destination.
void CVBufferPropagateAttachments(CVBufferRef sourceBuffer, CVBufferRef destinationBuffer);

// ---- Metal texture cache: texture views over pixel-buffer planes ----
// The view has the requested pixel format and size over the plane's memory with the plane's bytes
// per row (plane 0 for one-plane buffers). The request fails (kCVReturnInvalidArgument) when a
// texel row of that format and width does not fit in a plane row or the height exceeds the
// plane's, and with kCVReturnInvalidPixelFormat for a format the device does not know. The view
// holds a reference to the pixel buffer, so it stays valid after the cache, the CVMetalTexture
// and the caller's reference are released, for as long as the texture itself is held.
CVReturn CVMetalTextureCacheCreate(CFAllocatorRef allocator, const void* cacheAttributes,
                                   std::shared_ptr<MTL::Device> metalDevice, const void* textureAttributes,
                                   CVMetalTextureCacheRef* cacheOut);
CVReturn CVMetalTextureCacheCreateTextureFromImage(CFAllocatorRef allocator, CVMetalTextureCacheRef textureCache,
                                                   CVImageBufferRef sourceImage, const void* textureAttributes,
                                                   uint64_t pixelFormat, size_t width, size_t height, size_t planeIndex,
                                                   CVMetalTextureRef* textureOut);
// The texture of a CVMetalTexture (null for anything else).
std::shared_ptr<MTL::Texture> CVMetalTextureGetTexture(CVMetalTextureRef image);
void CVMetalTextureCacheFlush(CVMetalTextureCacheRef textureCache, CVOptionFlags options);
CVMetalTextureCacheRef CVMetalTextureCacheRetain(CVMetalTextureCacheRef textureCache);
void CVMetalTextureCacheRelease(CVMetalTextureCacheRef textureCache);

// ---- helpers of this stand-in (no platform counterpart) ----
// Lock count of a buffer (both kinds of locks), for checks that locks are balanced.
int CVPixelBufferGetLockCount(CVPixelBufferRef pixelBuffer);
// Retain count, for tests of ownership.
long CVBufferGetRetainCount(CVBufferRef buffer);
