// Reads a recording's product tag, streams and metadata tracks with FFmpeg's demuxer (header
// only: no stream probe, no decoding), and its top-level boxes, and those of its movie box, by
// their headers alone, to find a file that ends before its boxes do and where it ends; then the
// sample tables of the tracks its movie box holds, to find the samples it lists past the file's end.
#include "RecordingProbe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

#include "importer/EarlyEnd.h"
#include "importer/Mp4BoxReader.h"
#include "importer/UserDataAtoms.h"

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

// ---- sample tables ---------------------------------------------------------------------------
// The tables come from an untrusted file: every count is checked against the bytes of its box,
// sums saturate instead of wrapping, and a track listing more samples than kMaxSamples is left
// out (its cut cannot be told), so the work stays bounded.

constexpr uint64_t kMaxSamples = uint64_t{1} << 24;

uint64_t addSat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Fixed-size entries of a table box read in order through a small window of the file.
class Table {
public:
    Table() = default;
    // A full box [body, end) whose entries of `entryBytes` start `skip` bytes into its body, after
    // a count at `skip - 4`; false when the count does not fit the box.
    bool open(const mp4::ByteSource& src, const mp4::Box& box, uint64_t skip, uint64_t entryBytes) {
        src_ = &src;
        uint32_t count = 0;
        if (box.bodySize() < skip || !src.readU32(box.bodyOffset + skip - 4, count)) return false;
        if (count > (box.bodySize() - skip) / entryBytes) return false;
        count_ = count;
        first_ = box.bodyOffset + skip;
        entryBytes_ = entryBytes;
        return true;
    }
    uint64_t count() const { return count_; }
    // Field `field` (a 32-bit word) of entry i; 0 when it cannot be read.
    uint32_t u32(uint64_t i, uint64_t field = 0) {
        const uint64_t at = first_ + i * entryBytes_ + field * 4;
        if (at < windowAt_ || at + 4 > windowAt_ + window_.size()) {
            const uint64_t end = first_ + count_ * entryBytes_;
            window_.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, end - at)));
            windowAt_ = at;
            if (window_.size() < 4 || !src_->read(at, window_.data(), window_.size())) {
                window_.clear();
                return 0;
            }
        }
        const uint8_t* b = window_.data() + (at - windowAt_);
        return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    }
    uint64_t u64(uint64_t i) { return uint64_t{u32(i, 0)} << 32 | u32(i, 1); }

private:
    static constexpr uint64_t kWindow = 64 * 1024;
    const mp4::ByteSource* src_ = nullptr;
    uint64_t count_ = 0, first_ = 0, entryBytes_ = 4;
    std::vector<uint8_t> window_;
    uint64_t windowAt_ = 0;
};

// A run-length table (stts, ctts) walked sample by sample.
class Runs {
public:
    explicit Runs(Table* t) : t_(t) {}
    // The value of the next sample's run (0 past the table's end).
    uint32_t next() {
        if (!t_) return 0;
        while (left_ == 0 && entry_ < t_->count()) {
            left_ = t_->u32(entry_, 0);
            value_ = t_->u32(entry_, 1);
            ++entry_;
        }
        if (left_ == 0) return 0;
        --left_;
        return value_;
    }

private:
    Table* t_;
    uint64_t entry_ = 0, left_ = 0;
    uint32_t value_ = 0;
};

bool child(const mp4::ByteSource& src, const mp4::Box& parent, const char (&type)[5], mp4::Box& out) {
    return mp4::findChild(src, parent.bodyOffset, parent.end, mp4::fourcc(type), out);
}

// The sample tables of one track box, or false when they cannot be followed.
// Where a sample lies and when it is decoded (microseconds, the edit list's start taken off).
struct Placed {
    uint64_t pos = 0, end = 0;
    int64_t dts = 0;
};

// The sample tables of one track box, or false when they cannot be followed. `placed` receives
// every sample's place and time while the budget of placed samples (kMaxPlaced for all tracks
// together) lasts.
constexpr uint64_t kMaxPlaced = uint64_t{1} << 22;
constexpr size_t kMaxOrderedTracks = 64;

