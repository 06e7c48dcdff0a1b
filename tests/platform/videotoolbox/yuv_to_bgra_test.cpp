// Our 4:2:0 to BGRA converter against libswscale itself: the 4:2:2 planes of spreadChromaRows
// converted by libswscale with the session's flags must come out byte for byte as ours. Every
// (Y, Cb, Cr) triple on flat chroma for the matrix and range the import uses, every Y over a
// dense Cb/Cr grid for the others, and random pictures (planar and interleaved, odd heights,
// padded rows, chroma planes cut short, together or Cr alone) through the whole session, whose
// odd widths stay on libswscale.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "thread_destructors.h"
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
    videotoolbox::Yuv420Planes planes() const {
        return {y.data(), w, {cb.data(), cw, 1, cw, ch}, {cr.data(), cw, 1, cw, ch}};
    }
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

std::vector<uint8_t> oursBgra(const Picture& p, int matrix, bool full, cpu::VectorLevel forms = cpu::vectorLevel()) {
    std::vector<uint8_t> out(4 * p.w * p.h);
    videotoolbox::yuv420ToBgraRows(p.planes(), p.w, p.h,
                                   videotoolbox::yuvToBgraCoefficients(sws_getCoefficients(matrix), full), out.data(),
                                   4 * p.w, 0, p.h, forms);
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
        for (int level = 0; level < cpu::levelCount(); ++level) {  // each form this processor runs
            const auto got = oursBgra(p, SWS_CS_ITU709, false, cpu::VectorLevel(level));
            ASSERT_EQ(got, want) << "Cb " << cb << " vector level " << level << ", " << firstDifference(got, want, p.w);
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
    // Which chroma planes lose their last column and row.
    enum Cut { kWhole, kBoth, kCrOnly };
    struct Case {
        size_t w, h;
        bool interleaved, full;
        Cut cut;
        size_t pad;
    };
    const Case cases[] = {
        {64, 48, false, false, kWhole, 0}, {66, 35, false, true, kBoth, 7}, {1920, 9, false, false, kWhole, 64},
        {100, 1, true, false, kWhole, 3},  {34, 17, true, true, kBoth, 0},  {16, 2, false, false, kWhole, 0},
        {17, 11, false, false, kWhole, 5}, {15, 8, true, false, kWhole, 0}, {40, 20, false, false, kCrOnly, 0},
        {48, 13, false, true, kCrOnly, 2},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        Picture p(c.w, c.h);
        for (auto* plane : {&p.y, &p.cb, &p.cr})
            for (auto& s : *plane) s = uint8_t(rng());
        // The planes the session sees: cut planes lose their last column/row, which then repeat the
        // one before; the reference gets the same repeated samples.
        // (Together: as a writer of floor(size / 2) planes would; Cr alone: one column and row short.)
        const size_t cbW = c.cut == kBoth ? c.w / 2 : p.cw, cbH = c.cut == kBoth ? c.h / 2 : p.ch;
        const size_t crW = c.cut == kWhole ? p.cw : c.cut == kBoth ? cbW : p.cw - 1;
        const size_t crH = c.cut == kWhole ? p.ch : c.cut == kBoth ? cbH : p.ch - 1;
        for (auto [plane, pw, ph] : {std::tuple{&p.cb, cbW, cbH}, std::tuple{&p.cr, crW, crH}})
            for (size_t r = 0; r < p.ch; ++r)
                for (size_t x = 0; x < p.cw; ++x)
                    (*plane)[r * p.cw + x] = (*plane)[std::min(r, ph - 1) * p.cw + std::min(x, pw - 1)];
        // Each plane in memory of exactly its size, so that a read past it is caught.
        const size_t yRow = c.w + c.pad, cbRow = (c.interleaved ? 2 * cbW : cbW) + c.pad, crRow = crW + c.pad;
        std::vector<uint8_t> luma(yRow * c.h), chroma0(cbRow * cbH), chroma1(crRow * crH);
        for (size_t r = 0; r < c.h; ++r) std::memcpy(&luma[r * yRow], &p.y[r * c.w], c.w);
        for (size_t r = 0; r < cbH; ++r)
            for (size_t x = 0; x < cbW; ++x) {
                if (c.interleaved) {
                    chroma0[r * cbRow + 2 * x] = p.cb[r * p.cw + x];
                    chroma0[r * cbRow + 2 * x + 1] = p.cr[r * p.cw + x];
                } else {
                    chroma0[r * cbRow + x] = p.cb[r * p.cw + x];
                }
            }
        if (!c.interleaved)
            for (size_t r = 0; r < crH; ++r)
                for (size_t x = 0; x < crW; ++x) chroma1[r * crRow + x] = p.cr[r * p.cw + x];
        const OSType format = c.interleaved ? (c.full ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange
                                                      : kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange)
                                            : (c.full ? kCVPixelFormatType_420YpCbCr8PlanarFullRange
                                                      : kCVPixelFormatType_420YpCbCr8Planar);
        void* base[3] = {luma.data(), chroma0.data(), chroma1.data()};
        size_t widths[3] = {c.w, cbW, crW}, heights[3] = {c.h, cbH, crH}, rows[3] = {yRow, cbRow, crRow};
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
                             << (c.cut == kBoth     ? " cut"
                                 : c.cut == kCrOnly ? " Cr cut"
                                                    : "")
                             << ", " << firstDifference(got, want, c.w);
        VTPixelTransferSessionRelease(s);
        CVPixelBufferRelease(src);
        CVPixelBufferRelease(dst);
    }
}

// A band's chroma rows are kept per thread without a thread_local destructor, whose registration
// the C library ends the program over when memory is short.
TEST(YuvToBgra, RowsKeptPerThreadRegisterNoThreadDestructor) {
    const Picture p(64, 6);
    EXPECT_EQ(thread_destructors::registeredBy([&] { oursBgra(p, SWS_CS_ITU709, false); }), 0);
}

}  // namespace
