// The whole 360-degree road on a synthetic frame pair: a known panorama rendered through the
// synthetic dual-fisheye lens model into the two lens images; the renderer's cylinder pipelines
// (seam strips, optical-flow stitch, equirectangular picture, output rotation) must give the
// panorama back, away from the seam and in the seam band where the stitched strip is used:
//   type 3 with remap files generated for those lenses by the bundle's generator,
//   type 4 with the stabilization library's lens meshes of the same lenses;
// and the flat views against the view their geometry defines: the stabilization road (type 8) on
// whole lens images, the remap road (type 7) on half-fisheye frames. The remap road reads the
// same remap records as type 3 through its mirrored, doubled-v rule, which addresses a frame that
// holds the upper half of each lens image turned by 180 degrees (what that road's recordings
// carry); with those frames the one set of generated remap files serves both roads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DualFisheyeModel.h"
#include "render/PanoCylinder.h"
#include "render/PanoPipeline.h"
#include "render/PanoRendererImpl.h"
#include "render_pipeline_test_support.h"
#include "scratch_dir.h"

using namespace rptest;

namespace {

constexpr int kFisheye = 512;  // lens image width and height
constexpr int kGridW = 960;    // remap grid, 240 x 120 mesh cells at a step of 4
constexpr int kGridH = 480;
constexpr int kOutW = 512;  // output panorama
constexpr int kOutH = 256;

// The known panorama: smooth, different in each channel, periodic in longitude.
void panoramaColour(double lonRad, double latRad, double rgb[3]) {
    rgb[0] = 128.0 + 90.0 * std::cos(lonRad) * std::cos(latRad);
    rgb[1] = 128.0 + 90.0 * std::sin(lonRad) * std::cos(latRad);
    rgb[2] = 128.0 + 90.0 * std::sin(latRad);
}

// One lens image of the panorama (identity camera rotation), BGRA, black outside the circle.
std::vector<uint8_t> renderLens(int lensIndex) {
    std::vector<uint8_t> px(size_t(kFisheye) * kFisheye * 4, 0);
    for (int y = 0; y < kFisheye; ++y)
        for (int x = 0; x < kFisheye; ++x) {
            lens::Vec3 ray;
            uint8_t* p = &px[(size_t(y) * kFisheye + x) * 4];
            p[3] = 255;
            if (!lens::pixelToRay(lensIndex, x + 0.5, y + 0.5, kFisheye, ray)) continue;
            double lon, lat, rgb[3];
            lens::lonLatFromDirection(ray, lon, lat);
            panoramaColour(lon, lat, rgb);
            p[0] = uint8_t(std::lround(rgb[2]));
            p[1] = uint8_t(std::lround(rgb[1]));
            p[2] = uint8_t(std::lround(rgb[0]));
        }
    return px;
}

// The half-fisheye frame of a lens as the flat-view remap road reads it: w x w/2, the upper half
// of the lens image turned by 180 degrees, so that its (u, v) is the whole image's
// (1 - u, (1 - v) / 2).
std::vector<uint8_t> renderHemiLens(int lensIndex) {
    const int h = kFisheye / 2;
    std::vector<uint8_t> px(size_t(kFisheye) * h * 4, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < kFisheye; ++x) {
            uint8_t* p = &px[(size_t(y) * kFisheye + x) * 4];
            p[3] = 255;
            const double u = (x + 0.5) / kFisheye, v = (y + 0.5) / h;
            lens::Vec3 ray;
            if (!lens::pixelToRay(lensIndex, (1.0 - u) * kFisheye, (1.0 - v) * 0.5 * kFisheye, kFisheye, ray)) continue;
            double lon, lat, rgb[3];
            lens::lonLatFromDirection(ray, lon, lat);
            panoramaColour(lon, lat, rgb);
            p[0] = uint8_t(std::lround(rgb[2]));
            p[1] = uint8_t(std::lround(rgb[1]));
            p[2] = uint8_t(std::lround(rgb[0]));
        }
    return px;
}

// Compares an output panorama with the known one: sample points (lens centres, lens edges at
// +-90 degrees of longitude where the seam band lies, high latitudes) and the whole picture below
// the polar caps.
void expectPanorama(const std::vector<uint8_t>& px, double sampleTolerance, double meanTolerance,
                    double worstTolerance) {
    const double samples[][2] = {
        {0, 0},   {179, 0},  {-179, 0}, {45, 30},   {-135, -30}, {120, 50},  {90, 0},  {-90, 0},
        {88, 20}, {92, -20}, {-87, 35}, {-93, -35}, {90, 60},    {-90, -60}, {30, 75}, {-150, -75},
    };
    for (const auto& s : samples) {
        const double u = 0.5 + s[0] / 360.0, v = 0.5 - s[1] / 180.0;
        const int x = std::min(kOutW - 1, int(u * kOutW)), y = std::min(kOutH - 1, int(v * kOutH));
        // The colour at the pixel centre that was sampled.
        const double lon = ((x + 0.5) / kOutW - 0.5) * 2.0 * lens::kPi;
        const double lat = (0.5 - (y + 0.5) / kOutH) * lens::kPi;
        double expect[3];
        panoramaColour(lon, lat, expect);
        const uint8_t* p = &px[(size_t(y) * kOutW + x) * 4];
        EXPECT_NEAR(p[2], expect[0], sampleTolerance) << "R at lon " << s[0] << " lat " << s[1];
        EXPECT_NEAR(p[1], expect[1], sampleTolerance) << "G at lon " << s[0] << " lat " << s[1];
        EXPECT_NEAR(p[0], expect[2], sampleTolerance) << "B at lon " << s[0] << " lat " << s[1];
    }
    double sum = 0, worst = 0;
    int count = 0;
    for (int y = 0; y < kOutH; ++y) {
        const double lat = (0.5 - (y + 0.5) / kOutH) * lens::kPi;
        if (std::fabs(lat) > 80.0 * lens::kPi / 180.0) continue;
        for (int x = 0; x < kOutW; ++x) {
            const double lon = ((x + 0.5) / kOutW - 0.5) * 2.0 * lens::kPi;
            double expect[3];
            panoramaColour(lon, lat, expect);
            const uint8_t* p = &px[(size_t(y) * kOutW + x) * 4];
            for (int c = 0; c < 3; ++c) {
                const double e = std::fabs(double(p[2 - c]) - expect[c]);
                sum += e;
                worst = std::max(worst, e);
                ++count;
            }
        }
    }
    EXPECT_LT(sum / count, meanTolerance);
    EXPECT_LE(worst, worstTolerance);
}

struct EndToEndTest : ::testing::Test {
    PanoContext ctx;
    std::string dir;

