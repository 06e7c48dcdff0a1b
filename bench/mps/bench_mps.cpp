// Speed of the MPS filters and the pixel-transfer session at the sizes one stitched frame uses:
// seam strips of 7680 x 291 (5 x 5 low-pass, separable Gaussian), the bilinear downscale and blur
// of the colour statistics, the 5 x 5 box of the flow field, column sums of the marks, and the
// YUV <-> BGRA transfers of a 3840 x 3840 lens frame and a 3840 x 1920 output frame.
// Each filter runs on all cores (threads:0) and on one (threads:1); the counters give nanoseconds
// of wall time per output pixel, and comparing the two rows gives the speed-up.
#include "corevideo/CoreVideo.h"
#include "metal/Metal.h"
#include "mps/MPS.h"
#include "videotoolbox/VideoToolbox.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// Times MPS image kernels and pixel-transfer sessions on textures and pixel buffers of fixed
// sizes, all from one device made on the first call to device(). texture() gives each kernel a
// readable and writable texture filled with repeatable pseudo-random bytes. runFilter encodes the
// kernel into a fresh command buffer each iteration and waits for it, so an iteration is one
// complete filter run. It can drop the worker pool to one thread for that run and restores the
// earlier count afterwards. transfer() times the transfer session between two newly created
// buffers.
MTL::DevicePtr device() {
    static MTL::DevicePtr d = MTLCreateSystemDefaultDevice();
    return d;
}

MTL::TexturePtr texture(MTL::PixelFormat f, int w, int h) {
    auto d = MTL::TextureDescriptor::texture2DDescriptor(f, w, h, false);
    d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
    auto t = device()->newTextureWithDescriptor(d);
    // The rows are tightly packed: the stride given to replaceRegion is w times the pixel size,
    // matching this buffer.
    std::vector<uint8_t> noise(size_t(w) * h * MTL::bytesPerPixel(f));
    uint32_t s = 1;
    // Each byte is the top 8 bits of one 32-bit linear congruential step from seed 1, so every run
    // uploads the same contents.
    for (auto& b : noise) b = uint8_t((s = s * 1664525u + 1013904223u) >> 24);
    // On a little-endian host, each float gets top byte 0x3f and a cleared bit below it, giving
    // exponent 126, so every float lies in [0.5, 1).
    if (f == MTL::PixelFormatRGBA32Float)
        for (size_t i = 0; i < noise.size(); i += 4) noise[i + 3] = 0x3f, noise[i + 2] &= 0x7f;  // finite floats
    t->replaceRegion(MTL::Region::Make2D(0, 0, w, h), 0, noise.data(), w * MTL::bytesPerPixel(f));
    return t;
}

