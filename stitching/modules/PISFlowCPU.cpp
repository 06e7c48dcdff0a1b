// Patch inverse search on the CPU: structure-tensor row sums, patch cost, forward search, reverse
// sweep and densification. See PISFlowCPU.h for the steps and the parallel form.
//
// The order of operations and every constant follow the search as tuned for the seam strips:
// thresholds are in grey levels 0..255 (costs are residual variances, derivatives are the
// unnormalised 3 x 3 Sobel of those grey levels).
#include "modules/PISFlowCPU.h"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "config/CpuParallel.h"
#include "cpu/CpuFeatures.h"
#include "thread/ThreadScratch.h"

namespace stitching_modules {
namespace {

// Cost given to a patch that cannot be placed or that has fewer than 16 valid samples; it is far
// above kOkCost, so such an evaluation always counts as failed.
constexpr float kFailCost = 1e10f;
// An evaluation succeeds only when its cost is strictly below this, so a cost of 1e5 or more fails
// even when the patch could be placed.
constexpr float kOkCost = 1e5f;
// Fewest template rows a vertically clipped patch may keep before the placement is rejected.
constexpr int kMinRows = 2;

// Placement of patch (row, col) at flow (u, v): fills both rectangles and the bilinear weights.
// Returns false when the patch cannot be placed.
bool PlacePatch(int row, int col, float u, float v, int patch_rows, int level_h, int level_w, int P, int S,
                int min_rows, StitchRect& tr, StitchRect& gr, float w[4]) {
    // The placement is checked only as floats, before any pointer is formed, so a non-finite flow
    // is rejected first.
    if (!std::isfinite(u) || !std::isfinite(v)) return false;  // a broken flow never indexes memory
    const int x0 = S * col;
    const int y0 = S * row;
    // The last patch row runs to the bottom of the level: with level_h 30, P 8 and S 4 there are 6
    // patch rows, and the last starts at 20 with height 10.
    const int ph = (row == patch_rows - 1) ? level_h - y0 : P;
    tr = {x0, y0, P, ph};
    const float xu = static_cast<float>(x0) + u;
    // Horizontally a patch is never clipped; it is rejected when its shifted left edge, or later
    // its full width, leaves the level.
    if (xu < 0.f || xu >= static_cast<float>(level_w)) return false;
    const float py = static_cast<float>(y0) + v;
    int m = 0;
    int tgt_top = static_cast<int>(std::floor(py));
    if (py < 0.f) {
        // Above the top, the m rows that fall outside are cut from the top of the template and the
        // target starts at row 0: with v -2.5 at y0 0, m is ceil(2.5 - 1e-5) = 3, so the template
        // starts at row 3 and keeps ph - 3 rows. The 1e-5 stops a whole-number py from cutting one
        // row too many.
        m = static_cast<int>(std::ceil(std::fabs(static_cast<double>(py)) - 1e-5));
        tr.top = y0 + m;
        tgt_top = 0;
    } else if (py > static_cast<float>(level_h - ph)) {
        // Below the bottom, the overhang is cut from the height and the template top stays: with
        // level_h 30, y0 16, ph 8 and v 7.5, py is 23.5, m is 24 - 22 = 2 and 6 rows remain.
        m = static_cast<int>(std::ceil(static_cast<double>(py) - 1e-5)) - (level_h - ph);
    }
    const int h = ph - m;
    // After clipping, fewer than min_rows rows (kMinRows, 2, in the search) reject the patch.
    if (h < min_rows) return false;
    tr.height = h;
    const int tgt_left = static_cast<int>(std::floor(xu));
    // The target rectangle must fit the level's width, from its floored left edge to left + P.
    if (tgt_left < 0 || tgt_left + P > level_w) return false;
    // The target rectangle has the clipped height h, so it covers the same rows as the clipped
    // template.
    gr = {tgt_left, tgt_top, P, h};
    // Interpolation weights from the fractional position.
    float px = xu;
    // The vertical fraction is taken at the clipped template top; this differs from py by the
    // whole number m, so fy is the same fraction of v. In the example above, 3 + (-2.5) = 0.5
    // gives fy 0.5.
    float pyy = static_cast<float>(tr.top) + v;
    if (std::isnan(px)) px = 0.f;
    if (std::isnan(pyy)) pyy = 0.f;
    // The clamps keep the fractions inside the level; they do not move the rectangles.
    px = std::clamp(px, 0.f, static_cast<float>(level_w - 1));
    pyy = std::clamp(pyy, 0.f, static_cast<float>(level_h - 1));
    const float fx = px - std::floor(px);
    const float fy = pyy - std::floor(pyy);
    // These are the bilinear weights of the top-left, top-right, bottom-left and bottom-right
    // target pixels, and they sum to 1.
    w[0] = (1.f - fx) * (1.f - fy);
    w[1] = fx * (1.f - fy);
    w[2] = (1.f - fx) * fy;
    w[3] = fx * fy;
    return true;
}

// std::round (halves away from zero) without the library call, for the gradients (whole numbers
// or near them, far below 2^23): truncation, one step away from zero where the remainder is at
// least one half, the sign of x kept (-0.3 gives -0). Anything else goes to std::round.
inline float RoundHalfAway(float x) {
    // The negated test also sends NaN to std::round, along with every value of magnitude 2^23 or
    // more.
    if (!(std::fabs(x) < 8388608.f)) return std::round(x);
    // The int cast truncates toward zero: 2.7 gives 2 and -2.7 gives -2.
    float t = static_cast<float>(static_cast<int>(x));
    // 2.5 becomes 3 and -2.5 becomes -3, as std::round gives.
    if (std::fabs(x - t) >= 0.5f) t += std::copysign(1.f, x);
    // copysign restores the sign that the integer lost, so -0.3 truncates to 0 and returns -0.
    return std::copysign(t, x);
}

// The end of a patch's cost from its sums: the mean-normalised gradient and the residual variance.
template <bool kGrad>
inline float PatchCostFromSums(float* gx, float* gy, float sx, float sy, int n, double sum_d, double sum_d2,
                               float acc_x, float acc_y, float lambda) {
    if constexpr (kGrad) {
        // A patch without samples has no gradient; only a patch with samples is mean-normalised.
        if (n > 0) {
            // Subtracts each derivative sum times the mean residual, sum_d / n. The derivative
            // sums sx and sy are the patch's precomputed sums, not sums over the valid pixels
            // only.
            acc_x -= sx * static_cast<float>(sum_d) / static_cast<float>(n);
            acc_y -= sy * static_cast<float>(sum_d) / static_cast<float>(n);
        }
        *gx = acc_x;
        *gy = acc_y;
    }
    // The gradient is written before this test, so a patch with too few samples still reports its
    // gradient but fails on cost.
    if (n < 16) return kFailCost;
    const double dn = n;
    // The cost is ((1 - lambda) * sum_d2 + lambda * (sum_d2 - sum_d^2 / n)) / n. With lambda 1 it
    // is the residual variance: 16 residuals all equal to 3 give (144 - 48 * 48 / 16) / 16 = 0, so
    // a uniform brightness offset costs nothing.
    return static_cast<float>(((1.0 - lambda) * sum_d2 + lambda * (sum_d2 - sum_d * sum_d / dn)) / dn);
}

// Mean-normalised residual cost over the two rectangles; with gradients also the residual
// gradient (gx, gy) of the inverse-compositional step.
template <bool kGrad, bool kRounded = false>
float PatchCostMeanNorm(float* gx, float* gy, float sx, float sy, const uint8_t* tmpl, const uint8_t* tgt,
                        const float* ix, const float* iy, int gray_stride, int grad_stride, const StitchRect& tr,
                        const StitchRect& gr, const float w[4], float lambda, const uint8_t* tmask,
                        const uint8_t* gmask) {
    int n = 0;
    double sum_d = 0.0, sum_d2 = 0.0;
    float acc_x = 0.f, acc_y = 0.f;
    // The loops span the template rectangle; the target rectangle has the same size, so one (r, c)
    // indexes both.
    const int W = tr.width, H = tr.height;
    for (int r = 0; r < H; ++r) {
        const uint8_t* trow = tmpl + static_cast<size_t>(tr.top + r) * gray_stride + tr.left;
        const uint8_t* grow = tgt + static_cast<size_t>(gr.top + r) * gray_stride + gr.left;
        const uint8_t* tmrow = tmask ? tmask + static_cast<size_t>(tr.top + r) * gray_stride + tr.left : nullptr;
        const uint8_t* gmrow = gmask ? gmask + static_cast<size_t>(gr.top + r) * gray_stride + gr.left : nullptr;
        const bool last_row = (r == H - 1);
        for (int c = 0; c < W; ++c) {
            // Mask bytes below 128 mark invalid pixels; an invalid template pixel is skipped
            // entirely and adds nothing to n.
            if (tmrow && tmrow[c] < 128) continue;
            // The last row and the last column have no bilinear neighbours inside the rectangle,
            // so they use the whole target pixel without interpolation.
            const bool edge = last_row || c == W - 1;
            if (gmrow) {
                if (gmrow[c] < 128) continue;
                // An interior sample needs all four target pixels that the bilinear blend reads to
                // be valid.
                if (!edge && (gmrow[c + 1] < 128 || gmrow[c + gray_stride] < 128 || gmrow[c + gray_stride + 1] < 128))
                    continue;
            }
            float d;
            if (edge) {
                d = static_cast<float>(grow[c]) - static_cast<float>(trow[c]);
            } else {
                d = w[0] * grow[c] + w[1] * grow[c + 1] + w[2] * grow[c + gray_stride] +
                    w[3] * grow[c + gray_stride + 1] - static_cast<float>(trow[c]);
            }
            ++n;
            sum_d += d;
            sum_d2 += static_cast<double>(d) * d;
            if constexpr (kGrad) {
                const size_t gi = static_cast<size_t>(tr.top + r) * grad_stride + tr.left + c;
                // With kRounded the derivative planes are already rounded; otherwise each
                // derivative is rounded here, at the template position, on every evaluation.
                acc_x += (kRounded ? ix[gi] : RoundHalfAway(ix[gi])) * d;
                acc_y += (kRounded ? iy[gi] : RoundHalfAway(iy[gi])) * d;
            }
        }
    }
    return PatchCostFromSums<kGrad>(gx, gy, sx, sy, n, sum_d, sum_d2, acc_x, acc_y, lambda);
}

#if defined(__SSE2__)
// Loads eight bytes into the low half of the register and zeroes the upper half.
inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// Eight bytes as two sets of four floats.
inline void Widen8(__m128i b, __m128& lo, __m128& hi) {
    const __m128i zero = _mm_setzero_si128();
    // Bytes are zero-extended to 16 and then 32 bits, so grey values 0..255 convert to floats
    // exactly.
    const __m128i b16 = _mm_unpacklo_epi8(b, zero);
    lo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(b16, zero));
    hi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(b16, zero));
}

