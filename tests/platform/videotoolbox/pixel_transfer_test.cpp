// Pixel-transfer session: BT.709 conversion between BGRA and 4:2:0 YUV against known values and
// the defining formula, round trips within one level, caller-owned planes of odd-size pictures,
// colour attachments and failures.
#include "videotoolbox/VideoToolbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Channel levels 0 to 255 are held as int, so the differences taken in EXPECT_NEAR and in the
// round-trip worst case never wrap as uint8_t arithmetic would.
struct Rgb {
    int r, g, b;
};
// A sample's three levels, either worked out by bt709 or read back from a buffer by sampleYuv, so
// the two compare directly.
struct Ycc {
    int y, cb, cr;
};

// BT.709 from its definition: Kr = 0.2126, Kb = 0.0722.
Ycc bt709(Rgb c, bool fullRange) {
    // The green weight follows from the other two: 1 - 0.2126 - 0.0722 = 0.7152.
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    double y = kr * r + kg * g + kb * b;
    // Each colour difference is scaled into -0.5 .. 0.5: for pure blue y = 0.0722, b - y = 0.9278,
    // and 0.9278 / (2 * 0.9278) = 0.5.
    double cb = (b - y) / (2 * (1 - kb)), cr = (r - y) / (2 * (1 - kr));
    // Full range spans 0 .. 255 around 128, so the chroma extreme 128 + 255 * 0.5 = 255.5 would
    // round to 256; std::min caps it before rounding so the result fits a byte.
    if (fullRange)
        return {int(std::lround(255 * y)), int(std::lround(std::min(255.0, 128 + 255 * cb))),
                int(std::lround(std::min(255.0, 128 + 255 * cr)))};
    // Video range puts Y in 16 .. 235 and chroma in 16 .. 240, so no cap is needed. For red: y =
    // 0.2126 gives 16 + 46.56 = 63, cr = 0.5 gives 240, cb = -0.2126 / 1.8556 = -0.1146 gives 102,
    // the table's {63, 102, 240}.
    return {int(std::lround(16 + 219 * y)), int(std::lround(128 + 224 * cb)), int(std::lround(128 + 224 * cr))};
}

// Buffers are created with no attributes; a failure is only a non-fatal expectation and hands back
// null, so the caller carries on with it.
CVPixelBufferRef make(OSType fmt, size_t w, size_t h) {
    CVPixelBufferRef pb = nullptr;
    EXPECT_EQ(CVPixelBufferCreate(nullptr, w, h, fmt, nullptr, &pb), kCVReturnSuccess);
    return pb;
}

// Writes one colour to every pixel in B, G, R, A byte order with opaque alpha, stepping rows by
// bytes per row so any row padding is left as it was.
void fillBgra(CVPixelBufferRef pb, Rgb c) {
    auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pb));
    size_t bpr = CVPixelBufferGetBytesPerRow(pb);
    for (size_t y = 0; y < CVPixelBufferGetHeight(pb); ++y)
        for (size_t x = 0; x < CVPixelBufferGetWidth(pb); ++x) {
            uint8_t* p = base + y * bpr + 4 * x;
            p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r), p[3] = 255;
        }
}

// Y, Cb, Cr sample at (x, y) of luma coordinates for planar or biplanar 4:2:0.
Ycc sampleYuv(CVPixelBufferRef pb, size_t x, size_t y) {
    auto plane = [&](size_t p) { return static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, p)); };
    auto bpr = [&](size_t p) { return CVPixelBufferGetBytesPerRowOfPlane(pb, p); };
    // Luma is at full resolution, so it is indexed by (x, y) directly.
    int Y = plane(0)[y * bpr(0) + x];
    // Two planes means biplanar: Cb and Cr sit side by side in plane 1, two bytes per chroma
    // sample, hence the (x / 2) * 2 offset.
    if (CVPixelBufferGetPlaneCount(pb) == 2) {
        const uint8_t* c = plane(1) + (y / 2) * bpr(1) + (x / 2) * 2;
        return {Y, c[0], c[1]};
    }
    // Planar keeps Cb in plane 1 and Cr in plane 2, each halved in both directions, so luma (x, y)
    // maps to chroma (x / 2, y / 2).
    return {Y, plane(1)[(y / 2) * bpr(1) + x / 2], plane(2)[(y / 2) * bpr(2) + x / 2]};
}

