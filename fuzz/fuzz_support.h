// Small helpers shared by the fuzz targets.
//
// Targets whose code under test opens files by path (FFmpeg's demuxer, the camera file reader,
// the PNG readers, the remap reader) get the input written to a scratch file first: one file per
// process in $TMPDIR (libFuzzer's -jobs/-fork runs give each worker a process of its own), made
// once and rewritten for every input. `check` is a failed expectation of a target: it aborts, so
// libFuzzer reports it as a crash with the input that broke it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// The scratch file of this process with the given suffix (".mp4", ".png", ...).
inline std::string scratchPath(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    return dir + "/pano-fuzz-" + std::to_string(::getpid()) + "-" + name;
}

// Writes size bytes to path (replacing the file); false when it cannot.
inline bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: expectation failed: %s\n", file, line, what);
    std::abort();
}

// Reads the input front to back; reading past its end gives zeros.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
        return v;
    }
    const uint8_t* rest() const { return data_ + at_; }
    size_t restSize() const { return size_ - at_; }
    bool empty() const { return at_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::fail(#cond, __FILE__, __LINE__))
