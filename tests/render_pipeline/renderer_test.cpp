// The renderer facade: pipeline class by type and what a set-up builds, the default view per
// texture mode, the frame matrices against the formulas, the stabilization wrapper's two
// references across set-ups, and the frame's flags reaching the pipeline and its passes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "render/PanoCylinderPipelines.h"
#include "render/PanoPipeline.h"
#include "render/PanoPipelinePasses.h"
#include "render/PanoPlanePipelines.h"
#include "render/PanoRendererImpl.h"
#include "render/Seamwright.h"
#include "render/eis/EisWrapper.h"
#include "render_pipeline_test_support.h"

using namespace rptest;

namespace {

struct RendererTest : ::testing::Test {
    PanoContext ctx;
    void SetUp() override { fillContext(ctx); }
};

template <class A, class B>
void expectMatrixNear(const A& a, const B& b, float tol) {
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], tol) << "element " << i;
}

}  // namespace

TEST_F(RendererTest, PipelineClassFollowsTheType) {
    struct Case {
        int32_t type;
        const char* className;
        bool stitcher;
        bool persistentSeams;  // the stabilization pipelines keep their own seam strips
        bool cylinder;         // types 3, 4 and 7 draw an intermediate 3840 x 2160 picture
    };
    const Case cases[] = {
        {3, "FisheyeToCylinderCSVPipeline", true, false, true},
        {4, "FisheyeToCylinderEisPipeline", true, true, true},
        {7, "HemiFisheyeToPlaneCSVPipeline", true, false, true},
        {8, "HemiFisheyeToPlaneEisPipeline", true, true, false},
        {9, "HemiFisheyeToPlaneSimplePipeline", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ctx.in_out_type = c.type;
        auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
        ASSERT_NE(renderer, nullptr);
        ASSERT_NE(renderer->renderPipeline(), nullptr);
        EXPECT_STREQ(renderer->renderPipeline()->className(), c.className);
        EXPECT_EQ(renderer->renderPipeline()->panoContext, &ctx);
        EXPECT_EQ(renderer->renderPipeline()->stitcher != nullptr, c.stitcher);
        EXPECT_EQ(renderer->renderPipeline()->upSeamTexture != nullptr, c.persistentSeams);
        if (c.persistentSeams) {
            // 2 x 128 wide, floor(0.076 x 128) = 9 high.
            EXPECT_EQ(renderer->renderPipeline()->upSeamTexture->width(), 256u);
            EXPECT_EQ(renderer->renderPipeline()->upSeamTexture->height(), 9u);
            EXPECT_EQ(renderer->renderPipeline()->downSeamTexture->height(), 9u);
        }
        ASSERT_EQ(renderer->renderPipeline()->cylinderTextureBuffer != nullptr, c.cylinder);
        if (c.cylinder) {
            EXPECT_EQ(renderer->renderPipeline()->cylinderTextureBuffer->width(), 3840u);
            EXPECT_EQ(renderer->renderPipeline()->cylinderTextureBuffer->height(), 2160u);
        }
        // The remap tables live only while the pipeline is built.
        EXPECT_EQ(ctx.remap_00, nullptr);
        EXPECT_EQ(ctx.remap_01, nullptr);
    }
}

TEST_F(RendererTest, EachSetUpStartsAFreshPipelineAndStitchingEngine) {
    ctx.in_out_type = PanoPipelineTypeCylinderEis;
    auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
    ASSERT_NE(renderer, nullptr);
    std::weak_ptr<PanoPipeline> oldPipeline = renderer->renderPipeline();
    std::weak_ptr<Seamwright> oldWrapper = renderer->renderPipeline()->stitcher;
    // What the worker does when one of the pipeline's settings changed (here the type).
    ctx.in_out_type = PanoPipelineTypePlaneEis;
    ASSERT_EQ(renderer->setupPipeline(&ctx), 0);
    EXPECT_STREQ(renderer->renderPipeline()->className(), "HemiFisheyeToPlaneEisPipeline");
    EXPECT_TRUE(oldPipeline.expired());  // passes, strips and stitching engine went with it
    EXPECT_TRUE(oldWrapper.expired());
    EXPECT_NE(renderer->renderPipeline()->stitcher, nullptr);
    // The default view is set again by every set-up.
    renderer->setFovDegree(30.0f);
    ASSERT_EQ(renderer->setupPipeline(&ctx), 0);
    EXPECT_EQ(renderer->fovDegree(), 145.0f);
}

TEST_F(RendererTest, UnknownTypeLeavesNoPipelineAndTheOutputUntouched) {
    ctx.in_out_type = PanoPipelineTypeUniformSphere;
    auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
    ASSERT_NE(renderer, nullptr);  // the set-up itself succeeded
    EXPECT_EQ(renderer->renderPipeline(), nullptr);
    MTL::TexturePtr out = bgraTexture(ctx, 64, 32);
    fillTexture(out, 1, 2, 3, 4);
    const auto before = readTexture(out);
    renderer->renderToTexture(out, bgraTexture(ctx, 128, 128), bgraTexture(ctx, 128, 128));
    EXPECT_EQ(readTexture(out), before);
    EXPECT_EQ(renderer->timer()._count, 1u);  // the render is still timed

    // A later rebuild to a known type gets a pipeline again.
    ctx.in_out_type = PanoPipelineTypeCylinderCSV;
    EXPECT_EQ(renderer->setupPipeline(&ctx), 0);
    EXPECT_NE(renderer->renderPipeline(), nullptr);
}

TEST_F(RendererTest, DefaultViewFollowsTheTextureMode) {
    struct Case {
        int32_t mode;
        float fov;
        float eyez;
    };
    for (const Case c : {Case{0, 90.0f, 0.0f}, Case{1, 145.0f, 0.99f}, Case{2, 90.0f, 2.0f}, Case{7, 90.0f, 0.99f}}) {
        SCOPED_TRACE(c.mode);
        ctx.fisheye_texture_mode = c.mode;
        auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
        ASSERT_NE(renderer, nullptr);
        EXPECT_EQ(renderer->fovDegree(), c.fov);
        EXPECT_EQ(renderer->eyez(), c.eyez);
        expectMatrixNear(renderer->viewMatrix(), GLKMatrix4Identity, 0.0f);
    }
}

TEST_F(RendererTest, MatricesFollowTheFormulas) {
    auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
    ASSERT_NE(renderer, nullptr);
    renderer->setFovDegree(90.0f);
    renderer->setEyez(0.99f);
    renderer->setQuaternion({0.0f, 0.0f, 0.0f, 1.0f});
    const PanoMatrixBlock m = renderer->getMVPMatrix();

    // View from (0, 0, eyez) towards -z with -y up.
    const GLKMatrix4 expectView{{-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, -0.99f, 1}};
    expectMatrixNear(m.view, expectView, 1e-7f);
    // Perspective: aspect 64 / 32, the depth terms in single precision.
    const float f = 1.0f / std::tan(static_cast<float>(90.0 * 0.017453292519943295) / 2.0f);
    EXPECT_FLOAT_EQ(m.projection.m[0], f / 2.0f);
    EXPECT_FLOAT_EQ(m.projection.m[5], f);
    EXPECT_EQ(floatBits(m.projection.m[10]), 0xbf800346u);
    EXPECT_EQ(floatBits(m.projection.m[14]), 0xba83141cu);
    EXPECT_EQ(m.projection.m[11], -1.0f);
    EXPECT_EQ(m.projection.m[15], 0.0f);
    expectMatrixNear(m.model, GLKMatrix4Identity, 0.0f);

    // A quaternion of any length is normalised: 90 degrees about y.
    const float s = std::sqrt(0.5f);
    renderer->setQuaternion({0.0f, 3.0f * s, 0.0f, 3.0f * s});
    const PanoMatrixBlock r = renderer->getMVPMatrix();
    const GLKMatrix4 rotY{{0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}};
    expectMatrixNear(r.model, rotY, 1e-6f);
    const GLKMatrix4 P = GLKMatrix4MakeWithArray(r.projection.m), V = GLKMatrix4MakeWithArray(r.view.m);
    expectMatrixNear(renderer->mvpMatrix(),
                     GLKMatrix4Multiply(GLKMatrix4Multiply(P, V), GLKMatrix4MakeWithArray(r.model.m)), 1e-6f);
    expectMatrixNear(renderer->vpMatrix(), GLKMatrix4Multiply(P, V), 1e-6f);
    expectMatrixNear(renderer->viewMatrix(), r.view, 0.0f);
}

TEST_F(RendererTest, OutputWithoutHeightKeepsFiniteMatrices) {
    ctx.view_rect[3] = 0;
    auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
    ASSERT_NE(renderer, nullptr);
    const PanoMatrixBlock m = renderer->getMVPMatrix();
    for (float v : m.projection.m) EXPECT_TRUE(std::isfinite(v));
}

TEST_F(RendererTest, EachSetUpWithCalibrationMakesAFreshWrapperHeldTwice) {
    const eistest::ClipSetup clip;
    ctx.innate_meta = innateOf(clip);
    ctx.video_info = infoOf(clip);
    ctx.innate_ready = true;
    ctx.in_out_type = PanoPipelineTypeCylinderEis;
    auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
    ASSERT_NE(renderer, nullptr);
    ASSERT_NE(renderer->eis(), nullptr);
    EXPECT_EQ(ctx.eis, renderer->eis());
    const EisWrapper* first = renderer->eis().get();
    std::weak_ptr<EisWrapper> firstWeak = renderer->eis();

    ASSERT_EQ(renderer->setupPipeline(&ctx), 0);
    ASSERT_NE(renderer->eis(), nullptr);
    EXPECT_NE(renderer->eis().get(), first);
    EXPECT_EQ(ctx.eis, renderer->eis());
    EXPECT_TRUE(firstWeak.expired());  // nothing holds the old wrapper any more

    // Without a valid calibration the renderer drops its wrapper; the context keeps its own.
    ctx.innate_ready = false;
    const EisWrapper* second = ctx.eis.get();
    ASSERT_EQ(renderer->setupPipeline(&ctx), 0);
    EXPECT_EQ(renderer->eis(), nullptr);
    EXPECT_EQ(ctx.eis.get(), second);

    // A calibration the library refuses: both references empty.
    ctx.innate_ready = true;
    ctx.innate_meta.wGridForPano = 0;
    ASSERT_EQ(renderer->setupPipeline(&ctx), 0);
    EXPECT_EQ(renderer->eis(), nullptr);
    EXPECT_EQ(ctx.eis, nullptr);
}

TEST_F(RendererTest, StabilizationEntersTheModelOnlyWhenUsableAndWithAWrapper) {
    const eistest::ClipSetup clip;
    ctx.innate_meta = innateOf(clip);
    ctx.video_info = infoOf(clip);
    ctx.innate_ready = true;
    ctx.in_out_type = PanoPipelineTypePlaneEis;
    auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
    ASSERT_NE(renderer, nullptr);
    ASSERT_NE(ctx.eis, nullptr);
    const float s = std::sqrt(0.5f);
    renderer->setQuaternion({s, 0.0f, 0.0f, s});  // 90 degrees about x
    const GLKMatrix4 Q = GLKMatrix4MakeWithQuaternion(GLKQuaternion{s, 0.0f, 0.0f, s});

    // Usable metadata, inter-frame stabilization off: the model is Q x identity.
    ctx.innate_meta_usable = true;
    renderer->setInterFrameStabilize(0);
    expectMatrixNear(renderer->getMVPMatrix().model, Q, 1e-6f);

    // Not usable: Q alone even with the switch on.
    ctx.innate_meta_usable = false;
    renderer->setInterFrameStabilize(1);
    expectMatrixNear(renderer->getMVPMatrix().model, Q, 1e-6f);

    // Usable and on: a rotation (orthonormal) from the subject-following view, applied after Q.
    ctx.innate_meta_usable = true;
    const GLKMatrix4 M = renderer->getMVPMatrix().model;
    for (int c = 0; c < 3; ++c) {
        const float len =
            std::sqrt(M.m[4 * c] * M.m[4 * c] + M.m[4 * c + 1] * M.m[4 * c + 1] + M.m[4 * c + 2] * M.m[4 * c + 2]);
        EXPECT_NEAR(len, 1.0f, 1e-4f) << c;
    }
    EXPECT_EQ(M.m[15], 1.0f);
}

TEST_F(RendererTest, FrameFlagsReachThePipelineAndItsPasses) {
    const eistest::ClipSetup clip;
    ctx.innate_meta = innateOf(clip);
    ctx.video_info = infoOf(clip);
    ctx.innate_ready = true;
    ctx.innate_meta_usable = true;
    ctx.in_out_type = PanoPipelineTypeCylinderEis;
    auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
    ASSERT_NE(renderer, nullptr);
    renderer->setPtsMs(1234);
    renderer->setIntraFrameStabilize(1);
    renderer->setInterFrameStabilize(1);
    renderer->setUseStitcher(-1);  // no stitch: the flags alone are under test
    renderer->setStitcherMeshType(3);
    renderer->setStitcherColorAdjust(0);
    renderer->setUseBufferMode(false);
    renderer->setFrameIndex(17);
    renderer->setChooseSeam(2);
    renderer->setEisDeRollingLevel(1);
    MTL::TexturePtr out = bgraTexture(ctx, 64, 32);
    renderer->renderToTexture(out, bgraTexture(ctx, 128, 128), bgraTexture(ctx, 128, 128));

    auto* p = dynamic_cast<FisheyeToCylinderEisPipeline*>(renderer->renderPipeline().get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ptsMs, 1234);
    EXPECT_EQ(p->intraFrameStabilize, 1);
    EXPECT_EQ(p->interFrameStabilize, 1);
    EXPECT_EQ(p->useStitcher, -1);
    EXPECT_EQ(p->stitcherMeshType, 3);
    EXPECT_EQ(p->stitcherColorAdjust, 0);
    EXPECT_FALSE(p->useBufferMode);
    EXPECT_EQ(p->frameIndex, 17);
    EXPECT_EQ(p->chooseSeam, 2);
    EXPECT_EQ(p->deRollingLevel, 1);
    for (PanoPass* pass :
         {static_cast<PanoPass*>(p->seamRectPass.get()), static_cast<PanoPass*>(p->eisCylinderPass.get())}) {
        ASSERT_NE(pass, nullptr);
        EXPECT_EQ(pass->intraFrameStabilize, 1);
        EXPECT_EQ(pass->interFrameStabilize, 1);
        EXPECT_EQ(pass->useStitcher, -1);
        EXPECT_EQ(pass->stitcherMeshType, 3);
        EXPECT_EQ(pass->stitcherColorAdjust, 0);
    }
    EXPECT_EQ(p->eisCylinderRotatePass->intraFrameStabilize, 1);
    EXPECT_EQ(p->eisCylinderRotatePass->interFrameStabilize, 1);
    // With the stitch method -1 nothing is stitched, yet the meshes for the frame were fetched:
    // 65 x 33 (u, v) pairs, rolling-shutter corrected.
    EXPECT_EQ(p->seamTextureBuffer, nullptr);
    ASSERT_NE(p->texCoordBuffer0, nullptr);
    EXPECT_EQ(p->texCoordBuffer0->length(), 65u * 33u * 8u);
    EXPECT_EQ(p->rollingMeshTexCoords0.size(), 65u * 33u * 2u);
    EXPECT_EQ(0, std::memcmp(p->texCoordBuffer0->contents(), p->rollingMeshTexCoords0.data(), 65 * 33 * 8));
}
