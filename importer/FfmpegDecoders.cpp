// Synchronous decoding functions (see FfmpegDecoders.h).
#include "FfmpegDecoders.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "DecoderBase.h"
#include "UserDataAtoms.h"
#include "VideoDecoder.h"
#include "log/log.h"

// Prefixes every message with the importer tag, the calling thread's id and the enclosing
// function's name; the ##__VA_ARGS__ form lets a call pass no arguments after the format.
#define DLOG(level, fmt, ...) vlog(level, "[PLUGIN-IMPORT][%d][%s] " fmt, pano_log::gettid(), __func__, ##__VA_ARGS__)

namespace {

// The hardware pixel format chosen at open; one value for the whole process.
AVPixelFormat hw_pix_fmt = AV_PIX_FMT_NONE;

// How many samples before the requested position ffmpeg_decode_audio seeks to, so the decoder has
// already run through that many samples when the first kept sample arrives; the copy loop drops
// everything decoded before the position.
constexpr int64_t kAudioPrerollSamples = 4096;

// Installed as the codec context's get_format only when a hardware device was created. It walks
// the decoder's offered list, which ends at AV_PIX_FMT_NONE, and returns hw_pix_fmt if it is
// offered, otherwise AV_PIX_FMT_NONE.
AVPixelFormat get_hw_format(AVCodecContext*, const AVPixelFormat* formats) {
    for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == hw_pix_fmt) return *p;
    DLOG(24, "Failed to get HW surface format.\n\n");
    return AV_PIX_FMT_NONE;
}

// Each of these FFmpeg frees takes the pointer's address and sets it to null, and std::free
// ignores null. A record can therefore be released again, or after a partial open; stream_index is
// not touched.
void releaseDecoder(Decoder* d) {
    avcodec_free_context(&d->codec_ctx);
    avformat_close_input(&d->fmt_ctx);
    av_buffer_unref(&d->hw_device_ctx);
    av_frame_free(&d->frame);
    av_frame_free(&d->sw_frame);
    av_packet_free(&d->pkt);
    std::free(d->path);
    d->path = nullptr;
}

// Prefers r_frame_rate, then avg_frame_rate, each only when numerator and denominator are both
// positive. It falls back to 30 fps when neither is set, so ffmpeg_decode_video's division by the
// rate never sees zero.
double streamFrameRate(const AVStream* st) {
    if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) return av_q2d(st->r_frame_rate);
    if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) return av_q2d(st->avg_frame_rate);
    return 30.0;
}

// Copies a decoded picture into the request's planes; -1 for a size or layout it cannot take.
int copyPicture(const AVFrame* f, VideoRequest* r) {
    // Only the dimensions are checked here; the pixel layout is checked by the switch below, so a
    // size mismatch fails before any byte is written.
    if (f->width != r->width || f->height != r->height) {
        DLOG(8, "size or format is not match (%d, %d), (%d, %d), %d, %d\n", f->width, f->height, r->width, r->height,
             f->format, r->pix_fmt);
        return -1;
    }
    // Chroma sizes for 4:2:0 round up: a 1921x1081 picture has 961x541 chroma samples per plane.
    const int cw = (r->width + 1) / 2, ch = (r->height + 1) / 2;
    // Rows are copied one by one because the frame's linesize and the request's stride may each
    // differ from the width. Only width bytes per row are written, and padding is left as it was.
    for (int y = 0; y < r->height; ++y)
        std::memcpy(r->dst[0] + static_cast<ptrdiff_t>(y) * r->dst_stride[0],
                    f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0], r->width);
    switch (f->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        // Planar 4:2:0: Cb and Cr are copied unchanged from data[1] and data[2] into dst[1] and
        // dst[2].
        for (int p = 1; p <= 2; ++p)
            for (int y = 0; y < ch; ++y)
                std::memcpy(r->dst[p] + static_cast<ptrdiff_t>(y) * r->dst_stride[p],
                            f->data[p] + static_cast<ptrdiff_t>(y) * f->linesize[p], cw);
        return 0;
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_NV21: {
        // NV12 interleaves Cb then Cr in plane 1, while NV21 interleaves Cr then Cb. first and
        // second name the destination planes for the even and odd bytes: NV21 gives first 2 (Cr)
        // and second 1 (Cb).
        const int first = f->format == AV_PIX_FMT_NV12 ? 1 : 2, second = 3 - first;
        for (int y = 0; y < ch; ++y) {
            const uint8_t* s = f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1];
            uint8_t* a = r->dst[first] + static_cast<ptrdiff_t>(y) * r->dst_stride[first];
            uint8_t* b = r->dst[second] + static_cast<ptrdiff_t>(y) * r->dst_stride[second];
            // Each pair at bytes 2x and 2x+1 of the interleaved row is split into column x of the
            // two destination planes.
            for (int x = 0; x < cw; ++x) {
                a[x] = s[2 * x];
                b[x] = s[2 * x + 1];
            }
        }
        return 0;
    }
    // Any other layout is refused, and by then the luma plane has already been written, so dst[0]
    // may have changed even when -1 is returned.
    default:
        DLOG(8, "size or format is not match (%d, %d), (%d, %d), %d, %d\n", f->width, f->height, r->width, r->height,
             f->format, r->pix_fmt);
        return -1;
    }
}

