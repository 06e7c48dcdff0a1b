// FFmpeg side of the reframe program (see MediaIO.h).
//
// Decoding: demux, decode, and convert every picture into the frame memory the caller names, in
// parallel row bands: packed 8- and 16-bit RGB(A) directly (an 8-bit value v becomes v / 255
// exactly, a 16-bit one v / 65535), any other layout through libswscale to RGBA64, a band at a time.
// Encoding: for PNG the floats become 8-bit RGB directly (round(v * 255), so that a picture comes
// back with the values it went in with), written by libpng row by row; for H.264 they are narrowed
// to RGBA64 a band of rows at a time and handed to libswscale as consecutive source slices of the
// YUV 4:2:0 picture (BT.709, video range). The MP4 muxer gets the video stream, each frame with
// the input's time and duration counted from the first frame, and when the input has one, its
// first audio stream: copied with rescaled time stamps where the MP4 holds the codec, else decoded,
// resampled and encoded to AAC.
#include "MediaIO.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "metal/Metal.h"

#include <png.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

std::string AvError(int err) {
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
void ForRowBands(int height, const std::function<void(int, int)>& fn) {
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
// values per pixel and whether the values are 16-bit (big- or little-endian).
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

// The YUV matrix of a decoded picture as libswscale names it: the one its stream declares, and for
// a stream that declares none the usual rule by size (BT.709 for HD pictures, BT.601 below).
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

// Whether a YUV picture spans the full 0..255 (JPEG) range rather than the video range 16..235.
bool FullRangeOf(const AVFrame* f) {
    switch (f->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return f->color_range == AVCOL_RANGE_JPEG;
    }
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

// Converts decoded pictures into host frame memory. Layouts other than packed RGB go through
// libswscale a band of rows at a time: each band is converted as a picture of its own, widened by
// kMarginRows on both sides so that the vertical chroma filter sees the same rows as over the whole
// picture, and only the band's own rows are kept. The band work is shared out over kWorkers items
// with one libswscale context and one scratch band each, independent of the thread count.
class ToFloat {
public:
    ToFloat() = default;
    ~ToFloat() {
        for (Worker& w : workers_) sws_freeContext(w.sws);
    }
    ToFloat(const ToFloat&) = delete;
    ToFloat& operator=(const ToFloat&) = delete;

    bool Convert(const AVFrame* f, const FramePixels& dst) {
        if (!dst.data || dst.width != f->width || dst.height != f->height) return false;
        const auto format = static_cast<AVPixelFormat>(f->format);
        PackedLayout l;
        if (PackedLayoutOf(format, &l)) {
            ConvertPacked(f, l, dst);
            return true;
        }
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
        if (!desc || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) return false;
        const int planes = (desc->flags & AV_PIX_FMT_FLAG_PAL) ? 1 : av_pix_fmt_count_planes(format);
        if (planes <= 0) return false;
        // Bands give the whole picture's result only where the chroma rows divide the height (else
        // libswscale's chroma scale is not exactly 1 : 2^n): other pictures go as one band.
        const bool banded = f->height % (1 << desc->log2_chroma_h) == 0;
        const int bandRows = banded ? kSwsRows : f->height;
        const int bands = (f->height + bandRows - 1) / bandRows;
        const size_t rowValues = static_cast<size_t>(f->width) * 4;
        // YUV goes to RGB with the picture's own matrix and range; RGB, grey and palette pictures
        // as libswscale takes them.
        const bool yuv = !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) && desc->nb_components >= 3;
        const int matrix = yuv ? YuvMatrixOf(f) : 0;
        const bool fullRange = yuv && FullRangeOf(f);
        std::atomic<bool> ok{true};
        MTL::parallelFor(kWorkers, [&](size_t k) {
            Worker& w = workers_[k];
            for (int b = static_cast<int>(k); b < bands && ok; b += static_cast<int>(kWorkers)) {
                const int y0 = b * bandRows, y1 = std::min(f->height, y0 + bandRows);
                const int margin = kMarginRows << desc->log2_chroma_h;
                const int s0 = std::max(0, y0 - margin), s1 = std::min(f->height, y1 + margin);
                const uint8_t* src[4] = {};
                int srcStride[4] = {};
                for (int p = 0; p < 4; ++p) {
                    srcStride[p] = f->linesize[p];
                    if (!f->data[p]) continue;
                    const int shift = (p == 1 || p == 2) ? desc->log2_chroma_h : 0;
                    src[p] = p < planes ? f->data[p] + static_cast<ptrdiff_t>(f->linesize[p]) * (s0 >> shift)
                                        : f->data[p];  // a palette
                }
                w.sws = sws_getCachedContext(w.sws, f->width, s1 - s0, format, f->width, s1 - s0, AV_PIX_FMT_RGBA64LE,
                                             SWS_BICUBIC, nullptr, nullptr, nullptr);
                if (!w.sws) {
                    ok = false;
                    return;
                }
                // The details stay with a context that libswscale keeps; a new one starts without.
                const Worker::Key key{f->width, s1 - s0, format, matrix, fullRange};
                if (yuv && !(w.sws == w.detailsFor && key == w.key)) {
                    if (!SetYuvSide(w.sws, true, matrix, fullRange)) {
                        ok = false;
                        return;
                    }
                    w.detailsFor = w.sws;
                    w.key = key;
                }
                w.rows.resize(rowValues * static_cast<size_t>(s1 - s0));
                uint8_t* out[4] = {reinterpret_cast<uint8_t*>(w.rows.data()), nullptr, nullptr, nullptr};
                const int outStride[4] = {f->width * 8, 0, 0, 0};
                sws_scale(w.sws, src, srcStride, 0, s1 - s0, out, outStride);
                for (int y = y0; y < y1; ++y) {
                    const uint16_t* v = w.rows.data() + rowValues * static_cast<size_t>(y - s0);
                    uint8_t* row = dst.data + dst.rowBytes * y;
                    for (size_t i = 0; i < rowValues; ++i) Store(row, dst.half, i, v[i] / 65535.0f);
                }
            }
        });
        if (!banded) std::vector<uint16_t>().swap(workers_[0].rows);
        return ok;
    }

private:
    static void ConvertPacked(const AVFrame* f, const PackedLayout& l, const FramePixels& dst) {
        ForRowBands(f->height, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const uint8_t* src = f->data[0] + static_cast<ptrdiff_t>(f->linesize[0]) * y;
                uint8_t* row = dst.data + dst.rowBytes * y;
                size_t o = 0;
                for (int x = 0; x < f->width; ++x, src += l.channels * (l.wide ? 2 : 1), o += 4) {
                    auto value = [&](int c) -> float {
                        if (!l.wide) return static_cast<float>(src[c]) / 255.0f;
                        const uint8_t* p = src + 2 * c;
                        const unsigned v = l.bigEndian ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
                        return static_cast<float>(v) / 65535.0f;
                    };
                    Store(row, dst.half, o + 0, value(l.r));
                    Store(row, dst.half, o + 1, value(l.g));
                    Store(row, dst.half, o + 2, value(l.b));
                    Store(row, dst.half, o + 3, l.a >= 0 ? value(l.a) : 1.0f);
                }
            }
        });
    }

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
    ~FromFloat() { sws_freeContext(sws_); }
    bool Convert(const FramePixels& in, AVFrame* f) {
        if (!in.data || in.width != f->width || in.height != f->height) return false;
        if (av_frame_make_writable(f) < 0) return false;
        const SwsContext* before = sws_;
        sws_ = sws_getCachedContext(sws_, in.width, in.height, AV_PIX_FMT_RGBA64LE, f->width, f->height,
                                    static_cast<AVPixelFormat>(f->format), SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!sws_) return false;
        // The matrix and range that the output declares (the frame's, set by the caller).
        if (sws_ != before || !detailsSet_) {
            if (!SetYuvSide(sws_, false, YuvMatrixOf(f), FullRangeOf(f))) return false;
            detailsSet_ = true;
        }
        // Bands of about 4 MB, a whole number of kBandRows rows: large enough to share among the
        // threads, small enough to stay in cache on the way to libswscale.
        const size_t rowValues = static_cast<size_t>(in.width) * 4;
        const int band = std::max(kBandRows, static_cast<int>((4u << 20) / (rowValues * 2)) / kBandRows * kBandRows);
        tmp_.resize(rowValues * std::min(band, in.height));
        for (int y0 = 0; y0 < in.height; y0 += band) {
            const int rows = std::min(band, in.height - y0);
            ForRowBands(rows, [&](int a, int b) {
                for (int y = a; y < b; ++y) {
                    const uint8_t* row = in.data + in.rowBytes * (y0 + y);
                    uint16_t* out = tmp_.data() + rowValues * y;
                    for (size_t i = 0; i < rowValues; ++i) {
                        float v = Load(row, in.half, i);
                        v = std::isnan(v) ? 0.f : std::clamp(v, 0.f, 1.f);
                        out[i] = static_cast<uint16_t>(std::lround(v * 65535.0f));
                    }
                }
            });
            const uint8_t* src[4] = {reinterpret_cast<const uint8_t*>(tmp_.data()), nullptr, nullptr, nullptr};
            const int srcStride[4] = {in.width * 8, 0, 0, 0};
            sws_scale(sws_, src, srcStride, y0, rows, f->data, f->linesize);
        }
        return true;
    }

private:
    SwsContext* sws_ = nullptr;
    bool detailsSet_ = false;
    std::vector<uint16_t> tmp_;  // one band of RGBA64 rows
};

}  // namespace

