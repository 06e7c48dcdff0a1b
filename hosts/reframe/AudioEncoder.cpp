// The reframe program's audio encoder (see AudioEncoder.h).
#include "AudioEncoder.h"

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

}  // namespace

bool AudioOut::Open(const std::string& inPath, const std::string& outPath, AVStream* in, AVFormatContext* oc,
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
        // A zero tag lets the MP4 muxer choose its own tag instead of keeping the input
        // container's.
        out_->codecpar->codec_tag = 0;
        // The muxer may change this time base when it writes the header, so Write rescales each
        // packet to out_->time_base as it is at that moment.
        out_->time_base = in->time_base;
        return true;
    }
    // Registers the output stream, which libavformat allows only before the header is written. The
    // copy path leaves enc_ null, and that is how Write and Finish choose between copying and
    // encoding; the encode path also opens the decoder, the AAC encoder, the FIFO, both frames and
    // the packet.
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
    // Parameters with no sample rate fall back to 48000 Hz.
    enc_->sample_rate = dec_->sample_rate > 0 ? dec_->sample_rate : 48000;
    if (dec_->ch_layout.nb_channels > 0)
        av_channel_layout_copy(&enc_->ch_layout, &dec_->ch_layout);
    else
        av_channel_layout_default(&enc_->ch_layout, 2);
    // Layouts without native order (unspecified, custom or ambisonic) are replaced by the default
    // layout for the same number of channels, so only the layout changes, never the channel count.
    if (enc_->ch_layout.order != AV_CHANNEL_ORDER_NATIVE) {
        const int channels = enc_->ch_layout.nb_channels;
        av_channel_layout_uninit(&enc_->ch_layout);
        av_channel_layout_default(&enc_->ch_layout, channels);
    }
    enc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    // 96 kb/s for each of the first two channels and 64 kb/s for each channel after that. For
    // example, 6 channels gives 2×96000 + 4×64000 = 448000 and mono gives 96000.
    enc_->bit_rate =
        96000LL * std::min(enc_->ch_layout.nb_channels, 2) + 64000LL * std::max(0, enc_->ch_layout.nb_channels - 2);
    // With a time base of 1/rate, a pts counts samples, which is why Encode advances nextPts_ by
    // the sample count.
    enc_->time_base = AVRational{1, enc_->sample_rate};
    // With this flag the encoder puts its configuration in extradata, where a global-header format
    // such as MP4 reads it for the stream description.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((r = avcodec_open2(enc_.get(), encoder, nullptr)) < 0) {
        *error = inPath + ": cannot encode its audio (" + codecName + ") to AAC: " + AvError(r);
        return false;
    }
    avcodec_parameters_from_context(out_->codecpar, enc_.get());
    out_->time_base = enc_->time_base;
    // The FIFO is planar float with the encoder's channel count. Its 4096-sample capacity is only
    // a start, since Decoded grows it before every write.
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

bool AudioOut::Write(AVPacket* p, std::string* error) {
    if (!enc_) {
        av_packet_rescale_ts(p, in_->time_base, out_->time_base);
        p->stream_index = out_->index;
        p->pos = -1;
        return Mux(p, error);
    }
    // The packet goes to the decoder and Decoded then pulls out whatever frames it yields.
    const int r = avcodec_send_packet(dec_.get(), p);
    // A packet the decoder cannot read is left out, as a player would skip it.
    if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) {
        *error = "decoding the audio failed: " + AvError(r);
        return false;
    }
    return Decoded(error);
}

bool AudioOut::Finish(std::string* error) {
    if (!enc_) return true;
    // Order matters here. A null packet puts the decoder into draining, so Decoded takes its last
    // frames. The FIFO's remainder, shorter than frame_size, becomes one final frame. A null frame
    // then makes the encoder give up its last packets.
    avcodec_send_packet(dec_.get(), nullptr);
    if (!Decoded(error)) return false;
    if (!Encode(av_audio_fifo_size(fifo_.get()), error)) return false;
    avcodec_send_frame(enc_.get(), nullptr);
    return Drain(error);
}

bool AudioOut::Mux(AVPacket* p, std::string* error) {
    // The packet is interleaved with the other streams by dts before it is written.
    const int r = av_interleaved_write_frame(oc_, p);
    if (r < 0) {
        *error = outPath_ + ": cannot write: " + AvError(r);
        return false;
    }
    return true;
}

bool AudioOut::Decoded(std::string* error) {
    int r;
    while ((r = avcodec_receive_frame(dec_.get(), decoded_.get())) == 0) {
        // The resampler is built from the first decoded frame, converting its format, rate and
        // layout to the encoder's.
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
            // For example, a best-effort timestamp of 9000 in 1/90000 becomes 4800 at 48000 Hz.
            nextPts_ = t == AV_NOPTS_VALUE ? 0 : av_rescale_q(t, in_->time_base, enc_->time_base);
        }
        // room is the most samples this frame can yield, counting what the resampler holds. It
        // sizes both the FIFO growth and converted_.
        const int room = swr_get_out_samples(swr_.get(), decoded_->nb_samples);
        if (room < 0 || av_audio_fifo_realloc(fifo_.get(), av_audio_fifo_size(fifo_.get()) + room) < 0) {
            *error = "out of memory";
            return false;
        }
        const size_t channels = static_cast<size_t>(enc_->ch_layout.nb_channels);
        // converted_ stores the planes one after another, with channel c starting at c×room. It
        // only grows, so it is reused from frame to frame.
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
        // Only whole frame_size chunks are encoded here. Any remainder waits in the FIFO for the
        // next frame or for Finish.
        while (av_audio_fifo_size(fifo_.get()) >= enc_->frame_size)
            if (!Encode(enc_->frame_size, error)) return false;
    }
    // EAGAIN means the decoder wants more input and EOF means it has been drained after Finish.
    // Both end the loop without error.
    if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
        *error = "decoding the audio failed: " + AvError(r);
        return false;
    }
    return true;
}

bool AudioOut::Encode(int samples, std::string* error) {
    // A count of zero is a no-op, so Finish can call this with an empty FIFO.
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
    // Times follow on from each other. For example, nextPts_ 4800 with 1024 samples gives pts
    // 4800, and the next frame gets 5824.
    chunk_->pts = nextPts_;
    nextPts_ += samples;
    const int r = avcodec_send_frame(enc_.get(), chunk_.get());
    if (r < 0) {
        *error = "encoding the audio failed: " + AvError(r);
        return false;
    }
    return Drain(error);
}

bool AudioOut::Drain(std::string* error) {
    int r;
    // Each packet is rescaled from the encoder's 1/rate time base to the output stream's before
    // muxing.
    while ((r = avcodec_receive_packet(enc_.get(), packet_.get())) == 0) {
        av_packet_rescale_ts(packet_.get(), enc_->time_base, out_->time_base);
        packet_->stream_index = out_->index;
        const bool ok = Mux(packet_.get(), error);
        // The packet is unreferenced after muxing so the next receive can refill it.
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
