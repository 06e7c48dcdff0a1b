// AudioDecoder: fills the host's planar float buffers from the first audio stream, on request,
// sample-exactly.
//
// A request (buffers, sample count, first sample) is handed to the decoder thread under
// audioMutex; the caller waits until it is complete. Requests of one clip are serialised. The
// thread places every decoded frame by its own timestamp (sample position = presentation time
// relative to the stream start, in samples), so what lands in the buffers equals a straight
// decode of the file from its start:
//   - a request that does not continue where decoding stands seeks backward to a point at least
//     kPrerollSamples before its first sample (the codec needs the previous packet to rebuild a
//     frame exactly) and drops the samples before its first sample;
//   - samples of the last frame beyond a request are kept for a request that continues there;
//   - past the end of the stream the buffers are zero-filled and the request is complete.
// Only planar 32-bit float stereo streams are served; requests the decoder cannot serve (other
// layouts, not running, stopped midway) zero-fill what was not delivered and report failure.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "DecoderBase.h"

class AudioDecoder : public DecoderBase {
public:
    static constexpr int64_t kPrerollSamples = 4096;

    AudioDecoder();
    explicit AudioDecoder(DecoderType type) : AudioDecoder() { (void)type; }
    ~AudioDecoder() override;

    int32_t getAVMediaType() override;
    int32_t openCodecContext() override;
    void getDecoderFormats() override;
    int64_t getFrameCount() override { return frameCount; }
    int32_t getChannelsCount() const { return channelsCount; }
    int32_t getSampleRate() const { return sampleRate; }
    int32_t startDecoderFfmpeg() override;
    void notify() override;

    // Fills buffers[c][0 .. size) for every channel c with the samples from seekSample on (a
    // negative seekSample continues after the previous request). Returns 0 when the request is
    // served (samples past the end of the stream are zeros), a negative value when it cannot be
    // (the undelivered part is zero-filled): kReadFailedStatus when a read of the recording has
    // failed (hasReadFailed). An empty request returns 0 and touches nothing.
    int32_t getAudioFrameData(float** buffers, int32_t size, int64_t seekSample);
    static constexpr int32_t kReadFailedStatus = -2;

private:
    enum class Served { Complete, Stopped };
    Served serveRequest();
    bool seekTo(int64_t samplePosition);
    // Copies a decoded frame (first sample at position pos) into the pending request; keeps the
    // samples beyond the request as carry. Under audioMutex.
    void outputAudioFrame(const float* const* planes, int64_t pos, int64_t count);
    void zeroFillRest();

    int32_t channelsCount = 0;
    int32_t bytesPerSample = 0;
    int32_t sampleRate = 0;
    int64_t durationMs = 0;
    int64_t frameCount = 0;
    int32_t sampleFormat = -1;

    std::mutex requestMutex;  // one request at a time per clip
    std::mutex audioMutex;    // guards the request members
    std::condition_variable audioCond;
    float** audioBuffer = nullptr;  // pending request's destination, null when none
    int32_t audioSize = 0;
    int64_t audioSeekSample = 0;
    int32_t audioCount = 0;
    int64_t requestStart = 0;  // absolute sample position of audioBuffer[c][0]
    bool requestDone = false;
    int32_t requestStatus = 0;

    // Thread-side decoding state.
    int64_t decodePos = -1;  // position of the next sample the codec will output; -1 unknown
    int64_t lastEnd = 0;     // end of the previous request
    std::vector<float> carry[2];
    int64_t carryStart = 0;
    int64_t startPts = 0;  // stream start in its time base
    int64_t firstIndexTs = 0;
};
