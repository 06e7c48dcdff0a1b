// Tests of the whole optical flow on the GPU stand-in: two strips cut from one analytic picture
// with a known vertical displacement, at both ends of the supported lens sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "config/CpuParallel.h"
#include "config/StitcherSharedContext.h"
#include "imgproc.h"
#include "modules/PISFlow.h"
#include "stitch_test_support.h"

using namespace stitching_modules;
using namespace stitch_test;

namespace {

// One flow object on a strip size, with helpers that make strip pairs and run the flow.
class FlowRig {
public:
    FlowRig(uint32_t w, uint32_t h) : w_(w), h_(h) {
        UseBuiltFramework();
        ctx_ = std::make_shared<StitcherSharedContext>(gpu_.device, gpu_.queue, MTL::PixelFormatBGRA8Unorm, h, w);
        std::vector<uint8_t> ones(static_cast<size_t>(w) * h, 255);
        auto mask = MakeTexture(gpu_.device, MTL::PixelFormatR8Unorm, w, h, ones.data());
        flow_ = std::make_unique<PISFlow>(ctx_, 8, 5, 8, 1, mask, mask);
        sx_ = ctx_->flow_scale_x;
        sy_ = ctx_->flow_scale_y;
        out_l_ = MakeTexture(gpu_.device, MTL::PixelFormatBGRA8Unorm, w, h);
        out_r_ = MakeTexture(gpu_.device, MTL::PixelFormatBGRA8Unorm, w, h);
    }

    // Strip of the picture moved down by d flow pixels (and brightened by `offset` grey levels).
    std::vector<uint8_t> Strip(double d, double offset = 0.0,
                               const std::function<uint8_t(uint32_t, uint32_t)>& alpha = nullptr) const {
        const double sx = sx_, sy = sy_;
        return StripBytes(
            w_, h_, [&](double x, double y) { return Picture(x / sx, y / sy - d) + offset; }, alpha);
    }

    void Run(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        in_l_ = MakeTexture(gpu_.device, MTL::PixelFormatBGRA8Unorm, w_, h_, a.data());
        in_r_ = MakeTexture(gpu_.device, MTL::PixelFormatBGRA8Unorm, w_, h_, b.data());
        flow_->calcBidirection(in_l_, in_r_, out_l_, out_r_, true);
        ctx_->CommitWait();
    }

    // Vertical component of the smoothed symmetric flow (flow pixels), per flow texel.
    std::vector<float> FlowV() const {
        auto f = ReadFloats(flow_->flowSmooth());
        std::vector<float> v(f.size() / 4);
        for (size_t i = 0; i < v.size(); ++i) v[i] = f[4 * i + 1];
        return v;
    }
    std::vector<float> FlowU() const {
        auto f = ReadFloats(flow_->flowSmooth());
        std::vector<float> u(f.size() / 4);
        for (size_t i = 0; i < u.size(); ++i) u[i] = f[4 * i];
        return u;
    }
    // Mean over the flow texels of rows [y0, y1) and columns [x0, x1).
    static double Mean(const std::vector<float>& v, uint32_t fw, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
        double s = 0;
        size_t n = 0;
        for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t x = x0; x < x1; ++x) {
                s += v[y * fw + x];
                ++n;
            }
        return s / n;
    }

    uint32_t fw() const { return ctx_->flow.w; }
    uint32_t fh() const { return ctx_->flow.h; }

    Gpu gpu_;
    uint32_t w_, h_;
    float sx_, sy_;
    std::shared_ptr<StitcherSharedContext> ctx_;
    std::unique_ptr<PISFlow> flow_;
    MTL::TexturePtr in_l_, in_r_, out_l_, out_r_;
};

struct SizeCase {
    uint32_t w, h;
};

class WholeFlow : public ::testing::TestWithParam<SizeCase> {};

}  // namespace

// The second strip shows the picture D flow pixels higher: the forward flow is D. The flow is
// found within a fraction of a flow pixel and the warped strips agree far better than the inputs.
TEST_P(WholeFlow, RecoversAKnownVerticalDisplacement) {
    FlowRig rig(GetParam().w, GetParam().h);
    const double D = -1.4;
    auto a = rig.Strip(0.0), b = rig.Strip(D);
    rig.Run(a, b);
    const auto v = rig.FlowV();
    const double mean = FlowRig::Mean(v, rig.fw(), 10, rig.fw() - 10, 4, rig.fh() - 4);
    EXPECT_NEAR(mean, D, 0.15) << "flow pixels";
    const double mean_u = FlowRig::Mean(rig.FlowU(), rig.fw(), 10, rig.fw() - 10, 4, rig.fh() - 4);
    EXPECT_NEAR(mean_u, 0.0, 0.1);

    const auto wl = ReadBytes(rig.out_l_), wr = ReadBytes(rig.out_r_);
    const uint32_t y0 = rig.h_ / 6 + 1, y1 = rig.h_ - rig.h_ / 6 - 1;
    const double before = MeanAbsDiff(a, b, rig.w_, y0, y1);
    const double after = MeanAbsDiff(wl, wr, rig.w_, y0, y1);
    EXPECT_LT(after, 0.35 * before) << "before " << before << " after " << after;
}

