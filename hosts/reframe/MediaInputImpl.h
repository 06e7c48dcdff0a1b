// The opened input and its decoder, shared by the reading units of the reframe program: the
// demuxer and video decoder of an input (MediaInput::Impl), a decoded picture's handle, and the
// Decoder that hands out one picture after another while it passes the other streams' packets on.
#pragma once

#include <cmath>
#include <limits>
#include <optional>

#include "ColourConversion.h"
#include "DecoderFramePool.h"
#include "InputCompleteness.h"
#include "MediaCommon.h"
#include "MediaIO.h"
#include "thread/ThreadStart.h"

struct MediaInput::Impl {
    std::string path;  // as given, for the messages
    AVFormatContext* fmt = nullptr;
    mediaio::DecoderFramePool framePool;  // a video's picture memory; outlives `dec`
    mediaio::CodecPtr dec;
    int videoIndex = -1;
    bool picture = false;         // a still picture (image2, or a picture pipe)
    AVRational frameRate{25, 1};  // the stream's frame rate as FFmpeg guesses it
    // The video's field order as its first interlaced frame decoded says it (AV_FIELD_TT or
    // AV_FIELD_BB; unknown while none has been), and as its stream declares it where no frame
    // can say: its decoders flag each frame that holds two fields, and a container may declare a
    // field order for progressive frames (a copy made with ffmpeg's -field_order), but FFmpeg's
    // MJPEG decoder weaves a packet's two field pictures into one frame without a flag, so an
    // MJPEG stream's own word is all there is (unknown for any other codec).
    AVFieldOrder codedFields = AV_FIELD_UNKNOWN, declaredFields = AV_FIELD_UNKNOWN;
    ~Impl() { avformat_close_input(&fmt); }
};

struct DecodedPicture::Impl {
    AVFrame* frame = nullptr;
    mediaio::ToFloat* conv = nullptr;
    // The input whose decoder goes with the picture at Release (a single picture's road: the
    // decoder's frame pool would otherwise keep the picture's memory).
    MediaInput::Impl* closeDecoder = nullptr;
};

