// Our BGRA to 4:2:0 converter against libswscale itself with the session's flags, byte for byte:
// a picture holding every 24-bit colour once for each matrix (every luma value the converter can
// make, chroma over varied neighbourhoods), 4 x 4 blocks of one colour on a dense grid (flat
// chroma), both forms of the converter, and random pictures through the whole session (padded
// rows, sizes at the edges of what it takes; odd sizes and full range stay on libswscale).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "thread_destructors.h"
#include "videotoolbox/BgraToYuv.h"
#include "videotoolbox/VideoToolbox.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

struct Yuv {
    std::vector<uint8_t> y, cb, cr;
    bool operator==(const Yuv&) const = default;
};

// libswscale's 4:2:0 of a tightly packed BGRA picture (chroma (w + 1) / 2 x (h + 1) / 2).
Yuv swscaleYuv(const std::vector<uint8_t>& bgra, size_t w, size_t h, int matrix, bool full) {
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    Yuv out{std::vector<uint8_t>(w * h), std::vector<uint8_t>(cw * ch), std::vector<uint8_t>(cw * ch)};
    SwsContext* c = sws_getContext(int(w), int(h), AV_PIX_FMT_BGRA, int(w), int(h), AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, nullptr,
                                   nullptr, nullptr);
    EXPECT_NE(c, nullptr);
    sws_setColorspaceDetails(c, sws_getCoefficients(matrix), 0, sws_getCoefficients(matrix), full, 0, 1 << 16, 1 << 16);
    const uint8_t* src[1] = {bgra.data()};
    const int srcStride[1] = {int(4 * w)};
    uint8_t* dst[3] = {out.y.data(), out.cb.data(), out.cr.data()};
    const int dstStride[3] = {int(w), int(cw), int(cw)};
    sws_scale(c, src, srcStride, 0, int(h), dst, dstStride);
    sws_freeContext(c);
    return out;
}

Yuv oursYuv(const std::vector<uint8_t>& bgra, size_t w, size_t h, int matrix,
            cpu::VectorLevel forms = cpu::vectorLevel()) {
    const size_t cw = w / 2;
    Yuv out{std::vector<uint8_t>(w * h), std::vector<uint8_t>(cw * (h / 2)), std::vector<uint8_t>(cw * (h / 2))};
    const videotoolbox::Yuv420Destination d{out.y.data(), w, out.cb.data(), cw, out.cr.data(), cw};
    // Two bands, so that a band's first and last rows are read as a neighbouring band reads them.
    const auto k = videotoolbox::bgraToYuvCoefficients(sws_getCoefficients(matrix));
    videotoolbox::bgraToYuv420Rows(bgra.data(), 4 * w, w, h, k, d, 0, h / 4, forms);
    videotoolbox::bgraToYuv420Rows(bgra.data(), 4 * w, w, h, k, d, h / 4, h / 2, forms);
    return out;
}

std::string firstDifference(const Yuv& got, const Yuv& want, size_t w) {
    const std::vector<uint8_t> Yuv::*planes[3] = {&Yuv::y, &Yuv::cb, &Yuv::cr};
    const char* names[3] = {"Y", "Cb", "Cr"};
    for (int p = 0; p < 3; ++p) {
        const auto &a = got.*planes[p], &b = want.*planes[p];
        const size_t pw = p ? (w + 1) / 2 : w;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i])
                return std::string(names[p]) + " (" + std::to_string(i % pw) + ", " + std::to_string(i / pw) +
                       "): " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    }
    return "";
}

void put(std::vector<uint8_t>& bgra, size_t i, uint32_t rgb) {
    bgra[4 * i] = uint8_t(rgb >> 16);  // blue
    bgra[4 * i + 1] = uint8_t(rgb >> 8);
    bgra[4 * i + 2] = uint8_t(rgb);  // red
    bgra[4 * i + 3] = 255;
}

const int kMatrices[] = {SWS_CS_ITU709, SWS_CS_ITU601, SWS_CS_BT2020};

TEST(BgraToYuv, EveryColourMatchesSwscaleForEachMatrix) {
    const size_t w = 4096, h = 4096;
    std::vector<uint8_t> bgra(4 * w * h);
    for (size_t i = 0; i < w * h; ++i) put(bgra, i, uint32_t(i));
    for (int matrix : kMatrices) {
        const Yuv want = swscaleYuv(bgra, w, h, matrix, false);
        for (int level = 0; level < cpu::levelCount(); ++level) {  // each form this processor runs
            const Yuv got = oursYuv(bgra, w, h, matrix, cpu::VectorLevel(level));
            ASSERT_TRUE(got == want) << "matrix " << matrix << " vector level " << level << ", "
                                     << firstDifference(got, want, w);
        }
    }
}

