// Render passes against a known truth: a synthetic dual-fisheye frame, rendered from an analytic
// panorama with the shared lens model, goes through the bundle's generated remap files, the seam,
// picture and rotation passes (the 360-degree road), and must give the panorama back; the seam
// strips of the two lenses must agree. The stabilized passes get per-vertex lens coordinates made
// with the same model and must give the panorama too; the sphere views must show the expected
// part of the sphere. Also: pass set-up figures (seam viewport, counts, padding), failures that
// leave a pass without pipeline, the compute kernels and the texture utilities.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "DualFisheyeModel.h"
#include "metal/Metal.h"
#include "render/PanoCylinder.h"
#include "render/PanoPass.h"
#include "render/PanoUtil.h"
#include "scratch_dir.h"

namespace {

const std::string kBundle = std::string(PANO_BUILD_DIR) + "/PanoramaImporter.bundle/Contents/Resources";
constexpr double kPi = 3.14159265358979323846;
constexpr int kLens = 1920;  // pixel size of one lens frame in these tests

struct Rgb {
    double r, g, b;
};

// The panorama: smooth in every direction, with a longitude ripple so that a small rotation or
// offset shows.
Rgb scene(const lens::Vec3& d) {
    const double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    const double x = d.x / n, y = d.y / n, z = d.z / n;
    const double lon = std::atan2(x, z), cosLat = std::sqrt(x * x + z * z);
    return {0.5 + 0.4 * x, 0.5 + 0.4 * y, 0.5 + 0.4 * cosLat * std::sin(6.0 * lon)};
}

uint8_t q8(double v) { return static_cast<uint8_t>(std::lround(std::fmin(1.0, std::fmax(0.0, v)) * 255.0)); }

struct Fixture : ::testing::Test {
    static inline std::vector<csv_data> remap0, remap1;
    MTL::DevicePtr device = MTLCreateSystemDefaultDevice();
    MTL::CommandQueuePtr queue = device->newCommandQueue();
    PanoContext ctx;

    static void SetUpTestSuite() {
        PanoContext c;
        c.mesh_width = 3840;
        c.mesh_height = 1920;
        c.resource_path = kBundle + "/Resource";
        remap0.assign(3840u * 1920u, csv_data{0, 0});
        remap1.assign(3840u * 1920u, csv_data{0, 0});
        ASSERT_TRUE(PanoUtil::setBinCSVBuf00(remap0.data(), remap1.data(), "", &c));
    }

    void SetUp() override {
        ctx.mesh_width = 3840;
        ctx.mesh_height = 1920;
        ctx.fisheye_width = 3840;
        ctx.fisheye_height = 3840;
        ctx.remap_00 = remap0.data();
        ctx.remap_01 = remap1.data();
        ctx.downsample_step = 16;
        ctx.fisheye_texture_mode = 1;
        ctx.input_width = kLens;
        ctx.input_height = kLens;
        ctx.mtl_device = device;
        ctx.mtl_cmd_queue = queue;
        ctx.mtl_pixel_format = MTL::PixelFormatBGRA8Unorm;
        ctx.metal_lib_path = kBundle + "/MetalLib/pano.metalLib";
        ctx.resource_path = kBundle + "/Resource";
        ctx.in_out_type = PanoPipelineTypeCylinderCSV;
        ctx.seam_ratio = 0.038f;
        ctx.innate_meta.wGridForPano = 240;
        ctx.innate_meta.hGridForPano = 120;
    }

    MTL::TexturePtr texture(uint64_t w, uint64_t h) {
        return PanoUtil::creatTextureWithDevice(device, w, h, MTL::PixelFormatBGRA8Unorm);
    }

    // A w x h BGRA texture filled by fn(x + 0.5, y + 0.5) -> colour (rows in parallel).
    MTL::TexturePtr paint(int w, int h, const std::function<Rgb(double, double)>& fn) {
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
        MTL::parallelFor(static_cast<size_t>(h), [&](size_t y) {
            for (int x = 0; x < w; ++x) {
                const Rgb c = fn(x + 0.5, y + 0.5);
                uint8_t* p = &px[(y * w + x) * 4];
                p[0] = q8(c.b);
                p[1] = q8(c.g);
                p[2] = q8(c.r);
                p[3] = 255;
            }
        });
        MTL::TexturePtr t = texture(w, h);
        t->replaceRegion(MTLRegionMake2D(0, 0, w, h), 0, px.data(), w * 4);
        return t;
    }

    // One lens frame of the synthetic camera (identity rotation), black outside the image circle.
    MTL::TexturePtr lensFrame(int lensIndex) {
        return paint(kLens, kLens, [&](double px, double py) {
            lens::Vec3 ray;
            if (!lens::pixelToRay(lensIndex, px, py, kLens, ray)) return Rgb{0, 0, 0};
            return scene(ray);
        });
    }

    static std::vector<uint8_t> pixels(const MTL::TexturePtr& t) {
        std::vector<uint8_t> px(t->width() * t->height() * 4);
        t->getBytes(px.data(), t->width() * 4, MTLRegionMake2D(0, 0, t->width(), t->height()), 0);
        return px;
    }

