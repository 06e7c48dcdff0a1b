// make-clip's library: rendering, encoding, muxing and the movie-box rewrite (see ClipWriter.h).
#include "ClipWriter.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "FrameCode.h"
#include "Mp4BoxWriter.h"
#include "SyntheticScene.h"
#include "thread/ThreadStart.h"

namespace makeclip {

namespace {

constexpr int kEncoderThreads = 4;

// Turns an FFmpeg error code into its message through a zero-initialised buffer of
// AV_ERROR_MAX_STRING_SIZE bytes.
std::string avErr(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof(buf));
    return buf;
}

// Stores the message only when the caller passed an error slot, and always returns false, so
// callers can write return fail(...).
bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// Deleters for the unique_ptr aliases below. The FFmpeg free functions take the pointer's address
// and null it.
struct CodecCtxFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecCtxPtr = std::unique_ptr<AVCodecContext, CodecCtxFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Owns the muxer context. On any early return from writeClip it closes the output if still open,
// then frees the context. writeClip's own avio_closep nulls pb, so the file is not closed twice.
struct Output {
    AVFormatContext* fmt = nullptr;
    ~Output() {
        if (fmt) {
            if (fmt->pb) avio_closep(&fmt->pb);
            avformat_free_context(fmt);
        }
    }
};

// The encoder is owned here. The stream belongs to the format context and is freed with it.
struct EncodedStream {
    CodecCtxPtr codec;
    AVStream* stream = nullptr;
};

// Sends one frame (or the flush signal) and writes every packet the encoder hands back.
bool encodeAndWrite(AVFormatContext* fmt, EncodedStream& es, AVFrame* frame, AVPacket* pkt, std::string* error) {
    // A null frame starts the flush. The loop then drains packets until the encoder asks for input
    // (EAGAIN) or reports the end (EOF), and both end the call successfully.
    int ret = avcodec_send_frame(es.codec.get(), frame);
    if (ret < 0)
        return fail(error, "encoder refused a frame: " + platform::libraryFailureWords(AVUNERROR(ret), avErr(ret)));
    for (;;) {
        ret = avcodec_receive_packet(es.codec.get(), pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
        if (ret < 0)
            return fail(error, "encoding failed: " + platform::libraryFailureWords(AVUNERROR(ret), avErr(ret)));
        // A video packet without a duration gets one tick of the codec time base, which is exactly
        // one frame.
        if (pkt->duration == 0 && es.codec->codec_type == AVMEDIA_TYPE_VIDEO) pkt->duration = 1;
        // The muxer may change the stream's time base in avformat_write_header, so each packet is
        // converted from the codec's time base.
        av_packet_rescale_ts(pkt, es.codec->time_base, es.stream->time_base);
        pkt->stream_index = es.stream->index;
        ret = av_interleaved_write_frame(fmt, pkt);
        if (ret < 0)
            return fail(error, std::string("cannot write ") + fmt->url + ": " +
                                   platform::errorWords(AVUNERROR(ret), avErr(ret)));
    }
}

// The time base is the inverse frame rate, so frame n has pts n. At 30000/1001 fps, the time base
// is 1001/30000.
bool openVideoEncoder(AVFormatContext* fmt, const ClipOptions& o, int width, int height, EncodedStream& es,
                      std::string* error) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return fail(error, "the libx264 encoder is not available");
    es.codec.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = es.codec.get();
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{o.frameRateDen, o.frameRateNum};
    c->framerate = AVRational{o.frameRateNum, o.frameRateDen};
    c->gop_size = o.gopLength;
    c->max_b_frames = o.bFrames;
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    // x264's output depends on its thread count: a fixed count makes a clip of the same options the
    // same bytes on every machine, whatever its cores (reference pictures stay comparable).
    c->thread_count = kEncoderThreads;
    // MP4 asks for global headers, which moves the codec setup into the stream's extradata instead
    // of each keyframe.
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c->priv_data, "preset", o.preset.c_str(), 0);
    av_opt_set(c->priv_data, "crf", std::to_string(o.crf).c_str(), 0);
    // A fixed GOP and B-frame pattern: every clip of the same options has the same structure.
    const std::string params = "scenecut=0:b-adapt=0:open-gop=0:keyint=" + std::to_string(o.gopLength) +
                               ":min-keyint=" + std::to_string(o.gopLength) + ":bframes=" + std::to_string(o.bFrames);
    av_opt_set(c->priv_data, "x264-params", params.c_str(), 0);
    int ret = avcodec_open2(c, codec, nullptr);
    if (ret < 0)
        return fail(error,
                    "cannot open the H.264 encoder: " + platform::libraryFailureWords(AVUNERROR(ret), avErr(ret)));
    // The stream is added after the encoder is open, so the parameters copied into it include the
    // extradata the encoder produced.
    es.stream = avformat_new_stream(fmt, nullptr);
    if (!es.stream) return fail(error, "cannot add a video stream");
    es.stream->time_base = c->time_base;
    es.stream->avg_frame_rate = c->framerate;
    es.stream->r_frame_rate = c->framerate;
    ret = avcodec_parameters_from_context(es.stream->codecpar, c);
    if (ret < 0) return fail(error, "cannot copy the video parameters: " + avErr(ret));
    return true;
}

