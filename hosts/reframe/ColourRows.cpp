// The colour conversions' row kernels: one-pixel forms and their eight-lane AVX2 forms, held to the
// same bits by following the same order of float operations (see ColourRows.h).
#include "ColourRows.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "metal/Metal.h"

namespace mediaio {

// Turns the matrix and range into per-pixel float constants: Y maps to (Y - yZero) / ySpan and
// chroma to (U / weight - cZero) / cSpan, so pb and pr run about -0.5..0.5. For 8-bit video range
// (scale 1), ySpan is 219 and yZero 16, so Y 235 gives (235 - 16) / 219 = 1. At 10 bits the scale
// is 4, giving ySpan 876, yZero 64 and cZero 512.
YuvToRgb YuvToRgbFor(double kr, double kb, int bits, bool fullRange, int chromaWeight) {
    const double kg = 1 - kr - kb, scale = std::ldexp(1.0, bits - 8), top = std::ldexp(1.0, bits) - 1;
    const double ySpan = fullRange ? top : 219 * scale, cSpan = fullRange ? top : 224 * scale;
    const double yZero = fullRange ? 0 : 16 * scale, cZero = std::ldexp(1.0, bits - 1);
    YuvToRgb k;
    k.yScale = float(1 / ySpan);
    k.yOffset = float(-yZero / ySpan);
    // The kernels' chroma integer carries weight 16, 4 or 1, so dividing by it here yields the
    // mean sample. For 8-bit 4:2:0 video range, U = 16 × 128 = 2048 gives 2048 / 3584 - 128 / 224
    // = 0.
    k.cScale = float(1 / (cSpan * chromaWeight));
    k.cOffset = float(-cZero / cSpan);
    k.vr = float(2 * (1 - kr));
    k.ub = float(2 * (1 - kb));
    // Green's chroma terms follow from G = (Y - Kr R - Kb B) / Kg, with R and B solved as Y + 2(1
    // - Kr) pr and Y + 2(1 - Kb) pb.
    k.ug = float(-2 * kb * (1 - kb) / kg);
    k.vg = float(-2 * kr * (1 - kr) / kg);
    return k;
}

// Builds 8-bit encoder coefficients. Luma is Kr, Kg, Kb scaled to the range's span. Chroma is B -
// Y or R - Y divided by 2(1 - Kb) or 2(1 - Kr), scaled to the chroma span and by a quarter,
// because the kernels feed it the sum of four pixels.
RgbToYuv RgbToYuvFor(double kr, double kb, bool fullRange) {
    const double kg = 1 - kr - kb, ySpan = fullRange ? 255 : 219, cSpan = fullRange ? 255 : 224;
    const double cb = cSpan / (2 * (1 - kb)) / 4, cr = cSpan / (2 * (1 - kr)) / 4;  // a quarter: 2 x 2 sums
    RgbToYuv k;
    k.yr = float(ySpan * kr);
    k.yg = float(ySpan * kg);
    k.yb = float(ySpan * kb);
    // The + 0.5 makes the kernels' truncation round to nearest: video-range white, R = G = B = 1,
    // gives 219 × (Kr + Kg + Kb) + 16.5 = 235.5, stored as 235.
    k.yOffset = fullRange ? 0.5f : 16.5f;
    k.br = float(-cb * kr);
    k.bg = float(-cb * kg);
    k.bb = float(cb * (1 - kb));
    k.rr = float(cr * (1 - kr));
    k.rg = float(-cr * kg);
    k.rb = float(-cr * kb);
    // 128 plus 0.5 for rounding. For grey input the chroma weights cancel (for Cb, cb × (-Kr - Kg
    // + 1 - Kb) = 0), so any grey gives Cb = Cr = 128.
    k.cOffset = 128.5f;
    return k;
}

namespace {

// ---- YUV to RGBA --------------------------------------------------------------------------------

// v clamped to 0..1 as the vector instructions' maximum and minimum do it: NaN and -0 give 0.
inline float Unit(float v) {
    v = v > 0.f ? v : 0.f;
    return v < 1.f ? v : 1.f;
}

// The reference form for pixels [begin, end), also run by the AVX2 form for the tail past its last
// group of eight; chroma arrays are padded as YuvChromaRow makes them, sample k at index k + 1.
void YuvPixels(const YuvRow& row, size_t begin, size_t end, const YuvToRgb& k, float* out) {
    const auto* wide = reinterpret_cast<const uint16_t*>(row.luma);
    for (size_t x = begin; x < end; ++x) {
        int32_t u, v;
        if (row.halfWidthChroma && row.leftChroma) {
            // Left-sited half-width chroma, weight 4: pixel x's own sample is padded index x / 2 +
            // 1. An even x takes it twice (4 × own); an odd x adds the next, e.g. x = 5 gives 2 ×
            // (sample 2 + sample 3). A last odd column reads index count + 1, the repeated edge
            // sample.
            const size_t c = x / 2 + 1, next = x % 2 ? c + 1 : c;
            u = 2 * (row.cb[c] + row.cb[next]);
            v = 2 * (row.cr[c] + row.cr[next]);
        } else if (row.halfWidthChroma) {
            // Centre-sited: an even pixel takes the left neighbour, an odd one the right. At x = 0
            // the side is padded index 0, the repeated first sample, so that pixel gets 4 × sample
            // 0.
            const size_t c = x / 2 + 1, side = x % 2 ? c + 1 : c - 1;
            u = 3 * row.cb[c] + row.cb[side];
            v = 3 * row.cr[c] + row.cr[side];
        } else {
            // Full-width chroma, and grey's rows, are used unweighted (weight 1).
            u = row.cb[x + 1];
            v = row.cr[x + 1];
        }
        // For 16-bit luma the same byte pointer is read as words, so row.luma then holds width
        // uint16 values.
        const float luma = float(row.wide ? int32_t(wide[x]) : int32_t(row.luma[x]));
        const float y = luma * k.yScale + k.yOffset;
        const float pb = float(u) * k.cScale + k.cOffset;
        const float pr = float(v) * k.cScale + k.cOffset;
        // The green products are kept apart and summed as (y + pb·ug) + pr·vg, the order the
        // eight-lane form uses, so both give the same bits.
        const float pbg = pb * k.ug, prg = pr * k.vg;
        out[4 * x + 0] = Unit(y + pr * k.vr);
        out[4 * x + 1] = Unit((y + pbg) + prg);
        out[4 * x + 2] = Unit(y + pb * k.ub);
        out[4 * x + 3] = 1.f;
    }
}

// Lanes clamped to 0..1 (NaN as 0: the maximum gives its second operand).
__attribute__((target("avx2"), always_inline)) inline __m256 Unit8(__m256 a) {
    // _mm256_max_ps also returns its second operand for two zeros, so -0 becomes +0, matching
    // Unit.
    return _mm256_min_ps(_mm256_max_ps(a, _mm256_setzero_ps()), _mm256_set1_ps(1.f));
}

// ((a * ka + b * kb) + c * kc) + offset.
__attribute__((target("avx2"), always_inline)) inline __m256 Weighted(__m256 a, __m256 b, __m256 c, __m256 ka,
                                                                      __m256 kb, __m256 kc, __m256 offset) {
    // The grouping fixes the rounding order shared with Yuv420Pixels' sums; regrouping would
    // change low bits between the two forms.
    return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a, ka), _mm256_mul_ps(b, kb)), _mm256_mul_ps(c, kc)),
                         offset);
}

