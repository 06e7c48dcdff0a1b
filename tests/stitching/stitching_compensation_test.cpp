// Tests of the two compensation stages: the shared block helpers and column smoother, golden
// tables of the fixed shapes, the rules on hand-made measurement records (block classes, block
// gains, post-processing, edge gains), and the behaviour through the Stitcher (identical strips,
// a darker lens, swapped strips).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

#include "SeamStitcher.h"
#include "config/StitcherSharedContext.h"
#include "modules/CompensationRules.h"
#include "modules/Compensator.h"
#include "modules/EdgeCompensator.h"
#include "modules/EdgeRules.h"
#include "modules/SeamBlocks.h"
#include "stitch_test_support.h"

using namespace stitching_modules;
using namespace stitch_test;

namespace {

std::vector<int32_t> Peaks(const std::vector<float>& c) {
    std::vector<int32_t> out;
    optimized_find_peaks(out, c.data(), static_cast<int>(c.size()), 30);
    return out;
}

std::vector<float> Floats(const MTL::BufferPtr& b) {
    const float* f = static_cast<const float*>(b->contents());
    return std::vector<float>(f, f + b->length() / 4);
}

}  // namespace

TEST(SeamBlocks, BoundariesAreTheLargestJumpsABlockApart) {
    std::vector<float> c(1920, 100.f);
    EXPECT_TRUE(Peaks(c).empty());
    for (int i = 500; i < 1920; ++i) c[i] += 2.f;    // jump of 2 after column 499
    for (int i = 520; i < 1920; ++i) c[i] += 5.f;    // larger jump 20 columns later
    for (int i = 1000; i < 1920; ++i) c[i] += 0.6f;  // too small
    for (int i = 1500; i < 1920; ++i) c[i] -= 1.f;
    EXPECT_EQ(Peaks(c), (std::vector<int32_t>{519, 1499}));
}

TEST(SeamBlocks, BlockEndsSnapToNearbyBoundaries) {
    BlockLayout L;
    L.Init(64, 30, 1920);
    std::vector<int32_t> col(1920);
    // 10 after block 4's end (150) moves it; 20 after block 9's end (300) belongs to block 10.
    UpdateBlockEnds({160, 320}, 1920, 30, L, col.data());
    EXPECT_EQ(L.blk_end[4], 160);
    EXPECT_EQ(L.blk_end[9], 300);
    EXPECT_EQ(L.blk_end[10], 320);
    EXPECT_EQ(L.blk_center[5], (160 + 180) / 2);
    EXPECT_EQ(col[159], 4);
    EXPECT_EQ(col[160], 5);
    for (int s : L.blk_seg) EXPECT_EQ(s, 0);  // one or two boundaries: one segment
    // Two boundaries for one block: the nearer wins.
    UpdateBlockEnds({143, 155}, 1920, 30, L, nullptr);
    EXPECT_EQ(L.blk_end[4], 155);
    // Three boundaries: the blocks after the first up to the one reaching the second get label 1.
    UpdateBlockEnds({400, 800, 1200}, 1920, 30, L, nullptr);
    EXPECT_EQ(L.blk_seg[12], 0);
    EXPECT_EQ(L.blk_seg[14], 1);
    EXPECT_EQ(L.blk_seg[26], 1);
    EXPECT_EQ(L.blk_seg[27], 0);
    // A frame without boundaries: nominal ends, and centres recomputed from them.
    UpdateBlockEnds({}, 1920, 30, L, nullptr);
    for (int b = 0; b < 64; ++b) {
        EXPECT_EQ(L.blk_end[b], 30 * (b + 1));
        EXPECT_EQ(L.blk_center[b], 30 * b + 15);
    }
}

TEST(SeamBlocks, FilterCurveKeepsAConstantAndSmoothsAStep) {
    std::vector<float> a(100, 7.f), b(100, 7.f);
    FilterCurve(a.data(), b.data(), 100, 0.5f);
    for (float v : a) EXPECT_FLOAT_EQ(v, 7.f);
    std::vector<float> s(100, 0.f);
    for (int i = 50; i < 100; ++i) s[i] = 10.f;
    std::vector<float> r(s.rbegin(), s.rend());
    FilterCurve(s.data(), r.data(), 100, 0.5f);
    EXPECT_GT(s[49], 0.f);
    EXPECT_LT(s[50], 10.f);
}

TEST(SeamBlocks, ColumnSmootherWorkedExample) {
    // Four periodic columns, two blocks of two. Forward: block 0 at rate 0.5, block 1 left alone;
    // backward: both left alone. Column 0 pulls toward column 3 (its wrap-around neighbour):
    // 0 + (8 - 0) 0.5 = 4, then column 1 toward column 0: 0 + (4 - 0) 0.5 = 2; the mean with the
    // untouched backward copy halves them.
    std::vector<float> f00{0, 0, 0, 8}, f01{1, 1, 1, 1}, b00 = f00, b01 = f01;
    SmoothColumnGains(f00.data(), f01.data(), b00.data(), b01.data(), 4, 1, {{0, 2}, {2, 4}}, {0.5f, -1.f},
                      {-1.f, -1.f});
    EXPECT_EQ(f00, (std::vector<float>{2, 1, 0, 8}));
    EXPECT_EQ(f01, (std::vector<float>{1, 1, 1, 1}));  // a constant stays constant
    // Seam-size ranges: calc ends scaled by 7680 / 1920 and the last block reaching the width.
    const auto r = BlockColumnRanges({30, 60, 1920}, 7680, 1920);
    EXPECT_EQ(r[1].x0, 120);
    EXPECT_EQ(r[1].x1, 240);
    EXPECT_EQ(r[2].x1, 7680);
}