// Planar float samples, 64 kb/s per channel (128000 for stereo). A 1/sampleRate time base makes
// each pts a sample index.
bool openAudioEncoder(AVFormatContext* fmt, const ClipOptions& o, EncodedStream& es, std::string* error) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return fail(error, "the AAC encoder is not available");
    es.codec.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = es.codec.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = o.sampleRate;
    av_channel_layout_default(&c->ch_layout, o.audioChannels);
    c->bit_rate = 64000 * o.audioChannels;
    c->time_base = AVRational{1, o.sampleRate};
    av_opt_set(c->priv_data, "aac_pns", "0", 0);  // no noise substitution: decoding is deterministic
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int ret = avcodec_open2(c, codec, nullptr);
    if (ret < 0)
        return fail(error, "cannot open the AAC encoder: " + platform::libraryFailureWords(AVUNERROR(ret), avErr(ret)));
    es.stream = avformat_new_stream(fmt, nullptr);
    if (!es.stream) return fail(error, "cannot add the audio stream");
    es.stream->time_base = c->time_base;
    ret = avcodec_parameters_from_context(es.stream->codecpar, c);
    if (ret < 0) return fail(error, "cannot copy the audio parameters: " + avErr(ret));
    return true;
}

// ---- boxes we write ourselves ------------------------------------------------------------------

void writeMvhd(BoxWriter& w, uint32_t timescale, uint32_t duration, uint32_t nextTrackId) {
    // Version-0 movie header: zero creation and modification times, the timescale and duration,
    // rate 1.0 in 16.16, volume 1.0 in 8.8, 10 reserved bytes, the unity matrix, 24 pre-defined
    // bytes, and the next track id.
    const size_t at = w.openFull("mvhd", 0, 0);
    w.u32(0);
    w.u32(0);
    w.u32(timescale);
    w.u32(duration);
    w.u32(0x00010000);
    w.u16(0x0100);
    w.zeros(10);
    const uint32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t m : matrix) w.u32(m);
    w.zeros(24);
    w.u32(nextTrackId);
    w.close(at);
}

// Sums the sample durations in the track's own timescale; an empty track gives 0.
uint64_t trackDuration(const MetadataTrack& t) {
    uint64_t d = 0;
    for (const MetadataSample& s : t.samples) d += s.duration;
    return d;
}

