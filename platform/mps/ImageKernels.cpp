// Image kernels of the MPS stand-in (see ImageKernels.h): texel conversion, row bands and the
// filters.
#include "mps/ImageKernels.h"

#include "cpu/CpuFeatures.h"
#include "metal/Metal.h"
#include "metal/shader/ShaderTypes.h"
#include "thread/ThreadScratch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mps_kernels {

// ---------------------------------------------------------------------------------------------
// Texel conversion

namespace {
enum : uint64_t {
    kR8Unorm = 10,
    kR32Float = 55,
    kRGBA8Unorm = 70,
    kBGRA8Unorm = 80,
    kRG32Float = 105,
    kRGBA16Float = 115,
    kRGBA32Float = 125,
};

// The row conversions' four-texel forms, unless the vector forms are turned off.
const bool kSseForms = cpu::sseForms();

inline float unorm8(uint8_t v) { return v * (1.0f / 255.0f); }
inline uint8_t toUnorm8(float v) {
    // Clamped to [0, 1] (NaN to 0, like the hardware's conversion), rounded to the nearest level;
    // written without branches so that row loops vectorize.
    const float scaled = v * 255.0f + 0.5f;
    float c = scaled > 0.0f ? scaled : 0.0f;
    c = c < 255.5f ? c : 255.5f;
    return uint8_t(int(c));
}
// The 4-byte texel at p with its first and third bytes exchanged (B, G, R, A <-> R, G, B, A),
// as a little-endian word; bit operations so that loops over texels vectorize.
inline uint32_t swapped02(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return (v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16);
}
inline void swapBytes02(uint8_t* row, int n) {
    for (int x = 0; x < n; ++x) {
        const uint32_t v = swapped02(row + 4 * x);
        std::memcpy(row + 4 * x, &v, 4);
    }
}

}  // namespace

bool supportedFormat(uint64_t f) { return bytesPerTexel(f) != 0; }

size_t bytesPerTexel(uint64_t f) {
    switch (f) {
    case kR8Unorm:
        return 1;
    case kR32Float:
        return 4;
    case kRGBA8Unorm:
    case kBGRA8Unorm:
        return 4;
    case kRG32Float:
    case kRGBA16Float:
        return 8;
    case kRGBA32Float:
        return 16;
    default:
        return 0;
    }
}

void loadTexels(const ImageRef& img, int y, int x0, int n, float4* out) {
    const uint8_t* row = img.bytes + size_t(y) * img.bytesPerRow + size_t(x0) * bytesPerTexel(img.pixelFormat);
    const int w = n;
    switch (img.pixelFormat) {
    case kR8Unorm:
        for (int x = 0; x < w; ++x) out[x] = {unorm8(row[x]), 0, 0, 1};
        break;
    case kR32Float: {
        const float* p = reinterpret_cast<const float*>(row);
        for (int x = 0; x < w; ++x) out[x] = {p[x], 0, 0, 1};
        break;
    }
    case kRGBA8Unorm:
    case kBGRA8Unorm: {
        // Four texels per 16-byte load (each byte times 1 / 255 in lanes, R and B exchanged in
        // floats for BGRA), the rest byte by byte.
        float* f = reinterpret_cast<float*>(out);
        int done = 0;  // texels converted four at a time
#if defined(__SSE2__)
        const __m128i z = _mm_setzero_si128();
        const __m128 k = _mm_set1_ps(1.0f / 255.0f);
        for (; kSseForms && done + 4 <= w; done += 4) {
            const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * done));
            const __m128i lo = _mm_unpacklo_epi8(raw, z), hi = _mm_unpackhi_epi8(raw, z);
            const __m128i q[4] = {_mm_unpacklo_epi16(lo, z), _mm_unpackhi_epi16(lo, z), _mm_unpacklo_epi16(hi, z),
                                  _mm_unpackhi_epi16(hi, z)};
            for (int t = 0; t < 4; ++t) {
                __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(q[t]), k);
                if (img.pixelFormat == kBGRA8Unorm) v = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 1, 2));
                _mm_storeu_ps(f + 4 * (done + t), v);
            }
        }