TEST(CompensationShapes, RampAndCurveTables) {
    struct Case {
        int W, H, cpst_h, E, n;
    } cases[] = {{7680, 291, 73, 877, 1168}, {3840, 145, 73, 439, 584}};
    for (const Case& c : cases) {
        const float ratio = ((c.W * 0.038f) / c.H) * 4.0f;
        EXPECT_EQ(static_cast<int>(std::ceil(1920.f * c.H / c.W)), c.cpst_h);
        const int E = static_cast<int>(std::ceil((ratio - 1.f) * c.H));
        EXPECT_EQ(E, c.E);
        const auto v = CompensationRamp(ratio, c.H, E, 0.15f, 2.7f, 1.f / 45.f);
        EXPECT_EQ(static_cast<int>(v.size()), c.n);
        EXPECT_FLOAT_EQ(v.front(), 0.f);
        EXPECT_FLOAT_EQ(*std::max_element(v.begin(), v.end()), 1.f);
        for (size_t i = 1; i < v.size(); ++i) ASSERT_GE(v[i] + 1e-6f, v[i - 1]) << i;  // rises, then flat
    }
    // Ramp rate of the importer's strips.
    const float q = 4.0115464f * 291.f * 20.f / 276.f;
    EXPECT_NEAR(std::exp(-1.89712f / q), 0.97782f, 1e-5f);
    // A strip taller than its band: the ramp still covers E + H entries.
    EXPECT_GE(CompensationRamp(0.5f, 100, 0, 0.15f, 2.7f, 1.f / 45.f).size(), 100u);
}

TEST(CompensationShapes, CurveAndRates) {
    const std::vector<float> v = HighlightCurve();
    ASSERT_EQ(v.size(), 500u);
    EXPECT_NEAR(v[0], 0.97069f, 1e-5f);
    EXPECT_NEAR(v[249] + v[250], 1.0f, 1e-3f);
    EXPECT_NEAR(v[499], 0.02931f, 1e-5f);
    EXPECT_NEAR(ColumnRate(cpst_params::kColRateSameLn, 7680, cpst_params::kColSpanSame), std::pow(0.15f, 1.f / 60.f),
                1e-5f);
    EXPECT_NEAR(ColumnRate(cpst_params::kColRateDiffLn, 1920, cpst_params::kColSpanDiff), std::pow(0.2f, 1.f / 25.f),
                1e-5f);
    EXPECT_NEAR(CurveRate(), std::pow(0.05f, 1.f / 12.5f), 1e-5f);
}

TEST(CompensationRules, LumaBoundsWorkedValues) {
    const LumaBounds one = LumaGainBounds(1.f);
    EXPECT_NEAR(one.lo, std::pow((95.f + 16.f) / 116.f, 3.f) / 1.0001f, 1e-5f);  // L* may drop 5%
    EXPECT_FLOAT_EQ(one.hi, 1.f);
    const LumaBounds dark = LumaGainBounds(0.01f);
    const float L = 116.f * std::cbrt(0.01f) - 16.f;
    const float k = (1.f - L / 100.f) * 0.1f + 0.05f;
    EXPECT_NEAR(k, 0.141f, 1e-3f);
    EXPECT_NEAR(dark.lo, std::pow((L - k * L + 16.f) / 116.f, 3.f) / 0.0101f, 1e-4f);
    EXPECT_GT(dark.hi, 1.f);
}

TEST(CompensationRules, HistogramEdgeCases) {
    float zero[24] = {}, h[24] = {};
    h[10] = 0.5f;
    h[11] = 0.5f;
    EXPECT_FLOAT_EQ(HistogramSimilarity(zero, h), 0.00001f);
    const HistPeak p0 = HistogramPeak(zero);
    EXPECT_EQ(p0.bin, 0);
    EXPECT_EQ(p0.mass, 0.f);
    const HistPeak p = HistogramPeak(h);
    EXPECT_EQ(p.bin, 10);  // windows 9..11 and 10..12 hold the same mass: the earlier wins
    EXPECT_FLOAT_EQ(p.mass, 1.f);
    EXPECT_NEAR(HistogramSimilarity(h, h), 1.f, 3e-5f);
    float far[24] = {};
    far[20] = 1.f;
    EXPECT_LT(HistogramMatch(h, far), 0.1f);
}

