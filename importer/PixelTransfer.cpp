// Pixel transfer between decoded/host YUV frames and BGRA textures (see PixelTransfer.h).
#include "PixelTransfer.h"

#include "log/log.h"

PixelTransfer::PixelTransfer() {
    // When creation fails the pointer is cleared, so the property calls below are skipped and the
    // destructor has nothing to invalidate or release.
    if (VTPixelTransferSessionCreate(kCFAllocatorDefault, &session) != 0) {
        session = nullptr;
        return;
    }
    // These three destination settings are set once here and apply to every later transfer, in
    // either direction.
    VTSessionSetProperty(session, kVTPixelTransferPropertyKey_DestinationColorPrimaries,
                         kCVImageBufferColorPrimaries_ITU_R_709_2);
    VTSessionSetProperty(session, kVTPixelTransferPropertyKey_DestinationTransferFunction,
                         kCVImageBufferTransferFunction_ITU_R_709_2);
    VTSessionSetProperty(session, kVTPixelTransferPropertyKey_DestinationYCbCrMatrix,
                         kCVImageBufferYCbCrMatrix_ITU_R_709_2);
}

PixelTransfer::~PixelTransfer() {
    // The destructor invalidates and releases whatever session is held at that point, including
    // one given to setPixelTransferSession. A session handed to the setter is therefore ended by
    // this object. A null session is left alone.
    if (session) {
        VTPixelTransferSessionInvalidate(session);
        VTPixelTransferSessionRelease(session);
        session = nullptr;
    }
}

int32_t PixelTransfer::transferFromYUV(CVPixelBufferRef source, CVPixelBufferRef destination) {
    // Without a session, the method logs and returns kVTInvalidSessionErr without touching either
    // buffer.
    if (!session) {
        vlog(24, "[PLUGIN-IMPORT][%d][%s] yuv VTPixelTransferSessionTransferImage osstatus %d\n", pano_log::gettid(),
             "-[PixelTransfer transferFromYUV:toRGB:]", static_cast<int>(kVTInvalidSessionErr));
        return kVTInvalidSessionErr;
    }
    // The status is returned unchanged. Only a nonzero status is logged, together with the calling
    // thread's id.
    const OSStatus status = VTPixelTransferSessionTransferImage(session, source, destination);
    if (status != 0)
        vlog(24, "[PLUGIN-IMPORT][%d][%s] yuv VTPixelTransferSessionTransferImage osstatus %d\n", pano_log::gettid(),
             "-[PixelTransfer transferFromYUV:toRGB:]", static_cast<int>(status));
    return status;
}

int32_t PixelTransfer::transferFromRGB(CVPixelBufferRef source, CVPixelBufferRef destination) {
    if (!session) {
        vlog(24, "[PLUGIN-IMPORT][%d][%s] rgb VTPixelTransferSessionTransferImage osstatus %d\n", pano_log::gettid(),
             "-[PixelTransfer transferFromRGB:toYUV:]", static_cast<int>(kVTInvalidSessionErr));
        return kVTInvalidSessionErr;
    }
    // This is the same call as in transferFromYUV, only with different log text: the session works
    // out the direction from the two buffers' formats.
    const OSStatus status = VTPixelTransferSessionTransferImage(session, source, destination);
    if (status != 0)
        vlog(24, "[PLUGIN-IMPORT][%d][%s] rgb VTPixelTransferSessionTransferImage osstatus %d\n", pano_log::gettid(),
             "-[PixelTransfer transferFromRGB:toYUV:]", static_cast<int>(status));
    return status;
}
