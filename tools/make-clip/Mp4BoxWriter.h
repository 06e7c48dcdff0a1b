// A tiny MP4/QuickTime box writer: big-endian fields appended to a byte vector, boxes opened and
// closed with their 32-bit sizes patched in at close. make-clip writes every box FFmpeg's muxer
// does not (user-data atoms, product tag, metadata tracks, nested containers) with it, and tests
// use it to hand-craft broken files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace makeclip {

class BoxWriter {
public:
    std::vector<uint8_t> bytes;

    void u8(uint32_t v) { bytes.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v) {
        u8(v >> 8);
        u8(v);
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v & 0xFFFF);
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void fourcc(const char* t) { raw(t, 4); }
    void raw(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    void raw(const std::vector<uint8_t>& v) { bytes.insert(bytes.end(), v.begin(), v.end()); }
    void zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
    void text(const std::string& s) { raw(s.data(), s.size()); }

    // Opens a box: returns the offset of its header; close(offset) patches the size.
    size_t open(const char* type) {
        const size_t at = bytes.size();
        u32(0);
        fourcc(type);
        return at;
    }
    size_t openFull(const char* type, uint8_t version, uint32_t flags) {
        const size_t at = open(type);
        u32((static_cast<uint32_t>(version) << 24) | (flags & 0xFFFFFF));
        return at;
    }
    void close(size_t at) { patch32(at, static_cast<uint32_t>(bytes.size() - at)); }

    void patch32(size_t at, uint32_t v) {
        bytes[at] = static_cast<uint8_t>(v >> 24);
        bytes[at + 1] = static_cast<uint8_t>(v >> 16);
        bytes[at + 2] = static_cast<uint8_t>(v >> 8);
        bytes[at + 3] = static_cast<uint8_t>(v);
    }

    // A whole leaf box with the given body.
    void box(const char* type, const std::vector<uint8_t>& body) {
        const size_t at = open(type);
        raw(body);
        close(at);
    }
};

inline uint32_t readBe32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint64_t readBe64(const uint8_t* p) { return (static_cast<uint64_t>(readBe32(p)) << 32) | readBe32(p + 4); }

// One box found in a byte range.
struct BoxSpan {
    char type[5] = {0, 0, 0, 0, 0};
    size_t offset = 0;  // of the header, from the range start
    size_t headerSize = 0;
    size_t size = 0;  // header included
};

// Lists the boxes of a well-formed range (our own or FFmpeg's output); stops at a broken size.
inline std::vector<BoxSpan> listBoxes(const uint8_t* data, size_t size) {
    std::vector<BoxSpan> out;
    size_t at = 0;
    while (at + 8 <= size) {
        BoxSpan b;
        b.offset = at;
        uint64_t s = readBe32(data + at);
        std::memcpy(b.type, data + at + 4, 4);
        b.headerSize = 8;
        if (s == 1) {
            if (at + 16 > size) break;
            s = readBe64(data + at + 8);
            b.headerSize = 16;
        } else if (s == 0) {
            s = size - at;
        }
        if (s < b.headerSize || s > size - at) break;
        b.size = static_cast<size_t>(s);
        out.push_back(b);
        at += b.size;
    }
    return out;
}

}  // namespace makeclip