// Writes silence from sample `from` up to samples_wanted in each given channel buffer, for at most
// kMaxAudioChannels channels. When from is already at or past samples_wanted it writes nothing, so
// it can follow a complete delivery.
void zeroAudio(AudioRequest* r, int64_t from) {
    for (int c = 0; c < std::min(r->channels, kMaxAudioChannels); ++c)
        if (r->dst[c] && from < r->samples_wanted) std::fill(r->dst[c] + from, r->dst[c] + r->samples_wanted, 0.0f);
}

// One step of a decode loop: reads the next packet and submits it when it belongs to the
// decoder's stream; at the end of the input it starts draining the codec instead and answers
// true. Log lines carry the calling loop's name.
bool submitNextPacket(Decoder* d, bool& flush, const char* caller) {
    // Any failure of av_read_frame, the end of input or an error alike, is taken as the end. The
    // null packet starts draining the codec, and flush tells the caller that no more packets will
    // come, so a later EAGAIN means nothing is left.
    int ret = av_read_frame(d->fmt_ctx, d->pkt);
    if (ret < 0) {
        avcodec_send_packet(d->codec_ctx, nullptr);
        flush = true;
        return true;
    }
    // Packets of other streams are read and dropped. A packet of this stream clears flush because
    // the codec has input again.
    if (d->pkt->stream_index == d->stream_index) {
        flush = false;
        ret = avcodec_send_packet(d->codec_ctx, d->pkt);
        if (ret < 0)
            vlog(24, "[PLUGIN-IMPORT][%d][%s] Error submitting a packet for decoding (%s)\n\n", pano_log::gettid(),
                 caller, avErrorText(ret).c_str());
    }
    // The packet is unreferenced on both branches so the one AVPacket can be reused by the next
    // av_read_frame; avcodec_send_packet keeps its own reference to the data.
    av_packet_unref(d->pkt);
    return false;
}

}  // namespace

