// Colour conversion of the reframe program (see ColourConversion.h).
#include "ColourConversion.h"

#include "ColourRows.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "thread/ThreadScratch.h"

namespace mediaio {

struct PackedLayout {
    int r, g, b, a, channels;
    bool wide, bigEndian;
};
bool PackedLayoutOf(AVPixelFormat f, PackedLayout* l) {
    switch (f) {
    case AV_PIX_FMT_RGB24:
        *l = {0, 1, 2, -1, 3, false, false};
        return true;
    case AV_PIX_FMT_BGR24:
        *l = {2, 1, 0, -1, 3, false, false};
        return true;
    case AV_PIX_FMT_RGBA:
        *l = {0, 1, 2, 3, 4, false, false};
        return true;
    case AV_PIX_FMT_BGRA:
        *l = {2, 1, 0, 3, 4, false, false};
        return true;
    case AV_PIX_FMT_ARGB:
        *l = {1, 2, 3, 0, 4, false, false};
        return true;
    case AV_PIX_FMT_ABGR:
        *l = {3, 2, 1, 0, 4, false, false};
        return true;
    case AV_PIX_FMT_RGB0:
        *l = {0, 1, 2, -1, 4, false, false};
        return true;
    case AV_PIX_FMT_BGR0:
        *l = {2, 1, 0, -1, 4, false, false};
        return true;
    case AV_PIX_FMT_0RGB:
        *l = {1, 2, 3, -1, 4, false, false};
        return true;
    case AV_PIX_FMT_0BGR:
        *l = {3, 2, 1, -1, 4, false, false};
        return true;
    case AV_PIX_FMT_RGB48BE:
        *l = {0, 1, 2, -1, 3, true, true};
        return true;
    case AV_PIX_FMT_RGB48LE:
        *l = {0, 1, 2, -1, 3, true, false};
        return true;
    case AV_PIX_FMT_RGBA64BE:
        *l = {0, 1, 2, 3, 4, true, true};
        return true;
    case AV_PIX_FMT_RGBA64LE:
        *l = {0, 1, 2, 3, 4, true, false};
        return true;
    default:
        return false;
    }
}

int YuvMatrixOf(const AVFrame* f) {
    switch (f->colorspace) {
    case AVCOL_SPC_BT709:
        return SWS_CS_ITU709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return SWS_CS_ITU601;
    case AVCOL_SPC_FCC:
        return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M:
        return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return SWS_CS_BT2020;
    default:
        return static_cast<int64_t>(f->width) * f->height >= 750001 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

namespace {

// Whether a layout is luma alone (with or without alpha), not RGB or palette.
bool IsGrey(const AVPixFmtDescriptor* desc) {
    return desc && !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) && desc->nb_components <= 2;
}

bool IsJpegLayout(int format) {
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool FullRangeOf(const AVFrame* f) {
    if (IsJpegLayout(f->format)) return true;
    if (IsGrey(av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format)))) return f->color_range != AVCOL_RANGE_MPEG;
    return f->color_range == AVCOL_RANGE_JPEG;
}

ChromaSiting ChromaSitingOf(const AVFrame* f) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    AVChromaLocation at = f->chroma_location;
    if (at == AVCHROMA_LOC_UNSPECIFIED)
        at = desc && desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1 && !IsJpegLayout(f->format)
                 ? AVCHROMA_LOC_LEFT
                 : AVCHROMA_LOC_CENTER;
    ChromaSiting s;
    s.left = at == AVCHROMA_LOC_LEFT || at == AVCHROMA_LOC_TOPLEFT || at == AVCHROMA_LOC_BOTTOMLEFT;
    s.row = at == AVCHROMA_LOC_TOPLEFT || at == AVCHROMA_LOC_TOP         ? ChromaSiting::kTop
            : at == AVCHROMA_LOC_BOTTOMLEFT || at == AVCHROMA_LOC_BOTTOM ? ChromaSiting::kBottom
                                                                         : ChromaSiting::kCentre;
    return s;
}

void SiteUndeclaredChroma(AVCodecID codec, AVFrame* f) {
    if (f->chroma_location == AVCHROMA_LOC_UNSPECIFIED && (codec == AV_CODEC_ID_VP8 || codec == AV_CODEC_ID_WEBP))
        f->chroma_location = AVCHROMA_LOC_CENTER;
}

// The YUV layout a YUVJ (full range) one stands for: libswscale takes the range as a setting of its
// own, as FFmpeg's scale filter hands it over.
AVPixelFormat PlainLayoutOf(AVPixelFormat f) {
    switch (f) {
    case AV_PIX_FMT_YUVJ420P:
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        return AV_PIX_FMT_YUV411P;
    default:
        return f;
    }
}

// A YUV layout our own rows read: planar or with interleaved chroma (NV12, NV21), 8 to 16 bits in
// bytes or little-endian words, no alpha, chroma at full or half width and height (not half
// height alone), or luma alone (grey).
struct YuvLayout {
    int bits;
    bool wide;
    int cbOffset, crOffset;  // in samples, within the chroma plane's rows (planar: 0 in its own)
    int chromaStep;          // samples between chroma samples of one channel
    bool halfWidth, halfHeight;
    bool grey = false;  // no chroma planes
};
bool YuvLayoutOf(const AVPixFmtDescriptor* desc, YuvLayout* l) {
    if (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_HWACCEL |
                       AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_ALPHA))
        return false;
    if (desc->nb_components == 1) {
        const AVComponentDescriptor& y = desc->comp[0];
        const int bits = y.depth, bytes = bits > 8 ? 2 : 1;
        if (bits < 8 || bits > 16 || y.plane != 0 || y.step != bytes || y.offset != 0 || y.shift) return false;
        *l = {bits, bytes == 2, 0, 0, 1, false, false, true};
        return true;
    }
    if (desc->nb_components != 3 || desc->log2_chroma_w > 1 || desc->log2_chroma_h > desc->log2_chroma_w) return false;
    const AVComponentDescriptor *y = &desc->comp[0], *cb = &desc->comp[1], *cr = &desc->comp[2];
    const int bits = y->depth, bytes = bits > 8 ? 2 : 1;
    if (bits < 8 || bits > 16 || cb->depth != bits || cr->depth != bits) return false;
    if (y->plane != 0 || y->step != bytes || y->offset != 0 || y->shift || cb->shift || cr->shift) return false;
    if (cb->plane == 1 && cr->plane == 2 && cb->step == bytes && cr->step == bytes && !cb->offset && !cr->offset) {
        *l = {bits, bytes == 2, 0, 0, 1, desc->log2_chroma_w == 1, desc->log2_chroma_h == 1};
        return true;
    }
    if (cb->plane == 1 && cr->plane == 1 && cb->step == 2 * bytes && cr->step == 2 * bytes &&
        std::min(cb->offset, cr->offset) == 0 && std::max(cb->offset, cr->offset) == bytes) {
        *l = {bits,
              bytes == 2,
              cb->offset / bytes,
              cr->offset / bytes,
              2,
              desc->log2_chroma_w == 1,
              desc->log2_chroma_h == 1};
        return true;
    }
    return false;
}

