// Tests of the CPU patch search: placement and cost rules, recovery of known sub-pixel shifts,
// the level clamp, densification coverage, and identical results for any thread count.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include "config/CpuParallel.h"
#include "modules/PISFlowCPU.h"
#include "pis_level_planes.h"
#include "thread_destructors.h"

using namespace stitching_modules;
using pis_test::Level;

namespace {

// A smooth texture with structure in both axes at the scale of an 8-pixel patch (0..255).
double Texture(double x, double y) {
    return 128.0 + 55.0 * std::sin(0.31 * x + 0.23 * y) + 40.0 * std::cos(0.37 * y - 0.17 * x + 0.4) +
           20.0 * std::sin(0.29 * y + 0.43 * x + 1.0);
}

class ThreadCount : public ::testing::Test {
protected:
    void TearDown() override { SetCpuThreadCount(8); }
};

}  // namespace

TEST(PisLevelSizes, PatchGridOfTheFlowLevels) {
    PisSettings s;
    const PisLevel l0 = MakePisLevel(s, 1, 798, 30);
    EXPECT_EQ(l0.patch_cols, 159);
    EXPECT_EQ(l0.patch_rows, 5);
    const PisLevel l1 = MakePisLevel(s, 0, 399, 15);
    EXPECT_EQ(l1.patch_cols, 79);
    EXPECT_EQ(l1.patch_rows, 2);
}

TEST(PisRowSums, MatchDirectWindowSums) {
    Level L(64, 30, 1, Texture, Texture);
    const int S = L.s.patch_stride, P = L.s.patch_size;
    for (int y : {0, 13, 29})
        for (int i = 0; i < L.lv.patch_cols; ++i) {
            double ixx = 0, ix = 0, ixy = 0;
            for (int x = S * i; x < S * i + P; ++x) {
                const double a = L.gx[y * L.w + x], b = L.gy[y * L.w + x];
                ixx += a * a;
                ix += a;
                ixy += a * b;
            }
            const size_t o = static_cast<size_t>(y) * L.gw + i;
            EXPECT_NEAR(L.rs[0][o], ixx, 1e-3 * (1 + std::fabs(ixx)));
            EXPECT_NEAR(L.rs[2][o], ixy, 1e-3 * (1 + std::fabs(ixy)) + 1.0);
            EXPECT_NEAR(L.rs[3][o], ix, 1e-2);
        }
}

TEST(PisPlacement, HorizontalOutsideFails) {
    Level L(64, 30, 1, Texture, Texture);
    StitchRect tr{}, gr{};
    float cost = 0, gx = 7, gy = 7;
    for (float u : {-0.5f, 64.0f, 58.5f}) {  // x0 + u < 0; x0 + u >= width; left + P > width
        const int col = (u < 0) ? 0 : 0;
        EXPECT_FALSE(L.Eval(2, col, u, 0, cost, gx, gy, tr, gr)) << u;
        EXPECT_EQ(cost, 1e10f);
        EXPECT_EQ(gx, 7.f);  // untouched on failure
    }
    EXPECT_FALSE(L.Eval(2, 11, 2.0f, 0, cost, gx, gy, tr, gr));  // 55 + 2 + 8 > 64
}

TEST(PisPlacement, AboveTheTopDropsRows) {
    Level L(64, 30, 1, Texture, Texture);
    StitchRect tr{}, gr{};
    float cost, gx, gy;
    ASSERT_TRUE(L.Eval(0, 3, 0.f, -2.3f, cost, gx, gy, tr, gr) || cost < 1e10f);
    EXPECT_EQ(tr.top, 3);
    EXPECT_EQ(gr.top, 0);
    EXPECT_EQ(tr.height, 5);
    EXPECT_EQ(gr.height, 5);
    EXPECT_EQ(tr.left, 15);
    // Fewer than two rows left.
    EXPECT_FALSE(L.Eval(0, 3, 0.f, -6.5f, cost, gx, gy, tr, gr));
    EXPECT_EQ(cost, 1e10f);
}

