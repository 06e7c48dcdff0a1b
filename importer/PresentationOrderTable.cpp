// Presentation-order sample table (see PresentationOrderTable.h).
#include "PresentationOrderTable.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <numeric>

#include "Mp4BoxReader.h"
#include "UserDataAtoms.h"
#include "log/log.h"

namespace {

using mp4::Box;
using mp4::fourcc;

// Sample tables above this size are not read (a 10-hour 60 fps clip needs a few megabytes).
constexpr uint64_t kMaxTableBytes = 256ull << 20;

// Reads a box's whole body into out. Bodies larger than kMaxTableBytes are refused before any
// allocation. An empty body succeeds without a read. A false return makes every caller give up on
// the whole track.
bool readBody(const mp4::ByteSource& src, const Box& b, std::vector<uint8_t>& out) {
    if (b.bodySize() > kMaxTableBytes) return false;
    out.resize(b.bodySize());
    return out.empty() || src.read(b.bodyOffset, out.data(), out.size());
}

// Reads a big-endian 32-bit value, the byte order of every MP4 box field. Each caller checks the
// body size first, so p always has four readable bytes.
uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

bool PresentationOrderTable::rankFor(int32_t n, int32_t& rank) const {
    if (decodeTimestamps.empty()) return false;
    const int32_t count = static_cast<int32_t>(decodeTimestamps.size());
    // Requests are clamped to 0..count-1. With 5 ranks, n = -3 asks for rank 0 and n = 9 asks for
    // rank 4.
    const int32_t wanted = n < 0 ? 0 : (n < count ? n : count - 1);
    // upper_bound finds the first rank above wanted, so its predecessor is the greatest rank not
    // above it. With ranks {0, 1, 3} and wanted 2, it finds 3 and answers 1. When every rank is
    // above wanted, the first rank is taken.
    auto it = decodeTimestamps.upper_bound(wanted);
    if (it == decodeTimestamps.begin()) {
        rank = it->first;
        return true;
    }
    rank = std::prev(it)->first;
    return true;
}

void buildPresentationOrderTable(const std::vector<IndexEntryTiming>& entries, PresentationOrderTable& table) {
    table.clear();
    // Sorts the index positions by presentation time; a position's place in that order is its
    // rank. For example, pts 1, 4, 2, 3 in decode order give order 0, 2, 3, 1 and rankOf 0, 3, 1,
    // 2.
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    // std::sort is not stable, so entries with equal pts get ranks in an unspecified relative
    // order.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entries[a].pts < entries[b].pts; });
    std::vector<int32_t> rankOf(entries.size());
    for (size_t k = 0; k < order.size(); ++k) rankOf[order[k]] = static_cast<int32_t>(k);
    for (size_t i = 0; i < entries.size(); ++i) {
        // rankOf is a permutation of 0..n-1, so every emplace into decodeTimestamps inserts. For a
        // repeated presentation timestamp, rankOfPresentation keeps the rank of the first such
        // entry in index order.
        if (table.decodeTimestamps.emplace(rankOf[i], entries[i].dts).second) {
            table.presentationTimestamps.emplace(rankOf[i], entries[i].pts);
            table.rankOfPresentation.emplace(entries[i].pts, rankOf[i]);
        }
    }
}

bool readCompositionOffsets(const mp4::ByteSource& src, uint32_t trackId, CompositionOffsets& out) {
    // out is reset first, so a false return leaves no stale offsets, shift or ctts flag.
    out = CompositionOffsets{};
    Box moov;
    // Only a top-level moov is searched. A file without one fails here.
    if (!mp4::findChild(src, 0, src.size(), fourcc("moov"), moov)) return false;
    Box stbl;
    bool found = false;
    mp4::forEachBox(src, moov.bodyOffset, moov.end, [&](const Box& trak) {
        if (trak.type != fourcc("trak")) return true;
        Box tkhd;
        // A tkhd body under 24 bytes cannot hold the track id at either offset, so that track is
        // skipped.
        if (!mp4::findChild(src, trak.bodyOffset, trak.end, fourcc("tkhd"), tkhd) || tkhd.bodySize() < 24) return true;
        uint32_t versionFlags = 0, id = 0;
        src.readU32(tkhd.bodyOffset, versionFlags);
        // Version 1 of tkhd stores 64-bit creation and modification times, which moves the track
        // id from body offset 12 to offset 20.
        src.readU32(tkhd.bodyOffset + ((versionFlags >> 24) == 1 ? 20 : 12), id);
        if (id != trackId) return true;
        Box mdia, minf;
        found = mp4::findChild(src, trak.bodyOffset, trak.end, fourcc("mdia"), mdia) &&
                mp4::findChild(src, mdia.bodyOffset, mdia.end, fourcc("minf"), minf) &&
                mp4::findChild(src, minf.bodyOffset, minf.end, fourcc("stbl"), stbl);
        // The lambda answers false for the track whose id matches and true for every other box.
        // found therefore reflects only that track's mdia/minf/stbl chain.
        return false;
    });
    if (!found) return false;

    std::vector<uint8_t> body;
    Box b;
    // Sample sizes.
    std::vector<uint32_t> sizes;
    if (mp4::findChild(src, stbl.bodyOffset, stbl.end, fourcc("stsz"), b)) {
        if (!readBody(src, b, body) || body.size() < 12) return false;
        // The stsz body holds version/flags, a constant size and the sample count. Per-sample
        // sizes follow only when the constant is 0.
        const uint32_t constant = be32(&body[4]), count = be32(&body[8]);
        if (constant) {
            // Every sample lies in the file: a count beyond that is a broken table.
            if (static_cast<uint64_t>(count) * constant > src.size()) return false;
            sizes.assign(count, constant);
        } else {
            // The listed sizes must fit in the body read: 12 header bytes plus 4 bytes per sample.
            if (count > (body.size() - 12) / 4) return false;
            sizes.resize(count);
            for (uint32_t i = 0; i < count; ++i) sizes[i] = be32(&body[12 + 4 * i]);
        }
    } else if (mp4::findChild(src, stbl.bodyOffset, stbl.end, fourcc("stz2"), b)) {
        if (!readBody(src, b, body) || body.size() < 12) return false;
        // stz2 keeps its field width, in bits, in the last byte of the reserved word. The check
        // requires count × field bits to fit in the bytes after the 12-byte header.
        const uint32_t field = body[7], count = be32(&body[8]);
        if ((field != 4 && field != 8 && field != 16) || static_cast<uint64_t>(count) * field > (body.size() - 12) * 8)
            return false;
        sizes.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* p = &body[12];
            // With 4-bit fields, two sizes share a byte, high nibble first. A byte 0x35 gives an
            // even-numbered sample size 3 and the next sample size 5.
            if (field == 16)
                sizes[i] = (static_cast<uint32_t>(p[2 * i]) << 8) | p[2 * i + 1];
            else if (field == 8)
                sizes[i] = p[i];
            else
                sizes[i] = (i & 1) ? (p[i / 2] & 15) : (p[i / 2] >> 4);
        }
    } else {
        return false;
    }
    if (sizes.empty()) return false;  // samples only in movie fragments: no tables to rank by