// The cost of a patch eight pixels wide (the search's patches): a row's residuals and its valid
// pixels for all eight columns at once, each residual with the float operations of the one-pixel
// form in the same order, then the sums pixel by pixel in the one-pixel form's order. Same bits.
// Only the patch's own bytes are read (the right neighbours come from shifting the row).
template <bool kGrad, bool kRounded>
float PatchCostMeanNorm8(float* gx, float* gy, float sx, float sy, const uint8_t* tmpl, const uint8_t* tgt,
                         const float* ix, const float* iy, int gray_stride, int grad_stride, const StitchRect& tr,
                         const StitchRect& gr, const float w[4], float lambda, const uint8_t* tmask,
                         const uint8_t* gmask) {
    int n = 0;
    double sum_d = 0.0, sum_d2 = 0.0;
    float acc_x = 0.f, acc_y = 0.f;
    // Without a template mask every lane starts valid; only each byte's top bit matters later.
    const __m128i all = _mm_set1_epi8(-1);
    // Lane 7 is the patch's edge column, whose validity, as in the one-pixel form, needs only its
    // own target mask byte.
    const __m128i last_col = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128 w0 = _mm_set1_ps(w[0]), w1 = _mm_set1_ps(w[1]), w2 = _mm_set1_ps(w[2]), w3 = _mm_set1_ps(w[3]);
    const int H = tr.height;
    for (int r = 0; r < H; ++r) {
        const size_t to = static_cast<size_t>(tr.top + r) * gray_stride + tr.left;
        const size_t go = static_cast<size_t>(gr.top + r) * gray_stride + gr.left;
        alignas(16) float d[8];
        __m128 tlo, thi, glo, ghi;
        Widen8(Load8(tmpl + to), tlo, thi);
        const __m128i g8 = Load8(tgt + go);
        Widen8(g8, glo, ghi);
        // A byte of 128 or more (top bit set) marks a valid pixel.
        __m128i valid = tmask ? Load8(tmask + to) : all;
        // The last row uses plain differences and only the target's own mask, as the one-pixel
        // form does for its edge row.
        if (r == H - 1) {
            _mm_store_ps(d, _mm_sub_ps(glo, tlo));
            _mm_store_ps(d + 4, _mm_sub_ps(ghi, thi));
            if (gmask) valid = _mm_and_si128(valid, Load8(gmask + go));
        } else {
            const __m128i n8 = Load8(tgt + go + gray_stride);
            __m128 rlo, rhi, nlo, nhi, nrlo, nrhi;
            // A one-byte shift brings each lane's right neighbour into line. Lane 7 receives zero
            // from the shift, and its residual is replaced just after.
            Widen8(_mm_srli_si128(g8, 1), rlo, rhi);
            Widen8(n8, nlo, nhi);
            Widen8(_mm_srli_si128(n8, 1), nrlo, nrhi);
            // The additions are in the same order as the one-pixel form (w0 g + w1 right) + w2
            // below + w3 below-right, then the template is subtracted, so the float results match
            // bit for bit.
            auto blend = [&](__m128 g, __m128 gr_, __m128 gn, __m128 gnr, __m128 t) {
                return _mm_sub_ps(
                    _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(w0, g), _mm_mul_ps(w1, gr_)), _mm_mul_ps(w2, gn)),
                               _mm_mul_ps(w3, gnr)),
                    t);
            };
            _mm_store_ps(d, blend(glo, rlo, nlo, nrlo, tlo));
            _mm_store_ps(d + 4, blend(ghi, rhi, nhi, nrhi, thi));
            // The edge column uses the plain difference, as in the one-pixel form; this also keeps
            // the read within the patch's eight bytes.
            d[7] = static_cast<float>(tgt[go + 7]) - static_cast<float>(tmpl[to + 7]);  // the edge column
            if (gmask) {
                const __m128i m0 = Load8(gmask + go), m1 = Load8(gmask + go + gray_stride);
                // ANDing the right, below and below-right mask bytes leaves the top bit set only
                // where all three are 128 or more.
                const __m128i around = _mm_and_si128(_mm_and_si128(_mm_srli_si128(m0, 1), m1), _mm_srli_si128(m1, 1));
                // last_col exempts lane 7 from the neighbour test, and m0 adds the pixel's own
                // mask byte.
                valid = _mm_and_si128(valid, _mm_and_si128(m0, _mm_or_si128(around, last_col)));
            }
        }
        // movemask collects each byte's top bit; the low eight bits are the eight columns.
        const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(valid)) & 0xffu;
        const size_t gi = static_cast<size_t>(tr.top + r) * grad_stride + tr.left;
        // Sums are added column by column in the one-pixel form's order, so the double sums round
        // identically.
        for (int c = 0; c < 8; ++c) {
            if (!((bits >> c) & 1u)) continue;
            ++n;
            sum_d += d[c];
            sum_d2 += static_cast<double>(d[c]) * d[c];
            if constexpr (kGrad) {
                acc_x += (kRounded ? ix[gi + c] : RoundHalfAway(ix[gi + c])) * d[c];
                acc_y += (kRounded ? iy[gi + c] : RoundHalfAway(iy[gi + c])) * d[c];
            }
        }
    }
    return PatchCostFromSums<kGrad>(gx, gy, sx, sy, n, sum_d, sum_d2, acc_x, acc_y, lambda);
}
#endif

