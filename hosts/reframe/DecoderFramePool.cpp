// Picture memory for a video decoder that is not zero-filled (see DecoderFramePool.h).
#include "DecoderFramePool.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace mediaio {

namespace {
// The largest alignment FFmpeg's decoders ask of a plane's start (its STRIDE_ALIGN with AVX-512);
// FFmpeg's default pool leaves this much slack after each plane, as does ours.
constexpr int kStrideAlign = 64;
}  // namespace

struct DecoderFramePool::Impl {
    std::mutex mutex;  // the decoder's threads ask for pictures at once
    // The layout of the current pools: for pictures of this size and format.
    int width = 0, height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int linesize[4] = {};
    AVBufferPool* pools[4] = {};
    std::atomic<int> made{0};

    ~Impl() { Release(); }
    void Release() {
        for (AVBufferPool*& p : pools) av_buffer_pool_uninit(&p);  // freed once its last buffer is back
    }
    static AVBufferRef* Alloc(void* opaque, size_t size) {
        static_cast<Impl*>(opaque)->made.fetch_add(1, std::memory_order_relaxed);
        return av_buffer_alloc(size);
    }
    // Lays out pools for pictures like `frame` of decoder s, as FFmpeg's default pool does; false
    // where it cannot.
    bool Layout(AVCodecContext* s, const AVFrame* frame) {
        Release();
        format = AV_PIX_FMT_NONE;
        int w = frame->width, h = frame->height;
        int align[AV_NUM_DATA_POINTERS];
        avcodec_align_dimensions2(s, &w, &h, align);
        // Widen until every row length is a multiple of the codec's alignment.
        for (bool unaligned = true; unaligned;) {
            if (av_image_fill_linesizes(linesize, static_cast<AVPixelFormat>(frame->format), w) < 0) return false;
            w += w & ~(w - 1);
            unaligned = false;
            for (int i = 0; i < 4; ++i) unaligned |= align[i] > 0 && linesize[i] % align[i] != 0;
        }
        ptrdiff_t lines[4];
        for (int i = 0; i < 4; ++i) lines[i] = linesize[i];
        size_t sizes[4];
        if (av_image_fill_plane_sizes(sizes, static_cast<AVPixelFormat>(frame->format), h, lines) < 0) return false;
        for (int i = 0; i < 4 && sizes[i]; ++i) {
            pools[i] = av_buffer_pool_init2(sizes[i] + 16 + kStrideAlign - 1, this, &Alloc, nullptr);
            if (!pools[i]) {
                Release();
                return false;
            }
        }
        width = frame->width;
        height = frame->height;
        format = static_cast<AVPixelFormat>(frame->format);
        return true;
    }
};

DecoderFramePool::DecoderFramePool() : impl_(std::make_unique<Impl>()) {}
DecoderFramePool::~DecoderFramePool() = default;

void DecoderFramePool::Attach(AVCodecContext* decoder) {
    decoder->opaque = impl_.get();
    decoder->get_buffer2 = &DecoderFramePool::GetBuffer;
}

int DecoderFramePool::buffersMade() const { return impl_->made.load(); }

int DecoderFramePool::GetBuffer(AVCodecContext* s, AVFrame* frame, int flags) {
    auto* m = static_cast<Impl*>(s->opaque);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (!m || s->codec_type != AVMEDIA_TYPE_VIDEO || !(s->codec->capabilities & AV_CODEC_CAP_DR1) || !desc ||
        (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)) ||
        frame->width <= 0 || frame->height <= 0 || s->hw_frames_ctx)
        return avcodec_default_get_buffer2(s, frame, flags);
    std::lock_guard<std::mutex> lock(m->mutex);
    if (m->format != frame->format || m->width != frame->width || m->height != frame->height) {
        if (!m->Layout(s, frame)) return avcodec_default_get_buffer2(s, frame, flags);
    }
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        frame->data[i] = nullptr;
        frame->linesize[i] = 0;
    }
    for (int i = 0; i < 4 && m->pools[i]; ++i) {
        frame->buf[i] = av_buffer_pool_get(m->pools[i]);
        if (!frame->buf[i]) {
            av_frame_unref(frame);
            return AVERROR(ENOMEM);
        }
        frame->data[i] = frame->buf[i]->data;
        frame->linesize[i] = m->linesize[i];
    }
    frame->extended_data = frame->data;
    return 0;
}

}  // namespace mediaio
