// The stitching library's client wrapper: the seam size it derives from the render context and
// hands to the Stitcher, the strips it makes, and the order in which it passes strips on.
#include <gtest/gtest.h>

#include <cmath>

#include "render/Seamwright.h"
#include "render_pipeline_test_support.h"
#include "stitching/config/StitcherSharedContext.h"

using namespace rptest;

TEST(SeamwrightWrapper, SeamSizeFromLensWidth) {
    struct Case {
        double inputWidth;
        int32_t w, h;
    };
    // 2 x W wide; floor(2 x 0.038f x W) high, the ratio in single precision, the product in double.
    for (const Case c : {Case{3840, 7680, 291}, Case{1920, 3840, 145}, Case{2880, 5760, 218}, Case{128, 256, 9}}) {
        PanoContext ctx;
        ctx.input_width = c.inputWidth;
        ctx.seam_ratio = 0.038f;
        EXPECT_EQ(Seamwright::seamWidthForContext(ctx), c.w) << c.inputWidth;
        EXPECT_EQ(Seamwright::seamHeightForContext(ctx), c.h) << c.inputWidth;
        EXPECT_EQ(c.h, static_cast<int32_t>(std::floor(2.0 * double(0.038f) * c.inputWidth)));
    }
}

TEST(SeamwrightWrapper, StitcherGetsTheContextsSizeDeviceAndQueue) {
    PanoContext ctx;
    fillContext(ctx, 1920);
    auto w = Seamwright::initWithPanoContext(&ctx);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->stitcher(), nullptr);
    EXPECT_EQ(w->panoContext(), &ctx);
    EXPECT_EQ(w->seamWidth(), 3840);
    EXPECT_EQ(w->seamHeight(), 145);
    const auto& sc = w->stitcher()->context();
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->seam.w, 3840u);
    EXPECT_EQ(sc->seam.h, 145u);
    EXPECT_EQ(sc->mtl_device, ctx.mtl_device);
    EXPECT_EQ(sc->mtl_cmd_queue, ctx.mtl_cmd_queue);  // one queue for the renderer and the library
    EXPECT_EQ(sc->mtl_pixel_format, MTL::PixelFormatBGRA8Unorm);

    EXPECT_EQ(Seamwright::initWithPanoContext(nullptr), nullptr);
}

TEST(SeamwrightWrapper, StripsAndOverlap) {
    PanoContext ctx;
    fillContext(ctx, 256);
    auto w = Seamwright::initWithPanoContext(&ctx);
    ASSERT_NE(w, nullptr);

    MTL::TexturePtr up, down;
    w->initUpSeamTexture(&up, &down, &ctx);
    ASSERT_NE(up, nullptr);
    ASSERT_NE(down, nullptr);
    EXPECT_NE(up, down);
    for (const auto& t : {up, down}) {
        EXPECT_EQ(t->width(), 512u);
        EXPECT_EQ(t->height(), 19u);  // floor(0.076 x 256)
        EXPECT_EQ(t->pixelFormat(), MTL::PixelFormatBGRA8Unorm);
        EXPECT_EQ(t->usage(),
                  MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
    }
    // Every call makes new strips (the remap pipelines rely on it).
    MTL::TexturePtr up2;
    w->initUpSeamTexture(&up2, nullptr, &ctx);
    EXPECT_NE(up2, up);

    MTL::TexturePtr mu, md;
    w->initUpMaskSeamTexture(&mu, &md, &ctx);
    ASSERT_NE(mu, nullptr);
    EXPECT_EQ(mu->pixelFormat(), MTL::PixelFormatR8Unorm);
    EXPECT_EQ(mu->width(), 512u);
    EXPECT_EQ(mu->height(), 19u);

    float overlap = -1.0f;
    EXPECT_TRUE(w->getSeamOverlap(&overlap));
    EXPECT_EQ(overlap, 0.076f);
    EXPECT_FALSE(w->getSeamOverlap(nullptr));

    // The library names none of the per-channel factors.
    EXPECT_EQ(w->getCpstBufferForChannel(1), nullptr);
    EXPECT_EQ(w->getCpstBufferForChannel(9), nullptr);
}

TEST(SeamwrightWrapper, UpStripIsSeamZeroDownStripSeamOne) {
    PanoContext ctx;
    fillContext(ctx, 256);
    auto w = Seamwright::initWithPanoContext(&ctx);
    ASSERT_NE(w, nullptr);
    MTL::TexturePtr up, down;
    w->initUpSeamTexture(&up, &down, &ctx);
    fillTexture(up, 40, 40, 40);
    fillTexture(down, 200, 200, 200);
    const uint64_t sw = up->width(), sh = up->height();

    // The simple blend runs from seam0 at the top row to seam1 at the bottom row.
    for (bool compensate : {false, true}) {
        const MTL::TexturePtr blended = w->simpleStitchSeamUp(up, down, compensate);
        ASSERT_NE(blended, nullptr);
        EXPECT_EQ(blended->width(), sw);
        EXPECT_EQ(blended->height(), sh);
        const auto px = readTexture(blended);
        EXPECT_LT(px[(0 * sw + 100) * 4], 60) << compensate;
        EXPECT_GT(px[((sh - 1) * sw + 100) * 4], 180) << compensate;
    }
    // Equal weights: the mean of the two.
    const auto eq = readTexture(w->equalStitchSeamUp(up, down));
    EXPECT_NEAR(eq[(5 * sw + 100) * 4], 120, 1);

    // The flow stitches hand back a strip of the same size; with both strips alike, that picture.
    fillTexture(down, 40, 40, 40);
    for (const MTL::TexturePtr& t :
         {w->dynamicStitchSeamUp(up, down), w->novelStitchSeamUp(up, down), w->dynamicStitchSeamUp(up, down, true)}) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->width(), sw);
        EXPECT_EQ(t->height(), sh);
        const auto px = readTexture(t);
        EXPECT_NEAR(px[(5 * sw + 100) * 4], 40, 3);
    }
    // After a compensated stitch the factors and the two extension heights are there.
    const CpstFactorsDictionary d = w->getCpstBuffers();
    EXPECT_TRUE(d.count("ext_alpha_h"));
    EXPECT_TRUE(d.count("edge_ext_alpha_h"));
    EXPECT_TRUE(d.count("y00"));
}