TEST(PisPlacement, BelowTheBottomDropsRowsAndStaysInside) {
    Level L(64, 30, 1, Texture, Texture);
    StitchRect tr{}, gr{};
    float cost, gx, gy;
    // Last patch row: y0 = 20, height 10. Displaced by 1.5 it overhangs by 2 rows.
    L.Eval(4, 2, 0.f, 1.5f, cost, gx, gy, tr, gr);
    EXPECT_EQ(tr.top, 20);
    EXPECT_EQ(gr.top, 21);
    EXPECT_EQ(tr.height, 8);
    EXPECT_LE(gr.top + gr.height, 30);
    EXPECT_FALSE(L.Eval(4, 2, 0.f, 9.5f, cost, gx, gy, tr, gr));
}

TEST(PisCost, BrightnessOffsetCostsNothingAtTheTrueShift) {
    // Target is the template moved down by 2 rows, 30 grey levels brighter.
    Level L(64, 30, 1, Texture, [](int x, int y) { return Texture(x, y - 2) + 10; });
    StitchRect tr{}, gr{};
    float cost, gx, gy;
    ASSERT_TRUE(L.Eval(1, 4, 0.f, 2.f, cost, gx, gy, tr, gr));
    EXPECT_LT(cost, 0.5f);  // only the bytes' rounding remains
    float wrong;
    L.Eval(1, 4, 0.f, 0.f, wrong, gx, gy, tr, gr);
    EXPECT_GT(wrong, 100.f);
}

TEST(PisCost, FewValidPixelsCostTheFailValueWithZeroGradient) {
    Level L(64, 30, 1, Texture, Texture);
    StitchRect tr{}, gr{};
    float cost, gx = NAN, gy = NAN;
    // Fully masked template patch: no samples, so no gradient and no division by zero.
    for (int y = 5; y < 13; ++y)
        for (int x = 10; x < 18; ++x) L.tmask[y * 64 + x] = 0;
    EXPECT_FALSE(L.Eval(1, 2, 0.f, 0.f, cost, gx, gy, tr, gr));
    EXPECT_EQ(cost, 1e10f);
    EXPECT_EQ(gx, 0.f);
    EXPECT_EQ(gy, 0.f);
    // 15 valid pixels are still too few; 16 are enough.
    for (int k = 0; k < 15; ++k) L.tmask[(5 + k / 8) * 64 + 10 + k % 8] = 255;
    EXPECT_FALSE(L.Eval(1, 2, 0.f, 0.f, cost, gx, gy, tr, gr));
    EXPECT_EQ(cost, 1e10f);
    L.tmask[6 * 64 + 17] = 255;
    EXPECT_TRUE(L.Eval(1, 2, 0.f, 0.f, cost, gx, gy, tr, gr));
    EXPECT_LT(cost, 1.f);
}