// Sums of column pairs of two vectors of eight, in order (hadd interleaves the 128-bit halves).
__attribute__((target("avx2"), always_inline)) inline __m256 Pairs(__m256 a, __m256 b) {
    // _mm256_hadd_ps gives a01 a23 b01 b23 | a45 a67 b45 b67 by 128-bit half. Reordering the
    // 64-bit pairs as 0, 2, 1, 3 (0xD8) yields a01 a23 a45 a67 b01 b23 b45 b67, the column pairs
    // of sixteen pixels in order.
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_hadd_ps(a, b)), 0xD8));
}

// Chroma of the eight columns 2j .. 2j + 7 from p = padded row + j: 3 * own + the side's.
__attribute__((target("avx2"), always_inline)) inline __m256i Widen8(const int32_t* p) {
    // The load covers padded indices j .. j + 7 (samples j - 1 .. j + 6); only 0 .. 5 are used,
    // and reads past the row's end stay within kChromaRowSlack.
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // near picks each lane's own sample (padded index j + 1 + lane / 2). far picks the left
    // neighbour for even lanes and the right one for odd lanes, as the reference does. 3 × near is
    // formed as (near << 1) + near.
    const __m256i near = _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(1, 1, 2, 2, 3, 3, 4, 4));
    const __m256i far = _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(0, 2, 1, 3, 2, 4, 3, 5));
    return _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(near, 1), near), far);
}

