// 8-bit 4:2:0 Y'CbCr (planar or biplanar) to BGRA, giving the very bytes that libswscale's
// accurate-rounding path gives for the same picture handed over as planar 4:2:2 (ChromaSiting.h)
// with SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, at the same size.
//
// Per output row, in steps:
//  1. The row's two chroma rows are spread onto it (spreadChromaRows, one row into a scratch row
//     that stays in cache, padded by its edge samples: no pass over a whole 4:2:2 frame).
//  2. Each chroma row is widened to every luma column as libswscale's bilinear horizontal filter
//     does for centre-sited chroma at twice the width: 3/4 of the own sample and 1/4 of the one on
//     the pixel's side (edges repeat), kept exact as 3 * near + far (its 15-bit value >> 5).
//  3. With the widening of step 2, luma and chroma go through libswscale's fixed-point full-chroma RGB step (30-bit
//  sums with
//     32-bit wrap-around, clipped to [0, 2^30), >> 22), eight pixels at a time with AVX2.
// Rows are independent, so callers split a picture over threads by row ranges.
//
// The widening in step 2 is exact only when the chroma width is exactly half the luma width, so
// only even widths of at least kYuvToBgraMinWidth are taken (yuv420ToBgraSupported); libswscale keeps the
// rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/CpuFeatures.h"

namespace videotoolbox {

// libswscale's integer coefficients of the full-chroma RGB step for one matrix and range.
struct YuvToBgraCoefficients {
    int32_t yOffset, yCoeff, v2r, v2g, u2g, u2b;
};

// inverseMatrix: libswscale's four matrix numbers (sws_getCoefficients); fullRange: JPEG range.
YuvToBgraCoefficients yuvToBgraCoefficients(const int inverseMatrix[4], bool fullRange);

constexpr size_t kYuvToBgraMinWidth = 16;
inline bool yuv420ToBgraSupported(size_t width, size_t height) {
    return width >= kYuvToBgraMinWidth && width % 2 == 0 && height > 0;
}

// One chroma channel's samples (step bytes apart: 1 planar, 2 for an interleaved CbCr plane,
// whose Cr sits at Cb + 1) in a plane of width x height samples, which may be smaller than
// (width + 1) / 2 x (height + 1) / 2 of the picture (its last column and row repeat, as
// spreadChromaRows does). Planar Cb and Cr are separate planes, each with its own size and rows.
struct ChromaSamples {
    const uint8_t* samples;
    size_t rowBytes, step, width, height;
};

// The source picture: luma rows and the two chroma channels.
struct Yuv420Planes {
    const uint8_t* luma;
    size_t lumaRowBytes;
    ChromaSamples cb, cr;
};

// Writes BGRA rows [rowBegin, rowEnd) of a width x height picture (yuv420ToBgraSupported) into
// dst, rows dstRowBytes apart. The AVX2 form runs where `forms` allows it (by default the process's
// vector level), else the per-pixel form, which tests hold to the same bytes.
void yuv420ToBgraRows(const Yuv420Planes& src, size_t width, size_t height, const YuvToBgraCoefficients& k,
                      uint8_t* dst, size_t dstRowBytes, size_t rowBegin, size_t rowEnd,
                      cpu::VectorLevel forms = cpu::vectorLevel());

}  // namespace videotoolbox