namespace {

// A 16-bit value v as a host value v / 65535, looked up rather than divided: a float, or the bits
// of the half float it rounds to.
const float* WideAsFloat() {
    static const std::vector<float> table = [] {
        std::vector<float> t(65536);
        for (size_t v = 0; v < t.size(); ++v) t[v] = static_cast<float>(v) / 65535.0f;
        return t;
    }();
    return table.data();
}
const uint16_t* WideAsHalf() {
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t(65536);
        const float* f = WideAsFloat();
        for (size_t v = 0; v < t.size(); ++v) t[v] = metal::floatToHalfBits(f[v]);
        return t;
    }();
    return table.data();
}

// A host value as a 16-bit value: round(v x 65535) of v clamped to 0..1 (NaN as 0). The product
// is a float; adding the half in double precision is exact, so truncating gives std::lround.
inline uint16_t Wide(float v) {
    v = std::isnan(v) ? 0.f : std::clamp(v, 0.f, 1.f);
    return static_cast<uint16_t>(static_cast<int>(static_cast<double>(v * 65535.0f) + 0.5));
}
// The same of every half float, looked up by its bits.
const uint16_t* HalfAsWide() {
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t(65536);
        for (size_t h = 0; h < t.size(); ++h) t[h] = Wide(metal::halfBitsToFloat(static_cast<uint16_t>(h)));
        return t;
    }();
    return table.data();
}

