// Helpers of the decoder tests: a worker-like frame fetcher with bounded waits, and remuxing a
// clip with its movie box in front (so that a truncated copy still opens).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "FrameCode.h"
#include "importer/VideoDecoder.h"

namespace testclips {

// How long a wait for the decoder's thread may last before the test gives up on it. Only ever a
// guard against a hang: what a test checks never depends on how soon the thread gets there.
constexpr std::chrono::seconds kHangGuard{60};

// Polls until ready() holds (true) or the hang guard runs out (false).
template <typename Ready>
bool waitUntil(Ready ready) {
    const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Pops one frame, failing the test (and terminating the queue) when none comes in time.
inline FrameData* popWithin(BlockDeque* q, std::chrono::seconds limit = kHangGuard) {
    auto f = std::async(std::launch::async, [q] { return static_cast<FrameData*>(q->pop()); });
    if (f.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "no frame within " << limit.count() << " s";
        q->terminate();
    }
    return f.get();
}

inline int frameCode(const FrameData* f) {
    if (!f || !f->pixelBuffer) return -2;
    CVPixelBufferLockBaseAddress(f->pixelBuffer, kCVPixelBufferLock_ReadOnly);
    const int code = makeclip::readFrameCodeBgra(
        static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(f->pixelBuffer)),
        static_cast<int>(CVPixelBufferGetBytesPerRow(f->pixelBuffer)), f->height, f->height);
    CVPixelBufferUnlockBaseAddress(f->pixelBuffer, kCVPixelBufferLock_ReadOnly);
    return code;
}

// The frame index read back through the frame's GPU texture (the view over its pixel buffer).
inline int frameCodeFromTexture(const FrameData* f) {
    if (!f || !f->texture) return -2;
    const int w = static_cast<int>(f->texture->width()), h = static_cast<int>(f->texture->height());
    std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
    f->texture->getBytes(bgra.data(), static_cast<MTL::UInteger>(w) * 4, MTLRegionMake2D(0, 0, w, h), 0);
    return makeclip::readFrameCodeBgra(bgra.data(), w * 4, h, h);
}

// Takes frames the way the clip worker does: ask the decoder to seek only when the wanted frame
// is not at most two frames behind the waiting one, then pop until the time matches.
struct FrameFetcher {
    VideoDecoder& decoder;
    int last = -1;
    int popped = 0;

    FrameData* get(int n) {
        const VideoRational rate = decoder.getFrameRate();
        const int64_t t = VideoDecoder::frameTimeUs(n, rate);
        bool seek = n <= last;
        if (!seek) {
            // As the worker, it waits for the waiting frame or the end of the stream, however
            // long the decoder takes: giving up early would seek where the rule says not to.
            int64_t q = -1;
            waitUntil([&] {
                auto* f = static_cast<FrameData*>(decoder.blockDeque->tryFront());
                if (f) q = f->timeUs;
                return f || decoder.getVideoEof();
            });
            const int64_t window = std::llround(2000000.0 * rate.den / rate.num);
            seek = !(q != -1 && q <= t && t <= q + window);
        }
        if (seek) decoder.setVideoFrameIndex(n);
        for (int unmatched = 0; unmatched < 20;) {
            FrameData* f = popWithin(decoder.blockDeque.get());
            ++popped;
            if (!f || f->timeUs == FrameData::kNoPicture) return nullptr;
            // Every picture carries the index it is labelled with.
            EXPECT_EQ(frameCode(f), f->frameIndex) << "picture labelled " << f->frameIndex;
            if (f->timeUs == t) {
                last = n;
                return f;
            }
            ++unmatched;
        }
        return nullptr;
    }
};

// Copies a clip's streams into a new MP4 whose movie box comes first, or, with `fragmented`,
// one whose samples are all in movie fragments (an empty sample table, no frame count).
inline bool remuxMovieFirst(const std::string& in, const std::string& out, bool fragmented = false) {
    AVFormatContext* ifmt = nullptr;
    AVFormatContext* ofmt = nullptr;
    if (avformat_open_input(&ifmt, in.c_str(), nullptr, nullptr) < 0) return false;
    avformat_find_stream_info(ifmt, nullptr);
    avformat_alloc_output_context2(&ofmt, nullptr, "mp4", out.c_str());
    for (unsigned i = 0; i < ifmt->nb_streams; ++i) {
        AVStream* o = avformat_new_stream(ofmt, nullptr);
        avcodec_parameters_copy(o->codecpar, ifmt->streams[i]->codecpar);
        o->codecpar->codec_tag = 0;
        o->time_base = ifmt->streams[i]->time_base;
        o->avg_frame_rate = ifmt->streams[i]->avg_frame_rate;
        o->r_frame_rate = ifmt->streams[i]->r_frame_rate;
    }
    avio_open(&ofmt->pb, out.c_str(), AVIO_FLAG_WRITE);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "movflags", fragmented ? "frag_keyframe+empty_moov+default_base_moof" : "faststart", 0);
    bool ok = avformat_write_header(ofmt, &opts) >= 0;
    av_dict_free(&opts);
    AVPacket* pkt = av_packet_alloc();
    while (ok && av_read_frame(ifmt, pkt) >= 0) {
        av_packet_rescale_ts(pkt, ifmt->streams[pkt->stream_index]->time_base,
                             ofmt->streams[pkt->stream_index]->time_base);
        pkt->pos = -1;
        ok = av_interleaved_write_frame(ofmt, pkt) >= 0;
    }
    av_packet_free(&pkt);
    ok = ok && av_write_trailer(ofmt) >= 0;
    avio_closep(&ofmt->pb);
    avformat_free_context(ofmt);
    avformat_close_input(&ifmt);
    return ok;
}

}  // namespace testclips
