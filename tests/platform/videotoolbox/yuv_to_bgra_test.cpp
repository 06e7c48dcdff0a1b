// Our 4:2:0 to BGRA converter against libswscale itself: the 4:2:2 planes of spreadChromaRows
// converted by libswscale with the session's flags must come out byte for byte as ours. Every
// (Y, Cb, Cr) triple on flat chroma for the matrix and range the import uses, every Y over a
// dense Cb/Cr grid for the others, and random pictures (planar and interleaved, odd heights,
// padded rows, chroma planes cut short) through the whole session, whose odd widths stay on
// libswscale.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "videotoolbox/ChromaSiting.h"
#include "videotoolbox/VideoToolbox.h"
#include "videotoolbox/YuvToBgra.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// A 4:2:0 picture in tightly packed planes (planar Cb, Cr), chroma (w + 1) / 2 x (h + 1) / 2.
struct Picture {
    size_t w, h, cw, ch;
    std::vector<uint8_t> y, cb, cr;
    Picture(size_t w_, size_t h_)
        : w(w_), h(h_), cw((w_ + 1) / 2), ch((h_ + 1) / 2), y(w * h), cb(cw * ch), cr(cw * ch) {}
    videotoolbox::Yuv420Planes planes() const { return {y.data(), w, cb.data(), cr.data(), cw, 1, cw, ch}; }
};

// libswscale's BGRA for the picture, from the 4:2:2 planes the session used to hand it.
std::vector<uint8_t> swscaleBgra(const Picture& p, int matrix, bool full) {
    std::vector<uint8_t> u(p.cw * p.h), v(p.cw * p.h), out(4 * p.w * p.h);
    videotoolbox::spreadChromaRows(p.cb.data(), p.cw, 1, p.cw, p.ch, u.data(), p.cw, p.cw, 0, p.h);
    videotoolbox::spreadChromaRows(p.cr.data(), p.cw, 1, p.cw, p.ch, v.data(), p.cw, p.cw, 0, p.h);
    SwsContext* c = sws_getContext(int(p.w), int(p.h), AV_PIX_FMT_YUV422P, int(p.w), int(p.h), AV_PIX_FMT_BGRA,
                                   SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, nullptr,
                                   nullptr, nullptr);
    EXPECT_NE(c, nullptr);
    sws_setColorspaceDetails(c, sws_getCoefficients(matrix), full, sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16,
                             1 << 16);
    const uint8_t* src[3] = {p.y.data(), u.data(), v.data()};
    const int srcStride[3] = {int(p.w), int(p.cw), int(p.cw)};
    uint8_t* dst[1] = {out.data()};
    const int dstStride[1] = {int(4 * p.w)};
    sws_scale(c, src, srcStride, 0, int(p.h), dst, dstStride);
    sws_freeContext(c);
    return out;
}

std::vector<uint8_t> oursBgra(const Picture& p, int matrix, bool full, bool portable = false) {
    std::vector<uint8_t> out(4 * p.w * p.h);
    videotoolbox::yuv420ToBgraRows(p.planes(), p.w, p.h,
                                   videotoolbox::yuvToBgraCoefficients(sws_getCoefficients(matrix), full), out.data(),
                                   4 * p.w, 0, p.h, portable);
    return out;
}

// First differing pixel, for the failure message.
std::string firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t w) {
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "pixel (" + std::to_string(i / 4 % w) + ", " + std::to_string(i / 4 / w) + ") byte " +
                   std::to_string(i % 4) + ": " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    return "";
}

// Every Y along a 256-pixel row, on chroma that is flat over each band of four luma rows (two
// chroma rows of one Cb, Cr), for Cr in [0, 256) in steps of crStep and the given Cb.
Picture flatChromaBands(int cb, int crStep) {
    const size_t bands = (255 + size_t(crStep)) / size_t(crStep);
    Picture p(256, 4 * bands);
    for (size_t r = 0; r < p.h; ++r)
        for (size_t x = 0; x < 256; ++x) p.y[r * 256 + x] = uint8_t(x);
    for (size_t r = 0; r < p.ch; ++r) {
        std::memset(&p.cb[r * p.cw], cb, p.cw);
        std::memset(&p.cr[r * p.cw], int(std::min<size_t>(255, r / 2 * size_t(crStep))), p.cw);
    }
    return p;
}

struct Config {
    int matrix;
    bool full;
};

TEST(YuvToBgra, EveryTripleMatchesSwscaleForBt709VideoRange) {
    for (int cb = 0; cb < 256; ++cb) {
        const Picture p = flatChromaBands(cb, 1);
        const auto want = swscaleBgra(p, SWS_CS_ITU709, false);
        for (bool portable : {false, true}) {
            const auto got = oursBgra(p, SWS_CS_ITU709, false, portable);
            ASSERT_EQ(got, want) << "Cb " << cb << (portable ? " portable" : "") << ", "
                                 << firstDifference(got, want, p.w);
        }
    }
}