void runFilter(benchmark::State& state, const MPSUnaryImageKernel& k, const MTL::TexturePtr& src,
               const MTL::TexturePtr& dst) {
    // Only argument 1 changes the pool; argument 0 runs with whatever count is current.
    const unsigned before = MTL::workerThreadCount();
    if (state.range(0) == 1) MTL::setWorkerThreadCount(1);
    auto queue = device()->newCommandQueue();
    for (auto _ : state) {
        // Waiting on each command buffer puts the whole filter run inside the timed loop, not only
        // its encoding.
        auto cmd = queue->commandBuffer();
        k.encodeToCommandBuffer(cmd, src, dst);
        cmd->commit();
        cmd->waitUntilCompleted();
    }
    MTL::setWorkerThreadCount(before);
    // kIsRate with kInvert reports seconds per output pixel. For example, 2 ms for a 7680 x 291
    // target (2,234,880 px) is about 0.9 ns.
    state.counters["ns_per_px"] = benchmark::Counter(double(dst->width() * dst->height()) * state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Convolution5x5_Seam_BGRA8(benchmark::State& state) {
    // A row-major 5 x 5 kernel, symmetric about its centre, whose weights sum to about 1, so
    // brightness is kept.
    static const float k[25] = {0.002969f, 0.013306f, 0.021938f, 0.013306f, 0.002969f, 0.013306f, 0.059634f,
                                0.09832f,  0.059634f, 0.013306f, 0.021938f, 0.09832f,  0.162103f, 0.09832f,
                                0.021938f, 0.013306f, 0.059634f, 0.09832f,  0.059634f, 0.013306f, 0.002969f,
                                0.013306f, 0.021938f, 0.013306f, 0.002969f};
    MPSImageConvolution conv(device(), 5, 5, k);
    // With strips only 291 rows high, the clamped edge rows make up a noticeable share of the
    // work.
    conv.setEdgeMode(MPSImageEdgeModeClamp);
    runFilter(state, conv, texture(MTL::PixelFormatBGRA8Unorm, 7680, 291),
              texture(MTL::PixelFormatBGRA8Unorm, 7680, 291));
}

void BM_GaussianBlur_Seam_BGRA8(benchmark::State& state) {
    MPSImageGaussianBlur blur(device(), 1.5f);
    blur.setEdgeMode(MPSImageEdgeModeClamp);
    runFilter(state, blur, texture(MTL::PixelFormatBGRA8Unorm, 7680, 291),
              texture(MTL::PixelFormatBGRA8Unorm, 7680, 291));
}

void BM_BilinearScale_SeamToQuarter_BGRA8(benchmark::State& state) {
    MPSImageBilinearScale scale(device());
    // Downscales by 4 in each direction; the counter counts the 1920 x 72 output pixels.
    runFilter(state, scale, texture(MTL::PixelFormatBGRA8Unorm, 7680, 291),
              texture(MTL::PixelFormatBGRA8Unorm, 1920, 72));
}

void BM_BilinearScale_Mask_RGBA8(benchmark::State& state) {
    MPSImageBilinearScale scale(device());
    // Upscales; the cost is spread over 3840 x 3840 output pixels, not the 2048 x 2048 input.
    runFilter(state, scale, texture(MTL::PixelFormatRGBA8Unorm, 2048, 2048),
              texture(MTL::PixelFormatRGBA8Unorm, 3840, 3840));
}

void BM_Box5x5_Flow_RGBA32F(benchmark::State& state) {
    MPSImageBox box(device(), 5, 5);
    runFilter(state, box, texture(MTL::PixelFormatRGBA32Float, 799, 30), texture(MTL::PixelFormatRGBA32Float, 799, 30));
}

void BM_ColumnSum_Marks(benchmark::State& state) {
    MPSImageReduceColumnSum sum(device());
    // The output is one row, so ns_per_px here is time per summed column of 72 texels.
    runFilter(state, sum, texture(MTL::PixelFormatRGBA8Unorm, 1920, 72), texture(MTL::PixelFormatRGBA16Float, 1920, 1));
}

void transfer(benchmark::State& state, OSType srcFmt, OSType dstFmt, int w, int h) {
    CVPixelBufferRef src = nullptr, dst = nullptr;
    CVPixelBufferCreate(nullptr, w, h, srcFmt, nullptr, &src);
    CVPixelBufferCreate(nullptr, w, h, dstFmt, nullptr, &dst);
    VTPixelTransferSessionRef s = nullptr;
    VTPixelTransferSessionCreate(nullptr, &s);
    VTSessionSetProperty(s, kVTPixelTransferPropertyKey_DestinationYCbCrMatrix, kCVImageBufferYCbCrMatrix_ITU_R_709_2);
    // Each iteration is one transfer; the pool's thread count is left as it is.
    for (auto _ : state) benchmark::DoNotOptimize(VTPixelTransferSessionTransferImage(s, src, dst));
    state.counters["ns_per_px"] = benchmark::Counter(double(w) * h * state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    VTPixelTransferSessionRelease(s);
    CVPixelBufferRelease(src);
    CVPixelBufferRelease(dst);
}

void BM_Transfer_LensFrame_Y420ToBGRA(benchmark::State& state) {
    transfer(state, kCVPixelFormatType_420YpCbCr8Planar, kCVPixelFormatType_32BGRA, 3840, 3840);
}
void BM_Transfer_OutputFrame_BGRAToY420(benchmark::State& state) {
    transfer(state, kCVPixelFormatType_32BGRA, kCVPixelFormatType_420YpCbCr8Planar, 3840, 1920);
}

}  // namespace

// Registers arguments 0 and 1 under the name threads, which runFilter reads as state.range(0).
#define FILTER_BENCH(fn) BENCHMARK(fn)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
FILTER_BENCH(BM_Convolution5x5_Seam_BGRA8);
FILTER_BENCH(BM_GaussianBlur_Seam_BGRA8);
FILTER_BENCH(BM_BilinearScale_SeamToQuarter_BGRA8);
FILTER_BENCH(BM_BilinearScale_Mask_RGBA8);
FILTER_BENCH(BM_Box5x5_Flow_RGBA32F);
FILTER_BENCH(BM_ColumnSum_Marks);
BENCHMARK(BM_Transfer_LensFrame_Y420ToBGRA)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Transfer_OutputFrame_BGRAToY420)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