    void SetUp() override {
        dir = scratch::makeDir("render_e2e");
        const std::string cmd = std::string(PANO_BUILD_DIR) + "/bin/make-remap " + dir + " " + std::to_string(kGridW) +
                                " " + std::to_string(kGridH) + " " + std::to_string(kFisheye);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

        fillContext(ctx, kFisheye, kOutW, kOutH);
        ctx.mesh_width = kGridW;
        ctx.mesh_height = kGridH;
        ctx.fisheye_width = kFisheye;
        ctx.fisheye_height = kFisheye;
        ctx.downsample_step = 4;
        ctx.resource_path = dir;
        ctx.mask_name = "mask_00.png";
        ctx.fisheye_texture_mode = 1;
        ctx.in_out_type = PanoPipelineTypeCylinderCSV;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    MTL::TexturePtr lensTexture(int lensIndex) {
        MTL::TexturePtr t = bgraTexture(ctx, kFisheye, kFisheye);
        const auto px = renderLens(lensIndex);
        t->replaceRegion(MTL::Region::Make2D(0, 0, kFisheye, kFisheye), 0, px.data(), kFisheye * 4);
        return t;
    }
};

}  // namespace

TEST_F(EndToEndTest, RemapCylinderPipelineGivesThePanoramaBack) {
    auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
    ASSERT_NE(renderer, nullptr);
    ASSERT_NE(renderer->renderPipeline(), nullptr);
    ASSERT_STREQ(renderer->renderPipeline()->className(), "FisheyeToCylinderCSVPipeline");
    // The worker's per-frame values for a 360-degree clip.
    renderer->setUseStitcher(0);
    renderer->setQuaternion({0.0f, 0.0f, 0.0f, 1.0f});

    MTL::TexturePtr out = bgraTexture(ctx, kOutW, kOutH);
    // The first video stream's lens looks along +z (model lens 0), the second along -z.
    renderer->renderToTexture(out, lensTexture(0), lensTexture(1));
    const auto px = readTexture(out);
    ASSERT_NE(renderer->renderPipeline()->seamTextureBuffer, nullptr);  // the stitch ran

    expectPanorama(px, 3.0, 1.0, 3.0);

    // Buffer mode: no new strips and no stitch; the same blended strip draws the same picture.
    const MTL::TexturePtr blended = renderer->renderPipeline()->seamTextureBuffer;
    renderer->setUseBufferMode(true);
    MTL::TexturePtr again = bgraTexture(ctx, kOutW, kOutH);
    renderer->renderToTexture(again, lensTexture(0), lensTexture(1));
    EXPECT_EQ(renderer->renderPipeline()->seamTextureBuffer, blended);
    EXPECT_EQ(readTexture(again), px);

    // The seam band is drawn from the blended strip: a magenta strip shows at the lens edges
    // (longitude +-90 degrees) and nowhere near the lens centres.
    MTL::TexturePtr magenta = bgraTexture(ctx, blended->width(), blended->height());
    fillTexture(magenta, 255, 0, 255);
    renderer->setSeamTextureBuffer(magenta);
    MTL::TexturePtr marked = bgraTexture(ctx, kOutW, kOutH);
    renderer->renderToTexture(marked, lensTexture(0), lensTexture(1));
    const auto mk = readTexture(marked);
    const auto at = [&](const std::vector<uint8_t>& img, double lonDeg, double latDeg) {
        const int x = std::min(kOutW - 1, int((0.5 + lonDeg / 360.0) * kOutW));
        const int y = std::min(kOutH - 1, int((0.5 - latDeg / 180.0) * kOutH));
        return &img[(size_t(y) * kOutW + x) * 4];
    };
    for (double lon : {90.0, -90.0}) {
        for (double lat : {-30.0, 0.0, 30.0}) {
            const uint8_t* p = at(mk, lon, lat);
            EXPECT_EQ(p[0], 255) << lon << " " << lat;
            EXPECT_EQ(p[1], 0) << lon << " " << lat;
            EXPECT_EQ(p[2], 255) << lon << " " << lat;
        }
    }
    for (double lon : {0.0, 180.0 - 1, 45.0, -135.0}) {
        const uint8_t* p = at(mk, lon, 10.0);
        const uint8_t* q = at(px, lon, 10.0);
        EXPECT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(q, q + 4)) << lon;
    }
}

