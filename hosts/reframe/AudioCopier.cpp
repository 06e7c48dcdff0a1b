// The reframe program's audio copier (see AudioCopier.h).
#include "AudioCopier.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "thread/ThreadStart.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace mediaio {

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

// The sample rates AAC takes (MPEG-4's table).
constexpr int kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// The rate AAC takes nearest `rate` (the higher of two as near), as FFmpeg's command line chooses.
int AacRate(int rate) {
    int best = kAacRates[0];
    for (int r : kAacRates)
        if (std::abs(r - rate) < std::abs(best - rate)) best = r;
    return best;
}

// A frame later than the samples before it end by more than this (a hundredth of a second) starts
// after a gap; less is the rounding of the container's times.
constexpr int kGapDivisor = 100;
// A longer gap is not filled with silence: the next AAC frame starts at the frame's time (a
// damaged stream's times may leap by hours).
constexpr int64_t kLongestSilence = 60;  // seconds

// The layout's speaker positions: a native layout as it is, one that names no positions the
// standard layout of its channel count (as FFmpeg's command line guesses it). False where no
// positions are known: ambisonic audio, or a count with no standard layout.
bool Positional(const AVChannelLayout& in, AVChannelLayout* out) {
    if (in.order == AV_CHANNEL_ORDER_NATIVE) return av_channel_layout_copy(out, &in) == 0;
    if (in.order == AV_CHANNEL_ORDER_AMBISONIC) return false;
    av_channel_layout_default(out, in.nb_channels);
    return out->order == AV_CHANNEL_ORDER_NATIVE;
}

// The mix to stereo of audio with no speaker positions, `in` channels wide, as swr_set_matrix takes
// it (left's row, then right's). Ambisonic audio (ACN order, SN3D) is heard as two cardioid
// microphones facing left and right, from its omnidirectional component W and its left-right Y;
// its other components are left out, its head-locked channels go to their side. Channels of
// unknown meaning are mixed evenly into both sides.
std::vector<double> StereoMix(const AVChannelLayout& in) {
    const int n = in.nb_channels;
    std::vector<double> m(2 * static_cast<size_t>(n), 0.0);
    for (int i = 0; i < n; ++i) {
        double left = 1.0 / n, right = 1.0 / n;
        if (in.order == AV_CHANNEL_ORDER_AMBISONIC) {
            const AVChannel ch = av_channel_layout_channel_from_index(&in, static_cast<unsigned>(i));
            left = right = 0;
            if (ch == AV_CHAN_AMBISONIC_BASE) {
                left = right = 0.5;
            } else if (ch == AV_CHAN_AMBISONIC_BASE + 1) {
                left = 0.5;
                right = -0.5;
            } else if (ch == AV_CHAN_FRONT_LEFT) {
                left = 1;
            } else if (ch == AV_CHAN_FRONT_RIGHT) {
                right = 1;
            } else if (ch < AV_CHAN_AMBISONIC_BASE || ch > AV_CHAN_AMBISONIC_END) {
                left = right = 0.5;
            }
        }
        m[static_cast<size_t>(i)] = left;
        m[static_cast<size_t>(n + i)] = right;
    }
    return m;
}

std::string Seconds(int64_t t, AVRational base) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.3f s", t * av_q2d(base));
    return buf;
}

}  // namespace