// One metadata track; its samples lie one after another from `firstSampleOffset` (absolute file
// offset), one sample per chunk.
void writeMetadataTrak(BoxWriter& w, uint32_t trackId, uint32_t movieTimescale, const MetadataTrack& t,
                       uint64_t firstSampleOffset) {
    const uint64_t mediaDuration = trackDuration(t);
    // Converts the duration to the movie timescale. For example, 300 samples of 1001 ticks at
    // 30000 give 300300, which becomes 10010 at 1000. A zero timescale gives 0 instead of
    // dividing.
    const uint64_t movieDuration = t.timescale ? mediaDuration * movieTimescale / t.timescale : 0;
    const size_t trak = w.open("trak");
    {
        // Track header with flags 3 (enabled, in movie), zero times, and the duration cut to 32
        // bits. Layer, alternate group and volume are 0, followed by the unity matrix and a zero
        // width and height.
        const size_t tkhd = w.openFull("tkhd", 0, 3);
        w.u32(0);
        w.u32(0);
        w.u32(trackId);
        w.u32(0);
        w.u32(static_cast<uint32_t>(movieDuration));
        w.zeros(8);
        w.u16(0);
        w.u16(0);
        w.u16(0);
        w.u16(0);
        const uint32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
        for (uint32_t m : matrix) w.u32(m);
        w.u32(0);
        w.u32(0);
        w.close(tkhd);
    }
    const size_t mdia = w.open("mdia");
    {
        const size_t mdhd = w.openFull("mdhd", 0, 0);
        w.u32(0);
        w.u32(0);
        w.u32(t.timescale);
        w.u32(static_cast<uint32_t>(mediaDuration));
        w.u16(0x55C4);
        w.u16(0);
        w.close(mdhd);
        // Handler type 'meta' and a zero-terminated handler name.
        const size_t hdlr = w.openFull("hdlr", 0, 0);
        w.u32(0);
        w.fourcc("meta");
        w.zeros(12);
        w.text("CameraMetadataHandler");
        w.u8(0);
        w.close(hdlr);
    }
    const size_t minf = w.open("minf");
    {
        // A null media header, and a data reference with one self-contained url entry (flag 1):
        // the samples lie in this same file.
        const size_t nmhd = w.openFull("nmhd", 0, 0);
        w.close(nmhd);
        const size_t dinf = w.open("dinf");
        const size_t dref = w.openFull("dref", 0, 0);
        w.u32(1);
        const size_t url = w.openFull("url ", 0, 1);
        w.close(url);
        w.close(dref);
        w.close(dinf);
    }
    const size_t stbl = w.open("stbl");
    {
        const size_t stsd = w.openFull("stsd", 0, 0);
        w.u32(1);
        // The sample entry's type is the track's sampleEntry. It holds six reserved bytes and data
        // reference index 1.
        const size_t entry = w.open(t.sampleEntry.c_str());
        w.zeros(6);
        w.u16(1);
        w.close(entry);
        w.close(stsd);

        // Decode durations, run-length coded.
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        // Merges equal consecutive durations. For example, durations 1001, 1001, 1001, 1002 give
        // the runs (3, 1001) and (1, 1002).
        for (const MetadataSample& s : t.samples) {
            if (!runs.empty() && runs.back().second == s.duration)
                ++runs.back().first;
            else
                runs.push_back({1, s.duration});
        }
        const size_t stts = w.openFull("stts", 0, 0);
        w.u32(static_cast<uint32_t>(runs.size()));
        for (auto& r : runs) {
            w.u32(r.first);
            w.u32(r.second);
        }
        w.close(stts);

        const size_t stsc = w.openFull("stsc", 0, 0);
        // One entry says every chunk from the first holds one sample of description 1. An empty
        // track writes zero entries.
        if (t.samples.empty())
            w.u32(0);
        else {
            w.u32(1);
            w.u32(1);
            w.u32(1);
            w.u32(1);
        }
        w.close(stsc);

        const size_t stsz = w.openFull("stsz", 0, 0);
        // A sample size of 0 means each sample's size is listed individually.
        w.u32(0);
        w.u32(static_cast<uint32_t>(t.samples.size()));
        for (const MetadataSample& s : t.samples) w.u32(static_cast<uint32_t>(s.bytes.size()));
        w.close(stsz);

        const size_t stco = w.openFull("co64", 0, 0);
        w.u32(static_cast<uint32_t>(t.samples.size()));
        // With one sample per chunk, the chunk offsets are running sums of the sample sizes. The
        // caller must therefore store the samples contiguously, in this order, starting at
        // firstSampleOffset.
        uint64_t off = firstSampleOffset;
        for (const MetadataSample& s : t.samples) {
            w.u64(off);
            off += s.bytes.size();
        }
        w.close(stco);
    }
    w.close(stbl);
    w.close(minf);
    w.close(mdia);
    w.close(trak);
}

void writeTextRecordAtom(BoxWriter& w, const char* type, const std::vector<uint8_t>& payload) {
    const size_t at = w.open(type);
    // The payload length is a 16-bit field, which is why writeClip rejects payloads above 65535
    // bytes.
    w.u16(static_cast<uint32_t>(payload.size()));
    w.u16(0x55C4);  // language: undetermined
    w.raw(payload);
    w.close(at);
}

// An item box wraps a data box holding a type indicator, a zero locale and the payload.
// writeUserData passes 1 for the product-tag text and 0 for the other payloads.
void writeDataItem(BoxWriter& w, const char* type, uint32_t dataType, const std::vector<uint8_t>& payload) {
    const size_t item = w.open(type);
    const size_t data = w.open("data");
    w.u32(dataType);
    w.u32(0);
    w.raw(payload);
    w.close(data);
    w.close(item);
}