bool readTrack(const mp4::ByteSource& src, const mp4::Box& trak, uint64_t fileBytes, TrackSpan& t,
               std::vector<Placed>& placed, uint64_t& placeBudget) {
    mp4::Box mdia, minf, stbl, hdlr, mdhd, stsd, box;
    if (!child(src, trak, "mdia", mdia) || !child(src, mdia, "hdlr", hdlr) || !child(src, mdia, "mdhd", mdhd) ||
        !child(src, mdia, "minf", minf) || !child(src, minf, "stbl", stbl) || !child(src, stbl, "stsd", stsd))
        return false;
    uint32_t handler = 0, entry = 0, version = 0, timescale = 0;
    if (!src.readU32(hdlr.bodyOffset + 8, handler) || !src.readU32(mdhd.bodyOffset, version)) return false;
    if (!src.readU32(mdhd.bodyOffset + ((version >> 24) == 1 ? 20 : 12), timescale) || timescale == 0) return false;
    if (stsd.bodySize() >= 16) src.readU32(stsd.bodyOffset + 12, entry);
    if (entry == mp4::fourcc("zvqa") || entry == mp4::fourcc("kpwe"))
        t.kind = TrackSpan::Kind::CameraData;
    else if (handler == mp4::fourcc("vide"))
        t.kind = TrackSpan::Kind::Video;
    else if (handler == mp4::fourcc("soun"))
        t.kind = TrackSpan::Kind::Audio;

    // Sample sizes: 'stsz' (one size for all, or one each) or 'stz2' (4-, 8- or 16-bit fields).
    Table sizes;
    uint32_t constantSize = 0, fieldBits = 32;
    if (child(src, stbl, "stsz", box)) {
        if (!src.readU32(box.bodyOffset + 4, constantSize)) return false;
        if (constantSize != 0) {
            uint32_t count = 0;
            if (!src.readU32(box.bodyOffset + 8, count)) return false;
            t.samples = count;
        } else {
            if (!sizes.open(src, box, 12, 4)) return false;
            t.samples = sizes.count();
        }
    } else if (child(src, stbl, "stz2", box)) {
        uint32_t word = 0, count = 0;
        if (!src.readU32(box.bodyOffset + 4, word) || !src.readU32(box.bodyOffset + 8, count)) return false;
        fieldBits = word & 0xff;
        if ((fieldBits != 4 && fieldBits != 8 && fieldBits != 16) || box.bodySize() < 12 ||
            count > (box.bodySize() - 12) * 8 / fieldBits)
            return false;
        t.samples = count;
    } else {
        return false;
    }
    if (t.samples > kMaxSamples) return false;
    const uint64_t stz2Body = box.bodyOffset + 12;
    auto sizeOf = [&](uint64_t i) -> uint64_t {
        if (constantSize != 0) return constantSize;
        if (fieldBits == 32) return sizes.u32(i);
        uint32_t v = 0;
        const uint64_t bit = i * fieldBits;
        const uint64_t at = stz2Body + bit / 8;
        uint8_t b[2] = {0, 0};
        if (!src.read(at, b, fieldBits == 16 ? 2 : 1)) return UINT64_MAX;
        if (fieldBits == 16) v = uint32_t{b[0]} << 8 | b[1];
        if (fieldBits == 8) v = b[0];
        if (fieldBits == 4) v = bit % 8 == 0 ? b[0] >> 4 : b[0] & 0xf;
        return v;
    };

    // Chunk offsets, and how many samples each chunk holds.
    Table chunks, perChunk;
    bool wide = false;
    if (child(src, stbl, "stco", box)) {
        if (!chunks.open(src, box, 8, 4)) return false;
    } else if (child(src, stbl, "co64", box)) {
        if (!chunks.open(src, box, 8, 8)) return false;
        wide = true;
    } else {
        return false;
    }
    if (!child(src, stbl, "stsc", box) || !perChunk.open(src, box, 8, 12)) return false;

    // Samples in order: where each ends, and the first that the file does not hold whole.
    t.held = t.samples;
    const bool place = t.samples <= placeBudget;
    if (place) placeBudget -= t.samples;
    uint64_t i = 0, run = 0;
    for (uint64_t c = 0; c < chunks.count() && i < t.samples; ++c) {
        while (run + 1 < perChunk.count() && perChunk.u32(run + 1, 0) <= c + 1) ++run;
        const uint64_t n = perChunk.count() ? perChunk.u32(run, 1) : 0;
        uint64_t at = wide ? chunks.u64(c) : chunks.u32(c);
        for (uint64_t k = 0; k < n && i < t.samples; ++k, ++i) {
            const uint64_t from = at;
            at = addSat(at, sizeOf(i));
            if (place) placed.push_back({from, at, 0});
            t.lastEnd = std::max(t.lastEnd, at);
            if (at > fileBytes && t.held == t.samples) t.held = i;
        }
    }
    if (i < t.samples && t.held == t.samples) t.held = i;  // samples no chunk places

    // Times: decoding times from 'stts', presentation offsets from 'ctts'; the frames held in
    // presentation order are those that come before the earliest missing one.
    Table durations, offsets;
    const bool timed = child(src, stbl, "stts", box) && durations.open(src, box, 8, 8);
    const bool composed = child(src, stbl, "ctts", box) && offsets.open(src, box, 8, 8);
    auto walk = [&](const auto& fn) {
        Runs dts(timed ? &durations : nullptr), cts(composed ? &offsets : nullptr);
        uint64_t time = 0;
        for (uint64_t s = 0; s < t.samples; ++s) {
            const uint32_t d = dts.next();
            fn(s, time, static_cast<int64_t>(time) + static_cast<int32_t>(cts.next()));
            time = std::min<uint64_t>(addSat(time, d), INT64_MAX / 2);
        }
        return time;
    };
    uint64_t heldTime = 0;
    int64_t firstMissing = INT64_MAX;
    const uint64_t total = walk([&](uint64_t s, uint64_t time, int64_t pts) {
        if (s == t.held) heldTime = time;
        if (s >= t.held) firstMissing = std::min(firstMissing, pts);
    });
    if (t.held == t.samples) heldTime = total;
    t.framesHeld = t.held;
    if (t.kind == TrackSpan::Kind::Video && t.held < t.samples) {
        t.framesHeld = 0;
        walk([&](uint64_t, uint64_t, int64_t pts) { t.framesHeld += pts < firstMissing; });
    }
    // The edit list's start: the demuxer's times begin there.
    uint64_t start = 0;
    mp4::Box edts, elst;
    if (child(src, trak, "edts", edts) && child(src, edts, "elst", elst)) {
        uint32_t v = 0, count = 0;
        if (src.readU32(elst.bodyOffset, v) && src.readU32(elst.bodyOffset + 4, count) && count > 0) {
            uint64_t mediaTime = 0;
            uint32_t t32 = 0;
            if ((v >> 24) == 1 ? src.readU64(elst.bodyOffset + 16, mediaTime)
                               : (src.readU32(elst.bodyOffset + 12, t32) && (mediaTime = t32, true)))
                if (static_cast<int64_t>(mediaTime) > 0) start = mediaTime;
        }
    }
    if (placed.size() == t.samples) {
        walk([&](uint64_t s, uint64_t time, int64_t) {
            const double us = (static_cast<double>(time) - static_cast<double>(start)) * 1e6 / timescale;
            placed[s].dts = static_cast<int64_t>(std::clamp(us, -1e18, 1e18));
        });
    } else {
        placed.clear();
    }
    // Audio: the edit list's start (the encoder's priming) is not played.
    const uint64_t unplayed = t.kind == TrackSpan::Kind::Audio ? start : 0;
    t.seconds = static_cast<double>(total > unplayed ? total - unplayed : 0) / timescale;
    t.heldSeconds = static_cast<double>(heldTime > unplayed ? heldTime - unplayed : 0) / timescale;
    if (t.held == t.samples) t.heldSeconds = t.seconds;
    t.read = t.held;
    t.readSeconds = t.heldSeconds;
    return true;
}