TEST_F(EndToEndTest, StabilizationMeshCylinderPipelineGivesThePanoramaBack) {
    // Type 4: the lenses through the stabilization library's meshes of an ideal equidistant
    // calibration, no stabilization rotation.
    // The synthetic lenses as the stabilization library mounts them: its mesh grid is the
    // cylinder picture, lens axes at its poles (library camera 00 the first stream's lens).
    const eistest::ClipSetup clip = eistest::syntheticCamera();
    ctx.innate_meta = innateOf(clip);
    ctx.video_info = infoOf(clip);
    ctx.innate_ready = true;
    ctx.innate_meta_usable = false;
    ctx.in_out_type = PanoPipelineTypeCylinderEis;
    auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
    ASSERT_NE(renderer, nullptr);
    ASSERT_NE(ctx.eis, nullptr);
    ASSERT_STREQ(renderer->renderPipeline()->className(), "FisheyeToCylinderEisPipeline");
    renderer->setUseStitcher(0);
    MTL::TexturePtr out = bgraTexture(ctx, kOutW, kOutH);
    renderer->renderToTexture(out, lensTexture(0), lensTexture(1));
    ASSERT_NE(renderer->renderPipeline()->seamTextureBuffer, nullptr);
    ASSERT_NE(renderer->renderPipeline()->maskTexture, nullptr);  // the clip's mask, at lens size
    EXPECT_EQ(renderer->renderPipeline()->maskTexture->width(), unsigned(kFisheye));
    expectPanorama(readTexture(out), 4.0, 1.5, 6.0);
}

