// The pixel transfers of the import, ours next to libswscale's in the same run: a 1920 x 1920
// 4:2:0 video-range BT.709 lens frame to BGRA (the decoders' transfer), and a 3840 x 1920 BGRA
// frame to 4:2:0 (the stitched frame to the host's frame).
//
// BM_YuvToBgra/Session is the session's transfer (our converter); BM_YuvToBgra/Swscale is what the
// session did before: the 4:2:2 spread of the whole frame, then libswscale with the session's
// flags. BM_BgraToYuv runs the session's transfer back (libswscale, its slice threads over all
// cores whatever the argument). The argument is the thread count (the worker pool's for ours,
// libswscale's slice threads for it); the "ns/px" counter is wall time per pixel.
//
//   media_pixel_transfer_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "metal/Metal.h"
#include "videotoolbox/ChromaSiting.h"
#include "videotoolbox/VideoToolbox.h"

namespace {

constexpr size_t kLens = 1920;

CVPixelBufferRef lensFrame() {
    CVPixelBufferRef pb = nullptr;
    CVPixelBufferCreate(nullptr, kLens, kLens, kCVPixelFormatType_420YpCbCr8Planar, nullptr, &pb);
    std::mt19937 rng(1);
    for (size_t p = 0; p < 3; ++p) {
        auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, p));
        const size_t n = CVPixelBufferGetBytesPerRowOfPlane(pb, p) * CVPixelBufferGetHeightOfPlane(pb, p);
        for (size_t i = 0; i < n; ++i) base[i] = uint8_t(16 + rng() % 224);
    }
    CVBufferSetAttachment(pb, kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_709_2,
                          kCVAttachmentMode_ShouldPropagate);
    return pb;
}

void perPixel(benchmark::State& state, size_t pixels) {
    state.counters["ns/px"] = benchmark::Counter(
        double(pixels) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void transfer(benchmark::State& state, CVPixelBufferRef src, CVPixelBufferRef dst) {
    MTL::setWorkerThreadCount(unsigned(state.range(0)));
    VTPixelTransferSessionRef s = nullptr;
    VTPixelTransferSessionCreate(kCFAllocatorDefault, &s);
    VTSessionSetProperty(s, kVTPixelTransferPropertyKey_DestinationYCbCrMatrix, kCVImageBufferYCbCrMatrix_ITU_R_709_2);
    for (auto _ : state)
        if (VTPixelTransferSessionTransferImage(s, src, dst) != 0) state.SkipWithError("transfer failed");
    VTPixelTransferSessionRelease(s);
    MTL::setWorkerThreadCount(std::thread::hardware_concurrency());
    perPixel(state, CVPixelBufferGetWidth(dst) * CVPixelBufferGetHeight(dst));
}

void BM_YuvToBgraSession(benchmark::State& state) {
    CVPixelBufferRef src = lensFrame(), dst = nullptr;
    CVPixelBufferCreate(nullptr, kLens, kLens, kCVPixelFormatType_32BGRA, nullptr, &dst);
    transfer(state, src, dst);
    CVPixelBufferRelease(src);
    CVPixelBufferRelease(dst);
}

void noFree(void*, uint8_t*) {}

void BM_YuvToBgraSwscale(benchmark::State& state) {
    CVPixelBufferRef src = lensFrame();
    const size_t cw = kLens / 2;
    std::vector<uint8_t> u(cw * kLens), v(cw * kLens), out(4 * kLens * kLens);
    SwsContext* c = sws_alloc_context();
    av_opt_set_int(c, "srcw", kLens, 0);
    av_opt_set_int(c, "srch", kLens, 0);
    av_opt_set_int(c, "src_format", AV_PIX_FMT_YUV422P, 0);
    av_opt_set_int(c, "dstw", kLens, 0);
    av_opt_set_int(c, "dsth", kLens, 0);
    av_opt_set_int(c, "dst_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(c, "sws_flags", SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, 0);
    av_opt_set_int(c, "threads", state.range(0), 0);
    if (sws_init_context(c, nullptr, nullptr) < 0) state.SkipWithError("no libswscale context");
    sws_setColorspaceDetails(c, sws_getCoefficients(SWS_CS_ITU709), 0, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                             1 << 16, 1 << 16);
    auto plane = [&](size_t p) { return static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(src, p)); };
    auto rowBytes = [&](size_t p) { return CVPixelBufferGetBytesPerRowOfPlane(src, p); };
    // Frames that point at the planes (sws_scale_frame is the call that uses the slice threads).
    AVFrame *in = av_frame_alloc(), *to = av_frame_alloc();
    in->format = AV_PIX_FMT_YUV422P;
    to->format = AV_PIX_FMT_BGRA;
    in->width = to->width = int(kLens);
    in->height = to->height = int(kLens);
    uint8_t* inPlanes[3] = {const_cast<uint8_t*>(plane(0)), u.data(), v.data()};
    const int inStride[3] = {int(rowBytes(0)), int(cw), int(cw)};
    for (int p = 0; p < 3; ++p) {
        in->data[p] = inPlanes[p];
        in->linesize[p] = inStride[p];
        in->buf[p] = av_buffer_create(inPlanes[p], size_t(inStride[p]) * kLens, noFree, nullptr, 0);
    }
    to->data[0] = out.data();
    to->linesize[0] = int(4 * kLens);
    to->buf[0] = av_buffer_create(out.data(), out.size(), noFree, nullptr, 0);
    for (auto _ : state) {
        videotoolbox::spreadChromaRows(plane(1), rowBytes(1), 1, cw, kLens / 2, u.data(), cw, cw, 0, kLens);
        videotoolbox::spreadChromaRows(plane(2), rowBytes(2), 1, cw, kLens / 2, v.data(), cw, cw, 0, kLens);
        if (sws_scale_frame(c, to, in) < 0) state.SkipWithError("sws_scale_frame failed");
        benchmark::DoNotOptimize(out.data());
    }
    av_frame_free(&in);
    av_frame_free(&to);
    sws_freeContext(c);
    CVPixelBufferRelease(src);
    perPixel(state, kLens * kLens);
}

void BM_BgraToYuvSession(benchmark::State& state) {
    CVPixelBufferRef src = nullptr, dst = nullptr;
    CVPixelBufferCreate(nullptr, 2 * kLens, kLens, kCVPixelFormatType_32BGRA, nullptr, &src);
    CVPixelBufferCreate(nullptr, 2 * kLens, kLens, kCVPixelFormatType_420YpCbCr8Planar, nullptr, &dst);
    std::mt19937 rng(2);
    auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(src));
    for (size_t i = 0; i < CVPixelBufferGetBytesPerRow(src) * kLens; ++i) base[i] = uint8_t(rng());
    transfer(state, src, dst);
    CVPixelBufferRelease(src);
    CVPixelBufferRelease(dst);
}

}  // namespace

BENCHMARK(BM_YuvToBgraSession)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YuvToBgraSwscale)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToYuvSession)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