TEST(PisCost, EightColumnFormGivesTheOnePixelFormsBits) {
    // Random bytes and derivatives (half-integers among them, where the rounding matters), masks
    // with holes, a row stride wider than the rows and an odd level size; every patch of the grid
    // at flows that keep it whole, cut it at the top or bottom, or fail its placement.
    const int w = 45, h = 23, stride = 52;
    std::mt19937 rng(7);
    auto bytes = [&](int holes_in_100) {
        std::vector<uint8_t> b(static_cast<size_t>(stride) * h);
        for (auto& v : b) v = static_cast<uint8_t>(rng() % 256);
        if (holes_in_100 >= 0)
            for (auto& v : b)
                v = (static_cast<int>(rng() % 100) < holes_in_100) ? static_cast<uint8_t>(rng() % 128) : 200;
        return b;
    };
    const std::vector<uint8_t> tmpl = bytes(-1), tgt = bytes(-1), tmask = bytes(8), gmask = bytes(12);
    std::vector<float> gx(static_cast<size_t>(stride) * h), gy(gx.size());
    for (size_t k = 0; k < gx.size(); ++k) {
        gx[k] = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) * 0.5f;
        gy[k] = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) * 0.37f;
    }
    PisSettings s;
    const PisLevel lv = MakePisLevel(s, 1, w, h);
    const float flows[][2] = {{0.f, 0.f},    {0.3f, 0.6f},  {-1.7f, -0.25f}, {2.5f, -3.4f}, {-0.5f, 4.75f},
                              {1.f, -11.5f}, {0.1f, 12.3f}, {-40.f, 0.f},    {60.f, 0.2f},  {NAN, 0.f}};
    int compared = 0;
    for (int masks = 0; masks < 3; ++masks) {
        const uint8_t* tm = masks == 0 ? nullptr : tmask.data();
        const uint8_t* gm = masks == 2 ? gmask.data() : nullptr;
        for (int j = 0; j < lv.patch_rows; ++j)
            for (int i = 0; i < lv.patch_cols; ++i)
                for (const auto& f : flows) {
                    SCOPED_TRACE(::testing::Message()
                                 << "masks " << masks << " patch " << i << "," << j << " flow " << f[0] << "," << f[1]);
                    float c8, gx8 = 1.f, gy8 = 1.f, c1, gx1 = 1.f, gy1 = 1.f;
                    StitchRect tr, gr;
                    const bool ok8 = COMPUTE_PATCH_MEAN_NORM(
                        gx8, gy8, c8, tmpl.data(), tgt.data(), gx.data(), gy.data(), 3.5f, -2.25f, j, i, f[0], f[1],
                        lv.patch_cols, lv.patch_rows, h, w, 8, 5, 2, stride, stride, tr, gr, 1.0f, tm, gm);
                    const bool ok1 = ComputePatchCostOnePixel(gx1, gy1, c1, tmpl.data(), tgt.data(), gx.data(),
                                                              gy.data(), 3.5f, -2.25f, j, i, f[0], f[1], lv.patch_rows,
                                                              h, w, 8, 5, 2, stride, stride, 1.0f, tm, gm);
                    ASSERT_EQ(ok8, ok1);
                    ASSERT_EQ(0, std::memcmp(&c8, &c1, sizeof(float))) << c8 << " " << c1;
                    ASSERT_EQ(0, std::memcmp(&gx8, &gx1, sizeof(float))) << gx8 << " " << gx1;
                    ASSERT_EQ(0, std::memcmp(&gy8, &gy1, sizeof(float))) << gy8 << " " << gy1;
                    float s8, s1, unused = 0.f;
                    COMPUTE_SSD_NO_BORDER(s8, tmpl.data(), tgt.data(), j, i, f[0], f[1], lv.patch_cols, lv.patch_rows,
                                          h, w, 8, 5, 2, stride, tr, gr, 1.0f, tm, gm);
                    ComputePatchCostOnePixel(unused, unused, s1, tmpl.data(), tgt.data(), nullptr, nullptr, 0.f, 0.f, j,
                                             i, f[0], f[1], lv.patch_rows, h, w, 8, 5, 2, stride, 0, 1.0f, tm, gm);
                    ASSERT_EQ(0, std::memcmp(&s8, &s1, sizeof(float))) << s8 << " " << s1;
                    compared += c1 < 1e10f;
                }
    }
    EXPECT_GT(compared, 300);  // most placements hold: the sums were compared, not only the failures
}

TEST(PisClamp, ComponentBeyondTheLevelLimitIsClampedToIt) {
    struct Case {
        float in;
        int k;
        float out;
    } cases[] = {{9.f, 1, 9.f},   {17.f, 1, 16.f}, {-16.5f, 1, -16.f}, {9.f, 0, 8.f},
                 {-9.f, 0, -8.f}, {7.5f, 0, 7.5f}, {8.f, 0, 8.f},      {0.f, 1, 0.f}};
    for (const Case& c : cases) EXPECT_EQ(ClampPatchFlowComponent(c.in, c.k), c.out) << c.in << " k=" << c.k;
}

// The whole search on one level recovers a known vertical shift; horizontal flow stays near 0.
class PisShift : public ::testing::TestWithParam<double> {};

