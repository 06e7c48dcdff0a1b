// Decode plus conversion of a 1920 x 1920 H.264 stream into BGRA frames, in frames per second,
// next to `ffmpeg -threads N -i clip -map 0:v:0 -f null -` decoding the same stream with the same
// thread count.
//
// The clip is made once per run with make-clip's library (two 1920 x 1920 lens streams, 120
// frames, B-frames, veryfast preset so the bitstream resembles a camera's). BM_VideoDecoderToBgra
// runs the importer's VideoDecoder the way the worker does in sequential playback: start, then
// pop every frame in order (each frame is decoded in software and converted to BGRA by the
// pixel transfer). BM_FfmpegCommandLine times the ffmpeg program on stream 0 alone. Both report
// the "fps" counter; the thread count is the benchmark argument.
//
//   media_decode_bench [--benchmark_filter=...]     (clip path: $MEDIA_BENCH_CLIP to reuse one)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "ClipWriter.h"
#include "importer/VideoDecoder.h"

namespace {

constexpr int kFrames = 120;

const std::string& benchClip() {
    static const std::string path = [] {
        av_log_set_level(AV_LOG_ERROR);
        if (const char* given = std::getenv("MEDIA_BENCH_CLIP")) return std::string(given);
        const std::string p = (std::filesystem::temp_directory_path() / "media-bench-1920.mp4").string();
        if (!std::filesystem::exists(p)) {
            makeclip::ClipOptions o;
            o.lensWidth = 1920;
            o.frameCount = kFrames;
            o.bFrames = 2;
            o.gopLength = 30;
            o.preset = "veryfast";
            o.crf = 23;
            o.audio = false;
            o.rotation = [](int n) { return lens::rotationYawPitchRoll(n * 0.01, 0.002 * n, 0); };  // real motion
            std::string error;
            if (!makeclip::writeClip(p, o, &error)) std::fprintf(stderr, "make-clip: %s\n", error.c_str());
        }
        return p;
    }();
    return path;
}

void BM_VideoDecoderToBgra(benchmark::State& state) {
    const std::string& clip = benchClip();
    int64_t frames = 0;
    for (auto _ : state) {
        VideoDecoder d(DecoderTypeVideo0);
        d.setDecodeThreads(static_cast<int32_t>(state.range(0)));
        if (d.prepareDecoder(clip.c_str()) < 0) {
            state.SkipWithError("cannot open the clip");
            return;
        }
        d.createFrames();
        d.startDecoder(clip.c_str());
        const int64_t count = d.getFrameCount();
        for (int64_t n = 0; n < count; ++n) {
            auto* f = static_cast<FrameData*>(d.blockDeque->pop());
            if (!f || f->frameIndex != n) {
                state.SkipWithError("frame out of order");
                break;
            }
            ++frames;
        }
        d.stopDecoder();
        d.threadJoin();
        d.destroyFrames();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_FfmpegCommandLine(benchmark::State& state) {
    const std::string& clip = benchClip();
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -threads " +
                                std::to_string(state.range(0)) + " -i '" + clip +
                                "' -map 0:v:0 -f null - > /dev/null 2>&1";
    int64_t frames = 0;
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed (is it installed?)");
            return;
        }
        frames += kFrames;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_VideoDecoderToBgra)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FfmpegCommandLine)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