// Sets the matrix and range of the YUV side of a libswscale context: the source's when `source`
// (decoding), else the destination's (encoding). The RGB side keeps libswscale's own setting.
bool SetYuvSide(SwsContext* sws, bool source, int matrix, bool fullRange) {
    int *inv = nullptr, *table = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(sws, &inv, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation) < 0)
        return false;
    const int* coefficients = sws_getCoefficients(matrix);
    if (source)
        return sws_setColorspaceDetails(sws, coefficients, fullRange ? 1 : 0, table, dstRange, brightness, contrast,
                                        saturation) >= 0;
    return sws_setColorspaceDetails(sws, inv, srcRange, coefficients, fullRange ? 1 : 0, brightness, contrast,
                                    saturation) >= 0;
}

// Kr and Kb of a matrix as YuvMatrixOf names it (libswscale's tables hold rounded integers; these
// are the standards' own numbers).
void LumaWeightsOf(int matrix, double* kr, double* kb) {
    switch (matrix) {
    case SWS_CS_ITU709:
        *kr = 0.2126, *kb = 0.0722;
        return;
    case SWS_CS_FCC:
        *kr = 0.30, *kb = 0.11;
        return;
    case SWS_CS_SMPTE240M:
        *kr = 0.212, *kb = 0.087;
        return;
    case SWS_CS_BT2020:
        *kr = 0.2627, *kb = 0.0593;
        return;
    default:
        *kr = 0.299, *kb = 0.114;
        return;
    }
}

// Per thread: the chroma rows of one output row and a float row for frames of half floats.
struct RowScratch {
    std::vector<int32_t> cb, cr;
    std::vector<float> first, second;
    std::vector<uint8_t> luma;
};
platform::ThreadScratch<RowScratch> gRowScratch;

// A host value of an 8-bit one, v / 255, as a float or the bits of the half float it rounds to.
struct ByteValues {
    float asFloat[256];
    uint16_t asHalf[256];
};
const ByteValues& ByteValuesTable() {
    static const ByteValues table = [] {
        ByteValues t;
        for (int v = 0; v < 256; ++v) {
            t.asFloat[v] = static_cast<float>(v) / 255.0f;
            t.asHalf[v] = metal::floatToHalfBits(t.asFloat[v]);
        }
        return t;
    }();
    return table;
}

// Whether a layout is YUV (read and written with a matrix and range), grey among them (luma
// without chroma, whose range counts), not RGB or palette.
bool IsYuv(const AVPixFmtDescriptor* desc) { return !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)); }

}  // namespace

SwsFor::~SwsFor() { sws_freeContext(sws_); }