TEST_P(PisShift, RecoversSubPixelVerticalShift) {
    const double D = GetParam();  // target(x, y) = template(x, y - D): flow v = D
    Level L(96, 30, 1, Texture, [D](int x, int y) { return Texture(x, y - D); });
    const int sigma = D < 0 ? -1 : 1;
    PisPlanes p = L.Planes(sigma);
    CalcSinglePyramidCPU(L.s, L.lv, &p, 1);
    double err = 0;
    int n = 0;
    for (int j = 0; j < L.lv.patch_rows; ++j)
        for (int i = 0; i < L.lv.patch_cols; ++i) {
            const size_t idx = static_cast<size_t>(j) * L.gw + i;
            if (j == 0 && D > 0) continue;  // rows pushed out of the top have nothing to match
            if (j == L.lv.patch_rows - 1 && D < 0) continue;
            err += std::fabs(L.pv[idx] - D);
            // Vertical hypotheses are half a pixel apart and a Gauss-Newton step covers an eighth of
            // the way with unnormalised Sobel derivatives: a patch lands within 0.3 px of the shift.
            EXPECT_LE(std::fabs(L.pv[idx] - D), 0.3 + 1e-5) << i << "," << j;
            EXPECT_LE(std::fabs(L.pu[idx]), 0.4f + 1e-6f);
            ++n;
        }
    EXPECT_LE(err / n, 0.3 + 1e-5) << "mean |v - D| over " << n << " patches";
}

INSTANTIATE_TEST_SUITE_P(Shifts, PisShift, ::testing::Values(-1.3, -0.6, 0.7, 1.75));

TEST(PisDensification, RowsBelowTheLastWindowFollowTheLastPatchRow) {
    Level L(64, 30, 1, Texture, Texture);
    for (int j = 0; j < L.gh; ++j)
        for (int i = 0; i < L.gw; ++i) L.pv[j * L.gw + i] = (j == L.lv.patch_rows - 1) ? 1.f : 5.f;
    std::vector<float> du(64 * 30, -1), dv(64 * 30, -1);
    DensePlanes d{L.tmpl.data(), L.tgt.data(), 64, L.pu.data(), L.pv.data(), L.gw, du.data(), dv.data(), 64};
    DensificationCPU(L.s, L.lv, d);
    for (int y : {23, 27, 28, 29})  // only the last patch row (20..27) covers them
        for (int x = 0; x < 64; ++x) ASSERT_EQ(dv[y * 64 + x], 1.f) << x << "," << y;
    for (int x = 0; x < 64; ++x) ASSERT_FLOAT_EQ(dv[3 * 64 + x], 5.f);
    // A row covered by both: a weighted mean strictly between.
    EXPECT_GT(dv[21 * 64 + 10], 1.f);
    EXPECT_LT(dv[21 * 64 + 10], 5.f);
}

TEST(PisDensification, UniformPatchFlowGivesUniformField) {
    Level L(72, 15, 0, Texture, Texture);
    std::fill(L.pu.begin(), L.pu.end(), 0.25f);
    std::fill(L.pv.begin(), L.pv.end(), -1.5f);
    std::vector<float> du(72 * 15), dv(72 * 15);
    DensePlanes d{L.tmpl.data(), L.tgt.data(), 72, L.pu.data(), L.pv.data(), L.gw, du.data(), dv.data(), 72};
    DensificationCPU(L.s, L.lv, d);
    for (size_t k = 0; k < du.size(); ++k) {
        ASSERT_FLOAT_EQ(du[k], 0.25f);
        ASSERT_FLOAT_EQ(dv[k], -1.5f);
    }
}

TEST_F(ThreadCount, SearchAndDensificationDoNotDependOnThreads) {
    // The one-thread run densifies the directions one by one, the others both in one job.
    auto run = [](int threads, std::vector<float>& out) {
        SetCpuThreadCount(threads);
        // Two directions at the finest level of a wide strip, with an initial flow and a masked band.
        Level L(398, 30, 1, Texture, [](int x, int y) { return Texture(x + 0.1 * std::sin(x * 0.05), y + 1.2); });
        Level R(
            398, 30, 1, [](int x, int y) { return Texture(x + 0.1 * std::sin(x * 0.05), y + 1.2); }, Texture);
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 398; ++x) {
                L.init_v[y * 398 + x] = -1.0f + 0.002f * x;
                R.init_v[y * 398 + x] = 1.0f;
                if (x > 150 && x < 190 && y > 10) L.tmask[y * 398 + x] = R.gmask[y * 398 + x] = 0;
            }
        PisPlanes dirs[2] = {L.Planes(-1), R.Planes(1)};
        CalcSinglePyramidCPU(L.s, L.lv, dirs, 2);
        std::vector<float> du(398 * 30), dv(398 * 30), bu(398 * 30), bv(398 * 30);
        const DensePlanes d[2] = {
            {L.tmpl.data(), L.tgt.data(), 398, L.pu.data(), L.pv.data(), L.gw, du.data(), dv.data(), 398},
            {R.tmpl.data(), R.tgt.data(), 398, R.pu.data(), R.pv.data(), R.gw, bu.data(), bv.data(), 398}};
        if (threads == 1) {
            DensificationCPU(L.s, L.lv, d[0]);
            DensificationCPU(R.s, R.lv, d[1]);
        } else {
            DensificationCPU(L.s, L.lv, d, 2);
        }
        out = L.pu;
        out.insert(out.end(), L.pv.begin(), L.pv.end());
        out.insert(out.end(), R.pu.begin(), R.pu.end());
        out.insert(out.end(), R.pv.begin(), R.pv.end());
        out.insert(out.end(), du.begin(), du.end());
        out.insert(out.end(), dv.begin(), dv.end());
        out.insert(out.end(), bu.begin(), bu.end());
        out.insert(out.end(), bv.begin(), bv.end());
        out.insert(out.end(), L.rs[0].begin(), L.rs[0].end());
    };
    std::vector<float> one, many, three;
    run(1, one);
    run(8, many);
    run(3, three);
    ASSERT_EQ(one.size(), many.size());
    EXPECT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(one.data(), three.data(), one.size() * sizeof(float)));
}

