// PictureBuffers: the decoded pictures' memory of one video decoder.
//
// FFmpeg's default picture allocator takes each plane from the heap and zeroes it with memset when
// its pool grows; a picture of a 1920-pixel lens is then over a thousand small pages, each faulted
// in and zeroed by the kernel before the memset writes it again. Here a picture is one zero-filled
// block for all its planes (platform::allocateBlock: a frame-sized one is mapped from the kernel in
// huge pages), with the planes laid out as the default allocator lays them (its line sizes, 16
// bytes and an alignment's worth of padding after each plane). Blocks go back to a pool as the default's
// buffers do, and a reused block keeps its last picture, as there. Formats the default treats
// specially (hardware frames, palettes, a format other than the context's) go to the default.
#pragma once

#include <cstddef>
#include <mutex>

extern "C" {
struct AVBufferPool;
struct AVCodecContext;
struct AVFrame;
}

class PictureBuffers {
public:
    PictureBuffers() = default;
    ~PictureBuffers();
    PictureBuffers(const PictureBuffers&) = delete;
    PictureBuffers& operator=(const PictureBuffers&) = delete;

    // Makes ctx take its pictures from here (before avcodec_open2). The codec context must be
    // freed before this object: its threads may ask for pictures until then.
    void attach(AVCodecContext* ctx);

private:
    static int getBuffer(AVCodecContext* ctx, AVFrame* frame, int flags);
    // The pool for pictures of this format and size (made on first use, remade when they change);
    // false when the default allocator is to serve the picture.
    bool layout(AVCodecContext* ctx, const AVFrame* frame);

    std::mutex mutex_;
    AVBufferPool* pool_ = nullptr;
    int width_ = -1, height_ = -1, format_ = -1;
    int linesize_[4] = {0, 0, 0, 0};
    size_t offset_[4] = {0, 0, 0, 0};
    int planes_ = 0;
};