SwsContext* SwsFor::Get(const SwsKey& key) {
    if (sws_ && key == key_) return sws_;
    sws_freeContext(sws_);
    if (!key.siting.left && key.siting.row == ChromaSiting::kCentre) {
        sws_ = sws_getContext(key.width, key.height, key.from, key.width, key.height, key.to, SWS_BICUBIC, nullptr,
                              nullptr, nullptr);
    } else {
        // Chroma sited elsewhere than libswscale's centre: its position from the first luma
        // sample, in 1/256 of a luma sample (on it: 0, on the next row down: 256). Across the
        // row libswscale otherwise repeats each chroma sample for two RGB pixels wherever it sits:
        // left-sited chroma is interpolated to each pixel (SWS_FULL_CHR_H_INT).
        sws_ = sws_alloc_context();
        if (sws_ &&
            (av_opt_set_int(sws_, "srcw", key.width, 0) < 0 || av_opt_set_int(sws_, "srch", key.height, 0) < 0 ||
             av_opt_set_int(sws_, "dstw", key.width, 0) < 0 || av_opt_set_int(sws_, "dsth", key.height, 0) < 0 ||
             av_opt_set_int(sws_, "src_format", key.from, 0) < 0 || av_opt_set_int(sws_, "dst_format", key.to, 0) < 0 ||
             av_opt_set_int(sws_, "sws_flags", SWS_BICUBIC | (key.siting.left ? SWS_FULL_CHR_H_INT : 0), 0) < 0 ||
             (key.siting.left && av_opt_set_int(sws_, "src_h_chr_pos", 0, 0) < 0) ||
             (key.siting.row != ChromaSiting::kCentre &&
              av_opt_set_int(sws_, "src_v_chr_pos", key.siting.row == ChromaSiting::kTop ? 0 : 256, 0) < 0) ||
             sws_init_context(sws_, nullptr, nullptr) < 0)) {
            sws_freeContext(sws_);
            sws_ = nullptr;
        }
    }
    if (sws_ && ((key.yuvSource && !SetYuvSide(sws_, true, key.matrix, key.fullRange)) ||
                 (key.yuvDestination && !SetYuvSide(sws_, false, key.matrix, key.fullRange)))) {
        sws_freeContext(sws_);
        sws_ = nullptr;
    }
    if (sws_) key_ = key;
    return sws_;
}

// The workers of the bands running at once, each with the context it last built and its scratch
// memory: a band takes a free one built for its own key where there is one (bands at a picture's
// top and bottom may have other windows than those between them).
struct SwsPool {
    struct Worker {
        SwsFor sws;
        std::vector<uint16_t> rows;  // the widened band in RGBA64
        std::vector<uint8_t> yuv;    // the band's window in YUV
    };
    std::mutex mutex;
    std::vector<std::unique_ptr<Worker>> all;
    std::vector<Worker*> free;

    // A free worker whose context is built for `key` (one built for another is rebuilt), with
    // that context; null when libswscale cannot make it. Give it back when the band is done.
    Worker* Take(const SwsKey& key, SwsContext** sws) {
        Worker* w = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (free.empty()) {
                all.push_back(std::make_unique<Worker>());
                w = all.back().get();
            } else {
                size_t k = free.size() - 1;
                for (size_t i = 0; i < free.size(); ++i)
                    if (free[i]->sws.BuiltFor(key)) k = i;
                w = free[k];
                free.erase(free.begin() + static_cast<ptrdiff_t>(k));
            }
        }
        *sws = w->sws.Get(key);
        if (*sws) return w;
        Give(w);
        return nullptr;
    }
    void Give(Worker* w) {
        std::lock_guard<std::mutex> lock(mutex);
        free.push_back(w);
    }
};

ToFloat::ToFloat() : pool_(std::make_unique<SwsPool>()) {}
ToFloat::~ToFloat() = default;