void writeUserData(BoxWriter& w, const ClipOptions& o) {
    const size_t udta = w.open("udta");
    const std::pair<const char*, const std::optional<std::vector<uint8_t>>*> atoms[3] = {
        {"dbpm", &o.dbpm}, {"dbpa", &o.dbpa}, {"dbcm", &o.dbcm}};
    // In the user-data form, dbcm is written as a plain box and dbpm and dbpa as text records;
    // absent values are skipped.
    if (o.atomForm == AtomForm::UserData) {
        for (auto& [type, value] : atoms) {
            if (!value->has_value()) continue;
            if (std::string(type) == "dbcm")
                w.box(type, **value);
            else
                writeTextRecordAtom(w, type, **value);
        }
    }
    // The meta box is written only when the item list would hold something: a product tag, or
    // payloads in the item-list form.
    const bool anyItem = o.productTag.has_value() || (o.atomForm == AtomForm::ItemList && (o.dbpm || o.dbpa || o.dbcm));
    if (anyItem) {
        const size_t meta = w.openFull("meta", 0, 0);
        const size_t hdlr = w.openFull("hdlr", 0, 0);
        w.u32(0);
        w.fourcc("mdir");
        w.fourcc("appl");
        w.u32(0);
        w.u32(0);
        w.u8(0);
        w.close(hdlr);
        const size_t ilst = w.open("ilst");
        if (o.productTag) {
            const std::vector<uint8_t> text(o.productTag->begin(), o.productTag->end());
            writeDataItem(w, "\xA9too", 1, text);
        }
        if (o.atomForm == AtomForm::ItemList)
            for (auto& [type, value] : atoms)
                if (value->has_value()) writeDataItem(w, type, 0, **value);
        w.close(ilst);
        w.close(meta);
    }
    // rawUserData is appended last in every form.
    w.raw(o.rawUserData);
    w.close(udta);
}