// The eight-column form runs unless the vector forms are off (decided when the library is loaded).
const bool kEightColumnForm = cpu::sseForms();

// The cost in the eight-column form where the patch is eight pixels wide.
template <bool kGrad, bool kRounded>
float PatchCost(float* gx, float* gy, float sx, float sy, const uint8_t* tmpl, const uint8_t* tgt, const float* ix,
                const float* iy, int gray_stride, int grad_stride, const StitchRect& tr, const StitchRect& gr,
                const float w[4], float lambda, const uint8_t* tmask, const uint8_t* gmask) {
#if defined(__SSE2__)
    // Only patches exactly eight wide take the vector form, and only when the vector forms are
    // enabled; any other width uses the one-pixel form.
    if (tr.width == 8 && kEightColumnForm)
        return PatchCostMeanNorm8<kGrad, kRounded>(gx, gy, sx, sy, tmpl, tgt, ix, iy, gray_stride, grad_stride, tr, gr,
                                                   w, lambda, tmask, gmask);
#endif
    return PatchCostMeanNorm<kGrad, kRounded>(gx, gy, sx, sy, tmpl, tgt, ix, iy, gray_stride, grad_stride, tr, gr, w,
                                              lambda, tmask, gmask);
}

}  // namespace

PisLevel MakePisLevel(const PisSettings& s, int level_index, int level_w, int level_h) {
    PisLevel lv;
    lv.level_index = level_index;
    lv.level_w = level_w;
    lv.level_h = level_h;
    // patch_cols is (level_w - P) / S + 1 in unsigned division: a width of 800 with P 8 and S 4
    // gives 199 columns.
    lv.patch_cols =
        static_cast<int>(static_cast<unsigned>(level_w - s.patch_size) / static_cast<unsigned>(s.patch_stride) + 1u);
    // With a height of 30, P 8 and S 4 this gives 6 rows, the last stretched to 10 rows by
    // PlacePatch.
    lv.patch_rows =
        static_cast<int>(static_cast<unsigned>(level_h - s.patch_size) / static_cast<unsigned>(s.patch_stride) + 1u);
    return lv;
}