struct MediaInput::Impl {
    std::string path;  // as given, for the messages
    AVFormatContext* fmt = nullptr;
    CodecPtr dec;
    int videoIndex = -1;
    bool picture = false;         // a still picture (image2, or a picture pipe)
    AVRational frameRate{25, 1};  // the stream's frame rate as FFmpeg guesses it
    ~Impl() { avformat_close_input(&fmt); }
};

struct DecodedPicture::Impl {
    AVFrame* frame = nullptr;
    ToFloat* conv = nullptr;
    // The input whose decoder goes with the picture at Release (a single picture's road: the
    // decoder's frame pool would otherwise keep the picture's memory).
    MediaInput::Impl* closeDecoder = nullptr;
};
int DecodedPicture::width() const { return impl_->frame->width; }
int DecodedPicture::height() const { return impl_->frame->height; }
bool DecodedPicture::WriteTo(const FramePixels& dst) const {
    return impl_->frame->data[0] && impl_->conv->Convert(impl_->frame, dst);
}
void DecodedPicture::Release() {
    av_frame_unref(impl_->frame);
    if (impl_->closeDecoder) impl_->closeDecoder->dec.reset();
}

MediaInput::~MediaInput() = default;

std::unique_ptr<MediaInput> MediaInput::Open(const std::string& path, std::string* error) {
    std::unique_ptr<MediaInput> in(new MediaInput());
    in->impl_ = std::make_unique<Impl>();
    Impl& m = *in->impl_;
    m.path = path;
    int r = avformat_open_input(&m.fmt, path.c_str(), nullptr, nullptr);
    if (r < 0) {
        *error = path + ": cannot open: " + AvError(r);
        return nullptr;
    }
    if ((r = avformat_find_stream_info(m.fmt, nullptr)) < 0) {
        *error = path + ": cannot read: " + AvError(r);
        return nullptr;
    }
    m.videoIndex = av_find_best_stream(m.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (m.videoIndex < 0) {
        *error = path + ": no picture or video stream";
        return nullptr;
    }
    in->audioIndex_ = av_find_best_stream(m.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    AVStream* st = m.fmt->streams[m.videoIndex];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        *error = path + ": no decoder for its video";
        return nullptr;
    }
    m.dec.reset(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(m.dec.get(), st->codecpar);
    m.dec->thread_count = 0;
    const std::string fmtName = m.fmt->iformat ? m.fmt->iformat->name : "";
    m.picture = fmtName.find("image2") != std::string::npos || fmtName.find("_pipe") != std::string::npos;
    // A picture's decoder fails on damage it would otherwise paint over.
    if (m.picture) m.dec->err_recognition |= AV_EF_EXPLODE;
    if ((r = avcodec_open2(m.dec.get(), codec, nullptr)) < 0) {
        *error = path + ": cannot decode: " + AvError(r);
        return nullptr;
    }
    in->width_ = st->codecpar->width;
    in->height_ = st->codecpar->height;
    const AVRational fr = av_guess_frame_rate(m.fmt, st, nullptr);
    if (fr.num > 0 && fr.den > 0) m.frameRate = fr;
    in->fps_ = av_q2d(m.frameRate);
    in->frames_ = st->nb_frames;
    in->picture_ = m.picture;
    if (in->frames_ == 0 && in->picture_) in->frames_ = 1;
    if (in->frames_ == 0 && m.fmt->duration > 0)
        in->frames_ = static_cast<int64_t>(std::llround(m.fmt->duration / 1e6 * in->fps_));
    if (in->width_ <= 0 || in->height_ <= 0) {
        *error = path + ": not a picture or video that can be read";
        return nullptr;
    }
    return in;
}

namespace {
// Decodes the next picture of the input; false at the end (or on an error, in *error).
class Decoder {
public:
    explicit Decoder(MediaInput::Impl& m) : m_(m), pkt_(av_packet_alloc()), frame_(av_frame_alloc()) {}
    // Returns 1 with a frame, 0 at the end, -1 on error. Packets of other streams go to `other`.
    int Next(AVFrame** out, const std::function<void(AVPacket*)>& other, std::string* error) {
        for (;;) {
            int r = avcodec_receive_frame(m_.dec.get(), frame_.get());
            if (r == 0) {
                // A picture its decoder calls damaged or incomplete (a JPEG cut short decodes with
                // no more than a warning) is refused rather than drawn.
                if (m_.picture && (frame_->decode_error_flags || (frame_->flags & AV_FRAME_FLAG_CORRUPT))) {
                    *error = m_.path + ": the picture is cut short or damaged: its decoder reports it incomplete";
                    return -1;
                }
                *out = frame_.get();
                return 1;
            }
            if (r == AVERROR_EOF) return 0;
            if (r != AVERROR(EAGAIN)) {
                *error = DecodeError(r);
                return -1;
            }
            if (flushed_) return 0;
            r = av_read_frame(m_.fmt, pkt_.get());
            if (r < 0) {
                if (r != AVERROR_EOF) readError_ = r;
                avcodec_send_packet(m_.dec.get(), nullptr);
                flushed_ = true;
                continue;
            }
            NoteEnd(pkt_.get());
            if (pkt_->stream_index == m_.videoIndex) {
                r = avcodec_send_packet(m_.dec.get(), pkt_.get());
                av_packet_unref(pkt_.get());
                if (r < 0 && r != AVERROR(EAGAIN)) {
                    *error = DecodeError(r);
                    return -1;
                }
            } else {
                if (other) other(pkt_.get());
                av_packet_unref(pkt_.get());
            }
        }
    }

    // The demuxer's error at the end of the input, other than the end itself (0 when none).
    int readError() const { return readError_; }
    // The latest end of any packet read, in seconds from the input's start (-1 before any).
    double readEnd() const { return readEnd_; }
    // Notes the end of a packet read outside Next.
    void NoteEnd(const AVPacket* p) {
        if (p->pts == AV_NOPTS_VALUE || p->stream_index < 0 || p->stream_index >= static_cast<int>(m_.fmt->nb_streams))
            return;
        const AVRational base = m_.fmt->streams[p->stream_index]->time_base;
        const int64_t start = m_.fmt->start_time == AV_NOPTS_VALUE ? 0 : m_.fmt->start_time;
        const double end = av_q2d(base) * static_cast<double>(p->pts + std::max<int64_t>(0, p->duration)) - start / 1e6;
        readEnd_ = std::max(readEnd_, end);
    }

private:
    std::string DecodeError(int r) const {
        if (m_.picture) return m_.path + ": the picture is cut short or damaged: " + AvError(r);
        return m_.path + ": decoding its video failed: " + AvError(r) + " (--verbose shows the decoder's messages)";
    }
    MediaInput::Impl& m_;
    PacketPtr pkt_;
    FramePtr frame_;
    bool flushed_ = false;
    int readError_ = 0;
    double readEnd_ = -1;
};
}  // namespace

bool ReadFirstPicture(MediaInput& in, const std::function<bool(DecodedPicture&)>& use, std::string* error) {
    if (!in.impl_->dec) {
        *error = "the input has been read";
        return false;
    }
    Decoder dec(*in.impl_);
    AVFrame* f = nullptr;
    const int r = dec.Next(&f, nullptr, error);
    if (r <= 0) {
        if (r == 0) *error = in.impl_->path + ": no picture can be decoded from it";
        return false;
    }
    ToFloat conv;
    DecodedPicture::Impl impl{f, &conv, in.impl_.get()};
    DecodedPicture picture(&impl);
    return use(picture);
}

namespace {

uint8_t To8(float v) {
    v = std::isnan(v) ? 0.f : std::clamp(v, 0.f, 1.f);
    return static_cast<uint8_t>(std::lround(v * 255.0f));
}

struct PngErrors {
    std::string message;
    static void Error(png_structp png, png_const_charp text) {
        // A failed write leaves the system's reason in errno.
        const int e = errno;
        std::string& message = static_cast<PngErrors*>(png_get_error_ptr(png))->message;
        message = text ? text : "libpng error";
        if (e) message += std::string(" (") + std::strerror(e) + ")";
        png_longjmp(png, 1);
    }
    static void Warning(png_structp, png_const_charp) {}
};

// Writes frame pixels as an 8-bit RGB PNG through libpng, a band of rows converted at a time (in
// parallel) and handed over row by row: no picture-sized buffer is made. Rows go unfiltered at
// zlib's default level, as FFmpeg's PNG encoder writes them.
bool WritePngRows(const std::string& path, const FramePixels& in, std::string* error) {
    constexpr int kRows = 64;
    std::vector<uint8_t> band(static_cast<size_t>(in.width) * 3 * std::min(kRows, in.height));
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        *error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    errno = 0;
    PngErrors errors;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, &PngErrors::Error, &PngErrors::Warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
        *error = path + ": cannot write the PNG" + (errors.message.empty() ? "" : ": " + errors.message);
        return false;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, static_cast<png_uint_32>(in.width), static_cast<png_uint_32>(in.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    const size_t rowOut = static_cast<size_t>(in.width) * 3;
    for (int y0 = 0; y0 < in.height; y0 += kRows) {
        const int rows = std::min(kRows, in.height - y0);
        MTL::parallelFor(static_cast<size_t>(rows), [&](size_t r) {
            const uint8_t* row = in.data + in.rowBytes * (y0 + r);
            uint8_t* dst = band.data() + rowOut * r;
            for (int x = 0; x < in.width; ++x)
                for (int c = 0; c < 3; ++c) dst[3 * x + c] = To8(Load(row, in.half, 4 * static_cast<size_t>(x) + c));
        });
        for (int r = 0; r < rows; ++r) png_write_row(png, band.data() + rowOut * r);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    const bool flushed = std::fflush(out) == 0 && !std::ferror(out);
    const int e = errno;
    if (std::fclose(out) != 0 || !flushed) {
        *error = path + ": cannot finish the file: " + std::strerror(flushed ? errno : e);
        return false;
    }
    return true;
}

}  // namespace

bool PictureRoad(MediaInput& in, const std::string& path, const ProcessPicture& process, std::string* error) {
    FramePixels result;
    if (!ReadFirstPicture(
            in, [&](DecodedPicture& p) { return process(p, &result, error); }, error))
        return false;
    if (!result.data || result.width <= 0 || result.height <= 0) {
        *error = "the effect gave no picture";
        return false;
    }
    return WritePngRows(path, result, error);
}

bool Mp4TakesSize(int width, int height, std::string* why) {
    char buf[400];
    if (width % 2 != 0 || height % 2 != 0) {
        std::snprintf(buf, sizeof(buf),
                      "an MP4 (H.264, 4:2:0 colour) takes even widths and heights only, and the frames would be "
                      "%dx%d: choose an even size (such as %dx%d) or write a .png",
                      width, height, width + width % 2, height + height % 2);
        *why = buf;
        return false;
    }
    // FFmpeg's encoders take a picture whose size with a margin of 128 pixels on each axis stays
    // under 2^31 / 8 pixels.
    if (av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0, nullptr) < 0) {
        const int64_t limit = INT_MAX / 8;
        int fit = static_cast<int>(std::min<int64_t>(height, (limit - 1) / (width + 128) - 128));
        fit -= fit % 2;
        if (fit >= 2)
            std::snprintf(buf, sizeof(buf),
                          "the video encoder takes frames up to (width + 128) x (height + 128) = %lld pixels, and "
                          "the frames would be %dx%d: choose a smaller size (such as %dx%d) or write a .png",
                          static_cast<long long>(limit), width, height, width, fit);
        else
            std::snprintf(buf, sizeof(buf),
                          "the video encoder takes frames up to (width + 128) x (height + 128) = %lld pixels, and "
                          "the frames would be %dx%d: choose a smaller size or write a .png",
                          static_cast<long long>(limit), width, height);
        *why = buf;
        return false;
    }
    return true;
}

namespace {

// Codecs an MP4 holds as they are; other audio is encoded to AAC on the way.
bool Mp4CopiesAudio(AVCodecID id) {
    switch (id) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
    case AV_CODEC_ID_ALAC:
        return true;
    default:
        return false;
    }
}

struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

// The output's audio: the input's first audio stream copied packet by packet where the MP4 holds
// its codec, else decoded and encoded to AAC. Packets come in with times in the input stream's
// time base, counted from the output's start.
class AudioOut {
public:
    // Adds the audio stream to `oc` (before its header is written).
    bool Open(const std::string& inPath, const std::string& outPath, AVStream* in, AVFormatContext* oc,
              std::string* error) {
        in_ = in;
        oc_ = oc;
        outPath_ = outPath;
        out_ = avformat_new_stream(oc, nullptr);
        if (!out_) {
            *error = "out of memory";
            return false;
        }
        if (Mp4CopiesAudio(in->codecpar->codec_id)) {
            avcodec_parameters_copy(out_->codecpar, in->codecpar);
            out_->codecpar->codec_tag = 0;
            out_->time_base = in->time_base;
            return true;
        }
        const std::string codecName = avcodec_get_name(in->codecpar->codec_id);
        const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
        const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!decoder || !encoder) {
            *error = inPath + ": its audio (" + codecName + ") cannot go into an MP4 as it is, and " +
                     (decoder ? "no AAC encoder is at hand" : "no decoder for it is at hand");
            return false;
        }
        dec_.reset(avcodec_alloc_context3(decoder));
        avcodec_parameters_to_context(dec_.get(), in->codecpar);
        dec_->pkt_timebase = in->time_base;
        int r = avcodec_open2(dec_.get(), decoder, nullptr);
        if (r < 0) {
            *error = inPath + ": cannot decode its audio (" + codecName + "): " + AvError(r);
            return false;
        }
        enc_.reset(avcodec_alloc_context3(encoder));
        enc_->sample_rate = dec_->sample_rate > 0 ? dec_->sample_rate : 48000;
        if (dec_->ch_layout.nb_channels > 0)
            av_channel_layout_copy(&enc_->ch_layout, &dec_->ch_layout);
        else
            av_channel_layout_default(&enc_->ch_layout, 2);
        if (enc_->ch_layout.order != AV_CHANNEL_ORDER_NATIVE) {
            const int channels = enc_->ch_layout.nb_channels;
            av_channel_layout_uninit(&enc_->ch_layout);
            av_channel_layout_default(&enc_->ch_layout, channels);
        }
        enc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        enc_->bit_rate =
            96000LL * std::min(enc_->ch_layout.nb_channels, 2) + 64000LL * std::max(0, enc_->ch_layout.nb_channels - 2);
        enc_->time_base = AVRational{1, enc_->sample_rate};
        if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((r = avcodec_open2(enc_.get(), encoder, nullptr)) < 0) {
            *error = inPath + ": cannot encode its audio (" + codecName + ") to AAC: " + AvError(r);
            return false;
        }
        avcodec_parameters_from_context(out_->codecpar, enc_.get());
        out_->time_base = enc_->time_base;
        fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, enc_->ch_layout.nb_channels, 4096));
        decoded_.reset(av_frame_alloc());
        chunk_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!fifo_ || !decoded_ || !chunk_ || !packet_) {
            *error = "out of memory";
            return false;
        }
        return true;
    }

    // Writes one input packet (after the header). False with *error on failure.
    bool Write(AVPacket* p, std::string* error) {
        if (!enc_) {
            av_packet_rescale_ts(p, in_->time_base, out_->time_base);
            p->stream_index = out_->index;
            p->pos = -1;
            return Mux(p, error);
        }
        const int r = avcodec_send_packet(dec_.get(), p);
        // A packet the decoder cannot read is left out, as a player would skip it.
        if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) {
            *error = "decoding the audio failed: " + AvError(r);
            return false;
        }
        return Decoded(error);
    }

    // Ends the audio: the decoder's and encoder's last samples.
    bool Finish(std::string* error) {
        if (!enc_) return true;
        avcodec_send_packet(dec_.get(), nullptr);
        if (!Decoded(error)) return false;
        if (!Encode(av_audio_fifo_size(fifo_.get()), error)) return false;
        avcodec_send_frame(enc_.get(), nullptr);
        return Drain(error);
    }