// A reader of every packet (the importer reads the camera data so, with FFmpeg's demuxer) takes
// the samples of all tracks in one order and stops at the first that starts past the end of the
// file. The order is the demuxer's: of the tracks' next samples, the one first in the file among
// those within a second of the earliest, else the earliest. Sets each track's `read`.
void readInDemuxerOrder(std::vector<TrackSpan>& tracks, const std::vector<std::vector<Placed>>& placed,
                        uint64_t fileBytes) {
    for (size_t k = 0; k < tracks.size(); ++k)
        if (placed[k].size() != tracks[k].samples) return;
    std::vector<uint64_t> next(tracks.size(), 0);
    for (;;) {
        int best = -1;
        for (size_t k = 0; k < tracks.size(); ++k) {
            if (next[k] >= placed[k].size()) continue;
            const Placed& c = placed[k][next[k]];
            if (best < 0) {
                best = static_cast<int>(k);
                continue;
            }
            const Placed& b = placed[best][next[best]];
            const uint64_t diff = c.dts > b.dts ? static_cast<uint64_t>(c.dts) - static_cast<uint64_t>(b.dts)
                                                : static_cast<uint64_t>(b.dts) - static_cast<uint64_t>(c.dts);
            if ((diff <= 1000000 && c.pos < b.pos) || (diff > 1000000 && c.dts < b.dts)) best = static_cast<int>(k);
        }
        if (best < 0) return;  // every sample read
        const Placed& c = placed[best][next[best]];
        if (c.pos >= fileBytes) break;
        // A sample cut by the end of the file comes out short: its track's whole samples end there.
        if (c.end > fileBytes && tracks[best].read > next[best]) tracks[best].read = next[best];
        ++next[best];
    }
    for (size_t k = 0; k < tracks.size(); ++k) {
        TrackSpan& t = tracks[k];
        if (next[k] >= t.read) continue;
        t.read = next[k];
        t.readSeconds = std::max(0.0, static_cast<double>(placed[k][next[k]].dts) / 1e6);
    }
}

