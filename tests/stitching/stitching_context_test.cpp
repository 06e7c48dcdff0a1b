// Tests of the shared context and the image helpers on the GPU stand-in, and of the flow's size
// table: exact copies, Sobel of a ramp, rescaled resize of a constant field, the commit
// protocol, the blur kernel, the blur of a pair in one pass, and the sizes derived from the strip size.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "config/StitcherSharedContext.h"
#include "imgproc.h"
#include "modules/FlowBlender.h"
#include "modules/PISFlow.h"
#include "stitch_test_support.h"

using namespace stitching_modules;
using namespace stitch_test;

namespace {

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseBuiltFramework();
        ctx = std::make_shared<StitcherSharedContext>(gpu.device, gpu.queue, MTL::PixelFormatBGRA8Unorm, 19, 512);
    }
    Gpu gpu;
    std::shared_ptr<StitcherSharedContext> ctx;
};

}  // namespace

TEST(FlowSizes, TableOfStripSizes) {
    struct Case {
        uint32_t w, h;
        int depth;
        uint32_t flow_w, flow_h;
        float scale;
        int steps;
    } cases[] = {
        {7680, 291, 1, 798, 30, 9.662029f, 2},   // 3840-pixel lenses
        {3840, 145, 1, 798, 30, 4.822681f, 0},   // 1920-pixel lenses: 72 / 30 < 4
        {512, 19, 1, 818, 30, 0.629625f, 0},     // 256-pixel test lenses: the flow is finer than the strip
        {7680, 291, 2, 1588, 60, 4.843136f, 0},  // depth 2: 60 rows, no halving
        {2000, 240, 1, 258, 30, 7.875969f, 1},   // half height exactly 4 flow heights: one step
    };
    for (const Case& c : cases) {
        const FlowGeometry g = ComputeFlowGeometry(c.w, c.h, 8, 5, c.depth);
        EXPECT_EQ(g.flow_w, c.flow_w) << c.w << "x" << c.h;
        EXPECT_EQ(g.flow_h, c.flow_h);
        EXPECT_NEAR(g.flow_scale, c.scale, 2e-6f) << c.w << "x" << c.h;
        EXPECT_EQ(g.downsample_steps, c.steps) << c.w << "x" << c.h;
        EXPECT_EQ((g.flow_w - 8) % 10, 0u);  // patch columns tile the width, in an odd count
        EXPECT_FLOAT_EQ(g.flow_scale_x, float(c.w) / g.flow_w);
        EXPECT_FLOAT_EQ(g.flow_scale_y, float(c.h) / g.flow_h);
        EXPECT_TRUE(FlowGeometryUsable(g, 8, c.depth));
    }
}

TEST(FlowSizes, TooNarrowSeamIsNotUsable) {
    // 20 x 145: q = 4.1, so flow.w = 8 and the coarse level is 4 wide, narrower than a patch.
    EXPECT_FALSE(FlowGeometryUsable(ComputeFlowGeometry(20, 145, 8, 5, 1), 8, 1));
    EXPECT_TRUE(FlowGeometryUsable(ComputeFlowGeometry(80, 145, 8, 5, 1), 8, 1));
    // A strip so flat that the flow would exceed a texture.
    EXPECT_FALSE(FlowGeometryUsable(ComputeFlowGeometry(16000, 2, 8, 5, 1), 8, 1));
}

TEST_F(ContextTest, SameSizeResizeIsAnExactCopyAndCopyToCopiesEveryTexel) {
    std::vector<uint8_t> px(64 * 16 * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 37 + i / 7) & 0xff);
    auto src = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 64, 16, px.data());
    auto dst = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 64, 16);
    auto dst2 = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 64, 16);
    stitching_utils::ResizeTexture(src, dst, ctx);
    stitching_utils::CopyTo(src, dst2, ctx);
    ctx->CommitWait();
    EXPECT_EQ(ReadBytes(dst), px);
    EXPECT_EQ(ReadBytes(dst2), px);
}

TEST_F(ContextTest, BlurOfAPairInOnePassMatchesTwoPasses) {
    // Two different pictures shrunk by an odd factor: each target as its own pass makes it, and
    // not the other's (the attachments and sources are not crossed).
    std::vector<uint8_t> a(203 * 37 * 4), b(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<uint8_t>((i * 37 + i / 7) & 0xff);
        b[i] = static_cast<uint8_t>((i * 11 + i / 13 + 90) & 0xff);
    }
    auto src_a = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 203, 37, a.data());
    auto src_b = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 203, 37, b.data());
    std::vector<MTL::TexturePtr> dst;
    for (int k = 0; k < 4; ++k) dst.push_back(MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 47, 9));
    stitching_utils::GaussianBlurTexture(src_a, dst[0], ctx);
    stitching_utils::GaussianBlurTexture(src_b, dst[1], ctx);
    stitching_utils::GaussianBlurTexturePair(src_a, src_b, dst[2], dst[3], ctx);
    ctx->CommitWait();
    EXPECT_EQ(ReadBytes(dst[2]), ReadBytes(dst[0]));
    EXPECT_EQ(ReadBytes(dst[3]), ReadBytes(dst[1]));
    EXPECT_NE(ReadBytes(dst[0]), ReadBytes(dst[1]));
}