    // Worst channel difference (in 8-bit levels) between the texture and truth(x + 0.5, y + 0.5)
    // over a grid of sample points for which keep(...) holds; also counts the points compared.
    static double worstDifference(const MTL::TexturePtr& t, int step, const std::function<bool(double, double)>& keep,
                                  const std::function<Rgb(double, double)>& truth, int* compared = nullptr) {
        const std::vector<uint8_t> px = pixels(t);
        const int w = static_cast<int>(t->width()), h = static_cast<int>(t->height());
        double worst = 0;
        int n = 0;
        for (int y = step / 2; y < h; y += step)
            for (int x = step / 2; x < w; x += step) {
                if (!keep(x + 0.5, y + 0.5)) continue;
                const Rgb c = truth(x + 0.5, y + 0.5);
                const uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
                worst = std::fmax(worst, std::fabs(p[2] - c.r * 255.0));
                worst = std::fmax(worst, std::fabs(p[1] - c.g * 255.0));
                worst = std::fmax(worst, std::fabs(p[0] - c.b * 255.0));
                ++n;
            }
        if (compared) *compared = n;
        return worst;
    }

    static lens::Vec3 outputDirection(double x, double y, int w, int h) {
        return lens::directionFromPanoramaUv(x / w, y / h);
    }

    // The quarter turn R of the pipelines (single-precision cosine of 90 degrees on the diagonal).
    static _MKMatrix3 outputRotation() {
        const float c = -4.371139e-8f;
        return _MKMatrix3{{c, 0, 1, 0, 1, 0, -1, 0, c}};
    }
};

}  // namespace

TEST_F(Fixture, RemapRoadReproducesThePanorama) {
    // The renderer hands the second stream as input 0 and the first as input 1.
    const MTL::TexturePtr stream1 = lensFrame(0), stream2 = lensFrame(1);
    auto seam = PanoRectPass::initSeamWithPanoContext(&ctx);
    auto picture = PanoRectPass::initDownsampleWithPanoContext(&ctx);
    auto rotate = PanoRectPass::initDownsampleCylinderRotateWithPanoContext(&ctx);
    ASSERT_TRUE(seam && seam->pipelineState && picture && picture->pipelineState && rotate && rotate->pipelineState);

    const int seamW = static_cast<int>(2 * ctx.input_width);
    const int seamH = static_cast<int>(std::floor(2.0f * ctx.seam_ratio * ctx.input_width));
    ASSERT_EQ(seamW, 3840);
    ASSERT_EQ(seamH, 145);
    const MTL::TexturePtr up = texture(seamW, seamH), down = texture(seamW, seamH);
    seam->renderSeamToUpSeamTexture(up, down, stream2, stream1);

    // Both strips show the same band of the sphere, each from its own lens.
    const double b = 2.0 * static_cast<double>(0.038f);
    auto bandTruth = [&](double x, double y) {
        const double s = x / seamW, t = 0.5 - b / 2 + b * y / seamH;
        const pano_cylinder::Dir d = pano_cylinder::cylinderToWorld(pano_cylinder::directionOfCylinder(s, t));
        return scene({d.x, d.y, d.z});
    };
    auto all = [](double, double) { return true; };
    int n = 0;
    EXPECT_LE(worstDifference(up, 7, all, bandTruth, &n), 3.0);
    EXPECT_GT(n, 5000);
    EXPECT_LE(worstDifference(down, 7, all, bandTruth), 3.0);
    // The strips' alpha says "inside the lens" everywhere in the band.
    for (const auto& strip : {up, down}) {
        const std::vector<uint8_t> px = pixels(strip);
        for (size_t i = 3; i < px.size(); i += 4 * 97) ASSERT_EQ(px[i], 255);
    }

    // The picture (with the upper strip standing in for the blended one), then the output.
    const MTL::TexturePtr cylinder = texture(3840, 2160);
    picture->renderDownsampleTo(cylinder, stream2, stream1, up);
    auto cylinderTruth = [&](double x, double y) {
        const pano_cylinder::Dir d =
            pano_cylinder::cylinderToWorld(pano_cylinder::directionOfCylinder(x / 3840.0, y / 2160.0));
        return scene({d.x, d.y, d.z});
    };
    EXPECT_LE(worstDifference(cylinder, 23, all, cylinderTruth), 3.0);

    const int outW = 1920, outH = 960;
    const MTL::TexturePtr out = texture(outW, outH);
    rotate->rotateEisCylinderTextureTo(out, cylinder, outputRotation());
    auto outTruth = [&](double x, double y) { return scene(outputDirection(x, y, outW, outH)); };
    EXPECT_LE(worstDifference(out, 13, all, outTruth, &n), 4.0);
    EXPECT_GT(n, 10000);
}

