// The GPU filter and both renderers: meshes, matrices, and pictures rendered from a generated
// equirectangular picture whose colours encode their own coordinates (R = u, G = v of the texel
// centre, B = 0.5), so that every output pixel tells where in the picture it was sampled.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "Cylinder.h"
#include "EffectHost.h"
#include "Pano_Cylinder.h"
#include "Pano_Sphere.h"
#include "SDK_ProcAmp.h"
#include "SDK_ProcAmp_GPU.h"
#include "Sphere.h"
#include "address_checker.h"
#include "foundation/Foundation.h"
#include "memory_limit.h"
#include "scratch_dir.h"
#include "shaders/EquirectSampler.h"

namespace {

// HOME, where the effect makes its log folder, is this process's own: the file is made empty at
// each start, and other test processes start at the same time.
const scratch::ScratchDir kHome("reframe_home");
const int kHomeSet = setenv("HOME", kHome.path().c_str(), 1);
constexpr double kPi = 3.14159265358979323846;

// ---- meshes ---------------------------------------------------------------------------------

TEST(ReframeMesh, SphereCountsAndCorners) {
    float* v = nullptr;
    float* t = nullptr;
    uint32_t* ix = nullptr;
    int nv = 0;
    ASSERT_EQ(initSphere(200, 1.0f, 360.0f, &v, &t, &ix, &nv), 120000);
    ASSERT_EQ(nv, 20301);
    EXPECT_FLOAT_EQ(v[0], 0);
    EXPECT_FLOAT_EQ(v[1], 1);
    EXPECT_FLOAT_EQ(v[3], 1);
    EXPECT_FLOAT_EQ(t[0], 0);
    EXPECT_FLOAT_EQ(t[1], 1);
    const int last = 20300;
    EXPECT_NEAR(v[last * 4 + 0], 0, 1e-6);
    EXPECT_NEAR(v[last * 4 + 1], -1, 1e-6);
    EXPECT_NEAR(v[last * 4 + 2], 0, 1e-6);
    EXPECT_FLOAT_EQ(t[last * 2], 1);
    EXPECT_FLOAT_EQ(t[last * 2 + 1], 0);
    // Straight ahead at zero angles: parallel 50, slice 100 at (0, 0, -1) with (0.5, 0.5).
    const int ahead = 50 * 201 + 100;
    EXPECT_NEAR(v[ahead * 4 + 2], -1, 1e-6);
    EXPECT_FLOAT_EQ(t[ahead * 2], 0.5f);
    EXPECT_FLOAT_EQ(t[ahead * 2 + 1], 0.5f);
    const std::vector<uint32_t> first(ix, ix + 6), tail(ix + 120000 - 6, ix + 120000);
    EXPECT_EQ(first, (std::vector<uint32_t>{0, 201, 202, 0, 202, 1}));
    EXPECT_EQ(tail, (std::vector<uint32_t>{20098, 20299, 20300, 20098, 20300, 20099}));
    std::free(v);
    std::free(t);
    std::free(ix);
    // Fewer degrees write fewer rows and never report more than written.
    ASSERT_EQ(initSphere(200, 1.0f, 180.0f, nullptr, nullptr, &ix, nullptr), 60000);
    std::free(ix);
    EXPECT_EQ(initSphere(1, 1.0f, 360.0f, nullptr, nullptr, &ix, &nv), 0);
    EXPECT_EQ(ix, nullptr);
}

TEST(ReframeMesh, CylinderGridStrip) {
    float* v = nullptr;
    float* t = nullptr;
    uint32_t* ix = nullptr;
    int nv = 0;
    ASSERT_EQ(initCylinder(480, 240, &v, &t, &ix, &nv), 229916);
    ASSERT_EQ(nv, 115200);
    auto vert = [&](int k) { return std::vector<float>(v + k * 4, v + k * 4 + 4); };
    auto tex = [&](int k) { return std::vector<float>(t + k * 2, t + k * 2 + 2); };
    EXPECT_EQ(vert(0), (std::vector<float>{-1, -1, 0, 1}));
    EXPECT_EQ(tex(0), (std::vector<float>{0, 0}));
    EXPECT_EQ(vert(479), (std::vector<float>{1, -1, 0, 1}));
    EXPECT_EQ(tex(479), (std::vector<float>{1, 0}));
    EXPECT_EQ(vert(115199), (std::vector<float>{1, 1, 0, 1}));
    EXPECT_EQ(tex(115199), (std::vector<float>{1, 1}));
    EXPECT_EQ(std::vector<uint32_t>(ix, ix + 4), (std::vector<uint32_t>{0, 480, 1, 481}));
    EXPECT_EQ(std::vector<uint32_t>(ix + 958, ix + 966),
              (std::vector<uint32_t>{479, 959, 959, 480, 480, 960, 481, 961}));
    EXPECT_EQ(std::vector<uint32_t>(ix + 229914, ix + 229916), (std::vector<uint32_t>{114719, 115199}));
    std::free(v);
    std::free(t);
    std::free(ix);
    EXPECT_EQ(initCylinder(5, 2, nullptr, nullptr, &ix, nullptr), 10);
    std::free(ix);
    for (auto [c, r] : {std::pair{1, 10}, std::pair{10, 1}, std::pair{0, 0}}) {
        ix = reinterpret_cast<uint32_t*>(1);
        EXPECT_EQ(initCylinder(c, r, nullptr, nullptr, &ix, &nv), 0);
        EXPECT_EQ(ix, nullptr);
    }
}

// ---- matrices -------------------------------------------------------------------------------

class ReframeRenderer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(NSBundle::bundleWithPath(NSString(PANO_BUILD_DIR "/ZorvReframe.bundle")), nullptr);
    }
    MTL::DevicePtr device = MTLCreateSystemDefaultDevice();
    MTL::CommandQueuePtr queue = device->newCommandQueue();
};

void ExpectColumn(const metal::float4x4& m, int c, std::vector<float> want, float tol = 1e-6f) {
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(m.columns[c][r], want[r], tol) << "column " << c << " row " << r;
}

