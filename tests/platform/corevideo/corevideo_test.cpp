// Pixel buffers: layouts of own buffers (padded rows, plane sizes), wrapping caller-owned memory,
// lock balance, ownership and attachments.
#include "corevideo/CoreVideo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// One row per format. Each array is indexed by plane, and for one-plane formats only index 0 of
// minRowBytes is used.
struct Layout {
    OSType format;
    size_t width, height;
    size_t planeCount;  // as reported (0 for one-plane formats)
    size_t planeW[3], planeH[3], minRowBytes[3];
};

class OwnBufferLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(OwnBufferLayout, PlanesArePaddedAndSized) {
    const Layout& l = GetParam();
    CVPixelBufferRef pb = nullptr;
    // No attributes are passed, so the default row alignment of 64 bytes applies.
    ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, l.width, l.height, l.format, nullptr, &pb), kCVReturnSuccess);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(pb), l.format);
    EXPECT_EQ(CVPixelBufferGetWidth(pb), l.width);
    EXPECT_EQ(CVPixelBufferGetHeight(pb), l.height);
    EXPECT_EQ(CVPixelBufferGetPlaneCount(pb), l.planeCount);
    // A format counts as planar exactly when it reports a nonzero plane count.
    EXPECT_EQ(CVPixelBufferIsPlanar(pb), l.planeCount > 0);
    if (l.planeCount == 0) {
        size_t bpr = CVPixelBufferGetBytesPerRow(pb);
        EXPECT_GE(bpr, l.minRowBytes[0]);
        // For 33-pixel BGRA rows, 132 bytes are needed. Any multiple of 64 at or above that, such
        // as 192, passes.
        EXPECT_EQ(bpr % 64, 0u);
        auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pb));
        ASSERT_NE(base, nullptr);
        // Zero-filled and writable over every row, padding included.
        for (size_t i = 0; i < bpr * l.height; ++i) ASSERT_EQ(base[i], 0);
        std::memset(base, 0x5a, bpr * l.height);
    } else {
        std::vector<uint8_t*> bases;
        for (size_t p = 0; p < l.planeCount; ++p) {
            EXPECT_EQ(CVPixelBufferGetWidthOfPlane(pb, p), l.planeW[p]) << p;
            EXPECT_EQ(CVPixelBufferGetHeightOfPlane(pb, p), l.planeH[p]) << p;
            size_t bpr = CVPixelBufferGetBytesPerRowOfPlane(pb, p);
            EXPECT_GE(bpr, l.minRowBytes[p]);
            EXPECT_EQ(bpr % 64, 0u);
            bases.push_back(static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, p)));
            ASSERT_NE(bases.back(), nullptr);
            // Each plane is filled with its own byte, p + 1, over every padded row, so any overlap
            // would show up in the next loop.
            std::memset(bases.back(), int(p + 1), bpr * l.planeH[p]);
        }
        // Planes do not overlap: each still holds its own fill.
        for (size_t p = 0; p < l.planeCount; ++p) {
            size_t bpr = CVPixelBufferGetBytesPerRowOfPlane(pb, p);
            // Both the first and the last byte of the plane's rows are checked.
            EXPECT_EQ(bases[p][bpr * l.planeH[p] - 1], p + 1);
            EXPECT_EQ(bases[p][0], p + 1);
        }
        // A plane index equal to the count is past the end and gives null.
        EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(pb, l.planeCount), nullptr);
    }
    CVPixelBufferRelease(pb);
}

// Chroma sizes round up: a 7 × 5 picture has 4 × 3 chroma. The bi-planar 9 × 9 case has 5 × 5
// chroma with at least 10 row bytes, two bytes per element. The float format needs 4 bytes per
// pixel, 17 × 4 = 68.
INSTANTIATE_TEST_SUITE_P(
    Formats, OwnBufferLayout,
    ::testing::Values(
        Layout{kCVPixelFormatType_32BGRA, 33, 7, 0, {}, {}, {132}},
        Layout{kCVPixelFormatType_OneComponent8, 65, 3, 0, {}, {}, {65}},
        Layout{kCVPixelFormatType_OneComponent32Float, 17, 5, 0, {}, {}, {68}},
        Layout{kCVPixelFormatType_420YpCbCr8Planar, 7, 5, 3, {7, 4, 4}, {5, 3, 3}, {7, 4, 4}},
        Layout{kCVPixelFormatType_420YpCbCr8PlanarFullRange, 64, 32, 3, {64, 32, 32}, {32, 16, 16}, {64, 32, 32}},
        Layout{kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 9, 9, 2, {9, 5}, {9, 5}, {9, 10}}));