// The tracks a movie box [body, end) holds whole in the file.
void readTracks(const mp4::ByteSource& src, uint64_t body, uint64_t end, uint64_t fileBytes,
                std::vector<TrackSpan>& tracks) {
    std::vector<std::vector<Placed>> placed;
    uint64_t placeBudget = kMaxPlaced;
    mp4::forEachBox(src, body, std::min(end, fileBytes), [&](const mp4::Box& b) {
        TrackSpan t;
        std::vector<Placed> where;
        if (b.type == mp4::fourcc("trak") && readTrack(src, b, fileBytes, t, where, placeBudget)) {
            tracks.push_back(t);
            placed.push_back(std::move(where));
        }
        return true;
    });
    bool cut = false;
    for (const TrackSpan& t : tracks) cut = cut || t.held < t.samples;
    if (cut && tracks.size() <= kMaxOrderedTracks) readInDemuxerOrder(tracks, placed, fileBytes);
}

// The decoder of the importer's audio stream, opened to learn the sample layout it hands out
// (set when it opens, before any packet).
void probeAudio(const AVCodecParameters* c, AudioProbe& a) {
    a.present = true;
    a.channels = c->ch_layout.nb_channels;
    const AVCodec* decoder = avcodec_find_decoder(c->codec_id);
    if (!decoder) return;
    a.codec = decoder->name;
    AVCodecContext* ctx = avcodec_alloc_context3(decoder);
    if (ctx && avcodec_parameters_to_context(ctx, c) >= 0 && avcodec_open2(ctx, decoder, nullptr) >= 0)
        a.sampleFormat = ctx->sample_fmt;
    avcodec_free_context(&ctx);
}

}  // namespace

bool RecordingProbe::samplesCut() const {
    for (const TrackSpan& t : tracks)
        if (t.held < t.samples) return true;
    return false;
}

uint64_t RecordingProbe::expectedBytes() const {
    uint64_t bytes = std::max(fileBytes, declaredBytes);
    for (const TrackSpan& t : tracks) bytes = std::max(bytes, t.lastEnd);
    return bytes;
}

void probeBoxes(const mp4::ByteSource& src, RecordingProbe& p) {
    p.fileBytes = src.size();
    // Top-level boxes by their headers alone: a box that runs past the end of the file marks a
    // recording cut short (the box reader would stop there without saying how far).
    uint64_t at = 0;
    Header h;
    while (at < p.fileBytes && p.fileBytes - at >= 8 && readHeader(src, at, p.fileBytes, h) && h.size != 0) {
        if (at == 0) p.isoFile = isTopLevelType(h.type);
        if (h.type == mp4::fourcc("moof")) p.fragmented = true;
        if (h.type == mp4::fourcc("meta") && h.size <= p.fileBytes - at) p.itemPicture = true;
        if (h.type == mp4::fourcc("camd") || h.type == mp4::fourcc("META")) {
            p.metadata = true;
            if (h.size > p.fileBytes - at) p.nestedCut = true;
        }
        if (h.type == mp4::fourcc("moov") && !p.index) {
            p.index = true;
            p.indexBytes = h.size;
            p.indexHeld = std::min(h.size, p.fileBytes - at);
            if (p.indexHeld < p.indexBytes)
                p.indexEnd = whereTheIndexEnds(src, at + h.headerBytes, at + h.size, p.fileBytes);
            readTracks(src, at + h.headerBytes, at + h.size, p.fileBytes, p.tracks);
        }
        at = addSat(at, h.size);
        p.declaredBytes = at;
    }
}

