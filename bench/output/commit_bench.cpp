// What it costs that a commit survives a power loss: a folder of PNG frames the size of an
// import's (3840 x 1920 RGB, the pixels of a smooth picture with a camera's noise, about 13 MB a
// file) written and committed over the frames of an earlier run, with the syncs (each new file
// synced before its rename, the folder after) and without them (hostio::syncOutputs(false)).
//
// BM_CommitFrames/sync:N/frames:F writes F frames into an OutputFolder and commits it; "per frame"
// is wall time per frame, the write of its bytes included (without the syncs they go into the page
// cache, and the disk writes them later on no one's clock). BM_EncodeFrame is the PNG encoding of
// one such frame, for scale: the export pays it for every frame as well. The frames go to $TMPDIR
// (else /tmp), which should be on the disk the outputs go to (not a tmpfs, where a sync is free).
//
//   output_commit_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "OutputFile.h"
#include "imageio/PngFile.h"

namespace {

constexpr int kWidth = 3840, kHeight = 1920;

const std::vector<uint8_t>& picture() {
    static const std::vector<uint8_t> pixels = [] {
        std::vector<uint8_t> p(static_cast<size_t>(kWidth) * kHeight * 3);
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> noise(-3, 3);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c) {
                    const int v = (x * (c + 1) / 30 + y * (3 - c) / 20) % 256 + noise(rng);
                    p[(static_cast<size_t>(y) * kWidth + x) * 3 + c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
                }
        return p;
    }();
    return pixels;
}

std::filesystem::path scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "commit-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// The bytes of one encoded frame, written as each frame's file (the encoding is measured apart).
const std::string& frameBytes() {
    static const std::string bytes = [] {
        const std::filesystem::path dir = scratch();
        const std::string path = (dir / "frame.png").string();
        if (!imageio::writePngFile(path, picture().data(), kWidth, kHeight, kWidth * 3, imageio::PngPixelFormat::RGB8))
            std::abort();
        std::ifstream in(path, std::ios::binary);
        std::string b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::filesystem::remove_all(dir);
        return b;
    }();
    return bytes;
}

void writeFile(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
}

void BM_CommitFrames(benchmark::State& state) {
    const bool sync = state.range(0) != 0;
    const int frames = static_cast<int>(state.range(1));
    const std::string& bytes = frameBytes();
    const std::filesystem::path dir = scratch();
    hostio::syncOutputs(sync);
    for (auto _ : state) {
        hostio::OutputFolder folder;
        std::string error;
        if (!folder.begin(dir.string(), &error)) std::abort();
        for (int f = 0; f < frames; ++f) writeFile(folder.stage("frame_" + std::to_string(f) + ".png"), bytes);
        if (!folder.commit(&error)) std::abort();
    }
    hostio::syncOutputs(true);
    state.counters["per frame"] = benchmark::Counter(
        static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["MB/frame"] = static_cast<double>(bytes.size()) / 1e6;
    std::filesystem::remove_all(dir);
    ::sync();  // what this run left unwritten does not weigh on the next
}
BENCHMARK(BM_CommitFrames)
    ->ArgsProduct({{0, 1}, {30}})
    ->ArgNames({"sync", "frames"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

void BM_EncodeFrame(benchmark::State& state) {
    const std::filesystem::path dir = scratch();
    const std::string path = (dir / "frame.png").string();
    for (auto _ : state)
        if (!imageio::writePngFile(path, picture().data(), kWidth, kHeight, kWidth * 3, imageio::PngPixelFormat::RGB8))
            std::abort();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EncodeFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