private:
    bool Mux(AVPacket* p, std::string* error) {
        const int r = av_interleaved_write_frame(oc_, p);
        if (r < 0) {
            *error = outPath_ + ": cannot write: " + AvError(r);
            return false;
        }
        return true;
    }
    // Takes the decoder's frames into the FIFO and encodes every whole AAC frame in it.
    bool Decoded(std::string* error) {
        int r;
        while ((r = avcodec_receive_frame(dec_.get(), decoded_.get())) == 0) {
            if (!swr_) {
                SwrContext* swr = nullptr;
                if (swr_alloc_set_opts2(&swr, &enc_->ch_layout, enc_->sample_fmt, enc_->sample_rate,
                                        &decoded_->ch_layout, static_cast<AVSampleFormat>(decoded_->format),
                                        decoded_->sample_rate, 0, nullptr) < 0 ||
                    swr_init(swr) < 0) {
                    swr_free(&swr);
                    *error = "cannot convert the audio's samples for AAC";
                    return false;
                }
                swr_.reset(swr);
                // The audio starts where its first decoded samples are.
                const int64_t t = decoded_->best_effort_timestamp;
                nextPts_ = t == AV_NOPTS_VALUE ? 0 : av_rescale_q(t, in_->time_base, enc_->time_base);
            }
            const int room = swr_get_out_samples(swr_.get(), decoded_->nb_samples);
            if (room < 0 || av_audio_fifo_realloc(fifo_.get(), av_audio_fifo_size(fifo_.get()) + room) < 0) {
                *error = "out of memory";
                return false;
            }
            const size_t channels = static_cast<size_t>(enc_->ch_layout.nb_channels);
            if (converted_.size() < channels * static_cast<size_t>(room))
                converted_.resize(channels * static_cast<size_t>(room));
            std::vector<uint8_t*> planes(channels);
            for (size_t c = 0; c < channels; ++c)
                planes[c] = reinterpret_cast<uint8_t*>(converted_.data() + c * static_cast<size_t>(room));
            const int got = swr_convert(swr_.get(), planes.data(), room,
                                        const_cast<const uint8_t**>(decoded_->extended_data), decoded_->nb_samples);
            av_frame_unref(decoded_.get());
            if (got < 0) {
                *error = "cannot convert the audio's samples for AAC";
                return false;
            }
            av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(planes.data()), got);
            while (av_audio_fifo_size(fifo_.get()) >= enc_->frame_size)
                if (!Encode(enc_->frame_size, error)) return false;
        }
        if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
            *error = "decoding the audio failed: " + AvError(r);
            return false;
        }
        return true;
    }
    // Encodes `samples` samples from the FIFO as one AAC frame (none when 0).
    bool Encode(int samples, std::string* error) {
        if (samples <= 0) return true;
        av_frame_unref(chunk_.get());
        chunk_->nb_samples = samples;
        chunk_->format = enc_->sample_fmt;
        chunk_->sample_rate = enc_->sample_rate;
        av_channel_layout_copy(&chunk_->ch_layout, &enc_->ch_layout);
        if (av_frame_get_buffer(chunk_.get(), 0) < 0) {
            *error = "out of memory";
            return false;
        }
        av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(chunk_->data), samples);
        chunk_->pts = nextPts_;
        nextPts_ += samples;
        const int r = avcodec_send_frame(enc_.get(), chunk_.get());
        if (r < 0) {
            *error = "encoding the audio failed: " + AvError(r);
            return false;
        }
        return Drain(error);
    }
    bool Drain(std::string* error) {
        int r;
        while ((r = avcodec_receive_packet(enc_.get(), packet_.get())) == 0) {
            av_packet_rescale_ts(packet_.get(), enc_->time_base, out_->time_base);
            packet_->stream_index = out_->index;
            const bool ok = Mux(packet_.get(), error);
            av_packet_unref(packet_.get());
            if (!ok) return false;
        }
        if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
            *error = "encoding the audio failed: " + AvError(r);
            return false;
        }
        return true;
    }

    AVStream* in_ = nullptr;
    AVStream* out_ = nullptr;
    AVFormatContext* oc_ = nullptr;
    std::string outPath_;
    CodecPtr dec_, enc_;  // when the audio is encoded anew
    std::unique_ptr<SwrContext, SwrDeleter> swr_;
    std::unique_ptr<AVAudioFifo, FifoDeleter> fifo_;
    FramePtr decoded_, chunk_;
    PacketPtr packet_;
    int64_t nextPts_ = 0;           // the next AAC frame's time, in samples
    std::vector<float> converted_;  // one decoded frame's samples for AAC, channel after channel
};

}  // namespace

