// The frame-index block code stamped into every synthetic lens picture, and its reader.
//
// A row of 20 square blocks across the lower half of the lens image (clear of the centre marker): a white and a black
// marker block, 16 index bits (most significant first, white = 1) and two parity blocks (parity of the even and of the
// odd bits). Blocks are large (at least 8 pixels, a 32nd of the lens width) and pure black or white, so that the code
// survives H.264 at any sane quality and a YUV -> BGRA conversion; the reader samples the middle half of each block and
// thresholds it halfway between the two marker blocks. Header-only so that tests can read pictures without the
// generator.
#pragma once

#include <cstdint>

namespace makeclip {

constexpr int kFrameCodeBits = 16;
constexpr int kFrameCodeBlocks = 2 + kFrameCodeBits + 2;

// Block size in pixels for a lens image of width w.
inline int frameCodeBlock(int w) {
    int b = (w / 32) & ~1;
    return b < 8 ? 8 : b;
}

// Top-left corner of the code row inside a w x h lens image.
inline void frameCodeOrigin(int w, int h, int& x0, int& y0) {
    const int b = frameCodeBlock(w);
    x0 = ((w - kFrameCodeBlocks * b) / 2) & ~1;
    y0 = (h * 5 / 8) & ~1;
}

// Block values (1 white, 0 black) for a frame index.
inline void frameCodeValues(int index, int values[kFrameCodeBlocks]) {
    values[0] = 1;
    values[1] = 0;
    int parity[2] = {0, 0};
    for (int i = 0; i < kFrameCodeBits; ++i) {
        const int bit = (index >> (kFrameCodeBits - 1 - i)) & 1;
        values[2 + i] = bit;
        parity[i & 1] ^= bit;
    }
    values[2 + kFrameCodeBits] = parity[0];
    values[3 + kFrameCodeBits] = parity[1];
}

// Stamps the code into 8-bit 4:2:0 planes (limited range: 16 black, 235 white, neutral chroma).
inline void stampFrameCode(int index, int w, int h, uint8_t* y, int yStride, uint8_t* cb, uint8_t* cr, int cStride) {
    const int b = frameCodeBlock(w);
    int x0, y0;
    frameCodeOrigin(w, h, x0, y0);
    int values[kFrameCodeBlocks];
    frameCodeValues(index, values);
    for (int k = 0; k < kFrameCodeBlocks; ++k) {
        const uint8_t v = values[k] ? 235 : 16;
        for (int yy = y0; yy < y0 + b; ++yy)
            for (int xx = x0 + k * b; xx < x0 + (k + 1) * b; ++xx) y[yy * yStride + xx] = v;
    }
    for (int yy = y0 / 2; yy < (y0 + b) / 2; ++yy)
        for (int xx = x0 / 2; xx < (x0 + kFrameCodeBlocks * b) / 2; ++xx) {
            cb[yy * cStride + xx] = 128;
            cr[yy * cStride + xx] = 128;
        }
}

// Reads the code back from a picture given as a brightness sampler bright(x, y) (any scale).
// Returns the frame index, or -1 when the markers or the parity do not match.
template <typename Bright>
int readFrameCode(int w, int h, Bright bright) {
    const int b = frameCodeBlock(w);
    int x0, y0;
    frameCodeOrigin(w, h, x0, y0);
    double mean[kFrameCodeBlocks];
    for (int k = 0; k < kFrameCodeBlocks; ++k) {
        double sum = 0;
        int n = 0;
        for (int yy = y0 + b / 4; yy < y0 + b - b / 4; ++yy)
            for (int xx = x0 + k * b + b / 4; xx < x0 + (k + 1) * b - b / 4; ++xx) {
                sum += bright(xx, yy);
                ++n;
            }
        mean[k] = sum / n;
    }
    if (mean[0] - mean[1] < 20) return -1;
    const double threshold = (mean[0] + mean[1]) / 2;
    int values[kFrameCodeBlocks];
    for (int k = 0; k < kFrameCodeBlocks; ++k) values[k] = mean[k] > threshold ? 1 : 0;
    int index = 0;
    for (int i = 0; i < kFrameCodeBits; ++i) index = (index << 1) | values[2 + i];
    int expect[kFrameCodeBlocks];
    frameCodeValues(index, expect);
    for (int k = 0; k < kFrameCodeBlocks; ++k)
        if (expect[k] != values[k]) return -1;
    return index;
}

// Convenience readers for a luma plane and for a BGRA picture (x0Pixels: left edge of the lens
// inside a wider picture, for one stream holding both lenses).
inline int readFrameCodeLuma(const uint8_t* y, int stride, int w, int h) {
    return readFrameCode(w, h, [&](int xx, int yy) { return static_cast<double>(y[yy * stride + xx]); });
}

inline int readFrameCodeBgra(const uint8_t* bgra, int strideBytes, int w, int h, int x0Pixels = 0) {
    return readFrameCode(w, h, [&](int xx, int yy) {
        const uint8_t* p = bgra + static_cast<int64_t>(yy) * strideBytes + (x0Pixels + xx) * 4;
        return (p[0] + 2.0 * p[1] + p[2]) / 4.0;
    });
}

}  // namespace makeclip