TEST(PixelBufferCreate, RejectsBadArguments) {
    // The non-null starting value shows that a failing call clears the output.
    CVPixelBufferRef pb = reinterpret_cast<CVPixelBufferRef>(1);
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 0, 4, kCVPixelFormatType_32BGRA, nullptr, &pb), kCVReturnInvalidSize);
    EXPECT_EQ(pb, nullptr);
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 4, 4, CVFourCC("xxxx"), nullptr, &pb), kCVReturnInvalidPixelFormat);
    CVPixelBufferAttributes odd;
    odd.bytesPerRowAlignment = 48;
    // A row alignment of 48 is refused; 64 is the default, and 256 is accepted by the next test.
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 4, 4, kCVPixelFormatType_32BGRA, &odd, &pb), kCVReturnInvalidArgument);
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 4, 4, kCVPixelFormatType_32BGRA, nullptr, nullptr),
              kCVReturnInvalidArgument);
}

TEST(PixelBufferCreate, HonoursRowAlignmentAttribute) {
    CVPixelBufferAttributes a;
    a.metalCompatibility = true;
    a.bytesPerRowAlignment = 256;
    CVPixelBufferRef pb = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 10, 2, kCVPixelFormatType_OneComponent8, &a, &pb), kCVReturnSuccess);
    // A 10-byte row is padded to the 256-byte alignment.
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(pb), 256u);
    CVPixelBufferRelease(pb);
}

// Records what the release callback received, so the test can check that it ran once and with
// which planes.
struct ReleaseLog {
    int calls = 0;
    const void* data = nullptr;
    size_t planes = 0;
    const void* first = nullptr;
};

TEST(PixelBufferWrap, PlanarCallerPlanesKeepAddressesAndRowBytes) {
    // A host frame of 6 x 4 with padded rows; chroma planes of floor halves.
    std::vector<uint8_t> y(32 * 4), u(16 * 2), v(16 * 2);
    void* bases[3] = {y.data(), u.data(), v.data()};
    size_t widths[3] = {6, 3, 3}, heights[3] = {4, 2, 2}, rows[3] = {32, 16, 16};
    ReleaseLog log;
    // The callback gets the refCon, the data pointer, the data size, the plane count and the plane
    // addresses.
    auto cb = [](void* refCon, const void* dataPtr, size_t, size_t n, const void* planes[]) {
        auto* l = static_cast<ReleaseLog*>(refCon);
        ++l->calls;
        l->data = dataPtr;
        l->planes = n;
        l->first = planes[0];
    };
    CVPixelBufferRef pb = nullptr;
    ASSERT_EQ(CVPixelBufferCreateWithPlanarBytes(nullptr, 6, 4, kCVPixelFormatType_420YpCbCr8Planar, nullptr, 0, 3,
                                                 bases, widths, heights, rows, cb, &log, nullptr, &pb),
              kCVReturnSuccess);
    for (size_t p = 0; p < 3; ++p) {
        EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(pb, p), bases[p]);
        EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(pb, p), rows[p]);
        EXPECT_EQ(CVPixelBufferGetWidthOfPlane(pb, p), widths[p]);
        EXPECT_EQ(CVPixelBufferGetHeightOfPlane(pb, p), heights[p]);
    }
    // The extra retain keeps the buffer alive, so only the second release runs the callback.
    CVPixelBufferRetain(pb);
    CVPixelBufferRelease(pb);
    EXPECT_EQ(log.calls, 0);
    CVPixelBufferRelease(pb);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.planes, 3u);
    EXPECT_EQ(log.first, y.data());
}

TEST(PixelBufferWrap, NoCallbackLeavesMemoryAlone) {
    std::vector<uint8_t> mem(8 * 2, 7);
    CVPixelBufferRef pb = nullptr;
    ASSERT_EQ(CVPixelBufferCreateWithBytes(nullptr, 2, 2, kCVPixelFormatType_32BGRA, mem.data(), 8, nullptr, nullptr,
                                           nullptr, &pb),
              kCVReturnSuccess);
    // The wrapped buffer exposes the caller's address, and without a callback it leaves that
    // memory unchanged.
    EXPECT_EQ(CVPixelBufferGetBaseAddress(pb), mem.data());
    CVPixelBufferRelease(pb);
    EXPECT_EQ(mem[0], 7);
}

