// VideoToolbox stand-in: the pixel-transfer session, converting and scaling one pixel buffer into
// another with libswscale's results.
//
// How a transfer works:
//  1. The two buffers' formats give the direction: 4:2:0 YUV (planar y420/f420, biplanar 420v/420f)
//     to BGRA, BGRA to YUV, or a plain copy/scale between buffers of one kind.
//  2. The range of each YUV side follows from its format (video or full range). The Y'CbCr matrix
//     of a YUV source is its attachment (BT.709, BT.601 or BT.2020); without one, pictures of HD size
//     and above are taken as BT.709 and smaller ones as BT.601. A YUV destination is written with
//     the session's destination matrix when one is set, else its own attachment, else BT.709, and
//     receives the colour attachments that describe what was written.
//  3. libswscale converts straight between the buffers' planes (no intermediate picture), with
//     accurate rounding, full chroma interpolation and bilinear scaling when the sizes differ, on
//     several threads. A session keeps the conversion contexts of its last few descriptions
//     (formats, sizes, matrices, ranges), so that converting frame after frame builds nothing.
//     The import's own transfers (4:2:0 to BGRA and BGRA to video-range 4:2:0 at one size) run on
//     converters of ours that give libswscale's bytes, faster: the first on the calling thread,
//     the second in bands over the GPU stand-in's worker pool and the calling thread.
//  4. A failed transfer returns a non-zero status and leaves the destination untouched.
#pragma once

#include "corevideo/CoreVideo.h"

#include <string>

typedef int32_t OSStatus;

struct __VTPixelTransferSession;
typedef __VTPixelTransferSession* VTPixelTransferSessionRef;
typedef VTPixelTransferSessionRef VTSessionRef;

enum : OSStatus {
    kVTPropertyNotSupportedErr = -12900,
    kVTParameterErr = -12902,
    kVTInvalidSessionErr = -12903,
    kVTAllocationFailedErr = -12904,
    kVTPixelTransferNotSupportedErr = -12905,
};

// Destination colour properties of a transfer session; values are the Core Video attachment
// values (kCVImageBufferColorPrimaries_ITU_R_709_2, kCVImageBufferYCbCrMatrix_ITU_R_709_2, ...).
inline constexpr const char kVTPixelTransferPropertyKey_DestinationColorPrimaries[] = "DestinationColorPrimaries";
inline constexpr const char kVTPixelTransferPropertyKey_DestinationTransferFunction[] = "DestinationTransferFunction";
inline constexpr const char kVTPixelTransferPropertyKey_DestinationYCbCrMatrix[] = "DestinationYCbCrMatrix";

OSStatus VTPixelTransferSessionCreate(CFAllocatorRef allocator, VTPixelTransferSessionRef* pixelTransferSessionOut);
OSStatus VTSessionSetProperty(VTSessionRef session, const std::string& propertyKey, const std::string& propertyValue);
// The value of a property, or an empty string when it is not set.
std::string VTSessionCopyProperty(VTSessionRef session, const std::string& propertyKey);
OSStatus VTPixelTransferSessionTransferImage(VTPixelTransferSessionRef session, CVPixelBufferRef sourceBuffer,
                                             CVPixelBufferRef destinationBuffer);
// After invalidation every transfer fails with kVTInvalidSessionErr.
void VTPixelTransferSessionInvalidate(VTPixelTransferSessionRef session);
VTPixelTransferSessionRef VTPixelTransferSessionRetain(VTPixelTransferSessionRef session);
void VTPixelTransferSessionRelease(VTPixelTransferSessionRef session);