TEST_F(Fixture, OneTextureHoldingBothLensesGivesTheSamePicture) {
    // One stream with the first lens on the left half and the second on the right.
    ctx.fisheye_texture_mode = 0;
    const MTL::TexturePtr both = paint(2 * kLens, kLens, [&](double px, double py) {
        const int lensIndex = px < kLens ? 0 : 1;
        lens::Vec3 ray;
        if (!lens::pixelToRay(lensIndex, px - lensIndex * kLens, py, kLens, ray)) return Rgb{0, 0, 0};
        return scene(ray);
    });
    auto seam = PanoRectPass::initSeamWithPanoContext(&ctx);
    auto picture = PanoRectPass::initDownsampleWithPanoContext(&ctx);
    auto rotate = PanoRectPass::initDownsampleCylinderRotateWithPanoContext(&ctx);
    const MTL::TexturePtr up = texture(3840, 145), down = texture(3840, 145);
    seam->renderSeamToUpSeamTexture(up, down, both, nullptr);
    const MTL::TexturePtr cylinder = texture(3840, 2160), out = texture(960, 480);
    picture->renderDownsampleTo(cylinder, both, nullptr, down);
    rotate->rotateEisCylinderTextureTo(out, cylinder, outputRotation());
    // Half the resolution per lens: a little more blur.
    EXPECT_LE(worstDifference(
                  out, 7, [](double, double) { return true; },
                  [&](double x, double y) { return scene(outputDirection(x, y, 960, 480)); }),
              4.0);
}

// The seam, picture and rotation passes shade four or eight pixels at a time in lanes (their span
// forms; eight on AVX2 processors, four under PANO_VECTOR_FORMS=sse, which a second run of this test sets).
// The same passes drawn with a library of the same shaders registered without span forms (one
// pixel per call) must give the same bytes, in both texture modes, on noise where any change in a
// blend shows, with the seam band's edges and the cylinder's wrap-around inside the pictures. The
// band is widened past the lens's image circle, so that the strips' alphas (validity) take both
// values.
TEST_F(Fixture, SpanFormsDrawTheOnePixelPictures) {
    auto noise = [&](int w, int h, double seed) {
        return paint(w, h, [seed](double x, double y) {
            auto f = [&](double k) {
                const double v = std::sin(x * 12.9898 + y * 78.233 + k * 37.719 + seed) * 43758.5453;
                return v - std::floor(v);
            };
            return Rgb{f(1), f(2), f(3)};
        });
    };
    const MTL::TexturePtr band = noise(3840, 145, 3), cylinder = noise(1920, 1080, 4);
    ctx.seam_ratio = 0.06f;
    for (int mode : {1, 0}) {
        ctx.fisheye_texture_mode = mode;
        const MTL::TexturePtr lens0 = noise(mode ? 640 : 1280, 640, 1), lens1 = mode ? noise(640, 640, 2) : nullptr;
        auto draw = [&](const std::string& library) {
            ctx.metal_lib_path = library;
            auto seam = PanoRectPass::initSeamWithPanoContext(&ctx);
            auto picture = PanoRectPass::initDownsampleWithPanoContext(&ctx);
            auto rotate = PanoRectPass::initDownsampleCylinderRotateWithPanoContext(&ctx);
            EXPECT_TRUE(seam->pipelineState && picture->pipelineState && rotate->pipelineState) << library;
            const MTL::TexturePtr up = texture(3840, 145), down = texture(3840, 145);
            const MTL::TexturePtr picked = texture(1920, 1080), out = texture(960, 480);
            seam->renderSeamToUpSeamTexture(up, down, mode ? lens1 : lens0, mode ? lens0 : nullptr);
            picture->renderDownsampleTo(picked, mode ? lens1 : lens0, mode ? lens0 : nullptr, band);
            rotate->rotateEisCylinderTextureTo(out, cylinder, outputRotation());
            return std::vector<std::vector<uint8_t>>{pixels(up), pixels(down), pixels(picked), pixels(out)};
        };
        const auto spans = draw(ctx.metal_lib_path), one = draw(ONE_PIXEL_TEST_LIBRARY);
        size_t outside = 0;  // strip pixels outside the image circle
        for (int k : {0, 1})
            for (size_t i = 3; i < one[k].size(); i += 4) outside += one[k][i] == 0;
        EXPECT_GT(outside, 0u) << "mode " << mode;
        EXPECT_LT(outside, one[0].size() / 4) << "mode " << mode;
        for (size_t k = 0; k < one.size(); ++k)
            EXPECT_TRUE(one[k] == spans[k]) << "mode " << mode << ", picture " << k << " (strips, picture, output)";
    }
}