TEST_F(ThreadCount, WavefrontCellsRunOnceAfterTheNeighboursTheyRead) {
    // Each cell checks, when it runs, that the neighbours it may read have finished and that it
    // has not run before; cells of uneven cost shuffle the threads' timing.
    struct Case {
        int grids, rows, cols;
        bool reverse;
        int piece, threads;
    };
    const Case cases[] = {
        {2, 5, 160, false, 16, 8},  // the finest level's grids
        {2, 5, 160, true, 16, 8},   //
        {3, 4, 37, true, 5, 8},     // a last piece narrower than the others
        {1, 7, 3, false, 16, 8},    // rows shorter than one piece
        {1, 1, 1, false, 16, 8},    //
        {2, 6, 41, false, 1, 3},    // one column a piece
        {2, 3, 29, true, 4, 1},     // the calling thread alone
    };
    for (const Case& c : cases) {
        SetCpuThreadCount(c.threads);
        std::vector<std::atomic<int>> runs(static_cast<size_t>(c.grids) * c.rows * c.cols);
        for (auto& r : runs) r.store(0);
        std::atomic<int> early{0};
        auto at = [&](int g, int i, int j) -> std::atomic<int>& {
            return runs[(static_cast<size_t>(g) * c.rows + j) * c.cols + i];
        };
        const int step = c.reverse ? 1 : -1;
        ParallelWavefront(
            c.grids, c.rows, c.cols, c.reverse,
            [&](int g, int i, int j) {
                const int ni = i + step, nj = j + step;
                if (ni >= 0 && ni < c.cols && at(g, ni, j).load() != 1) ++early;
                if (nj >= 0 && nj < c.rows && at(g, i, nj).load() != 1) ++early;
                volatile double spin = 0;
                for (int k = 0; k < ((i * 7 + j * 3 + g) % 5) * 200; ++k) spin = spin + k;
                at(g, i, j).fetch_add(1);
            },
            c.piece);
        SCOPED_TRACE(::testing::Message() << c.grids << " x " << c.rows << " x " << c.cols << " piece " << c.piece);
        EXPECT_EQ(early.load(), 0);
        for (auto& r : runs) ASSERT_EQ(r.load(), 1);
    }
}