// Fills every plane over its own declared width and height; for biplanar, plane 1's width counts
// Cb/Cr pairs, so each x writes two bytes.
void fillYuv(CVPixelBufferRef pb, Ycc v) {
    for (size_t p = 0; p < CVPixelBufferGetPlaneCount(pb); ++p) {
        auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, p));
        size_t bpr = CVPixelBufferGetBytesPerRowOfPlane(pb, p);
        size_t w = CVPixelBufferGetWidthOfPlane(pb, p), h = CVPixelBufferGetHeightOfPlane(pb, p);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                if (p == 0)
                    base[y * bpr + x] = uint8_t(v.y);
                else if (CVPixelBufferGetPlaneCount(pb) == 2)
                    base[y * bpr + 2 * x] = uint8_t(v.cb), base[y * bpr + 2 * x + 1] = uint8_t(v.cr);
                else
                    base[y * bpr + x] = uint8_t(p == 1 ? v.cb : v.cr);
            }
    }
}

// Every test's session: destination primaries, transfer function and YCbCr matrix all set to
// BT.709. Each setting is checked as a non-fatal expectation.
VTPixelTransferSessionRef makeSession709() {
    VTPixelTransferSessionRef s = nullptr;
    EXPECT_EQ(VTPixelTransferSessionCreate(kCFAllocatorDefault, &s), 0);
    EXPECT_EQ(VTSessionSetProperty(s, kVTPixelTransferPropertyKey_DestinationColorPrimaries,
                                   kCVImageBufferColorPrimaries_ITU_R_709_2),
              0);
    EXPECT_EQ(VTSessionSetProperty(s, kVTPixelTransferPropertyKey_DestinationTransferFunction,
                                   kCVImageBufferTransferFunction_ITU_R_709_2),
              0);
    EXPECT_EQ(VTSessionSetProperty(s, kVTPixelTransferPropertyKey_DestinationYCbCrMatrix,
                                   kCVImageBufferYCbCrMatrix_ITU_R_709_2),
              0);
    return s;
}

// Tags a YUV buffer with the BT.709 matrix so that a transfer reading it uses that matrix;
// SourceMatrixAttachmentSelectsTheConversion shows the tag decides the conversion.
void attach709(CVPixelBufferRef pb) {
    CVBufferSetAttachment(pb, kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_709_2,
                          kCVAttachmentMode_ShouldPropagate);
}

struct KnownColour {
    const char* name;
    Rgb rgb;
    Ycc video;  // BT.709, video range, as published
};
// Grey 128 is 128 / 255 = 0.502 of full scale, so its video Y is 16 + 219 * 0.502 = 125.9, which
// rounds to 126 rather than the midpoint.
const KnownColour kColours[] = {
    {"white", {255, 255, 255}, {235, 128, 128}}, {"black", {0, 0, 0}, {16, 128, 128}},
    {"red", {255, 0, 0}, {63, 102, 240}},        {"green", {0, 255, 0}, {173, 42, 26}},
    {"blue", {0, 0, 255}, {32, 240, 118}},       {"grey", {128, 128, 128}, {126, 128, 128}},
};

// Both layouts, planar and biplanar, each in video and full range, so every conversion test covers
// all four combinations.
const OSType kYuvFormats[] = {kCVPixelFormatType_420YpCbCr8Planar, kCVPixelFormatType_420YpCbCr8PlanarFullRange,
                              kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                              kCVPixelFormatType_420YpCbCr8BiPlanarFullRange};
bool isFull(OSType f) {
    return f == kCVPixelFormatType_420YpCbCr8PlanarFullRange || f == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
}