TEST_F(Fixture, StabilizedRoadWithLensMeshesReproducesThePanorama) {
    // Per-vertex lens coordinates of the cylinder grid, as the stabilization meshes give them:
    // lens-0 coordinates for the second stream's lens, lens-1 for the first's.
    const int W = 240, H = 120;
    std::vector<float> mesh0(W * H * 2), mesh1(W * H * 2);
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
            const pano_cylinder::Dir d = pano_cylinder::cylinderToWorld(
                pano_cylinder::directionOfCylinder(static_cast<double>(j) / (W - 1), static_cast<double>(i) / (H - 1)));
            double px = 0, py = 0;
            lens::rayToPixel(1, {d.x, d.y, d.z}, kLens, px, py);
            mesh0[2 * (i * W + j)] = static_cast<float>(px / kLens);
            mesh0[2 * (i * W + j) + 1] = static_cast<float>(py / kLens);
            lens::rayToPixel(0, {d.x, d.y, d.z}, kLens, px, py);
            mesh1[2 * (i * W + j)] = static_cast<float>(px / kLens);
            mesh1[2 * (i * W + j) + 1] = static_cast<float>(py / kLens);
        }
    const MTL::BufferPtr tc0 = device->newBufferWithBytes(mesh0.data(), mesh0.size() * 4);
    const MTL::BufferPtr tc1 = device->newBufferWithBytes(mesh1.data(), mesh1.size() * 4);
    ctx.in_out_type = PanoPipelineTypeCylinderEis;
    const MTL::TexturePtr stream1 = lensFrame(0), stream2 = lensFrame(1);
    auto seam = PanoRectPass::initEisCpuMaskWithPanoContext(&ctx);
    auto cyl = PanoRectPass::initEisCpuCylinderWithPanoContext(&ctx);
    auto rotate = PanoRectPass::initEisCylinderRotateWithPanoContext(&ctx);
    ASSERT_TRUE(seam->pipelineState && cyl->pipelineState && rotate->pipelineState);
    EXPECT_EQ(seam->indicesNum, 57356u);

    // Seams get (second, first): the lower strip is attachment 0.
    const MTL::TexturePtr up = texture(3840, 145), down = texture(3840, 145);
    seam->renderEisCpuMaskToUpSeamTexture(up, down, stream2, stream1, nullptr, tc0, tc1);
    const double b = 2.0 * static_cast<double>(0.038f);
    auto bandTruth = [&](double x, double y) {
        const pano_cylinder::Dir d =
            pano_cylinder::cylinderToWorld(pano_cylinder::directionOfCylinder(x / 3840.0, 0.5 - b / 2 + b * y / 145.0));
        return scene({d.x, d.y, d.z});
    };
    auto all = [](double, double) { return true; };
    EXPECT_LE(worstDifference(up, 7, all, bandTruth), 3.0);
    EXPECT_LE(worstDifference(down, 7, all, bandTruth), 3.0);

    // The cylinder pass gets (first, second).
    const MTL::TexturePtr cylinder = texture(3840, 2160), out = texture(1920, 960);
    cyl->renderEisCpuCylinderTo(cylinder, up, stream1, stream2, tc0, tc1, {});
    rotate->interFrameStabilize = 1;  // no usable metadata: R alone
    rotate->rotateEisCylinderTextureTo(out, cylinder, outputRotation());
    EXPECT_LE(
        worstDifference(out, 13, all, [&](double x, double y) { return scene(outputDirection(x, y, 1920, 960)); }),
        4.0);
    // Without stitching the cylinder shows no band, whatever strip it is handed.
    const MTL::TexturePtr magenta = paint(64, 8, [](double, double) { return Rgb{1, 0, 1}; });
    cyl->useStitcher = PanoStitcherTypeNone;
    cyl->renderEisCpuCylinderTo(cylinder, magenta, stream1, stream2, tc0, tc1, {});
    const std::vector<uint8_t> px = pixels(cylinder);
    const uint8_t* middle = &px[(1080u * 3840 + 100) * 4];
    EXPECT_FALSE(middle[0] == 255 && middle[1] == 0 && middle[2] == 255);
    cyl->useStitcher = PanoStitcherTypeOpticalFlow;
    cyl->renderEisCpuCylinderTo(cylinder, magenta, stream1, stream2, tc0, tc1, {});
    EXPECT_EQ(pixels(cylinder)[(1080u * 3840 + 100) * 4 + 1], 0);  // the strip's magenta
}

TEST_F(Fixture, CompensationIsAppliedOnlyWithColourAdjustment) {
    // Lens meshes of the cylinder grid (as in the stabilized road), a lens-00 gain of 1.5 on luma
    // and a fade over 96 rows of the 1920-row input.
    const int W = 240, H = 120;
    std::vector<float> mesh0(W * H * 2), mesh1(W * H * 2);
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
            const pano_cylinder::Dir d = pano_cylinder::cylinderToWorld(
                pano_cylinder::directionOfCylinder(static_cast<double>(j) / (W - 1), static_cast<double>(i) / (H - 1)));
            double px = 0, py = 0;
            lens::rayToPixel(1, {d.x, d.y, d.z}, kLens, px, py);
            mesh0[2 * (i * W + j)] = static_cast<float>(px / kLens);
            mesh0[2 * (i * W + j) + 1] = static_cast<float>(py / kLens);
            lens::rayToPixel(0, {d.x, d.y, d.z}, kLens, px, py);
            mesh1[2 * (i * W + j)] = static_cast<float>(px / kLens);
            mesh1[2 * (i * W + j) + 1] = static_cast<float>(py / kLens);
        }
    const MTL::BufferPtr tc0 = device->newBufferWithBytes(mesh0.data(), mesh0.size() * 4);
    const MTL::BufferPtr tc1 = device->newBufferWithBytes(mesh1.data(), mesh1.size() * 4);
    auto desc = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatRGBA32Float, 64, 1, false);
    desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
    const MTL::TexturePtr gains = device->newTextureWithDescriptor(desc);
    std::vector<float> g(64 * 4);
    for (int i = 0; i < 64; ++i) {
        g[4 * i] = 1.5f;
        g[4 * i + 1] = 1.0f;
        g[4 * i + 2] = 1.0f;
        g[4 * i + 3] = 1.0f;
    }
    gains->replaceRegion(MTLRegionMake2D(0, 0, 64, 1), 0, g.data(), 64 * 16);
    PanoCpstList list = {gains,
                         MTL::TexturePtr(),
                         MTL::TexturePtr(),
                         MTL::TexturePtr(),
                         MTL::TexturePtr(),
                         MTL::TexturePtr(),
                         MTL::TexturePtr(),
                         int64_t(96),
                         int64_t(0)};
    const MTL::TexturePtr stream1 = lensFrame(0), stream2 = lensFrame(1);
    auto cyl = PanoRectPass::initEisCpuCylinderWithPanoContext(&ctx);
    auto luma = [&](int adjust, int row) {
        cyl->stitcherColorAdjust = adjust;
        const MTL::TexturePtr cylinder = texture(3840, 2160);
        cyl->renderEisCpuCylinderTo(cylinder, nullptr, stream1, stream2, tc0, tc1, list);
        const std::vector<uint8_t> px = pixels(cylinder);
        double sum = 0;
        for (int x = 0; x < 3840; x += 16) {
            const uint8_t* p = &px[(static_cast<size_t>(row) * 3840 + x) * 4];
            sum += 0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0];
        }
        return sum;
    };
    // No blended strip: the band is drawn from the lenses. Row 1000 (t = 0.463) lies at the band's
    // upper edge, where the fade starts at full weight; row 100 far above the 0.05 fade.
    EXPECT_GT(luma(1, 1000) / luma(0, 1000), 1.1);
    EXPECT_NEAR(luma(1, 100) / luma(0, 100), 1.0, 1e-9);
    cyl->useStitcher = PanoStitcherTypeNone;  // the band ratio becomes 0; the fade is measured from the middle row
    EXPECT_GT(luma(1, 1050) / luma(0, 1050), 1.1);
    // Row weights per lens: channel 0 (lens 00, the upper one) all zero switches its gains off.
    auto adesc = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatRG32Float, 96, 1, false);
    adesc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
    const MTL::TexturePtr alpha = device->newTextureWithDescriptor(adesc);
    std::vector<float> aw(96 * 2);
    for (int i = 0; i < 96; ++i) {
        aw[2 * i] = 0.0f;
        aw[2 * i + 1] = 1.0f;
    }
    alpha->replaceRegion(MTLRegionMake2D(0, 0, 96, 1), 0, aw.data(), 96 * 8);
    list[2] = alpha;
    EXPECT_NEAR(luma(1, 1050) / luma(0, 1050), 1.0, 1e-9);
}

