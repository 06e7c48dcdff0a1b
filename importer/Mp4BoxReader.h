// Bounded reading of MP4/QuickTime boxes straight from a recording, beside FFmpeg's demuxer.
//
// The importer reads a few things the stock demuxer does not expose (the camera's user-data
// atoms, the composition offsets of the sample tables). Those files come from outside, so every
// box is checked against its parent and the end of the file before anything is read: a box whose
// size is below its header (sizes 2 to 7, or a 64-bit size below 16) or that runs past its parent
// ends the walk of that level; size 0 means "to the end of the parent". Reads go through a
// `ByteSource` (a file read with pread, or a memory range) so the demuxer's own position is never
// disturbed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mp4 {

constexpr uint32_t fourcc(const char (&t)[5]) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(t[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(t[3]));
}

// A read of a recording that failed (a card that fails to read) or found the file shorter than
// when it was opened (it was cut or written over while it was read), anywhere in the process: the
// container reader notes its own, and the decoders and the metadata reader note FFmpeg's. What
// was read of such a file is not the recording, and the importer's answers say so.
// The count on the calling thread alone tells whether a step of its own met one.
void noteReadFailure();
uint64_t readFailuresNoted();
uint64_t readFailuresNotedOnThisThread();

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Reads exactly n bytes at offset; false when the range is not inside the source.
    virtual bool read(uint64_t offset, void* out, size_t n) const = 0;

    bool readU16(uint64_t offset, uint32_t& v) const;
    bool readU32(uint64_t offset, uint32_t& v) const;
    bool readU64(uint64_t offset, uint64_t& v) const;
};

class FileByteSource : public ByteSource {
public:
    explicit FileByteSource(const char* path);
    ~FileByteSource() override;
    FileByteSource(const FileByteSource&) = delete;
    FileByteSource& operator=(const FileByteSource&) = delete;
    bool isOpen() const { return fd_ >= 0; }
    // The errno of an open that failed (EMFILE with no descriptor left, ENOENT, ...), 0 when the
    // file is open; ENOTSUP for a path that names no regular file (a folder, a pipe).
    int openError() const { return openError_; }
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void* out, size_t n) const override;
    // The errno of the first read that failed (a card that fails to read, EIO), or that found the
    // file shorter than it was when opened (EIO too: the file changed under the reader); 0 when
    // none has. A walk that stopped at such a read saw a file other than the recording is.
    int readError() const { return readError_; }

private:
    int fd_ = -1;
    int openError_ = 0;
    uint64_t size_ = 0;
    mutable int readError_ = 0;
};

class MemoryByteSource : public ByteSource {
public:
    MemoryByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void* out, size_t n) const override;

private:
    const uint8_t* data_;
    size_t size_;
};

struct Box {
    uint32_t type = 0;
    uint64_t offset = 0;      // of the header
    uint64_t bodyOffset = 0;  // first byte after the header
    uint64_t end = 0;         // one past the last byte
    uint64_t bodySize() const { return end - bodyOffset; }
};

// Calls fn for every box in [begin, end) in order; fn returns false to stop early. Returns false
// when a broken box size stopped the walk, true otherwise.
bool forEachBox(const ByteSource& src, uint64_t begin, uint64_t end, const std::function<bool(const Box&)>& fn);

// The first child of the given type inside [begin, end); false when there is none.
bool findChild(const ByteSource& src, uint64_t begin, uint64_t end, uint32_t type, Box& out);

// Where the children of a 'meta' box start: QuickTime writes them right after the header, MP4
// puts a version/flags word first. Tells them apart by looking for the 'hdlr' child.
uint64_t metaChildrenOffset(const ByteSource& src, const Box& meta);

}  // namespace mp4