// The lens images stand upside down in the model (turned by 180 degrees about their axes against
// upright ones), and the calibration turns with them. The 360-degree pictures must not notice:
// upright images (the model's turned back, a relabelling of pixels) with an upright calibration
// (each remap record complemented, w - 1 - x; the mountings' roll and the camera-IMU quaternion
// turned back) give the same panorama on both roads, up to the rounding of the samplers'
// weights (1 - f against f).
TEST_F(EndToEndTest, TurnedLensImagesAndCalibrationGiveTheSamePanorama) {
    auto upright = [](std::vector<uint8_t> px) {  // a square BGRA image turned by 180 degrees
        const size_t n = px.size() / 4;
        for (size_t i = 0; i < n / 2; ++i)
            for (int c = 0; c < 4; ++c) std::swap(px[i * 4 + c], px[(n - 1 - i) * 4 + c]);
        return px;
    };
    auto texture = [&](const std::vector<uint8_t>& px) {
        MTL::TexturePtr t = bgraTexture(ctx, kFisheye, kFisheye);
        t->replaceRegion(MTL::Region::Make2D(0, 0, kFisheye, kFisheye), 0, px.data(), kFisheye * 4);
        return t;
    };
    // Upright remap files: every record of the generated ones complemented.
    const std::string uprightDir = dir + "/upright";
    ASSERT_EQ(
        std::system(("mkdir -p '" + uprightDir + "' && cp '" + dir + "'/mask_00.png '" + uprightDir + "'").c_str()), 0);
    for (const char* name : {"remap_0.bin", "remap_1.bin"}) {
        FILE* in = std::fopen((dir + "/" + name).c_str(), "rb");
        ASSERT_NE(in, nullptr);
        std::vector<uint32_t> records(size_t(kGridW) * kGridH * 2);
        ASSERT_EQ(std::fread(records.data(), 4, records.size(), in), records.size());
        std::fclose(in);
        for (uint32_t& r : records) r = 100u * (kFisheye - 1) - r;
        FILE* out = std::fopen((uprightDir + "/" + name).c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(records.data(), 4, records.size(), out), records.size());
        std::fclose(out);
    }
    for (const int type : {PanoPipelineTypeCylinderCSV, PanoPipelineTypeCylinderEis}) {
        std::vector<uint8_t> pictures[2];
        for (const bool turned : {true, false}) {
            ctx.in_out_type = type;
            ctx.resource_path = turned ? dir : uprightDir;
            eistest::ClipSetup clip = eistest::syntheticCamera();
            if (!turned) eistest::turnLensImages(clip);
            ctx.innate_meta = innateOf(clip);
            ctx.video_info = infoOf(clip);
            ctx.innate_ready = true;
            ctx.innate_meta_usable = false;
            auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
            ASSERT_NE(renderer, nullptr);
            renderer->setUseStitcher(0);
            renderer->setQuaternion({0.0f, 0.0f, 0.0f, 1.0f});
            MTL::TexturePtr out = bgraTexture(ctx, kOutW, kOutH);
            const auto lens0 = renderLens(0), lens1 = renderLens(1);
            renderer->renderToTexture(out, texture(turned ? lens0 : upright(lens0)),
                                      texture(turned ? lens1 : upright(lens1)));
            pictures[turned] = readTexture(out);
        }
        size_t differ = 0;
        int worst = 0;
        for (size_t i = 0; i < pictures[0].size(); ++i) {
            const int d = std::abs(int(pictures[0][i]) - int(pictures[1][i]));
            differ += d != 0;
            worst = std::max(worst, d);
        }
        const double share = 100.0 * double(differ) / double(pictures[0].size());
        std::printf("[ turned   ] type %d: %zu of %zu bytes differ (%.4f %%), by %d at most\n", type, differ,
                    pictures[0].size(), share, worst);
        EXPECT_LE(worst, 2) << "type " << type;
        EXPECT_LT(share, 0.1) << "type " << type;
    }
}

