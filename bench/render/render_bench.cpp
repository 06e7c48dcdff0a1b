// Render passes of the remap road at the shipped sizes: 3840 x 3840 lens frames, the bundle's
// generated remap files, seam strips 7680 x 291, cylinder 3840 x 2160, output 3840 x 1920.
// Each benchmark times one pass per iteration (commit runs the draw on the CPU GPU).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "render/PanoPass.h"
#include "render/PanoUtil.h"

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

// Argument: worker threads of the CPU GPU (0: all cores).
void threads(const benchmark::State& state) {
    static const unsigned all = MTL::workerThreadCount();
    MTL::setWorkerThreadCount(state.range(0) > 0 ? static_cast<unsigned>(state.range(0)) : all);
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

void BM_PassCreation(benchmark::State& state) {
    Road& r = road();
    for (auto _ : state) benchmark::DoNotOptimize(PanoRectPass::initDownsampleWithPanoContext(&r.ctx));
}
BENCHMARK(BM_PassCreation)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
