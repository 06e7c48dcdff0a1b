// The stabilized seam strips ("rect.eisCpuMask", "rect.seam.eisCpuMask") and the flat views
// ("sphere.uniform", "hemisphere.simple") drawn with the bundle's shader library, whose fragment
// functions run in their lanes forms (eight lanes on AVX2 processors, four under
// PANO_VECTOR_FORMS=sse, which a second run of these tests sets), and with the library of the same
// shaders registered without them (one pixel per call): the pictures must be the same bytes. On
// noise, where any change in a blend shows; in both texture layouts; the strips without a mask,
// with a mask of the lens's size (whose taps the lanes forms share with the lens), of another size
// and format, and of a format the lane sampler does not serve; lens coordinates past the lens
// images' edges and image circles, on grids of several sizes, so that the runs the wrapper packs
// take many lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "metal/Metal.h"
#include "render/PanoPass.h"
#include "render/PanoUtil.h"

namespace {

const std::string kBundle = std::string(PANO_BUILD_DIR) + "/PanoramaImporter.bundle/Contents/Resources";
constexpr int kLens = 640;  // pixel size of one lens frame in these tests

struct SpanForms : ::testing::Test {
    MTL::DevicePtr device = MTLCreateSystemDefaultDevice();
    MTL::CommandQueuePtr queue = device->newCommandQueue();
    PanoContext ctx;
    std::mt19937 rng{5};

    void SetUp() override {
        ctx.fisheye_texture_mode = 1;
        ctx.input_width = kLens;
        ctx.input_height = kLens;
        ctx.mtl_device = device;
        ctx.mtl_cmd_queue = queue;
        ctx.mtl_pixel_format = MTL::PixelFormatBGRA8Unorm;
        ctx.resource_path = kBundle + "/Resource";
        ctx.seam_ratio = 0.1f;
        ctx.innate_meta.wGridForPano = 240;
        ctx.innate_meta.hGridForPano = 120;
    }

    // A w x h texture of the format, every byte noise (floats of a float format in [-0.1, 1.1]).
    MTL::TexturePtr noise(int w, int h, MTL::PixelFormat format = MTL::PixelFormatBGRA8Unorm) {
        auto desc = MTL::TextureDescriptor::texture2DDescriptor(format, w, h, false);
        desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
        const MTL::TexturePtr t = device->newTextureWithDescriptor(desc);
        const size_t row = format == MTL::PixelFormatRGBA32Float ? size_t(w) * 16 : size_t(w) * 4;
        std::vector<uint8_t> bytes(row * h);
        if (format == MTL::PixelFormatRGBA32Float) {
            std::uniform_real_distribution<float> d(-0.1f, 1.1f);
            for (size_t i = 0; i < bytes.size(); i += 4) {
                const float f = d(rng);
                std::memcpy(&bytes[i], &f, 4);
            }
        } else {
            for (uint8_t& b : bytes) b = uint8_t(rng());
        }
        t->replaceRegion(MTLRegionMake2D(0, 0, w, h), 0, bytes.data(), row);
        return t;
    }

    MTL::TexturePtr target(int w, int h) {
        return PanoUtil::creatTextureWithDevice(device, w, h, MTL::PixelFormatBGRA8Unorm);
    }

    // Lens coordinates of each grid vertex: smooth over the grid (so that a triangle's runs sample
    // neighbouring texels), reaching past the image's edges, with noise on top.
    MTL::BufferPtr lensCoordinates(int w, int h, double phase) {
        std::vector<float> c(size_t(w) * h * 2);
        std::uniform_real_distribution<float> jitter(-0.01f, 0.01f);
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) {
                const double s = double(j) / (w - 1), t = double(i) / (h - 1);
                c[2 * (size_t(i) * w + j)] = float(0.5 + 0.65 * std::sin(6.0 * s + phase)) + jitter(rng);
                c[2 * (size_t(i) * w + j) + 1] = float(0.5 + 0.65 * std::cos(5.0 * s - 3.0 * t + phase)) + jitter(rng);
            }
        return device->newBufferWithBytes(c.data(), c.size() * 4);
    }

    static std::vector<uint8_t> pixels(const MTL::TexturePtr& t) {
        std::vector<uint8_t> px(t->width() * t->height() * 4);
        t->getBytes(px.data(), t->width() * 4, MTLRegionMake2D(0, 0, t->width(), t->height()), 0);
        return px;
    }
};

// The renderer's view: eye (0, 0, eyez) looking at -z with up (0, -1, 0), a perspective of
// fovDegree, the model turned by `turn` radians about y.
PanoMatrixBlock viewMatrices(float fovDegree, float aspect, float eyez, float turn) {
    PanoMatrixBlock m{};
    const float f = 1.0f / std::tan(fovDegree * 0.017453292519943295f / 2.0f);
    const float nearZ = 0.0005f, farZ = 10.0f;
    m.projection = GLKMatrix4{{f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (farZ + nearZ) / (nearZ - farZ), -1, 0, 0,
                               2 * farZ * nearZ / (nearZ - farZ), 0}};
    m.view = GLKMatrix4{{-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, -eyez, 1}};
    const float c = std::cos(turn), s = std::sin(turn);
    m.model = GLKMatrix4{{c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1}};
    return m;
}

}  // namespace