// Rewrites the movie box at the end of the file that FFmpeg wrote (see the file comment).
bool rewriteMovie(const std::string& path, const ClipOptions& o, std::string* error) {
    // Locates the movie box that FFmpeg left at the end of the file, and puts a media-data box of
    // the metadata samples where it stood. After that comes a new movie box: FFmpeg's children
    // without udta, the new metadata tracks, and this tool's user data. The optional nested box
    // follows last.
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) return fail(error, "cannot reopen " + path + ": " + std::strerror(errno));
    std::unique_ptr<FILE, int (*)(FILE*)> guard(f, &std::fclose);
    if (fseeko(f, 0, SEEK_END) != 0) return fail(error, "cannot seek in " + path + ": " + std::strerror(errno));
    const uint64_t fileSize = static_cast<uint64_t>(ftello(f));
    uint64_t at = 0, moovOffset = 0, moovSize = 0;
    while (at + 8 <= fileSize) {
        uint8_t h[16];
        fseeko(f, static_cast<off_t>(at), SEEK_SET);
        if (std::fread(h, 1, 8, f) != 8) break;
        // A 32-bit size of 1 means a 64-bit size follows the type, and 0 means the box runs to the
        // end of the file.
        uint64_t size = readBe32(h);
        if (size == 1) {
            if (std::fread(h + 8, 1, 8, f) != 8) break;
            size = readBe64(h + 8);
        } else if (size == 0) {
            size = fileSize - at;
        }
        // A size under 8 or past the file's end stops the scan; this also rules out a loop that
        // never advances.
        if (size < 8 || size > fileSize - at) return fail(error, "unexpected box layout in " + path);
        if (std::memcmp(h + 4, "moov", 4) == 0) {
            moovOffset = at;
            moovSize = size;
        }
        at += size;
    }
    // The file is cut at the movie box's offset and rewritten from there, so the movie box must be
    // the last top-level box.
    if (!moovSize || moovOffset + moovSize != fileSize) return fail(error, "the movie box is not last in " + path);

    std::vector<uint8_t> moov(moovSize);
    fseeko(f, static_cast<off_t>(moovOffset), SEEK_SET);
    if (std::fread(moov.data(), 1, moovSize, f) != moovSize) return fail(error, "cannot read the movie box");
    const auto children = listBoxes(moov.data() + 8, moovSize - 8);

    uint32_t movieTimescale = 1000, maxTrackId = 0;
    for (const BoxSpan& b : children) {
        const uint8_t* body = moov.data() + 8 + b.offset + b.headerSize;
        if (std::memcmp(b.type, "mvhd", 4) == 0) {
            // Version 1 headers have 64-bit times, which puts the timescale (mvhd) and track id
            // (tkhd) at byte 20 of the body. In version 0 they sit at byte 12. Without an mvhd the
            // timescale stays 1000.
            movieTimescale = body[0] == 1 ? readBe32(body + 20) : readBe32(body + 12);
        } else if (std::memcmp(b.type, "trak", 4) == 0) {
            for (const BoxSpan& t : listBoxes(body, b.size - b.headerSize))
                if (std::memcmp(t.type, "tkhd", 4) == 0) {
                    const uint8_t* tb = body + t.offset + t.headerSize;
                    maxTrackId = std::max(maxTrackId, tb[0] == 1 ? readBe32(tb + 20) : readBe32(tb + 12));
                }
        }
    }

    // Samples of our metadata tracks: one media-data box where the movie box was.
    BoxWriter mdat;
    std::vector<uint64_t> firstOffsets;
    if (!o.metadataTracks.empty()) {
        const size_t box = mdat.open("mdat");
        for (const MetadataTrack& t : o.metadataTracks) {
            // Offsets are absolute because the media-data box is written at moovOffset. The buffer
            // size already counts the box header written by open, so the first track's samples
            // begin just past it.
            firstOffsets.push_back(moovOffset + mdat.bytes.size());
            for (const MetadataSample& s : t.samples) mdat.raw(s.bytes);
        }
        mdat.close(box);
    }

    BoxWriter out;
    const size_t newMoov = out.open("moov");
    // New tracks are numbered after FFmpeg's highest id. With tracks 1 to 3 present, two metadata
    // tracks become 4 and 5, and mvhd's next_track_ID becomes 6.
    uint32_t nextTrackId = maxTrackId + 1;
    for (const BoxSpan& b : children) {
        const uint8_t* box = moov.data() + 8 + b.offset;
        if (std::memcmp(b.type, "udta", 4) == 0) continue;  // FFmpeg's user data: replaced by ours
        const size_t start = out.bytes.size();
        // The other children are copied byte for byte. Their chunk offsets stay valid because
        // every byte before moovOffset is left in place.
        out.raw(box, b.size);
        if (std::memcmp(b.type, "mvhd", 4) == 0)  // next_track_ID is the box's last field
            out.patch32(start + b.size - 4, nextTrackId + static_cast<uint32_t>(o.metadataTracks.size()));
    }
    for (size_t i = 0; i < o.metadataTracks.size(); ++i)
        writeMetadataTrak(out, nextTrackId + static_cast<uint32_t>(i), movieTimescale, o.metadataTracks[i],
                          firstOffsets[i]);
    writeUserData(out, o);
    out.close(newMoov);

    if (o.nested) {
        // The nested box carries either the given raw payload or a metadata container built from
        // its tracks. It is written after the closed movie box.
        const std::vector<uint8_t> payload =
            o.nested->rawPayload.empty() ? buildMetadataContainer(o.nested->tracks) : o.nested->rawPayload;
        const size_t box = out.open(o.nested->boxType.c_str());
        out.raw(payload);
        out.close(box);
    }

    auto writeFailed = [&] { return fail(error, "cannot write " + path + ": " + platform::errorWords(errno)); };
    // File order after this: the original bytes up to moovOffset, the media-data box, the movie
    // box, then any nested box.
    if (ftruncate(fileno(f), static_cast<off_t>(moovOffset)) != 0)
        return fail(error, "cannot truncate " + path + ": " + std::strerror(errno));
    if (fseeko(f, static_cast<off_t>(moovOffset), SEEK_SET) != 0) return writeFailed();
    if (!mdat.bytes.empty() && std::fwrite(mdat.bytes.data(), 1, mdat.bytes.size(), f) != mdat.bytes.size())
        return writeFailed();
    if (std::fwrite(out.bytes.data(), 1, out.bytes.size(), f) != out.bytes.size()) return writeFailed();
    // The buffered tail is written when the file is closed: a full disk shows there too.
    if (std::fflush(f) != 0) return writeFailed();
    // The guard is released so that fclose runs once, and its result, which can report a failed
    // final write, is checked.
    guard.release();
    if (std::fclose(f) != 0) return writeFailed();
    return true;
}

}  // namespace

// The peak is at most 0.3 + 0.15 + 0.1 = 0.55. Channel 0 uses 440 Hz and every other channel 660
// Hz, each with a partial at 3.1 times that. The chirp's frequency is 200 + 300t Hz. The result
// depends only on n, the channel and the rate.
float audioTestSignal(int64_t n, int ch, int sampleRate) {
    // Two tones per channel and a slow chirp, all well inside [-1, 1].
    const double t = static_cast<double>(n) / sampleRate;
    const double f0 = ch == 0 ? 440.0 : 660.0;
    const double chirp = std::sin(2 * lens::kPi * (200.0 * t + 150.0 * t * t));
    return static_cast<float>(0.3 * std::sin(2 * lens::kPi * f0 * t) + 0.15 * std::sin(2 * lens::kPi * 3.1 * f0 * t) +
                              0.1 * chirp);
}

