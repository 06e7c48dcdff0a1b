// 8-bit 4:2:0 Y'CbCr to BGRA with libswscale's fixed-point steps (see YuvToBgra.h).
#include "videotoolbox/YuvToBgra.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "videotoolbox/ChromaSiting.h"

namespace videotoolbox {

namespace {

// libswscale's rounding of a 16.16 value to a 16-bit coefficient.
int32_t roundToInt16(int64_t f) {
    const int r = int((f + (1 << 15)) >> 16);
    return r < -0x7FFF ? -0x8000 : std::min(r, 0x7FFF);
}

using I32x8 = int32_t __attribute__((vector_size(32)));
using U32x8 = uint32_t __attribute__((vector_size(32)));
using I16x8 = int16_t __attribute__((vector_size(16)));
using U8x8 = uint8_t __attribute__((vector_size(8)));

constexpr int32_t kMax30 = (1 << 30) - 1;

// One channel's 30-bit sum, read as libswscale's int, clipped to [0, 2^30) and cut to 8 bits.
inline uint32_t channel(uint32_t sum) {
    return uint32_t(std::clamp(int32_t(sum), 0, kMax30)) >> 22;
}

// BGRA of one pixel: luma byte y, widened chroma u, v (3 * near + far, 0..1020).
inline uint32_t pixel(int y, int u, int v, const YuvToBgraCoefficients& k) {
    const uint32_t yv = uint32_t((y * 512 - k.yOffset) * k.yCoeff) + (1u << 21);
    const uint32_t uv = uint32_t(u * 128 - 65536), vv = uint32_t(v * 128 - 65536);
    const uint32_t r = yv + vv * uint32_t(k.v2r);
    const uint32_t g = yv + vv * uint32_t(k.v2g) + uv * uint32_t(k.u2g);
    const uint32_t b = yv + uv * uint32_t(k.u2b);
    return channel(b) | channel(g) << 8 | channel(r) << 16 | 0xFF000000u;
}

// One row of pixels, eight at a time, the rest one by one.
__attribute__((always_inline)) inline void pixelRow(const uint8_t* luma, const int16_t* hu, const int16_t* hv,
                                                    uint8_t* out, size_t width, const YuvToBgraCoefficients& k) {
    const I32x8 zero = {}, top = zero + kMax30;
    const I32x8 yOffset = zero + k.yOffset, yCoeff = zero + k.yCoeff;
    const U32x8 v2r = U32x8(zero) + uint32_t(k.v2r), v2g = U32x8(zero) + uint32_t(k.v2g);
    const U32x8 u2g = U32x8(zero) + uint32_t(k.u2g), u2b = U32x8(zero) + uint32_t(k.u2b);
    size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        U8x8 yb;
        I16x8 ub, vb;
        std::memcpy(&yb, luma + x, sizeof yb);
        std::memcpy(&ub, hu + x, sizeof ub);
        std::memcpy(&vb, hv + x, sizeof vb);
        const U32x8 yv = U32x8((__builtin_convertvector(yb, I32x8) * 512 - yOffset) * yCoeff) + (1u << 21);
        const U32x8 uv = U32x8(__builtin_convertvector(ub, I32x8) * 128 - 65536);
        const U32x8 vv = U32x8(__builtin_convertvector(vb, I32x8) * 128 - 65536);
        // The sums read as libswscale's ints, clipped to [0, 2^30), cut to 8 bits and packed.
        I32x8 b = I32x8(yv + uv * u2b), g = I32x8(yv + vv * v2g + uv * u2g), r = I32x8(yv + vv * v2r);
        b = b < zero ? zero : b > top ? top : b;
        g = g < zero ? zero : g > top ? top : g;
        r = r < zero ? zero : r > top ? top : r;
        const U32x8 bgra = U32x8(b >> 22) | U32x8(g >> 22) << 8 | U32x8(r >> 22) << 16 | 0xFF000000u;
        std::memcpy(out + 4 * x, &bgra, sizeof bgra);
    }
    for (; x < width; ++x) {
        const uint32_t p = pixel(luma[x], hu[x], hv[x], k);
        std::memcpy(out + 4 * x, &p, 4);
    }
}

using RowFn = void (*)(const uint8_t*, const int16_t*, const int16_t*, uint8_t*, size_t,
                       const YuvToBgraCoefficients&);

void pixelRowGeneric(const uint8_t* luma, const int16_t* hu, const int16_t* hv, uint8_t* out, size_t width,
                     const YuvToBgraCoefficients& k) {
    pixelRow(luma, hu, hv, out, width, k);
}

__attribute__((target("avx2"))) void pixelRowAvx2(const uint8_t* luma, const int16_t* hu, const int16_t* hv,
                                                  uint8_t* out, size_t width, const YuvToBgraCoefficients& k) {
    pixelRow(luma, hu, hv, out, width, k);
}

RowFn pickRowFn() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? pixelRowAvx2 : pixelRowGeneric;
}