namespace {
// The renderer's view: eye (0, 0, eyez) looking at -z with up (0, -1, 0), a perspective of
// fovDegree, model = identity.
PanoMatrixBlock viewMatrices(float fovDegree, float aspect, float eyez) {
    PanoMatrixBlock m{};
    const float f = 1.0f / std::tan(fovDegree * 0.017453292519943295f / 2.0f);
    const float nearZ = 0.0005f, farZ = 10.0f;
    m.projection = GLKMatrix4{{f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (farZ + nearZ) / (nearZ - farZ), -1, 0, 0,
                               2 * farZ * nearZ / (nearZ - farZ), 0}};
    m.view = GLKMatrix4{{-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, -eyez, 1}};
    m.model = GLKMatrix4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    return m;
}

// World direction seen by output pixel (x, y) of that view with the eye at the centre.
lens::Vec3 viewRay(double x, double y, int w, int h, float fovDegree) {
    const double t = std::tan(fovDegree * kPi / 360.0);
    const double nx = (2.0 * x / w - 1.0) * t * w / h, ny = (1.0 - 2.0 * y / h) * t;
    return {-nx, -ny, -1.0};  // screen right is world -x, screen up world -y
}
}  // namespace

TEST_F(Fixture, StabilizedHemisphereViewShowsTheSphere) {
    const int W = 240, H = 120;
    std::vector<float> mesh0(W * H * 2), mesh1(W * H * 2);
    const float latStep = static_cast<float>(kPi / (H - 1)), lonStep = static_cast<float>(2 * kPi / (W - 1));
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
            const double th = i * latStep, ph = j * lonStep + kPi / 2;
            const lens::Vec3 p{-std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph), std::cos(th)};
            double px = 0, py = 0;
            lens::rayToPixel(1, p, kLens, px, py);
            mesh0[2 * (i * W + j)] = static_cast<float>(px / kLens);
            mesh0[2 * (i * W + j) + 1] = static_cast<float>(py / kLens);
            lens::rayToPixel(0, p, kLens, px, py);
            mesh1[2 * (i * W + j)] = static_cast<float>(px / kLens);
            mesh1[2 * (i * W + j) + 1] = static_cast<float>(py / kLens);
        }
    ctx.in_out_type = PanoPipelineTypePlaneEis;
    auto pass = PanoSpherePass::initEisMeshHemisphere(&ctx);
    ASSERT_TRUE(pass && pass->pipelineState);
    EXPECT_EQ(pass->indicesNum, 170646u);
    pass->useStitcher = PanoStitcherTypeNone;  // no seam band
    const MTL::TexturePtr stream1 = lensFrame(0), stream2 = lensFrame(1), out = texture(640, 360);
    pass->renderEisMeshToTexture(
        out, stream2, stream1, nullptr, device->newBufferWithBytes(mesh0.data(), mesh0.size() * 4),
        device->newBufferWithBytes(mesh1.data(), mesh1.size() * 4), {}, viewMatrices(90.0f, 640.0f / 360.0f, 0.0f));
    EXPECT_LE(worstDifference(
                  out, 9, [](double, double) { return true; },
                  [&](double x, double y) { return scene(viewRay(x, y, 640, 360, 90.0f)); }),
              3.0);
    // Turned a quarter about y, the view looks at the lenses' common edge: the blended strip shows
    // there with stitching, and not at all without (band ratio 0).
    const MTL::TexturePtr magenta = paint(64, 8, [](double, double) { return Rgb{1, 0, 1}; });
    PanoMatrixBlock side = viewMatrices(90.0f, 640.0f / 360.0f, 0.0f);
    side.model = GLKMatrix4{{0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}};
    auto magentaPixels = [&](int32_t useStitcher) {
        pass->useStitcher = useStitcher;
        pass->renderEisMeshToTexture(out, stream2, stream1, magenta,
                                     device->newBufferWithBytes(mesh0.data(), mesh0.size() * 4),
                                     device->newBufferWithBytes(mesh1.data(), mesh1.size() * 4), {}, side);
        const std::vector<uint8_t> px = pixels(out);
        int n = 0;
        for (size_t i = 0; i < px.size(); i += 4) n += px[i] == 255 && px[i + 1] == 0 && px[i + 2] == 255;
        return n;
    };
    EXPECT_GT(magentaPixels(0), 640 * 10);
    EXPECT_EQ(magentaPixels(-1), 0);
    // A height that is not in the padding table pads 0.
    uint32_t pad[2];
    std::memcpy(pad, pass->paddingData->contents(), 8);
    EXPECT_EQ(pad[0], static_cast<uint32_t>(kLens));
    EXPECT_EQ(pad[1], 0u);
}

