// Rules of the edge compensation on one frame's measurement record (see EdgeRules.h).
#include "modules/EdgeRules.h"

#include <algorithm>
#include <cmath>

namespace stitching_modules {

using namespace cpst_params;

namespace {

// Circular index into [0, n) for positive n, also for negative i: Wrap(-1, 64) is 63 and Wrap(64,
// 64) is 0, so the block rules treat the blocks as a ring.
inline int Wrap(int i, int n) { return ((i % n) + n) % n; }
inline float Clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// The heaviest run of three adjacent bins: bin is the middle bin of the run, mass the run's summed
// share.
struct Peak {
    int bin = 0;
    float mass = 0.f;
};
// Slides a three-bin window over starts 0..13. A later window wins only when it is heavier by more
// than 1e-5, so ties keep the first. Example: with 0.5 in bins 3 and 4 and zeros elsewhere,
// windows 2 and 3 both sum to 1.0; window 2 comes first, so the peak is bin 3 with mass 1.0. An
// all-zero histogram gives bin 0 and mass 0.
Peak EdgePeak(const float* h) {
    Peak p;
    float best = 0.f;
    for (int k = 0; k + 2 < kEdgeBins; ++k) {
        const float w = h[k] + h[k + 1] + h[k + 2];
        if (static_cast<double>(w) - best > 1e-5) {
            best = w;
            p.bin = k + 1;
        }
    }
    p.mass = best;
    return p;
}

// Sums of squares and the dot product over the 16 bins. The 1e-5 inside each root keeps the norms
// above zero, so an all-zero histogram yields a dot of 0 and a cosine of 0 rather than a division
// by zero.
void Norms(const float* a, const float* b, float& na, float& nb, float& dot) {
    float sa = 0.f, sb = 0.f;
    dot = 0.f;
    for (int k = 0; k < kEdgeBins; ++k) {
        sa += a[k] * a[k];
        sb += b[k] * b[k];
        dot += a[k] * b[k];
    }
    na = std::sqrt(1e-5f + sa);
    nb = std::sqrt(1e-5f + sb);
}

}  // namespace

// Cosine of the two histograms with 1e-5 added; for non-negative histograms the result lies in
// about [1e-5, 1].
float EdgeSimilarity(const float* a, const float* b) {
    float na, nb, dot;
    Norms(a, b, na, nb, dot);
    if (na < 1e-4f || nb < 1e-4f) return 1e-5f;
    return static_cast<float>(static_cast<double>(dot / (na * nb)) + 1e-5);
}

// The same cosine without the offset; the across-block smoothing builds its weights on it.
float EdgePlainSimilarity(const float* a, const float* b) {
    float na, nb, dot;
    Norms(a, b, na, nb, dot);
    if (na < 1e-4f || nb < 1e-4f) return 0.f;
    return dot / (na * nb);
}

// Histograms whose cosine falls below 0.9 may still score high when their peaks lie close. The
// distance between peak bins gives a factor f of 4 at 0 or 1 bin apart, dropping by one per
// further bin to 0 at 5 or more. The score is then the larger of the cosine and min(peak masses) *
// f / 4, clamped to [0, 1]. Example: peaks 3 bins apart (f = 2) with masses 0.8 and 0.9 give 0.4.
float EdgeSimilarityP(const float* a, const float* b) {
    float s = EdgeSimilarity(a, b);
    if (s < 0.9f) {
        const Peak pa = EdgePeak(a), pb = EdgePeak(b);
        const int d = std::abs(pa.bin - pb.bin) - 1;
        const float f = d < 0 ? 4.f : (d > 4 ? 0.f : static_cast<float>(4 - d));
        const float r = Clamp(std::min(pa.mass, pb.mass) * f * 0.25f, 0.f, 1.f);
        s = std::max(s, r);
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Geometry and records

EdgeGeometry MakeEdgeGeometry(int seam_w, int seam_h) {
    EdgeGeometry g;
    const float W = static_cast<float>(seam_w), H = static_cast<float>(seam_h);
    // Height of the measurement image at the seam's aspect; with 1920 columns a 7680 x 400 seam
    // gives ceil(1920 * 400 / 7680) = 100 rows.
    g.calc_h = static_cast<int>(std::ceil(static_cast<float>(kCalcWidth) * H / W));
    // ext_ratio is W * 0.057 / H; for 7680 x 400 that is 1.0944, so alpha_max takes kEdgeAlphaMax
    // and ext_rows = ceil(0.0944 * 400) = 38. Below a ratio of 1 the edge gains stay off and no
    // rows are added; at exactly 1 alpha_max is set but ext_rows is 0.
    g.ext_ratio = W * 0.038f / H * 1.5f;
    g.alpha_max = g.ext_ratio < 1.0f ? 0.f : kEdgeAlphaMax;
    g.ext_rows = g.ext_ratio > 1.0f ? static_cast<int>(std::ceil((g.ext_ratio - 1.0f) * H)) : 0;
    // The span grows by one column per 76.8 seam columns; a missing span counts as the shortest.
    float s = W * 0.013020833f;
    // Only NaN fails s == s; it becomes 0 so the max below picks the constant span.
    if (!(s == s)) s = 0.f;
    // A per-column rate of base^(1/span): compounded over span columns it gives the base, so a
    // wider seam decays more slowly.
    g.col_rate_same = std::exp(std::log(kEdgeColRateSameBase) / std::max(kColSpanSame, s));
    g.col_rate_diff = std::exp(std::log(kEdgeColRateDiffBase) / std::max(kColSpanDiff, s));
    // f is the curve span in measurement columns; with 1920 columns it is 12.5, so curve_rate =
    // 0.05^(1/12.5) ≈ 0.787, a weight that drops to 5 % over 12.5 steps. Spans below 5 are raised
    // to 5.
    const float f = static_cast<float>(kCalcWidth) * 50.f / 7680.f;
    g.curve_rate = std::exp(std::log(0.05f) / static_cast<float>(std::max(static_cast<double>(f), 5.0)));
    return g;
}

// E values rising from 0 at i = 0 as alpha_max * (i / E)^kEdgeAlphaPower. The last entry is taken
// at (E - 1) / E, so alpha_max itself is not reached. E <= 0 gives an empty ramp.
std::vector<float> EdgeAlphaRamp(int E, float alpha_max) {
    std::vector<float> v(static_cast<size_t>(std::max(E, 0)));
    for (int i = 0; i < E; ++i)
        v[i] = alpha_max * std::pow(static_cast<float>(i) / static_cast<float>(E), kEdgeAlphaPower);
    return v;
}

// Sizes the per-column records to calc_w and the per-block histograms to kBlocks, all zeroed. It
// also records the measurement height that the coverage rule divides by.
void EdgeMeasurements::Resize(int calc_w, int h) {
    calc_h = h;
    const size_t w = static_cast<size_t>(calc_w);
    for (auto* v : {&rows_00, &rows_01, &agree}) v->assign(w, 0);
    curve_l.assign(w, 0.f);
    curve_r.assign(w, 0.f);
    light_00.assign(w, {});
    light_01.assign(w, {});
    hist_00.assign(kBlocks, {});
    hist_01.assign(kBlocks, {});
}

// Lays out kBlocks blocks of nominal width calc_w / kBlocks (30 for 1920 columns). Every block
// starts valid, with zero statistics and zeroed histogram averages.
void EdgeBlocks::Init(int calc_w) {
    const int N = kBlocks;
    layout.Init(N, calc_w / N, calc_w);
    sim.assign(N, 0.f);
    dense.assign(N, 0);
    valid.assign(N, 1);
    area.assign(N, 0.f);
    peak.assign(N, 0.f);
    for (auto* h : {&hist_00, &hist_01, &hist_ema_00, &hist_ema_01}) h->assign(N, EdgeHist{});
}

// All gains start at 0 (no correction), including the previous-frame luma gains that the temporal
// smoothing blends toward.
void EdgeGains::Init() {
    for (auto* v : {&y_00, &prev_y_00, &y_01, &prev_y_01, &cr_00, &cr_01, &cb_00, &cb_01}) v->assign(kBlocks, 0.f);
}

// ---------------------------------------------------------------------------------------------
// Coverage and statistics

void EdgeSearchValidArea(const EdgeMeasurements& meas, EdgeBlocks& st) {
    // Rebuilds dense, valid and area of every block from the column counts. rows_00 / rows_01
    // hold, per column, the rows usable in each lens; agree holds the rows where the lenses agree.
    const int N = static_cast<int>(st.valid.size());
    const int32_t* C0 = meas.rows_00.data();
    const int32_t* C1 = meas.rows_01.data();
    const int32_t* C2 = meas.agree.data();
    const float Hf = static_cast<float>(meas.calc_h);
    std::fill(st.dense.begin(), st.dense.end(), 0);
    std::fill(st.valid.begin(), st.valid.end(), 1);
    for (int b = 0; b < N; ++b) {
        const int s = b == 0 ? 0 : st.layout.blk_end[b - 1], e = st.layout.blk_end[b];
        const int n = e - s;
        int good = 0;
        float ratio_sum = 0.f;
        for (int x = s; x < e; ++x) {
            // A column is good when the unusable share of lens 00 plus that of lens 01 stays below
            // kEdgeValidColShare; with 100 rows, 95 and 90 usable give 0.05 + 0.10 = 0.15.
            if (static_cast<float>(meas.calc_h - C0[x]) / Hf + static_cast<float>(meas.calc_h - C1[x]) / Hf <
                kEdgeValidColShare)
                ++good;
            // The rejection of a column is 1 - agree / (2 * rows_00 - calc_h); with 100 rows, 80
            // usable in lens 00 and 54 agreeing, it is 1 - 54 / 60 = 0.1.
            const int div = 2 * C0[x] - meas.calc_h;
            // A column where at most half the rows are usable in lens 00 cannot show agreement: it
            // counts as wholly rejected.
            ratio_sum += div > 0 ? 1.f - static_cast<float>(C2[x]) / static_cast<float>(div) : 1.f;
        }
        // An empty block counts as wholly rejected. area keeps the clamped share, while the
        // unclamped ratio is what gets tested against the limit.
        const float ratio = n > 0 ? ratio_sum / static_cast<float>(n) : 1.f;
        st.area[b] = Clamp(ratio, 0.f, 1.f);
        float limit;
        // A block is dense when more than kEdgeDenseColumnShare of its columns are good; dense and
        // sparse blocks allow different rejection shares.
        if (n > 0 && static_cast<double>(good) / n > kEdgeDenseColumnShare) {
            st.dense[b] = 1;
            limit = kEdgeDenseRejectMax;
        } else {
            st.dense[b] = 0;
            limit = kEdgeSparseRejectMax;
        }
        st.valid[b] = ratio <= limit ? 1 : 0;
    }
    // The first and last blocks are always invalid, whatever their measurements.
    st.valid[0] = 0;
    st.valid[N - 1] = 0;
}

// Normalises each block's two histograms to unit sum (an all-zero one stays zero). It then records
// the peak-aware similarity between the lenses and the smaller of their three-bin peak masses,
// which the gain rules use as m.
void EdgeBlockStatistics(const EdgeMeasurements& meas, EdgeBlocks& st) {
    const int N = static_cast<int>(st.valid.size());
    for (int b = 0; b < N; ++b) {
        float S00 = 0.f, S01 = 0.f;
        for (int k = 0; k < kEdgeBins; ++k) {
            S00 += static_cast<float>(meas.hist_00[b][k]);
            S01 += static_cast<float>(meas.hist_01[b][k]);
        }
        for (int k = 0; k < kEdgeBins; ++k) {
            st.hist_00[b][k] = std::fabs(static_cast<double>(S00)) > 1e-4 ? meas.hist_00[b][k] / S00 : 0.f;
            st.hist_01[b][k] = std::fabs(static_cast<double>(S01)) > 1e-4 ? meas.hist_01[b][k] / S01 : 0.f;
        }
        st.sim[b] = EdgeSimilarityP(st.hist_00[b].data(), st.hist_01[b].data());
        st.peak[b] = std::min(EdgePeak(st.hist_00[b].data()).mass, EdgePeak(st.hist_01[b].data()).mass);
    }
}

// ---------------------------------------------------------------------------------------------
// Block gains

namespace {

// Luma cap in levels for a reference luma x in levels: a base of 5 * min(1, x / 40) plus a slope
// that falls from 0.2 toward 0.12 as x rises, times x - 30, kept in [0, 20]. Examples: x = 20
// gives 2.5 - 2 = 0.5; x = 60 gives about 5 + 0.202 * 30 ≈ 11.1; x = 130 gives about 25.3, capped
// to 20.
float Cap(float x) {
    const float u = Clamp((x - 30.f) / 255.f, 0.f, 1.f);
    const float v = x / 40.f;
    const float P = v < 0.f ? 0.f : 5.f * std::min(1.f, v);
    const float c = static_cast<float>(P + (0.12 * u + 0.2 * std::sqrt(1.0 - u)) * (x - 30.f));
    return c < 0.f ? 0.f : std::min(c, 20.f);
}

// Per light level of one block: mean luma, Cr and Cb (levels) and a usable flag of each lens.
struct BlockLevels {
    float Y00[kLightLevels], Cr00[kLightLevels], Cb00[kLightLevels];
    float Y01[kLightLevels], Cr01[kLightLevels], Cb01[kLightLevels];
    int32_t ok00[kLightLevels], ok01[kLightLevels];
};

// Levels of the columns [s, e); a level is usable in a lens of a valid block when it holds more
// than T texels there.
BlockLevels LevelMeans(const EdgeMeasurements& meas, int s, int e, double T, bool valid) {
    // Sums the per-column light sums over the block's columns for each of the eight levels, then
    // turns them into means scaled by 255.
    BlockLevels v;
    for (int L = 0; L < kLightLevels; ++L) {
        float n0 = 0, n1 = 0, y0 = 0, y1 = 0, r0 = 0, r1 = 0, c0 = 0, c1 = 0;
        for (int x = s; x < e; ++x) {
            const LightSum& a = meas.light_00[x][L];
            const LightSum& c = meas.light_01[x][L];
            y0 += a.y;
            r0 += a.cr;
            c0 += a.cb;
            n0 += a.n;
            y1 += c.y;
            r1 += c.cr;
            c1 += c.cb;
            n1 += c.n;
        }
        // With no columns, or no texels of this level in either lens, all six means become 1, so
        // the lens differences at that level are 0.
        if (e <= s || n0 == 0.f || n1 == 0.f) {
            v.Y00[L] = v.Cr00[L] = v.Cb00[L] = v.Y01[L] = v.Cr01[L] = v.Cb01[L] = 1.f;
        } else {
            v.Y00[L] = y0 / (n0 + 1e-4f) * 255.f;
            v.Cr00[L] = r0 / (n0 + 1e-4f) * 255.f;
            v.Cb00[L] = c0 / (n0 + 1e-4f) * 255.f;
            v.Y01[L] = y1 / (n1 + 1e-4f) * 255.f;
            v.Cr01[L] = r1 / (n1 + 1e-4f) * 255.f;
            v.Cb01[L] = c1 / (n1 + 1e-4f) * 255.f;
        }
        // T is the texel threshold. A lens without texels at a level is never usable there, and an
        // invalid block has no usable level.
        v.ok00[L] = (static_cast<double>(n0) > T && valid) ? 1 : 0;
        v.ok01[L] = (static_cast<double>(n1) > T && valid) ? 1 : 0;
    }
    return v;
}

// The luma and chroma differences of one block at the dark end (how much brighter lens 00 is:
// lens 01's gains) and at the bright end (how much brighter lens 01 is: lens 00's gains), each
// from its end level or refitted from the levels next to it, and re-estimated from the flattest
// mid level; R / Q: the two lenses' luma at the levels the dark / bright end was read at.
struct EndEstimates {
    float yLo, cLo, bLo, R00, R01;
    float yHi, cHi, bHi, Q00, Q01;
};

EndEstimates EstimateEnds(const BlockLevels& v, float m, bool dense) {
    const float *Y00 = v.Y00, *Cr00 = v.Cr00, *Cb00 = v.Cb00, *Y01 = v.Y01, *Cr01 = v.Cr01, *Cb01 = v.Cb01;
    const int32_t *ok00 = v.ok00, *ok01 = v.ok01;
    float dY[kLightLevels];
    // dY is how much brighter lens 00 is at each level.
    for (int L = 0; L < kLightLevels; ++L) dY[L] = Y00[L] - Y01[L];
    // End levels and the growth of |dY| toward each end. Sparse blocks with peak mass below 0.92
    // read the ends one level inward and measure growth over two levels (1 against 3, 6 against
    // 4).
    int lo = 0, hi = 7;
    float gLo = std::fabs(dY[0]) - std::fabs(dY[1]), gHi = std::fabs(dY[7]) - std::fabs(dY[6]);
    if (!dense && m < 0.92f) {
        lo = 1;
        hi = 6;
        gLo = std::fabs(dY[1]) - std::fabs(dY[3]);
        gHi = std::fabs(dY[6]) - std::fabs(dY[4]);
    }
    // The difference at an end of the light range: at level `end` when it and its inner
    // neighbour are usable in both lenses, else at the fallback level, and nowhere when the
    // difference grows too fast toward the end. At the dark end it is how much brighter lens 00
    // is, at the bright end how much brighter lens 01 is; ref00 / ref01: the lenses' luma there.
    struct EndDiff {
        float y = 0, cr = 0, cb = 0, ref00 = 0, ref01 = 0;
    };
    auto end_diff = [&](int end, int inner, int fallback, float growth, bool dark) {
        EndDiff d;
        int l = -1;
        if (ok00[end] && ok01[end] && ok00[inner] && ok01[inner] && growth < kEdgeEndDiffMax)
            l = end;
        else if (growth < kEdgeEndDiffMax)
            l = fallback;
        if (l >= 0) {
            const float *ya = dark ? Y00 : Y01, *yb = dark ? Y01 : Y00;
            const float *cra = dark ? Cr00 : Cr01, *crb = dark ? Cr01 : Cr00;
            const float *cba = dark ? Cb00 : Cb01, *cbb = dark ? Cb01 : Cb00;
            d = {ya[l] - yb[l], cra[l] - crb[l], cba[l] - cbb[l], Y00[l], Y01[l]};
        }
        return d;
    };
    // Dark end.
    const EndDiff dark = end_diff(lo, lo + 1, 1, gLo, true);
    float yLo = dark.y, cLo = dark.cr, bLo = dark.cb, R00 = dark.ref00, R01 = dark.ref01;
    // For a blurry block (peak mass below 0.85) whose dark difference is at most 1 level, levels 1
    // and 2 are tried as anchors of a difference that shrinks linearly with grey. Each anchor
    // gives a slope D, checked against levels 1 and 2 with weights t squared. The usable anchor
    // with the least error extrapolates the difference to grey 0. Example: an anchor at grey 0.2
    // with dY 4 would give yLo = 4 / 0.8 = 5.
    if (m < 0.85f && yLo <= 1.0f) {
        float best = 100000.f;
        for (int i : {1, 2}) {
            const float d = dY[i];
            const float D = d / (0.95f - kLightLevelGrey[i]);
            float err = 0.f;
            for (int k : {1, 2}) {
                const float t = 1.05f - kLightLevelGrey[k];
                err += std::fabs(Y00[k] - (Y01[k] + D * t)) * t * t;
            }
            err /= 2.000001f;
            if (ok00[i] && ok01[i] && err < best) {
                best = err;
                yLo = d / (1.f - kLightLevelGrey[i]);
                cLo = (Cr00[i] - Cr01[i]) / (1.f - kLightLevelGrey[i]);
                bLo = (Cb00[i] - Cb01[i]) / (1.f - kLightLevelGrey[i]);
                R00 = Y00[i];
                R01 = Y01[i];
            }
        }
    }
    // Bright end.
    const EndDiff bright = end_diff(hi, hi - 1, 6, gHi, false);
    float yHi = bright.y, cHi = bright.cr, bHi = bright.cb, Q00 = bright.ref00, Q01 = bright.ref01;
    // The bright-end counterpart: lens 01's excess is modelled as growing with grey, anchored at
    // level 6 or 5 and checked on levels 4 to 6. The winner is extrapolated to grey 1 by dividing
    // by the anchor's grey.
    if (m < 0.85f && yHi <= 1.0f) {
        float best = 100000.f;
        for (int i : {6, 5}) {
            const float d = Y01[i] - Y00[i];
            const float D = d / (kLightLevelGrey[i] + 0.05f);
            float err = 0.f;
            for (int k : {4, 5, 6}) {
                const float t = kLightLevelGrey[k] + 0.05f;
                err += std::fabs(D * t + Y00[k] - Y01[k]) * t * t;
            }
            err /= 3.000001f;
            if (ok00[i] && ok01[i] && err < best) {
                best = err;
                yHi = d / kLightLevelGrey[i];
                cHi = (Cr01[i] - Cr00[i]) / kLightLevelGrey[i];
                bHi = (Cb01[i] - Cb00[i]) / kLightLevelGrey[i];
                Q00 = Y00[i];
                Q01 = Y01[i];
            }
        }
    }
    // Mid-level re-estimate.
    if (yHi > 0.f || yLo > 0.f) {
        int jbest = -1;
        float dbest = 1000.f;
        for (int j = 2; j <= 5; ++j)
            if (ok00[j] && ok01[j] && std::fabs(dY[j]) < kEdgeMidDiffMax && std::fabs(dY[j]) < dbest) {
                dbest = std::fabs(dY[j]);
                jbest = j;
            }
        if (jbest >= 0) {
            const float Lj = kLightLevelGrey[jbest];
            const float nLo = (yHi * Lj + Y00[jbest] - Y01[jbest]) / (1.f - Lj);
            const float nHi = (yLo * (1.f - Lj) + Y01[jbest] - Y00[jbest]) / Lj;
            // Worked case: L = 0.5, dY = 1, yHi = 4 and yLo = 8 give nLo = 6 and nHi = 6, and eLo
            // = eHi = 2, below the spread 4, so yHi becomes 6. A re-solution beyond the spread is
            // taken only 70 % of the way.
            const float eLo = std::fabs(nLo - yHi), eHi = std::fabs(nHi - yLo), spread = std::fabs(yLo - yHi);
            if (eHi > eLo)
                yLo = eLo < spread ? nLo : nLo + 0.3f * (yLo - nLo);
            else
                yHi = eHi < spread ? nHi : nHi + 0.3f * (yHi - nHi);
            // A negative end is replaced by a positive re-solution.
            if (yLo < 0.f && nLo > 0.f) yLo = nLo;
            if (yHi < 0.f && nHi > 0.f) yHi = nHi;
        }
    }
    return {yLo, cLo, bLo, R00, R01, yHi, cHi, bHi, Q00, Q01};
}

}  // namespace

void EdgeBlockGains(const EdgeMeasurements& meas, int calc_w, EdgeBlocks& st, EdgeGains& eg) {
    const int N = static_cast<int>(st.valid.size());
    const int blk_w = calc_w / N;
    for (int b = 0; b < N; ++b) {
        const int s = b == 0 ? 0 : st.layout.blk_end[b - 1], e = st.layout.blk_end[b];
        const float m = st.peak[b];
        // Texel threshold of a usable level: 1/16 of the block's texels in a dense block, four per
        // column in a sparse one, and never above four per actual column. With 30 columns and 100
        // rows the dense value is 187, so both kinds use 120.
        const int K = st.dense[b] ? blk_w * meas.calc_h / 16 : 4 * blk_w;
        const BlockLevels v = LevelMeans(meas, s, e, std::min(4 * (e - s), K), st.valid[b] == 1);
        const float *Y00 = v.Y00, *Cr00 = v.Cr00, *Cb00 = v.Cb00, *Y01 = v.Y01, *Cr01 = v.Cr01, *Cb01 = v.Cb01;
        const int32_t *ok00 = v.ok00, *ok01 = v.ok01;
        float* gains[6] = {&eg.y_00[b], &eg.y_01[b], &eg.cr_00[b], &eg.cr_01[b], &eg.cb_00[b], &eg.cb_01[b]};
        auto zero = [&]() {
            for (float* v : gains) *v = 0.f;
        };
        // Invalid blocks get no gains here.
        if (st.valid[b] == 0) {
            zero();
            continue;
        }
        const EndEstimates ends = EstimateEnds(v, m, st.dense[b] != 0);
        const float yLo = ends.yLo, cLo = ends.cLo, bLo = ends.bLo, R00 = ends.R00, R01 = ends.R01;
        const float yHi = ends.yHi, cHi = ends.cHi, bHi = ends.bHi, Q00 = ends.Q00, Q01 = ends.Q01;
        // Flat-block rule (in levels: the previous gain, stored in full scale, is brought back to
        // 0..255 before the blend).
        if ((std::fabs(yLo) > 1.f || std::fabs(yHi) > 1.f) && m > 0.99f && (yLo < 0.f || yHi < 0.f) &&
            st.valid[b] == 1 && st.sim[b] > 0.98f && st.area[b] < 0.05f && ok00[0] && ok00[7] && ok01[0] && ok01[7] &&
            (std::fabs(Y00[0] - Y00[7]) < 8.f || std::fabs(Y01[0] - Y01[7]) < 8.f)) {
            // Flat-block rule: applies at peak mass above 0.99, similarity above 0.98 and
            // rejection below 0.05, with levels 0 and 7 usable and one lens nearly flat. Gains
            // then come straight from levels 4 and 5, clamped to ±15 levels, and luma keeps 65 %
            // of the value left in the gain before this call. These blocks skip the similarity
            // scaling, caps and chroma clamp; only the final division by 255 reaches them.
            auto c15 = [](float x) { return x < -15.f ? -15.f : std::min(15.f, x); };
            const float d4 = Y01[4] - Y00[4], d5 = Y00[5] - Y01[5];
            const float old00 = eg.y_00[b] * 255.f, old01 = eg.y_01[b] * 255.f;
            eg.y_00[b] = c15(d4 + 0.65f * (old00 - d4));
            eg.y_01[b] = c15(d5 + 0.65f * (old01 - d5));
            eg.cr_00[b] = c15(Cr01[4] - Cr00[4]);
            eg.cr_01[b] = c15(Cr00[5] - Cr01[5]);
            eg.cb_00[b] = c15(Cb01[4] - Cb00[4]);
            eg.cb_01[b] = c15(Cb00[5] - Cb01[5]);
            continue;
        }
        // A difference of 1 level or less at either end, or both ends tiny against the level-4
        // luma, gives no gains. Blurry blocks (peak below 0.85) are also made invalid so that
        // interpolation fills them; sharper ones stay valid with zero gains.
        if (yHi <= 1.f || yLo <= 1.f || (yHi / Y00[4] < 0.01f && yLo / Y01[4] < 0.01f)) {
            zero();
            if (m < 0.85f) st.valid[b] = 0;
            continue;
        }
        float boost00 = 0.f, boost01 = 0.f;
        // Mid-level boost of up to 4 levels times similarity * peak mass, growing linearly as the
        // mean of levels 4 and 5 goes from 30 to 180; a mean of 110 gives 4 * q * 80 / 150 ≈ 2.13
        // q.
        if (yLo > 1.f && yHi > 1.f && yHi / Y00[4] > 0.01f && yLo / Y01[4] > 0.01f) {
            const float q = st.sim[b] * m;
            auto c = [](float x) { return x < 0.f ? 0.f : std::min(150.f, x); };
            boost00 = 4.f * q * c((Y00[4] + Y00[5]) * 0.5f - 30.f) / 150.f;
            boost01 = 4.f * q * c((Y01[4] + Y01[5]) * 0.5f - 30.f) / 150.f;
        }
        // Levels 3 and 6 must be usable in both lenses for a block to take gains.
        const bool ends_ok = ok00[3] && ok00[6] && ok01[3] && ok01[6];
        bool active = false;
        // The block takes the ends' differences as its gains: lens 00 the bright end's, lens 01 the
        // dark end's, luma with the mid-level boost.
        auto take_ends = [&]() {
            eg.y_00[b] = yHi + boost00;
            eg.y_01[b] = yLo + boost01;
            eg.cr_00[b] = cHi;
            eg.cr_01[b] = cLo;
            eg.cb_00[b] = bHi;
            eg.cb_01[b] = bLo;
            active = true;
        };
        // Dense blocks reject ends more than 15 levels apart. Sparse ones reject at 10, below
        // similarity 0.75 and at blocks 0, 1, 62 and 63. At peak mass up to 0.9 they pull each end
        // 20 % toward the other: yHi 10 and yLo 5 give 9 and 6.
        if (st.dense[b]) {
            if (std::fabs(yHi - yLo) > 15.f || !ends_ok) {
                zero();
                st.valid[b] = 0;
            } else {
                take_ends();
            }
        } else {
            if (st.sim[b] < 0.75f || b < 2 || b > 61 || std::fabs(yHi - yLo) > 10.f || !ends_ok) {
                zero();
                st.valid[b] = 0;
            } else if (m > 0.9f) {
                take_ends();
            } else {
                eg.y_00[b] = yHi + 0.2f * (yLo - yHi);
                eg.y_01[b] = yLo + 0.2f * (yHi - yLo);
                eg.cr_00[b] = cHi + 0.2f * (cLo - cHi);
                eg.cr_01[b] = cLo + 0.2f * (cHi - cLo);
                eg.cb_00[b] = bHi + 0.2f * (bLo - bHi);
                eg.cb_01[b] = bLo + 0.2f * (bHi - bLo);
                active = true;
            }
        }
        // Scaling by similarity squared, chroma by half of that: similarity 0.9 keeps 81 % of luma
        // and about 40 % of chroma.
        const float s2 = st.sim[b] * st.sim[b];
        eg.y_00[b] *= s2;
        eg.y_01[b] *= s2;
        for (float* g : {&eg.cr_00[b], &eg.cr_01[b], &eg.cb_00[b], &eg.cb_01[b]}) *g *= s2 * 0.5f;
        // Limits (the lens-00 cap comes from the dark references and the lens-01 cap from the bright
        // ones, as the rule is tuned).
        const float cap00 = Cap(std::max(R00, R01)), cap01 = Cap(std::max(Q00, Q01));
        // A luma gain more than 7.5 levels above its cap discards the block. A smaller excess is
        // scaled down to the cap, with that lens's chroma scaled alike so their ratio holds.
        if (eg.y_00[b] - cap00 > 7.5f || eg.y_01[b] - cap01 > 7.5f) {
            zero();
            st.valid[b] = 0;
            continue;
        }
        if (active) {
            if (eg.y_00[b] > cap00) {
                const float k = cap00 / eg.y_00[b];
                eg.y_00[b] *= k;
                eg.cr_00[b] *= k;
                eg.cb_00[b] *= k;
            }
            if (eg.y_01[b] > cap01) {
                const float k = cap01 / eg.y_01[b];
                eg.y_01[b] *= k;
                eg.cr_01[b] *= k;
                eg.cb_01[b] *= k;
            }
        }
        // Chroma stays within ±10 levels.
        for (float* g : {&eg.cr_00[b], &eg.cr_01[b], &eg.cb_00[b], &eg.cb_01[b]}) *g = Clamp(*g, -10.f, 10.f);
    }
    // Every gain is turned from levels into full scale, including the flat-block gains and the
    // zeros.
    for (auto* v : {&eg.y_00, &eg.y_01, &eg.cr_00, &eg.cr_01, &eg.cb_00, &eg.cb_01})
        for (float& g : *v) g /= 255.f;
}

// ---------------------------------------------------------------------------------------------
// Post-processing over the blocks

void EdgeInterpolateInvalidGains(const EdgeBlocks& st, int calc_w, EdgeGains& eg) {
    const int N = static_cast<int>(st.valid.size());
    const std::vector<int32_t> valid = st.valid;
    for (int b = 0; b < N; ++b) {
        if (valid[b] != 0) continue;
        int left = b, right = b;
        // Nearest valid block on each side, searched around the ring; with no valid block
        // anywhere, both sides fall back to the block itself.
        for (int k = 0; k < N && valid[left] == 0; ++k) left = Wrap(left - 1, N);
        for (int k = 0; k < N && valid[right] == 0; ++k) right = Wrap(right + 1, N);
        if (valid[left] == 0) left = b;
        if (valid[right] == 0) right = b;
        // Centre distances wrap around the width. t is the left neighbour's share, larger for the
        // nearer side: dl = 30 and dr = 90 give t = 91 / 122 ≈ 0.75.
        float dl = static_cast<float>(st.layout.blk_center[b] - st.layout.blk_center[left]);
        float dr = static_cast<float>(st.layout.blk_center[right] - st.layout.blk_center[b]);
        if (dl < 0) dl += static_cast<float>(calc_w);
        if (dr < 0) dr += static_cast<float>(calc_w);
        const float t = (dr + 1.f) / ((dl + 1.f) + (dr + 1.f) + 1e-6f);
        const float sL0 = EdgeSimilarityP(st.hist_00[b].data(), st.hist_00[left].data());
        const float sR0 = EdgeSimilarityP(st.hist_00[b].data(), st.hist_00[right].data());
        const float sL1 = EdgeSimilarityP(st.hist_01[b].data(), st.hist_01[left].data());
        const float sR1 = EdgeSimilarityP(st.hist_01[b].data(), st.hist_01[right].data());
        // Each neighbour's gain is weighted by its histogram similarity to this block, at least
        // 0.5 (also for NaN). The result is t * aL * gL + (1 - t) * aR * gR, which falls below a
        // plain interpolation when the histograms differ. Example: gL 0.02, gR 0.04, weights 1 and
        // t 0.75 give 0.025.
        auto w = [](float s) { return s == s ? std::max(0.5f, s) : 0.5f; };
        const float aL0 = w(sL0), aR0 = w(sR0), aL1 = w(sL1), aR1 = w(sR1);
        auto interp = [&](const std::vector<float>& g, float aL, float aR) {
            const float x = aL * g[left], y = aR * g[right];
            return (x - y) * t + y;
        };
        eg.y_00[b] = interp(eg.y_00, aL0, aR0);
        eg.y_01[b] = interp(eg.y_01, aL1, aR1);
        // The distance test compares block centres in columns with 6, as the rule is tuned.
        if (std::max(dl + 1.f, dr + 1.f) < 6.f && std::min(sL1, sR1) > 0.7f) {
            eg.cr_00[b] = interp(eg.cr_00, aL0, aR0);
            eg.cb_00[b] = interp(eg.cb_00, aL0, aR0);
            eg.cr_01[b] = interp(eg.cr_01, aL1, aR1);
            eg.cb_01[b] = interp(eg.cb_01, aL1, aR1);
        } else {
            eg.y_00[b] *= 0.5f;
            eg.y_01[b] *= 0.5f;
            eg.cr_00[b] = eg.cr_01[b] = eg.cb_00[b] = eg.cb_01[b] = 0.f;
        }
    }
}

// Edge gains are level differences: 0 is the neutral value they are pulled toward and cleared to.
void EdgeDeleteOutliers(const EdgeBlocks& st, std::vector<float>& A, std::vector<float>& B) {
    // Pulls a valid block's gain back when it stands out from its ring neighbours, on two gain
    // vectors at once. The copies keep the neighbour statistics on the values from before this
    // pass.
    const int N = static_cast<int>(st.valid.size());
    const std::vector<float> a = A, bcopy = B;
    for (int i = 0; i < N; ++i) {
        if (!st.valid[i]) continue;
        const bool dense = st.dense[i] != 0;
        const float k = dense ? 1.0f : 0.75f, blend = dense ? 0.7f : 0.85f;
        const int h = dense ? 4 : 5;
        // Mean and RMS spread of h neighbours on each side (4 in dense, 5 in sparse blocks); the
        // bound is mean ± (spread + 0.02) * k.
        auto stats = [&](const std::vector<float>& v, float& mean, float& t) {
            float s = 0.f;
            for (int o = 1; o <= h; ++o) s += v[Wrap(i - o, N)] + v[Wrap(i + o, N)];
            mean = s / (2.f * h + 0.0001f);
            float q = 0.f;
            for (int o = 1; o <= h; ++o) {
                const float x = v[Wrap(i - o, N)] - mean, y = v[Wrap(i + o, N)] - mean;
                q += x * x + y * y;
            }
            t = (std::sqrt(q / (2.f * h + 0.0001f)) + 0.02f) * k;
        };
        auto fix = [&](const std::vector<float>& v, std::vector<float>& out) {
            float mean, t;
            stats(v, mean, t);
            // Only values outside the bound and farther from 0 than it are moved, blend of the way
            // to the bound. Dense example: mean 0.01 and spread 0.005 give a bound of 0.035, and a
            // value of 0.08 becomes 0.08 - 0.045 * 0.7 = 0.0485.
            if (v[i] > mean + t && std::fabs(v[i]) > std::fabs(mean + t))
                out[i] += (mean + t - out[i]) * blend;
            else if (v[i] < mean - t && std::fabs(v[i]) > std::fabs(mean - t))
                out[i] += (mean - t - out[i]) * blend;
        };
        fix(a, A);
        fix(bcopy, B);
        // A pair whose mean is within 0.01 of zero, or whose two gains have opposite signs, is
        // cleared.
        if (std::fabs((A[i] + B[i]) * 0.5f) <= 0.01f || A[i] * B[i] < 0.f) A[i] = B[i] = 0.f;
    }
}

void EdgeSmoothTemporal(const EdgeBlocks& st, EdgeGains& eg) {
    const int N = static_cast<int>(st.valid.size());
    for (int b = 0; b < N; ++b) {
        // Blocks that are not both dense and valid keep their own previous gain, with similarities
        // of 0.5. Dense valid ones look for a better match among the previous block and themselves
        // in the histogram averages. A match must beat a summed similarity of 1.
        int best = b;
        float s0 = 0.5f, s1 = 0.5f;
        if (st.dense[b] && st.valid[b]) {
            for (int j : {Wrap(b - 1, N), b}) {
                if (!(st.dense[j] && st.valid[j])) continue;
                const float a = EdgeSimilarityP(st.hist_00[b].data(), st.hist_ema_00[j].data());
                const float c = EdgeSimilarityP(st.hist_01[b].data(), st.hist_ema_01[j].data());
                if (a + c > s0 + s1) {
                    best = j;
                    s0 = a;
                    s1 = c;
                }
            }
        }
        // A match that beat the sum with one lens below 0.5 decays all six gains by 0.7 and leaves
        // the stored previous gains as they were.
        if (s0 < 0.5f || s1 < 0.5f) {
            for (auto* v : {&eg.y_00, &eg.y_01, &eg.cr_00, &eg.cr_01, &eg.cb_00, &eg.cb_01}) (*v)[b] *= 0.7f;
            continue;
        }
        // Blend weight toward the previous luma gain: at least 0.35 (dense) or 0.7 (sparse). It is
        // capped at 0.7 when a neighbour of the matched block differs in whether its peak mass is
        // below 0.8. Example: w 0.7, previous 0.02 and current 0.04 give 0.026.
        float w = std::max(std::max(s0, s1) * kEdgeTemporalSmoothY, st.dense[b] ? 0.35f : 0.7f);
        const bool pb = st.peak[best] < 0.8f;
        if ((st.peak[Wrap(best - 1, N)] < 0.8f) != pb || (st.peak[Wrap(best + 1, N)] < 0.8f) != pb)
            w = std::min(w, 0.7f);
        eg.y_00[b] += (eg.prev_y_00[best] - eg.y_00[b]) * w;
        eg.y_01[b] += (eg.prev_y_01[best] - eg.y_01[b]) * w;
        // prev is overwritten in block order, so a block matched to b - 1 blends toward that
        // block's result of this frame. Block 0's wrapped neighbour still holds the previous
        // frame's value. Only luma is smoothed over time.
        eg.prev_y_00[b] = eg.y_00[b];
        eg.prev_y_01[b] = eg.y_01[b];
    }
}

void EdgeSmoothAcrossBlocks(const EdgeBlocks& st, std::vector<float>& A, std::vector<float>& B, float strength) {
    const int N = static_cast<int>(st.valid.size());
    // A forward pass pulls each block toward its already smoothed left neighbour; a backward pass
    // pulls it toward its smoothed right neighbour, and the result averages the two. At the wrap,
    // the first step of each pass meets an unsmoothed value.
    std::vector<float> fA = A, fB = B, bA = A, bB = B;
    auto weight = [&](int x, int y) {
        float base = std::min(EdgePlainSimilarity(st.hist_00[x].data(), st.hist_00[y].data()),
                              EdgePlainSimilarity(st.hist_01[x].data(), st.hist_01[y].data()));
        // The weight is the lower plain similarity of the two lenses to the power 1.2, times
        // strength. Across a segment boundary it is at least 0.5^1.2 ≈ 0.44 times strength.
        // Similarity 0.9 with strength 0.8 gives about 0.70.
        if (st.layout.blk_seg[x] != st.layout.blk_seg[y]) base = std::max(base, 0.5f);
        return static_cast<float>(std::pow(static_cast<double>(base), 1.2) * strength);
    };
    for (int i = 0; i < N; ++i) {
        const int p = i == 0 ? N - 1 : i - 1;
        const float w = weight(i, p);
        fA[i] += (fA[p] - fA[i]) * w;
        fB[i] += (fB[p] - fB[i]) * w;
        const int q = N - 1 - i, n = q == N - 1 ? 0 : q + 1;
        const float wb = weight(n, q);
        bA[q] += (bA[n] - bA[q]) * wb;
        bB[q] += (bB[n] - bB[q]) * wb;
    }
    for (int i = 0; i < N; ++i) {
        A[i] = (fA[i] + bA[i]) * 0.5f;
        B[i] = (fB[i] + bB[i]) * 0.5f;
    }
}

}  // namespace stitching_modules