TEST_F(EndToEndTest, StabilizedFlatViewShowsThePanorama) {
    // Type 8 with the eye at the centre: each output pixel's ray, taken back through the view and
    // model matrices onto the unit sphere, meets the hemisphere grid at node (i, j); that node is
    // the cylinder point (j / (W - 1), i / (H - 1)), whose world direction the pixel must show.
    const eistest::ClipSetup clip = eistest::syntheticCamera();
    ctx.innate_meta = innateOf(clip);
    ctx.video_info = infoOf(clip);
    ctx.innate_ready = true;
    ctx.in_out_type = PanoPipelineTypePlaneEis;
    auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
    ASSERT_NE(renderer, nullptr);
    renderer->setUseStitcher(0);
    renderer->setFovDegree(90.0f);
    renderer->setEyez(0.0f);
    const float s = std::sqrt(0.5f);
    renderer->setQuaternion({s, 0.0f, 0.0f, s});
    MTL::TexturePtr out = bgraTexture(ctx, kOutW, kOutH);
    renderer->renderToTexture(out, lensTexture(0), lensTexture(1));
    const auto px = readTexture(out);
    const PanoMatrixBlock m = renderer->getMVPMatrix();

    const double f = m.projection.m[5], aspect = double(m.projection.m[5]) / m.projection.m[0];
    const GLKMatrix4 vm = GLKMatrix4Multiply(m.view, m.model);  // a rotation (the eye is at the origin)
    double sum = 0;
    int count = 0;
    for (int y = 4; y < kOutH; y += 8)
        for (int x = 4; x < kOutW; x += 8) {
            const double nx = ((x + 0.5) / kOutW * 2.0 - 1.0) * aspect / f;
            const double ny = (1.0 - (y + 0.5) / kOutH * 2.0) / f;
            const double e[3] = {nx, ny, -1.0};
            double p[3];
            for (int r = 0; r < 3; ++r)  // (V M)^T e: column r of V M dotted with e
                p[r] = vm.m[4 * r] * e[0] + vm.m[4 * r + 1] * e[1] + vm.m[4 * r + 2] * e[2];
            const double n = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            for (double& c : p) c /= n;
            // p = (-sin th cos ph, sin th sin ph, cos th), th = pi t, ph = 2 pi s + pi / 2.
            const double th = std::acos(std::clamp(p[2], -1.0, 1.0));
            double ph = std::atan2(p[1], -p[0]) - lens::kPi / 2;
            double sc = ph / (2 * lens::kPi);
            sc -= std::floor(sc);
            const pano_cylinder::Dir d =
                pano_cylinder::cylinderToWorld(pano_cylinder::directionOfCylinder(sc, th / lens::kPi));
            double lon, lat, expect[3];
            lens::lonLatFromDirection({d.x, d.y, d.z}, lon, lat);
            panoramaColour(lon, lat, expect);
            const uint8_t* q = &px[(size_t(y) * kOutW + x) * 4];
            for (int c = 0; c < 3; ++c) {
                sum += std::fabs(double(q[2 - c]) - expect[c]);
                ++count;
            }
        }
    EXPECT_LT(sum / count, 1.5);
}

