// Tests of the colour compensation: the shared block helpers, golden tables of the fixed shapes,
// the worked values of the gain rules, and the behaviour through the Stitcher (identical strips,
// a darker lens, swapped strips).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

#include "SeamStitcher.hpp"
#include "config/StitcherSharedContext.hpp"
#include "modules/Compensator.hpp"
#include "modules/EdgeCompensator.hpp"
#include "modules/SeamBlocks.hpp"
#include "stitch_test_support.hpp"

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
  for (int i = 500; i < 1920; ++i) c[i] += 2.f;   // jump of 2 after column 499
  for (int i = 520; i < 1920; ++i) c[i] += 5.f;   // larger jump 20 columns later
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

class CompensatedStitch : public ::testing::Test {
 protected:
  void SetUp() override { UseBuiltFramework(); }
  std::shared_ptr<Stitcher> Make(int32_t w, int32_t h) {
    _StitcherSetupInfo info{gpu.device.get(), gpu.queue.get(), MTL::PixelFormatBGRA8Unorm, nullptr, nullptr, h, w};
    return Stitcher::initWithStitcherInfo(&info);
  }
  MTL::TexturePtr Strip(uint32_t w, uint32_t h, double gain) {
    const auto px = StripBytes(w, h, [&](double x, double y) { return gain * (90.0 + 0.4 * Picture(x / 9.6, y / 9.7)); });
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

TEST_F(CompensatedStitch, CalcImagesAreCompensatedOverTheirWholeWidth) {
  // Small lenses: the 1920-column calc images are wider than the 512 x 19 seam.
  const uint32_t w = 512, h = 19;
  auto ctx = std::make_shared<StitcherSharedContext>(gpu.device, gpu.queue, MTL::PixelFormatBGRA8Unorm, h, w);
  Compensator comp(ctx, w, h);
  auto a = Strip(w, h, 1.0), b = Strip(w, h, 0.85);
  comp.calc(a, b, true);
  ctx->CommitWait();
  const auto l = ReadBytes(comp._calc_img_l), r = ReadBytes(comp._calc_img_r);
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

class EdgeRig : public ::testing::Test {
 protected:
  void SetUp() override {
    UseBuiltFramework();
    ctx = std::make_shared<StitcherSharedContext>(gpu.device, gpu.queue, MTL::PixelFormatBGRA8Unorm, 291, 7680);
    edge = std::make_unique<EdgeCompensator>(ctx, 7680, 291);
  }
  Gpu gpu;
  std::shared_ptr<StitcherSharedContext> ctx;
  std::unique_ptr<EdgeCompensator> edge;
};

}  // namespace

TEST_F(EdgeRig, GeometryOfTheImportersStrips) {
  EXPECT_EQ(edge->_cpst_h, 73);
  EXPECT_NEAR(edge->_ext_ratio, 1.504, 1e-3);
  EXPECT_FLOAT_EQ(edge->_edge_alpha_max, 0.3f);
  EXPECT_EQ(edge->_ext_rows, 147);
  EXPECT_NEAR(edge->_col_rate_same, 0.97443f, 1e-5f);
  EXPECT_NEAR(edge->_col_rate_diff, 0.97049f, 1e-5f);
  EXPECT_NEAR(edge->_curve_rate, 0.78690f, 1e-5f);
  const auto a00 = Floats(edge->_cpst_factors.at("edge_alpha_00"));
  const auto a01 = Floats(edge->_cpst_factors.at("edge_alpha_01"));
  ASSERT_EQ(a00.size(), 147u);
  EXPECT_EQ(a00[0], 0.f);
  EXPECT_NEAR(a00[146], 0.3f * std::pow(146.f / 147.f, 2.5f), 1e-6f);
  EXPECT_EQ(a01[146], 0.f);
  EXPECT_EQ(a01[0], a00[146]);
}

TEST_F(EdgeRig, OutliersAreJudgedAroundZero) {
  std::fill(edge->_blk_valid.begin(), edge->_blk_valid.end(), 1);
  std::fill(edge->_blk_dense.begin(), edge->_blk_dense.end(), 1);
  std::vector<float> A(64, 0.05f), B(64, 0.05f);
  A[30] = 0.4f;  // far above its neighbours: pulled back toward them
  edge->deleteOutliers(A, B);
  EXPECT_LT(A[30], 0.2f);
  EXPECT_FLOAT_EQ(A[10], 0.05f);  // ordinary blocks keep their gains
  EXPECT_FLOAT_EQ(B[10], 0.05f);
  // A pair whose lenses disagree on the sign, or whose mean is within 0.01 of 0: no correction.
  std::vector<float> C(64, 0.03f), D(64, -0.03f), E(64, 0.004f), F(64, 0.004f);
  edge->deleteOutliers(C, D);
  edge->deleteOutliers(E, F);
  for (int i = 1; i < 63; ++i) {
    ASSERT_EQ(C[i], 0.f);
    ASSERT_EQ(D[i], 0.f);
    ASSERT_EQ(E[i], 0.f);
  }
}

TEST_F(EdgeRig, ColumnsWithTooFewUsableRowsAreNotValid) {
  auto* c0 = static_cast<int32_t*>(edge->_col_cnt_00->contents());
  auto* c1 = static_cast<int32_t*>(edge->_col_cnt_01->contents());
  auto* c2 = static_cast<int32_t*>(edge->_col_accept->contents());
  for (int x = 0; x < 1920; ++x) {
    c0[x] = c1[x] = 73;
    c2[x] = 73;  // everything agrees
  }
  for (int x = 300; x < 330; ++x) {  // block 10: lens 00 sees at most half the rows
    c0[x] = 36;
    c2[x] = 5;
  }
  edge->searchValidArea();
  EXPECT_EQ(edge->_blk_valid[5], 1);
  EXPECT_EQ(edge->_blk_valid[10], 0);
  EXPECT_EQ(edge->_blk_valid[0], 0);
  EXPECT_EQ(edge->_blk_valid[63], 0);
}

namespace {

// A colour compensator of the importer's strip size whose per-block statistics a test sets by hand.
class CompensatorRig : public ::testing::Test {
 protected:
  void SetUp() override {
    UseBuiltFramework();
    ctx = std::make_shared<StitcherSharedContext>(gpu.device, gpu.queue, MTL::PixelFormatBGRA8Unorm, 291, 7680);
    comp = std::make_unique<Compensator>(ctx, 7680, 291);
    for (auto* buf : {&comp->_ycrcb_cnt, &comp->_ycrcb_y, &comp->_ycrcb_cr, &comp->_ycrcb_cb})
      std::memset((*buf)->contents(), 0, (*buf)->length());
  }
  // Block b's columns get per-plane counts and Y/Cr/Cb means (spread over its first column).
  void SetPlanes(int b, const float n[4], const float y[4], float cr = 0.5f, float cb = 0.5f) {
    const int x = b == 0 ? 0 : comp->_blocks.blk_end[b - 1];
    auto* cnt = static_cast<int32_t*>(comp->_ycrcb_cnt->contents());
    auto* ys = static_cast<float*>(comp->_ycrcb_y->contents());
    auto* crs = static_cast<float*>(comp->_ycrcb_cr->contents());
    auto* cbs = static_cast<float*>(comp->_ycrcb_cb->contents());
    for (int p = 0; p < 4; ++p) {
      cnt[p * 1920 + x] = static_cast<int32_t>(n[p]);
      ys[p * 1920 + x] = n[p] * y[p];
      crs[p * 1920 + x] = n[p] * cr;
      cbs[p * 1920 + x] = n[p] * cb;
    }
  }
  void Block(int b, int cls, float gray00, float gray01, float pm = 0.8f, float sp = 0.2f, float sim = 0.5f,
             int dense = 1, float reject = 0.1f) {
    comp->_blk_class[b] = cls;
    comp->_blk_gray_00[b] = gray00;
    comp->_blk_gray_01[b] = gray01;
    comp->_blk_peak[b] = pm;
    comp->_blk_spread[b] = sp;
    comp->_blk_sim[b] = sim;
    comp->_blk_dense[b] = dense;
    comp->_blk_reject[b] = reject;
  }
  Gpu gpu;
  std::shared_ptr<StitcherSharedContext> ctx;
  std::unique_ptr<Compensator> comp;
};

}  // namespace

TEST_F(CompensatorRig, CurveTextureValues) {
  ctx->CommitWait();
  std::vector<float> v(500);
  comp->_curve_tex->getBytes(v.data(), 2000, MTL::Region::Make1D(0, 500), 0);
  EXPECT_NEAR(v[0], 0.97069f, 1e-5f);
  EXPECT_NEAR(v[249] + v[250], 1.0f, 1e-3f);
  EXPECT_NEAR(v[499], 0.02931f, 1e-5f);
  EXPECT_NEAR(comp->_col_rate_same, std::pow(0.15f, 1.f / 60.f), 1e-5f);
  EXPECT_NEAR(comp->_calc_col_rate_diff, std::pow(0.2f, 1.f / 25.f), 1e-5f);
  EXPECT_NEAR(comp->_curve_rate, std::pow(0.05f, 1.f / 12.5f), 1e-5f);
}

TEST_F(CompensatorRig, LeastSquaresWithoutTwoLensDataGivesOne) {
  const float none[4] = {0, 0, 0, 0}, y[4] = {0.4f, 0.4f, 0.4f, 0.4f};
  const float only_own[4] = {500, 0, 0, 700}, y2[4] = {0.4f, 0.f, 0.f, 0.3f};
  Block(10, 1, 0.4f, 0.4f);
  SetPlanes(10, none, y);
  Block(11, 1, 0.4f, 0.3f);
  SetPlanes(11, only_own, y2);
  comp->calcGains();
  for (int b : {10, 11}) {
    EXPECT_FLOAT_EQ(comp->_y_gain_00[b], 1.f) << b;
    EXPECT_FLOAT_EQ(comp->_y_gain_01[b], 1.f) << b;
    EXPECT_FLOAT_EQ(comp->_cr_gain_01[b], 1.f) << b;
  }
}

TEST_F(CompensatorRig, LeastSquaresPullsTheTwoLensesTogether) {
  const float n[4] = {1000, 800, 800, 1000}, y[4] = {0.5f, 0.5f, 0.45f, 0.45f};
  Block(20, 1, 0.5f, 0.45f);
  SetPlanes(20, n, y);
  comp->calcGains();
  EXPECT_LT(comp->_y_gain_00[20], 1.f);
  EXPECT_GT(comp->_y_gain_01[20], 1.f);
  EXPECT_LT(std::fabs(0.5f * comp->_y_gain_00[20] - 0.45f * comp->_y_gain_01[20]), 0.05f * 0.5f * 0.1f + 0.01f);
}

TEST_F(CompensatorRig, GreyLevelMismatchFlattensGains) {
  struct Case {
    float ratio, factor;
    int cls;
  } cases[] = {{1.6f, std::pow(0.95f, 1.5f), 3}, {1.9f, std::pow(0.8f, 1.5f), 4}, {3.6f, 0.f, 4}};
  const float n[4] = {0, 0, 0, 0}, y[4] = {0, 0, 0, 0};
  for (const Case& c : cases) {
    // A class-4 block starts from last frame's gains: 1.1 and 0.9 here.
    Block(30, 4, 0.2f * c.ratio, 0.2f, 0.8f, 0.2f, 0.5f, 1, 0.1f);
    SetPlanes(30, n, y);
    comp->_y_gain_00[30] = 1.1f;
    comp->_y_gain_01[30] = 0.9f;
    comp->calcGains();
    EXPECT_NEAR(comp->_y_gain_00[30] - 1.f, 0.1f * c.factor, 1e-4f) << c.ratio;
    EXPECT_NEAR(comp->_y_gain_01[30] - 1.f, -0.1f * c.factor, 1e-4f) << c.ratio;
    EXPECT_EQ(comp->_blk_class[30], c.cls) << c.ratio;
  }
}

TEST_F(CompensatorRig, ClassDecisionTable) {
  struct Case {
    int cls_in, dense;
    float pm, sp, sim, rj, area, g0, g1;
    int cls_out;
  } cases[] = {
      {1, 1, 0.4f, 0.1f, 0.5f, 0.1f, 1.f, 0.5f, 0.5f, 0},    // weak peak, dissimilar: not usable
      {0, 1, 0.6f, 0.1f, 0.95f, 0.6f, 1.f, 0.5f, 0.5f, 2},   // dense, overlapping, similar
      {1, 1, 0.98f, 0.1f, 0.95f, 0.2f, 1.f, 0.6f, 0.25f, 4}, // dense, peaked, grey ratio above 2
      {0, 0, 0.92f, 0.1f, 0.85f, 0.95f, 0.5f, 0.5f, 0.5f, 3},// sparse, mostly rejected, similar
      {1, 0, 0.995f, 0.1f, 0.8f, 0.1f, 0.95f, 0.5f, 0.4f, 3},// flat block, nearly equal greys
      {1, 1, 0.8f, 0.1f, 0.8f, 0.1f, 0.8f, 0.5f, 0.5f, 1},   // an ordinary valid block
  };
  for (const Case& c : cases) {
    Block(12, c.cls_in, c.g0, c.g1, c.pm, c.sp, c.sim, c.dense, c.rj);
    comp->_blk_area[12] = c.area;
    comp->classifyBlock(12);
    EXPECT_EQ(comp->_blk_class[12], c.cls_out) << "pm " << c.pm << " sim " << c.sim << " rj " << c.rj;
  }
}

TEST_F(EdgeRig, GainWorkedExampleWithCaps) {
  // Block 20, dense and valid: lens 00 is 5 levels brighter at the dark end (levels 0, 1) and 5
  // darker at the bright end (6, 7), equal in between.
  const int b = 20, x = 600;
  const float dY[8] = {5, 5, 0, 0, 0, 0, -5, -5};
  auto* l00 = static_cast<float*>(edge->_light_buf_00->contents());
  auto* l01 = static_cast<float*>(edge->_light_buf_01->contents());
  std::memset(l00, 0, edge->_light_buf_00->length());
  std::memset(l01, 0, edge->_light_buf_01->length());
  const float N = 1000.f;
  for (int L = 0; L < 8; ++L) {
    auto put = [&](float* buf, float y) {
      buf[(8 * 0 + L) * 1920 + x] = y / 255.f * N;
      buf[(8 * 1 + L) * 1920 + x] = 128.f / 255.f * N;
      buf[(8 * 2 + L) * 1920 + x] = 128.f / 255.f * N;
      buf[(8 * 3 + L) * 1920 + x] = N;
    };
    put(l00, 20.f + dY[L]);
    put(l01, 20.f);
  }
  std::fill(edge->_blk_valid.begin(), edge->_blk_valid.end(), 0);
  edge->_blk_valid[b] = 1;
  edge->_blk_dense[b] = 1;
  edge->_blk_peak[b] = 0.9f;
  edge->_blk_sim[b] = 1.f;
  edge->calcGains();
  // Ends: yLo = 5 and yHi = 5; the level-2 re-estimate turns yLo into 2.375. The gains (5 for
  // lens 00, 2.375 for lens 01) are then capped: lens 00 by the dark references (max 25: cap
  // 2.125), lens 01 by the bright ones (max 20: cap 0.5).
  EXPECT_NEAR(edge->_y_gain_00[b] * 255.f, 2.125f, 1e-3f);
  EXPECT_NEAR(edge->_y_gain_01[b] * 255.f, 0.5f, 1e-3f);
  EXPECT_NEAR(edge->_cr_gain_00[b], 0.f, 1e-6f);
  EXPECT_EQ(edge->_y_gain_00[b + 1], 0.f);  // an invalid block carries no gain of its own
}

// A flat, fully overlapping block whose lens 00 reads 5 levels brighter at every light level:
// the flat-block rule blends this frame's mid-level difference with last frame's gain. Both are
// in levels (the stored gain is full scale), so last frame's 10 levels weigh as 10, not 10 / 255.
TEST_F(EdgeRig, FlatBlockRuleBlendsLastGainInLevels) {
  const int b = 20, x = 600;
  auto* l00 = static_cast<float*>(edge->_light_buf_00->contents());
  auto* l01 = static_cast<float*>(edge->_light_buf_01->contents());
  std::memset(l00, 0, edge->_light_buf_00->length());
  std::memset(l01, 0, edge->_light_buf_01->length());
  const float N = 1000.f;
  for (int L = 0; L < 8; ++L) {
    auto put = [&](float* buf, float y) {
      buf[(8 * 0 + L) * 1920 + x] = y / 255.f * N;
      buf[(8 * 1 + L) * 1920 + x] = 128.f / 255.f * N;
      buf[(8 * 2 + L) * 1920 + x] = 128.f / 255.f * N;
      buf[(8 * 3 + L) * 1920 + x] = N;
    };
    put(l00, 25.f);
    put(l01, 20.f);
  }
  std::fill(edge->_blk_valid.begin(), edge->_blk_valid.end(), 0);
  edge->_blk_valid[b] = 1;
  edge->_blk_dense[b] = 1;
  edge->_blk_peak[b] = 0.995f;
  edge->_blk_sim[b] = 1.f;
  edge->_blk_area[b] = 0.f;
  edge->_y_gain_00[b] = 10.f / 255.f;  // last frame's gains, full scale
  edge->_y_gain_01[b] = -3.f / 255.f;
  edge->calcGains();
  // Lens 00: level-4 difference -5 blended with last gain 10: -5 + 0.65 (10 + 5) = 4.75 levels.
  // Lens 01: level-5 difference 5 blended with -3: 5 + 0.65 (-3 - 5) = -0.2 levels.
  EXPECT_NEAR(edge->_y_gain_00[b] * 255.f, 4.75f, 2e-3f);
  EXPECT_NEAR(edge->_y_gain_01[b] * 255.f, -0.2f, 2e-3f);
  EXPECT_NEAR(edge->_cr_gain_00[b] * 255.f, 0.f, 1e-3f);
}

// Statistics planes with no pixels are missing data, not black: a block where one lens has no
// pixels of its own keeps the gains the two-lens comparison gives (exactly 1 for equal
// measurements) instead of being pulled to the gain cap by a target computed from zero.
TEST_F(CompensatorRig, EmptyStatisticsPlaneIsNoTarget) {
  struct Case {
    float n[4];
  } cases[] = {{{0, 800, 800, 1000}}, {{1000, 800, 800, 0}}, {{1000, 800, 800, 1000}}};
  const float y[4] = {0.45f, 0.45f, 0.45f, 0.45f};
  for (const Case& c : cases) {
    // Class 1, similar histograms and a strong peak: both the equalising step and the
    // peaked-block step would pull toward the targets.
    Block(20, 1, 0.45f, 0.45f, 0.95f, 0.1f, 0.95f, 1, 0.1f);
    SetPlanes(20, c.n, y);
    comp->calcGains();
    for (float g : {comp->_y_gain_00[20], comp->_y_gain_01[20], comp->_cr_gain_00[20], comp->_cr_gain_01[20],
                    comp->_cb_gain_00[20], comp->_cb_gain_01[20]})
      EXPECT_NEAR(g, 1.f, 1e-4f) << "counts " << c.n[0] << " " << c.n[3];
  }
}

// Gains are factors: before any frame they are 1. A class-4 block that no rule of the first
// frame reaches (moderate peak, grey ratio below 1.5) keeps the starting gains, which must leave
// its colours as they are rather than zero its luma.
TEST_F(CompensatorRig, FirstFrameGainsStartAtOne) {
  for (const auto* v : {&comp->_y_gain_00, &comp->_y_gain_01, &comp->_cr_gain_00, &comp->_cb_gain_01,
                        &comp->_prev_y_gain_00, &comp->_prev_y_gain_01})
    for (float g : *v) ASSERT_EQ(g, 1.f);
  const float n[4] = {0, 0, 0, 0}, y[4] = {0, 0, 0, 0};
  Block(30, 4, 0.5f, 0.45f, 0.8f, 0.2f, 0.5f, 1, 0.1f);
  SetPlanes(30, n, y);
  comp->calcGains();
  EXPECT_FLOAT_EQ(comp->_y_gain_00[30], 1.f);
  EXPECT_FLOAT_EQ(comp->_y_gain_01[30], 1.f);
  EXPECT_FLOAT_EQ(comp->_cr_gain_00[30], 1.f);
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
      {512, 19, 72, 30, 36, 36, 0},    // a whole block where lens 00 sees half the rows: not valid
      {7680, 291, 73, 1, 36, 20, 1},   // one half-blind column in an agreeing block: still valid
  };
  for (const Case& c : cases) {
    Gpu gpu;
    UseBuiltFramework();
    auto ctx = std::make_shared<StitcherSharedContext>(gpu.device, gpu.queue, MTL::PixelFormatBGRA8Unorm, c.H, c.W);
    auto edge = std::make_unique<EdgeCompensator>(ctx, c.W, c.H);
    ASSERT_EQ(edge->_cpst_h, c.cpst_h);
    auto* c0 = static_cast<int32_t*>(edge->_col_cnt_00->contents());
    auto* c1 = static_cast<int32_t*>(edge->_col_cnt_01->contents());
    auto* c2 = static_cast<int32_t*>(edge->_col_accept->contents());
    for (int x = 0; x < 1920; ++x) c0[x] = c1[x] = c2[x] = c.cpst_h;
    for (int x = 300; x < 300 + c.blind_cols; ++x) {  // block 10
      c0[x] = c.c0;
      c2[x] = c.accept;
    }
    edge->searchValidArea();
    EXPECT_EQ(edge->_blk_valid[10], c.valid) << c.W << "x" << c.H;
    EXPECT_EQ(edge->_blk_valid[11], 1);
  }
}
