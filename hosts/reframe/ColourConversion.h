// Colour conversion between decoded pictures and the host's RGBA float frames, and from those
// frames into an encoder's YUV picture. Both directions work in parallel bands of rows: the common
// layouts through our own row kernels (ColourRows.h; RGB read exactly, an 8-bit value v as
// v / 255), the rare ones through libswscale via RGBA64; YUV is read with the matrix and range its
// stream declares and written with the matrix and range the encoder's picture declares.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "MediaCommon.h"
#include "MediaIO.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace mediaio {

// The YUV matrix of a decoded picture as libswscale names it: the one its stream declares, and for
// a stream that declares none the usual rule by size (BT.709 for HD pictures, BT.601 below).
int YuvMatrixOf(const AVFrame* f);
// Whether a YUV picture spans the full 0..255 (JPEG) range rather than the video range 16..235. A
// grey (luma-only) picture is full range unless it declares video range, as a greyscale image's
// levels are; a YUV one is video range unless it declares full range.
bool FullRangeOf(const AVFrame* f);
// Where a picture's half-width or half-height chroma samples sit against its luma samples: on the
// even luma columns (left) or between two (centre), and on the even luma rows (top), between two
// (centre) or on the odd ones (bottom). The picture's own declaration (chroma_location); without
// one, 4:2:0 as H.264, HEVC and MPEG-2 define it (left, and centre vertically), but a JPEG layout's
// centre-sited, and every other layout centre-sited as libswscale takes it.
struct ChromaSiting {
    enum Row { kCentre, kTop, kBottom };
    bool left = false;
    Row row = kCentre;
};
ChromaSiting ChromaSitingOf(const AVFrame* f);
// Declares the siting of a decoded picture whose codec fixes it without saying so, where FFmpeg's
// decoder leaves it undeclared: VP8 and WebP chroma is centre-sited (their library makes it as the
// mean of 2 x 2 pixels and reads it so). Other pictures are left as they are.
void SiteUndeclaredChroma(AVCodecID codec, AVFrame* f);
// The YUV layout a YUVJ (full range) one stands for; any other layout as it is.
AVPixelFormat PlainLayoutOf(AVPixelFormat f);

struct PackedLayout;
struct YuvLayout;

// What a libswscale context was built for, in our own terms: the layout at both ends, the size and
// the YUV side's matrix and range. A context is reused only while this stays the same; it is never
// recognised by its address (libswscale frees and rebuilds a context it caches for a YUVJ layout on
// every call, often at the same address, and the new one starts with libswscale's default matrix).
struct SwsKey {
    int width = 0, height = 0;
    AVPixelFormat from = AV_PIX_FMT_NONE, to = AV_PIX_FMT_NONE;  // YUVJ layouts as their YUV ones
    bool yuvSource = false, yuvDestination = false;              // which side has the matrix and range
    int matrix = 0;
    bool fullRange = false;
    ChromaSiting siting;  // the source's chroma (libswscale's own, centre, where not said)
    bool operator==(const SwsKey& o) const {
        return width == o.width && height == o.height && from == o.from && to == o.to && yuvSource == o.yuvSource &&
               yuvDestination == o.yuvDestination && matrix == o.matrix && fullRange == o.fullRange &&
               siting.left == o.siting.left && siting.row == o.siting.row;
    }
};

// A libswscale context built for one SwsKey: rebuilt when asked for another.
class SwsFor {
public:
    SwsFor() = default;
    ~SwsFor();
    SwsFor(const SwsFor&) = delete;
    SwsFor& operator=(const SwsFor&) = delete;
    // The context for `key` (null when libswscale cannot make it).
    SwsContext* Get(const SwsKey& key);
    // Whether the context in hand is built for `key`.
    bool BuiltFor(const SwsKey& key) const { return sws_ && key == key_; }

private:
    SwsContext* sws_ = nullptr;
    SwsKey key_;
};

// The libswscale contexts and scratch memory of the bands being converted at once (see the .cpp).
struct SwsPool;

// Converts decoded pictures into host frame memory. Our own rows take the common layouts: YUV
// 8 to 16 bits, 4:2:0, 4:2:2 and 4:4:4, planar or with interleaved chroma, and grey (ColourRows.h:
// chroma blended bilinearly from where it sits, in the matrix and range the picture declares; grey
// as YUV without chroma), packed RGB and planar RGB (a value v of b bits as v / (2^b - 1)
// exactly), all in parallel bands of rows. Other layouts go through libswscale a band of rows at a
// time: each band is converted as a picture of its own, widened by kMarginRows on both sides so
// that the vertical chroma filter sees the same rows as over the whole picture, and only the
// band's own rows are kept. Each band takes a libswscale context and scratch rows from a pool that
// grows to the number of bands running at once.
class ToFloat {
public:
    ToFloat();
    ~ToFloat();
    ToFloat(const ToFloat&) = delete;
    ToFloat& operator=(const ToFloat&) = delete;

    // Converts `f` into `dst` (which has the picture's size); false when it cannot.
    bool Convert(const AVFrame* f, const FramePixels& dst);

private:
    static void ConvertPacked(const AVFrame* f, const PackedLayout& l, const FramePixels& dst);
    static void ConvertYuv(const AVFrame* f, const YuvLayout& l, const FramePixels& dst);
    // False (nothing written) for a layout that is not planar RGB of 8 to 16 bits.
    static bool ConvertPlanarRgb(const AVFrame* f, const AVPixFmtDescriptor* desc, const FramePixels& dst);

    static constexpr int kSwsRows = 64;    // rows of a band through libswscale
    static constexpr int kMarginRows = 8;  // rows of context above and below it, per chroma row step
    std::unique_ptr<SwsPool> pool_;
};

// Converts host frame memory into an encoder's picture. 8-bit YUV 4:2:0 goes through our own rows
// (ColourRows.h: rounded to nearest, no dither) in parallel bands of chroma rows; other pictures go
// through libswscale whole, a band of rows at a time.
class FromFloat {
public:
    FromFloat();
    ~FromFloat();
    FromFloat(const FromFloat&) = delete;
    FromFloat& operator=(const FromFloat&) = delete;

    // Converts `in` into the encoder's picture `f` (same size; its matrix and range as declared).
    bool Convert(const FramePixels& in, AVFrame* f);

private:
    bool ConvertWhole(const FramePixels& in, AVFrame* f, const SwsKey& key);

    SwsFor sws_;                 // for pictures converted whole
    std::vector<uint16_t> tmp_;  // one band of RGBA64 rows of them
};

}  // namespace mediaio
