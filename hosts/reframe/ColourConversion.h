// Colour conversion between decoded pictures and the host's RGBA float frames, and from those
// frames into an encoder's YUV picture. Both directions work in parallel bands of rows: packed 8-
// and 16-bit RGB(A) is read directly (an 8-bit value v becomes v / 255 exactly, a 16-bit one
// v / 65535), any other layout goes through libswscale to RGBA64; YUV is read with the matrix and
// range its stream declares and written with the matrix and range the encoder's picture declares.
#pragma once

#include <cstdint>
#include <vector>

#include "MediaIO.h"
#include "MediaCommon.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace mediaio {

// The YUV matrix of a decoded picture as libswscale names it: the one its stream declares, and for
// a stream that declares none the usual rule by size (BT.709 for HD pictures, BT.601 below).
int YuvMatrixOf(const AVFrame* f);
// Whether a YUV picture spans the full 0..255 (JPEG) range rather than the video range 16..235.
bool FullRangeOf(const AVFrame* f);

struct PackedLayout;

// Converts decoded pictures into host frame memory. Layouts other than packed RGB go through
// libswscale a band of rows at a time: each band is converted as a picture of its own, widened by
// kMarginRows on both sides so that the vertical chroma filter sees the same rows as over the whole
// picture, and only the band's own rows are kept. The band work is shared out over kWorkers items
// with one libswscale context and one scratch band each, independent of the thread count.
class ToFloat {
public:
    ToFloat() = default;
    ~ToFloat();
    ToFloat(const ToFloat&) = delete;
    ToFloat& operator=(const ToFloat&) = delete;

    // Converts `f` into `dst` (which has the picture's size); false when it cannot.
    bool Convert(const AVFrame* f, const FramePixels& dst);

private:
    static void ConvertPacked(const AVFrame* f, const PackedLayout& l, const FramePixels& dst);

    static constexpr size_t kWorkers = 16;
    static constexpr int kSwsRows = 64;    // rows of a band through libswscale
    static constexpr int kMarginRows = 8;  // rows of context above and below it, per chroma row step
    struct Worker {
        SwsContext* sws = nullptr;
        // The context and conversion the YUV details were last set for.
        struct Key {
            int width = 0, rows = 0;
            AVPixelFormat format = AV_PIX_FMT_NONE;
            int matrix = 0;
            bool fullRange = false;
            bool operator==(const Key& o) const {
                return width == o.width && rows == o.rows && format == o.format && matrix == o.matrix &&
                       fullRange == o.fullRange;
            }
        };
        const SwsContext* detailsFor = nullptr;
        Key key;
        std::vector<uint16_t> rows;  // the widened band in RGBA64
    };
    Worker workers_[kWorkers];
};

// Converts host frame memory into an encoder's picture (YUV), a band of rows at a time.
class FromFloat {
public:
    FromFloat() = default;
    ~FromFloat();
    FromFloat(const FromFloat&) = delete;
    FromFloat& operator=(const FromFloat&) = delete;

    // Converts `in` into the encoder's picture `f` (same size; its matrix and range as declared).
    bool Convert(const FramePixels& in, AVFrame* f);

private:
    SwsContext* sws_ = nullptr;
    bool detailsSet_ = false;
    std::vector<uint16_t> tmp_;  // one band of RGBA64 rows
};

}  // namespace mediaio