TEST_F(Fixture, TexturedSphereViewLooksAtTheBottomOfTheCylinder) {
    ctx.in_out_type = PanoPipelineTypePlaneCSV;
    auto pass = PanoSpherePass::initUniformSphere(&ctx);
    ASSERT_TRUE(pass && pass->pipelineState);
    EXPECT_EQ(pass->indicesNum, 120000u);
    // A cylinder picture coloured by its own coordinates: red = u, green = v.
    const MTL::TexturePtr cyl = paint(720, 360, [](double x, double y) { return Rgb{x / 720.0, y / 360.0, 0.25}; });
    for (float eyez : {0.0f, 0.99f}) {
        const MTL::TexturePtr out = texture(320, 180);
        pass->renderUniformToTexture(out, cyl, viewMatrices(90.0f, 320.0f / 180.0f, eyez));
        const std::vector<uint8_t> px = pixels(out);
        int clear = 0;
        for (size_t i = 0; i < px.size(); i += 4)
            if (px[i] == 0 && px[i + 1] == 0 && px[i + 2] == 255) ++clear;
        EXPECT_EQ(clear, 0) << "eyez " << eyez;  // the sphere covers the whole view
        const uint8_t* centre = &px[(90 * 320 + 160) * 4];
        EXPECT_GE(centre[1], 245) << "eyez " << eyez;  // v near 1: ring 0 at -z
    }
}

TEST_F(Fixture, IdealFisheyeHemisphereCoversTheView) {
    ctx.in_out_type = PanoPipelineTypePlaneSimple;
    auto pass = PanoSpherePass::initSimpleHemisphere(&ctx);
    ASSERT_TRUE(pass && pass->pipelineState);
    EXPECT_EQ(pass->indicesNum, 121200u);
    const MTL::TexturePtr grey = paint(64, 64, [](double, double) { return Rgb{0.5, 0.5, 0.5}; });
    const MTL::TexturePtr out = texture(160, 90);
    pass->renderSimpleToTexture(out, grey, grey, viewMatrices(90.0f, 160.0f / 90.0f, 0.0f));
    const std::vector<uint8_t> px = pixels(out);
    for (size_t i = 0; i < px.size(); i += 4) ASSERT_EQ(px[i + 2], 128) << i / 4;
}

TEST_F(Fixture, SetUpFiguresAndFailures) {
    // "rect.downsampleCylinderRotate" has its fixed 240 x 120 grid whatever the calibration says.
    ctx.innate_meta.wGridForPano = 10;
    ctx.innate_meta.hGridForPano = 10;
    auto rot = PanoRectPass::initDownsampleCylinderRotateWithPanoContext(&ctx);
    EXPECT_EQ(rot->vertices->length(), 28800u * 16);
    EXPECT_EQ(rot->texCoords00->length(), 28800u * 8);
    EXPECT_EQ(rot->texCoords01, nullptr);
    EXPECT_EQ(rot->paddingDict.size(), 7u);
    EXPECT_EQ(rot->paddingDict.count(5632), 1u);
    auto seam = PanoRectPass::initSeamWithPanoContext(&ctx);
    EXPECT_EQ(seam->indicesNum, 58078u);
    EXPECT_NE(seam->texCoords02, nullptr);
    EXPECT_EQ(PanoRectPass::initSeamWithPanoContext(nullptr), nullptr);

    // A calibration without a grid: the stabilized rectangle has no mesh and draws nothing.
    ctx.innate_meta.wGridForPano = 0;
    auto empty = PanoRectPass::initEisCpuMaskWithPanoContext(&ctx);
    EXPECT_EQ(empty->vertices, nullptr);
    EXPECT_EQ(empty->indicesNum, 0u);
    const MTL::TexturePtr up = texture(3840, 145), down = texture(3840, 145);
    empty->renderEisCpuMaskToUpSeamTexture(up, down, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(pixels(down)[2], 255);  // cleared to red, nothing drawn
    EXPECT_EQ(pixels(up)[1], 255);    // cleared to green

    // A missing shader library: passes are made, without pipeline, and draw nothing.
    ctx.metal_lib_path = "/nonexistent/pano.metalLib";
    auto broken = PanoRectPass::initDownsampleWithPanoContext(&ctx);
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->pipelineState, nullptr);
    const MTL::TexturePtr t = texture(8, 8);
    broken->renderDownsampleTo(t, t, t, nullptr);
    EXPECT_EQ(pixels(t)[2], 255);
    // Single-texture mode takes the "2" variant; the sphere passes of functions the library does
    // not have ("sphere.simple") are made without pipeline.
    ctx.metal_lib_path = kBundle + "/MetalLib/pano.metalLib";
    auto simple = PanoSpherePass::initSimpleSphere(&ctx);
    ASSERT_TRUE(simple);
    EXPECT_EQ(simple->pipelineState, nullptr);
    EXPECT_EQ(simple->indicesNum, 121200u);
}