#endif
        if (img.pixelFormat == kBGRA8Unorm) {
            for (int x = done; x < w; ++x) {
                const uint32_t v = swapped02(row + 4 * x);
                f[4 * x] = unorm8(uint8_t(v)), f[4 * x + 1] = unorm8(uint8_t(v >> 8));
                f[4 * x + 2] = unorm8(uint8_t(v >> 16)), f[4 * x + 3] = unorm8(uint8_t(v >> 24));
            }
        } else {
            for (int t = 4 * done; t < 4 * w; ++t) f[t] = unorm8(row[t]);
        }
        break;
    }
    case kRG32Float: {
        const float* p = reinterpret_cast<const float*>(row);
        for (int x = 0; x < w; ++x) out[x] = {p[2 * x], p[2 * x + 1], 0, 1};
        break;
    }
    case kRGBA16Float: {
        const uint16_t* p = reinterpret_cast<const uint16_t*>(row);
        for (int x = 0; x < w; ++x)
            out[x] = {metal::halfBitsToFloat(p[4 * x]), metal::halfBitsToFloat(p[4 * x + 1]),
                      metal::halfBitsToFloat(p[4 * x + 2]), metal::halfBitsToFloat(p[4 * x + 3])};
        break;
    }
    case kRGBA32Float:
        std::memcpy(out, row, size_t(w) * sizeof(float4));
        break;
    default:
        std::fill(out, out + w, float4{0, 0, 0, 0});
    }
}

void storeTexels(const ImageRef& img, int y, int x0, int n, const float4* in) {
    uint8_t* row = img.bytes + size_t(y) * img.bytesPerRow + size_t(x0) * bytesPerTexel(img.pixelFormat);
    const int w = n;
    switch (img.pixelFormat) {
    case kR8Unorm:
        for (int x = 0; x < w; ++x) row[x] = toUnorm8(in[x].x);
        break;
    case kR32Float: {
        float* p = reinterpret_cast<float*>(row);
        for (int x = 0; x < w; ++x) p[x] = in[x].x;
        break;
    }
    case kRGBA8Unorm:
    case kBGRA8Unorm: {
        const float* f = reinterpret_cast<const float*>(in);
        const bool bgra = img.pixelFormat == kBGRA8Unorm;
        int x = 0;
#if defined(__SSE2__)
        // Four texels per 16-byte store: toUnorm8's steps in lanes (max with 0 first, so NaN
        // gives 0; then min with 255.5 and truncation), R and B exchanged in floats for BGRA.
        const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.5f);
        const __m128 scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
        for (; kSseForms && x + 4 <= w; x += 4) {
            __m128i q[4];
            for (int k = 0; k < 4; ++k) {
                __m128 v = _mm_loadu_ps(f + 4 * (x + k));
                if (bgra) v = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 1, 2));
                v = _mm_min_ps(_mm_max_ps(_mm_add_ps(_mm_mul_ps(v, scale), half), zero), top);
                q[k] = _mm_cvttps_epi32(v);
            }
            const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 4 * x), bytes);
        }
#endif
        for (int t = 4 * x; t < 4 * w; ++t) row[t] = toUnorm8(f[t]);
        if (bgra) swapBytes02(row + 4 * x, w - x);
        break;
    }
    case kRG32Float: {
        float* p = reinterpret_cast<float*>(row);
        for (int x = 0; x < w; ++x) p[2 * x] = in[x].x, p[2 * x + 1] = in[x].y;
        break;
    }
    case kRGBA16Float: {
        uint16_t* p = reinterpret_cast<uint16_t*>(row);
        for (int x = 0; x < w; ++x) {
            p[4 * x] = metal::floatToHalfBits(in[x].x), p[4 * x + 1] = metal::floatToHalfBits(in[x].y);
            p[4 * x + 2] = metal::floatToHalfBits(in[x].z), p[4 * x + 3] = metal::floatToHalfBits(in[x].w);
        }
        break;
    }
    case kRGBA32Float:
        std::memcpy(row, in, size_t(w) * sizeof(float4));
        break;
    default:
        break;
    }
}

void loadRow(const ImageRef& img, int y, float4* out) { loadTexels(img, y, 0, img.width, out); }
void storeRow(const ImageRef& img, int y, const float4* in) { storeTexels(img, y, 0, img.width, in); }

// ---------------------------------------------------------------------------------------------
// Row bands on the GPU stand-in's worker pool