namespace {

// Hand-made per-block records of the colour stage.
struct BlockRow {
    int cls;
    float gray00, gray01;
    float pm = 0.8f, sp = 0.2f, sim = 0.5f;
    int dense = 1;
    float reject = 0.1f, area = 1.f;
};

ColourBlocks Blocks() {
    ColourBlocks s;
    s.Init(1920);
    return s;
}

void Set(ColourBlocks& s, int b, const BlockRow& r) {
    s.cls[b] = r.cls;
    s.gray_00[b] = r.gray00;
    s.gray_01[b] = r.gray01;
    s.peak[b] = r.pm;
    s.spread[b] = r.sp;
    s.sim[b] = r.sim;
    s.dense[b] = r.dense;
    s.reject[b] = r.reject;
    s.area[b] = r.area;
}

// Plane sums of a block from per-plane counts and Y means (chroma means 0.5).
PlaneSums Planes(const float n[4], const float y[4], float cr = 0.5f, float cb = 0.5f) {
    PlaneSums p;
    for (int k = 0; k < 4; ++k) {
        p.n[k] = n[k];
        p.x[0][k] = n[k] * y[k];
        p.x[1][k] = n[k] * cr;
        p.x[2][k] = n[k] * cb;
    }
    return p;
}

// The weights of a fully reliable block (the settings' second and third values).
const GainWeights kReliable{{12.5f, 1.2f, 1.5f}, {80.f, 100.f, 100.f}};

BlockGainSet Uniform(float y00, float y01, float c = 1.f) { return {{y00, c, c}, {y01, c, c}}; }

}  // namespace

TEST(ColourRules, LeastSquaresWithoutTwoLensDataGivesOne) {
    ColourBlocks s = Blocks();
    const float none[4] = {0, 0, 0, 0}, y[4] = {0.4f, 0.4f, 0.4f, 0.4f};
    const float only_own[4] = {500, 0, 0, 700}, y2[4] = {0.4f, 0.f, 0.f, 0.3f};
    Set(s, 10, {1, 0.4f, 0.4f});
    Set(s, 11, {1, 0.4f, 0.3f});
    BlockGainSet g10 = Uniform(0, 0, 0), g11 = Uniform(0, 0, 0);
    BlockGains(s, 10, 1, Planes(none, y), kReliable, g10);
    BlockGains(s, 11, 1, Planes(only_own, y2), kReliable, g11);
    for (const BlockGainSet& g : {g10, g11}) {
        EXPECT_FLOAT_EQ(g.g00[0], 1.f);
        EXPECT_FLOAT_EQ(g.g01[0], 1.f);
        EXPECT_FLOAT_EQ(g.g01[1], 1.f);
    }
}

TEST(ColourRules, LeastSquaresPullsTheTwoLensesTogether) {
    ColourBlocks s = Blocks();
    const float n[4] = {1000, 800, 800, 1000}, y[4] = {0.5f, 0.5f, 0.45f, 0.45f};
    Set(s, 20, {1, 0.5f, 0.45f});
    BlockGainSet g = Uniform(1, 1);
    BlockGains(s, 20, 1, Planes(n, y), kReliable, g);
    EXPECT_LT(g.g00[0], 1.f);
    EXPECT_GT(g.g01[0], 1.f);
    EXPECT_LT(std::fabs(0.5f * g.g00[0] - 0.45f * g.g01[0]), 0.05f * 0.5f * 0.1f + 0.01f);
}

TEST(ColourRules, GreyLevelMismatchFlattensGains) {
    struct Case {
        float ratio, factor;
        int cls;
    } cases[] = {{1.6f, std::pow(0.95f, 1.5f), 3}, {1.9f, std::pow(0.8f, 1.5f), 4}, {3.6f, 0.f, 4}};
    const float n[4] = {0, 0, 0, 0}, y[4] = {0, 0, 0, 0};
    for (const Case& c : cases) {
        // A class-4 block starts from last frame's gains: 1.1 and 0.9 here.
        ColourBlocks s = Blocks();
        Set(s, 30, {4, 0.2f * c.ratio, 0.2f});
        BlockGainSet g = Uniform(1.1f, 0.9f);
        const int cls = BlockGains(s, 30, 4, Planes(n, y), kReliable, g);
        EXPECT_NEAR(g.g00[0] - 1.f, 0.1f * c.factor, 1e-4f) << c.ratio;
        EXPECT_NEAR(g.g01[0] - 1.f, -0.1f * c.factor, 1e-4f) << c.ratio;
        EXPECT_EQ(cls, c.cls) << c.ratio;
    }
}

// Caps of a block that is not dense: luma within [0.75, 1.2], whatever the block starts from
// (a class-4 block starts from last frame's gains and no other rule reaches it here); a dense
// block keeps the same gains.
TEST(ColourRules, SparseBlockLumaCap) {
    struct Case {
        int dense;
        float y00, y01, out00, out01;
    } cases[] = {
        {0, 1.5f, 0.6f, 1.2f, 0.75f},  // both caps bind
        {0, 1.1f, 0.9f, 1.1f, 0.9f},   // inside the caps
        {1, 1.5f, 0.6f, 1.5f, 0.6f},   // a dense block has no such cap
    };
    const float n[4] = {0, 0, 0, 0}, y[4] = {0, 0, 0, 0};
    for (const Case& c : cases) {
        ColourBlocks s = Blocks();
        Set(s, 30, {4, 0.5f, 0.5f, 0.8f, 0.2f, 0.5f, c.dense});
        BlockGainSet g = Uniform(c.y00, c.y01, 1.02f);
        EXPECT_EQ(BlockGains(s, 30, 4, Planes(n, y), kReliable, g), 4);
        EXPECT_FLOAT_EQ(g.g00[0], c.out00) << c.dense << " " << c.y00;
        EXPECT_FLOAT_EQ(g.g01[0], c.out01) << c.dense << " " << c.y01;
        EXPECT_FLOAT_EQ(g.g00[1], 1.f);  // a class-4 block carries no chroma gain
    }
}