TEST_F(Fixture, SeamViewportFollowsTheLensWidth) {
    // 3840-pixel lens frames: b = 0.076 in single precision, 0.076 x 3840 = 291.84 -> 291 rows.
    ctx.input_width = 3840;
    ctx.input_height = 3840;
    auto seam = PanoRectPass::initSeamWithPanoContext(&ctx);
    const MTL::TexturePtr grey = paint(64, 64, [](double, double) { return Rgb{0.5, 0.5, 0.5}; });
    const MTL::TexturePtr up = texture(7680, 300), down = texture(7680, 300);
    seam->renderSeamToUpSeamTexture(up, down, grey, grey);
    const std::vector<uint8_t> u = pixels(up), d = pixels(down);
    auto at = [](const std::vector<uint8_t>& px, int x, int y) { return &px[(static_cast<size_t>(y) * 7680 + x) * 4]; };
    for (int x : {0, 3839, 7679}) {
        EXPECT_EQ(at(u, x, 290)[2], 128) << x;  // drawn through row 290
        EXPECT_EQ(at(d, x, 290)[1], 128) << x;
        EXPECT_EQ(at(u, x, 291)[2], 255) << x;  // row 291 keeps the clear colours: red above,
        EXPECT_EQ(at(d, x, 291)[1], 255) << x;  // green below
    }
}

TEST_F(Fixture, SingleTextureModeTakesTheVariants) {
    ctx.fisheye_texture_mode = 0;
    EXPECT_EQ(PanoSpherePass::initSimpleHemisphere(&ctx)->pipelineState->fragmentFunction()->name(),
              "hemisphereSimpleSamplingShader2");
    EXPECT_EQ(PanoRectPass::initSeamWithPanoContext(&ctx)->pipelineState->fragmentFunction()->name(),
              "rectSeamSamplingShader2");
    EXPECT_EQ(PanoSpherePass::initUniformSphere(&ctx)->pipelineState->fragmentFunction()->name(),
              "sphereUniformSamplingShader");  // one function for both modes
    ctx.fisheye_texture_mode = 1;
    EXPECT_EQ(PanoRectPass::initSeamWithPanoContext(&ctx)->pipelineState->fragmentFunction()->name(),
              "rectSeamSamplingShader");
}

TEST_F(Fixture, RotationMatrixLayoutAndStabilizationSwitch) {
    float gpu[12];
    std::fill(std::begin(gpu), std::end(gpu), -7.0f);
    PanoRectPass::Matrix_GLKMatrix3Tofloat3x3(_MKMatrix3{{1, 2, 3, 4, 5, 6, 7, 8, 9}}, gpu);
    const float want[12] = {1, 2, 3, -7, 4, 5, 6, -7, 7, 8, 9, -7};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(gpu[i], want[i]) << i;

    // Usable metadata but no wrapper: the rotation stays R (no collapsed picture).
    ctx.innate_meta_usable = true;
    auto rot = PanoRectPass::initDownsampleCylinderRotateWithPanoContext(&ctx);
    rot->interFrameStabilize = 1;
    const MTL::TexturePtr cyl = paint(720, 360, [](double x, double y) { return Rgb{x / 720.0, y / 360.0, 0.25}; });
    const MTL::TexturePtr out = texture(360, 180);
    rot->rotateEisCylinderTextureTo(out, cyl, outputRotation());
    // Output centre (world +z) sees the top pole of the cylinder (v = 0).
    const std::vector<uint8_t> px = pixels(out);
    EXPECT_LE(px[(90 * 360 + 180) * 4 + 1], 4);
    // The output's right (world +x, longitude 90) sees the cylinder's middle row.
    EXPECT_NEAR(px[(90 * 360 + 270) * 4 + 1], 128, 3);
}

TEST_F(Fixture, ContextCopiesShareTheirObjects) {
    const long devices = ctx.mtl_device.use_count(), queues = ctx.mtl_cmd_queue.use_count();
    {
        PanoContext copy = ctx;
        EXPECT_EQ(copy.mtl_device, ctx.mtl_device);
        EXPECT_EQ(ctx.mtl_cmd_queue.use_count(), queues + 1);
        copy.metal_lib_path.clear();
    }
    EXPECT_EQ(ctx.mtl_device.use_count(), devices);
    EXPECT_EQ(ctx.mtl_cmd_queue.use_count(), queues);
    EXPECT_FALSE(ctx.metal_lib_path.empty());
    EXPECT_TRUE(ctx.mtl_cmd_queue->commandBuffer());
}

