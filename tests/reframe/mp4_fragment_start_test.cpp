// Where an MP4's boxes put the first fragment sample of a track, case by case: each row is a file
// built box by box as the MP4 standard lays it out (a movie box naming the track, then movie
// fragments), and the composition time its first sample has by the standard's rule (the fragment's
// base decoding time plus the sample's composition offset), or none where the track's first sample
// is not in a fragment or the boxes cannot be followed.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Mp4FragmentStart.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void Put64(Bytes& b, uint64_t v) {
    Put32(b, static_cast<uint32_t>(v >> 32));
    Put32(b, static_cast<uint32_t>(v));
}
Bytes Box(const char (&type)[5], const std::vector<Bytes>& parts) {
    Bytes body;
    for (const Bytes& p : parts) body.insert(body.end(), p.begin(), p.end());
    Bytes b;
    Put32(b, static_cast<uint32_t>(body.size() + 8));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes Words(std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words) Put32(b, w);
    return b;
}

constexpr uint32_t kTimescale = 12800;

struct Track {
    uint32_t id = 1;
    uint32_t samplesInIndex = 0;  // samples its movie box lists
    bool editList = false;
    int tkhdVersion = 0;
};

Bytes Trak(const Track& t) {
    Bytes tkhd = t.tkhdVersion == 1 ? Words({1u << 24, 0, 0, 0, 0, t.id, 0, 0, 0}) : Words({0, 0, 0, t.id, 0, 0});
    Bytes stsz = Words({0, 0, t.samplesInIndex});
    for (uint32_t i = 0; i < t.samplesInIndex; ++i) Put32(stsz, 100);
    std::vector<Bytes> parts = {Box("tkhd", {tkhd})};
    if (t.editList) parts.push_back(Box("edts", {Box("elst", {Words({0, 1, 1000, 1024, 1 << 16})})}));
    parts.push_back(Box("mdia", {Box("mdhd", {Words({0, 0, 0, kTimescale, 0, 0})}),
                                 Box("minf", {Box("stbl", {Box("stsz", {stsz})})})}));
    return Box("trak", parts);
}

// A track run: its version and flags, and per sample the composition offset (the other fields
// the flags name hold 0).
struct Run {
    uint32_t version = 1, flags = 0xf01;
    std::vector<uint32_t> offsets;
    bool cutAfterCount = false;  // the box ends after its sample count
};

Bytes Trun(const Run& r) {
    Bytes b = Words({r.version << 24 | r.flags, static_cast<uint32_t>(r.offsets.size())});
    if (r.cutAfterCount) return Box("trun", {b});
    if (r.flags & 0x1) Put32(b, 0);
    if (r.flags & 0x4) Put32(b, 0);
    for (uint32_t offset : r.offsets) {
        for (uint32_t field : {0x100u, 0x200u, 0x400u})
            if (r.flags & field) Put32(b, 0);
        if (r.flags & 0x800) Put32(b, offset);
    }
    return Box("trun", {b});
}

struct Fragment {
    uint32_t track = 1;
    int tfdtVersion = 1;  // -1: no 'tfdt'
    uint64_t base = 0;
    std::vector<Run> runs;
};

Bytes Traf(const Fragment& f) {
    std::vector<Bytes> parts = {Box("tfhd", {Words({0x20000, f.track})})};
    if (f.tfdtVersion == 1) {
        Bytes t = Words({1u << 24});
        Put64(t, f.base);
        parts.push_back(Box("tfdt", {t}));
    } else if (f.tfdtVersion == 0) {
        parts.push_back(Box("tfdt", {Words({0, static_cast<uint32_t>(f.base)})}));
    }
    for (const Run& r : f.runs) parts.push_back(Trun(r));
    return Box("traf", parts);
}

constexpr uint32_t kBelow(int32_t v) { return static_cast<uint32_t>(v); }