TEST(PixelTransfer, BgraToYuvMatchesBt709KnownValues) {
    VTPixelTransferSessionRef s = makeSession709();
    for (OSType fmt : kYuvFormats)
        for (const KnownColour& c : kColours) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(fmt);
            CVPixelBufferRef src = make(kCVPixelFormatType_32BGRA, 16, 8), dst = make(fmt, 16, 8);
            fillBgra(src, c.rgb);
            ASSERT_EQ(VTPixelTransferSessionTransferImage(s, src, dst), 0);
            // There is no published full-range table here, so full-range formats are checked
            // against the formula alone.
            Ycc want = isFull(fmt) ? bt709(c.rgb, true) : c.video;
            // For video range the formula must reproduce the table exactly (tolerance 0), which
            // ties the hand table to bt709 before either is used as the expected value.
            if (!isFull(fmt)) {  // the published table agrees with the formula
                Ycc f = bt709(c.rgb, false);
                EXPECT_NEAR(f.y, want.y, 0);
                EXPECT_NEAR(f.cb, want.cb, 0);
                EXPECT_NEAR(f.cr, want.cr, 0);
            }
            // Corners, an interior point and the last row and column of the 16 x 8 picture, each
            // allowed one level off.
            for (size_t y : {0, 3, 7})
                for (size_t x : {0, 5, 15}) {
                    Ycc got = sampleYuv(dst, x, y);
                    EXPECT_NEAR(got.y, want.y, 1);
                    EXPECT_NEAR(got.cb, want.cb, 1);
                    EXPECT_NEAR(got.cr, want.cr, 1);
                }
            // The destination must come out tagged with the session's matrix and primaries.
            EXPECT_EQ(CVBufferGetAttachment(dst, kCVImageBufferYCbCrMatrixKey, nullptr),
                      kCVImageBufferYCbCrMatrix_ITU_R_709_2);
            EXPECT_EQ(CVBufferGetAttachment(dst, kCVImageBufferColorPrimariesKey, nullptr),
                      kCVImageBufferColorPrimaries_ITU_R_709_2);
            CVPixelBufferRelease(src);
            CVPixelBufferRelease(dst);
        }
    VTPixelTransferSessionRelease(s);
}

TEST(PixelTransfer, YuvToBgraMatchesBt709KnownValues) {
    VTPixelTransferSessionRef s = makeSession709();
    for (OSType fmt : kYuvFormats)
        for (const KnownColour& c : kColours) {
            SCOPED_TRACE(c.name);
            CVPixelBufferRef src = make(fmt, 16, 8), dst = make(kCVPixelFormatType_32BGRA, 16, 8);
            attach709(src);
            // The source gets the table's video values, or the formula's values for full-range
            // formats.
            fillYuv(src, isFull(fmt) ? bt709(c.rgb, true) : c.video);
            ASSERT_EQ(VTPixelTransferSessionTransferImage(s, src, dst), 0);
            // Reads pixel (9, 3), away from every edge; bytes are B, G, R, A.
            auto* p =
                static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(dst)) + 3 * CVPixelBufferGetBytesPerRow(dst) + 4 * 9;
            // Primaries quantised to 8-bit YCbCr come back within two levels.
            EXPECT_NEAR(p[2], c.rgb.r, 2);
            EXPECT_NEAR(p[1], c.rgb.g, 2);
            EXPECT_NEAR(p[0], c.rgb.b, 2);
            EXPECT_EQ(p[3], 255);
            CVPixelBufferRelease(src);
            CVPixelBufferRelease(dst);
        }
    VTPixelTransferSessionRelease(s);
}