TEST_F(SpanForms, StabilizedSeamStripsAreTheOnePixelStrips) {
    const int stripW = 2 * kLens, stripH = int(std::floor(2.0f * ctx.seam_ratio * kLens));
    const MTL::TexturePtr sameSize = noise(kLens, kLens, MTL::PixelFormatRGBA8Unorm);  // the lens's taps
    const MTL::TexturePtr otherSize = noise(500, 301);
    const MTL::TexturePtr floats = noise(97, 64, MTL::PixelFormatRGBA32Float);  // no lane sampler
    struct Grid {
        int w, h;
    };
    for (const Grid grid : {Grid{240, 120}, Grid{37, 23}, Grid{911, 7}}) {
        ctx.innate_meta.wGridForPano = grid.w;
        ctx.innate_meta.hGridForPano = grid.h;
        const MTL::BufferPtr tc0 = lensCoordinates(grid.w, grid.h, 0.3), tc1 = lensCoordinates(grid.w, grid.h, 2.1);
        for (int mode : {1, 0}) {
            ctx.fisheye_texture_mode = mode;
            const MTL::TexturePtr lens0 = noise(mode ? kLens : 2 * kLens, kLens),
                                  lens1 = mode ? noise(kLens, kLens) : nullptr;
            for (const MTL::TexturePtr& mask : {MTL::TexturePtr(), sameSize, otherSize, floats}) {
                for (const char* label : {"rect.eisCpuMask", "rect.seam.eisCpuMask"}) {
                    auto draw = [&](const std::string& library) {
                        ctx.metal_lib_path = library;
                        auto pass = std::string(label) == "rect.eisCpuMask"
                                        ? PanoRectPass::initEisCpuMaskWithPanoContext(&ctx)
                                        : PanoRectPass::initSeamEisCpuMaskWithPanoContext(&ctx);
                        EXPECT_TRUE(pass->pipelineState) << library;
                        const MTL::TexturePtr up = target(stripW, stripH), down = target(stripW, stripH);
                        pass->renderEisCpuMaskToUpSeamTexture(up, down, lens0, lens1, mask, tc0, tc1);
                        return std::vector<std::vector<uint8_t>>{pixels(up), pixels(down)};
                    };
                    const auto spans = draw(kBundle + "/MetalLib/pano.metalLib"), one = draw(ONE_PIXEL_TEST_LIBRARY);
                    const std::string what = std::string(label) + ", grid " + std::to_string(grid.w) + " x " +
                                             std::to_string(grid.h) + ", mode " + std::to_string(mode) + ", mask " +
                                             (mask ? std::to_string(mask->width()) : std::string("none"));
                    // The validities vary: the image circle's both values, or the mask's noise.
                    std::set<uint8_t> alphas;
                    for (const auto& strip : one)
                        for (size_t i = 3; i < strip.size(); i += 4) alphas.insert(strip[i]);
                    EXPECT_GE(alphas.size(), mask ? 200u : 2u) << what;
                    for (size_t k = 0; k < one.size(); ++k) EXPECT_TRUE(one[k] == spans[k]) << what << ", strip " << k;
                }
            }
        }
    }
}

TEST_F(SpanForms, FlatViewsAreTheOnePixelViews) {
    const MTL::TexturePtr cylinder = noise(1280, 720), floats = noise(160, 90, MTL::PixelFormatRGBA32Float);
    const int w = 480, h = 270;
    for (int mode : {1, 0}) {
        ctx.fisheye_texture_mode = mode;
        const MTL::TexturePtr lens0 = noise(mode ? kLens : 2 * kLens, kLens),
                              lens1 = mode ? noise(kLens, kLens) : nullptr;
        // Straight ahead, across the hemisphere's middle, near the edge of its half of the world,
        // and from behind the sphere's centre; and the textured sphere of a float picture.
        for (const float turn : {0.0f, 1.5707964f, 2.6f})
            for (const float eyez : {0.0f, 0.99f}) {
                const PanoMatrixBlock m = viewMatrices(100.0f, float(w) / float(h), eyez, turn);
                auto draw = [&](const std::string& library) {
                    ctx.metal_lib_path = library;
                    ctx.in_out_type = PanoPipelineTypePlaneCSV;
                    auto sphere = PanoSpherePass::initUniformSphere(&ctx);
                    ctx.in_out_type = PanoPipelineTypePlaneSimple;
                    auto hemisphere = PanoSpherePass::initSimpleHemisphere(&ctx);
                    EXPECT_TRUE(sphere->pipelineState && hemisphere->pipelineState) << library;
                    const MTL::TexturePtr a = target(w, h), b = target(w, h), c = target(w, h);
                    sphere->renderUniformToTexture(a, cylinder, m);
                    sphere->renderUniformToTexture(b, floats, m);
                    hemisphere->renderSimpleToTexture(c, lens0, lens1, m);
                    return std::vector<std::vector<uint8_t>>{pixels(a), pixels(b), pixels(c)};
                };
                const auto spans = draw(kBundle + "/MetalLib/pano.metalLib"), one = draw(ONE_PIXEL_TEST_LIBRARY);
                for (size_t k = 0; k < one.size(); ++k)
                    EXPECT_TRUE(one[k] == spans[k]) << "mode " << mode << ", turn " << turn << ", eyez " << eyez
                                                    << ", picture " << k << " (sphere, float sphere, hemisphere)";
            }
    }
}