void parallelRows(int rows, int bandRows, void (*fn)(void*, int, int), void* ctx) {
    if (rows <= 0) return;
    bandRows = std::max(1, bandRows);
    const int bands = (rows + bandRows - 1) / bandRows;
    if (bands == 1) {
        fn(ctx, 0, rows);
        return;
    }
    MTL::parallelFor(size_t(bands), [&](size_t i) {
        int y0 = int(i) * bandRows;
        fn(ctx, y0, std::min(rows, y0 + bandRows));
    });
}

// ---------------------------------------------------------------------------------------------
// Filters

namespace {

// Rows per band for per-row work: about 64k texels, at least one row.
int bandFor(int width) { return std::max(1, 65536 / std::max(1, width)); }
// Rows per band of the two-dimensional filters: enough that the rows a band reads above and below
// itself are few compared with the rows it writes.
constexpr int kFilterBand = 32;
// Texels per column tile of the inner loops: the output tile and the taps' inputs stay in cache.
constexpr int kTile = 512;

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Texels [x0, x0 + n) of source row y, any x0: texels left or right of the row follow the edge
// rule (0, or the nearest edge texel).
void loadSpan(const ImageRef& src, int y, int x0, int n, EdgeMode edge, float4* out) {
    const int sw = src.width;
    const int a = std::clamp(x0, 0, sw), b = std::clamp(x0 + n, 0, sw);
    if (b > a) loadTexels(src, y, a, b - a, out + (a - x0));
    float4 left{0, 0, 0, 0}, right{0, 0, 0, 0};
    if (edge == EdgeMode::Clamp) {
        loadTexels(src, y, 0, 1, &left);
        loadTexels(src, y, sw - 1, 1, &right);
    }
    const int leftCount = std::min(n, std::max(0, a - x0));
    std::fill(out, out + leftCount, left);
    const int rightStart = std::max(leftCount, b - x0);
    std::fill(out + rightStart, out + n, right);
}

// o[t] = init + k[0] src[0][t] + k[1] src[1][t] + ... over n floats, the products added one tap
// after the other (the order of a tap-by-tap pass over o, so results do not depend on how the taps
// are grouped); the hot loop of every filter, each accumulator kept in a register across all
// taps. kLanes: 32 and then 8 floats per step in eight-float lanes (Lanes8, SSE pairs in the
// baseline copy, whole registers in the AVX2 copy), else float by float. Never fused multiply-adds,
// so every form gives the same floats on every machine.
typedef float Lanes8 __attribute__((vector_size(32)));
template <bool kLanes>
__attribute__((always_inline)) inline void sumTapsBody(float* __restrict o, float init, const float* const* src,
                                                       const float* k, int taps, int n) {
    int t = 0;
    if constexpr (kLanes) {
        const Lanes8 start = {init, init, init, init, init, init, init, init};
        Lanes8 v0, v1, v2, v3;
        for (; t + 32 <= n; t += 32) {  // four accumulators: one pointer and weight load serves 32 floats
            Lanes8 a0 = start, a1 = start, a2 = start, a3 = start;
            for (int m = 0; m < taps; ++m) {
                const float* p = src[m] + t;
                const float km = k[m];
                std::memcpy(&v0, p, sizeof v0);
                std::memcpy(&v1, p + 8, sizeof v1);
                std::memcpy(&v2, p + 16, sizeof v2);
                std::memcpy(&v3, p + 24, sizeof v3);
                a0 += km * v0;
                a1 += km * v1;
                a2 += km * v2;
                a3 += km * v3;
            }
            std::memcpy(o + t, &a0, sizeof a0);
            std::memcpy(o + t + 8, &a1, sizeof a1);
            std::memcpy(o + t + 16, &a2, sizeof a2);
            std::memcpy(o + t + 24, &a3, sizeof a3);
        }
        for (; t + 8 <= n; t += 8) {
            Lanes8 a = start;
            for (int m = 0; m < taps; ++m) {
                std::memcpy(&v0, src[m] + t, sizeof v0);
                a += k[m] * v0;
            }
            std::memcpy(o + t, &a, sizeof a);
        }
    }
    for (; t < n; ++t) {
        float a = init;
        for (int m = 0; m < taps; ++m) a += k[m] * src[m][t];
        o[t] = a;
    }
}
using SumTapsFn = void (*)(float* __restrict, float, const float* const*, const float*, int, int);
void sumTapsOneByOne(float* __restrict o, float init, const float* const* src, const float* k, int taps, int n) {
    sumTapsBody<false>(o, init, src, k, taps, n);
}
void sumTapsLanes(float* __restrict o, float init, const float* const* src, const float* k, int taps, int n) {
    sumTapsBody<true>(o, init, src, k, taps, n);
}
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void sumTapsLanesAvx2(float* __restrict o, float init, const float* const* src,
                                                      const float* k, int taps, int n) {
    sumTapsBody<true>(o, init, src, k, taps, n);
}
#endif
// The form for a vector level, chosen once (sumTaps) from the process's level.
SumTapsFn sumTapsForm(cpu::VectorLevel level) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (cpu::avx2Forms(level)) return sumTapsLanesAvx2;
#endif
    return cpu::sseForms(level) ? sumTapsLanes : sumTapsOneByOne;
}
const SumTapsFn sumTaps = sumTapsForm(cpu::vectorLevel());