// A 4:2:0 chroma sample sits between the two luma rows it was made from (2k and 2k + 1). With
// one luma level, red chroma in chroma rows 0 .. 3 and blue below, the colour edge must lie
// between luma rows 7 and 8: rows 7 and 8 mirror each other (three quarters of their own side,
// a quarter of the other), the rows beyond are pure. (Once these rows came out half a row low:
// row 7 pure red and row 8 half way.)
TEST(PixelTransfer, ChromaSitsBetweenItsTwoLumaRows) {
    VTPixelTransferSessionRef s = makeSession709();
    for (OSType fmt : kYuvFormats) {
        SCOPED_TRACE(fmt);
        CVPixelBufferRef src = make(fmt, 16, 16), dst = make(kCVPixelFormatType_32BGRA, 16, 16);
        attach709(src);
        // Both colours share G and mix only R and B, so the red channel alone shows the chroma
        // edge.
        const Ycc red = bt709({230, 30, 30}, isFull(fmt)), blue = bt709({30, 30, 230}, isFull(fmt));
        fillYuv(src, red);
        // Starts at plane 1: luma stays at red's single level everywhere and only chroma changes.
        for (size_t p = 1; p < CVPixelBufferGetPlaneCount(src); ++p) {
            auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(src, p));
            const size_t bpr = CVPixelBufferGetBytesPerRowOfPlane(src, p);
            // Chroma rows 4 .. 7 of the eight become blue across all eight chroma columns, so
            // chroma row 3 (luma rows 6, 7) is the last red one and row 4 (luma rows 8, 9) the
            // first blue one.
            for (size_t y = 4; y < 8; ++y)
                for (size_t x = 0; x < 8; ++x) {
                    if (CVPixelBufferGetPlaneCount(src) == 2)
                        base[y * bpr + 2 * x] = uint8_t(blue.cb), base[y * bpr + 2 * x + 1] = uint8_t(blue.cr);
                    else
                        base[y * bpr + x] = uint8_t(p == 1 ? blue.cb : blue.cr);
                }
        }
        ASSERT_EQ(VTPixelTransferSessionTransferImage(s, src, dst), 0);
        const auto* out = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(dst));
        const size_t bpr = CVPixelBufferGetBytesPerRow(dst);
        // Red channel of column 5 in row y.
        auto r = [&](size_t y) { return int(out[y * bpr + 4 * 5 + 2]); };
        const int top = r(0), bottom = r(15);
        // Requires a wide enough edge that the mix checks below can tell pure rows from mixed
        // ones.
        ASSERT_GT(top - bottom, 100);
        for (size_t y = 1; y < 7; ++y) EXPECT_NEAR(r(y), top, 1) << "row " << y;
        for (size_t y = 9; y < 15; ++y) EXPECT_NEAR(r(y), bottom, 1) << "row " << y;
        // With 3/4 and 1/4 weights, r(7) = (3 top + bottom) / 4 and r(8) = (top + 3 bottom) / 4,
        // so their sum is top + bottom and their difference half the edge: top 220, bottom 40
        // gives 175 and 85, difference 90.
        EXPECT_NEAR(r(7) + r(8), top + bottom, 2);
        EXPECT_NEAR(r(7) - r(8), (top - bottom) / 2.0, 3);
        CVPixelBufferRelease(src);
        CVPixelBufferRelease(dst);
    }
    VTPixelTransferSessionRelease(s);
}

// Every grey level, per pixel, and flat colours survive BGRA -> YUV -> BGRA within one level.
TEST(PixelTransfer, RoundTripWithinOneLevel) {
    VTPixelTransferSessionRef s = makeSession709();
    const size_t w = 256, h = 64;
    for (OSType fmt : kYuvFormats) {
        SCOPED_TRACE(fmt);
        CVPixelBufferRef src = make(kCVPixelFormatType_32BGRA, w, h), yuv = make(fmt, w, h),
                         back = make(kCVPixelFormatType_32BGRA, w, h);
        auto* sp = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(src));
        size_t sb = CVPixelBufferGetBytesPerRow(src);
        std::mt19937 rng(7);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                // In the first eight rows x runs 0 .. 255, so each grey level appears in every
                // row; later rows hold a random grey per pixel.
                uint8_t g = uint8_t(y < 8 ? x : rng() & 255);  // first rows: every level in order
                uint8_t* p = sp + y * sb + 4 * x;
                p[0] = p[1] = p[2] = g;
                p[3] = 255;
            }
        ASSERT_EQ(VTPixelTransferSessionTransferImage(s, src, yuv), 0);
        ASSERT_EQ(VTPixelTransferSessionTransferImage(s, yuv, back), 0);
        auto* bp = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(back));
        size_t bb = CVPixelBufferGetBytesPerRow(back);
        // Largest error over every pixel and over the B, G and R channels; alpha is not compared.
        int worst = 0;
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                for (int k = 0; k < 3; ++k)
                    worst = std::max(worst, std::abs(int(bp[y * bb + 4 * x + k]) - int(sp[y * sb + 4 * x + k])));
        EXPECT_LE(worst, 1);

        // Second part: forty random flat colours, each converted there and back and checked at
        // pixel (100, 20); bp still points into back, which is rewritten each time.
        std::mt19937 crng(11);
        for (int i = 0; i < 40; ++i) {
            Rgb c{int(crng() & 255), int(crng() & 255), int(crng() & 255)};
            fillBgra(src, c);
            ASSERT_EQ(VTPixelTransferSessionTransferImage(s, src, yuv), 0);
            ASSERT_EQ(VTPixelTransferSessionTransferImage(s, yuv, back), 0);
            uint8_t* p = bp + 20 * bb + 4 * 100;
            // One level of the 8-bit picture; video-range chroma has fewer steps, so strongly
            // saturated colours may land two levels off in one channel.
            int tol = isFull(fmt) ? 1 : 2;
            EXPECT_NEAR(p[2], c.r, tol) << c.r << "," << c.g << "," << c.b;
            EXPECT_NEAR(p[1], c.g, tol) << c.r << "," << c.g << "," << c.b;
            EXPECT_NEAR(p[0], c.b, tol) << c.r << "," << c.g << "," << c.b;
        }
        CVPixelBufferRelease(src);
        CVPixelBufferRelease(yuv);
        CVPixelBufferRelease(back);
    }
    VTPixelTransferSessionRelease(s);
}

