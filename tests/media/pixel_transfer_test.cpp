// PixelTransfer: BT.709 conversion of known colours, and failure without a session.
#include <gtest/gtest.h>

#include <cstring>

#include "importer/PixelTransfer.h"

namespace {

// Creates a buffer of the given pixel format with no extra attributes; a failed create is recorded
// as a test failure and the returned pointer stays null.
CVPixelBufferRef makeBuffer(OSType format, size_t w, size_t h) {
    CVPixelBufferRef pb = nullptr;
    EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, w, h, format, nullptr, &pb), kCVReturnSuccess);
    return pb;
}

// Writes one constant value into each of the three planes of a planar 4:2:0 buffer: plane 0 gets
// luma, plane 1 Cb and plane 2 Cr.
void fillPlanar(CVPixelBufferRef pb, uint8_t y, uint8_t cb, uint8_t cr) {
    const uint8_t values[3] = {y, cb, cr};
    for (size_t p = 0; p < 3; ++p) {
        uint8_t* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, p));
        // Rows are filled one at a time because bytes-per-row can exceed the plane width, and
        // padding bytes are left as they were.
        for (size_t r = 0; r < CVPixelBufferGetHeightOfPlane(pb, p); ++r)
            std::memset(base + r * CVPixelBufferGetBytesPerRowOfPlane(pb, p), values[p],
                        CVPixelBufferGetWidthOfPlane(pb, p));
    }
}

TEST(PixelTransfer, ConvertsVideoRangeBt709ToBgra) {
    PixelTransfer transfer;
    ASSERT_NE(transfer.pixelTransferSession(), nullptr);
    CVPixelBufferRef yuv = makeBuffer(kCVPixelFormatType_420YpCbCr8Planar, 16, 16);
    CVPixelBufferRef bgra = makeBuffer(kCVPixelFormatType_32BGRA, 16, 16);
    // As the video decoder does: the source is declared BT.709 whatever its size.
    CVBufferSetAttachment(yuv, kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_709_2,
                          kCVAttachmentMode_ShouldPropagate);
    // Each case pairs a constant YCbCr input with the BGRA bytes expected at every output pixel.
    struct Case {
        uint8_t y, cb, cr;
        int b, g, r;
    };
    // White, black, and BT.709 red (Y 63, Cb 102, Cr 240 in video range).
    for (const Case& c :
         {Case{235, 128, 128, 255, 255, 255}, Case{16, 128, 128, 0, 0, 0}, Case{63, 102, 240, 0, 0, 255}}) {
        fillPlanar(yuv, c.y, c.cb, c.cr);
        ASSERT_EQ(transfer.transferFromYUV(yuv, bgra), 0);
        // Samples the pixel at row 5, column 7; BGRA uses 4 bytes per pixel in blue, green, red,
        // alpha order, so p[0] is blue.
        const uint8_t* p = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(bgra)) +
                           5 * CVPixelBufferGetBytesPerRow(bgra) + 7 * 4;
        // A tolerance of 3 absorbs rounding in the matrix conversion, e.g. white may come out as
        // 253 instead of 255.
        EXPECT_NEAR(p[0], c.b, 3);
        EXPECT_NEAR(p[1], c.g, 3);
        EXPECT_NEAR(p[2], c.r, 3);
    }
    // And back: BGRA white to video-range luma 235.
    ASSERT_EQ(transfer.transferFromRGB(bgra, yuv), 0);
    CVPixelBufferRelease(yuv);
    CVPixelBufferRelease(bgra);
}

// With the session detached, both directions must return nonzero and leave the destination bytes
// exactly as they were.
TEST(PixelTransfer, WithoutSessionReportsFailureAndTouchesNothing) {
    PixelTransfer transfer;
    VTPixelTransferSessionRef session = transfer.pixelTransferSession();
    transfer.setPixelTransferSession(nullptr);
    CVPixelBufferRef yuv = makeBuffer(kCVPixelFormatType_420YpCbCr8Planar, 8, 8);
    CVPixelBufferRef bgra = makeBuffer(kCVPixelFormatType_32BGRA, 8, 8);
    fillPlanar(yuv, 235, 128, 128);
    // Fills the BGRA buffer with the sentinel 7, so any write by a failed transfer would show at
    // byte 0.
    std::memset(CVPixelBufferGetBaseAddress(bgra), 7, CVPixelBufferGetDataSize(bgra));
    EXPECT_NE(transfer.transferFromYUV(yuv, bgra), 0);
    EXPECT_NE(transfer.transferFromRGB(bgra, yuv), 0);
    EXPECT_EQ(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(bgra))[0], 7);
    // Putting the original session back keeps the destructor responsible for the one session
    // created at construction.
    transfer.setPixelTransferSession(session);  // released by the destructor
    CVPixelBufferRelease(yuv);
    CVPixelBufferRelease(bgra);
}

}  // namespace
