// Time per frame of the reframe program's colour conversions, the work on each side of the effect
// in its video road: ToFloat of a decoded 3840 x 1920 8-bit YUV 4:2:0 BT.709 video-range picture
// into an RGBA float (or half-float) frame, and FromFloat of a 1920 x 1080 float frame into the
// encoder's YUV 4:2:0 picture. Each over all cores and on one thread. The CPU column is the whole
// process's CPU time (all worker threads).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ColourConversion.h"
#include "metal/Metal.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using namespace mediaio;

// A decoded-looking picture: smooth gradients in every plane, as a camera's picture has.
FramePtr YuvPicture(int w, int h) {
    FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    f->colorspace = AVCOL_SPC_BT709;
    f->color_range = AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(16 + (x + y) % 220);
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x)
                f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(16 + (p * x + 3 * y) % 225);
    return f;
}

void ToFloatFrame(benchmark::State& state, bool half, unsigned threads) {
    const unsigned before = MTL::workerThreadCount();
    if (threads) MTL::setWorkerThreadCount(threads);
    const int w = 3840, h = 1920;
    FramePtr f = YuvPicture(w, h);
    const size_t rowBytes = static_cast<size_t>(w) * (half ? 8 : 16);
    std::vector<uint8_t> memory(rowBytes * h);
    ToFloat conv;
    for (auto _ : state) {
        if (!conv.Convert(f.get(), FramePixels{w, h, memory.data(), rowBytes, half})) state.SkipWithError("failed");
        benchmark::DoNotOptimize(memory.data());
    }
    MTL::setWorkerThreadCount(before);
}

void FromFloatFrame(benchmark::State& state, bool half, unsigned threads) {
    const unsigned before = MTL::workerThreadCount();
    if (threads) MTL::setWorkerThreadCount(threads);
    const int w = 1920, h = 1080;
    const size_t rowBytes = static_cast<size_t>(w) * (half ? 8 : 16);
    std::vector<uint8_t> memory(rowBytes * h);
    for (int y = 0; y < h; ++y)
        for (size_t i = 0; i < static_cast<size_t>(w) * 4; ++i) {
            const float v = 0.5f + 0.5f * std::sin(0.01f * static_cast<float>(i) + 0.02f * y);
            Store(memory.data() + rowBytes * y, half, i, v);
        }
    FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    f->colorspace = AVCOL_SPC_BT709;
    f->color_range = AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(f.get(), 0) < 0) state.SkipWithError("no frame");
    FromFloat conv;
    for (auto _ : state) {
        if (!conv.Convert(FramePixels{w, h, memory.data(), rowBytes, half}, f.get())) state.SkipWithError("failed");
        benchmark::DoNotOptimize(f->data[0]);
    }
    MTL::setWorkerThreadCount(before);
}

void BM_ToFloat3840x1920Yuv420p(benchmark::State& s) { ToFloatFrame(s, false, 0); }
void BM_ToFloat3840x1920Yuv420pHalf(benchmark::State& s) { ToFloatFrame(s, true, 0); }
void BM_ToFloat3840x1920Yuv420pOneThread(benchmark::State& s) { ToFloatFrame(s, false, 1); }
void BM_FromFloat1920x1080Yuv420p(benchmark::State& s) { FromFloatFrame(s, false, 0); }
void BM_FromFloat1920x1080Yuv420pHalf(benchmark::State& s) { FromFloatFrame(s, true, 0); }
void BM_FromFloat1920x1080Yuv420pOneThread(benchmark::State& s) { FromFloatFrame(s, false, 1); }

}  // namespace

#define COLOUR_BENCHMARK(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
COLOUR_BENCHMARK(BM_ToFloat3840x1920Yuv420p);
COLOUR_BENCHMARK(BM_ToFloat3840x1920Yuv420pHalf);
COLOUR_BENCHMARK(BM_ToFloat3840x1920Yuv420pOneThread);
COLOUR_BENCHMARK(BM_FromFloat1920x1080Yuv420p);
COLOUR_BENCHMARK(BM_FromFloat1920x1080Yuv420pHalf);
COLOUR_BENCHMARK(BM_FromFloat1920x1080Yuv420pOneThread);

BENCHMARK_MAIN();