TEST_F(ReframeRenderer, SphereMatrices) {
    auto s = PanoSphere::initWithDevice(device, queue);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->pipelineStateF32(), nullptr);
    EXPECT_NE(s->pipelineStateF16(), nullptr);
    s->updateViewportRect({0, 0, 1920, 1080});
    s->updateFov(60);
    s->updateEyez(0.6f);
    SphereUniforms u = s->uniforms();
    EXPECT_FLOAT_EQ(u.projection.columns[1][1], 1.7320509f);
    EXPECT_FLOAT_EQ(u.projection.columns[0][0], 0.9742786f);
    EXPECT_FLOAT_EQ(u.projection.columns[2][2], -1.0000999f);
    EXPECT_FLOAT_EQ(u.projection.columns[2][3], -1.0f);
    EXPECT_FLOAT_EQ(u.projection.columns[3][2], -0.00100005f);
    ExpectColumn(u.view, 0, {-1, 0, 0, 0});
    ExpectColumn(u.view, 1, {0, -1, 0, 0});
    ExpectColumn(u.view, 2, {0, 0, 1, 0});
    ExpectColumn(u.view, 3, {0, 0, -0.6f, 1});
    s->updatePan(90);
    u = s->uniforms();
    ExpectColumn(u.model, 0, {0, 0, -1, 0});
    ExpectColumn(u.model, 1, {0, 1, 0, 0});
    ExpectColumn(u.model, 2, {1, 0, 0, 0});
    // Roll outermost: Rz(90) Rx(90).
    s->updatePan(0);
    s->updateTilt(90);
    s->updateRoll(90);
    u = s->uniforms();
    const GLKMatrix4 want = GLKMatrix4Multiply(GLKMatrix4MakeZRotation(kPi / 2), GLKMatrix4MakeXRotation(kPi / 2));
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(u.model.columns[i / 4][i % 4], want.m[i], 1e-6) << i;
    EXPECT_EQ(s->horizontalDegree(), 0.f);
    EXPECT_FLOAT_EQ(s->verticalDegree(), static_cast<float>(kPi / 2));
}

TEST_F(ReframeRenderer, CylinderRotation) {
    auto c = PanoCylinder::initWithDevice(device, queue);
    ASSERT_NE(c, nullptr);
    GLKMatrix3 m = c->rotation();
    const float want0[9] = {-1, 0, 0, 0, 1, 0, 0, 0, -1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.m[i], want0[i], 1e-6) << i;
    c->updateRoll(90);
    m = c->rotation();
    const GLKMatrix3 want = GLKMatrix3Multiply(GLKMatrix3MakeXRotation(static_cast<float>(kPi / 2)),
                                               GLKMatrix3MakeYRotation(static_cast<float>(kPi)));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.m[i], want.m[i], 1e-6) << i;
    const CylinderRotation r = PanoCylinder::Matrix_GLKMatrix3Tofloat3x3(m);
    EXPECT_FLOAT_EQ(r.m.columns[1][2], m.m[5]);
    EXPECT_FLOAT_EQ(r.m.columns[2][0], m.m[6]);
}

// An RGBA32Float or RGBA16Float texture holding the RGBA floats `px`.
MTL::TexturePtr TextureOf(const MTL::DevicePtr& device, MTL::PixelFormat format, int w, int h,
                          const std::vector<float>& px) {
    MTL::TextureDescriptor d = MTL::TextureDescriptor::texture2DDescriptor(format, w, h, false);
    d.setUsage(MTL::TextureUsageShaderRead);
    MTL::TexturePtr tex = device->newTextureWithDescriptor(d);
    std::vector<uint16_t> half(px.size());
    for (size_t i = 0; i < px.size(); ++i) half[i] = metal::floatToHalfBits(px[i]);
    if (format == MTL::PixelFormatRGBA32Float)
        tex->replaceRegion(MTL::Region::Make2D(0, 0, w, h), 0, px.data(), w * 16);
    else
        tex->replaceRegion(MTL::Region::Make2D(0, 0, w, h), 0, half.data(), w * 8);
    return tex;
}

