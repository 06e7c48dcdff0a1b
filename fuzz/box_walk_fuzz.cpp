// Fuzz target: the bounded MP4 box reader over a recording's bytes, as the importer uses it when
// it opens a clip. The input is a whole file (seeds: make-clip recordings).
//
// Steps per input: read the camera's user-data atoms ('dbpm', 'dbpa', 'dbcm' in 'udta' or the
// item-list form); read the composition offsets of the first tracks and rank their samples as the
// presentation-order table does; walk the whole box tree (containers and 'meta' boxes, to a fixed
// depth); read it as the host programs' probe does (top-level boxes, the movie box's sample tables,
// what a cut-short file holds). Every box handed out must lie inside its parent, every atom value
// must be hex text of a payload within the size limit, and no track holds more samples than it lists.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "RecordingProbe.h"
#include "fuzz_support.h"
#include "importer/Mp4BoxReader.h"
#include "importer/PresentationOrderTable.h"
#include "importer/UserDataAtoms.h"

namespace {

bool isContainer(uint32_t t) {
    using mp4::fourcc;
    for (uint32_t c : {fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("minf"), fourcc("stbl"), fourcc("udta"),
                       fourcc("ilst"), fourcc("edts"), fourcc("dinf"), fourcc("camd"), fourcc("META")})
        if (t == c) return true;
    return false;
}

void walk(const mp4::ByteSource& src, uint64_t begin, uint64_t end, int depth) {
    if (depth > 8) return;
    mp4::forEachBox(src, begin, end, [&](const mp4::Box& b) {
        FUZZ_CHECK(b.offset >= begin && b.offset < b.bodyOffset && b.bodyOffset <= b.end && b.end <= end);
        if (b.type == mp4::fourcc("meta"))
            walk(src, mp4::metaChildrenOffset(src, b), b.end, depth + 1);
        else if (isContainer(b.type))
            walk(src, b.bodyOffset, b.end, depth + 1);
        return true;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mp4::MemoryByteSource src(data, size);

    for (const auto& [key, hex] : readUserDataAtoms(src)) {
        FUZZ_CHECK(key == "dbpm" || key == "dbpa" || key == "dbcm");
        FUZZ_CHECK(hex.size() % 2 == 0 && hex.size() <= 2 * kMaxAtomPayloadBytes);
        for (char c : hex) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }

    for (uint32_t track = 1; track <= 3; ++track) {
        CompositionOffsets offsets;
        if (!readCompositionOffsets(src, track, offsets)) continue;
        // Entries in decode order, 1001 ticks apart, shifted the way the demuxer shifts them.
        std::vector<IndexEntryTiming> entries;
        int64_t dts = 0;
        for (const auto& [position, offset] : offsets.offsetByPosition) {
            entries.push_back({dts, dts + offsets.dtsShift + offset});
            dts += 1001;
        }
        PresentationOrderTable table;
        buildPresentationOrderTable(entries, table);
        FUZZ_CHECK(table.size() <= entries.size());
        int32_t rank = -1;
        if (table.rankFor(static_cast<int32_t>(entries.size()), rank))
            FUZZ_CHECK(table.decodeTimestamps.count(rank) == 1);
    }

    walk(src, 0, src.size(), 0);

    RecordingProbe probe;
    probeBoxes(src, probe);
    for (const TrackSpan& t : probe.tracks) FUZZ_CHECK(t.held <= t.samples && t.framesHeld <= t.samples);
    const HeldMedia held = heldMedia(probe);
    FUZZ_CHECK(held.videoFramesHeld <= held.videoFrames);
    missingMedia(probe, "the input", -1, -1);
    heldBytes(probe);
    return 0;
}