TEST_F(ContextTest, SobelOfARampIsEightTimesItsSlope) {
    std::vector<uint8_t> g(32 * 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 32; ++x) g[y * 32 + x] = static_cast<uint8_t>(3 * x + 2 * y);
    auto src = MakeTexture(gpu.device, MTL::PixelFormatR8Unorm, 32, 8, g.data());
    auto gx = MakeTexture(gpu.device, MTL::PixelFormatR32Float, 32, 8);
    auto gy = MakeTexture(gpu.device, MTL::PixelFormatR32Float, 32, 8);
    stitching_utils::SobelX(src, gx, ctx);
    stitching_utils::SobelY(src, gy, ctx);
    ctx->CommitWait();
    auto fx = ReadFloats(gx), fy = ReadFloats(gy);
    for (int y = 1; y < 7; ++y)
        for (int x = 1; x < 31; ++x) {
            ASSERT_NEAR(fx[y * 32 + x], 24.f, 1e-3f);
            ASSERT_NEAR(fy[y * 32 + x], 16.f, 1e-3f);
        }
    EXPECT_NEAR(fx[3 * 32 + 0], 12.f, 1e-3f);  // edges clamp: a one-sided difference
}

TEST_F(ContextTest, RescaledResizeOfAConstantField) {
    std::vector<float> v(40 * 15, 1.25f);
    auto src = MakeTexture(gpu.device, MTL::PixelFormatR32Float, 40, 15, v.data());
    auto dst = MakeTexture(gpu.device, MTL::PixelFormatR32Float, 80, 30);
    stitching_utils::ResizeWithRescale(src, dst, 2.0f, ctx);
    ctx->CommitWait();
    for (float f : ReadFloats(dst)) ASSERT_FLOAT_EQ(f, 2.5f);
}

TEST_F(ContextTest, ResizeRefusesFormatsItCannotSample) {
    auto a = MakeTexture(gpu.device, MTL::PixelFormatRG32Float, 8, 8);
    auto b = MakeTexture(gpu.device, MTL::PixelFormatRG32Float, 8, 8);
    EXPECT_THROW(stitching_utils::ResizeTexture(a, b, ctx), std::runtime_error);
    auto r8 = MakeTexture(gpu.device, MTL::PixelFormatR8Unorm, 8, 8);
    EXPECT_THROW(stitching_utils::GaussianBlurTexture(r8, r8, ctx), std::runtime_error);
}

TEST_F(ContextTest, CommitProtocolHandsOutFreshBuffers) {
    MTL::CommandBufferPtr first = ctx->mtl_cmd_buffer;
    ctx->CommitWait();
    EXPECT_EQ(first->status(), MTL::CommandBufferStatusCompleted);
    MTL::CommandBufferPtr second = ctx->mtl_cmd_buffer;
    EXPECT_NE(first, second);
    EXPECT_EQ(second->status(), MTL::CommandBufferStatusNotEnqueued);
    ctx->CommitUntilScheduled();
    EXPECT_NE(ctx->mtl_cmd_buffer, second);
    // A buffer committed behind the context's back is left alone (not replaced).
    MTL::CommandBufferPtr third = ctx->mtl_cmd_buffer;
    third->commit();
    ctx->CommitWait();
    EXPECT_EQ(ctx->mtl_cmd_buffer, third);
    ctx->DebugCommitWait();
    EXPECT_EQ(ctx->mtl_cmd_buffer, third);
}

TEST_F(ContextTest, EncodedWorkRunsOnlyAtCommit) {
    std::vector<uint8_t> px(8 * 8 * 4, 200);
    auto src = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 8, 8, px.data());
    auto dst = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 8, 8);
    stitching_utils::CopyTo(src, dst, ctx);
    EXPECT_EQ(ReadBytes(dst)[0], 0);
    ctx->CommitWait();
    EXPECT_EQ(ReadBytes(dst)[0], 200);
}

TEST_F(ContextTest, GaussianKernelOfTheBlender) {
    float k[5];
    FlowBlender::getGaussianKernel(k, 2, 1.0f);
    const float want[5] = {0.054489f, 0.244201f, 0.402620f, 0.244201f, 0.054489f};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(k[i], want[i], 1e-6f);
    float one[1] = {7.f};
    FlowBlender::getGaussianKernel(one, 0, 1.0f);
    EXPECT_FLOAT_EQ(one[0], 1.0f);
    float untouched[1] = {7.f};
    FlowBlender::getGaussianKernel(untouched, -1, 1.0f);
    EXPECT_EQ(untouched[0], 7.f);
}

using ContextDeathTest = ContextTest;

TEST_F(ContextDeathTest, CopyBetweenDifferentSizesStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto a = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 8, 8);
    auto b = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 8, 9);
    auto c = MakeTexture(gpu.device, MTL::PixelFormatRGBA8Unorm, 8, 8);
    EXPECT_DEATH(stitching_utils::CopyTo(a, b, ctx), "imgproc.*:34.*srcTexture.width == dstTexture.width");
    EXPECT_DEATH(stitching_utils::CopyTo(a, c, ctx), "imgproc.*:35.*srcTexture.pixelFormat == dstTexture.pixelFormat");
}

TEST(ContextDeath, MissingQueueOrZeroSizeStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    UseBuiltFramework();
    Gpu gpu;
    EXPECT_DEATH(StitcherSharedContext(gpu.device, nullptr, MTL::PixelFormatBGRA8Unorm, 19, 512),
                 "StitcherSharedContext.*:35.*_device!=nil && _cmd_queue!=nil");
    EXPECT_DEATH(StitcherSharedContext(gpu.device, gpu.queue, MTL::PixelFormatBGRA8Unorm, 0, 512),
                 "seam_h != 0 && seam_w !=0");
}
