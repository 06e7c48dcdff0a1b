// The audio of the reframe program's MP4: the input's first audio stream, copied packet by packet
// where an MP4 holds its codec, else decoded, resampled and encoded to AAC.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MediaCommon.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

namespace mediaio {

struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

// The output's audio: the input's first audio stream copied packet by packet where the MP4 holds
// its codec, else decoded and encoded to AAC. Packets come in with times in the input stream's
// time base, counted from the output's start.
class AudioOut {
public:
    // Adds the audio stream to `oc` (before its header is written).
    bool Open(const std::string& inPath, const std::string& outPath, AVStream* in, AVFormatContext* oc,
              std::string* error);

    // Writes one input packet (after the header). False with *error on failure.
    bool Write(AVPacket* p, std::string* error);

    // Ends the audio: the decoder's and encoder's last samples.
    bool Finish(std::string* error);

private:
    bool Mux(AVPacket* p, std::string* error);
    // Takes the decoder's frames into the FIFO and encodes every whole AAC frame in it.
    bool Decoded(std::string* error);
    // Encodes `samples` samples from the FIFO as one AAC frame (none when 0).
    bool Encode(int samples, std::string* error);
    bool Drain(std::string* error);

    AVStream* in_ = nullptr;
    AVStream* out_ = nullptr;
    AVFormatContext* oc_ = nullptr;
    std::string outPath_;
    CodecPtr dec_, enc_;  // when the audio is encoded anew
    std::unique_ptr<SwrContext, SwrDeleter> swr_;
    std::unique_ptr<AVAudioFifo, FifoDeleter> fifo_;
    FramePtr decoded_, chunk_;
    PacketPtr packet_;
    int64_t nextPts_ = 0;           // the next AAC frame's time, in samples
    std::vector<float> converted_;  // one decoded frame's samples for AAC, channel after channel
};

}  // namespace mediaio
