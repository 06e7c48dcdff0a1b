// Decoded pictures in zero-filled blocks, frame-sized ones from the kernel (see PictureBuffers.h).
#include "PictureBuffers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cerrno>
#include <cstdint>

#include "memory/LargeBlock.h"
#include "thread/ThreadStart.h"

namespace {

// The default allocator's padding after every plane: 16 bytes plus its stride alignment less one
// (64 is the largest alignment FFmpeg uses).
constexpr size_t kPlanePadding = 16 + 64 - 1;
constexpr size_t kPlaneAlign = 64;

size_t alignUp(size_t n) { return (n + kPlaneAlign - 1) / kPlaneAlign * kPlaneAlign; }

void freeBlock(void* opaque, uint8_t* data) {
    platform::releaseBlock(data, reinterpret_cast<size_t>(opaque), kPlaneAlign);
}

AVBufferRef* allocBlock(void*, size_t size) {
    void* block = platform::allocateBlock(size, kPlaneAlign, platform::BlockFill::Zero);
    if (!block) return nullptr;
    AVBufferRef* ref =
        av_buffer_create(static_cast<uint8_t*>(block), size, freeBlock, reinterpret_cast<void*>(size), 0);
    if (!ref) platform::releaseBlock(block, size, kPlaneAlign);
    return ref;
}

}  // namespace

PictureBuffers::~PictureBuffers() {
    // Blocks still held by pictures go back to the kernel when the last of them is released.
    av_buffer_pool_uninit(&pool_);
}

void PictureBuffers::attach(AVCodecContext* ctx) {
    ctx->opaque = this;
    ctx->get_buffer2 = getBuffer;
}

bool PictureBuffers::layout(AVCodecContext* ctx, const AVFrame* frame) {
    if (pool_ && frame->width == width_ && frame->height == height_ && frame->format == format_) return true;
    av_buffer_pool_uninit(&pool_);
    width_ = height_ = format_ = -1;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM)) ||
        frame->format != ctx->pix_fmt || frame->width <= 0 || frame->height <= 0)
        return false;
    // The default allocator's line sizes: the aligned width, widened until every plane's line
    // size is a multiple of its alignment.
    int w = frame->width, h = frame->height;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(ctx, &w, &h, align);
    int linesize[4] = {};
    for (;;) {
        if (av_image_fill_linesizes(linesize, ctx->pix_fmt, w) < 0) return false;
        w += w & ~(w - 1);
        int unaligned = 0;
        for (int i = 0; i < 4; ++i) unaligned |= align[i] > 0 ? linesize[i] % align[i] : 0;
        if (!unaligned) break;
    }
    ptrdiff_t lines[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
    size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, ctx->pix_fmt, h, lines) < 0) return false;
    size_t total = 0;
    planes_ = 0;
    for (int i = 0; i < 4 && sizes[i]; ++i) {
        offset_[i] = total;
        linesize_[i] = linesize[i];
        total += alignUp(sizes[i] + kPlanePadding);
        ++planes_;
    }
    if (planes_ == 0) return false;
    pool_ = av_buffer_pool_init2(total, nullptr, allocBlock, nullptr);
    if (!pool_) return false;
    width_ = frame->width;
    height_ = frame->height;
    format_ = frame->format;
    return true;
}

namespace {
// A picture refused for want of memory is noted as a shortage (thread/ThreadStart.h): the decoder
// says no more than that it could not decode the packet, often not even that on its frame threads,
// and the importer would take the missing picture for one the recording lacks.
int noted(int result) {
    if (result == AVERROR(ENOMEM)) platform::noteShortage();
    return result;
}
}  // namespace

int PictureBuffers::getBuffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
    auto* self = static_cast<PictureBuffers*>(ctx->opaque);
    if (!self || ctx->hw_frames_ctx || ctx->codec_type != AVMEDIA_TYPE_VIDEO)
        return noted(avcodec_default_get_buffer2(ctx, frame, flags));
    AVBufferRef* block = nullptr;
    int linesize[4];
    size_t offset[4];
    int planes = 0;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (!self->layout(ctx, frame)) return noted(avcodec_default_get_buffer2(ctx, frame, flags));
        block = av_buffer_pool_get(self->pool_);
        planes = self->planes_;
        for (int i = 0; i < 4; ++i) {
            linesize[i] = self->linesize_[i];
            offset[i] = self->offset_[i];
        }
    }
    if (!block) return noted(AVERROR(ENOMEM));
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        frame->data[i] = nullptr;
        frame->linesize[i] = 0;
        frame->buf[i] = nullptr;
    }
    frame->buf[0] = block;
    for (int i = 0; i < planes; ++i) {
        frame->data[i] = block->data + offset[i];
        frame->linesize[i] = linesize[i];
    }
    frame->extended_data = frame->data;
    return 0;
}