// type picks the stream: DecoderTypeAudio the first audio stream, DecoderTypeVideo1 the second
// video stream, any other value the first video stream. Failures before the codec lookup return
// with the format context still held in the record, for ffmpeg_decoders_close to release. Later
// failures go through fail.
int ffmpeg_decoder_open(Decoder* d, const char* path, int type) {
    if (!d || !path) return -1;
    d->stream_index = -1;
    // Copied so the record owns it; releaseDecoder frees it.
    d->path = strdup(path);
    int ret = openRecordingInput(&d->fmt_ctx, path);
    if (ret < 0) {
        DLOG(8, "Cannot open input file '%s'\n\n", path);
        return ret;
    }
    ret = avformat_find_stream_info(d->fmt_ctx, nullptr);
    if (ret < 0) {
        DLOG(8, "Cannot find input stream information.\n\n");
        return ret;
    }
    const AVMediaType media = type == DecoderTypeAudio ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
    // seen counts the streams of the wanted media type as they pass. With streams video, audio,
    // video, DecoderTypeVideo1 (ordinal 1) matches the second video stream, at index 2.
    const int ordinal = type == DecoderTypeVideo1 ? 1 : 0;
    for (unsigned i = 0, seen = 0; i < d->fmt_ctx->nb_streams; ++i)
        if (d->fmt_ctx->streams[i]->codecpar->codec_type == media && static_cast<int>(seen++) == ordinal) {
            d->stream_index = static_cast<int32_t>(i);
            break;
        }
    if (d->stream_index < 0) {
        DLOG(24, "decoder open failed, dectype %d\n", type);
        return -1;
    }
    // Every stream but the chosen one is marked for discard. submitNextPacket still filters
    // packets by stream_index, since the demuxer may hand out packets of discarded streams.
    for (unsigned i = 0; i < d->fmt_ctx->nb_streams; ++i)
        if (static_cast<int32_t>(i) != d->stream_index) d->fmt_ctx->streams[i]->discard = AVDISCARD_ALL;
    const char* typeName = av_get_media_type_string(media);
    AVHWDeviceType hwType = AV_HWDEVICE_TYPE_NONE;
    if (media == AVMEDIA_TYPE_VIDEO) {
        // Only the videotoolbox device is looked up, and only for video, so audio is always
        // decoded in software.
        hwType = av_hwdevice_find_type_by_name("videotoolbox");
        if (hwType == AV_HWDEVICE_TYPE_NONE)
            DLOG(24, "find hw device type failed - name %s, hw_type %d\n", "videotoolbox", hwType);
    }
    AVStream* st = d->fmt_ctx->streams[d->stream_index];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    // Logs, frees everything the record holds and restores stream_index. The record still names
    // the stream found, but with codec_ctx null the decode functions refuse it.
    auto fail = [&](int code) {
        DLOG(8, "Could not find %s stream in the input\n\n", typeName);
        const int32_t index = d->stream_index;
        releaseDecoder(d);
        d->stream_index = index;
        return code;
    };
    if (!codec) {
        DLOG(8, "Failed to find %s codec\n\n", typeName);
        return fail(AVERROR(EINVAL));
    }
    // Searches the codec's hardware configurations for one that uses a device context of this
    // device type. The first match sets hw_pix_fmt for the whole process, which get_hw_format and
    // ffmpeg_decode_video compare against.
    if (hwType != AV_HWDEVICE_TYPE_NONE) {
        bool found = false;
        for (int i = 0;; ++i) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
            if (!config) break;
            if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == hwType) {
                hw_pix_fmt = config->pix_fmt;
                DLOG(24, "hw_pix_fmt %d\n", hw_pix_fmt);
                found = true;
                break;
            }
        }
        if (!found) {  // this decoder has no such hardware road: software
            DLOG(8, "Decoder %s does not support device type %s.\n\n", codec->name, av_hwdevice_get_type_name(hwType));
            hwType = AV_HWDEVICE_TYPE_NONE;
        }
    }
    d->codec_ctx = avcodec_alloc_context3(codec);
    if (!d->codec_ctx) {
        DLOG(8, "Failed to allocate the %s codec context\n\n", typeName);
        return fail(AVERROR(ENOMEM));
    }
    ret = avcodec_parameters_to_context(d->codec_ctx, st->codecpar);
    if (ret < 0) {
        DLOG(8, "Failed to copy %s codec parameters to decoder context\n\n", typeName);
        return fail(ret);
    }
    DLOG(24, "0. pix_fmt %d\n", d->codec_ctx->pix_fmt);
    // If the device cannot be created, the codec is left with FFmpeg's default get_format and
    // decodes in software. On success the codec context gets its own reference to the device, and
    // d->hw_device_ctx keeps the other one for releaseDecoder to drop.
    if (hwType != AV_HWDEVICE_TYPE_NONE) {
        if (av_hwdevice_ctx_create(&d->hw_device_ctx, hwType, nullptr, nullptr, 0) < 0) {
            DLOG(8, "Failed to create specified HW device.\n\n");  // decode in software instead
            d->hw_device_ctx = nullptr;
        } else {
            d->codec_ctx->get_format = get_hw_format;
            d->codec_ctx->hw_device_ctx = av_buffer_ref(d->hw_device_ctx);
        }
        DLOG(24, "1. pix_fmt %d\n", d->codec_ctx->pix_fmt);
    }
    // thread_count 0 lets FFmpeg choose the number of threads for video; audio keeps the context's
    // default.
    if (media == AVMEDIA_TYPE_VIDEO) d->codec_ctx->thread_count = 0;
    ret = avcodec_open2(d->codec_ctx, codec, nullptr);
    // Its frame threads refused (ulimit -u): opened again on the calling thread alone, which
    // decodes every frame to the same picture.
    if (ret == AVERROR(EAGAIN) && d->codec_ctx->thread_count != 1) {
        d->codec_ctx->thread_count = 1;
        ret = avcodec_open2(d->codec_ctx, codec, nullptr);
    }
    if (ret < 0) {
        DLOG(8, "Failed to open %s codec\n\n", typeName);
        return fail(ret);
    }
    // frame receives every decoded picture or sample block; sw_frame only receives hardware
    // pictures copied to memory.
    d->frame = av_frame_alloc();
    d->sw_frame = av_frame_alloc();
    if (!d->frame || !d->sw_frame) {
        DLOG(8, "Could not allocate frame\n\n");
        return fail(AVERROR(ENOMEM));
    }
    d->pkt = av_packet_alloc();
    if (!d->pkt) {
        DLOG(8, "Could not allocate packet\n\n");
        return fail(AVERROR(ENOMEM));
    }
    DLOG(24, "decoder open success, dectype %d\n", type);
    return 0;
}