namespace {

// The error of a read that failed under a demuxer (its I/O context keeps it), as an errno; 0 when
// none has.
int ioErrorOf(const AVIOContext* pb) {
    return pb && pb->error < 0 && pb->error != AVERROR_EOF ? AVUNERROR(pb->error) : 0;
}

// The errno of an open of the input that the system failed or refused (failedRead,
// refusedBySystem: the file was there when the run began), 0 for another error (data that is no
// media file).
int openErrorOf(int avError) { return failedRead(avError) || refusedBySystem(avError) ? AVUNERROR(avError) : 0; }

// An input opened on an I/O context of its own, which outlives a failed open so that its error
// can be read.
struct OwnIoInput {
    AVIOContext* pb = nullptr;
    AVFormatContext* fmt = nullptr;
    int opened = -1;
    int openError = 0;  // the errno of the file's open, when the system failed it
    explicit OwnIoInput(const std::string& url) {
        if (const int r = avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr); r < 0) {
            openError = openErrorOf(r);
            return;
        }
        readEarlyEndsAsFailures(pb, url.c_str());
        fmt = avformat_alloc_context();
        if (!fmt) return;
        fmt->pb = pb;
        fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
        opened = avformat_open_input(&fmt, url.c_str(), nullptr, nullptr);  // frees fmt when it fails
    }
    ~OwnIoInput() {
        if (fmt) avformat_close_input(&fmt);
        avio_closep(&pb);
    }
    OwnIoInput(const OwnIoInput&) = delete;
    OwnIoInput& operator=(const OwnIoInput&) = delete;
};

}  // namespace

int openingReadError(const std::string& url) {
    OwnIoInput in(url);
    if (in.opened >= 0) avformat_find_stream_info(in.fmt, nullptr);
    return in.openError != 0 ? in.openError : ioErrorOf(in.pb);
}

int packetReadError(const std::string& url) {
    OwnIoInput in(url);
    AVPacket* packet = av_packet_alloc();
    if (in.opened >= 0 && packet) {
        while (av_read_frame(in.fmt, packet) >= 0 && !ioErrorOf(in.pb)) av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return in.openError != 0 ? in.openError : ioErrorOf(in.pb);
}

RecordingProbe probeRecording(const std::string& path) {
    RecordingProbe p;
    // The input is a file the run has opened: an open of it that fails now is no file of another
    // kind, and what the probe would say without its boxes (no index, not cut) is not of it.
    const mp4::FileByteSource src(path.c_str());
    if (src.isOpen()) probeBoxes(src, p);
    p.readError = src.isOpen() ? src.readError() : src.openError();
    AVFormatContext* fmt = nullptr;
    if (const int r = openFileInput(&fmt, path.c_str(), nullptr); r < 0) {
        // The demuxer's own answer to a read that failed would call the file something else.
        if (p.readError == 0) p.readError = openErrorOf(r);
        if (p.readError == 0) p.readError = openingReadError(path);
        return p;
    }
    // The demuxer takes an index it could not read to its end for the whole of it.
    if (p.readError == 0) p.readError = ioErrorOf(fmt->pb);
    p.readable = true;
    if (fmt->iformat) {
        p.container = fmt->iformat->long_name ? fmt->iformat->long_name : fmt->iformat->name;
        // FFmpeg's one demuxer for the ISO family ("mov,mp4,m4a,3gp,3g2,mj2").
        p.mp4Family = fmt->iformat->name && std::strstr(fmt->iformat->name, "mp4") != nullptr;
    }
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
        if (c->codec_type == AVMEDIA_TYPE_AUDIO && !p.audio.present) probeAudio(c, p.audio);
    }
    avformat_close_input(&fmt);
    return p;
}

HeldMedia heldMedia(const RecordingProbe& p) {
    HeldMedia m;
    if (!p.index || p.indexCut()) return m;
    double cameraSeconds = -1, videoSeconds = 0;
    bool cameraTracks = false;
    for (const TrackSpan& t : p.tracks) {
        if (t.kind == TrackSpan::Kind::Video &&
            (m.videoFrames < 0 || static_cast<int64_t>(t.framesHeld) < m.videoFramesHeld)) {
            m.videoFrames = static_cast<int64_t>(t.samples);
            m.videoFramesHeld = static_cast<int64_t>(t.framesHeld);
            videoSeconds = t.seconds;
            m.videoSeconds = t.seconds;
        }
        if (t.kind == TrackSpan::Kind::Audio && m.audioSeconds < 0) {
            m.audioSeconds = t.seconds;
            m.audioSecondsHeld = t.heldSeconds;
        }
        // The importer takes the camera's motion from the first camera-data track.
        if (t.kind == TrackSpan::Kind::CameraData && !cameraTracks) {
            cameraTracks = true;
            if (t.read < t.samples) cameraSeconds = t.readSeconds;
        }
    }
    if (m.videoFrames < 0) return m;
    // Camera data: the frames before the first missing sample's time (a nested container cut short
    // is not read at all; the importer then reads the file's own tracks, if any).
    if (cameraTracks || p.nestedCut) m.cameraFramesHeld = m.videoFrames;
    if (p.nestedCut && !cameraTracks) m.cameraFramesHeld = 0;
    if (cameraSeconds >= 0 && videoSeconds > 0) {
        const double frames = std::min(cameraSeconds * static_cast<double>(m.videoFrames) / videoSeconds,
                                       static_cast<double>(m.videoFrames));
        m.cameraFramesHeld = std::min<int64_t>(m.cameraFramesHeld, std::llround(frames));
    }
    return m;
}