bool ToFloat::Convert(const AVFrame* f, const FramePixels& dst) {
    if (!dst.data || dst.width != f->width || dst.height != f->height) return false;
    const auto format = static_cast<AVPixelFormat>(f->format);
    PackedLayout l;
    if (PackedLayoutOf(format, &l)) {
        ConvertPacked(f, l, dst);
        return true;
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) return false;
    YuvLayout yuvLayout;
    if (YuvLayoutOf(desc, &yuvLayout)) {
        ConvertYuv(f, yuvLayout, dst);
        return true;
    }
    if (ConvertPlanarRgb(f, desc, dst)) return true;
    const int planes = (desc->flags & AV_PIX_FMT_FLAG_PAL) ? 1 : av_pix_fmt_count_planes(format);
    if (planes <= 0) return false;
    // Bands give the whole picture's result only where the chroma rows divide the height (else
    // libswscale's chroma scale is not exactly 1 : 2^n): other pictures go as one band.
    const bool banded = f->height % (1 << desc->log2_chroma_h) == 0;
    const int bandRows = banded ? kSwsRows : f->height;
    const int bands = (f->height + bandRows - 1) / bandRows;
    const size_t rowValues = static_cast<size_t>(f->width) * 4;
    // YUV (and grey) goes to RGB with the picture's own matrix, range and chroma siting; RGB and
    // palette pictures as libswscale takes them.
    const bool yuv = IsYuv(desc);
    SwsKey key;
    key.width = f->width;
    key.from = PlainLayoutOf(format);
    key.to = AV_PIX_FMT_RGBA64LE;
    key.yuvSource = yuv;
    key.matrix = yuv ? YuvMatrixOf(f) : 0;
    key.fullRange = yuv && FullRangeOf(f);
    if (yuv) {
        key.siting = ChromaSitingOf(f);
        key.siting.left = key.siting.left && desc->log2_chroma_w;
        if (!desc->log2_chroma_h) key.siting.row = ChromaSiting::kCentre;
    }
    const float* asFloat = WideAsFloat();
    const uint16_t* asHalf = WideAsHalf();
    std::atomic<bool> ok{true};
    MTL::parallelFor(static_cast<size_t>(bands), [&](size_t b) {
        if (!ok) return;
        const int y0 = static_cast<int>(b) * bandRows, y1 = std::min(f->height, y0 + bandRows);
        // Every band goes through libswscale as a window of the same height (more margin on one
        // side at the picture's top and bottom), so one context serves all.
        const int margin = kMarginRows << desc->log2_chroma_h;
        const int window = std::min(f->height, bandRows + 2 * margin);
        const int s0 = std::clamp(y0 - margin, 0, f->height - window), s1 = s0 + window;
        const uint8_t* src[4] = {};
        int srcStride[4] = {};
        for (int p = 0; p < 4; ++p) {
            srcStride[p] = f->linesize[p];
            if (!f->data[p]) continue;
            const int shift = (p == 1 || p == 2) ? desc->log2_chroma_h : 0;
            src[p] = p < planes ? f->data[p] + static_cast<ptrdiff_t>(f->linesize[p]) * (s0 >> shift)
                                : f->data[p];  // a palette
        }
        SwsKey bandKey = key;
        bandKey.height = s1 - s0;
        SwsContext* sws = nullptr;
        SwsPool::Worker* w = pool_->Take(bandKey, &sws);
        if (!w) {
            ok = false;
            return;
        }
        w->rows.resize(rowValues * static_cast<size_t>(s1 - s0));
        uint8_t* out[4] = {reinterpret_cast<uint8_t*>(w->rows.data()), nullptr, nullptr, nullptr};
        const int outStride[4] = {f->width * 8, 0, 0, 0};
        sws_scale(sws, src, srcStride, 0, s1 - s0, out, outStride);
        for (int y = y0; y < y1; ++y) {
            const uint16_t* v = w->rows.data() + rowValues * static_cast<size_t>(y - s0);
            uint8_t* row = dst.data + dst.rowBytes * y;
            if (dst.half) {
                auto* out = reinterpret_cast<uint16_t*>(row);
                for (size_t i = 0; i < rowValues; ++i) out[i] = asHalf[v[i]];
            } else {
                auto* out = reinterpret_cast<float*>(row);
                for (size_t i = 0; i < rowValues; ++i) out[i] = asFloat[v[i]];
            }
        }
        // A picture that went as one band leaves no picture-sized scratch behind.
        if (!banded) std::vector<uint16_t>().swap(w->rows);
        pool_->Give(w);
    });
    return ok;
}

