// The stabilized picture passes ("rect.eisCpuCylinder", "hemisphere.eisMesh") shade four or eight
// pixels at a time in lanes, colour compensation included (eight on AVX2 processors, four under
// PANO_VECTOR_FORMS=sse, which a second run of this test sets). Drawn again with a library of the
// same shaders registered without their lanes forms (one pixel per call), every picture must come
// out the same to the byte. The inputs are noise where any change in a blend or a correction shows:
// the lenses, the seam strip, and compensation factors and row weights of random values, with
// reaches that put the band's edges, the fades' ends and the middle row inside the pictures; the
// lens coordinates run past the lens images' edges. The cases cover both texture layouts,
// compensation off and on, with and without the optional row-weight and edge textures, gains for
// one lens only, no stitching (band ratio 0, the fades measured from the middle row), no seam strip
// bound (the band drawn from the lenses, at distance 0 from it), and compensation textures of other
// formats than the stitcher's.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "metal/Metal.h"
#include "render/PanoPass.h"
#include "render/PanoUtil.h"

namespace {

const std::string kBundle = std::string(PANO_BUILD_DIR) + "/PanoramaImporter.bundle/Contents/Resources";
constexpr int kLens = 640;  // pixel size of one lens frame
constexpr int kGridW = 240, kGridH = 120;

// Deterministic noise in [0, 1).
float hashNoise(double x, double y, double k) {
    const double v = std::sin(x * 12.9898 + y * 78.233 + k * 37.719) * 43758.5453;
    return static_cast<float>(v - std::floor(v));
}

struct EisPictureSpans : ::testing::Test {
    MTL::DevicePtr device = MTLCreateSystemDefaultDevice();
    MTL::CommandQueuePtr queue = device->newCommandQueue();
    PanoContext ctx;

    void SetUp() override {
        ctx.mesh_width = 3840;
        ctx.mesh_height = 1920;
        ctx.fisheye_width = 2 * kLens;
        ctx.fisheye_height = kLens;
        ctx.downsample_step = 16;
        ctx.fisheye_texture_mode = 1;
        ctx.input_width = kLens;
        ctx.input_height = kLens;
        ctx.mtl_device = device;
        ctx.mtl_cmd_queue = queue;
        ctx.mtl_pixel_format = MTL::PixelFormatBGRA8Unorm;
        ctx.resource_path = kBundle + "/Resource";
        ctx.seam_ratio = 0.06f;
        ctx.innate_meta.wGridForPano = kGridW;
        ctx.innate_meta.hGridForPano = kGridH;
    }

