// Time per frame of the reframe effect's GPU filter: a 1920 x 1080 flat view (resolution 1, Wide
// preset: FOV 60, eye at 0.6) from a 3840 x 1920 RGBA float equirectangular picture, the whole
// render road (parameters read, textures made on the frames, output frame created, view drawn).
// The parameters stay the same from frame to frame, so after two frames the view is drawn from its
// picture-coordinate map; the "Moving" form pans by a degree per frame, so every frame is drawn
// from the sphere mesh. The "Half" forms take and give 16-bit float frames (the host's other GPU
// format). Also the "Original" road at the picture's own size. The CPU column is the whole
// process's CPU time (all worker threads). compare.sh runs FFmpeg's v360 beside it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "EffectHost.h"
#include "SDK_ProcAmp.h"
#include "SDK_ProcAmp_GPU.h"
#include "foundation/Foundation.h"
#include "metal/Metal.h"

namespace {

std::vector<float> Picture(int w, int h) {
    std::vector<float> px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = (x + 0.5f) / w;
            p[1] = (y + 0.5f) / h;
            p[2] = 0.5f + 0.5f * std::sin(x * 0.05f) * std::cos(y * 0.05f);
            p[3] = 1.0f;
        }
    return px;
}

void RunView(benchmark::State& state, int resolution, bool moving = false, bool half = false) {
    setenv("HOME", PANO_BUILD_DIR "/bench", 1);
    NSBundle::bundleWithPath(NSString(PANO_BUILD_DIR "/ZorvReframe.bundle"));
    EffectHost host(&EffectMain, &xGPUFilterEntry);
    host.layerWidth = 3840;
    host.layerHeight = 1920;
    if (host.Setup() || host.UserSetPopup(REFRAME_RESOLUTION, resolution) ||
        host.UserSetPopup(REFRAME_PROJECTION, kProjectionWide) || host.UserSetAngle(REFRAME_PAN, 30) ||
        host.GpuStartup() || host.CreateInstance()) {
        state.SkipWithError("set-up failed");
        return;
    }
    host.renderParams.inRenderWidth = 1920;
    host.renderParams.inRenderHeight = 1080;
    host.renderParams.inDownsampleFactorX = host.renderParams.inDownsampleFactorY = 1;
    PPixHand in = host.NewFrame(half ? PrPixelFormat_GPU_BGRA_4444_16f : PrPixelFormat_GPU_BGRA_4444_32f, 3840, 1920);
    // Made once for all runs: its 118 MB, zeroed and filled per run, made the set-up a fifth of a
    // profile of the benchmark (memset and the kernel's page clearing).
    static const std::vector<float> pic = Picture(3840, 1920);
    host.UploadFrame(in, pic.data());
    int pan = 30;
    for (auto _ : state) {
        if (moving) host.UserSetAngle(REFRAME_PAN, pan = pan % 360 + 1);
        PPixHand out = nullptr;
        if (host.Render(in, &out) != suiteError_NoError) {
            state.SkipWithError("render failed");
            break;
        }
        host.DisposeFrame(out);
    }
    state.counters["threads"] = MTL::workerThreadCount();
}

// The same run with the GPU stand-in's pool cut to one worker.
template <class... A>
void OnOneThread(benchmark::State& state, A... a) {
    const unsigned n = MTL::workerThreadCount();
    MTL::setWorkerThreadCount(1);
    RunView(state, a...);
    MTL::setWorkerThreadCount(n);
}

void BM_ReframeView1920x1080From3840x1920Float(benchmark::State& state) { RunView(state, 1); }
void BM_ReframeView1920x1080From3840x1920FloatOneThread(benchmark::State& state) { OnOneThread(state, 1); }
void BM_ReframeViewMoving1920x1080From3840x1920Float(benchmark::State& state) { RunView(state, 1, true); }
void BM_ReframeViewMoving1920x1080From3840x1920FloatOneThread(benchmark::State& state) { OnOneThread(state, 1, true); }
void BM_ReframeViewMoving1920x1080From3840x1920Half(benchmark::State& state) { RunView(state, 1, true, true); }
void BM_ReframeViewMoving1920x1080From3840x1920HalfOneThread(benchmark::State& state) {
    OnOneThread(state, 1, true, true);
}
void BM_ReframeOriginal3840x1920Float(benchmark::State& state) { RunView(state, kResolutionOriginal); }

// Milliseconds, wall time for the iteration count, CPU time of the whole process.
#define REFRAME_BENCHMARK(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
REFRAME_BENCHMARK(BM_ReframeView1920x1080From3840x1920Float);
REFRAME_BENCHMARK(BM_ReframeView1920x1080From3840x1920FloatOneThread);
REFRAME_BENCHMARK(BM_ReframeViewMoving1920x1080From3840x1920Float);
REFRAME_BENCHMARK(BM_ReframeViewMoving1920x1080From3840x1920FloatOneThread);
REFRAME_BENCHMARK(BM_ReframeViewMoving1920x1080From3840x1920Half);
REFRAME_BENCHMARK(BM_ReframeViewMoving1920x1080From3840x1920HalfOneThread);
REFRAME_BENCHMARK(BM_ReframeOriginal3840x1920Float);

}  // namespace

BENCHMARK_MAIN();
