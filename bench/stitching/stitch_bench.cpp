// Benchmarks of the seam stitch on the GPU stand-in.
//   BM_FullFramePass        one render pass over a 7680 x 3840 frame, sampling a 3840 x 3840
//                           lens image bilinearly per pixel (the cost of one full-frame remap)
//   BM_DynamicStitch        one dynamic stitch of a 7680 x 291 strip pair (3840-pixel lenses)
//   BM_DynamicStitch/1920   the same for 1920-pixel lenses (3840 x 145)
//   .../1                   the same stitch with colour and edge compensation on
//   BM_DynamicStitchOneCpuThread  the CPU stages on one thread (their share of the stitch)
//   ...Serial               both on one thread, the steadiest ratio on a shared machine (and
//                           the import's stitch, 1920 compensated, for one-thread A/B runs)
//   BM_FlowCpuStages/T      the flow's CPU stages alone on the finest level of that stitch (798 x
//                           30, both directions: search, reverse sweep, densification) on T
//                           threads: many runs of the part of the stitch that has the fewest pieces
//   BM_FlowBlurPair/T       the flow's anti-aliasing blur of both strips (3840 x 145 to 798 x 30),
//                           one pass on the GPU stand-in with T threads
//   BM_StitchStages/T       the import's stitch stage by stage on T threads (median ms of each)
// Target: a stitch costs at most half of one full-frame pass.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <tuple>
#include <vector>

#include "SeamStitcher.h"
#include "config/CpuParallel.h"
#include "config/StitcherSharedContext.h"
#include "imgproc.h"
#include "modules/PISFlow.h"
#include "modules/PISFlowCPU.h"
#include "pis_level_planes.h"