bool COMPUTE_PATCH_MEAN_NORM(float& gx, float& gy, float& cost, const uint8_t* tmpl_gray, const uint8_t* tgt_gray,
                             const float* grad_x, const float* grad_y, float sx, float sy, int row, int col, float u,
                             float v, int patch_cols, int patch_rows, int level_h, int level_w, int P, int S,
                             int min_rows, int gray_stride, int grad_stride, StitchRect& tmpl_rect,
                             StitchRect& tgt_rect, float lambda, const uint8_t* tmpl_mask, const uint8_t* tgt_mask) {
    (void)patch_cols;
    float w[4];
    // A rejected placement leaves gx and gy untouched; only the cost is set.
    if (!PlacePatch(row, col, u, v, patch_rows, level_h, level_w, P, S, min_rows, tmpl_rect, tgt_rect, w)) {
        cost = kFailCost;
        return false;
    }
    // kRounded is false here, so every derivative is rounded per pixel on each call.
    cost = PatchCost<true, false>(&gx, &gy, sx, sy, tmpl_gray, tgt_gray, grad_x, grad_y, gray_stride, grad_stride,
                                  tmpl_rect, tgt_rect, w, lambda, tmpl_mask, tgt_mask);
    // True only when the cost is below kOkCost; a placed patch with fewer than 16 samples
    // therefore returns false.
    return cost < kOkCost;
}

bool COMPUTE_SSD_NO_BORDER(float& cost, const uint8_t* tmpl_gray, const uint8_t* tgt_gray, int row, int col, float u,
                           float v, int patch_cols, int patch_rows, int level_h, int level_w, int P, int S,
                           int min_rows, int gray_stride, StitchRect& tmpl_rect, StitchRect& tgt_rect, float lambda,
                           const uint8_t* tmpl_mask, const uint8_t* tgt_mask) {
    (void)patch_cols;
    float w[4];
    if (!PlacePatch(row, col, u, v, patch_rows, level_h, level_w, P, S, min_rows, tmpl_rect, tgt_rect, w)) {
        cost = kFailCost;
        return false;
    }
    // Cost only: no derivatives are read and the gradient pointers are null.
    cost = PatchCost<false, false>(nullptr, nullptr, 0.f, 0.f, tmpl_gray, tgt_gray, nullptr, nullptr, gray_stride, 0,
                                   tmpl_rect, tgt_rect, w, lambda, tmpl_mask, tgt_mask);
    return cost < kOkCost;
}

bool ComputePatchCostOnePixel(float& gx, float& gy, float& cost, const uint8_t* tmpl_gray, const uint8_t* tgt_gray,
                              const float* grad_x, const float* grad_y, float sx, float sy, int row, int col, float u,
                              float v, int patch_rows, int level_h, int level_w, int P, int S, int min_rows,
                              int gray_stride, int grad_stride, float lambda, const uint8_t* tmpl_mask,
                              const uint8_t* tgt_mask) {
    float w[4];
    StitchRect tr, gr;
    if (!PlacePatch(row, col, u, v, patch_rows, level_h, level_w, P, S, min_rows, tr, gr, w)) {
        cost = kFailCost;
        return false;
    }
    // Always the one-pixel form, whatever the width. A null grad_x selects the cost-only variant,
    // which leaves gx and gy unwritten.
    cost = grad_x ? PatchCostMeanNorm<true>(&gx, &gy, sx, sy, tmpl_gray, tgt_gray, grad_x, grad_y, gray_stride,
                                            grad_stride, tr, gr, w, lambda, tmpl_mask, tgt_mask)
                  : PatchCostMeanNorm<false>(nullptr, nullptr, 0.f, 0.f, tmpl_gray, tgt_gray, nullptr, nullptr,
                                             gray_stride, 0, tr, gr, w, lambda, tmpl_mask, tgt_mask);
    return cost < kOkCost;
}

float ClampPatchFlowComponent(float c, int level_index) {
    // The limit grows with the level: ±8 at level 0 and ±16 at level 1, keeping the sign of the
    // component.
    const float limit = 8.f * static_cast<float>(level_index + 1);
    if (std::fabs(c) > limit) return std::copysign(limit, c);
    return c;
}

// ---------------------------------------------------------------------------------------------
// Row and patch sums

void PrecomputeStructureTensorHorCPU(const PisSettings& s, const PisLevel& lv, const float* grad_x, const float* grad_y,
                                     int grad_stride, const RowStatsPlanes& out) {
    const int P = s.patch_size, S = s.patch_stride;
    const int W = lv.level_w, H = lv.level_h;
    // Each row's sums come from a window of P derivatives that slides one pixel at a time, adding
    // the entering pixel and removing the leaving one.
    auto do_row = [&](int y) {
        const float* gx = grad_x + static_cast<size_t>(y) * grad_stride;
        const float* gy = grad_y + static_cast<size_t>(y) * grad_stride;
        float sxx = 0.f, syy = 0.f, sxy = 0.f, sx = 0.f, sy = 0.f;
        for (int x = 0; x < P; ++x) {
            sxx += gx[x] * gx[x];
            syy += gy[x] * gy[x];
            sxy += gx[x] * gy[x];
            sx += gx[x];
            sy += gy[x];
        }
        const size_t o = static_cast<size_t>(y) * out.stride;
        auto store = [&](int col) {
            out.sum_ixx[o + col] = sxx;
            out.sum_iyy[o + col] = syy;
            out.sum_ixy[o + col] = sxy;
            out.sum_ix[o + col] = sx;
            out.sum_iy[o + col] = sy;
        };
        // Column 0 holds the window starting at x 0; it is stored before any slide.
        store(0);
        for (int x = 0; x < W - P; ++x) {
            const int a = x + P;
            sxx += gx[a] * gx[a];
            sxx -= gx[x] * gx[x];
            syy += gy[a] * gy[a];
            syy -= gy[x] * gy[x];
            sxy += gx[a] * gy[a];
            sxy -= gx[x] * gy[x];
            sx += gx[a];
            sx -= gx[x];
            sy += gy[a];
            sy -= gy[x];
            // After x + 1 slides the window starts at x + 1, and it is stored when that start is a
            // multiple of S. With P 8 and S 4, the window 4..11 goes to column 1 and the window
            // 8..15 to column 2.
            if ((x + 1) % S == 0) store((x + 1) / S);
        }
    };
    // Fixed bands of 4 rows: each row is independent.
    const int band = 4;
    // Ceil division, so a partial last band still covers the remaining rows: 30 rows give 8 tasks.
    const int tasks = (H + band - 1) / band;
    ParallelTasks(tasks, [&](int t) {
        for (int y = t * band; y < std::min(H, (t + 1) * band); ++y) do_row(y);
    });
}