    MTL::TexturePtr bgra(int w, int h) {
        return PanoUtil::creatTextureWithDevice(device, w, h, MTL::PixelFormatBGRA8Unorm);
    }
    MTL::TexturePtr noise(int w, int h, double seed) {
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c)
                    px[(static_cast<size_t>(y) * w + x) * 4 + c] =
                        static_cast<uint8_t>(255.0f * hashNoise(x + 0.5, y + 0.5, seed + c));
        MTL::TexturePtr t = bgra(w, h);
        t->replaceRegion(MTLRegionMake2D(0, 0, w, h), 0, px.data(), w * 4);
        return t;
    }
    // A one-row float texture of `channels` (1, 2 or 4) channels: lo + (hi - lo) times noise.
    MTL::TexturePtr factors(int w, int channels, float lo, float hi, double seed) {
        auto desc = MTL::TextureDescriptor::texture2DDescriptor(
            channels == 1 ? MTL::PixelFormatR32Float
                          : (channels == 2 ? MTL::PixelFormatRG32Float : MTL::PixelFormatRGBA32Float),
            w, 1, false);
        desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
        MTL::TexturePtr t = device->newTextureWithDescriptor(desc);
        std::vector<float> v(static_cast<size_t>(w) * channels);
        for (int i = 0; i < w; ++i)
            for (int c = 0; c < channels; ++c) v[i * channels + c] = lo + (hi - lo) * hashNoise(i, c, seed);
        t->replaceRegion(MTLRegionMake2D(0, 0, w, 1), 0, v.data(), w * channels * 4);
        return t;
    }
    static std::vector<uint8_t> pixels(const MTL::TexturePtr& t) {
        std::vector<uint8_t> px(t->width() * t->height() * 4);
        t->getBytes(px.data(), t->width() * 4, MTLRegionMake2D(0, 0, t->width(), t->height()), 0);
        return px;
    }
    // Lens coordinates of the grid: smooth, a little past [0, 1] at the rims, with a wobble so that
    // neighbouring rows and columns sample different texels.
    MTL::BufferPtr lensMesh(double phase) {
        std::vector<float> m(kGridW * kGridH * 2);
        for (int i = 0; i < kGridH; ++i)
            for (int j = 0; j < kGridW; ++j) {
                const double s = static_cast<double>(j) / (kGridW - 1), t = static_cast<double>(i) / (kGridH - 1);
                m[2 * (i * kGridW + j)] = static_cast<float>(-0.04 + 1.08 * s + 0.01 * std::sin(9 * t + phase));
                m[2 * (i * kGridW + j) + 1] = static_cast<float>(-0.04 + 1.08 * t + 0.01 * std::cos(7 * s + phase));
            }
        return device->newBufferWithBytes(m.data(), m.size() * 4);
    }
    // The flat view's matrices, 611 x 347 pixels, looking along +x from the centre: at the lenses'
    // common edge, with the band across the view.
    static PanoMatrixBlock sideView() {
        PanoMatrixBlock view{};
        const float f = 1.0f / std::tan(0.9f), aspect = 611.0f / 347.0f, nearZ = 0.0005f, farZ = 10.0f;
        view.projection = GLKMatrix4{{f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (farZ + nearZ) / (nearZ - farZ), -1, 0, 0,
                                      2 * farZ * nearZ / (nearZ - farZ), 0}};
        view.view = GLKMatrix4{{-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
        view.model = GLKMatrix4{{0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}};
        return view;
    }
};

struct Case {
    const char* name;
    int32_t adjust;             // stitcherColorAdjust
    int32_t stitcher;           // useStitcher (None: band ratio 0)
    bool rowWeights;            // alpha and edge alpha textures
    bool edges;                 // edge colour textures
    bool lowerGains;            // the lower lens's gains (the upper one's always)
    int64_t ext, edgeExt;       // reaches in input rows
    bool strip = true;          // a seam strip bound (without, the band is drawn from the lenses)
    bool otherFormats = false;  // 8-bit gains and edges, one-channel row weights (the lower lens's 0)
};

}  // namespace

TEST_F(EisPictureSpans, LanesFormsDrawTheOnePixelPictures) {
    const Case cases[] = {
        {"no compensation", 0, PanoStitcherTypeOpticalFlow, true, true, true, 200, 120},
        {"everything", 1, PanoStitcherTypeOpticalFlow, true, true, true, 200, 120},
        {"linear fades", 1, PanoStitcherTypeOpticalFlow, false, true, true, 150, 250},
        {"gains alone", 1, PanoStitcherTypeOpticalFlow, false, false, true, 260, 0},
        {"upper lens only, short reach", 1, PanoStitcherTypeOpticalFlow, true, true, false, 9, 4},
        {"no stitching", 1, PanoStitcherTypeNone, true, true, true, 200, 120},
        {"no strip, linear fades", 1, PanoStitcherTypeOpticalFlow, false, true, true, 200, 120, false},
        {"other formats", 1, PanoStitcherTypeOpticalFlow, true, true, true, 200, 120, true, true},
    };
    const MTL::TexturePtr seamStrip = noise(1280, 77, 3);
    const MTL::BufferPtr mesh0 = lensMesh(0.0), mesh1 = lensMesh(1.3);
    const PanoMatrixBlock view = sideView();
    for (int mode : {1, 0}) {
        ctx.fisheye_texture_mode = mode;
        const MTL::TexturePtr lens0 = noise(mode ? kLens : 2 * kLens, kLens, 1);
        const MTL::TexturePtr lens1 = mode ? noise(kLens, kLens, 2) : nullptr;
        for (const Case& c : cases) {
            auto colour = [&](float lo, float hi, double seed) {
                return c.otherFormats ? noise(1280, 1, seed) : factors(1280, 4, lo, hi, seed);
            };
            auto weights = [&](int w, double seed) { return factors(w, c.otherFormats ? 1 : 2, 0.0f, 1.0f, seed); };
            const PanoCpstList list = {colour(0.5f, 1.6f, 10),
                                       c.lowerGains ? colour(0.6f, 1.5f, 11) : MTL::TexturePtr(),
                                       c.rowWeights ? weights(200, 12) : MTL::TexturePtr(),
                                       MTL::TexturePtr(),
                                       c.edges ? colour(-0.15f, 0.15f, 13) : MTL::TexturePtr(),
                                       c.edges ? colour(-0.15f, 0.15f, 14) : MTL::TexturePtr(),
                                       c.rowWeights ? weights(120, 15) : MTL::TexturePtr(),
                                       c.ext,
                                       c.edgeExt};
            auto draw = [&](const std::string& library) {
                ctx.metal_lib_path = library;
                ctx.in_out_type = PanoPipelineTypeCylinderEis;
                auto cylinderPass = PanoRectPass::initEisCpuCylinderWithPanoContext(&ctx);
                ctx.in_out_type = PanoPipelineTypePlaneEis;
                auto hemispherePass = PanoSpherePass::initEisMeshHemisphere(&ctx);
                EXPECT_TRUE(cylinderPass && cylinderPass->pipelineState && hemispherePass &&
                            hemispherePass->pipelineState)
                    << library;
                cylinderPass->useStitcher = hemispherePass->useStitcher = c.stitcher;
                cylinderPass->stitcherColorAdjust = hemispherePass->stitcherColorAdjust = c.adjust;
                const MTL::TexturePtr cylinder = bgra(997, 541), flat = bgra(611, 347);
                const MTL::TexturePtr strip = c.strip ? seamStrip : nullptr;
                cylinderPass->renderEisCpuCylinderTo(cylinder, strip, lens0, lens1, mesh0, mesh1, list);
                hemispherePass->renderEisMeshToTexture(flat, lens0, lens1, strip, mesh0, mesh1, list, view);
                return std::vector<std::vector<uint8_t>>{pixels(cylinder), pixels(flat)};
            };
            const auto lanes = draw(kBundle + "/MetalLib/pano.metalLib"), one = draw(ONE_PIXEL_TEST_LIBRARY);
            for (size_t k = 0; k < one.size(); ++k)
                EXPECT_TRUE(one[k] == lanes[k])
                    << "mode " << mode << ", " << c.name << ", picture " << k << " (cylinder, flat view)";
        }
    }
}

// The cases above are not vacuous: each correction moves the pictures, and the flat view shows
// the band.
TEST_F(EisPictureSpans, TheCasesExerciseEveryCorrection) {
    const MTL::TexturePtr lens0 = noise(kLens, kLens, 1), lens1 = noise(kLens, kLens, 2);
    const MTL::TexturePtr seamStrip = noise(1280, 77, 3);
    const MTL::BufferPtr mesh0 = lensMesh(0.0), mesh1 = lensMesh(1.3);
    ctx.metal_lib_path = kBundle + "/MetalLib/pano.metalLib";
    ctx.in_out_type = PanoPipelineTypeCylinderEis;
    auto pass = PanoRectPass::initEisCpuCylinderWithPanoContext(&ctx);
    ASSERT_TRUE(pass && pass->pipelineState);
    auto draw = [&](int32_t adjust, bool edges) {
        pass->stitcherColorAdjust = adjust;
        const PanoCpstList list = {factors(1280, 4, 0.5f, 1.6f, 10),
                                   factors(1280, 4, 0.6f, 1.5f, 11),
                                   factors(200, 2, 0.0f, 1.0f, 12),
                                   MTL::TexturePtr(),
                                   edges ? factors(1280, 4, -0.15f, 0.15f, 13) : MTL::TexturePtr(),
                                   edges ? factors(1280, 4, -0.15f, 0.15f, 14) : MTL::TexturePtr(),
                                   factors(120, 2, 0.0f, 1.0f, 15),
                                   int64_t(200),
                                   int64_t(120)};
        const MTL::TexturePtr cylinder = bgra(997, 541);
        pass->renderEisCpuCylinderTo(cylinder, seamStrip, lens0, lens1, mesh0, mesh1, list);
        return pixels(cylinder);
    };
    const auto plain = draw(0, false), gains = draw(1, false), edges = draw(1, true);
    auto rowsDiffering = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        int rows = 0;
        for (size_t y = 0; y < 541; ++y)
            rows += !std::equal(a.begin() + y * 997 * 4, a.begin() + (y + 1) * 997 * 4, b.begin() + y * 997 * 4);
        return rows;
    };
    // Reach 200 / 640 of the picture on each side of the band; beyond it the YCrCb round trip alone.
    EXPECT_GT(rowsDiffering(plain, gains), 250);
    EXPECT_LT(rowsDiffering(gains, edges), 541 - 100);
    EXPECT_GT(rowsDiffering(gains, edges), 100);

    // The flat view of the lanes test shows the seam strip (here magenta) across its middle.
    ctx.in_out_type = PanoPipelineTypePlaneEis;
    auto flat = PanoSpherePass::initEisMeshHemisphere(&ctx);
    ASSERT_TRUE(flat && flat->pipelineState);
    std::vector<uint8_t> magenta(1280 * 77 * 4);
    for (size_t i = 0; i < magenta.size(); i += 4) magenta[i] = magenta[i + 2] = magenta[i + 3] = 255;
    const MTL::TexturePtr strip = bgra(1280, 77), view = bgra(611, 347);
    strip->replaceRegion(MTLRegionMake2D(0, 0, 1280, 77), 0, magenta.data(), 1280 * 4);
    flat->renderEisMeshToTexture(view, lens0, lens1, strip, mesh0, mesh1, {}, sideView());
    const std::vector<uint8_t> px = pixels(view);
    int band = 0;
    for (size_t i = 0; i < px.size(); i += 4) band += px[i] == 255 && px[i + 1] == 0 && px[i + 2] == 255;
    EXPECT_GT(band, 611 * 10);
    EXPECT_LT(band, 611 * 347 / 2);
}
