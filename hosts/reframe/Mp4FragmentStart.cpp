// The first fragment sample's time of an MP4 track, from the file's boxes (see Mp4FragmentStart.h).
#include "Mp4FragmentStart.h"

namespace mediaio {

namespace {

bool Child(const mp4::ByteSource& src, const mp4::Box& parent, const char (&type)[5], mp4::Box* out) {
    return mp4::findChild(src, parent.bodyOffset, parent.end, mp4::fourcc(type), *out);
}

// A 32-bit field `at` bytes into a box's body, read only within the box.
bool Field(const mp4::ByteSource& src, const mp4::Box& box, uint64_t at, uint32_t* v) {
    return box.bodySize() >= at + 4 && src.readU32(box.bodyOffset + at, *v);
}

// The track box of `trackId` in the movie box: its timescale, and whether its samples all lie in
// fragments with no edit list over them. False when the track is not there or cannot be followed.
bool TrackInFragments(const mp4::ByteSource& src, const mp4::Box& moov, uint32_t trackId, uint32_t* timescale,
                      bool* inFragments) {
    bool found = false, followed = false;
    mp4::forEachBox(src, moov.bodyOffset, moov.end, [&](const mp4::Box& trak) {
        if (trak.type != mp4::fourcc("trak")) return true;
        mp4::Box tkhd, mdia, mdhd, minf, stbl, sizes, unused;
        uint32_t version = 0, id = 0;
        if (!Child(src, trak, "tkhd", &tkhd) || !Field(src, tkhd, 0, &version) ||
            !Field(src, tkhd, (version >> 24) == 1 ? 20 : 12, &id) || id != trackId)
            return true;
        found = true;
        uint32_t count = 0;
        // The sample count of the sizes box ('stsz', or the compact 'stz2'): both give it after
        // their version, flags and one more word.
        followed = Child(src, trak, "mdia", &mdia) && Child(src, mdia, "mdhd", &mdhd) &&
                   Field(src, mdhd, 0, &version) && Field(src, mdhd, (version >> 24) == 1 ? 20 : 12, timescale) &&
                   *timescale > 0 && Child(src, mdia, "minf", &minf) && Child(src, minf, "stbl", &stbl) &&
                   (Child(src, stbl, "stsz", &sizes) || Child(src, stbl, "stz2", &sizes)) &&
                   Field(src, sizes, 8, &count);
        *inFragments = followed && count == 0 && !Child(src, trak, "edts", &unused);
        return false;
    });
    return found && followed;
}

// The base decoding time of a track fragment; a file that gives none starts its first fragment at
// 0. False when its 'tfdt' cannot be read.
bool BaseTime(const mp4::ByteSource& src, const mp4::Box& traf, uint64_t* base) {
    mp4::Box tfdt;
    *base = 0;
    if (!Child(src, traf, "tfdt", &tfdt)) return true;
    uint32_t version = 0, hi = 0, lo = 0;
    if (!Field(src, tfdt, 0, &version)) return false;
    if ((version >> 24) == 1 ? !Field(src, tfdt, 4, &hi) || !Field(src, tfdt, 8, &lo) : !Field(src, tfdt, 4, &lo))
        return false;
    *base = uint64_t{hi} << 32 | lo;
    return true;
}

// A track run's flags: the fields it holds, in their order after its sample count (the first two
// once, the rest per sample).
enum RunField : uint32_t {
    kDataOffset = 0x1,
    kFirstSampleFlags = 0x4,
    kSampleDuration = 0x100,
    kSampleSize = 0x200,
    kSampleFlags = 0x400,
    kSampleOffset = 0x800,  // the composition offset
};

// The composition offset of the first sample of a track run, in `offset` (0 where the run gives
// none). False when it cannot be read.
bool FirstOffset(const mp4::ByteSource& src, const mp4::Box& trun, uint32_t head, int64_t* offset) {
    const uint32_t flags = head & 0xffffff;
    *offset = 0;
    if (!(flags & kSampleOffset)) return true;
    uint64_t at = 8;  // after the version, flags and count
    for (RunField before : {kDataOffset, kFirstSampleFlags, kSampleDuration, kSampleSize, kSampleFlags})
        if (flags & before) at += 4;
    uint32_t raw = 0;
    if (!Field(src, trun, at, &raw)) return false;
    // Version 1 gives offsets below zero as well.
    *offset = (head >> 24) == 1 ? int64_t{static_cast<int32_t>(raw)} : int64_t{raw};
    return true;
}

// What a movie fragment box tells of the first sample of `trackId`.
enum class Told { Nothing, Time, Unreadable };

Told FirstInFragment(const mp4::ByteSource& src, const mp4::Box& moof, uint32_t trackId, int64_t* time) {
    Told told = Told::Nothing;
    mp4::forEachBox(src, moof.bodyOffset, moof.end, [&](const mp4::Box& traf) {
        mp4::Box tfhd;
        uint32_t id = 0;
        if (traf.type != mp4::fourcc("traf") || !Child(src, traf, "tfhd", &tfhd) || !Field(src, tfhd, 4, &id) ||
            id != trackId)
            return true;
        uint64_t base = 0;
        if (!BaseTime(src, traf, &base) || base > uint64_t{INT64_MAX / 2}) {
            told = Told::Unreadable;
            return false;
        }
        // The first run that holds a sample.
        mp4::forEachBox(src, traf.bodyOffset, traf.end, [&](const mp4::Box& trun) {
            uint32_t head = 0, count = 0;
            if (trun.type != mp4::fourcc("trun")) return true;
            int64_t offset = 0;
            if (!Field(src, trun, 0, &head) || !Field(src, trun, 4, &count) ||
                (count > 0 && !FirstOffset(src, trun, head, &offset))) {
                told = Told::Unreadable;
                return false;
            }
            if (count == 0) return true;
            *time = static_cast<int64_t>(base) + offset;
            told = Told::Time;
            return false;
        });
        return told == Told::Nothing;
    });
    return told;
}

}  // namespace

bool FirstFragmentSample(const mp4::ByteSource& src, uint32_t trackId, FragmentStart* start) {
    bool movie = false, inFragments = false;
    Told told = Told::Nothing;
    uint32_t timescale = 0;
    int64_t time = 0;
    // The movie box first, then its fragments in order, up to the first that holds the track.
    mp4::forEachBox(src, 0, src.size(), [&](const mp4::Box& box) {
        if (box.type == mp4::fourcc("moov")) {
            movie = true;
            return TrackInFragments(src, box, trackId, &timescale, &inFragments) && inFragments;
        }
        if (box.type == mp4::fourcc("moof") && movie) told = FirstInFragment(src, box, trackId, &time);
        return told == Told::Nothing;
    });
    if (!inFragments || told != Told::Time) return false;
    start->time = time;
    start->timescale = timescale;
    return true;
}

}  // namespace mediaio