AudioFrameHeader ReadAudioFrameHeader(AVCodecID codec, const uint8_t* d, int size) {
    AudioFrameHeader h;
    switch (codec) {
    case AV_CODEC_ID_AAC: {
        // ADTS: a 12-bit sync word, layer 0, the sample rate's index and the frame's length.
        if (size < 7 || d[0] != 0xFF || (d[1] & 0xF6) != 0xF0) return h;
        const int rate = (d[2] >> 2) & 0xF;
        const int length = ((d[3] & 3) << 11) | (d[4] << 3) | (d[5] >> 5);
        if (rate > 12 || length < 7) return h;
        return {true, length, false, rate};
    }
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3: {
        if (size < 6 || d[0] != 0x0B || d[1] != 0x77) return h;
        const int bsid = d[5] >> 3;
        if (bsid > 16) return h;
        if (bsid > 10) return {true, ((((d[2] & 7) << 8) | d[3]) + 1) * 2, true, 0};  // E-AC-3
        // AC-3: the frame's size in 16-bit words from its bit rate and sample rate.
        static const int kRates[] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                     192, 224, 256, 320, 384, 448, 512, 576, 640};
        const int rateCode = d[4] >> 6, sizeCode = d[4] & 0x3F;
        if (rateCode == 3 || sizeCode >= 38) return h;
        const int kbps = kRates[sizeCode >> 1];
        const int words = rateCode == 0 ? kbps * 2 : rateCode == 1 ? kbps * 320 / 147 + (sizeCode & 1) : kbps * 3;
        return {true, words * 2, false, 0};
    }
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3: {
        // An 11-bit sync word, then a version, layer, bit rate and sample rate that are not reserved.
        if (size < 4 || d[0] != 0xFF || (d[1] & 0xE0) != 0xE0) return h;
        const int version = (d[1] >> 3) & 3, layer = (d[1] >> 1) & 3;
        if (version == 1 || layer == 0 || (d[2] >> 4) == 15 || ((d[2] >> 2) & 3) == 3) return h;
        return {true, 0, false, layer};
    }
    default:
        return h;
    }
}

int64_t AudioPacketLength(const AVCodecParameters* codec, AVRational base, const AVPacket* packet) {
    int samples = 0, rate = codec->sample_rate;
    switch (codec->codec_id) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
        samples = av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(codec), packet->size);
        break;
    default:
        if (av_get_exact_bits_per_sample(codec->codec_id) > 0)
            samples = av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(codec), packet->size);
        break;
    }
    if (samples <= 0) {
        // Decoded alone, on this thread, with nothing left out: a decoder that skips samples at
        // the start hands them over with a note of how many (the packet's time counts them).
        const AVCodec* decoder = avcodec_find_decoder(codec->codec_id);
        CodecPtr dec(decoder ? avcodec_alloc_context3(decoder) : nullptr);
        FramePtr frame(av_frame_alloc());
        if (!dec || !frame || avcodec_parameters_to_context(dec.get(), codec) < 0) return 0;
        dec->thread_count = 1;
        dec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
        if (avcodec_open2(dec.get(), decoder, nullptr) < 0 || avcodec_send_packet(dec.get(), packet) < 0 ||
            avcodec_send_packet(dec.get(), nullptr) < 0)
            return 0;
        int r;
        while ((r = avcodec_receive_frame(dec.get(), frame.get())) == 0) {
            samples += frame->nb_samples;
            rate = frame->sample_rate;
            av_frame_unref(frame.get());
        }
        if (r != AVERROR_EOF) return 0;
    }
    return samples > 0 && rate > 0 ? av_rescale_q(samples, AVRational{1, rate}, base) : 0;
}

AudioCopier::~AudioCopier() { av_channel_layout_uninit(&swrLayout_); }

