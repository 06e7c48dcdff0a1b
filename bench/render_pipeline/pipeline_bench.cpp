// One frame through the renderer at the shipped sizes: 3840 x 3840 lens frames (a smooth
// synthetic scene), the bundle's generated remap files, 3840 x 1920 output. Each iteration is one
// renderToTexture: seam strips, optical-flow stitch, 3840 x 2160 picture and output rotation.
// Arguments: the pipeline type (3 remap road, 4 stabilization-mesh road).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "eis_records_test_support.h"
#include "render/PanoPipeline.h"
#include "render/PanoRendererImpl.h"

namespace {

// Calibration for the context, taken from the test support's synthetic camera so that the
// stabilization road has lens data to work with.
EisArgs::InnateMeta syntheticCalibration() { return eistest::innateOf(eistest::syntheticCamera()); }

// Builds a square BGRA8 lens texture filled on the CPU. Blue is a horizontal sine shifted by seed,
// green is a vertical cosine, red is the low byte of x XOR y, and alpha is opaque. At seed 0,
// pixel (0, 0) gives blue 128, green 228, red 0.
MTL::TexturePtr lensFrame(const MTL::DevicePtr& device, int size, int seed) {
    MTL::TextureDescriptor d =
        MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatBGRA8Unorm, size, size, false);
    d.setUsage(MTL::TextureUsageShaderRead);
    MTL::TexturePtr t = device->newTextureWithDescriptor(d);
    std::vector<uint8_t> px(size_t(size) * size * 4);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            uint8_t* p = &px[(size_t(y) * size + x) * 4];
            // 128 ± 100 keeps both waves within 28..228, so the casts to uint8_t never wrap.
            p[0] = uint8_t(128 + 100 * std::sin((x + seed) * 0.01));
            p[1] = uint8_t(128 + 100 * std::cos(y * 0.013));
            p[2] = uint8_t((x ^ y) & 0xff);
            p[3] = 255;
        }
    // The rows are tightly packed, so the row pitch is size * 4 bytes.
    t->replaceRegion(MTL::Region::Make2D(0, 0, size, size), 0, px.data(), size_t(size) * 4);
    return t;
}

void BM_RenderFrame(benchmark::State& state) {
    const std::string res = std::string(PANO_BUILD_DIR) + "/PanoramaImporter.bundle/Contents/Resources";
    PanoContext ctx;
    ctx.mesh_width = 3840;
    ctx.mesh_height = 1920;
    ctx.fisheye_width = 3840;
    ctx.fisheye_height = 3840;
    ctx.downsample_step = 16;
    ctx.fisheye_texture_mode = 1;
    ctx.input_width = 3840;
    ctx.input_height = 3840;
    ctx.view_rect[2] = 3840;
    ctx.view_rect[3] = 1920;
    ctx.mtl_device = MTLCreateSystemDefaultDevice();
    ctx.mtl_cmd_queue = ctx.mtl_device->newCommandQueue();
    ctx.mtl_pixel_format = MTL::PixelFormatBGRA8Unorm;
    ctx.metal_lib_path = res + "/MetalLib/pano.metalLib";
    ctx.resource_path = res + "/Resource";
    ctx.mask_name = "mask_00.png";
    // The benchmark argument (3 or 4) selects the pipeline type.
    ctx.in_out_type = static_cast<int32_t>(state.range(0));
    ctx.innate_meta = syntheticCalibration();
    // The calibration is flagged ready only when the argument selects PanoPipelineTypeCylinderEis.
    ctx.innate_ready = ctx.in_out_type == PanoPipelineTypeCylinderEis;
    ctx.rolling_shutter_serial = true;
    ctx.seam_ratio = 0.038f;
    auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
    if (!renderer || !renderer->renderPipeline()) {
        state.SkipWithError("no renderer");
        return;
    }
    renderer->setUseStitcher(0);
    MTL::TextureDescriptor d =
        MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatBGRA8Unorm, 3840, 1920, false);
    // The renderer draws into this texture, so it needs write and render-target usage as well as
    // read.
    d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
    const MTL::TexturePtr out = ctx.mtl_device->newTextureWithDescriptor(d);
    // Seeds 0 and 77 give the two lenses different blue waves. Both frames are built before the
    // loop, so only renderToTexture is timed.
    const MTL::TexturePtr a = lensFrame(ctx.mtl_device, 3840, 0), b = lensFrame(ctx.mtl_device, 3840, 77);
    for (auto _ : state) renderer->renderToTexture(out, a, b);
}
// Wall time per frame, once for each pipeline type.
BENCHMARK(BM_RenderFrame)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
