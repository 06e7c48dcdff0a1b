// 32-bit float WAV (format tag 3): "RIFF" size "WAVE", a 16-byte "fmt " chunk, a "fact" chunk
// with the frame count, and "data". All numbers little-endian.
#include "WavWriter.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
void putTag(std::vector<uint8_t>& b, const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
}

// Builds the 56-byte header: RIFF 12, "fmt " 24, "fact" 12, "data" 8. The sizes are clamped to
// 0xFFFFFFFF, so a size past the 32-bit field is written as all ones rather than wrapping.
std::vector<uint8_t> header(int channels, int sampleRate, uint64_t frames) {
    // Four bytes per float sample. For example, 48000 frames of 2 channels is 384000 bytes.
    uint64_t dataBytes = frames * channels * 4;
    std::vector<uint8_t> b;
    putTag(b, "RIFF");
    put32(b, static_cast<uint32_t>(std::min<uint64_t>(4 + 24 + 12 + 8 + dataBytes, 0xFFFFFFFFu)));
    putTag(b, "WAVE");
    putTag(b, "fmt ");
    put32(b, 16);
    put16(b, 3);  // IEEE float
    put16(b, static_cast<uint16_t>(channels));
    put32(b, static_cast<uint32_t>(sampleRate));
    put32(b, static_cast<uint32_t>(sampleRate * channels * 4));
    // Block align is one frame's bytes, 8 for stereo.
    put16(b, static_cast<uint16_t>(channels * 4));
    put16(b, 32);
    putTag(b, "fact");
    put32(b, 4);
    put32(b, static_cast<uint32_t>(std::min<uint64_t>(frames, 0xFFFFFFFFu)));
    putTag(b, "data");
    put32(b, static_cast<uint32_t>(std::min<uint64_t>(dataBytes, 0xFFFFFFFFu)));
    return b;
}
}  // namespace

// A file never passed to close() keeps the placeholder header with zero sizes.
WavWriter::~WavWriter() {
    if (file_) std::fclose(file_);
}

bool WavWriter::open(const std::string& path, int channels, int sampleRate) {
    if (channels <= 0 || sampleRate <= 0) return false;
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return false;
    channels_ = channels;
    frames_ = 0;
    // A placeholder header with zero frames; close() overwrites it in place with the final counts.
    auto h = header(channels, sampleRate, 0);
    sampleRate_ = sampleRate;
    return std::fwrite(h.data(), 1, h.size(), file_) == h.size();
}

// `planes` must hold channels_ pointers, each to at least `count` samples; they are interleaved
// frame by frame.
bool WavWriter::write(float* const* planes, uint32_t count) {
    if (!file_) return false;
    std::vector<float> interleaved(static_cast<std::size_t>(count) * channels_);
    for (uint32_t i = 0; i < count; ++i)
        for (int c = 0; c < channels_; ++c) interleaved[static_cast<std::size_t>(i) * channels_ + c] = planes[c][i];
    frames_ += count;
    return std::fwrite(interleaved.data(), sizeof(float), interleaved.size(), file_) == interleaved.size();
}

bool WavWriter::close() {
    if (!file_) return false;
    auto h = header(channels_, sampleRate_, frames_);
    bool ok = std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(h.data(), 1, h.size(), file_) == h.size();
    // fclose runs first so the file is closed even when the rewrite failed; file_ is cleared so
    // the destructor does not close it again.
    ok = (std::fclose(file_) == 0) && ok;
    file_ = nullptr;
    return ok;
}
