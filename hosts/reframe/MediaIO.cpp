// FFmpeg side of the reframe program (see MediaIO.h).
//
// Decoding: demux, decode, convert every picture to RGBA64 with libswscale and widen to float.
// Encoding: float RGBA is narrowed to RGBA64 and converted to the encoder's layout (RGB24 for PNG,
// YUV 4:2:0 for H.264); the MP4 muxer gets the video stream and, when the input has one, its first
// audio stream copied with rescaled time stamps.
#include "MediaIO.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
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

// Converts decoded pictures to RGBA float. The scratch picture is kept from frame to frame, and the
// result's pixels are written in place into the room it already has: frame-sized blocks are not
// allocated (and faulted in page by page) again for every frame.
class ToFloat {
public:
    ~ToFloat() { sws_freeContext(sws_); }
    bool Convert(const AVFrame* f, RgbaFrame* out) {
        sws_ = sws_getCachedContext(sws_, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                    f->height, AV_PIX_FMT_RGBA64LE, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!sws_) return false;
        const size_t n = static_cast<size_t>(f->width) * f->height * 4;
        if (tmp_.size() < n) tmp_.resize(n);
        uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(tmp_.data()), nullptr, nullptr, nullptr};
        int dstStride[4] = {f->width * 8, 0, 0, 0};
        sws_scale(sws_, f->data, f->linesize, 0, f->height, dst, dstStride);
        out->width = f->width;
        out->height = f->height;
        out->px.resize(n);
        float* px = out->px.data();
        const uint16_t* src = tmp_.data();
        for (size_t i = 0; i < n; ++i) px[i] = src[i] / 65535.0f;
        return true;
    }

private:
    SwsContext* sws_ = nullptr;
    std::vector<uint16_t> tmp_;  // grows to the largest picture seen, never shrinks
};

// Converts RGBA float to an encoder's pixel layout (the scratch picture kept as in ToFloat).
class FromFloat {
public:
    ~FromFloat() { sws_freeContext(sws_); }
    bool Convert(const RgbaFrame& in, AVFrame* f) {
        sws_ = sws_getCachedContext(sws_, in.width, in.height, AV_PIX_FMT_RGBA64LE, f->width, f->height,
                                    static_cast<AVPixelFormat>(f->format), SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!sws_) return false;
        const size_t n = in.px.size();
        if (tmp_.size() < n) tmp_.resize(n);
        uint16_t* tmp = tmp_.data();
        for (size_t i = 0; i < n; ++i) {
            float v = in.px[i];
            v = std::isnan(v) ? 0.f : std::clamp(v, 0.f, 1.f);
            tmp[i] = static_cast<uint16_t>(std::lround(v * 65535.0f));
        }
        const uint8_t* src[4] = {reinterpret_cast<const uint8_t*>(tmp), nullptr, nullptr, nullptr};
        int srcStride[4] = {in.width * 8, 0, 0, 0};
        if (av_frame_make_writable(f) < 0) return false;
        sws_scale(sws_, src, srcStride, 0, in.height, f->data, f->linesize);
        return true;
    }

private:
    SwsContext* sws_ = nullptr;
    std::vector<uint16_t> tmp_;  // grows to the largest picture seen, never shrinks
};

}  // namespace

struct MediaInput::Impl {
    AVFormatContext* fmt = nullptr;
    CodecPtr dec;
    int videoIndex = -1;
    ~Impl() { avformat_close_input(&fmt); }
};

MediaInput::~MediaInput() = default;