TEST(PixelBufferWrap, RejectsPlanesThatCannotHoldTheirRows) {
    std::vector<uint8_t> y(64), u(16), v(16);
    void* bases[3] = {y.data(), u.data(), v.data()};
    CVPixelBufferRef pb = nullptr;
    {
        // Each case fails one check; here the luma rows are too short for the plane width.
        size_t w[3] = {8, 4, 4}, h[3] = {4, 2, 2}, r[3] = {7, 4, 4};  // luma rows shorter than 8
        EXPECT_EQ(CVPixelBufferCreateWithPlanarBytes(nullptr, 8, 4, kCVPixelFormatType_420YpCbCr8Planar, nullptr, 0, 3,
                                                     bases, w, h, r, nullptr, nullptr, nullptr, &pb),
                  kCVReturnInvalidArgument);
    }
    {
        // An 8-wide picture allows chroma up to 4 wide, so 5 is refused.
        size_t w[3] = {8, 5, 4}, h[3] = {4, 2, 2}, r[3] = {8, 8, 4};  // chroma wider than the picture allows
        EXPECT_EQ(CVPixelBufferCreateWithPlanarBytes(nullptr, 8, 4, kCVPixelFormatType_420YpCbCr8Planar, nullptr, 0, 3,
                                                     bases, w, h, r, nullptr, nullptr, nullptr, &pb),
                  kCVReturnInvalidArgument);
    }
    {
        size_t w[2] = {8, 4}, h[2] = {4, 2}, r[2] = {8, 8};  // two planes for a three-plane format
        EXPECT_EQ(CVPixelBufferCreateWithPlanarBytes(nullptr, 8, 4, kCVPixelFormatType_420YpCbCr8Planar, nullptr, 0, 2,
                                                     bases, w, h, r, nullptr, nullptr, nullptr, &pb),
                  kCVReturnInvalidArgument);
    }
    // Four BGRA pixels need 16 bytes per row, so 15 is refused.
    EXPECT_EQ(CVPixelBufferCreateWithBytes(nullptr, 4, 1, kCVPixelFormatType_32BGRA, y.data(), 15, nullptr, nullptr,
                                           nullptr, &pb),
              kCVReturnInvalidArgument);
    EXPECT_EQ(pb, nullptr);
}

TEST(PixelBufferLock, UnlocksMustMatchLocks) {
    CVPixelBufferRef pb = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 4, 4, kCVPixelFormatType_32BGRA, nullptr, &pb), kCVReturnSuccess);
    // An unlock with no lock held is an error.
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(pb, 0), kCVReturnError);
    EXPECT_EQ(CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    // The unlock flags must match a held lock. Here the read-only lock does not satisfy a writable
    // unlock, and it stays held.
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(pb, 0), kCVReturnError);  // read-only lock, writable unlock
    EXPECT_EQ(CVPixelBufferLockBaseAddress(pb, 0), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetLockCount(pb), 2);
    // One read-only and one writable lock are held. Each unlock releases its own kind, and a
    // second read-only unlock fails.
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly), kCVReturnError);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(pb, 0), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetLockCount(pb), 0);
    CVPixelBufferRelease(pb);
    EXPECT_EQ(CVPixelBufferLockBaseAddress(nullptr, 0), kCVReturnInvalidArgument);
}

TEST(BufferAttachments, SetGetRemoveAndPropagate) {
    CVPixelBufferRef a = nullptr, b = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 2, 2, kCVPixelFormatType_420YpCbCr8Planar, nullptr, &a), kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 2, 2, kCVPixelFormatType_32BGRA, nullptr, &b), kCVReturnSuccess);
    const CVAttachmentDictionary bt709 = {
        {kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_ITU_R_709_2},
        {kCVImageBufferTransferFunctionKey, kCVImageBufferTransferFunction_ITU_R_709_2},
        {kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_709_2}};
    CVBufferSetAttachments(a, bt709, kCVAttachmentMode_ShouldPropagate);
    CVBufferSetAttachment(a, "private", "x", kCVAttachmentMode_ShouldNotPropagate);
    // The mode starts at the opposite value, so reading it back proves the call wrote it.
    CVAttachmentMode mode = kCVAttachmentMode_ShouldNotPropagate;
    EXPECT_EQ(CVBufferGetAttachment(a, kCVImageBufferYCbCrMatrixKey, &mode), kCVImageBufferYCbCrMatrix_ITU_R_709_2);
    EXPECT_EQ(mode, kCVAttachmentMode_ShouldPropagate);
    // A missing key answers an empty string and accepts a null mode pointer.
    EXPECT_EQ(CVBufferGetAttachment(a, "absent", nullptr), "");
    // Only attachments marked to propagate are copied, so "private" stays behind.
    CVBufferPropagateAttachments(a, b);
    EXPECT_TRUE(CVBufferHasAttachment(b, kCVImageBufferColorPrimariesKey));
    EXPECT_FALSE(CVBufferHasAttachment(b, "private"));
    CVBufferRemoveAttachment(a, kCVImageBufferYCbCrMatrixKey);
    EXPECT_FALSE(CVBufferHasAttachment(a, kCVImageBufferYCbCrMatrixKey));
    CVBufferRemoveAllAttachments(a);
    EXPECT_FALSE(CVBufferHasAttachment(a, "private"));
    CVPixelBufferRelease(a);
    CVPixelBufferRelease(b);
    CVPixelBufferRelease(nullptr);  // accepted, as on the platform
}

}  // namespace