// Opens types 0, 1 and 2 into decoders[0..2]. decoders[3] is never opened, but
// ffmpeg_decoders_close releases all kDecoderSetSize records, so it has to stay zeroed.
int ffmpeg_decoders_open(Decoder* decoders, const char* path) {
    if (!decoders || !path) return -1;
    for (int type = 0; type < 3; ++type) ffmpeg_decoder_open(&decoders[type], path, type);
    return 0;
}

void ffmpeg_decoders_close(Decoder* decoders) {
    if (!decoders) return;
    for (int i = 0; i < kDecoderSetSize; ++i) releaseDecoder(&decoders[i]);
}

void ffmpeg_get_video_format(Decoder* d, VideoFormatInfo* info) {
    // Returns with info unchanged when the decoder did not fully open.
    if (!d || !info || !d->fmt_ctx || !d->codec_ctx || d->stream_index < 0) return;
    const AVStream* st = d->fmt_ctx->streams[d->stream_index];
    info->width = d->codec_ctx->width;
    info->height = d->codec_ctx->height;
    info->frame_rate_num = d->codec_ctx->framerate.num;
    info->frame_rate_den = d->codec_ctx->framerate.den;
    if (info->frame_rate_num <= 0 || info->frame_rate_den <= 0) {  // containers without a codec-level rate
        info->frame_rate_num = st->r_frame_rate.num;
        info->frame_rate_den = st->r_frame_rate.den;
    }
    // An unknown stream duration counts as 0, which gives duration_ms 0.
    const int64_t duration = st->duration != AV_NOPTS_VALUE ? st->duration : 0;
    // Converts through microseconds to milliseconds: with time base 1/90000, a duration of 900000
    // becomes 10,000,000 µs and then 10000 ms.
    info->duration_ms = av_rescale_q(duration, st->time_base, AVRational{1, 1000000}) / 1000;
    info->frames_num = st->nb_frames;
    info->bit_depth = 8;
    info->yuv_colorspace = VideoDecoder::colorspaceToYuvColorspace(d->codec_ctx->colorspace, info->width, info->height);
    info->full_range = d->codec_ctx->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    info->pix_fmt = d->codec_ctx->pix_fmt;
    DLOG(24, "frame_rate %f, video_duration %lld, video_frames_num %lld, pix_fmt %d\n",
         info->frame_rate_den > 0 ? static_cast<double>(info->frame_rate_num) / info->frame_rate_den : 0.0,
         static_cast<long long>(info->duration_ms), static_cast<long long>(info->frames_num), info->pix_fmt);
}

