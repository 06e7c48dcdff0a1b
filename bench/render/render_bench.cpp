// Render passes of the remap road at the shipped sizes: 3840 x 3840 lens frames, the bundle's
// generated remap files, seam strips 7680 x 291, cylinder 3840 x 2160, output 3840 x 1920.
// Each benchmark times one pass per iteration (commit runs the draw on the CPU GPU).
// BM_RotationShading/{0,1}: the rotation pass's shading alone (no rasterizer, no stores) on one
// thread over a 3840 x 1920 output from a 3840 x 2160 cylinder, with the directions interpolated
// along each row as the pass's vertex grid gives them: 0 one pixel per call, 1 the same maths
// four pixels at a time in SSE lanes (the same results to the bit), as the pass's span form runs
// it, 2 eight at a time in AVX2 lanes with the eight-lane sampler (alpha 1), as the span form runs it
// on AVX2 processors. BM_Rotation/1 is the whole pass on one thread, rasterizer and stores included.
// The stabilized road's seam strips (BM_StabilizedSeamStrips, the same lens frames and strips
// through a 240 x 120 grid of lens coordinates of an equidistant 200-degree fisheye pair, with a
// mask of the lens frames' size) and the flat views (BM_FlatView/{0 textured sphere from the
// cylinder, 1 hemisphere of the two lens frames}/threads, into 1920 x 1080).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "render/PanoCylinder.h"
#include "render/PanoPass.h"
#include "render/PanoUtil.h"
#include "render/shaders/PanoShaderMath.h"

namespace {

struct Road {
    PanoContext ctx;
    std::vector<csv_data> remap0, remap1;
    MTL::TexturePtr lens0, lens1, up, down, cylinder, out;
    std::shared_ptr<PanoRectPass> seam, picture, rotate;

    Road() {
        const std::string res = std::string(PANO_BUILD_DIR) + "/PanoramaImporter.bundle/Contents/Resources";
        ctx.mesh_width = 3840;
        ctx.mesh_height = 1920;
        ctx.fisheye_width = 3840;
        ctx.fisheye_height = 3840;
        ctx.downsample_step = 16;
        ctx.fisheye_texture_mode = 1;
        ctx.input_width = 3840;
        ctx.input_height = 3840;
        ctx.mtl_device = MTLCreateSystemDefaultDevice();
        ctx.mtl_cmd_queue = ctx.mtl_device->newCommandQueue();
        ctx.mtl_pixel_format = MTL::PixelFormatBGRA8Unorm;
        ctx.metal_lib_path = res + "/MetalLib/pano.metalLib";
        ctx.resource_path = res + "/Resource";
        ctx.seam_ratio = 0.038f;
        remap0.assign(3840u * 1920u, csv_data{0, 0});
        remap1.assign(3840u * 1920u, csv_data{0, 0});
        PanoUtil::setBinCSVBuf00(remap0.data(), remap1.data(), "", &ctx);
        ctx.remap_00 = remap0.data();
        ctx.remap_01 = remap1.data();
        auto make = [&](uint64_t w, uint64_t h) {
            return PanoUtil::creatTextureWithDevice(ctx.mtl_device, w, h, MTL::PixelFormatBGRA8Unorm);
        };
        lens0 = make(3840, 3840);
        lens1 = make(3840, 3840);
        std::vector<uint8_t> grey(3840u * 3840u * 4, 128);
        lens0->replaceRegion(MTLRegionMake2D(0, 0, 3840, 3840), 0, grey.data(), 3840 * 4);
        lens1->replaceRegion(MTLRegionMake2D(0, 0, 3840, 3840), 0, grey.data(), 3840 * 4);
        up = make(7680, 291);
        down = make(7680, 291);
        cylinder = make(3840, 2160);
        out = make(3840, 1920);
        seam = PanoRectPass::initSeamWithPanoContext(&ctx);
        picture = PanoRectPass::initDownsampleWithPanoContext(&ctx);
        rotate = PanoRectPass::initDownsampleCylinderRotateWithPanoContext(&ctx);
    }
};

Road& road() {
    static Road r;
    return r;
}

// Argument `arg`: worker threads of the CPU GPU (0: all cores).
void threads(const benchmark::State& state, int arg = 0) {
    static const unsigned all = MTL::workerThreadCount();
    MTL::setWorkerThreadCount(state.range(arg) > 0 ? static_cast<unsigned>(state.range(arg)) : all);
}

const _MKMatrix3 kR{{-4.371139e-8f, 0, 1, 0, 1, 0, -1, 0, -4.371139e-8f}};

void BM_SeamStrips(benchmark::State& state) {
    Road& r = road();
    threads(state);
    for (auto _ : state) r.seam->renderSeamToUpSeamTexture(r.up, r.down, r.lens1, r.lens0);
}
BENCHMARK(BM_SeamStrips)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CylinderPicture(benchmark::State& state) {
    Road& r = road();
    threads(state);
    for (auto _ : state) r.picture->renderDownsampleTo(r.cylinder, r.lens1, r.lens0, r.up);
}
BENCHMARK(BM_CylinderPicture)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rotation(benchmark::State& state) {
    Road& r = road();
    threads(state);
    for (auto _ : state) r.rotate->rotateEisCylinderTextureTo(r.out, r.cylinder, kR);
}
BENCHMARK(BM_Rotation)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stabilized road's passes on the road's lens frames.
struct StabilizedRoad {
    Road& r = road();
    PanoContext ctx = r.ctx;  // the passes keep a pointer to it
    MTL::TexturePtr mask, view;
    MTL::BufferPtr tc0, tc1;
    std::shared_ptr<PanoRectPass> seam;
    std::shared_ptr<PanoSpherePass> sphere, hemisphere;