TEST(ColourRules, ClassDecisionTable) {
    struct Case {
        int cls_in, dense;
        float pm, sp, sim, rj, area, g0, g1;
        int cls_out;
    } cases[] = {
        {1, 1, 0.4f, 0.1f, 0.5f, 0.1f, 1.f, 0.5f, 0.5f, 0},      // weak peak, dissimilar: not usable
        {0, 1, 0.6f, 0.1f, 0.95f, 0.6f, 1.f, 0.5f, 0.5f, 2},     // dense, overlapping, similar
        {1, 1, 0.98f, 0.1f, 0.95f, 0.2f, 1.f, 0.6f, 0.25f, 4},   // dense, peaked, grey ratio above 2
        {0, 0, 0.92f, 0.1f, 0.85f, 0.95f, 0.5f, 0.5f, 0.5f, 3},  // sparse, mostly rejected, similar
        {1, 0, 0.995f, 0.1f, 0.8f, 0.1f, 0.95f, 0.5f, 0.4f, 3},  // flat block, nearly equal greys
        {1, 1, 0.8f, 0.1f, 0.8f, 0.1f, 0.8f, 0.5f, 0.5f, 1},     // an ordinary valid block
    };
    for (const Case& c : cases) {
        ColourBlocks s = Blocks();
        Set(s, 12, {c.cls_in, c.g0, c.g1, c.pm, c.sp, c.sim, c.dense, c.rj, c.area});
        EXPECT_EQ(ClassifyBlock(s, 12), c.cls_out) << "pm " << c.pm << " sim " << c.sim << " rj " << c.rj;
    }
}

// Statistics planes with no pixels are missing data, not black: a block where one lens has no
// pixels of its own keeps the gains the two-lens comparison gives (exactly 1 for equal
// measurements) instead of being pulled to the gain cap by a target computed from zero.
TEST(ColourRules, EmptyStatisticsPlaneIsNoTarget) {
    struct Case {
        float n[4];
    } cases[] = {{{0, 800, 800, 1000}}, {{1000, 800, 800, 0}}, {{1000, 800, 800, 1000}}};
    const float y[4] = {0.45f, 0.45f, 0.45f, 0.45f};
    for (const Case& c : cases) {
        // Class 1, similar histograms and a strong peak: both the equalising step and the
        // peaked-block step would pull toward the targets.
        ColourBlocks s = Blocks();
        Set(s, 20, {1, 0.45f, 0.45f, 0.95f, 0.1f, 0.95f, 1, 0.1f});
        BlockGainSet g = Uniform(1, 1);
        BlockGains(s, 20, 1, Planes(c.n, y), kReliable, g);
        for (float v : {g.g00[0], g.g01[0], g.g00[1], g.g01[1], g.g00[2], g.g01[2]})
            EXPECT_NEAR(v, 1.f, 1e-4f) << "counts " << c.n[0] << " " << c.n[3];
    }
}

// Gains are factors: before any frame they are 1. A class-4 block that no rule of the first
// frame reaches (moderate peak, grey ratio below 1.5) keeps the starting gains, which must leave
// its colours as they are rather than zero its luma.
TEST(ColourRules, FirstFrameGainsStartAtOne) {
    const ColourGains start = ColourGains::Neutral();
    for (const auto* v : {&start.y_00, &start.y_01, &start.cr_00, &start.cb_01}) {
        ASSERT_EQ(v->size(), 64u);
        for (float g : *v) ASSERT_EQ(g, 1.f);
    }
    ColourBlocks s = Blocks();
    const float n[4] = {0, 0, 0, 0}, y[4] = {0, 0, 0, 0};
    Set(s, 30, {4, 0.5f, 0.45f});
    BlockGainSet g = GainsOf(start, 30);
    BlockGains(s, 30, 4, Planes(n, y), kReliable, g);
    EXPECT_FLOAT_EQ(g.g00[0], 1.f);
    EXPECT_FLOAT_EQ(g.g01[0], 1.f);
    EXPECT_FLOAT_EQ(g.g00[1], 1.f);
}

