// PixelTransfer: converts pictures between the YUV layouts of decoded and host frames and the
// BGRA layout of GPU textures, through a pixel-transfer session.
//
// The session does the conversion, scaling and colour handling; this object fixes the
// destination colour settings (BT.709 primaries, transfer function and matrix) at creation and
// reports failures. The direction of a transfer follows from the two buffers' formats; the
// session reads the source's colour attachments. A transfer without a session (its creation
// failed) does nothing and reports failure, so callers never take an unconverted destination for
// a converted one. One object is used by one thread.
#pragma once

#include <cstdint>

#include "videotoolbox/VideoToolbox.h"

class PixelTransfer {
public:
    // Creates the session and sets its destination colour properties; without a session when
    // creation fails.
    PixelTransfer();
    ~PixelTransfer();
    PixelTransfer(const PixelTransfer&) = delete;
    PixelTransfer& operator=(const PixelTransfer&) = delete;

    // YUV source -> BGRA destination. 0 on success; the session's status, or kVTInvalidSessionErr
    // without a session. A failed transfer leaves the destination as it was.
    int32_t transferFromYUV(CVPixelBufferRef source, CVPixelBufferRef destination);
    // BGRA source -> YUV destination; as above.
    int32_t transferFromRGB(CVPixelBufferRef source, CVPixelBufferRef destination);

    // Plain accessors: the setter neither retains nor releases.
    VTPixelTransferSessionRef pixelTransferSession() const { return session; }
    void setPixelTransferSession(VTPixelTransferSessionRef s) { session = s; }

private:
    VTPixelTransferSessionRef session = nullptr;
};