// The same of chroma on the even columns: 4 * own on them, 2 * (own + the next) between.
__attribute__((target("avx2"), always_inline)) inline __m256i WidenLeft8(const int32_t* p) {
    // next equals own for even lanes and is the following sample for odd ones, so (own + next) <<
    // 1 gives 4 × own or 2 × (own + next).
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i own = _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(1, 1, 2, 2, 3, 3, 4, 4));
    const __m256i next = _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(1, 2, 2, 3, 3, 4, 4, 5));
    return _mm256_slli_epi32(_mm256_add_epi32(own, next), 1);
}

template <bool kStream>
__attribute__((target("avx2"), always_inline)) inline void StoreFloats8(float* at, __m256 v) {
    if constexpr (kStream)
        _mm256_stream_ps(at, v);
    else
        _mm256_storeu_ps(at, v);
}

// kStream: the pixels go past the caches (non-temporal stores; out 32-byte aligned). A frame of
// floats is far larger than the caches and read only after the whole picture is made: stored the
// ordinary way, each line of it is first read in, only to be overwritten.
// kChroma: how the row's chroma is widened (one form per way, so that the loop holds no choice).
enum class Widening { kCentre, kLeft, kNone };
// Handles whole groups of eight pixels and leaves width % 8 to YuvPixels; every float step keeps
// the reference's order without fused multiply-adds.
template <bool kStream, Widening kChroma>
__attribute__((target("avx2"))) void YuvRowAvx2(const YuvRow& row, size_t width, const YuvToRgb& k, float* out) {
    const __m256 yScale = _mm256_set1_ps(k.yScale), yOffset = _mm256_set1_ps(k.yOffset);
    const __m256 cScale = _mm256_set1_ps(k.cScale), cOffset = _mm256_set1_ps(k.cOffset);
    const __m256 vr = _mm256_set1_ps(k.vr), ug = _mm256_set1_ps(k.ug), vg = _mm256_set1_ps(k.vg);
    const __m256 ub = _mm256_set1_ps(k.ub), one = _mm256_set1_ps(1.f);
    const auto* wide = reinterpret_cast<const uint16_t*>(row.luma);
    size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        // Eight 8-bit luma values (8 bytes) or eight 16-bit words (16 bytes) are zero-extended to
        // 32-bit lanes.
        const __m256i luma =
            row.wide ? _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wide + x)))
                     : _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.luma + x)));
        __m256i u, v;
        if constexpr (kChroma == Widening::kLeft) {
            u = WidenLeft8(row.cb + x / 2);
            v = WidenLeft8(row.cr + x / 2);
        } else if constexpr (kChroma == Widening::kCentre) {
            u = Widen8(row.cb + x / 2);
            v = Widen8(row.cr + x / 2);
        } else {
            // Full-width chroma needs no widening: samples x .. x + 7 sit at padded x + 1.
            u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.cb + x + 1));
            v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.cr + x + 1));
        }
        const __m256 y = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(luma), yScale), yOffset);
        const __m256 pb = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(u), cScale), cOffset);
        const __m256 pr = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(v), cScale), cOffset);
        const __m256 r = Unit8(_mm256_add_ps(y, _mm256_mul_ps(pr, vr)));
        // Same grouping as the reference's G.
        const __m256 g = Unit8(_mm256_add_ps(_mm256_add_ps(y, _mm256_mul_ps(pb, ug)), _mm256_mul_ps(pr, vg)));
        const __m256 b = Unit8(_mm256_add_ps(y, _mm256_mul_ps(pb, ub)));
        // Planes to pixels: r g b a of pixels 0 1 | 4 5, then 2 3 | 6 7, then across the halves.
        const __m256 rgLo = _mm256_unpacklo_ps(r, g), rgHi = _mm256_unpackhi_ps(r, g);
        const __m256 baLo = _mm256_unpacklo_ps(b, one), baHi = _mm256_unpackhi_ps(b, one);
        // rgLo holds r0 g0 r1 g1 | r4 g4 r5 g5 and baLo holds b0 1 b1 1 | b4 1 b5 1. Shuffle 0x44
        // takes their low pairs (pixel 0 | pixel 4), and 0xEE their high pairs (pixel 1 | pixel
        // 5).
        const __m256 p04 = _mm256_shuffle_ps(rgLo, baLo, 0x44), p15 = _mm256_shuffle_ps(rgLo, baLo, 0xEE);
        const __m256 p26 = _mm256_shuffle_ps(rgHi, baHi, 0x44), p37 = _mm256_shuffle_ps(rgHi, baHi, 0xEE);
        float* o = out + 4 * x;
        // Joining low 128-bit halves (0x20), then high ones (0x31), stores pixels 0 1, 2 3, 4 5, 6
        // 7 in order. With x stepping by 8, o moves 128 bytes per group, so an aligned out stays
        // aligned for streaming.
        StoreFloats8<kStream>(o, _mm256_permute2f128_ps(p04, p15, 0x20));
        StoreFloats8<kStream>(o + 8, _mm256_permute2f128_ps(p26, p37, 0x20));
        StoreFloats8<kStream>(o + 16, _mm256_permute2f128_ps(p04, p15, 0x31));
        StoreFloats8<kStream>(o + 24, _mm256_permute2f128_ps(p26, p37, 0x31));
    }
    if constexpr (kStream) _mm_sfence();  // the row in memory before anyone reads it
    // The tail is written with ordinary stores, after the fence.
    YuvPixels(row, x, width, k, out);
}

