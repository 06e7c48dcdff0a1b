// The frame steps of the pipelines with the real passes and stitcher on small frames: what is
// skipped without a stitch method or in buffer mode, when the compensation data is packed again,
// when the mask is (re)loaded, and what a flat-view pipeline keeps between frames.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "render/PanoCylinderPipelines.h"
#include "render/PanoPipeline.h"
#include "render/PanoPlanePipelines.h"
#include "render/PanoRendererImpl.h"
#include "render_pipeline_test_support.h"

using namespace rptest;

namespace {

struct FlowTest : ::testing::Test {
    PanoContext ctx;
    MTL::TexturePtr a, b, out;

    static void prepare(PanoContext& c) {
        fillContext(c, 128, 96, 48);
        const eistest::ClipSetup clip;
        c.innate_meta = innateOf(clip);
        c.video_info = infoOf(clip);
        c.innate_ready = true;
        c.resource_path = bundleDir() + "/Contents/Resources/Resource";
        c.mask_name = "mask_00.png";
    }

    void SetUp() override {
        prepare(ctx);
        a = bgraTexture(ctx, 128, 128);
        b = bgraTexture(ctx, 128, 128);
        fillTexture(a, 30, 90, 150);
        fillTexture(b, 60, 120, 180);
        out = bgraTexture(ctx, 96, 48);
    }

    std::shared_ptr<PanoRendererImpl> renderer(int32_t type) {
        ctx.in_out_type = type;
        auto r = PanoRendererImpl::initWithPanoContext(&ctx);
        EXPECT_NE(r, nullptr);
        EXPECT_NE(r->renderPipeline(), nullptr);
        return r;
    }
};

const MTL::TexturePtr& textureAt(const PanoCpstList& list, size_t i) { return std::get<MTL::TexturePtr>(list[i]); }

}  // namespace

TEST_F(FlowTest, CylinderEisRepacksCompensationEveryFrameEvenWithoutAStitch) {
    auto r = renderer(4);
    PanoPipeline& p = *r->renderPipeline();
    r->setUseStitcher(0);
    r->setStitcherColorAdjust(1);
    r->renderToTexture(out, a, b);
    ASSERT_NE(p.seamTextureBuffer, nullptr);
    ASSERT_EQ(p.cpstData.size(), 9u);
    const MTL::TexturePtr blended = p.seamTextureBuffer;
    const MTL::TexturePtr packed = textureAt(p.cpstData, 0);
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed->width(), blended->width());

    // Buffer mode: the blended strip is kept, the compensation data is packed anew.
    r->setUseBufferMode(true);
    r->renderToTexture(out, a, b);
    EXPECT_EQ(p.seamTextureBuffer, blended);
    ASSERT_EQ(p.cpstData.size(), 9u);
    EXPECT_NE(textureAt(p.cpstData, 0), packed);
}

TEST_F(FlowTest, CylinderEisWithoutStitchMethodFetchesMeshesButDrawsNoSeam) {
    auto r = renderer(4);
    PanoPipeline& p = *r->renderPipeline();
    r->setUseStitcher(-1);
    r->renderToTexture(out, a, b);
    EXPECT_NE(p.texCoordBuffer0, nullptr);  // the meshes are the cylinder pass's too
    EXPECT_EQ(p.seamTextureBuffer, nullptr);
    EXPECT_EQ(p.maskTexture, nullptr);
}

TEST_F(FlowTest, MaskIsLoadedOnceAndAgainWhenItsNameChanges) {
    auto r = renderer(4);
    PanoPipeline& p = *r->renderPipeline();
    r->setUseStitcher(1);
    r->renderToTexture(out, a, b);
    ASSERT_NE(p.maskTexture, nullptr);
    EXPECT_EQ(p.maskTexture->width(), 128u);  // scaled to the lens width
    EXPECT_EQ(p.maskPath, "mask_00.png");
    const MTL::TexturePtr first = p.maskTexture;
    r->renderToTexture(out, a, b);
    EXPECT_EQ(p.maskTexture, first);

    ctx.mask_name = "mask+10px_CAM_20240105010324_0019_D.QZV.mp4.00.png";
    r->renderToTexture(out, a, b);
    EXPECT_EQ(p.maskPath, ctx.mask_name);
    EXPECT_NE(p.maskTexture, first);

    // A mask that cannot be read keeps the previous one.
    const MTL::TexturePtr second = p.maskTexture;
    ctx.mask_name = "no-such-mask.png";
    r->renderToTexture(out, a, b);
    EXPECT_EQ(p.maskTexture, second);
}

TEST_F(FlowTest, PlaneEisWithoutStitchMethodPreparesNothing) {
    auto r = renderer(8);
    PanoPipeline& p = *r->renderPipeline();
    r->setUseStitcher(-1);
    r->renderToTexture(out, a, b);
    EXPECT_EQ(p.texCoordBuffer0, nullptr);
    EXPECT_EQ(p.texCoordBuffer1, nullptr);
    EXPECT_EQ(p.maskTexture, nullptr);
    EXPECT_EQ(p.seamTextureBuffer, nullptr);
}

TEST_F(FlowTest, PlaneEisKeepsCompensationDataWhenAdjustmentIsOff) {
    auto r = renderer(8);
    PanoPipeline& p = *r->renderPipeline();
    r->setUseStitcher(0);
    r->setStitcherColorAdjust(0);
    r->renderToTexture(out, a, b);
    EXPECT_TRUE(p.cpstData.empty());  // a fresh pipeline has none
    r->setStitcherColorAdjust(1);
    r->renderToTexture(out, a, b);
    ASSERT_EQ(p.cpstData.size(), 9u);
    const MTL::TexturePtr packed = textureAt(p.cpstData, 0);
    r->setStitcherColorAdjust(0);
    r->renderToTexture(out, a, b);
    ASSERT_EQ(p.cpstData.size(), 9u);
    EXPECT_EQ(textureAt(p.cpstData, 0), packed);
}