    StabilizedRoad() {
        ctx.innate_meta.wGridForPano = 240;
        ctx.innate_meta.hGridForPano = 120;
        ctx.in_out_type = PanoPipelineTypeCylinderEis;
        seam = PanoRectPass::initEisCpuMaskWithPanoContext(&ctx);
        ctx.in_out_type = PanoPipelineTypePlaneCSV;
        sphere = PanoSpherePass::initUniformSphere(&ctx);
        ctx.in_out_type = PanoPipelineTypePlaneSimple;
        hemisphere = PanoSpherePass::initSimpleHemisphere(&ctx);
        // Lens k looks along +z (k = 1, the upper half) or -z of the cylinder's frame.
        std::vector<float> c[2] = {std::vector<float>(240u * 120u * 2), std::vector<float>(240u * 120u * 2)};
        for (int i = 0; i < 120; ++i)
            for (int j = 0; j < 240; ++j) {
                const pano_cylinder::Dir d = pano_cylinder::directionOfCylinder(j / 239.0, i / 119.0);
                for (int k = 0; k < 2; ++k) {
                    const double z = k ? d.z : -d.z, rho = std::acos(std::fmax(-1.0, std::fmin(1.0, z)));
                    const double phi = std::atan2(d.y, k ? d.x : -d.x), radius = 0.5 * rho / (100.0 * M_PI / 180.0);
                    c[k][2 * (i * 240 + j)] = float(0.5 + radius * std::cos(phi));
                    c[k][2 * (i * 240 + j) + 1] = float(0.5 + radius * std::sin(phi));
                }
            }
        tc0 = r.ctx.mtl_device->newBufferWithBytes(c[0].data(), c[0].size() * 4);
        tc1 = r.ctx.mtl_device->newBufferWithBytes(c[1].data(), c[1].size() * 4);
        auto desc = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatRGBA8Unorm, 3840, 3840, false);
        desc.setUsage(MTL::TextureUsageShaderRead);
        mask = r.ctx.mtl_device->newTextureWithDescriptor(desc);
        std::vector<uint8_t> white(3840u * 3840u * 4, 255);
        mask->replaceRegion(MTLRegionMake2D(0, 0, 3840, 3840), 0, white.data(), 3840 * 4);
        view = PanoUtil::creatTextureWithDevice(r.ctx.mtl_device, 1920, 1080, MTL::PixelFormatBGRA8Unorm);
    }
};

StabilizedRoad& stabilizedRoad() {
    static StabilizedRoad r;
    return r;
}