// A host frame of odd size wrapped with chroma planes of floor halves and padded rows: the
// transfer fills exactly the declared samples and never writes past them.
TEST(PixelTransfer, CallerPlanesOfOddSizeAreWrittenInsideTheirBounds) {
    // Odd 7 x 5 picture with chroma cut to floor halves, 3 x 2; rows are 16 and 8 bytes, wider
    // than the samples, and each plane has 16 guard bytes past its last row.
    const size_t w = 7, h = 5, cw = w / 2, ch = h / 2, yRow = 16, cRow = 8;
    const uint8_t guard = 0xEE;
    std::vector<uint8_t> Y(yRow * h + 16, guard), U(cRow * ch + 16, guard), V(cRow * ch + 16, guard);
    void* bases[3] = {Y.data(), U.data(), V.data()};
    size_t pw[3] = {w, cw, cw}, ph[3] = {h, ch, ch}, rows[3] = {yRow, cRow, cRow};
    CVPixelBufferRef host = nullptr;
    // Wraps the caller's vectors with no release callback, so Y, U and V must stay alive until
    // host is released at the end.
    ASSERT_EQ(CVPixelBufferCreateWithPlanarBytes(nullptr, w, h, kCVPixelFormatType_420YpCbCr8Planar, nullptr, 0, 3,
                                                 bases, pw, ph, rows, nullptr, nullptr, nullptr, &host),
              kCVReturnSuccess);
    CVPixelBufferRef src = make(kCVPixelFormatType_32BGRA, w, h);
    fillBgra(src, {255, 0, 0});
    VTPixelTransferSessionRef s = makeSession709();
    ASSERT_EQ(VTPixelTransferSessionTransferImage(s, src, host), 0);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < yRow; ++x) EXPECT_EQ(Y[y * yRow + x], x < w ? 63 : guard) << x << "," << y;
    for (size_t y = 0; y < ch; ++y)
        for (size_t x = 0; x < cRow; ++x) {
            // Red's Cb 102 and Cr 240 in the three chroma columns; the padding keeps the guard.
            EXPECT_EQ(U[y * cRow + x], x < cw ? 102 : guard) << x << "," << y;
            EXPECT_EQ(V[y * cRow + x], x < cw ? 240 : guard) << x << "," << y;
        }
    // The 16 bytes after the last row of each plane must be untouched.
    for (size_t i = yRow * h; i < Y.size(); ++i) EXPECT_EQ(Y[i], guard);
    for (size_t i = cRow * ch; i < U.size(); ++i) {
        EXPECT_EQ(U[i], guard);
        EXPECT_EQ(V[i], guard);
    }

    // And back: the odd-size wrapped source is read inside its bounds too.
    CVPixelBufferRef back = make(kCVPixelFormatType_32BGRA, w, h);
    // Tags the wrapped planes with BT.709 before they are read back.
    attach709(host);
    ASSERT_EQ(VTPixelTransferSessionTransferImage(s, host, back), 0);
    // Pixel (6, 4), the last column and last row, which lie beyond the 3 x 2 chroma samples and so
    // take the nearest ones.
    auto* p = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(back)) + 4 * CVPixelBufferGetBytesPerRow(back) + 4 * 6;
    EXPECT_NEAR(p[2], 255, 2);
    EXPECT_NEAR(p[1], 0, 2);
    EXPECT_NEAR(p[0], 0, 2);
    CVPixelBufferRelease(back);
    CVPixelBufferRelease(src);
    CVPixelBufferRelease(host);
    VTPixelTransferSessionRelease(s);
}

