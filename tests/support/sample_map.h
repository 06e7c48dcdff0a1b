// Where a test recording's boxes and samples lie, read from its bytes by the tests' own walk of
// the boxes and the sample tables (independent of the container reader under test): the tests
// cut, damage or fail the reads of a recording at places found here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace samplemap {

inline uint64_t be(const std::string& b, uint64_t at, int bytes) {
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v = v << 8 | static_cast<uint8_t>(b[at + k]);
    return v;
}

struct Box {
    std::string type;
    uint64_t offset = 0, size = 0, header = 8;
    uint64_t body() const { return offset + header; }
    uint64_t end() const { return offset + size; }
};

inline std::vector<Box> boxesIn(const std::string& b, uint64_t begin, uint64_t end) {
    std::vector<Box> found;
    for (uint64_t at = begin; at + 8 <= end;) {
        Box x{b.substr(at + 4, 4), at, be(b, at, 4), 8};
        if (x.size == 1) x.size = be(b, at + 8, 8), x.header = 16;
        if (x.size < x.header || x.size > end - at) break;
        found.push_back(x);
        at += x.size;
    }
    return found;
}

inline Box childOf(const std::string& b, const Box& parent, const std::string& type) {
    for (const Box& x : boxesIn(b, parent.body(), parent.end()))
        if (x.type == type) return x;
    return Box{};
}

// The track boxes of the movie box.
inline std::vector<Box> tracksOf(const std::string& b) {
    Box moov;
    for (const Box& x : boxesIn(b, 0, b.size()))
        if (x.type == "moov") moov = x;
    std::vector<Box> tracks;
    for (const Box& x : boxesIn(b, moov.body(), moov.end()))
        if (x.type == "trak") tracks.push_back(x);
    return tracks;
}

// Where the samples of each kind of track lie: [start, end) of every sample, from the sample tables
// (camera: the first camera-data track; other: the tracks the import does not read).
struct Samples {
    std::vector<std::pair<uint64_t, uint64_t>> video, audio, camera, other;
};

inline Samples samplesOf(const std::string& b) {
    Samples s;
    for (const Box& trak : tracksOf(b)) {
        const Box mdia = childOf(b, trak, "mdia");
        const Box stbl = childOf(b, childOf(b, mdia, "minf"), "stbl");
        const std::string handler = b.substr(childOf(b, mdia, "hdlr").body() + 8, 4);
        const std::string entry = b.substr(childOf(b, stbl, "stsd").body() + 12, 4);
        // The camera's motion comes from the first camera-data track; later ones are left out.
        const bool camera = entry == "zvqa" || entry == "kpwe";
        auto& out = camera && s.camera.empty() ? s.camera
                    : handler == "vide"        ? s.video
                    : handler == "soun"        ? s.audio
                                               : s.other;
        const Box stsz = childOf(b, stbl, "stsz"), stsc = childOf(b, stbl, "stsc");
        Box stco = childOf(b, stbl, "stco");
        const int offsetBytes = stco.type.empty() ? 8 : 4;
        if (stco.type.empty()) stco = childOf(b, stbl, "co64");
        const uint64_t fixed = be(b, stsz.body() + 4, 4), count = be(b, stsz.body() + 8, 4);
        const uint64_t runs = be(b, stsc.body() + 4, 4), chunks = be(b, stco.body() + 4, 4);
        uint64_t sample = 0;
        for (uint64_t c = 0, run = 0; c < chunks; ++c) {
            while (run + 1 < runs && be(b, stsc.body() + 8 + (run + 1) * 12, 4) <= c + 1) ++run;
            uint64_t at = be(b, stco.body() + 8 + c * offsetBytes, offsetBytes);
            for (uint64_t k = be(b, stsc.body() + 8 + run * 12 + 4, 4); k > 0 && sample < count; --k, ++sample) {
                const uint64_t size = fixed ? fixed : be(b, stsz.body() + 12 + sample * 4, 4);
                out.push_back({at, at + size});
                at += size;
            }
        }
    }
    return s;
}

// Gives every picture of the video tracks a duration of `ticks` (each entry of their sample-to-time
// tables) and makes their edit lists free boxes, which would otherwise keep the first picture
// alone: the streams keep their pictures and get the frame rate timescale / ticks.
inline void setVideoFrameDuration(std::string& b, uint32_t ticks) {
    for (const Box& trak : tracksOf(b)) {
        const Box mdia = childOf(b, trak, "mdia");
        if (b.substr(childOf(b, mdia, "hdlr").body() + 8, 4) != "vide") continue;
        const Box stts = childOf(b, childOf(b, childOf(b, mdia, "minf"), "stbl"), "stts");
        for (uint64_t e = 0, entries = be(b, stts.body() + 4, 4); e < entries; ++e)
            for (int k = 0; k < 4; ++k) b[stts.body() + 8 + e * 8 + 4 + k] = static_cast<char>(ticks >> (24 - 8 * k));
        const Box edts = childOf(b, trak, "edts");
        if (!edts.type.empty()) b.replace(edts.offset + 4, 4, "free");
    }
}

}  // namespace samplemap