// The source rows a band [y0, y1) of output rows reads through a vertical reach of r rows:
// [s0, s1), never empty, holding every row that the edge rule can pick.
void sourceRows(int y0, int y1, int r, int sh, int& s0, int& s1) {
    s0 = clampi(y0 - r, 0, sh - 1);
    s1 = clampi(y1 + r, s0 + 1, sh);
}

// Per-thread scratch memory of the filters, kept from one piece to the next: a piece's buffers
// are a few hundred kilobytes, and fresh ones per piece cost page faults on every call.
enum class Scratch { Span, Rows, Acc, Weights, kCount };
struct FilterScratch {
    std::vector<float4> wide[int(Scratch::kCount)];
    std::vector<float> narrow[int(Scratch::kCount)];
    std::vector<const float*> taps;
};
platform::ThreadScratch<FilterScratch> gFilterScratch;
template <class T>
T* atLeast(std::vector<T>& b, size_t n) {
    if (b.size() < n) b.resize(n);
    return b.data();
}
float4* scratch4(Scratch s, size_t n) { return atLeast(gFilterScratch.get().wide[int(s)], n); }
float* scratchF(Scratch s, size_t n) { return atLeast(gFilterScratch.get().narrow[int(s)], n); }
const float** scratchP(size_t n) { return atLeast(gFilterScratch.get().taps, n); }

// Pieces of work for the pool: at least about this many, so that all cores have work even on a
// strip of a few row bands (a seam strip is 145 rows tall). Fixed: the cut never depends on the
// thread count (nor does any texel's value depend on the cut).
constexpr int kMinPieces = 32;
// The narrowest column tile and the shortest band that are cut to reach kMinPieces: below them
// the rows a piece reads around itself cost more than spreading it gains.
constexpr int kMinTile = 128;
constexpr int kMinBand = 8;
// Nor is a piece cut below this many texels (a small picture, such as the flow's, stays in few).
constexpr int kMinPieceTexels = 4096;

// Runs fn(y0, y1, x0, n) over the pieces of the destination: bands of rows [y0, y1) across column
// tiles [x0, x0 + n), on the worker pool. Bands of kFilterBand rows and tiles of kTile columns, cut
// narrower (down to kMinTile) and then shorter (down to kMinBand, or the filter's reach ry when
// that is more) while there are fewer than kMinPieces pieces of at least kMinPieceTexels each.
template <class F>
void parallelPieces(const ImageRef& dst, int ry, F&& fn) {
    const int h = dst.height, w = dst.width;
    if (h <= 0 || w <= 0) return;
    auto count = [](int total, int step) { return (total + step - 1) / step; };
    int tile = kTile, band = kFilterBand;
    auto few = [&] { return count(h, band) * count(w, tile) < kMinPieces; };
    auto big = [&](int b, int t) { return std::min(b, h) * std::min(t, w) >= kMinPieceTexels; };
    while (tile > kMinTile && few() && big(band, tile / 2)) tile /= 2;
    const int minBand = std::max(kMinBand, ry);
    while (band / 2 >= minBand && few() && big(band / 2, tile)) band /= 2;
    const int tiles = count(w, tile);
    parallelRows(count(h, band) * tiles, 1, [&](int p0, int p1) {
        for (int p = p0; p < p1; ++p) {
            const int y0 = (p / tiles) * band, x0 = (p % tiles) * tile;
            fn(y0, std::min(h, y0 + band), x0, std::min(tile, w - x0));
        }
    });
}

}  // namespace