namespace mediaio {

// The errno of a read of the input that failed under its demuxer (a card that fails to read), 0
// when none has: FFmpeg keeps it in the input's I/O context, and its demuxers may answer it as the
// end of the input or as damaged data.
inline int ReadErrorOf(const AVIOContext* pb) {
    return pb && pb->error < 0 && pb->error != AVERROR_EOF ? AVUNERROR(pb->error) : 0;
}

// Counts the error-level messages one decoder logs while the watch lasts: some decoders tell of
// damage only so, painting over it (a JPEG's broken entropy data, a PNG chunk whose checksum is
// wrong), while the messages of other decoders and other levels are not counted. The program's
// log callback passes every message on to FFmpeg's own printer, as before.
class DecoderLogWatch {
public:
    explicit DecoderLogWatch(const AVCodecContext* decoder);
    ~DecoderLogWatch();
    DecoderLogWatch(const DecoderLogWatch&) = delete;
    DecoderLogWatch& operator=(const DecoderLogWatch&) = delete;
    int errors() const;
    std::string first() const;  // the first of them, as the decoder said it

private:
    const AVCodecContext* decoder_;
};

// Decodes the next picture of the input; false at the end (or on an error, in *error).
class Decoder {
public:
    explicit Decoder(MediaInput::Impl& m)
        : m_(m), pkt_(av_packet_alloc()), frame_(av_frame_alloc()), next_(av_packet_alloc()) {}
    // Returns 1 with a frame, 0 at the end, -1 on error. Packets of other streams go to `other`.
    int Next(AVFrame** out, const std::function<void(AVPacket*)>& other, std::string* error) {
        std::optional<DecoderLogWatch> watch;
        if (m_.picture) watch.emplace(m_.dec.get());
        for (;;) {
            int r = avcodec_receive_frame(m_.dec.get(), frame_.get());
            if (r == 0) {
                // A picture its decoder logged errors for is damaged, though drawn.
                if (watch && watch->errors() > 0) {
                    *error =
                        m_.path + ": the picture is cut short or damaged: its decoder reports " +
                        (watch->errors() == 1 ? std::string("an error") : std::to_string(watch->errors()) + " errors") +
                        " (\"" + watch->first() + "\")";
                    return -1;
                }
                // A picture its decoder calls damaged or incomplete (a JPEG cut short decodes with
                // no more than a warning) is refused rather than drawn.
                if (m_.picture && (frame_->decode_error_flags || (frame_->flags & AV_FRAME_FLAG_CORRUPT))) {
                    *error = m_.path + ": the picture is cut short or damaged: its decoder reports it incomplete";
                    return -1;
                }
                SiteUndeclaredChroma(m_.dec->codec_id, frame_.get());
                if (m_.codedFields == AV_FIELD_UNKNOWN) NoteFields(*frame_);
                *out = frame_.get();
                return 1;
            }
            if (r == AVERROR_EOF && starting_) {
                // The pictures of the recording before are all out: the next one starts anew.
                starting_ = false;
                avcodec_flush_buffers(m_.dec.get());
                r = avcodec_send_packet(m_.dec.get(), next_.get());
                av_packet_unref(next_.get());
                if (r < 0 && r != AVERROR(EAGAIN)) {
                    *error = DecodeError(r);
                    return -1;
                }
                continue;
            }
            if (r == AVERROR_EOF) return 0;
            if (r != AVERROR(EAGAIN)) {
                *error = DecodeError(r);
                return -1;
            }
            if (flushed_) return 0;
            r = av_read_frame(m_.fmt, pkt_.get());
            // A packet read short by a failed read is not decoded: the input ends there.
            if (const int failed = ReadErrorOf(m_.fmt->pb); failed != 0) {
                if (r >= 0) av_packet_unref(pkt_.get());
                r = AVERROR(failed);
            }
            if (r < 0) {
                if (r != AVERROR_EOF) readError_ = r;
                avcodec_send_packet(m_.dec.get(), nullptr);
                flushed_ = true;
                continue;
            }
            NoteEnd(pkt_.get());
            const bool starts = onRead_ && onRead_(pkt_.get());
            if (starts && pkt_->stream_index == m_.videoIndex) {
                // Another recording starts here: the decoder hands out the pictures it holds of the
                // one before first, then takes this packet as a new stream's first, as a player
                // does with a new file (neither recording's pictures are lost to the other's
                // references and order).
                av_packet_move_ref(next_.get(), pkt_.get());
                avcodec_send_packet(m_.dec.get(), nullptr);
                starting_ = true;
                continue;
            }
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

    // Called with every packet read, before the decoder or `other` gets it (the MP4 road bridges
    // jumps in the times there); true where a video packet starts another recording (recordings
    // joined end to end).
    void OnRead(std::function<bool(AVPacket*)> f) { onRead_ = std::move(f); }

    // The demuxer's error at the end of the input, other than the end itself (0 when none).
    int readError() const { return readError_; }
    // Notes the end of a packet read outside Next.
    void NoteEnd(const AVPacket* p) {
        if (p->pts == AV_NOPTS_VALUE || p->stream_index < 0 || p->stream_index >= static_cast<int>(m_.fmt->nb_streams))
            return;
        const AVRational base = m_.fmt->streams[p->stream_index]->time_base;
        const double end = av_q2d(base) * static_cast<double>(p->pts + std::max<int64_t>(0, p->duration));
        if (std::isnan(readEnd_) || end > readEnd_) readEnd_ = end;
    }
    // What the input's container states of its length and how far reading it went, once it has
    // been read to its end (see InputCompleteness.h), `frames` of it decoded.
    ReadSpan Span(int64_t frames) const;

private:
    // Notes the field order of an interlaced frame. A still picture's "interlace" (a PNG's Adam7
    // passes, which show it coarse first) is an order of transfer, not two fields.
    void NoteFields(const AVFrame& f) {
        if (m_.picture || m_.dec->codec_id == AV_CODEC_ID_PNG || m_.dec->codec_id == AV_CODEC_ID_APNG) return;
#ifdef AV_FRAME_FLAG_INTERLACED
        const bool interlaced = f.flags & AV_FRAME_FLAG_INTERLACED, topFirst = f.flags & AV_FRAME_FLAG_TOP_FIELD_FIRST;
#else
        const bool interlaced = f.interlaced_frame, topFirst = f.top_field_first;
#endif
        if (interlaced) m_.codedFields = topFirst ? AV_FIELD_TT : AV_FIELD_BB;
    }
    std::string DecodeError(int r) const {
        if (m_.picture) return m_.path + ": the picture is cut short or damaged: " + AvError(r);
        // Under a limit of memory or threads the decoder can lose what it needs to decode (a
        // picture's parameters) without saying it ran short, and then calls every picture after it
        // invalid data: the limit comes first, as what most likely failed, and the decoder's words
        // after it, so that a good input is not read as damaged.
        const std::string limits = platform::resourceLimits();
        if (!platform::isShortage(AVUNERROR(r)) && !limits.empty())
            return m_.path + ": its video does not decode here (memory or threads may have run short: " + limits +
                   "); its decoder says: " + AvError(r) + " (--verbose shows the decoder's messages)";
        return m_.path + ": decoding its video failed: " + platform::libraryFailureWords(AVUNERROR(r), AvError(r)) +
               " (--verbose shows the decoder's messages)";
    }
    MediaInput::Impl& m_;
    PacketPtr pkt_;
    FramePtr frame_;
    bool flushed_ = false;
    // A video packet that starts another recording, held while the decoder hands out the pictures
    // of the one before.
    PacketPtr next_;
    bool starting_ = false;
    int readError_ = 0;
    double readEnd_ = std::numeric_limits<double>::quiet_NaN();  // on the container's clock
    std::function<bool(AVPacket*)> onRead_;
};

}  // namespace mediaio
