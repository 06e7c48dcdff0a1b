// Spreading of 4:2:0 chroma onto every luma row (planar 4:2:2), shared by the pixel-transfer
// session and the host program's PNG export, which both hand 4:2:2 planes to libswscale rather
// than let it upsample 4:2:0 vertically (its accurate-rounding path sites the chroma sample half a
// luma row low, which moves colours down by a row).
//
// Chroma row k sits between luma rows 2k and 2k+1. Luma row y takes chroma row k = y / 2 weighted
// 3/4 and the neighbouring chroma row on y's side (k - 1 for even y, k + 1 for odd y) weighted
// 1/4, rounded: (3 * near + far + 2) / 4. Rows and columns beyond the source plane repeat its
// last row or column; so at an odd height the last luma row, which has no chroma row of its own
// in a plane of floor(height / 2) rows, takes the last chroma row as it is, and at an odd width
// the last chroma column repeats the one before it. A source plane without rows or columns gives
// neutral chroma (128).
#pragma once

#include <cstddef>
#include <cstdint>

namespace videotoolbox {

// One chroma plane: src holds srcWidth x srcHeight samples, rows srcRowBytes apart, samples step
// bytes apart (1 for planar, 2 for one channel of an interleaved CbCr plane). Writes width x
// height samples into dst, rows dstRowBytes apart; height is the luma height. Rows [rowBegin,
// rowEnd) only, so that callers may split a picture over threads.
void spreadChromaRows(const uint8_t* src, size_t srcRowBytes, size_t step, size_t srcWidth, size_t srcHeight,
                      uint8_t* dst, size_t dstRowBytes, size_t width, size_t rowBegin, size_t rowEnd);
// Luma row y alone, into out (width samples).
void spreadChromaRow(const uint8_t* src, size_t srcRowBytes, size_t step, size_t srcWidth, size_t srcHeight, size_t y,
                     uint8_t* out, size_t width);

}  // namespace videotoolbox