    // Chunk offsets.
    std::vector<uint64_t> chunks;
    // co64 is looked for first, so a table that has both uses the 64-bit offsets.
    const bool co64 = mp4::findChild(src, stbl.bodyOffset, stbl.end, fourcc("co64"), b);
    if (co64 || mp4::findChild(src, stbl.bodyOffset, stbl.end, fourcc("stco"), b)) {
        if (!readBody(src, b, body) || body.size() < 8) return false;
        const uint32_t count = be32(&body[4]);
        const size_t width = co64 ? 8 : 4;
        // The entries must fit after the 8-byte header, at 4 or 8 bytes each.
        if (count > (body.size() - 8) / width) return false;
        chunks.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* p = &body[8 + width * i];
            chunks[i] = co64 ? (static_cast<uint64_t>(be32(p)) << 32) | be32(p + 4) : be32(p);
        }
    } else {
        return false;
    }

    // Sample-to-chunk runs: walk the chunks and give every sample its file position.
    if (!mp4::findChild(src, stbl.bodyOffset, stbl.end, fourcc("stsc"), b) || !readBody(src, b, body) ||
        body.size() < 8)
        return false;
    // Each stsc run is 12 bytes: the first chunk (1-based), the samples per chunk, and a
    // description index that is not used here.
    const uint32_t runs = be32(&body[4]);
    if (runs > (body.size() - 8) / 12) return false;
    std::vector<int64_t> positions;
    positions.reserve(sizes.size());
    size_t sample = 0;
    for (uint32_t r = 0; r < runs && sample < sizes.size(); ++r) {
        const uint32_t firstChunk = be32(&body[8 + 12 * r]);
        const uint32_t perChunk = be32(&body[8 + 12 * r + 4]);
        // The last run extends through the last chunk, which is why its end is chunks.size() + 1.
        // A run that starts at chunk 0 or comes before the previous one is refused.
        const uint32_t nextFirst =
            r + 1 < runs ? be32(&body[8 + 12 * (r + 1)]) : static_cast<uint32_t>(chunks.size()) + 1;
        if (firstChunk < 1 || nextFirst < firstChunk) return false;
        // Within a chunk, samples lie back to back from the chunk's offset. A chunk at 1000 with
        // sizes 10, 20, 30 gives positions 1000, 1010, 1030. The loops stop when the samples run
        // out, so positions is shorter than sizes when the runs cover fewer samples.
        for (uint32_t c = firstChunk; c < nextFirst && c <= chunks.size() && sample < sizes.size(); ++c) {
            uint64_t pos = chunks[c - 1];
            for (uint32_t k = 0; k < perChunk && sample < sizes.size(); ++k, ++sample) {
                positions.push_back(static_cast<int64_t>(pos));
                pos += sizes[sample];
            }
        }
    }

    // Composition offsets, run-length coded (read as signed, as the demuxer does).
    std::vector<int32_t> offsets(positions.size(), 0);
    // Without ctts, every offset and dtsShift stay 0.
    if (mp4::findChild(src, stbl.bodyOffset, stbl.end, fourcc("ctts"), b)) {
        if (!readBody(src, b, body) || body.size() < 8) return false;
        const uint32_t count = be32(&body[4]);
        if (count > (body.size() - 8) / 8) return false;
        out.hasCtts = true;
        size_t s = 0;
        // minOffset starts at 0, so dtsShift is never negative. Offsets -2, 0, 3 give a shift of
        // 2; all non-negative offsets give 0.
        int32_t minOffset = 0;
        for (uint32_t i = 0; i < count && s < offsets.size(); ++i) {
            const uint32_t n = be32(&body[8 + 8 * i]);
            const int32_t off = static_cast<int32_t>(be32(&body[8 + 8 * i + 4]));
            minOffset = std::min(minOffset, off);
            // Samples past the runs keep offset 0. Runs that go past the last sample are cut off
            // there.
            for (uint32_t k = 0; k < n && s < offsets.size(); ++k) offsets[s++] = off;
        }
        out.dtsShift = -static_cast<int64_t>(minOffset);
    }
    // If two samples share a file position, emplace keeps the first one.
    for (size_t i = 0; i < positions.size(); ++i) out.offsetByPosition.emplace(positions[i], offsets[i]);
    return true;
}

