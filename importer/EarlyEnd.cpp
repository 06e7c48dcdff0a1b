// Reads of a file that take an early end for a failed read (see EarlyEnd.h).
#include "EarlyEnd.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

using ReadPacket = int (*)(void*, uint8_t*, int);
using Seek = int64_t (*)(void*, int64_t, int);
using IoOpen = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

// FFmpeg's file protocol reads and seeks every file it opens with one pair of functions, and a
// format context opens its files with one default opener: each is taken from the first context
// that shows it, and a context that shows another (an opener or reader of someone else's) is left
// as it is. The reader then needs no record per file: the URL context it is handed is all the
// protocol's functions take.
std::atomic<ReadPacket> gFileRead{nullptr};
std::atomic<Seek> gFileSeek{nullptr};
std::atomic<IoOpen> gDefaultOpen{nullptr};

// Whether `fn` is the function `slot` holds, taking it for that function when it holds none yet.
template <typename Fn>
bool isTheOne(std::atomic<Fn>& slot, Fn fn) {
    Fn expected = nullptr;
    return fn != nullptr && (slot.compare_exchange_strong(expected, fn) || expected == fn);
}

// The file protocol's read, made again while it ends before the file's end, then EIO.
int readToTheEnd(void* url, uint8_t* buf, int size) {
    const ReadPacket read = gFileRead.load(std::memory_order_relaxed);
    const Seek seek = gFileSeek.load(std::memory_order_relaxed);
    int got = read(url, buf, size);
    for (int again = 0; got == AVERROR_EOF; ++again) {
        // An end made by no read (the offset unchanged): where the file now ends at or before the
        // offset, it is the end, or the file was cut there meanwhile, which is found as a change.
        const int64_t at = seek(url, 0, SEEK_CUR);
        const int64_t bytes = seek(url, 0, AVSEEK_SIZE);
        if (at < 0 || bytes < 0 || at >= bytes) return AVERROR_EOF;
        if (again == kEarlyEndRetries) return AVERROR(EIO);
        got = read(url, buf, size);
    }
    return got;
}

bool isFileUrl(const char* url) {
    const char* protocol = url ? avio_find_protocol_name(url) : nullptr;
    return protocol && std::strcmp(protocol, "file") == 0;
}

int openReadingToTheEnd(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
    const int r = gDefaultOpen.load(std::memory_order_relaxed)(s, pb, url, flags, options);
    if (r >= 0 && !(flags & AVIO_FLAG_WRITE)) readEarlyEndsAsFailures(*pb, url);
    return r;
}

}  // namespace

void readEarlyEndsAsFailures(AVIOContext* pb, const char* url) {
    if (!pb || pb->read_packet == readToTheEnd || pb->write_flag || !isFileUrl(url)) return;
    if (!isTheOne(gFileRead, pb->read_packet) || !isTheOne(gFileSeek, pb->seek)) return;
    pb->read_packet = readToTheEnd;
}

void readEarlyEndsAsFailures(AVFormatContext* formatContext) {
    if (!formatContext || formatContext->io_open == openReadingToTheEnd) return;
    if (isTheOne(gDefaultOpen, formatContext->io_open)) formatContext->io_open = openReadingToTheEnd;
}

int openFileInput(AVFormatContext** formatContext, const char* url, AVDictionary** options) {
    if (!*formatContext && !(*formatContext = avformat_alloc_context())) return AVERROR(ENOMEM);
    readEarlyEndsAsFailures(*formatContext);
    return avformat_open_input(formatContext, url, nullptr, options);
}