void ToFloat::ConvertYuv(const AVFrame* f, const YuvLayout& l, const FramePixels& dst) {
    double kr, kb;
    LumaWeightsOf(YuvMatrixOf(f), &kr, &kb);
    const YuvToRgb k = YuvToRgbFor(kr, kb, l.bits, FullRangeOf(f), (l.halfWidth ? 4 : 1) * (l.halfHeight ? 4 : 1));
    const ChromaSiting siting = ChromaSitingOf(f);
    const size_t width = static_cast<size_t>(f->width);
    const size_t chromaWidth = l.halfWidth ? (width + 1) / 2 : width;
    const int chromaHeight = l.halfHeight ? (f->height + 1) / 2 : f->height;
    const size_t sampleBytes = l.wide ? 2 : 1;
    ForRowBands(f->height, [&](int y0, int y1) {
        RowScratch& s = gRowScratch.get();
        s.cb.resize(chromaWidth + 2 + kChromaRowSlack);
        s.cr.resize(s.cb.size());
        if (dst.half) s.first.resize(width * 4);
        // Grey: chroma rows of the zero of chroma, which gives R = G = B = the luma's value exactly
        // (the zero times its scale is the offset's opposite: both are a power of two over the span).
        if (l.grey) {
            std::fill(s.cb.begin(), s.cb.end(), int32_t(1) << (l.bits - 1));
            std::fill(s.cr.begin(), s.cr.end(), int32_t(1) << (l.bits - 1));
        }
        for (int y = y0; y < y1; ++y) {
            // The chroma rows of this row and their weights: for half-height chroma between two
            // luma rows, the nearest row and the one on this row's side (3 : 1); for chroma on the
            // even (top) or odd (bottom) luma rows, the row on this one alone, or the two around it.
            int near = l.halfHeight ? y / 2 : y, far = -1, nearWeight = 1, farWeight = 0;
            if (l.halfHeight) {
                const bool onChromaRow = siting.row == ChromaSiting::kTop      ? y % 2 == 0
                                         : siting.row == ChromaSiting::kBottom ? y % 2 == 1
                                                                               : false;
                if (siting.row == ChromaSiting::kCentre) {
                    far = y % 2 ? std::min(near + 1, chromaHeight - 1) : std::max(near - 1, 0);
                    nearWeight = 3, farWeight = 1;
                } else if (onChromaRow) {
                    nearWeight = 4;
                } else {
                    far =
                        siting.row == ChromaSiting::kTop ? std::min(near + 1, chromaHeight - 1) : std::max(near - 1, 0);
                    nearWeight = 2, farWeight = 2;
                }
            }
            for (int c = 0; c < 2 && !l.grey; ++c) {
                // Planar Cr has a plane of its own; interleaved chroma shares one.
                const int p = c && l.chromaStep == 1 ? 2 : 1;
                const ptrdiff_t stride = f->linesize[p];
                const size_t offset = sampleBytes * static_cast<size_t>(c ? l.crOffset : l.cbOffset);
                const uint8_t* nearRow = f->data[p] + stride * near;
                const uint8_t* farRow = far < 0 ? nullptr : f->data[p] + stride * far;
                int32_t* out = (c ? s.cr : s.cb).data();
                if (l.wide)
                    YuvChromaRow(reinterpret_cast<const uint16_t*>(nearRow + offset), nearWeight,
                                 farRow ? reinterpret_cast<const uint16_t*>(farRow + offset) : nullptr, farWeight,
                                 static_cast<size_t>(l.chromaStep), chromaWidth, out);
                else
                    YuvChromaRow(nearRow + offset, nearWeight, farRow ? farRow + offset : nullptr, farWeight,
                                 static_cast<size_t>(l.chromaStep), chromaWidth, out);
            }
            const YuvRow row{f->data[0] + static_cast<ptrdiff_t>(f->linesize[0]) * y,
                             l.wide,
                             s.cb.data(),
                             s.cr.data(),
                             l.halfWidth,
                             l.halfWidth && siting.left};
            uint8_t* out = dst.data + dst.rowBytes * y;
            if (!dst.half) {
                YuvRowToRgba(row, width, k, reinterpret_cast<float*>(out), cpu::vectorLevel(), true);
            } else {
                YuvRowToRgba(row, width, k, s.first.data());
                FloatsToHalves(s.first.data(), width * 4, reinterpret_cast<uint16_t*>(out));
            }
        }
    });
}