TEST(BgraToYuv, FlatBlocksOnAColourGridMatchSwscale) {
    // 4 x 4 blocks (one chroma sample's whole footprint) of colours every 5 levels of R, G and B.
    const size_t levels = 52, w = 4 * levels * levels, h = 4 * levels;
    std::vector<uint8_t> bgra(4 * w * h);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            const uint32_t r = uint32_t(x / 4 % levels * 5), g = uint32_t(x / 4 / levels * 5), b = uint32_t(y / 4 * 5);
            put(bgra, y * w + x, r | g << 8 | b << 16);
        }
    for (int matrix : kMatrices) {
        const Yuv want = swscaleYuv(bgra, w, h, matrix, false), got = oursYuv(bgra, w, h, matrix);
        ASSERT_TRUE(got == want) << "matrix " << matrix << ", " << firstDifference(got, want, w);
    }
}

TEST(BgraToYuv, SessionMatchesSwscaleOnRandomPictures) {
    struct Case {
        size_t w, h, pad;
        bool full;
    };
    // 48 x 100: the session's bands over the worker pool, the last one short.
    const Case cases[] = {{16, 16, 0, false}, {3840, 18, 12, false}, {40, 64, 4, false},
                          {34, 20, 0, false}, {17, 16, 0, false},    {16, 15, 8, false},
                          {14, 20, 0, false}, {64, 32, 0, true},     {48, 100, 8, false}};
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        std::vector<uint8_t> tight(4 * c.w * c.h);
        for (auto& b : tight) b = uint8_t(rng());
        const size_t row = 4 * c.w + c.pad;
        std::vector<uint8_t> padded(row * c.h);
        for (size_t y = 0; y < c.h; ++y) std::memcpy(&padded[y * row], &tight[y * 4 * c.w], 4 * c.w);
        CVPixelBufferRef src = nullptr, dst = nullptr;
        ASSERT_EQ(CVPixelBufferCreateWithBytes(nullptr, c.w, c.h, kCVPixelFormatType_32BGRA, padded.data(), row,
                                               nullptr, nullptr, nullptr, &src),
                  kCVReturnSuccess);
        ASSERT_EQ(CVPixelBufferCreate(
                      nullptr, c.w, c.h,
                      c.full ? kCVPixelFormatType_420YpCbCr8PlanarFullRange : kCVPixelFormatType_420YpCbCr8Planar,
                      nullptr, &dst),
                  kCVReturnSuccess);
        VTPixelTransferSessionRef s = nullptr;
        ASSERT_EQ(VTPixelTransferSessionCreate(kCFAllocatorDefault, &s), 0);
        ASSERT_EQ(VTSessionSetProperty(s, kVTPixelTransferPropertyKey_DestinationYCbCrMatrix,
                                       kCVImageBufferYCbCrMatrix_ITU_R_709_2),
                  0);
        ASSERT_EQ(VTPixelTransferSessionTransferImage(s, src, dst), 0);

        const Yuv want = swscaleYuv(tight, c.w, c.h, SWS_CS_ITU709, c.full);
        Yuv got{std::vector<uint8_t>(want.y.size()), std::vector<uint8_t>(want.cb.size()),
                std::vector<uint8_t>(want.cr.size())};
        std::vector<uint8_t> Yuv::*planes[3] = {&Yuv::y, &Yuv::cb, &Yuv::cr};
        for (size_t p = 0; p < 3; ++p) {
            const size_t pw = p ? (c.w + 1) / 2 : c.w, ph = p ? (c.h + 1) / 2 : c.h;
            const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(dst, p));
            for (size_t y = 0; y < ph; ++y)
                std::memcpy(&(got.*planes[p])[y * pw], base + y * CVPixelBufferGetBytesPerRowOfPlane(dst, p), pw);
        }
        EXPECT_TRUE(got == want) << c.w << " x " << c.h << (c.full ? " full range" : "") << ", "
                                 << firstDifference(got, want, c.w);
        VTPixelTransferSessionRelease(s);
        CVPixelBufferRelease(src);
        CVPixelBufferRelease(dst);
    }
}

// A band's scratch is kept per thread without a thread_local destructor, whose registration the C
// library ends the program over when memory is short.
TEST(BgraToYuv, ScratchKeptPerThreadRegistersNoThreadDestructor) {
    const std::vector<uint8_t> bgra(4 * 64 * 8, 128);
    EXPECT_EQ(thread_destructors::registeredBy([&] { oursYuv(bgra, 64, 8, SWS_CS_ITU709); }), 0);
}

}  // namespace