// A 4:2:2 chroma row (w / 2 samples) widened to w columns: 3/4 of the own sample and 1/4 of the
// neighbour on the column's side, the edges repeating; kept as 3 * near + far.
void widen(const uint8_t* c, size_t half, int16_t* out) {
    for (size_t k = 0; k < half; ++k) {
        const int near = 3 * c[k];
        out[2 * k] = int16_t(near + c[k ? k - 1 : 0]);
        out[2 * k + 1] = int16_t(near + c[std::min(k + 1, half - 1)]);
    }
}

}  // namespace

YuvToBgraCoefficients yuvToBgraCoefficients(const int inverseMatrix[4], bool fullRange) {
    int64_t crv = inverseMatrix[0], cbu = inverseMatrix[1], cgu = -inverseMatrix[2], cgv = -inverseMatrix[3];
    int64_t cy = 1 << 16, oy = 0;
    if (!fullRange) {
        cy = cy * 255 / 219;
        oy = 16 << 16;
    } else {
        crv = crv * 224 / 255;
        cbu = cbu * 224 / 255;
        cgu = cgu * 224 / 255;
        cgv = cgv * 224 / 255;
    }
    // Neutral brightness, contrast and saturation leave these as they are.
    return {roundToInt16(oy * (1 << 9)),  roundToInt16(cy * (1 << 13)),  roundToInt16(crv * (1 << 13)),
            roundToInt16(cgv * (1 << 13)), roundToInt16(cgu * (1 << 13)), roundToInt16(cbu * (1 << 13))};
}

void yuv420ToBgraRows(const Yuv420Planes& src, size_t width, size_t height, const YuvToBgraCoefficients& k,
                      uint8_t* dst, size_t dstRowBytes, size_t rowBegin, size_t rowEnd) {
    static const RowFn rowFn = pickRowFn();
    const size_t half = width / 2;
    const size_t srcWidth = std::min(src.chromaWidth, (width + 1) / 2);
    const size_t srcHeight = std::min(src.chromaHeight, (height + 1) / 2);
    std::vector<uint8_t> rows(2 * half);
    std::vector<int16_t> wide(2 * width);
    for (size_t y = rowBegin; y < rowEnd; ++y) {
        spreadChromaRow(src.cb, src.chromaRowBytes, src.chromaStep, srcWidth, srcHeight, y, rows.data(), half);
        spreadChromaRow(src.cr, src.chromaRowBytes, src.chromaStep, srcWidth, srcHeight, y, rows.data() + half, half);
        widen(rows.data(), half, wide.data());
        widen(rows.data() + half, half, wide.data() + width);
        rowFn(src.luma + y * src.lumaRowBytes, wide.data(), wide.data() + width, dst + y * dstRowBytes, width, k);
    }
}

}  // namespace videotoolbox