// ---- RGBA to YUV 4:2:0 --------------------------------------------------------------------------

inline uint8_t Byte(float v) { return uint8_t(std::clamp(int32_t(v), 0, 255)); }

// Chroma samples [begin, end) and the luma of their columns.
void Yuv420Pixels(const float* first, const float* second, size_t width, size_t begin, size_t end, const RgbToYuv& k,
                  uint8_t* lumaFirst, uint8_t* lumaSecond, uint8_t* cb, uint8_t* cr) {
    for (size_t c = begin; c < end; ++c) {
        float s[2][3];  // per column of the pair, the sum of its two rows
        for (size_t i = 0; i < 2; ++i) {
            // A missing last column of an odd width repeats column width - 1; with width 37, c =
            // 18 reads column 36 twice.
            const size_t x = std::min(2 * c + i, width - 1);
            float p[2][3];
            for (int r = 0; r < 2; ++r) {
                const float* px = (r ? second : first) + 4 * x;
                for (int ch = 0; ch < 3; ++ch) p[r][ch] = Unit(px[ch]);
                // Luma is written only for a real column, so a repeated one is not written again
                // or past width.
                if (x == 2 * c + i) {
                    const float y = ((p[r][0] * k.yr + p[r][1] * k.yg) + p[r][2] * k.yb) + k.yOffset;
                    (r ? lumaSecond : lumaFirst)[x] = Byte(y);
                }
            }
            for (int ch = 0; ch < 3; ++ch) s[i][ch] = p[0][ch] + p[1][ch];
        }
        // Row pairs are summed per column first, then across the two columns: the order the
        // eight-lane form's adds and Pairs follow.
        const float sr = s[0][0] + s[1][0], sg = s[0][1] + s[1][1], sb = s[0][2] + s[1][2];
        cb[c] = Byte(((sr * k.br + sg * k.bg) + sb * k.bb) + k.cOffset);
        cr[c] = Byte(((sr * k.rr + sg * k.rg) + sb * k.rb) + k.cOffset);
    }
}