// Builds a standalone file of the given tracks, with ids 1 to n and a 1000-unit movie timescale.
// Its duration is the longest track's.
std::vector<uint8_t> buildMetadataContainer(const std::vector<MetadataTrack>& tracks) {
    // ftyp, moov, mdat: the movie box first, so that a reader that cannot seek finds it.
    BoxWriter ftyp;
    const size_t f = ftyp.open("ftyp");
    ftyp.fourcc("isom");
    // ftyp holds major brand isom, minor version 512, and compatible brands isom, iso2 and mp41.
    ftyp.u32(512);
    ftyp.fourcc("isom");
    ftyp.fourcc("iso2");
    ftyp.fourcc("mp41");
    ftyp.close(f);

    const uint32_t movieTimescale = 1000;
    uint64_t movieDuration = 0;
    for (const MetadataTrack& t : tracks)
        if (t.timescale)
            movieDuration = std::max<uint64_t>(movieDuration, trackDuration(t) * movieTimescale / t.timescale);
    auto buildMoov = [&](uint64_t dataStart) {
        BoxWriter m;
        const size_t moov = m.open("moov");
        writeMvhd(m, movieTimescale, static_cast<uint32_t>(movieDuration), static_cast<uint32_t>(tracks.size()) + 1);
        uint64_t off = dataStart;
        for (size_t i = 0; i < tracks.size(); ++i) {
            writeMetadataTrak(m, static_cast<uint32_t>(i) + 1, movieTimescale, tracks[i], off);
            for (const MetadataSample& s : tracks[i].samples) off += s.bytes.size();
        }
        m.close(moov);
        return m;
    };
    // The movie box is built twice. The first pass only measures its size, which the offsets do
    // not change because each co64 entry is 64 bits wide. The second pass uses data start = ftyp +
    // moov + the 8-byte mdat header.
    const size_t moovSize = buildMoov(0).bytes.size();
    BoxWriter all;
    all.raw(ftyp.bytes);
    all.raw(buildMoov(ftyp.bytes.size() + moovSize + 8).bytes);
    const size_t mdat = all.open("mdat");
    // Samples are stored track after track, the same order buildMoov's running offset assumes.
    for (const MetadataTrack& t : tracks)
        for (const MetadataSample& s : t.samples) all.raw(s.bytes);
    all.close(mdat);
    return all.bytes;
}

// Reads repeated records of a 4-byte big-endian length followed by that many bytes. Each one is
// appended to samples with the given duration. A zero length gives an empty sample. On failure,
// the samples read before it stay in the vector.
bool readSampleFile(const std::string& path, std::vector<MetadataSample>& samples, uint32_t duration,
                    std::string* error) {
    auto failWith = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // A folder opens for reading on Linux and reads as an error: it is named as what it is.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return failWith("it is a folder");
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return failWith(std::strerror(errno));
    std::unique_ptr<FILE, int (*)(FILE*)> guard(f, &std::fclose);
    auto shortRead = [&](const std::string& what) {
        return failWith(std::ferror(f) ? std::string(std::strerror(errno)) : "it ends inside " + what);
    };
    for (size_t n = 0;; ++n) {
        uint8_t h[4];
        const size_t got = std::fread(h, 1, 4, f);
        // A clean end exactly at a record boundary is success; an empty file yields no samples.
        if (got == 0 && !std::ferror(f)) return true;
        if (got != 4) return shortRead("the length of sample " + std::to_string(n));
        MetadataSample s;
        const uint32_t size = readBe32(h);
        // 64 << 20 = 67108864 bytes. The length is checked before the buffer is sized, so a large
        // length field fails instead of allocating.
        if (size > (64u << 20))
            return failWith("sample " + std::to_string(n) + " gives a length of " + std::to_string(size) +
                            " bytes, more than the 64 MiB a sample may hold");
        s.bytes.resize(size);
        if (!s.bytes.empty() && std::fread(s.bytes.data(), 1, s.bytes.size(), f) != s.bytes.size())
            return shortRead("sample " + std::to_string(n) + " (" + std::to_string(size) + " bytes)");
        s.duration = duration;
        samples.push_back(std::move(s));
    }
}