TEST_F(ThreadCount, WavefrontEndsAtACellThatThrowsAndRethrows) {
    // A throwing cell used to leave the cells behind it waiting for ever. Now the sweep ends, no
    // cell that waits on the thrower runs, and the caller gets the cell's exception.
    struct Case {
        int rows, cols, piece, threads;
        bool reverse;
        int throw_i, throw_j;  // the cell that throws (every cell of row throw_j if throw_i < 0)
    };
    const Case cases[] = {
        {5, 40, 4, 8, false, 0, 0},    // the first cell: everything waits on it
        {5, 40, 4, 8, false, 21, 2},   // mid-grid, mid-piece
        {5, 40, 4, 8, true, 39, 4},    // reverse: the first cell swept
        {6, 33, 16, 8, false, -1, 3},  // many cells throw at once: one exception arrives
        {4, 20, 4, 1, false, 9, 1},    // the calling thread alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols << " throw at " << c.throw_i << "," << c.throw_j
                                          << " threads " << c.threads);
        SetCpuThreadCount(c.threads);
        std::vector<std::atomic<int>> runs(static_cast<size_t>(c.rows) * c.cols);
        for (auto& r : runs) r.store(0);
        std::atomic<int> early{0};
        auto at = [&](int i, int j) -> std::atomic<int>& { return runs[static_cast<size_t>(j) * c.cols + i]; };
        const int step = c.reverse ? 1 : -1;
        try {
            ParallelWavefront(
                1, c.rows, c.cols, c.reverse,
                [&](int, int i, int j) {
                    if (j == c.throw_j && (c.throw_i < 0 || i == c.throw_i)) throw std::runtime_error("cell");
                    const int ni = i + step, nj = j + step;
                    if (ni >= 0 && ni < c.cols && at(ni, j).load() != 1) ++early;
                    if (nj >= 0 && nj < c.rows && at(i, nj).load() != 1) ++early;
                    at(i, j).fetch_add(1);
                },
                c.piece);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "cell");
        }
        EXPECT_EQ(early.load(), 0);
        // Nothing at or past the thrower in sweep order ran in its row or in the rows after it.
        const int ti = c.throw_i < 0 ? (c.reverse ? c.cols - 1 : 0) : c.throw_i;
        for (int j = 0; j < c.rows; ++j)
            for (int i = 0; i < c.cols; ++i) {
                const bool behind = c.reverse ? (i <= ti && j <= c.throw_j) : (i >= ti && j >= c.throw_j);
                if (behind) {
                    ASSERT_EQ(at(i, j).load(), 0) << i << "," << j;
                }
            }
    }
}

TEST(PisSearch, CoarsestLevelTriesLongVerticalHypotheses) {
    // Three pixels apart at the coarsest level the start costs far above 500: the long vertical
    // hypotheses in the expected direction find the shift.
    auto strong = [](double x, double y) { return 128.0 + 110.0 * std::sin(0.45 * x + 0.9 * y); };
    Level L(96, 15, 0, strong, [&](int x, int y) { return strong(x, y + 3.0); });  // flow v = -3
    StitchRect tr{}, gr{};
    float c0, gx, gy;
    L.Eval(0, 5, 0.f, 0.f, c0, gx, gy, tr, gr);
    ASSERT_GT(c0, 500.f);
    PisPlanes p = L.Planes(-1);
    CalcSinglePyramidCPU(L.s, L.lv, &p, 1);
    int near = 0, total = 0;
    for (int i = 0; i < L.lv.patch_cols; ++i) {
        ++total;
        if (std::fabs(L.pv[i] + 3.f) < 0.5f) ++near;
    }
    EXPECT_GE(near, total * 3 / 4) << near << " of " << total;
}

TEST(PisSearch, FlatPatchesStayFinite) {
    // A featureless picture: every structure tensor is singular (the determinant is taken as
    // +0.001), and nothing becomes NaN.
    Level L(
        64, 30, 1, [](int, int) { return 90.0; }, [](int, int) { return 90.0; });
    PisPlanes p = L.Planes(-1);
    CalcSinglePyramidCPU(L.s, L.lv, &p, 1);
    for (int j = 0; j < L.lv.patch_rows; ++j)
        for (int i = 0; i < L.lv.patch_cols; ++i) {
            ASSERT_TRUE(std::isfinite(L.pu[j * L.gw + i]));
            ASSERT_TRUE(std::isfinite(L.pv[j * L.gw + i]));
            ASSERT_LE(std::fabs(L.pv[j * L.gw + i]), 8.f);
        }
}

// The rounded derivatives are kept per thread without a thread_local destructor, whose
// registration the C library ends the program over when memory is short.
TEST(PisSearch, DerivativesKeptPerThreadRegisterNoThreadDestructor) {
    Level L(64, 30, 1, Texture, Texture);
    PisPlanes p = L.Planes(1);
    EXPECT_EQ(thread_destructors::registeredBy([&] { CalcSinglePyramidCPU(L.s, L.lv, &p, 1); }), 0);
}