// The three colour channels of eight pixels, one vector each; alpha is dropped.
struct Planes {
    __m256 r, g, b;
};

// Eight RGBA pixels to planes of clamped values (NaN as 0: the maximum gives its second operand).
__attribute__((target("avx2"), always_inline)) inline Planes Load8(const float* p) {
    const __m256 a0 = _mm256_loadu_ps(p), a1 = _mm256_loadu_ps(p + 8);
    const __m256 a2 = _mm256_loadu_ps(p + 16), a3 = _mm256_loadu_ps(p + 24);
    // a0 .. a3 hold pixels 0 1, 2 3, 4 5, 6 7. Crossing halves gives q0 = 0 | 4, q1 = 1 | 5, q2 =
    // 2 | 6 and q3 = 3 | 7. The unpacks and shuffles then gather each channel in pixel order.
    const __m256 q0 = _mm256_permute2f128_ps(a0, a2, 0x20), q1 = _mm256_permute2f128_ps(a0, a2, 0x31);
    const __m256 q2 = _mm256_permute2f128_ps(a1, a3, 0x20), q3 = _mm256_permute2f128_ps(a1, a3, 0x31);
    const __m256 t0 = _mm256_unpacklo_ps(q0, q1), t1 = _mm256_unpackhi_ps(q0, q1);
    const __m256 t2 = _mm256_unpacklo_ps(q2, q3), t3 = _mm256_unpackhi_ps(q2, q3);
    return {Unit8(_mm256_shuffle_ps(t0, t2, 0x44)), Unit8(_mm256_shuffle_ps(t0, t2, 0xEE)),
            Unit8(_mm256_shuffle_ps(t1, t3, 0x44))};
}

// Eight values truncated and saturated to bytes, stored in order.
__attribute__((target("avx2"), always_inline)) inline void Store8(__m256 v, uint8_t* out) {
    // Truncates toward zero like the reference's int32_t cast. The two saturating packs clamp to
    // 0..255 as Byte does, and only the low 8 bytes of the doubled pack are stored.
    const __m256i i = _mm256_cvttps_epi32(v);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

__attribute__((target("avx2"))) void Yuv420RowsAvx2(const float* first, const float* second, size_t width,
                                                    const RgbToYuv& k, uint8_t* lumaFirst, uint8_t* lumaSecond,
                                                    uint8_t* cb, uint8_t* cr) {
    const __m256 yr = _mm256_set1_ps(k.yr), yg = _mm256_set1_ps(k.yg), yb = _mm256_set1_ps(k.yb);
    const __m256 yOffset = _mm256_set1_ps(k.yOffset), cOffset = _mm256_set1_ps(k.cOffset);
    const __m256 br = _mm256_set1_ps(k.br), bg = _mm256_set1_ps(k.bg), bb = _mm256_set1_ps(k.bb);
    const __m256 rr = _mm256_set1_ps(k.rr), rg = _mm256_set1_ps(k.rg), rb = _mm256_set1_ps(k.rb);
    size_t x = 0;
    // Each step takes sixteen pixels of both rows, making eight chroma samples, one vector's
    // worth.
    for (; x + 16 <= width; x += 16) {
        const Planes a0 = Load8(first + 4 * x), a1 = Load8(first + 4 * x + 32);
        const Planes b0 = Load8(second + 4 * x), b1 = Load8(second + 4 * x + 32);
        Store8(Weighted(a0.r, a0.g, a0.b, yr, yg, yb, yOffset), lumaFirst + x);
        Store8(Weighted(a1.r, a1.g, a1.b, yr, yg, yb, yOffset), lumaFirst + x + 8);
        Store8(Weighted(b0.r, b0.g, b0.b, yr, yg, yb, yOffset), lumaSecond + x);
        Store8(Weighted(b1.r, b1.g, b1.b, yr, yg, yb, yOffset), lumaSecond + x + 8);
        // Rows are summed per column, then Pairs adds adjacent columns, the reference's order.
        const __m256 sr = Pairs(_mm256_add_ps(a0.r, b0.r), _mm256_add_ps(a1.r, b1.r));
        const __m256 sg = Pairs(_mm256_add_ps(a0.g, b0.g), _mm256_add_ps(a1.g, b1.g));
        const __m256 sb = Pairs(_mm256_add_ps(a0.b, b0.b), _mm256_add_ps(a1.b, b1.b));
        Store8(Weighted(sr, sg, sb, br, bg, bb, cOffset), cb + x / 2);
        Store8(Weighted(sr, sg, sb, rr, rg, rb, cOffset), cr + x / 2);
    }
    // x is a multiple of 16, so the reference resumes at chroma sample x / 2 and handles any odd
    // last column; width 37 ends the loop at x = 32, leaving samples 16 .. 18.
    Yuv420Pixels(first, second, width, x / 2, (width + 1) / 2, k, lumaFirst, lumaSecond, cb, cr);
}

}  // namespace