// Temporal smoothing toward last frame's gains. Every block's histograms match their averages
// (match 1): luma moves 0.7 of the way, chroma 0.35 (0.4 x 1, at most 0.35) while the peaks
// around the matched block agree and not at all when they do not; histograms that do not
// match take half of the block's own last gain and leave chroma alone.
TEST(ColourRules, TemporalSmoothingWeights) {
    struct Case {
        bool matching;
        float neighbour_peak;
        int dense;
        float y, cr;
    } cases[] = {
        {true, 0.9f, 1, 1.07f, 1.035f},
        {true, 0.9f, 0, 1.07f, 1.035f},
        {true, 0.5f, 1, 1.07f, 1.f},
        {false, 0.9f, 1, 1.05f, 1.f},
    };
    for (const Case& c : cases) {
        ColourBlocks s = Blocks();
        BlockHist h{}, other{};
        h[10] = 1.f;
        other[20] = 1.f;
        for (int b = 0; b < 64; ++b) {
            s.hist_00[b] = s.hist_01[b] = h;
            s.hist_ema_00[b] = s.hist_ema_01[b] = c.matching ? h : other;
            s.peak[b] = 0.9f;
            s.dense[b] = c.dense;
        }
        s.peak[30] = c.neighbour_peak;  // a neighbour of block 31's matched block (30, the tie winner)
        ColourGains g = ColourGains::Neutral(), prev = ColourGains::Neutral();
        for (auto* v : {&prev.y_00, &prev.y_01, &prev.cr_00, &prev.cr_01, &prev.cb_00, &prev.cb_01})
            std::fill(v->begin(), v->end(), 1.1f);
        SmoothTemporal(s, prev, g);
        EXPECT_NEAR(g.y_00[31], c.y, 1e-4f) << c.matching << " " << c.neighbour_peak << " " << c.dense;
        EXPECT_NEAR(g.y_01[31], c.y, 1e-4f);
        EXPECT_NEAR(g.cr_00[31], c.cr, 1e-4f) << c.matching << " " << c.neighbour_peak;
        EXPECT_NEAR(g.cb_01[31], c.cr, 1e-4f);
    }
}

// Outliers among the chroma gains: the band is the window mean -/+ half a deviation (deviation
// + 0.02), and an outlier moves 0.9 (dense) of the way to the band end pulled 0.65 toward 1.
// Eight neighbours at 1: mean 8 / 8.0001, deviation 0.0200125, upper end 1.0099938.
TEST(ColourRules, ChromaOutlierBand) {
    struct Case {
        float x, out;
    } cases[] = {
        {1.05f, 1.008148f},  // above the band: to 1.0099938 + 0.65 (1 - 1.0099938) = 1.0034978
        {0.95f, 0.991844f},  // below it, mirrored
        {1.008f, 1.008f},    // inside the band: unchanged
    };
    for (const Case& c : cases) {
        ColourBlocks s = Blocks();
        std::fill(s.cls.begin(), s.cls.end(), 1);
        std::fill(s.dense.begin(), s.dense.end(), 1);
        ColourGains g = ColourGains::Neutral();
        g.cr_00[30] = c.x;
        g.cb_01[30] = c.x;
        DeleteOutliers(s, g);
        EXPECT_NEAR(g.cr_00[30], c.out, 2e-5f) << c.x;
        EXPECT_NEAR(g.cb_01[30], c.out, 2e-5f) << c.x;
        EXPECT_EQ(g.cr_00[29], 1.f);
    }
}

namespace {

class CompensatedStitch : public ::testing::Test {
protected:
    void SetUp() override { UseBuiltFramework(); }
    std::shared_ptr<Stitcher> Make(int32_t w, int32_t h) {
        _StitcherSetupInfo info{gpu.device.get(), gpu.queue.get(), MTL::PixelFormatBGRA8Unorm, nullptr, nullptr, h, w};
        return Stitcher::initWithStitcherInfo(&info);
    }
    MTL::TexturePtr Strip(uint32_t w, uint32_t h, double gain) {
        const auto px =
            StripBytes(w, h, [&](double x, double y) { return gain * (90.0 + 0.4 * Picture(x / 9.6, y / 9.7)); });
        return MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, w, h, px.data());
    }
    static double Mean(const std::vector<float>& v, size_t from, size_t to) {
        return std::accumulate(v.begin() + from, v.begin() + to, 0.0) / (to - from);
    }
    Gpu gpu;
};

}  // namespace

TEST_F(CompensatedStitch, IdenticalStripsGiveNeutralFactorsAndComeOutUnchanged) {
    const uint32_t w = 3840, h = 145;
    auto s = Make(w, h);
    auto a = Strip(w, h, 1.0), b = Strip(w, h, 1.0);
    const auto before = ReadBytes(a);
    s->simpleStitchSeams(a, b, true);
    const auto d = s->getCpstFactorsResult();
    for (const char* key : {"y00", "y01", "cr00", "cr01", "cb00", "cb01"}) {
        for (float v : Floats(std::get<MTL::BufferPtr>(d.at(key)))) ASSERT_EQ(v, 1.f) << key;
    }
    for (const char* key : {"edge_y_00", "edge_y_01", "edge_cr_00", "edge_cr_01", "edge_cb_00", "edge_cb_01"}) {
        for (float v : Floats(std::get<MTL::BufferPtr>(d.at(key)))) ASSERT_EQ(v, 0.f) << key;
    }
    EXPECT_EQ(d.size(), 20u);  // ten colour and eight edge factors, and the two heights
    EXPECT_EQ(ReadBytes(a), before);
    EXPECT_EQ(ReadBytes(b), before);
}

