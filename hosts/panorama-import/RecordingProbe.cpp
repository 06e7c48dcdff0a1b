// Reads a recording's product tag, streams and metadata tracks with FFmpeg's demuxer (header
// only: no stream probe, no decoding), and its top-level boxes with the container reader, to
// find a file that ends before its boxes do.
#include "RecordingProbe.h"

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

#include "importer/Mp4BoxReader.h"

namespace {

// The products the importer registers metadata readers for (the tag "encoder" is compared as it
// stands, letter case included).
constexpr const char* kKnownProducts[] = {"ZORV 360", "DEV EDIVODAZIDO"};

bool isMetadataTag(uint32_t tag) { return tag == MKTAG('z', 'v', 'q', 'a') || tag == MKTAG('k', 'p', 'w', 'e'); }

}  // namespace

RecordingProbe probeRecording(const std::string& path) {
    RecordingProbe p;
    const mp4::FileByteSource src(path.c_str());
    if (src.isOpen()) {
        p.fileBytes = src.size();
        // Top-level boxes by their headers alone: a box that runs past the end of the file marks
        // a recording cut short (the box reader would stop there without saying how far).
        uint64_t at = 0;
        while (at + 8 <= p.fileBytes) {
            uint32_t size32 = 0, type = 0;
            if (!src.readU32(at, size32) || !src.readU32(at + 4, type)) break;
            uint64_t size = size32;
            if (size32 == 1 && !src.readU64(at + 8, size)) break;
            if (size32 == 0) size = p.fileBytes - at;
            if (size < 8) break;
            if (type == mp4::fourcc("camd") || type == mp4::fourcc("META")) p.metadata = true;
            at += size;
            p.declaredBytes = at;
        }
    }
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return p;
    p.readable = true;
    if (const AVDictionaryEntry* e = av_dict_get(fmt->metadata, "encoder", nullptr, AV_DICT_MATCH_CASE)) {
        p.hasProductTag = e->value != nullptr;
        p.productTag = e->value ? e->value : "";
        for (const char* known : kKnownProducts)
            if (p.productTag == known) p.knownProduct = true;
    }
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters* c = fmt->streams[i]->codecpar;
        if (c->codec_type == AVMEDIA_TYPE_VIDEO) ++p.videoStreams;
        if (isMetadataTag(c->codec_tag)) p.metadata = true;
    }
    avformat_close_input(&fmt);
    return p;
}
