// Rules of the colour compensation on one frame's measurement record (see CompensationRules.h).
#include "modules/CompensationRules.h"

#include <algorithm>
#include <cmath>

namespace stitching_modules {

using namespace cpst_params;

namespace {

// Index modulo n that stays in [0, n) for negative i as well, so block and column loops wrap
// around the closed strip: Wrap(-1, 64) is 63 and Wrap(64, 64) is 0. n must be positive.
inline int Wrap(int i, int n) { return ((i % n) + n) % n; }
// Low bound first, then high bound, so a range with lo above hi yields hi.
inline float Clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }
inline float Clamp(float v, GainCap c) { return Clamp(v, c.lo, c.hi); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Histogram helpers and fixed shapes

HistPeak HistogramPeak(const float* h) {
    // A sliding window of three bins; the returned bin is the window's centre, so it lies in 1 ..
    // kGreyBins - 2.
    HistPeak p;
    float best = 0.f;
    for (int k = 0; k + 2 < kGreyBins; ++k) {
        const float s = h[k] + h[k + 1] + h[k + 2];
        // A window must beat the best by more than 0.00001, so on a tie the leftmost window wins.
        // When no window has mass above that, p is returned as default-constructed.
        if (s > best + 0.00001f) {
            best = s;
            p.bin = k + 1;
            p.mass = s;
        }
    }
    return p;
}

float HistogramSpread(const float* h, int p) {
    float s = 0.f;
    for (int k = 0; k < kGreyBins; ++k) {
        const int d = std::abs(k - p);
        // Weight by distance d from the peak bin: 0 for the peak and its direct neighbours, 0.5 at
        // d = 2, then 1 + (d - 3) / 23, so d = 3 gives 1 and d = 26 gives 2.
        float w = d <= 1 ? 0.f : (d == 2 ? 0.5f : 1.f + static_cast<float>(d - 3) / 23.f);
        // Only distances of 3 and more are clamped to [1, 2], so every bin beyond 26 weighs 2.
        w = d <= 2 ? w : Clamp(w, 1.f, 2.f);
        s += w * h[k];
    }
    return s;
}

// Cosine of the angle between the two histograms taken as vectors, plus 0.00001, so it is near 1
// for proportional histograms and near 0 for ones that share no bins.
float HistogramSimilarity(const float* a, const float* b) {
    float sa = 0.f, sb = 0.f, dot = 0.f;
    for (int k = 0; k < kGreyBins; ++k) {
        sa += a[k] * a[k];
        sb += b[k] * b[k];
        dot += a[k] * b[k];
    }
    const float na = std::sqrt(0.00001f + sa), nb = std::sqrt(0.00001f + sb);
    if (na < 0.0001f || nb < 0.0001f) return 0.00001f;
    return static_cast<float>(static_cast<double>(dot / (na * nb)) + 0.00001);
}

float HistogramMatch(const float* a, const float* b) {
    float sim = HistogramSimilarity(a, b);
    // Below a cosine of 0.9 the peaks can still vouch for a match: the result is the larger of the
    // cosine and the peak-based score.
    if (sim < 0.9f) {
        const HistPeak pa = HistogramPeak(a), pb = HistogramPeak(b);
        // Peaks in the same or in adjacent bins give d of -1 or 0 and full weight 6. Peaks at bins
        // 10 and 13 give d = 2, F = 4, so v is 4/6 of the smaller peak mass. Peaks 8 or more bins
        // apart score 0.
        const int d = std::abs(pa.bin - pb.bin) - 1;
        const float F = d < 0 ? 6.f : (d <= 6 ? static_cast<float>(6 - d) : 0.f);
        const float v = Clamp(F * std::min(pa.mass, pb.mass) / 6.f, 0.f, 1.f);
        sim = std::max(sim, v);
    }
    return sim;
}

// Luma gain range for a grey level: the level is mapped to a lightness L = 116 cbrt(m) - 16,
// widened by the share k, and mapped back. For example gray 1 gives L = 100 and k = 0.05, so Llo =
// 95 and Y(95) ≈ 0.876. The returned range is then about [0.876, 1], because Lhi is clamped to
// 100.
LumaBounds LumaGainBounds(float gray) {
    const float m = Clamp(gray, 0.01f, 1.f);
    const float L = 116.f * std::cbrt(m) - 16.f;
    // k runs from 0.15 at L = 0 down to 0.05 at L = 100, so dark blocks may be corrected by a
    // larger share of their lightness.
    const float k = (1.f - L / 100.f) * 0.1f + 0.05f;
    const float Llo = Clamp(L - k * L, 0.f, 100.f), Lhi = Clamp(L + k * L, 0.f, 100.f);
    auto Y = [](float l) {
        const float t = (l + 16.f) / 116.f;
        return Clamp(t * t * t, 0.f, 100.f);
    };
    // Dividing by m turns target levels into gains. The +0.0001 keeps the division finite, and the
    // clamps keep the range within [0.5, 1] below and [1, 2] above.
    return {Clamp(Y(Llo) / (m + 0.0001f), 0.5f, 1.f), Clamp(Y(Lhi) / (m + 0.0001f), 1.f, 2.f)};
}

std::vector<float> CompensationRamp(float ext_ratio, int H, int E, float a, float b, float c) {
    // The ramp covers every index the distribution reads, also when ceil(ext_ratio H) is one
    // short of E + H or the strip is taller than its band.
    const int n = std::max(static_cast<int>(std::ceil(ext_ratio * static_cast<float>(H))), E + H);
    std::vector<float> v(static_cast<size_t>(std::max(n, 0)));
    if (n <= 0) return v;
    // The last k entries, (1 - a) H truncated, are held at 1. The first m = n - k entries rise as
    // t^e, where the exponent e moves linearly from b at t = 0 to c at t = 1. Example: ext_ratio
    // 1.5, H 100, E 40, a 0.5 gives n = max(150, 140) = 150, k = 50 and m = 100. With m at or
    // below 0, every entry is 1.
    const int k = static_cast<int>((1.f - a) * static_cast<float>(H));
    const int m = n - k;
    for (int i = 0; i < n; ++i) {
        if (i < m) {
            const float t = static_cast<float>(i) / static_cast<float>(m);
            v[i] = std::pow(t, std::max(0.f, b - (b - c) * t));
        } else {
            v[i] = 1.f;
        }
    }
    // The smoothing span scales with the strip length. 1.5 × 100 × 20 / 276 ≈ 10.9, and the span
    // is never below 5.
    const float q = ext_ratio * static_cast<float>(H) * 20.f / 276.f;
    const float r = std::exp(kColRateSameLn / static_cast<float>(std::max(static_cast<double>(q), 5.0)));
    // u is the ramp reversed, so the same forward recursion smooths it from the other end. After
    // the reversal at the later step, the average of the two passes has no lag in either
    // direction.
    std::vector<float> u(v.rbegin(), v.rend());
    for (int i = 1; i < n; ++i) {
        v[i] = v[i] + (v[i - 1] - v[i]) * r;
        u[i] = u[i] + (u[i - 1] - u[i]) * r;
    }
    std::reverse(u.begin(), u.end());
    for (int i = 0; i < n; ++i)
        v[i] = static_cast<float>((static_cast<double>(v[i]) - u[i]) * 0.5 + static_cast<double>(u[i]));
    const auto [lo_it, hi_it] = std::minmax_element(v.begin(), v.end());
    const float lo = *lo_it, hi = *hi_it;
    // Min-max normalisation to [0, 1]. A constant ramp, for example when no entry rises, becomes
    // all zeros, not a division by zero.
    for (float& x : v) x = hi == lo ? 0.f : (x - lo) / (hi - lo);
    return v;
}

// Falling logistic over kCurveTexels samples: near 1 at the first texel, exactly 0.5 at position
// 0.5 of the range, and near 0 at the last texel. kCurveSteepness sets how sharp the drop is.
// kCurveTexels must be at least 2 for the division.
std::vector<float> HighlightCurve() {
    std::vector<float> v(kCurveTexels);
    for (int i = 0; i < kCurveTexels; ++i)
        v[i] = 1.f - 1.f / (1.f + std::exp(-kCurveSteepness *
                                           (static_cast<float>(i) / static_cast<float>(kCurveTexels - 1) - 0.5f)));
    return v;
}

// Per-column smoothing factor exp(ln_base / span). The span is columns / kColumnsPerSpan, but
// never shorter than shortest_span, so narrow strips do not get a span that is too short.
float ColumnRate(float ln_base, int columns, float shortest_span) {
    return std::exp(ln_base / std::max(static_cast<float>(columns) / kColumnsPerSpan, shortest_span));
}

float CurveRate() {
    // The span is 50 columns of a 7680-column strip at the calc width, at least 5.
    return std::exp(kCurveRateLn / static_cast<float>(std::max(static_cast<double>(kCalcWidth * 50.f / 7680.f), 5.0)));
}

// ---------------------------------------------------------------------------------------------
// Records

void ColourMeasurements::Resize(int calc_w, int h) {
    // Every per-column array gets calc_w zeroed entries, and the histograms and class words get
    // one entry per block. Later code indexes these arrays without bounds checks, so this sizing
    // must match the calc width used by the readers.
    calc_h = h;
    const size_t w = static_cast<size_t>(calc_w);
    for (auto* v : {&rows_00, &rows_01, &accepted}) v->assign(w, 0);
    for (auto* v : {&curve_l, &curve_r}) v->assign(w, 0.f);
    hist_00.assign(kCpstBlocks, BlockCounts{});
    hist_01.assign(kCpstBlocks, BlockCounts{});
    for (int p = 0; p < 4; ++p) {
        n[p].assign(w, 0);
        y[p].assign(w, 0.f);
        cr[p].assign(w, 0.f);
        cb[p].assign(w, 0.f);
    }
    class_words.assign(kCpstBlocks, 0);
}

// Per plane p (0..3): pixel count and the sums of y, cr and cb over columns [x0, x1). x[0] holds
// y, x[1] cr and x[2] cb. The range must lie within the calc width, because the indexing is
// unchecked.
PlaneSums SumPlanes(const ColourMeasurements& m, int x0, int x1) {
    PlaneSums s;
    for (int x = x0; x < x1; ++x)
        for (int p = 0; p < 4; ++p) {
            s.n[p] += static_cast<float>(m.n[p][x]);
            s.x[0][p] += m.y[p][x];
            s.x[1][p] += m.cr[p][x];
            s.x[2][p] += m.cb[p][x];
        }
    return s;
}

void ColourBlocks::Init(int calc_w) {
    const int N = kCpstBlocks;
    // Each of the N blocks is nominally calc_w / N columns wide. Every block starts as class 1 and
    // with zeroed statistics, until SearchValidArea and BlockStatistics fill them.
    layout.Init(N, calc_w / N, calc_w);
    dense.assign(N, 0);
    cls.assign(N, 1);
    for (auto* v : {&area, &reject, &sim, &peak, &spread, &gray_00, &gray_01}) v->assign(N, 0.f);
    for (auto* h : {&hist_00, &hist_01, &hist_ema_00, &hist_ema_01}) h->assign(N, BlockHist{});
}

ColourGains ColourGains::Neutral() {
    ColourGains g;
    // Every block starts with gain 1 in all three channels of both lenses, which is a correction
    // that changes nothing.
    for (auto* v : {&g.y_00, &g.cr_00, &g.cb_00, &g.y_01, &g.cr_01, &g.cb_01}) v->assign(kCpstBlocks, 1.f);
    return g;
}

BlockGainSet GainsOf(const ColourGains& g, int b) {
    // Packs one block's gains in channel order y, cr, cb. SetGains below unpacks in the same
    // order.
    return {{g.y_00[b], g.cr_00[b], g.cb_00[b]}, {g.y_01[b], g.cr_01[b], g.cb_01[b]}};
}

void SetGains(ColourGains& g, int b, const BlockGainSet& v) {
    g.y_00[b] = v.g00[0];
    g.cr_00[b] = v.g00[1];
    g.cb_00[b] = v.g00[2];
    g.y_01[b] = v.g01[0];
    g.cr_01[b] = v.g01[1];
    g.cb_01[b] = v.g01[2];
}

// ---------------------------------------------------------------------------------------------
// Coverage, statistics and classes

void SearchValidArea(const ColourMeasurements& m, ColourBlocks& s) {
    const int N = static_cast<int>(s.cls.size());
    const float Hf = static_cast<float>(m.calc_h);
    // Classes are rebuilt from scratch each frame: every block is first treated as valid (1) and
    // sparse, then demoted.
    std::fill(s.dense.begin(), s.dense.end(), 0);
    std::fill(s.cls.begin(), s.cls.end(), 1);
    for (int b = 0; b < N; ++b) {
        // Block b covers columns [blk_end[b-1], blk_end[b]), and block 0 starts at column 0.
        const int x0 = b == 0 ? 0 : s.layout.blk_end[b - 1], x1 = s.layout.blk_end[b];
        const int n = x1 - x0;
        float area = 0.f, reject = 0.f, count = 0.f;
        for (int x = x0; x < x1; ++x) {
            // Rows usable in both lenses.
            const int v = m.rows_00[x] + m.rows_01[x] - m.calc_h;
            // The overlap is clamped to [0, H]. Example: H 100, rows 70 and 60 give v = 30. The
            // column contributes 0.3 to the area, and with 20 accepted rows its reject share is 1
            // - 20/30 ≈ 0.33.
            const float o = v < 0 ? 0.f : std::min(Hf, static_cast<float>(v));
            if (o / Hf >= kCoveredRowShare) count += 1.f;
            area += o / (Hf + 0.000001f);
            // The +0.0001 terms make a column with no overlap and nothing accepted count as reject
            // 0.
            reject += 1.f - (static_cast<float>(m.accepted[x]) + 0.0001f) / (o + 0.0001f);
        }
        // An empty block gets a near-zero divisor, so all of its shares come out as 0.
        const float nf = static_cast<float>(std::max(n, 0)) + 0.000001f;
        const float ar = area / nf, rj = reject / nf, frac = count / nf;
        // A block is dense when more than kDenseColumnShare of its columns are covered. Dense and
        // sparse blocks are rejected at different reject thresholds.
        if (frac > kDenseColumnShare) {
            s.dense[b] = 1;
            if (rj > kDenseRejectMax) s.cls[b] = 0;
        } else if (rj > kSparseRejectMax) {
            s.cls[b] = 0;
        }
        s.reject[b] = Clamp(rj, 0.f, 1.f);
        s.area[b] = Clamp(ar, 0.f, 1.f);
    }
    // The two end blocks are always excluded from the valid set.
    s.cls[0] = s.cls[N - 1] = 0;
    // Border pass: a valid block next to an invalid one is dropped when its reject share lies
    // within the margin of its threshold. Changes take effect during the pass, so a block dropped
    // here counts as an invalid left neighbour for the next block.
    for (int b = 0; b < N; ++b) {
        if (s.cls[b] != 1) continue;
        const int l = Wrap(b - 1, N), r = Wrap(b + 1, N);
        if (s.cls[l] != 0 && s.cls[r] != 0) continue;
        if (s.dense[b] ? std::fabs(s.reject[b] - kDenseRejectMax) < kDenseRejectMargin
                       : std::fabs(s.reject[b] - kSparseRejectMax) < kSparseRejectMargin)
            s.cls[b] = 0;
    }
}

// Returns a class: 0 invalid, 1 valid, or one of 2, 3 and 4, which BlockGains treats differently.
// step emulates a sequence of stages. 2 runs every check, 5 skips the weak-peak test, 6 checks
// only the class-3 rule, and 7 skips straight to the final override.
int ClassifyBlock(const ColourBlocks& s, int b) {
    const int N = static_cast<int>(s.cls.size());
    int c = s.cls[b];
    const float pm = s.peak[b], sp = s.spread[b], sim = s.sim[b], rj = s.reject[b], ar = s.area[b];
    const bool dense = s.dense[b] != 0;
    const float gmax = std::max(s.gray_00[b], s.gray_01[b]), gmin = std::min(s.gray_00[b], s.gray_01[b]);
    int step = 2;
    // Revival of a strongly peaked inner block that is not mostly rejected.
    if (c == 0 && b > 0 && b < N - 1 && pm > 0.95f && rj < 0.8f) {
        c = 1;
        // A revived block skips the weak-peak demotion. Dense blocks still face the grey-ratio
        // test of stage 5, while sparse ones go to 7 and face only the final rule.
        step = dense ? 5 : 7;
    }
    if (step == 2) {
        if (pm < 0.5f) {
            c = 0;
        } else if (pm < 0.7f && sp > 0.25f && sim < 0.75f) {
            c = 0;
        }
        if (!dense) {
            step = 6;
        } else {
            // Dense blocks that were rejected but whose two histograms agree well become class 2.
            // Heavily rejected but almost single-peaked ones become class 4.
            if (c == 0) {
                if ((rj < 0.5f && sim > 0.75f) || (rj < 0.8f && sim > 0.8f) || sim > 0.9f) return 2;
                if (rj > 0.9f && sim > 0.76f && pm > 0.97f) return 4;
            }
            step = 5;
        }
    }
    if (step == 5) {
        // Grey levels differing by more than a factor of two while the histograms match closely:
        // class 4.
        if (gmax / gmin > 2.0f && rj < 0.3f && sim > 0.9f && pm > 0.97f) return 4;
        step = 6;
    }
    if (step == 6) {
        if (c == 0 && rj > 0.9f && ar > 0.32f && sim > 0.8f && pm > 0.9f) return 3;
    }
    // Nearly full overlap, close grey levels and a near-perfect peak force class 3 whatever c is.
    // The early returns above do not reach this rule.
    if (ar > 0.9f && std::fabs(s.gray_00[b] - s.gray_01[b]) < 0.3f && pm >= 0.99f && sim > 0.75f) c = 3;
    return c;
}

void BlockStatistics(const ColourMeasurements& m, const std::vector<float>& curve_l, const std::vector<float>& curve_r,
                     int calc_w, ColourBlocks& s) {
    const int N = static_cast<int>(s.cls.size());
    const int blk_w = calc_w / N;
    for (int b = 0; b < N; ++b) {
        // The first and the last block reach a third of a block beyond the strip's ends.
        const int x0 = b == 0 ? -(blk_w / 3) : s.layout.blk_end[b - 1];
        const int x1 = b == N - 1 ? calc_w + blk_w / 3 : s.layout.blk_end[b];
        float sl = 0.f, sr = 0.f;
        for (int c = x0; c < x1; ++c) {
            const int cc = Wrap(c, calc_w);
            sl += curve_l[cc];
            sr += curve_r[cc];
        }
        const float n = static_cast<float>(std::max(x1 - x0, 1));
        // Mean curve values are read on a 0..255 scale and stored as grey levels in [0, 1].
        s.gray_00[b] = Clamp(sl / n, 0.f, 255.f) / 255.f;
        s.gray_01[b] = Clamp(sr / n, 0.f, 255.f) / 255.f;

        float S0 = 0.f, S1 = 0.f;
        for (int k = 0; k < kGreyBins; ++k) {
            S0 += static_cast<float>(m.hist_00[b][k]);
            S1 += static_cast<float>(m.hist_01[b][k]);
        }
        for (int k = 0; k < kGreyBins; ++k) {
            // Counts become shares summing to 1. An empty histogram stays all zero, not NaN.
            s.hist_00[b][k] = std::fabs(S0) > 0.0001f ? static_cast<float>(m.hist_00[b][k]) / S0 : 0.f;
            s.hist_01[b][k] = std::fabs(S1) > 0.0001f ? static_cast<float>(m.hist_01[b][k]) / S1 : 0.f;
        }
        float sim = HistogramSimilarity(s.hist_00[b].data(), s.hist_01[b].data());
        const HistPeak p0 = HistogramPeak(s.hist_00[b].data()), p1 = HistogramPeak(s.hist_01[b].data());
        const float sp0 = HistogramSpread(s.hist_00[b].data(), p0.bin);
        const float sp1 = HistogramSpread(s.hist_01[b].data(), p1.bin);
        // The block is rated by its weaker lens: the smaller peak mass and the wider spread.
        s.peak[b] = std::min(p0.mass, p1.mass);
        s.spread[b] = std::max(sp0, sp1);
        // Compact histograms whose peaks lie close together count as similar.
        if (kSpreadThr > s.spread[b] && sim < 0.8f) {
            const float mB = (p0.mass + p1.mass) * 0.5f + 0.00001f, mS = (sp0 + sp1) * 0.5f + 0.00001f;
            // Example: peaks 3 bins apart with mean peak mass 0.8 and mean spread 0.2 give
            // (kGreyBins - 3) × 0.8 / 1.0 / kGreyBins. Bin distance counts at most 12.
            const float v =
                Clamp((static_cast<float>(kGreyBins) - static_cast<float>(std::min(std::abs(p0.bin - p1.bin), 12))) *
                          mB / (mB + mS) / static_cast<float>(kGreyBins),
                      0.f, 1.f);
            sim = std::max(sim, v);
        }
        s.sim[b] = sim;
        // ClassifyBlock reads this block's freshly stored statistics and the class SearchValidArea
        // left, so SearchValidArea must run first.
        s.cls[b] = ClassifyBlock(s, b);
    }
    // An isolated class 4 counts as class 3.
    std::vector<int32_t> words(static_cast<size_t>(N));
    for (int b = 0; b < N; ++b) {
        const int c = s.cls[b];
        if (c == 4)
            words[b] = (s.cls[Wrap(b - 1, N)] == 4 && s.cls[Wrap(b + 1, N)] == 4) ? 4 : 3;
        else
            words[b] = c;
    }
    s.cls = words;
}

// ---------------------------------------------------------------------------------------------
// Block gains

GainWeights AdjustGainWeights(const ColourBlocks& s, int b, int c) {
    // Per channel, a weight on the data term and one on the prior toward gain 1, both for
    // SolveLeastSquares.
    const float pm = s.peak[b], sp = s.spread[b], sim = s.sim[b];
    const int d = s.dense[b];
    const WeightRange* ranges[3] = {&kYWeights, &kCrWeights, &kCbWeights};
    const SpreadWeights* spreads[3] = {&kYSpreadWeights, &kCrSpreadWeights, &kCbSpreadWeights};
    GainWeights w;
    // An overlapping but invalid block, a weak peak or a wide spread: trust the prior.
    if (c == 2 || static_cast<double>(pm - kPeakThr) < 0.00001 ||
        (d == 1 && static_cast<double>(sp - kSpreadThr) > 0.00001) ||
        (d == 0 && static_cast<double>(sp - kSparseSpreadThr) > 0.00001)) {
        for (int ch = 0; ch < 3; ++ch) {
            w.data[ch] = ranges[ch]->data_lo;
            w.prior[ch] = ranges[ch]->prior_lo;
        }
        return w;
    }
    // t runs from 0 at kPeakThr to 1 at a peak mass of 1, and moves both weights from their low
    // ends toward their high ends.
    const float t = Clamp((pm - kPeakThr) / (1.f - kPeakThr), 0.f, 1.f);
    const float u = (sim - 0.45f) / 0.45f;
    // r is 0.3 for sim ≤ 0.45, falls linearly to 0 at sim 0.9, and is 0.15 at sim 0.675.
    const float r = u < 0.f ? 0.3f : (u > 1.f ? 0.f : (1.f - u) * 0.3f);
    const float q = std::pow(Clamp(sp, 0.f, kSpreadThr) / kSpreadThr, 0.8f);
    // g is the share by which the weights move toward the spread weights: wider spread and weaker
    // similarity move them further. Sparse blocks add 0.3, and their weights are then scaled by
    // 0.8.
    float g = 0.7f * q + r;
    if (d == 0) g = Clamp(g + 0.3f, 0.f, 1.f);
    for (int ch = 0; ch < 3; ++ch) {
        const WeightRange& R = *ranges[ch];
        const float lo = R.data_lo + (R.data_hi - R.data_lo) * t, hi = R.prior_lo + (R.prior_hi - R.prior_lo) * t;
        float data = lo + (spreads[ch]->data - lo) * g;
        float prior = hi + (spreads[ch]->prior - hi) * g;
        if (d == 0) {
            data *= 0.8f;
            prior *= 0.8f;
        }
        w.data[ch] = data;
        w.prior[ch] = prior;
    }
    return w;
}

namespace {

// Mean of a channel over a plane's pixels; 0 when the plane has none.
inline float PlaneMean(const PlaneSums& p, int ch, int pl) { return p.n[pl] > 0.f ? p.x[ch][pl] / p.n[pl] : 0.f; }

// Per channel the two lenses' gains that best make the comparison planes (1, 2) agree, pulled
// toward 1 by the prior over the planes of each lens (0 and 1, 2 and 3).
void SolveLeastSquares(const PlaneSums& p, const GainWeights& wts, BlockGainSet& g) {
    const float* N = p.n;
    for (int ch = 0; ch < 3; ++ch) {
        // Plane means of the channel, scaled by 100. An empty plane gives 0, which zeroes its data
        // term.
        const float a = N[1] > 0.f ? 100.f * p.x[ch][1] / N[1] : 0.f;
        const float ee = N[2] > 0.f ? 100.f * p.x[ch][2] / N[2] : 0.f;
        const float l = wts.data[ch], w = wts.prior[ch];
        // The normal equations of the data misfit between the comparison planes (weight l) and the
        // pull toward 1 (weight w) over each lens's planes. When every plane is empty, the matrix
        // is zero and both gains fall back to 1.
        const float m00 = 2.f * l * N[1] * a * a + w * (N[0] + N[1]), m01 = -2.f * l * N[1] * a * ee;
        const float m10 = -2.f * l * N[2] * a * ee, m11 = 2.f * l * N[2] * ee * ee + w * (N[2] + N[3]);
        const float det = m00 * m11 - m01 * m10;
        if (det == 0.f) {
            g.g00[ch] = g.g01[ch] = 1.f;
        } else {
            // Solved for the deviation from 1: M (1 + d) = r gives M d = r - M 1, whose right side
            // is 2 l N1 a (e - a) and 2 l N2 e (a - e); equal measurements give exactly 1.
            const float s0 = 2.f * l * N[1] * a * (ee - a), s1 = 2.f * l * N[2] * ee * (a - ee);
            // Cramer's rule for the 2 × 2 system.
            g.g00[ch] = 1.f + (m11 * s0 - m01 * s1) / det;
            g.g01[ch] = 1.f + (-m10 * s0 + m00 * s1) / det;
        }
    }
}

// Moves every gain the share w toward the common mean of the two lenses' own planes (0 and 3);
// a target needs both lenses' measurements.
void Equalise(const PlaneSums& p, LumaBounds lb00, LumaBounds lb01, float w, BlockGainSet& g) {
    if (!(p.n[0] > 0.f && p.n[3] > 0.f)) return;
    for (int ch = 0; ch < 3; ++ch) {
        const float m0 = PlaneMean(p, ch, 0), m3 = PlaneMean(p, ch, 3);
        // Example: means 0.4 and 0.6 give a common level of 0.5 and targets 1.25 and 0.833. Luma
        // targets are bounded by each lens's LumaGainBounds, and chroma by kCCapTarget.
        const float m = (m0 + m3) / 2.f + 0.00001f;
        float t0 = m / (m0 + 0.00001f), t1 = m / (m3 + 0.00001f);
        if (ch == 0) {
            t0 = Clamp(t0, lb00.lo, lb00.hi);
            t1 = Clamp(t1, lb01.lo, lb01.hi);
        } else {
            t0 = Clamp(t0, kCCapTarget);
            t1 = Clamp(t1, kCCapTarget);
        }
        // Linear blend: w = 0 leaves the gains, and w = 1 sets them to the targets.
        g.g00[ch] = g.g00[ch] + (t0 - g.g00[ch]) * w;
        g.g01[ch] = g.g01[ch] + (t1 - g.g01[ch]) * w;
    }
}

// A strongly peaked block: luma toward a level between the two lenses' (nearer the darker), the
// share clamp(s, 0, 1). A class-4 block takes its target from the grey levels and drops its
// chroma gains; a valid, very flat block with equal grey levels takes the chroma targets.
void PullPeaked(const PlaneSums& p, int c, float s6, float gray00, float gray01, bool chroma_targets, LumaBounds lb00,
                LumaBounds lb01, BlockGainSet& g) {
    float t0 = 1.f, t1 = 1.f;
    if (c == 4) {
        const float gmin = std::min(gray00, gray01);
        const float m = gmin + 0.4f * (std::max(gray00, gray01) - gmin) + 0.0001f;  // 0.6 min + 0.4 max
        // Example: grey levels 0.3 and 0.5 give m ≈ 0.38, so t0 ≈ 1.27 and t1 = 0.76 before the
        // kYCapFlat clamp.
        t0 = Clamp(m / (gray00 + 0.0001f), kYCapFlat);
        t1 = Clamp(m / (gray01 + 0.0001f), kYCapFlat);
        for (int ch = 1; ch < 3; ++ch) g.g00[ch] = g.g01[ch] = 1.f;
    } else if (p.n[0] > 0.f && p.n[3] > 0.f) {
        const float y0 = PlaneMean(p, 0, 0), y3 = PlaneMean(p, 0, 3);
        const float L0 = 116.f * std::cbrt(y0) - 16.f, L3 = 116.f * std::cbrt(y3) - 16.f;
        // The level is mixed in lightness space (cube root), then cubed back. This is the same
        // mapping as LumaGainBounds.
        const float Lt = (0.6f * std::min(L0, L3) + 0.4f * std::max(L0, L3) + 16.f) / 116.f;
        float Yt = Lt * Lt * Lt;
        Yt = Yt < 0.f ? 0.0001f : (Yt > 100.f ? 100.0001f : Yt + 0.0001f);
        t0 = Clamp(Yt / (y0 + 0.0001f), kYCapPeaked);
        t1 = Clamp(Yt / (y3 + 0.0001f), kYCapPeaked);
        if (y0 == y3) t0 = t1 = 1.f;  // equal lenses: the common level is their own
        if (chroma_targets) {
            for (int ch = 1; ch < 3; ++ch) {
                const float m0 = PlaneMean(p, ch, 0), m3 = PlaneMean(p, ch, 3);
                const float m = (m0 + m3) / 2.f + 0.00001f;
                g.g00[ch] = Clamp(m / (m0 + 0.00001f), kCCapTarget);
                g.g01[ch] = Clamp(m / (m3 + 0.00001f), kCCapTarget);
            }
        }
    } else {
        return;  // no measurement of one lens: nothing to pull toward
    }
    // s6 = 1 pulls fully to the targets, and values of 0 or less leave the luma gains unchanged.
    // Only luma is blended here; the chroma targets above replace the chroma gains outright.
    const float k = Clamp(s6, 0.f, 1.f);
    g.g00[0] = Clamp(g.g00[0] + (t0 - g.g00[0]) * k, lb00.lo, lb00.hi);
    g.g01[0] = Clamp(g.g01[0] + (t1 - g.g01[0]) * k, lb01.lo, lb01.hi);
}

void CapGains(BlockGainSet& g, GainCap luma, GainCap chroma) {
    g.g00[0] = Clamp(g.g00[0], luma);
    g.g01[0] = Clamp(g.g01[0], luma);
    for (int ch = 1; ch < 3; ++ch) {
        g.g00[ch] = Clamp(g.g00[ch], chroma);
        g.g01[ch] = Clamp(g.g01[ch], chroma);
    }
}

// from_ch 0 resets all three channels, and 1 resets chroma only.
void SetAll(BlockGainSet& g, int from_ch, float v) {
    for (int ch = from_ch; ch < 3; ++ch) g.g00[ch] = g.g01[ch] = v;
}

}  // namespace

int BlockGains(const ColourBlocks& s, int b, int c, const PlaneSums& p, const GainWeights& wts, BlockGainSet& g) {
    if (c == 0) {
        SetAll(g, 0, 1.f);
        return c;
    }
    const float gray00 = s.gray_00[b], gray01 = s.gray_01[b];
    // At least 1: how far apart the lenses' grey levels are, as a factor.
    const float ratio = std::max(gray00 / gray01, gray01 / gray00);
    const float pm = s.peak[b], sp = s.spread[b], sim = s.sim[b], rj = s.reject[b];
    const int d = s.dense[b];
    const LumaBounds lb00 = LumaGainBounds(gray00), lb01 = LumaGainBounds(gray01);
    // A class-4 block starts from last frame's gains; the others solve, bound and equalise.
    if (c != 4) {
        // The solved gains overwrite g; the incoming values matter only for class 4.
        SolveLeastSquares(p, wts, g);
        g.g00[0] = Clamp(g.g00[0], lb00.lo, lb00.hi);
        g.g01[0] = Clamp(g.g01[0], lb01.lo, lb01.hi);
        for (int ch = 1; ch < 3; ++ch) {
            g.g00[ch] = Clamp(g.g00[ch], kCCapSolved);
            g.g01[ch] = Clamp(g.g01[ch], kCCapSolved);
        }
        if ((c == 1 || c == 2) && sim > 0.7f) {
            // The equalise share is sim × max(0.25, 1 - rj), at most 0.75. Example: rj 0.4 and sim
            // 0.8 give 0.48.
            const float f = (1.f - rj) < 0.25f ? 0.25f : std::min(1.f, 1.f - rj);
            Equalise(p, lb00, lb01, std::min(0.75f, sim * f), g);
        }
    }
    if (pm > 0.9f || (sp < 0.15f && pm > 0.85f && sim > 0.7f)) {
        // pm 0.95 gives s6 = 0.75. Chroma targets apply only to class 1 with nearly equal grey
        // levels.
        const float s6 = (pm - 0.8f) / static_cast<float>(1.f - 0.8f);
        PullPeaked(p, c, s6, gray00, gray01, c == 1 && pm > 0.92f && sim > 0.8f && ratio < 1.02f, lb00, lb01, g);
    }
    // Grey-level mismatch: the gains flatten toward 1 as the grey levels of the lenses part.
    if (ratio > 1.5f) {
        // Ratio 1.5 keeps the gains (f = 1), 2.5 keeps about 35% of their deviation from 1, and
        // 3.5 or more resets them to 1.
        const float f = std::pow(Clamp((3.5f - ratio) / 2.f, 0.f, 1.f), 1.5f);
        for (int ch = 0; ch < 3; ++ch) {
            g.g00[ch] = (g.g00[ch] - 1.f) * f + 1.f;
            g.g01[ch] = (g.g01[ch] - 1.f) * f + 1.f;
        }
        // The returned class can differ from c, and the caller gets the demoted class.
        c = ratio > 1.85f ? 4 : 3;
    }
    if (d == 0) {
        // Sparse blocks get the tighter sparse caps. A weak, wide block that still corrects luma
        // by more than 1% is reset and marked invalid.
        CapGains(g, kYCapSparse, kCCapSparse);
        if (pm < 0.7f && sp > kSparseSpreadThr &&
            (std::fabs(g.g00[0] - 1.f) > 0.01f || std::fabs(g.g01[0] - 1.f) > 0.01f)) {
            SetAll(g, 0, 1.f);
            c = 0;
        } else if (c == 3 || c == 4) {
            SetAll(g, 1, 1.f);
        }
    }
    // Weak or wide histograms with low similarity get the weak caps on top of the earlier bounds.
    if ((pm < kPeakThr || sp > kSpreadThr) && sim < 0.7f) CapGains(g, kYCapWeak, kCCapWeak);
    if (c == 4) SetAll(g, 1, 1.f);
    return c;
}

// ---------------------------------------------------------------------------------------------
// Post-processing over the blocks

void InterpolateInvalidGains(ColourBlocks& s, ColourGains& gains, int calc_w) {
    const int N = static_cast<int>(s.cls.size());
    bool any_valid = false;
    // With no valid block, every other block interpolates toward 1, scaled by its keep share.
    for (int b = 0; b < N; ++b) any_valid = any_valid || s.cls[b] == 1;
    std::vector<float>* lumas[2] = {&gains.y_00, &gains.y_01};
    std::vector<float>* grays[2] = {&s.gray_00, &s.gray_01};
    const std::vector<BlockHist>* hists[2] = {&s.hist_00, &s.hist_01};
    for (int b = 0; b < N; ++b) {
        const int c = s.cls[b];
        if (c == 1) continue;
        // l and r become the nearest valid blocks on either side, wrapping around. Without any
        // valid block, both stay b.
        int l = b, r = b;
        if (any_valid) {
            for (int k = 1; k <= N; ++k)
                if (s.cls[Wrap(b - k, N)] == 1) {
                    l = Wrap(b - k, N);
                    break;
                }
            for (int k = 1; k <= N; ++k)
                if (s.cls[Wrap(b + k, N)] == 1) {
                    r = Wrap(b + k, N);
                    break;
                }
        }
        // Distances between block centres, wrapped by calc_w when a neighbour lies across the
        // seam.
        float dl = static_cast<float>(s.layout.blk_center[b] - s.layout.blk_center[l]);
        float dr = static_cast<float>(s.layout.blk_center[r] - s.layout.blk_center[b]);
        if (dl < 0) dl += static_cast<float>(calc_w);
        if (dr < 0) dr += static_cast<float>(calc_w);
        // The left block's weight grows as the right one lies farther. Example: dl 30 and dr 90
        // give wl = 91/122 ≈ 0.75.
        const float wl = (dr + 1.f) / ((dl + dr + 2.f) + 0.000001f);
        float sl[2], sr[2];
        for (int lens = 0; lens < 2; ++lens) {
            const auto& h = *hists[lens];
            // A neighbour's deviation from 1 is scaled by how well its histogram matches, but by
            // no less than 0.75.
            sl[lens] = std::max(0.75f, HistogramMatch(h[b].data(), h[l].data()) + 0.00001f);
            sr[lens] = std::max(0.75f, HistogramMatch(h[b].data(), h[r].data()) + 0.00001f);
            auto& g = *lumas[lens];
            float interp = 1.f;
            if (any_valid) {
                const float gl = (g[l] - 1.f) * sl[lens] + 1.f, gr = (g[r] - 1.f) * sr[lens] + 1.f;
                interp = (gl - gr) * wl + gr;
            }
            // Share of its own deviation that a block keeps, by class.
            const float keep = c == 0 ? 0.f : (c == 2 ? 0.45f : (c == 3 ? 0.85f : 0.75f));
            // Only luma gains are interpolated. The neighbours read here are always class 1, which
            // this loop never writes, so the order of blocks does not change the result.
            g[b] = interp + (g[b] - interp) * keep;
        }
        // Heavily rejected blocks also take interpolated grey levels, which the weights of
        // SmoothAcrossBlocks later read.
        if (s.reject[b] > 0.8f && any_valid) {
            for (int lens = 0; lens < 2; ++lens) {
                auto& gray = *grays[lens];
                const float al = gray[b] + (gray[l] - gray[b]) * sl[lens];
                const float ar = gray[b] + (gray[r] - gray[b]) * sr[lens];
                gray[b] = (al - ar) * wl + ar;
            }
        }
    }
    // End blocks: 0.65 / 0.35 mixes of blocks 1 and 62 (written so that equal gains stay exact).
    for (auto* g : lumas) {
        (*g)[0] = (*g)[1] + 0.35f * ((*g)[N - 2] - (*g)[1]);
        (*g)[N - 1] = (*g)[N - 2] + 0.35f * ((*g)[1] - (*g)[N - 2]);
    }
}

void DeleteOutliers(const ColourBlocks& s, ColourGains& gains) {
    const int N = static_cast<int>(s.cls.size());
    std::vector<float>* vecs[6] = {&gains.y_00, &gains.y_01, &gains.cr_00, &gains.cr_01, &gains.cb_00, &gains.cb_01};
    // Statistics come from copies, so each block is judged against the gains as they were before
    // this pass, not against ones already pulled.
    std::vector<float> copies[6];
    for (int i = 0; i < 6; ++i) copies[i] = *vecs[i];
    for (int b = 0; b < N; ++b) {
        if (s.cls[b] == 0) continue;
        const int k = s.dense[b] ? kOutlierWindowDense : kOutlierWindowSparse;
        const float rate = s.dense[b] ? kOutlierRateDense : kOutlierRateSparse;
        float mean[6], sd[6];
        for (int i = 0; i < 6; ++i) {
            float sum = 0.f;
            for (int o = 1; o <= k; ++o) sum += copies[i][Wrap(b - o, N)] + copies[i][Wrap(b + o, N)];
            // Mean and standard deviation over k wrapped blocks on each side, excluding the block
            // itself. kOutlierSdFloor keeps the band from collapsing on flat neighbourhoods.
            mean[i] = sum / (2.f * k + 0.0001f);
            float q = 0.f;
            for (int o = 1; o <= k; ++o) {
                const float a = copies[i][Wrap(b - o, N)] - mean[i], c = copies[i][Wrap(b + o, N)] - mean[i];
                q += a * a + c * c;
            }
            sd[i] = std::sqrt(q / (2.f * k + 0.0001f)) + kOutlierSdFloor;
        }
        // The luma band narrows as the two lenses' luma gains scatter more.
        const float f = Clamp(1.f - (std::max({sd[0], sd[1], 0.025f}) - 0.05f) / (0.15f - 0.05f), 0.f, 0.5f);
        for (int i = 0; i < 6; ++i) {
            const bool luma = i < 2;
            const float half = luma ? f * sd[i] : kOutlierChromaBand * sd[i];
            const float hi = mean[i] + half, lo = mean[i] - half;
            const float x = copies[i][b];
            float& g = (*vecs[i])[b];
            // Only a gain that lies outside the band and farther from 1 than the band edge is
            // moved. Gains that stray toward 1 stay. Chroma targets are pulled a further
            // kOutlierChromaPull share toward 1.
            if (x > hi && std::fabs(hi - 1.f) < std::fabs(x - 1.f)) {
                const float T = luma ? hi : hi + (1.f - hi) * kOutlierChromaPull;
                // A partial move of rate toward the target, applied to the live gain.
                g = g + (T - g) * rate;
            } else if (x < lo && std::fabs(lo - 1.f) < std::fabs(x - 1.f)) {
                const float T = luma ? lo : lo + (1.f - lo) * kOutlierChromaPull;
                g = g + (T - g) * rate;
            }
        }
    }
}

void SmoothTemporal(const ColourBlocks& s, const ColourGains& prev, ColourGains& g) {
    const int N = static_cast<int>(s.cls.size());
    for (int b = 0; b < N; ++b) {
        // The block itself or its left neighbour last frame, whichever histograms match better (the
        // neighbour on a tie): a scene moving along the seam carries its gains with it.
        int j = Wrap(b - 1, N);
        float s00 = HistogramMatch(s.hist_00[b].data(), s.hist_ema_00[j].data());
        float s01 = HistogramMatch(s.hist_01[b].data(), s.hist_ema_01[j].data());
        {
            const float t00 = HistogramMatch(s.hist_00[b].data(), s.hist_ema_00[b].data());
            const float t01 = HistogramMatch(s.hist_01[b].data(), s.hist_ema_01[b].data());
            if (t00 + t01 > s00 + s01) {
                j = b;
                s00 = t00;
                s01 = t01;
            }
        }
        // A poor match in either lens: only luma is pulled toward this block's own previous gains,
        // and chroma keeps the new values.
        if (s00 < kTemporalMatchMin || s01 < kTemporalMatchMin) {
            g.y_00[b] = g.y_00[b] + (prev.y_00[b] - g.y_00[b]) * kTemporalOwnRate;
            g.y_01[b] = g.y_01[b] + (prev.y_01[b] - g.y_01[b]) * kTemporalOwnRate;
            continue;
        }
        const float sm = std::max(s00, s01);
        // The luma rate grows with the better match but never drops below the floor for the
        // block's density.
        float a = std::max(kTemporalSmoothY * sm, s.dense[b] ? kTemporalMinDense : kTemporalMinSparse);
        // Chroma follows only where the matched block and its neighbours are all flat or all not.
        const bool p0 = s.peak[Wrap(j - 1, N)] < kFlatPeak, p1 = s.peak[j] < kFlatPeak,
                   p2 = s.peak[Wrap(j + 1, N)] < kFlatPeak;
        float crate;
        if (p0 == p1 && p1 == p2) {
            crate = std::min(kTemporalSmoothC * sm, kTemporalMaxC);
        } else {
            a = std::min(a, kTemporalMaxMixedY);
            crate = 0.f;
        }
        // prev must hold the previous frame's final gains, indexed by the matched block j.
        g.y_00[b] += (prev.y_00[j] - g.y_00[b]) * a;
        g.y_01[b] += (prev.y_01[j] - g.y_01[b]) * a;
        g.cr_00[b] += (prev.cr_00[j] - g.cr_00[b]) * crate;
        g.cr_01[b] += (prev.cr_01[j] - g.cr_01[b]) * crate;
        g.cb_00[b] += (prev.cb_00[j] - g.cb_00[b]) * crate;
        g.cb_01[b] += (prev.cb_01[j] - g.cb_01[b]) * crate;
    }
}

void SmoothAcrossBlocks(ColourBlocks& s, ColourGains& gains) {
    const int N = static_cast<int>(s.cls.size());
    std::vector<float>* lumas[2] = {&gains.y_00, &gains.y_01};
    std::vector<float>* grays[2] = {&s.gray_00, &s.gray_01};
    for (int lens = 0; lens < 2; ++lens) {
        const std::vector<float> gray0 = *grays[lens];  // weights from the levels before this step
        auto weight = [&](int x, int y) {
            // q is the ratio of the two grey levels, at most 1. Equal levels give w = 0.5 (clamped
            // up from 0.2), q = 0.5 gives 0.55, and q = 0 gives 0.9. Block pairs in different
            // segments weigh 0.85, and pairs in the same segment weigh 0.75.
            const float q = std::min(gray0[x], gray0[y]) / (std::max(gray0[x], gray0[y]) + 0.0001f);
            float w = Clamp(0.2f * q + 0.9f * (1.f - q), 0.5f, 1.f);
            return w * (s.layout.blk_seg[x] == s.layout.blk_seg[y] ? 0.75f : 0.85f);
        };
        std::vector<float> fg = *lumas[lens], fy = gray0, bg = *lumas[lens], by = gray0;
        // Forward over 63, 0, 1, ..., 63 and backward over 1, 0, 63, ..., 0: each pass starts one
        // block early so that the wrap-around neighbour is already smoothed.
        std::vector<int> fwd_order{N - 1};
        for (int c = 0; c < N; ++c) fwd_order.push_back(c);
        for (int c : fwd_order) {
            const int p = Wrap(c - 1, N);
            const float w = weight(c, p);
            // Recursive smoothing: each block moves the share w toward its already smoothed left
            // neighbour. Grey levels are smoothed alongside with the same weights.
            fg[c] = fg[c] + (fg[p] - fg[c]) * w;
            fy[c] = fy[c] + (fy[p] - fy[c]) * w;
        }
        std::vector<int> bwd_order{1, 0};
        for (int c = N - 1; c >= 0; --c) bwd_order.push_back(c);
        for (int c : bwd_order) {
            const int n = Wrap(c + 1, N);
            const float w = weight(c, n);
            bg[c] = bg[c] + (bg[n] - bg[c]) * w;
            by[c] = by[c] + (by[n] - by[c]) * w;
        }
        auto& g = *lumas[lens];
        auto& gy = *grays[lens];
        for (int c = 0; c < N; ++c) {
            // The mean of the forward and backward passes cancels the lag each pass has on its
            // own.
            g[c] = (fg[c] + bg[c]) * 0.5f;
            gy[c] = (fy[c] + by[c]) * 0.5f;
        }
        // The end blocks' luma is replaced by the 0.65/0.35 mix of blocks 1 and N - 2. Their grey
        // levels instead average that mix with their smoothed value.
        g[0] = g[1] + 0.35f * (g[N - 2] - g[1]);
        g[N - 1] = g[N - 2] + 0.35f * (g[1] - g[N - 2]);
        gy[0] = (0.65f * gy[1] + 0.35f * gy[N - 2] + gy[0]) / 2.f;
        gy[N - 1] = (0.35f * gy[1] + 0.65f * gy[N - 2] + gy[N - 1]) / 2.f;
    }
    // Chroma gains of the two end blocks are reset to 1, since only luma was smoothed here.
    for (auto* v : {&gains.cr_00, &gains.cb_00, &gains.cr_01, &gains.cb_01}) (*v)[0] = (*v)[N - 1] = 1.f;
}

}  // namespace stitching_modules