TEST_F(EndToEndTest, RemapFlatViewShowsThePanoramaFromHalfFisheyeFrames) {
    // Type 7, eye at the centre: a pixel's ray, taken back through the view and model matrices,
    // meets the textured sphere at (theta, phi) = (pi (1 - t), 2 pi s) of the intermediate
    // picture's point (s, t), which is the cylinder point whose world direction the pixel must
    // show. The frames hold the upper halves of the lens images, which show the camera's
    // underside: with the camera standing level, the world below the horizon; above it the view
    // shows no picture of the scene (what it shows there is the samplers' edge behaviour and is
    // not checked).
    ctx.in_out_type = PanoPipelineTypePlaneCSV;
    ctx.input_height = kFisheye / 2;
    auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
    ASSERT_NE(renderer, nullptr);
    ASSERT_NE(renderer->renderPipeline(), nullptr);
    ASSERT_STREQ(renderer->renderPipeline()->className(), "HemiFisheyeToPlaneCSVPipeline");
    renderer->setUseStitcher(0);
    renderer->setFovDegree(90.0f);
    renderer->setEyez(0.0f);
    const auto hemiTexture = [&](int lensIndex) {
        MTL::TexturePtr t = bgraTexture(ctx, kFisheye, kFisheye / 2);
        const auto px = renderHemiLens(lensIndex);
        t->replaceRegion(MTL::Region::Make2D(0, 0, kFisheye, kFisheye / 2), 0, px.data(), kFisheye * 4);
        return t;
    };
    const MTL::TexturePtr lens0 = hemiTexture(0), lens1 = hemiTexture(1);

    // Views straight down, towards the horizon at the lens axes and at the lens edges (seam band),
    // and tilted views.
    const float s = std::sqrt(0.5f);
    const float views[][4] = {
        {-s, 0, 0, s}, {0, 0, 0, 1}, {0, s, 0, s}, {-0.2f, -0.6f, 0, 0.77f}, {-0.3f, 0.4f, 0.1f, 0.86f}};
    for (const auto& q : views) {
        const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        renderer->setQuaternion({q[0] / n, q[1] / n, q[2] / n, q[3] / n});
        MTL::TexturePtr out = bgraTexture(ctx, kOutW, kOutH);
        renderer->renderToTexture(out, lens0, lens1);
        ASSERT_NE(renderer->renderPipeline()->seamTextureBuffer, nullptr);  // the stitch ran
        const auto px = readTexture(out);
        const PanoMatrixBlock m = renderer->getMVPMatrix();
        const double f = m.projection.m[5], aspect = double(m.projection.m[5]) / m.projection.m[0];
        const GLKMatrix4 vm = GLKMatrix4Multiply(m.view, m.model);
        double sum = 0, worst = 0;
        int count = 0;
        for (int y = 2; y < kOutH; y += 4)
            for (int x = 2; x < kOutW; x += 4) {
                const double nx = ((x + 0.5) / kOutW * 2.0 - 1.0) * aspect / f;
                const double ny = (1.0 - (y + 0.5) / kOutH * 2.0) / f;
                const double e[3] = {nx, ny, -1.0};
                double p[3];
                for (int r = 0; r < 3; ++r) p[r] = vm.m[4 * r] * e[0] + vm.m[4 * r + 1] * e[1] + vm.m[4 * r + 2] * e[2];
                const double len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
                for (double& c : p) c /= len;
                // p = (sin th sin ph, sin th cos ph, -cos th), th = pi (1 - t), ph = 2 pi s.
                const double t = 1.0 - std::acos(std::clamp(-p[2], -1.0, 1.0)) / lens::kPi;
                double sc = std::atan2(p[0], p[1]) / (2 * lens::kPi);
                sc -= std::floor(sc);
                const pano_cylinder::Dir d = pano_cylinder::cylinderToWorld(pano_cylinder::directionOfCylinder(sc, t));
                const uint8_t* o = &px[(size_t(y) * kOutW + x) * 4];
                if (d.y > -0.05) continue;  // above the horizon and the frames' bottom edge
                double lon, lat, expect[3];
                lens::lonLatFromDirection({d.x, d.y, d.z}, lon, lat);
                panoramaColour(lon, lat, expect);
                for (int c = 0; c < 3; ++c) {
                    const double err = std::fabs(double(o[2 - c]) - expect[c]);
                    sum += err;
                    worst = std::max(worst, err);
                    ++count;
                }
            }
        const std::string at = "view " + std::to_string(q[0]) + " " + std::to_string(q[1]) + " " +
                               std::to_string(q[2]) + " " + std::to_string(q[3]);
        ASSERT_GT(count, 3 * 500) << at;  // most views are mostly below the horizon
        EXPECT_LT(sum / count, 1.5) << at;
        EXPECT_LE(worst, 12.0) << at;
    }
}
