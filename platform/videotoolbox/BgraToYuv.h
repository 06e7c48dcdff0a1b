// BGRA to 8-bit planar 4:2:0 Y'CbCr in video range, giving the very bytes that libswscale's
// accurate-rounding path gives with SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT |
// SWS_FULL_CHR_H_INP at the same size.
//
// libswscale's steps, which this keeps integer for integer:
//  1. Every pixel to luma and chroma with 15-bit coefficients: (c_r * R + c_g * G + c_b * B +
//     rounding) >> 9, luma offset 16.5 and chroma offset 128.5 in 8.6 fixed point.
//  2. Chroma halved across: centre-sited, taps 1/8, 3/8, 3/8, 1/8 over the columns 2i - 1 .. 2i + 2
//     (edges repeat), the sum >> 2 (the horizontal scaler's truncation to 15 bits).
//  3. Chroma halved down with the same taps over rows 2j - 1 .. 2j + 2 (edges repeat), rounded:
//     (512 + sum) >> 10; luma rounded: (y + 32) >> 6; both clipped to bytes.
// Work goes by chroma rows: each source row is read once per band of rows (its luma written
// then), its halved chroma rows kept in a ring of four for the rows below.
//
// Only even sizes of at least kBgraToYuvMinSize are taken (bgraToYuv420Supported): the taps are
// exact there. Full-range destinations go through a range step of libswscale's that this does not
// copy; they stay on libswscale.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/CpuFeatures.h"

namespace videotoolbox {

// libswscale's 15-bit coefficients for one matrix (its video-range table).
struct BgraToYuvCoefficients {
    int32_t ry, gy, by, ru, gu, bu, rv, gv, bv;
};

// matrix: libswscale's four matrix numbers of the destination (sws_getCoefficients).
BgraToYuvCoefficients bgraToYuvCoefficients(const int matrix[4]);

constexpr size_t kBgraToYuvMinSize = 16;
inline bool bgraToYuv420Supported(size_t width, size_t height) {
    return width >= kBgraToYuvMinSize && height >= kBgraToYuvMinSize && width % 2 == 0 && height % 2 == 0;
}

struct Yuv420Destination {
    uint8_t* luma;
    size_t lumaRowBytes;
    uint8_t* cb;
    size_t cbRowBytes;
    uint8_t* cr;
    size_t crRowBytes;
};

// Writes chroma rows [chromaBegin, chromaEnd) and their luma rows (2j, 2j + 1) of a width x height
// picture (bgraToYuv420Supported). The AVX2 form runs where `forms` allows it (by default the
// process's vector level), else the plain form, which tests hold to the same bytes.
void bgraToYuv420Rows(const uint8_t* bgra, size_t bgraRowBytes, size_t width, size_t height,
                      const BgraToYuvCoefficients& k, const Yuv420Destination& dst, size_t chromaBegin,
                      size_t chromaEnd, cpu::VectorLevel forms = cpu::vectorLevel());

}  // namespace videotoolbox
