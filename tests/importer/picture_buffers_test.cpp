// Tests of the decoders' picture memory: pictures decoded into it are those of FFmpeg's default
// allocator, laid out the same, and stay readable after the codec and the allocator are gone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "ClipWriter.h"
#include "importer/PictureBuffers.h"
#include "scratch_dir.h"
#include "thread/ThreadStart.h"

namespace {

struct Picture {
    int width = 0, height = 0, format = -1;
    int linesize[4] = {};
    std::vector<uint8_t> bytes;  // the visible rows of every plane
};

// The visible bytes of a decoded 4:2:0 picture, plane by plane.
Picture capture(const AVFrame* f) {
    Picture p;
    p.width = f->width;
    p.height = f->height;
    p.format = f->format;
    for (int i = 0; i < 4; ++i) p.linesize[i] = f->linesize[i];
    for (int i = 0; i < 3; ++i) {
        const int w = i ? (f->width + 1) / 2 : f->width, h = i ? (f->height + 1) / 2 : f->height;
        for (int y = 0; y < h; ++y)
            p.bytes.insert(p.bytes.end(), f->data[i] + static_cast<ptrdiff_t>(y) * f->linesize[i],
                           f->data[i] + static_cast<ptrdiff_t>(y) * f->linesize[i] + w);
    }
    return p;
}

// Decodes every picture of the first video stream with two frame threads, through buffers when
// given (else FFmpeg's default allocator). The last picture is also returned after the codec (and
// buffers, through release) are gone, read from a reference kept until then.
struct Decoded {
    std::vector<Picture> pictures;
    Picture lastAfterClose;
    bool oneBlock = true;  // every picture's planes lie in its first buffer
};
Decoded decodeAll(const std::string& path, PictureBuffers* buffers, const std::function<void()>& release) {
    Decoded out;
    AVFormatContext* fmt = nullptr;
    EXPECT_EQ(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), 0);
    EXPECT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    EXPECT_GE(stream, 0);
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar);
    ctx->thread_count = 2;
    if (buffers) buffers->attach(ctx);
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    AVFrame* last = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            out.pictures.push_back(capture(frame));
            if (buffers)
                for (int i = 0; i < 3; ++i)
                    if (frame->data[i] < frame->buf[0]->data ||
                        frame->data[i] >= frame->buf[0]->data + frame->buf[0]->size)
                        out.oneBlock = false;
            av_frame_unref(last);
            av_frame_move_ref(last, frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream) avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    avcodec_free_context(&ctx);
    if (release) release();
    if (last->data[0]) out.lastAfterClose = capture(last);
    av_frame_free(&last);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

}  // namespace

TEST(PictureBuffers, PicturesAndLayoutMatchTheDefaultAllocator) {
    // Lens widths that are and are not a multiple of the codec's alignment (the line sizes are
    // then widened), with B-frames so that pictures are held and handed back out of order.
    const scratch::ScratchDir dir("picture_buffers");
    for (int lens : {256, 200, 88}) {
        SCOPED_TRACE(lens);
        makeclip::ClipOptions o;
        o.lensWidth = lens;
        o.frameCount = 12;
        o.gopLength = 5;
        o.audio = false;
        const std::string path = (dir / ("clip_" + std::to_string(lens) + ".mp4")).string();
        std::string error;
        ASSERT_TRUE(makeclip::writeClip(path, o, &error)) << error;

        const Decoded reference = decodeAll(path, nullptr, nullptr);
        auto* buffers = new PictureBuffers;
        const Decoded ours = decodeAll(path, buffers, [&] { delete buffers; });
        ASSERT_EQ(reference.pictures.size(), 12u);
        ASSERT_EQ(ours.pictures.size(), reference.pictures.size());
        EXPECT_TRUE(ours.oneBlock);
        for (size_t n = 0; n < ours.pictures.size(); ++n) {
            const Picture &a = reference.pictures[n], &b = ours.pictures[n];
            ASSERT_EQ(b.width, a.width);
            ASSERT_EQ(b.height, a.height);
            ASSERT_EQ(b.format, a.format);
            for (int i = 0; i < 4; ++i) EXPECT_EQ(b.linesize[i], a.linesize[i]) << "plane " << i;
            ASSERT_TRUE(b.bytes == a.bytes) << "picture " << n;
        }
        // A picture still referenced keeps its block after the codec and the buffers are gone.
        ASSERT_FALSE(ours.lastAfterClose.bytes.empty());
        EXPECT_TRUE(ours.lastAfterClose.bytes == reference.pictures.back().bytes);
    }
}

// A picture refused for want of memory (FFmpeg's allocations held to a few bytes, av_max_alloc) is
// answered ENOMEM and noted as a shortage, for the importer to say so: the decoder's frame threads
// pass on no more than a missing picture.
TEST(PictureBuffers, APictureRefusedForWantOfMemoryIsNotedAsAShortage) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = ctx->coded_width = 64;
    ctx->height = ctx->coded_height = 64;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->thread_count = 1;
    PictureBuffers buffers;
    buffers.attach(ctx);
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    frame->width = 64;
    frame->height = 64;
    frame->format = AV_PIX_FMT_YUV420P;
    const uint64_t before = platform::shortagesNoted();
    av_max_alloc(8);
    const int result = ctx->get_buffer2(ctx, frame, 0);
    av_max_alloc(INT_MAX);
    EXPECT_EQ(result, AVERROR(ENOMEM));
    EXPECT_EQ(platform::shortagesNoted(), before + 1);
    // With memory the same call hands out a picture, and notes nothing.
    ASSERT_EQ(ctx->get_buffer2(ctx, frame, 0), 0);
    EXPECT_NE(frame->data[0], nullptr);
    EXPECT_EQ(platform::shortagesNoted(), before + 1);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
}