std::vector<float> gaussianWeights(float sigma) {
    int r = std::max(1, int(std::ceil(3.0f * sigma)));
    std::vector<float> w(2 * r + 1);
    double sum = 0;
    for (int i = -r; i <= r; ++i) sum += (w[i + r] = float(std::exp(-double(i) * i / (2.0 * sigma * sigma))));
    for (float& v : w) v = float(v / sum);
    return w;
}

void separableFilter(const ImageRef& src, const ImageRef& dst, const std::vector<float>& kx,
                     const std::vector<float>& ky, EdgeMode edge, float bias) {
    const int sh = src.height;
    const int kxn = int(kx.size()), kyn = int(ky.size()), rx = kxn / 2, ry = kyn / 2;
    // Each piece (a band of rows over one column tile): the source rows it needs, filtered
    // horizontally over the tile, then summed vertically into its output rows. Every output texel
    // is computed the same way whatever the piece, so pieces only decide what runs where.
    parallelPieces(dst, ry, [&](int y0, int y1, int x0, int n) {
        int s0, s1;
        sourceRows(y0, y1, ry, sh, s0, s1);
        const int len = 4 * n;
        float4* in = scratch4(Scratch::Span, size_t(n) + 2 * rx);
        float* rows = scratchF(Scratch::Rows, size_t(s1 - s0) * len);
        float* acc = scratchF(Scratch::Acc, size_t(len));
        const float** tapRows = scratchP(size_t(std::max(kxn, kyn)));  // the taps of one sumTaps call
        float* tapWeights = scratchF(Scratch::Weights, size_t(kyn));
        for (int sy = s0; sy < s1; ++sy) {
            loadSpan(src, sy, x0 - rx, n + 2 * rx, edge, in);
            const float* p = reinterpret_cast<const float*>(in);
            for (int i = 0; i < kxn; ++i) tapRows[i] = p + 4 * i;
            sumTaps(rows + size_t(sy - s0) * len, 0.0f, tapRows, kx.data(), kxn, len);
        }
        for (int y = y0; y < y1; ++y) {
            int taps = 0;
            for (int j = 0; j < kyn; ++j) {
                int sy = y + j - ry;
                if (sy < 0 || sy >= sh) {
                    if (edge == EdgeMode::Zero) continue;
                    sy = clampi(sy, 0, sh - 1);
                }
                tapRows[taps] = rows + size_t(sy - s0) * len;
                tapWeights[taps++] = ky[j];
            }
            sumTaps(acc, bias, tapRows, tapWeights, taps, len);
            storeTexels(dst, y, x0, n, reinterpret_cast<const float4*>(acc));
        }
    });
}

void convolve(const ImageRef& src, const ImageRef& dst, int kw, int kh, const std::vector<float>& w, float bias,
              EdgeMode edge) {
    if (kh == 1 || kw == 1) {
        // A single row or column of weights is separable with a unit tap on the other axis.
        const std::vector<float> unit{1.0f};
        if (kh == 1)
            separableFilter(src, dst, w, unit, edge, bias);
        else
            separableFilter(src, dst, unit, w, edge, bias);
        return;
    }
    const int sh = src.height, rx = kw / 2, ry = kh / 2;
    parallelPieces(dst, ry, [&](int y0, int y1, int x0, int n) {
        int s0, s1;
        sourceRows(y0, y1, ry, sh, s0, s1);
        const size_t span = size_t(n) + 2 * rx;
        float4* rows = scratch4(Scratch::Span, size_t(s1 - s0) * span);  // the piece's source rows, padded
        float* acc = scratchF(Scratch::Acc, size_t(4) * n);
        const float** tapRows = scratchP(size_t(kw) * kh);  // the taps of one output row
        float* tapWeights = scratchF(Scratch::Weights, size_t(kw) * kh);
        const int len = 4 * n;
        for (int sy = s0; sy < s1; ++sy) loadSpan(src, sy, x0 - rx, n + 2 * rx, edge, rows + (sy - s0) * span);
        for (int y = y0; y < y1; ++y) {
            int taps = 0;
            for (int j = 0; j < kh; ++j) {
                int sy = y + j - ry;
                if (sy < 0 || sy >= sh) {
                    if (edge == EdgeMode::Zero) continue;
                    sy = clampi(sy, 0, sh - 1);
                }
                const float* p = reinterpret_cast<const float*>(rows + (sy - s0) * span);
                const float* wr = w.data() + size_t(j) * kw;
                for (int i = 0; i < kw; ++i, ++taps) {
                    tapRows[taps] = p + 4 * i;
                    tapWeights[taps] = wr[i];
                }
            }
            sumTaps(acc, bias, tapRows, tapWeights, taps, len);
            storeTexels(dst, y, x0, n, reinterpret_cast<const float4*>(acc));
        }
    });
}