TEST_F(Fixture, TextureUtilities) {
    const MTL::TexturePtr t = PanoUtil::creatTextureWithDevice(device, 16, 8, MTL::PixelFormatBGRA8Unorm);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->usage(), MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
    EXPECT_EQ(PanoUtil::creatTextureWithDevice(nullptr, 16, 8, 80), nullptr);
    const MTL::TexturePtr src = paint(16, 8, [](double x, double y) { return Rgb{x / 16, y / 8, 0.5}; });
    const scratch::ScratchDir scratch("render_tex");
    const std::string dir = scratch.path();
    ASSERT_TRUE(PanoUtil::saveTextureDataToBinFile(src, dir + "/t.bin"));
    const MTL::TexturePtr back = PanoUtil::createTextureFromBinFile(dir + "/t.bin", device, 16, 8);
    ASSERT_TRUE(back);
    EXPECT_EQ(pixels(back), pixels(src));
    EXPECT_EQ(PanoUtil::createTextureFromBinFile(dir + "/missing.bin", device, 16, 8), nullptr);
    // A file shorter than the texture is refused rather than read past its end.
    const float tooShort[2] = {1, 2};
    ASSERT_TRUE(PanoUtil::saveBuffer(tooShort, 2, dir + "/short.bin"));
    EXPECT_EQ(PanoUtil::createTextureFromBinFile(dir + "/short.bin", device, 16, 8), nullptr);
    EXPECT_TRUE(PanoUtil::saveBGRATextureAsPNG(src, dir + "/t.png"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/t.png"));
    const float values[3] = {1.5f, -2.0f, 3.25f};
    ASSERT_TRUE(PanoUtil::saveBuffer(values, 3, dir + "/f.bin"));
    EXPECT_EQ(std::filesystem::file_size(dir + "/f.bin"), 12u);
    EXPECT_FALSE(PanoUtil::saveBuffer(values, 3, dir + "/no/such/folder/f.bin"));
}

TEST_F(Fixture, ComputeKernels) {
    std::string error;
    auto library = device->newLibraryWithFile(ctx.metal_lib_path, &error);
    ASSERT_TRUE(library) << error;
    auto combine = device->newComputePipelineStateWithFunction(library->newFunctionWithName("combineBuffers"), &error);
    ASSERT_TRUE(combine) << error;
    const uint32_t w = 5, h = 2;
    std::vector<float> a(w * h), b(w * h);
    for (uint32_t i = 0; i < w * h; ++i) {
        a[i] = static_cast<float>(i);
        b[i] = 100.0f + i;
    }
    auto desc = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatRG32Float, w, h, false);
    desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
    auto out = device->newTextureWithDescriptor(desc);
    auto placeholder = device->newBufferWithLength(4);
    auto cb = queue->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(combine);
    enc->setBuffer(device->newBufferWithBytes(a.data(), a.size() * 4), 0, 0);
    enc->setBuffer(device->newBufferWithBytes(b.data(), b.size() * 4), 0, 1);
    enc->setBuffer(placeholder, 0, 2);
    enc->setBuffer(placeholder, 0, 3);
    const uint32_t count = 2;
    enc->setBytes(&count, 4, 4);
    enc->setBytes(&w, 4, 5);
    enc->setTexture(out, 0);
    enc->dispatchThreads(MTL::Size{w, h, 1}, MTL::Size{w, 1024 / w, 1});
    enc->endEncoding();
    cb->commit();
    std::vector<float> texels(w * h * 2);
    out->getBytes(texels.data(), w * 8, MTLRegionMake2D(0, 0, w, h), 0);
    for (uint32_t i = 0; i < w * h; ++i) {
        EXPECT_EQ(texels[2 * i], a[i]);
        EXPECT_EQ(texels[2 * i + 1], b[i]);
    }

    // 32-bit float texels into half precision.
    auto convert =
        device->newComputePipelineStateWithFunction(library->newFunctionWithName("convert32To16Texture"), &error);
    ASSERT_TRUE(convert) << error;
    auto d16 = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatRGBA16Float, w, h, false);
    d16.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
    auto half = device->newTextureWithDescriptor(d16);
    auto cb2 = queue->commandBuffer();
    auto enc2 = cb2->computeCommandEncoder();
    enc2->setComputePipelineState(convert);
    enc2->setTexture(out, 0);
    enc2->setTexture(half, 1);
    enc2->dispatchThreads(MTL::Size{w, h, 1}, MTL::Size{1024, 1, 1});
    enc2->endEncoding();
    cb2->commit();
    std::vector<uint16_t> h16(w * h * 4);
    half->getBytes(h16.data(), w * 8, MTLRegionMake2D(0, 0, w, h), 0);
    for (uint32_t i = 0; i < w * h; ++i) {
        EXPECT_EQ(metal::halfBitsToFloat(h16[4 * i]), a[i]);  // small integers are exact in half
        EXPECT_EQ(metal::halfBitsToFloat(h16[4 * i + 1]), b[i]);
    }
}