std::unique_ptr<MediaInput> MediaInput::Open(const std::string& path, std::string* error) {
    std::unique_ptr<MediaInput> in(new MediaInput());
    in->impl_ = std::make_unique<Impl>();
    Impl& m = *in->impl_;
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
    if ((r = avcodec_open2(m.dec.get(), codec, nullptr)) < 0) {
        *error = path + ": cannot decode: " + AvError(r);
        return nullptr;
    }
    in->width_ = st->codecpar->width;
    in->height_ = st->codecpar->height;
    const AVRational fr = av_guess_frame_rate(m.fmt, st, nullptr);
    in->fps_ = (fr.num > 0 && fr.den > 0) ? av_q2d(fr) : 25.0;
    in->frames_ = st->nb_frames;
    const std::string fmtName = m.fmt->iformat ? m.fmt->iformat->name : "";
    in->picture_ = fmtName.find("image2") != std::string::npos || fmtName.find("_pipe") != std::string::npos;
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
                *out = frame_.get();
                return 1;
            }
            if (r == AVERROR_EOF) return 0;
            if (r != AVERROR(EAGAIN)) {
                *error = "decoding failed: " + AvError(r);
                return -1;
            }
            if (flushed_) return 0;
            r = av_read_frame(m_.fmt, pkt_.get());
            if (r < 0) {
                avcodec_send_packet(m_.dec.get(), nullptr);
                flushed_ = true;
                continue;
            }
            if (pkt_->stream_index == m_.videoIndex) {
                r = avcodec_send_packet(m_.dec.get(), pkt_.get());
                av_packet_unref(pkt_.get());
                if (r < 0 && r != AVERROR(EAGAIN)) {
                    *error = "decoding failed: " + AvError(r);
                    return -1;
                }
            } else {
                if (other) other(pkt_.get());
                av_packet_unref(pkt_.get());
            }
        }
    }

private:
    MediaInput::Impl& m_;
    PacketPtr pkt_;
    FramePtr frame_;
    bool flushed_ = false;
};
}  // namespace

bool ReadFirstFrame(MediaInput& in, RgbaFrame* frame, std::string* error) {
    Decoder dec(*in.impl_);
    AVFrame* f = nullptr;
    const int r = dec.Next(&f, nullptr, error);
    if (r <= 0) {
        if (r == 0) *error = "the input holds no picture";
        return false;
    }
    ToFloat conv;
    if (!conv.Convert(f, frame)) {
        *error = "cannot convert the picture";
        return false;
    }
    return true;
}

bool WritePng(const std::string& path, const RgbaFrame& frame, std::string* error) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) {
        *error = "no PNG encoder";
        return false;
    }
    CodecPtr enc(avcodec_alloc_context3(codec));
    enc->width = frame.width;
    enc->height = frame.height;
    enc->pix_fmt = AV_PIX_FMT_RGB24;
    enc->time_base = {1, 25};
    int r = avcodec_open2(enc.get(), codec, nullptr);
    if (r < 0) {
        *error = "cannot start the PNG encoder: " + AvError(r);
        return false;
    }
    FramePtr f(av_frame_alloc());
    f->width = frame.width;
    f->height = frame.height;
    f->format = AV_PIX_FMT_RGB24;
    if (av_frame_get_buffer(f.get(), 0) < 0) {
        *error = "out of memory";
        return false;
    }
    FromFloat conv;
    if (!conv.Convert(frame, f.get())) {
        *error = "cannot convert the picture";
        return false;
    }
    PacketPtr pkt(av_packet_alloc());
    if ((r = avcodec_send_frame(enc.get(), f.get())) < 0 || (r = avcodec_send_frame(enc.get(), nullptr)) < 0) {
        *error = "PNG encoding failed: " + AvError(r);
        return false;
    }
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        *error = path + ": cannot write";
        return false;
    }
    bool ok = true;
    while ((r = avcodec_receive_packet(enc.get(), pkt.get())) == 0) {
        ok = ok && std::fwrite(pkt->data, 1, pkt->size, out) == static_cast<size_t>(pkt->size);
        av_packet_unref(pkt.get());
    }
    ok = (std::fclose(out) == 0) && ok;
    if (!ok) *error = path + ": cannot write";
    return ok;
}