TEST(YuvToBgra, EveryLumaOnADenseChromaGridMatchesSwscale) {
    for (Config c : {Config{SWS_CS_ITU709, true}, Config{SWS_CS_ITU601, false}, Config{SWS_CS_ITU601, true},
                     Config{SWS_CS_BT2020, false}, Config{SWS_CS_BT2020, true}})
        for (int cb = 0; cb < 256; cb += 5) {
            const Picture p = flatChromaBands(cb, 5);
            const auto want = swscaleBgra(p, c.matrix, c.full), got = oursBgra(p, c.matrix, c.full);
            ASSERT_EQ(got, want) << "matrix " << c.matrix << " full " << c.full << " Cb " << cb << ", "
                                 << firstDifference(got, want, p.w);
        }
}

// Random pictures through the session: planar or interleaved chroma, rows padded, chroma planes
// cut to floor(size / 2) as the host's are, odd heights; odd widths go to libswscale and must give
// its bytes too.
TEST(YuvToBgra, SessionMatchesSwscaleOnRandomPictures) {
    struct Case {
        size_t w, h;
        bool interleaved, full, cut;
        size_t pad;
    };
    const Case cases[] = {
        {64, 48, false, false, false, 0}, {66, 35, false, true, true, 7}, {1920, 9, false, false, false, 64},
        {100, 1, true, false, false, 3},  {34, 17, true, true, true, 0},  {16, 2, false, false, false, 0},
        {17, 11, false, false, false, 5}, {15, 8, true, false, false, 0},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        Picture p(c.w, c.h);
        for (auto* plane : {&p.y, &p.cb, &p.cr})
            for (auto& s : *plane) s = uint8_t(rng());
        // The plane the session sees: cut planes lose their last column/row, which then repeat the
        // one before; the reference gets the same repeated samples.
        const size_t cw = c.cut ? c.w / 2 : p.cw, ch = c.cut ? c.h / 2 : p.ch;
        if (c.cut)
            for (size_t r = 0; r < p.ch; ++r)
                for (size_t x = 0; x < p.cw; ++x)
                    for (auto* plane : {&p.cb, &p.cr})
                        (*plane)[r * p.cw + x] = (*plane)[std::min(r, ch - 1) * p.cw + std::min(x, cw - 1)];
        const size_t yRow = c.w + c.pad, cRow = (c.interleaved ? 2 * cw : cw) + c.pad;
        std::vector<uint8_t> luma(yRow * c.h), chroma0(cRow * ch), chroma1(cRow * ch);
        for (size_t r = 0; r < c.h; ++r) std::memcpy(&luma[r * yRow], &p.y[r * c.w], c.w);
        for (size_t r = 0; r < ch; ++r)
            for (size_t x = 0; x < cw; ++x) {
                if (c.interleaved) {
                    chroma0[r * cRow + 2 * x] = p.cb[r * p.cw + x];
                    chroma0[r * cRow + 2 * x + 1] = p.cr[r * p.cw + x];
                } else {
                    chroma0[r * cRow + x] = p.cb[r * p.cw + x];
                    chroma1[r * cRow + x] = p.cr[r * p.cw + x];
                }
            }
        const OSType format = c.interleaved ? (c.full ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange
                                                      : kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange)
                                            : (c.full ? kCVPixelFormatType_420YpCbCr8PlanarFullRange
                                                      : kCVPixelFormatType_420YpCbCr8Planar);
        void* base[3] = {luma.data(), chroma0.data(), chroma1.data()};
        size_t widths[3] = {c.w, cw, cw}, heights[3] = {c.h, ch, ch}, rows[3] = {yRow, cRow, cRow};
        CVPixelBufferRef src = nullptr, dst = nullptr;
        ASSERT_EQ(CVPixelBufferCreateWithPlanarBytes(nullptr, c.w, c.h, format, nullptr, 0, c.interleaved ? 2 : 3, base,
                                                     widths, heights, rows, nullptr, nullptr, nullptr, &src),
                  kCVReturnSuccess);
        CVBufferSetAttachment(src, kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_709_2,
                              kCVAttachmentMode_ShouldPropagate);
        ASSERT_EQ(CVPixelBufferCreate(nullptr, c.w, c.h, kCVPixelFormatType_32BGRA, nullptr, &dst), kCVReturnSuccess);
        VTPixelTransferSessionRef s = nullptr;
        ASSERT_EQ(VTPixelTransferSessionCreate(kCFAllocatorDefault, &s), 0);
        ASSERT_EQ(VTPixelTransferSessionTransferImage(s, src, dst), 0);

        const auto want = swscaleBgra(p, SWS_CS_ITU709, c.full);
        std::vector<uint8_t> got(want.size());
        const auto* out = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(dst));
        for (size_t r = 0; r < c.h; ++r)
            std::memcpy(&got[r * 4 * c.w], out + r * CVPixelBufferGetBytesPerRow(dst), 4 * c.w);
        EXPECT_EQ(got, want) << c.w << " x " << c.h << (c.interleaved ? " interleaved" : " planar")
                             << (c.cut ? " cut" : "") << ", " << firstDifference(got, want, c.w);
        VTPixelTransferSessionRelease(s);
        CVPixelBufferRelease(src);
        CVPixelBufferRelease(dst);
    }
}

}  // namespace