bool AudioCopier::Open(const std::string& inPath, AVStream* in, Muxer& mux, std::string* error) {
    inPath_ = inPath;
    in_ = in;
    mux_ = &mux;
    out_ = mux.AddStream();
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

    // The layouts to offer the encoder, the first it takes wins: the input's own, then the
    // standard ones with no more channels, largest first; stereo for audio with no positions.
    std::vector<AVChannelLayout> offers;
    AVChannelLayout own{};
    if (dec_->ch_layout.nb_channels <= 0)
        av_channel_layout_default(&own, 2);
    else if (!Positional(dec_->ch_layout, &own))
        av_channel_layout_uninit(&own);
    if (own.nb_channels > 0) {
        // FFmpeg's encoder takes some wider layouts too, but players decode AAC of 8 channels at most.
        if (own.nb_channels <= 8) offers.push_back(own);
        const uint64_t standard[] = {
            AV_CH_LAYOUT_7POINT1, AV_CH_LAYOUT_7POINT1_WIDE_BACK, AV_CH_LAYOUT_5POINT1_BACK, AV_CH_LAYOUT_5POINT0_BACK,
            AV_CH_LAYOUT_4POINT0, AV_CH_LAYOUT_SURROUND,          AV_CH_LAYOUT_STEREO,       AV_CH_LAYOUT_MONO};
        for (uint64_t mask : standard) {
            AVChannelLayout s{};
            av_channel_layout_from_mask(&s, mask);
            if (s.nb_channels <= own.nb_channels && av_channel_layout_compare(&s, &own) != 0) offers.push_back(s);
        }
    } else {
        AVChannelLayout stereo{};
        av_channel_layout_from_mask(&stereo, AV_CH_LAYOUT_STEREO);
        offers.push_back(stereo);
    }
    const int rate = AacRate(dec_->sample_rate > 0 ? dec_->sample_rate : 48000);
    for (const AVChannelLayout& layout : offers) {
        enc_.reset(avcodec_alloc_context3(encoder));
        if (!enc_) break;
        enc_->sample_rate = rate;
        av_channel_layout_copy(&enc_->ch_layout, &layout);
        enc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        const int channels = layout.nb_channels;
        enc_->bit_rate = 96000LL * std::min(channels, 2) + 64000LL * std::max(0, channels - 2);
        enc_->time_base = AVRational{1, rate};
        if (mux.globalHeader()) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((r = avcodec_open2(enc_.get(), encoder, nullptr)) >= 0) break;
        enc_.reset();
    }
    av_channel_layout_uninit(&own);
    if (!enc_) {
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

bool AudioCopier::Write(AVPacket* p, std::string* error, bool startsRecording) {
    if (enc_ && startsRecording) startPts_ = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    if (!enc_) {
        av_packet_rescale_ts(p, in_->time_base, out_->time_base);
        // The MP4 takes rising times only: times that go back are the input's, not a failure of
        // the output.
        if (p->dts != AV_NOPTS_VALUE && lastDts_ != AV_NOPTS_VALUE && p->dts <= lastDts_) {
            *error = inPath_ + ": its audio's times go back (a packet at " + Seconds(p->dts, out_->time_base) +
                     " after one at " + Seconds(lastDts_, out_->time_base) +
                     "), and an MP4 holds copied audio in rising times only";
            return false;
        }
        if (p->dts != AV_NOPTS_VALUE) lastDts_ = p->dts;
        p->stream_index = out_->index;
        p->pos = -1;
        if (unmeasured_ && !Mux(unmeasured_.get(), error)) return false;
        unmeasured_.reset();
        if (p->duration > 0) return Mux(p, error);
        unmeasured_.reset(av_packet_alloc());
        if (!unmeasured_) {
            *error = "copying the audio: " + platform::shortageWords(ENOMEM);
            return false;
        }
        av_packet_move_ref(unmeasured_.get(), p);
        return true;
    }
    const int r = avcodec_send_packet(dec_.get(), p);
    // A packet the decoder cannot read is left out, as a player would skip it.
    if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) {
        *error = "decoding the audio failed: " + AvError(r);
        return false;
    }
    return Decoded(error);
}

bool AudioCopier::Finish(std::string* error) {
    if (!enc_) {
        if (!unmeasured_) return true;
        unmeasured_->duration = AudioPacketLength(in_->codecpar, out_->time_base, unmeasured_.get());
        const bool written = Mux(unmeasured_.get(), error);
        unmeasured_.reset();
        return written;
    }
    avcodec_send_packet(dec_.get(), nullptr);
    if (!Decoded(error) || !EndResampler(error)) return false;
    if (!Encode(av_audio_fifo_size(fifo_.get()), error)) return false;
    avcodec_send_frame(enc_.get(), nullptr);
    return Drain(error);
}

bool AudioCopier::Mux(AVPacket* p, std::string* error) { return mux_->Write(p, error); }

int64_t AudioCopier::Expected() const {
    return nextPts_ + av_audio_fifo_size(fifo_.get()) + (swr_ ? swr_get_delay(swr_.get(), enc_->sample_rate) : 0);
}

bool AudioCopier::Decoded(std::string* error) {
    int r;
    while ((r = avcodec_receive_frame(dec_.get(), decoded_.get())) == 0) {
        const AVFrame* f = decoded_.get();
        int64_t t = f->best_effort_timestamp;
        // The first frame of a recording after a join starts at its time exactly.
        const bool starts = started_ && t != AV_NOPTS_VALUE && t == startPts_;
        if (t == startPts_) startPts_ = AV_NOPTS_VALUE;
        if (t != AV_NOPTS_VALUE) t = av_rescale_q(t, in_->time_base, enc_->time_base);
        if (!started_) {
            // The audio starts where its first decoded samples are.
            nextPts_ = t == AV_NOPTS_VALUE ? 0 : t;
            started_ = true;
        }
        const bool changed = swr_ && (f->format != swrFormat_ || f->sample_rate != swrRate_ ||
                                      av_channel_layout_compare(&f->ch_layout, &swrLayout_) != 0);
        const bool gap = t != AV_NOPTS_VALUE && t - Expected() > (starts ? 0 : enc_->sample_rate / kGapDivisor);
        if ((changed || gap || starts) && !EndResampler(error)) return false;
        if (gap) {
            const int64_t missing = t - Expected();
            if (missing <= kLongestSilence * enc_->sample_rate) {
                if (!Silence(missing, error)) return false;
            } else {
                // The last samples before the gap are made a whole frame, and the next starts at
                // the frame's time.
                const int64_t part = av_audio_fifo_size(fifo_.get()) % enc_->frame_size;
                if (part > 0 && !Silence(enc_->frame_size - part, error)) return false;
                nextPts_ = t;
            }
        }
        // Samples that start before the ones already taken end (by more than the rounding of
        // the container's times) overlap them: those are left out.
        int skip = 0;
        int64_t over = !gap && t != AV_NOPTS_VALUE ? Expected() - t : 0;
        if (starts && over > 0) over -= TrimFifo(over);
        if (over > (starts ? 0 : enc_->sample_rate / kGapDivisor)) {
            skip = static_cast<int>(std::min<int64_t>(
                f->nb_samples,
                av_rescale(over, f->sample_rate > 0 ? f->sample_rate : enc_->sample_rate, enc_->sample_rate)));
            if (skip >= f->nb_samples) {
                av_frame_unref(decoded_.get());
                continue;
            }
        }
        if (!swr_ && !StartResampler(f, error)) return false;
        std::vector<const uint8_t*> planes(
            f->extended_data,
            f->extended_data +
                (av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format)) ? f->ch_layout.nb_channels : 1));
        const int sampleBytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format)) *
                                (planes.size() == 1 ? f->ch_layout.nb_channels : 1);
        for (const uint8_t*& plane : planes) plane += static_cast<ptrdiff_t>(skip) * sampleBytes;
        const bool ok = Resample(planes.data(), f->nb_samples - skip, error);
        av_frame_unref(decoded_.get());
        if (!ok) return false;
    }
    if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
        *error = "decoding the audio failed: " + AvError(r);
        return false;
    }
    return true;
}