bool VideoRoad::Run(MediaInput& in, const std::string& path, int64_t maxFrames, const Process& process,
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
    AVStream* as = nullptr;
    AVStream* inAudio = in.hasAudio() ? m.fmt->streams[in.audioIndex_] : nullptr;
    if (inAudio) {
        as = avformat_new_stream(oc, nullptr);
        avcodec_parameters_copy(as->codecpar, inAudio->codecpar);
        as->codecpar->codec_tag = 0;
        as->time_base = inAudio->time_base;
    }

    CodecPtr enc;
    AVRational fps = av_d2q(in.frameRate(), 100000);
    if (fps.num <= 0) fps = {25, 1};
    FramePtr outFrame(av_frame_alloc());
    FromFloat conv;
    int64_t done = 0;
    const int64_t total =
        maxFrames > 0 && (in.frameCount() == 0 || maxFrames < in.frameCount()) ? maxFrames : in.frameCount();
    PacketPtr pkt(av_packet_alloc());
    std::vector<AVPacket*> pendingAudio;  // audio read before the header could be written

    auto writeAudio = [&](AVPacket* p) -> bool {
        if (!as) return true;
        av_packet_rescale_ts(p, inAudio->time_base, as->time_base);
        p->stream_index = as->index;
        p->pos = -1;
        return av_interleaved_write_frame(oc, p) >= 0;
    };
    auto drain = [&]() -> bool {
        int rr;
        while ((rr = avcodec_receive_packet(enc.get(), pkt.get())) == 0) {
            av_packet_rescale_ts(pkt.get(), enc->time_base, vs->time_base);
            pkt->stream_index = vs->index;
            if (av_interleaved_write_frame(oc, pkt.get()) < 0) return false;
        }
        return rr == AVERROR(EAGAIN) || rr == AVERROR_EOF;
    };

    Decoder dec(m);
    ToFloat toFloat;
    RgbaFrame rgba, result;  // kept from frame to frame (their pixels are rewritten in place)
    bool headerWritten = false;
    bool ok = true;
    for (;;) {
        if (maxFrames > 0 && done >= maxFrames) break;
        AVFrame* f = nullptr;
        const int got = dec.Next(
            &f,
            [&](AVPacket* p) {
                if (!as || p->stream_index != in.audioIndex_) return;
                if (headerWritten) {
                    ok = writeAudio(p) && ok;
                } else {
                    pendingAudio.push_back(av_packet_clone(p));
                }
            },
            error);
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) break;
        if (!toFloat.Convert(f, &rgba)) {
            *error = "cannot convert a decoded frame";
            ok = false;
            break;
        }
        if (!process(rgba, &result, error)) {
            ok = false;
            break;
        }
        if (!enc) {
            enc.reset(avcodec_alloc_context3(codec));
            enc->width = result.width & ~1;
            enc->height = result.height & ~1;
            enc->pix_fmt = AV_PIX_FMT_YUV420P;
            enc->time_base = av_inv_q(fps);
            enc->framerate = fps;
            enc->thread_count = 0;
            if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            if (std::string(codec->name) == "libx264") av_opt_set(enc->priv_data, "preset", "veryfast", 0);
            if ((r = avcodec_open2(enc.get(), codec, nullptr)) < 0) {
                *error = "cannot start the video encoder: " + AvError(r);
                ok = false;
                break;
            }
            avcodec_parameters_from_context(vs->codecpar, enc.get());
            vs->time_base = enc->time_base;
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
            headerWritten = true;
            for (AVPacket* p : pendingAudio) {
                ok = writeAudio(p) && ok;
                av_packet_free(&p);
            }
            pendingAudio.clear();
            outFrame->width = enc->width;
            outFrame->height = enc->height;
            outFrame->format = enc->pix_fmt;
            if (av_frame_get_buffer(outFrame.get(), 0) < 0) {
                *error = "out of memory";
                ok = false;
                break;
            }
        }
        if (!conv.Convert(result, outFrame.get())) {
            *error = "cannot convert a rendered frame";
            ok = false;
            break;
        }
        outFrame->pts = done;
        if (avcodec_send_frame(enc.get(), outFrame.get()) < 0 || !drain()) {
            *error = "video encoding failed";
            ok = false;
            break;
        }
        ++done;
        if (progress) progress(done, total);
    }
    for (AVPacket* p : pendingAudio) av_packet_free(&p);
    if (ok && done == 0) {
        *error = "the input holds no picture";
        ok = false;
    }
    if (ok) {
        avcodec_send_frame(enc.get(), nullptr);
        ok = drain();
        // The rest of the audio up to the end of the input.
        if (ok && as) {
            while (av_read_frame(m.fmt, pkt.get()) >= 0) {
                if (pkt->stream_index == in.audioIndex_) {
                    if (maxFrames <= 0) ok = writeAudio(pkt.get()) && ok;
                }
                av_packet_unref(pkt.get());
            }
        }
        if (av_write_trailer(oc) < 0) {
            *error = path + ": cannot finish the file";
            ok = false;
        }
    }
    return ok;
}