TEST_F(CompensatedStitch, DarkerLensIsPulledTowardTheOtherAndSettles) {
    const uint32_t w = 3840, h = 145;
    auto s = Make(w, h);
    std::vector<double> y00, y01, diff;
    for (int frame = 0; frame < 6; ++frame) {
        auto a = Strip(w, h, 1.0), b = Strip(w, h, 0.9);  // lens 01 sees 90% of the light
        const double before = MeanAbsDiff(ReadBytes(a), ReadBytes(b), w, 0, h);
        s->simpleStitchSeams(a, b, true);
        const auto d = s->getCpstFactorsResult();
        y00.push_back(Mean(Floats(std::get<MTL::BufferPtr>(d.at("y00"))), w / 8, w - w / 8));
        y01.push_back(Mean(Floats(std::get<MTL::BufferPtr>(d.at("y01"))), w / 8, w - w / 8));
        diff.push_back(MeanAbsDiff(ReadBytes(a), ReadBytes(b), w, 0, h) / before);
    }
    EXPECT_LT(y00.back(), 1.0);
    EXPECT_GT(y01.back(), 1.0);
    EXPECT_GT(y01.back() / y00.back(), 1.03);
    EXPECT_LT(diff.back(), 0.7) << "compensated strips agree better than the inputs";
    EXPECT_LT(std::fabs(y01[5] - y01[4]), std::fabs(y01[1] - y01[0]) + 1e-6) << "the gains settle";
    // Swapped strips: the gains swap.
    auto t = Make(w, h);
    for (int frame = 0; frame < 6; ++frame) {
        auto a = Strip(w, h, 0.9), b = Strip(w, h, 1.0);
        t->simpleStitchSeams(a, b, true);
    }
    const auto d = t->getCpstFactorsResult();
    EXPECT_NEAR(Mean(Floats(std::get<MTL::BufferPtr>(d.at("y00"))), w / 8, w - w / 8), y01.back(), 0.01);
    EXPECT_NEAR(Mean(Floats(std::get<MTL::BufferPtr>(d.at("y01"))), w / 8, w - w / 8), y00.back(), 0.01);
}

TEST_F(CompensatedStitch, CurveTextureHoldsTheHighlightCurve) {
    auto ctx = std::make_shared<StitcherSharedContext>(gpu.device, gpu.queue, MTL::PixelFormatBGRA8Unorm, 291, 7680);
    Compensator comp(ctx, 7680, 291);
    ctx->CommitWait();
    std::vector<float> v(500);
    comp.curve_tex()->getBytes(v.data(), 2000, MTL::Region::Make1D(0, 500), 0);
    EXPECT_NEAR(v[0], 0.97069f, 1e-5f);
    EXPECT_NEAR(v[249] + v[250], 1.0f, 1e-3f);
    EXPECT_NEAR(v[499], 0.02931f, 1e-5f);
}

TEST_F(CompensatedStitch, CalcImagesAreCompensatedOverTheirWholeWidth) {
    // Small lenses: the 1920-column calc images are wider than the 512 x 19 seam.
    const uint32_t w = 512, h = 19;
    auto ctx = std::make_shared<StitcherSharedContext>(gpu.device, gpu.queue, MTL::PixelFormatBGRA8Unorm, h, w);
    Compensator comp(ctx, w, h);
    auto a = Strip(w, h, 1.0), b = Strip(w, h, 0.85);
    comp.calc(a, b, true);
    ctx->CommitWait();
    const auto l = ReadBytes(comp.calc_img_l()), r = ReadBytes(comp.calc_img_r());
    auto mean_grey = [&](const std::vector<uint8_t>& px, uint32_t x0, uint32_t x1) {
        double s = 0;
        for (uint32_t y = 0; y < 72; ++y)
            for (uint32_t x = x0; x < x1; ++x) s += px[(y * 1920 + x) * 4 + 1];
        return s / (72.0 * (x1 - x0));
    };
    // Far right of the calc image, beyond the seam's width, the lenses are brought together too.
    const auto in_a = ReadBytes(a), in_b = ReadBytes(b);
    double ga = 0, gb = 0;
    for (size_t i = 1; i < in_a.size(); i += 4) {
        ga += in_a[i];
        gb += in_b[i];
    }
    const double input_gap = (ga - gb) / (in_a.size() / 4);
    const double right_gap = std::fabs(mean_grey(l, 1400, 1700) - mean_grey(r, 1400, 1700));
    const double left_gap = std::fabs(mean_grey(l, 200, 500) - mean_grey(r, 200, 500));
    EXPECT_LT(left_gap, 0.5 * input_gap);
    EXPECT_LT(right_gap, 0.5 * input_gap);
}

namespace {

// A light record whose block of columns [x, x + 1) reads the given luma per level in each lens
// (levels 0..255; chroma 128), 1000 texels per level.
EdgeMeasurements LightRecord(int x, const float y00[8], const float y01[8]) {
    EdgeMeasurements m;
    m.Resize(1920, 73);
    const float N = 1000.f;
    for (int L = 0; L < 8; ++L) {
        m.light_00[x][L] = {y00[L] / 255.f * N, 128.f / 255.f * N, 128.f / 255.f * N, N};
        m.light_01[x][L] = {y01[L] / 255.f * N, 128.f / 255.f * N, 128.f / 255.f * N, N};
    }
    return m;
}

EdgeBlocks EdgeBlocksOnly(int b, float peak, float sim) {
    EdgeBlocks st;
    st.Init(1920);
    std::fill(st.valid.begin(), st.valid.end(), 0);
    st.valid[b] = 1;
    st.dense[b] = 1;
    st.peak[b] = peak;
    st.sim[b] = sim;
    return st;
}

}  // namespace