namespace {

std::string secondsText(double s) {
    char b[32];
    std::snprintf(b, sizeof(b), "%.2f s", s);
    return b;
}

}  // namespace

std::string missingMedia(const RecordingProbe& p, const std::string& noun, int64_t frames, double audioSeconds) {
    const HeldMedia m = heldMedia(p);
    std::vector<std::string> parts;
    const int64_t needed = frames < 0 ? m.videoFrames : std::min(frames, m.videoFrames);
    if (audioSeconds < 0) audioSeconds = m.audioSeconds;
    if (m.videoCut() && needed > m.videoFramesHeld)
        parts.push_back("video frames from " + std::to_string(m.videoFramesHeld) + " on are missing (the file holds " +
                        std::to_string(m.videoFramesHeld) + " of " + std::to_string(m.videoFrames) + ")");
    // A tenth of a millisecond of slack for the rounding of the sample counts into seconds.
    if (m.audioCut() && audioSeconds > m.audioSecondsHeld + 1e-4)
        parts.push_back(secondsText(m.audioSeconds - m.audioSecondsHeld) + " of its audio " +
                        (parts.empty() ? "is missing " : "") + "(from " + secondsText(m.audioSecondsHeld) + " on, of " +
                        secondsText(m.audioSeconds) + ")");
    if (parts.empty()) return {};
    return noun + " is cut short: " + parts[0] + (parts.size() > 1 ? ", and " + parts[1] : std::string());
}

namespace {

// The samples of a decoder's layout in words ("16-bit integer"), planar or interleaved.
std::string sampleWords(int format) {
    const auto f = static_cast<AVSampleFormat>(format);
    const int bits = av_get_bytes_per_sample(f) * 8;
    const AVSampleFormat packed = av_get_packed_sample_fmt(f);
    const bool floating = packed == AV_SAMPLE_FMT_FLT || packed == AV_SAMPLE_FMT_DBL;
    return std::string(av_sample_fmt_is_planar(f) ? "planar " : "interleaved ") + std::to_string(bits) + "-bit " +
           (floating ? "float" : "integer");
}

}  // namespace

std::string audioNotServed(const RecordingProbe& p, int channels) {
    if (!p.audio.present) return {};
    if (channels < 0) channels = p.audio.channels;
    const bool twoChannels = channels == 2;
    // A stream FFmpeg cannot decode is not served whatever its channels.
    if (p.audio.sampleFormat < 0)
        return "it cannot be decoded here" + (p.audio.codec.empty() ? std::string() : " (" + p.audio.codec + ")") +
               ", and the importer serves decoded two-channel audio only";
    const bool floatPlanar = p.audio.sampleFormat == AV_SAMPLE_FMT_FLTP;
    if (twoChannels && floatPlanar) return {};
    const std::string count = std::to_string(channels) + (channels == 1 ? " channel" : " channels");
    const std::string samples = sampleWords(p.audio.sampleFormat) + " samples (" + p.audio.codec + ")";
    if (!floatPlanar && !twoChannels)
        return "it has " + count + " of " + samples +
               ", and the importer serves two channels of planar 32-bit float samples (as AAC decodes) only";
    if (!twoChannels) return "it has " + count + ", and the importer serves two-channel audio only";
    return "it decodes to " + samples + ", and the importer serves planar 32-bit float samples (as AAC decodes) only";
}

std::string lensStreamsDiffer(const RecordingProbe& p) {
    std::vector<const TrackSpan*> video;
    for (const TrackSpan& t : p.tracks)
        if (t.kind == TrackSpan::Kind::Video) video.push_back(&t);
    if (video.size() < 2 || video[0]->seconds <= 0 || video[1]->seconds <= 0) return {};
    const double rate[2] = {static_cast<double>(video[0]->samples) / video[0]->seconds,
                            static_cast<double>(video[1]->samples) / video[1]->seconds};
    // Rates within a thousandth are one rate (a track's length rounds to its time scale).
    if (video[0]->samples == video[1]->samples && std::fabs(rate[0] - rate[1]) <= 1e-3 * rate[0]) return {};
    auto rateText = [](double r) {
        char b[32];
        std::snprintf(b, sizeof(b), std::fabs(r - std::round(r)) < 1e-3 ? "%.0f fps" : "%.3f fps", r);
        return std::string(b);
    };
    return "its two lens streams differ: the first holds " + std::to_string(video[0]->samples) + " frames at " +
           rateText(rate[0]) + ", the second " + std::to_string(video[1]->samples) + " frames at " + rateText(rate[1]) +
           ", and the importer pairs their pictures by time";
}

