// Speed of the GPU stand-in on the shape of a render pass: a 3840 x 1920 BGRA8 target (cleared,
// then drawn) through an indexed triangle-strip grid of 480 x 240 cells whose texture coordinates
// map each equirectangular grid node into a 360-degree fisheye picture (3840 x 3840 BGRA8),
// sampled bilinearly per pixel.
//
// Reported per run: cpu_ns_per_px (process CPU time, all threads, per output pixel) and
// wall_ns_per_px. The argument is the worker thread count (0: all cores); the speed-up over one
// thread is wall(1) / wall(all). compare_v360.sh sets this against FFmpeg's v360 filter.
// BM_GridPassNoSample draws the same grid with a fragment that samples nothing (it writes its
// texture coordinate): the cost of the stand-in's own per-pixel path.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

#include "metal/Metal.h"

namespace {

constexpr uint32_t kOutW = 3840, kOutH = 1920, kSrc = 3840;
constexpr int kCellsX = 480, kCellsY = 240;
constexpr double kPi = 3.14159265358979323846;

struct Setup {
    MTL::DevicePtr device = MTLCreateSystemDefaultDevice();
    MTL::CommandQueuePtr queue = device->newCommandQueue();
    MTL::RenderPipelineStatePtr pipeline, coordPipeline;
    MTL::BufferPtr positions, texCoords, indices;
    uint32_t indexCount = 0;
    MTL::TexturePtr source, target;

    Setup() {
        std::string error;
        auto lib = device->newLibraryWithFile(GPU_BENCH_LIBRARY, &error);
        if (!lib) return;
        MTL::RenderPipelineDescriptor d;
        d.setVertexFunction(lib->newFunctionWithName("benchGridVertex"));
        d.setFragmentFunction(lib->newFunctionWithName("benchSampleFragment"));
        d.colorAttachments()[0].setPixelFormat(MTL::PixelFormatBGRA8Unorm);
        pipeline = device->newRenderPipelineStateWithDescriptor(d, &error);
        d.setFragmentFunction(lib->newFunctionWithName("benchCoordFragment"));
        coordPipeline = device->newRenderPipelineStateWithDescriptor(d, &error);

        // Grid: node (i, j) at longitude (i / cells - 0.5) 2 pi, latitude (0.5 - j / cells) pi.
        std::vector<metal::float4> pos;
        std::vector<metal::float2> tex;
        for (int j = 0; j <= kCellsY; ++j)
            for (int i = 0; i <= kCellsX; ++i) {
                const double s = double(i) / kCellsX, t = double(j) / kCellsY;
                pos.push_back(metal::float4(float(2 * s - 1), float(1 - 2 * t), 0.0f, 1.0f));
                const double lon = (s - 0.5) * 2 * kPi, lat = (0.5 - t) * kPi;
                const double dx = std::cos(lat) * std::sin(lon), dy = std::sin(lat), dz = std::cos(lat) * std::cos(lon);
                // Equidistant fisheye over the whole sphere: angle from +z over pi is the radius.
                const double theta = std::acos(std::max(-1.0, std::min(1.0, dz)));
                const double r = theta / kPi * 0.5, len = std::hypot(dx, dy);
                const double ux = len > 0 ? dx / len : 0, uy = len > 0 ? dy / len : 0;
                tex.push_back(metal::float2(float(0.5 + r * ux), float(0.5 - r * uy)));
            }
        std::vector<uint32_t> idx;
        auto at = [](int i, int j) { return uint32_t(j * (kCellsX + 1) + i); };
        for (int j = 0; j < kCellsY; ++j) {
            if (j > 0) idx.push_back(at(0, j));
            for (int i = 0; i <= kCellsX; ++i) {
                idx.push_back(at(i, j));
                idx.push_back(at(i, j + 1));
            }
            idx.push_back(at(kCellsX, j + 1));
        }
        indexCount = uint32_t(idx.size());
        positions = device->newBufferWithBytes(pos.data(), pos.size() * sizeof(pos[0]));
        texCoords = device->newBufferWithBytes(tex.data(), tex.size() * sizeof(tex[0]));
        indices = device->newBufferWithBytes(idx.data(), idx.size() * 4);

        auto sd = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatBGRA8Unorm, kSrc, kSrc, false);
        source = device->newTextureWithDescriptor(sd);
        std::vector<uint8_t> px(size_t(kSrc) * kSrc * 4);
        for (uint32_t y = 0; y < kSrc; ++y)
            for (uint32_t x = 0; x < kSrc; ++x) {
                uint8_t* p = &px[(size_t(y) * kSrc + x) * 4];
                p[0] = uint8_t(x * 7 + y);
                p[1] = uint8_t(y * 3);
                p[2] = uint8_t((x ^ y) & 0xff);
                p[3] = 255;
            }
        source->replaceRegion(MTLRegionMake2D(0, 0, kSrc, kSrc), 0, px.data(), kSrc * 4);
        auto td = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatBGRA8Unorm, kOutW, kOutH, false);
        td.setUsage(MTL::TextureUsageRenderTarget | MTL::TextureUsageShaderRead);
        target = device->newTextureWithDescriptor(td);
    }

    void renderOnce(const MTL::RenderPipelineStatePtr& p) {
        auto cb = queue->commandBuffer();
        MTL::RenderPassDescriptor pass;
        pass.colorAttachments()[0].setTexture(target);
        pass.colorAttachments()[0].setLoadAction(MTL::LoadActionClear);
        pass.colorAttachments()[0].setClearColor(MTLClearColorMake(1, 0, 0, 1));
        pass.colorAttachments()[0].setStoreAction(MTL::StoreActionStore);
        auto enc = cb->renderCommandEncoderWithDescriptor(pass);
        enc->setRenderPipelineState(p);
        enc->setViewport(MTL::Viewport{0, 0, double(kOutW), double(kOutH), -1, 1});
        enc->setCullMode(MTL::CullModeNone);
        enc->setVertexBuffer(positions, 0, 0);
        enc->setVertexBuffer(texCoords, 0, 1);
        enc->setFragmentTexture(source, 0);
        enc->drawIndexedPrimitives(MTL::PrimitiveTypeTriangleStrip, indexCount, MTL::IndexTypeUInt32, indices, 0);
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

double processCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void runGridPass(benchmark::State& state, bool sample) {
    Setup& s = setup();
    const MTL::RenderPipelineStatePtr& pipeline = sample ? s.pipeline : s.coordPipeline;
    if (!pipeline) {
        state.SkipWithError("shader library or pipeline missing");
        return;
    }
    const unsigned all = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = state.range(0) ? unsigned(state.range(0)) : all;
    MTL::setWorkerThreadCount(threads);
    s.renderOnce(pipeline);  // warm the caches and the pool
    const double cpu0 = processCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (auto _ : state) s.renderOnce(pipeline);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = processCpuSeconds() - cpu0;
    const double px = double(kOutW) * kOutH * double(state.iterations());
    state.counters["threads"] = threads;
    state.counters["cpu_ns_per_px"] = cpu * 1e9 / px;
    state.counters["wall_ns_per_px"] = wall * 1e9 / px;
    MTL::setWorkerThreadCount(all);
}
void BM_GridPass(benchmark::State& state) { runGridPass(state, true); }
void BM_GridPassNoSample(benchmark::State& state) { runGridPass(state, false); }
BENCHMARK(BM_GridPass)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GridPassNoSample)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