bool ToFloat::ConvertPlanarRgb(const AVFrame* f, const AVPixFmtDescriptor* desc, const FramePixels& dst) {
    // Planes G, B, R (and A) of one depth, 8 to 16 bits, in bytes or little-endian words: a value v
    // of b bits becomes v / (2^b - 1) exactly, as the packed layouts' values do.
    if ((desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PLANAR)) !=
            (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PLANAR) ||
        (desc->flags & (AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_FLOAT)) || desc->nb_components < 3)
        return false;
    const int bits = desc->comp[0].depth, bytes = bits > 8 ? 2 : 1;
    if (bits < 8 || bits > 16) return false;
    for (int c = 0; c < desc->nb_components; ++c) {
        const AVComponentDescriptor& d = desc->comp[c];
        if (d.depth != bits || d.step != bytes || d.offset || d.shift || d.plane != (c == 3 ? 3 : (c + 2) % 3))
            return false;
    }
    const bool alpha = desc->nb_components == 4;
    const float top = static_cast<float>((1 << bits) - 1);
    const ByteValues& byteValues = ByteValuesTable();
    ForRowBands(f->height, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const uint8_t* planes[4];
            for (int p = 0; p < (alpha ? 4 : 3); ++p)
                planes[p] = f->data[p] + static_cast<ptrdiff_t>(f->linesize[p]) * y;
            uint8_t* row = dst.data + dst.rowBytes * y;
            // Pixel values in the frame's order R, G, B, A from planes 2, 0, 1, 3.
            static constexpr int kPlaneOf[4] = {2, 0, 1, 3};
            for (int x = 0; x < f->width; ++x)
                for (int c = 0; c < 4; ++c) {
                    const size_t o = 4 * static_cast<size_t>(x) + c;
                    if (c == 3 && !alpha) {
                        Store(row, dst.half, o, 1.0f);
                    } else if (bytes == 1) {
                        const uint8_t v = planes[kPlaneOf[c]][x];
                        if (dst.half)
                            reinterpret_cast<uint16_t*>(row)[o] = byteValues.asHalf[v];
                        else
                            reinterpret_cast<float*>(row)[o] = byteValues.asFloat[v];
                    } else {
                        const uint8_t* p = planes[kPlaneOf[c]] + 2 * x;
                        Store(row, dst.half, o, static_cast<float>(p[1] << 8 | p[0]) / top);
                    }
                }
        }
    });
    return true;
}

void ToFloat::ConvertPacked(const AVFrame* f, const PackedLayout& l, const FramePixels& dst) {
    const ByteValues& byteValues = ByteValuesTable();
    ForRowBands(f->height, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const uint8_t* src = f->data[0] + static_cast<ptrdiff_t>(f->linesize[0]) * y;
            uint8_t* row = dst.data + dst.rowBytes * y;
            const int channel[4] = {l.r, l.g, l.b, l.a};
            if (!l.wide) {
                // 8-bit values by table: v / 255 as a float or as its half float's bits.
                for (int x = 0; x < f->width; ++x, src += l.channels)
                    for (int c = 0; c < 4; ++c) {
                        const size_t o = 4 * static_cast<size_t>(x) + c;
                        if (dst.half)
                            reinterpret_cast<uint16_t*>(row)[o] =
                                channel[c] >= 0 ? byteValues.asHalf[src[channel[c]]] : metal::floatToHalfBits(1.0f);
                        else
                            reinterpret_cast<float*>(row)[o] =
                                channel[c] >= 0 ? byteValues.asFloat[src[channel[c]]] : 1.0f;
                    }
                continue;
            }
            for (int x = 0; x < f->width; ++x, src += l.channels * 2)
                for (int c = 0; c < 4; ++c) {
                    float value = 1.0f;
                    if (channel[c] >= 0) {
                        const uint8_t* p = src + 2 * channel[c];
                        const unsigned v = l.bigEndian ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
                        value = static_cast<float>(v) / 65535.0f;
                    }
                    Store(row, dst.half, 4 * static_cast<size_t>(x) + c, value);
                }
        }
    });
}

FromFloat::FromFloat() = default;
FromFloat::~FromFloat() = default;

namespace {

// Rows of a frame as RGBA64: round(v x 65535) of each value.
void WideRows(const FramePixels& in, int y0, int y1, uint16_t* out) {
    const size_t rowValues = static_cast<size_t>(in.width) * 4;
    const uint16_t* halfAsWide = in.half ? HalfAsWide() : nullptr;
    for (int y = y0; y < y1; ++y, out += rowValues) {
        const uint8_t* row = in.data + in.rowBytes * y;
        if (in.half) {
            const auto* v = reinterpret_cast<const uint16_t*>(row);
            for (size_t i = 0; i < rowValues; ++i) out[i] = halfAsWide[v[i]];
        } else {
            const auto* v = reinterpret_cast<const float*>(row);
            for (size_t i = 0; i < rowValues; ++i) out[i] = Wide(v[i]);
        }
    }
}

}  // namespace