DamagedVideo findDamagedVideo(const std::string& path, int64_t upTo) {
    DamagedVideo found;
    AVFormatContext* fmt = nullptr;
    // A failure for want of memory (or a thread of the decoder's) says nothing of the data: the
    // search then reports no damaged frame, and that it could not look.
    const auto shortage = [](int r) { return r == AVERROR(ENOMEM) || r == AVERROR(EAGAIN); };
    if (const int r = openFileInput(&fmt, path.c_str(), nullptr); r < 0) {
        // The recording was opened before: an open refused now tells nothing of its data.
        found.shortOfMemory = r == AVERROR(ENOMEM);
        if (!found.shortOfMemory && (found.readError = openErrorOf(r)) != 0) found.unreadable = true;
        return found;
    }
    // One decoder for each of the first two video streams, with the presentation times of the
    // packets read and of those whose data does not decode.
    struct Lens {
        int index = -1;
        AVCodecContext* decoder = nullptr;
        std::vector<int64_t> times, damaged;
        int64_t packets = 0;
    };
    std::vector<Lens> lenses;
    for (unsigned i = 0; i < fmt->nb_streams && lenses.size() < 2; ++i) {
        const AVCodecParameters* c = fmt->streams[i]->codecpar;
        if (c->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        Lens lens;
        lens.index = static_cast<int>(i);
        if (const AVCodec* codec = avcodec_find_decoder(c->codec_id)) {
            lens.decoder = avcodec_alloc_context3(codec);
            // Slice threads alone: frame threads would report a packet's failure with a later one.
            if (lens.decoder) {
                lens.decoder->thread_type = FF_THREAD_SLICE;
                lens.decoder->thread_count = 0;
            }
            int r = lens.decoder ? avcodec_parameters_to_context(lens.decoder, c) : AVERROR(ENOMEM);
            if (r >= 0) r = avcodec_open2(lens.decoder, codec, nullptr);
            if (r < 0) {
                // A decoder that cannot open for want of memory or threads (x264's and FFmpeg's
                // thread starts say "external library" or EAGAIN) cannot judge the data.
                found.shortOfMemory = found.shortOfMemory || shortage(r) || r == AVERROR_EXTERNAL;
                avcodec_free_context(&lens.decoder);
            }
        }
        lenses.push_back(std::move(lens));
    }
    found.streams = static_cast<int>(lenses.size());
    AVPacket* packet = av_packet_alloc();
    AVFrame* picture = av_frame_alloc();
    auto receive = [&](Lens& lens) {
        while (avcodec_receive_frame(lens.decoder, picture) >= 0) {
            if (picture->decode_error_flags || (picture->flags & AV_FRAME_FLAG_CORRUPT))
                lens.damaged.push_back(picture->best_effort_timestamp);
            av_frame_unref(picture);
        }
    };
    // A frame is shown at most 16 frames after it is decoded (H.264's deepest reordering): that many
    // packets past `upTo` in each stream hold every frame up to it.
    const int64_t enough = upTo + 1 + 16;
    bool unreadable = false;
    while (packet && picture && !found.shortOfMemory) {
        bool more = false;
        for (const Lens& lens : lenses) more = more || lens.packets < enough;
        if (!more) break;
        const int r = av_read_frame(fmt, packet);
        // A read of the file that failed (a packet read short with it) is where the data stops
        // being readable, whatever the demuxer made of it.
        if ((found.readError = ioErrorOf(fmt->pb)) != 0) {
            if (r >= 0) av_packet_unref(packet);
            unreadable = true;
            break;
        }
        if (r == AVERROR_EOF) break;
        if (r < 0) {
            if (r == AVERROR(ENOMEM))
                found.shortOfMemory = true;
            else
                unreadable = true;
            break;
        }
        for (Lens& lens : lenses) {
            if (packet->stream_index != lens.index) continue;
            const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            ++lens.packets;
            lens.times.push_back(time);
            if (!lens.decoder) continue;
            const int sent = avcodec_send_packet(lens.decoder, packet);
            if (sent == AVERROR(ENOMEM))
                found.shortOfMemory = true;
            else if (sent < 0 && sent != AVERROR(EAGAIN))
                lens.damaged.push_back(time);
            receive(lens);
        }
        av_packet_unref(packet);
    }
    if (!packet || !picture) found.shortOfMemory = true;
    for (size_t k = 0; k < lenses.size(); ++k) {
        Lens& lens = lenses[k];
        if (found.shortOfMemory) {  // what it saw so far may be the shortage's doing
            avcodec_free_context(&lens.decoder);
            continue;
        }
        std::sort(lens.times.begin(), lens.times.end());
        // A frame's place in presentation order is the number of frames shown before it.
        for (const int64_t time : lens.damaged) {
            const int64_t frame = std::lower_bound(lens.times.begin(), lens.times.end(), time) - lens.times.begin();
            if (frame <= upTo && (found.frame < 0 || frame < found.frame)) {
                found.frame = frame;
                found.stream = static_cast<int>(k) + 1;
                found.unreadable = false;
            }
        }
        // The container's data stops being readable after the frames read of it.
        const int64_t readTo = static_cast<int64_t>(lens.times.size());
        if (unreadable && readTo <= upTo && (found.frame < 0 || readTo < found.frame)) {
            found.frame = readTo;
            found.stream = static_cast<int>(k) + 1;
            found.unreadable = true;
        }
        avcodec_free_context(&lens.decoder);
    }
    av_frame_free(&picture);
    av_packet_free(&packet);
    avformat_close_input(&fmt);
    return found;
}

std::string heldBytes(const RecordingProbe& p) {
    return "the file holds " + std::to_string(p.fileBytes) + " bytes; its boxes and index reach to byte " +
           std::to_string(p.expectedBytes()) + " at least";
}

std::string incompleteRecording(const RecordingProbe& p, const std::string& noun) {
    if (p.indexMissing())
        return noun +
               " is incomplete (cut short or never finished): its index, the movie box that lists its tracks and "
               "samples, is missing";
    if (p.indexCut())
        return noun + " is incomplete (cut short): the file ends inside its index (the movie box)" +
               (p.indexEnd.empty() ? std::string() : ", " + p.indexEnd) + ": the last " +
               std::to_string(p.indexBytes - p.indexHeld) + " of its " + std::to_string(p.indexBytes) +
               " bytes are missing";
    return {};
}

InputWatch::InputWatch(const std::string& path, std::string what, std::string during)
    : path_(path), what_(std::move(what)), during_(std::move(during)) {
    struct stat st {};
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        openError_ = errno != 0 ? errno : EIO;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    size_ = st.st_size;
    mtimeSec_ = st.st_mtim.tv_sec;
    mtimeNsec_ = st.st_mtim.tv_nsec;
    ctimeSec_ = st.st_ctim.tv_sec;
    ctimeNsec_ = st.st_ctim.tv_nsec;
}

InputWatch::~InputWatch() {
    if (fd_ >= 0) ::close(fd_);
}

std::string InputWatch::changed() const {
    struct stat now {};
    if (fd_ < 0 || ::fstat(fd_, &now) != 0) return {};
    // What the name leads to now; a name that cannot be followed for another reason (a folder on
    // the way made unreadable) says nothing of what it names.
    struct stat named {};
    if (::stat(path_.c_str(), &named) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return what_ + " was moved away or removed during " + during_;
    } else if (named.st_dev != device_ || named.st_ino != inode_) {
        return what_ + " changed during " + during_ + ": another file was put in its place";
    }
    const bool modified = now.st_mtim.tv_sec != mtimeSec_ || now.st_mtim.tv_nsec != mtimeNsec_;
    const bool status = now.st_ctim.tv_sec != ctimeSec_ || now.st_ctim.tv_nsec != ctimeNsec_;
    if (now.st_size == size_ && !modified && !status) return {};
    const std::string words = what_ + " changed or was cut short during " + during_ + ": ";
    if (now.st_size < size_)
        return words + "it held " + std::to_string(size_) + " bytes when " + during_ + " began and " +
               std::to_string(now.st_size) + " now";
    if (now.st_size > size_) return words + "it was written to meanwhile";
    // The same size and another time of change: bytes written over in place, or a touch, which
    // cannot be told apart from the file's status.
    if (modified) return words + "its modification time changed meanwhile (it was written to in place, or touched)";
    // The same size and modification time, and another time of status change: bytes written over
    // with the old time set back, its access time set back (a backup that puts it back after its
    // read, which cannot be told from the first), its permissions or owner changed, or a name of it
    // linked or removed (another file put at its name and the file put back between two looks).
    return words +
           "its status changed meanwhile (written to with its time set back, its times set by another program, or "
           "its permissions, owner or names changed)";
}