// Video formats are filled only for decoders that found a stream. The audio fields are set only
// when the audio decoder opened; otherwise they keep the caller's values, which the log line
// prints as they are.
int ffmpeg_get_formats(Decoder* decoders, DecoderFormats* formats) {
    if (!decoders || !formats) return 0;
    for (int i = 0; i < 2; ++i)
        if (decoders[i].stream_index >= 0) ffmpeg_get_video_format(&decoders[i], &formats->video[i]);
    const Decoder& a = decoders[2];
    if (a.stream_index >= 0 && a.codec_ctx && a.fmt_ctx) {
        const AVStream* st = a.fmt_ctx->streams[a.stream_index];
        formats->nb_channels = a.codec_ctx->ch_layout.nb_channels;
        formats->sample_rate = a.codec_ctx->sample_rate;
        const int64_t duration = st->duration != AV_NOPTS_VALUE ? st->duration : 0;
        formats->audio_duration_ms = av_rescale_q(duration, st->time_base, AVRational{1, 1000000}) / 1000;
        // Samples per channel, derived from the millisecond duration: 48000 Hz × 10000 ms / 1000
        // gives 480000.
        formats->audio_frames_num = static_cast<int64_t>(formats->sample_rate) * formats->audio_duration_ms / 1000;
        formats->sample_fmt = a.codec_ctx->sample_fmt;
    }
    DLOG(24, "nb_channels %d, sample_rate %d, audio_duration %lld, audio_frames_num %lld, sample_fmt %d\n",
         formats->nb_channels, formats->sample_rate, static_cast<long long>(formats->audio_duration_ms),
         static_cast<long long>(formats->audio_frames_num), formats->sample_fmt);
    return 0;
}