bool VideoRoad::Run(MediaInput& in, const std::string& path, int64_t maxFrames, const ProcessPicture& process,
                    const Progress& progress, std::string* error) {
    MediaInput::Impl& m = *in.impl_;
    AVFormatContext* oc = nullptr;
    int r = avformat_alloc_output_context2(&oc, nullptr, "mp4", path.c_str());
    if (r < 0 || !oc) {
        *error = path + ": cannot make an MP4: " + AvError(r);
        return false;
    }
    struct OutCloser {
        AVFormatContext* oc;
        bool opened = false;
        ~OutCloser() {
            if (opened) avio_closep(&oc->pb);
            avformat_free_context(oc);
        }
    } closer{oc};

    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec) {
        *error = "no video encoder";
        return false;
    }
    AVStream* vs = avformat_new_stream(oc, nullptr);
    AVStream* inAudio = in.hasAudio() ? m.fmt->streams[in.audioIndex_] : nullptr;
    std::optional<AudioOut> audio;
    if (inAudio) {
        audio.emplace();
        if (!audio->Open(m.path, path, inAudio, oc, error)) return false;
    }

    // Frame times: the encoder counts in the input stream's time base, each frame at its decoded
    // time and with its own duration (the last frame's duration is what makes the output as long
    // as the input). Where the input gives none, the frame rate's period stands in. The output
    // starts at the first frame: its time is taken off every frame's and every audio packet's
    // (an MPEG-TS stream starts well after 0).
    const AVRational inBase = m.fmt->streams[m.videoIndex]->time_base;
    const int64_t period = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(m.frameRate), inBase));
    std::map<int64_t, int64_t> durations;  // frame time -> duration, until its packet comes out
    int64_t nextPts = 0, lastPts = AV_NOPTS_VALUE;
    int64_t origin = AV_NOPTS_VALUE;    // the first frame's time in the input
    int64_t videoEnd = AV_NOPTS_VALUE;  // the end of the frames handed to the encoder, from the origin

    CodecPtr enc;
    FramePtr outFrame(av_frame_alloc());
    FromFloat conv;
    int64_t done = 0;
    const int64_t total =
        maxFrames > 0 && (in.frameCount() == 0 || maxFrames < in.frameCount()) ? maxFrames : in.frameCount();
    PacketPtr pkt(av_packet_alloc());
    // Audio waits here until the video has reached its time (and the header is written): the
    // decoder reads ahead of the frames it gives, and a run cut by maxFrames ends the audio with
    // the last frame.
    std::deque<AVPacket*> pendingAudio;
    struct PendingFree {
        std::deque<AVPacket*>& q;
        ~PendingFree() {
            for (AVPacket* p : q) av_packet_free(&p);
        }
    } pendingFree{pendingAudio};
    auto audioTime = [&](const AVPacket* p) {  // from the origin, in the audio's time base
        return p->pts == AV_NOPTS_VALUE ? 0 : p->pts;
    };
    // Writes the waiting audio that starts before `until` (audio time base), all of it when
    // `until` is AV_NOPTS_VALUE.
    auto flushAudio = [&](int64_t until) -> bool {
        while (!pendingAudio.empty()) {
            AVPacket* p = pendingAudio.front();
            if (until != AV_NOPTS_VALUE && audioTime(p) >= until) break;
            pendingAudio.pop_front();
            const bool ok = audio->Write(p, error);
            av_packet_free(&p);
            if (!ok) return false;
        }
        return true;
    };
    // Takes an audio packet read from the input, rebased to the origin. Packets that end before
    // the first frame are left out but the last of them, which the decoder needs to start the
    // first sound right (an AAC stream's priming packet is one); it goes out before 0, as the
    // input has it.
    AVPacket* preroll = nullptr;
    struct PrerollFree {
        AVPacket*& p;
        ~PrerollFree() { av_packet_free(&p); }
    } prerollFree{preroll};
    auto takeAudio = [&](const AVPacket* p) {
        if (!audio || p->stream_index != in.audioIndex_) return;
        AVPacket* c = av_packet_clone(p);
        if (!c) return;
        if (origin != AV_NOPTS_VALUE) {
            const int64_t shift = av_rescale_q(origin, inBase, inAudio->time_base);
            if (c->pts != AV_NOPTS_VALUE) c->pts -= shift;
            if (c->dts != AV_NOPTS_VALUE) c->dts -= shift;
            if (c->pts != AV_NOPTS_VALUE && c->pts + std::max<int64_t>(0, c->duration) <= 0) {
                av_packet_free(&preroll);
                preroll = c;
                return;
            }
        }
        if (preroll) pendingAudio.push_back(preroll);
        preroll = nullptr;
        pendingAudio.push_back(c);
    };
    auto drain = [&]() -> bool {
        int rr;
        while ((rr = avcodec_receive_packet(enc.get(), pkt.get())) == 0) {
            auto d = durations.find(pkt->pts);
            if (d != durations.end()) {
                pkt->duration = d->second;
                durations.erase(d);
            }
            av_packet_rescale_ts(pkt.get(), enc->time_base, vs->time_base);
            pkt->stream_index = vs->index;
            if ((rr = av_interleaved_write_frame(oc, pkt.get())) < 0) {
                *error = path + ": cannot write: " + AvError(rr);
                return false;
            }
        }
        if (rr == AVERROR(EAGAIN) || rr == AVERROR_EOF) return true;
        *error = "encoding the video failed: " + AvError(rr);
        return false;
    };

    Decoder dec(m);
    ToFloat toFloat;
    bool ok = true;
    std::vector<AVPacket*> early;  // audio read before the first frame's time was known
    for (;;) {
        if (maxFrames > 0 && done >= maxFrames) break;
        AVFrame* f = nullptr;
        const int got = dec.Next(
            &f,
            [&](AVPacket* p) {
                if (!audio || p->stream_index != in.audioIndex_) return;
                if (origin == AV_NOPTS_VALUE)
                    early.push_back(av_packet_clone(p));
                else
                    takeAudio(p);
            },
            error);
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) break;
        int64_t pts = f->best_effort_timestamp;
        if (origin == AV_NOPTS_VALUE) {
            origin = pts == AV_NOPTS_VALUE ? 0 : pts;
            for (AVPacket* p : early) {
                if (p) takeAudio(p);
                av_packet_free(&p);
            }
            early.clear();
        }
        pts = pts == AV_NOPTS_VALUE ? nextPts : pts - origin;
        if (lastPts != AV_NOPTS_VALUE && pts <= lastPts) pts = lastPts + 1;  // the encoder needs rising times
