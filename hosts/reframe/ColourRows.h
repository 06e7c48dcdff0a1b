// The row kernels of the reframe program's own colour conversions, between the YUV pictures of
// decoders and encoders and the host's RGBA float (or half-float) rows. Each has a plain one-pixel
// form, the reference, and an eight-lane AVX2 form chosen by the process's vector level
// (cpu/CpuFeatures.h); the two give the same bits, as the tests hold over every width and edge.
//
// YUV to RGBA, per output row:
//  1. The caller blends the row's chroma vertically at the chroma's own width (YuvChromaRow), by
//     where the chroma rows sit: half-height chroma between two luma rows (centre) is 3/4 of the
//     nearer chroma row and 1/4 of the farther one, chroma on a luma row (top or bottom) that row's
//     samples alone on it and the mean of the two around it between them (edge rows repeat), kept
//     exact as the integers 3 * near + far, 4 * near and 2 * near + 2 * far; full-height chroma as
//     it is.
//  2. The kernel widens it horizontally the same way for half-width chroma: centre-sited chroma as
//     3 * own + the neighbour on the pixel's side, chroma on the even (left) luma columns as
//     4 * own on them and 2 * (own + the next) between, so each pixel's chroma is an exact integer
//     of weight 16 (4:2:0), 4 (4:2:2) or 1 (4:4:4, and grey: its rows hold the zero of chroma),
//     and works out in float, in this order of operations,
//         y' = Y * yScale + yOffset,  pb = U * cScale + cOffset,  pr = V * cScale + cOffset,
//         R = y' + pr * vr,  G = (y' + pb * ug) + pr * vg,  B = y' + pb * ub,
//     each clamped to 0..1, alpha 1. No fused multiply-adds (the build's floating-point contract).
//
// RGBA to 8-bit YUV 4:2:0, per pair of rows: each value clamped to 0..1 (NaN as 0), then
//     Y  = trunc(((R * yr + G * yg) + B * yb) + yOffset)       (yOffset holds the + 0.5)
//     Cb = trunc(((sR * br + sG * bg) + sB * bb) + cOffset), Cr likewise,
// where sR = (R00 + R10) + (R01 + R11) is the sum over the 2 x 2 pixels of the chroma sample (a
// missing last column or row repeats the one before it), which sits at their centre (and the MP4
// declares it there), and the chroma coefficients hold the 1/4.
// No dither: see README.md on the MP4's size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/CpuFeatures.h"

namespace mediaio {

// The float coefficients of YUV to RGB (see above) for the matrix's Kr, Kb, samples of `bits`
// bits, the range, and the chroma's integer weight (16, 4 or 1).
struct YuvToRgb {
    float yScale, yOffset, cScale, cOffset, vr, ug, vg, ub;
};
YuvToRgb YuvToRgbFor(double kr, double kb, int bits, bool fullRange, int chromaWeight);

// One channel of chroma blended vertically for one output row (step 1): out[k + 1] is sample k of
// `count`, out[0] and out[count + 1] repeat the edge samples, and out[count + 2 ..] stays readable
// (kChromaRowSlack entries) for the eight-lane form's reads past the end. `near`/`far` are the
// chroma rows with their weights (`far` null: `near` alone), their samples `step` apart (2 for an
// interleaved CbCr plane).
constexpr size_t kChromaRowSlack = 8;
template <class Sample>
void YuvChromaRow(const Sample* nearRow, int32_t nearWeight, const Sample* farRow, int32_t farWeight, size_t step,
                  size_t count, int32_t* out) {
    // The weights of centre-sited rows (3 : 1) and of full-height chroma (1) as constants: the
    // loops every common picture takes stay free of multiplications.
    if (farRow && nearWeight == 3 && farWeight == 1) {
        for (size_t k = 0; k < count; ++k) out[k + 1] = 3 * int32_t(nearRow[k * step]) + int32_t(farRow[k * step]);
    } else if (farRow) {
        for (size_t k = 0; k < count; ++k)
            out[k + 1] = nearWeight * int32_t(nearRow[k * step]) + farWeight * int32_t(farRow[k * step]);
    } else if (nearWeight == 1) {
        for (size_t k = 0; k < count; ++k) out[k + 1] = int32_t(nearRow[k * step]);
    } else {
        for (size_t k = 0; k < count; ++k) out[k + 1] = nearWeight * int32_t(nearRow[k * step]);
    }
    out[0] = out[1];
    for (size_t k = count + 1; k < count + 2 + kChromaRowSlack; ++k) out[k] = out[count];
}

// A row of YUV to RGBA floats: luma 8-bit (`wide` false) or 16-bit little-endian words, chroma
// rows from YuvChromaRow, half width (`halfWidthChroma`) or full; half-width chroma between two
// luma columns (centre-sited) or on the even ones (`leftChroma`). Writes width x 4 floats.
struct YuvRow {
    const uint8_t* luma;
    bool wide;
    const int32_t *cb, *cr;
    bool halfWidthChroma;
    bool leftChroma = false;
};
// `frame`: out is a row of a frame being made whole, read only once all of it is (the AVX2 form
// then stores past the caches; the bits are the same).
void YuvRowToRgba(const YuvRow& row, size_t width, const YuvToRgb& k, float* out,
                  cpu::VectorLevel forms = cpu::vectorLevel(), bool frame = false);

// The coefficients of RGB to 8-bit YUV (see above) for the matrix's Kr, Kb and the range.
struct RgbToYuv {
    float yr, yg, yb, yOffset, br, bg, bb, rr, rg, rb, cOffset;
};
RgbToYuv RgbToYuvFor(double kr, double kb, bool fullRange);

// Two rows of RGBA floats (`second` the same row again for a picture's odd last row) to a row
// each of luma and one row of Cb and Cr, (width + 1) / 2 samples.
void RgbaRowsToYuv420(const float* first, const float* second, size_t width, const RgbToYuv& k, uint8_t* lumaFirst,
                      uint8_t* lumaSecond, uint8_t* cb, uint8_t* cr, cpu::VectorLevel forms = cpu::vectorLevel());

// Half floats to floats and back (round to nearest even), by F16C where the level allows it.
void HalvesToFloats(const uint16_t* in, size_t n, float* out, cpu::VectorLevel forms = cpu::vectorLevel());
void FloatsToHalves(const float* in, size_t n, uint16_t* out, cpu::VectorLevel forms = cpu::vectorLevel());

}  // namespace mediaio