void PrecomputeStructureTensorVerCPU(const PisSettings& s, const PisLevel& lv, const RowStatsPlanes& rows,
                                     const PatchStatsPlanes& out) {
    const int P = s.patch_size, S = s.patch_stride;
    // Each patch adds the row sums of its P rows from S * j, taken at its own column i. The last
    // patch row sums only P rows, not the stretched height that PlacePatch gives it.
    for (int i = 0; i < lv.patch_cols; ++i) {
        for (int j = 0; j < lv.patch_rows; ++j) {
            float ix = 0.f, iy = 0.f, ixx = 0.f, iyy = 0.f, ixy = 0.f;
            for (int y = S * j; y < S * j + P; ++y) {
                const size_t r = static_cast<size_t>(y) * rows.stride + i;
                ix += rows.sum_ix[r];
                iy += rows.sum_iy[r];
                ixx += rows.sum_ixx[r];
                iyy += rows.sum_iyy[r];
                ixy += rows.sum_ixy[r];
            }
            const size_t o = static_cast<size_t>(j) * out.stride + i;
            out.sum_ix[o] = ix;
            out.sum_iy[o] = iy;
            out.sum_ixx[o] = ixx;
            out.sum_iyy[o] = iyy;
            out.sum_ixy[o] = ixy;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Search

namespace {

// w is a hypothesis's weight, 1 / max(cost, 1), so costs at or below 1 all get weight 1; (u, v) is
// its flow.
struct Hyp {
    float w, u, v;
};

class PatchSearch {
public:
    // round_x, round_y: the template derivatives rounded (RoundHalfAway) once for all the
    // evaluations, in grad_stride rows; null where only EvalSsd is used.
    PatchSearch(const PisSettings& s, const PisLevel& lv, const PisPlanes& p, const float* round_x = nullptr,
                const float* round_y = nullptr)
        : s_(s), lv_(lv), p_(p), round_x_(round_x), round_y_(round_y) {
        // With pyramid_depth 2, A is 0.5 at level 0 and 1 at level 1. This makes umax_ 0.1 and
        // 0.2, and vmin_ -0.1 and -0.2.
        const float A = std::ldexp(1.f, lv.level_index + 2 - s.pyramid_depth) * 0.5f;
        umax_ = 0.2f * A;
        vmin_ = -0.2f * A;
        // Half the iteration budget, rounded down: a budget of 13 gives 6 Gauss-Newton steps.
        iters_ = static_cast<int>(std::floor(s.iter_budget * 0.5));
    }

    // Evaluation with gradients of the current patch (COMPUTE_PATCH_MEAN_NORM).
    bool Eval(int i, int j, float u, float v, float& cost, float& gx, float& gy) const {
        StitchRect tr, gr;
        float w[4];
        if (!Place(i, j, u, v, tr, gr, w)) {
            cost = kFailCost;
            return false;
        }
        // Patch sums are stored by patch row j and column i in grid_stride rows.
        const size_t idx = static_cast<size_t>(j) * p_.grid_stride + i;
        // lambda 1 makes the cost the residual variance; the derivatives come pre-rounded from
        // round_x_ and round_y_.
        cost =
            PatchCost<true, true>(&gx, &gy, p_.sum_ix[idx], p_.sum_iy[idx], p_.tmpl_gray, p_.tgt_gray, round_x_,
                                  round_y_, p_.gray_stride, p_.grad_stride, tr, gr, w, 1.0f, p_.tmpl_mask, p_.tgt_mask);
        return cost < kOkCost;
    }
    // COMPUTE_SSD_NO_BORDER.
    bool EvalSsd(int i, int j, float u, float v, float& cost) const {
        StitchRect tr, gr;
        float w[4];
        if (!Place(i, j, u, v, tr, gr, w)) {
            cost = kFailCost;
            return false;
        }
        cost = PatchCost<false, true>(nullptr, nullptr, 0.f, 0.f, p_.tmpl_gray, p_.tgt_gray, nullptr, nullptr,
                                      p_.gray_stride, 0, tr, gr, w, 1.0f, p_.tmpl_mask, p_.tgt_mask);
        return cost < kOkCost;
    }
    bool Place(int i, int j, float u, float v, StitchRect& tr, StitchRect& gr, float w[4]) const {
        return PlacePatch(j, i, u, v, lv_.patch_rows, lv_.level_h, lv_.level_w, s_.patch_size, s_.patch_stride,
                          kMinRows, tr, gr, w);
    }

    // List rules shared by the left and upper neighbours.
    void NeighbourLists(std::vector<Hyp>& hyps, float B, float xn, float un, float vn) const {
        // delta is how far the neighbour's cost is below the current best.
        const float delta = B - xn;
        const float q = 0.2f * B;
        const float eps = s_.cost_eps;
        // A neighbour that beats B by at least a fifth of B, within eps, replaces the whole list.
        // With B 100, a neighbour cost of 75 replaces the list.
        if (delta >= q || std::fabs(delta - q) < eps) {
            hyps.clear();
            hyps.push_back({1.f / std::max(xn, 1.f), un, vn});
        } else if (std::fabs(delta) <= q || std::fabs(q - std::fabs(delta)) < eps) {
            hyps.push_back({1.f / std::max(xn, 1.f), un, vn});
        }
    }

    void Forward(int i, int j, std::vector<Hyp>& hyps) const {
        const int k = lv_.level_index;
        const int P = s_.patch_size, S = s_.patch_stride;
        const float sigma = static_cast<float>(p_.sigma);
        const float eps = s_.cost_eps;
        // The patch grid is shared with the neighbours' Forward and Backward calls, which read
        // patch_u and patch_v at neighbouring indices.
        const size_t idx = static_cast<size_t>(j) * p_.grid_stride + i;
        hyps.clear();
        auto put = [&](float u, float v) {
            p_.patch_u[idx] = u;
            p_.patch_v[idx] = v;
        };

        // 1. Initial flow.
        float ui = 0.f, vi = 0.f;
        // The first level searched starts from zero flow; later levels read the carried-up dense
        // flow at the patch centre.
        if (k != 0) {
            const size_t fi = static_cast<size_t>(S * j + P / 2) * p_.flow_stride + (S * i + P / 2);
            ui = p_.init_u[fi];
            vi = p_.init_v[fi];
        }
        float cu = ui, cv = vi;
        // The starting flow is stored at once, so the grid holds a value for this patch even
        // before the search ends.
        put(cu, cv);

        // 2. Inverse Hessian.
        const float a = p_.sum_ixx[idx], d = p_.sum_iyy[idx], b = p_.sum_ixy[idx];
        const float sy = p_.sum_iy[idx];
        float det = a * d - b * b;
        // Any |det| below 0.001, including a negative one, is replaced by +0.001, which bounds the
        // inverse's entries for flat or degenerate patches.
        if (std::fabs(det) < 0.001f) det = 0.001f;
        // The inverse of the symmetric tensor [[a, b], [b, d]], used by the Gauss-Newton step and
        // the flatness test.
        const float h00 = d / det, h01 = -b / det, h10 = -b / det, h11 = a / det;

        // 3. Initial cost.
        float C0 = kFailCost, gx = 0.f, gy = 0.f;
        const bool ok0 = Eval(i, j, ui, vi, C0, gx, gy);
        float B = C0;
        // E is a confidence that falls as the cost rises: a cost of 500 gives 1, and 1500 gives
        // about 0.37.
        float E = std::exp(-(C0 - 500.f) / 1000.f);

        // 4. Flat patch.
        const bool F = (std::fabs(sy) < 1000.f) && (std::fabs(h10 * gx + h11 * gy) < 0.05f);

        // 5. Short vertical hypotheses.
        {
            static const float kShort0[] = {-0.2f, 0.2f, 0.5f, 0.8f};
            static const float kShort1[] = {-0.4f, 0.5f, 1.0f, 1.5f, 2.0f};
            const float* cs = nullptr;
            int ncs = 0;
            // Candidates are multiples of sigma at u 0. Level 0 tries them only when the start
            // costs 500 or less, level 1 only when |vi| is below 2.2; a candidate wins only by
            // beating the best by more than 10.
            if (k == 0 && C0 <= 500.f) {
                cs = kShort0;
                ncs = 4;
            } else if (k == 1 && std::fabs(vi) < 2.2f) {
                cs = kShort1;
                ncs = 5;
            }
            for (int t = 0; t < ncs; ++t) {
                const float vc = cs[t] * sigma;
                float x = kFailCost, hx = 0.f, hy = 0.f;
                Eval(i, j, 0.f, vc, x, hx, hy);
                if (x + 10.f < B) {
                    B = x;
                    cu = 0.f;
                    cv = vc;
                }
            }
        }

        // 6. Long vertical hypotheses at the coarsest level for a poor start.
        if (k == 0 && C0 > 500.f) {
            static const float kLong[] = {1.f, 2.f, 3.f, 4.f, 6.f, 8.f};
            // revert starts as F. A flat patch returns to its initial flow unless some candidate
            // improves by more than 10 before the scan has stopped; jumped stays set once any cost
            // exceeds the best by more than 1000.
            bool stopped = false, jumped = false, revert = F;
            float hx = 0.f, hy = 0.f;
            for (float c : kLong) {
                const float vc = c * sigma;
                float x = kFailCost;
                Eval(i, j, 0.f, vc, x, hx, hy);
                const float e = std::exp(-(x - 500.f) / 1000.f);
                const bool improves = B > x + 10.f;
                if (improves && !stopped) revert = false;
                if (x - B > 1000.f) jumped = true;
                const bool was_stopped = stopped;
                bool restart = false;
                // A stopped scan restarts only while the confidence is below 1, no jump has
                // happened and the candidate costs under 125.
                if (stopped && E < 1.f && !jumped && x < 125.f) {
                    stopped = false;
                    restart = true;
                }
                if ((!was_stopped && improves) || (restart && !revert)) {
                    B = x;
                    cu = 0.f;
                    cv = vc;
                    E = e;
                    // After a take, the scan stops when the residual's vertical gradient times
                    // -sigma is below 0.1 or the candidate has reached 8.
                    if (hy * (-sigma) < 0.1f || std::fabs(vc) + eps > 8.f) stopped = true;
                }
                // The scan stops on a jump, on a rise of more than a tenth of the best, or on a
                // drop in confidence: more than 0.1, or more than 0.05 once confidence is below
                // 0.3.
                if (jumped || x - B > 0.1f * B || (E < 0.3f && E - e > 0.05f) || E - e > 0.1f) stopped = true;
                // While running, a candidate is also taken without a 10-point gain when its
                // confidence rises by more than 0.01, or when the best is above 5000 and the
                // candidate beats it by more than 100.
                if (!stopped && (e > E + 0.01f || (B > 5000.f && B > x + 100.f))) {
                    B = x;
                    cu = 0.f;
                    cv = vc;
                    E = e;
                }
            }
            if (revert) {
                cu = ui;
                cv = vi;
            }
        }
        // The long scan's choice is stored before the early return below, so a hopeless patch
        // still leaves it in the grid.
        put(cu, cv);

        // 7. Hopeless patch: keep what it has.
        if (B > 1e6f) return;

        // 8. Own hypothesis.
        hyps.push_back({1.f / std::max(B, 1.f), cu, cv});

        // 9. Left neighbour (final: columns are visited in order).
        if (i > 0 && ok0) {
            const float uL = p_.patch_u[idx - 1], vL = p_.patch_v[idx - 1];
            float xL = kFailCost, hx = 0.f, hy = 0.f;
            const bool okL = Eval(i, j, uL, vL, xL, hx, hy);
            // Neighbours whose horizontal flow exceeds umax_ give no hypothesis and are never
            // adopted.
            if (std::fabs(uL) <= umax_) {
                NeighbourLists(hyps, B, xL, uL, vL);
                // Taken only when it evaluates successfully and is lower by at least eps; the list
                // rule above has already compared it against the previous best.
                if (okL && xL < B && std::fabs(xL - B) >= eps) {
                    B = xL;
                    cu = uL;
                    cv = vL;
                }
            }
        }

        // 10. Upper neighbour: only a hypothesis.
        if (j > 0 && ok0) {
            const float uT = p_.patch_u[idx - p_.grid_stride], vT = p_.patch_v[idx - p_.grid_stride];
            float xT = kFailCost, hx = 0.f, hy = 0.f;
            // The upper flow never becomes the best directly; it can only enter the list and so
            // the weighted mean.
            Eval(i, j, uT, vT, xT, hx, hy);
            if (std::fabs(uT) <= umax_) NeighbourLists(hyps, B, xT, uT, vT);
        }

        // 11. Cost-weighted mean of the hypotheses.
        if (!hyps.empty()) {
            float W = 0.f, su = 0.f, sv = 0.f;
            for (const Hyp& h : hyps) W += h.w;
            // The weights sum to less than 1e-5 only when every hypothesis costs more than about
            // 1e5.
            if (W >= 1e-5f) {
                for (const Hyp& h : hyps) {
                    su += h.w * h.u;
                    sv += h.w * h.v;
                }
                const float ua = su / W, va = sv / W;
                float x = kFailCost, hx = 0.f, hy = 0.f;
                const bool ok = Eval(i, j, ua, va, x, hx, hy);
                // The mean is accepted when it costs at most 10 more than the best, so it may
                // replace a slightly better single hypothesis.
                if (ok && x - 10.f <= B) {
                    cu = ua;
                    cv = va;
                    B = x;
                }
            }
        }

        // 12. Gauss-Newton refinement.
        const float p0u = cu, p0v = cv;
        // G holds the last point kept. A point is kept only after its cost fell below the previous
        // one and the step computed from it passed the bounds.
        float Gu = p0u, Gv = p0v;
        float prev = kFailCost;
        float Xu = p0u, Xv = p0v;
        for (int n = 0; n < iters_; ++n) {
            float c = kFailCost, rx = 0.f, ry = 0.f;
            const bool ok = Eval(i, j, Xu, Xv, c, rx, ry);
            if (!ok) break;
            if (!(c < prev)) break;
            const float dec = prev - c;
            // The loop stops on a failed evaluation, on no decrease, or on a decrease no larger
            // than improve_eps.
            if (dec <= s_.improve_eps) break;
            // Inverse-compositional step: the new flow is the current flow minus H^-1 times the
            // residual gradient.
            const float nu = Xu - (h00 * rx + h01 * ry);
            const float nv = Xv - (h10 * rx + h11 * ry);
            // A step that would move v below vmin_ (in sigma units) or |u| beyond umax_ ends the
            // refinement without being taken.
            if (nv * sigma < vmin_ || std::fabs(nu) > umax_) break;
            // Once the cost is 50 or lower, a gain under 5 is not worth another step.
            if (prev <= 50.f && dec < 5.f) break;
            Gu = Xu;
            Gv = Xv;
            prev = c;
            Xu = nu;
            Xv = nv;
        }

        // 13. Keep a refinement that stays near its start.
        const float du = Gu - p0u, dv = Gv - p0v;
        // The refinement is kept only when it ends within P / 2 of where it began, which is 4
        // pixels for P 8.
        if (std::sqrt(du * du + dv * dv) <= static_cast<float>(P) * 0.5f) {
            cu = Gu;
            cv = Gv;
        }

        // 14. Level limit.
        cu = ClampPatchFlowComponent(cu, k);
        cv = ClampPatchFlowComponent(cv, k);
        put(cu, cv);
    }

    void Backward(int i, int j) const {
        const size_t idx = static_cast<size_t>(j) * p_.grid_stride + i;
        const float sigma = static_cast<float>(p_.sigma);
        float c = kFailCost;
        // A patch whose own flow fails the SSD evaluation keeps its flow and tries no neighbour.
        if (!EvalSsd(i, j, p_.patch_u[idx], p_.patch_v[idx], c)) return;
        auto try_take = [&](size_t nidx) {
            const float un = p_.patch_u[nidx], vn = p_.patch_v[nidx];
            float cn = kFailCost;
            const bool ok = EvalSsd(i, j, un, vn, cn);
            // A neighbour's flow is taken when it is strictly cheaper here, |u| is within umax_
            // and v * sigma is at least -0.2.
            if (ok && std::fabs(un) <= umax_ && vn * sigma >= -0.2f && c > cn) {
                p_.patch_u[idx] = un;
                p_.patch_v[idx] = vn;
                c = cn;
            }
        };
        // The right neighbour is tried first. The lower one is compared with the cost left after
        // that, so it must beat a possibly improved flow.
        if (i < lv_.patch_cols - 1) try_take(idx + 1);
        if (j < lv_.patch_rows - 1) try_take(idx + p_.grid_stride);
    }

private:
    const PisSettings& s_;
    const PisLevel& lv_;
    const PisPlanes& p_;
    const float* round_x_;
    const float* round_y_;
    float umax_, vmin_;
    int iters_;
};

// Per thread: the rounded derivatives of CalcSinglePyramidCPU (see there).
platform::ThreadScratch<std::vector<float>> gRoundedDerivatives;

}  // namespace

// The forward search and the backward sweep for one direction, through the multi-direction
// routine.
void PISFwdCPUNew(const PisSettings& s, const PisLevel& lv, const PisPlanes& p) { CalcSinglePyramidCPU(s, lv, &p, 1); }

void PISBwdCPU(const PisSettings& s, const PisLevel& lv, const PisPlanes& p) {
    // No rounded derivatives are passed, because Backward uses only EvalSsd.
    PatchSearch search(s, lv, p);
    ParallelWavefront(1, lv.patch_rows, lv.patch_cols, true, [&](int, int i, int j) { search.Backward(i, j); });
}

void CalcSinglePyramidCPU(const PisSettings& s, const PisLevel& lv, const PisPlanes* dirs, int dir_count) {
    // The derivatives rounded once (a patch is evaluated ten times or more): x and y of each
    // direction in rows of its derivatives' stride. Kept by the thread for its next levels.
    // (The workers reach it through a pointer: each thread has its own.)
    std::vector<float>& kept = gRoundedDerivatives.get();
    // at holds each direction's offset in the buffer: x then y derivatives, each grad_stride *
    // level_h floats. Two directions with stride 64 and 30 rows give {0, 3840, 7680}.
    std::vector<size_t> at(static_cast<size_t>(dir_count) + 1, 0);
    for (int d = 0; d < dir_count; ++d) at[d + 1] = at[d] + 2 * static_cast<size_t>(dirs[d].grad_stride) * lv.level_h;
    // The buffer only grows, so a smaller later level reuses it as it is.
    if (kept.size() < at.back()) kept.resize(at.back());
    float* const rounded = kept.data();
    ParallelTasks(2 * dir_count * lv.level_h, [&](int t) {
        // Task t maps to a row y, a component k (0 for x, 1 for y) and a direction d: with 30
        // rows, t 75 is row 15, k 0, direction 1.
        const int y = t % lv.level_h, d = t / lv.level_h / 2, k = t / lv.level_h % 2;
        const PisPlanes& p = dirs[d];
        const size_t o = static_cast<size_t>(y) * p.grad_stride;
        const float* src = (k ? p.grad_y : p.grad_x) + o;
        float* dst = rounded + at[d] + k * static_cast<size_t>(p.grad_stride) * lv.level_h + o;
        // Only level_w columns of each row are written; the stride padding is left as it was.
        for (int x = 0; x < lv.level_w; ++x) dst[x] = RoundHalfAway(src[x]);
    });
    std::vector<PatchSearch> searches;
    searches.reserve(dir_count);
    for (int d = 0; d < dir_count; ++d) {
        const float* rx = rounded + at[d];
        // Each direction's search reads its own rounded x plane and the y plane that follows it.
        searches.emplace_back(s, lv, dirs[d], rx, rx + static_cast<size_t>(dirs[d].grad_stride) * lv.level_h);
    }
    // One hypothesis list per patch row (its pieces run one after the other).
    std::vector<std::vector<Hyp>> lists(static_cast<size_t>(dir_count) * std::max(lv.patch_rows, 1));
    for (auto& l : lists) l.reserve(8);
    // All forward passes end before the backward sweep starts, so Backward sees each patch's final
    // forward flow.
    ParallelWavefront(dir_count, lv.patch_rows, lv.patch_cols, false, [&](int d, int i, int j) {
        searches[d].Forward(i, j, lists[static_cast<size_t>(d) * lv.patch_rows + j]);
    });
    ParallelWavefront(dir_count, lv.patch_rows, lv.patch_cols, true,
                      [&](int d, int i, int j) { searches[d].Backward(i, j); });
}

// ---------------------------------------------------------------------------------------------
// Densification

namespace {

// Patches covering coordinate y along one axis: those with S j <= y < S j + P; beyond the last
// window the last patch alone.
inline void CoveringRange(int y, int S, int P, int count, int& first, int& last) {
    // With S 4, P 8 and 6 patch rows, y 10 is covered by patches 1 and 2 (windows 4..11 and
    // 8..15), and y 28 only by patch 5, the stretched last one.
    last = std::min(y / S, count - 1);
    first = (y >= P) ? (y - P) / S + 1 : 0;
    // Past the last window start, first would exceed last; the min leaves the last patch alone.
    first = std::min(first, last);
}

}  // namespace

void DensificationCPU(const PisSettings& s, const PisLevel& lv, const DensePlanes& d) {
    DensificationCPU(s, lv, &d, 1);
}

void DensificationCPU(const PisSettings& s, const PisLevel& lv, const DensePlanes* dirs, int dir_count) {
    const int P = s.patch_size, S = s.patch_stride;
    const int W = lv.level_w, H = lv.level_h;
    // The margin keeps floor(px) + 1 and floor(py) + 1 inside the level, so the bilinear reads of
    // g0[1] and g1 stay in bounds.
    const float xmax = static_cast<float>(W - 1) - 0.001f;
    const float ymax = static_cast<float>(H - 1) - 0.001f;
    auto do_piece = [&](const DensePlanes& d, int y, int x0, int x1) {
        int j0, j1;
        CoveringRange(y, S, P, lv.patch_rows, j0, j1);
        const uint8_t* trow = d.tmpl_gray + static_cast<size_t>(y) * d.gray_stride;
        for (int x = x0; x < x1; ++x) {
            int i0, i1;
            CoveringRange(x, S, P, lv.patch_cols, i0, i1);
            // The template grey value that each patch's warped sample is compared with.
            const float t = trow[x];
            float sw = 0.f, su = 0.f, sv = 0.f;
            for (int j = j0; j <= j1; ++j) {
                for (int i = i0; i <= i1; ++i) {
                    const size_t gi = static_cast<size_t>(j) * d.grid_stride + i;
                    const float u = d.patch_u[gi], v = d.patch_v[gi];
                    // Every covering patch's flow is tried at this pixel and weighted by how well
                    // it matches here.
                    float px = static_cast<float>(x) + u, py = static_cast<float>(y) + v;
                    if (std::isnan(px)) px = 0.f;
                    if (std::isnan(py)) py = 0.f;
                    px = std::clamp(px, 0.f, xmax);
                    py = std::clamp(py, 0.f, ymax);
                    const int bx = static_cast<int>(std::floor(px)), by = static_cast<int>(std::floor(py));
                    const float fx = px - bx, fy = py - by;
                    const uint8_t* g0 = d.tgt_gray + static_cast<size_t>(by) * d.gray_stride + bx;
                    const uint8_t* g1 = g0 + d.gray_stride;
                    const float sample = (1.f - fx) * (1.f - fy) * g0[0] + fx * (1.f - fy) * g0[1] +
                                         (1.f - fx) * fy * g1[0] + fx * fy * g1[1];
                    // Inverse absolute grey error, capped at weight 1: a sample of 100 against a
                    // template of 90 gives 0.1.
                    const float w = 1.f / std::max(std::fabs(sample - t), 1.f);
                    sw += w;
                    su += w * u;
                    sv += w * v;
                }
            }
            const size_t fo = static_cast<size_t>(y) * d.flow_stride + x;
            // The flow is the weighted mean of the covering patches' flows; sw is positive
            // whenever at least one patch covers the pixel.
            d.flow_u[fo] = su / sw;
            d.flow_v[fo] = sv / sw;
        }
    };
    // Every direction in one job, each row cut into pieces of 128 pixels: a level of 30 rows of
    // 800 pixels gives 210 pieces a direction, so that no thread is left with a long tail of work
    // (bands of rows, 15 a direction, left the calling thread with most of it while the workers
    // woke up).
    const int piece = 128, pieces = (W + piece - 1) / piece, per_dir = H * pieces;
    // With 30 rows, 7 pieces and 2 directions there are 420 tasks.
    ParallelTasks(per_dir * std::max(dir_count, 0), [&](int t) {
        // t % per_dir is split into a row and a piece start; the last piece of a row is cut to W.
        const int y = t % per_dir / pieces, x0 = t % pieces * piece;
        do_piece(dirs[t / per_dir], y, x0, std::min(W, x0 + piece));
    });
}

}  // namespace stitching_modules