namespace {

// CPU time of all threads of the process (ms): on a shared machine this is steadier than the
// wall clock, and the ratio of two benchmarks' values is what the target is about.
double ProcessCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Pixels of a smooth grey test picture, made once per size and shift: set-up is not timed, but
// a full frame of double-precision sin and cos per benchmark call used to dominate the run and any
// profile of it. Single precision is ample for 8-bit grey values.
const std::vector<uint8_t>& PicturePixels(uint32_t w, uint32_t h, double shift) {
    static std::map<std::tuple<uint32_t, uint32_t, double>, std::vector<uint8_t>> cache;
    std::vector<uint8_t>& px = cache[{w, h, shift}];
    if (!px.empty()) return px;
    px.resize(static_cast<size_t>(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const float u = static_cast<float>(x) / 9.6f, v = static_cast<float>(y + shift) / 9.7f;
            const float g =
                128.f + 55.f * std::sin(0.31f * u + 0.23f * v) + 40.f * std::cos(0.37f * v - 0.17f * u + 0.4f);
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = p[1] = p[2] = static_cast<uint8_t>(std::clamp(g, 0.f, 255.f));
            p[3] = 255;
        }
    return px;
}

MTL::TexturePtr Texture(const MTL::DevicePtr& dev, uint32_t w, uint32_t h, double shift) {
    MTL::TextureDescriptor d = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatBGRA8Unorm, w, h, false);
    d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
    MTL::TexturePtr t = dev->newTextureWithDescriptor(d);
    t->replaceRegion(MTL::Region::Make2D(0, 0, w, h), 0, PicturePixels(w, h, shift).data(), w * 4);
    return t;
}

void BM_FullFramePass(benchmark::State& state) {
    stitching_modules::SetSeamwrightBundlePathOverride(SEAMWRIGHT_FRAMEWORK_DIR);
    MTL::DevicePtr dev = MTLCreateSystemDefaultDevice();
    auto ctx = std::make_shared<stitching_modules::StitcherSharedContext>(dev, dev->newCommandQueue(),
                                                                          MTL::PixelFormatBGRA8Unorm, 291, 7680);
    auto lens = Texture(dev, 3840, 3840, 0.0);
    auto frame = Texture(dev, 7680, 3840, 0.0);
    const double cpu0 = ProcessCpuMs();
    for (auto _ : state) {
        stitching_utils::ResizeTexture(lens, frame, ctx);
        ctx->CommitWait();
    }
    state.counters["cpu_ms_all_threads"] = (ProcessCpuMs() - cpu0) / state.iterations();
    state.counters["Mpix/s"] =
        benchmark::Counter(7680.0 * 3840.0 * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullFramePass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DynamicStitch(benchmark::State& state) {
    stitching_modules::SetSeamwrightBundlePathOverride(SEAMWRIGHT_FRAMEWORK_DIR);
    const int lens = static_cast<int>(state.range(0));
    MTL::DevicePtr dev = MTLCreateSystemDefaultDevice();
    MTL::CommandQueuePtr queue = dev->newCommandQueue();
    const int32_t w = 2 * lens, h = static_cast<int32_t>(std::floor(2.0 * static_cast<double>(0.038f) * lens));
    _StitcherSetupInfo info{dev.get(), queue.get(), MTL::PixelFormatBGRA8Unorm, nullptr, nullptr, h, w};
    auto stitcher = Stitcher::initWithStitcherInfo(&info);
    auto a = Texture(dev, w, h, 0.0), b = Texture(dev, w, h, 12.0);
    const bool compensate = state.range(1) != 0;
    stitcher->dynamicStitchSeams(a, b, compensate);  // first frame: no temporal filter yet
    const double cpu0 = ProcessCpuMs();
    for (auto _ : state) benchmark::DoNotOptimize(stitcher->dynamicStitchSeams(a, b, compensate));
    state.counters["cpu_ms_all_threads"] = (ProcessCpuMs() - cpu0) / state.iterations();
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + (compensate ? " compensated" : ""));
}
// Arguments: lens width, compensation (colour and edge) off / on.
BENCHMARK(BM_DynamicStitch)
    ->Args({3840, 0})
    ->Args({3840, 1})
    ->Args({1920, 0})
    ->Args({1920, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DynamicStitchOneCpuThread(benchmark::State& state) {
    const int before = stitching_modules::CpuThreadCount();
    stitching_modules::SetCpuThreadCount(1);
    BM_DynamicStitch(state);
    stitching_modules::SetCpuThreadCount(before);
}
BENCHMARK(BM_DynamicStitchOneCpuThread)->Args({3840, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// The same two on one thread (GPU stand-in and CPU stages): the steadiest ratio on a busy machine.
// setWorkerThreadCount(0) would leave one thread (counts are clamped to at least 1): the count
// before is put back.
void BM_FullFramePassSerial(benchmark::State& state) {
    const unsigned before = MTL::workerThreadCount();
    MTL::setWorkerThreadCount(1);
    BM_FullFramePass(state);
    MTL::setWorkerThreadCount(before);
}
BENCHMARK(BM_FullFramePassSerial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_DynamicStitchSerial(benchmark::State& state) {
    const unsigned before = MTL::workerThreadCount();
    const int cpu_before = stitching_modules::CpuThreadCount();
    MTL::setWorkerThreadCount(1);
    stitching_modules::SetCpuThreadCount(1);
    BM_DynamicStitch(state);
    stitching_modules::SetCpuThreadCount(cpu_before);
    MTL::setWorkerThreadCount(before);
}
// 1920 with compensation: the import's stitch.
BENCHMARK(BM_DynamicStitchSerial)
    ->Args({3840, 0})
    ->Args({1920, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Runs fn with the GPU stand-in and the CPU stages on the given number of threads, then puts the
// counts back.
template <typename Fn>
void WithThreads(int threads, Fn&& fn) {
    const unsigned before = MTL::workerThreadCount();
    const int cpu_before = stitching_modules::CpuThreadCount();
    MTL::setWorkerThreadCount(static_cast<unsigned>(threads));
    stitching_modules::SetCpuThreadCount(threads);
    fn();
    stitching_modules::SetCpuThreadCount(cpu_before);
    MTL::setWorkerThreadCount(before);
}

void BM_FlowCpuStages(benchmark::State& state) {
    using namespace stitching_modules;
    // The target is the template moved down by 1.3 rows (the other direction: up).
    auto grey = [](double x, double y) {
        return 128.0 + 55.0 * std::sin(0.31 * x + 0.23 * y) + 40.0 * std::cos(0.37 * y - 0.17 * x + 0.4);
    };
    pis_test::Level fwd(798, 30, 1, grey, [&](int x, int y) { return grey(x, y - 1.3); });
    pis_test::Level bwd(798, 30, 1, grey, [&](int x, int y) { return grey(x, y + 1.3); });
    const PisPlanes dirs[2] = {fwd.Planes(-1), bwd.Planes(1)};
    std::vector<float> flow(static_cast<size_t>(4) * 798 * 30);
    float* f = flow.data();
    const size_t n = 798 * 30;
    const DensePlanes dense[2] = {
        {fwd.tmpl.data(), fwd.tgt.data(), 798, fwd.pu.data(), fwd.pv.data(), fwd.gw, f, f + n, 798},
        {bwd.tmpl.data(), bwd.tgt.data(), 798, bwd.pu.data(), bwd.pv.data(), bwd.gw, f + 2 * n, f + 3 * n, 798}};
    WithThreads(static_cast<int>(state.range(0)), [&] {
        const double cpu0 = ProcessCpuMs();
        for (auto _ : state) {
            CalcSinglePyramidCPU(fwd.s, fwd.lv, dirs, 2);
            DensificationCPU(fwd.s, fwd.lv, dense, 2);
        }
        state.counters["cpu_ms_all_threads"] = (ProcessCpuMs() - cpu0) / state.iterations();
    });
}
BENCHMARK(BM_FlowCpuStages)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlowBlurPair(benchmark::State& state) {
    stitching_modules::SetSeamwrightBundlePathOverride(SEAMWRIGHT_FRAMEWORK_DIR);
    MTL::DevicePtr dev = MTLCreateSystemDefaultDevice();
    auto ctx = std::make_shared<stitching_modules::StitcherSharedContext>(dev, dev->newCommandQueue(),
                                                                          MTL::PixelFormatBGRA8Unorm, 145, 3840);
    auto a = Texture(dev, 3840, 145, 0.0), b = Texture(dev, 3840, 145, 12.0);
    auto da = Texture(dev, 798, 30, 0.0), db = Texture(dev, 798, 30, 0.0);
    WithThreads(static_cast<int>(state.range(0)), [&] {
        const double cpu0 = ProcessCpuMs();
        for (auto _ : state) {
            stitching_utils::GaussianBlurTexturePair(a, b, da, db, ctx);
            ctx->CommitWait();
        }
        state.counters["cpu_ms_all_threads"] = (ProcessCpuMs() - cpu0) / state.iterations();
    });
}
BENCHMARK(BM_FlowBlurPair)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The import's stitch (1920-pixel lenses, compensated) stage by stage on T threads, each stage run
// to completion before the next: the median wall time of each (ms) as counters, and the whole stitch
// as the benchmark's time. Stages: flow (search and warp), colour and edge measurement, compensation
// pass, stick information; the blend is what the whole stitch takes beyond their sum.
void BM_StitchStages(benchmark::State& state) {
    stitching_modules::SetSeamwrightBundlePathOverride(SEAMWRIGHT_FRAMEWORK_DIR);
    MTL::DevicePtr dev = MTLCreateSystemDefaultDevice();
    MTL::CommandQueuePtr queue = dev->newCommandQueue();
    const int32_t w = 3840, h = static_cast<int32_t>(std::floor(2.0 * static_cast<double>(0.038f) * 1920));
    _StitcherSetupInfo info{dev.get(), queue.get(), MTL::PixelFormatBGRA8Unorm, nullptr, nullptr, h, w};
    auto stitcher = Stitcher::initWithStitcherInfo(&info);
    const auto& ctx = stitcher->context();
    auto a = Texture(dev, w, h, 0.0), b = Texture(dev, w, h, 12.0);
    auto c0 = Texture(dev, w, h, 0.0), c1 = Texture(dev, w, h, 0.0);
    stitcher->dynamicStitchSeams(a, b, true);  // first frame: no temporal filter yet
    std::vector<double> stage[5];
    auto timed = [](std::vector<double>& into, auto&& fn) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    };
    WithThreads(static_cast<int>(state.range(0)), [&] {
        for (auto _ : state) {
            timed(stage[0], [&] {
                stitcher->pisFlow()->calcBidirection(a, b, stitcher->warpedLeft(), stitcher->warpedRight(), true);
                ctx->CommitWait();
            });
            timed(stage[1], [&] {
                stitcher->measureCompensation(stitcher->warpedLeft(), stitcher->warpedRight());
                ctx->CommitWait();
            });
            timed(stage[2], [&] {
                stitcher->drawCompensation(stitcher->warpedLeft(), stitcher->warpedRight(), c0, c1);
                ctx->CommitWait();
            });
            timed(stage[3], [&] {
                stitcher->updateStickInfoFromSeams(c0, c1);
                ctx->CommitWait();
            });
            timed(stage[4], [&] { stitcher->dynamicStitchSeams(a, b, true); });
        }
    });
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const char* names[4] = {"flow_ms", "measure_ms", "compensate_ms", "stick_ms"};
    double parts = 0.0;
    for (int k = 0; k < 4; ++k) {
        state.counters[names[k]] = median(stage[k]);
        parts += median(stage[k]);
    }
    state.counters["stitch_ms"] = median(stage[4]);
    state.counters["blend_rest_ms"] = median(stage[4]) - parts;
}
BENCHMARK(BM_StitchStages)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
