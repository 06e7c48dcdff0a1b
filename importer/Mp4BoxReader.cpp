// Bounded MP4 box walking over files and memory (see Mp4BoxReader.h).
#include "Mp4BoxReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "EarlyEnd.h"

namespace mp4 {

namespace {
// Process-wide tally; relaxed order suffices as it orders no other data.
std::atomic<uint64_t> gReadFailures{0};
// Per-thread tally, so a thread can tell its own failures from those of other threads.
thread_local uint64_t tReadFailures = 0;
}  // namespace

void noteReadFailure() {
    gReadFailures.fetch_add(1, std::memory_order_relaxed);
    ++tReadFailures;
}
uint64_t readFailuresNoted() { return gReadFailures.load(std::memory_order_relaxed); }
uint64_t readFailuresNotedOnThisThread() { return tReadFailures; }

bool ByteSource::readU16(uint64_t offset, uint32_t& v) const {
    uint8_t b[2];
    if (!read(offset, b, 2)) return false;
    v = (static_cast<uint32_t>(b[0]) << 8) | b[1];
    return true;
}

bool ByteSource::readU32(uint64_t offset, uint32_t& v) const {
    uint8_t b[4];
    if (!read(offset, b, 4)) return false;
    v = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) | (static_cast<uint32_t>(b[2]) << 8) |
        b[3];
    return true;
}

bool ByteSource::readU64(uint64_t offset, uint64_t& v) const {
    uint32_t hi, lo;
    if (!readU32(offset, hi) || !readU32(offset + 4, lo)) return false;
    v = (static_cast<uint64_t>(hi) << 32) | lo;
    return true;
}

FileByteSource::FileByteSource(const char* path) {
    // Every failure leaves fd_ at -1 and size_ at 0, so each later read returns false.
    if (!path) {
        openError_ = ENOENT;
        return;
    }
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        openError_ = errno;
        return;
    }
    struct stat st;
    // Only regular files are kept; the descriptor of anything else is closed here.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        openError_ = ENOTSUP;
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // The size seen now bounds every read; a file that shrinks later shows up as an early end.
    size_ = static_cast<uint64_t>(st.st_size);
}

FileByteSource::~FileByteSource() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileByteSource::read(uint64_t offset, void* out, size_t n) const {
    // Written as n > size_ - offset so that offset + n cannot overflow.
    if (fd_ < 0 || offset > size_ || n > size_ - offset) return false;
    uint8_t* p = static_cast<uint8_t*>(out);
    // No bytes where the file held them when opened: a card's driver may answer so and hand them
    // out at the next read (EarlyEnd.h); an end that stays is the file cut, or a card that fails.
    int endsLeft = kEarlyEndRetries;
    while (n > 0) {
        const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // An end of data short of that size is retried up to kEarlyEndRetries times; EINTR retries
        // do not count against them.
        if (got == 0 && endsLeft-- > 0) continue;
        if (got <= 0) {
            // Only the first failure's errno is kept; an end that persists reports EIO.
            if (readError_ == 0) readError_ = got < 0 ? errno : EIO;
            noteReadFailure();
            return false;
        }
        p += got;
        offset += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool MemoryByteSource::read(uint64_t offset, void* out, size_t n) const {
    // n of 0 at an offset equal to the size succeeds without touching out.
    if (offset > size_ || n > size_ - offset) return false;
    if (n) std::memcpy(out, data_ + offset, n);
    return true;
}

bool forEachBox(const ByteSource& src, uint64_t begin, uint64_t end, const std::function<bool(const Box&)>& fn) {
    if (end > src.size()) end = src.size();
    uint64_t at = begin;
    while (at < end) {
        // Fewer than 8 bytes cannot hold a size and a type.
        if (end - at < 8) return false;  // trailing bytes that cannot hold a header
        uint32_t size32, type;
        if (!src.readU32(at, size32) || !src.readU32(at + 4, type)) return false;
        Box box;
        box.type = type;
        box.offset = at;
        uint64_t size = size32;
        uint64_t header = 8;
        // Size 1 means a 64-bit size follows the type (a 16-byte header); size 0 runs the box to
        // the end of the range.
        if (size32 == 1) {
            if (end - at < 16 || !src.readU64(at + 8, size)) return false;
            header = 16;
        } else if (size32 == 0) {
            size = end - at;
        }
        // Example: a size of 5 is below its 8-byte header and stops the walk with false. Since
        // size is then at least 8, at always advances and the loop ends.
        if (size < header || size > end - at) return false;
        box.bodyOffset = at + header;
        box.end = at + size;
        // A stop asked for by fn is not a broken box, so the walk reports true.
        if (!fn(box)) return true;
        at = box.end;
    }
    return true;
}

bool findChild(const ByteSource& src, uint64_t begin, uint64_t end, uint32_t type, Box& out) {
    bool found = false;
    // A broken size before any match just gives false, the same as no match.
    forEachBox(src, begin, end, [&](const Box& b) {
        if (b.type != type) return true;
        out = b;
        found = true;
        return false;
    });
    return found;
}

uint64_t metaChildrenOffset(const ByteSource& src, const Box& meta) {
    uint32_t type = 0;
    // QuickTime's first child, hdlr, has its type at bodyOffset + 4; in MP4 those bytes follow the
    // version/flags word instead.
    if (meta.bodySize() >= 8 && src.readU32(meta.bodyOffset + 4, type) && type == fourcc("hdlr"))
        return meta.bodyOffset;
    // A body under 4 bytes gives meta.end, an empty child range.
    return meta.bodySize() >= 4 ? meta.bodyOffset + 4 : meta.end;
}

}  // namespace mp4
