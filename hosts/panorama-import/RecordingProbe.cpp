// Reads a recording's product tag, streams and metadata tracks with FFmpeg's demuxer (header
// only: no stream probe, no decoding), and its top-level boxes, and those of its movie box, by
// their headers alone, to find a file that ends before its boxes do and where it ends.
#include "RecordingProbe.h"

#include <algorithm>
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

// The boxes an MP4 or QuickTime file may open with.
bool isTopLevelType(uint32_t type) {
    for (uint32_t t : {mp4::fourcc("ftyp"), mp4::fourcc("moov"), mp4::fourcc("mdat"), mp4::fourcc("free"),
                       mp4::fourcc("skip"), mp4::fourcc("wide"), mp4::fourcc("pnot"), mp4::fourcc("styp")})
        if (type == t) return true;
    return false;
}

// A box header read by itself: its size (0 when broken) and type.
struct Header {
    uint64_t size = 0, headerBytes = 8;
    uint32_t type = 0;
};

// The header of the box at `at`, in a parent that ends at `parentEnd` (for size 0); false when the
// file ends before the header does.
bool readHeader(const mp4::ByteSource& src, uint64_t at, uint64_t parentEnd, Header& h) {
    uint32_t size32 = 0;
    if (!src.readU32(at, size32) || !src.readU32(at + 4, h.type)) return false;
    h.size = size32;
    h.headerBytes = 8;
    if (size32 == 1) {
        if (!src.readU64(at + 8, h.size)) return false;
        h.headerBytes = 16;
    } else if (size32 == 0) {
        h.size = parentEnd - at;
    }
    if (h.size < h.headerBytes) h.size = 0;
    return true;
}

std::string typeText(uint32_t type) {
    std::string s = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((type >> shift) & 0xff);
        s += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return s + "'";
}

// Where in the movie box [body, end) a file of `fileBytes` ends: inside or after which of its
// children (its tracks counted in order).
std::string whereTheIndexEnds(const mp4::ByteSource& src, uint64_t body, uint64_t end, uint64_t fileBytes) {
    std::string last;
    int tracks = 0;
    for (uint64_t at = body;;) {
        Header h;
        if (at >= fileBytes || !readHeader(src, at, end, h))
            return last.empty() ? "before its first box" : "after " + last;
        if (h.size == 0) return {};
        std::string name;
        if (h.type == mp4::fourcc("trak"))
            name = "track " + std::to_string(++tracks);
        else if (h.type == mp4::fourcc("mvhd"))
            name = "its movie header";
        else if (h.type == mp4::fourcc("udta"))
            name = "its user data";
        else
            name = "its " + typeText(h.type) + " box";
        if (h.size > fileBytes - at) return "in " + name;
        last = name;
        at += h.size;
    }
}

}  // namespace

RecordingProbe probeRecording(const std::string& path) {
    RecordingProbe p;
    const mp4::FileByteSource src(path.c_str());
    if (src.isOpen()) {
        p.fileBytes = src.size();
        // Top-level boxes by their headers alone: a box that runs past the end of the file marks
        // a recording cut short (the box reader would stop there without saying how far).
        uint64_t at = 0;
        Header h;
        while (at + 8 <= p.fileBytes && readHeader(src, at, p.fileBytes, h) && h.size != 0) {
            if (at == 0) p.isoFile = isTopLevelType(h.type);
            if (h.type == mp4::fourcc("camd") || h.type == mp4::fourcc("META")) p.metadata = true;
            if (h.type == mp4::fourcc("moov") && !p.index) {
                p.index = true;
                p.indexBytes = h.size;
                p.indexHeld = std::min(h.size, p.fileBytes - at);
                if (p.indexHeld < p.indexBytes)
                    p.indexEnd = whereTheIndexEnds(src, at + h.headerBytes, at + h.size, p.fileBytes);
            }
            at += h.size;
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

std::string incompleteRecording(const RecordingProbe& p) {
    if (p.indexMissing())
        return "the recording is incomplete (cut short or never finished): its index, the movie box that lists its "
               "tracks and samples, is missing";
    if (p.indexCut())
        return "the recording is incomplete (cut short): the file ends inside its index (the movie box)" +
               (p.indexEnd.empty() ? std::string() : ", " + p.indexEnd) + ": the last " +
               std::to_string(p.indexBytes - p.indexHeld) + " of its " + std::to_string(p.indexBytes) +
               " bytes are missing";
    return {};
}