// The shaders' own sampler against the stand-in's general one with the same modes.
TEST_F(ReframeRenderer, EquirectSamplerMatchesTheGeneralSampler) {
    for (MTL::PixelFormat format : {MTL::PixelFormatRGBA32Float, MTL::PixelFormatRGBA16Float}) {
        const int w = 37, h = 19;
        std::vector<float> px(w * h * 4);
        uint32_t seed = 12345;
        for (float& v : px) v = ((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f;
        MTL::TexturePtr tex = TextureOf(device, format, w, h, px);
        const metal::texture2d view = tex->shaderView();
        constexpr metal::sampler general(metal::filter::linear, metal::s_address::repeat,
                                         metal::t_address::clamp_to_edge);
        for (int i = 0; i < 2000; ++i) {
            const float u = ((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f * 3.2f - 1.1f;
            const float v = ((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f * 1.4f - 0.2f;
            const metal::float4 a = reframe_shader::SamplePicture(view, metal::float2(u, v));
            const metal::float4 b = view.sample(general, metal::float2(u, v));
            for (int c = 0; c < 4; ++c) ASSERT_NEAR(a[c], b[c], 1e-5) << u << "," << v;
        }
        EXPECT_EQ(reframe_shader::SamplePicture(view, metal::float2(NAN, 0.5f))[0], 0.f);
    }
}

uint32_t BitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// The vector form of the sampler (and, for 16-bit floats on a processor that has them, its form
// with the processor's half conversion) against its scalar reference, bit for bit: texels that
// include 16-bit subnormals, infinities, NaN (signalling ones too: the processor's conversion
// quietens them, the blend would anyway) and -0, coordinates on texel centres, across the u seam
// (both texels of a row then lie at opposite ends), beyond the poles, negative, far off and NaN;
// the same for the span form of the shaders.
TEST_F(ReframeRenderer, EquirectSamplerVectorFormGivesTheReferenceBits) {
    const float specials[] = {0x1p-24f, -0x1p-20f, 0x1.ff8p-15f, INFINITY, -0.0f, NAN, 65504.0f, 1e-30f};
    for (MTL::PixelFormat format : {MTL::PixelFormatRGBA32Float, MTL::PixelFormatRGBA16Float}) {
        const int w = 29, h = 11;
        std::vector<float> px(w * h * 4);
        uint32_t seed = 777;
        for (size_t i = 0; i < px.size(); ++i)
            px[i] =
                i % 13 == 5 ? specials[(i / 13) % 8] : ((seed = seed * 1664525u + 1013904223u) >> 8) / 4194304.0f - 2;
        MTL::TexturePtr tex = TextureOf(device, format, w, h, px);
        if (format == MTL::PixelFormatRGBA16Float) {
            const uint16_t signalling[4] = {0x7d01, 0xfc7f, 0x3c00, 0x7e00};
            for (int x : {0, 3, w - 1}) tex->replaceRegion(MTL::Region::Make2D(x, x % h, 1, 1), 0, signalling, 8);
        }
        const metal::texture2d view = tex->shaderView();
        std::vector<metal::float2> uvs = {{0.5f / w, 0.5f / h}, {1.0f, 0.5f},   {0.0f, 0.0f},  {-0.01f, 1.2f},
                                          {0.999f, -0.3f},      {2e6f, 0.5f},   {NAN, 0.5f},   {0.5f, NAN},
                                          {-3.25f, 0.5f},       {0.25f, -1e8f}, {1e-9f, 0.5f}, {(w - 0.5f) / w, 0.5f}};
        for (int i = 0; i < 3000; ++i) {
            const float u = ((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f * 3.2f - 1.1f;
            const float v = ((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f * 1.4f - 0.2f;
            uvs.push_back({u, v});
        }
        for (const metal::float2& uv : uvs) {
            const metal::float4 a = format == MTL::PixelFormatRGBA32Float
                                        ? reframe_shader::SampleEquirect<metal::fmt::RGBA32Float>(view, uv)
                                        : reframe_shader::SampleEquirect<metal::fmt::RGBA16Float>(view, uv);
            const metal::float4 b = format == MTL::PixelFormatRGBA32Float
                                        ? reframe_shader::SampleEquirectReference<metal::fmt::RGBA32Float>(view, uv)
                                        : reframe_shader::SampleEquirectReference<metal::fmt::RGBA16Float>(view, uv);
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(BitsOf(a[c]), BitsOf(b[c])) << uv.x << "," << uv.y << " channel " << c;
            if (format != MTL::PixelFormatRGBA16Float || !metal::hasF16C()) continue;
            const metal::float4 f16c = reframe_shader::SampleEquirect<metal::fmt::RGBA16Float, true>(view, uv);
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(BitsOf(f16c[c]), BitsOf(b[c])) << uv.x << "," << uv.y << " channel " << c << " (F16C)";
        }
        // The span form (eight lanes where the processor has AVX2), in runs of every length from
        // one to a whole chunk, so that each coordinate lands in every lane and in partial groups.
        // Then the same coordinates read in place, a record of four floats apart, in one run; and
        // as lanes (u and v apart, the last pixel's repeated up to the next eight), in the same runs.
        std::vector<metal::float4> spans(uvs.size()), strided(uvs.size()), planar(uvs.size());
        for (size_t i = 0, n = 1; i < uvs.size(); i += n, n = n % metal::abi::kFragmentChunk + 1) {
            const uint32_t run = static_cast<uint32_t>(std::min(n, uvs.size() - i));
            reframe_shader::SamplePictureSpan(
                view, run, [&](uint32_t k) { return uvs[i + k].data; }, &spans[i]);
            alignas(32) float u[metal::abi::kFragmentChunk + 8], v[metal::abi::kFragmentChunk + 8];
            for (uint32_t k = 0; k < (run + 7) / 8 * 8; ++k) {
                u[k] = uvs[i + std::min(k, run - 1)].x;
                v[k] = uvs[i + std::min(k, run - 1)].y;
            }
            reframe_shader::SamplePicturePlanar(view, run, u, v, &planar[i]);
        }
        std::vector<float> records(4 * uvs.size(), -7.0f);
        for (size_t i = 0; i < uvs.size(); ++i) std::memcpy(&records[4 * i], uvs[i].data, 8);
        reframe_shader::SamplePictureStrided(view, static_cast<uint32_t>(uvs.size()), records.data(), 4,
                                             strided.data());
        for (size_t i = 0; i < uvs.size(); ++i) {
            for (int c = 0; c < 4; ++c) ASSERT_EQ(BitsOf(strided[i][c]), BitsOf(spans[i][c])) << "record " << i;
            for (int c = 0; c < 4; ++c) ASSERT_EQ(BitsOf(planar[i][c]), BitsOf(spans[i][c])) << "lanes " << i;
            const metal::float4 b =
                format == MTL::PixelFormatRGBA32Float
                    ? reframe_shader::SampleEquirectReference<metal::fmt::RGBA32Float>(view, uvs[i])
                    : reframe_shader::SampleEquirectReference<metal::fmt::RGBA16Float>(view, uvs[i]);
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(BitsOf(spans[i][c]), BitsOf(b[c]))
                    << uvs[i].x << "," << uvs[i].y << " channel " << c << " (span)";
        }
    }
}

// A picture one texel wide (both columns of a row are that texel) through the span form.
TEST_F(ReframeRenderer, EquirectSamplerSpanOnAPictureOneTexelWide) {
    for (MTL::PixelFormat format : {MTL::PixelFormatRGBA32Float, MTL::PixelFormatRGBA16Float}) {
        const std::vector<float> px = {0.25f, 0.5f, 0.75f, 1.0f, 0.0f, 1.0f, 0.5f, 0.5f, 1.0f, 0.0f, 0.25f, 1.0f};
        MTL::TexturePtr tex = TextureOf(device, format, 1, 3, px);
        const metal::texture2d view = tex->shaderView();
        std::vector<float> uv;
        for (int i = 0; i < 20; ++i) uv.insert(uv.end(), {i * 0.13f - 0.6f, i * 0.07f - 0.2f});
        std::vector<metal::float4> out(uv.size() / 2);
        reframe_shader::SamplePictureRun(view, static_cast<uint32_t>(out.size()), uv.data(), out.data());
        for (size_t i = 0; i < out.size(); ++i) {
            const metal::float2 at(uv[2 * i], uv[2 * i + 1]);
            const metal::float4 want = format == MTL::PixelFormatRGBA32Float
                                           ? reframe_shader::SampleEquirectReference<metal::fmt::RGBA32Float>(view, at)
                                           : reframe_shader::SampleEquirectReference<metal::fmt::RGBA16Float>(view, at);
            for (int c = 0; c < 4; ++c) EXPECT_EQ(BitsOf(out[i][c]), BitsOf(want[c])) << i;
        }
    }
}

// The inline 16-bit texel load against the scalar conversion, over every half.
TEST(ReframeHalfTexels, EveryHalfLoadsAsTheScalarConversion) {
    for (uint32_t bits = 0; bits < 65536; bits += 4) {
        const uint16_t texel[4] = {uint16_t(bits), uint16_t(bits + 1), uint16_t(bits + 2), uint16_t(bits + 3)};
        const metal::float4 got = metal::fmt::load<metal::fmt::RGBA16Float>(reinterpret_cast<const uint8_t*>(texel));
        for (int c = 0; c < 4; ++c)
            ASSERT_EQ(BitsOf(got[c]), BitsOf(metal::halfBitsToFloat(texel[c]))) << std::hex << texel[c];
    }
}

// ---- rendering through the GPU filter ---------------------------------------------------------

constexpr int kInW = 256, kInH = 128;

std::vector<float> CoordinatePicture(int w, int h) {
    std::vector<float> px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = (x + 0.5f) / w;
            p[1] = (y + 0.5f) / h;
            p[2] = 0.5f;
            p[3] = 1.0f;
        }
    return px;
}

struct Image {
    int w = 0, h = 0;
    std::vector<float> px;
    const float* at(int x, int y) const { return &px[(static_cast<size_t>(y) * w + x) * 4]; }
    bool black(int x, int y) const { return at(x, y)[0] == 0 && at(x, y)[1] == 0 && at(x, y)[2] == 0; }
};

double CircularDiff(double a, double b) {
    double d = std::fmod(a - b + 10.5, 1.0) - 0.5;
    return std::fabs(d);
}

class ReframeFilter : public ReframeRenderer {
protected:
    void SetUp() override {
        host.layerWidth = kInW;
        host.layerHeight = kInH;
        ASSERT_EQ(host.Setup(), PF_Err_NONE);
        ASSERT_EQ(host.GpuStartup(), suiteError_NoError);
        ASSERT_EQ(host.CreateInstance(), suiteError_NoError);
        host.renderParams = PrGPUFilterRenderParams{};
        host.renderParams.inRenderWidth = 1920;
        host.renderParams.inRenderHeight = 1080;
        host.renderParams.inDownsampleFactorX = 6;
        host.renderParams.inDownsampleFactorY = 6;
        host.renderParams.inQuality = kPrRenderQuality_High;
    }
    PPixHand Input(PrPixelFormat format = PrPixelFormat_GPU_BGRA_4444_32f) {
        PPixHand in = host.NewFrame(format, kInW, kInH);
        const auto pic = CoordinatePicture(kInW, kInH);
        host.UploadFrame(in, pic.data());
        return in;
    }
    // Renders one frame and reads the output back.
    Image Render(PPixHand in, prSuiteError* result = nullptr) {
        PPixHand out = nullptr;
        const prSuiteError r = host.Render(in, &out);
        if (result) *result = r;
        Image img;
        if (r != suiteError_NoError || !out) return img;
        img.w = host.frameWidth(out);
        img.h = host.frameHeight(out);
        img.px = host.DownloadFrame(out);
        host.DisposeFrame(out);
        return img;
    }
    void SetView(int resolution, double pan, double tilt, double roll, double fov, double eyez) {
        host.param(REFRAME_RESOLUTION).u.pd.value = resolution;
        host.param(REFRAME_PAN).u.ad.value = static_cast<PF_Fixed>(std::lround(pan * 65536));
        host.param(REFRAME_TILT).u.ad.value = static_cast<PF_Fixed>(std::lround(tilt * 65536));
        host.param(REFRAME_ROLL).u.ad.value = static_cast<PF_Fixed>(std::lround(roll * 65536));
        host.param(REFRAME_FOV).u.fd.value = static_cast<PF_Fixed>(std::lround(fov * 65536));
        host.param(REFRAME_EYEZ).u.fd.value = static_cast<PF_Fixed>(std::lround(eyez * 65536));
    }
    void SetSource(double pan, double tilt, double roll) {
        host.param(REFRAME_SOURCE_PAN).u.ad.value = static_cast<PF_Fixed>(std::lround(pan * 65536));
        host.param(REFRAME_SOURCE_TILT).u.ad.value = static_cast<PF_Fixed>(std::lround(tilt * 65536));
        host.param(REFRAME_SOURCE_ROLL).u.ad.value = static_cast<PF_Fixed>(std::lround(roll * 65536));
    }

    EffectHost host{&EffectMain, &xGPUFilterEntry};
};

struct CentreCase {
    double pan, sourcePan, tilt, sourceTilt;
};

class ReframeViewCentre : public ReframeFilter, public ::testing::WithParamInterface<CentreCase> {};

TEST_P(ReframeViewCentre, ShowsThePannedAndTiltedPoint) {
    const CentreCase c = GetParam();
    SetView(1, c.pan, c.tilt, 0, 60, 0.0);
    SetSource(c.sourcePan, c.sourceTilt, 0);
    prSuiteError r;
    const Image img = Render(Input(), &r);
    ASSERT_EQ(r, suiteError_NoError);
    ASSERT_EQ(img.w, 320);
    ASSERT_EQ(img.h, 180);
    // The centre of the view lies between the four middle pixels: average them.
    double u = 0, v = 0;
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            u += img.at(159 + dx, 89 + dy)[0] / 4;
            v += img.at(159 + dx, 89 + dy)[1] / 4;
        }
    const double wantU = 0.5 - (c.pan + c.sourcePan) / 360.0;
    const double wantV = 0.5 - (c.tilt + c.sourceTilt) / 180.0;
    EXPECT_LT(CircularDiff(u, wantU), 0.004) << u << " vs " << wantU;
    EXPECT_NEAR(v, wantV, 0.006);
}

INSTANTIATE_TEST_SUITE_P(Angles, ReframeViewCentre,
                         ::testing::Values(CentreCase{0, 0, 0, 0}, CentreCase{30, 0, 0, 0}, CentreCase{-100, 0, 0, 0},
                                           CentreCase{20, 40, 0, 0}, CentreCase{0, 0, 30, 0},
                                           CentreCase{0, 0, -20, -25}, CentreCase{45, -90, 15, 10}));

TEST_F(ReframeFilter, UprightAndUnmirrored) {
    SetView(1, 0, 0, 0, 60, 0.0);
    const Image img = Render(Input());
    ASSERT_EQ(img.w, 320);
    EXPECT_GT(img.at(300, 90)[0], img.at(20, 90)[0]);    // right of the view: larger u
    EXPECT_LT(img.at(160, 10)[1], img.at(160, 170)[1]);  // top of the view: smaller v
}

TEST_F(ReframeFilter, CrystalBallDisc) {
    // Custom 320 x 320 view; the preset gives FOV 75 and the eye at 1.8 radii.
    host.param(REFRAME_CUSTOM).u.td.x_value = 320 << 16;
    host.param(REFRAME_CUSTOM).u.td.y_value = 320 << 16;
    host.param(REFRAME_RESOLUTION).u.pd.value = kResolutionCustom;
    ASSERT_EQ(host.UserSetPopup(REFRAME_PROJECTION, kProjectionCrystalBall), PF_Err_NONE);
    host.renderParams.inRenderWidth = host.renderParams.inRenderHeight = 320;
    host.renderParams.inDownsampleFactorX = host.renderParams.inDownsampleFactorY = 1;
    const Image img = Render(Input());
    ASSERT_EQ(img.w, 320);
    const double r = std::tan(std::asin(1 / 1.8)) / std::tan(75.0 / 2 * kPi / 180) * 160;
    for (int sign : {-1, 1}) {
        EXPECT_FALSE(img.black(160 + sign * static_cast<int>(r - 3), 160)) << r;
        EXPECT_TRUE(img.black(160 + sign * static_cast<int>(r + 3), 160)) << r;
        EXPECT_FALSE(img.black(160, 160 + sign * static_cast<int>(r - 3)));
        EXPECT_TRUE(img.black(160, 160 + sign * static_cast<int>(r + 3)));
    }
    EXPECT_TRUE(img.black(5, 5));
}

TEST_F(ReframeFilter, AsteroidHorizon) {
    host.param(REFRAME_CUSTOM).u.td.x_value = 320 << 16;
    host.param(REFRAME_CUSTOM).u.td.y_value = 320 << 16;
    host.param(REFRAME_RESOLUTION).u.pd.value = kResolutionCustom;
    ASSERT_EQ(host.UserSetPopup(REFRAME_PROJECTION, kProjectionAsteroid), PF_Err_NONE);
    ASSERT_EQ(host.param(REFRAME_TILT).u.ad.value, static_cast<PF_Fixed>(0xFFA60000));
    host.renderParams.inRenderWidth = host.renderParams.inRenderHeight = 320;
    host.renderParams.inDownsampleFactorX = host.renderParams.inDownsampleFactorY = 1;
    const Image img = Render(Input());
    ASSERT_EQ(img.w, 320);
    // The nadir in the middle; the horizon (v = 0.5) seen 45 degrees off the axis from the eye on
    // the sphere: radius tan 45 / tan 69 of the half height.
    EXPECT_GT(img.at(160, 160)[1], 0.97);
    const double want = 1.0 / std::tan(69.0 * kPi / 180) * 160;
    for (int dir : {-1, 1}) {
        int crossing = -1;
        for (int d = 1; d < 160; ++d)
            if (img.at(160 + dir * d, 160)[1] < 0.5f) {
                crossing = d;
                break;
            }
        EXPECT_NEAR(crossing, want, 2.5) << dir;
    }
}

TEST_F(ReframeFilter, PortraitViewIsPillarboxedInALandscapeFrame) {
    SetView(2, 0, 0, 0, 90, 0.6);  // 1080 x 1920 view, 1920 x 1080 render, downsample 6
    const Image img = Render(Input());
    ASSERT_EQ(img.w, 320);
    ASSERT_EQ(img.h, 180);
    for (int y : {0, 90, 179}) {
        EXPECT_TRUE(img.black(69, y));
        EXPECT_FALSE(img.black(70, y));
        EXPECT_FALSE(img.black(249, y));
        EXPECT_TRUE(img.black(250, y));
    }
}

TEST_F(ReframeFilter, HalfFloatMatchesFloat) {
    SetView(1, 25, 10, 5, 70, 0.6);
    const Image full = Render(Input(PrPixelFormat_GPU_BGRA_4444_32f));
    PPixHand in16 = Input(PrPixelFormat_GPU_BGRA_4444_16f);
    PPixHand out = nullptr;
    ASSERT_EQ(host.Render(in16, &out), suiteError_NoError);
    EXPECT_EQ(host.frameFormat(out), PrPixelFormat_GPU_BGRA_4444_16f);
    const auto half = host.DownloadFrame(out);
    ASSERT_EQ(half.size(), full.px.size());
    double maxDiff = 0;
    for (size_t i = 0; i < half.size(); ++i) maxDiff = std::max(maxDiff, std::fabs(double(half[i]) - full.px[i]));
    EXPECT_LT(maxDiff, 2e-3);
}

TEST_F(ReframeFilter, OriginalGivesThePictureBackAtZeroAngles) {
    host.param(REFRAME_RESOLUTION).u.pd.value = kResolutionOriginal;
    // A downsampled render: the output still has the input frame's own size.
    host.renderParams.inDownsampleFactorX = host.renderParams.inDownsampleFactorY = 0.5f;
    PPixHand in = Input();
    const auto before = host.DownloadFrame(in);
    const Image img = Render(in);
    ASSERT_EQ(img.w, kInW);
    ASSERT_EQ(img.h, kInH);
    double maxDiff = 0;
    for (size_t i = 0; i < before.size(); ++i) maxDiff = std::max(maxDiff, std::fabs(double(img.px[i]) - before[i]));
    EXPECT_LT(maxDiff, 1e-3);
    EXPECT_EQ(host.DownloadFrame(in), before);  // the input frame is never written
}

TEST_F(ReframeFilter, OriginalSourcePanOfHalfATurnShiftsByHalfTheWidth) {
    host.param(REFRAME_RESOLUTION).u.pd.value = kResolutionOriginal;
    SetSource(180, 0, 0);
    PPixHand in = Input();
    const auto pic = host.DownloadFrame(in);
    const Image img = Render(in);
    ASSERT_EQ(img.w, kInW);
    double maxDiff = 0;
    for (int y = 0; y < kInH; ++y)
        for (int x = 0; x < kInW; ++x)
            for (int c = 0; c < 3; ++c)
                maxDiff =
                    std::max(maxDiff, std::fabs(double(img.at(x, y)[c]) -
                                                pic[(static_cast<size_t>(y) * kInW + (x + kInW / 2) % kInW) * 4 + c]));
    EXPECT_LT(maxDiff, 1e-3);
}

TEST_F(ReframeFilter, OriginalSourceAnglesMoveThePictureAsTheViewDoes) {
    // The point a source pan (or a source tilt) brings to the centre of the re-oriented picture is
    // the one the same pan (tilt) brings to the centre of the sphere view. (Together they differ:
    // the re-orientation tilts about a fixed axis after panning.)
    host.param(REFRAME_RESOLUTION).u.pd.value = kResolutionOriginal;
    struct Case {
        double pan, tilt;
    };
    for (const Case c : {Case{70, 0}, Case{-120, 0}, Case{0, 25}, Case{0, -40}}) {
        SetSource(c.pan, c.tilt, 0);
        const Image img = Render(Input());
        ASSERT_EQ(img.w, kInW);
        double u = 0, v = 0;
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) {
                u += img.at(kInW / 2 - 1 + dx, kInH / 2 - 1 + dy)[0] / 4;
                v += img.at(kInW / 2 - 1 + dx, kInH / 2 - 1 + dy)[1] / 4;
            }
        EXPECT_LT(CircularDiff(u, 0.5 - c.pan / 360.0), 0.005) << c.pan << " " << c.tilt;
        EXPECT_NEAR(v, 0.5 - c.tilt / 180.0, 0.008) << c.pan << " " << c.tilt;
    }
}

// Reading frames into one reused vector: each read gives exactly that frame's pixels, whether the
// vector held a larger frame, a smaller one of the other format, or no frame is found.
TEST_F(ReframeFilter, DownloadIntoAReusedVectorGivesEachFrameExactly) {
    PPixHand big = Input(), half = Input(PrPixelFormat_GPU_BGRA_4444_16f);
    PPixHand small = host.NewFrame(PrPixelFormat_GPU_BGRA_4444_32f, 3, 2);
    const std::vector<float> pixels = {0.1f, 0.2f, 0.3f, 1, 0.4f,  0.5f, 0.6f,  1, 0.7f, 0.8f, 0.9f, 1,
                                       1.0f, 0.0f, 0.5f, 0, 0.25f, 0.5f, 0.75f, 1, 0.0f, 0.0f, 0.0f, 1};
    host.UploadFrame(small, pixels.data());
    std::vector<float> reused;
    for (PPixHand f : {big, small, half, big}) {
        host.DownloadFrame(f, &reused);
        EXPECT_EQ(reused, host.DownloadFrame(f));
        EXPECT_EQ(reused.size(), size_t(host.frameWidth(f)) * host.frameHeight(f) * 4);
    }
    host.DownloadFrame(small, &reused);
    EXPECT_EQ(reused, pixels);
    host.DownloadFrame(nullptr, &reused);
    EXPECT_TRUE(reused.empty());
}

TEST_F(ReframeFilter, MissingInputTextureIsAnErrorAndMakesNoFrame) {
    host.framesWithoutData = true;
    PPixHand in = Input();
    host.framesWithoutData = false;
    SetView(1, 0, 0, 0, 60, 0.6);
    const int frames = host.liveFrames();
    PPixHand out = nullptr;
    EXPECT_EQ(host.Render(in, &out), suiteError_Fail);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(host.liveFrames(), frames);
    EXPECT_EQ(host.Render(nullptr, &out), suiteError_Fail);
    host.refuseFrames = true;
    EXPECT_EQ(host.Render(Input(), &out), suiteError_Fail);
}

// Memory refused while the filter renders (here the address space held to what the process has, when
// "Original" first needs its renderer: mesh, buffers, draw memory) is answered with the memory error,
// which the host names with the limit, and no frame is handed out or kept. Before, a refusal thrown
// from a draw was "a failure and no reason", and a renderer made without its mesh drew the clear
// colour alone: a black frame handed out as a success. Once memory is there again, the next frame
// is the picture. In a process of its own (the limit and the worker pool are the process's).
TEST_F(ReframeFilter, MemoryRefusedDuringARenderIsTheMemoryErrorAndNoFrame) {
    if (addresschecker::kOn) GTEST_SKIP() << "the address checker's memory cannot live under an address-space limit";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [this]() -> int {
        SetView(1, 0, 0, 0, 60, 0.0);
        if (Render(Input()).w == 0) return 2;  // the view's renderer, the worker pool, the frames
        // The output frame at "Original" (the input's size) comes from the host's pool.
        host.DisposeFrame(Input());
        PPixHand in = Input();
        const auto picture = host.DownloadFrame(in);
        host.param(REFRAME_RESOLUTION).u.pd.value = kResolutionOriginal;
        if (!memorylimit::leaveRoom(rlim_t(1) << 20)) return 3;
        const int frames = host.liveFrames();
        PPixHand out = nullptr;
        const prSuiteError r = host.Render(in, &out);
        const rlimit lifted{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_AS, &lifted);
        if (r != suiteError_OutOfMemory) return r == suiteError_NoError ? 4 : 5;
        if (out || host.liveFrames() != frames) return 6;
        const Image img = Render(in);
        if (img.w != kInW || img.h != kInH) return 7;
        for (size_t i = 0; i < picture.size(); ++i)
            if (std::fabs(img.px[i] - picture[i]) > 1e-3) return 8;
        return 0;
    };
    EXPECT_EXIT(std::exit(run()), ::testing::ExitedWithCode(0), "")
        << "2: no first frame; 3: no limit set; 4: a frame handed out; 5: another error; 6: a frame kept; "
           "7: no frame after; 8: another picture after";
}

TEST_F(ReframeFilter, CustomSizeOfZeroFallsBackToTheRenderSize) {
    host.param(REFRAME_RESOLUTION).u.pd.value = kResolutionCustom;
    host.param(REFRAME_CUSTOM).u.td.x_value = 0;
    host.param(REFRAME_CUSTOM).u.td.y_value = 0;
    host.param(REFRAME_FOV).u.fd.value = 60 << 16;
    const Image img = Render(Input());
    ASSERT_EQ(img.w, 320);
    for (float f : img.px) ASSERT_FALSE(std::isnan(f));
    EXPECT_FALSE(img.black(0, 0));
    EXPECT_FALSE(img.black(319, 179));
}

TEST_F(ReframeFilter, CustomViewIsNotDividedByTheDownsampleFactors) {
    // The point (128, 64) of the 256 x 128 input is half its size: a 128 x 64 view, centred in the
    // 256 x 128 target that a 512 x 256 render at factor 2 gives.
    host.param(REFRAME_RESOLUTION).u.pd.value = kResolutionCustom;
    host.param(REFRAME_CUSTOM).u.td.x_value = 128 << 16;
    host.param(REFRAME_CUSTOM).u.td.y_value = 64 << 16;
    host.param(REFRAME_FOV).u.fd.value = 60 << 16;
    host.renderParams.inDownsampleFactorX = host.renderParams.inDownsampleFactorY = 2;
    host.renderParams.inRenderWidth = 512;
    host.renderParams.inRenderHeight = 256;
    const Image img = Render(Input());
    ASSERT_EQ(img.w, 256);
    ASSERT_EQ(img.h, 128);
    EXPECT_TRUE(img.black(63, 64));
    EXPECT_FALSE(img.black(64, 64));
    EXPECT_FALSE(img.black(191, 64));
    EXPECT_TRUE(img.black(192, 64));
    EXPECT_TRUE(img.black(128, 31));
    EXPECT_FALSE(img.black(128, 32));
}

TEST_F(ReframeRenderer, MissingPipelineLeavesTheClearColour) {
    // One state missing, the rest in place: the pass only clears.
    auto sphere = PanoSphere::initWithDevice(device, queue);
    sphere->setupVertex();
    sphere->setPipelineStateF32(nullptr);
    MTL::TextureDescriptor d = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatRGBA32Float, 8, 8, false);
    d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageRenderTarget);
    MTL::TexturePtr in = device->newTextureWithDescriptor(d);
    MTL::TexturePtr out = device->newTextureWithDescriptor(d);
    sphere->updateViewportRect({0, 0, 8, 8});
    sphere->updateFov(60);
    sphere->renderInTexture(in, out, false);
    float px[4];
    out->getBytes(px, 16 * 8, MTL::Region::Make2D(3, 3, 1, 1), 0);
    EXPECT_EQ(px[0], 0.f);
    EXPECT_EQ(px[3], 1.f);
}

// ---- drawing from the picture-coordinate map ----------------------------------------------------

struct MapCase {
    const char* name;
    bool cylinder;
    float pan, tilt, roll, fov, eyez;
    int w, h;
    ViewportRect viewport;
};

class ReframeMap : public ReframeRenderer, public ::testing::WithParamInterface<MapCase> {
protected:
    // A picture of random texels (a subnormal among them: the draw flushes it to zero).
    MTL::TexturePtr Picture(MTL::PixelFormat format, uint32_t seed) {
        const int w = 96, h = 48;
        std::vector<float> px(w * h * 4);
        for (float& v : px) v = ((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f;
        px[4 * (w * 20 + 40)] = 1e-40f;
        return TextureOf(device, format, w, h, px);
    }
    // Draws one frame into a new texture of the given size and returns its bytes.
    std::vector<uint8_t> Draw(const MTL::TexturePtr& in, int w, int h) {
        const bool is16f = in->pixelFormat() == MTL::PixelFormatRGBA16Float;
        MTL::TextureDescriptor d = MTL::TextureDescriptor::texture2DDescriptor(in->pixelFormat(), w, h, false);
        d.setUsage(MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
        MTL::TexturePtr out = device->newTextureWithDescriptor(d);
        render(in, out, is16f);
        const size_t rowBytes = static_cast<size_t>(w) * (is16f ? 8 : 16);
        std::vector<uint8_t> bytes(rowBytes * h);
        out->getBytes(bytes.data(), rowBytes, MTL::Region::Make2D(0, 0, w, h), 0);
        return bytes;
    }
    std::function<void(const MTL::TexturePtr&, const MTL::TexturePtr&, bool)> render;
};

TEST_P(ReframeMap, RepeatedFramesAreDrawnFromTheMapBitForBit) {
    const MapCase c = GetParam();
    using Road = ReframeView::Road;
    for (MTL::PixelFormat format : {MTL::PixelFormatRGBA32Float, MTL::PixelFormatRGBA16Float}) {
        SCOPED_TRACE(format);
        std::shared_ptr<ReframeView> view;
        std::shared_ptr<PanoSphere> sphere;
        if (c.cylinder) {
            auto cyl = PanoCylinder::initWithDevice(device, queue);
            cyl->setupVertex();
            render = [cyl](const MTL::TexturePtr& in, const MTL::TexturePtr& out, bool h) {
                cyl->renderInTexture(in, out, h);
            };
            view = cyl;
        } else {
            sphere = PanoSphere::initWithDevice(device, queue);
            sphere->setupVertex();
            sphere->updateFov(c.fov);
            sphere->updateEyez(c.eyez);
            render = [sphere](const MTL::TexturePtr& in, const MTL::TexturePtr& out, bool h) {
                sphere->renderInTexture(in, out, h);
            };
            view = sphere;
        }
        view->updateViewportRect(c.viewport);
        view->updatePan(c.pan);
        view->updateTilt(c.tilt);
        view->updateRoll(c.roll);
        const MTL::TexturePtr a = Picture(format, 1), b = Picture(format, 2);

        const auto mesh = Draw(a, c.w, c.h);
        EXPECT_EQ(view->lastRoad(), Road::Mesh);
        EXPECT_EQ(Draw(a, c.w, c.h), mesh);
        EXPECT_EQ(view->lastRoad(), Road::Record);
        // The map holds coordinates, not colours: a new picture is sampled afresh.
        const auto fromMap = Draw(b, c.w, c.h);
        EXPECT_EQ(view->lastRoad(), Road::Map);
        EXPECT_NE(fromMap, mesh);
        view->invalidateMap();
        EXPECT_EQ(Draw(b, c.w, c.h), fromMap);
        EXPECT_EQ(view->lastRoad(), Road::Mesh);

        // Any change of the parameters or of the output's size draws from the mesh again.
        Draw(b, c.w, c.h);
        ASSERT_EQ(view->lastRoad(), Road::Record);
        view->updatePan(c.pan + 0.01f);
        Draw(b, c.w, c.h);
        EXPECT_EQ(view->lastRoad(), Road::Mesh);
        view->updatePan(c.pan);
        for (int i = 0; i < 3; ++i) Draw(b, c.w, c.h);
        ASSERT_EQ(view->lastRoad(), Road::Map);
        Draw(b, c.w + 1, c.h);
        EXPECT_EQ(view->lastRoad(), Road::Mesh);
        if (sphere) {
            Draw(b, c.w + 1, c.h);
            sphere->updateEyez(c.eyez + 0.01f);
            Draw(b, c.w + 1, c.h);
            EXPECT_EQ(view->lastRoad(), Road::Mesh);
        }
    }
}

// The sphere view draws only the triangles it can see: its pixels against the whole mesh drawn by
// hand with the same pipeline and uniforms, bit for bit, for views with every clip plane in play
// (eye inside, on and outside the sphere, rolled, a viewport narrower than the output).
class ReframeCulledSphere : public ReframeMap {};

TEST_P(ReframeCulledSphere, GivesTheWholeMeshPixels) {
    const MapCase c = GetParam();
    for (MTL::PixelFormat format : {MTL::PixelFormatRGBA32Float, MTL::PixelFormatRGBA16Float}) {
        SCOPED_TRACE(format);
        auto sphere = PanoSphere::initWithDevice(device, queue);
        sphere->setupVertex();
        sphere->updateFov(c.fov);
        sphere->updateEyez(c.eyez);
        sphere->updateViewportRect(c.viewport);
        sphere->updatePan(c.pan);
        sphere->updateTilt(c.tilt);
        sphere->updateRoll(c.roll);
        const MTL::TexturePtr in = Picture(format, 3);
        render = [&](const MTL::TexturePtr& pic, const MTL::TexturePtr& out, bool h) {
            const SphereUniforms u = sphere->uniforms();
            EncodeReframePass(queue, out, c.viewport, [&](const MTL::RenderCommandEncoderPtr& encoder) {
                encoder->setRenderPipelineState(h ? sphere->pipelineStateF16() : sphere->pipelineStateF32());
                encoder->setFragmentTexture(pic, 0);
                encoder->setFrontFacingWinding(MTL::WindingClockwise);
                encoder->setCullMode(MTL::CullModeBack);
                encoder->setVertexBuffer(sphere->vertices(), 0, 0);
                encoder->setVertexBuffer(sphere->textures(), 0, 1);
                encoder->setVertexBytes(&u, sizeof(u), 2);
                encoder->drawIndexedPrimitives(MTL::PrimitiveTypeTriangle, sphere->numIndices(), MTL::IndexTypeUInt32,
                                               sphere->indices(), 0);
            });
        };
        const auto whole = Draw(in, c.w, c.h);
        render = [&](const MTL::TexturePtr& pic, const MTL::TexturePtr& out, bool h) {
            sphere->renderInTexture(pic, out, h);
        };
        EXPECT_EQ(Draw(in, c.w, c.h), whole);
        EXPECT_EQ(sphere->lastRoad(), ReframeView::Road::Mesh);
        // From inside the sphere part of it is behind the eye (from outside all of it is in view).
        if (c.eyez < 1.0f) {
            EXPECT_LT(sphere->cullToView(sphere->uniforms()), sphere->numIndices() / 2);
        }
    }
}

const MapCase kSphereViews[] = {
    {"Wide", false, 30, 10, 5, 100, 0.6f, 64, 48, {0, 0, 64, 48}},
    // Corners no triangle covers keep the clear colour.
    {"CrystalBall", false, -40, 20, 0, 75, 1.8f, 64, 64, {0, 0, 64, 64}},
    {"Pillarboxed", false, 0, 0, 0, 90, 0.6f, 64, 36, {20, 0, 24, 36}},
    {"Asteroid", false, 0, -90, 0, 138, 1.0f, 64, 64, {0, 0, 64, 64}},
    {"RolledNarrow", false, 170, -35, 40, 30, 0.2f, 96, 64, {8, 0, 72, 64}},
};
std::string CaseName(const ::testing::TestParamInfo<MapCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Views, ReframeMap,
    ::testing::Values(kSphereViews[0], kSphereViews[1], kSphereViews[2], kSphereViews[3], kSphereViews[4],
                      MapCase{"Original", true, 20, -30, 10, 0, 0, 96, 48, {0, 0, 96, 48}},
                      // Rows that end part way through a run of the map's kernel.
                      MapCase{"OriginalOddSize", true, -75, 15, -20, 0, 0, 101, 47, {0, 0, 101, 47}},
                      MapCase{"NarrowView", false, 10, 5, 0, 70, 0.0f, 13, 9, {0, 0, 13, 9}}),
    CaseName);
INSTANTIATE_TEST_SUITE_P(Views, ReframeCulledSphere, ::testing::ValuesIn(kSphereViews), CaseName);

// ---- instance life ------------------------------------------------------------------------------

TEST_F(ReframeRenderer, EntryAnswersStartupAndShutdown) {
    PrGPUFilter f{};
    PrGPUFilterInfo info{};
    csSDK_int32 index = -1;
    EXPECT_EQ(xGPUFilterEntry(2, &index, 1, nullptr, &f, &info), suiteError_NoError);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(info.outInterfaceVersion, 2u);
    EXPECT_NE(f.Render, nullptr);
    index = 1;
    EXPECT_EQ(xGPUFilterEntry(2, &index, 1, nullptr, &f, &info), suiteError_InvalidParms);
    EXPECT_EQ(xGPUFilterEntry(2, &index, 0, nullptr, nullptr, nullptr), suiteError_NoError);
}

struct DeviceCase {
    PrGPUDeviceFramework framework;
    csSDK_uint32 index;
    prSuiteError result;
};
class ReframeInstance : public ReframeRenderer, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(ReframeInstance, InitializeByDevice) {
    const DeviceCase c = GetParam();
    EffectHost host(&EffectMain, &xGPUFilterEntry);
    ASSERT_EQ(host.Setup(), PF_Err_NONE);
    ASSERT_EQ(host.GpuStartup(), suiteError_NoError);
    host.framework = c.framework;
    host.deviceIndex = c.index;
    EXPECT_EQ(host.CreateInstance(), c.result);
    EXPECT_EQ(host.hasInstance(), c.result == suiteError_NoError);
    if (host.hasInstance()) {
        PrGPUFilterRenderParams rp{};
        csSDK_int32 q = 0;
        EXPECT_EQ(host.filter.GetFrameDependencies(host.instance(), &rp, &q, nullptr), suiteError_NotImplemented);
        EXPECT_EQ(host.filter.Precompute(host.instance(), &rp, 0, nullptr), suiteError_NotImplemented);
        EXPECT_EQ(host.DisposeInstance(), suiteError_NoError);
    }
    // Whatever the outcome, the instance's suites are all given back.
    for (auto& [name, n] : host.heldSuites) {
        if (name.find("MediaCore") != std::string::npos || name.find("Premiere") != std::string::npos ||
            name.find("Transition") != std::string::npos) {
            EXPECT_EQ(n, name == "MediaCore Sequence Info Suite" ? 1 : 0) << name;
        }
    }
    EXPECT_TRUE(host.misuse.empty());
}

INSTANTIATE_TEST_SUITE_P(Devices, ReframeInstance,
                         ::testing::Values(DeviceCase{PrGPUDeviceFramework_Metal, 0, suiteError_NoError},
                                           DeviceCase{PrGPUDeviceFramework_Metal, 12, suiteError_NoError},
                                           DeviceCase{PrGPUDeviceFramework_Metal, 13, suiteError_Fail},
                                           DeviceCase{PrGPUDeviceFramework_OpenCL, 0, suiteError_NotImplemented},
                                           DeviceCase{PrGPUDeviceFramework_CUDA, 0, suiteError_Fail}));

// Disposing the instance gives back its suites only after the object is gone, so frames it
// disposes on the way go through a suite it still holds.
TEST_F(ReframeFilter, DisposeAfterRenderingUsesNoReleasedSuite) {
    SetView(1, 0, 0, 0, 60, 0.6);
    ASSERT_EQ(Render(Input()).w, 320);
    host.param(REFRAME_RESOLUTION).u.pd.value = kResolutionOriginal;
    ASSERT_EQ(Render(Input()).w, kInW);
    EXPECT_EQ(host.DisposeInstance(), suiteError_NoError);
    EXPECT_TRUE(host.misuse.empty());
    EXPECT_EQ(host.heldSuites["Premiere PPix Suite"], 0);
    EXPECT_EQ(host.heldSuites["MediaCore GPU Device Suite"], 0);
}

}  // namespace