#if LIBAVUTIL_VERSION_MAJOR >= 58
        int64_t duration = f->duration;
#else
        int64_t duration = f->pkt_duration;
#endif
        if (duration <= 0) duration = period;
        lastPts = pts;
        nextPts = pts + duration;

        FramePixels result;
        DecodedPicture::Impl impl{f, &toFloat, nullptr};
        DecodedPicture picture(&impl);
        if (!process(picture, &result, error)) {
            ok = false;
            break;
        }
        if (!enc) {
            std::string why;
            if (!Mp4TakesSize(result.width, result.height, &why)) {
                *error = why;
                ok = false;
                break;
            }
            enc.reset(avcodec_alloc_context3(codec));
            enc->width = result.width;
            enc->height = result.height;
            enc->pix_fmt = AV_PIX_FMT_YUV420P;
            // Written in BT.709 at video range, as players take HD video, and declared so; the
            // pixels keep the input's primaries and transfer (sRGB's for a picture, which are
            // BT.709's primaries).
            const AVCodecParameters* source = m.fmt->streams[m.videoIndex]->codecpar;
            enc->colorspace = AVCOL_SPC_BT709;
            enc->color_range = AVCOL_RANGE_MPEG;
            enc->color_primaries =
                source->color_primaries != AVCOL_PRI_UNSPECIFIED ? source->color_primaries : AVCOL_PRI_BT709;
            enc->color_trc = source->color_trc != AVCOL_TRC_UNSPECIFIED ? source->color_trc : AVCOL_TRC_BT709;
            enc->time_base = inBase;
            enc->framerate = m.frameRate;
            enc->thread_count = 0;
            if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            // The importer's quality: a view or a turned panorama is a step in a chain of encodes.
            if (std::string(codec->name) == "libx264") {
                av_opt_set(enc->priv_data, "preset", "veryfast", 0);
                av_opt_set(enc->priv_data, "crf", "18", 0);
            }
            if ((r = avcodec_open2(enc.get(), codec, nullptr)) < 0) {
                char size[64];
                std::snprintf(size, sizeof(size), "%dx%d", enc->width, enc->height);
                *error = std::string("cannot start the video encoder for ") + size + " frames: " + AvError(r) +
                         " (--verbose shows the encoder's messages)";
                ok = false;
                break;
            }
            avcodec_parameters_from_context(vs->codecpar, enc.get());
            vs->time_base = enc->time_base;
            vs->avg_frame_rate = m.frameRate;
            if (!(oc->oformat->flags & AVFMT_NOFILE)) {
                if ((r = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
                    *error = path + ": cannot write: " + AvError(r);
                    ok = false;
                    break;
                }
                closer.opened = true;
            }
            if ((r = avformat_write_header(oc, nullptr)) < 0) {
                *error = path + ": cannot write the header: " + AvError(r);
                ok = false;
                break;
            }
            outFrame->width = enc->width;
            outFrame->height = enc->height;
            outFrame->format = enc->pix_fmt;
            outFrame->colorspace = enc->colorspace;
            outFrame->color_range = enc->color_range;
            outFrame->color_primaries = enc->color_primaries;
            outFrame->color_trc = enc->color_trc;
            if (av_frame_get_buffer(outFrame.get(), 0) < 0) {
                *error = "out of memory";
                ok = false;
                break;
            }
        }
        if (result.width != enc->width || result.height != enc->height) {
            *error = "the effect changed its frame size during the video";
            ok = false;
            break;
        }
        if (!conv.Convert(result, outFrame.get())) {
            *error = "cannot convert a rendered frame for the video encoder";
            ok = false;
            break;
        }
        outFrame->pts = pts;
        durations[pts] = duration;
        if ((r = avcodec_send_frame(enc.get(), outFrame.get())) < 0) {
            *error = "encoding the video failed: " + AvError(r);
            ok = false;
            break;
        }
        if (!drain()) {
            ok = false;
            break;
        }
        videoEnd = pts + duration;
        if (audio && !flushAudio(av_rescale_q(videoEnd, inBase, inAudio->time_base))) {
            ok = false;
            break;
        }
        ++done;
        if (progress) progress(done, total);
    }
    for (AVPacket* p : early) av_packet_free(&p);
    if (ok && done == 0) {
        *error = m.path + ": no picture can be decoded from it";
        ok = false;
    }
    // A run that stopped at maxFrames ends its audio with the last frame; one that read the whole
    // video takes the audio to the end of the input.
    const bool cut = maxFrames > 0 && done >= maxFrames;
    if (ok && audio) {
        const int64_t until = cut ? av_rescale_q(videoEnd, inBase, inAudio->time_base) : AV_NOPTS_VALUE;
        while (ok && (pendingAudio.empty() || until == AV_NOPTS_VALUE || audioTime(pendingAudio.back()) < until)) {
            if ((r = av_read_frame(m.fmt, pkt.get())) < 0) break;
            dec.NoteEnd(pkt.get());
            takeAudio(pkt.get());
            av_packet_unref(pkt.get());
            if (!pendingAudio.empty() && until == AV_NOPTS_VALUE) ok = flushAudio(AV_NOPTS_VALUE);
        }
        if (ok) ok = flushAudio(until);
        if (ok) ok = audio->Finish(error);
    }
    // A video whose container states a longer duration than its streams reach, or whose demuxer
    // failed before the end, is cut short (an MP4's own index is checked before the run).
    if (ok && !cut) {
        const double stated = m.fmt->duration > 0 && m.fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE
                                  ? m.fmt->duration / 1e6
                                  : -1;
        const double slack = std::max(0.25, 3 / av_q2d(m.frameRate));
        char buf[160] = "";
        if (dec.readError())
            std::snprintf(buf, sizeof(buf), "reading it failed after %lld frames (%s)", static_cast<long long>(done),
                          AvError(dec.readError()).c_str());
        else if (stated > 0 && dec.readEnd() >= 0 && dec.readEnd() + slack < stated)
            std::snprintf(buf, sizeof(buf), "its streams end at %.2f s of the %.2f s its container states",
                          dec.readEnd(), stated);
        if (*buf) {
            *error = m.path + ": cut short or damaged: " + buf;
            ok = false;
        }
    }
    if (ok) {
        if ((r = avcodec_send_frame(enc.get(), nullptr)) < 0 && r != AVERROR_EOF) {
            *error = "encoding the video failed: " + AvError(r);
            ok = false;
        }
        if (ok) ok = drain();
        if (ok && (r = av_write_trailer(oc)) < 0) {
            *error = path + ": cannot finish the file: " + AvError(r);
            ok = false;
        }
        if (ok && oc->pb && oc->pb->error < 0) {
            *error = path + ": cannot finish the file: " + AvError(oc->pb->error);
            ok = false;
        }
        if (ok && closer.opened) {
            closer.opened = false;
            if ((r = avio_closep(&oc->pb)) < 0) {
                *error = path + ": cannot finish the file: " + AvError(r);
                ok = false;
            }
        }
    }
    return ok;
}
