// The video road of the reframe program: every frame of the input through the effect into an
// H.264 MP4. Rendered frames are narrowed to RGBA64 a band of rows at a time and handed to
// libswscale as consecutive source slices of the YUV 4:2:0 picture (BT.709, video range). The MP4
// muxer gets the video stream, each frame with the input's time and duration counted from the
// first frame, and when the input has one, its first audio stream (AudioEncoder.h).
#include <climits>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "AudioEncoder.h"
#include "MediaInputImpl.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

using namespace mediaio;

bool Mp4TakesSize(int width, int height, std::string* why, bool inputSize) {
    // The input's own size cannot be chosen: a PNG holds any size, and a view has a size of its own.
    const char* ownSize =
        "the input's own size at resolution 11, Original: write a .png, or choose a view of another "
        "size (a resolution other than 11)";
    char buf[400];
    if (width % 2 != 0 || height % 2 != 0) {
        if (inputSize)
            std::snprintf(buf, sizeof(buf),
                          "an MP4 (H.264, 4:2:0 colour) takes even widths and heights only, and the frames would be "
                          "%dx%d, %s",
                          width, height, ownSize);
        else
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
        if (inputSize)
            std::snprintf(buf, sizeof(buf),
                          "the video encoder takes frames up to (width + 128) x (height + 128) = %lld pixels, and "
                          "the frames would be %dx%d, %s",
                          static_cast<long long>(limit), width, height, ownSize);
        else if (fit >= 2)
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
    if (const std::string why = ok && !cut ? InputIncomplete(dec.Span(done)) : ""; !why.empty()) {
        *error = m.path + ": cut short or damaged: " + why;
        ok = false;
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