TEST(EdgeRules, GeometryOfTheImportersStrips) {
    const EdgeGeometry g = MakeEdgeGeometry(7680, 291);
    EXPECT_EQ(g.calc_h, 73);
    EXPECT_NEAR(g.ext_ratio, 1.504, 1e-3);
    EXPECT_FLOAT_EQ(g.alpha_max, 0.3f);
    EXPECT_EQ(g.ext_rows, 147);
    EXPECT_NEAR(g.col_rate_same, 0.97443f, 1e-5f);
    EXPECT_NEAR(g.col_rate_diff, 0.97049f, 1e-5f);
    EXPECT_NEAR(g.curve_rate, 0.78690f, 1e-5f);
}

TEST(EdgeRules, AlphaBuffersOfTheImportersStrips) {
    Gpu gpu;
    UseBuiltFramework();
    auto ctx = std::make_shared<StitcherSharedContext>(gpu.device, gpu.queue, MTL::PixelFormatBGRA8Unorm, 291, 7680);
    EdgeCompensator edge(ctx, 7680, 291);
    const FactorMap f = edge.calc(nullptr, nullptr, false);
    const auto a00 = Floats(f.at("edge_alpha_00"));
    const auto a01 = Floats(f.at("edge_alpha_01"));
    ASSERT_EQ(a00.size(), 147u);
    EXPECT_EQ(a00[0], 0.f);
    EXPECT_NEAR(a00[146], 0.3f * std::pow(146.f / 147.f, 2.5f), 1e-6f);
    EXPECT_EQ(a01[146], 0.f);
    EXPECT_EQ(a01[0], a00[146]);
}

TEST(EdgeRules, OutliersAreJudgedAroundZero) {
    EdgeBlocks st;
    st.Init(1920);
    std::fill(st.valid.begin(), st.valid.end(), 1);
    std::fill(st.dense.begin(), st.dense.end(), 1);
    std::vector<float> A(64, 0.05f), B(64, 0.05f);
    A[30] = 0.4f;  // far above its neighbours: pulled back toward them
    EdgeDeleteOutliers(st, A, B);
    EXPECT_LT(A[30], 0.2f);
    EXPECT_FLOAT_EQ(A[10], 0.05f);  // ordinary blocks keep their gains
    EXPECT_FLOAT_EQ(B[10], 0.05f);
    // A pair whose lenses disagree on the sign, or whose mean is within 0.01 of 0: no correction.
    std::vector<float> C(64, 0.03f), D(64, -0.03f), E(64, 0.004f), F(64, 0.004f);
    EdgeDeleteOutliers(st, C, D);
    EdgeDeleteOutliers(st, E, F);
    for (int i = 1; i < 63; ++i) {
        ASSERT_EQ(C[i], 0.f);
        ASSERT_EQ(D[i], 0.f);
        ASSERT_EQ(E[i], 0.f);
    }
}

TEST(EdgeRules, ColumnsWithTooFewUsableRowsAreNotValid) {
    EdgeMeasurements m;
    m.Resize(1920, 73);
    for (int x = 0; x < 1920; ++x) m.rows_00[x] = m.rows_01[x] = m.agree[x] = 73;  // everything agrees
    for (int x = 300; x < 330; ++x) {  // block 10: lens 00 sees at most half the rows
        m.rows_00[x] = 36;
        m.agree[x] = 5;
    }
    EdgeBlocks st;
    st.Init(1920);
    EdgeSearchValidArea(m, st);
    EXPECT_EQ(st.valid[5], 1);
    EXPECT_EQ(st.valid[10], 0);
    EXPECT_EQ(st.valid[0], 0);
    EXPECT_EQ(st.valid[63], 0);
}

TEST(EdgeRules, GainWorkedExampleWithCaps) {
    // Block 20, dense and valid: lens 00 is 5 levels brighter at the dark end (levels 0, 1) and 5
    // darker at the bright end (6, 7), equal in between.
    const float y00[8] = {25, 25, 20, 20, 20, 20, 15, 15}, y01[8] = {20, 20, 20, 20, 20, 20, 20, 20};
    const EdgeMeasurements m = LightRecord(600, y00, y01);
    EdgeBlocks st = EdgeBlocksOnly(20, 0.9f, 1.f);
    EdgeGains eg;
    eg.Init();
    EdgeBlockGains(m, 1920, st, eg);
    // Ends: yLo = 5 and yHi = 5; the level-2 re-estimate turns yLo into 2.375. The gains (5 for
    // lens 00, 2.375 for lens 01) are then capped: lens 00 by the dark references (max 25: cap
    // 2.125), lens 01 by the bright ones (max 20: cap 0.5).
    EXPECT_NEAR(eg.y_00[20] * 255.f, 2.125f, 1e-3f);
    EXPECT_NEAR(eg.y_01[20] * 255.f, 0.5f, 1e-3f);
    EXPECT_NEAR(eg.cr_00[20], 0.f, 1e-6f);
    EXPECT_EQ(eg.y_00[21], 0.f);  // an invalid block carries no gain of its own
}