int buildPresentationOrderTable(AVFormatContext* formatContext, int streamIndex, PresentationOrderTable& table) {
    table.clear();
    // A missing context or an out-of-range stream index gives an empty table and 0, not an error.
    if (!formatContext || streamIndex < 0 || streamIndex >= static_cast<int>(formatContext->nb_streams)) return 0;
    AVStream* st = formatContext->streams[streamIndex];
    CompositionOffsets comp;
    bool haveComp = false;
    // A context with no url has no file to open again, so haveComp stays false and no table is
    // built.
    if (formatContext->url && formatContext->url[0]) {
        // The file was opened a moment before: a second open that fails is the system's doing (a
        // descriptor short, a card that fails, the file taken away), and a table without its
        // offsets would put B-frames out of order.
        const mp4::FileByteSource src(formatContext->url);
        // AVERROR turns the positive errno into a negative libavformat error code, which callers
        // tell apart from a rank count.
        if (src.openError() != 0) return AVERROR(src.openError());
        // The stream id is taken as the MP4 track id. An id of 0 or below skips the read.
        haveComp = st->id > 0 && readCompositionOffsets(src, static_cast<uint32_t>(st->id), comp);
    }
    if (!haveComp) {
        // Not an MP4 sample table (another container, fragments): its index may hold only key
        // frames, so ranks from it would be wrong. No table; the decoder goes by nominal times.
        vlog(24, "[PLUGIN-IMPORT][%d][%s] no sample tables for stream %d, no presentation-order table\n",
             pano_log::gettid(), __func__, streamIndex);
        return 0;
    }

    const int count = avformat_index_get_entries_count(st);
    std::vector<IndexEntryTiming> entries;
    entries.reserve(count > 0 ? count : 0);
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        // Null or discarded entries get no timing, and so no rank.
        if (!e || (e->flags & AVINDEX_DISCARD_FRAME)) continue;
        IndexEntryTiming t;
        t.dts = e->timestamp;
        auto it = comp.offsetByPosition.find(e->pos);
        // For example, timestamp 1000 with shift 2 and offset 3 gives pts 1005. An entry whose
        // position matches no sample gets the shift alone.
        t.pts = e->timestamp + comp.dtsShift + (it != comp.offsetByPosition.end() ? it->second : 0);
        entries.push_back(t);
    }
    buildPresentationOrderTable(entries, table);
    return static_cast<int>(table.size());
}
