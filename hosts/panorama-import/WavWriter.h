// A 32-bit float WAV file writer: planar channel buffers in, interleaved samples out; the RIFF
// sizes are patched at close.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class WavWriter {
public:
    ~WavWriter();
    bool open(const std::string& path, int channels, int sampleRate);
    // Appends `count` sample frames from one buffer per channel.
    bool write(float* const* planes, uint32_t count);
    bool close();

private:
    std::FILE* file_ = nullptr;
    int channels_ = 0;
    int sampleRate_ = 0;
    uint64_t frames_ = 0;
};