bool AudioCopier::StartResampler(const AVFrame* f, std::string* error) {
    AVChannelLayout from{};
    std::vector<double> mix;
    if (!Positional(f->ch_layout, &from)) {
        // No speaker positions to downmix from: the resampler is handed the mix itself.
        av_channel_layout_uninit(&from);
        av_channel_layout_default(&from, f->ch_layout.nb_channels);
        if (enc_->ch_layout.nb_channels == 2) mix = StereoMix(f->ch_layout);
    }
    SwrContext* swr = nullptr;
    bool ok = swr_alloc_set_opts2(&swr, &enc_->ch_layout, enc_->sample_fmt, enc_->sample_rate, &from,
                                  static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) >= 0;
    av_channel_layout_uninit(&from);
    if (ok && !mix.empty()) ok = swr_set_matrix(swr, mix.data(), f->ch_layout.nb_channels) >= 0;
    if (!ok || swr_init(swr) < 0) {
        swr_free(&swr);
        char layout[128] = "";
        av_channel_layout_describe(&f->ch_layout, layout, sizeof(layout));
        *error =
            inPath_ + ": cannot convert its audio (" + layout + ", " + std::to_string(f->sample_rate) + " Hz) for AAC";
        return false;
    }
    swr_.reset(swr);
    swrFormat_ = f->format;
    swrRate_ = f->sample_rate;
    av_channel_layout_uninit(&swrLayout_);
    av_channel_layout_copy(&swrLayout_, &f->ch_layout);
    return true;
}