bool FromFloat::Convert(const FramePixels& in, AVFrame* f) {
    if (!in.data || in.width != f->width || in.height != f->height) return false;
    if (av_frame_make_writable(f) < 0) return false;
    const auto format = static_cast<AVPixelFormat>(f->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc) return false;
    // The matrix and range that the output declares (the frame's, set by the caller).
    SwsKey key;
    key.width = in.width;
    key.height = in.height;
    key.from = AV_PIX_FMT_RGBA64LE;
    key.to = PlainLayoutOf(format);
    key.yuvDestination = IsYuv(desc);
    key.matrix = key.yuvDestination ? YuvMatrixOf(f) : 0;
    key.fullRange = key.yuvDestination && FullRangeOf(f);
    if (key.to != AV_PIX_FMT_YUV420P) return ConvertWhole(in, f, key);
    double kr, kb;
    LumaWeightsOf(key.matrix, &kr, &kb);
    const RgbToYuv k = RgbToYuvFor(kr, kb, key.fullRange);
    const size_t width = static_cast<size_t>(in.width), values = width * 4;
    // Bands of chroma rows, each from its two rows of the frame (the last row again where the
    // height is odd).
    ForRowBands((in.height + 1) / 2, [&](int c0, int c1) {
        RowScratch& s = gRowScratch.get();
        if (in.half) {
            s.first.resize(values);
            s.second.resize(values);
        }
        s.luma.resize(width);
        for (int c = c0; c < c1; ++c) {
            const int y = 2 * c, y2 = std::min(y + 1, in.height - 1);
            const float* rows[2];
            for (int r = 0; r < 2; ++r) {
                const uint8_t* row = in.data + in.rowBytes * (r ? y2 : y);
                if (!in.half) {
                    rows[r] = reinterpret_cast<const float*>(row);
                } else {
                    float* scratch = (r ? s.second : s.first).data();
                    HalvesToFloats(reinterpret_cast<const uint16_t*>(row), values, scratch);
                    rows[r] = scratch;
                }
            }
            uint8_t* lumaSecond = y2 > y ? f->data[0] + static_cast<ptrdiff_t>(f->linesize[0]) * y2 : s.luma.data();
            RgbaRowsToYuv420(rows[0], rows[1], width, k, f->data[0] + static_cast<ptrdiff_t>(f->linesize[0]) * y,
                             lumaSecond, f->data[1] + static_cast<ptrdiff_t>(f->linesize[1]) * c,
                             f->data[2] + static_cast<ptrdiff_t>(f->linesize[2]) * c);
        }
    });
    return true;
}

bool FromFloat::ConvertWhole(const FramePixels& in, AVFrame* f, const SwsKey& key) {
    SwsContext* sws = sws_.Get(key);
    if (!sws) return false;
    // Bands of about 4 MB, a whole number of kBandRows rows: large enough to share among the
    // threads, small enough to stay in cache on the way to libswscale.
    const size_t rowValues = static_cast<size_t>(in.width) * 4;
    const int band = std::max(kBandRows, static_cast<int>((4u << 20) / (rowValues * 2)) / kBandRows * kBandRows);
    tmp_.resize(rowValues * std::min(band, in.height));
    for (int y0 = 0; y0 < in.height; y0 += band) {
        const int rows = std::min(band, in.height - y0);
        ForRowBands(rows, [&](int a, int b) { WideRows(in, y0 + a, y0 + b, tmp_.data() + rowValues * a); });
        const uint8_t* src[4] = {reinterpret_cast<const uint8_t*>(tmp_.data()), nullptr, nullptr, nullptr};
        const int srcStride[4] = {in.width * 8, 0, 0, 0};
        sws_scale(sws, src, srcStride, y0, rows, f->data, f->linesize);
    }
    return true;
}

}  // namespace mediaio
