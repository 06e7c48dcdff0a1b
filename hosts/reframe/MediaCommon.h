// What the reframe program's media units share: FFmpeg's objects held by unique pointers, its
// error texts, and the parallel row bands in which pictures are converted.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "metal/Metal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace mediaio {

inline std::string AvError(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof(buf));
    return buf;
}

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;

constexpr int kBandRows = 16;  // rows per work item of the parallel conversions

// Runs fn(y0, y1) over the rows [0, height) in bands of kBandRows, in parallel.
inline void ForRowBands(int height, const std::function<void(int, int)>& fn) {
    const size_t bands = static_cast<size_t>((height + kBandRows - 1) / kBandRows);
    MTL::parallelFor(bands, [&](size_t b) {
        const int y0 = static_cast<int>(b) * kBandRows;
        fn(y0, std::min(height, y0 + kBandRows));
    });
}

// Writes one pixel's four values 0..1 into a float or half-float row.
inline void Store(uint8_t* row, bool half, size_t i, float v) {
    if (half)
        reinterpret_cast<uint16_t*>(row)[i] = metal::floatToHalfBits(v);
    else
        reinterpret_cast<float*>(row)[i] = v;
}
inline float Load(const uint8_t* row, bool half, size_t i) {
    return half ? metal::halfBitsToFloat(reinterpret_cast<const uint16_t*>(row)[i])
                : reinterpret_cast<const float*>(row)[i];
}

// The packed RGB layouts read without libswscale: channel offsets of R, G, B (and A, or -1), the

}  // namespace mediaio