bool AudioCopier::Resample(const uint8_t* const* planes, int samples, std::string* error) {
    const size_t channels = static_cast<size_t>(enc_->ch_layout.nb_channels);
    std::vector<uint8_t*> out(channels);
    for (;;) {
        const int room = swr_get_out_samples(swr_.get(), samples);
        if (room < 0) {
            *error = "out of memory";
            return false;
        }
        if (room == 0 && !planes) return true;
        if (converted_.size() < channels * static_cast<size_t>(room))
            converted_.resize(channels * static_cast<size_t>(room));
        for (size_t c = 0; c < channels; ++c)
            out[c] = reinterpret_cast<uint8_t*>(converted_.data() + c * static_cast<size_t>(room));
        const int got = swr_convert(swr_.get(), out.data(), room, const_cast<const uint8_t**>(planes), samples);
        if (got < 0) {
            *error = inPath_ + ": cannot convert its audio for AAC: " + AvError(got);
            return false;
        }
        if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(out.data()), got) < got) {
            *error = "out of memory";
            return false;
        }
        while (av_audio_fifo_size(fifo_.get()) >= enc_->frame_size)
            if (!Encode(enc_->frame_size, error)) return false;
        // A frame's samples go in at once; the resampler's last ones may take more than one call.
        if (planes || got == 0) return true;
    }
}

bool AudioCopier::EndResampler(std::string* error) {
    if (!swr_) return true;
    if (!Resample(nullptr, 0, error)) return false;
    swr_.reset();
    return true;
}

int64_t AudioCopier::TrimFifo(int64_t samples) {
    const int size = av_audio_fifo_size(fifo_.get());
    const int drop = static_cast<int>(std::min<int64_t>(samples, size));
    if (drop <= 0) return 0;
    const int keep = size - drop;
    const size_t channels = static_cast<size_t>(enc_->ch_layout.nb_channels);
    std::vector<float> kept(channels * static_cast<size_t>(std::max(keep, 1)));
    std::vector<void*> planes(channels);
    for (size_t c = 0; c < channels; ++c) planes[c] = kept.data() + c * static_cast<size_t>(std::max(keep, 1));
    if (keep > 0) av_audio_fifo_peek(fifo_.get(), planes.data(), keep);
    av_audio_fifo_reset(fifo_.get());
    // The FIFO has room for what it held: writing it back takes no memory.
    if (keep > 0) av_audio_fifo_write(fifo_.get(), planes.data(), keep);
    return drop;
}

bool AudioCopier::Silence(int64_t samples, std::string* error) {
    const size_t channels = static_cast<size_t>(enc_->ch_layout.nb_channels);
    const std::vector<float> zeros(static_cast<size_t>(enc_->frame_size), 0.0f);
    std::vector<void*> planes(channels, const_cast<float*>(zeros.data()));
    while (samples > 0) {
        const int n = static_cast<int>(std::min<int64_t>(samples, enc_->frame_size));
        if (av_audio_fifo_write(fifo_.get(), planes.data(), n) < n) {
            *error = "out of memory";
            return false;
        }
        samples -= n;
        while (av_audio_fifo_size(fifo_.get()) >= enc_->frame_size)
            if (!Encode(enc_->frame_size, error)) return false;
    }
    return true;
}

bool AudioCopier::Encode(int samples, std::string* error) {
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
    // extended_data: a frame of more than eight channels keeps its planes there only.
    av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(chunk_->extended_data), samples);
    chunk_->pts = nextPts_;
    nextPts_ += samples;
    const int r = avcodec_send_frame(enc_.get(), chunk_.get());
    if (r < 0) {
        *error = "encoding the audio failed: " + AvError(r);
        return false;
    }
    return Drain(error);
}

bool AudioCopier::Drain(std::string* error) {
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

}  // namespace mediaio