namespace {
struct Tap {
    int i0, i1;
    float f;  // weight of i1
};
std::vector<Tap> bilinearTaps(int srcSize, int dstSize) {
    std::vector<Tap> taps(dstSize);
    const double scale = double(srcSize) / dstSize;
    for (int d = 0; d < dstSize; ++d) {
        double s = (d + 0.5) * scale - 0.5;
        if (s <= 0) {
            taps[d] = {0, 0, 0.0f};
            continue;
        }
        if (s >= srcSize - 1) {
            taps[d] = {srcSize - 1, srcSize - 1, 0.0f};
            continue;
        }
        int i0 = int(std::floor(s));
        taps[d] = {i0, i0 + 1, float(s - i0)};
    }
    return taps;
}
}  // namespace

void bilinearScale(const ImageRef& src, const ImageRef& dst) {
    const auto tx = bilinearTaps(src.width, dst.width), ty = bilinearTaps(src.height, dst.height);
    // Bands of about 64k texels, but at least kMinPieces of them where the picture has the rows
    // (a strip of 72 rows of 1920 made 3 bands).
    const int band = std::max(1, std::min(bandFor(dst.width), dst.height / kMinPieces));
    parallelRows(dst.height, band, [&](int y0, int y1) {
        std::vector<float4> r0(src.width), r1(src.width), out(dst.width);
        int loaded0 = -1, loaded1 = -1;
        for (int y = y0; y < y1; ++y) {
            const Tap t = ty[y];
            if (loaded0 != t.i0) {
                if (loaded1 == t.i0)
                    std::swap(r0, r1), std::swap(loaded0, loaded1);
                else
                    loadRow(src, t.i0, r0.data()), loaded0 = t.i0;
            }
            if (loaded1 != t.i1) loadRow(src, t.i1, r1.data()), loaded1 = t.i1;
            const float fy = t.f;
            for (int x = 0; x < dst.width; ++x) {
                const Tap h = tx[x];
                const float fx = h.f;
                const float4 &a = r0[h.i0], &b = r0[h.i1], &c = r1[h.i0], &d = r1[h.i1];
                auto lerp2 = [&](float pa, float pb, float pc, float pd) {
                    float top = pa + fx * (pb - pa), bot = pc + fx * (pd - pc);
                    return top + fy * (bot - top);
                };
                out[x] = {lerp2(a.x, b.x, c.x, d.x), lerp2(a.y, b.y, c.y, d.y), lerp2(a.z, b.z, c.z, d.z),
                          lerp2(a.w, b.w, c.w, d.w)};
            }
            storeRow(dst, y, out.data());
        }
    });
}

void columnSum(const ImageRef& src, const ImageRef& dst) {
    const int w = std::min(src.width, dst.width);
    // Partial sums per fixed band of rows, added in band order: the same result on any thread count.
    const int band = 64, bands = (src.height + band - 1) / band;
    std::vector<std::vector<double>> partial(bands);
    parallelRows(bands, 1, [&](int b0, int b1) {
        std::vector<float4> row(src.width);
        for (int b = b0; b < b1; ++b) {
            std::vector<double>& p = partial[b];
            p.assign(size_t(w) * 4, 0.0);
            for (int y = b * band; y < std::min(src.height, (b + 1) * band); ++y) {
                loadRow(src, y, row.data());
                for (int x = 0; x < w; ++x)
                    p[4 * x] += row[x].x, p[4 * x + 1] += row[x].y, p[4 * x + 2] += row[x].z, p[4 * x + 3] += row[x].w;
            }
        }
    });
    std::vector<double> total(size_t(w) * 4, 0.0);
    for (const auto& p : partial)
        for (size_t i = 0; i < total.size(); ++i) total[i] += p[i];
    // Columns beyond the source keep what the destination held.
    std::vector<float4> out(dst.width);
    loadRow(dst, 0, out.data());
    for (int x = 0; x < w; ++x)
        out[x] = {float(total[4 * x]), float(total[4 * x + 1]), float(total[4 * x + 2]), float(total[4 * x + 3])};
    storeRow(dst, 0, out.data());
}

}  // namespace mps_kernels