bool writeClip(const std::string& path, const ClipOptions& o, std::string* error) {
    // The width must be even because 4:2:0 chroma halves it. Half frames have height w / 2, which
    // must also be even. For example, w = 102 gives a height of 51, hence the test for
    // divisibility by 4.
    if (o.lensWidth < 64 || (o.lensWidth & 1)) return fail(error, "lens width must be even and at least 64");
    if (o.lensFrame == LensFrame::UpperHalf && (o.lensWidth & 3))
        return fail(error, "half lens frames need a lens width divisible by 4");
    if (o.frameCount < 1) return fail(error, "frame count must be at least 1");
    if (o.frameRateNum <= 0 || o.frameRateDen <= 0) return fail(error, "frame rate must be positive");
    if (o.gopLength < 1 || o.bFrames < 0) return fail(error, "bad GOP length or B-frame count");
    if (o.audioChannels < 1 || o.audioChannels > 8) return fail(error, "audio channels must be 1 to 8");
    // The 65535-byte limit comes from the 16-bit length in writeTextRecordAtom.
    for (const auto* v : {&o.dbpm, &o.dbpa, &o.dbcm})
        if (*v && (*v)->size() > 0xFFFF) return fail(error, "atom payloads are limited to 65535 bytes");

    Output out;
    int ret = avformat_alloc_output_context2(&out.fmt, nullptr, "mp4", path.c_str());
    if (ret < 0 || !out.fmt) return fail(error, "cannot create the MP4 muxer: " + avErr(ret));

    const int w = o.lensWidth;
    const bool half = o.lensFrame == LensFrame::UpperHalf;
    const int h = half ? w / 2 : w;  // height of a lens picture
    // With two streams, each w × h stream carries one lens. Otherwise a single stream 2w wide
    // holds both lenses side by side.
    std::vector<EncodedStream> video(o.layout == VideoLayout::TwoStreams ? 2 : 1);
    for (size_t i = 0; i < video.size(); ++i)
        if (!openVideoEncoder(out.fmt, o, o.layout == VideoLayout::TwoStreams ? w : 2 * w, h, video[i], error))
            return false;
    EncodedStream audio;
    if (o.audio && !openAudioEncoder(out.fmt, o, audio, error)) return false;

    ret = avio_open(&out.fmt->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (ret < 0) return fail(error, "cannot create " + path + ": " + platform::errorWords(AVUNERROR(ret), avErr(ret)));
    ret = avformat_write_header(out.fmt, nullptr);
    if (ret < 0) return fail(error, "cannot write " + path + ": " + platform::errorWords(AVUNERROR(ret), avErr(ret)));

    // The panorama size is 4w clamped to [1024, 4096]. For example, w = 128 gives 1024, w = 512
    // gives 2048, and w = 2048 gives 4096.
    const ScenePanorama pano(std::clamp(4 * w, 1024, 4096), o.threads);
    const FisheyeRenderer renderer(pano, w, o.threads);

    std::vector<FramePtr> frames;
    for (const EncodedStream& es : video) {
        FramePtr fr(av_frame_alloc());
        fr->format = AV_PIX_FMT_YUV420P;
        fr->width = es.codec->width;
        fr->height = es.codec->height;
        fr->color_range = AVCOL_RANGE_MPEG;
        fr->colorspace = AVCOL_SPC_BT709;
        if (av_frame_get_buffer(fr.get(), 0) < 0) return fail(error, "out of memory");
        frames.push_back(std::move(fr));
    }
    PacketPtr pkt(av_packet_alloc());
    // Whole lens image of the flat-view layout, before its upper half is turned into the frame.
    const int cw = (w + 1) / 2;
    std::vector<uint8_t> wholeY(half ? size_t(w) * w : 0), wholeCb(half ? size_t(cw) * cw : 0),
        wholeCr(half ? size_t(cw) * cw : 0);

    FramePtr audioFrame;
    int64_t audioNext = 0;
    // The total sample count for the clip's length, rounded. At 48000 Hz, 300 frames at 30000/1001
    // fps give 480480 samples.
    const int64_t audioTotal =
        o.audio ? av_rescale(o.frameCount, static_cast<int64_t>(o.sampleRate) * o.frameRateDen, o.frameRateNum) : 0;
    if (o.audio) {
        audioFrame.reset(av_frame_alloc());
        audioFrame->format = AV_SAMPLE_FMT_FLTP;
        audioFrame->sample_rate = o.sampleRate;
        av_channel_layout_copy(&audioFrame->ch_layout, &audio.codec->ch_layout);
        audioFrame->nb_samples = audio.codec->frame_size;
        if (av_frame_get_buffer(audioFrame.get(), 0) < 0) return fail(error, "out of memory");
    }
    // Encodes whole encoder frames while fewer than min(sampleEnd, audioTotal) samples are
    // written. One call may run past sampleEnd by part of a frame, but never past audioTotal; the
    // last frame is shortened to fit.
    auto encodeAudioUntil = [&](int64_t sampleEnd) {
        while (audioNext < std::min(sampleEnd, audioTotal)) {
            if (av_frame_make_writable(audioFrame.get()) < 0) return fail(error, "out of memory");
            const int n = static_cast<int>(std::min<int64_t>(audio.codec->frame_size, audioTotal - audioNext));
            audioFrame->nb_samples = n;
            for (int ch = 0; ch < o.audioChannels; ++ch) {
                float* dst = reinterpret_cast<float*>(audioFrame->data[ch]);
                for (int i = 0; i < n; ++i) dst[i] = audioTestSignal(audioNext + i, ch, o.sampleRate);
            }
            audioFrame->pts = audioNext;
            audioNext += n;
            if (!encodeAndWrite(out.fmt, audio, audioFrame.get(), pkt.get(), error)) return false;
        }
        return true;
    };

    for (int n = 0; n < o.frameCount; ++n) {
        const bool identity = !o.rotation;
        const lens::Mat3 rot = identity ? lens::Mat3{} : o.rotation(n);
        for (size_t s = 0; s < video.size(); ++s) {
            AVFrame* fr = frames[s].get();
            if (av_frame_make_writable(fr) < 0) return fail(error, "out of memory");
            for (int lensIdx = 0; lensIdx < 2; ++lensIdx) {
                // With two streams, stream s renders only lens s, at x offset 0. In the single
                // stream, lens i starts at column i × w and its chroma at i × w / 2.
                if (video.size() == 2 && static_cast<int>(s) != lensIdx) continue;
                const int xOff = video.size() == 2 ? 0 : lensIdx * w;
                uint8_t* y = fr->data[0] + xOff;
                uint8_t* cb = fr->data[1] + xOff / 2;
                uint8_t* cr = fr->data[2] + xOff / 2;
                if (half) {
                    // Frame row r, column c holds the whole image's row h - 1 - r, column w - 1 - c.
                    renderer.render(lensIdx, rot, identity, wholeY.data(), w, wholeCb.data(), wholeCr.data(), cw);
                    // The upper half of the whole image is turned by 180 degrees. With w = 8 and h
                    // = 4, frame row 0, column 0 takes whole row 3, column 7, so the row just
                    // above the centre lands on the top edge.
                    for (int r = 0; r < h; ++r)
                        for (int c = 0; c < w; ++c)
                            y[size_t(r) * fr->linesize[0] + c] = wholeY[size_t(h - 1 - r) * w + w - 1 - c];
                    // Chroma uses the same mapping at half size. h / 2 is exact because w is
                    // divisible by 4.
                    for (int r = 0; r < h / 2; ++r)
                        for (int c = 0; c < w / 2; ++c) {
                            const size_t from = size_t(h / 2 - 1 - r) * cw + (w / 2 - 1 - c);
                            cb[size_t(r) * fr->linesize[1] + c] = wholeCb[from];
                            cr[size_t(r) * fr->linesize[2] + c] = wholeCr[from];
                        }
                } else {
                    renderer.render(lensIdx, rot, identity, y, fr->linesize[0], cb, cr, fr->linesize[1]);
                }
                // The frame code is stamped after rendering, so it overwrites the lens picture
                // where it is drawn.
                if (o.frameCode) stampFrameCode(n, w, h, y, fr->linesize[0], cb, cr, fr->linesize[1]);
            }
            // The pts counts frames in the codec time base of one frame per tick.
            fr->pts = n;
            if (!encodeAndWrite(out.fmt, video[s], fr, pkt.get(), error)) return false;
        }
        // After each video frame, audio is encoded up to the sample count at that frame's end,
        // which keeps the two streams interleaved in time.
        if (o.audio &&
            !encodeAudioUntil(av_rescale(n + 1, static_cast<int64_t>(o.sampleRate) * o.frameRateDen, o.frameRateNum)))
            return false;
        if (o.progress) o.progress(n + 1, o.frameCount);
    }
    // The null frame drains the packets the encoder still holds, such as those delayed for
    // B-frames. Audio then gets its remaining samples before its own flush.
    for (EncodedStream& es : video)
        if (!encodeAndWrite(out.fmt, es, nullptr, pkt.get(), error)) return false;
    if (o.audio && (!encodeAudioUntil(audioTotal) || !encodeAndWrite(out.fmt, audio, nullptr, pkt.get(), error)))
        return false;

    ret = av_write_trailer(out.fmt);
    if (ret < 0) return fail(error, "cannot finish " + path + ": " + platform::errorWords(AVUNERROR(ret), avErr(ret)));
    // The last buffered bytes reach the file here: a full disk may first show now.
    ret = avio_closep(&out.fmt->pb);
    if (ret < 0) return fail(error, "cannot finish " + path + ": " + platform::errorWords(AVUNERROR(ret), avErr(ret)));
    return rewriteMovie(path, o, error);
}

}  // namespace makeclip
