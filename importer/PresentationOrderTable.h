// The presentation-order sample table of a video stream: rank in presentation order -> decode
// timestamp (and presentation timestamp) of that sample.
//
// The host asks for frames by index, frame n being the n-th picture in presentation order. The
// demuxer's index holds each sample's decode timestamp and file position, not its presentation
// time, so the ranks are computed here: the composition offsets are read from the track's own
// sample tables ('stsz'/'stz2', 'stsc', 'stco'/'co64', 'ctts', through the bounded box reader),
// each index entry is matched to its sample by file position, its presentation time is the
// entry's timestamp plus the demuxer's shift for negative offsets plus the sample's offset (what
// the demuxer gives its packets), and the entries are sorted by that time. Entries the demuxer
// marks as discarded (outside the edit list) are not presented and get no rank.
//
// The decode timestamp is what a backward seek to the sample needs; the presentation timestamp
// is what a decoded picture of that sample carries, so the decoder recognises the picture of
// rank n by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

struct AVFormatContext;

namespace mp4 {
class ByteSource;
}

struct PresentationOrderTable {
    std::map<int32_t, int64_t> decodeTimestamps;        // rank -> decode timestamp (stream time base)
    std::map<int32_t, int64_t> presentationTimestamps;  // rank -> presentation timestamp
    std::map<int64_t, int32_t> rankOfPresentation;      // presentation timestamp -> rank

    size_t size() const { return decodeTimestamps.size(); }
    void clear() {
        decodeTimestamps.clear();
        presentationTimestamps.clear();
        rankOfPresentation.clear();
    }
    // The rank used for request n: n itself below the table size, the last rank beyond it; a
    // rank missing from the table falls back to the nearest rank below it (or the first).
    // False only for an empty table.
    bool rankFor(int32_t n, int32_t& rank) const;
};

// One index entry: decode timestamp and presentation timestamp (same time base).
struct IndexEntryTiming {
    int64_t dts = 0;
    int64_t pts = 0;
};

// Builds the table from entries in index (decode) order: entries sorted by presentation time get
// ranks 0, 1, ...; the first entry in index order wins a repeated rank.
void buildPresentationOrderTable(const std::vector<IndexEntryTiming>& entries, PresentationOrderTable& table);

// Per-sample composition data of a track read from its sample tables: file offset -> offset of
// presentation from decode time, and the demuxer's shift for negative offsets.
struct CompositionOffsets {
    std::map<int64_t, int32_t> offsetByPosition;
    int64_t dtsShift = 0;
    bool hasCtts = false;
};

// Reads the composition offsets of the track with the given id. False when the track or its
// sample tables cannot be read (the caller then treats every offset as 0).
bool readCompositionOffsets(const mp4::ByteSource& src, uint32_t trackId, CompositionOffsets& out);

// Builds the table of a stream of an opened container (its index, its track's sample tables read
// from the file the container was opened from). Returns the number of ranks; 0 (empty table) when
// the stream has no readable MP4 sample tables (another container, movie fragments); AVERROR of
// the errno when the file's second open failed (refusedBySystem: a descriptor under `ulimit -n`,
// memory; failedRead: a card that fails, the file taken away), where a table without its offsets
// would put B-frames out of order.
int buildPresentationOrderTable(AVFormatContext* formatContext, int streamIndex, PresentationOrderTable& table);