TEST(Mp4FragmentStart, TheFirstSampleOfTheTrackInItsFragments) {
    struct Case {
        std::string name;
        std::vector<Track> tracks;
        std::vector<std::vector<Fragment>> moofs;  // the fragments of each movie fragment box
        std::optional<int64_t> time;               // the first sample's composition time, if told
    };
    const Track video;
    const Case cases[] = {
        {"CMAF: the first offset 0, the next below zero", {video}, {{{1, 1, 0, {{1, 0xf01, {0, kBelow(-512)}}}}}}, 0},
        {"a base time and an offset below zero", {video}, {{{1, 0, 1000, {{1, 0x800, {kBelow(-512), 0}}}}}}, 488},
        {"version 0 runs give offsets above zero only",
         {video},
         {{{1, 1, 0, {{0, 0xa00, {0xfffffe00u}}}}}},
         int64_t{0xfffffe00u}},
        {"no base time: the first fragment starts at 0", {video}, {{{1, -1, 0, {{1, 0x800, {1024}}}}}}, 1024},
        {"a 64-bit base time", {video}, {{{1, 1, uint64_t{1} << 33, {{1, 0x805, {512}}}}}}, (int64_t{1} << 33) + 512},
        {"no offsets in the run", {video}, {{{1, 1, 2048, {{1, 0x301, {7, 7}}}}}}, 2048},
        {"an empty run first", {video}, {{{1, 1, 100, {{1, 0x800, {}}, {1, 0x800, {512}}}}}}, 612},
        {"the track's fragment after another track's",
         {video, Track{2}},
         {{{2, 1, 0, {{1, 0x800, {99}}}}, {1, 1, 0, {{1, 0x800, {256}}}}}},
         256},
        {"the track first in a later fragment box",
         {video, Track{2}},
         {{{2, 1, 0, {{1, 0x800, {99}}}}}, {{1, 1, 0, {{1, 0x800, {kBelow(-1024)}}}}}},
         -1024},
        {"a track header of version 1", {Track{1, 0, false, 1}}, {{{1, 1, 0, {{1, 0x800, {512}}}}}}, 512},
        {"the first samples in the movie box", {Track{1, 3}}, {{{1, 1, 0, {{1, 0x800, {512}}}}}}, std::nullopt},
        {"an edit list", {Track{1, 0, true}}, {{{1, 1, 0, {{1, 0x800, {512}}}}}}, std::nullopt},
        {"no such track", {Track{2}}, {{{2, 1, 0, {{1, 0x800, {512}}}}}}, std::nullopt},
        {"no fragment of the track", {video, Track{2}}, {{{2, 1, 0, {{1, 0x800, {512}}}}}}, std::nullopt},
        {"a run cut after its count", {video}, {{{1, 1, 0, {{1, 0x800, {512}, true}}}}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> traks;
        for (const Track& t : c.tracks) traks.push_back(Trak(t));
        Bytes file = Box("ftyp", {Words({0x69736f6d, 0})});
        const Bytes moov = Box("moov", traks);
        file.insert(file.end(), moov.begin(), moov.end());
        for (const auto& fragments : c.moofs) {
            std::vector<Bytes> parts = {Box("mfhd", {Words({0, 1})})};
            for (const Fragment& f : fragments) parts.push_back(Traf(f));
            const Bytes moof = Box("moof", parts), mdat = Box("mdat", {Words({0})});
            file.insert(file.end(), moof.begin(), moof.end());
            file.insert(file.end(), mdat.begin(), mdat.end());
        }
        const mp4::MemoryByteSource src(file.data(), file.size());
        mediaio::FragmentStart start;
        const bool told = mediaio::FirstFragmentSample(src, 1, &start);
        ASSERT_EQ(told, c.time.has_value());
        if (told) {
            EXPECT_EQ(start.time, *c.time);
            EXPECT_EQ(start.timescale, kTimescale);
        }
    }
}

}  // namespace