// The source's matrix attachment decides how YUV is read: BT.709 red read as BT.601 is not red.
TEST(PixelTransfer, SourceMatrixAttachmentSelectsTheConversion) {
    VTPixelTransferSessionRef s = makeSession709();
    CVPixelBufferRef src = make(kCVPixelFormatType_420YpCbCr8Planar, 16, 8),
                     dst = make(kCVPixelFormatType_32BGRA, 16, 8);
    // BT.709 red's video values, but tagged BT.601 just below.
    fillYuv(src, {63, 102, 240});
    CVBufferSetAttachment(src, kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_601_4,
                          kCVAttachmentMode_ShouldPropagate);
    ASSERT_EQ(VTPixelTransferSessionTransferImage(s, src, dst), 0);
    auto* p = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(dst));
    EXPECT_NEAR(p[2], 233, 2);  // read with the BT.601 matrix: R = 1.164 (63 - 16) + 1.596 (240 - 128)
    // Retagged BT.709 and converted into the same destination, so p still points at pixel (0, 0),
    // now expected to be red.
    attach709(src);
    ASSERT_EQ(VTPixelTransferSessionTransferImage(s, src, dst), 0);
    EXPECT_NEAR(p[2], 255, 2);
    EXPECT_NEAR(p[1], 0, 2);
    CVPixelBufferRelease(src);
    CVPixelBufferRelease(dst);
    VTPixelTransferSessionRelease(s);
}

TEST(PixelTransfer, ScalesWholeSourceOntoWholeDestination) {
    VTPixelTransferSessionRef s = makeSession709();
    // A 4:1 reduction in each direction; with a flat source every output pixel must keep the
    // colour within one level.
    CVPixelBufferRef src = make(kCVPixelFormatType_32BGRA, 64, 32), dst = make(kCVPixelFormatType_32BGRA, 16, 8);
    fillBgra(src, {10, 200, 90});
    ASSERT_EQ(VTPixelTransferSessionTransferImage(s, src, dst), 0);
    auto* p = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(dst));
    size_t bpr = CVPixelBufferGetBytesPerRow(dst);
    for (size_t y = 0; y < 8; ++y)
        for (size_t x = 0; x < 16; ++x) {
            EXPECT_NEAR(p[y * bpr + 4 * x + 2], 10, 1);
            EXPECT_NEAR(p[y * bpr + 4 * x + 1], 200, 1);
            EXPECT_NEAR(p[y * bpr + 4 * x + 0], 90, 1);
        }
    CVPixelBufferRelease(src);
    CVPixelBufferRelease(dst);
    VTPixelTransferSessionRelease(s);
}

TEST(PixelTransfer, FailuresLeaveTheDestinationAlone) {
    VTPixelTransferSessionRef s = makeSession709();
    CVPixelBufferRef src = make(kCVPixelFormatType_32BGRA, 8, 8), dst = make(kCVPixelFormatType_420YpCbCr8Planar, 8, 8),
                     gray = make(kCVPixelFormatType_OneComponent8, 8, 8);
    fillBgra(src, {1, 2, 3});
    fillYuv(dst, {50, 60, 70});
    // A one-component 8-bit destination is refused as unsupported.
    EXPECT_EQ(VTPixelTransferSessionTransferImage(s, src, gray), kVTPixelTransferNotSupportedErr);
    // The same buffer as source and destination is a parameter error.
    EXPECT_EQ(VTPixelTransferSessionTransferImage(s, src, src), kVTParameterErr);
    EXPECT_EQ(VTPixelTransferSessionTransferImage(s, nullptr, dst), kVTParameterErr);
    // An unknown key is refused; a known key given a value it does not accept is a parameter
    // error.
    EXPECT_EQ(VTSessionSetProperty(s, "NoSuchProperty", "x"), kVTPropertyNotSupportedErr);
    EXPECT_EQ(VTSessionSetProperty(s, kVTPixelTransferPropertyKey_DestinationYCbCrMatrix, "nonsense"), kVTParameterErr);
    // After invalidation the session refuses transfers, but it still has to be released.
    VTPixelTransferSessionInvalidate(s);
    EXPECT_EQ(VTPixelTransferSessionTransferImage(s, src, dst), kVTInvalidSessionErr);
    // None of the failing calls changed the destination's luma from what fillYuv wrote.
    EXPECT_EQ(sampleYuv(dst, 3, 3).y, 50);
    // A null session is a parameter error even with valid buffers.
    EXPECT_EQ(VTPixelTransferSessionTransferImage(nullptr, src, dst), kVTParameterErr);
    CVPixelBufferRelease(src);
    CVPixelBufferRelease(dst);
    CVPixelBufferRelease(gray);
    VTPixelTransferSessionRelease(s);
}

}  // namespace
