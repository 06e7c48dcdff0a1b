// Picture memory for a video decoder that is not zero-filled.
//
// FFmpeg's own frame pool fills every buffer it makes with zeros (av_buffer_allocz) before the
// decoder writes each of its pixels anyway. A 4K H.264 stream decoded in frame threads keeps a
// dozen such pictures of 11 MB each in flight, so the zeros cost a large part of a short run's
// start-up and most of its page faults. This pool hands the decoder the same layout FFmpeg's
// default one does (sizes aligned by avcodec_align_dimensions2, rows aligned to the codec's
// stride, the same slack after each plane), from buffers that are reused but never cleared:
// what a reused buffer held is what FFmpeg's pool hands out as well.
//
// Steps: Attach sets the pool as the decoder's get_buffer2 before avcodec_open2; the first
// picture of a size and pixel format makes one buffer pool per plane; later pictures take
// buffers from it; a picture of another size or format starts new pools (the old ones are freed
// once their last picture is). Whatever the pool cannot lay out (no direct rendering, palettes,
// hardware frames) goes to FFmpeg's default.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <memory>

namespace mediaio {

class DecoderFramePool {
public:
    DecoderFramePool();
    ~DecoderFramePool();
    DecoderFramePool(const DecoderFramePool&) = delete;
    DecoderFramePool& operator=(const DecoderFramePool&) = delete;

    // Makes the pool the source of `decoder`'s pictures. The pool must outlive the decoder.
    void Attach(AVCodecContext* decoder);

    // How many buffers the pool has made (not counting those reused); for tests.
    int buffersMade() const;

private:
    struct Impl;
    static int GetBuffer(AVCodecContext* s, AVFrame* frame, int flags);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mediaio
