// The pixel transfers of the import, ours next to libswscale's in the same run: a 1920 x 1920
// 4:2:0 video-range BT.709 lens frame to BGRA (the decoders' transfer), and a 3840 x 1920 BGRA
// frame to 4:2:0 (the stitched frame to the host's frame).
//
// BM_*Session is the session's transfer (our converters: 4:2:0 to BGRA on the calling thread,
// BGRA to 4:2:0 in bands over the worker pool, the argument being the pool's thread count);
// BM_*Swscale is what the session did before: for 4:2:0 to BGRA the 4:2:2 spread of the whole
// frame, then libswscale with the session's flags, the argument being libswscale's slice-thread
// count. The "ns/px" counter is wall time per pixel; compare the one-thread rows.
//
//   media_pixel_transfer_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <initializer_list>
#include <random>
#include <utility>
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

// A lens frame like a camera's: smooth luma and mild chroma, mostly inside the RGB gamut (noise
// over the full code range would send most pixels down libswscale's clipping branch).
CVPixelBufferRef lensFrame() {
    CVPixelBufferRef pb = nullptr;
    CVPixelBufferCreate(nullptr, kLens, kLens, kCVPixelFormatType_420YpCbCr8Planar, nullptr, &pb);
    std::mt19937 rng(1);
    for (size_t p = 0; p < 3; ++p) {
        auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, p));
        const size_t rowBytes = CVPixelBufferGetBytesPerRowOfPlane(pb, p);
        const size_t w = CVPixelBufferGetWidthOfPlane(pb, p), h = CVPixelBufferGetHeightOfPlane(pb, p);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const size_t ramp = p == 0 ? 32 + (x + y) * 180 / (w + h) : 104 + (p == 1 ? x : y) * 48 / w;
                base[y * rowBytes + x] = uint8_t(ramp + rng() % 5);
            }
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
    VTPixelTransferSessionRef s = nullptr;
    VTPixelTransferSessionCreate(kCFAllocatorDefault, &s);
    VTSessionSetProperty(s, kVTPixelTransferPropertyKey_DestinationYCbCrMatrix, kCVImageBufferYCbCrMatrix_ITU_R_709_2);
    for (auto _ : state)
        if (VTPixelTransferSessionTransferImage(s, src, dst) != 0) state.SkipWithError("transfer failed");
    VTPixelTransferSessionRelease(s);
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

// A libswscale context as the session made them: same size, the session's flags, BT.709 video
// range on both sides, `threads` slice threads.
SwsContext* sessionContext(benchmark::State& state, int w, int h, AVPixelFormat from, AVPixelFormat to) {
    SwsContext* c = sws_alloc_context();
    av_opt_set_int(c, "srcw", w, 0);
    av_opt_set_int(c, "srch", h, 0);
    av_opt_set_int(c, "src_format", from, 0);
    av_opt_set_int(c, "dstw", w, 0);
    av_opt_set_int(c, "dsth", h, 0);
    av_opt_set_int(c, "dst_format", to, 0);
    av_opt_set_int(c, "sws_flags", SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, 0);
    av_opt_set_int(c, "threads", state.range(0), 0);
    if (sws_init_context(c, nullptr, nullptr) < 0) state.SkipWithError("no libswscale context");
    sws_setColorspaceDetails(c, sws_getCoefficients(SWS_CS_ITU709), 0, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                             1 << 16, 1 << 16);
    return c;
}

// An AVFrame over caller memory (sws_scale_frame is the call that uses the slice threads).
AVFrame* wrap(AVPixelFormat format, int w, int h, std::initializer_list<std::pair<uint8_t*, int>> planes) {
    AVFrame* f = av_frame_alloc();
    f->format = format;
    f->width = w;
    f->height = h;
    int p = 0;
    for (auto [data, stride] : planes) {
        f->data[p] = data;
        f->linesize[p] = stride;
        f->buf[p] = av_buffer_create(data, size_t(stride) * size_t(h), noFree, nullptr, 0);
        ++p;
    }
    return f;
}

void BM_YuvToBgraSwscale(benchmark::State& state) {
    CVPixelBufferRef src = lensFrame();
    const size_t cw = kLens / 2;
    std::vector<uint8_t> u(cw * kLens), v(cw * kLens), out(4 * kLens * kLens);
    SwsContext* c = sessionContext(state, kLens, kLens, AV_PIX_FMT_YUV422P, AV_PIX_FMT_BGRA);
    auto plane = [&](size_t p) { return static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(src, p)); };
    auto rowBytes = [&](size_t p) { return CVPixelBufferGetBytesPerRowOfPlane(src, p); };
    AVFrame* in = wrap(AV_PIX_FMT_YUV422P, kLens, kLens,
                       {{const_cast<uint8_t*>(plane(0)), int(rowBytes(0))}, {u.data(), int(cw)}, {v.data(), int(cw)}});
    AVFrame* to = wrap(AV_PIX_FMT_BGRA, kLens, kLens, {{out.data(), int(4 * kLens)}});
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
    const size_t bytes = CVPixelBufferGetBytesPerRow(src) * kLens;
    for (size_t i = 0; i < bytes; ++i) base[i] = uint8_t(rng());
    const unsigned threads = MTL::workerThreadCount();
    MTL::setWorkerThreadCount(unsigned(state.range(0)));
    transfer(state, src, dst);
    MTL::setWorkerThreadCount(threads);
    CVPixelBufferRelease(src);
    CVPixelBufferRelease(dst);
}

void BM_BgraToYuvSwscale(benchmark::State& state) {
    const int w = 2 * kLens, h = kLens;
    std::vector<uint8_t> in(4 * size_t(w) * h), y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size());
    std::mt19937 rng(2);
    for (auto& b : in) b = uint8_t(rng());
    SwsContext* c = sessionContext(state, w, h, AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P);
    AVFrame* from = wrap(AV_PIX_FMT_BGRA, w, h, {{in.data(), 4 * w}});
    AVFrame* to = wrap(AV_PIX_FMT_YUV420P, w, h, {{y.data(), w}, {u.data(), w / 2}, {v.data(), w / 2}});
    for (auto _ : state)
        if (sws_scale_frame(c, to, from) < 0) state.SkipWithError("sws_scale_frame failed");
    av_frame_free(&from);
    av_frame_free(&to);
    sws_freeContext(c);
    perPixel(state, size_t(w) * h);
}

}  // namespace

BENCHMARK(BM_YuvToBgraSession)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YuvToBgraSwscale)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToYuvSession)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToYuvSwscale)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