TEST_P(WholeFlow, NoDisplacementGivesTheInputsBack) {
    FlowRig rig(GetParam().w, GetParam().h);
    auto a = rig.Strip(0.0);
    rig.Run(a, a);
    for (float v : rig.FlowV()) ASSERT_NEAR(v, 0.f, 0.05f);
    const auto wl = ReadBytes(rig.out_l_);
    EXPECT_LT(MeanAbsDiff(wl, a, rig.w_, 0, rig.h_), 0.6);
}

TEST_P(WholeFlow, BrightnessOffsetDoesNotChangeTheFlow) {
    FlowRig rig(GetParam().w, GetParam().h);
    const double D = -1.4;
    rig.Run(rig.Strip(0.0), rig.Strip(D));
    const auto plain = rig.FlowV();
    FlowRig rig2(GetParam().w, GetParam().h);
    rig2.Run(rig2.Strip(0.0), rig2.Strip(D, 12.0));
    const auto bright = rig2.FlowV();
    double diff = 0;
    for (size_t i = 0; i < plain.size(); ++i) diff += std::fabs(plain[i] - bright[i]);
    EXPECT_LT(diff / plain.size(), 0.05);
}

INSTANTIATE_TEST_SUITE_P(LensSizes, WholeFlow, ::testing::Values(SizeCase{512, 19}, SizeCase{7680, 291}),
                         [](const auto& info) {
                             return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

// A seam whose flow size cannot keep its aspect: the patch tiling widens 94 x 100 to a 38 x 30
// flow, so a flow pixel is 2.47 seam pixels across but 3.33 down. The warp must scale each flow
// component by its own axis: both warped strips then show the picture moved by exactly half the
// displacement (one scale for both axes, their mean 2.9, leaves them 0.43 |D| seam pixels apart).
TEST(FlowScale, EachAxisIsScaledByItsOwnRatio) {
    FlowRig rig(94, 100);
    ASSERT_EQ(rig.fw(), 38u);
    ASSERT_EQ(rig.fh(), 30u);
    ASSERT_GT(rig.sy_ / rig.sx_, 1.3f);
    const double D = -2.0;
    const auto a = rig.Strip(0.0), b = rig.Strip(D);
    rig.Run(a, b);
    const double mean = FlowRig::Mean(rig.FlowV(), rig.fw(), 6, rig.fw() - 6, 5, rig.fh() - 5);
    ASSERT_NEAR(mean, D, 0.1) << "flow pixels";
    // Truth: the picture moved by D / 2, compared away from the rows the warp pulls in from the
    // edges and from the wrapped columns.
    const auto truth = rig.Strip(D / 2);
    const auto wl = ReadBytes(rig.out_l_), wr = ReadBytes(rig.out_r_);
    auto crop = [&](const std::vector<uint8_t>& img) {
        std::vector<uint8_t> out;
        for (uint32_t y = 0; y < rig.h_; ++y)
            out.insert(out.end(), img.begin() + (y * rig.w_ + 10) * 4, img.begin() + (y * rig.w_ + rig.w_ - 10) * 4);
        return out;
    };
    const uint32_t cw = rig.w_ - 20, y0 = 12, y1 = rig.h_ - 12;
    const double err_l = MeanAbsDiff(crop(wl), crop(truth), cw, y0, y1);
    const double err_r = MeanAbsDiff(crop(wr), crop(truth), cw, y0, y1);
    const double input = MeanAbsDiff(crop(a), crop(truth), cw, y0, y1);
    EXPECT_LT(err_l, 0.1 * input) << "left " << err_l << " input " << input;
    EXPECT_LT(err_r, 0.1 * input) << "right " << err_r << " input " << input;
    EXPECT_LT(MeanAbsDiff(crop(wl), crop(wr), cw, y0, y1), 0.1 * input);
}

TEST(FlowMask, MaskedBandLeavesTheRestUntouched) {
    const double D = -1.4;
    FlowRig plain(3840, 145);
    plain.Run(plain.Strip(0.0), plain.Strip(D));
    FlowRig masked(3840, 145);
    // A band of columns that the second lens does not see (a selfie stick).
    const uint32_t bx0 = 1800, bx1 = 2100;
    masked.Run(masked.Strip(0.0),
               masked.Strip(D, 0.0, [&](uint32_t x, uint32_t) { return uint8_t(x >= bx0 && x < bx1 ? 0 : 255); }));
    const auto a = plain.FlowV(), b = masked.FlowV();
    const uint32_t fw = plain.fw();
    const uint32_t f0 = static_cast<uint32_t>(bx0 / plain.sx_) - 12, f1 = static_cast<uint32_t>(bx1 / plain.sx_) + 12;
    double far = 0;
    size_t n = 0;
    for (uint32_t y = 0; y < plain.fh(); ++y)
        for (uint32_t x = 0; x < fw; ++x) {
            if (x >= f0 && x < f1) continue;
            far += std::fabs(a[y * fw + x] - b[y * fw + x]);
            ++n;
        }
    EXPECT_LT(far / n, 0.02) << "flow away from the masked band";
}

// A displacement held over frames: the temporal filter converges to it, and every frame's
// filtered flow becomes the next frame's reference.
TEST(FlowTemporal, ConvergesToANewDisplacementHeldOverFrames) {
    FlowRig rig(3840, 145);
    const auto a = rig.Strip(0.0);
    rig.Run(a, rig.Strip(-0.6));
    EXPECT_FALSE(rig.flow_->isFirstFrame());
    const double first = FlowRig::Mean(rig.FlowV(), rig.fw(), 10, rig.fw() - 10, 4, rig.fh() - 4);
    // Previous-frame state equals the current one after the first call.
    EXPECT_EQ(ReadBytes(rig.flow_->prevFlowForward()), ReadBytes(rig.flow_->flowForward()));
    EXPECT_EQ(ReadBytes(rig.flow_->prevSmallLeft()), ReadBytes(rig.flow_->smallLeft()));

    const auto b = rig.Strip(-1.6);
    std::vector<double> means;
    for (int k = 0; k < 12; ++k) {
        rig.Run(a, b);
        means.push_back(FlowRig::Mean(rig.FlowV(), rig.fw(), 10, rig.fw() - 10, 4, rig.fh() - 4));
        // Refreshed after every frame's filter (not only the first).
        ASSERT_EQ(ReadBytes(rig.flow_->prevFlowForward()), ReadBytes(rig.flow_->flowForward())) << k;
    }
    FlowRig fresh(3840, 145);
    fresh.Run(a, b);
    const double target = FlowRig::Mean(fresh.FlowV(), fresh.fw(), 10, fresh.fw() - 10, 4, fresh.fh() - 4);
    ASSERT_GT(std::fabs(target - first), 0.4);
    EXPECT_GT(std::fabs(means[0] - target), 0.1) << "the first frame after the change is smoothed";
    EXPECT_NEAR(means.back(), target, 0.05) << "held displacement reached";
    for (size_t k = 1; k < means.size(); ++k)
        EXPECT_LE(std::fabs(means[k] - target), std::fabs(means[k - 1] - target) + 1e-3);
}

TEST(FlowThreads, ResultDoesNotDependOnTheThreadCount) {
    std::vector<uint8_t> results[2];
    for (int t = 0; t < 2; ++t) {
        SetCpuThreadCount(t == 0 ? 1 : 8);
        FlowRig rig(3840, 145);
        rig.Run(rig.Strip(0.0), rig.Strip(-1.1, 3.0));
        results[t] = ReadBytes(rig.flow_->flowForward());
        auto warped = ReadBytes(rig.out_l_);
        results[t].insert(results[t].end(), warped.begin(), warped.end());
    }
    SetCpuThreadCount(8);
    EXPECT_EQ(results[0], results[1]);
}

TEST(FlowDeath, WrongSeamSizeOrOutputFormatStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FlowRig rig(512, 19);
    auto small = MakeTexture(rig.gpu_.device, MTL::PixelFormatBGRA8Unorm, 511, 19);
    auto ok = MakeTexture(rig.gpu_.device, MTL::PixelFormatBGRA8Unorm, 512, 19);
    auto other = MakeTexture(rig.gpu_.device, MTL::PixelFormatRGBA8Unorm, 512, 19);
    EXPECT_DEATH(rig.flow_->calcBidirection(small, ok, rig.out_l_, rig.out_r_, true),
                 "calcBidirection.*PISFlow.*:2569.*img_l.width == _context->seam.w");
    EXPECT_DEATH(rig.flow_->calcBidirection(ok, ok, other, rig.out_r_, true),
                 "upsampleFlowWithImgWarp.*PISFlow.*:2526.*img_l.pixelFormat == img_r.pixelFormat");
}
