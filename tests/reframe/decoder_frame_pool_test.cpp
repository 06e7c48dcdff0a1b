// The video decoder's picture pool that does not zero-fill: a stream decoded in frame threads into
// its buffers gives every frame's planes byte for byte as FFmpeg's own pool does (which zero-fills
// them, so a decoder that left any byte unwritten would show it), across a change of frame size and
// in a format of two bytes a sample, and its buffers are reused rather than made per frame.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "DecoderFramePool.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace {

const std::string kDir = PANO_BUILD_DIR "/tests/reframe_decoder_pool/" + std::to_string(getpid());

struct Decoded {
    std::vector<std::vector<uint8_t>> frames;  // each frame's visible plane bytes, row by row
    std::vector<std::string> sizes;            // "WxH format" of each frame
};

// Decodes every frame of the video at `path` with four frame threads, through `pool` when given.
Decoded Decode(const std::string& path, mediaio::DecoderFramePool* pool) {
    Decoded out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(fmt, nullptr);
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, fmt->streams[index]->codecpar);
    dec->thread_count = 4;
    dec->thread_type = FF_THREAD_FRAME;
    if (pool) pool->Attach(dec);
    EXPECT_EQ(avcodec_open2(dec, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(dec, frame) == 0) {
            std::vector<uint8_t> bytes;
            const auto f = static_cast<AVPixelFormat>(frame->format);
            const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
            for (int p = 0; p < 4 && frame->data[p]; ++p) {
                int lineBytes = av_image_get_linesize(f, frame->width, p);
                const int rows = p == 1 || p == 2 ? AV_CEIL_RSHIFT(frame->height, d->log2_chroma_h) : frame->height;
                for (int y = 0; y < rows; ++y) {
                    const uint8_t* row = frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p];
                    bytes.insert(bytes.end(), row, row + lineBytes);
                }
            }
            out.frames.push_back(std::move(bytes));
            out.sizes.push_back(std::to_string(frame->width) + "x" + std::to_string(frame->height) + " " + d->name);
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == index) avcodec_send_packet(dec, pkt);
        av_packet_unref(pkt);
        drain();
    }
    avcodec_send_packet(dec, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return out;
}

TEST(DecoderFramePool, FramesAreFfmpegsOwnAndBuffersAreReused) {
    if (std::system("ffmpeg -hide_banner -loglevel error -version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no ffmpeg command";
    av_log_set_level(AV_LOG_QUIET);
    ASSERT_EQ(std::system(("mkdir -p " + kDir).c_str()), 0);
    auto clip = [](const std::string& name, const std::string& size, const std::string& pixFmt) {
        const std::string path = kDir + "/" + name;
        const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=" + size +
                                ":r=25 -frames:v 24 -c:v libx264 -preset veryfast -bf 2 -pix_fmt " + pixFmt + " " +
                                path;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return path;
    };
    // Odd sizes, so that the rows and planes are padded; the joined transport streams change
    // size part way (the pool lays out new buffers and lets the old ones go).
    const std::string eight = clip("eight.mp4", "70x38", "yuv420p");
    const std::string ten = clip("ten.mp4", "66x34", "yuv420p10le");
    const std::string a = clip("a.ts", "64x32", "yuv420p"), b = clip("b.ts", "46x30", "yuv420p");
    const std::string joined = kDir + "/joined.ts";
    ASSERT_EQ(std::system(("cat " + a + " " + b + " > " + joined).c_str()), 0);

    struct Case {
        std::string path;
        size_t frames, sizes;
    };
    for (const Case& c : {Case{eight, 24, 1}, Case{ten, 24, 1}, Case{joined, 48, 2}}) {
        SCOPED_TRACE(c.path);
        const Decoded want = Decode(c.path, nullptr);
        mediaio::DecoderFramePool pool;
        const Decoded got = Decode(c.path, &pool);
        ASSERT_EQ(want.frames.size(), c.frames);
        ASSERT_EQ(got.frames.size(), want.frames.size());
        EXPECT_EQ(got.sizes, want.sizes);
        for (size_t i = 0; i < want.frames.size(); ++i) EXPECT_TRUE(got.frames[i] == want.frames[i]) << "frame " << i;
        // Four threads and the pictures the stream refers back to hold a dozen at most: for each
        // size the pool makes far fewer buffers (three planes a picture) than the 24 frames need.
        EXPECT_GT(pool.buffersMade(), 0);
        EXPECT_LE(pool.buffersMade(), static_cast<int>(3 * 12 * c.sizes));
    }
    std::system(("rm -rf " + kDir).c_str());
}

}  // namespace