TEST_F(FlowTest, PlaneCsvBufferModeOnlyViewsTheKeptPicture) {
    // The bundle's remap files of the synthetic lenses.
    ctx.mesh_width = 3840;
    ctx.mesh_height = 1920;
    ctx.fisheye_width = 3840;
    ctx.fisheye_height = 3840;
    auto r = renderer(7);
    PanoPipeline& p = *r->renderPipeline();
    r->renderToTexture(out, a, b);
    ASSERT_NE(p.seamTextureBuffer, nullptr);
    const MTL::TexturePtr blended = p.seamTextureBuffer;
    const auto picture = readTexture(p.cylinderTextureBuffer);
    const auto view = readTexture(out);

    // New inputs in buffer mode: no strips, no stitch, no new picture; the same view.
    fillTexture(a, 200, 10, 10);
    fillTexture(b, 10, 200, 10);
    r->setUseBufferMode(true);
    MTL::TexturePtr again = bgraTexture(ctx, 96, 48);
    r->renderToTexture(again, a, b);
    EXPECT_EQ(p.seamTextureBuffer, blended);
    EXPECT_EQ(readTexture(p.cylinderTextureBuffer), picture);
    EXPECT_EQ(readTexture(again), view);

    // Out of buffer mode the new inputs are drawn.
    r->setUseBufferMode(false);
    r->renderToTexture(again, a, b);
    EXPECT_NE(readTexture(p.cylinderTextureBuffer), picture);
}

TEST_F(FlowTest, StitchMethodsOfTheStabilizationPipelines) {
    // 0 flow, 1 simple blend, 2 equal weights, anything else as 0: each gives a blended strip of
    // the seam size from the persistent strips.
    for (int32_t method : {0, 1, 2, 7}) {
        SCOPED_TRACE(method);
        auto r = renderer(4);
        PanoPipeline& p = *r->renderPipeline();
        r->setUseStitcher(method);
        r->renderToTexture(out, a, b);
        ASSERT_NE(p.seamTextureBuffer, nullptr);
        EXPECT_EQ(p.seamTextureBuffer->width(), p.upSeamTexture->width());
        EXPECT_EQ(p.seamTextureBuffer->height(), p.upSeamTexture->height());
    }
}

// The cylinder picture drawn in two parts, the bands clear of the stitch's rows on a side thread
// while the stitch runs and the others after it, against the picture drawn whole after the stitch:
// the same to the bit, frame after frame, on the remap road and on the stabilized road with colour
// adjustment on and off (there the early part goes by the last frame's compensation list, so the
// first frame is drawn whole). The lenses are noise, new each frame, so that a row drawn without
// the blended strip or without this frame's compensation would show.
TEST_F(FlowTest, CylinderPictureDrawnBesideTheStitchIsTheWholeDrawsPicture) {
    struct Case {
        int32_t type, adjust;
        uint64_t framesInParts;
    };
    for (const Case c : {Case{3, 0, 3}, Case{4, 0, 3}, Case{4, 1, 2}}) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " adjust " << c.adjust);
        PanoContext wholeCtx;
        prepare(wholeCtx);
        for (PanoContext* x : {&ctx, &wholeCtx}) {
            x->in_out_type = c.type;
            if (c.type == PanoPipelineTypeCylinderCSV) {  // the bundle's remap files
                x->mesh_width = 3840;
                x->mesh_height = 1920;
                x->fisheye_width = 3840;
                x->fisheye_height = 3840;
            }
        }
        auto beside = PanoRendererImpl::initWithPanoContext(&ctx);
        auto whole = PanoRendererImpl::initWithPanoContext(&wholeCtx);
        ASSERT_TRUE(beside && whole && beside->renderPipeline() && whole->renderPipeline());
        auto besideOf = [](PanoPipeline* p) -> PanoBesideStitch& {
            if (auto* csv = dynamic_cast<FisheyeToCylinderCSVPipeline*>(p)) return csv->besideStitch;
            return dynamic_cast<FisheyeToCylinderEisPipeline&>(*p).besideStitch;
        };
        PanoBesideStitch& parts = besideOf(beside->renderPipeline().get());
        PanoBesideStitch& none = besideOf(whole->renderPipeline().get());
        EXPECT_TRUE(parts.enabled);  // the default
        none.enabled = false;
        for (auto* r : {beside.get(), whole.get()}) {
            r->setUseStitcher(0);
            r->setStitcherColorAdjust(c.adjust);
        }
        std::mt19937 rng(17);
        std::vector<uint8_t> noise(128 * 128 * 4);
        for (int frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE(frame);
            for (const auto& t : {a, b}) {
                for (auto& v : noise) v = uint8_t(rng());
                t->replaceRegion(MTL::Region::Make2D(0, 0, 128, 128), 0, noise.data(), 128 * 4);
            }
            MTL::TexturePtr wholeOut = bgraTexture(wholeCtx, 96, 48);
            beside->renderToTexture(out, a, b);
            whole->renderToTexture(wholeOut, a, b);
            ASSERT_TRUE(readTexture(beside->renderPipeline()->cylinderTextureBuffer) ==
                        readTexture(whole->renderPipeline()->cylinderTextureBuffer));
            ASSERT_TRUE(readTexture(out) == readTexture(wholeOut));
        }
        EXPECT_EQ(parts.frames, c.framesInParts);
        EXPECT_EQ(none.frames, 0u);
    }
}
