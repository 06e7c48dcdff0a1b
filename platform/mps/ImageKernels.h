// The image kernels behind the MPS stand-in, on plain texel memory (no GPU objects here).
//
// How it works:
//  1. An ImageRef describes a texture's memory: pixel format number, size, bytes and bytes per
//     row. Rows are converted to float4 on load (BGRA8 stored B, G, R, A is read as R, G, B, A;
//     one- and two-channel formats fill the rest with 0 and alpha 1) and back on store (unorm
//     values are clamped to [0, 1] and rounded to the nearest level, half floats rounded to nearest).
//  2. Each kernel works in float, in disjoint pieces spread over the GPU stand-in's worker pool
//     (MTL::parallelFor): row bands, and for the filters row bands across column tiles, cut finer
//     on short strips so that every core gets work. The pieces are fixed by the image size, never
//     by the thread count, and no texel's value depends on them.
//  3. Separable filters (Gaussian, box, one-row or one-column convolutions) run as a horizontal pass
//     and a vertical pass; a general convolution applies its taps row by row. Both work piece by
//     piece on float copies of the source texels the piece needs (they stay in cache), with inner
//     loops over contiguous floats that vectorize.
//     Source and destination must not share memory (MPS.cpp copies the source when they do).
//  4. Edge handling follows the filter's edge mode: zero (texels outside read as 0) or clamp (the
//     nearest edge texel).
// The tests hold every kernel against the direct formula computed texel by texel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mps_kernels {

enum class EdgeMode { Zero = 0, Clamp = 1 };

struct ImageRef {
    uint64_t pixelFormat = 0;  // Metal pixel format number
    int width = 0;
    int height = 0;
    uint8_t* bytes = nullptr;
    size_t bytesPerRow = 0;
};

struct float4 {
    float x, y, z, w;
};

// Pixel formats the kernels read and write.
bool supportedFormat(uint64_t pixelFormat);
size_t bytesPerTexel(uint64_t pixelFormat);

// Texels [x0, x0 + n) of row y (inside the image), and whole rows.
void loadTexels(const ImageRef& img, int y, int x0, int n, float4* out);
void storeTexels(const ImageRef& img, int y, int x0, int n, const float4* in);
void loadRow(const ImageRef& img, int y, float4* out);
void storeRow(const ImageRef& img, int y, const float4* in);

// Normalised Gaussian weights of radius ceil(3 sigma) (at least 1): w[i] ∝ exp(-(i - r)² / 2σ²).
std::vector<float> gaussianWeights(float sigma);

// dst(x, y) = bias + Σ_j ky[j] Σ_i kx[i] src(x + i - rx, y + j - ry), rx = kx.size() / 2 (odd sizes).
void separableFilter(const ImageRef& src, const ImageRef& dst, const std::vector<float>& kx,
                     const std::vector<float>& ky, EdgeMode edge, float bias = 0.0f);
// dst(x, y) = bias + Σ_j Σ_i w[j kw + i] src(x + i - kw/2, y + j - kh/2) (weights as a correlation).
void convolve(const ImageRef& src, const ImageRef& dst, int kw, int kh, const std::vector<float>& w, float bias,
              EdgeMode edge);
// The whole source onto the whole destination: texel centres map as (x + 0.5) sw / dw - 0.5,
// sampled bilinearly with edge clamp.
void bilinearScale(const ImageRef& src, const ImageRef& dst);
// dst(x, 0) = Σ_y src(x, y), per channel, for x < min(src.width, dst.width).
void columnSum(const ImageRef& src, const ImageRef& dst);

// Runs fn(y0, y1) over disjoint row bands [y0, y1) of [0, rows) on the worker pool and waits.
// Band boundaries depend only on rows and bandRows.
void parallelRows(int rows, int bandRows, void (*fn)(void*, int, int), void* ctx);

template <class F>
void parallelRows(int rows, int bandRows, F&& f) {
    parallelRows(
        rows, bandRows, [](void* c, int a, int b) { (*static_cast<F*>(c))(a, b); }, &f);
}

}  // namespace mps_kernels
