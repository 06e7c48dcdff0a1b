// The audio of the reframe program's MP4: the input's first audio stream, copied packet by packet
// where an MP4 holds its codec (most audio a camera or a phone records), else decoded, resampled
// and encoded to AAC. Either way its packets go to the road's muxer.
//
// Encoding keeps the input's timeline: the first decoded samples set where the audio starts, a
// later frame that starts after the samples before it end (a gap in the input) is preceded by
// silence up to its time, so the sound after the gap plays when the input has it, and a frame
// that starts before they end (recordings joined end to end, the audio of one running past its
// video) has the samples that overlap left out, so the sound after the join is not late (at a join
// the old recording's unencoded tail goes first, and the new recording starts at its time
// exactly). The resampler is built for the decoded frames' format, rate and channel layout and
// built anew (after its last samples are taken out) whenever a frame changes them, as a stream cut
// together from pieces may.
// The AAC stream has the rate AAC takes nearest the input's and the input's channel layout where
// the encoder takes it and it has 8 channels at most (what players decode), else the largest
// standard layout (7.1 down to mono) the encoder takes with no more channels than the input has;
// ambisonic audio becomes stereo.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MediaCommon.h"
#include "Muxer.h"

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

// What the frame header at the start of an audio packet says, for the codecs whose packets carry
// one each as a transport stream holds them (AAC in ADTS, AC-3, E-AC-3, MPEG audio): whether it
// is one, the size in bytes of the frame it starts (0 where it does not say; for E-AC-3 the
// packet may hold the frames that depend on it too), and its kind, which one track keeps
// throughout (AAC: its sample rate, which the MP4's one description of the track holds; MPEG
// audio: its layer, the codec itself).
struct AudioFrameHeader {
    bool valid = false;
    int size = 0;
    bool sizeAtLeast = false;  // the packet holds at least `size` bytes, not exactly
    int kind = 0;
};
AudioFrameHeader ReadAudioFrameHeader(AVCodecID codec, const uint8_t* data, int size);

// The length of an audio packet of a stream of `codec`, in `base`: its samples at their rate. A
// packet that is one frame of a codec whose frames have one length (AAC, AC-3, MPEG audio), or PCM,
// whose bytes tell its samples, is as long as its codec says; any other (E-AC-3, whose frames hold
// one to six blocks; Opus, FLAC, ALAC: each packet a frame that says its own length inside), and
// one whose stream's parameters leave its codec's length out, as long as it decodes to alone,
// the samples a decoder leaves out at a stream's start (Opus's pre-skip) counted with it, as the
// packet's time counts them. 0 where neither tells: no decoder at hand, or a packet that decodes
// to nothing alone (a Vorbis stream's first, which only primes the next).
int64_t AudioPacketLength(const AVCodecParameters* codec, AVRational base, const AVPacket* packet);

// The output's audio: the input's first audio stream copied packet by packet where the MP4 holds
// its codec, else decoded and encoded to AAC. Packets come in with times in the input stream's
// time base, counted from the output's start.
class AudioCopier {
public:
    AudioCopier() = default;
    AudioCopier(const AudioCopier&) = delete;
    AudioCopier& operator=(const AudioCopier&) = delete;
    ~AudioCopier();

    // Adds the audio stream to `mux` (before its header is written).
    bool Open(const std::string& inPath, AVStream* in, Muxer& mux, std::string* error);

    // Writes one input packet (after the header). False with *error on failure. A packet that
    // `startsRecording` (the first after a join) has its sound start at its time exactly: what the
    // samples before it left past that time goes, as yet unencoded (the old recording's tail), and
    // then the packet's own samples that still overlap; a gap before it is silence.
    bool Write(AVPacket* p, std::string* error, bool startsRecording = false);

    // Ends the audio: the decoder's, resampler's and encoder's last samples.
    bool Finish(std::string* error);

private:
    bool Mux(AVPacket* p, std::string* error);
    // Takes the decoder's frames into the FIFO and encodes every whole AAC frame in it.
    bool Decoded(std::string* error);
    // Builds the resampler for the decoded frame's format, rate and layout.
    bool StartResampler(const AVFrame* f, std::string* error);
    // Converts `samples` samples of `planes` (none: the resampler's last samples) into the FIFO and
    // encodes every whole AAC frame in it.
    bool Resample(const uint8_t* const* planes, int samples, std::string* error);
    // Takes the resampler's last samples into the FIFO and drops it (the next frame builds another).
    bool EndResampler(std::string* error);
    // Leaves out up to `samples` of the last samples in the FIFO; how many it left out.
    int64_t TrimFifo(int64_t samples);
    // Adds `samples` samples of silence to the FIFO, encoding whole AAC frames on the way.
    bool Silence(int64_t samples, std::string* error);
    // Encodes `samples` samples from the FIFO as one AAC frame (none when 0).
    bool Encode(int samples, std::string* error);
    bool Drain(std::string* error);
    // The time of the next sample handed to the resampler, in the encoder's samples.
    int64_t Expected() const;

    std::string inPath_;
    AVStream* in_ = nullptr;
    AVStream* out_ = nullptr;
    Muxer* mux_ = nullptr;
    int64_t lastDts_ = AV_NOPTS_VALUE;  // the last copied packet's, in the output's time base
    // A copied packet that came without a length (a fragmented MP4's ALAC), held until the next: the
    // MP4 takes a packet's length from the next one's time, and the last one's from its own, which
    // it is given at the end (AudioPacketLength), or the track would end where that packet starts.
    PacketPtr unmeasured_;
    CodecPtr dec_, enc_;  // when the audio is encoded anew
    std::unique_ptr<SwrContext, SwrDeleter> swr_;
    // What the resampler was built for: the decoded frames' format, rate and layout.
    int swrFormat_ = -1, swrRate_ = 0;
    AVChannelLayout swrLayout_{};
    std::unique_ptr<AVAudioFifo, FifoDeleter> fifo_;
    FramePtr decoded_, chunk_;
    PacketPtr packet_;
    bool started_ = false;               // whether a frame has set where the audio starts
    int64_t startPts_ = AV_NOPTS_VALUE;  // a packet's that starts a recording, not yet decoded
    int64_t nextPts_ = 0;                // the time of the FIFO's first sample, in the encoder's samples
    std::vector<float> converted_;       // one decoded frame's samples for AAC, channel after channel
};

}  // namespace mediaio