void BM_StabilizedSeamStrips(benchmark::State& state) {
    StabilizedRoad& s = stabilizedRoad();
    threads(state);
    for (auto _ : state)
        s.seam->renderEisCpuMaskToUpSeamTexture(s.r.up, s.r.down, s.r.lens0, s.r.lens1, s.mask, s.tc0, s.tc1);
}
BENCHMARK(BM_StabilizedSeamStrips)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The renderer's view: a perspective of 100 degrees looking at -z, the model turned about y by 0.3.
PanoMatrixBlock flatViewMatrices() {
    PanoMatrixBlock m{};
    const float f = 1.0f / std::tan(50.0f * 0.017453292519943295f), aspect = 1920.0f / 1080.0f;
    const float nearZ = 0.0005f, farZ = 10.0f;
    m.projection = GLKMatrix4{{f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (farZ + nearZ) / (nearZ - farZ), -1, 0, 0,
                               2 * farZ * nearZ / (nearZ - farZ), 0}};
    m.view = GLKMatrix4{{-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    const float c = std::cos(0.3f), sn = std::sin(0.3f);
    m.model = GLKMatrix4{{c, 0, -sn, 0, 0, 1, 0, 0, sn, 0, c, 0, 0, 0, 0, 1}};
    return m;
}

void BM_FlatView(benchmark::State& state) {
    StabilizedRoad& s = stabilizedRoad();
    threads(state, 1);
    const PanoMatrixBlock m = flatViewMatrices();
    for (auto _ : state) {
        if (state.range(0) == 0)
            s.sphere->renderUniformToTexture(s.view, s.r.cylinder, m);
        else
            s.hemisphere->renderSimpleToTexture(s.view, s.r.lens0, s.r.lens1, m);
    }
}
BENCHMARK(BM_FlatView)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PassCreation(benchmark::State& state) {
    Road& r = road();
    for (auto _ : state) benchmark::DoNotOptimize(PanoRectPass::initDownsampleWithPanoContext(&r.ctx));
}
BENCHMARK(BM_PassCreation)->Unit(benchmark::kMillisecond)->UseRealTime();

// One cell of 16 pixels of BM_RotationShading/2: the eight-lane maths and sampler (AVX2).
__attribute__((target("avx2"))) void cellEight(const metal::texture2d& cylinder, const metal::float3x3& m,
                                               metal::float3 a0, metal::float3 aX, metal::float4* out) {
    constexpr metal::sampler equirect(metal::filter::linear, metal::s_address::repeat, metal::t_address::clamp_to_edge);
    for (uint32_t i = 0; i < 16; i += 8) {
        const __m256 fi = _mm256_setr_ps(float(i), float(i + 1), float(i + 2), float(i + 3), float(i + 4), float(i + 5),
                                         float(i + 6), float(i + 7));
        auto lane = [&](float a, float d) __attribute__((target("avx2"))) {
            return _mm256_add_ps(_mm256_set1_ps(a), _mm256_mul_ps(_mm256_set1_ps(d), fi));
        };
        __m256 s, t;
        pano_shader_math::cylinderCoords8(&m, lane(a0.x, aX.x), lane(a0.y, aX.y), lane(a0.z, aX.z), s, t);
        metal::texture2d::Taps8x8 taps;
        cylinder.taps8x8(equirect, s, t, taps);
        cylinder.fetch8x8(taps, out + i, 8, true);
    }
}

void BM_RotationShading(benchmark::State& state) {
    using namespace pano_shader_math;
    constexpr uint32_t kW = 3840, kH = 1920, kCw = 3840, kCh = 2160, kCell = 16;
    std::vector<uint8_t> texels(size_t(kCw) * kCh * 4);
    std::mt19937 rng(3);
    for (uint8_t& b : texels) b = uint8_t(rng());
    metal::texture2d cylinder;
    cylinder.data = texels.data();
    cylinder.width = kCw;
    cylinder.height = kCh;
    cylinder.bytesPerRow = size_t(kCw) * 4;
    cylinder.format = metal::fmt::BGRA8Unorm;
    cylinder.texelBytes = 4;
    const metal::float3x3 m(metal::float3(kR.m[0], kR.m[1], kR.m[2]), metal::float3(kR.m[3], kR.m[4], kR.m[5]),
                            metal::float3(kR.m[6], kR.m[7], kR.m[8]));
    constexpr metal::sampler equirect(metal::filter::linear, metal::s_address::repeat, metal::t_address::clamp_to_edge);
    auto dir = [](uint32_t x, uint32_t y) {
        const float lon = (float(x) / kW - 0.5f) * 2.0f * kPi, lat = (float(y) / kH - 0.5f) * kPi;
        return metal::float3(std::cos(lat) * std::cos(lon), -std::cos(lat) * std::sin(lon), -std::sin(lat));
    };
    const bool lanes = state.range(0) != 0;
    if (state.range(0) == 2 && !metal::hasAvx2()) {
        state.SkipWithError("no AVX2 on this processor");
        return;
    }
    alignas(16) metal::float4 row[kW];
    for (auto _ : state) {
        for (uint32_t y = 0; y < kH; ++y) {
            for (uint32_t x0 = 0; x0 < kW; x0 += kCell) {
                const metal::float3 a0 = dir(x0, y), aX = (dir(x0 + kCell, y) - a0) * (1.0f / kCell);
                if (state.range(0) == 2) {
                    cellEight(cylinder, m, a0, aX, row + x0);
                    continue;
                }
                if (!lanes) {
                    for (uint32_t i = 0; i < kCell; ++i)
                        row[x0 + i] = cylinder.sample(equirect, cylinderCoords(&m, a0 + aX * float(i)));
                    continue;
                }
                for (uint32_t i = 0; i < kCell; i += 4) {
                    const __m128 fi = _mm_setr_ps(float(i), float(i + 1), float(i + 2), float(i + 3));
                    auto lane = [&](float a, float d) {
                        return _mm_add_ps(_mm_set1_ps(a), _mm_mul_ps(_mm_set1_ps(d), fi));
                    };
                    __m128 s, t;
                    cylinderCoords4(&m, lane(a0.x, aX.x), lane(a0.y, aX.y), lane(a0.z, aX.z), s, t);
                    alignas(16) float sv[4], tv[4];
                    _mm_store_ps(sv, s);
                    _mm_store_ps(tv, t);
                    for (int k = 0; k < 4; ++k)
                        row[x0 + i + k] = cylinder.sample(equirect, metal::float2(sv[k], tv[k]));
                }
            }
            benchmark::DoNotOptimize(row);
        }
    }
}
BENCHMARK(BM_RotationShading)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