int ffmpeg_decode_video(Decoder* d, VideoRequest* r) {
    if (!r) return -1;
    DLOG(24, "video decode start, frame_index %d\n", r->frame_index);
    r->done = false;
    if (!d || !d->fmt_ctx || !d->codec_ctx || d->stream_index < 0 || !d->frame || !d->pkt) {
        DLOG(24, "video decode complete, frame_index %d\n", r->frame_index);
        return -1;
    }
    const AVStream* st = d->fmt_ctx->streams[d->stream_index];
    // Frame index to microseconds, then to the stream time base, plus the start time. Index 60 at
    // 30 fps is 2,000,000 µs, which is 180000 in a 1/90000 time base.
    const double rate = r->frame_rate > 0 ? r->frame_rate : streamFrameRate(st);  // never divide by zero
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    r->timestamp =
        av_rescale_q(static_cast<int64_t>(r->frame_index * 1000000.0 / rate), AVRational{1, 1000000}, st->time_base) +
        start;
    // Pictures from half a frame before the nominal time on belong to the index (rounding of the
    // nominal time never skips the right picture).
    const int64_t threshold =
        r->timestamp - av_rescale_q(static_cast<int64_t>(500000.0 / rate), AVRational{1, 1000000}, st->time_base);
    // A request one past the last decodes on from where the codec stands; with last_frame_index
    // -1, index 0 counts as that. Any other index seeks backward to a key frame at or before
    // threshold and empties the codec. flush is cleared because packets can be read again.
    if (r->frame_index != r->last_frame_index + 1) {
        av_seek_frame(d->fmt_ctx, d->stream_index, threshold, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(d->codec_ctx);
        r->flush = false;
        DLOG(24, "need seek %d <-> %d\n", r->last_frame_index, r->frame_index);
    }
    // Updated before decoding, so a failed decode still counts as the last request.
    r->last_frame_index = r->frame_index;
    int result = 0;
    for (;;) {
        int ret = avcodec_receive_frame(d->codec_ctx, d->frame);
        if (ret == 0) {
            const int64_t pts = d->frame->pts != AV_NOPTS_VALUE ? d->frame->pts : d->frame->best_effort_timestamp;
            DLOG(8, "pts %lld, timestamps %lld, format %d, pix_fmt %d\n\n", static_cast<long long>(pts),
                 static_cast<long long>(r->timestamp), d->frame->format, r->pix_fmt);
            // Pictures before the threshold, such as those between the key frame and the target
            // after a seek, are decoded and dropped. A picture with no timestamp at all is
            // accepted.
            if (pts != AV_NOPTS_VALUE && pts < threshold) {
                DLOG(24, "continue %lld <-> %lld\n", static_cast<long long>(pts), static_cast<long long>(r->timestamp));
                av_frame_unref(d->frame);
                continue;
            }
            AVFrame* picture = d->frame;
            // A picture on the hardware surface is copied into sw_frame first; copyPicture only
            // reads memory planes.
            if (d->frame->format == hw_pix_fmt && d->hw_device_ctx) {
                av_frame_unref(d->sw_frame);
                if (av_hwframe_transfer_data(d->sw_frame, d->frame, 0) < 0) {
                    DLOG(8, "Error transferring the data to system memory\n\n");
                    av_frame_unref(d->frame);
                    result = -1;
                    break;
                }
                picture = d->sw_frame;
            }
            result = copyPicture(picture, r);
            // done is set only when the copy succeeded; a size or layout refusal returns -1 with
            // done false.
            r->done = result == 0;
            av_frame_unref(d->frame);
            av_frame_unref(d->sw_frame);
            break;
        }
        // The codec is fully drained and no picture at or after the index came out; the call
        // returns 0 with done false.
        if (ret == AVERROR_EOF) {
            DLOG(24, "EOF or EAGAIN, codec type %d\n", AVMEDIA_TYPE_VIDEO);
            break;
        }
        if (ret != AVERROR(EAGAIN)) DLOG(8, "Error during decoding (%s)\n\n", avErrorText(ret).c_str());
        // Once draining has begun, an EAGAIN means nothing more will come. Otherwise one more
        // packet is read and the loop asks the codec again.
        if (r->flush) break;
        if (submitNextPacket(d, r->flush, __func__)) DLOG(24, "video decode flush, frame_index %d\n", r->frame_index);
    }
    DLOG(24, "video decode complete, frame_index %d\n", r->frame_index);
    return result;
}

int ffmpeg_decode_audio(Decoder* d, AudioRequest* r) {
    if (!r) return -1;
    r->samples_delivered = 0;
    // An empty request is served with 0 and nothing delivered, before the decoder is even checked.
    if (r->samples_wanted <= 0) return 0;
    const bool usable = d && d->fmt_ctx && d->codec_ctx && d->stream_index >= 0 && d->frame && d->pkt;
    // Planar 32-bit float only, with one destination per channel of the stream.
    if (!usable || d->codec_ctx->sample_fmt != AV_SAMPLE_FMT_FLTP ||
        r->channels != d->codec_ctx->ch_layout.nb_channels || r->channels < 1 || r->channels > kMaxAudioChannels ||
        r->bytes_per_sample != 4) {
        zeroAudio(r, 0);
        return -1;
    }
    // A missing channel buffer returns -1 without zero-filling the others.
    for (int c = 0; c < r->channels; ++c)
        if (!r->dst[c]) return -1;
    const AVStream* st = d->fmt_ctx->streams[d->stream_index];
    const int sampleRate = d->codec_ctx->sample_rate;
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    int64_t first = r->seek_sample;  // absolute position of dst[c][0]; -1: the next decoded sample
    if (first >= 0) {
        // Example: first 10000 gives a seek target of sample 5904. A position under 4096 starts
        // from sample 0.
        const int64_t from = std::max<int64_t>(0, first - kAudioPrerollSamples);
        int64_t ts = av_rescale_q(from, AVRational{1, sampleRate}, st->time_base) + start;
        // When the target lies at or before the stream start, it is lowered to the first index
        // entry's timestamp. The backward seek then lands on the first indexed packet even if its
        // timestamp is below start_time.
        if (ts <= start && avformat_index_get_entries_count(const_cast<AVStream*>(st)) > 0)
            ts = std::min(ts, avformat_index_get_entry(const_cast<AVStream*>(st), 0)->timestamp);
        av_seek_frame(d->fmt_ctx, d->stream_index, ts, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(d->codec_ctx);
        r->flush = false;
    }
    while (r->samples_delivered < r->samples_wanted) {
        int ret = avcodec_receive_frame(d->codec_ctx, d->frame);
        if (ret == 0) {
            AVFrame* f = d->frame;
            // Frames whose channel count or sample format differ from the request are dropped and
            // do not advance delivery.
            if (f->ch_layout.nb_channels != r->channels || f->format != AV_SAMPLE_FMT_FLTP) {
                DLOG(8, "channels or format is not match %d %d, \n", f->ch_layout.nb_channels, r->channels);
                av_frame_unref(f);
                continue;
            }
            const int64_t pts = f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
            // Position in samples from the stream start: pts 96000 in a 1/48000 time base with
            // start 0 gives 96000. Without a timestamp the value is -1.
            const int64_t pos =
                pts != AV_NOPTS_VALUE ? av_rescale_q(pts - start, st->time_base, AVRational{1, sampleRate}) : -1;
            // A continuing request (first -1) takes its origin from the first usable frame. An
            // untimestamped frame then puts the origin at 0.
            if (first < 0) first = pos >= 0 ? pos : 0;
            // A frame without a timestamp is taken to follow directly after what was already
            // delivered.
            const int64_t framePos = pos >= 0 ? pos : first + r->samples_delivered;
            const int64_t want = first + r->samples_delivered;
            const int64_t end = first + r->samples_wanted;
            // Example: first 1000, nothing delivered, frame at 1200: samples 0..199 of each buffer
            // are zeroed and 200 count as delivered.
            if (framePos > want) {  // a gap: silence up to this frame
                const int64_t gapEnd = std::min(framePos, end);
                for (int c = 0; c < r->channels; ++c)
                    std::fill(r->dst[c] + r->samples_delivered, r->dst[c] + (gapEnd - first), 0.0f);
                r->samples_delivered = gapEnd - first;
            }
            // The overlap of the frame with what is still missing is copied. Frame 512..1536 with
            // first 1000, nothing delivered and 1024 wanted: from 1000, to 1536, so 536 samples
            // from frame offset 488 go to buffer offset 0.
            const int64_t from = std::max(framePos, first + r->samples_delivered);
            const int64_t to = std::min(framePos + f->nb_samples, end);
            if (to > from) {
                for (int c = 0; c < r->channels; ++c)
                    std::memcpy(r->dst[c] + (from - first),
                                reinterpret_cast<const float*>(f->data[c]) + (from - framePos),
                                static_cast<size_t>(to - from) * sizeof(float));
                r->samples_delivered = to - first;
            }
            DLOG(24, "audio size %lld, count %lld, audio count %lld\n", static_cast<long long>(r->samples_wanted),
                 static_cast<long long>(f->nb_samples), static_cast<long long>(r->samples_delivered));
            av_frame_unref(f);
            continue;
        }
        // At the end of the stream, or after draining began with nothing more to come, the rest is
        // filled with silence and the request counts as complete.
        if (ret == AVERROR_EOF || (ret == AVERROR(EAGAIN) && r->flush)) {  // the end: silence for the rest
            zeroAudio(r, r->samples_delivered);
            r->samples_delivered = r->samples_wanted;
            break;
        }
        if (ret != AVERROR(EAGAIN)) DLOG(8, "Error during decoding (%s)\n\n", avErrorText(ret).c_str());
        // The return value is not needed here: draining ends the loop through the EOF or
        // EAGAIN-with-flush branch above.
        submitNextPacket(d, r->flush, __func__);
    }
    DLOG(24, "audio decode complete, size %lld, count %lld\n", static_cast<long long>(r->samples_wanted),
         static_cast<long long>(r->samples_delivered));
    return 0;
}