// A flat, fully overlapping block whose lens 00 reads 5 levels brighter at every light level:
// the flat-block rule blends this frame's mid-level difference with last frame's gain. Both are
// in levels (the stored gain is full scale), so last frame's 10 levels weigh as 10, not 10 / 255.
TEST(EdgeRules, FlatBlockRuleBlendsLastGainInLevels) {
    const float y00[8] = {25, 25, 25, 25, 25, 25, 25, 25}, y01[8] = {20, 20, 20, 20, 20, 20, 20, 20};
    const EdgeMeasurements m = LightRecord(600, y00, y01);
    EdgeBlocks st = EdgeBlocksOnly(20, 0.995f, 1.f);
    st.area[20] = 0.f;
    EdgeGains eg;
    eg.Init();
    eg.y_00[20] = 10.f / 255.f;  // last frame's gains, full scale
    eg.y_01[20] = -3.f / 255.f;
    EdgeBlockGains(m, 1920, st, eg);
    // Lens 00: level-4 difference -5 blended with last gain 10: -5 + 0.65 (10 + 5) = 4.75 levels.
    // Lens 01: level-5 difference 5 blended with -3: 5 + 0.65 (-3 - 5) = -0.2 levels.
    EXPECT_NEAR(eg.y_00[20] * 255.f, 4.75f, 2e-3f);
    EXPECT_NEAR(eg.y_01[20] * 255.f, -0.2f, 2e-3f);
    EXPECT_NEAR(eg.cr_00[20] * 255.f, 0.f, 1e-3f);
}

// Temporal smoothing of the edge luma gains toward last frame's gain of the better matching
// block (block 0 looks at block 63 and itself; 63 wins a tie): 0.8 per unit of match for a
// dense, valid block whose histograms match, at least 0.35; a block with no matching candidate
// keeps the neutral match 0.5 (rate 0.4), and one that is not dense at least 0.7. The smoothed
// gain becomes the block's previous-frame gain.
TEST(EdgeRules, TemporalSmoothingWeights) {
    struct Case {
        bool matching;
        int dense;
        float y;
    } cases[] = {
        {true, 1, 0.008f},   // 0 + (0.01 - 0) 0.8
        {false, 1, 0.004f},  // rate 0.4
        {true, 0, 0.007f},   // candidates of a block that is not dense are not looked at: rate 0.7
    };
    for (const Case& c : cases) {
        EdgeBlocks st;
        st.Init(1920);
        EdgeHist h{}, other{};
        h[5] = 1.f;
        other[12] = 1.f;
        for (int b = 0; b < 64; ++b) {
            st.hist_00[b] = st.hist_01[b] = h;
            st.hist_ema_00[b] = st.hist_ema_01[b] = c.matching ? h : other;
            st.peak[b] = 0.9f;
            st.dense[b] = c.dense;
        }
        EdgeGains eg;
        eg.Init();
        std::fill(eg.prev_y_00.begin(), eg.prev_y_00.end(), 0.01f);
        std::fill(eg.prev_y_01.begin(), eg.prev_y_01.end(), 0.01f);
        EdgeSmoothTemporal(st, eg);
        EXPECT_NEAR(eg.y_00[0], c.y, 1e-6f) << c.matching << " " << c.dense;
        EXPECT_NEAR(eg.y_01[0], c.y, 1e-6f);
        EXPECT_EQ(eg.prev_y_00[0], eg.y_00[0]);
    }
}

// The agreement ratio of a column divides by 2 C0 - H, which is zero when lens 00 sees exactly
// half the rows (possible on an even grid height) and negative below: such a column counts as
// wholly rejected. Otherwise a division by zero makes a half-blind block look perfectly agreeing,
// and a negative divisor turns one column's few accepted pixels into a large rejection.
TEST(EdgeValidity, HalfBlindColumnsCountAsRejected) {
    struct Case {
        int32_t W, H, cpst_h;
        int blind_cols, c0, accept;
        int valid;
    } cases[] = {
        {512, 19, 72, 30, 36, 36, 0},   // a whole block where lens 00 sees half the rows: not valid
        {7680, 291, 73, 1, 36, 20, 1},  // one half-blind column in an agreeing block: still valid
    };
    for (const Case& c : cases) {
        const int h = MakeEdgeGeometry(c.W, c.H).calc_h;
        ASSERT_EQ(h, c.cpst_h);
        EdgeMeasurements m;
        m.Resize(1920, h);
        for (int x = 0; x < 1920; ++x) m.rows_00[x] = m.rows_01[x] = m.agree[x] = h;
        for (int x = 300; x < 300 + c.blind_cols; ++x) {  // block 10
            m.rows_00[x] = c.c0;
            m.agree[x] = c.accept;
        }
        EdgeBlocks st;
        st.Init(1920);
        EdgeSearchValidArea(m, st);
        EXPECT_EQ(st.valid[10], c.valid) << c.W << "x" << c.H;
        EXPECT_EQ(st.valid[11], 1);
    }
}