// Runs the reference when AVX2 forms are off, otherwise one of six AVX2 instances chosen by store
// kind and chroma widening.
void YuvRowToRgba(const YuvRow& row, size_t width, const YuvToRgb& k, float* out, cpu::VectorLevel forms, bool frame) {
    if (!cpu::avx2Forms(forms)) {
        YuvPixels(row, 0, width, k, out);
        return;
    }
    // Streaming needs 32-byte aligned rows; an unaligned frame row uses ordinary stores, with the
    // same bits.
    const bool stream = frame && reinterpret_cast<uintptr_t>(out) % 32 == 0;
    // The widening is chosen once per row, so each instance's loop has no branch on it.
    const Widening chroma = !row.halfWidthChroma ? Widening::kNone
                            : row.leftChroma     ? Widening::kLeft
                                                 : Widening::kCentre;
    switch (chroma) {
    case Widening::kCentre:
        return stream ? YuvRowAvx2<true, Widening::kCentre>(row, width, k, out)
                      : YuvRowAvx2<false, Widening::kCentre>(row, width, k, out);
    case Widening::kLeft:
        return stream ? YuvRowAvx2<true, Widening::kLeft>(row, width, k, out)
                      : YuvRowAvx2<false, Widening::kLeft>(row, width, k, out);
    case Widening::kNone:
        return stream ? YuvRowAvx2<true, Widening::kNone>(row, width, k, out)
                      : YuvRowAvx2<false, Widening::kNone>(row, width, k, out);
    }
}

void RgbaRowsToYuv420(const float* first, const float* second, size_t width, const RgbToYuv& k, uint8_t* lumaFirst,
                      uint8_t* lumaSecond, uint8_t* cb, uint8_t* cr, cpu::VectorLevel forms) {
    if (cpu::avx2Forms(forms))
        Yuv420RowsAvx2(first, second, width, k, lumaFirst, lumaSecond, cb, cr);
    else
        Yuv420Pixels(first, second, width, 0, (width + 1) / 2, k, lumaFirst, lumaSecond, cb, cr);
}

namespace {
// Converts whole groups of eight and returns how many it did (a multiple of 8); the caller
// finishes the rest.
__attribute__((target("avx,f16c"))) size_t HalvesToFloatsF16C(const uint16_t* in, size_t n, float* out) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
    return i;
}
// _MM_FROUND_TO_NEAREST_INT rounds to nearest, ties to even.
__attribute__((target("avx,f16c"))) size_t FloatsToHalvesF16C(const float* in, size_t n, uint16_t* out) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT));
    return i;
}
}  // namespace

void HalvesToFloats(const uint16_t* in, size_t n, float* out, cpu::VectorLevel forms) {
    // Without F16C, i starts at 0 and the per-value conversion does all n; with it, only the last
    // n % 8.
    size_t i = cpu::f16cForms(forms) ? HalvesToFloatsF16C(in, n, out) : 0;
    for (; i < n; ++i) out[i] = metal::halfBitsToFloat(in[i]);
}

void FloatsToHalves(const float* in, size_t n, uint16_t* out, cpu::VectorLevel forms) {
    size_t i = cpu::f16cForms(forms) ? FloatsToHalvesF16C(in, n, out) : 0;
    for (; i < n; ++i) out[i] = metal::floatToHalfBits(in[i]);
}

}  // namespace mediaio
